// Tests of the service API over a real WebSocket client (python3-websockets) against the daemon's
// method table on a loopback port: reply forms, parameter checks, login tokens, and the change
// notifications that subscribed connections receive.
#include "daemon_win32.h"

#include "airprint.h"
#include "api.h"
#include "configuration.h"
#include "logon_checks.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVSocket.h"

#include "airprint/ipp_bytes.h"
#include "service/support/daemon_runs.h"
#include "service/support/gated_pam.h"
#include "service/support/other_connection.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/own_network.h"
#include "support/pam_matrix.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// the server closes), {"c": name, "close": true}. A connection's first step may name its own address
// ("from": "127.0.0.5"). In a message, "$T" stands for a login token a connection received: "token":
// [connection, n] names its n-th. {"c": name, "touch": path} makes a file; {"c": name, "lines": [path,
// n]} waits until the file has n lines and prints "<name> LINES <count>"; {"c": name, "first": [names]}
// waits for the first message on any of those connections and prints "<name> <those that had one>"
// (the messages themselves are read by their own later steps). Prints "<name> <message>", "<name>
// CLOSED" and "<name> TIMEOUT" (no message within 10 s, or within the step's "patience" in seconds).
const char* const client_script = R"(import asyncio, json, os, sys, websockets
async def main():
    plan = json.load(open(sys.argv[2]))
    conns = {}
    tokens = {}
    stash = {}
    async def recv(name, patience=10):
        try:
            text = stash[name].pop(0) if stash.get(name) else await asyncio.wait_for(conns[name].recv(), patience)
        except websockets.ConnectionClosed:
            print(name, "CLOSED", flush=True)
            return None
        except asyncio.TimeoutError:
            print(name, "TIMEOUT", flush=True)
            return None
        print(name, text, flush=True)
        message = json.loads(text)
        result = message.get("result") if isinstance(message, dict) else None
        if isinstance(result, list) and result and isinstance(result[0], str) and len(result[0]) == 32:
            tokens.setdefault(name, []).append(result[0])
        return message
    def count_lines(path):
        try:
            with open(path) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0
    for step in plan:
        name = step["c"]
        if "touch" in step:
            open(step["touch"], "w").close()
            continue
        if "first" in step:
            waiting = {asyncio.ensure_future(conns[n].recv()): n for n in step["first"]}
            done, pending = await asyncio.wait(waiting.keys(), timeout=10, return_when=asyncio.FIRST_COMPLETED)
            for task in pending:
                task.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
            got = []
            for task in done:
                if task.exception() is None:
                    stash.setdefault(waiting[task], []).append(task.result())
                    got.append(waiting[task])
            print(name, " ".join(sorted(got)) if got else "TIMEOUT", flush=True)
            continue
        if "lines" in step:
            path, wanted = step["lines"]
            for _ in range(1000):
                if count_lines(path) >= wanted:
                    break
                await asyncio.sleep(0.01)
            print(name, "LINES", count_lines(path), flush=True)
            continue
        if name not in conns:
            extra = {"local_addr": (step["from"], 0)} if "from" in step else {}
            # No keepalive pings: before a login they would take from the connection's allowance.
            conns[name] = await websockets.connect(sys.argv[1], ping_interval=None, **extra)
        if "send" in step:
            text = json.dumps(step["send"])
            if "token" in step:
                owner, n = step["token"]
                text = text.replace("$T", tokens.get(owner, [""] * (n + 1))[n])
            await conns[name].send(text)
        if "until" in step:
            while True:
                m = await recv(name, step.get("patience", 10))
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

// A request of the plan: {"c": name, "send": {...}, "until": id}, with more members of the step (",\"from\":
// ...") when given.
std::string call(const std::string& conn, int id, const std::string& method, const std::string& params,
                 const std::string& more = std::string()) {
    return "{\"c\":\"" + conn + "\",\"until\":" + std::to_string(id) +
           ",\"send\":{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
           "\",\"params\":" + params + "}" + more + "}";
}

// A request sent without waiting for its reply.
std::string send_only(const std::string& conn, int id, const std::string& method, const std::string& params,
                      const std::string& more = std::string()) {
    return "{\"c\":\"" + conn + "\",\"send\":{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"" + method + "\",\"params\":" + params + "}" + more + "}";
}

std::string login_params(const std::string& user, const std::string& password) {
    return "[\"" + user + "\",\"" + password + "\"]";
}

std::string from(const std::string& address) {
    return ",\"from\":\"" + address + "\"";
}

using credentials = std::vector<std::pair<std::string, std::string>>;

// Logins one after the other from address (127.0.0.1 when empty), as a client that opens a new
// connection whenever one has sent as many as a connection takes before a login: on conn.0, conn.1,
// ..., with ids from 1 on.
std::vector<std::string> logins_from(const std::string& conn, const std::string& address,
                                     const credentials& logins) {
    std::vector<std::string> steps;
    for (std::size_t n = 0; n < logins.size(); ++n) {
        const bool opens = n % tavrel::api::login_messages == 0;
        steps.push_back(call(
            conn + "." + std::to_string(n / tavrel::api::login_messages), static_cast<int>(n + 1), "login",
            login_params(logins[n].first, logins[n].second), opens && !address.empty() ? from(address) : ""));
    }
    return steps;
}

