// Tests of the service's port 9631 with the real program and real clients: "/ping" in clear and over
// TLS through the first-bytes sniff, the OPTIONS answer, the 404 for anything else, the service API's
// WebSocket that only this machine's own programs reach, each peer's share of connections, and first
// bytes that come in more than one segment.
#include "support/service_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// What a shell command printed (standard output and errors).
std::string run_output(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer;
    std::size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        output.append(buffer.data(), count);
    return output;
}

const std::string curl = "curl -s --max-time 20 ";

// A plain connection to the service's port from a local address of this namespace's loopback (IPv4 or
// IPv6); -1 when it could not be made.
int connect_from(const std::string& local_address) {
    const bool v6 = local_address.find(':') != std::string::npos;
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{}, service{};
    socklen_t length = 0;
    if (v6) {
        auto* from = reinterpret_cast<sockaddr_in6*>(&local);
        from->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, local_address.c_str(), &from->sin6_addr);
        auto* to = reinterpret_cast<sockaddr_in6*>(&service);
        to->sin6_family = AF_INET6;
        to->sin6_port = htons(9631);
        to->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* from = reinterpret_cast<sockaddr_in*>(&local);
        from->sin_family = AF_INET;
        ::inet_pton(AF_INET, local_address.c_str(), &from->sin_addr);
        auto* to = reinterpret_cast<sockaddr_in*>(&service);
        to->sin_family = AF_INET;
        to->sin_port = htons(9631);
        to->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&service), length) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// What the service sent on a connection so far, and whether it has closed it; waits up to wait_ms for
// the first of them.
struct seen {
    std::string received;
    bool closed = false;
};
seen read_from(int s, int wait_ms) {
    seen result;
    pollfd ready{s, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0)
        return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            result.received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        result.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return result;
    }
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the fixed port needs a network namespace of the test's own (root)";
        service = std::make_unique<tavrel_test::service_process>(folder.path(), "3");
        ASSERT_TRUE(service->started());
        ASSERT_TRUE(service->wait_for("Starting run loop")) << service->log();
    }
    void TearDown() override {
        if (service) {
            EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
        }
    }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::service_process> service;
};

TEST_F(Listener, PingAnswersInClearAndOverTls) {
    EXPECT_EQ(run_output(curl + "http://127.0.0.1:9631/ping"), "pong");
    EXPECT_EQ(run_output(curl + "-g http://[::1]:9631/ping"), "pong");
    // The same port: the first bytes of a TLS hello are not a plain request.
    EXPECT_EQ(run_output(curl + "-k https://127.0.0.1:9631/ping"), "pong");
    const std::string head = run_output(curl + "-k -D - -o /dev/null https://127.0.0.1:9631/ping");
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
}

TEST_F(Listener, OptionsListsTheMethodsAndOtherRequestsFindNothing) {
    const std::string options = run_output(curl + "-X OPTIONS -D - http://127.0.0.1:9631/anything");
    EXPECT_NE(options.find("HTTP/1.1 200 OK"), std::string::npos) << options;
    EXPECT_NE(options.find("Allow: GET, HEAD, OPTIONS, POST"), std::string::npos) << options;
    const std::string head = run_output(curl + "-I http://127.0.0.1:9631/ping");
    EXPECT_NE(head.find("404"), std::string::npos) << head;
    const std::string get = run_output(curl + "-D - http://127.0.0.1:9631/jsonrpc");
    EXPECT_NE(get.find("HTTP/1.1 404"), std::string::npos) << get; // no WebSocket upgrade asked
}

