// Tests of the service's port 9631 with the real program and real clients: "/ping" in clear and over
// TLS through the first-bytes sniff, the OPTIONS answer, the 404 for anything else, and the service
// API's WebSocket that only this machine's own programs reach.
#include "support/service_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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

// A plain connection to the service's port from a local address of this namespace's loopback; -1 when
// it could not be made.
int connect_from(const std::string& local_address) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(9631);
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) {
        ::close(s);
        return -1;
    }
    return s;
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

} // namespace
