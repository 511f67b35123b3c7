// Tests of the daemon's task processes: the stand-in task started from the recorded application path
// as the service, as a job user logged on through PAM and as the active console user, the exit code
// delivered once on the run-loop thread, the refusals before anything starts, and the console
// session look-ups.
#include "daemon_win32.h"

#include "api.h"

#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/logon.h"
#include "winapi/process_create.h"
#include "winapi/profile.h"
#include "winapi/session.h"
#include "winapi/token.h"

#include "service/support/daemon_runs.h"
#include "support/cups_daemon.h"
#include "support/pam_matrix.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Declared here so own_environment can walk this process's environment list, which POSIX defines
// but standard headers need not declare.
extern char** environ;

namespace {

using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using tavrel_test::daemon_runs::task_program;
// Failure guard only: every task here ends in far less.
constexpr std::uint64_t standin_guard_ms = 20000;

using tavrel_test::the_daemon;

// What the stand-in task wrote about itself.
struct task_report {
    // Every line whose key is neither "arg" nor "env" lands here; a key written twice keeps its
    // last value.
    std::map<std::string, std::string> facts;
    // In the order the task wrote them, so the first is the program path the task was started by.
    std::vector<std::string> arguments;
    // Without the task's login token, which is kept apart.
    std::vector<std::string> environment;
    // Values of TAVREL_TOKEN with the 13 characters of "TAVREL_TOKEN=" cut off.
    std::vector<std::string> tokens;
    // The whole report, each line ending in a newline, so a test can search it for text that must
    // not appear anywhere.
    std::string text;
};

// A report that was never written gives an empty task_report, since the stream fails and getline
// reads nothing.
task_report read_report(const std::string& path) {
    task_report report;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        report.text += line + "\n";
        const std::size_t equals = line.find('=');
        // Each line is split at its first '=', so "env=HOME=/root" gives key "env" and value
        // "HOME=/root"; a line with no '=' gets the whole line as key and, since npos + 1 wraps to
        // 0, as value too.
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "arg")
            report.arguments.push_back(value);
        else if (key == "env" && value.rfind("TAVREL_TOKEN=", 0) == 0)
            report.tokens.push_back(value.substr(13));
        else if (key == "env")
            report.environment.push_back(value);
        else
            report.facts[key] = value;
    }
    return report;
}

// Copies the environment in its own order, which is the order the tests expect the task to receive
// it after the level variable.
std::vector<std::string> own_environment() {
    std::vector<std::string> block;
    for (char** entry = environ; *entry; ++entry)
        block.emplace_back(*entry);
    return block;
}

// How one exec ended for its caller.
struct outcome {
    // How many times the completion ran; every test expects exactly one.
    int calls = 0;
    int status = 0;
    bool during_exec = false;    // the completion ran before exec returned
    bool on_loop_thread = false; // ... or later, inside the run loop on this thread
    // Everything written to stderr from the exec call until the run loop returned.
    std::string log;
};

