// JSON-RPC connections and the method table: requests with exact parameter counts, the protocol's
// error replies, notifications, replies to pending calls, closing after an error, late replies,
// messages logged without their secrets, and what a connection takes before it is admitted.
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVSource.h"
#include "Rivlet/RVWebSocket.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace json = rivlet::json;

// A byte stream that never delivers anything and records what is written.
class mute_source : public rivlet::source {
public:
    bool is_open() const override { return !is_closed(); }
    void start_connect(const smart_ref<rivlet::endpoint>&, connect_completion completion) override {
        completion(-1, nullptr);
    }
    void start_send(const unsigned char* data, std::size_t length, send_completion completion) override {
        written.emplace_back(reinterpret_cast<const char*>(data), length);
        completion(0);
    }
    void start_recv(read_completion) override {}
    std::vector<std::string> written;
};

struct rpc_peer {
    smart_ref<mute_source> source = make_ref<mute_source>();
    smart_ref<json::connection> connection = make_ref<json::connection>();
    rpc_peer() { connection->run(source); }
    ~rpc_peer() { source->close(true); }
    // Processes one message; what it wrote.
    std::vector<std::string> handle(const std::string& text) {
        const std::size_t before = source->written.size();
        connection->process(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        return std::vector<std::string>(source->written.begin() + static_cast<long>(before),
                                        source->written.end());
    }
};

struct calls {
    int noop = 0;
    int zero = 0;
    std::string last_params;
    json::connection::reply_function kept;
};

calls& bind_methods() {
    static calls seen;
    static bool bound = false;
    if (bound)
        return seen;
    bound = true;
    json::server::bind("noop", 1, [](smart_ref<json::value> params, json::connection::reply_function reply) {
        ++seen.noop;
        seen.last_params = params->to_string();
        EXPECT_TRUE(json::connection::current()) << "the caller is known while its request is dispatched";
        reply(json::make_object(), false);
        EXPECT_FALSE(json::connection::current()) << "until the reply";
    });
    json::server::bind("zero", 0, [](smart_ref<json::value>, json::connection::reply_function reply) {
        ++seen.zero;
        auto answer = json::make_object();
        (*answer)["result"]->assign(json::value(true));
        reply(answer, false);
    });
    json::server::bind("later", 0, [](smart_ref<json::value>, json::connection::reply_function reply) {
        seen.kept = std::move(reply);
    });
    json::server::bind("refuse", 0, [](smart_ref<json::value>, json::connection::reply_function reply) {
        json::server::reply_error(reply, -32600);
    });
    return seen;
}

TEST(JsonRpc, RequestsAreAnsweredAsTheProtocolSays) {
    calls& seen = bind_methods();
    const int noop_before = seen.noop;
    const int zero_before = seen.zero;
    struct rpc_case {
        const char* request;
        const char* reply; // empty: no answer at all
    };
    const rpc_case cases[] = {
        {R"({"jsonrpc":"2.0","method":"noop","params":["x"],"id":7})", R"({"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"noop","params":{"a":1},"id":8})", R"({"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"noop","params":[],"id":7})",
         R"({"error":{"code":-32602,"message":"Invalid Paramaters."},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"noop","id":"s"})",
         R"({"error":{"code":-32602,"message":"Invalid Paramaters."},"id":"s","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"zero","id":1})", R"({"id":1,"jsonrpc":"2.0","result":true})"},
        {R"({"jsonrpc":"2.0","method":"zero","params":"text","id":2})",
         R"({"id":2,"jsonrpc":"2.0","result":true})"},
        {R"({"jsonrpc":"2.0","method":"unbound","params":[],"id":5})",
         R"({"error":{"code":-32601,"message":"Method not found."},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","method":"noop","params":["x"],"id":3})",
         R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":42,"params":["x"],"id":3})",
         R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"noop","params":["x"],"id":[1]})",
         R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":[1],"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","method":"noop","params":["x"]})", ""},
        {R"({"jsonrpc":"2.0","method":"noop","params":["x"]})", ""},
        {R"({"jsonrpc":"2.0","id":4,"result":1})", ""},
        {"not json at all", ""},
        {"[1,2]", ""},
    };
    rpc_peer peer;
    for (const rpc_case& c : cases) {
        const std::vector<std::string> written = peer.handle(c.request);
        if (*c.reply == '\0') {
            EXPECT_TRUE(written.empty()) << c.request << " -> " << (written.empty() ? "" : written[0]);
        } else {
            ASSERT_EQ(written.size(), 1u) << c.request;
            EXPECT_EQ(written[0], c.reply) << c.request;
        }
        EXPECT_FALSE(peer.source->is_closed())
            << "every one of these leaves the connection open: " << c.request;
    }
    EXPECT_EQ(seen.noop - noop_before, 2) << "the notification reaches no handler";
    EXPECT_EQ(seen.zero - zero_before, 2);
}

