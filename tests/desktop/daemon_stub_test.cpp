// The service API stub against a recording JSON-RPC server on the service's port: the exact params of
// every operation, how replies and notifications reach the callbacks, and what a lost or missing
// connection does to outstanding requests.
#include "TRDaemon.h"

#include "support/desktop_peers.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

using rivlet::smart_ref;
using rivlet::json::value;

namespace {

// Put in the environment before each stub is made. The tests expect the stub to take it from
// there, clear the variable, and send it as the first param of every request until a login returns
// another token.
const std::string task_token = "0123456789abcdef0123456789abcdef";

using tavrel_test::parsed;

// Re-serializes the recorded params rather than slicing the raw text. Expected strings must
// therefore match this serializer's output, including its '\/' escaping of slashes and its key
// order.
std::string params_of(const std::string& message) {
    return (*parsed(message))["params"]->to_string();
}

std::string stub_method_of(const std::string& message) {
    return (*parsed(message))["method"]->as_string();
}

// Each test calls connect with its own script, because the recording server's answers differ per
// test. TearDown then drops whatever the test left.
class DaemonStub : public ::testing::Test {
protected:
    // A stub connected to a server that answers as script says.
    void connect(const std::string& script) {
        // The script maps a method name to a list of entries. The expectations below show the
        // entries being used one per call, in order. With no entry for a method, the server
        // answers with status 0.
        server = std::make_unique<tavrel_test::recording_server>(folder.path(), script);
        ASSERT_TRUE(server->ready());
        ::setenv("TAVREL_TOKEN", task_token.c_str(), 1);
        stub = rivlet::make_ref<tavrel::daemon_stub>();
        // 99 is only a sentinel the test never expects as a status. The wait ends as soon as the
        // connect callback writes anything.
        int connected = 99;
        stub->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                      [&connected](rivlet::status result) { connected = result; });
        // ASSERT rather than EXPECT, so a connect that never completes stops the test before it
        // uses an unconnected stub.
        ASSERT_TRUE(tavrel_test::run_until([&] { return connected != 99; }));
        ASSERT_EQ(connected, 0);
    }
    // Disconnects only a live link. The close test ends with the server having closed it, and then
    // nothing is left to disconnect.
    void TearDown() override {
        if (stub && stub->is_connected())
            stub->rpc()->disconnect();
        stub = nullptr;
    }
    // Runs the loop until the server has recorded count messages; their texts.
    std::vector<std::string> received(std::size_t count) {
        // The wait's result is ignored and all recorded messages are returned, so callers check
        // the count themselves.
        tavrel_test::run_until([&] { return server->messages().size() >= count; }, 30000);
        return server->messages();
    }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::recording_server> server;
    smart_ref<tavrel::daemon_stub> stub;
};

