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

#include "airprint/ipp_bytes.h"
#include "service/support/daemon_runs.h"
#include "support/loopback_peers.h"
#include "support/own_network.h"
#include "support/pam_matrix.h"
#include "support/temp_folder.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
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

using tavrel_test::the_daemon;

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
        tavrel_test::drain();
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
        const std::string output = run_while_serving(command);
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

    // Runs the command while the run loop serves; what it printed.
    static std::string run_while_serving(const std::string& command) {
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
        return output;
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
    // The token of a print task of job 5.
    const std::string task = tavrel::api::issue_task_token({5, 0});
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

// The desktop application writes its requests from the same method table: every method of it must be
// bound under its name with exactly its count, and each one's first check must be the one its table
// entry promises (the token, or for login the types).
TEST_F(ServiceApi, EveryMethodOfTheSharedTableIsBoundWithItsCount) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const auto nulls = [](std::size_t count, const std::string& first) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i)
            text += i == 0 ? first : ",null";
        return text + "]";
    };
    std::vector<std::string> steps;
    std::vector<std::vector<std::string>> expected;
    for (const tavrel::api::method* each : tavrel::api::methods::all) {
        const std::string conn = each->name;
        const bool token = each->takes_token();
        // One entry more than the table's count, then exactly its count with a token no one was given.
        steps.push_back(call(conn, 1, each->name, nulls(each->count() + 1, "null")));
        steps.push_back(call(conn, 2, each->name, nulls(each->count(), token ? "\"\"" : "null")));
        steps.push_back("{\"c\":\"" + conn + "\",\"closed\":true}");
        expected.push_back(
            {R"({"error":{"code":-32602,"message":"Invalid Paramaters."},"id":1,"jsonrpc":"2.0"})",
             reply_error(2, token ? -32002 : -32600), "CLOSED"});
    }
    CaptureStderr();
    const auto lines = run_plan(steps);
    GetCapturedStderr();
    std::size_t row = 0;
    for (const tavrel::api::method* each : tavrel::api::methods::all) {
        EXPECT_EQ(lines.count(each->name) ? lines.at(each->name) : std::vector<std::string>(), expected[row])
            << each->name << "\n"
            << all_output;
        ++row;
    }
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

// A deleted printer leaves every namespace that published it, and a subscriber that comes later hears
// the namespaces without it; the other printer stays selected.
TEST_F(ServiceApi, ADeletedPrinterLeavesEveryNamespacesSelection) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    auto wide = make_ref<tavrel::nomspace>(std::string("air://zone.example."));
    ASSERT_TRUE(wide->save(true));
    const std::string t = token_param();
    run_plan(
        {call("a", 1, "update_services",
              "[" + t +
                  ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\",\"auto-enable\":true},"
                  "{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Cellar\",\"auto-enable\":true}]]")});
    std::map<std::string, std::int64_t> oids;
    for (tavrel::service::cursor rows = tavrel::service::all(); rows.get(); rows.next())
        oids[rows.get()->display_name] = rows.get()->oid;
    ASSERT_EQ(oids.size(), 2u) << all_output;
    const std::int64_t gone = oids["Hall"], kept = oids["Cellar"];
    std::size_t namespaces = 0;
    for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next(), ++namespaces)
        ASSERT_EQ(rows.get()->selected_services, (std::set<std::int64_t>{gone, kept}))
            << rows.get()->uri_text();
    ASSERT_GE(namespaces, 2u);

    const auto lines = run_plan({
        call("a", 1, "delete_services", "[" + t + ",[{\"oid\":" + std::to_string(gone) + "}]]"),
        call("b", 2, "on_namespaces_changed", "[" + t + "]"),
    });
    ASSERT_EQ(lines.count("b"), 1u) << all_output;
    std::size_t heard = 0;
    for (const std::string& line : lines.at("b")) {
        const smart_ref<rivlet::json::value> message = rivlet::json::make_object();
        message->load_from_string(line);
        if (!message->has_key("method") ||
            (*message)["method"]->as_string() != "update_namespaces_notification")
            continue;
        const smart_ref<rivlet::json::value> list = (*message)["params"]->element(0);
        ASSERT_EQ(list->type(), rivlet::json::array_type) << line;
        for (std::size_t i = 0; i < list->size(); ++i, ++heard)
            EXPECT_EQ(make_ref<tavrel::nomspace>(*list->element(i))->selected_services,
                      std::set<std::int64_t>{kept})
                << line;
    }
    EXPECT_EQ(heard, namespaces) << all_output;
    for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next())
        EXPECT_EQ(rows.get()->selected_services, std::set<std::int64_t>{kept}) << rows.get()->uri_text();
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

