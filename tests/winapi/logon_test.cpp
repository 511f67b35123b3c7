// Logons checked by PAM, the lockout throttle after failures and the even step of a refusal.
#include "winapi/logon.h"

#include "support/own_mounts.h"
#include "support/pam_matrix.h"
#include "support/passwd_accounts.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// One address guessing locks only itself out of a name, however long it goes on; several addresses
// together lock the name for everyone.
TEST(WinapiLogonThrottle, AClientLocksOnlyItselfOutAndSeveralLockTheNameForEveryone) {
    using throttle_t = winapi::logon_throttle;
    fake_clock clock;
    {
        throttle_t throttle(clock.source());
        for (int window = 0; window < 100; ++window) {
            throttle.failed("root", "10.0.0.1", true);
            EXPECT_TRUE(throttle.allowed("root", "10.0.0.2")) << window;
            clock.now += throttle_t::max_lockout - 1s;
        }
        EXPECT_FALSE(throttle.allowed("root", "10.0.0.1"));
        EXPECT_TRUE(throttle.allowed("root")) << "the process's own logons";
    }
    // Each address counts for the name up to the failure that locks it out itself.
    throttle_t throttle(clock.source());
    const unsigned per_client = throttle_t::free_failures + 1;
    const unsigned clients = throttle_t::free_name_failures / per_client + 1;
    for (unsigned client = 1; client <= clients; ++client) {
        EXPECT_TRUE(throttle.allowed("root", "10.0.9.9")) << client - 1 << " addresses";
        for (unsigned i = 0; i < per_client; ++i)
            throttle.failed("root", "10.0.0." + std::to_string(client), true);
    }
    EXPECT_FALSE(throttle.allowed("root", "10.0.9.9"));
    EXPECT_TRUE(throttle.allowed("alice", "10.0.9.9"));

    clock.now += throttle_t::max_lockout;
    ASSERT_TRUE(throttle.allowed("root", "10.0.9.9"));
    throttle.succeeded("root", "10.0.9.9");
    throttle.failed("root", "10.0.0.1", true);
    EXPECT_FALSE(throttle.allowed("root", "10.0.0.1")) << "a success elsewhere leaves an address's count";
    EXPECT_TRUE(throttle.allowed("root", "10.0.9.8")) << "and the name's lockout has passed";
}

// Several addresses guessing a name lock it for every other address, but never for this machine's own
// programs: those are refused a name only for their own failures, and an address not marked as this
// machine's is refused whatever its key.
TEST(WinapiLogonThrottle, OthersGuessesNeverLockThisMachinesOwnProgramsOut) {
    using throttle_t = winapi::logon_throttle;
    fake_clock clock;
    throttle_t throttle(clock.source());
    const winapi::logon_client own("127.0.0.1", true);
    for (unsigned client = 1; client <= 4; ++client)
        for (unsigned i = 0; i <= throttle_t::free_failures; ++i)
            throttle.failed("root", "10.0.0." + std::to_string(client), true);
    ASSERT_FALSE(throttle.allowed("root", "10.0.9.9"));
    EXPECT_FALSE(throttle.allowed("root", winapi::logon_client("127.0.0.1")));
    EXPECT_TRUE(throttle.allowed("root", own));

    for (unsigned i = 0; i < throttle_t::free_failures; ++i) {
        throttle.failed("root", own.key, true);
        EXPECT_TRUE(throttle.allowed("root", own)) << i;
    }
    throttle.failed("root", own.key, true);
    EXPECT_FALSE(throttle.allowed("root", own)) << "its own failures lock it out";
    clock.now += throttle_t::first_lockout;
    EXPECT_TRUE(throttle.allowed("root", own));
    EXPECT_FALSE(throttle.allowed("root", "10.0.9.9")) << "while the name stays locked for others";
    throttle.succeeded("root", own.key);
    EXPECT_FALSE(throttle.allowed("root", "10.0.9.9")) << "its success clears only its own failures";
}

