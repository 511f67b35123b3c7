// Tests of the service API over a real WebSocket client (python3-websockets) against the daemon's
// method table on a loopback port: reply forms, parameter checks, login tokens, and the change
// notifications that subscribed connections receive.
#include "daemon_win32.h"

#include "airprint.h"
#include "api.h"
#include "configuration.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVSocket.h"

#include "support/loopback_peers.h"
#include "support/pam_matrix.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace rivlet::source_adapters {
source::adapter* make_websocket_server();
}

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace http = rivlet::http;

// Steps for the client, one JSON object each: {"c": name, "send": message}, {"c": name, "until": id}
// (read until the reply with that id), {"c": name, "read": n}, {"c": name, "closed": true} (read until
// the server closes), {"c": name, "close": true}. Prints "<name> <message>" and "<name> CLOSED".
const char* const client_script = R"(import asyncio, json, sys, websockets
async def main():
    plan = json.load(open(sys.argv[2]))
    conns = {}
    async def recv(name):
        try:
            text = await asyncio.wait_for(conns[name].recv(), 10)
        except websockets.ConnectionClosed:
            print(name, "CLOSED", flush=True)
            return None
        print(name, text, flush=True)
        return json.loads(text)
    for step in plan:
        name = step["c"]
        if name not in conns:
            conns[name] = await websockets.connect(sys.argv[1])
        if "send" in step:
            await conns[name].send(json.dumps(step["send"]))
        if "until" in step:
            while True:
                m = await recv(name)
                if m is None or m.get("id") == step["until"]:
                    break
        for _ in range(step.get("read", 0)):
            await recv(name)
        if step.get("closed"):
            while await recv(name) is not None:
                pass
        if step.get("close"):
            await conns[name].close()
    for ws in conns.values():
        await ws.close()
asyncio.run(main())
)";

tavrel::daemon_win32& the_daemon() {
    return static_cast<tavrel::daemon_win32&>(*daemon_impl::instance());
}

std::string reply_ok(int id) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
}

std::string reply_error(int id, int code) {
    return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + rivlet::status_string(code) +
           "\"},\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
}

// A request of the plan: {"c": name, "send": {...}, "until": id}.
std::string call(const std::string& conn, int id, const std::string& method, const std::string& params) {
    return "{\"c\":\"" + conn + "\",\"until\":" + std::to_string(id) +
           ",\"send\":{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
           "\",\"params\":" + params + "}}";
}

class ServiceApi : public ::testing::Test {
protected:
    void SetUp() override {
        delete_made_adapter();
        CaptureStderr();
        const bool started = daemon_impl::initialize(true, true);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(started) << log;
        airprint::manager::instance()->dns_ready = false;
        tavrel::api::install(the_daemon());
        http::server::bind(http::method::get, "/jsonrpc", "*",
                           [](const smart_ref<http::request>& r, const auto& respond) {
                               const smart_ref<http::connection> current = http::connection::current();
                               if (!current->upgrade_to_ws(r, respond))
                                   return 0;
                               auto rpc = make_ref<rivlet::json::connection>();
                               current->hand_over(rpc);
                               rivlet::json::server::add_connection(rpc);
                               return 0;
                           });
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
        winapi::token root;
        ASSERT_EQ(winapi::token_for_user("root", root), winapi::ERROR_SUCCESS);
        admin = tavrel::api::issue_administrator_token(root);
        std::ofstream(folder.path() + "/client.py") << client_script;
    }
    void TearDown() override {
        acceptor->close();
        tavrel::api::revoke_token(admin);
        rivlet::proxy::set_current(rivlet::proxy::none());
        the_daemon().requests = daemon_impl::request_hooks();
        tavrel_test::run_until([] { return false; }, 20);
    }
    static void delete_made_adapter() {
        rivlet::source::adapter* made = rivlet::source_adapters::make_websocket_server();
        has_websocket = made != nullptr;
        delete made;
    }
    void accept_next() {
        acceptor->accept(0, [this](rivlet::status status, smart_ref<rivlet::socket> socket,
                                   const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            http::server::make_connection()->run(socket);
            accept_next();
        });
    }

