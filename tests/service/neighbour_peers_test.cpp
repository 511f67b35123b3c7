// Neighbours on a LAN share one /64 and are still many devices: the running service program, in this test
// program's own network namespace, serves a link (a veth pair) whose other side holds a hundred devices
// of its /64 and a router with hosts of another /64 behind it, and a second link. Every device holding a
// kept-alive connection is answered, one device's wrong passwords lock no other device out of a secure
// printer, and a peer beyond the router still counts by its /64; a device that fills its link's share of
// connections and password checks from many link-local addresses gives way to the other devices of
// its link, and takes nothing from another link's; all peers together share three quarters of the
// open-file limit, the one holding most giving way.
#include "configuration.h"
#include "logon_checks.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVDatabase.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "service/support/gated_pam.h"
#include "support/own_mounts.h"
#include "support/own_network.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace neighbour_peers_test {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* secure_uuid = "5c1e7a90-3b2d-4e6f-9a81-0d4c2b7e6f15";
// This machine's end of the link and its address there; the link's /64.
constexpr const char* own_end = "nbh0";
constexpr const char* service_address = "fd00:ab::1";
// This machine's end of a second link; its link-local address on both links.
constexpr const char* own_second_end = "nbh1";
constexpr const char* service_link_local = "fe80::5e:1";
// A device of the first link with many link-local addresses, another device of that link, and one of
// the second link (their interfaces' names in the side namespace follow the "%").
constexpr int filling_addresses = 8;
constexpr const char* other_device = "fe80::d2:1%nbr0";
constexpr const char* second_link_device = "fe80::d3:1%nbr1";
// A router of the link, and the hosts of another /64 behind it.
constexpr const char* router_address = "fd00:ab::fe";
constexpr const char* far_host = "fd00:ad::5";
constexpr const char* other_far_host = "fd00:ad::6";
constexpr int devices = 100;
// Failure guard only: a healthy answer comes within a second.
constexpr int answer_guard_ms = 30000;

// The address of device n of the link (1 to 0xffff).
std::string device(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "fd00:ab::1:%x", n);
    return text;
}

// Link-local address n of the device that fills the first link, with its interface.
std::string filling(int n) {
    return "fe80::d1:" + std::to_string(n) + "%nbr0";
}

// A connection from the address to the service's port (an IPv4 one to 127.0.0.1), made in the namespace
// the caller runs in; -1 on failure. A link-local address names its interface ("fe80::1%nbr0") and
// reaches the service's link-local address there.
int connect_from(const std::string& from) {
    sockaddr_storage local{}, remote{};
    socklen_t length = sizeof(sockaddr_in6);
    bool parsed = false;
    if (from.find(':') != std::string::npos) {
        auto* own = reinterpret_cast<sockaddr_in6*>(&local);
        auto* service = reinterpret_cast<sockaddr_in6*>(&remote);
        own->sin6_family = service->sin6_family = AF_INET6;
        service->sin6_port = htons(9631);
        const std::size_t percent = from.find('%');
        const std::string address = from.substr(0, percent);
        if (percent != std::string::npos)
            own->sin6_scope_id = service->sin6_scope_id = ::if_nametoindex(from.substr(percent + 1).c_str());
        parsed = ::inet_pton(AF_INET6, address.c_str(), &own->sin6_addr) == 1 &&
                 ::inet_pton(AF_INET6, percent != std::string::npos ? service_link_local : service_address,
                             &service->sin6_addr) == 1;
    } else {
        auto* own = reinterpret_cast<sockaddr_in*>(&local);
        auto* service = reinterpret_cast<sockaddr_in*>(&remote);
        own->sin_family = service->sin_family = AF_INET;
        service->sin_port = htons(9631);
        service->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        parsed = ::inet_pton(AF_INET, from.c_str(), &own->sin_addr) == 1;
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !parsed || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

const std::string ping = std::string("GET /ping HTTP/1.1\r\nHost: [") + service_address + "]:9631\r\n\r\n";

struct heard {
    std::string received;
    bool closed = false;
};

// What comes on the connection until "pong", its close or the guard.
heard answer_of(int fd) {
    heard what;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_guard_ms);
    while (what.received.find("pong") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            what.closed = got == 0 || errno == ECONNRESET;
            break;
        }
        what.received.append(buffer, static_cast<std::size_t>(got));
    }
    return what;
}