// The empty script makes every request answer 0. That lets one status callback check all rows and
// count them.
TEST_F(DaemonStub, EveryOperationSendsItsParamsInTableOrderWithTheTokenFirst) {
    connect("{}");
    EXPECT_EQ(std::getenv("TAVREL_TOKEN"), nullptr) << "a program started by a task would inherit the token";
    EXPECT_EQ(stub->session_token(), task_token);

    const smart_ref<tavrel::service> office = tavrel::service::from_json(
        *parsed(R"({"oid":4,"klass":"printer","name":"Office","display-name":"Office@host"})"));
    const smart_ref<tavrel::service> lab =
        tavrel::service::from_json(*parsed(R"({"oid":0,"klass":"printer","name":"Lab"})"));
    const auto local = rivlet::make_ref<tavrel::nomspace>(std::string("air://local."));
    const auto job = rivlet::make_ref<tavrel::printer::job>(*parsed(R"({"oid":7,"name":"report"})"));
    const auto domain = rivlet::make_ref<rivlet::ldap::domain>(*parsed(R"({"name":"corp.example"})"));
    const auto proxy =
        rivlet::make_ref<rivlet::proxy>(rivlet::make_ref<rivlet::uri>("http://127.0.0.1:3128/"));
    // The token as a JSON string. It heads every expected params array except login's, which sends
    // only the credentials.
    const std::string t = "\"" + task_token + "\"";
    const auto json_of = [](const rivlet::object& one) { return one.as_json()->to_string(); };
    const auto nothing = [](const tavrel::daemon::service_list&) {};

    // Each row's callback increments this once. The test waits until it equals the row count, so a
    // callback that never runs or runs twice shows up there.
    int answered = 0;
    const auto status_ok = [&answered](int status) {
        EXPECT_EQ(status, 0);
        ++answered;
    };
    // method is the name expected on the wire, call issues the request, and params is the exact
    // serialized text expected.
    struct row {
        std::string method;
        std::function<void()> call;
        std::string params;
    };
    // Several rules show here. An empty list is sent as null. The singular delete_namespace and
    // delete_service send a one-element array under the plural method. store_value_for_key picks
    // its wire method from the value's type. Subscriptions send the token and filters but never
    // their callbacks. -2147483647 - 1 is used because the literal 2147483648 does not fit in int.
    // 8000000000 checks that a value above 32 bits survives.
    const std::vector<row> rows = {
        {"set_directory_services", [&] { stub->set_directory_services({domain}, status_ok); },
         "[" + t + ",[" + json_of(*domain) + "]]"},
        {"set_directory_services", [&] { stub->set_directory_services({}, status_ok); }, "[" + t + ",null]"},
        {"set_proxy", [&] { stub->set_proxy(proxy, status_ok); }, "[" + t + "," + json_of(*proxy) + "]"},
        {"set_log_level", [&] { stub->set_log_level(4, status_ok); }, "[" + t + ",4]"},
        {"update_namespaces", [&] { stub->update_namespaces({local}, status_ok); },
         "[" + t + ",[" + json_of(*local) + "]]"},
        {"delete_namespaces", [&] { stub->delete_namespace(local, status_ok); },
         "[" + t + ",[" + json_of(*local) + "]]"},
        {"update_services", [&] { stub->update_services({}, status_ok); }, "[" + t + ",null]"},
        {"update_services",
         [&] {
             // Office carries an oid and a display name while lab has oid 0. Both are expected
             // exactly as their own as_json prints them.
             stub->update_services({office, lab}, status_ok);
         },
         "[" + t + ",[" + json_of(*office) + "," + json_of(*lab) + "]]"},
        {"refresh_services", [&] { stub->refresh_services(status_ok); }, "[" + t + "]"},
        {"delete_services", [&] { stub->delete_service(office, status_ok); },
         "[" + t + ",[" + json_of(*office) + "]]"},
        {"update_jobs", [&] { stub->update_jobs({job}, status_ok); }, "[" + t + ",[" + json_of(*job) + "]]"},
        {"delete_jobs", [&] { stub->delete_jobs({}, status_ok); }, "[" + t + ",null]"},
        {"store_string_for_key",
         [&] { stub->store_value_for_key("k", std::string("v \"q\""), 1, status_ok); },
         "[" + t + ",\"k\",\"v \\\"q\\\"\",1]"},
        {"store_integer_for_key",
         [&] { stub->store_value_for_key("n", std::int32_t{-2147483647 - 1}, 0, status_ok); },
         "[" + t + ",\"n\",-2147483648,0]"},
        {"retrieve_integer_for_key",
         [&] { stub->retrieve_integer_for_key("n", [&](int, std::int64_t) { ++answered; }); },
         "[" + t + ",\"n\"]"},
        {"retrieve_string_for_key",
         [&] { stub->retrieve_string_for_key("k", [&](int, const std::string&) { ++answered; }); },
         "[" + t + ",\"k\"]"},
        {"delete_value_for_key", [&] { stub->delete_value_for_key("k", status_ok); }, "[" + t + ",\"k\"]"},
        {"killall", [&] { stub->killall(9, status_ok); }, "[" + t + ",9]"},
        {"ping", [&] { stub->ping("", "", status_ok); }, "[" + t + ",\"\",\"\"]"},
        {"backup", [&] { stub->backup("/tmp/b k", status_ok); }, "[" + t + ",\"\\/tmp\\/b k\"]"},
        {"restore", [&] { stub->restore("/tmp/r", status_ok); }, "[" + t + ",\"\\/tmp\\/r\"]"},
        {"noop", [&] { stub->noop(status_ok); }, "[" + t + "]"},
        {"print_file_update", [&] { stub->print_file_update(7, 6, 12, status_ok); }, "[" + t + ",7,6,12]"},
        {"on_properties_changed", [&] { stub->on_properties_changed(nullptr, status_ok); }, "[" + t + "]"},
        {"on_namespaces_changed", [&] { stub->on_namespaces_changed(nullptr, nullptr, status_ok); },
         "[" + t + "]"},
        {"on_services_changed", [&] { stub->on_services_changed(nothing, nullptr, status_ok); },
         "[" + t + "]"},
        {"on_jobs_changed", [&] { stub->on_jobs_changed(2, 8000000000, nullptr, nullptr, status_ok); },
         "[" + t + ",2,8000000000]"},
        {"set_springboard", [&] { stub->set_springboard(true, status_ok); }, "[" + t + ",true]"},
        // The login goes last: its token replaces the task's for every later request.
        {"login", [&] { stub->login("admin", "pw", [&](int, const std::string&) { ++answered; }); },
         "[\"admin\",\"pw\"]"},
    };
    // Every call is issued before any reply is read. The order on the wire and the ids therefore
    // come from the stub alone, not from waiting between calls.
    for (const row& each : rows)
        each.call();
    // Waits for one recorded message per row. The count is asserted separately, because received
    // returns whatever arrived when its wait ended.
    const std::vector<std::string> got = received(rows.size());
    ASSERT_TRUE(tavrel_test::run_until([&] { return answered == static_cast<int>(rows.size()); }));
    ASSERT_EQ(got.size(), rows.size());
    // Zero means no id seen yet, so the first id is accepted as it is and each later one must be
    // exactly one more. For example, ids 5, 6, 7 pass, while 5, 7 fails at the second.
    std::int64_t previous_id = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(stub_method_of(got[i]), rows[i].method) << i;
        EXPECT_EQ(params_of(got[i]), rows[i].params) << rows[i].method;
        const std::int64_t id = (*parsed(got[i]))["id"]->as_integer();
        EXPECT_EQ(id, previous_id == 0 ? id : previous_id + 1) << "ids count up across requests";
        previous_id = id;
    }
}

