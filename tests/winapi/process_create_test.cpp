// Task processes: exit codes and signals for the waiter, failures at creation, arguments,
// environment and descriptors, and tasks run as another account or in its session.
#include "winapi/logon.h"
#include "winapi/process_create.h"
#include "winapi/profile.h"
#include "winapi/session.h"

#include "support/pam_matrix.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* task_program = TAVREL_TASK_STANDIN;

// What the stand-in task wrote about itself: single facts by key, arguments and environment in order.
struct task_report {
    // A later line with the same key overwrites the earlier value, while "arg" and "env" lines go
    // to the ordered lists below instead.
    std::map<std::string, std::string> facts;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // Every line read, kept so a test can search the whole report for a string.
    std::string text;
};

// A missing or unreadable file yields an empty report, which the polling loop in the signal test
// relies on while the task has not written yet. A line without '=' has npos as its position, so
// both key and value become the whole line (npos + 1 wraps to 0).
task_report read_report(const std::string& path) {
    task_report report;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        report.text += line + "\n";
        const std::size_t equals = line.find('=');
        // Only the first '=' splits, so "env=A=b=c" gives key "env" and value "A=b=c".
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "arg")
            report.arguments.push_back(value);
        else if (key == "env")
            report.environment.push_back(value);
        else
            report.facts[key] = value;
    }
    return report;
}

// The exit code, or -1000 when creation fails; the working folder is passed empty.
std::int32_t run_to_end(const winapi::token* as_user, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment = {}) {
    winapi::process_information process;
    if (winapi::create_process(as_user, task_program, arguments, environment, "", process) !=
        winapi::ERROR_SUCCESS)
        return -1000;
    // Starting value only; a failed wait also fails the EXPECT below.
    std::int32_t exit_code = -2000;
    EXPECT_EQ(winapi::wait_for_process(process.pidfd, exit_code), winapi::ERROR_SUCCESS);
    winapi::close_process_handle(process);
    return exit_code;
}

class WinapiProcess : public ::testing::Test {
protected:
    // A report folder the task can write to whichever account it runs as.
    std::string report_path(const winapi::token& account) {
        ::chmod(folder.path().c_str(), 0755);
        const std::string out = folder / ("out-" + std::to_string(account.uid));
        std::filesystem::create_directories(out);
        EXPECT_EQ(::chown(out.c_str(), account.uid, account.gid), 0);
        return out + "/report";
    }

    tavrel_test::temp_folder folder;
};