    // Runs the plan while the run loop serves; the lines each connection printed, by name.
    std::map<std::string, std::vector<std::string>> run_plan(const std::vector<std::string>& steps) {
        const std::string plan_path = folder.path() + "/plan.json";
        {
            std::ofstream plan(plan_path);
            plan << "[";
            for (std::size_t i = 0; i < steps.size(); ++i)
                plan << (i ? ",\n" : "") << steps[i];
            plan << "]";
        }
        const std::string command = "/usr/bin/python3 " + folder.path() +
                                    "/client.py ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc " +
                                    plan_path + " 2>&1";
        std::atomic<bool> done{false};
        std::string output;
        std::thread worker([&] {
            FILE* pipe = ::popen(command.c_str(), "r");
            char buffer[4096];
            std::size_t n;
            while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            if (pipe != nullptr)
                ::pclose(pipe);
            done = true;
        });
        tavrel_test::run_until([&] { return done.load(); }, 60000);
        worker.join();
        all_output = output;
        std::map<std::string, std::vector<std::string>> lines;
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t space = line.find(' ');
            lines[line.substr(0, space)].push_back(space == std::string::npos ? "" : line.substr(space + 1));
        }
        return lines;
    }

    std::string token_param() const { return "\"" + admin + "\""; }

    static inline bool has_websocket = false;
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::string admin;
    std::string all_output;
};

