// The peers' home: the key and neighbourhood of an address by its link, what peers hold of a shared
// bound and who gives way when it is full, the connections counted per peer, per link and in all, and
// the costs of work that order the turns, which cost the same however many peers there are.
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVPeers.h"

#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using rivlet::peers::holdings;

TEST(PeerHoldings, CountsEachKeyAndForgetsThoseHoldingNothing) {
    holdings held(10);
    held.take("a", 3);
    held.take("b");
    held.take("a");
    EXPECT_EQ(held.of("a"), 4u);
    EXPECT_EQ(held.of("b"), 1u);
    EXPECT_EQ(held.of("c"), 0u);
    EXPECT_EQ(held.in_all(), 5u);
    EXPECT_EQ(held.holders(), 2u);
    EXPECT_EQ(held.holding_most(), "a");
    EXPECT_EQ(held.most(), 4u);

    held.give_back("a", 2);
    EXPECT_EQ(held.holding_most(), "a");
    held.give_back("a", 5); // more than it holds: gives back what it has
    EXPECT_EQ(held.of("a"), 0u);
    EXPECT_EQ(held.holders(), 1u);
    EXPECT_EQ(held.holding_most(), "b");
    held.give_back("b");
    held.give_back("nobody");
    EXPECT_EQ(held.in_all(), 0u);
    EXPECT_EQ(held.holders(), 0u);
    EXPECT_EQ(held.holding_most(), "");
    EXPECT_EQ(held.most(), 0u);
}

TEST(PeerHoldings, ShareIsTheBoundAmongTheHoldersTheAskerCounted) {
    holdings held(12);
    EXPECT_EQ(held.share_of("a"), 12u);
    held.take("a", 2);
    EXPECT_EQ(held.share_of("a"), 12u);
    EXPECT_EQ(held.share_of("b"), 6u);
    held.take("b");
    held.take("c");
    EXPECT_EQ(held.share_of("a"), 4u);
    EXPECT_EQ(held.share_of("d"), 3u);
    holdings tiny(2);
    tiny.take("a");
    tiny.take("b");
    EXPECT_EQ(tiny.share_of("c"), 1u);
}

// A bound whose holders can give way: a newcomer under its share makes the one holding most give
// way, the one holding most is itself refused, and two equal keys never free each other's.
TEST(PeerHoldings, WhenFullTheKeyHoldingMostGivesWay) {
    holdings held(8);
    held.take("flood", 7);
    EXPECT_EQ(held.who_gives_way("flood"), holdings::way::room);
    held.take("flood");
    EXPECT_EQ(held.who_gives_way("flood"), holdings::way::asker);
    EXPECT_EQ(held.who_gives_way("phone"), holdings::way::other);
    EXPECT_EQ(held.holding_most(), "flood");

    // The caller frees one of the flood's, then the phone takes it; and so on while the phone
    // stays under its share.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(held.who_gives_way("phone"), holdings::way::other);
        held.give_back(held.holding_most());
        held.take("phone");
    }
    EXPECT_EQ(held.of("flood"), 5u);
    EXPECT_EQ(held.of("phone"), 3u);
    // 4 each is the share: the phone's fifth would pass it.
    held.give_back("flood");
    held.take("phone");
    EXPECT_EQ(held.who_gives_way("phone"), holdings::way::asker);

    holdings even(4);
    even.take("a", 2);
    even.take("b", 2);
    EXPECT_EQ(even.who_gives_way("a"), holdings::way::asker);
    EXPECT_EQ(even.who_gives_way("b"), holdings::way::asker);
    EXPECT_EQ(even.who_gives_way("c"), holdings::way::other);
    // An amount larger than the asker's share is refused, however the others stand.
    EXPECT_EQ(even.who_gives_way("c", 3), holdings::way::asker);
    EXPECT_FALSE(even.within_share("c", 3));

    // Every holder at a share of one: a newcomer is refused though within its share, which tells it
    // from a holder asking past its own.
    holdings ones(3);
    for (const char* key : {"a", "b", "c"})
        ones.take(key);
    EXPECT_EQ(ones.who_gives_way("d"), holdings::way::asker);
    EXPECT_TRUE(ones.within_share("d"));
    EXPECT_EQ(ones.who_gives_way("a"), holdings::way::asker);
    EXPECT_FALSE(ones.within_share("a"));
}

