// The ping and pong tasks: against a recording server (the login before the ping, a ping left
// unanswered, the "signal" notification) and against the real service, which starts "--pong" as the
// pinged administrator.
#include "support/desktop_peers.h"
#include "support/pam_matrix.h"
#include "support/private_syslog.h"
#include "support/service_process.h"
#include "support/temp_folder.h"

#include "Rivlet/RVJSON.h"

#include "support/text.h"
#include "winapi/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

using rivlet::smart_ref;
using rivlet::json::value;

namespace {

using tavrel_test::parsed;

using tavrel_test::count_of;

// Wraps a JSON-RPC "signal" notification in a second layer of JSON string quoting, so it can sit
// as a string element inside the server's script. For example, 9 yields a quoted string whose
// content is {"jsonrpc":"2.0","method":"signal","params":[9]}.
std::string signal_notification(int number) {
    return "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"method\\\":\\\"signal\\\",\\\"params\\\":[" +
           std::to_string(number) + "]}\"";
}

// The script answers the login with the token "admin-token" and holds the ping, so the task stays
// inside its ping until the server goes away.
TEST(Ping, LogsInFirstAndWaitsForAnUnansweredPingWithoutShowingThePassword) {
    tavrel_test::temp_folder folder;
    tavrel_test::recording_server server(
        folder.path(), R"({"login": [{"reply": {"result": ["admin-token"]}}], "ping": [{"hold": true}]})");
    ASSERT_TRUE(server.ready());
    tavrel_test::tavrel_run run(folder.path(), {"--ping", "--username", "alice", "--password", "s3cret-pw"},
                                "20");
    // Checks every 10 ms for up to desktop_guard_ms, so a task that sends fewer than two messages
    // fails the size assertion instead of hanging the test.
    for (int waited = 0; server.messages().size() < 2 && waited < tavrel_test::desktop_guard_ms; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polling the record for a condition
    const std::vector<std::string> got = server.messages();
    ASSERT_EQ(got.size(), 2u) << run.log();
    EXPECT_EQ((*parsed(got[0]))["method"]->as_string(), "login");
    EXPECT_EQ((*parsed(got[0]))["id"]->as_integer(), 1);
    EXPECT_EQ((*parsed(got[0]))["params"]->to_string(), "[\"alice\",\"s3cret-pw\"]");
    EXPECT_EQ((*parsed(got[1]))["method"]->as_string(), "ping");
    EXPECT_EQ((*parsed(got[1]))["id"]->as_integer(), 2);
    // The ping repeats the login's credentials after the token taken from the login result, and
    // uses the next request id.
    EXPECT_EQ((*parsed(got[1]))["params"]->to_string(), "[\"admin-token\",\"alice\",\"s3cret-pw\"]");

    // The ping is outstanding: the task waits, and the password is gone from its visible arguments.
    EXPECT_TRUE(run.running());
    // The flag itself must still show in the task's visible arguments while its value does not.
    const std::string command_line = run.command_line();
    EXPECT_NE(command_line.find("--password"), std::string::npos);
    EXPECT_EQ(command_line.find("s3cret-pw"), std::string::npos);

    // The service goes away: the outstanding ping fails, and that ends the task.
    server.stop();
    // A failed ping still ends the task with exit code 0; the failure appears only in the log, as
    // code -32603.
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.log().find("ping error -32603 (Lost connection)"), std::string::npos) << run.log();
    EXPECT_NE(run.log().find("pinged: -32603"), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("s3cret-pw"), std::string::npos) << run.log();
}

// With neither --username nor --password given, the login carries two empty strings, and the
// server refuses it with -32002.
TEST(Ping, ARefusedLoginEndsAsAFailedPing) {
    tavrel_test::temp_folder folder;
    tavrel_test::recording_server server(
        folder.path(), R"({"login": [{"reply": {"error": {"code": -32002, "message": "Not Authorized"}}}]})");
    ASSERT_TRUE(server.ready());
    tavrel_test::tavrel_run run(folder.path(), {"--ping"}, "3");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.log().find("login error -32002 (Not Authorized)"), std::string::npos) << run.log();
    EXPECT_NE(run.log().find("pinged: -32002"), std::string::npos) << run.log();
    const std::vector<std::string> got = server.messages();
    // Exactly one message is recorded, so a refused login sends no ping.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ((*parsed(got[0]))["params"]->to_string(), "[\"\",\"\"]") << "no user: two empty strings";
}

