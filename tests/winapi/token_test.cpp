// Account tokens: SID texts per uid, the running account and accounts from the password database.
#include "winapi/token.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// uid 0 has its own SID text, and every other uid has the S-1-22-1- prefix followed by its decimal
// value. Each text must also parse back to the same uid.
TEST(WinapiToken, SidTextsAreStablePerUid) {
    const struct {
        std::uint32_t uid;
        const char* sid;
    } cases[] = {{0, "S-1-5-18"}, {1, "S-1-22-1-1"}, {1000, "S-1-22-1-1000"}, {65534, "S-1-22-1-65534"}};
    for (const auto& c : cases) {
        EXPECT_EQ(winapi::sid_for_uid(c.uid), c.sid) << c.uid;
        // The output is seeded with a value no case uses, so a parse that wrote nothing would be
        // caught.
        std::uint32_t uid = 12345;
        EXPECT_EQ(winapi::uid_for_sid(c.sid, uid), winapi::ERROR_SUCCESS) << c.sid;
        EXPECT_EQ(uid, c.uid) << c.sid;
    }
}

// The list covers empty text, leading zeros, signs, spaces, values past 32 bits, a wrong prefix or
// letter case, path pieces, and uid 0 in the S-1-22 form, whose only spelling is S-1-5-18.
TEST(WinapiToken, OnlyTheSidFormsOfThisSystemNameAUid) {
    // Each of these could otherwise reach a path or name a second spelling of an account.
    for (const char* sid :
         {"", "S-1-22-1-", "S-1-22-1-0", "S-1-22-1-01000", "S-1-22-1-+5", "S-1-22-1--5", "S-1-22-1-12a",
          "S-1-22-1-4294967295", "S-1-22-1-99999999999", "S-1-22-2-1000", "S-1-5-18/..", "../S-1-5-18",
          "S-1-22-1-1000/../0", "S-1-22-1- 1000", "s-1-22-1-1000", "S-1-5-21-1-2-3-1000"}) {
        // After each rejection the output must still hold its seed, so a failed parse writes
        // nothing.
        std::uint32_t uid = 12345;
        EXPECT_EQ(winapi::uid_for_sid(sid, uid), winapi::ERROR_INVALID_SID) << sid;
        EXPECT_EQ(uid, 12345u) << sid;
    }
}

TEST(WinapiToken, ProcessTokenIsTheRunningAccount) {
    winapi::token token;
    ASSERT_EQ(winapi::open_process_token(token), winapi::ERROR_SUCCESS);
    // The token is compared with the effective ids, not the real ones.
    EXPECT_EQ(token.uid, ::geteuid());
    EXPECT_EQ(token.gid, ::getegid());
    // The primary group must also appear in the group list.
    EXPECT_NE(std::find(token.groups.begin(), token.groups.end(), token.gid), token.groups.end());
    EXPECT_EQ(token.sid, winapi::sid_for_uid(token.uid));
    EXPECT_EQ(winapi::is_local_system(token), ::geteuid() == 0);
    EXPECT_TRUE(token.session_id.empty());
}

TEST(WinapiToken, AccountsComeFromThePasswordDatabase) {
    winapi::token by_name;
    // The test relies on the system having an account called nobody, which is not root.
    ASSERT_EQ(winapi::token_for_user("nobody", by_name), winapi::ERROR_SUCCESS);
    EXPECT_EQ(by_name.name, "nobody");
    EXPECT_FALSE(winapi::is_local_system(by_name));
    EXPECT_NE(std::find(by_name.groups.begin(), by_name.groups.end(), by_name.gid), by_name.groups.end());

    winapi::token by_uid;
    ASSERT_EQ(winapi::token_for_uid(by_name.uid, by_uid), winapi::ERROR_SUCCESS);
    EXPECT_EQ(by_uid.name, "nobody");
    EXPECT_EQ(by_uid.sid, by_name.sid);

    winapi::token root;
    ASSERT_EQ(winapi::token_for_uid(0, root), winapi::ERROR_SUCCESS);
    EXPECT_TRUE(winapi::is_local_system(root));

    winapi::token missing;
    EXPECT_EQ(winapi::token_for_user("no-such-tavrel-user", missing), winapi::ERROR_NO_SUCH_USER);
    // An unknown name and an unmapped uid give two different errors.
    EXPECT_EQ(winapi::token_for_uid(0xFFFFFF00u, missing), winapi::ERROR_NONE_MAPPED);
}

} // namespace