// A bound whose holders cannot give back at once: part of it is kept for keys asking an ordinary
// amount, the rest is divided among the holders and one newcomer, a newcomer's large ask included.
// Bound 100, ordinary 4, kept 20: larger holdings share 80.
TEST(PeerHoldings, MayTakeKeepsTheOrdinaryAsksOfNewcomersFree) {
    struct held_before {
        const char* key;
        std::size_t amount;
    };
    struct row {
        const char* name;
        std::vector<held_before> before;
        const char* key;
        std::size_t amount;
        bool allowed;
    };
    // Ten holders at 8, the most larger holdings may take together.
    std::vector<held_before> ten_at_their_share;
    static const char* const ten[] = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"};
    for (const char* key : ten)
        ten_at_their_share.push_back({key, 8});
    std::vector<held_before> full = ten_at_their_share;
    for (const char* key : {"s0", "s1", "s2", "s3", "s4"})
        full.push_back({key, 4});
    const row rows[] = {
        {"a first large ask takes the rest's half", {}, "a", 40, true},
        {"a first large ask past the rest's half", {}, "a", 41, false},
        {"a newcomer's ordinary ask beside holders filling the rest", ten_at_their_share, "n", 4, true},
        {"a newcomer's ask past ordinary beside holders filling the rest", ten_at_their_share, "n", 5, false},
        {"a holder's ask past ordinary when the rest is full", ten_at_their_share, "h0", 1, false},
        {"a holder of an ordinary amount stays within it",
         {{"s", 3}, {"big", 40}, {"big2", 37}},
         "s",
         1,
         true},
        {"a holder of an ordinary amount passing it", {{"s", 3}, {"big", 40}, {"big2", 37}}, "s", 2, false},
        {"the bound itself is full", full, "n", 1, false},
        {"a holder past its share among three", {{"a", 40}, {"b", 20}}, "a", 1, false},
        {"a holder up to its share among three", {{"a", 40}, {"b", 20}}, "b", 6, true},
        {"a holder just past its share among three", {{"a", 40}, {"b", 20}}, "b", 7, false},
        {"a newcomer's large ask within its share among four", {{"a", 40}, {"b", 20}}, "c", 20, true},
        {"a newcomer's large ask past its share among four", {{"a", 40}, {"b", 20}}, "c", 21, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        holdings held(100);
        held.keep_for_ordinary_asks(4, 20);
        for (const held_before& h : r.before)
            held.take(h.key, h.amount);
        EXPECT_EQ(held.may_take(r.key, r.amount), r.allowed);
    }

    // Nothing kept: a newcomer's large ask is held to its share all the same.
    holdings plain(100);
    EXPECT_FALSE(plain.may_take("a", 51));
    EXPECT_TRUE(plain.may_take("a", 50));
    plain.take("a", 50);
    EXPECT_FALSE(plain.may_take("b", 34));
    EXPECT_TRUE(plain.may_take("b", 33));
}

// Sixteen keys asking the most one request may carry, again and again, as the text pool meets them:
// whatever they hold, a newcomer's small and ordinary asks are taken.
TEST(PeerHoldings, ManyKeysAskingLargeAmountsLeaveANewcomersOrdinaryAsk) {
    constexpr std::size_t most_per_ask = 4096;
    holdings pool(4 * most_per_ask);
    pool.keep_for_ordinary_asks(128, pool.bound() / 8);
    for (int round = 0; round < 8; ++round)
        for (int key = 0; key < 16; ++key) {
            const std::string asker = "attacker " + std::to_string(key);
            if (pool.may_take(asker, most_per_ask))
                pool.take(asker, most_per_ask);
            if (pool.may_take(asker, 100))
                pool.take(asker, 100);
        }
    EXPECT_GT(pool.in_all(), 0u);
    EXPECT_TRUE(pool.may_take("victim", 6));
    EXPECT_TRUE(pool.may_take("victim", 128));
    pool.take("victim", 6);
    EXPECT_TRUE(pool.may_take("victim", 122));
    EXPECT_LE(pool.in_all(), pool.bound() - pool.bound() / 8 + 16 * 100);
}

// Many keys: the one holding most is found without a walk, and each step leaves the order right.
TEST(PeerHoldings, TheOrderHoldsAcrossManyKeys) {
    holdings held(1000000);
    for (int i = 0; i < 20000; ++i)
        held.take("peer " + std::to_string(i), 1 + static_cast<std::size_t>(i % 7));
    held.take("peer 12345", 100);
    EXPECT_EQ(held.holding_most(), "peer 12345");
    held.give_back("peer 12345", 100);
    EXPECT_EQ(held.most(), 7u);
    for (int i = 0; i < 20000; ++i)
        held.give_back("peer " + std::to_string(i), 1000);
    EXPECT_EQ(held.in_all(), 0u);
    EXPECT_EQ(held.holders(), 0u);
}

// Keys.

sockaddr_in6 v6_peer(const char* text, std::uint32_t scope) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(9631);
    address.sin6_scope_id = scope;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    return address;
}