class ServiceApi : public ::testing::Test {
protected:
    void SetUp() override {
        delete_made_adapter();
        CaptureStderr();
        winapi::process_logon_throttle().forget_all();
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

    // Runs the plan while the run loop serves (each_pass, when given, between its passes); the lines each
    // connection printed, by name.
    std::map<std::string, std::vector<std::string>>
    run_plan(const std::vector<std::string>& steps, const std::function<void()>& each_pass = nullptr) {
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
        const std::string output = run_serving(command, each_pass);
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
    static std::string run_while_serving(const std::string& command) { return run_serving(command, nullptr); }
    // The same, with each_pass run between the run loop's passes when given.
    static std::string run_serving(const std::string& command, const std::function<void()>& each_pass) {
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
        tavrel_test::run_until(
            [&] {
                if (each_pass)
                    each_pass();
                return done.load();
            },
            90000);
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
        {"set_directory_services", "[" + t + ",[{\"name\":\"corp.example\"}]]", "result:null"},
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
        // No task prints job 77: its report is answered that the job is over.
        {"print_file_update", "[" + t + ",77,3,0]", std::to_string(daemon_impl::job_ended)},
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
    // The task's token does reach what tasks call (no task prints job 5: the job is over).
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
              (std::vector<std::string>{reply_error(1, daemon_impl::job_ended), reply_ok(2)}));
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

// Domains the settings window would never send are refused whole and change nothing, a stray value
// above all (which once cleared every domain); a list of domains, or null for none, is taken, and its
// success carries a result.
TEST_F(ServiceApi, SetDirectoryServicesTakesOnlyAWholeListOfDomains) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    const auto set = [&](const std::string& domains) { return "[" + t + "," + domains + "]"; };
    const std::vector<std::string> refused = {
        "\"garbage\"",
        "42",
        "true",
        "{}",
        "{\"name\":\"lab.example\"}",
        "[\"lab.example\"]",
        "[null]",
        "[{}]",
        "[{\"name\":\"\"}]",
        "[{\"name\":7}]",
        "[{\"name\":\"lab example\"}]",
        "[{\"name\":\"ann@lab.example\"}]",
        "[{\"name\":\"" + std::string(254, 'a') + "\"}]",
        "[{\"name\":\"lab.example\",\"admin-password\":5}]",
        "[{\"name\":\"lab.example\",\"admin-username\":[]}]",
        // Nothing of a list is taken when any of it is refused.
        "[{\"name\":\"lab.example\"},3]",
    };
    std::vector<std::string> steps = {
        call("a", 1, "set_directory_services",
             set("[{\"name\":\"corp.example\",\"admin-username\":\"admin\",\"admin-password\":\"pw\"},"
                 "{\"name\":\"dev.example\"}]"))};
    for (std::size_t i = 0; i < refused.size(); ++i)
        steps.push_back(call("a", static_cast<int>(i + 2), "set_directory_services", set(refused[i])));
    const auto lines = run_plan(steps);
    const std::vector<std::string>& got = lines.count("a") ? lines.at("a") : std::vector<std::string>();
    ASSERT_EQ(got.size(), steps.size()) << all_output;
    EXPECT_EQ(got[0], "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}");
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(got[i + 1], reply_error(static_cast<int>(i + 2), rivlet::error::bad_parameters))
            << refused[i];
    smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    std::vector<std::string> stored;
    for (const smart_ref<rivlet::ldap::domain>& domain : settings->domains())
        stored.push_back(domain->name + " " + domain->admin_username + " " + domain->admin_password);
    EXPECT_EQ(stored, (std::vector<std::string>{"corp.example admin pw", "dev.example  "}));

    // The settings window sends its empty list as null.
    const auto cleared = run_plan({call("a", 1, "set_directory_services", set("null"))});
    ASSERT_EQ(cleared.count("a"), 1u) << all_output;
    EXPECT_EQ(cleared.at("a"), (std::vector<std::string>{"{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}"}));
    settings = rivlet::database::object::find<configuration>();
    EXPECT_TRUE(settings->domains().empty());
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

// A namespace that cannot store its selection keeps the printer: the printer is not deleted, and the
// caller hears of the failure; once the namespace can store it again, the delete goes through.
TEST_F(ServiceApi, APrinterANamespaceCannotLetGoOfIsKeptAndTheDeleteFails) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    run_plan({call(
        "a", 1, "update_services",
        "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\",\"auto-enable\":true}]]")});
    const tavrel::service::cursor made = tavrel::service::all();
    ASSERT_TRUE(made.get()) << all_output;
    const std::int64_t hall = made.get()->oid;
    const auto selecting = [hall] {
        std::size_t count = 0;
        for (tavrel::nomspace::cursor rows = tavrel::nomspace::all(); rows.get(); rows.next())
            count += rows.get()->selected_services.count(hall);
        return count;
    };
    const std::size_t namespaces = selecting();
    ASSERT_GE(namespaces, 1u);
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    const std::string table = tavrel::nomspace::table();
    ASSERT_EQ(database->exec("CREATE TEMP TRIGGER refuse_selections BEFORE INSERT ON main." + table +
                             " BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
    const std::string remove =
        call("a", 1, "delete_services", "[" + t + ",[{\"oid\":" + std::to_string(hall) + "}]]");
    auto lines = run_plan({remove});
    ASSERT_EQ(lines["a"].size(), 1u) << all_output;
    EXPECT_EQ(lines["a"][0], reply_error(1, rivlet::error::internal_error));
    EXPECT_TRUE(tavrel::service::find(hall));
    EXPECT_EQ(selecting(), namespaces);

    ASSERT_EQ(database->exec("DROP TRIGGER refuse_selections;"), 0);
    lines = run_plan({remove});
    ASSERT_EQ(lines["a"].size(), 1u) << all_output;
    EXPECT_EQ(lines["a"][0], reply_ok(1));
    EXPECT_FALSE(tavrel::service::find(hall));
    EXPECT_EQ(selecting(), 0u);
}

// A printer whose namespaces cannot take it is not added, and an update of a printer that is gone
// changes nothing: each is answered as the failure it is.
TEST_F(ServiceApi, AddingOrUpdatingAPrinterThatCannotBeStoredFails) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    ASSERT_TRUE(tavrel::nomspace::all().get()) << "a namespace to select the printer";
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    ASSERT_EQ(database->exec("CREATE TEMP TRIGGER refuse_selections BEFORE INSERT ON main." +
                             tavrel::nomspace::table() + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
    auto lines = run_plan({call(
        "a", 1, "update_services",
        "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\",\"auto-enable\":true}]]")});
    ASSERT_EQ(lines["a"].size(), 1u) << all_output;
    EXPECT_EQ(lines["a"][0], reply_error(1, rivlet::error::internal_error));
    EXPECT_FALSE(tavrel::service::all().get()) << "no printer half added";
    ASSERT_EQ(database->exec("DROP TRIGGER refuse_selections;"), 0);

    lines = run_plan({call("a", 1, "update_services",
                           "[" + t + ",[{\"oid\":4242,\"klass\":\"printer\",\"display-name\":\"Gone\"}]]")});
    ASSERT_EQ(lines["a"].size(), 1u) << all_output;
    EXPECT_EQ(lines["a"][0], reply_error(1, rivlet::error::internal_error));
    EXPECT_FALSE(tavrel::service::all().get());
}

// Another program holds the database's write or exclusive lock when a printer is added or a value
// stored: the call waits for the lock, and once the lock ends the change is made and answered; no line
// tells a failure.
TEST_F(ServiceApi, AChangeUnderAnotherProgramsLockIsMadeOnceTheLockEnds) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    tavrel_test::other_connection other(folder / "Marnwick/Tavrel/data");
    const struct {
        const char* lock;
        const char* method;
        std::string params;
    } cases[] = {
        {"BEGIN IMMEDIATE;", "update_services",
         "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\",\"auto-enable\":true}]]"},
        {"BEGIN EXCLUSIVE;", "update_services",
         "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Attic\"}]]"},
        {"BEGIN IMMEDIATE;", "store_string_for_key", "[" + t + ",\"shade\",\"blue\",0]"},
        {"BEGIN EXCLUSIVE;", "store_string_for_key", "[" + t + ",\"tone\",\"green\",0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " under " + c.lock);
        ASSERT_EQ(other.run(c.lock), SQLITE_OK);
        const std::uint64_t before = database->busy_refusals();
        bool held = true;
        bool refused_while_held = false;
        CaptureStderr();
        // The lock ends once the call met it and waits.
        const auto lines = run_plan({call("a", 1, c.method, c.params)}, [&] {
            if (!held || database->busy_refusals() == before)
                return;
            refused_while_held = true;
            held = other.run("ROLLBACK;") != SQLITE_OK;
        });
        const std::string log = GetCapturedStderr();
        if (held)
            other.run("ROLLBACK;");
        EXPECT_TRUE(refused_while_held);
        ASSERT_EQ(lines.at("a").size(), 1u) << all_output;
        EXPECT_EQ(lines.at("a")[0], reply_ok(1));
        EXPECT_EQ(log.find("unable to store"), std::string::npos) << log;
        EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
    }
    std::vector<std::string> names;
    for (tavrel::service::cursor rows = tavrel::service::all(); rows.get(); rows.next())
        names.push_back(rows.get()->display_name);
    EXPECT_EQ(names, (std::vector<std::string>{"Hall", "Attic"}));
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->attributes["shade"], "blue");
    EXPECT_EQ(settings->attributes["tone"], "green");
}

// A lock held past the limit a request waits (30 s): adding a printer is answered with an error that
// says the storage is busy, nothing is added, and the log says so in one line.
TEST_F(ServiceApi, AChangeUnderALockPastTheLimitIsAnsweredBusy) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    tavrel_test::other_connection other(folder / "Marnwick/Tavrel/data");
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
    CaptureStderr();
    const auto lines = run_plan({call(
        "a", 1, "update_services",
        "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\"}]]", ",\"patience\":80")});
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(other.run("ROLLBACK;"), SQLITE_OK);
    ASSERT_EQ(lines.at("a").size(), 1u) << all_output;
    EXPECT_EQ(lines.at("a")[0], "{\"error\":{\"code\":" + std::to_string(tavrel::api::storage_busy) +
                                    ",\"message\":\"" + tavrel::api::storage_busy_message +
                                    "\"},\"id\":1,\"jsonrpc\":\"2.0\"}");
    EXPECT_FALSE(tavrel::service::all().get());
    EXPECT_EQ(tavrel_test::count_of(log, "the database stayed busy for 30 s"), 1u) << log;
    EXPECT_EQ(log.find("Internal Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("unable to store"), std::string::npos) << log;
}

// A subscription made while another program holds the exclusive lock sends its first list only once
// it could be read whole: never an empty one. The subscription is made once: a later change is told
// to it once.
TEST_F(ServiceApi, ASubscriptionUnderAnotherProgramsLockSendsItsWholeFirstListOnceTheLockEnds) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    run_plan({call(
        "a", 1, "update_services",
        "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\",\"auto-enable\":true}]]")});
    ASSERT_TRUE(tavrel::service::all().get()) << all_output;
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    tavrel_test::other_connection other(folder / "Marnwick/Tavrel/data");
    const auto method_of = [](const std::string& line) {
        const smart_ref<rivlet::json::value> message = rivlet::json::make_object();
        message->load_from_string(line);
        return message->has_key("method") ? (*message)["method"]->as_string() : std::string("reply");
    };
    const struct {
        const char* method;
        const char* first_holds; // what the first list tells of the rows stored before
        std::string change;      // a change made on another connection once the subscription stands
        std::vector<std::string> heard;
    } cases[] = {
        {"on_services_changed",
         "\"display-name\":\"Hall\"",
         call("b", 1, "update_services",
              "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Attic\"}]]"),
         {"update_services_notification", "reply", "update_services_notification", "reply"}},
        {"on_namespaces_changed",
         "\"selected-services\":[1]",
         call("b", 1, "update_services",
              "[" + t +
                  ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Porch\",\"auto-enable\":true}]]"),
         {"update_namespaces_notification", "reply", "update_namespaces_notification", "reply"}},
        {"on_properties_changed",
         "\"log-level\":",
         call("b", 1, "set_log_level", "[" + t + ",6]"),
         // The settings, then the row the subscription met (as without a lock).
         {"properties_changed_notification", "properties_changed_notification", "reply",
          "properties_changed_notification", "properties_changed_notification", "reply"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ASSERT_EQ(other.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
        const std::uint64_t before = database->busy_refusals();
        bool held = true;
        bool refused_while_held = false;
        const auto lines = run_plan(
            {call("a", 1, c.method, "[" + t + "]"), c.change, call("a", 2, "noop", "[" + t + "]")}, [&] {
                if (!held || database->busy_refusals() == before)
                    return;
                refused_while_held = true;
                held = other.run("ROLLBACK;") != SQLITE_OK;
            });
        if (held)
            other.run("ROLLBACK;");
        EXPECT_TRUE(refused_while_held);
        ASSERT_EQ(lines.count("a"), 1u) << all_output;
        std::vector<std::string> heard;
        for (const std::string& line : lines.at("a"))
            heard.push_back(method_of(line));
        EXPECT_EQ(heard, c.heard) << all_output;
        EXPECT_NE(lines.at("a")[0].find(c.first_holds), std::string::npos) << all_output;
        EXPECT_NE(std::find(lines.at("a").begin(), lines.at("a").end(), reply_ok(1)), lines.at("a").end())
            << all_output;
    }
    rivlet::log::set_level(3);
}

// A backup under another program's exclusive lock waits for it and is made once the lock ends.
TEST_F(ServiceApi, ABackupUnderAnotherProgramsLockIsMadeOnceTheLockEnds) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    const std::string copy = folder / "copy";
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    tavrel_test::other_connection other(folder / "Marnwick/Tavrel/data");
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
    const std::uint64_t before = database->busy_refusals();
    bool held = true;
    bool refused_while_held = false;
    CaptureStderr();
    const auto lines = run_plan({call("a", 1, "backup", "[" + t + ",\"" + copy + "\"]")}, [&] {
        if (!held || database->busy_refusals() == before)
            return;
        refused_while_held = true;
        held = other.run("ROLLBACK;") != SQLITE_OK;
    });
    const std::string log = GetCapturedStderr();
    if (held)
        other.run("ROLLBACK;");
    EXPECT_TRUE(refused_while_held);
    EXPECT_EQ(lines.at("a"), (std::vector<std::string>{reply_ok(1)})) << all_output;
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(log.find("sqlite3_backup_step"), std::string::npos) << log;
}

// Under a lock held past the limit, a subscription is answered busy with no first list at all, and a
// backup is answered busy and leaves no file.
TEST_F(ServiceApi, ASubscriptionOrABackupUnderALockPastTheLimitIsAnsweredBusy) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    run_plan({call("a", 1, "update_services",
                   "[" + t + ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\"}]]")});
    ASSERT_TRUE(tavrel::service::all().get()) << all_output;
    const std::string copy = folder / "copy";
    tavrel_test::other_connection other(folder / "Marnwick/Tavrel/data");
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
    CaptureStderr();
    const auto lines = run_plan({send_only("b", 1, "backup", "[" + t + ",\"" + copy + "\"]"),
                                 call("a", 1, "on_services_changed", "[" + t + "]", ",\"patience\":80"),
                                 "{\"c\":\"b\",\"until\":1,\"patience\":80}"});
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(other.run("ROLLBACK;"), SQLITE_OK);
    const std::string busy = "{\"error\":{\"code\":" + std::to_string(tavrel::api::storage_busy) +
                             ",\"message\":\"" + tavrel::api::storage_busy_message +
                             "\"},\"id\":1,\"jsonrpc\":\"2.0\"}";
    EXPECT_EQ(lines.count("a") ? lines.at("a") : std::vector<std::string>(), std::vector<std::string>{busy})
        << all_output;
    EXPECT_EQ(lines.count("b") ? lines.at("b") : std::vector<std::string>(), std::vector<std::string>{busy})
        << all_output;
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(log.find("Internal Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("sqlite3_backup_step"), std::string::npos) << log;
}

// The service's storage on a small file system of the test's own, which a test fills and frees.
class ServiceApiFullDisk : public ServiceApi {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a small file system of the test's own needs root";
        ASSERT_TRUE(disk.emplace(folder / "Marnwick", "4m").mounted()) << errno;
        ServiceApi::SetUp();
    }
    void TearDown() override {
        if (!acceptor)
            return;
        ServiceApi::TearDown();
        rivlet::database::manager::create(u":memory:");
    }

    std::optional<tavrel_test::small_mount> disk;
};

// Adding a printer on a full disk is answered with a message that says the storage is full, told in
// one line of the log, and stores nothing; so is a change of the settings. Once there is room the same
// requests pass.
TEST_F(ServiceApiFullDisk, AddingAPrinterOnAFullDiskAnswersThatTheStorageIsFull) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string t = token_param();
    const std::vector<std::string> requests = {
        call("a", 1, "update_services",
             "[" + t +
                 ",[{\"oid\":0,\"klass\":\"printer\",\"display-name\":\"Hall\",\"auto-enable\":true}]]"),
        call("a", 2, "set_log_level", "[" + t + ",4]"),
    };
    const std::string filler = tavrel_test::fill_file_system(disk->path());
    ASSERT_FALSE(filler.empty());
    CaptureStderr();
    auto lines = run_plan(requests);
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(lines["a"].size(), 2u) << all_output;
    for (int id = 1; id <= 2; ++id)
        EXPECT_EQ(lines["a"][id - 1], "{\"error\":{\"code\":" + std::to_string(tavrel::api::storage_full) +
                                          ",\"message\":\"the service's storage is full\"},\"id\":" +
                                          std::to_string(id) + ",\"jsonrpc\":\"2.0\"}");
    EXPECT_FALSE(tavrel::service::all().get());
    EXPECT_EQ(tavrel_test::count_of(log, "Hall"), 1u) << log;
    EXPECT_NE(log.find("unable to store new service 'Hall': the service's storage is full"),
              std::string::npos)
        << log;
    EXPECT_EQ(tavrel_test::count_of(log, "unable to store the settings: the service's storage is full"), 1u)
        << log;
    EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;

    ASSERT_TRUE(std::filesystem::remove(filler));
    lines = run_plan(requests);
    ASSERT_EQ(lines["a"].size(), 2u) << all_output;
    EXPECT_EQ(lines["a"][0], reply_ok(1));
    EXPECT_EQ(lines["a"][1], reply_ok(2));
    const tavrel::service::cursor added = tavrel::service::all();
    ASSERT_TRUE(added.get());
    EXPECT_EQ(added.get()->display_name, "Hall");
    EXPECT_EQ(rivlet::database::object::find<configuration>()->log_level(), 4);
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
    // let_through: not refused, and answered as the job's run has it (no task prints it: over).
    enum answer { granted, let_through, refused, refused_and_closed };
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
        {"print", "print_file_update", "," + j0 + ",3,0", let_through},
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
        case let_through:
            EXPECT_EQ(got, std::vector<std::string>{reply_error(1, daemon_impl::job_ended)}) << what;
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

// The refusal hold answers at once for the test's life, recording when each refused login began.
class immediate_refusals {
public:
    immediate_refusals() : saved_(tavrel::api::login_refusal_hold()) {
        tavrel::api::login_refusal_hold() = [this](std::chrono::steady_clock::time_point started,
                                                   std::function<void()> answer) {
            held.push_back(started);
            answer();
        };
    }
    ~immediate_refusals() { tavrel::api::login_refusal_hold() = saved_; }
    immediate_refusals(const immediate_refusals&) = delete;
    immediate_refusals& operator=(const immediate_refusals&) = delete;

    std::vector<std::chrono::steady_clock::time_point> held;

private:
    tavrel::api::refusal_hold saved_;
};

class ServiceApiLogin : public ServiceApi {
protected:
    void SetUp() override {
        ServiceApi::SetUp();
        if (!has_websocket)
            GTEST_SKIP() << "no WebSocket adapter in this build";
    }

    static std::string token_of(const std::string& reply) {
        const std::string result = "\"result\":[\"";
        const std::size_t at = reply.find(result);
        return at == std::string::npos ? std::string() : reply.substr(at + result.size(), 32);
    }
    static std::string granted(int id) {
        return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":[\"";
    }
    static std::vector<std::string> only(const std::map<std::string, std::vector<std::string>>& lines,
                                         const std::string& conn) {
        return lines.count(conn) ? lines.at(conn) : std::vector<std::string>();
    }
    // The lines of the connections of logins_from, one after the other.
    static std::vector<std::string> across(const std::map<std::string, std::vector<std::string>>& lines,
                                           const std::string& conn) {
        std::vector<std::string> all;
        for (std::size_t n = 0; lines.count(conn + "." + std::to_string(n)) != 0; ++n) {
            const std::vector<std::string>& some = lines.at(conn + "." + std::to_string(n));
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    static void append(std::vector<std::string>& steps, const std::vector<std::string>& more) {
        steps.insert(steps.end(), more.begin(), more.end());
    }
};

TEST_F(ServiceApiLogin, OnlyAnAdministratorGetsATokenAndTheLogSaysWhyOthersAreRefused) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam",
                                      "root:r00t-secret:tavrel\nnobody:n0body-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
    const struct {
        const char* conn;
        const char* user;
        const char* password;
        const char* why; // null: granted
    } rows[] = {
        {"granted", "root", "r00t-secret", nullptr},
        {"wrong", "root", "n0t-r00t", "wrong password"},
        {"unknown", "no-such-tavrel-user", "r00t-secret", "unknown user"},
        {"empty", "root", "", "wrong password"},
        {"user", "nobody", "n0body-secret", "not an administrator"},
    };
    std::vector<std::string> steps;
    for (const auto& row : rows)
        steps.push_back(call(row.conn, 1, "login", login_params(row.user, row.password)));
    // Past its free failures, even the right password is refused.
    credentials locking(4, {"nobody", "n0t-n0body"});
    locking.push_back({"nobody", "n0body-secret"});
    append(steps, logins_from("locked", "", locking));
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::sql);
    CaptureStderr();
    const auto lines = run_plan(steps);
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.conn);
        const std::vector<std::string> got = only(lines, row.conn);
        ASSERT_EQ(got.size(), 1u) << all_output;
        if (row.why == nullptr) {
            EXPECT_EQ(got[0].rfind(granted(1), 0), 0u) << got[0];
            continue;
        }
        EXPECT_EQ(got[0], reply_error(1, -32002));
        const std::string line =
            std::string("login refused for '") + row.user + "' from 127.0.0.1: " + row.why;
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    ASSERT_EQ(across(lines, "locked").size(), 5u) << all_output;
    EXPECT_EQ(across(lines, "locked")[4], reply_error(5, -32002));
    EXPECT_NE(log.find("login refused for 'nobody' from 127.0.0.1: locked after repeated failures"),
              std::string::npos)
        << log;
    for (const char* password : {"r00t-secret", "n0t-r00t", "n0body-secret", "n0t-n0body"})
        EXPECT_EQ(log.find(password), std::string::npos) << password;
}

// A token serves the connection that logged in, and only while it is open; a second login there
// takes the place of the first.
TEST_F(ServiceApiLogin, AnAdministratorsTokenServesOnlyItsOwnConnectionWhileItIsOpen) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    const std::string noop = "{\"c\":\"%s\",\"until\":%d,\"token\":[\"a\",%d],\"send\":{\"jsonrpc\":\"2.0\","
                             "\"id\":%d,\"method\":\"noop\",\"params\":[\"$T\"]}}";
    const auto noop_with = [&noop](const char* conn, int id, int token) {
        char text[256];
        std::snprintf(text, sizeof text, noop.c_str(), conn, id, token, id);
        return std::string(text);
    };
    const auto lines = run_plan({
        call("a", 1, "login", login_params("root", "r00t-secret")),
        noop_with("a", 2, 0),
        // Another connection of the same address with the token: refused and closed.
        noop_with("b", 1, 0),
        "{\"c\":\"b\",\"closed\":true}",
        call("a", 3, "login", login_params("root", "r00t-secret")),
        noop_with("a", 4, 1),
        "{\"c\":\"a\",\"close\":true}",
        // Once its connection has closed, the token is gone.
        noop_with("c", 1, 1),
        "{\"c\":\"c\",\"closed\":true}",
        // A replaced token is gone while its connection lives on.
        call("d", 1, "login", login_params("root", "r00t-secret")),
        noop_with("d", 2, 1),
        "{\"c\":\"d\",\"closed\":true}",
    });
    const std::vector<std::string> a = only(lines, "a");
    ASSERT_EQ(a.size(), 4u) << all_output;
    EXPECT_EQ(a[0].rfind(granted(1), 0), 0u) << a[0];
    EXPECT_EQ(a[1], reply_ok(2));
    EXPECT_EQ(a[2].rfind(granted(3), 0), 0u) << a[2];
    EXPECT_EQ(a[3], reply_ok(4));
    const std::vector<std::string> refused = {reply_error(1, -32002), "CLOSED"};
    EXPECT_EQ(only(lines, "b"), refused) << all_output;
    EXPECT_EQ(only(lines, "c"), refused) << all_output;
    const std::vector<std::string> d = only(lines, "d");
    ASSERT_EQ(d.size(), 3u) << all_output;
    EXPECT_EQ(d[1], reply_error(2, -32002));
    for (const std::string& reply : {a[0], a[2], d[0]}) {
        ASSERT_EQ(token_of(reply).size(), 32u) << reply;
        EXPECT_EQ(tavrel::api::role_of(token_of(reply)), tavrel::api::role::none);
    }
}

TEST_F(ServiceApiLogin, EveryRefusedLoginIsHeldToTheSameSchedule) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam",
                                      "root:r00t-secret:tavrel\nnobody:n0body-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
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
        steps.push_back(
            call("c" + std::to_string(i), 1, "login", login_params(rows[i].user, rows[i].password)));
    CaptureStderr();
    const auto lines = run_plan(steps);
    GetCapturedStderr();
    const auto after = std::chrono::steady_clock::now();
    std::size_t refused = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string conn = "c" + std::to_string(i);
        ASSERT_EQ(lines.count(conn), 1u) << all_output;
        if (rows[i].granted) {
            EXPECT_NE(lines.at(conn).at(0).find("\"result\":[\""), std::string::npos) << lines.at(conn).at(0);
            continue;
        }
        ++refused;
        EXPECT_EQ(lines.at(conn), std::vector<std::string>{reply_error(1, -32002)}) << rows[i].user;
    }
    // One hold per refusal, whatever refused it, and none for the login that was granted.
    EXPECT_EQ(refusals.held.size(), refused);
    for (const auto started : refusals.held) {
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);
    }
}

// Failures under fresh names from many addresses, more than the names the service keeps track of,
// leave the count of a real account as it was: its next failure still locks it out.
TEST_F(ServiceApiLogin, AFloodOfFreshNamesLeavesAnAccountsFailuresCounted) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
    const std::string admin_address = "127.0.2.1";
    // The account's free failures; after the fresh names, one more, and the right password.
    credentials account(winapi::logon_throttle::free_failures + 1, {"root", "guess"});
    account.push_back({"root", "r00t-secret"});
    const int id = static_cast<int>(account.size());
    const std::vector<std::string> account_steps = logins_from("admin", admin_address, account);
    const std::size_t before_names = winapi::logon_throttle::free_failures;
    std::vector<std::string> steps(account_steps.begin(),
                                   account_steps.begin() + static_cast<std::ptrdiff_t>(before_names));
    // Each address stays within its own free failures, so that every name reaches the table.
    const std::size_t names = winapi::logon_throttle::max_tracked_names + 76;
    const std::size_t per_address = winapi::logon_throttle::free_client_failures;
    static_assert((winapi::logon_throttle::max_tracked_names + 76) /
                      winapi::logon_throttle::free_client_failures <
                  250);
    for (std::size_t first = 0; first < names; first += per_address) {
        const std::size_t address = first / per_address;
        credentials fresh;
        for (std::size_t n = first; n < std::min(names, first + per_address); ++n)
            fresh.push_back({"fresh-" + std::to_string(n), "guess"});
        append(steps,
               logins_from("f" + std::to_string(address), "127.0.1." + std::to_string(address + 1), fresh));
    }
    steps.insert(steps.end(), account_steps.begin() + static_cast<std::ptrdiff_t>(before_names),
                 account_steps.end());
    CaptureStderr();
    const auto lines = run_plan(steps);
    const std::string log = GetCapturedStderr();
    const std::vector<std::string> admin = across(lines, "admin");
    ASSERT_EQ(admin.size(), static_cast<std::size_t>(id)) << all_output;
    EXPECT_EQ(admin.back(), reply_error(id, -32002));
    EXPECT_NE(log.find("login refused for 'root' from " + admin_address + ": locked after repeated failures"),
              std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    // Every fresh name was checked and refused as unknown, none as locked.
    EXPECT_EQ(tavrel_test::count_of(log, ": unknown user"), names);
    EXPECT_LE(winapi::process_logon_throttle().tracked_names(),
              winapi::logon_throttle::max_tracked_names + 1);
}

// Failures from one address lock only that address out of the account: the administrator logs in
// from another, and the address that failed is still refused.
TEST_F(ServiceApiLogin, OneAddressLocksOnlyItselfOutOfAnAccount) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
    const int failures = 2 * static_cast<int>(winapi::logon_throttle::free_failures) + 2;
    credentials guesses(static_cast<std::size_t>(failures), {"root", "guess"});
    guesses.push_back({"root", "r00t-secret"});
    std::vector<std::string> steps = logins_from("guesser", "127.0.3.1", guesses);
    steps.push_back(call("admin", 1, "login", login_params("root", "r00t-secret"), from("127.0.3.2")));
    CaptureStderr();
    const auto lines = run_plan(steps);
    GetCapturedStderr();
    const std::vector<std::string> guesser = across(lines, "guesser");
    ASSERT_EQ(guesser.size(), static_cast<std::size_t>(failures + 1)) << all_output;
    EXPECT_EQ(guesser.back(), reply_error(failures + 1, -32002));
    const std::vector<std::string> admin = only(lines, "admin");
    ASSERT_EQ(admin.size(), 1u) << all_output;
    EXPECT_EQ(admin[0].rfind(granted(1), 0), 0u) << admin[0];
}