// Waits until the service holds no connection of the port open (a failure guard bounds it); false if
// it still does.
bool no_connection_left() {
    for (int tries = 0; tries < 1500; ++tries) {
        const auto listed =
            tavrel_test::run_command("ss -Htn state established state close-wait '( sport = :9631 )'");
        if (listed.first == 0 && listed.second.find("9631") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling another process's state
    }
    return false;
}

bool sent_ping(int fd) {
    return ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ping.size());
}

// True once the service has ended the connection (its close has come).
bool ended_by_service(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Connections from the addresses, each asking at once, made in the side namespace (in this program's
// own without one); then their answers: how many came ("pong", still open). Every connection is made.
int ping_all(const tavrel_test::side_network* side, const std::vector<std::string>& sources,
             std::vector<int>& connections) {
    // All made at once, in one visit to the namespace.
    const std::size_t first = connections.size();
    const auto connect_all = [&sources, &connections] {
        for (const std::string& source : sources)
            connections.push_back(connect_from(source));
    };
    if (side != nullptr)
        side->run(connect_all);
    else
        connect_all();
    // A refused one may have been closed already: its answer tells.
    for (std::size_t i = first; i < connections.size(); ++i) {
        EXPECT_GE(connections[i], 0) << sources[i - first];
        if (connections[i] >= 0)
            sent_ping(connections[i]);
    }
    int answered = 0;
    for (std::size_t i = connections.size() - sources.size(); i < connections.size(); ++i) {
        const heard what = answer_of(connections[i]);
        answered += what.received.find("pong") != std::string::npos && !what.closed ? 1 : 0;
    }
    return answered;
}

// How many of the connections the service has ended.
int ended_of(const std::vector<int>& connections) {
    int ended = 0;
    for (const int fd : connections)
        ended += ended_by_service(fd) ? 1 : 0;
    return ended;
}

// Waits until condition holds about another process's state (a failure guard bounds it).
bool eventually(const std::function<bool()>& condition) {
    for (int tries = 0; tries < answer_guard_ms / 20 && !condition(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling another process
    return condition();
}

// Asks each connection again; how many answered.
int ping_again(const std::vector<int>& connections) {
    for (const int fd : connections)
        sent_ping(fd);
    int answered = 0;
    for (const int fd : connections)
        answered += answer_of(fd).received.find("pong") != std::string::npos ? 1 : 0;
    return answered;
}

class NeighbourPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !tavrel_test::in_own_network() || !side.made())
            GTEST_SKIP() << "the link and the service's port need root and network namespaces";
        if (!pam.active())
            GTEST_SKIP() << "pam_matrix is not installed";
        ASSERT_NO_FATAL_FAILURE(make_link());
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        const smart_ref<tavrel::printer> row =
            tavrel_test::save_secure_folder_printer(secure_uuid, "Counter", folder / "counter");
        ASSERT_TRUE(row);
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));
        // The service program checks passwords through /etc/pam.d, here the test's own.
        pam.open_gate();
        ASSERT_TRUE(tavrel_test::own_mount_namespace());
        std::filesystem::copy("/etc/pam.d", folder / "system-pam.d");
        for (const auto& entry : std::filesystem::directory_iterator(folder / "system-pam.d"))
            if (!std::filesystem::exists(pam.pam_d + "/" + entry.path().filename().string()))
                std::filesystem::copy(entry.path(), pam.pam_d + "/" + entry.path().filename().string());
        ASSERT_EQ(::mount(pam.pam_d.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr), 0);
        mounted = true;
        running = std::make_unique<tavrel_test::service_process>(
            std::vector<std::string>{},
            std::vector<std::string>{"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                     "TAVREL_STANDIN_STATES=2,6"});
        ASSERT_TRUE(running->started());
        ASSERT_TRUE(running->wait_for("Starting run loop")) << running->log();
        // Up once the router reaches the port across the link.
        bool up = false;
        for (int tries = 0; tries < 500 && !up; ++tries) {
            int fd = -1;
            side.run([&fd] { fd = connect_from(router_address); });
            up = fd >= 0;
            if (fd >= 0)
                ::close(fd);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling for readiness only
        }
        ASSERT_TRUE(up) << running->log();
    }

    // The link: this machine's end holds the service's address in the /64; the other end, in the side
    // namespace, the devices' addresses and the router's, with the far hosts behind the router.
    void make_link() {
        std::string batch;
        for (int n = 1; n <= devices + 1; ++n)
            batch += "addr add " + device(n) + "/64 dev nbr0 nodad\n";
        for (int n = 1; n <= filling_addresses; ++n)
            batch += "addr add fe80::d1:" + std::to_string(n) + "/64 dev nbr0 nodad\n";
        batch += "addr add fe80::d2:1/64 dev nbr0 nodad\naddr add fe80::d3:1/64 dev nbr1 nodad\n";
        std::ofstream(folder / "devices.batch") << batch;
        int made = -1;
        const std::string pid = std::to_string(::getpid());
        ASSERT_TRUE(side.run([&] {
            made = std::system(
                ("ip link add nbr0 type veth peer name " + std::string(own_end) + " netns " + pid +
                 " && ip link add nbr1 type veth peer name " + own_second_end + " netns " + pid +
                 " && sysctl -qw net.ipv6.conf.nbr0.accept_dad=0 net.ipv6.conf.nbr1.accept_dad=0 && "
                 "ip link set nbr0 up && ip link set nbr1 up && " +
                 "ip -6 addr add " + router_address + "/64 dev nbr0 nodad && ip -6 -batch " +
                 (folder / "devices.batch") + " && ip -6 addr add " + far_host +
                 "/64 dev lo nodad && ip -6 addr add " + other_far_host + "/64 dev lo nodad")
                    .c_str());
        }));
        ASSERT_EQ(made, 0);
        linked = true;
        const std::string own = own_end;
        const std::string second = own_second_end;
        ASSERT_EQ(std::system(("sysctl -qw net.ipv6.conf." + own + ".accept_dad=0 net.ipv6.conf." + second +
                               ".accept_dad=0 && ip link set " + own + " up && ip link set " + second +
                               " up && ip -6 addr add " + service_address + "/64 dev " + own +
                               " nodad && ip -6 addr add " + service_link_local + "/64 dev " + own +
                               " nodad && ip -6 addr add " + service_link_local + "/64 dev " + second +
                               " nodad && ip -6 route add fd00:ad::/64 via " + router_address + " dev " + own)
                                  .c_str()),
                  0);
    }

    void TearDown() override {
        if (running)
            running->stop_with(SIGTERM);
        if (mounted)
            ::umount2("/etc/pam.d", MNT_DETACH);
        if (linked)
            std::system(("ip link del " + std::string(own_end) + "; ip link del " + own_second_end).c_str());
    }

    // Posts a Print-Job to the secure printer with the credentials from the address on the link; the
    // HTTP status, or curl's complaint.
    std::string print_from(const std::string& from, const std::string& credentials) {
        const std::string request = folder / "print-job.ipp";
        if (!std::filesystem::exists(request))
            std::ofstream(request, std::ios::binary) << tavrel_test::print_job_request(
                std::string("ipps://[") + service_address + "]:9631/printer/" + secure_uuid, "root", "",
                "%PDF-1.4\n%%EOF\n");
        std::pair<int, std::string> result{-1, ""};
        side.run([&] {
            result = tavrel_test::run_command(
                "curl -sS -g -k -m 60 --http1.1 -o /dev/null -w 'status=%{http_code}' --interface " + from +
                " -u '" + credentials + "' -H 'Content-Type: application/ipp' --data-binary @" + request +
                " 'https://[" + service_address + "]:9631/printer/" + secure_uuid + "'");
        });
        return result.second;
    }

    // Posts a Print-Job to the secure printer with the credentials over TLS, from a link-local address
    // ("fe80::1%nbr0": openssl binds it, which curl cannot) to the service's address on that link; the
    // answer's status line, or what came instead.
    std::string print_over_link_local(const std::string& from, const std::string& credentials) {
        const std::string body = tavrel_test::print_job_request(std::string("ipps://[") + service_link_local +
                                                                    "]:9631/printer/" + secure_uuid,
                                                                "root", "", "%PDF-1.4\n%%EOF\n");
        const std::string request = folder / ("link-local-" + std::to_string(++requests_made) + ".http");
        std::ofstream(request, std::ios::binary)
            << "POST /printer/" << secure_uuid << " HTTP/1.1\r\nHost: [" << service_link_local
            << "]:9631\r\nAuthorization: Basic " << rivlet::base64::encode(credentials)
            << "\r\nContent-Type: application/ipp\r\nContent-Length: " << body.size()
            << "\r\nConnection: close\r\n\r\n"
            << body;
        const std::string scope = from.substr(from.find('%'));
        std::pair<int, std::string> result{-1, ""};
        side.run([&] {
            result = tavrel_test::run_command("timeout 120 openssl s_client -quiet -bind '[" + from +
                                              "]:0' -connect '[" + service_link_local + scope + "]:9631' < " +
                                              request + " 2>/dev/null");
        });
        // openssl's own lines come first.
        const std::size_t status = result.second.find("HTTP/1.1 ");
        const std::string answer = status == std::string::npos ? result.second : result.second.substr(status);
        return answer.substr(0, answer.find("\r\n"));
    }

    tavrel_test::side_network side;
    tavrel_test::temp_folder folder;
    std::atomic<int> requests_made{0};
    tavrel_test::program_data_scope scope{folder.path()};
    tavrel_test::gated_pam pam{folder / "pam", "root:r00t-secret:tavrel\n"};
    bool linked = false;
    bool mounted = false;
    std::unique_ptr<tavrel_test::service_process> running;
};

// Connections opened in turn, each asking at once; the last ones past a bound are closed unanswered,
// the others are answered and kept alive: each answers again afterwards.
TEST_F(NeighbourPeers, DevicesOfTheLinkCountByAddressAndHostsBeyondARouterByTheirSlash64) {
    struct row {
        const char* name;
        std::vector<std::string> sources;
        std::size_t refused;
    };
    std::vector<std::string> hundred_devices;
    for (int n = 1; n <= devices; ++n)
        hundred_devices.push_back(device(n));
    // Each row's peers are its own: a closed connection of an earlier row may still count a moment.
    const std::vector<row> rows = {
        {"a hundred devices of this machine's own /64, a connection each", hundred_devices, 0},
        {"one device of the link past its own share",
         std::vector<std::string>(rivlet::runloop::fd::max_connections_per_peer + 1, device(devices + 1)), 1},
        {"two hosts of one /64 beyond a router",
         [] {
             std::vector<std::string> far(rivlet::runloop::fd::max_connections_per_peer, far_host);
             far.push_back(other_far_host);
             return far;
         }(),
         1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int> connections;
        for (const std::string& source : r.sources) {
            int fd = -1;
            ASSERT_TRUE(side.run([&fd, &source] { fd = connect_from(source); }));
            ASSERT_GE(fd, 0) << source;
            connections.push_back(fd);
            EXPECT_TRUE(sent_ping(fd));
        }
        const std::size_t kept = connections.size() - r.refused;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            const heard what = answer_of(connections[i]);
            if (i < kept) {
                EXPECT_NE(what.received.find("pong"), std::string::npos) << i << " " << r.sources[i];
                EXPECT_FALSE(what.closed) << i;
            } else {
                EXPECT_TRUE(what.closed && what.received.empty()) << i << " " << r.sources[i];
            }
        }
        // The answered ones were open all along.
        for (std::size_t i = 0; i < kept; ++i) {
            EXPECT_TRUE(sent_ping(connections[i])) << i;
            EXPECT_NE(answer_of(connections[i]).received.find("pong"), std::string::npos) << i;
        }
        for (const int fd : connections)
            ::close(fd);
        // The next row starts once the service has let go of them all.
        EXPECT_TRUE(no_connection_left()) << tavrel_test::run_command("ss -tn").second;
    }
    const std::string log = running->log();
    EXPECT_EQ(tavrel_test::count_of(log, "refusing connections of [fd00:ab::1:"), 1u) << log;
    EXPECT_EQ(tavrel_test::count_of(log, "refusing connections of [fd00:ad::6]"), 1u) << log;
}

// All peers together hold at most three quarters of the service's open-file limit, whoever they are:
// three peers fill it; a fourth gets its share as the ones holding most give way by their idle
// connections, and is refused past it; this machine's own programs still come in, and the service
// keeps descriptors for its own work and for them.
TEST_F(NeighbourPeers, AllPeersTogetherShareThreeQuartersOfTheOpenFileLimit) {
    constexpr int limit = 256;
    constexpr int bound = limit / 4 * 3;
    constexpr int per_peer = rivlet::runloop::fd::max_connections_per_peer;
    constexpr int filling_peers = bound / per_peer;
    constexpr int share = bound / (filling_peers + 1);
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(running->pid()) +
                           " --nofile=" + std::to_string(limit) + ":" + std::to_string(limit))
                              .c_str()),
              0);
    std::vector<int> first;
    std::vector<std::string> fillers;
    for (int peer = 0; peer < filling_peers; ++peer)
        fillers.insert(fillers.end(), per_peer, "127.0.0." + std::to_string(peer + 2));
    EXPECT_EQ(ping_all(nullptr, fillers, first), bound);

    // The newcomer: its share answered, the rest closed unanswered.
    std::vector<int> latest;
    for (int n = 0; n < per_peer; ++n) {
        latest.push_back(connect_from("127.0.0." + std::to_string(filling_peers + 2)));
        ASSERT_GE(latest.back(), 0);
        EXPECT_TRUE(sent_ping(latest.back()));
    }
    int kept = 0;
    int refused = 0;
    for (const int fd : latest) {
        const heard what = answer_of(fd);
        kept += what.received.find("pong") != std::string::npos && !what.closed ? 1 : 0;
        refused += what.closed && what.received.empty() ? 1 : 0;
    }
    EXPECT_EQ(kept, share) << running->log();
    EXPECT_EQ(refused, per_peer - share);
    // The others gave way down to the same share each.
    EXPECT_EQ(ping_again(first), bound - share);
    for (int peer = 0; peer < filling_peers; ++peer) {
        int open = 0;
        for (int n = 0; n < per_peer; ++n)
            open += ended_by_service(first[static_cast<std::size_t>(peer * per_peer + n)]) ? 0 : 1;
        EXPECT_EQ(open, share) << peer;
    }
    // This machine's own programs still come in.
    const int own = connect_from("127.0.0.1");
    ASSERT_GE(own, 0);
    EXPECT_TRUE(sent_ping(own));
    EXPECT_NE(answer_of(own).received.find("pong"), std::string::npos);
    ::close(own);
    for (const int fd : first)
        ::close(fd);
    for (const int fd : latest)
        ::close(fd);
    EXPECT_NE(running->log().find("refusing connections: " + std::to_string(bound) + " open in all"),
              std::string::npos)
        << running->log();
}

