// What peers hold of a shared bound: shares, who gives way when it is full, and the order kept by
// what each holds.
#include "Rivlet/RVPeers.h"

#include <gtest/gtest.h>

#include <string>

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
}

// A bound whose holders cannot give back at once keeps room for one more key.
TEST(PeerHoldings, MayTakeKeepsRoomForANewcomer) {
    struct step {
        const char* key;
        std::size_t amount;
        bool allowed;
    };
    holdings held(100);
    const step steps[] = {
        {"a", 60, true}, // nothing held: whatever fits
        {"a", 1, false}, // 61 passes 100 / (1 holder + 1 newcomer)
        {"b", 40, true}, // nothing held, fits
        {"c", 1, false}, // the bound is full
        {"b", 1, false}, // full
    };
    for (const step& s : steps) {
        EXPECT_EQ(held.may_take(s.key, s.amount), s.allowed) << s.key << " " << s.amount;
        if (held.may_take(s.key, s.amount))
            held.take(s.key, s.amount);
    }
    held.give_back("a", 50);
    // a holds 10, b 40: room is kept for a third, 100 / 3 = 33 each.
    EXPECT_TRUE(held.may_take("a", 23));
    EXPECT_FALSE(held.may_take("a", 24));
    EXPECT_FALSE(held.may_take("b", 1));
    EXPECT_TRUE(held.may_take("c", 50));
    EXPECT_FALSE(held.may_take("c", 51));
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

} // namespace