// While a password check waits in PAM, the service answers everyone else, and the connection that
// asked reads nothing further: its next logins are checked one after the other once the first is
// answered.
TEST_F(ServiceApiLogin, APendingPasswordCheckHoldsItsOwnConnectionOnly) {
    tavrel_test::gated_pam pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    pam.use_in_this_process();
    immediate_refusals refusals;
    const std::string t = token_param();
    CaptureStderr();
    const auto lines = run_plan({
        send_only("a", 1, "login", login_params("root", "guess-1")),
        send_only("a", 2, "login", login_params("root", "guess-2")),
        send_only("a", 3, "login", login_params("root", "guess-3")),
        "{\"c\":\"gate\",\"lines\":[\"" + pam.started + "\",1]}",
        call("b", 1, "noop", "[" + t + "]", from("127.0.0.2")),
        "{\"c\":\"gate\",\"lines\":[\"" + pam.started + "\",1]}",
        "{\"c\":\"gate\",\"touch\":\"" + pam.gate + "\"}",
        "{\"c\":\"a\",\"until\":3}",
    });
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(only(lines, "b"), std::vector<std::string>{reply_ok(1)}) << all_output;
    // One check under way while b was answered: a's other logins were not read meanwhile.
    EXPECT_EQ(only(lines, "gate"), (std::vector<std::string>{"LINES 1", "LINES 1"})) << all_output;
    EXPECT_EQ(only(lines, "a"), (std::vector<std::string>{reply_error(1, -32002), reply_error(2, -32002),
                                                          reply_error(3, -32002)}))
        << all_output;
    EXPECT_EQ(tavrel_test::count_of(tavrel_test::read_file(pam.started), "root"), 3u);
}