// A link-local address names its link: the same address on two interfaces is two devices, and their
// neighbourhoods are two links. Any other address keeps its key whatever scope it came with.
TEST(PeerKeys, ALinkLocalAddressCountsOnItsOwnLink) {
    rivlet::ip::link_prefixes links(1);
    links[0].bytes = rivlet::ip::address("fd00:1:2:3::").bytes;
    links[0].length = 64;
    const struct {
        const char* address;
        std::uint32_t scope;
        const char* key;
        const char* neighbourhood;
    } rows[] = {
        {"fe80::1", 3, "fe80::1%3", "fe80::%3/64"},
        {"fe80::1", 4, "fe80::1%4", "fe80::%4/64"},
        {"fe80::1:2:3:4", 3, "fe80::1:2:3:4%3", "fe80::%3/64"},
        {"febf:ffff::1", 7, "febf:ffff::1%7", "febf:ffff::%7/64"},
        // No scope: a link-local address of no particular link.
        {"fe80::1", 0, "fe80::1", "fe80::/64"},
        // A prefix of a link is that link's; one beyond a router is counted by its /64.
        {"fd00:1:2:3::5", 3, "fd00:1:2:3::5", "fd00:1:2:3::/64"},
        {"2001:db8:1:2::1", 3, "2001:db8:1:2::/64", ""},
        {"::ffff:192.0.2.7", 3, "192.0.2.7", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.address) + " scope " + std::to_string(row.scope));
        const sockaddr_in6 address = v6_peer(row.address, row.scope);
        const auto* remote = reinterpret_cast<const sockaddr*>(&address);
        EXPECT_EQ(rivlet::peers::key_of(remote, links), row.key);
        EXPECT_EQ(rivlet::peers::neighbourhood_of(row.key), row.neighbourhood);
        // The endpoint of an accepted connection keeps the scope, for every door that keys by it.
        const auto peer = rivlet::ip::endpoint::from_sockaddr(remote);
        ASSERT_TRUE(peer);
        EXPECT_EQ(rivlet::ip::peer_key(peer, links), row.key);
    }
    const sockaddr_in6 scoped = v6_peer("fe80::1", 3);
    EXPECT_EQ(rivlet::ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&scoped))->to_string(),
              "[fe80::1%3]:9631");
    for (const char* key : {"fe80::1%", "fe80::1%x", "fe80::1%0", "fe80::1%99999999999", "fd00::5%3",
                            "fe80::%3/64", "fe80::1%3%4"})
        EXPECT_EQ(rivlet::peers::neighbourhood_of(key), "") << key;
}

// Connections.

