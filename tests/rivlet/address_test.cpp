// IP addresses and endpoints: text, socket and JSON forms, equality, and name look-ups on worker
// threads whose answers come back on the run loop.
#include "Rivlet/RVAddress.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVRunLoop.h"

#include "support/own_network.h"
#include "support/temp_folder.h"
#include "winapi/errors.h"
#include "winapi/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using smart_ref_endpoint = rivlet::smart_ref<rivlet::endpoint>;

TEST(IpAddress, ParsesAndPrints) {
    const struct {
        const char* text;
        int family;
        const char* printed;
    } cases[] = {
        {"192.168.1.20", rivlet::ip::address::v4, "192.168.1.20"},
        {"10.0.0.5:631", rivlet::ip::address::v4, "10.0.0.5"},
        {"fe80::1", rivlet::ip::address::v6, "fe80::1"},
        {"FE80:0:0:0:0:0:0:1", rivlet::ip::address::v6, "fe80::1"},
        {"[2001:db8::5]:443", rivlet::ip::address::v6, "2001:db8::5"},
        {"fe80::1%3", rivlet::ip::address::v6, "fe80::1"},
        {"::ffff:1.2.3.4", rivlet::ip::address::v6, "::ffff:1.2.3.4"},
        {"printer.local", rivlet::ip::address::invalid, ""},
        {"localhost", rivlet::ip::address::invalid, ""},
        {"256.1.1.1", rivlet::ip::address::invalid, ""},
        {"1.2.3.4:x", rivlet::ip::address::invalid, ""},
        {"", rivlet::ip::address::invalid, ""},
    };
    // The cases show that a port suffix is dropped and a zone suffix is left out of the text.
    // Upper-case IPv6 is printed in lower case with the zero run compressed. Host names, an octet
    // above 255, a non-numeric port and empty text are all invalid with empty text.
    for (const auto& c : cases) {
        rivlet::ip::address a(c.text);
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_EQ(a.to_string(), c.printed) << c.text;
    }
}

TEST(IpAddress, TypedReadsAndEquality) {
    rivlet::ip::address v4("1.2.3.4");
    ASSERT_TRUE(v4.to_v4().has_value());
    const std::uint32_t value = v4.to_v4().value();
    // to_v4 yields the four bytes in network order, so memory reads 01 02 03 04 whatever the host
    // byte order.
    EXPECT_EQ(std::memcmp(&value, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(v4.to_v6().error_message(), "not an IPv6 address");
    rivlet::ip::address v6("::1");
    EXPECT_EQ(v6.to_v4().error_message(), "not an IPv4 address");
    // to_v6 yields 16 bytes. For ::1 only the last byte, index 15, is 1.
    EXPECT_EQ(v6.to_v6().value()[15], 1);

    EXPECT_TRUE(v4.equals(rivlet::ip::address("1.2.3.4")));
    EXPECT_FALSE(v4.equals(rivlet::ip::address("1.2.3.5")));
    EXPECT_FALSE(v4.equals(v6));
    // An address never equals an endpoint, even one built on the same address.
    EXPECT_FALSE(v4.equals(rivlet::ip::endpoint(rivlet::make_ref<rivlet::ip::address>("1.2.3.4"), 0)));
}

TEST(IpEndpoint, TextAndSocketAddress) {
    auto loopback = rivlet::make_ref<rivlet::ip::address>("127.0.0.1");
    EXPECT_EQ(rivlet::ip::endpoint(loopback, 9631).to_string(), "127.0.0.1:9631");
    // Port 0 is left out of the text. An IPv6 endpoint wraps its address in brackets so the port's
    // colon cannot be mistaken for part of it.
    EXPECT_EQ(rivlet::ip::endpoint(loopback, 0).to_string(), "127.0.0.1");
    auto v6 = rivlet::make_ref<rivlet::ip::address>("fe80::1");
    EXPECT_EQ(rivlet::ip::endpoint(v6, 631).to_string(), "[fe80::1]:631");
    // The family-only constructor gives the wildcard address of that family. A family other than
    // IPv4 or IPv6 gives empty text.
    EXPECT_EQ(rivlet::ip::endpoint(AF_INET6, 53).to_string(), "[::]:53");
    EXPECT_EQ(rivlet::ip::endpoint(AF_INET, 53).to_string(), "0.0.0.0:53");
    EXPECT_EQ(rivlet::ip::endpoint(AF_UNIX, 53).to_string(), "");

    sockaddr_storage buffer;
    rivlet::ip::endpoint e(loopback, 9631);
    // to_sockaddr returns the size it wrote, which is what a socket call needs as the address
    // length. It returns 0 for an invalid address, as two lines below show.
    ASSERT_EQ(e.to_sockaddr(buffer), sizeof(sockaddr_in));
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&buffer);
    EXPECT_EQ(ntohs(v4->sin_port), 9631);
    auto back = rivlet::ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&buffer));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equals(e));
    EXPECT_EQ(rivlet::ip::endpoint(v6, 1).to_sockaddr(buffer), sizeof(sockaddr_in6));
    EXPECT_EQ(rivlet::ip::endpoint(rivlet::make_ref<rivlet::ip::address>("x"), 1).to_sockaddr(buffer), 0u);

    sockaddr_storage unix_address{};
    unix_address.ss_family = AF_UNIX;
    // from_sockaddr returns nothing for a family that is not IP.
    EXPECT_FALSE(rivlet::ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_address)));
}