// Checks waiting for a worker are bounded: per address, and in all. One beyond either bound is
// answered busy (exceeded_limit) at once without reaching PAM, never "Not Authorized"; the others are
// checked once PAM answers.
TEST_F(ServiceApiLogin, PendingPasswordChecksAreBoundedPerAddressAndInAll) {
    tavrel_test::gated_pam pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    pam.use_in_this_process();
    immediate_refusals refusals;
    namespace checks = tavrel::logon_checks;
    std::vector<std::string> steps;
    std::vector<std::string> waiting;
    // The workers each take one check of the first address and wait in PAM.
    static_assert(checks::worker_threads <= checks::max_pending_per_client);
    for (std::size_t n = 0; n < checks::max_pending_per_client; ++n) {
        const std::string conn = "p" + std::to_string(n);
        steps.push_back(send_only(conn, 1, "login", login_params("root", "guess"), from("127.0.0.1")));
        waiting.push_back(conn);
    }
    steps.push_back("{\"c\":\"gate\",\"lines\":[\"" + pam.started + "\"," +
                    std::to_string(checks::worker_threads) + "]}");
    steps.push_back(call("over-address", 1, "login", login_params("root", "guess"), from("127.0.0.1")));
    // Further addresses fill the rest of the bound in all; one more is over it.
    const std::size_t others = checks::max_pending - checks::max_pending_per_client;
    for (std::size_t n = 0; n < others; ++n) {
        const std::string conn = "q" + std::to_string(n);
        steps.push_back(send_only(conn, 1, "login", login_params("fresh-" + std::to_string(n), "guess"),
                                  from("127.0.4." + std::to_string(n + 1))));
        waiting.push_back(conn);
    }
    steps.push_back(send_only("over-all", 1, "login", login_params("root", "guess"), from("127.0.5.1")));
    waiting.push_back("over-all");
    std::string any = "{\"c\":\"first\",\"first\":[";
    for (std::size_t n = 0; n < waiting.size(); ++n)
        any += (n ? ",\"" : "\"") + waiting[n] + "\"";
    steps.push_back(any + "]}");
    steps.push_back("{\"c\":\"gate\",\"lines\":[\"" + pam.started + "\"," +
                    std::to_string(checks::worker_threads) + "]}");
    steps.push_back("{\"c\":\"gate\",\"touch\":\"" + pam.gate + "\"}");
    for (const std::string& conn : waiting)
        steps.push_back("{\"c\":\"" + conn + "\",\"until\":1}");
    CaptureStderr();
    const auto lines = run_plan(steps);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(only(lines, "over-address"), std::vector<std::string>{reply_error(1, -32009)}) << all_output;
    // While PAM held the workers, one login of the rest was answered: the one over the bound.
    const std::vector<std::string> first = only(lines, "first");
    ASSERT_EQ(first.size(), 1u) << all_output;
    EXPECT_EQ(first[0].find(' '), std::string::npos) << first[0];
    EXPECT_NE(first[0], "TIMEOUT");
    EXPECT_EQ(only(lines, "gate").front(), "LINES " + std::to_string(checks::worker_threads));
    EXPECT_EQ(only(lines, "gate").back(), "LINES " + std::to_string(checks::worker_threads)) << all_output;
    EXPECT_EQ(tavrel_test::count_of(log, "too many logons under way"), 2u);
    // Every login was answered once, and every one within the bounds reached PAM.
    for (const std::string& conn : waiting)
        EXPECT_EQ(only(lines, conn),
                  std::vector<std::string>{reply_error(1, conn == first[0] ? -32009 : -32002)})
            << conn;
    EXPECT_EQ(tavrel_test::count_of(tavrel_test::read_file(pam.started), "\n"), checks::max_pending);
}