class Task : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0755);
        // Session records are then read from the test folder's "run", where add_session writes
        // them; TearDown points the daemon back at "/run".
        winapi::set_login_records_root(folder / "run");
        CaptureStderr();
        // Its stderr is captured and shown only when the start fails.
        const bool started = daemon_impl::initialize(true, true);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(started) << log;
        set_application(task_program);
    }
    void TearDown() override { winapi::set_login_records_root("/run"); }

    void set_application(const std::string& path) {
        // An assertion failing here ends only this helper, not the calling test.
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(path);
        ASSERT_TRUE(settings->save(true));
    }

    // Starts the task and runs the run loop until its completion has run (or the guard fires).
    outcome run(const std::vector<std::string>& arguments, const std::string& user = "",
                const std::string& password = "", bool interactive = false) {
        outcome result;
        // True while exec is still on the stack; a completion that sees it true ran synchronously,
        // as the refusals do.
        bool in_exec = true;
        // Taken before exec so the completion can tell whether it runs on this thread.
        const std::thread::id loop_thread = std::this_thread::get_id();
        const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
        CaptureStderr();
        the_daemon().exec(arguments, user, password, interactive, [&](int status) {
            ++result.calls;
            result.status = status;
            result.during_exec = in_exec;
            result.on_loop_thread = !in_exec && std::this_thread::get_id() == loop_thread;
            // Only a completion that came later stops the loop; one that ran inside exec leaves
            // calls at 1, and the loop is then never run.
            if (!in_exec)
                loop->stop();
        });
        in_exec = false;
        // The guard timer stops the loop if no completion arrives, leaving calls at 0; it is
        // cancelled afterwards so it cannot stop a later run.
        if (result.calls == 0) {
            void* guard = loop->create_timer(standin_guard_ms);
            loop->schedule(guard, [&](void*) { loop->stop(); });
            loop->run(rivlet::runloop::until_stopped);
            loop->cancel(guard);
        }
        result.log = GetCapturedStderr();
        return result;
    }

    // A folder for the task's report that the account can write to.
    std::string report_path(std::uint32_t uid, std::uint32_t gid) {
        // One folder per report, e.g. nobody's uid 65534 and this test's third report give
        // "out-65534-3".
        const std::string out = folder / ("out-" + std::to_string(uid) + "-" + std::to_string(++reports));
        std::filesystem::create_directories(out);
        // The task running as that account creates its report in this folder; EXPECT rather than
        // ASSERT because the helper returns a value.
        EXPECT_EQ(::chown(out.c_str(), uid, gid), 0);
        return out + "/report";
    }
    std::string own_report_path() { return report_path(::geteuid(), ::getegid()); }

    // An active console session of the account, written as logind keeps it.
    void add_session(const std::string& id, const winapi::token& account, bool active = true) {
        // Sessions live under the records root set in SetUp, one file per session id.
        std::filesystem::create_directories(folder / "run/systemd/sessions");
        // For id "4" and an active account this writes UID, USER, SEAT=seat0, ACTIVE=1,
        // STATE=active, TYPE=x11 and DISPLAY=:4, the display number being the id.
        std::ofstream(folder / ("run/systemd/sessions/" + id))
            << "UID=" << account.uid << "\nUSER=" << account.name
            << "\nSEAT=seat0\nACTIVE=" << (active ? 1 : 0) << "\nSTATE=" << (active ? "active" : "online")
            << "\nTYPE=x11\nDISPLAY=:" << id << "\n";
    }

    // The variable the daemon puts first in every task's environment, carrying the current numeric
    // log level.
    static std::string level_variable() {
        return "TAVREL_LOG_LEVEL=" + std::to_string(rivlet::get_log_level());
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    // Counter that keeps report folders of the same account apart within one test.
    int reports = 0;
};

// As root the service is the local system account; otherwise interactive tasks need no session.
class TaskAsRoot : public Task {
protected:
    void SetUp() override {
        // Skipped before Task::SetUp, so the daemon is not initialized without root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        Task::SetUp();
        // The two accounts serve as job user and as console users in the tests below.
        ASSERT_EQ(winapi::token_for_user("nobody", nobody), winapi::ERROR_SUCCESS);
        ASSERT_EQ(winapi::token_for_user("daemon", daemon_account), winapi::ERROR_SUCCESS);
    }
    winapi::token nobody;
    winapi::token daemon_account;
};