// This machine's links as the key sees them: a /64 of a LAN, a shorter prefix, and entries that hold no
// neighbour (an address handed out alone, and the whole Internet).
rivlet::ip::link_prefixes peer_key_test_links() {
    // The /128 and the /0 entries are there to prove that lookups skip them; treating either as a
    // link would make neighbours of addresses that are not.
    rivlet::ip::link_prefixes links;
    for (const auto& [text, length] : std::initializer_list<std::pair<const char*, unsigned>>{
             {"fd00:1:2:3::", 64}, {"2001:db8:100::", 56}, {"fd00:9::5", 128}, {"::", 0}}) {
        rivlet::ip::link_prefix prefix;
        prefix.bytes = rivlet::ip::address(text).bytes;
        prefix.length = length;
        links.push_back(prefix);
    }
    return links;
}

TEST(PeerKey, IPv4ByAddressNeighboursByAddressAndIPv6BeyondARouterByItsSlash64) {
    const struct {
        const char* address;
        const char* key;
    } rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        // Beyond a router: one host may use any address of its /64.
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"2001:db8:ffff:ffff:ffff::", "2001:db8:ffff:ffff::/64"},
        {"::1", "::/64"},
        {"::", "::/64"},
        // Only the mapped prefix stands for IPv4; the translated one (RFC 6052) is IPv6.
        {"64:ff9b::192.0.2.7", "64:ff9b::/64"},
        {"::192.0.2.7", "::/64"},
        // Link-local (fe80::/10) is always a neighbour; the old site-local block next to it is not.
        {"fe80::1", "fe80::1"},
        {"fe80::1:2:3:4", "fe80::1:2:3:4"},
        {"febf:ffff::1", "febf:ffff::1"},
        {"fec0::1", "fec0::/64"},
        // Inside a link's prefix, at either end of it, and just past it.
        {"fd00:1:2:3::5", "fd00:1:2:3::5"},
        {"fd00:1:2:3:ffff:ffff:ffff:ffff", "fd00:1:2:3:ffff:ffff:ffff:ffff"},
        {"fd00:1:2:3::", "fd00:1:2:3::"},
        {"fd00:1:2:4::5", "fd00:1:2:4::/64"},
        {"fd00:1:2:2:ffff::5", "fd00:1:2:2::/64"},
        {"2001:db8:100:ff::9", "2001:db8:100:ff::9"},
        {"2001:db8:101::9", "2001:db8:101::/64"},
        // A /128 of this machine's holds no neighbour: the rest of its /64 is beyond a router.
        {"fd00:9::5", "fd00:9::/64"},
        {"fd00:9::6", "fd00:9::/64"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
    };
    const rivlet::ip::link_prefixes links = peer_key_test_links();
    // Each row is checked through three forms, the bare address, an endpoint with a port and a
    // filled sockaddr, and all must give the same key. So the port never enters the key, and a
    // v4-mapped address is keyed as plain IPv4.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const auto address = rivlet::make_ref<rivlet::ip::address>(row.address);
        ASSERT_NE(address->family, rivlet::ip::address::invalid);
        // Worked example: 2001:db8:100:ff::9 shares its first 56 bits with 2001:db8:100::/56, so
        // it is a neighbour keyed by itself. 2001:db8:101::9 differs inside those bits and falls
        // back to its /64.
        EXPECT_EQ(rivlet::ip::peer_key(*address, links), row.key);
        const smart_ref_endpoint endpoint = rivlet::make_ref<rivlet::ip::endpoint>(address, 9631);
        EXPECT_EQ(rivlet::ip::peer_key(endpoint, links), row.key);
        sockaddr_storage buffer{};
        ASSERT_NE(endpoint->to_sockaddr(buffer), 0u);
        EXPECT_EQ(rivlet::ip::peer_key(reinterpret_cast<const sockaddr*>(&buffer), links), row.key);
    }

    // Without an IP address there is no key.
    sockaddr_storage unix_address{};
    unix_address.ss_family = AF_UNIX;
    // These calls pass no links, and each must still give an empty key when there is no IP
    // address: a unix socket, a null pointer, a host name, an empty endpoint reference or an
    // endpoint on an invalid address.
    EXPECT_EQ(rivlet::ip::peer_key(reinterpret_cast<const sockaddr*>(&unix_address)), "");
    EXPECT_EQ(rivlet::ip::peer_key(static_cast<const sockaddr*>(nullptr)), "");
    EXPECT_EQ(rivlet::ip::peer_key(rivlet::ip::address("printer.local")), "");
    EXPECT_EQ(rivlet::ip::peer_key(smart_ref_endpoint()), "");
    EXPECT_EQ(rivlet::ip::peer_key(smart_ref_endpoint(
                  rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("x"), 1))),
              "");
}