// ---- what a task's own token reaches

// A stand-in task process the daemon started, paused until the test ends it.
struct paused_task {
    std::string token;
    int pid = 0;
};

class ServiceApiTasks : public ServiceApi {
protected:
    void SetUp() override {
        ServiceApi::SetUp();
        if (HasFatalFailure())
            return;
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));
    }
    void TearDown() override {
        for (const paused_task& task : tasks)
            ::kill(task.pid, SIGKILL);
        EXPECT_TRUE(tavrel_test::run_until([&] { return ended == tasks.size(); }, 20000));
        ServiceApi::TearDown();
    }

    // Starts the task as the daemon starts one with these arguments; its token from its environment.
    paused_task start(std::vector<std::string> arguments) {
        const std::string report = folder.path() + "/task-" + std::to_string(tasks.size());
        arguments.insert(arguments.end(), {"--report", report, "--pause"});
        the_daemon().exec(arguments, "", "", false, [this](int) { ++ended; });
        paused_task task;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(report);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("pid=", 0) == 0)
                task.pid = std::stoi(line.substr(4));
            if (line.rfind("env=TAVREL_TOKEN=", 0) == 0)
                task.token = line.substr(17);
        }
        EXPECT_GT(task.pid, 0) << report;
        EXPECT_EQ(task.token.size(), 32u) << report;
        if (task.pid > 0)
            tasks.push_back(task);
        return task;
    }

    static smart_ref<tavrel::printer> printer(const std::string& name, std::int32_t type) {
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->name = name;
        row->display_name = name;
        row->type = type;
        return row;
    }

    // The row's JSON as a client sends it back, with one member replaced by the given JSON text.
    static std::string changed(const tavrel::service& row, const std::string& member,
                               const std::string& text) {
        rivlet::json::value json;
        row.to_json(json);
        if (!member.empty()) {
            rivlet::json::value replacement;
            EXPECT_TRUE(replacement.load_from_string(text)) << text;
            json[member]->assign(replacement);
        }
        return json.to_string();
    }

    std::vector<paused_task> tasks;
    std::size_t ended = 0;
};