TEST(JsonRpc, AWrongCountIsLoggedWithTheMethodName) {
    bind_methods();
    rpc_peer peer;
    const int saved = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::error);
    ::testing::internal::CaptureStderr();
    peer.handle(R"({"jsonrpc":"2.0","method":"noop","params":[],"id":7})");
    const std::string log = ::testing::internal::GetCapturedStderr();
    rivlet::log::set_level(saved);
    EXPECT_NE(log.find("incorrect parameter count for 'noop'"), std::string::npos) << log;
}

TEST(JsonRpc, NotificationsReachTheirHandlerWithTheRightCount) {
    std::vector<std::string> heard;
    json::server::bind_notification(
        "tick", 1, [&](smart_ref<json::value> params) { heard.push_back(params->to_string()); });
    rpc_peer peer;
    EXPECT_TRUE(peer.handle(R"({"jsonrpc":"2.0","method":"tick","params":[1]})").empty());
    EXPECT_TRUE(peer.handle(R"({"jsonrpc":"2.0","method":"tick","params":[1,2],"id":null})").empty());
    EXPECT_EQ(heard, std::vector<std::string>{"[1]"});
    EXPECT_FALSE(json::connection::current());
    json::server::bind_notification("tick", 1, [](smart_ref<json::value>) {});
}

TEST(JsonRpc, RepliesGoToTheirPendingCallback) {
    rpc_peer peer;
    std::vector<std::string> replies;
    peer.connection->pending[4] = [&](smart_ref<json::value> reply) {
        replies.push_back(reply->to_string());
    };
    peer.handle(R"({"jsonrpc":"2.0","id":5,"result":"other"})");
    peer.handle(R"({"jsonrpc":"2.0","id":4,"result":"mine"})");
    peer.handle(R"({"jsonrpc":"2.0","id":4,"result":"again"})");
    // Telling a reply apart reads "method", which adds it as null.
    EXPECT_EQ(replies, std::vector<std::string>{R"({"id":4,"jsonrpc":"2.0","method":null,"result":"mine"})"});
    EXPECT_TRUE(peer.connection->pending.empty());
}

TEST(JsonRpc, ClosingTellsPendingCallsInIdOrderAndLeavesTheList) {
    std::vector<std::string> order;
    auto source = make_ref<mute_source>();
    auto connection = make_ref<json::connection>();
    connection->run(source);
    json::server::add_connection(connection);
    const std::size_t listed = json::server::connections().size();
    connection->pending[9] = [&](smart_ref<json::value> e) { order.push_back("9 " + e->to_string()); };
    connection->pending[4] = [&](smart_ref<json::value> e) { order.push_back("4 " + e->to_string()); };
    source->close(true);
    const std::string lost = R"({"error":{"code":-32603,"message":"Lost connection"}})";
    EXPECT_EQ(order, (std::vector<std::string>{"4 " + lost, "9 " + lost}));
    EXPECT_EQ(json::server::connections().size(), listed - 1);
}

TEST(JsonRpc, AnErrorReplyIsSentThenTheConnectionCloses) {
    bind_methods();
    rpc_peer peer;
    int closed = 0;
    peer.connection->on_close(nullptr, [&] { ++closed; });
    const auto written = peer.handle(R"({"jsonrpc":"2.0","method":"refuse","id":1})");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], R"({"error":{"code":-32600,"message":"Invalid"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_TRUE(peer.source->is_closed());
    EXPECT_EQ(closed, 1);
}

