// Socket handles, sockets and the TCP acceptor against real clients (socat) on loopback: first bytes,
// silent and closing peers, a peer's share of connections, refused connects, closing with operations
// outstanding, descriptor leaks.
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

smart_ref<rivlet::endpoint> loopback(std::uint16_t port) {
    return make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), port);
}

std::uint16_t port_of(const smart_ref<rivlet::endpoint>& endpoint) {
    return static_cast<rivlet::ip::endpoint*>(endpoint.get())->port;
}

int open_descriptors() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    return count - 1; // the listing's own
}

// A plain blocking client connection, complete when this returns; from another address of loopback
// when one is named (a peer other than this machine's own programs).
int connect_from(const char* local_address, std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local_address != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, local_address, &local.sin_addr);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
}

int connect_plainly(std::uint16_t port) {
    return connect_from(nullptr, port);
}

// True once the other side has closed the connection.
bool closed_by_peer(int s) {
    char byte;
    return ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A socat client of a loopback port whose standard input the test writes and closes.
class client {
public:
    // Relays its standard input, or with close_at_once connects and closes at once.
    client(std::uint16_t port, bool close_at_once = false) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
        std::vector<std::string> arguments = {"socat", "-u", close_at_once ? "OPEN:/dev/null" : "STDIN",
                                              target};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        input = ends[1];
    }
    ~client() {
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void write(const std::string& text) {
        EXPECT_EQ(::write(input, text.data(), text.size()), (ssize_t)text.size());
    }

    pid_t pid = 0;
    int input = -1;
};

class Sockets : public ::testing::Test {
protected:
    void SetUp() override { test_thread = std::this_thread::get_id(); }
    void TearDown() override {
        rivlet::runloop::fd::set_first_bytes_timeout(rivlet::runloop::fd::default_first_bytes_timeout_ms);
        rivlet::runloop::fd::set_silent_after(rivlet::runloop::fd::default_silent_after_ms);
    }

    // Runs the loop until a handler calls stop; false when the guard ran out first.
    bool run(std::uint64_t guard_ms = 10000) {
        bool expired = false;
        void* guard = loop->create_timer(guard_ms);
        loop->schedule(guard, [&](void*) {
            expired = true;
            loop->stop();
        });
        loop->run(rivlet::runloop::until_stopped);
        loop->cancel(guard);
        drain();
        return !expired;
    }
    // Runs the loop until condition holds, testing it every few milliseconds.
    bool run_until(std::function<bool()> condition, std::uint64_t guard_ms = 10000) {
        const std::int64_t deadline = rivlet::runloop::clock() + static_cast<std::int64_t>(guard_ms);
        void* check = loop->create_timer(5);
        std::function<void(void*)> test = [&](void*) {
            if (condition() || rivlet::runloop::clock() > deadline)
                loop->stop();
            else
                loop->schedule(check, test);
        };
        loop->schedule(check, test);
        loop->run(rivlet::runloop::until_stopped);
        loop->cancel(check);
        drain();
        return condition();
    }
    void drain() {
        loop->dispatch([this] { loop->stop(); });
        loop->run(rivlet::runloop::until_stopped);
    }
    bool on_loop_thread() const { return std::this_thread::get_id() == test_thread; }
    // Accepts on, with a peek of 4 bytes, keeping every connection delivered with its first bytes or its
    // close, until the acceptor closes.
    void accept_all(rivlet::ip::tcp::acceptor& acceptor, std::vector<smart_ref<rivlet::socket>>& delivered) {
        accept_next = [&acceptor, &delivered, this] {
            acceptor.accept(4, [&delivered, this](rivlet::status, smart_ref<rivlet::socket> socket,
                                                  const unsigned char*, unsigned long long) {
                if (socket)
                    delivered.push_back(socket);
                accept_next();
            });
        };
        accept_next();
    }

    smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    std::thread::id test_thread;
    std::function<void()> accept_next;
};

struct accepted {
    int status = 99;
    smart_ref<rivlet::socket> socket;
    std::string first_bytes;
    int calls = 0;
};

TEST_F(Sockets, AcceptorOnPortZeroReportsTheChosenPort) {
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    ASSERT_TRUE(acceptor.is_open());
    EXPECT_NE(port_of(acceptor.bound_endpoint()), 0);
    EXPECT_EQ(acceptor.bound_endpoint()->to_string().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(Sockets, FirstBytesArePeekedAndStillRead) {
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    client peer(port_of(acceptor.bound_endpoint()));
    const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    peer.write(request);
    accepted result;
    acceptor.accept(4, [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char* data,
                           unsigned long long length) {
        ++result.calls;
        result.status = status;
        result.socket = socket;
        result.first_bytes.assign(reinterpret_cast<const char*>(data), length);
        EXPECT_TRUE(on_loop_thread());
        loop->stop();
    });
    ASSERT_TRUE(run());
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.first_bytes, "GET ");
    ASSERT_TRUE(result.socket);
    ASSERT_TRUE(result.socket->peer());
    EXPECT_EQ(result.socket->peer()->to_string().rfind("127.0.0.1:", 0), 0u);

    std::string read;
    std::function<void(rivlet::status, const unsigned char*, unsigned long long)> reader =
        [&](rivlet::status status, const unsigned char* data, unsigned long long length) {
            ASSERT_EQ(status, 0);
            read.append(reinterpret_cast<const char*>(data), length);
            if (length == 0 || read.size() >= request.size())
                loop->stop();
            else
                result.socket->start_recv(reader);
        };
    result.socket->start_recv(reader);
    ASSERT_TRUE(run());
    EXPECT_EQ(read, request);
    result.socket->close(true);
}

TEST_F(Sockets, PeersThatCloseOrSendLittleArriveWithWhatTheySent) {
    struct case_ {
        const char* name;
        bool close_at_once;
        std::string sent;
        std::string expected;
    };
    const case_ cases[] = {
        {"closes at once", true, "", ""},
        {"sends one byte", false, "x", "x"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
        client peer(port_of(acceptor.bound_endpoint()), c.close_at_once);
        if (!c.sent.empty())
            peer.write(c.sent);
        accepted result;
        acceptor.accept(4, [&](rivlet::status status, smart_ref<rivlet::socket> socket,
                               const unsigned char* data, unsigned long long length) {
            ++result.calls;
            result.status = status;
            result.socket = socket;
            result.first_bytes.assign(reinterpret_cast<const char*>(data), length);
            loop->stop();
        });
        ASSERT_TRUE(run());
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.first_bytes, c.expected);
        ASSERT_TRUE(result.socket);
        if (c.close_at_once) {
            // The closed peer reads as status 0 and length 0.
            int read_status = 99;
            unsigned long long read_length = 99;
            result.socket->start_recv(
                [&](rivlet::status status, const unsigned char*, unsigned long long length) {
                    read_status = status;
                    read_length = length;
                    loop->stop();
                });
            ASSERT_TRUE(run());
            EXPECT_EQ(read_status, 0);
            EXPECT_EQ(read_length, 0u);
        }
        result.socket->close(true);
    }
}

TEST_F(Sockets, ASilentClientDoesNotHoldBackTheNext) {
    rivlet::runloop::fd::set_first_bytes_timeout(300);
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    const std::uint16_t port = port_of(acceptor.bound_endpoint());
    // The silent client's connection is complete, so it is first in the listen queue.
    const int silent = connect_plainly(port);
    std::vector<accepted> results;
    std::function<void(rivlet::status, smart_ref<rivlet::socket>, const unsigned char*, unsigned long long)>
        handler = [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char* data,
                      unsigned long long length) {
            accepted result;
            result.status = status;
            result.socket = socket;
            result.first_bytes.assign(reinterpret_cast<const char*>(data), length);
            results.push_back(result);
            loop->stop();
        };
    acceptor.accept(4, handler);
    client speaking(port);
    speaking.write("hi");
    ASSERT_TRUE(run());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, 0);
    EXPECT_EQ(results[0].first_bytes, "hi");

    // The silent connection is closed after the time limit and never delivered.
    acceptor.accept(4, handler);
    EXPECT_TRUE(run_until([&] { return closed_by_peer(silent); }));
    EXPECT_EQ(results.size(), 1u);
    ::close(silent);
    results[0].socket->close(true);
    acceptor.close();
}

TEST_F(Sockets, APeerHoldingTooManySilentConnectionsLosesItsOldest) {
    // Only the count of silent ones may close a connection here, not the first-bytes limit; they count
    // as silent as soon as they have been waited for at all.
    rivlet::runloop::fd::set_first_bytes_timeout(600000);
    rivlet::runloop::fd::set_silent_after(0);
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    const std::uint16_t port = port_of(acceptor.bound_endpoint());
    std::vector<int> silent;
    for (int i = 0; i <= rivlet::runloop::fd::max_silent_connections_per_peer; ++i)
        silent.push_back(connect_plainly(port));
    int delivered = 0;
    acceptor.accept(4, [&](rivlet::status, smart_ref<rivlet::socket>, const unsigned char*,
                           unsigned long long) { ++delivered; });
    // The one over the cap costs the peer its oldest.
    EXPECT_TRUE(run_until([&] { return closed_by_peer(silent.front()); }));
    for (std::size_t i = 1; i < silent.size(); ++i)
        EXPECT_FALSE(closed_by_peer(silent[i])) << i;
    EXPECT_EQ(delivered, 0);
    for (int s : silent)
        ::close(s);
    acceptor.close();
}

// A peer's connections accepted together before any was read (a client that opens 64 keep-alive
// connections and then sends on each) are new, not silent: none is closed, and each is delivered with
// its first bytes.
TEST_F(Sockets, ConnectionsAcceptedTogetherBeforeAnyWasReadAreNotSilent) {
    // Only counting them silent too soon could close one here.
    rivlet::runloop::fd::set_first_bytes_timeout(600000);
    rivlet::runloop::fd::set_silent_after(600000);
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    const std::uint16_t port = port_of(acceptor.bound_endpoint());
    std::vector<smart_ref<rivlet::socket>> delivered;
    accept_all(acceptor, delivered);
    constexpr int burst = rivlet::runloop::fd::max_connections_per_peer;
    static_assert(burst > rivlet::runloop::fd::max_silent_connections_per_peer,
                  "a burst past the silent bound");
    std::vector<int> clients;
    for (int i = 0; i < burst; ++i)
        clients.push_back(connect_from("127.0.0.9", port));
    // Every one accepted and waiting for its first bytes.
    ASSERT_TRUE(run_until([] { return rivlet::peers::connections::shared().open_of("127.0.0.9") == burst; }));
    for (const int c : clients)
        EXPECT_EQ(::send(c, "GET ", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(run_until([&] { return delivered.size() == clients.size(); }));
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_FALSE(closed_by_peer(clients[i])) << i;
    for (const auto& socket : delivered)
        socket->close(true);
    for (const int c : clients)
        ::close(c);
    acceptor.close();
}

TEST_F(Sockets, APeerHoldsAtMostItsShareOfConnectionsInEveryPhase) {
    // Only the share may close a connection here, not the first-bytes limit.
    rivlet::runloop::fd::set_first_bytes_timeout(600000);
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    const std::uint16_t port = port_of(acceptor.bound_endpoint());
    std::vector<smart_ref<rivlet::socket>> delivered;
    accept_all(acceptor, delivered);
    // The peer's connections spoke and were delivered, so none waits for its first bytes any more.
    constexpr std::size_t share = rivlet::runloop::fd::max_connections_per_peer;
    std::vector<int> held;
    for (std::size_t i = 0; i < share; ++i) {
        held.push_back(connect_from("127.0.0.2", port));
        EXPECT_EQ(::send(held.back(), "GET ", 4, MSG_NOSIGNAL), 4);
    }
    ASSERT_TRUE(run_until([&] { return delivered.size() == share; }));

    // One more of the peer's is closed at once; another peer's is served.
    const int over = connect_from("127.0.0.2", port);
    const int other = connect_from("127.0.0.3", port);
    EXPECT_EQ(::send(other, "GET ", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(run_until([&] { return closed_by_peer(over); }));
    ASSERT_TRUE(run_until([&] { return delivered.size() == share + 1; }));
    EXPECT_EQ(delivered.back()->peer()->to_string().rfind("127.0.0.3:", 0), 0u);

    // A connection of the peer that ends gives its place back.
    delivered.front()->close(true);
    const int again = connect_from("127.0.0.2", port);
    EXPECT_EQ(::send(again, "GET ", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(run_until([&] { return delivered.size() == share + 2; }));
    EXPECT_FALSE(closed_by_peer(again));

    for (const auto& socket : delivered)
        socket->close(true);
    for (int s : held)
        ::close(s);
    for (int s : {over, other, again})
        ::close(s);
    acceptor.close();
}

TEST_F(Sockets, ConnectToARefusedPortReportsFailureOnTheLoopThread) {
    std::uint16_t refused_port = 0;
    {
        rivlet::ip::tcp::acceptor probe(loopback(0), AF_INET);
        refused_port = port_of(probe.bound_endpoint());
    }
    auto socket = make_ref<rivlet::ip::tcp::socket>();
    int calls = 0, result = 99;
    bool inside_call = true;
    socket->start_connect(loopback(refused_port),
                          [&](rivlet::status status, const smart_ref<rivlet::endpoint>&) {
                              ++calls;
                              result = status;
                              EXPECT_TRUE(on_loop_thread());
                              EXPECT_FALSE(inside_call);
                              loop->stop();
                          });
    inside_call = false;
    ASSERT_TRUE(run());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(socket->peer());
    socket->close(true);
}

TEST_F(Sockets, ConnectsSendsAndReceivesBetweenTwoSockets) {
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    accepted server;
    acceptor.accept(0, [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char*,
                           unsigned long long length) {
        server.status = status;
        server.socket = socket;
        EXPECT_EQ(length, 0u);
        loop->stop();
    });
    auto client_socket = make_ref<rivlet::ip::tcp::socket>();
    int connected = 99;
    client_socket->start_connect(acceptor.bound_endpoint(),
                                 [&](rivlet::status status, const smart_ref<rivlet::endpoint>& endpoint) {
                                     connected = status;
                                     EXPECT_EQ(port_of(endpoint), port_of(acceptor.bound_endpoint()));
                                 });
    ASSERT_TRUE(run_until([&] { return connected != 99 && server.socket; }));
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(server.status, 0);

    static const unsigned char message[] = "ping";
    int sent = 99;
    std::string received;
    client_socket->start_send(message, 4, [&](rivlet::status status) { sent = status; });
    server.socket->start_recv([&](rivlet::status, const unsigned char* data, unsigned long long length) {
        received.assign(reinterpret_cast<const char*>(data), length);
    });
    ASSERT_TRUE(run_until([&] { return sent != 99 && !received.empty(); }));
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(received, "ping");
    client_socket->close(true);
    server.socket->close(true);
}

TEST_F(Sockets, CloseTwiceReturnsMinusOneTheSecondTime) {
    smart_ref<rivlet::runloop::fd> handle = loop->create(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->close(), 0);
    EXPECT_EQ(handle->close(), -1);

    auto socket = make_ref<rivlet::ip::tcp::socket>();
    socket->close(true);
    EXPECT_FALSE(socket->is_open());
    socket->close(true);
    EXPECT_TRUE(socket->is_closed());
    // A closed socket refuses at once.
    int status = 99;
    socket->start_recv([&](rivlet::status s, const unsigned char*, unsigned long long) { status = s; });
    EXPECT_EQ(status, -1);
}

TEST_F(Sockets, CloseDuringAReceiveNeverRunsItsHandler) {
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    client peer(port_of(acceptor.bound_endpoint()));
    accepted result;
    acceptor.accept(0, [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char*,
                           unsigned long long) {
        result.status = status;
        result.socket = socket;
        loop->stop();
    });
    ASSERT_TRUE(run());
    ASSERT_TRUE(result.socket);
    smart_ref<rivlet::runloop::fd> handle = static_cast<rivlet::socket*>(result.socket.get())->handle();
    const std::int32_t held_by_others = handle->reference_count();
    bool ran = false;
    result.socket->start_recv([&](rivlet::status, const unsigned char*, unsigned long long) { ran = true; });
    EXPECT_EQ(handle->reference_count(), held_by_others + 1); // the outstanding receive
    result.socket->close(true);
    peer.write("late");
    // The aborted receive lets its reference go without calling back.
    ASSERT_TRUE(run_until([&] { return handle->reference_count() == 1; }));
    EXPECT_FALSE(ran);
}

// A plain socket's bytes reach its reader in the run loop's own receive buffer. The reader may close
// that socket, and others, before it is done with them: the buffer must not go back meanwhile, even
// when the run loop's store of free buffers is full and a buffer given back is freed at once.
TEST_F(Sockets, ReceivedBytesStayValidWhileTheirReaderClosesSockets) {
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    const std::uint16_t port = port_of(acceptor.bound_endpoint());
    constexpr int fillers = 17;
    std::vector<int> clients;
    std::vector<smart_ref<rivlet::socket>> servers;
    std::function<void()> accept_next = [&] {
        acceptor.accept(0, [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char*,
                               unsigned long long) {
            EXPECT_EQ(status, 0);
            servers.push_back(socket);
            if (servers.size() < fillers + 2)
                accept_next();
        });
    };
    accept_next();
    for (int i = 0; i < fillers + 2; ++i)
        clients.push_back(connect_plainly(port));
    ASSERT_TRUE(run_until([&] { return servers.size() == fillers + 2; }));

    // Every filler and the bystander read once; the fillers then close, giving their buffers back.
    int read = 0;
    for (int i = 0; i <= fillers; ++i) {
        ASSERT_EQ(::send(clients[i], "x", 1, 0), 1);
        servers[i]->recv([&](rivlet::status status, const unsigned char*, unsigned long long length) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(length, 1u);
            ++read;
        });
    }
    ASSERT_TRUE(run_until([&] { return read == fillers + 1; }));
    for (int i = 0; i < fillers; ++i)
        servers[i]->close(true);

    const std::string payload(200, 'p');
    ASSERT_EQ(::send(clients[fillers + 1], payload.data(), payload.size(), 0),
              static_cast<ssize_t>(payload.size()));
    const smart_ref<rivlet::socket> bystander = servers[fillers];
    const smart_ref<rivlet::socket> reader = servers[fillers + 1];
    std::string seen;
    int calls = 0;
    reader->recv([&](rivlet::status status, const unsigned char* data, unsigned long long length) {
        ++calls;
        EXPECT_EQ(status, 0);
        bystander->close(true);
        reader->close(true);
        seen.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    });
    ASSERT_TRUE(run_until([&] { return calls != 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, payload);
    for (int client : clients)
        ::close(client);
}

TEST_F(Sockets, ClosingTheAcceptorSilencesItsPendingAccept) {
    auto acceptor = std::make_unique<rivlet::ip::tcp::acceptor>(loopback(0), AF_INET);
    const std::uint16_t port = port_of(acceptor->bound_endpoint());
    bool ran = false;
    // A silent client is accepted and waits for its first bytes while the acceptor closes.
    const int silent = connect_plainly(port);
    acceptor->accept(4, [&](rivlet::status, smart_ref<rivlet::socket>, const unsigned char*,
                            unsigned long long) { ran = true; });
    // Time for the accept to happen; nothing outside shows when it has.
    run_until([] { return false; }, 100);
    acceptor.reset();
    // The waiting connection is closed at once, not after the time limit.
    const std::int64_t closed_at = rivlet::runloop::clock();
    EXPECT_TRUE(run_until([&] { return closed_by_peer(silent); }));
    EXPECT_LT(rivlet::runloop::clock() - closed_at, 5000);
    EXPECT_FALSE(ran);
    ::close(silent);
}

TEST_F(Sockets, AcceptingAgainAfterAFailureBacksOff) {
    rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
    // One full round first: the sanitizers check each type once and need descriptors for it.
    {
        const int first = connect_plainly(port_of(acceptor.bound_endpoint()));
        bool warmed = false;
        acceptor.accept(0, [&](rivlet::status, smart_ref<rivlet::socket> socket, const unsigned char*,
                               unsigned long long) {
            socket->close(true);
            loop->dispatch_after(0, [&](void*) {
                warmed = true;
                loop->stop();
            });
        });
        ASSERT_TRUE(run());
        ASSERT_TRUE(warmed);
        ::close(first);
    }
    const int waiting = connect_plainly(port_of(acceptor.bound_endpoint()));
    // No descriptor can be made while the limit sits at the lowest free number.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    int failures = 0;
    bool limit_restored = false;
    smart_ref<rivlet::socket> accepted_socket;
    std::function<void(rivlet::status, smart_ref<rivlet::socket>, const unsigned char*, unsigned long long)>
        handler = [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char*,
                      unsigned long long) {
            if (status != 0) {
                ++failures;
                // Without a pause this would recurse until the stack ran out.
                acceptor.accept(0, handler);
                return;
            }
            accepted_socket = socket;
            loop->stop();
        };
    loop->dispatch_after(500, [&](void*) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        limit_restored = true;
    });
    acceptor.accept(0, handler);
    const bool finished = run();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(limit_restored);
    EXPECT_GE(failures, 2);
    // Pauses of 10, 20, 40, ... ms: a handful of attempts in half a second.
    EXPECT_LE(failures, 12);
    ASSERT_TRUE(accepted_socket);
    accepted_socket->close(true);
    ::close(waiting);
}

TEST_F(Sockets, ThousandsOfConnectionsLeaveNoDescriptorBehind) {
    constexpr int connections = 2000;
    const int before = open_descriptors();
    {
        rivlet::ip::tcp::acceptor acceptor(loopback(0), AF_INET);
        int done = 0, failures = 0;
        std::function<void()> next;
        next = [&] {
            if (done == connections) {
                loop->stop();
                return;
            }
            // Every other connection goes through the first-bytes wait, closing without sending.
            const std::size_t peek = done % 2 == 0 ? 0 : 4;
            auto pending = std::make_shared<int>(2);
            auto finish = [&, pending] {
                if (--*pending == 0) {
                    ++done;
                    next();
                }
            };
            auto outgoing = make_ref<rivlet::ip::tcp::socket>();
            acceptor.accept(peek, [&, finish](rivlet::status status, smart_ref<rivlet::socket> socket,
                                              const unsigned char*, unsigned long long) {
                if (status != 0)
                    ++failures;
                if (socket)
                    socket->close(true);
                finish();
            });
            outgoing->start_connect(
                acceptor.bound_endpoint(),
                [&, outgoing, finish](rivlet::status status, const smart_ref<rivlet::endpoint>&) {
                    if (status != 0)
                        ++failures;
                    outgoing->close(true);
                    finish();
                });
        };
        next();
        ASSERT_TRUE(run(120000));
        EXPECT_EQ(done, connections);
        EXPECT_EQ(failures, 0);
    }
    EXPECT_TRUE(run_until([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " vs " << before;
}

TEST_F(Sockets, IPv6ListenersLeaveTheIPv4PortFree) {
    if (::access("/proc/net/if_inet6", F_OK) != 0)
        GTEST_SKIP() << "no IPv6 here";
    // Without the IPv6-only option the second listener would always find the port taken; another
    // program may hold a chosen port, so a few ports are tried.
    bool coexisted = false;
    for (int attempt = 0; attempt < 5 && !coexisted; ++attempt) {
        rivlet::ip::tcp::acceptor v4(make_ref<rivlet::ip::endpoint>(AF_INET, 0), AF_INET);
        ASSERT_TRUE(v4.is_open());
        rivlet::ip::tcp::acceptor v6(make_ref<rivlet::ip::endpoint>(AF_INET6, port_of(v4.bound_endpoint())),
                                     AF_INET6);
        coexisted = v6.is_open();
    }
    EXPECT_TRUE(coexisted);
}

TEST_F(Sockets, DatagramsTravelWithTheirSource) {
    // The peer is a plain socket of the test.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer_address{};
    peer_address.sin_family = AF_INET;
    peer_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&peer_address), sizeof peer_address), 0);
    socklen_t length = sizeof peer_address;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&peer_address), &length);
    const std::uint16_t peer_port = ntohs(peer_address.sin_port);

    smart_ref<rivlet::runloop::fd> handle = loop->create(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(handle->bind(loopback(0)), 0);
    static const char message[] = "datagram";
    int sent = 99;
    handle->sendto(message, 8, loopback(peer_port), [&](int status) { sent = status; });
    ASSERT_TRUE(run_until([&] { return sent != 99; }));
    EXPECT_EQ(sent, 0);

    char buffer[64];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ASSERT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length),
              8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");

    std::string got;
    smart_ref<rivlet::endpoint> source;
    handle->recvfrom([&](int status, const unsigned char* data, unsigned long long size,
                         smart_ref<rivlet::endpoint> origin) {
        EXPECT_EQ(status, 0);
        got.assign(reinterpret_cast<const char*>(data), size);
        source = origin;
    });
    ASSERT_EQ(::sendto(peer, "reply", 5, 0, reinterpret_cast<sockaddr*>(&from), from_length), 5);
    ASSERT_TRUE(run_until([&] { return !got.empty(); }));
    EXPECT_EQ(got, "reply");
    ASSERT_TRUE(source);
    EXPECT_EQ(port_of(source), peer_port);
    EXPECT_EQ(handle->close(), 0);
    ::close(peer);
}

} // namespace