TEST(PeerKey, ANeighboursKeyCountsAmongItsSlash64AndNoOtherKeyDoes) {
    const struct {
        const char* key;
        const char* neighbourhood;
    } rows[] = {
        {"fd00:1:2:3::5", "fd00:1:2:3::/64"},
        {"fd00:1:2:3:ffff:ffff:ffff:ffff", "fd00:1:2:3::/64"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"2001:db8:1:2::/64", ""},
        {"192.0.2.7", ""},
        {"", ""},
        {"fd00:1:2:3::5/64", ""},
        {"not:an:address", ""},
    };
    // Only a single-address IPv6 key belongs to a neighbourhood, its /64. For example,
    // fe80::1:2:3:4 gives fe80::/64. /64 keys, IPv4 keys, empty text, an address with a prefix
    // length and text that is not an address all give empty.
    for (const auto& row : rows)
        EXPECT_EQ(rivlet::ip::neighbourhood(row.key), row.neighbourhood) << row.key;
}

// The prefixes this machine's interfaces have, read in a network namespace of the test's own beside the
// process's: a LAN's /64 and a shorter prefix are links; an address of its own (/128) is none, nor is
// IPv4 anything here.
TEST(PeerKey, TheLinksOfThisMachineAreThePrefixesOfItsInterfaces) {
    const tavrel_test::side_network side;
    // Without a namespace of the test's own, the commands below would change this machine's real
    // interfaces, so the test is skipped instead.
    if (!side.made())
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    rivlet::ip::link_prefixes links;
    int configured = -1;
    ASSERT_TRUE(side.run([&] {
        configured = std::system("ip link add pk0 type veth peer name pk1 && ip link set pk0 up && "
                                 "ip -6 addr add fd00:1:2:3::1/64 dev pk0 nodad && "
                                 "ip -6 addr add 2001:db8:100:7::1/56 dev pk0 nodad && "
                                 "ip -6 addr add fd00:9::5/128 dev pk0 nodad && "
                                 "ip addr add 192.0.2.1/24 dev pk0");
        // The prefixes are read inside the same run as the ip commands, so they describe the
        // namespace's veth and not the host's interfaces.
        links = rivlet::ip::read_link_prefixes();
    }));
    ASSERT_EQ(configured, 0);
    std::set<std::string> seen;
    for (const rivlet::ip::link_prefix& prefix : links) {
        // Prefixes are turned back into text so that the set can be checked by strings. The host
        // part is already zero, as the /56 entry prints as 2001:db8:100::/56.
        const auto address = rivlet::make_ref<rivlet::ip::address>(prefix.bytes, rivlet::ip::address::v6);
        seen.insert(address->to_string() + "/" + std::to_string(prefix.length));
    }
    // Whatever else the kernel adds (the link-local /64 of the veth pair), these are there and nothing
    // longer.
    EXPECT_EQ(seen.count("fd00:1:2:3::/64"), 1u);
    EXPECT_EQ(seen.count("2001:db8:100::/56"), 1u);
    EXPECT_EQ(seen.count("fd00:9::5/128"), 0u);
    EXPECT_EQ(seen.count("::1/128"), 0u);
    for (const rivlet::ip::link_prefix& prefix : links)
        EXPECT_LT(prefix.length, 128u);
    EXPECT_EQ(rivlet::ip::peer_key(rivlet::ip::address("fd00:1:2:3::77"), links), "fd00:1:2:3::77");
    EXPECT_EQ(rivlet::ip::peer_key(rivlet::ip::address("2001:db8:100:ff::9"), links), "2001:db8:100:ff::9");
    // fd00:9::6 sits next to this machine's own /128, but that /128 is no link, so the address is
    // keyed by its /64 as if it were beyond a router.
    EXPECT_EQ(rivlet::ip::peer_key(rivlet::ip::address("fd00:9::6"), links), "fd00:9::/64");
    EXPECT_EQ(rivlet::ip::peer_key(rivlet::ip::address("2001:db8:1:2::1"), links), "2001:db8:1:2::/64");
}