TEST_F(Listener, TheServiceApiAnswersLoopbackProgramsOnly) {
    const std::string script = folder / "client.py";
    // Arguments: the URI, an Origin to send (or ''), the call to make (a call of an unknown method by
    // default).
    std::ofstream(script)
        << "import asyncio, sys, websockets\n"
           "async def main():\n"
           "    origin = sys.argv[2] if len(sys.argv) > 2 else ''\n"
           "    headers = {'Origin': origin} if origin else None\n"
           "    call = sys.argv[3] if len(sys.argv) > 3 else "
           "'{\"jsonrpc\":\"2.0\",\"method\":\"nothing\",\"params\":[],\"id\":1}'\n"
           "    try:\n"
           "        async with websockets.connect(sys.argv[1], extra_headers=headers) as ws:\n"
           "            await ws.send(call)\n"
           "            print(await asyncio.wait_for(ws.recv(), 20))\n"
           "    except Exception as e:\n"
           "        print('refused', e)\n"
           "asyncio.run(main())\n";
    const std::string reply = run_output("/usr/bin/python3 " + script + " ws://127.0.0.1:9631/jsonrpc");
    EXPECT_NE(reply.find("\"jsonrpc\":\"2.0\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"id\":1"), std::string::npos) << reply;

    // The running service's method table: a call without a token the service issued is refused.
    for (const std::string token : {"", "0123456789abcdef0123456789abcdef"}) {
        const std::string call =
            "{\"jsonrpc\":\"2.0\",\"method\":\"noop\",\"params\":[\"" + token + "\"],\"id\":2}";
        const std::string refused =
            run_output("/usr/bin/python3 " + script + " ws://127.0.0.1:9631/jsonrpc '' '" + call + "'");
        EXPECT_NE(refused.find("-32002"), std::string::npos) << refused;
    }

    // A web page: its browser sends Origin.
    const std::string page =
        run_output("/usr/bin/python3 " + script + " ws://127.0.0.1:9631/jsonrpc http://evil.example");
    EXPECT_NE(page.find("refused"), std::string::npos) << page;
    EXPECT_NE(page.find("403"), std::string::npos) << page;

    // Another name for this machine, as a DNS rebinding page would use.
    const std::string host = run_output(curl + "-D - -H 'Host: printer.example' -H 'Upgrade: websocket' "
                                               "-H 'Connection: Upgrade' -H 'Sec-WebSocket-Version: 13' "
                                               "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
                                               "http://127.0.0.1:9631/jsonrpc");
    EXPECT_NE(host.find("HTTP/1.1 403"), std::string::npos) << host;

    // A peer that is not this machine's loopback (an address of the test's own namespace).
    ASSERT_EQ(std::system("ip addr add 192.0.2.10/32 dev lo"), 0);
    const std::string remote = run_output(curl + "-D - --interface 192.0.2.10 -H 'Host: 127.0.0.1' "
                                                 "-H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                                                 "-H 'Sec-WebSocket-Version: 13' "
                                                 "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
                                                 "http://192.0.2.10:9631/jsonrpc");
    EXPECT_NE(remote.find("HTTP/1.1 403"), std::string::npos) << remote;
}