// ---- the size of what a connection may send, before and after it has proved itself

// A WebSocket client over a plain socket (python3), for frames real clients only send whole: a header
// that declares more than the frame brings. Arguments: the port and a plan, a JSON list of steps
// {"frames": [[first byte, text, declared length or -1], ...], "reply": bool, "close": bool}: the
// frames go out masked; with reply one frame is read back and printed ("reply <text>"); with close
// the client sends a close frame. "$T" in a text stands for the token of the last login reply. At
// the end it reads until the server ends the stream and prints "closed <code>" for its close frame
// (and its reason, when it has one), or "ended" when none came.
const char* const bounded_client_script = R"(import json, socket, struct, sys
port, plan = int(sys.argv[1]), json.load(open(sys.argv[2]))
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(b"GET /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
buf = b""
while b"\r\n\r\n" not in buf:
    got = s.recv(4096)
    if not got:
        print("no upgrade", flush=True)
        sys.exit(1)
    buf += got
buf = buf[buf.index(b"\r\n\r\n") + 4:]
mask = b"\x37\xfa\x21\x3d"
token = ""
def frame(first, data, declared):
    n = len(data) if declared < 0 else declared
    if n < 126:
        head = bytes([first, 0x80 | n])
    elif n < 65536:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    m = (mask * (len(data) // 4 + 1))[:len(data)]
    body = (int.from_bytes(data, "big") ^ int.from_bytes(m, "big")).to_bytes(len(data), "big")
    return head + mask + body
def need(n):
    global buf
    while len(buf) < n:
        got = s.recv(65536)
        if not got:
            raise EOFError
        buf += got
def answer():
    global buf, token
    try:
        need(2)
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            need(4)
            n, at = struct.unpack(">H", buf[2:4])[0], 4
        elif n == 127:
            need(10)
            n, at = struct.unpack(">Q", buf[2:10])[0], 10
        need(at + n)
    except (EOFError, OSError):
        print("ended", flush=True)
        sys.exit(0)
    opcode, payload, buf = buf[0] & 0x0F, buf[at:at + n], buf[at + n:]
    if opcode == 10:
        print("pong", payload.decode(), flush=True)
        return
    if opcode == 8:
        reason = payload[2:].decode()
        print("closed", struct.unpack(">H", payload[:2])[0], *([reason] if reason else []), flush=True)
        sys.exit(0)
    text = payload.decode()
    result = json.loads(text).get("result")
    if isinstance(result, list) and result and isinstance(result[0], str) and len(result[0]) == 32:
        token = result[0]
    print("reply", text, flush=True)
for step in plan:
    try:
        for first, text, declared in step["frames"]:
            s.sendall(frame(first, text.replace("$T", token).encode(), declared))
        if step.get("close"):
            s.sendall(frame(0x88, struct.pack(">H", 1000), -1))
    except OSError:
        break
    if step.get("reply"):
        answer()
while True:
    answer()
)";

// A request with a made-up token or "$T" (params given whole), padded with blanks to size bytes when
// size is given.
std::string bounded_call(int id, const std::string& params, std::size_t size = 0,
                         const std::string& more = std::string()) {
    std::string text = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                       ",\"method\":\"noop\",\"params\":" + params + more + "}";
    if (text.size() < size)
        text.resize(size, ' ');
    return text;
}

// A step of the plan: frames as [first byte, text, declared length], a reply read after them or not.
struct bounded_frame {
    int first;
    std::string text;
    long long declared = -1;
};
std::string bounded_step(const std::vector<bounded_frame>& frames, bool reply, bool close = false) {
    std::string step = "{\"frames\":[";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        rivlet::json::value text(frames[i].text);
        step += (i ? "," : "") + std::string("[") + std::to_string(frames[i].first) + "," + text.to_string() +
                "," + std::to_string(frames[i].declared) + "]";
    }
    return step + "],\"reply\":" + (reply ? "true" : "false") + ",\"close\":" + (close ? "true" : "false") +
           "}";
}
std::string bounded_whole(const std::string& text, bool reply = true) {
    return bounded_step({{0x81, text}}, reply);
}

// A login, its reply read.
std::string bounded_login(int id, const std::string& user, const std::string& password) {
    return bounded_whole("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                         ",\"method\":\"login\",\"params\":" + login_params(user, password) + "}");
}

// "[0,0,...]" of count zeros.
std::string bounded_zeros(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += i ? ",0" : "0";
    return text + "]";
}

// Runs the steps on one connection of the bounded client; the lines it printed.
std::vector<std::string> run_bounded(const std::string& folder, std::uint16_t port,
                                     const std::vector<std::string>& steps,
                                     const std::function<std::string(const std::string&)>& serve) {
    std::ofstream(folder + "/bounded.py") << bounded_client_script;
    {
        std::ofstream plan(folder + "/bounded-plan.json");
        plan << "[";
        for (std::size_t i = 0; i < steps.size(); ++i)
            plan << (i ? ",\n" : "") << steps[i];
        plan << "]";
    }
    const std::string output = serve("timeout -s KILL 60 /usr/bin/python3 " + folder + "/bounded.py " +
                                     std::to_string(port) + " " + folder + "/bounded-plan.json 2>&1");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Before a connection has made a call with a valid token it takes messages of a login's size, and a
// frame or a fragment that declares more ends it from its header (the client brings only a part: the
// service answers without waiting for the rest). Afterwards it takes messages of a real call's size,
// each of at most max_message_values values.
TEST_F(ServiceApi, AConnectionTakesALoginsSizeUntilItHasProvedItselfAndARealCallsAfter) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::string made_up = "[\"0123456789abcdef0123456789abcdef\"]";
    const std::string valid = "[" + token_param() + "]";
    const std::size_t before = tavrel::api::login_message_limit;
    const std::size_t after = tavrel::api::message_limit;
    // The members of bounded_call's message and its params: the outermost value, five members, the token.
    const std::size_t call_values = 7;
    const std::string ok1 = "reply " + reply_ok(1);
    const std::string ok2 = "reply " + reply_ok(2);
    const std::string refused = "reply " + reply_error(1, -32002);
    const struct {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> printed;
    } cases[] = {
        {"16.6 MB of zeros declared before a login, 4 KiB of it sent",
         {bounded_step({{0x81, bounded_zeros(2048), 16600000}}, false)},
         {"closed 1009"}},
        {"a message of the login bound with a made-up token is read and refused",
         {bounded_whole(bounded_call(1, made_up, before))},
         {refused, "ended"}},
        {"one byte more before a login",
         {bounded_whole(bounded_call(1, made_up, before + 1))},
         {"closed 1009"}},
        {"fragments that pass the login bound together, the second only begun",
         {bounded_step(
             {{0x01, std::string(before / 2 + 8, ' ')}, {0x80, "[", static_cast<long long>(before / 2)}},
             false)},
         {"closed 1009"}},
        {"fragments within the login bound",
         {bounded_step({{0x01, bounded_call(1, made_up, before).substr(0, 10)},
                        {0x80, bounded_call(1, made_up, before).substr(10)}},
                       true)},
         {refused, "ended"}},
        {"a call of a real call's size after a valid token",
         {bounded_whole(bounded_call(1, valid)), bounded_whole(bounded_call(2, valid, after)),
          bounded_step({}, false, true)},
         {ok1, ok2, "ended"}},
        {"8 MB declared after a valid token",
         {bounded_whole(bounded_call(1, valid)), bounded_step({{0x81, bounded_zeros(2048), 8000000}}, false)},
         {ok1, "closed 1009"}},
        {"one byte more than a real call's size after a valid token",
         {bounded_whole(bounded_call(1, valid)), bounded_whole(bounded_call(2, valid, after + 1))},
         {ok1, "closed 1009"}},
        {"a message of as many values as one may hold",
         {bounded_whole(bounded_call(1, valid)),
          bounded_whole(bounded_call(
              2, valid, 0, ",\"zeros\":" + bounded_zeros(rivlet::json::max_message_values - call_values))),
          bounded_step({}, false, true)},
         {ok1, ok2, "ended"}},
        {"one value more ends the connection",
         {bounded_whole(bounded_call(1, valid)),
          bounded_whole(bounded_call(2, valid, 0,
                                     ",\"zeros\":" +
                                         bounded_zeros(rivlet::json::max_message_values - call_values + 1)))},
         {ok1, "ended"}},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        const std::vector<std::string> printed = run_bounded(folder.path(), port, c.steps, run_while_serving);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(printed, c.printed) << c.what << "\n" << log.substr(0, 4000);
    }
}

// A task's token and an administrator's login open a connection to a real call's size; a refused
// login leaves it at a login's.
TEST_F(ServiceApiTasks, ATasksCallOpensItsConnectionToARealCallsSize) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const paused_task print = start({"--print-file", "--id", "1"});
    ASSERT_EQ(print.token.size(), 32u);
    const std::string params = "[\"" + print.token + "\"]";
    const std::vector<std::string> printed = run_bounded(
        folder.path(), port,
        {bounded_whole(bounded_call(1, params)),
         bounded_whole(bounded_call(2, params, tavrel::api::message_limit)), bounded_step({}, false, true)},
        run_while_serving);
    EXPECT_EQ(printed, (std::vector<std::string>{"reply " + reply_ok(1), "reply " + reply_ok(2), "ended"}));
}

