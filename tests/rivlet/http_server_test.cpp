// The HTTP server on loopback against real clients: curl for the methods, 100-continue, chunked
// bodies, keep-alive and the 404; a plain socket for pipelining, late body bytes, the head bound,
// framing and versions, answers that end the connection, the head and body deadlines and the idle
// close; a WebSocket client for JSON-RPC and a TLS client for the upgrade to TLS.
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVSocket.h"

#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <poll.h>

// The factories of this build, reached without the library's private header.
namespace rivlet::source_adapters {
source::adapter* make_websocket_server();
source::adapter* make_tls_server();
} // namespace rivlet::source_adapters

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

bool have_adapter(rivlet::source::adapter* made) {
    delete made;
    return made != nullptr;
}

smart_ref<http::response> text_response(const smart_ref<http::request>& r, std::uint16_t status,
                                        const std::string& text) {
    auto answer = make_ref<http::response>(r->version_major, r->version_minor, status, r->keep_alive);
    answer->set_header("Content-Type", "text/plain");
    answer->set_header("Content-Length", static_cast<std::int64_t>(text.size()));
    answer->write(text.data(), text.size());
    return answer;
}

constexpr std::size_t big_answer_size = 64 * 1024;
int big_answers = 0;
// Requests to "/count" served so far, and how many there were when "/mark" was served.
int counted = 0;
int counted_at_mark = -1;
// Messages the WebSocket of "/ws-count" handed on so far, and how many there were at "/ws-mark".
int ws_counted = 0;
int ws_counted_at_mark = -1;

// The reader of "/ws-count": it counts each message it is handed.
class counting_sink : public rivlet::sink {
public:
    bool process(const unsigned char*, unsigned long long) override {
        ++ws_counted;
        return true;
    }
};

// The routes of these tests, bound once for the whole program.
void bind_routes() {
    static bool bound = false;
    if (bound)
        return;
    bound = true;
    http::server::bind(http::method::get, "/hello", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           respond(text_response(r, 200, "hello " + r->uri->path), false);
                           return 0;
                       });
    http::server::bind(
        http::method::options, "*", "*", [](const smart_ref<http::request>& r, const auto& respond) {
            if (r->upgrade.find("TLS/1.0") != std::string::npos)
                http::connection::current()->upgrade_to_tls(r, respond);
            auto answer = make_ref<http::response>(1, 1, 200, false);
            answer->set_header("Allow", "GET, HEAD, OPTIONS, POST");
            answer->set_header("Content-Length", 0); // else a client reads the body until the close
            respond(answer, false);
            return 0;
        });
    http::server::bind_post(
        "/echo", "*", &http::server::binding::default_factory,
        [](const smart_ref<http::request>& r, const char* bytes, std::size_t length, const auto&) {
            r->write(bytes, length);
            return 0;
        },
        [](const smart_ref<http::request>& r, const auto& respond) {
            respond(text_response(r, 200, "got " + r->body), false);
            return 0;
        });
    http::server::bind_post(
        "/ipp", "application/ipp", &http::server::binding::default_factory,
        [](const smart_ref<http::request>&, const char*, std::size_t, const auto&) { return 0; },
        [](const smart_ref<http::request>& r, const auto& respond) {
            respond(text_response(r, 200, "ipp"), false);
            return 0;
        });
    // Answers at the first body piece; what follows of the body has no request any more.
    http::server::bind_post(
        "/early", "*", &http::server::binding::default_factory,
        [](const smart_ref<http::request>& r, const char*, std::size_t, const auto& respond) {
            respond(text_response(r, 413, "too early"), false);
            return 0;
        },
        [](const smart_ref<http::request>& r, const auto& respond) {
            respond(text_response(r, 200, "never"), false);
            return 0;
        });
    // Refuses the body at its first piece and stops reading the request, as the IPP intake refuses a
    // body past its bound: the connection ends once the answer is out.
    http::server::bind_post(
        "/refused", "*", &http::server::binding::default_factory,
        [](const smart_ref<http::request>& r, const char*, std::size_t, const auto& respond) {
            respond(text_response(r, 413, "too large"), false);
            return 1;
        },
        [](const smart_ref<http::request>& r, const auto& respond) {
            respond(text_response(r, 200, "never"), false);
            return 0;
        });
    // The parts of the request's URI, as the handler sees them.
    http::server::bind(
        http::method::get, "/fields", "*", [](const smart_ref<http::request>& r, const auto& respond) {
            const rivlet::uri& u = *r->uri;
            respond(text_response(r, 200,
                                  "[" + u.scheme + "|" + u.host + "|" + std::to_string(u.port) + "|" +
                                      u.path + "|" + u.query + "]"),
                    false);
            return 0;
        });
    // A large answer: a peer that asks for many and reads none is what output back-pressure is for.
    http::server::bind(http::method::get, "/big", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           ++big_answers;
                           respond(text_response(r, 200, std::string(big_answer_size, 'b')), false);
                           return 0;
                       });
    http::server::bind(http::method::get, "/count", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           ++counted;
                           respond(text_response(r, 200, "counted"), false);
                           return 0;
                       });
    http::server::bind(http::method::get, "/mark", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           counted_at_mark = counted;
                           respond(text_response(r, 200, "marked"), false);
                           return 0;
                       });
    // Answers with "Connection: close" of its own, not through the close flag.
    http::server::bind(http::method::get, "/closing", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           auto answer = text_response(r, 200, "closing");
                           answer->set_header("Connection", "close");
                           respond(answer, false);
                           return 0;
                       });
    // Answers on a later turn of the run loop, as a print job's answer waits for the job.
    http::server::bind(http::method::get, "/later", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           rivlet::runloop::instance()->dispatch([r, respond] {
                               respond(text_response(r, 200, "later " + r->uri->path), false);
                           });
                           return 0;
                       });
    http::server::bind(
        http::method::get, "/jsonrpc", "*", [](const smart_ref<http::request>& r, const auto& respond) {
            const smart_ref<http::connection> current = http::connection::current();
            if (r->upgrade.find("websocket") == std::string::npos || !current->upgrade_to_ws(r, respond))
                return 0;
            auto rpc = make_ref<rivlet::json::connection>();
            current->hand_over(rpc);
            rivlet::json::server::add_connection(rpc);
            return 0;
        });
    http::server::bind(
        http::method::get, "/ws-count", "*", [](const smart_ref<http::request>& r, const auto& respond) {
            const smart_ref<http::connection> current = http::connection::current();
            if (r->upgrade.find("websocket") != std::string::npos && current->upgrade_to_ws(r, respond))
                current->hand_over(make_ref<counting_sink>());
            return 0;
        });
    http::server::bind(http::method::get, "/ws-mark", "*",
                       [](const smart_ref<http::request>& r, const auto& respond) {
                           ws_counted_at_mark = ws_counted;
                           respond(text_response(r, 200, "marked"), false);
                           return 0;
                       });
    rivlet::json::server::bind("echo", 1, [](smart_ref<rivlet::json::value> params, auto reply) {
        auto answer = rivlet::json::make_object();
        (*answer)["result"]->assign(*params->element(0));
        reply(answer, false);
    });
}