// Before holding the ping, the server sends two notifications: signal 2 first, then signal 9.
TEST(Ping, SignalNineEndsTheTaskAndOtherNumbersDoNot) {
    tavrel_test::temp_folder folder;
    tavrel_test::recording_server server(
        folder.path(), "{\"login\": [{\"reply\": {\"result\": [\"t\"]}}], \"ping\": [{\"hold\": true, "
                       "\"before\": [" +
                           signal_notification(2) + "," + signal_notification(9) + "]}]}");
    ASSERT_TRUE(server.ready());
    tavrel_test::tavrel_run run(folder.path(), {"--ping"}, "10");
    EXPECT_EQ(run.finish(), 0);
    // Each signal is expected to appear twice in the log, and signal 2 must not end the task on
    // its own. No "pinged:" line may appear, because signal 9 ends the task while the ping is
    // still unanswered.
    EXPECT_EQ(count_of(run.log(), "received signal 2"), 2u) << run.log();
    EXPECT_EQ(count_of(run.log(), "received signal 9"), 2u) << run.log();
    EXPECT_EQ(run.log().find("pinged:"), std::string::npos) << run.log();
}

TEST(Pong, LogsTheAccountItRunsAs) {
    tavrel_test::temp_folder folder;
    // An empty script, so any request would go unanswered; pong is expected to send none.
    tavrel_test::recording_server server(folder.path(), "{}");
    ASSERT_TRUE(server.ready());
    tavrel_test::tavrel_run run(folder.path(), {"--pong"}, "3");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_NE(run.log().find("tavrel::pong::did_connect root\n"), std::string::npos) << run.log();
    EXPECT_TRUE(server.messages().empty()) << "pong sends nothing";
}