TEST_F(ServiceApiLogin, ALoginOpensItsConnectionToARealCallsSizeAndARefusedOneDoesNot) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
    const auto login = [](const std::string& password) { return bounded_login(1, "root", password); };
    // "$T" becomes the 32 characters of the token.
    const std::string big = bounded_call(2, "[\"$T\"]", tavrel::api::message_limit - 30);
    const std::vector<std::string> granted_then = run_bounded(
        folder.path(), port, {login("r00t-secret"), bounded_whole(big), bounded_step({}, false, true)},
        run_while_serving);
    ASSERT_EQ(granted_then.size(), 3u) << ::testing::PrintToString(granted_then);
    EXPECT_EQ(granted_then[0].rfind("reply " + granted(1), 0), 0u) << granted_then[0];
    EXPECT_EQ(granted_then[1], "reply " + reply_ok(2));
    EXPECT_EQ(granted_then[2], "ended");

    const std::vector<std::string> refused_then = run_bounded(
        folder.path(), port,
        {login("guess"), bounded_whole(bounded_call(2, "[\"\"]", tavrel::api::login_message_limit + 1))},
        run_while_serving);
    EXPECT_EQ(refused_then, (std::vector<std::string>{"reply " + reply_error(1, -32002), "closed 1009"}));
}