TEST_F(WinapiProcess, ExitCodesAndSignalsReachTheWaiter) {
    // A signal death is expected as SIGNAL_EXIT_CODE_BASE plus the signal number, e.g. "--signal
    // 15" gives the base + 15; exit 255 checks that the full byte passes unchanged.
    const struct {
        std::vector<std::string> arguments;
        std::int32_t exit_code;
    } cases[] = {
        {{"--pong"}, 0},
        {{"--exit", "3"}, 3},
        {{"--exit", "255"}, 255},
        // Death by a signal is a failure, never 0.
        {{"--signal", "15"}, winapi::SIGNAL_EXIT_CODE_BASE + SIGTERM},
        {{"--signal", "9"}, winapi::SIGNAL_EXIT_CODE_BASE + SIGKILL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_to_end(nullptr, c.arguments), c.exit_code) << c.arguments[0];
}

// The wait runs on a separate thread, and the kill comes from this one through the plain pid
// rather than the pidfd.
TEST_F(WinapiProcess, AWorkerThreadSeesATaskKilledFromOutside) {
    winapi::process_information process;
    ASSERT_EQ(winapi::create_process(nullptr, task_program, {"--pause"}, {}, "", process),
              winapi::ERROR_SUCCESS);
    auto exit_code = std::async(std::launch::async, [&] {
        std::int32_t code = 0;
        winapi::wait_for_process(process.pidfd, code);
        return code;
    });
    // After 50 ms the waiter must still be blocked, since "--pause" keeps the task alive.
    EXPECT_EQ(exit_code.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(::kill(process.pid, SIGKILL), 0);
    EXPECT_EQ(exit_code.get(), winapi::SIGNAL_EXIT_CODE_BASE + SIGKILL);
    winapi::close_process_handle(process);
}

// What the parent blocks or ignores is not the task's: it starts with every signal deliverable and
// leads a session of its own.
TEST_F(WinapiProcess, TheTaskStartsWithNoSignalBlockedOrIgnoredInASessionOfItsOwn) {
    // SIGPIPE is ignored and SIGUSR1 and SIGTERM are blocked only across create_process, then
    // restored at once, so the rest of the test process is unaffected while the task would inherit
    // them if creation did not reset them.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    const std::string report = folder / "report";
    winapi::process_information process;
    const winapi::error_code created =
        winapi::create_process(nullptr, task_program, {"--report", report, "--pause"}, {}, "", process);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(created, winapi::ERROR_SUCCESS);
    // The task is up once its report is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls for up to 30 seconds until the report holds a "pid" fact; /proc is read only after
    // that, once the task has set itself up.
    while (read_report(report).facts.count("pid") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::map<std::string, std::string> status;
    // Builds a map from each /proc status field name to its value with leading blanks and tabs
    // removed; std::min keeps substr within the line when nothing follows the colon.
    std::ifstream lines("/proc/" + std::to_string(process.pid) + "/status");
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t colon = line.find(':'); colon != std::string::npos)
            status[line.substr(0, colon)] =
                line.substr(std::min(line.find_first_not_of(" \t", colon + 1), line.size()));
    std::ifstream stat("/proc/" + std::to_string(process.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (name) state ppid pgrp session
    std::istringstream after_name(text.substr(text.rfind(')') + 1));
    std::string state;
    long parent = 0, group = 0, session = 0;
    after_name >> state >> parent >> group >> session;
    // The /proc fields are read before the task is ended, because its entry goes away once it is
    // reaped.
    EXPECT_EQ(winapi::terminate_process(process.pidfd), winapi::ERROR_SUCCESS);
    std::int32_t exit_code = 0;
    EXPECT_EQ(winapi::wait_for_process(process.pidfd, exit_code), winapi::ERROR_SUCCESS);
    winapi::close_process_handle(process);
    // Both masks are empty, so nothing the parent blocked or ignored reached the task.
    EXPECT_EQ(status["SigBlk"], "0000000000000000");
    EXPECT_EQ(status["SigIgn"], "0000000000000000");
    // Session and process group equal to the task's own pid mean it leads a new session.
    EXPECT_EQ(session, process.pid);
    EXPECT_EQ(group, process.pid);
}

TEST_F(WinapiProcess, AFailedWaitIsAFailureCode) {
    winapi::process_information process;
    ASSERT_EQ(winapi::create_process(nullptr, task_program, {}, {}, "", process), winapi::ERROR_SUCCESS);
    std::int32_t exit_code = -5;
    ASSERT_EQ(winapi::wait_for_process(process.pidfd, exit_code), winapi::ERROR_SUCCESS);
    EXPECT_EQ(exit_code, 0);
    // Already reaped: nothing left to wait for.
    EXPECT_NE(winapi::wait_for_process(process.pidfd, exit_code), winapi::ERROR_SUCCESS);
    // A failed wait still writes a defined failure code over the previous value; the same holds
    // for the invalid descriptor -1 below.
    EXPECT_EQ(exit_code, winapi::WAIT_FAILED_EXIT_CODE);
    winapi::close_process_handle(process);
    exit_code = 0;
    EXPECT_NE(winapi::wait_for_process(-1, exit_code), winapi::ERROR_SUCCESS);
    EXPECT_EQ(exit_code, winapi::WAIT_FAILED_EXIT_CODE);
}

// With SIGCHLD ignored the system reaps a task the moment it ends, which may be before its start has
// returned: the start still holds that task (never another process under its number), and only the
// wait finds nothing left to reap. On one processor a task that ends at once often ends before its
// parent runs again.
TEST_F(WinapiProcess, ATaskTheSystemReapsAtOnceStillStartsAndOnlyItsWaitFails) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGCHLD makes the kernel reap each child as it exits, so no task is ever left to
    // wait for.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    // The process is pinned to the first processor it may use, which makes it likely that
    // /bin/true ends before create_process returns.
    cpu_set_t own, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    constexpr int starts = 100;
    int started = 0, failed_waits = 0;
    for (int i = 0; i < starts; ++i) {
        winapi::process_information process;
        // A failed creation is skipped here and shows up as started below 100.
        if (winapi::create_process(nullptr, "/bin/true", {}, {}, "", process) != winapi::ERROR_SUCCESS)
            continue;
        ++started;
        std::int32_t exit_code = 0;
        if (winapi::wait_for_process(process.pidfd, exit_code) != winapi::ERROR_SUCCESS &&
            exit_code == winapi::WAIT_FAILED_EXIT_CODE)
            ++failed_waits;
        winapi::close_process_handle(process);
    }
    ::sched_setaffinity(0, sizeof own, &own);
    ::sigaction(SIGCHLD, &previous, nullptr);
    // Every one of the 100 starts must succeed and every wait must fail, whichever way the timing
    // goes.
    EXPECT_EQ(started, starts);
    EXPECT_EQ(failed_waits, starts);
}

TEST_F(WinapiProcess, ProgramsThatCannotRunAreReportedAtCreation) {
    const std::string not_executable = folder / "plain-file";
    // A script with valid content but no execute bit, so only the permission can cause the
    // refusal.
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    const struct {
        std::string application;
        winapi::error_code error;
    } cases[] = {
        {folder / "missing", winapi::ERROR_FILE_NOT_FOUND},
        {not_executable, winapi::ERROR_ACCESS_DENIED},
        {"", winapi::ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        winapi::process_information process;
        EXPECT_EQ(winapi::create_process(nullptr, c.application, {}, {}, "", process), c.error)
            << c.application;
        // A failed creation leaves pidfd at -1, so nothing is to be closed.
        EXPECT_EQ(process.pidfd, -1);
    }
}

TEST_F(WinapiProcess, TheTaskGetsItsArgumentsAndEnvironmentAsGivenAndNoDescriptors) {
    winapi::token own;
    ASSERT_EQ(winapi::open_process_token(own), winapi::ERROR_SUCCESS);
    const std::string report = report_path(own);
    // Not close-on-exec: only the creation itself keeps it from the task.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // Shell syntax, quotes and an empty string must each arrive as one argument exactly as given,
    // which holds only if no shell parses them.
    const std::vector<std::string> arguments = {"--print-file", "a job; $(rm -rf /) \"quoted\"", "",
                                                "--report", report};
    winapi::process_information process;
    ASSERT_EQ(winapi::create_process(nullptr, task_program, arguments, {"TAVREL_LOG_LEVEL=3", "A=b=c"},
                                     folder.path(), process),
              winapi::ERROR_SUCCESS);
    ::close(leaked);
    std::int32_t exit_code = -1;
    ASSERT_EQ(winapi::wait_for_process(process.pidfd, exit_code), winapi::ERROR_SUCCESS);
    winapi::close_process_handle(process);
    ASSERT_EQ(exit_code, 0);

    task_report seen = read_report(report);
    // The task sees the program path as its first argument, followed by the given ones.
    std::vector<std::string> expected_arguments = {task_program};
    expected_arguments.insert(expected_arguments.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(seen.arguments, expected_arguments);
    // Only the given environment, in its order and with nothing of the parent's; "A=b=c" keeps
    // everything after the first '='.
    EXPECT_EQ(seen.environment, (std::vector<std::string>{"TAVREL_LOG_LEVEL=3", "A=b=c"}));
    EXPECT_EQ(seen.facts["fds"], "0,1,2");
    EXPECT_EQ(seen.facts["uid"], std::to_string(::getuid()));
}

TEST_F(WinapiProcess, OwnAccountTaskUsesItsProfileEnvironment) {
    winapi::token own;
    ASSERT_EQ(winapi::open_process_token(own), winapi::ERROR_SUCCESS);
    winapi::user_profile_info profile;
    ASSERT_EQ(winapi::load_user_profile(own.name, profile), winapi::ERROR_SUCCESS);
    std::vector<std::string> environment;
    ASSERT_EQ(winapi::create_environment_block(own, environment), winapi::ERROR_SUCCESS);
    // The block is ordered by name, HOME, LOGNAME, PATH, SHELL, USER, as the "nobody" test lists
    // in full, so USER sits at index 4.
    EXPECT_EQ(environment.at(0), "HOME=" + profile.home_folder);
    EXPECT_EQ(environment.at(1), "LOGNAME=" + own.name);
    EXPECT_EQ(environment.at(4), "USER=" + own.name);

    const std::string report = report_path(own);
    ASSERT_EQ(run_to_end(&own, {"--report", report}, environment), 0);
    task_report seen = read_report(report);
    EXPECT_EQ(seen.facts["uid"], std::to_string(own.uid));
    EXPECT_EQ(seen.facts["gid"], std::to_string(own.gid));
    EXPECT_EQ(seen.environment, environment);
}

class WinapiProcessAsAnotherUser : public WinapiProcess {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body.
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        ASSERT_EQ(winapi::token_for_user("nobody", nobody), winapi::ERROR_SUCCESS);
    }
    winapi::token nobody;
};

TEST_F(WinapiProcessAsAnotherUser, TaskRunsWithTheTokensAccountAndEnvironment) {
    std::vector<std::string> environment;
    ASSERT_EQ(winapi::create_environment_block(nobody, environment), winapi::ERROR_SUCCESS);
    winapi::user_profile_info profile;
    ASSERT_EQ(winapi::load_user_profile("nobody", profile), winapi::ERROR_SUCCESS);
    EXPECT_EQ(environment, (std::vector<std::string>{"HOME=" + profile.home_folder, "LOGNAME=nobody",
                                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                                     "SHELL=" + profile.shell, "USER=nobody"}));

    const std::string report = report_path(nobody);
    ASSERT_EQ(run_to_end(&nobody, {"--report", report, "--exit", "4"}, environment), 4);
    task_report seen = read_report(report);
    EXPECT_EQ(seen.facts["uid"], std::to_string(nobody.uid));
    EXPECT_EQ(seen.facts["gid"], std::to_string(nobody.gid));
    std::string groups;
    for (std::uint32_t group : nobody.groups)
        groups += (groups.empty() ? "" : ",") + std::to_string(group);
    EXPECT_EQ(seen.facts["groups"], groups);
    EXPECT_EQ(seen.environment, environment);
}

TEST_F(WinapiProcessAsAnotherUser, SessionTokensAddTheSessionsDisplay) {
    tavrel_test::temp_folder records;
    std::filesystem::create_directories(records / "systemd/sessions");
    std::filesystem::create_directories(records / ("user/" + std::to_string(nobody.uid)));
    // A login record for session 2 of "nobody", active on seat0 with display :0, in a records
    // folder of the test's own.
    std::ofstream(records / "systemd/sessions/2")
        << "UID=" << nobody.uid << "\nUSER=nobody\nSEAT=seat0\nACTIVE=1\nTYPE=x11\nDISPLAY=:0\n";
    winapi::set_login_records_root(records.path());
    winapi::session_info session;
    winapi::token token;
    const winapi::error_code found = winapi::active_console_session(session);
    // The root goes back to "/run" before any ASSERT can leave the test with the records folder
    // still set.
    winapi::set_login_records_root("/run");
    ASSERT_EQ(found, winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::query_user_token(session, token), winapi::ERROR_SUCCESS);

    std::vector<std::string> environment;
    ASSERT_EQ(winapi::create_environment_block(token, environment), winapi::ERROR_SUCCESS);
    const std::string report = report_path(token);
    ASSERT_EQ(run_to_end(&token, {"--report", report}, environment), 0);
    task_report seen = read_report(report);
    EXPECT_EQ(seen.facts["uid"], std::to_string(nobody.uid));
    // The five account entries plus DISPLAY from the session and XDG_RUNTIME_DIR under the records
    // root.
    ASSERT_EQ(seen.environment.size(), 7u);
    EXPECT_EQ(seen.environment[5], "DISPLAY=:0");
    EXPECT_EQ(seen.environment[6], "XDG_RUNTIME_DIR=" + (records / ("user/" + std::to_string(nobody.uid))));
}

// A job user logged on with a password runs the task as that user; the password goes nowhere near it.
TEST_F(WinapiProcessAsAnotherUser, LoggedOnUserRunsTheTaskWithoutItsPassword) {
    // The pam_matrix line names user, password and PAM service, in that order.
    tavrel_test::pam_matrix_scope pam(folder / "pam", "nobody:tr0ub4dor:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    winapi::token token;
    // A password differing by one letter must be refused.
    const winapi::error_code wrong = winapi::logon_user("nobody", "tr0ub4dour", token);
    const winapi::error_code right = winapi::logon_user("nobody", "tr0ub4dor", token);
    EXPECT_EQ(wrong, winapi::ERROR_LOGON_FAILURE);
    ASSERT_EQ(right, winapi::ERROR_SUCCESS);

    std::vector<std::string> environment;
    ASSERT_EQ(winapi::create_environment_block(token, environment), winapi::ERROR_SUCCESS);
    const std::string report = report_path(token);
    ASSERT_EQ(run_to_end(&token, {"--pong", "--report", report}, environment), 0);
    task_report seen = read_report(report);
    EXPECT_EQ(seen.facts["uid"], std::to_string(nobody.uid));
    // The password appears nowhere in the task's arguments, environment or other facts.
    EXPECT_EQ(seen.text.find("tr0ub4dor"), std::string::npos);
}

} // namespace
