// Logons checked by PAM, the lockout throttle after failures and the even step of a refusal.
#include "winapi/logon.h"

#include "support/pam_matrix.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct fake_clock {
    winapi::logon_throttle::clock::time_point now{};
    std::function<winapi::logon_throttle::clock::time_point()> source() {
        return [this] { return now; };
    }
};

TEST(WinapiLogonThrottle, LockoutGrowsWithFailuresAndClearsOnSuccess) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    for (unsigned i = 0; i < winapi::logon_throttle::free_failures; ++i) {
        EXPECT_TRUE(throttle.allowed("alice"));
        throttle.failed("alice");
    }
    EXPECT_TRUE(throttle.allowed("alice"));

    // Each failure past the free ones doubles the window: 2 s, 4 s, 8 s, ... up to the ceiling.
    const std::chrono::seconds windows[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (const auto window : windows) {
        throttle.failed("alice");
        EXPECT_FALSE(throttle.allowed("alice"));
        EXPECT_TRUE(throttle.allowed("bob")) << "names are throttled one by one";
        clock.now += window - 1ms;
        EXPECT_FALSE(throttle.allowed("alice")) << window.count();
        clock.now += 1ms;
        EXPECT_TRUE(throttle.allowed("alice")) << window.count();
    }

    throttle.succeeded("alice");
    throttle.failed("alice");
    EXPECT_TRUE(throttle.allowed("alice")) << "a success starts the count again";
}

TEST(WinapiLogonThrottle, ManyNamesStayBoundedAndLockedNamesSurvive) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    for (unsigned i = 0; i <= winapi::logon_throttle::free_failures; ++i)
        throttle.failed("target");
    ASSERT_FALSE(throttle.allowed("target"));
    for (std::size_t i = 0; i < 3 * winapi::logon_throttle::max_tracked_names; ++i)
        throttle.failed("spray-" + std::to_string(i));
    EXPECT_FALSE(throttle.allowed("target"));
}

TEST(WinapiLogonRefusal, ARefusalIsAnsweredOnAWholeStepAfterTheLogonBegan) {
    const auto step = winapi::logon_refusal_step;
    ASSERT_GT(step, 200ms) << "longer than PAM takes to hash a password";
    const std::chrono::steady_clock::time_point started{std::chrono::hours(5)};
    const struct {
        std::chrono::steady_clock::duration elapsed;
        std::chrono::steady_clock::duration answered_after;
    } rows[] = {
        {0ms, step},
        {20ms, step},
        {200ms, step},
        {step - 1ms, step},
        {step, step},
        {step + 1ms, 2 * step},
        {2 * step + 500ms, 3 * step},
    };
    for (const auto& row : rows)
        EXPECT_EQ(winapi::logon_refusal_time(started, started + row.elapsed) - started, row.answered_after)
            << std::chrono::duration_cast<std::chrono::milliseconds>(row.elapsed).count();
}

class WinapiLogon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pam.active())
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    }

    tavrel_test::temp_folder folder;
    tavrel_test::pam_matrix_scope pam{folder.path(), "nobody:secret:tavrel\n"
                                                     "daemon:other-secret:sshd\n"
                                                     "tavrel-ghost:ghost:tavrel\n"};
};

TEST_F(WinapiLogon, PasswordsAreCheckedByPam) {
    const struct {
        const char* user;
        const char* password;
        winapi::error_code expected;
    } cases[] = {
        {"nobody", "secret", winapi::ERROR_SUCCESS},
        {"nobody", "Secret", winapi::ERROR_LOGON_FAILURE},
        {"nobody", "", winapi::ERROR_LOGON_FAILURE},
        {"no-such-tavrel-user", "secret", winapi::ERROR_LOGON_FAILURE},
        {"", "secret", winapi::ERROR_LOGON_FAILURE},
        // Right password, but the account may not use this service.
        {"daemon", "other-secret", winapi::ERROR_ACCOUNT_RESTRICTION},
        // Known to PAM, but without a local account to run anything as.
        {"tavrel-ghost", "ghost", winapi::ERROR_LOGON_FAILURE},
    };
    for (const auto& c : cases) {
        winapi::logon_throttle throttle;
        winapi::token token;
        EXPECT_EQ(winapi::logon_user(c.user, c.password, throttle, token), c.expected)
            << c.user << " / " << c.password;
        if (c.expected == winapi::ERROR_SUCCESS) {
            EXPECT_EQ(token.name, c.user);
            EXPECT_EQ(token.sid, winapi::sid_for_uid(token.uid));
        }
    }
}

TEST_F(WinapiLogon, ANetworkLogonChecksThePasswordOfANameWithoutLocalAccount) {
    const struct {
        const char* user;
        const char* password;
        winapi::error_code expected;
    } cases[] = {
        {"tavrel-ghost", "ghost", winapi::ERROR_SUCCESS},
        {"tavrel-ghost", "Ghost", winapi::ERROR_LOGON_FAILURE},
        {"nobody", "secret", winapi::ERROR_SUCCESS},
        {"daemon", "other-secret", winapi::ERROR_ACCOUNT_RESTRICTION},
        {"", "ghost", winapi::ERROR_LOGON_FAILURE},
    };
    for (const auto& c : cases) {
        winapi::logon_throttle throttle;
        EXPECT_EQ(winapi::network_logon(c.user, c.password, throttle), c.expected)
            << c.user << " / " << c.password;
    }

    // The throttle counts network logons like the others.
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    for (unsigned i = 0; i <= winapi::logon_throttle::free_failures; ++i)
        EXPECT_EQ(winapi::network_logon("tavrel-ghost", "guess", throttle), winapi::ERROR_LOGON_FAILURE);
    EXPECT_EQ(winapi::network_logon("tavrel-ghost", "ghost", throttle), winapi::ERROR_ACCOUNT_LOCKED_OUT);
}

TEST_F(WinapiLogon, RepeatedFailuresLockTheNameOut) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    winapi::token token;
    for (unsigned i = 0; i <= winapi::logon_throttle::free_failures; ++i)
        EXPECT_EQ(winapi::logon_user("nobody", "guess", throttle, token), winapi::ERROR_LOGON_FAILURE);
    // Locked: even the right password is refused without asking PAM.
    EXPECT_EQ(winapi::logon_user("nobody", "secret", throttle, token), winapi::ERROR_ACCOUNT_LOCKED_OUT);
    clock.now += winapi::logon_throttle::first_lockout;
    EXPECT_EQ(winapi::logon_user("nobody", "secret", throttle, token), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::logon_user("nobody", "guess", throttle, token), winapi::ERROR_LOGON_FAILURE);
    EXPECT_EQ(winapi::logon_user("nobody", "secret", throttle, token), winapi::ERROR_SUCCESS);
}

} // namespace