TEST_F(Listener, SilentAndTricklingClientsDoNotKeepOthersWaiting) {
    // Silent ones spread over a few peers (each below the cap of one peer); trickling ones that began a
    // request and feed its head a byte at a time.
    std::vector<int> silent, trickling;
    for (int i = 0; i < 200; ++i)
        silent.push_back(connect_from("127.0.0." + std::to_string(2 + i % 10)));
    for (int i = 0; i < 200; ++i) {
        trickling.push_back(connect_from("127.0.1." + std::to_string(2 + i % 10)));
        const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        EXPECT_EQ(::send(trickling.back(), start.data(), start.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(start.size()));
    }
    for (int s : trickling)
        EXPECT_EQ(::send(s, "a", 1, MSG_NOSIGNAL), 1);
    for (int s : silent)
        EXPECT_GE(s, 0);

    // Answered at once: well before the 10 s that a silent or trickling client may hold on.
    EXPECT_EQ(run_output("curl -s --max-time 8 http://127.0.0.1:9631/ping"), "pong");
    const std::string script = folder / "client.py";
    std::ofstream(script)
        << "import asyncio, websockets\n"
           "async def main():\n"
           "    async with websockets.connect('ws://127.0.0.1:9631/jsonrpc', open_timeout=8) as ws:\n"
           "        await ws.send('{\"jsonrpc\":\"2.0\",\"method\":\"nothing\",\"params\":[],\"id\":1}')\n"
           "        print(await asyncio.wait_for(ws.recv(), 8))\n"
           "asyncio.run(main())\n";
    const std::string reply = run_output("/usr/bin/python3 " + script);
    EXPECT_NE(reply.find("\"id\":1"), std::string::npos) << reply;

    for (int s : silent)
        ::close(s);
    for (int s : trickling)
        ::close(s);
}

TEST_F(Listener, APeerHoldsAtMostItsShareOfConnectionsInEveryPhaseAndAnIpv6PeerIsItsSlash64) {
    // Peers of the test's own namespace: two IPv6 addresses of one /64 beyond a router (each an
    // address alone, so that the /64 is no link of this machine) and two IPv4 addresses.
    for (const char* address : {"fd00:60::1:1/128", "fd00:60::1:2/128"})
        ASSERT_EQ(std::system(("ip -6 addr add " + std::string(address) + " dev lo nodad").c_str()), 0);
    for (const char* address : {"192.0.2.20/32", "192.0.2.21/32"})
        ASSERT_EQ(std::system(("ip addr add " + std::string(address) + " dev lo").c_str()), 0);
    constexpr int share = 64;
    struct row {
        const char* name;
        std::vector<std::string> addresses;
        // What each connection sends: a body under way, or a request answered and kept alive.
        std::string request;
        const char* answer;
    };
    const std::vector<row> rows = {
        {"bodies under way from one IPv4 address",
         {"192.0.2.20"},
         "POST /printer/none HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
         "Content-Length: 100000\r\n\r\nab",
         ""},
        {"kept-alive answers to two addresses of one IPv6 /64",
         {"fd00:60::1:1", "fd00:60::1:2"},
         "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
         "pong"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int> connections;
        for (int i = 0; i < share + 6; ++i) {
            connections.push_back(
                connect_from(r.addresses[static_cast<std::size_t>(i) % r.addresses.size()]));
            ASSERT_GE(connections.back(), 0);
            EXPECT_EQ(::send(connections.back(), r.request.data(), r.request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(r.request.size()));
        }
        // The six over the peer's share are closed unanswered at once (well before any time limit of
        // a phase); the others stay, answered when they asked.
        int refused = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (std::size_t i = share; i < connections.size(); ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const seen what = read_from(connections[i], static_cast<int>(std::max<long>(left.count(), 0)));
            refused += what.closed && what.received.empty() ? 1 : 0;
        }
        EXPECT_EQ(refused, 6);
        for (std::size_t i = 0; i < share; ++i) {
            const seen what = read_from(connections[i], *r.answer != 0 ? 20000 : 0);
            EXPECT_FALSE(what.closed) << i;
            EXPECT_NE(what.received.find(r.answer), std::string::npos) << i;
        }
        // Another peer is served meanwhile.
        EXPECT_EQ(run_output(curl + "--interface 192.0.2.21 http://127.0.0.1:9631/ping"), "pong");
        for (int s : connections)
            ::close(s);
    }
}

TEST_F(Listener, DoubtfulFramingOtherVersionsAndTheCloseEndTheConnection) {
    struct row {
        const char* name;
        std::string request;
        const char* status;
    };
    // Behind each, a second request that must not be answered.
    const std::string behind = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::vector<row> rows = {
        {"a request that asks for the close",
         "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n"},
        {"HTTP/2.0", "GET /ping HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"white space before a colon",
         "POST /printer/none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
         "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int s = connect_from("127.0.0.1");
        ASSERT_GE(s, 0);
        const std::string bytes = r.request + behind;
        ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        std::string received;
        bool closed = false;
        for (int reads = 0; !closed && reads < 100; ++reads) {
            const seen what = read_from(s, 20000);
            received += what.received;
            closed = what.closed || what.received.empty();
        }
        EXPECT_TRUE(closed) << received;
        EXPECT_EQ(received.rfind(r.status, 0), 0u) << received;
        EXPECT_EQ(received.find("HTTP/", 1), std::string::npos) << "one answer only\n" << received;
        ::close(s);
    }
}

// Everything the service sends on a connection until it closes it (or 100 reads have come).
std::string read_to_close(int s) {
    std::string received;
    for (int reads = 0; reads < 100; ++reads) {
        const seen what = read_from(s, 20000);
        received += what.received;
        if (what.closed || what.received.empty())
            break;
    }
    return received;
}

// Whether the service closes the connection without sending anything within wait_ms.
bool closed_unanswered(int s, int wait_ms) {
    const seen what = read_from(s, wait_ms);
    return what.closed && what.received.empty();
}

bool send_all(int s, const std::string& bytes) {
    return ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A connection from 127.0.0.1 whose sends leave at once and whose blocking reads and writes give up
// after the guard; with the text that the service logs once it has taken the connection in (its first
// bytes came).
struct split_connection {
    int s = -1;
    std::string taken_in;

    split_connection() : s(connect_from("127.0.0.1")) {
        if (s < 0)
            return;
        const int on = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const timeval guard{20, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
        taken_in = "accepted http connection from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ";
    }
    ~split_connection() {
        if (s >= 0)
            ::close(s);
    }
    split_connection(const split_connection&) = delete;
    split_connection& operator=(const split_connection&) = delete;
};

// GET /ping over TLS whose ClientHello leaves in two segments: its first count bytes, then, once
// between() has returned, the rest. The answer, or what went wrong.
std::string ping_over_split_tls(int s, std::size_t count, const std::function<bool()>& between) {
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                               SSL_CTX_free);
    const std::unique_ptr<SSL, void (*)(SSL*)> tls(SSL_new(context.get()), SSL_free);
    // The hello is made in memory first, so that the test decides where it is cut.
    BIO* hello_out = BIO_new(BIO_s_mem());
    SSL_set_bio(tls.get(), BIO_new(BIO_s_mem()), hello_out);
    SSL_set_connect_state(tls.get());
    if (SSL_do_handshake(tls.get()) == 1)
        return "no handshake to make";
    char* made = nullptr;
    const long length = BIO_get_mem_data(hello_out, &made);
    const std::string hello(made, static_cast<std::size_t>(std::max(length, 0L)));
    if (hello.size() <= count || hello[0] != '\x16')
        return "no hello made";
    if (!send_all(s, hello.substr(0, count)))
        return "the first part was not sent";
    if (!between())
        return "the service did not take the connection in";
    if (!send_all(s, hello.substr(count)))
        return "the rest was not sent";
    // The socket from here on: the handshake goes on from the hello already sent.
    SSL_set_fd(tls.get(), s);
    if (SSL_do_handshake(tls.get()) != 1)
        return "the handshake failed";
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (SSL_write(tls.get(), request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size()))
        return "the request was not sent";
    std::string answer;
    char buffer[4096];
    for (int n; (n = SSL_read(tls.get(), buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

// TCP keeps no segment bounds: a first segment of 1, 2 or 3 bytes, the rest sent only once the service
// has surely read it, is a request like any other, in clear and over TLS. Bytes that begin neither
// plain HTTP nor TLS end the connection unanswered, as soon as they show it; a beginning that stops
// short ends it once the first bytes' time limit has passed.
TEST_F(Listener, AFirstSegmentOfAFewBytesIsServedInClearAndOverTls) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const bool secure : {false, true}) {
        for (std::size_t count = 1; count <= 3; ++count) {
            SCOPED_TRACE(std::string(secure ? "TLS" : "clear") + ", first segment of " +
                         std::to_string(count));
            split_connection connection;
            ASSERT_GE(connection.s, 0);
            const auto taken_in = [&] { return service->wait_for(connection.taken_in); };
            std::string answer;
            if (secure) {
                answer = ping_over_split_tls(connection.s, count, taken_in);
            } else {
                ASSERT_TRUE(send_all(connection.s, request.substr(0, count)));
                ASSERT_TRUE(taken_in()) << service->log();
                ASSERT_TRUE(send_all(connection.s, request.substr(count)));
                answer = read_to_close(connection.s);
            }
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
            EXPECT_EQ(answer.size() >= 4 ? answer.substr(answer.size() - 4) : answer, "pong") << answer;
        }
    }
    const struct {
        const char* what;
        std::string first;
        // Sent once the service has taken the connection in; empty: nothing more.
        std::string rest;
    } refused[] = {
        {"a byte that begins neither", "X", ""},
        {"a zero byte", std::string(1, '\0'), ""},
        {"the beginning of GET, then a byte that ends it", "GE", "X"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        split_connection connection;
        ASSERT_GE(connection.s, 0);
        ASSERT_TRUE(send_all(connection.s, r.first));
        if (!r.rest.empty()) {
            ASSERT_TRUE(service->wait_for(connection.taken_in)) << service->log();
            send_all(connection.s, r.rest);
        }
        EXPECT_TRUE(closed_unanswered(connection.s, 20000));
    }
    {
        SCOPED_TRACE("the beginning of GET and nothing more");
        split_connection connection;
        ASSERT_GE(connection.s, 0);
        ASSERT_TRUE(send_all(connection.s, "G"));
        // Once the first bytes' time limit has passed.
        EXPECT_TRUE(closed_unanswered(connection.s, tavrel_test::guard_ms));
        const std::string peer = connection.taken_in.substr(connection.taken_in.find("127.0.0.1:"));
        EXPECT_TRUE(service->wait_for("closing " + peer.substr(0, peer.size() - 1) + ": too few first bytes"))
            << service->log();
    }
    // The service serves on.
    EXPECT_EQ(run_output(curl + "http://127.0.0.1:9631/ping"), "pong");
}

} // namespace