TEST(JsonRpc, ALateReplyAfterTheCloseGoesNowhere) {
    calls& seen = bind_methods();
    bool destroyed = false;
    struct watched_connection : json::connection {
        explicit watched_connection(bool* flag) : destroyed(flag) {}
        ~watched_connection() override { *destroyed = true; }
        bool* destroyed;
    };
    {
        auto source = make_ref<mute_source>();
        auto connection = make_ref<watched_connection>(&destroyed);
        connection->run(source);
        const std::string text = R"({"jsonrpc":"2.0","method":"later","id":1})";
        connection->process(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        source->close(true);
        EXPECT_TRUE(source->written.empty());
    }
    EXPECT_FALSE(destroyed) << "the held reply keeps its connection";
    seen.kept(json::make_object(), false);
    seen.kept = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(JsonRpc, LoggedMessagesHideSecrets) {
    auto message = *json::value::parse(
        R"({"jsonrpc":"2.0","method":"login","params":["alice","pa55word",{"password":"x","name":"d"}],"id":1})");
    const std::string shown = json::redacted_message(*message)->to_string();
    EXPECT_EQ(shown, R"({"id":1,"jsonrpc":"2.0","method":"login","params":["<redacted>","<redacted>",)"
                     R"({"name":"d","password":"<redacted>"}]})");
    auto reply = *json::value::parse(R"({"id":1,"jsonrpc":"2.0","result":["<token>"]})");
    EXPECT_EQ(json::redacted_message(*reply)->to_string(),
              R"({"id":1,"jsonrpc":"2.0","result":["<redacted>"]})");
    // An address keeps what precedes a query that names a secret.
    auto notice = *json::value::parse(
        R"({"jsonrpc":"2.0","method":"n","params":[[{"uri":"gcp://a?refresh_token=1%2Fx","other":"air://l.?k=v"}]]})");
    EXPECT_EQ(
        json::redacted_message(*notice)->to_string(),
        R"({"jsonrpc":"2.0","method":"n","params":[[{"other":"air:\/\/l.?k=v","uri":"gcp:\/\/a?<redacted>"}]]})");

    rpc_peer peer;
    const int saved = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    ::testing::internal::CaptureStderr();
    peer.handle(R"({"jsonrpc":"2.0","method":"login","params":["alice","pa55word"],"id":1})");
    const std::string log = ::testing::internal::GetCapturedStderr();
    rivlet::log::set_level(saved);
    EXPECT_NE(log.find("msg = "), std::string::npos) << log;
    EXPECT_EQ(log.find("pa55word"), std::string::npos) << log;
}

// A connection held to an allowance takes that many messages and bytes in all, whatever the messages
// are (requests, notifications, replies, texts that are no request); the first message past either is
// not read, and a WebSocket peer is told why in a close frame. Admission lifts both for good.
TEST(JsonRpc, AConnectionNotYetAdmittedTakesOnlyItsAllowance) {
    bind_methods();
    const json::allowance bound{64, 3, 150, "sign in first"};
    const std::string ask = R"({"jsonrpc":"2.0","method":"zero","id":1})";
    const std::string tell = R"({"jsonrpc":"2.0","method":"tick","params":[1]})";
    const std::string reply = R"({"jsonrpc":"2.0","id":9,"result":1})";
    // The request padded with blanks to bytes.
    const auto padded = [&ask](std::size_t bytes) { return ask + std::string(bytes - ask.size(), ' '); };
    constexpr std::size_t never = std::numeric_limits<std::size_t>::max();
    const struct {
        const char* what;
        std::vector<std::string> messages;
        std::size_t admitted_after; // messages read before the admission
        std::size_t answered;
        bool closed;
    } cases[] = {
        {"its count of messages of any kind", {ask, tell, reply}, never, 1, false},
        {"one more is not read", {ask, tell, reply, ask}, never, 1, true},
        {"its bytes in all", {ask, padded(bound.bytes - ask.size())}, never, 2, false},
        {"one byte more", {ask, padded(bound.bytes - ask.size()), "1"}, never, 2, true},
        {"admitted at the first: any number after", {ask, ask, ask, ask, ask, ask}, 1, 6, false},
        {"admitted: any bytes after", {ask, padded(60), padded(60), padded(60)}, 1, 4, false},
        {"admitted only after it was closed", {ask, ask, ask, ask, ask}, 4, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = make_ref<mute_source>();
        source->add(rivlet::ws_adapter::make_server());
        auto connection = make_ref<json::connection>();
        connection->run(source);
        connection->allow_until_admitted(bound);
        bool closed = false;
        for (std::size_t read = 0; read < c.messages.size() && !closed; ++read) {
            if (read == c.admitted_after)
                connection->admit(1024);
            const std::string& text = c.messages[read];
            closed = !connection->process(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        }
        EXPECT_EQ(closed, c.closed);
        std::size_t answered = 0;
        for (const std::string& written : source->written)
            answered += static_cast<unsigned char>(written[0]) == 0x81 ? 1 : 0;
        EXPECT_EQ(answered, c.answered);
        const std::string told =
            std::string("\x88") + static_cast<char>(2 + bound.reason.size()) + "\x03\xF0" + bound.reason;
        EXPECT_EQ(!source->written.empty() && source->written.back() == told, c.closed)
            << "the close frame is the last thing written, and only on a close";
        source->close(true);
    }
}

// Admission raises a connection's message bound and its framing's, never lowers them, and leaves a
// connection without a bound as it was.
TEST(JsonRpc, AdmissionOnlyRaisesTheMessageBound) {
    const struct {
        std::size_t before;
        std::size_t admitted_with;
        std::size_t after;
    } cases[] = {{64, 1024, 1024}, {2048, 1024, 2048}, {0, 1024, 0}};
    for (const auto& c : cases) {
        auto source = make_ref<mute_source>();
        auto* framing = rivlet::ws_adapter::make_server();
        source->add(framing);
        auto connection = make_ref<json::connection>();
        connection->run(source);
        connection->allow_until_admitted({c.before, 2, 0, "first"});
        EXPECT_FALSE(connection->admitted());
        connection->admit(c.admitted_with);
        EXPECT_TRUE(connection->admitted());
        EXPECT_EQ(connection->message_limit(), c.after) << c.before;
        EXPECT_EQ(framing->message_limit(), c.after != 0 ? c.after : rivlet::ws_adapter::max_message_size)
            << c.before;
        source->close(true);
    }
}

} // namespace