// ---- how much a connection may send before a login

// What a connection is told as it closes for sending more than a login needs.
std::string closed_before_login() {
    return std::string("closed 1008 ") + tavrel::api::login_first;
}

// A request that leaves a connection open without proving anything: noop without its token, answered
// for its count, padded to size bytes when given.
std::string uncounted_noop(int id, std::size_t size = 0) {
    return bounded_call(id, "[]", size);
}

std::string uncounted_answer(int id) {
    return "reply {\"error\":{\"code\":-32602,\"message\":\"Invalid Paramaters.\"},\"id\":" +
           std::to_string(id) + ",\"jsonrpc\":\"2.0\"}";
}

// Before a login or a call with a valid token, a connection takes a login's worth: a few messages and
// a few KiB in all, whatever the messages are. The first message past either is not read: the
// connection closes with 1008 and a reason, also when the client sent it before reading any answer.
// A valid token's call lifts both bounds.
TEST_F(ServiceApi, BeforeALoginAConnectionTakesOnlyALoginsWorthOfMessages) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    using tavrel::api::login_bytes;
    using tavrel::api::login_message_limit;
    using tavrel::api::login_messages;
    // The bytes in all fill with messages of the longest size before the count is reached.
    static_assert(login_bytes % login_message_limit == 0 &&
                  login_bytes / login_message_limit < login_messages);
    const int allowed = static_cast<int>(login_messages);
    const int longest = static_cast<int>(login_bytes / login_message_limit);
    const std::string notification = "{\"jsonrpc\":\"2.0\",\"method\":\"noop\",\"params\":[]}";
    const std::string valid = "[" + token_param() + "]";
    struct plan {
        std::vector<std::string> steps;
        std::vector<std::string> printed;
    };
    // Requests one after the other, each answer read, or all at once: the allowed ones are answered.
    const auto requests = [&](int count, bool at_once) {
        plan made;
        std::vector<bounded_frame> frames;
        for (int id = 1; id <= count; ++id) {
            frames.push_back({0x81, uncounted_noop(id)});
            if (at_once)
                continue;
            made.steps.push_back(bounded_whole(frames.back().text));
        }
        if (at_once)
            made.steps.push_back(bounded_step(frames, false));
        for (int id = 1; id <= allowed; ++id)
            made.printed.push_back(uncounted_answer(id));
        made.printed.push_back(closed_before_login());
        return made;
    };
    std::vector<std::pair<std::string, plan>> cases = {
        {"one request after another, one past the count", requests(allowed + 1, false)},
        {"sent at once before any answer was read", requests(allowed + 2, true)},
    };
    {
        plan notified;
        for (int n = 0; n < allowed; ++n)
            notified.steps.push_back(bounded_whole(notification, false));
        notified.steps.push_back(bounded_whole(uncounted_noop(1)));
        notified.printed = {closed_before_login()};
        cases.push_back({"notifications count as well", notified});
    }
    {
        plan filled;
        for (int id = 1; id <= longest; ++id) {
            filled.steps.push_back(bounded_whole(uncounted_noop(id, login_message_limit)));
            filled.printed.push_back(uncounted_answer(id));
        }
        // One byte, a text that is no request.
        filled.steps.push_back(bounded_whole("1"));
        filled.printed.push_back(closed_before_login());
        cases.push_back({"the bytes in all in messages of the longest size, then one byte more", filled});
    }
    {
        plan proved;
        proved.steps.push_back(bounded_whole(bounded_call(1, valid)));
        proved.printed.push_back("reply " + reply_ok(1));
        for (int id = 2; id <= allowed + 2; ++id) {
            proved.steps.push_back(bounded_whole(bounded_call(id, valid, login_message_limit)));
            proved.printed.push_back("reply " + reply_ok(id));
        }
        proved.steps.push_back(bounded_step({}, false, true));
        proved.printed.push_back("ended");
        cases.push_back({"a valid token's call first: more messages and bytes than before a login", proved});
    }
    for (const auto& [what, c] : cases) {
        CaptureStderr();
        const std::vector<std::string> printed = run_bounded(folder.path(), port, c.steps, run_while_serving);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(printed, c.printed) << what << "\n" << log.substr(0, 4000);
    }
}