// A right password takes back only what its address failed at that name: one account's password never
// clears an address's failures at other names, nor another address's at the same name.
TEST(WinapiLogonThrottle, ASuccessTakesBackOnlyItsNamesFailuresFromItsAddress) {
    using throttle_t = winapi::logon_throttle;
    fake_clock clock;
    throttle_t throttle(clock.source());
    const std::string a = "10.0.0.1";
    const std::string b = "10.0.0.2";
    for (unsigned i = 0; i < throttle_t::free_failures; ++i) {
        throttle.failed("alice", a, true);
        throttle.failed("alice", b, true);
    }
    const unsigned others = throttle_t::free_client_failures - throttle_t::free_failures;
    for (unsigned i = 0; i < others; ++i)
        throttle.failed("ghost-" + std::to_string(i), a);
    ASSERT_TRUE(throttle.allowed("alice", a));
    throttle.succeeded("alice", a);

    // Address a keeps its failures at the other names: as many more as alice's were, and one.
    for (unsigned i = 0; i < throttle_t::free_failures; ++i) {
        EXPECT_TRUE(throttle.allowed("root", a)) << i;
        throttle.failed("other-" + std::to_string(i), a);
    }
    EXPECT_TRUE(throttle.allowed("root", a));
    throttle.failed("other-last", a);
    EXPECT_FALSE(throttle.allowed("root", a)) << "past the free failures of an address";
    // Address b keeps its failures at alice: one more refuses it the name.
    throttle.failed("alice", b, true);
    EXPECT_FALSE(throttle.allowed("alice", b));
}

TEST(WinapiLogonThrottle, AClientTryingNameAfterNameIsRefusedEveryName) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    for (unsigned i = 0; i <= winapi::logon_throttle::free_client_failures; ++i) {
        EXPECT_TRUE(throttle.allowed("name-" + std::to_string(i), "10.0.0.1"));
        throttle.failed("name-" + std::to_string(i), "10.0.0.1");
    }
    EXPECT_FALSE(throttle.allowed("root", "10.0.0.1"));
    EXPECT_TRUE(throttle.allowed("root", "10.0.0.2"));
    clock.now += winapi::logon_throttle::first_lockout;
    EXPECT_TRUE(throttle.allowed("root", "10.0.0.1"));
}