TEST_F(Task, ATaskRunsAsTheServiceWithItsArgumentsAndTheServicesEnvironment) {
    const std::string report = own_report_path();
    // One value per argument: nothing is quoted, split or handed to a shell.
    const std::vector<std::string> arguments = {
        "--print-file", "--name", "a job; $(touch /tmp/x) \"q\" 'r'", "--dest", " ", "--report", report};
    const outcome done = run(arguments);
    ASSERT_EQ(done.calls, 1) << done.log;
    EXPECT_EQ(done.status, 0);

    const task_report seen = read_report(report);
    std::vector<std::string> expected_arguments = {task_program};
    expected_arguments.insert(expected_arguments.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(seen.arguments, expected_arguments);
    EXPECT_EQ(seen.facts.at("uid"), std::to_string(::geteuid()));
    // Only the standard descriptors reach the task.
    EXPECT_EQ(seen.facts.at("fds"), "0,1,2");
    // The service's level first, then the service's own environment in its order.
    std::vector<std::string> expected_environment = {level_variable()};
    const std::vector<std::string> own = own_environment();
    expected_environment.insert(expected_environment.end(), own.begin(), own.end());
    EXPECT_EQ(seen.environment, expected_environment);
    // One fresh token per task, 128 random bits in hex, no longer valid once the task has ended.
    ASSERT_EQ(seen.tokens.size(), 1u);
    EXPECT_EQ(seen.tokens[0].size(), 32u);
    EXPECT_EQ(seen.tokens[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    // Checked after the completion ran: the task's token grants no role any more.
    EXPECT_EQ(tavrel::api::role_of(seen.tokens[0]), tavrel::api::role::none);
}

TEST_F(Task, TheExitCodeReachesTheCompletionOnceOnTheRunLoopThread) {
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"--pong"}, 0},
        {{"--exit", "3"}, 3},
        {{"--exit", "255"}, 255},
        // Death by a signal is a failure, never 0.
        {{"--signal", "15"}, winapi::SIGNAL_EXIT_CODE_BASE + SIGTERM},
        {{"--signal", "11"}, winapi::SIGNAL_EXIT_CODE_BASE + SIGSEGV},
    };
    // Each case is a fresh exec with its own completion, run loop and captured log.
    for (const auto& c : cases) {
        const outcome done = run(c.arguments);
        EXPECT_EQ(done.calls, 1) << c.arguments.back() << done.log;
        EXPECT_EQ(done.status, c.status) << c.arguments.back();
        EXPECT_FALSE(done.during_exec) << "exec returns before the task ends";
        EXPECT_TRUE(done.on_loop_thread) << c.arguments.back();
    }
}

TEST_F(Task, AWaitThatFailsIsReportedAsAFailureNotAsSuccess) {
    // With SIGCHLD ignored the system reaps the task itself, so the daemon's wait finds no child.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // The previous handler is restored right after the run so later tests reap their tasks
    // normally.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const outcome done = run({"--exit", "0"});
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_EQ(done.calls, 1) << done.log;
    EXPECT_EQ(done.status, winapi::WAIT_FAILED_EXIT_CODE);
    EXPECT_NE(done.status, 0);
    EXPECT_TRUE(done.on_loop_thread);
    EXPECT_NE(done.log.find("WaitForSingleObject() failed"), std::string::npos) << done.log;
}

TEST_F(Task, AnApplicationThatCannotStartFailsAtOnce) {
    // A path to nothing and an empty path both fail inside exec, before any process exists.
    for (const std::string& path : {folder / "missing", std::string()}) {
        set_application(path);
        const outcome done = run({"--pong"});
        EXPECT_EQ(done.calls, 1);
        EXPECT_TRUE(done.during_exec);
        EXPECT_EQ(done.status, rivlet::error::internal_error) << path;
        EXPECT_NE(done.log.find("CreateProcess() failed"), std::string::npos) << done.log;
    }
}