TEST_F(ServiceApi, EveryMethodAnswersInItsReplyForm) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    // A stored namespace of a scheme no client may create.
    auto foreign = make_ref<tavrel::nomspace>(std::string("ipp://printers.example/"));
    ASSERT_TRUE(foreign->save(true));
    const std::string t = token_param();
    const std::string foreign_oid = std::to_string(foreign->oid);
    auto wide = make_ref<tavrel::nomspace>(std::string("air://zone.example."));
    ASSERT_TRUE(wide->save(true));
    const std::string wide_oid = std::to_string(wide->oid);
    struct row {
        const char* method;
        std::string params;
        std::string reply; // for id 0, made right below
    };
    const std::vector<row> rows = {
        {"set_directory_services", "[" + t + ",[{\"name\":\"corp.example\"}]]", ""},
        {"set_proxy", "[" + t + ",{\"uri\":\"http://127.0.0.1:3128/\"}]", ""},
        {"set_log_level", "[" + t + ",4]", ""},
        {"update_services", "[" + t + ",[]]", ""},
        {"refresh_services", "[" + t + "]", ""},
        {"delete_services", "[" + t + ",[{\"oid\":4242}]]", ""},
        {"update_jobs", "[" + t + ",[{\"oid\":4242}]]", ""},
        {"delete_jobs", "[" + t + ",[{\"oid\":4242}]]", ""},
        {"update_namespaces", "[" + t + ",[{\"uri\":\"air://local.\"}]]", ""},
        {"update_namespaces", "[" + t + ",[{\"uri\":\"air://wide.example.\"}]]", "-32012"},
        {"update_namespaces", "[" + t + ",[{\"uri\":\"http://elsewhere.example/\"}]]", "-32600"},
        {"update_namespaces", "[" + t + ",[{\"uri\":\"gcp://localhost/\"}]]", ""},
        {"update_namespaces",
         "[" + t + ",[{\"oid\":" + wide_oid + ",\"uri\":\"http://elsewhere.example/\"}]]", "-32600"},
        {"update_namespaces", "[" + t + ",[{\"oid\":" + wide_oid + ",\"uri\":\"air://other.example.\"}]]",
         ""},
        {"delete_namespaces", "[" + t + ",[{\"oid\":" + foreign_oid + "}]]", "-32008"},
        {"store_integer_for_key", "[" + t + ",\"n\",4294967297,0]", ""},
        {"retrieve_integer_for_key", "[" + t + ",\"n\"]", "result:[1]"},
        {"store_string_for_key", "[" + t + ",\"s\",\"text\",0]", ""},
        {"retrieve_string_for_key", "[" + t + ",\"s\"]", "result:[\"text\"]"},
        {"retrieve_string_for_key", "[" + t + ",\"absent\"]", "-32600"},
        {"delete_value_for_key", "[" + t + ",\"s\"]", ""},
        {"killall", "[" + t + ",9]", ""},
        {"noop", "[" + t + "]", ""},
        {"print_file_update", "[" + t + ",77,3,0]", ""},
        {"set_springboard", "[" + t + ",true]", ""},
        // A file the administrator could not read is refused.
        {"restore", "[" + t + ",\"/nonexistent/file\"]", "-32008"},
        // Counts are exact: one too many or too few never reaches the operation.
        {"noop", "[" + t + ",1]", "-32602"},
        {"set_log_level", "[" + t + "]", "-32602"},
        {"no_such_method", "[]", "-32601"},
    };
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < rows.size(); ++i)
        steps.push_back(call("a", static_cast<int>(i + 1), rows[i].method, rows[i].params));
    const auto lines = run_plan(steps);
    const std::vector<std::string>& got = lines.count("a") ? lines.at("a") : std::vector<std::string>();
    ASSERT_EQ(got.size(), rows.size()) << all_output;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int id = static_cast<int>(i + 1);
        std::string expected = reply_ok(id);
        if (rows[i].reply.rfind("result:", 0) == 0)
            expected = "{\"id\":" + std::to_string(id) +
                       ",\"jsonrpc\":\"2.0\",\"result\":" + rows[i].reply.substr(7) + "}";
        else if (rows[i].reply == "-32601")
            expected = "{\"error\":{\"code\":-32601,\"message\":\"Method not found.\"},\"id\":" +
                       std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
        else if (rows[i].reply == "-32602")
            expected = "{\"error\":{\"code\":-32602,\"message\":\"Invalid Paramaters.\"},\"id\":" +
                       std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
        else if (!rows[i].reply.empty())
            expected = reply_error(id, std::stoi(rows[i].reply));
        EXPECT_EQ(got[i], expected) << rows[i].method << " " << rows[i].params;
    }

    // What the operations left behind.
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->log_level(), 4);
    ASSERT_EQ(settings->domains().size(), 1u);
    EXPECT_EQ(settings->attributes.count("s"), 0u);
    EXPECT_EQ(settings->attributes.at("n"), "1");
    EXPECT_EQ(the_daemon().requests.current_connection ? 1 : 0, 1);
    int local = 0, gcp = 0;
    for (tavrel::nomspace::cursor ns = tavrel::nomspace::all(); ns.get(); ns.next()) {
        const smart_ref<tavrel::nomspace> row = ns.get();
        EXPECT_NE(row->scheme(), "http") << "a namespace no one could delete was stored";
        EXPECT_NE(row->host(), "wide.example.") << "stored without a DNS server";
        local += row->uri_text() == "air://local." ? 1 : 0;
        if (row->scheme() == "gcp") {
            ++gcp;
            EXPECT_EQ(row->proxy_id, "tavrel-" + rivlet::platform::machine_id());
        }
    }
    EXPECT_EQ(local, 2);
    EXPECT_EQ(gcp, 1);
    EXPECT_TRUE(tavrel::nomspace::find(foreign->oid)) << "the foreign namespace stays";
    const smart_ref<tavrel::nomspace> moved = tavrel::nomspace::find(wide->oid);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->uri_text(), "air://other.example.");
}

