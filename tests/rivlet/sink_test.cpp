// Sinks over real loopback connections: the receive loop, close handlers that run exactly once
// however the connection ends, handlers removed by their cookie, and hand-over to another sink.
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVSink.h"
#include "Rivlet/RVSocket.h"

#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

// Collects what it reads; refuses a chunk that starts with "quit"; hands its source over to a
// successor when a chunk starts with "hand".
class recording_sink : public rivlet::sink {
public:
    // destroyed is optional; the destructor sets it so a test can see when the last reference
    // went.
    explicit recording_sink(bool* destroyed = nullptr) : destroyed_flag(destroyed) {}
    ~recording_sink() override {
        if (destroyed_flag != nullptr)
            *destroyed_flag = true;
    }

    // Returning false refuses the chunk; the refused_input case expects that to end the connection
    // and run the close handlers.
    bool process(const unsigned char* data, unsigned long long length) override {
        const std::string chunk(reinterpret_cast<const char*>(data), length);
        received += chunk;
        // rfind from position 0 matches only a prefix.
        if (chunk.rfind("quit", 0) == 0)
            return false;
        if (chunk.rfind("hand", 0) == 0 && successor) {
            // The source is kept in a local before close, which lets go of it without closing it,
            // so it stays open for successor->run.
            const smart_ref<rivlet::source> taken = connection();
            close();
            successor->run(taken);
        }
        return true;
    }

    std::string received;
    smart_ref<rivlet::sink> successor;
    bool* destroyed_flag;
};

// A connected pair on loopback: the client side held by a sink, the server side a plain socket.
class Sinks : public ::testing::Test {
protected:
    void SetUp() override {
        // No proxy, so connect goes straight to the loopback acceptor.
        rivlet::proxy::set_current(rivlet::proxy::none());
        // Port 0 lets the system choose; connect reads the real port back from bound_endpoint.
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        // The accepted socket is stored; connect waits until server is set.
        acceptor->accept(0, [this](rivlet::status, smart_ref<rivlet::socket> socket, const unsigned char*,
                                   unsigned long long) { server = socket; });
    }
    void TearDown() override {
        // A test that already closed the server sets it to null.
        if (server)
            server->close(false);
        acceptor->close();
    }

    // Connects sink with rivlet::sink::connect; true once both ends are up.
    bool connect(const smart_ref<rivlet::sink>& client) {
        const auto port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        // 99 marks that the callback has not run yet; 0 is success.
        int status = 99;
        client->connect(make_ref<rivlet::uri>("http://127.0.0.1:" + std::to_string(port) + "/"),
                        [&](rivlet::status s) { status = s; });
        return tavrel_test::run_until([&] { return status != 99 && server; }) && status == 0;
    }
    void server_sends(const std::string& text) {
        // The bytes stay valid until the send completes.
        auto kept = std::make_shared<std::string>(text);
        // The callback's copy of kept holds the string until the send completes.
        server->start_send(reinterpret_cast<const unsigned char*>(kept->data()), kept->size(),
                           [kept](rivlet::status) {});
    }
    // True once the server side reads the end of the stream.
    bool server_sees_close() {
        bool ended = false;
        // A std::function so the receive callback can call read again: each nonempty chunk re-arms
        // the receive, and length 0 marks the end of the stream.
        std::function<void()> read = [&] {
            server->start_recv([&](rivlet::status, const unsigned char*, unsigned long long length) {
                if (length == 0)
                    ended = true;
                else
                    read();
            });
        };
        read();
        return tavrel_test::run_until([&] { return ended; });
    }

    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    smart_ref<rivlet::socket> server;
};

TEST_F(Sinks, ThePeerClosingRunsTheHandlersOnceAndFreesTheSink) {
    bool destroyed = false;
    int handled = 0;
    {
        auto client = make_ref<recording_sink>(&destroyed);
        // A null cookie gives no way to remove the handler.
        client->on_close(nullptr, [&] { ++handled; });
        ASSERT_TRUE(connect(client));
        EXPECT_FALSE(client->peer()) << "a connection this side opened has no peer";
        server_sends("hello");
        ASSERT_TRUE(tavrel_test::run_until([&] { return client->received == "hello"; }));
        server->close(false);
        // Cleared so TearDown does not close it a second time.
        server = nullptr;
        ASSERT_TRUE(tavrel_test::run_until([&] { return handled > 0; }));
        EXPECT_FALSE(client->connection()->is_open());
        EXPECT_FALSE(destroyed) << "still held here";
    }
    // Leaving the block drops the test's reference; the loop runs until the destructor sets the
    // flag.
    tavrel_test::run_until([&] { return destroyed; });
    tavrel_test::drain();
    // Still 1 after destruction: the end ran the handlers only once.
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(destroyed) << "freed once its last owner let go";
}