TEST_F(DaemonStub, RepliesDecodeIntoTheCallbacksOnce) {
    // Each entry answers one call in turn. The noop list covers a normal error, a null error, a
    // code given as text, a code of zero, and a reply followed by a second reply with the same id.
    connect(R"({
      "login": [{"reply": {"result": ["admin-token"]}},
                {"reply": {"error": {"code": -32002, "message": "Not Authorized"}}}],
      "retrieve_integer_for_key": [{"reply": {"result": ["a string"]}}, {"reply": {"result": [42]}},
                                   {"reply": {"error": {"code": -32600, "message": "Invalid"}}}],
      "retrieve_string_for_key": [{"reply": {"result": ["abc"]}}, {"reply": {"result": [5]}}],
      "noop": [{"reply": {"error": {"code": -32602, "message": "Invalid Paramaters."}}},
               {"reply": {"error": null}},
               {"reply": {"error": {"code": "-1", "message": "text code"}}},
               {"reply": {"error": {"code": 0}}},
               {"after": ["{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-5,\"message\":\"again\"}}"]}]
    })");
    std::vector<std::string> events;
    const auto note = [&events](const std::string& what) { events.push_back(what); };
    // The three calls take the three integer replies in order. A string result decodes as 0 with
    // status 0, 42 decodes as 42, and an error gives its code with value 0.
    stub->retrieve_integer_for_key(
        "a", [&](int s, std::int64_t n) { note("int " + std::to_string(s) + " " + std::to_string(n)); });
    stub->retrieve_integer_for_key(
        "a", [&](int s, std::int64_t n) { note("int " + std::to_string(s) + " " + std::to_string(n)); });
    stub->retrieve_integer_for_key(
        "a", [&](int s, std::int64_t n) { note("int " + std::to_string(s) + " " + std::to_string(n)); });
    // "abc" arrives as is. A number where a string is expected gives status 0 with an empty
    // string, shown here between brackets.
    stub->retrieve_string_for_key(
        "s", [&](int s, const std::string& v) { note("str " + std::to_string(s) + " " + v); });
    stub->retrieve_string_for_key(
        "s", [&](int s, const std::string& v) { note("str " + std::to_string(s) + " [" + v + "]"); });
    // Expected in order: -32602 from the error object, 0 for a null error, -32603 for a textual
    // code, -32603 for a code of zero, and 0 for the fifth. The duplicate reply that follows the
    // fifth is not delivered to any callback.
    for (int i = 0; i < 5; ++i)
        stub->noop([&](int s) { note("noop " + std::to_string(s)); });
    // The first login's token becomes the session token for every request after it.
    stub->login("admin", "pw",
                [&](int s, const std::string& token) { note("login " + std::to_string(s) + " " + token); });
    // The failed login reports its error code, and the test expects it to still show the earlier
    // token. The noop issued from inside this callback checks which token the stub sends
    // afterwards.
    stub->login("admin", "bad", [&](int s, const std::string& token) {
        note("login " + std::to_string(s) + " " + token);
        stub->noop([&](int s) { note("noop " + std::to_string(s)); });
    });
    // 13 events: three integer retrievals, two string retrievals, five noops, two logins and the
    // nested noop.
    ASSERT_TRUE(tavrel_test::run_until([&] { return events.size() >= 13; }));
    // The repeated reply of the fifth noop came before the login's replies: it was ignored.
    const std::vector<std::string> expected = {"int 0 0",
                                               "int 0 42",
                                               "int -32600 0",
                                               "str 0 abc",
                                               "str 0 []",
                                               "noop -32602",
                                               "noop 0",
                                               "noop -32603",
                                               "noop -32603",
                                               "noop 0",
                                               "login 0 admin-token",
                                               "login -32002 admin-token",
                                               "noop 0"};
    EXPECT_EQ(events, expected);
    const std::vector<std::string> got = server->messages();
    // 13 messages means the ignored duplicate reply caused no extra request. The nested noop is
    // the last message.
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(params_of(got[12]), "[\"admin-token\"]")
        << "the login's token is the session token from then on";
}