TEST_F(ServiceApi, AWrongParameterOrTokenIsRefusedAndEndsTheConnection) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string task = tavrel::api::issue_task_token();
    const std::string t = token_param();
    struct row {
        const char* method;
        std::string params;
        int code;
    };
    const std::vector<row> rows = {
        {"login", "[\"root\",5]", -32600},
        {"set_log_level", "[" + t + ",\"3\"]", -32600},
        {"set_springboard", "[" + t + ",1]", -32600},
        {"update_services", "[" + t + ",{}]", -32600},
        {"on_jobs_changed", "[" + t + ",255,\"0\"]", -32600},
        // "params" as an object with as many members as the count: refused, never read past its end.
        {"noop", "{\"a\":" + t + "}", -32600},
        {"store_integer_for_key", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4}", -32600},
        // No token, a wrong one, one of another type, and a task's token on an administrator's method.
        {"noop", "[\"\"]", -32002},
        {"noop", "[\"0123456789abcdef0123456789abcdef\"]", -32002},
        {"noop", "[5]", -32002},
        {"set_log_level", "[\"" + task + "\",3]", -32002},
    };
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string conn = "c" + std::to_string(i);
        steps.push_back(call(conn, 1, rows[i].method, rows[i].params));
        steps.push_back("{\"c\":\"" + conn + "\",\"closed\":true}");
    }
    // The task's token does reach what tasks call.
    steps.push_back(call("task", 1, "print_file_update", "[\"" + task + "\",5,3,0]"));
    steps.push_back(call("task", 2, "noop", "[\"" + task + "\"]"));
    CaptureStderr();
    const auto lines = run_plan(steps);
    GetCapturedStderr();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string conn = "c" + std::to_string(i);
        const std::vector<std::string> expected = {reply_error(1, rows[i].code), "CLOSED"};
        EXPECT_EQ(lines.count(conn) ? lines.at(conn) : std::vector<std::string>(), expected)
            << rows[i].method << " " << rows[i].params << "\n"
            << all_output;
    }
    EXPECT_EQ(lines.count("task") ? lines.at("task") : std::vector<std::string>(),
              (std::vector<std::string>{reply_ok(1), reply_ok(2)}));
    tavrel::api::revoke_token(task);
    EXPECT_EQ(tavrel::api::role_of(task), tavrel::api::role::none);
}

TEST_F(ServiceApi, LoginGivesATokenOnlyToAnAdministratorAndNeverLogsThePassword) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam",
                                      "root:r00t-secret:tavrel\nnobody:n0body-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::sql);
    CaptureStderr();
    const auto lines = run_plan({call("a", 1, "login", "[\"root\",\"r00t-secret\"]"),
                                 call("b", 1, "login", "[\"root\",\"wrong\"]"),
                                 call("c", 1, "login", "[\"nobody\",\"n0body-secret\"]")});
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    ASSERT_EQ(lines.count("a"), 1u) << all_output;
    const std::string& granted = lines.at("a").at(0);
    const std::string prefix = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":[\"";
    ASSERT_EQ(granted.rfind(prefix, 0), 0u) << granted;
    const std::string token = granted.substr(prefix.size(), 32);
    EXPECT_EQ(tavrel::api::role_of(token), tavrel::api::role::administrator);
    EXPECT_EQ(lines.at("b"), std::vector<std::string>{reply_error(1, -32002)});
    EXPECT_EQ(lines.at("c"), std::vector<std::string>{reply_error(1, -32002)});
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    tavrel::api::revoke_token(token);
}