// Unknown names beyond the table's bound never push out an account's count, nor a record that still
// counts; once their failures are forgotten, they make room.
TEST(WinapiLogonThrottle, AFloodOfUnknownNamesKeepsEveryRecordThatStillCounts) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    using throttle_t = winapi::logon_throttle;
    for (unsigned i = 0; i < throttle_t::free_failures; ++i)
        throttle.failed("root", "10.0.0.1", true);
    for (unsigned i = 0; i < throttle_t::free_failures; ++i)
        throttle.failed("ghost", "10.0.0.1");
    for (std::size_t i = 0; i < 3 * throttle_t::max_tracked_names; ++i)
        throttle.failed("spray-" + std::to_string(i),
                        "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    EXPECT_LE(throttle.tracked_names(), throttle_t::max_tracked_names + 1);
    EXPECT_LE(throttle.tracked_clients(), throttle_t::max_tracked_clients);
    throttle.failed("root", "10.0.0.1", true);
    EXPECT_FALSE(throttle.allowed("root", "10.0.0.1"));
    throttle.failed("ghost", "10.0.0.1");
    EXPECT_FALSE(throttle.allowed("ghost", "10.0.0.1"));

    clock.now += throttle_t::forget_after;
    for (unsigned i = 0; i <= throttle_t::free_failures; ++i)
        throttle.failed("latecomer", "10.0.0.2");
    EXPECT_FALSE(throttle.allowed("latecomer", "10.0.0.2")) << "forgotten records made room";
    EXPECT_TRUE(throttle.allowed("root", "10.0.0.1"));
    throttle.failed("root", "10.0.0.1", true);
    EXPECT_TRUE(throttle.allowed("root", "10.0.0.1")) << "failures are forgotten after a quiet while";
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

// What a refused logon's log line names: an unknown name, or a wrong password of a real account.
TEST_F(WinapiLogon, AnOutcomeTellsAnUnknownNameFromAWrongPassword) {
    const struct {
        const char* user;
        const char* password;
        winapi::logon_kind kind;
        winapi::error_code error;
        bool known;
    } cases[] = {
        {"nobody", "secret", winapi::logon_kind::interactive, winapi::ERROR_SUCCESS, true},
        {"nobody", "Secret", winapi::logon_kind::interactive, winapi::ERROR_LOGON_FAILURE, true},
        {"no-such-tavrel-user", "secret", winapi::logon_kind::interactive, winapi::ERROR_LOGON_FAILURE,
         false},
        {"tavrel-ghost", "ghost", winapi::logon_kind::interactive, winapi::ERROR_LOGON_FAILURE, false},
        {"tavrel-ghost", "ghost", winapi::logon_kind::network, winapi::ERROR_SUCCESS, false},
    };
    for (const auto& c : cases) {
        winapi::logon_throttle throttle;
        const winapi::logon_outcome outcome =
            winapi::logon_from("10.0.0.1", c.user, c.password, c.kind, throttle);
        EXPECT_EQ(outcome.error, c.error) << c.user << " / " << c.password;
        EXPECT_EQ(outcome.known_account, c.known) << c.user;
        EXPECT_EQ(outcome.account.name, c.error == winapi::ERROR_SUCCESS && c.known ? c.user : "") << c.user;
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

// Four addresses guessing a name through PAM lock it for a fifth, even with the right password; this
// machine's own programs, and the process's own logons, still log on with it.
TEST_F(WinapiLogon, OthersGuessesLeaveThisMachinesOwnLogons) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    const auto logon = [&](const winapi::logon_client& client, const char* password) {
        return winapi::logon_from(client, "nobody", password, winapi::logon_kind::interactive, throttle)
            .error;
    };
    // Refused as wrong, and once the name is locked as locked.
    for (int address = 1; address <= 4; ++address)
        for (unsigned i = 0; i <= winapi::logon_throttle::free_failures; ++i)
            EXPECT_NE(logon("10.0.0." + std::to_string(address), "guess"), winapi::ERROR_SUCCESS);
    ASSERT_EQ(logon("10.0.9.9", "secret"), winapi::ERROR_ACCOUNT_LOCKED_OUT);
    EXPECT_EQ(logon(winapi::logon_client("127.0.0.1", true), "secret"), winapi::ERROR_SUCCESS);
    winapi::token token;
    EXPECT_EQ(winapi::logon_user("nobody", "secret", throttle, token), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::network_logon("nobody", "secret", throttle), winapi::ERROR_SUCCESS);
    EXPECT_EQ(logon("10.0.9.9", "secret"), winapi::ERROR_ACCOUNT_LOCKED_OUT)
        << "the name stays locked for others";
}

// Names guessed from one address, with one account's right password between the rounds: four rounds
// of five unknown names, then a twenty-first. Each refusal is answered a step after it began, so the next
// try comes no sooner; the right password clears nothing of the guesses, and the last one is locked.
TEST_F(WinapiLogon, GuessingRoundsBetweenRightLoginsEndLocked) {
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    const auto logon = [&](const std::string& user, const std::string& password) {
        const winapi::logon_outcome outcome =
            winapi::logon_from("10.0.0.1", user, password, winapi::logon_kind::interactive, throttle);
        if (outcome.error != winapi::ERROR_SUCCESS)
            clock.now += winapi::logon_refusal_step;
        return outcome.error;
    };
    int guess = 0;
    for (int round = 0; round < 4; ++round) {
        if (round > 0)
            logon("nobody", "secret");
        for (int i = 0; i < 5; ++i)
            logon("tavrel-guess-" + std::to_string(++guess), "guess");
    }
    EXPECT_EQ(logon("tavrel-guess-21", "guess"), winapi::ERROR_ACCOUNT_LOCKED_OUT);
}

// Accounts of directory-service domains as this machine knows them (PAM and the password database
// name them "user@domain"): a bare name is the account of the first domain that has it, checked once.
TEST(WinapiLogonDomains, ABareNameIsTheAccountOfTheFirstDomainThatHasItCheckedOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting over /etc/passwd needs root";
    tavrel_test::temp_folder folder;
    tavrel_test::pam_matrix_scope pam(folder / "pam", "ann@lab.example:lab-secret:tavrel\n"
                                                      "ann@dev.example:dev-secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    const tavrel_test::passwd_accounts accounts(
        folder / "passwd", "ann@lab.example:x:64331:64331::/nonexistent:/usr/sbin/nologin\n"
                           "ann@dev.example:x:64332:64332::/nonexistent:/usr/sbin/nologin\n");
    ASSERT_TRUE(accounts.mounted());
    const std::vector<std::string> domains = {"corp.example", "lab.example", "dev.example"};
    const struct {
        const char* user;
        const char* password;
        winapi::error_code error;
        const char* name; // the account checked
        bool known;
    } cases[] = {
        {"ann", "lab-secret", winapi::ERROR_SUCCESS, "ann@lab.example", true},
        // Only the first domain's account is tried: the next domain's password is a wrong one there.
        {"ann", "dev-secret", winapi::ERROR_LOGON_FAILURE, "ann@lab.example", true},
        {"ann@dev.example", "dev-secret", winapi::ERROR_SUCCESS, "ann@dev.example", true},
        {"bob", "lab-secret", winapi::ERROR_LOGON_FAILURE, "bob", false},
        {"LAB\\ann", "lab-secret", winapi::ERROR_LOGON_FAILURE, "LAB\\ann", false},
    };
    for (const auto& c : cases) {
        winapi::logon_throttle throttle;
        const winapi::logon_outcome outcome = winapi::logon_from("10.0.0.1", c.user, domains, c.password,
                                                                 winapi::logon_kind::interactive, throttle);
        EXPECT_EQ(outcome.error, c.error) << c.user << " / " << c.password;
        EXPECT_EQ(outcome.name, c.name) << c.user;
        EXPECT_EQ(outcome.known_account, c.known) << c.user;
        EXPECT_EQ(outcome.account.name, c.error == winapi::ERROR_SUCCESS ? c.name : "") << c.user;
    }

    // Each wrong password is one failure of the account, however many domains there are: the free
    // failures pass, and the right password after them too.
    fake_clock clock;
    winapi::logon_throttle throttle(clock.source());
    const auto logon = [&](const char* password) {
        return winapi::logon_from("10.0.0.1", "ann", domains, password, winapi::logon_kind::interactive,
                                  throttle)
            .error;
    };
    for (unsigned i = 0; i < winapi::logon_throttle::free_failures; ++i)
        EXPECT_EQ(logon("guess"), winapi::ERROR_LOGON_FAILURE) << i;
    EXPECT_EQ(logon("lab-secret"), winapi::ERROR_SUCCESS);
    EXPECT_EQ(throttle.tracked_clients(), 0u) << "the address failed at no other name";
    for (unsigned i = 0; i <= winapi::logon_throttle::free_failures; ++i)
        logon("guess");
    EXPECT_EQ(logon("lab-secret"), winapi::ERROR_ACCOUNT_LOCKED_OUT);
    EXPECT_TRUE(throttle.allowed("ann@dev.example", "10.0.0.1")) << "the other domain's account";
}

// The system's own module, pam_unix, against an account of this test's own: it hashes the password
// with libcrypt, which it loads itself (a sanitized build once called a null crypt() there, and every
// password checked ended the program).
TEST(WinapiLogonUnix, PasswordsAreCheckedByTheSystemsUnixModule) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting over /etc/passwd and /etc/shadow needs root";
    tavrel_test::temp_folder folder;
    const std::string pam = folder / "pam.d";
    std::filesystem::create_directories(pam);
    std::ofstream(pam + "/tavrel") << "auth required pam_unix.so\naccount required pam_unix.so\n";
    // "unix-secret", hashed with SHA-512 as passwd(1) does.
    const std::string hash =
        "$6$TavrelUnixSalt1$wttOmU2xUFOCSWbV8oM2mdd3de3S0JBOD0WXpFPc8XvWRy3AM2OabQ8sJWK6F99RsWnxZ/"
        "8RP1Pf9AAL2P0Yb1";
    for (const char* name : {"passwd", "shadow"}) {
        std::ifstream in(std::string("/etc/") + name);
        std::ofstream out(folder / name);
        out << in.rdbuf();
        out << (std::string(name) == "passwd"
                    ? "tavrel-unix:x:64321:64321:Tavrel:/nonexistent:/usr/sbin/nologin\n"
                    : "tavrel-unix:" + hash + ":19000:0:99999:7:::\n");
    }
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    for (const char* name : {"passwd", "shadow"})
        ASSERT_EQ(::mount((folder / name).c_str(), (std::string("/etc/") + name).c_str(), nullptr, MS_BIND,
                          nullptr),
                  0)
            << name;
    winapi::set_pam_config_folder(pam);
    const struct {
        const char* password;
        winapi::error_code expected;
    } cases[] = {
        {"unix-secret", winapi::ERROR_SUCCESS},
        {"unix-Secret", winapi::ERROR_LOGON_FAILURE},
        {"", winapi::ERROR_LOGON_FAILURE},
    };
    for (const auto& c : cases) {
        winapi::logon_throttle throttle;
        winapi::token token;
        EXPECT_EQ(winapi::logon_user("tavrel-unix", c.password, throttle, token), c.expected) << c.password;
    }
    winapi::set_pam_config_folder("");
    for (const char* name : {"passwd", "shadow"})
        ::umount2((std::string("/etc/") + name).c_str(), MNT_DETACH);
}

} // namespace