// A device fills its link from eight link-local addresses: 16 password checks waiting behind a PAM
// that holds them, and 512 connections. Another device of the link is answered (the filling device's
// connection idle longest gives way), and so is a device of the second link, which shares nothing
// with the first; their right passwords pass, the filling device's waiting check giving way for the
// other device of its link.
TEST_F(NeighbourPeers, ADeviceFillingItsLinkGivesWayToItsNeighboursAndTakesNothingFromAnotherLink) {
    constexpr int per_peer = rivlet::runloop::fd::max_connections_per_peer;
    static_assert(filling_addresses * per_peer == rivlet::runloop::fd::max_connections_per_neighbourhood,
                  "the filling device holds its link's bound");
    constexpr std::size_t checks = tavrel::logon_checks::max_pending_per_neighbourhood;
    std::vector<std::string> flood_answers(checks + 1);
    std::atomic<int> floods_answered{0};
    std::string other_answer, second_link_answer;
    std::vector<std::thread> clients;
    // Whatever happens, the checks go on and every client ends before what it writes to.
    struct ended_at_exit {
        tavrel_test::gated_pam& gate;
        std::vector<std::thread>& threads;
        ~ended_at_exit() {
            gate.open_gate();
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
    } ending{pam, clients};
    // Checks wait at the gate until the test opens it.
    std::filesystem::remove(pam.gate);

    // Its password checks: two from each address, and one more, which finds the link's checks full.
    for (std::size_t i = 0; i <= checks; ++i)
        clients.emplace_back([this, i, &flood_answers, &floods_answered] {
            flood_answers[i] =
                print_over_link_local(filling(static_cast<int>(i % filling_addresses) + 1), "flood:nope");
            ++floods_answered;
        });
    const std::string full_line = "was not checked: too many logons under way";
    const auto told_busy = [this, &full_line](std::size_t times) {
        return eventually([&] { return tavrel_test::count_of(running->log(), full_line) >= times; });
    };
    ASSERT_TRUE(told_busy(1)) << running->log();
    // That one's answer closes its connection.
    ASSERT_TRUE(eventually([&] { return floods_answered.load() == 1; })) << running->log();

    // Then it fills the rest of its link's connections, kept alive: each address as many as it has room
    // for, the one past them refused.
    std::vector<int> tried;
    std::vector<std::string> sources;
    for (int n = 1; n <= filling_addresses; ++n)
        sources.insert(sources.end(), per_peer - 1, filling(n));
    EXPECT_EQ(ping_all(&side, sources, tried),
              rivlet::runloop::fd::max_connections_per_neighbourhood - static_cast<int>(checks))
        << running->log();
    std::vector<int> kept_alive;
    for (const int fd : tried) {
        if (ended_by_service(fd))
            ::close(fd);
        else
            kept_alive.push_back(fd);
    }

    // Its kept-alive connections have just answered again: the one idle longest gives way first.
    ASSERT_EQ(ping_again(kept_alive), static_cast<int>(kept_alive.size()));
    std::vector<int> newcomers;
    EXPECT_EQ(ping_all(&side, {other_device}, newcomers), 1) << running->log();
    ASSERT_FALSE(newcomers.empty());
    EXPECT_TRUE(eventually([&] { return ended_of(kept_alive) >= 1; })) << running->log();
    EXPECT_EQ(ping_all(&side, {second_link_device}, newcomers), 1) << running->log();
    EXPECT_EQ(ended_of(kept_alive), 1);

    // The other devices' right passwords, while the filling device's checks wait at the gate.
    clients.emplace_back([&] { other_answer = print_over_link_local(other_device, "root:r00t-secret"); });
    clients.emplace_back(
        [&] { second_link_answer = print_over_link_local(second_link_device, "root:r00t-secret"); });
    // The other device's check is taken once one of the filling device's gave way for it.
    EXPECT_TRUE(told_busy(2)) << running->log();
    pam.open_gate();
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(other_answer.rfind("HTTP/1.1 200 ", 0), 0u) << other_answer << running->log();
    EXPECT_EQ(second_link_answer.rfind("HTTP/1.1 200 ", 0), 0u) << second_link_answer << running->log();
    const std::string log = running->log();
    EXPECT_EQ(log.find("from fe80::d2:1%"), std::string::npos) << log;
    EXPECT_EQ(log.find("from fe80::d3:1%"), std::string::npos) << log;
    // Its checked wrong passwords are refused; its two checks not made, the one past its link's bound
    // and the one that gave way, are answered busy (server-error-busy), never 401.
    std::size_t refused = 0;
    std::size_t busy = 0;
    for (const std::string& answer : flood_answers) {
        refused += answer.rfind("HTTP/1.1 401 ", 0) == 0 ? 1 : 0;
        busy += answer.rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(refused, checks - 1) << log;
    EXPECT_EQ(busy, 2u) << log;
    for (const int fd : kept_alive)
        ::close(fd);
    for (const int fd : newcomers)
        ::close(fd);
}

// A client that opens 64 keep-alive connections from one address and asks on all of them a moment
// later (wrk, each request after a pause, so that the service has taken every connection before any
// asks): they are new, not silent, and none is reset.
TEST_F(NeighbourPeers, SixtyFourConnectionsOfOneAddressAskingAtOnceAreNotSilent) {
    constexpr const char* client_address = "198.51.100.20";
    ASSERT_EQ(std::system(("ip addr add " + std::string(client_address) + "/32 dev lo").c_str()), 0);
    const std::string pause = folder / "pause.lua";
    std::ofstream(pause) << "function delay()\n  return 300\nend\n";
    // Connections to an address of this machine's own come from it.
    const auto [status, output] = tavrel_test::run_command(
        "wrk -t 2 -c " + std::to_string(rivlet::runloop::fd::max_connections_per_peer) + " -d 3s -s " +
        pause + " http://" + client_address + ":9631/ping");
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("requests in"), std::string::npos) << output;
    EXPECT_EQ(output.find("Socket errors"), std::string::npos) << output;
    EXPECT_EQ(output.find("Non-2xx"), std::string::npos) << output;
    const std::string log = running->log();
    EXPECT_EQ(log.find("silent connections of one peer"), std::string::npos) << log;
    EXPECT_EQ(log.find("refusing connections of " + std::string(client_address)), std::string::npos) << log;
}

// Six wrong passwords from one device, then the right one from another device of the same /64: it
// prints. The device that mistyped is refused on its own.
TEST_F(NeighbourPeers, OneDevicesWrongPasswordsLockNoOtherDeviceOfTheLinkOut) {
    const std::string mistyping = device(0xa);
    for (int attempt = 1; attempt <= 6; ++attempt)
        EXPECT_EQ(print_from(mistyping, "root:guess-" + std::to_string(attempt)), "status=401") << attempt;
    EXPECT_EQ(print_from(device(0xb), "root:r00t-secret"), "status=200") << running->log();
    const std::string log = running->log();
    EXPECT_NE(log.find("the logon of 'root' from " + mistyping + " was refused: wrong password"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("from " + device(0xb) + " was refused"), std::string::npos) << log;
}

} // namespace neighbour_peers_test
