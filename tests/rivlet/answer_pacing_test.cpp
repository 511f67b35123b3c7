// The HTTP server's answers one at a time, against plain sockets on loopback: a peer that pipelines
// requests and reads nothing has one answer built that its socket did not take and no more, what it
// pipelined is dropped unanswered when it goes, and a peer that reads gets every answer, whole and in
// the order of its requests; the turns of waiting requests go first to the peers that asked little
// lately, before a crowd of peers never seen.
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVSocket.h"

#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace answer_pacing_test {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

constexpr std::size_t paced_answer_size = 100 * 1024;
// The answers "/paced-big" has built.
int paced_built = 0;

smart_ref<http::response> paced_response(const smart_ref<http::request>& r, const std::string& text) {
    auto answer = make_ref<http::response>(r->version_major, r->version_minor, 200, r->keep_alive);
    answer->set_header("Content-Type", "text/plain");
    answer->set_header("Content-Length", static_cast<std::int64_t>(text.size()));
    answer->write(text.data(), text.size());
    return answer;
}

const bool paced_routes_bound = [] {
    http::server::bind(http::method::get, "/paced-big", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           ++paced_built;
                           respond(paced_response(r, std::string(paced_answer_size, 'b')), false);
                           return 0;
                       });
    // "/paced-seq/N/S" answers "<N>" and S bytes behind it.
    http::server::bind(
        http::method::get, "/paced-seq/*", "*", [](const smart_ref<http::request>& r, const auto& respond) {
            const std::string path = r->uri->path.substr(std::string("/paced-seq/").size());
            const std::size_t slash = path.find('/');
            const std::string number = path.substr(0, slash);
            const std::size_t size = slash == std::string::npos ? 0 : std::stoul(path.substr(slash + 1));
            respond(paced_response(r, "<" + number + ">" + std::string(size, 's')), false);
            return 0;
        });
    return true;
}();

// The peers whose "/turn-slow" or "/turn-quick" answers were built, in order. "/turn-slow" works for
// longer than a pass of the run loop may give its turns, so that each of them ends a pass.
std::mutex turn_order_lock;
std::vector<std::string> turn_order;
std::atomic<int> slow_built{0};
constexpr auto slow_work = std::chrono::milliseconds(80);

const bool turn_routes_bound = [] {
    const auto record = [](const smart_ref<http::request>& r, const auto& respond, const char* tag) {
        const std::string peer = http::connection::current()->peer_key();
        {
            const std::lock_guard<std::mutex> hold(turn_order_lock);
            turn_order.push_back(std::string(tag) + " " + peer);
        }
        respond(paced_response(r, tag), false);
        return 0;
    };
    http::server::bind(http::method::get, "/turn-slow", "*",
                       [record](const smart_ref<http::request>& r, const auto& respond) {
                           const auto until = std::chrono::steady_clock::now() + slow_work;
                           while (std::chrono::steady_clock::now() < until) {
                           }
                           ++slow_built;
                           return record(r, respond, "slow");
                       });
    http::server::bind(http::method::get, "/turn-quick", "*",
                       [record](const smart_ref<http::request>& r, const auto& respond) {
                           return record(r, respond, "quick");
                       });
    return true;
}();