TEST_F(ServiceApiTasks, ATasksTokenReachesOnlyWhatItsOwnTaskDoes) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const smart_ref<tavrel::printer> hall = printer("Hall", tavrel::printer::local_printer);
    const smart_ref<tavrel::printer> far = printer("far@server", tavrel::printer::network_printer);
    const smart_ref<tavrel::printer> kept = printer("Kept", tavrel::printer::virtual_printer);
    kept->directory = folder.path() + "/prints";
    (*kept)["virtual"] = "2";
    for (const auto& row : {hall, far, kept})
        ASSERT_TRUE(row->save(true));
    std::int64_t job[2];
    for (std::int64_t& oid : job) {
        const smart_ref<tavrel::printer::job> row = make_ref<tavrel::printer::job>();
        ASSERT_TRUE(row->save(true));
        oid = row->oid;
    }
    // Credentials a namespace may hold in its URI and attributes.
    const smart_ref<tavrel::nomspace> zone =
        make_ref<tavrel::nomspace>(std::string("air://zone.example./?key=qu3ry-secret"));
    (*zone)["access-token"] = "attr1bute-secret";
    ASSERT_TRUE(zone->save(true));

    std::map<std::string, std::string> token;
    token["print"] = start({"--print-file", "--id", std::to_string(job[0])}).token;
    token["discovery"] = start({"--discover-printers", "1"}).token;
    token["cancel"] = start({"--cancel-job", "--dest", "Hall", "--native-id", "7"}).token;
    token["pong"] = start({"--pong"}).token;
    ASSERT_EQ(tasks.size(), 4u);

    // New printers as discovery would send them: a spooler queue, and the folder printer that must
    // never be made with a task's token.
    const smart_ref<tavrel::printer> queue = printer("Queue", tavrel::printer::local_printer);
    const smart_ref<tavrel::printer> folder_printer =
        printer("authorized_keys", tavrel::printer::virtual_printer);
    folder_printer->directory = "/root/.ssh";
    (*folder_printer)["virtual"] = "2";
    const std::string j0 = std::to_string(job[0]), j1 = std::to_string(job[1]);
    enum answer { granted, refused, refused_and_closed };
    struct row {
        const char* task;
        const char* method;
        std::string after_token;
        answer expected;
    };
    const auto list = [](const std::string& items) { return ",[" + items + "]"; };
    const std::vector<row> rows = {
        // Discovery keeps its spooler printers up to date, and nothing else of them.
        {"discovery", "update_services", list(changed(*hall, "state", "4")), granted},
        {"discovery", "update_services", list(changed(*hall, "directory", "\"/root/.ssh\"")), refused},
        {"discovery", "update_services", list(changed(*hall, "___attrs", "{\"virtual\":\"2\"}")), refused},
        {"discovery", "update_services", list(changed(*hall, "___attrs", "{\"open-with\":\"/bin/sh\"}")),
         refused},
        {"discovery", "update_services", list(changed(*hall, "secure", "true")), refused},
        {"discovery", "update_services", list(changed(*hall, "uuid", "\"" + far->uuid + "\"")), refused},
        {"discovery", "update_services", list(changed(*hall, "name", "\"another-queue\"")), refused},
        {"discovery", "update_services", list(changed(*hall, "display-name", "\"Renamed\"")), refused},
        {"discovery", "update_services", list(changed(*hall, "visible", "false")), refused},
        {"discovery", "update_services", list(changed(*hall, "auto-enable", "false")), refused},
        {"discovery", "update_services", list(changed(*hall, "type", "4")), refused},
        // Another row: a folder printer, and a spooler printer of the type this run does not keep.
        {"discovery", "update_services", list(changed(*kept, "state", "4")), refused},
        {"discovery", "update_services", list(changed(*far, "state", "4")), refused},
        // New rows: a folder printer with a directory, a spooler printer with a directory, one that
        // takes another printer's uuid, one of the type this run does not keep.
        {"discovery", "update_services", list(changed(*folder_printer, "oid", "0")), refused},
        {"discovery", "update_services", list(changed(*queue, "directory", "\"/root\"")), refused},
        {"discovery", "update_services", list(changed(*queue, "secure", "true")), refused},
        {"discovery", "update_services", list(changed(*queue, "uuid", "\"" + hall->uuid + "\"")), refused},
        {"discovery", "update_services", list(changed(*queue, "type", "2")), refused},
        // A list is checked whole: its allowed first element is not written either.
        {"discovery", "update_services",
         list(changed(*hall, "location", "\"Lobby\"") + "," + changed(*hall, "directory", "\"/root\"")),
         refused},
        {"discovery", "update_services", list(changed(*queue, "", "")), granted},
        {"discovery", "delete_services", list(changed(*kept, "", "")), refused},
        {"discovery", "delete_services", list(changed(*far, "", "")), refused},
        {"discovery", "print_file_update", "," + j0 + ",3,0", refused},
        {"discovery", "on_services_changed", "", granted},
        {"discovery", "on_namespaces_changed", "", granted},
        {"discovery", "update_namespaces", list("{\"uri\":\"air://local.\"}"), refused_and_closed},
        // A print task reports its own job only.
        {"print", "print_file_update", "," + j0 + ",3,0", granted},
        {"print", "print_file_update", "," + j1 + ",3,0", refused},
        {"print", "update_services", list(changed(*queue, "name", "\"Other\"")), refused},
        {"print", "delete_services", list(changed(*hall, "", "")), refused},
        {"print", "on_services_changed", "", refused},
        {"print", "on_namespaces_changed", "", refused},
        {"print", "noop", "", granted},
        {"print", "set_log_level", ",3", refused_and_closed},
        // The cancel and pong tasks report nothing.
        {"cancel", "print_file_update", "," + j0 + ",3,0", refused},
        {"cancel", "update_services", list(changed(*queue, "name", "\"Other\"")), refused},
        {"cancel", "noop", "", granted},
        {"pong", "print_file_update", "," + j0 + ",3,0", refused},
        {"pong", "delete_services", list(changed(*hall, "", "")), refused},
        {"pong", "on_services_changed", "", refused},
        {"pong", "update_jobs", list("{\"oid\":" + j0 + ",\"state\":9}"), refused_and_closed},
        // Last: discovery removes its own spooler printer.
        {"discovery", "delete_services", list(changed(*hall, "", "")), granted},
    };
    std::vector<std::string> steps;
    std::size_t refusals = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string conn = "r" + std::to_string(i);
        steps.push_back(
            call(conn, 1, rows[i].method, "[\"" + token[rows[i].task] + "\"" + rows[i].after_token + "]"));
        if (rows[i].expected == refused_and_closed)
            steps.push_back("{\"c\":\"" + conn + "\",\"closed\":true}");
        refusals += rows[i].expected == refused ? 1 : 0;
    }
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::info);
    CaptureStderr();
    const auto lines = run_plan(steps);
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string conn = "r" + std::to_string(i);
        const std::vector<std::string> got = lines.count(conn) ? lines.at(conn) : std::vector<std::string>();
        const std::string what = std::string(rows[i].task) + " " + rows[i].method + " " + rows[i].after_token;
        switch (rows[i].expected) {
        case granted:
            // Subscriptions send the existing rows before the reply.
            ASSERT_FALSE(got.empty()) << what << "\n" << all_output;
            EXPECT_EQ(got.back(), reply_ok(1)) << what;
            break;
        case refused:
            EXPECT_EQ(got, std::vector<std::string>{reply_error(1, -32002)}) << what;
            break;
        case refused_and_closed:
            EXPECT_EQ(got, (std::vector<std::string>{reply_error(1, -32002), "CLOSED"})) << what;
            break;
        }
    }
    // Each refusal is logged once, without the token.
    std::size_t logged = 0;
    for (std::size_t at = log.find("to a task:"); at != std::string::npos;
         at = log.find("to a task:", at + 1))
        ++logged;
    EXPECT_EQ(logged, refusals) << log;
    for (const auto& [task, text] : token)
        EXPECT_EQ(log.find(text), std::string::npos) << task;
    // A task sees the namespaces without their credentials.
    EXPECT_NE(all_output.find("zone.example."), std::string::npos) << all_output;
    EXPECT_EQ(all_output.find("qu3ry-secret"), std::string::npos) << all_output;
    EXPECT_EQ(all_output.find("attr1bute-secret"), std::string::npos) << all_output;

    // What the refused calls would have changed is as it was.
    std::map<std::string, smart_ref<tavrel::printer>> stored;
    for (tavrel::printer::cursor each = tavrel::printer::all(); each.get(); each.next())
        stored[each.get()->name] = each.get();
    EXPECT_EQ(stored.count("Hall"), 0u) << "discovery removed its own printer";
    EXPECT_EQ(stored.count("authorized_keys"), 0u);
    EXPECT_EQ(stored.count("Other"), 0u);
    ASSERT_EQ(stored.count("Queue"), 1u);
    EXPECT_TRUE(stored["Queue"]->directory.empty());
    EXPECT_FALSE(stored["Queue"]->secure);
    ASSERT_EQ(stored.count("Kept"), 1u);
    EXPECT_EQ(stored["Kept"]->state, tavrel::printer::state_idle);
    ASSERT_EQ(stored.count("far@server"), 1u);
    EXPECT_EQ(stored["far@server"]->state, tavrel::printer::state_idle);
    for (const auto& [name, row] : stored)
        EXPECT_NE(row->directory.rfind("/root", 0), 0u) << name;
    const smart_ref<tavrel::printer::job> untouched = tavrel::printer::job::find(job[0]);
    ASSERT_TRUE(untouched);
    EXPECT_NE(untouched->state(), 9);
}