using rivlet::peers::connection_place;
using rivlet::peers::connections;

// Places of a test, each saying when it gave way.
struct test_places {
    std::vector<std::unique_ptr<connection_place>> made;
    std::vector<std::string> gave_way;

    connection_place& add(const std::string& name) {
        made.push_back(std::make_unique<connection_place>());
        made.back()->on_give_way([this, name] { gave_way.push_back(name); });
        names.push_back(name);
        return *made.back();
    }
    connection_place& named(const std::string& name) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return *made[i];
        ADD_FAILURE() << name;
        return *made.front();
    }
    std::vector<std::string> names;
};

connections::bounds small_bounds(int per_peer, int own_programs, int per_neighbourhood, int in_all) {
    connections::bounds small;
    small.per_peer = per_peer;
    small.own_programs = own_programs;
    small.per_neighbourhood = per_neighbourhood;
    small.in_all = in_all;
    return small;
}

// A link's bound is a share: a device of the link that holds none comes in, and the address holding
// most gives way by its connection idle longest, then by its oldest working one; past its share, the
// newcomer is refused. Another link is not touched.
TEST(PeerConnections, WhenALinkIsFullTheAddressHoldingMostGivesWayIdleFirst) {
    connections counts(small_bounds(4, 8, 7, 100));
    test_places places;
    const std::string link = "fe80::%3/64";
    struct step {
        const char* name;
        const char* key;
        const char* link;
        connections::verdict outcome;
        const char* gave_way; // empty: none
    };
    const step steps[] = {
        {"a1-0", "fe80::a1%3", "fe80::%3/64", connections::verdict::admitted, ""},
        {"a1-1", "fe80::a1%3", "fe80::%3/64", connections::verdict::admitted, ""},
        {"a1-2", "fe80::a1%3", "fe80::%3/64", connections::verdict::admitted, ""},
        {"a1-3", "fe80::a1%3", "fe80::%3/64", connections::verdict::admitted, ""},
        {"a1-4", "fe80::a1%3", "fe80::%3/64", connections::verdict::peer_full, ""},
        {"a2-0", "fe80::a2%3", "fe80::%3/64", connections::verdict::admitted, ""},
        {"a2-1", "fe80::a2%3", "fe80::%3/64", connections::verdict::admitted, ""},
        {"a2-2", "fe80::a2%3", "fe80::%3/64", connections::verdict::admitted, ""},
        // The link holds 7: a newcomer makes a1 (4) give way by its idle connection, a1-1.
        {"b-0", "fe80::b%3", "fe80::%3/64", connections::verdict::admitted, "a1-1"},
        // a1 and a2 hold 3 each, the share is 2: a1's oldest working one goes (none of its is idle).
        {"b-1", "fe80::b%3", "fe80::%3/64", connections::verdict::admitted, "*"},
        // Past the newcomer's share of the full link.
        {"b-2", "fe80::b%3", "fe80::%3/64", connections::verdict::neighbourhood_full, ""},
        // The same addresses on another link are other devices.
        {"other-link", "fe80::a1%4", "fe80::%4/64", connections::verdict::admitted, ""},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        const std::size_t before = places.gave_way.size();
        connection_place& place = places.add(s.name);
        EXPECT_EQ(counts.admit(place, s.key, s.link, false).outcome, s.outcome);
        EXPECT_EQ(place.counted(), s.outcome == connections::verdict::admitted);
        if (std::string(s.gave_way).empty()) {
            EXPECT_EQ(places.gave_way.size(), before);
        } else {
            ASSERT_EQ(places.gave_way.size(), before + 1);
            if (std::string(s.gave_way) != "*") {
                EXPECT_EQ(places.gave_way.back(), s.gave_way);
            }
        }
        // a1's connections work but one, which went idle after the others began.
        if (std::string(s.name) == "a1-3") {
            for (const char* busy : {"a1-0", "a1-1", "a1-2", "a1-3"})
                places.named(busy).set_idle(false);
            places.named("a1-1").set_idle(true);
        }
    }
    // The second to give way was of the address holding most then, by its oldest working connection.
    ASSERT_EQ(places.gave_way.size(), 2u);
    EXPECT_TRUE(places.gave_way[1] == "a1-0" || places.gave_way[1] == "a2-0") << places.gave_way[1];
    EXPECT_EQ(counts.open_in_neighbourhood(link), 7);
    EXPECT_EQ(counts.open_of("fe80::b%3"), 2);
    EXPECT_EQ(counts.open_in_neighbourhood("fe80::%4/64"), 1);
    EXPECT_EQ(counts.given_way(), 2u);
    EXPECT_FALSE(places.named("a1-1").counted());

    // A place that goes gives its share back; the peer's refusal is told again once it held none.
    for (const char* name : {"a1-2", "a1-3"})
        places.named(name).leave();
    EXPECT_EQ(counts.open_in_neighbourhood(link), 5);
    connection_place& again = places.add("a1-again");
    const connections::admission admitted = counts.admit(again, "fe80::a1%3", link, false);
    EXPECT_EQ(admitted.outcome, connections::verdict::admitted);
    places.made.clear();
    EXPECT_EQ(counts.open_in_neighbourhood(link), 0);
    EXPECT_EQ(counts.in_all(), 0u);
}