class AnswerPacing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(paced_routes_bound);
        rivlet::proxy::set_current(rivlet::proxy::none());
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
        paced_built = 0;
    }
    void TearDown() override {
        acceptor->close();
        rivlet::source::set_send_stall_timeout(rivlet::source::default_send_stall_timeout_ms);
        tavrel_test::run_until([] { return http::server::connection_count() == 0; });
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
    // A client connection with a small receive window.
    int connect_client() const { return tavrel_test::connect_loopback(port, nullptr, 4096); }
    // A client connection from the given loopback address.
    int connect_from(const char* source) const { return tavrel_test::connect_loopback(port, source); }
    // Reads from s until text has come, the peer closed or the guard passed.
    static bool read_until(int s, const std::string& text) {
        std::string received;
        char buffer[4096];
        while (received.find(text) == std::string::npos) {
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void serve_while(const std::function<void()>& work) { tavrel_test::serve_while(work, 60000); }
    // Sends bytes on s and reads until the server has sent expected bytes in all (or closed).
    std::string exchange(int s, const std::string& bytes, std::size_t expected) {
        std::string received;
        serve_while([&] {
            if (!tavrel_test::send_all(s, bytes))
                return;
            char buffer[65536];
            while (received.size() < expected) {
                const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
        });
        return received;
    }
    // One small request on a connection of its own, answered: the run loop has made passes meanwhile.
    bool marker_answered() {
        const int s = connect_client();
        const std::string request = "GET /paced-seq/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const std::string received = exchange(s, request, std::string::npos);
        ::close(s);
        return received.find("<0>") != std::string::npos;
    }
    // Marker requests until one passes without an answer to "/paced-big" built meanwhile; false when
    // none did within the guard.
    bool until_no_answer_is_built() {
        for (int round = 0; round < 200; ++round) {
            const int before = paced_built;
            if (!marker_answered())
                return false;
            if (paced_built == before)
                return true;
        }
        return false;
    }

    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    std::uint16_t port = 0;
};

TEST_F(AnswerPacing, APeerThatReadsNothingHasOneAnswerUntakenAndWhatItPipelinedGoesWithIt) {
    // Only the peer's own close ends the connection here.
    rivlet::source::set_send_stall_timeout(600000);
    constexpr int pipelined = 60;
    std::string requests;
    for (int i = 0; i < pipelined; ++i)
        requests += "GET /paced-big HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::size_t before = http::server::connection_count();
    const int deaf = connect_client();
    ASSERT_GE(deaf, 0);
    rivlet::source::reset_largest_unsent_output();
    serve_while([&] { tavrel_test::send_all(deaf, requests); });
    ASSERT_TRUE(tavrel_test::run_until([] { return paced_built > 0; }));

    // The server stops once its socket holds an answer the peer has not taken.
    ASSERT_TRUE(until_no_answer_is_built());
    EXPECT_LT(paced_built, pipelined);
    EXPECT_LE(rivlet::source::largest_unsent_output(), paced_answer_size + 1024);

    // Gone with answers unread (a reset): what it pipelined behind is never answered.
    const int built = paced_built;
    linger abort_close{1, 0};
    ::setsockopt(deaf, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(deaf);
    EXPECT_TRUE(tavrel_test::run_until([before] { return http::server::connection_count() <= before; }));
    EXPECT_TRUE(marker_answered());
    EXPECT_EQ(paced_built, built);
}

TEST_F(AnswerPacing, APeerThatReadsGetsEveryPipelinedAnswerWholeAndInOrder) {
    struct shape {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    const std::vector<shape> shapes = {
        {"small answers", std::vector<std::size_t>(30, 10)},
        {"large answers", std::vector<std::size_t>(6, 300 * 1024)},
        {"large and small in turn", {200000, 5, 150000, 5, 5, 400000, 5}},
    };
    for (const shape& row : shapes) {
        SCOPED_TRACE(row.name);
        std::string requests;
        std::string expected;
        for (std::size_t i = 0; i < row.sizes.size(); ++i) {
            requests += "GET /paced-seq/" + std::to_string(i) + "/" + std::to_string(row.sizes[i]) +
                        " HTTP/1.1\r\nHost: x\r\n\r\n";
            expected += "<" + std::to_string(i) + ">" + std::string(row.sizes[i], 's');
        }
        const int s = connect_client();
        ASSERT_GE(s, 0);
        // Read until every body has come: the heads carry no byte of them.
        std::string received;
        serve_while([&] {
            if (!tavrel_test::send_all(s, requests))
                return;
            char buffer[65536];
            std::size_t bodies = 0;
            while (bodies < expected.size()) {
                const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(n));
                bodies = 0;
                for (std::size_t at = received.find("\r\n\r\n"); at != std::string::npos;) {
                    const std::size_t field = received.rfind("Content-Length: ", at);
                    const std::size_t length = std::stoul(received.substr(field + 16));
                    const std::size_t end = std::min(received.size(), at + 4 + length);
                    bodies += end - (at + 4);
                    at = end < received.size() ? received.find("\r\n\r\n", end) : std::string::npos;
                }
            }
        });
        ::close(s);
        std::string bodies;
        for (std::size_t at = received.find("\r\n\r\n"); at != std::string::npos;) {
            const std::size_t field = received.rfind("Content-Length: ", at);
            const std::size_t length = std::stoul(received.substr(field + 16));
            bodies += received.substr(at + 4, length);
            at = received.find("\r\n\r\n", at + 4 + length);
        }
        EXPECT_EQ(bodies.size(), expected.size());
        EXPECT_TRUE(bodies == expected);
    }
}

// One peer keeps requests waiting for their turns; five peers never seen send a long request each, and
// a peer that asked little lately a short one, at once: the short one is answered before the crowd's,
// save the one request a pass may parse before its turns are given.
TEST_F(AnswerPacing, APeerThatAskedLittleGoesBeforeACrowdOfNewPeers) {
    ASSERT_TRUE(turn_routes_bound);
    const char* const light = "127.0.5.2";
    const char* const busy = "127.0.5.3";
    const std::vector<std::string> crowd = {"127.0.5.10", "127.0.5.11", "127.0.5.12", "127.0.5.13",
                                            "127.0.5.14"};
    const std::string quick = "GET /turn-quick HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string slow = "GET /turn-slow HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string backlog;
    for (int i = 0; i < 30; ++i)
        backlog += slow;
    bool light_answered = false;
    int crowd_answered = 0;
    std::size_t order_before = 0;
    serve_while([&] {
        // Known, and cheap.
        const int warm = connect_from(light);
        if (warm < 0 || !tavrel_test::send_all(warm, quick) || !read_until(warm, "quick"))
            return;
        ::close(warm);
        const int heavy = connect_from(busy);
        if (heavy < 0 || !tavrel_test::send_all(heavy, backlog))
            return;
        // Once its backlog has made a parse of late cost far more than the cheap peer's one request
        // (whose cost is taken by the clock, so a busy machine may stretch it), the others connect,
        // and send together.
        const int slow_before = slow_built.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slow_built.load() < slow_before + 8 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int mine = connect_from(light);
        std::vector<int> others;
        for (const std::string& address : crowd)
            others.push_back(connect_from(address.c_str()));
        {
            const std::lock_guard<std::mutex> hold(turn_order_lock);
            order_before = turn_order.size();
        }
        for (const int other : others)
            if (other >= 0)
                tavrel_test::send_all(other, slow);
        if (mine >= 0 && tavrel_test::send_all(mine, quick))
            light_answered = read_until(mine, "quick");
        for (const int other : others)
            if (other >= 0) {
                crowd_answered += read_until(other, "slow") ? 1 : 0;
                ::close(other);
            }
        if (mine >= 0)
            ::close(mine);
        ::close(heavy);
    });
    EXPECT_TRUE(light_answered);
    EXPECT_EQ(crowd_answered, static_cast<int>(crowd.size()));
    std::vector<std::string> order;
    {
        const std::lock_guard<std::mutex> hold(turn_order_lock);
        order.assign(turn_order.begin() + static_cast<std::ptrdiff_t>(order_before), turn_order.end());
    }
    int crowd_first = 0;
    bool seen_light = false;
    for (const std::string& entry : order) {
        if (entry == std::string("quick ") + light) {
            seen_light = true;
            break;
        }
        for (const std::string& address : crowd)
            if (entry == "slow " + address)
                ++crowd_first;
    }
    EXPECT_TRUE(seen_light);
    EXPECT_LE(crowd_first, 1) << ::testing::PrintToString(order);
}

} // namespace answer_pacing_test