TEST_F(Task, ATaskThatEndsAfterTheDaemonTerminatedReportsNothing) {
    const std::string report = own_report_path();
    outcome done;
    bool in_exec = true;
    // "--pause" keeps the task alive after it has written its report, so it can be killed while
    // the daemon is shutting down.
    the_daemon().exec({"--report", report, "--pause"}, "", "", false, [&](int status) {
        ++done.calls;
        done.status = status;
        done.during_exec = in_exec;
    });
    in_exec = false;
    // No synchronous completion: the task started and exec returned.
    ASSERT_EQ(done.calls, 0);
    // The task is up once its report is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(standin_guard_ms);
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The report's "pid" fact identifies the task to kill.
    const int pid = std::stoi(read_report(report).facts.at("pid"));

    CaptureStderr();
    the_daemon().will_terminate();
    GetCapturedStderr();
    // Killed only after will_terminate, so the task ends after the daemon has stopped reporting.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Reaped by the daemon's waiting thread: until then the dead task is still there to signal.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(errno, ESRCH);

    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    // The queued stop lets the loop run whatever the waiting thread may have posted, then return;
    // any completion would show in calls.
    loop->dispatch([&] { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(done.calls, 0);

    // A new start reports the tasks it starts.
    CaptureStderr();
    // Initializing again makes the daemon report tasks once more, shown by the next run.
    ASSERT_TRUE(daemon_impl::initialize(true, true));
    GetCapturedStderr();
    const outcome after = run({"--exit", "2"});
    EXPECT_EQ(after.calls, 1) << after.log;
    EXPECT_EQ(after.status, 2);
}

TEST_F(Task, AJobUserWithAWrongPasswordIsRefusedAndNothingStarts) {
    // pam_matrix accepts nobody only with this password for the "tavrel" service.
    tavrel_test::pam_matrix_scope pam(folder / "pam", "nobody:c0rrect-h0rse:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    const std::string report = own_report_path();
    // The right and wrong passwords share "h0rse", so one search finds either in the log.
    const outcome done = run({"--report", report}, "nobody", "wr0ng-h0rse");
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.during_exec);
    EXPECT_EQ(done.status, rivlet::error::not_authorized);
    EXPECT_NE(
        done.log.find("LogonUser() failed for 'nobody': " + std::to_string(winapi::ERROR_LOGON_FAILURE)),
        std::string::npos)
        << done.log;
    EXPECT_EQ(done.log.find("h0rse"), std::string::npos) << "a password is never logged";
    // No report shows the task never started.
    EXPECT_FALSE(std::filesystem::exists(report));
}

TEST_F(Task, LogonsOfAJobUserAreThrottled) {
    tavrel_test::pam_matrix_scope pam(folder / "pam", "daemon:s3cret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    // free_failures + 1 wrong guesses in all, e.g. 4 when three failures are free.
    for (unsigned i = 0; i <= winapi::logon_throttle::free_failures; ++i)
        EXPECT_EQ(run({"--pong"}, "daemon", "guess-" + std::to_string(i)).status,
                  rivlet::error::not_authorized);
    // Locked out for a while now: even the right password is refused without asking PAM.
    const outcome done = run({"--pong"}, "daemon", "s3cret");
    EXPECT_EQ(done.status, rivlet::error::not_authorized);
    EXPECT_NE(
        done.log.find("LogonUser() failed for 'daemon': " + std::to_string(winapi::ERROR_ACCOUNT_LOCKED_OUT)),
        std::string::npos)
        << done.log;
}

TEST_F(Task, AJobUserWithAnEmptyPasswordIsNotLoggedOn) {
    const std::string report = own_report_path();
    // With an empty password no logon is tried: the task runs as the service, without
    // TAVREL_USERNAME.
    const outcome done = run({"--report", report}, "nobody", "");
    ASSERT_EQ(done.calls, 1) << done.log;
    EXPECT_EQ(done.status, 0);
    const task_report seen = read_report(report);
    EXPECT_EQ(seen.facts.at("uid"), std::to_string(::geteuid()));
    EXPECT_EQ(seen.text.find("TAVREL_USERNAME"), std::string::npos);
}

TEST_F(TaskAsRoot, AJobUserRunsTheTaskAsThatUserAndThePasswordGoesNowhere) {
    tavrel_test::pam_matrix_scope pam(folder / "pam", "nobody:c0rrect-h0rse:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    // The service's own scheduler reaches the task (it would print elsewhere without it); nothing
    // else of the service's environment does.
    tavrel_test::cups_server_scope scheduler("127.0.0.1:6310");
    ::setenv("TAVREL_TASK_TEST_PRIVATE", "kept", 1);
    std::vector<std::string> user_environment;
    // The job user's environment as the daemon builds it, plus the scheduler's address; the task
    // must get exactly this after the level variable.
    ASSERT_EQ(winapi::create_environment_block(nobody, user_environment), winapi::ERROR_SUCCESS);
    user_environment.push_back("CUPS_SERVER=127.0.0.1:6310");
    // Alone, and together with an interactive task while another user is at the console.
    add_session("4", daemon_account);
    for (const bool interactive : {false, true}) {
        const std::string report = report_path(nobody.uid, nobody.gid);
        const outcome done =
            run({"--ping", "--report", report, "--exit", "4"}, "nobody", "c0rrect-h0rse", interactive);
        ASSERT_EQ(done.calls, 1) << done.log;
        EXPECT_EQ(done.status, 4);
        EXPECT_TRUE(done.on_loop_thread);

        const task_report seen = read_report(report);
        EXPECT_EQ(seen.facts.at("uid"), std::to_string(nobody.uid));
        EXPECT_EQ(seen.facts.at("gid"), std::to_string(nobody.gid));
        std::vector<std::string> expected = {level_variable()};
        expected.insert(expected.end(), user_environment.begin(), user_environment.end());
        EXPECT_EQ(seen.environment, expected) << interactive;
        EXPECT_EQ(seen.tokens.size(), 1u);
        EXPECT_EQ(seen.text.find("h0rse"), std::string::npos) << seen.text;
        EXPECT_EQ(done.log.find("h0rse"), std::string::npos);
    }
    ::unsetenv("TAVREL_TASK_TEST_PRIVATE");
}

TEST_F(TaskAsRoot, AnInteractiveTaskRunsAsTheActiveConsoleUserWithTheSessionsDisplay) {
    // Session 2 is inactive and session 3 active, so nobody is the console user.
    add_session("2", daemon_account, false);
    add_session("3", nobody);
    // The runtime folder under the records root that the task's XDG_RUNTIME_DIR must name.
    std::filesystem::create_directories(folder / ("run/user/" + std::to_string(nobody.uid)));
    const std::string report = report_path(nobody.uid, nobody.gid);
    const outcome done = run({"--discover-printers", "3", "--report", report}, "", "", true);
    ASSERT_EQ(done.calls, 1) << done.log;
    EXPECT_EQ(done.status, 0);

    const task_report seen = read_report(report);
    EXPECT_EQ(seen.facts.at("uid"), std::to_string(nobody.uid));
    ASSERT_GE(seen.environment.size(), 3u);
    EXPECT_EQ(seen.environment.front(), level_variable());
    EXPECT_EQ(seen.environment[1].rfind("HOME=", 0), 0u);
    // The last two entries come from the session: its display and the account's runtime folder.
    const std::vector<std::string> tail(seen.environment.end() - 2, seen.environment.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "DISPLAY=:3", "XDG_RUNTIME_DIR=" + folder / ("run/user/" + std::to_string(nobody.uid))}));
}

TEST_F(TaskAsRoot, AnInteractiveTaskWithNobodyAtTheConsoleIsRefused) {
    // The only session is inactive, so no one is at the console and exec refuses before starting
    // anything.
    add_session("2", nobody, false);
    const std::string report = own_report_path();
    const outcome done = run({"--report", report}, "", "", true);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.during_exec);
    EXPECT_EQ(done.status, daemon_impl::no_one_at_the_desktop);
    EXPECT_NE(done.log.find("unable to find token from active session"), std::string::npos) << done.log;
    EXPECT_FALSE(std::filesystem::exists(report));
}

TEST_F(TaskAsRoot, TheConsoleUsersTokenAndTheRecordedUser) {
    CaptureStderr();
    // No session records exist yet, so there is no console token to take.
    EXPECT_FALSE(the_daemon().steal_token());
    EXPECT_FALSE(the_daemon().is_our_sid_active()) << "no user recorded";
    GetCapturedStderr();

    // The first active session in the records' order.
    add_session("5", daemon_account);
    // Both sessions are active; the token comes from session 5, which precedes 7.
    add_session("7", nobody);
    const smart_ref<user_token> token = the_daemon().steal_token();
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->is_valid());
    EXPECT_EQ(token->name, "daemon");
    EXPECT_EQ(token->sid, winapi::sid_for_uid(daemon_account.uid));
    ASSERT_TRUE(token->handle);
    EXPECT_EQ(token->handle->session_id, "5");

    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    const struct {
        std::string recorded;
        bool active;
    } cases[] = {
        {winapi::sid_for_uid(daemon_account.uid), true},
        {winapi::sid_for_uid(nobody.uid), false},
        {winapi::LOCAL_SYSTEM_SID, false},
    };
    // Only the sid of the first active session's user counts as active, though nobody's session 7
    // is active too.
    for (const auto& c : cases) {
        (*settings)["sid"] = c.recorded;
        // Saved before each check so the daemon reads the new "sid" from the database.
        ASSERT_TRUE(settings->save(true));
        EXPECT_EQ(the_daemon().is_our_sid_active(), c.active) << c.recorded;
    }
}

} // namespace