TEST_F(Sinks, EachWayOfEndingRunsTheHandlersOnce) {
    enum ending { refused_input, disconnect_twice, disconnect_then_close, close_then_disconnect };
    for (const ending way : {refused_input, disconnect_twice, disconnect_then_close, close_then_disconnect}) {
        SCOPED_TRACE(way);
        auto client = make_ref<recording_sink>();
        std::vector<int> calls;
        // A handler with a cookie runs only while its cookie is still held, so resetting dropped
        // removes handler 2; handler 3 has no cookie and stays.
        std::shared_ptr<rivlet::cookie> first, dropped;
        client->on_close(&first, [&] { calls.push_back(1); });
        client->on_close(&dropped, [&] { calls.push_back(2); });
        client->on_close(nullptr, [&] { calls.push_back(3); });
        dropped.reset(); // released before the end: never runs
        ASSERT_TRUE(connect(client));
        switch (way) {
        case refused_input:
            server_sends("quit now");
            // The refused chunk ends the connection and runs the handlers.
            ASSERT_TRUE(tavrel_test::run_until([&] { return !calls.empty(); }));
            EXPECT_EQ(client->received, "quit now");
            break;
        case disconnect_twice:
            client->disconnect();
            // A second disconnect must not run the handlers again.
            client->disconnect();
            break;
        case disconnect_then_close:
            client->disconnect();
            client->close();
            break;
        case close_then_disconnect: {
            // Kept past close so the test can see it still open and then close it, which the
            // server then reads as the end.
            const smart_ref<rivlet::source> kept = client->connection();
            client->close();
            client->disconnect(); // holds no source any more
            EXPECT_TRUE(kept->is_open()) << "close lets go without closing";
            kept->close(true);
            break;
        }
        }
        EXPECT_TRUE(server_sees_close());
        // A chunk that arrives now is not processed.
        const std::string before = client->received;
        if (server)
            server_sends("late");
        tavrel_test::drain();
        EXPECT_EQ(client->received, before);
        // Handlers run in registration order; 2 was removed by dropping its cookie.
        EXPECT_EQ(calls, std::vector<int>({1, 3}));
        // Released so the next pass starts fresh.
        first.reset();
        server->close(false);
        server = nullptr;
        // SetUp armed one accept; the next pass's connect needs a new one.
        acceptor->accept(0, [this](rivlet::status, smart_ref<rivlet::socket> socket, const unsigned char*,
                                   unsigned long long) { server = socket; });
    }
}

TEST_F(Sinks, CloseHandsTheOpenSourceToAnotherSink) {
    auto client = make_ref<recording_sink>();
    auto successor = make_ref<recording_sink>();
    client->successor = successor;
    int first_handlers = 0, second_handlers = 0;
    client->on_close(nullptr, [&] { ++first_handlers; });
    successor->on_close(nullptr, [&] { ++second_handlers; });
    ASSERT_TRUE(connect(client));
    // Held so it can be compared with the successor's connection after the hand-over.
    const smart_ref<rivlet::source> connection = client->connection();

    server_sends("hand over");
    // The hand-over goes through close, which runs the first sink's handlers once.
    ASSERT_TRUE(tavrel_test::run_until([&] { return first_handlers == 1; }));
    EXPECT_FALSE(client->connection());
    EXPECT_TRUE(connection->is_open());
    EXPECT_EQ(successor->connection(), connection);

    server_sends("for the successor");
    ASSERT_TRUE(tavrel_test::run_until([&] { return successor->received == "for the successor"; }));
    EXPECT_EQ(client->received, "hand over");

    // The first sink no longer hears of the end; the successor does.
    server->close(false);
    server = nullptr;
    ASSERT_TRUE(tavrel_test::run_until([&] { return second_handlers == 1; }));
    // Still 1: the first sink's handlers do not run again at the end.
    EXPECT_EQ(first_handlers, 1);
}

TEST_F(Sinks, SendsThroughTheSource) {
    auto client = make_ref<recording_sink>();
    ASSERT_TRUE(connect(client));
    // 99 marks that the send callback has not run yet.
    int sent = 99;
    client->send(reinterpret_cast<const unsigned char*>("ping"), 4, [&](rivlet::status s) { sent = s; });
    std::string got;
    server->start_recv([&](rivlet::status, const unsigned char* data, unsigned long long length) {
        got.assign(reinterpret_cast<const char*>(data), length);
    });
    ASSERT_TRUE(tavrel_test::run_until([&] { return sent != 99 && !got.empty(); }));
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(got, "ping");
    client->disconnect();
    int after = 99;
    // After disconnect the send fails at once, since after is checked without running the loop.
    client->send(reinterpret_cast<const unsigned char*>("x"), 1, [&](rivlet::status s) { after = s; });
    EXPECT_EQ(after, -1);
}

} // namespace