TEST(IpEndpoint, EqualityNeedsAddressAndPort) {
    auto a = rivlet::make_ref<rivlet::ip::address>("10.0.0.5");
    rivlet::ip::endpoint first(a, 631);
    EXPECT_TRUE(first.equals(rivlet::ip::endpoint(rivlet::make_ref<rivlet::ip::address>("10.0.0.5"), 631)));
    EXPECT_FALSE(first.equals(rivlet::ip::endpoint(a, 632)));
    // An endpoint never equals a bare address, just as the reverse holds in the address test
    // above.
    EXPECT_FALSE(first.equals(*a));
}

TEST(IpEndpoint, JsonForm) {
    // as_json must write the same text it read, keys in the same order, so the JSON form
    // round-trips.
    auto source = rivlet::json::value::parse(R"({"address":"10.0.0.5","port":631})").value();
    rivlet::ip::endpoint read(*source);
    EXPECT_TRUE(read.equals(rivlet::ip::endpoint(rivlet::make_ref<rivlet::ip::address>("10.0.0.5"), 631)));
    EXPECT_EQ(read.as_json()->to_string(), R"({"address":"10.0.0.5","port":631})");

    const struct {
        const char* json;
        const char* address;
        int port;
    } cases[] = {
        {R"({"address":"10.0.0.5","port":631.0})", "10.0.0.5", 0},
        {R"({"address":"::1","port":70000})", "::1", 70000 & 0xFFFF},
        {R"({"port":1})", "", 1},
        {R"({"address":5,"port":"1"})", "", 0},
    };
    for (const auto& c : cases) {
        auto json = rivlet::json::value::parse(c.json).value();
        rivlet::ip::endpoint e(*json);
        EXPECT_EQ(e.address->to_string(), c.address) << c.json;
        EXPECT_EQ(e.port, c.port) << c.json;
    }
}