// All peers together: the peer holding most gives way for one under its share; this machine's own
// programs have a bound of their own, count nothing towards it and never give way; a peer that
// keeps trying past its own bound is told once.
TEST(PeerConnections, AllPeersShareTheirBoundAndOwnProgramsStandApart) {
    connections counts(small_bounds(4, 6, 512, 6));
    test_places places;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(counts.admit(places.add("x" + std::to_string(i)), "192.0.2.1", "", false).outcome,
                  connections::verdict::admitted);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(counts.admit(places.add("y" + std::to_string(i)), "192.0.2.2", "", false).outcome,
                  connections::verdict::admitted);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(counts.admit(places.add("own" + std::to_string(i)), "127.0.0.1", "", true).outcome,
                  connections::verdict::admitted);
    EXPECT_EQ(counts.in_all(), 6u);
    EXPECT_TRUE(places.gave_way.empty());

    // x holds most: its idle one longest goes.
    ASSERT_EQ(counts.admit(places.add("z0"), "192.0.2.3", "", false).outcome, connections::verdict::admitted);
    ASSERT_EQ(places.gave_way, std::vector<std::string>{"x0"});
    // x 3, y 2, z 1: the share is 2, so z's second makes x give way again; its third is refused.
    ASSERT_EQ(counts.admit(places.add("z1"), "192.0.2.3", "", false).outcome, connections::verdict::admitted);
    EXPECT_EQ(places.gave_way.back(), "x1");
    const connections::admission refused = counts.admit(places.add("z2"), "192.0.2.3", "", false);
    EXPECT_EQ(refused.outcome, connections::verdict::all_full);
    EXPECT_EQ(refused.open, 6);
    EXPECT_EQ(places.gave_way.size(), 2u);

    // Own programs: past their own bound refused, told once while they keep trying.
    const connections::admission first = counts.admit(places.add("own6"), "127.0.0.1", "", true);
    EXPECT_EQ(first.outcome, connections::verdict::peer_full);
    EXPECT_TRUE(first.first_refusal);
    EXPECT_FALSE(counts.admit(places.add("own7"), "127.0.0.1", "", true).first_refusal);
    EXPECT_EQ(counts.open_of("127.0.0.1"), 6);
    places.made.clear();
    EXPECT_EQ(counts.open_of("127.0.0.1"), 0);
    EXPECT_EQ(counts.in_all(), 0u);
}

// With every holder of a full bound at its share, a newcomer takes the place of the connection of that
// bound idle longest (in the order they went idle, working ones never); with none idle it is refused,
// and one past its share is refused whatever is idle.
struct admit_step {
    const char* name;
    const char* key;
    const char* link;
    bool own;
    connections::verdict outcome;
    const char* gave_way; // empty: none
    // Then these go to work, then these go idle, in turn.
    std::vector<std::string> busy;
    std::vector<std::string> idle;
};