// A listener that gives every accepted socket to a new server connection.
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override {
        rivlet::proxy::set_current(rivlet::proxy::none());
        bind_routes();
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
    }
    void TearDown() override {
        acceptor->close();
        rivlet::source::set_send_stall_timeout(rivlet::source::default_send_stall_timeout_ms);
        http::server::set_idle_timeout(http::server::keep_alive_seconds * 1000);
        http::server::set_head_deadline(http::server::head_deadline_seconds * 1000);
        http::server::set_body_timing(http::server::body_allowance_seconds * 1000,
                                      http::server::min_body_bytes_per_second,
                                      http::server::body_stall_seconds * 1000);
        http::server::set_lingering_close(http::server::lingering_close_ms, http::server::lingering_quiet_ms,
                                          http::server::max_lingering_bytes);
        // Connections still open end with the idle close; the run loop lets them go.
        tavrel_test::drain();
    }
    void accept_next() {
        acceptor->accept(0, [this](rivlet::status status, smart_ref<rivlet::socket> socket,
                                   const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            ++accepted;
            http::server::make_connection()->run(socket);
            accept_next();
        });
    }

    void serve_while(const std::function<void()>& client) { tavrel_test::serve_while(client, 30000); }

    // Runs a command line on another thread while the run loop serves; its output and errors.
    std::string run(const std::string& command) {
        std::string output;
        serve_while([&] {
            FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
            char buffer[4096];
            std::size_t n;
            while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            if (pipe != nullptr)
                ::pclose(pipe);
        });
        return output;
    }

    // A plain client connection to the server, complete when this returns (the listen queue holds
    // it until the server accepts it), whose reads give up after a guard; -1 when none was made.
    int open_client() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval guard{15, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return s;
        ::close(s);
        return -1;
    }

    // A plain client on another thread: each step sends its text, then reads until the answer holds
    // the awaited text (or, for an empty one, until the server closes).
    struct step {
        std::string send;
        std::string await;
    };
    struct exchange_result {
        std::string received;
        bool closed = false;
    };
    exchange_result exchange(const std::vector<step>& steps) {
        exchange_result result;
        serve_while([&] {
            const int s = open_client();
            for (const step& st : steps) {
                if (s < 0 ||
                    (!st.send.empty() && ::send(s, st.send.data(), st.send.size(), MSG_NOSIGNAL) < 0))
                    break;
                const std::size_t from = result.received.size();
                char buffer[4096];
                while (st.await.empty() || result.received.find(st.await, from) == std::string::npos) {
                    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        // Unread bytes in the server's socket turn its close into a reset.
                        result.closed = n == 0 || errno == ECONNRESET;
                        break;
                    }
                    result.received.append(buffer, static_cast<std::size_t>(n));
                }
                if (result.closed)
                    break;
            }
            if (s >= 0)
                ::close(s);
        });
        return result;
    }

    // A client that sends its pieces each after its pause (a slow link), reading meanwhile, and then
    // reads until the server closes; it stops sending once the server has closed.
    struct piece {
        int pause_ms;
        std::string bytes;
    };
    exchange_result paced(const std::vector<piece>& pieces) {
        exchange_result result;
        serve_while([&] {
            const int s = open_client();
            const auto read_some = [&](int flags) {
                char buffer[4096];
                const ssize_t n = ::recv(s, buffer, sizeof buffer, flags);
                if (n > 0)
                    result.received.append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    result.closed = true;
                return n > 0;
            };
            for (const piece& p : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
                while (s >= 0 && !result.closed && read_some(MSG_DONTWAIT)) {
                }
                if (s < 0 || result.closed || ::send(s, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
            while (s >= 0 && !result.closed && read_some(0)) {
            }
            if (s >= 0)
                ::close(s);
        });
        return result;
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    int accepted = 0;
};

using tavrel_test::count_of;

TEST_F(HttpServer, AnswersCurl) {
    struct curl_case {
        const char* name;
        std::string arguments;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const std::string big(3000, 'b');
    const std::vector<curl_case> cases = {
        {"GET",
         "-si " + url("/hello?x=1"),
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "hello /hello"},
         {}},
        {"GET with a query only", "-si " + url("/a/hello/b"), {"hello /a/hello/b"}, {}},
        {"HEAD is not bound",
         "-si -I " + url("/hello"),
         {"HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\nContent-Length: 41\r\nContent-Type: "
          "text/html\r\nDate: "},
         {"Error 404"}},
        {"OPTIONS",
         "-si -X OPTIONS " + url("/any"),
         {"HTTP/1.1 200 OK\r\n", "Allow: GET, HEAD, OPTIONS, POST\r\n"},
         {}},
        {"404",
         "-si " + url("/nothing"),
         {"HTTP/1.1 404 Not Found\r\n", "<html>Error 404: Content Not Found</html>"},
         {"hello"}},
        {"POST", "-si -H 'Expect:' --data-binary abc " + url("/echo"), {"got abc"}, {"100 Continue"}},
        {"POST with 100-continue",
         "-sv -H 'Expect: 100-continue' --data-binary " + big + " " + url("/echo"),
         {"< HTTP/1.1 100 Continue", "got " + big},
         {}},
        {"chunked POST",
         "-si -H 'Transfer-Encoding: chunked' --data-binary chunked-body " + url("/echo"),
         {"got chunked-body"},
         {}},
        {"content type with a parameter",
         "-si -H 'Content-Type: application/ipp; charset=utf-8' --data-binary x " + url("/ipp"),
         {"\r\n\r\nipp"},
         {}},
        {"POST without a matching content type", "-si --data-binary x " + url("/ipp"), {"404 Not Found"}, {}},
        {"keep-alive",
         "-sv " + url("/hello/1") + " " + url("/hello/2"),
         {"hello /hello/1", "hello /hello/2", "Re-using existing connection"},
         {}},
    };
    for (const curl_case& c : cases) {
        const std::string output = run("curl --max-time 20 " + c.arguments);
        for (const std::string& part : c.expected)
            EXPECT_NE(output.find(part), std::string::npos) << c.name << ": " << part << "\n" << output;
        for (const std::string& part : c.absent)
            EXPECT_EQ(output.find(part), std::string::npos) << c.name << ": " << part << "\n" << output;
    }
}

TEST_F(HttpServer, PipelinedRequestsEachFindTheirBinding) {
    const std::string two = "GET /hello/one HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
                            "Content-Length: 3\r\n\r\nxyzGET /hello/three HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto result = exchange({{two, "hello /hello/three"}});
    EXPECT_NE(result.received.find("hello /hello/one"), std::string::npos) << result.received;
    EXPECT_LT(result.received.find("hello /hello/one"), result.received.find("got xyz"));
    EXPECT_LT(result.received.find("got xyz"), result.received.find("hello /hello/three"));
    EXPECT_EQ(count_of(result.received, "HTTP/1.1 200 OK"), 3u);
}

TEST_F(HttpServer, TheRequestUriHoldsWhatTheGeneralParserReadsFromTheTarget) {
    const std::vector<std::string> targets = {
        "/fields",
        "/fields/",
        "/fields//x",
        "/a/./fields/~b_c-d.e",
        "/fields%41",
        "/fields?x=1&y",
        "/fields/a%2Fb?q=%20",
        "//host/fields",
        "/x:y/fields",
        "/fields;p=1",
        "http://h:8080/fields?q",
    };
    for (const std::string& target : targets) {
        const rivlet::uri expected(target);
        const std::string fields = "[" + expected.scheme + "|" + expected.host + "|" +
                                   std::to_string(expected.port) + "|" + expected.path + "|" +
                                   expected.query + "]";
        const auto result = exchange({{"GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", "]"}});
        EXPECT_NE(result.received.find("HTTP/1.1 200 OK"), std::string::npos) << target << "\n"
                                                                              << result.received;
        EXPECT_NE(result.received.find(fields), std::string::npos) << target << "\n" << result.received;
    }
}

TEST_F(HttpServer, BodyBytesAfterTheAnswerAreIgnored) {
    const auto result = exchange({
        {"POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", "too early"},
        {"67890GET /hello/after HTTP/1.1\r\nHost: x\r\n\r\n", "hello /hello/after"},
    });
    EXPECT_NE(result.received.find("HTTP/1.1 413 Content Too Large"), std::string::npos) << result.received;
    EXPECT_EQ(result.received.find("never"), std::string::npos) << result.received;
    EXPECT_NE(result.received.find("hello /hello/after"), std::string::npos) << result.received;
}

TEST_F(HttpServer, AnOversizedHeadGetsAnErrorAndTheConnectionCloses) {
    const std::string head = "GET /hello HTTP/1.1\r\nX-Big: " + std::string(80 * 1024, 'x') + "\r\n\r\n";
    const auto result = exchange({{head, ""}});
    EXPECT_EQ(
        result.received.rfind(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\nContent-Length: 0\r\n", 0),
        0u)
        << result.received.substr(0, 200);
    EXPECT_TRUE(result.closed);
}

TEST_F(HttpServer, ALowerCaseContentTypeStillMatches) {
    const auto result = exchange(
        {{"POST /ipp HTTP/1.1\r\nhost: x\r\ncontent-type: application/ipp\r\ncontent-length: 1\r\n\r\nz",
          "ipp"}});
    EXPECT_NE(result.received.find("HTTP/1.1 200 OK"), std::string::npos) << result.received;
}

TEST_F(HttpServer, AnIdleConnectionIsClosedAfterTheKeepAliveTime) {
    http::server::set_idle_timeout(300);
    const std::size_t before = http::server::connection_count();
    const std::int64_t start = rivlet::runloop::clock();
    const auto result = exchange({{"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello /hello"}, {"", ""}});
    EXPECT_TRUE(result.closed) << "the server closed the silent connection";
    EXPECT_GE(rivlet::runloop::clock() - start, 300);
    EXPECT_TRUE(tavrel_test::run_until([&] { return http::server::connection_count() <= before; }));
}

TEST_F(HttpServer, AHeadThatDoesNotArriveInTimeGets408AndTheClose) {
    // The head stops half-way, well within the idle time: only its deadline ends it.
    http::server::set_head_deadline(300);
    const std::int64_t start = rivlet::runloop::clock();
    const auto result = exchange({{"GET /hello HTTP/1.1\r\nHost: x\r\n", ""}});
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.received.rfind(
                  "HTTP/1.1 408 Request Timeout\r\nConnection: Close\r\nContent-Length: 0\r\n", 0),
              0u)
        << result.received;
    EXPECT_GE(rivlet::runloop::clock() - start, 300);

    // A whole head in time is served, also on a connection whose earlier requests took longer.
    const auto served = exchange({{"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello /hello"},
                                  {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello /hello"}});
    EXPECT_FALSE(served.closed);
}

TEST_F(HttpServer, JsonRpcOverAWebSocketClient) {
    if (!have_adapter(rivlet::source_adapters::make_websocket_server()))
        GTEST_SKIP() << "no WebSocket adapter in this build";
    tavrel_test::temp_folder folder;
    const std::string script = folder.path() + "/client.py";
    std::ofstream(script) << "import asyncio, sys, websockets\n"
                             "async def main():\n"
                             "    async with websockets.connect(sys.argv[1]) as ws:\n"
                             "        for text in sys.argv[2:]:\n"
                             "            await ws.send(text)\n"
                             "            print(await asyncio.wait_for(ws.recv(), 10), flush=True)\n"
                             "asyncio.run(main())\n";
    const std::string output = run(
        "/usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc?encoding=text" +
        " '{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"hi\"],\"id\":1}'" +
        " '{\"jsonrpc\":\"2.0\",\"method\":\"nothing\",\"params\":[],\"id\":2}'" +
        " '{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[],\"id\":3}'" +
        " '{\"jsonrpc\":\"1.0\",\"method\":\"echo\",\"params\":[\"x\"],\"id\":4}'");
    EXPECT_NE(output.find("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"hi\"}"), std::string::npos) << output;
    EXPECT_NE(
        output.find(
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found.\"},\"id\":2,\"jsonrpc\":\"2.0\"}"),
        std::string::npos)
        << output;
    EXPECT_NE(
        output.find(
            "{\"error\":{\"code\":-32602,\"message\":\"Invalid Paramaters.\"},\"id\":3,\"jsonrpc\":\"2.0\"}"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("{\"error\":{\"code\":-32600,\"message\":\"Invalid JSON-RPC "
                          "request.\"},\"id\":4,\"jsonrpc\":\"2.0\"}"),
              std::string::npos)
        << output;
}

TEST_F(HttpServer, AFrameInTheSameReadAsTheUpgradeIsNotLost) {
    if (!have_adapter(rivlet::source_adapters::make_websocket_server()))
        GTEST_SKIP() << "no WebSocket adapter in this build";
    // One masked text frame, sent together with the upgrade request.
    const std::string text = "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"early\"],\"id\":9}";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(text[i] ^ mask[i % 4]);
    const auto result =
        exchange({{"GET /jsonrpc HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                       frame,
                   "\"result\":\"early\""}});
    EXPECT_NE(result.received.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << result.received;
    EXPECT_NE(result.received.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    EXPECT_NE(result.received.find("\"result\":\"early\""), std::string::npos) << result.received;
}

TEST_F(HttpServer, OptionsSwitchesToTlsAndAnswersInside) {
    if (!have_adapter(rivlet::source_adapters::make_tls_server()))
        GTEST_SKIP() << "no TLS adapter in this build";
    tavrel_test::temp_folder folder;
    const std::string script = folder.path() + "/tls.py";
    std::ofstream(script)
        << "import socket, ssl, sys\n"
           "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
           "s.sendall(b'OPTIONS * HTTP/1.1\\r\\nHost: x\\r\\nUpgrade: TLS/1.0, HTTP/1.1\\r\\n"
           "Connection: Upgrade\\r\\n\\r\\n')\n"
           "head = b''\n"
           "while not head.endswith(b'\\r\\n\\r\\n'):\n"
           "    head += s.recv(1)\n"
           "print(head.decode(), flush=True)\n"
           "context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
           "context.check_hostname = False\n"
           "context.verify_mode = ssl.CERT_NONE\n"
           "t = context.wrap_socket(s)\n"
           "print(t.recv(4096).decode(), flush=True)\n"
           "t.sendall(b'GET /hello/tls HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
           "print(t.recv(4096).decode(), flush=True)\n";
    const std::string output = run("/usr/bin/python3 " + script + " " + std::to_string(port));
    EXPECT_NE(output.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << output;
    EXPECT_NE(output.find("Upgrade: TLS/1.0, HTTP/1.1"), std::string::npos) << output;
    EXPECT_NE(output.find("Allow: GET, HEAD, OPTIONS, POST"), std::string::npos) << output;
    EXPECT_NE(output.find("hello /hello/tls"), std::string::npos) << output;
}

TEST_F(HttpServer, AnUnservedRequestGets404WithoutAParseFailure) {
    struct row {
        const char* name;
        std::string request;
        const char* await;
        // A request with a body would have to be read to find the next one: its 404 closes.
        bool closes;
    };
    const std::vector<row> rows = {
        {"the root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "Content Not Found</html>", false},
        {"a printer's page", "GET /printer/6a1f0a3e-2b7c-4d5e-9f80-112233445566 HTTP/1.1\r\nHost: x\r\n\r\n",
         "Content Not Found</html>", false},
        {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "Content-Length: 41\r\n", false},
        {"a body", "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "", true},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "", true},
    };
    for (const row& r : rows) {
        const int saved = rivlet::get_log_level();
        rivlet::log::set_level(rivlet::log::error);
        ::testing::internal::CaptureStderr();
        std::vector<step> steps = {{r.request, r.await}};
        if (!r.closes)
            steps.push_back({"GET /hello/next HTTP/1.1\r\nHost: x\r\n\r\n", "hello /hello/next"});
        const auto result = exchange(steps);
        const std::string log = ::testing::internal::GetCapturedStderr();
        rivlet::log::set_level(saved);
        SCOPED_TRACE(std::string(r.name) + "\n" + result.received + "\n" + log);
        EXPECT_NE(result.received.find(" 404 Not Found\r\n"), std::string::npos);
        EXPECT_EQ(log.find("http_parser_execute() failed"), std::string::npos);
        EXPECT_EQ(result.closed, r.closes);
        if (r.closes) {
            EXPECT_NE(result.received.find("Connection: Close\r\n"), std::string::npos);
            // The whole answer went out before the close.
            EXPECT_NE(result.received.find("Content Not Found</html>"), std::string::npos);
        } else {
            EXPECT_NE(result.received.find("hello /hello/next"), std::string::npos);
        }
        // The HEAD answer has no body, else the next answer would start inside it.
        if (std::string(r.name) == "HEAD") {
            EXPECT_EQ(result.received.find("Error 404"), std::string::npos);
        }
    }
}

TEST_F(HttpServer, AmbiguousFramingOrHostGets400AndTheClose) {
    struct row {
        const char* name;
        std::string request;
    };
    // Each would let a front end and this server disagree on where the request ends; the part
    // behind the first body, if read as a request, would answer "hello /hello/smuggled".
    const std::string smuggled = "GET /hello/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<row> rows = {
        {"length and chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
                              "chunked\r\n\r\n0\r\n\r\n" +
                                  smuggled},
        {"chunks and length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                              "chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
                                  smuggled},
        {"two lengths",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 3\r\n\r\nabc" + smuggled},
        {"chunks on HTTP/1.0",
         "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"a coding other than chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"no Host", "GET /hello/hostless HTTP/1.1\r\n\r\n" + smuggled},
        {"two Hosts", "GET /hello/two HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled},
        {"two Hosts in other cases", "GET /hello/two HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n" + smuggled},
        {"an empty second Host", "GET /hello/two HTTP/1.1\r\nHost: x\r\nHost:\r\n\r\n" + smuggled},
        // A front end that does not take these names for the framing fields sees the second request.
        {"white space before the colon of Transfer-Encoding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled},
        {"white space before the colon of Content-Length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : " + std::to_string(smuggled.size()) +
             "\r\n\r\n" + smuggled + smuggled},
        {"a first field line that begins with white space",
         "POST /echo HTTP/1.1\r\n Content-Length: 3\r\nHost: x\r\n\r\nabc" + smuggled},
    };
    for (const row& r : rows) {
        const auto result = exchange({{r.request, ""}});
        SCOPED_TRACE(std::string(r.name) + "\n" + result.received);
        EXPECT_NE(result.received.find(" 400 Bad Request\r\nConnection: Close\r\n"), std::string::npos);
        EXPECT_EQ(count_of(result.received, "HTTP/1."), 1u) << "one answer, and nothing after it";
        EXPECT_TRUE(result.closed);
    }

    // HTTP/1.0 needs no Host, and a chunked body on 1.1 is read as such.
    const auto older = exchange({{"GET /hello/old HTTP/1.0\r\n\r\n", "hello /hello/old"}});
    EXPECT_NE(older.received.find("hello /hello/old"), std::string::npos) << older.received;
    const auto chunked = exchange({{"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "3\r\nabc\r\n0\r\n\r\n",
                                    "got abc"}});
    EXPECT_NE(chunked.received.find("got abc"), std::string::npos) << chunked.received;
}

TEST_F(HttpServer, OtherHttpVersionsGet505AndAnUnreadableLineA400OfHttp11) {
    struct row {
        const char* name;
        std::string request;
        std::string answer;
    };
    const std::string behind = "GET /hello/behind HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<row> rows = {
        {"2.0", "GET /hello/v HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"1.2", "GET /hello/v HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"9.9", "GET /hello/v HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"0.9", "GET /hello/v HTTP/0.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"0.9 without a version", "GET /hello/v\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"an unreadable request line", "BREW /pot HTCPCP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const row& r : rows) {
        const auto result = exchange({{r.request + behind, ""}});
        SCOPED_TRACE(std::string(r.name) + "\n" + result.received);
        EXPECT_EQ(result.received.rfind(r.answer + "Connection: Close\r\nContent-Length: 0\r\n", 0), 0u);
        EXPECT_EQ(result.received.find("hello"), std::string::npos);
        EXPECT_TRUE(result.closed);
    }
}

TEST_F(HttpServer, AnAnswerThatEndsTheConnectionLeavesNoPipelinedRequestRun) {
    struct row {
        const char* name;
        std::string first;
        const char* answer;
    };
    const std::string behind = "GET /hello/behind HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<row> rows = {
        {"a request that asks for the close",
         "GET /hello/one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "hello /hello/one"},
        {"in another case and beside another token",
         "GET /hello/one HTTP/1.1\r\nHost: x\r\nconnection: TE, Close\r\n\r\n", "hello /hello/one"},
        {"an HTTP/1.0 request", "GET /hello/one HTTP/1.0\r\n\r\n", "hello /hello/one"},
        {"an answer that says close", "GET /closing HTTP/1.1\r\nHost: x\r\n\r\n", "closing"},
        {"a later answer to a request that asks for the close",
         "GET /later/one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "later /later/one"},
    };
    for (const row& r : rows) {
        const auto result = exchange({{r.first + behind, ""}});
        SCOPED_TRACE(std::string(r.name) + "\n" + result.received);
        EXPECT_NE(result.received.find(r.answer), std::string::npos);
        // The answer says that it is the last (an HTTP/1.0 one by saying nothing).
        if (result.received.rfind("HTTP/1.1", 0) == 0) {
            EXPECT_NE(result.received.find("\r\nConnection: close\r\n"), std::string::npos);
        }
        EXPECT_EQ(result.received.find("Keep-Alive"), std::string::npos);
        EXPECT_EQ(result.received.find("/behind"), std::string::npos);
        EXPECT_EQ(count_of(result.received, "HTTP/1."), 1u);
        EXPECT_TRUE(result.closed);
    }

    // Kept alive, the request behind a later answer is answered after it, on the same connection.
    const auto kept =
        exchange({{"GET /later/first HTTP/1.1\r\nHost: x\r\n\r\n" + behind, "hello /hello/behind"}});
    EXPECT_NE(kept.received.find("later /later/first"), std::string::npos) << kept.received;
    EXPECT_LT(kept.received.find("later /later/first"), kept.received.find("hello /hello/behind"))
        << kept.received;
    EXPECT_FALSE(kept.closed);
}

TEST_F(HttpServer, ABodyThatComesTooSlowlyGets408AndTheClose) {
    // Short times; the rate as the service has it (500 bytes a second). The trickle that goes on after
    // the 408 is read only briefly before the close.
    http::server::set_lingering_close(100, 100, http::server::max_lingering_bytes);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    struct row {
        const char* name;
        std::uint32_t allowance_ms;
        std::uint32_t stall_ms;
        std::vector<piece> pieces;
        bool answered;
    };
    std::vector<piece> trickle = {{0, head}};
    for (int i = 0; i < 100; ++i)
        trickle.push_back({100, "x"});
    // This one is answered, and its answer closes.
    std::vector<piece> steady = {
        {0, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n"}};
    for (int i = 0; i < 10; ++i)
        steady.push_back({100, std::string(10000, 'y')});
    const std::vector<row> rows = {
        {"a byte every 100 ms", 300, 600000, trickle, false},
        {"nothing after the head", 300, 600000, {{0, head}}, false},
        {"a pause after a quick start", 600000, 300, {{0, head}, {0, std::string(20000, 'z')}}, false},
        // 1 s in all, three times the allowance: what came earned the time.
        {"10 kB every 100 ms", 300, 600000, steady, true},
    };
    for (const row& r : rows) {
        http::server::set_body_timing(r.allowance_ms, http::server::min_body_bytes_per_second, r.stall_ms);
        const auto result = paced(r.pieces);
        SCOPED_TRACE(std::string(r.name) + "\n" + result.received.substr(0, 300));
        if (r.answered) {
            EXPECT_EQ(result.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            EXPECT_NE(result.received.find("got yyyy"), std::string::npos);
        } else {
            EXPECT_EQ(result.received.rfind(
                          "HTTP/1.1 408 Request Timeout\r\nConnection: Close\r\nContent-Length: 0\r\n", 0),
                      0u);
            EXPECT_EQ(count_of(result.received, "HTTP/1."), 1u);
            EXPECT_TRUE(result.closed);
        }
    }
}

// The head of a 680 KB body for /refused.
const std::string refused_head = "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 696320\r\n\r\n";

TEST_F(HttpServer, ARefusedBodyStillComingIsReadAndDroppedSoThatItsSenderGetsTheAnswer) {
    // Bounds no client here reaches: what ends each connection is the client itself.
    http::server::set_lingering_close(600000, 600000, std::uint64_t{1} << 30);
    // A client that writes the whole body in pieces of one byte before it reads anything, as a
    // client that sends a document first does; then it closes, and the server with it.
    std::string received;
    bool sent_whole = false;
    serve_while([&] {
        const int s = open_client();
        bool sending = s >= 0 && ::send(s, refused_head.data(), refused_head.size(), MSG_NOSIGNAL) > 0;
        for (std::size_t i = 0; sending && i < 696320; ++i)
            sending = ::send(s, "x", 1, MSG_NOSIGNAL) == 1;
        sent_whole = sending;
        char buffer[4096];
        for (ssize_t n; s >= 0 && received.find("too large") == std::string::npos &&
                        (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        if (s >= 0)
            ::close(s);
    });
    EXPECT_TRUE(sent_whole) << "the server reset the connection while the body was still coming";
    EXPECT_EQ(received.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << received;
    EXPECT_TRUE(tavrel_test::run_until([] { return http::server::connection_count() == 0; }))
        << "the close of the client ends the server's side at once";

    // curl sends while it reads: it sees the answer before its upload is through and stops there.
    tavrel_test::temp_folder folder;
    const std::string body = folder / "body";
    std::ofstream(body) << std::string(696320, 'y');
    const std::string output = run("curl -s -o /dev/null -w '%{http_code}' --limit-rate 200k -H 'Expect:' "
                                   "--data-binary @" +
                                   body + " " + url("/refused"));
    EXPECT_EQ(output, "413");
}

TEST_F(HttpServer, ALingeringCloseEndsWithinItsTimeAndItsBytes) {
    struct row {
        const char* name;
        std::uint32_t linger_ms;
        std::uint32_t quiet_ms;
        std::uint64_t linger_bytes;
        // What the client sends after the answer: pieces of this size with this pause (none: 0 bytes).
        std::size_t piece;
        int pause_ms;
    };
    const row rows[] = {
        // One byte every 10 ms: only the time ends it.
        {"a byte every 10 ms", 200, 600000, std::uint64_t{1} << 30, 1, 10},
        // As fast as it goes: the bytes end it long before the time.
        {"64 kB pieces at once", 600000, 600000, 256 * 1024, 64 * 1024, 0},
        // Nothing more, and no close either: the quiet ends it.
        {"silence", 600000, 200, std::uint64_t{1} << 30, 0, 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        http::server::set_lingering_close(r.linger_ms, r.quiet_ms, r.linger_bytes);
        std::string received;
        bool closed = false;
        serve_while([&] {
            const int s = open_client();
            bool sending = s >= 0 && ::send(s, refused_head.data(), refused_head.size(), MSG_NOSIGNAL) > 0 &&
                           ::send(s, "x", 1, MSG_NOSIGNAL) == 1;
            char buffer[4096];
            for (ssize_t n; sending && received.find("too large") == std::string::npos &&
                            (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
                received.append(buffer, static_cast<std::size_t>(n));
            // Sends on until the server has closed: a read that ends, or a send that fails; 20 s at most.
            const std::string piece(r.piece, 'z');
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (sending && !closed && std::chrono::steady_clock::now() < until) {
                if (r.pause_ms > 0)
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(r.pause_ms)); // the slow sender's pace
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1 && ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                    closed = true;
                else if (!piece.empty() &&
                         ::send(s, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                         errno != EAGAIN && errno != EWOULDBLOCK)
                    closed = true;
            }
            if (s >= 0)
                ::close(s);
        });
        EXPECT_EQ(received.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << received;
        EXPECT_TRUE(closed) << "the server still reads after 20 s";
        EXPECT_TRUE(tavrel_test::run_until([] { return http::server::connection_count() == 0; }));
    }
}

// Appends what has come on s without waiting.
void read_into(int s, std::string& received) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
}

TEST_F(HttpServer, AClientThatPipelinesManyRequestsDoesNotKeepANewOneWaiting) {
    // Both are in the server's queues before it runs: 2,000 requests of one client in one batch, then
    // one request of a new client.
    counted = 0;
    counted_at_mark = -1;
    constexpr int pipelined = 2000;
    std::string many;
    for (int i = 0; i < pipelined; ++i)
        many += "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
    const int busy = open_client();
    ASSERT_TRUE(tavrel_test::send_all(busy, many));
    const int fresh = open_client();
    ASSERT_TRUE(tavrel_test::send_all(fresh, "GET /mark HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string busy_answers, fresh_answer;
    EXPECT_TRUE(tavrel_test::run_until([&] {
        read_into(busy, busy_answers);
        read_into(fresh, fresh_answer);
        return count_of(busy_answers, "counted") == pipelined &&
               fresh_answer.find("marked") != std::string::npos;
    }));
    // The new client had its turn after a few of the pipelined requests, not after all of them.
    EXPECT_GE(counted_at_mark, 0);
    EXPECT_LT(counted_at_mark, 100);
    EXPECT_EQ(counted, pipelined);
    ::close(busy);
    ::close(fresh);
}

// A client on another thread that sends its bytes and never reads; it ends when the server closes.
class deaf_client {
public:
    deaf_client(std::uint16_t port, std::string bytes) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window: the answers back up in the server, not in this socket.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        sender = std::thread([this, bytes = std::move(bytes)] {
            for (std::size_t at = 0; connected && at < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
        });
    }
    ~deaf_client() {
        // A send still blocked ends with the shutdown.
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        ::close(fd);
    }

    int fd = -1;
    bool connected = false;
    std::thread sender;
};

TEST_F(HttpServer, APeerThatReadsNoAnswersHoldsBoundedOutputAndIsClosedOnceItStalls) {
    // Only the stall may close it here, not the keep-alive time.
    http::server::set_idle_timeout(600000);
    rivlet::source::set_send_stall_timeout(1000);
    rivlet::source::reset_largest_unsent_output();
    big_answers = 0;
    const std::size_t before = http::server::connection_count();
    std::string pipelined;
    constexpr int requests = 2000;
    for (int i = 0; i < requests; ++i)
        pipelined += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        deaf_client deaf(port, pipelined);
        ASSERT_TRUE(deaf.connected);
        // The server has answered and holds an answer the peer has not taken.
        ASSERT_TRUE(tavrel_test::run_until(
            [] { return big_answers > 0 && rivlet::source::largest_unsent_output() > 0; }));

        // Others are served meanwhile.
        const auto other = exchange({{"GET /hello/other HTTP/1.1\r\nHost: x\r\n\r\n", "hello /hello/other"}});
        EXPECT_NE(other.received.find("hello /hello/other"), std::string::npos) << other.received;

        // The stalled connection goes, though it never closed its end.
        EXPECT_TRUE(
            tavrel_test::run_until([&] { return http::server::connection_count() <= before; }, 60000));
    }
    // One answer at a time: the next is built only once the peer's socket took the last whole.
    EXPECT_LE(rivlet::source::largest_unsent_output(), big_answer_size + 1024);
    EXPECT_LT(big_answers, requests);
}

TEST_F(HttpServer, AWebSocketPeerThatReadsNoAnswersHoldsBoundedOutputAndIsClosedOnceItStalls) {
    if (!have_adapter(rivlet::source_adapters::make_websocket_server()))
        GTEST_SKIP() << "no WebSocket adapter in this build";
    rivlet::source::set_send_stall_timeout(1000);
    rivlet::source::reset_largest_unsent_output();
    tavrel_test::temp_folder folder;
    const std::string script = folder.path() + "/deaf.py";
    // It queues at most one answer and reads no further, so the answers back up in the server.
    std::ofstream(script) << "import asyncio, sys, websockets\n"
                             "async def main():\n"
                             "    text = '{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"' + "
                             "'x' * 16384 + '\"],\"id\":1}'\n"
                             "    async with websockets.connect(sys.argv[1], max_queue=1, read_limit=4096,\n"
                             "                                  close_timeout=5) as ws:\n"
                             "        try:\n"
                             "            for i in range(2000):\n"
                             "                await ws.send(text)\n"
                             "            await ws.wait_closed()\n"
                             "        except websockets.ConnectionClosed:\n"
                             "            pass\n"
                             "    print('closed by the server', flush=True)\n"
                             "asyncio.run(main())\n";
    const std::string output = run("timeout -s KILL 60 /usr/bin/python3 " + script +
                                   " ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc?encoding=text");
    EXPECT_NE(output.find("closed by the server"), std::string::npos) << output;
    EXPECT_GT(rivlet::source::largest_unsent_output(), rivlet::sink::max_unsent_output) << output;
    EXPECT_LE(rivlet::source::largest_unsent_output(), rivlet::sink::max_unsent_output + 20000) << output;
}

// One peer's stream of WebSocket messages takes turns with another peer's requests, as pipelined
// requests do: 2,000 messages in one batch, then a request of another peer, which is answered after a
// few of them, not after all.
TEST_F(HttpServer, AWebSocketPeersMessagesTakeTurnsWithAnotherPeersRequests) {
    if (!have_adapter(rivlet::source_adapters::make_websocket_server()))
        GTEST_SKIP() << "no WebSocket adapter in this build";
    ws_counted = 0;
    ws_counted_at_mark = -1;
    const int ws = tavrel_test::connect_loopback(port, "127.0.0.2");
    ASSERT_GE(ws, 0);
    ASSERT_TRUE(tavrel_test::send_all(ws,
                                      "GET /ws-count HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string head;
    ASSERT_TRUE(tavrel_test::run_until([&] {
        read_into(ws, head);
        return head.find("\r\n\r\n") != std::string::npos;
    }));
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    constexpr int messages = 2000;
    // Masked text frames of one byte each.
    std::string frames;
    for (int i = 0; i < messages; ++i)
        frames += std::string{static_cast<char>(0x81), static_cast<char>(0x81), 1, 2, 3, 4, 'm' ^ 1};
    ASSERT_TRUE(tavrel_test::send_all(ws, frames));
    const int other = tavrel_test::connect_loopback(port, "127.0.0.3");
    ASSERT_GE(other, 0);
    ASSERT_TRUE(tavrel_test::send_all(other, "GET /ws-mark HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string marked;
    EXPECT_TRUE(tavrel_test::run_until([&] {
        read_into(other, marked);
        return ws_counted == messages && marked.find("marked") != std::string::npos;
    }));
    EXPECT_GE(ws_counted_at_mark, 0);
    EXPECT_LT(ws_counted_at_mark, 100);
    EXPECT_EQ(ws_counted, messages);
    ::close(ws);
    ::close(other);
}

} // namespace