TEST_F(ServiceApi, SubscribersHearOfChangesAndTheCallerBeforeItsReply) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    const std::size_t connections_before = rivlet::json::server::connections().size();
    const auto lines = run_plan({
        call("b", 1, "on_services_changed", "[" + t + "]"),
        call("b", 2, "on_namespaces_changed", "[" + t + "]"),
        call("b", 3, "on_properties_changed", "[" + t + "]"),
        call("a", 1, "on_services_changed", "[" + t + "]"),
        call("a", 2, "update_services",
             "[" + t +
                 ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Office@host\",\"auto-enable\":true}]"
                 "]"),
        "{\"c\":\"b\",\"read\":2}",
        call("a", 3, "set_log_level", "[" + t + ",6]"),
        "{\"c\":\"b\",\"read\":2}",
        call("a", 4, "killall", "[" + t + ",9]"),
        "{\"c\":\"b\",\"read\":1}",
        call("a", 5, "set_proxy", "[" + t + ",{\"uri\":\"http://127.0.0.1:3128/\"}]"),
        "{\"c\":\"b\",\"read\":2}",
        // The same proxy and the same level again change nothing: the next thing b hears is signal 2.
        call("a", 6, "set_proxy", "[" + t + ",{\"uri\":\"http://127.0.0.1:3128/\"}]"),
        call("a", 7, "set_log_level", "[" + t + ",6]"),
        call("a", 8, "killall", "[" + t + ",2]"),
        "{\"c\":\"b\",\"read\":1}",
        "{\"c\":\"b\",\"close\":true}",
        call("a", 9, "delete_services", "[" + t + ",[{\"oid\":1}]]"),
        call("a", 10, "delete_services", "[" + t + ",[{\"oid\":1}]]"),
    });
    ASSERT_EQ(lines.count("a"), 1u) << all_output;
    ASSERT_EQ(lines.count("b"), 1u) << all_output;
    const std::vector<std::string>& a = lines.at("a");
    const std::vector<std::string>& b = lines.at("b");
    const auto method_of = [](const std::string& line) {
        const smart_ref<rivlet::json::value> message = rivlet::json::make_object();
        message->load_from_string(line);
        return message->has_key("method") ? (*message)["method"]->as_string() : std::string("reply");
    };
    std::vector<std::string> b_methods, a_methods;
    for (const std::string& line : b)
        b_methods.push_back(method_of(line));
    for (const std::string& line : a)
        a_methods.push_back(method_of(line));
    EXPECT_EQ(b_methods, (std::vector<std::string>{
                             "reply",                          // no service yet: only the reply
                             "update_namespaces_notification", // the snapshot, then the reply
                             "reply",
                             "properties_changed_notification",
                             "properties_changed_notification",
                             "reply",
                             "update_services_notification",    // a's new printer
                             "update_namespaces_notification",  // ... selected in the local namespace
                             "properties_changed_notification", // the level
                             "properties_changed_notification", // the configuration row written
                             "signal",
                             "properties_changed_notification", // the proxy
                             "properties_changed_notification", // the configuration row written
                             "signal",
                         }))
        << all_output;
    EXPECT_EQ(a_methods, (std::vector<std::string>{"reply", "update_services_notification", "reply", "reply",
                                                   "reply", "reply", "reply", "reply", "reply",
                                                   "delete_services_notification", "reply", "reply"}))
        << all_output;
    if (b.size() == 14 && a.size() == 12) {
        EXPECT_NE(b[3].find("\"directory-service-domains\":[]"), std::string::npos) << b[3];
        EXPECT_NE(b[3].find("\"log-level\":"), std::string::npos) << b[3];
        EXPECT_NE(b[3].find("\"proxy\":"), std::string::npos) << b[3];
        EXPECT_EQ(b[4], "{\"jsonrpc\":\"2.0\",\"method\":\"properties_changed_notification\",\"params\":[{"
                        "\"directory-service-domains\":[]}]}");
        EXPECT_NE(b[6].find("\"display-name\":\"Office\""), std::string::npos) << b[6];
        EXPECT_NE(b[7].find("\"selected-services\":[1]"), std::string::npos) << b[7];
        EXPECT_EQ(b[8], "{\"jsonrpc\":\"2.0\",\"method\":\"properties_changed_notification\",\"params\":[{"
                        "\"log-level\":6}]}");
        EXPECT_EQ(b[10], "{\"jsonrpc\":\"2.0\",\"method\":\"signal\",\"params\":[9]}");
        EXPECT_NE(b[11].find("\"proxy\":{"), std::string::npos) << b[11];
        EXPECT_NE(b[11].find("127.0.0.1:3128"), std::string::npos) << b[11];
        EXPECT_EQ(b[13], "{\"jsonrpc\":\"2.0\",\"method\":\"signal\",\"params\":[2]}");
        EXPECT_EQ(a[9], "{\"jsonrpc\":\"2.0\",\"method\":\"delete_services_notification\",\"params\":[[1]]}");
    }
    rivlet::log::set_level(3);
    // Every connection has gone, and with them their subscriptions (a leak would show under the
    // sanitizer): a change now reaches no one.
    EXPECT_TRUE(tavrel_test::run_until(
        [&] { return rivlet::json::server::connections().size() <= connections_before; }));
    rivlet::json::value empty;
    auto later = make_ref<tavrel::printer>(empty);
    EXPECT_TRUE(later->save(true));
}