// Before a login every frame counts against the allowance, not only the messages the framing hands
// on: pings and unsolicited pongs, which it answers or drops itself, and each fragment. Past the
// allowance the connection closes with 1008, having had at most one pong for each ping it was allowed;
// a flood sent at once gets no more pongs than that.
TEST_F(ServiceApi, BeforeALoginEveryFrameCountsAgainstTheAllowance) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const std::size_t allowed = tavrel::api::login_messages;
    const auto flood = [](int first, const std::string& payload) {
        return bounded_step(std::vector<bounded_frame>(1000, bounded_frame{first, payload}), false);
    };
    const struct {
        const char* what;
        std::vector<std::string> steps;
        // The pongs the connection gets before its close: exactly, or at most with at_most.
        std::size_t pongs;
        bool at_most;
    } cases[] = {
        {"a thousand pings at once", {flood(0x89, "p")}, allowed, true},
        {"a thousand unsolicited pongs at once", {flood(0x8A, "p")}, 0, false},
        {"pings one at a time, each pong read before the next",
         std::vector<std::string>(allowed + 1, bounded_step({{0x89, "p"}}, true)), allowed, false},
        {"a ping, a pong and the fragments of a message",
         {bounded_step({{0x89, "p"}}, true),
          bounded_step({{0x8A, "q"}, {0x01, "{\"jsonrpc\":"}, {0x00, "\"2.0\""}, {0x80, "}"}}, false)},
         1,
         false},
        {"a request and then pings", {bounded_whole(uncounted_noop(1)), flood(0x89, "p")}, allowed - 1, true},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        const std::vector<std::string> printed = run_bounded(folder.path(), port, c.steps, run_while_serving);
        const std::string log = GetCapturedStderr();
        SCOPED_TRACE(std::string(c.what) + "\n" + ::testing::PrintToString(printed) + "\n" +
                     log.substr(0, 4000));
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed.back(), closed_before_login());
        const std::size_t pongs =
            static_cast<std::size_t>(std::count(printed.begin(), printed.end(), std::string("pong p")));
        if (c.at_most)
            EXPECT_LE(pongs, c.pongs);
        else
            EXPECT_EQ(pongs, c.pongs);
        const std::size_t replies = static_cast<std::size_t>(
            std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) { return line.rfind("reply ", 0) == 0; }));
        EXPECT_EQ(pongs + replies + 1, printed.size());
    }
}

// A task's first calls carry its token, also when it sends them all before reading an answer: none is
// cut off.
TEST_F(ServiceApiTasks, ATasksCallsSentAtOnceAllPass) {
    if (!has_websocket)
        GTEST_SKIP() << "no WebSocket adapter in this build";
    const paused_task discovery = start({"--discover-printers", "1"});
    ASSERT_EQ(discovery.token.size(), 32u);
    const std::string params = "[\"" + discovery.token + "\"]";
    const int calls = static_cast<int>(tavrel::api::login_messages) + 3;
    std::vector<bounded_frame> frames;
    std::vector<std::string> expected;
    for (int id = 1; id <= calls; ++id) {
        frames.push_back({0x81, bounded_call(id, params)});
        expected.push_back("reply " + reply_ok(id));
    }
    expected.push_back("ended");
    const std::vector<std::string> printed =
        run_bounded(folder.path(), port, {bounded_step(frames, false, true)}, run_while_serving);
    EXPECT_EQ(printed, expected);
}

// After a login pings take nothing from an allowance: each is answered, however many, and calls go
// on between them.
TEST_F(ServiceApiLogin, AfterALoginPingsAreAnsweredWithoutEnd) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
    const std::size_t pings = 4 * tavrel::api::login_messages;
    std::vector<std::string> steps = {bounded_login(1, "root", "r00t-secret")};
    for (std::size_t n = 0; n < pings; ++n)
        steps.push_back(bounded_step({{0x89, "p"}}, true));
    steps.push_back(bounded_whole(bounded_call(2, "[\"$T\"]")));
    steps.push_back(bounded_step({{0x8A, "q"}, {0x89, "p"}}, true, true));
    CaptureStderr();
    const std::vector<std::string> printed = run_bounded(folder.path(), port, steps, run_while_serving);
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(printed.size(), pings + 4) << ::testing::PrintToString(printed) << "\n" << log.substr(0, 4000);
    EXPECT_EQ(printed[0].rfind("reply " + granted(1), 0), 0u) << printed[0];
    for (std::size_t n = 1; n <= pings; ++n)
        EXPECT_EQ(printed[n], "pong p") << n;
    EXPECT_EQ(printed[pings + 1], "reply " + reply_ok(2));
    EXPECT_EQ(printed[pings + 2], "pong p");
    EXPECT_EQ(printed[pings + 3], "ended");
}

// A refused login takes from the allowance like any message: after as many refusals as a connection
// may send before a login, the next login, even with the right password, is neither read nor checked.
// A new connection logs in, and from then on it takes any number of messages.
TEST_F(ServiceApiLogin, RefusedLoginsUseUpTheAllowanceAndARightOneLiftsIt) {
    tavrel_test::pam_matrix_scope pam(folder.path() + "/pam", "root:r00t-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    immediate_refusals refusals;
    const int allowed = static_cast<int>(tavrel::api::login_messages);
    std::vector<std::string> guesses;
    std::vector<std::string> refused;
    for (int id = 1; id <= allowed; ++id) {
        guesses.push_back(bounded_login(id, "tavrel-guess-" + std::to_string(id), "guess"));
        refused.push_back("reply " + reply_error(id, -32002));
    }
    guesses.push_back(bounded_login(allowed + 1, "root", "r00t-secret"));
    refused.push_back(closed_before_login());
    std::vector<std::string> admitted = {bounded_login(1, "root", "r00t-secret")};
    for (int id = 2; id <= allowed + 3; ++id)
        admitted.push_back(bounded_whole(bounded_call(id, "[\"$T\"]", tavrel::api::login_message_limit)));
    admitted.push_back(bounded_step({}, false, true));

    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::info);
    CaptureStderr();
    const std::vector<std::string> guessed = run_bounded(folder.path(), port, guesses, run_while_serving);
    const std::vector<std::string> then = run_bounded(folder.path(), port, admitted, run_while_serving);
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);

    EXPECT_EQ(guessed, refused) << log.substr(0, 4000);
    EXPECT_EQ(refusals.held.size(), static_cast<std::size_t>(allowed));
    // The right password past the allowance was never checked: only the new connection's was.
    EXPECT_EQ(tavrel_test::count_of(log, "username = root"), 1u) << log.substr(0, 4000);
    ASSERT_EQ(then.size(), static_cast<std::size_t>(allowed) + 4) << ::testing::PrintToString(then);
    EXPECT_EQ(then[0].rfind("reply " + granted(1), 0), 0u) << then[0];
    for (int id = 2; id <= allowed + 3; ++id)
        EXPECT_EQ(then[static_cast<std::size_t>(id - 1)], "reply " + reply_ok(id));
    EXPECT_EQ(then.back(), "ended");
}

} // namespace