TEST_F(ServiceApiTasks, ATasksTokenEndsWithTheTask) {
    const paused_task discovery = start({"--discover-printers", "3"});
    ASSERT_GT(discovery.pid, 0);
    EXPECT_EQ(tavrel::api::role_of(discovery.token), tavrel::api::role::task);
    ASSERT_EQ(::kill(discovery.pid, SIGKILL), 0);
    ASSERT_TRUE(tavrel_test::run_until([&] { return ended == 1; }, 20000));
    tasks.clear();
    ended = 0;
    EXPECT_EQ(tavrel::api::role_of(discovery.token), tavrel::api::role::none);
}

TEST(ServiceApiTaskScope, EachTaskGetsTheScopeOfItsCommandLine) {
    tavrel::printer queue;
    queue.name = "--id";
    tavrel::printer::job job;
    job.oid = 42;
    // Outside text that reads like the option never moves the scope to another job.
    job.set_name("--id");
    job.set_format("--id");
    job.set_filename("7");
    const struct {
        std::vector<std::string> arguments;
        std::int64_t job;
        std::int32_t discovery_types;
    } rows[] = {
        {daemon_impl::print_task_arguments(queue, job, false), 42, 0},
        {daemon_impl::print_task_arguments(queue, job, true), 42, 0},
        {{"--print-file", "--name", "x"}, 0, 0},
        {{"--print-file", "--id", "-3"}, 0, 0},
        {{"--print-file", "--id", "99999999999999999999"}, 0, 0},
        {{"--discover-printers", "1"}, 0, 1},
        {{"--discover-printers", "3"}, 0, 3},
        {{"--discover-printers", "7"}, 0, 3},
        {{"--discover-printers", "x"}, 0, 0},
        {{"--discover-printers"}, 0, 0},
        {{"--cancel-job", "--dest", "Hall", "--native-id", "7", "--id", "42"}, 0, 0},
        {{"--pong", "--id", "42"}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& row : rows) {
        const tavrel::api::task_scope scope = tavrel::api::scope_of_task(row.arguments);
        std::string text;
        for (const std::string& argument : row.arguments)
            text += argument + " ";
        EXPECT_EQ(scope.job, row.job) << text;
        EXPECT_EQ(scope.discovery_types, row.discovery_types) << text;
    }
}

// ---- stored values the service works by

TEST_F(ServiceApi, AStoredDocumentBoundTakesEffectAtOnce) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    if (!tavrel_test::in_own_network())
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    // A Get-Printer-Attributes request followed by 2000 bytes, which count as its document.
    const std::string body_file = folder.path() + "/request.bin";
    {
        ipp_t* message = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://localhost:9631/printer/00000000-0000-0000-0000-000000000000");
        std::ofstream body(body_file, std::ios::binary);
        body << tavrel_test::serialised(message);
        ippDelete(message);
        body << std::string(2000, 'x');
    }
    const std::string post = "curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/ipp' "
                             "--data-binary @" +
                             body_file +
                             " http://127.0.0.1:9631/printer/00000000-0000-0000-0000-000000000000";
    const std::string t = token_param();
    struct row {
        const char* method;
        std::string params;
        const char* http_status; // of the same request right after the call
    };
    const row rows[] = {
        {"noop", "[" + t + "]", "200"},
        {"store_integer_for_key", "[" + t + ",\"max-document-size\",1000,0]", "413"},
        {"store_string_for_key", "[" + t + ",\"max-document-size\",\"3000\",0]", "200"},
        {"store_string_for_key", "[" + t + ",\"max-document-size\",\"1999\",0]", "413"},
        // A value that is no bound counts as none, as it would at the next start.
        {"store_string_for_key", "[" + t + ",\"max-document-size\",\"lots\",0]", "200"},
        {"store_integer_for_key", "[" + t + ",\"max-document-size\",1000,0]", "413"},
        {"delete_value_for_key", "[" + t + ",\"max-document-size\"]", "200"},
    };
    CaptureStderr();
    int id = 0;
    for (const row& r : rows) {
        const auto lines = run_plan({call("a", ++id, r.method, r.params)});
        const std::vector<std::string> got = lines.count("a") ? lines.at("a") : std::vector<std::string>();
        EXPECT_EQ(got, std::vector<std::string>{reply_ok(id)}) << r.method << " " << r.params;
        EXPECT_EQ(run_while_serving(post), r.http_status) << r.method << " " << r.params;
    }
    GetCapturedStderr();
}

