// Tests of the service's user tokens and profiles: accounts looked up from a token's uid, duplicates,
// tokens whose account is gone, and the profiles loaded for them.
#include "user_profile.h"
#include "user_token.h"

#include "winapi/profile.h"
#include "winapi/token.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A uid that no account on a test machine has.
constexpr std::uint32_t unmapped_uid = 3999999;

// Opens the test process's own token; a failed open is reported with EXPECT rather than ASSERT, so
// the caller still receives a token and the test goes on.
winapi::token own_token() {
    winapi::token own;
    EXPECT_EQ(winapi::open_process_token(own), winapi::ERROR_SUCCESS);
    return own;
}

// The SID must be the one mapped from the effective uid, and is_local_system is expected to be
// true exactly when the test runs as uid 0.
TEST(UserToken, AValidTokenCarriesItsAccountAndDuplicatesIntoAnIndependentOne) {
    const winapi::token own = own_token();
    const smart_ref<user_token> token = make_ref<user_token>(own);
    ASSERT_TRUE(token->is_valid());
    EXPECT_EQ(token->name, own.name);
    EXPECT_EQ(token->domain, own.domain);
    EXPECT_EQ(token->sid, winapi::sid_for_uid(::geteuid()));
    EXPECT_EQ(tavrel::is_local_system(), ::geteuid() == 0);

    // The duplicate must be a separate object (different pointer) that keeps the SID and carries
    // the same groups as the original process token.
    const smart_ref<user_token> copy = token->duplicate();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), token.get());
    EXPECT_TRUE(copy->is_valid());
    EXPECT_EQ(copy->sid, token->sid);
    EXPECT_EQ(copy->handle->groups, own.groups);
}

// The orphan has only a uid that no account maps to. The forged token keeps the process's own uid
// but takes the SID of uid + 1, so uid and SID disagree. Each case names the failure it must log.
TEST(UserToken, TokensWithoutAnAccountOrWithAForeignSidAreNotValid) {
    winapi::token orphan;
    orphan.uid = unmapped_uid;
    winapi::token forged = own_token();
    forged.sid = winapi::sid_for_uid(forged.uid + 1);
    const struct {
        const char* name;
        winapi::token token;
        const char* logged;
    } cases[] = {
        {"orphan", orphan, "LookupAccountSid() failed"},
        {"forged", forged, "IsValidSid() failed"},
    };
    for (const auto& c : cases) {
        // Stderr is captured around both construction and duplicate, so both failures can be
        // checked in one log.
        CaptureStderr();
        const smart_ref<user_token> token = make_ref<user_token>(c.token);
        const smart_ref<user_token> copy = token->duplicate();
        const std::string log = GetCapturedStderr();
        EXPECT_FALSE(token->is_valid()) << c.name;
        // The SID comes from the uid, not from the token's sid field. With euid e, the forged case
        // still expects sid_for_uid(e), not the forged sid_for_uid(e + 1).
        EXPECT_EQ(token->sid, winapi::sid_for_uid(c.token.uid)) << "the SID is known all the same";
        EXPECT_FALSE(copy) << c.name;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("DuplicateTokenEx() failed"), std::string::npos) << log;
    }
}

TEST(UserProfile, LoadsForAValidTokenUnderTheGivenName) {
    const smart_ref<user_token> token = make_ref<user_token>(own_token());
    winapi::user_profile_info expected;
    // A profile loaded directly by name gives the reference home folder.
    ASSERT_EQ(winapi::load_user_profile(token->name, expected), winapi::ERROR_SUCCESS);

    const smart_ref<user_profile> profile = make_ref<user_profile>(token);
    EXPECT_TRUE(profile->is_loaded());
    EXPECT_EQ(profile->user, token->name);
    EXPECT_EQ(profile->profile_info.user_name, token->name);
    EXPECT_EQ(profile->profile_info.profile.home_folder, expected.home_folder);
    // The profile keeps the very user_token it was given.
    EXPECT_EQ(profile->token.get(), token.get());

    winapi::token orphan;
    orphan.uid = unmapped_uid;
    CaptureStderr();
    // This log is captured only to keep it out of the output, and is then dropped.
    const smart_ref<user_token> invalid = make_ref<user_token>(orphan);
    GetCapturedStderr();
    // The failures are an unknown name with a valid token, an invalid token, and no token. Each
    // must leave the profile unloaded with an empty home folder, and must log the load failure.
    const struct {
        const char* name;
        smart_ref<user_token> token;
        std::string user;
    } failures[] = {
        {"unknown name", token, "no-such-tavrel-user"},
        {"invalid token", invalid, token->name},
        {"no token", nullptr, token->name},
    };
    for (const auto& c : failures) {
        CaptureStderr();
        const smart_ref<user_profile> failed = make_ref<user_profile>(c.token, c.user);
        const std::string log = GetCapturedStderr();
        EXPECT_FALSE(failed->is_loaded()) << c.name;
        EXPECT_TRUE(failed->profile_info.profile.home_folder.empty()) << c.name;
        EXPECT_NE(log.find("LoadUserProfile() failed"), std::string::npos) << log;
    }
}

} // namespace