struct admit_case {
    const char* name;
    connections::bounds limits;
    std::vector<admit_step> steps;
    // What stays open at the end, in the neighbourhood "fe80::%3/64" and in all.
    int open_in_link;
    std::size_t open_in_all;
};

TEST(PeerConnections, WithEveryHolderAtItsShareTheConnectionIdleLongestGivesWay) {
    using v = connections::verdict;
    const char* const link = "fe80::%3/64";
    const admit_case cases[] = {
        {"a link's neighbours at one each",
         small_bounds(4, 8, 3, 100),
         {
             // Idle before all of them, on another link: never given way for this one.
             {"x", "fe80::a%4", "fe80::%4/64", false, v::admitted, "", {}, {}},
             {"a", "fe80::a%3", link, false, v::admitted, "", {"a"}, {}},
             {"b", "fe80::b%3", link, false, v::admitted, "", {}, {}},
             // b goes to work and idle again: c has been idle longer.
             {"c", "fe80::c%3", link, false, v::admitted, "", {"b"}, {"b"}},
             {"d", "fe80::d%3", link, false, v::admitted, "c", {}, {}},
             {"e", "fe80::e%3", link, false, v::admitted, "b", {}, {}},
             // Past its share of the full link, though d is idle.
             {"e-1", "fe80::e%3", link, false, v::neighbourhood_full, "", {"d", "e"}, {}},
             // None of the link idle: refused, the other link untouched.
             {"f", "fe80::f%3", link, false, v::neighbourhood_full, "", {}, {}},
             {"y", "fe80::b%4", "fe80::%4/64", false, v::admitted, "", {}, {}},
         },
         3,
         5},
        {"all peers at one each",
         small_bounds(4, 4, 512, 3),
         {
             // This machine's own programs count apart and never give way.
             {"own", "127.0.0.1", "", true, v::admitted, "", {}, {}},
             {"p1", "192.0.2.1", "", false, v::admitted, "", {"p1"}, {}},
             {"p2", "2001:db8:1:2::/64", "", false, v::admitted, "", {}, {}},
             {"p3", "192.0.2.3", "", false, v::admitted, "", {}, {}},
             {"p4", "192.0.2.4", "", false, v::admitted, "p2", {"p3"}, {}},
             {"p4-1", "192.0.2.4", "", false, v::all_full, "", {"p4"}, {}},
             {"p5", "192.0.2.5", "", false, v::all_full, "", {}, {}},
             {"own-1", "127.0.0.1", "", true, v::admitted, "", {}, {}},
         },
         0,
         3},
        {"a full link in all full: one gives way for both",
         small_bounds(4, 4, 2, 3),
         {
             {"p1", "192.0.2.1", "", false, v::admitted, "", {}, {}},
             {"a", "fe80::a%3", link, false, v::admitted, "", {}, {}},
             {"b", "fe80::b%3", link, false, v::admitted, "", {}, {}},
             // The link's idle longest makes room in all too; p1, idle longer, stays.
             {"c", "fe80::c%3", link, false, v::admitted, "a", {"b", "c"}, {}},
             // The link has none idle: refused though p1 is.
             {"d", "fe80::d%3", link, false, v::neighbourhood_full, "", {}, {}},
             // A peer beyond the link finds p1 idle longest in all.
             {"p2", "192.0.2.2", "", false, v::admitted, "p1", {}, {}},
         },
         2,
         3},
    };
    for (const admit_case& c : cases) {
        SCOPED_TRACE(c.name);
        connections counts(c.limits);
        test_places places;
        for (const admit_step& s : c.steps) {
            SCOPED_TRACE(s.name);
            const std::size_t before = places.gave_way.size();
            connection_place& place = places.add(s.name);
            EXPECT_EQ(counts.admit(place, s.key, s.link, s.own).outcome, s.outcome);
            EXPECT_EQ(place.counted(), s.outcome == v::admitted);
            if (std::string(s.gave_way).empty()) {
                EXPECT_EQ(places.gave_way.size(), before);
            } else {
                ASSERT_EQ(places.gave_way.size(), before + 1);
                EXPECT_EQ(places.gave_way.back(), s.gave_way);
                EXPECT_FALSE(places.named(s.gave_way).counted());
            }
            for (const std::string& name : s.busy)
                places.named(name).set_idle(false);
            for (const std::string& name : s.idle)
                places.named(name).set_idle(true);
        }
        EXPECT_EQ(counts.open_in_neighbourhood(link), c.open_in_link);
        EXPECT_EQ(counts.in_all(), c.open_in_all);
        places.made.clear();
        EXPECT_EQ(counts.in_all(), 0u);
        EXPECT_EQ(counts.open_in_neighbourhood(link), 0);
    }
}