// Resolution in a child process with its own network and mount namespaces, where only our hosts file
// answers: nothing leaves the machine and the answers do not depend on it.
bool isolate_resolver(const tavrel_test::temp_folder& folder) {
    // unshare with CLONE_NEWNS and CLONE_NEWNET affects only the calling process. Making /
    // recursively private keeps the bind mounts below from spreading back to the host's mounts.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::ofstream(folder / "nsswitch.conf") << "hosts: files\n";
    // localhost twice: the same socket address is reported once.
    std::ofstream(folder / "hosts") << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 localhost\n";
    // With "multi on", the hosts file may give a name more than one address, so localhost answers
    // with both its IPv4 and IPv6 lines.
    std::ofstream(folder / "host.conf") << "multi on\n";
    for (const char* name : {"nsswitch.conf", "hosts", "host.conf"}) {
        const std::string target = std::string("/etc/") + name;
        // A bind mount needs an existing target, so an absent /etc file is created empty first.
        if (::access(target.c_str(), F_OK) != 0)
            std::ofstream(target).close();
        if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

struct resolution {
    int calls = 0;
    // The status starts at a value no completion reports, so a completion that never ran cannot
    // pass for a success.
    rivlet::status status = -12345;
    std::vector<std::string> addresses;
    bool on_loop_thread = false;
    bool after_resolve_returned = false;
};

// Resolves each name and runs the loop until every completion has run.
std::vector<resolution> resolve_all(const std::vector<std::string>& names) {
    auto loop = rivlet::runloop::instance();
    const std::uint32_t loop_thread = winapi::current_thread_id();
    std::vector<resolution> results(names.size());
    std::size_t pending = names.size();
    std::vector<bool> returned(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The lambda captures results, pending and returned by reference, so this function must
        // keep running the loop until every completion has run.
        rivlet::ip::address::resolve(names[i],
                                     [&, i](rivlet::status status, const rivlet::ip::address::list& list) {
                                         resolution& r = results[i];
                                         ++r.calls;
                                         r.status = status;
                                         for (const auto& a : list)
                                             r.addresses.push_back(a->to_string());
                                         r.on_loop_thread = winapi::current_thread_id() == loop_thread;
                                         // returned[i] becomes true only after resolve comes back.
                                         // A completion that sees true therefore ran later, not
                                         // inside the resolve call.
                                         r.after_resolve_returned = returned[i];
                                         if (--pending == 0)
                                             loop->stop();
                                     });
        returned[i] = true;
    }
    loop->run(rivlet::runloop::until_stopped);
    // Completions that came late would run here and be counted.
    loop->dispatch([&] { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    return results;
}

int check_resolution() {
    tavrel_test::temp_folder folder;
    if (!isolate_resolver(folder))
        return 2;
    // Literals are answered without a resolver thread, yet the same way: once, later, on the loop.
    const auto results = resolve_all({"localhost", "192.168.1.20", "no-such-host.example", "2001:db8::7"});
    for (const resolution& r : results)
        if (r.calls != 1 || !r.on_loop_thread || !r.after_resolve_returned)
            return 3;
    // In the order the system sorts them, each once.
    std::vector<std::string> local = results[0].addresses;
    // The addresses are sorted before comparing, so the test does not depend on the order the
    // system gives them in.
    std::sort(local.begin(), local.end());
    if (results[0].status != 0 || local != std::vector<std::string>{"127.0.0.1", "::1"})
        return 4;
    if (results[1].status != 0 || results[1].addresses != std::vector<std::string>{"192.168.1.20"})
        return 5;
    // An unknown name fails with the WSAHOST_NOT_FOUND status and no addresses, rather than with
    // an empty success.
    if (results[2].status != static_cast<rivlet::status>(winapi::WSAHOST_NOT_FOUND) ||
        !results[2].addresses.empty())
        return 6;
    if (results[3].status != 0 || results[3].addresses != std::vector<std::string>{"2001:db8::7"})
        return 8;

    // More names than workers: every one is answered, once.
    std::vector<std::string> many;
    // Four names per worker, half localhost and half unknown, force queuing behind busy workers.
    // Every completion must still run exactly once.
    for (int i = 0; i < 4 * rivlet::ip::address::max_resolver_threads; ++i)
        many.push_back(i % 2 == 0 ? "localhost" : "no-such-host-" + std::to_string(i));
    for (const resolution& r : resolve_all(many))
        if (r.calls != 1)
            return 7;
    return 0;
}

TEST(IpAddressDeathTest, ResolvesOnWorkersAndAnswersOnTheLoop) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for its own namespaces";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // check_resolution's result becomes the child's exit code. Any code other than 0, including 2
    // when isolation fails, fails the test.
    EXPECT_EXIT(std::exit(check_resolution()), ::testing::ExitedWithCode(0), "");
}

// A name server on 127.0.0.1:53 of an isolated namespace that holds every query until told to answer:
// the number of resolver sockets waiting on it at once is the number of lookups running at once.
int check_bounded_workers() {
    tavrel_test::temp_folder folder;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 2;
    if (std::system("ip link set lo up") != 0)
        return 2;
    std::ofstream(folder / "nsswitch.conf") << "hosts: dns\n";
    // A 30-second timeout with a single attempt keeps a held query from being retried or abandoned
    // while the server waits. That keeps one open socket per running lookup.
    std::ofstream(folder / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    for (const char* name : {"nsswitch.conf", "resolv.conf"}) {
        const std::string target = std::string("/etc/") + name;
        if (::access(target.c_str(), F_OK) != 0)
            std::ofstream(target).close();
        if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 2;
    }
    const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 2;
    // The 300 ms receive timeout makes recvfrom fail when no query arrives for that long. The loop
    // treats that as the quiet moment to count and answer.
    timeval slice{0, 300000};
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);

    std::atomic<bool> done{false};
    std::atomic<int> most_waiting{0};
    std::thread name_server([&] {
        struct query {
            sockaddr_in from;
            std::string bytes;
        };
        std::vector<query> held;
        while (!done) {
            unsigned char buffer[512];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = ::recvfrom(server, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_length);
            // Only datagrams longer than the 12-byte DNS header are kept. A timeout's -1 or a
            // short packet falls through to the answering step.
            if (got > 12) {
                held.push_back(
                    query{from, std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(got))});
                continue;
            }
            // Quiet for a while: every running lookup has asked. Count them, then answer all.
            std::set<int> ports;
            for (const query& q : held)
                ports.insert(q.from.sin_port);
            most_waiting = std::max<int>(most_waiting, static_cast<int>(ports.size()));
            for (query& q : held) {
                std::size_t end = 12;
                // The loop walks the question name's length-prefixed labels to its zero byte.
                // Adding 5 covers that byte and the four bytes of type and class, so the reply
                // echoes the question exactly.
                while (end < q.bytes.size() && q.bytes[end] != 0)
                    end += 1 + static_cast<unsigned char>(q.bytes[end]);
                std::string reply = q.bytes.substr(0, std::min(end + 5, q.bytes.size()));
                // Setting the top bit of byte 2 marks the message as a response. Zeroing bytes 6
                // to 11 sets the answer, authority and additional counts to none.
                reply[2] = static_cast<char>(reply[2] | 0x80);
                reply[3] = static_cast<char>(0x83); // recursion available, no such name
                for (int i = 6; i < 12; ++i)
                    reply[i] = 0;
                ::sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&q.from),
                         sizeof q.from);
            }
            held.clear();
        }
    });

    std::vector<std::string> names;
    // Three names per worker are more than the workers can take at once, so the most seen waiting
    // together shows the bound.
    for (int i = 0; i < 3 * rivlet::ip::address::max_resolver_threads; ++i)
        names.push_back("host" + std::to_string(i) + ".test");
    bool all_once = true;
    for (const resolution& r : resolve_all(names))
        all_once = all_once && r.calls == 1 && r.status != 0;
    done = true;
    name_server.join();
    if (!all_once)
        return 3;
    // A count of 0 would mean no lookup ever reached the server, which would prove nothing about
    // the bound.
    if (most_waiting > rivlet::ip::address::max_resolver_threads || most_waiting == 0) {
        std::fprintf(stderr, "at most %d lookups at once\n", most_waiting.load());
        return 4;
    }
    return 0;
}

TEST(IpAddressDeathTest, LookupsRunOnABoundedNumberOfWorkers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for its own namespaces";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Exit code 2 means the namespace or server setup failed, 3 that some name was not answered
    // once with a failure, and 4 that more lookups ran at once than there are workers.
    EXPECT_EXIT(std::exit(check_bounded_workers()), ::testing::ExitedWithCode(0), "");
}

} // namespace