TEST_F(DaemonStub, NotificationsBecomeModelRowsAndWrongTypesEmptyLists) {
    // Quotes are escaped because this text is embedded in a JSON string, which is itself inside
    // the script's JSON.
    const std::string printer = R"({\"oid\":3,\"klass\":\"printer\",\"name\":\"Office\"})";
    // Builds a JSON string literal holding a JSON-RPC notification with no id. Placed in a
    // "before" list, it is sent ahead of the reply to that subscription request.
    const auto notification = [](const std::string& method, const std::string& argument) {
        return "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"method\\\":\\\"" + method + "\\\",\\\"params\\\":[" +
               argument + "]}\"";
    };
    // Each subscription's notifications arrive before its own reply, so every list of events ends
    // with its "subscribed" line. The mismatched params test each handler's fallback.
    const std::string script =
        "{\"on_services_changed\": [{\"before\": [" +
        notification("update_services_notification", "[" + printer + "]") + "," +
        notification("delete_services_notification", "[3,\\\"x\\\",5]") + "]}]," +
        "\"on_namespaces_changed\": [{\"before\": [" +
        notification("update_namespaces_notification", "\\\"not a list\\\"") + "," +
        notification("update_namespaces_notification", R"([{\"oid\":2,\"uri\":\"air://example.com.\"}])") +
        "," + notification("delete_namespaces_notification", "{}") + "]}]," +
        "\"on_jobs_changed\": [{\"before\": [" +
        notification("update_jobs_notification", R"([{\"oid\":9,\"name\":\"report\"}])") + "," +
        notification("delete_jobs_notification", "[9]") + "," +
        // Two parameters: no handler takes them.
        "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"method\\\":\\\"delete_jobs_notification\\\",\\\"params\\\":[1,2]}"
        "\"" +
        "]}]," + "\"on_properties_changed\": [{\"before\": [" +
        notification("properties_changed_notification", R"({\"log-level\":10})") + "," +
        notification("properties_changed_notification",
                     R"({\"proxy\":{\"uri\":\"http://127.0.0.1:3128/\"},\"log-level\":\"high\"})") +
        "]}]," + "\"noop\": [{\"before\": [" + notification("signal", "9") + "," +
        notification("signal", "\\\"9\\\"") + "]}]}";
    connect(script);
    std::vector<std::string> events;
    // Expected: the listed printer becomes one service, and the non-integer entry in the delete
    // list arrives as oid 0 ("3 0 5").
    stub->on_services_changed(
        [&](const tavrel::daemon::service_list& list) {
            for (const auto& one : list)
                events.push_back("service " + std::to_string(one->oid) + " " + one->klass + " " + one->name);
        },
        [&](const tavrel::daemon::oid_list& oids) {
            std::string text = "deleted services";
            for (std::uint64_t oid : oids)
                text += " " + std::to_string(oid);
            events.push_back(text);
        },
        [&](int status) { events.push_back("services subscribed " + std::to_string(status)); });
    // A params value that is not a list still calls the update callback, with an empty list. The
    // object-valued delete gives an empty oid list.
    stub->on_namespaces_changed(
        [&](const tavrel::daemon::namespace_list& list) {
            std::string text = "namespaces";
            for (const auto& one : list)
                text += " " + std::to_string(one->oid) + " " + one->uri_text();
            events.push_back(text);
        },
        [&](const tavrel::daemon::oid_list& oids) {
            events.push_back("deleted namespaces " + std::to_string(oids.size()));
        },
        [&](int status) { events.push_back("namespaces subscribed " + std::to_string(status)); });
    // The notification with two params matches no handler, so only one "deleted jobs" line is
    // expected.
    stub->on_jobs_changed(
        1, 3,
        [&](const tavrel::daemon::job_list& list) {
            for (const auto& one : list)
                events.push_back("job " + std::to_string(one->oid) + " " + one->name());
        },
        [&](const tavrel::daemon::oid_list& oids) {
            events.push_back("deleted jobs " + std::to_string(oids.size()));
        },
        [&](int status) { events.push_back("jobs subscribed " + std::to_string(status)); });
    // Properties notifications change the process-wide log level, so the current level is saved
    // for restoring after the wait.
    const int level = rivlet::get_log_level();
    // Expected: "log-level":10 is applied before the callback sees it. The textual "high" leaves
    // the level at 0. The second notification also sets the current proxy, printed with log-level
    // first although the notification lists proxy first.
    stub->on_properties_changed(
        [&](const smart_ref<value>& properties) {
            events.push_back("properties " + properties->to_string() + " level " +
                             std::to_string(rivlet::get_log_level()));
        },
        [&](int status) { events.push_back("properties subscribed " + std::to_string(status)); });
    // Receives "signal" notifications. The number 9 arrives as 9, and the text "9" arrives as 0.
    stub->set_signal_handler([&](int number) { events.push_back("signal " + std::to_string(number)); });
    // Sent last. Its notifications are the two signals, and its reply is the last event, which
    // ends the wait.
    stub->noop([&](int status) { events.push_back("noop " + std::to_string(status)); });
    // rfind with position 0 is a prefix test on the last event.
    ASSERT_TRUE(
        tavrel_test::run_until([&] { return !events.empty() && events.back().rfind("noop", 0) == 0; }));
    // Restored right after the wait, before any EXPECT runs, so the changed level does not reach
    // later tests.
    rivlet::log::set_level(level);
    const std::vector<std::string> expected = {
        "service 3 printer Office",
        "deleted services 3 0 5",
        "services subscribed 0",
        "namespaces",
        "namespaces 2 air://example.com.",
        "deleted namespaces 0",
        "namespaces subscribed 0",
        "job 9 report",
        "deleted jobs 1",
        "jobs subscribed 0",
        "properties {\"log-level\":10} level 10",
        "properties {\"log-level\":\"high\",\"proxy\":{\"uri\":\"http:\\/\\/127.0.0.1:3128\\/\"}} level 0",
        "properties subscribed 0",
        "signal 9",
        "signal 0",
        "noop 0",
    };
    EXPECT_EQ(events, expected);
    // The proxy from the second properties notification is expected to be the process-wide current
    // proxy afterwards.
    const smart_ref<rivlet::proxy> current = rivlet::proxy::current();
    ASSERT_TRUE(current && current->uri);
    EXPECT_EQ(current->uri->host, "127.0.0.1");
    EXPECT_EQ(current->uri->port, 3128);
}