// ---- login

TEST_F(ServiceApi, EveryRefusedLoginIsHeldToTheSameSchedule) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam",
                                      "root:r00t-secret:tavrel\nnobody:n0body-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    // The hold records each refusal's start and answers at once.
    std::vector<std::chrono::steady_clock::time_point> held;
    const tavrel::api::refusal_hold saved = tavrel::api::login_refusal_hold();
    tavrel::api::login_refusal_hold() = [&held](std::chrono::steady_clock::time_point started,
                                                std::function<void()> answer) {
        held.push_back(started);
        answer();
    };
    const struct {
        const char* user;
        const char* password;
        bool granted;
    } rows[] = {
        {"no-such-tavrel-user", "r00t-secret", false}, // an unknown name
        {"root", "wrong", false},                      // a known name, a wrong password
        {"nobody", "n0body-secret", false},            // the right password of a non-administrator
        {"root", "", false},
        {"", "", false},
        {"root", "r00t-secret", true},
    };
    const auto before = std::chrono::steady_clock::now();
    std::vector<std::string> steps;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        steps.push_back(call("c" + std::to_string(i), 1, "login",
                             std::string("[\"") + rows[i].user + "\",\"" + rows[i].password + "\"]"));
    CaptureStderr();
    const auto lines = run_plan(steps);
    GetCapturedStderr();
    const auto after = std::chrono::steady_clock::now();
    tavrel::api::login_refusal_hold() = saved;
    std::size_t refusals = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string conn = "c" + std::to_string(i);
        ASSERT_EQ(lines.count(conn), 1u) << all_output;
        if (rows[i].granted) {
            EXPECT_NE(lines.at(conn).at(0).find("\"result\":[\""), std::string::npos) << lines.at(conn).at(0);
            continue;
        }
        ++refusals;
        EXPECT_EQ(lines.at(conn), std::vector<std::string>{reply_error(1, -32002)}) << rows[i].user;
    }
    // One hold per refusal, whatever refused it, and none for the login that was granted.
    EXPECT_EQ(held.size(), refusals);
    for (const auto started : held) {
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);
    }
}

} // namespace