// Turns.

using rivlet::peers::turn_waiter;
using rivlet::peers::turns;

// A clock the test moves.
struct test_clock {
    std::shared_ptr<std::int64_t> now_us = std::make_shared<std::int64_t>(1000000000);
    turns::clock_function function() const {
        return [now = now_us] { return *now; };
    }
    void advance_seconds(double seconds) const { *now_us += static_cast<std::int64_t>(seconds * 1e6); }
};

// Waiters of a test that write down whose turn came.
struct turn_log {
    std::vector<std::string> order;
    std::vector<std::unique_ptr<turn_waiter>> waiters;
    turn_waiter& add(turns& line, const std::string& name) {
        waiters.push_back(std::make_unique<turn_waiter>([this, name] { order.push_back(name); }, line));
        return *waiters.back();
    }
};

TEST(PeerTurns, ACostHalvesEverySecondAndOrdersThePeersTheSameAtAnyTime) {
    const test_clock clock;
    turns costs(clock.function());
    costs.charge("a", 1000);
    EXPECT_NEAR(costs.cost_of("a"), 1000, 1e-6);
    clock.advance_seconds(1);
    EXPECT_NEAR(costs.cost_of("a"), 500, 1e-6);
    costs.charge("b", 300);
    costs.charge("a", 100);
    EXPECT_NEAR(costs.cost_of("a"), 600, 1e-6);
    clock.advance_seconds(2);
    EXPECT_NEAR(costs.cost_of("a"), 150, 1e-6);
    EXPECT_NEAR(costs.cost_of("b"), 75, 1e-6);
    EXPECT_EQ(costs.cost_of("never"), 0);

    // Waiting long after, the cheaper peer still goes first; charging a waiting peer moves it.
    clock.advance_seconds(7);
    turn_log log;
    log.add(costs, "a").wait("a");
    log.add(costs, "b").wait("b");
    costs.give_turns();
    EXPECT_EQ(log.order, (std::vector<std::string>{"b", "a"}));
    log.order.clear();
    log.waiters[0]->wait("a");
    log.waiters[1]->wait("b");
    costs.charge("b", 5000);
    costs.give_turns();
    EXPECT_EQ(log.order, (std::vector<std::string>{"a", "b"}));
}

// The crowd: a peer not seen working counts as an average piece of work of late, so that it goes before
// the peers that keep the loop busy and after those that ask little; peers of one cost go in the order
// they began to wait, each peer's waiters in theirs; a pass gives at most its number of turns, and a
// waiter that leaves has none.
TEST(PeerTurns, CheapPeersFirstThenTheUnseenThenTheBusyAFewAPass) {
    const test_clock clock;
    turns order(clock.function());
    for (int i = 0; i < 40; ++i)
        order.charge("busy", 80000);
    order.charge("light", 50);
    EXPECT_GT(order.average_work(), 50);
    turn_log log;
    log.add(order, "busy-1").wait("busy");
    log.add(order, "new-1").wait("new-1");
    log.add(order, "new-2").wait("new-2");
    log.add(order, "light-1").wait("light");
    log.add(order, "light-2").wait("light");
    turn_waiter& gone = log.add(order, "gone");
    gone.wait("new-3");
    gone.leave();
    for (int i = 0; i < 20; ++i)
        log.add(order, "busy-more").wait("busy");
    // A pass gives at most its number of turns, one at least (fewer when they took its time).
    for (int pass = 0; pass < 25 && order.waiting(); ++pass) {
        const std::size_t before = log.order.size();
        order.give_turns();
        EXPECT_GE(log.order.size(), before + 1);
        EXPECT_LE(log.order.size(), before + rivlet::peers::turns_per_pass);
    }
    ASSERT_EQ(log.order.size(), 25u);
    EXPECT_EQ(std::vector<std::string>(log.order.begin(), log.order.begin() + 5),
              (std::vector<std::string>{"light-1", "light-2", "new-1", "new-2", "busy-1"}));
    EXPECT_FALSE(order.waiting());
}