// The client below the stub: outstanding requests fail once at every close, before the close handler,
// also after a reconnect; a request without a connection fails at once.
TEST_F(DaemonStub, EachCloseFailsTheOutstandingRequestsOnceThenTellsTheHandler) {
    // "wait" gets no reply, so requests stay outstanding. "bye" makes the server close the
    // connection.
    connect(R"({"wait": [{"hold": true}], "bye": [{"close": true}]})");
    std::vector<std::string> events;
    int closes = 0;
    stub->on_close([&] {
        ++closes;
        events.push_back("close");
    });
    // request returns whether the message was sent. tag is captured by value because the callback
    // runs after ask has returned. The result is printed as "null" when the request fails.
    const auto ask = [&](const std::string& method, const std::string& tag) {
        return stub->request(
            method, rivlet::json::make_array(),
            [&events, tag](rivlet::status s, const std::string& message, smart_ref<value> result) {
                events.push_back(tag + " " + std::to_string(s) + " " + message + " " + result->to_string());
            });
    };
    // Two rounds check that a reconnected stub again fails its outstanding requests and calls the
    // close handler once.
    for (int round = 1; round <= 2; ++round) {
        const std::string r = std::to_string(round);
        EXPECT_TRUE(ask("wait", "a" + r));
        EXPECT_TRUE(ask("wait", "b" + r));
        // round * 3 - 1 is 2 in round one and 5 in round two, counting the three messages of round
        // one. This makes sure both waits are recorded before bye closes the link.
        ASSERT_TRUE(tavrel_test::run_until(
            [&] { return server->messages().size() >= static_cast<std::size_t>(round * 3 - 1); }));
        EXPECT_TRUE(ask("bye", "c" + r));
        ASSERT_TRUE(tavrel_test::run_until([&] { return closes == round; }));
        // Reconnects only after the first close. The second round leaves the stub disconnected for
        // the check below.
        if (round == 1) {
            int connected = 99;
            stub->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                          [&connected](rivlet::status result) { connected = result; });
            ASSERT_TRUE(tavrel_test::run_until([&] { return connected != 99; }));
            ASSERT_EQ(connected, 0);
        }
    }
    const std::vector<std::string> expected = {
        "a1 -32603 Lost connection null", "b1 -32603 Lost connection null",
        "c1 -32603 Lost connection null", "close",
        "a2 -32603 Lost connection null", "b2 -32603 Lost connection null",
        "c2 -32603 Lost connection null", "close"};
    EXPECT_EQ(events, expected);

    // Not connected: the callback runs once, later, on the loop.
    events.clear();
    // Without a connection, request returns false and does not call back before returning.
    EXPECT_FALSE(ask("noop", "d"));
    EXPECT_TRUE(events.empty());
    // The wait's result is not asserted, because the EXPECT that follows shows a missing or extra
    // callback.
    tavrel_test::run_until([&] { return !events.empty(); });
    EXPECT_EQ(events, std::vector<std::string>{"d -32603 Lost connection null"});
}

} // namespace