TEST_F(ServiceApi, AJobSubscriptionAnnouncesOnlyJobsThatPassItsFilter) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    // state, start time
    const std::vector<std::pair<std::int32_t, std::int64_t>> made = {{2, 200}, {6, 200}, {2, 50}, {9, 200}};
    std::vector<std::int64_t> oid;
    for (const auto& [state, start] : made) {
        auto job = make_ref<tavrel::printer::job>();
        job->set_state(state);
        job->set_start_time(start);
        ASSERT_TRUE(job->save(true));
        oid.push_back(job->oid);
    }
    const std::string t = token_param();
    const std::string j0 = std::to_string(oid[0]), j1 = std::to_string(oid[1]);
    auto lines = run_plan({
        call("only2", 1, "on_jobs_changed", "[" + t + ",4,100]"),
        call("all", 1, "on_jobs_changed", "[" + t + ",255,100]"),
        // The first job moves from state 2 to 6, then the first two go.
        call("c", 1, "update_jobs", "[" + t + ",[{\"oid\":" + j0 + ",\"state\":6,\"start_time\":200}]]"),
        call("c", 2, "delete_jobs", "[" + t + ",[{\"oid\":" + j0 + "},{\"oid\":" + j1 + "}]]"),
        "{\"c\":\"only2\",\"read\":1}",
        "{\"c\":\"all\",\"read\":3}",
    });
    const auto oids_of = [](const std::string& line) {
        const smart_ref<rivlet::json::value> message = rivlet::json::make_object();
        message->load_from_string(line);
        std::string text = message->has_key("method") ? (*message)["method"]->as_string() : "reply";
        if (message->has_key("params"))
            for (std::size_t i = 0; i < (*message)["params"]->element(0)->size(); ++i) {
                const smart_ref<rivlet::json::value> item = (*message)["params"]->element(0)->element(i);
                text += " " + std::to_string(item->type() == rivlet::json::integer_type
                                                 ? item->as_integer()
                                                 : (*item)["oid"]->as_integer());
            }
        return text;
    };
    std::vector<std::string> only2, all;
    for (const std::string& line : lines["only2"])
        only2.push_back(oids_of(line));
    for (const std::string& line : lines["all"])
        all.push_back(oids_of(line));
    const std::string o0 = std::to_string(oid[0]), o1 = std::to_string(oid[1]), o3 = std::to_string(oid[3]);
    EXPECT_EQ(only2, (std::vector<std::string>{"update_jobs_notification " + o0, "reply",
                                               "delete_jobs_notification " + o0}))
        << all_output;
    EXPECT_EQ(all,
              (std::vector<std::string>{"update_jobs_notification " + o0 + " " + o1 + " " + o3, "reply",
                                        "update_jobs_notification " + o0, "delete_jobs_notification " + o0,
                                        "delete_jobs_notification " + o1}))
        << all_output;
}

} // namespace