// Work set going by a peer's requests waits in that peer's line: a cheaper peer's goes first, nothing
// runs inside the call, each runs once and its waiter goes with it; work of no peer runs at once.
TEST(PeerTurns, WorkAtAPeersTurnWaitsBehindCheaperPeers) {
    const test_clock clock;
    turns order(clock.function());
    for (int i = 0; i < 10; ++i)
        order.charge("busy", 50000);
    order.charge("light", 10);
    std::vector<std::string> ran;
    rivlet::peers::run_at_turn(
        "busy", [&ran] { ran.push_back("busy step"); }, order);
    rivlet::peers::run_at_turn(
        "light", [&ran] { ran.push_back("light step"); }, order);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(order.waiting());
    rivlet::peers::run_at_turn(
        "", [&ran] { ran.push_back("no peer"); }, order);
    EXPECT_EQ(ran, (std::vector<std::string>{"no peer"}));
    order.give_turns();
    EXPECT_EQ(ran, (std::vector<std::string>{"no peer", "light step", "busy step"}));
    EXPECT_FALSE(order.waiting());
    order.give_turns();
    EXPECT_EQ(ran.size(), 3u);
}

// Input that came while a pass gave its turns ends the pass after the turn under way: a peer whose
// request or step came meanwhile lines up before the next turn instead of after all of them.
TEST(PeerTurns, APassEndsOnceInputWaits) {
    const test_clock clock;
    turns order(clock.function());
    order.charge("busy", 50000);
    bool input = false;
    order.set_input_waiting([&input] { return input; });
    turn_log log;
    for (int i = 0; i < 4; ++i)
        log.add(order, "busy").wait("busy");
    order.give_turns();
    EXPECT_EQ(log.order.size(), 4u);
    log.order.clear();
    for (const auto& waiter : log.waiters)
        waiter->wait("busy");
    input = true;
    order.give_turns();
    EXPECT_EQ(log.order.size(), 1u);
    log.add(order, "light").wait("light");
    order.give_turns();
    EXPECT_EQ(log.order, (std::vector<std::string>{"busy", "light"}));
}

// Forgetting is bounded per charge: a hundred thousand peers whose costs have faded are forgotten a
// few at a time by the charges that follow, never in one walk, and the table ends with the peers of
// late.
TEST(PeerTurns, FadedPeersAreForgottenAFewPerChargeWithoutAWalk) {
    const test_clock clock;
    turns costs(clock.function());
    constexpr std::size_t crowd = 100000;
    for (std::size_t i = 0; i < crowd; ++i)
        costs.charge("peer " + std::to_string(i), 1000);
    // Nothing has faded yet: every peer is kept.
    EXPECT_EQ(costs.peers_known(), crowd);
    clock.advance_seconds(60);
    costs.charge("late", 1000);
    EXPECT_EQ(costs.peers_known(), crowd + 1 - rivlet::peers::forgotten_per_charge);
    for (std::size_t i = 1; i < crowd; ++i)
        costs.charge("late", 10);
    EXPECT_EQ(costs.peers_known(), 1u);
    EXPECT_GT(costs.cost_of("late"), 0);
}

} // namespace