// The service in this test's namespaces: PAM checks passwords against the test's own file, and the
// daemon account administers the machine (a member of adm in the test's own group file).
class PingTheService : public ::testing::Test {
protected:
    // Skips unless the test runs as root and pam_matrix is available. It then writes a passdb
    // holding daemon and nobody, a PAM service file whose auth and account lines both check that
    // passdb, and a copy of /etc/group.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        const std::string module = tavrel_test::pam_matrix_scope::module_path();
        if (module.empty())
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
        const std::string pam = folder / "pam.d";
        std::filesystem::create_directories(pam);
        std::ofstream(folder / "passdb") << "daemon:d-secret:tavrel\nnobody:n-secret:tavrel\n";
        {
            std::ofstream service(pam + "/tavrel");
            for (const char* type : {"auth", "account"})
                service << type << " required " << module << " passdb=" << (folder / "passdb") << "\n";
        }
        std::ifstream groups_in("/etc/group");
        std::ofstream groups_out(folder / "group");
        std::string line;
        while (std::getline(groups_in, line)) {
            // A prefix test picks out the adm line. For example, "adm:x:4:" becomes
            // "adm:x:4:daemon", and "adm:x:4:syslog" becomes "adm:x:4:syslog,daemon".
            if (line.rfind("adm:", 0) == 0)
                line += line.back() == ':' ? "daemon" : ",daemon";
            groups_out << line << "\n";
        }
        groups_out.close();
        // All three mounts happen only after this check succeeds.
        ASSERT_TRUE(tavrel_test::private_syslog::own_mount_namespace());
        ASSERT_EQ(::mount(pam.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr), 0);
        // Each flag is set right after its mount succeeds, so TearDown detaches only what was
        // mounted, even when a later assertion returns early.
        pam_mounted = true;
        ASSERT_EQ(::mount((folder / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
        group_mounted = true;
        // The pong task finds no ProgramData in its environment: its event-log source is registered
        // below /var/lib, which the test covers with a folder that account can write.
        ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755"), 0);
        lib_mounted = true;
        winapi::token daemon_account;
        ASSERT_EQ(winapi::token_for_user("daemon", daemon_account), winapi::ERROR_SUCCESS);
        // The fresh tmpfs holds nothing, so the Registry folder is created here and handed to
        // daemon's uid and gid.
        ASSERT_EQ(::mkdir("/var/lib/Registry", 0755), 0);
        ASSERT_EQ(::chown("/var/lib/Registry", daemon_account.uid, daemon_account.gid), 0);
        // The private syslog is started only after the mounts are in place.
        log = std::make_unique<tavrel_test::private_syslog>();
        ASSERT_TRUE(log->ready());

        const std::string data = folder / "data";
        std::filesystem::create_directories(data);
        // Setup must finish with exit code 0 against the test's data folder before the service
        // starts. The fixture then waits for "Starting run loop", so no ping is sent before the
        // service is running.
        tavrel_test::service_process setup({"--setup", TAVREL_DESKTOP_PROGRAM, folder / "www"},
                                           {"ProgramData=" + data, "TAVREL_LOG_LEVEL=3"});
        ASSERT_EQ(setup.finish(), 0) << setup.log();
        service = std::make_unique<tavrel_test::service_process>(data, "3");
        ASSERT_TRUE(service->wait_for("Starting run loop")) << service->log();
    }
    // Cleanup runs in reverse order of SetUp: the service gets SIGTERM, the syslog is dropped, and
    // the mounts are detached last.
    void TearDown() override {
        if (service)
            service->stop_with(SIGTERM);
        service.reset();
        log.reset();
        if (lib_mounted)
            ::umount2("/var/lib", MNT_DETACH);
        if (group_mounted)
            ::umount2("/etc/group", MNT_DETACH);
        if (pam_mounted)
            ::umount2("/etc/pam.d", MNT_DETACH);
    }

    // Runs a client ping from the client folder with log level 3, expects exit code 0 whatever the
    // ping's result, and returns the log for the caller to check.
    std::string ping(const std::string& user, const std::string& password) {
        tavrel_test::tavrel_run run(folder / "client", {"--ping", "--username", user, "--password", password},
                                    "3");
        EXPECT_EQ(run.finish(), 0) << run.log();
        return run.log();
    }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::private_syslog> log;
    std::unique_ptr<tavrel_test::service_process> service;
    bool pam_mounted = false;
    bool group_mounted = false;
    bool lib_mounted = false;
};

TEST_F(PingTheService, AnAdministratorsPingRunsPongAsThatUser) {
    // The password from passdb, for an account in adm, succeeds.
    const std::string output = ping("daemon", "d-secret");
    EXPECT_NE(output.find("pinged: 0"), std::string::npos) << output << "\n" << service->log();
    // The pong task writes to the log only: its output goes nowhere.
    EXPECT_TRUE(log->wait_for("tavrel::pong::did_connect daemon")) << log->text();

    // A wrong password and a non-adm account are both refused with -32002.
    const std::string refused = ping("daemon", "wrong");
    EXPECT_NE(refused.find("pinged: -32002"), std::string::npos) << refused;
    const std::string not_administrator = ping("nobody", "n-secret");
    EXPECT_NE(not_administrator.find("pinged: -32002"), std::string::npos) << not_administrator;
    // Exactly one pong was started: the two refused pings started none.
    EXPECT_EQ(count_of(log->text(), "tavrel::pong::did_connect"), 1u) << log->text();
    // Neither the syslog nor the service log may contain daemon's password.
    EXPECT_EQ((log->text() + service->log()).find("d-secret"), std::string::npos);
}

} // namespace
