// Service control: unit files written, edited and removed; the dispatcher and the console handler
// driven by real signals sent to a child process (this test program started again in a child role).
#include "winapi/service_control.h"

#include "support/child_wait.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, copied into each child's environment so the child runs with the
// parent's settings plus its role.
extern char** environ;

namespace {

// ---- child roles: run before main when the environment asks for one ----

int child_stop_event = -1;
// Set by child_service_main once the handler is registered, and used by the handler to report a
// pending stop.
winapi::service_status_handle child_status_handle = nullptr;
// The controls the child service reports that it accepts once running.
std::uint32_t child_accepts = winapi::SERVICE_ACCEPT_STOP | winapi::SERVICE_ACCEPT_SHUTDOWN;
// Whether it reports its start with no control accepted and waits for a line on its input before it
// reports running.
bool child_starts_on_cue = false;

// Writes the whole line in one call so the parent reads it whole. If the write fails, the child
// ends at once with code 3 through std::_Exit, which skips exit handlers.
void child_say(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
        std::_Exit(3);
}

// Waits in poll before reading: ThreadSanitizer runs a signal's handler when the thread that took
// the signal waits in a call it knows, and eventfd_read's own read is not one of those.
void child_wait_for(int descriptor) {
    // Retries a poll that a signal interrupted. Any other return, readiness included, ends the
    // wait, and the caller then reads.
    pollfd ready{descriptor, POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

// Reports each control it gets as one line, then reports a pending stop and wakes the service
// main, whatever the control was. It ignores the event type and both pointers.
std::uint32_t child_service_handler(std::uint32_t control, std::uint32_t, void*, void*) {
    child_say("control " + std::to_string(control));
    winapi::service_status status;
    status.current_state = winapi::SERVICE_STOP_PENDING;
    winapi::set_service_status(child_status_handle, status);
    ::eventfd_write(child_stop_event, 1);
    return 0;
}

// arguments.at(0) is the service name the dispatcher passes, and a failed registration ends the
// child with code 4. The 5000 ms wait hint reaches the manager as EXTEND_TIMEOUT_USEC=5000000, the
// same time in microseconds.
void child_service_main(const std::vector<std::string>& arguments) {
    winapi::error_code error = 0;
    child_status_handle =
        winapi::register_service_ctrl_handler_ex(arguments.at(0), child_service_handler, nullptr, error);
    if (child_status_handle == nullptr)
        std::_Exit(4);
    winapi::service_status status;
    // In the on-cue role no control is accepted while starting, so signals sent during the start
    // must wait.
    status.controls_accepted = child_starts_on_cue ? 0 : child_accepts;
    status.current_state = winapi::SERVICE_START_PENDING;
    status.wait_hint = 5000;
    winapi::set_service_status(child_status_handle, status);
    // Blocks on one byte of the parent's cue before reporting running. Code 7 means the input
    // ended first.
    if (child_starts_on_cue) {
        child_wait_for(STDIN_FILENO);
        char cue = 0;
        if (::read(STDIN_FILENO, &cue, 1) != 1)
            std::_Exit(7);
    }
    status.controls_accepted = child_accepts;
    status.current_state = winapi::SERVICE_RUNNING;
    status.wait_hint = 0;
    winapi::set_service_status(child_status_handle, status);
    // Waits for the handler's wake-up, then reads the eventfd to clear it before reporting
    // stopped. The child then ends with code 0 once the dispatcher returns.
    child_wait_for(child_stop_event);
    eventfd_t value = 0;
    ::eventfd_read(child_stop_event, &value);
    status.current_state = winapi::SERVICE_STOPPED;
    winapi::set_service_status(child_status_handle, status);
}

// Returning true marks the event handled, so the process goes on and returns normally after the
// wake-up.
bool child_console_handler(std::uint32_t control_type) {
    child_say("ctrl " + std::to_string(control_type));
    ::eventfd_write(child_stop_event, 1);
    return true;
}

// Returning false leaves the signal unhandled, and the last test expects the child to end by that
// signal.
bool child_console_refuses(std::uint32_t) {
    return false;
}

// Says when the handler began, then waits for a line on the input before it ends.
bool child_console_waits_for_cue(std::uint32_t) {
    // Wakes the main path, which calls std::exit while this handler still waits for its cue.
    child_say("handler began");
    ::eventfd_write(child_stop_event, 1);
    child_wait_for(STDIN_FILENO);
    char cue = 0;
    if (::read(STDIN_FILENO, &cue, 1) != 1)
        std::_Exit(7);
    child_say("handler ended");
    return true;
}

// Made before the handler is set, so destroyed after the exit's own steps for the handlers.
struct destroyed_at_exit {
    // Its line must come after "handler ended" for the exit test to pass.
    ~destroyed_at_exit() { child_say("destroyed"); }
};

// Maps the role to one behaviour. "dispatcher" and "dispatcher-on-cue" run the service dispatcher,
// "console-exit" exits from main while a handler runs, "console" handles console events, and any
// other role refuses them. Codes 5 and 6 report a failed dispatcher or a failed handler setup.
int run_child_role(const std::string& role) {
    // Blocking, since each read of it here follows a poll that found it readable.
    child_stop_event = ::eventfd(0, EFD_CLOEXEC);
    if (role == "dispatcher-on-cue") {
        child_starts_on_cue = true;
        // Once running, this role accepts a stop but never a shutdown.
        child_accepts = winapi::SERVICE_ACCEPT_STOP;
    }
    if (role == "dispatcher" || role == "dispatcher-on-cue")
        return winapi::start_service_ctrl_dispatcher("Tavrel", child_service_main) == 0 ? 0 : 5;
    if (role == "console-exit") {
        // A function-local static, so its destructor runs during std::exit, among the exit steps
        // the test puts in order.
        static destroyed_at_exit marker;
        if (winapi::set_console_ctrl_handler(child_console_waits_for_cue, true) != 0)
            return 6;
        child_say("ready");
        child_wait_for(child_stop_event);
        // The handler is still under way: the exit waits for it before anything is destroyed.
        std::exit(0);
    }
    // Any role not matched above, such as "console-refusing", gets the handler that refuses.
    const bool handles = role == "console";
    if (winapi::set_console_ctrl_handler(handles ? child_console_handler : child_console_refuses, true) != 0)
        return 6;
    child_say("ready");
    child_wait_for(child_stop_event);
    eventfd_t value = 0;
    ::eventfd_read(child_stop_event, &value);
    return 0;
}

// Runs during static initialisation, before main. When the role variable is set, the child does
// its role and ends through std::_Exit with its code, so the test runner never starts in the
// child.
const bool child_role_checked = [] {
    if (const char* role = std::getenv("TAVREL_TEST_SERVICE_CHILD"))
        std::_Exit(run_child_role(role));
    return true;
}();

// ---- parent side ----

constexpr int control_guard_ms = 20000;

// Owns one child: its pid and the parent's ends of its output and input pipes. Bytes read past the
// last whole line are kept in buffered.
struct child_process {
    pid_t pid = -1;
    int output = -1;
    int input = -1;
    std::string buffered;

    // A child still recorded is killed and reaped, so no test leaves one running. wait_status
    // clears pid after waiting, so a finished child is not signalled.
    ~child_process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0)
            ::close(output);
        if (input >= 0)
            ::close(input);
    }

    // Starts this program in a child role with extra environment entries.
    bool start(const std::string& role, const std::vector<std::string>& extra) {
        // Both pipes are close-on-exec so the parent's own ends do not leak into the child. The
        // dup2 actions give the child plain copies on its stdin and stdout, since dup2 leaves that
        // flag off the new descriptor.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        // The extra entries and the role come ahead of the inherited environment.
        std::vector<std::string> environment = extra;
        environment.push_back("TAVREL_TEST_SERVICE_CHILD=" + role);
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        // envp points into environment's strings, which stay alive until posix_spawn has returned.
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        // On Linux /proc/self/exe names the running program, so the child is this test binary
        // again and its role check takes over before main.
        std::string program = "/proc/self/exe";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        // The parent keeps the read end of the child's output and the write end of its input. Its
        // copies of the child's ends were closed above, so a read sees end of file once the child
        // exits. The kept ends are stored even when spawning failed, so the destructor closes
        // them.
        output = out[0];
        input = in[1];
        if (spawned != 0)
            pid = -1;
        return spawned == 0;
    }

    // One newline byte, which is exactly what a child waiting for its cue reads.
    bool cue() { return ::write(input, "\n", 1) == 1; }

    // The next line the child wrote; empty when it wrote none before the guard ran out.
    std::string read_line() {
        // With "ready\nctrl 2" buffered, the call returns "ready" and keeps "ctrl 2" until its
        // newline arrives. A poll timeout, end of file or read error returns "".
        for (;;) {
            const auto end = buffered.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return line;
            }
            pollfd waiter{output, POLLIN, 0};
            // Each poll may wait the full guard, so a silent child costs at most one guard per
            // chunk.
            if (::poll(&waiter, 1, control_guard_ms) <= 0)
                return "";
            char chunk[256];
            const ssize_t got = ::read(output, chunk, sizeof chunk);
            if (got <= 0)
                return "";
            buffered.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Its wait status; one that has not ended within the guard is killed and fails the check.
    int wait_status() {
        const tavrel_test::child_end end = tavrel_test::wait_child(pid, control_guard_ms, "the child role");
        pid = -1;
        return end.in_time ? end.status : -1;
    }
};

// Plays the service manager's side of the notify protocol. The child is given this path in
// NOTIFY_SOCKET, and each datagram it sends arrives as one status message.
struct notify_socket {
    int fd = -1;
    std::string path;

    explicit notify_socket(const std::string& socket_path) : path(socket_path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path, so the zeroed address keeps a terminating
        // zero. A longer path is cut short.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ~notify_socket() { ::close(fd); }

    // One datagram per call, up to 1024 bytes; "" when none arrives within the guard.
    std::string receive() {
        pollfd waiter{fd, POLLIN, 0};
        if (::poll(&waiter, 1, control_guard_ms) <= 0)
            return "";
        char message[1024];
        const ssize_t got = ::recv(fd, message, sizeof message, 0);
        return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : "";
    }
};

using tavrel_test::read_file;

// Points TAVREL_SERVICE_UNIT_FOLDER at a folder for its lifetime. That folder is where
// create_service writes units in these tests.
class unit_folder_scope {
public:
    explicit unit_folder_scope(const std::string& folder) {
        ::setenv("TAVREL_SERVICE_UNIT_FOLDER", folder.c_str(), 1);
    }
    ~unit_folder_scope() { ::unsetenv("TAVREL_SERVICE_UNIT_FOLDER"); }
};

// The expected unit lines follow from this definition. Spooler appears as cups.service, three
// restarts of 1000 ms as RestartSec=1000ms, and 86400 s as the start-limit interval, with
// StartLimitBurst=4 expected for three actions.
winapi::service_definition tavrel_service(const std::string& program) {
    winapi::service_definition service;
    service.name = "Tavrel";
    service.description = "Enables network service sharing with mobile devices without any unnecessary "
                          "manual setup or administration.";
    service.program = program;
    service.arguments = {"--run-service"};
    service.dependencies = {"Spooler"};
    service.failure_actions.reset_period_seconds = 86400;
    service.failure_actions.actions.assign(3, winapi::sc_action{winapi::SC_ACTION_RESTART, 1000});
    return service;
}

// systemd-analyze verify prints what it dislikes and still exits 0, so the output must be empty too.
std::string verify_unit(const std::string& path) {
    // The path is wrapped in single quotes for the shell, and stderr is merged so complaints show
    // in the output.
    const std::string command = "systemd-analyze verify '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "cannot run systemd-analyze";
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    const int status = ::pclose(pipe);
    // A nonzero or abnormal exit adds the raw status to the output, so the output is never empty
    // in that case.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "exit status " + std::to_string(status);
    return output;
}

class WinapiServiceUnit : public ::testing::Test {
protected:
    tavrel_test::temp_folder folder;
    unit_folder_scope scope{folder.path()};
};

TEST_F(WinapiServiceUnit, InstallWritesAUnitSystemdAcceptsAndRemoveDeletesIt) {
    // A program path with a blank and characters systemd would expand must survive as one word.
    const std::string program = folder / "Tavrel 100% $HOME";
    // A real executable is copied to the odd path, so the unit names a file that exists.
    std::filesystem::copy_file("/bin/true", program);
    ASSERT_EQ(winapi::create_service(tavrel_service(program)), winapi::ERROR_SUCCESS);
    const std::string unit = folder / "Tavrel.service";
    const std::string text = read_file(unit);
    EXPECT_NE(text.find("Description=Enables network service sharing with mobile devices without any "
                        "unnecessary manual setup or administration.\n"),
              std::string::npos);
    // The path must appear quoted as one word, with % written as %% so systemd does not expand it,
    // and $HOME kept as written inside the quotes.
    EXPECT_NE(text.find("ExecStart=\"" + folder.path() + "/Tavrel 100%% $HOME\" \"--run-service\"\n"),
              std::string::npos);
    for (const char* line : {"After=cups.service\n", "Wants=cups.service\n", "Restart=on-failure\n",
                             "RestartSec=1000ms\n", "StartLimitIntervalSec=86400s\n", "StartLimitBurst=4\n",
                             "Type=notify\n", "LimitNOFILE=65536\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The symlink in multi-user.target.wants is how the enabled unit shows on disk.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "multi-user.target.wants/Tavrel.service"));
    EXPECT_EQ(verify_unit(unit), "");

    EXPECT_EQ(winapi::open_service("Tavrel"), winapi::ERROR_SUCCESS);
    winapi::service_status status;
    // A freshly installed unit reports stopped.
    ASSERT_EQ(winapi::query_service_status("Tavrel", status), winapi::ERROR_SUCCESS);
    EXPECT_EQ(status.current_state, winapi::SERVICE_STOPPED);
    // No manager runs behind a test folder.
    EXPECT_EQ(winapi::start_service("Tavrel"), winapi::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    // Deleting removes both the unit and its link, after which the name is unknown.
    ASSERT_EQ(winapi::delete_service("Tavrel"), winapi::ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::exists(folder / "multi-user.target.wants/Tavrel.service"));
    EXPECT_EQ(winapi::open_service("Tavrel"), winapi::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(WinapiServiceUnit, RefusalsCarryWindowsErrors) {
    ASSERT_EQ(winapi::create_service(tavrel_service("/bin/true")), winapi::ERROR_SUCCESS);
    struct refusal {
        const char* what;
        winapi::service_definition service;
        winapi::error_code error;
    };
    std::vector<refusal> refusals = {
        {"installed twice", tavrel_service("/bin/true"), winapi::ERROR_SERVICE_EXISTS},
        {"relative program", tavrel_service("true"), winapi::ERROR_INVALID_PARAMETER},
        {"line break in an argument", tavrel_service("/bin/true"), winapi::ERROR_INVALID_PARAMETER},
        {"name leaving the folder", tavrel_service("/bin/true"), winapi::ERROR_INVALID_NAME},
        {"description joining lines", tavrel_service("/bin/true"), winapi::ERROR_INVALID_PARAMETER},
    };
    // Entries built from tavrel_service share its name, and entry 0 keeps Tavrel so it hits the
    // unit already installed. The later entries are renamed Other so the only fault left is the
    // one they test, and no file may be written for them.
    refusals[0].service.name = "Tavrel";
    refusals[2].service.name = "Other";
    // The embedded line break would give the unit a directive line of its own.
    refusals[2].service.arguments = {"--run-service\nExecStartPre=/bin/false"};
    refusals[3].service.name = "../Tavrel";
    refusals[4].service.name = "Other";
    // A trailing backslash would continue the Description line onto the next line of the unit
    // file.
    refusals[4].service.description = "text\\";
    for (const refusal& entry : refusals)
        EXPECT_EQ(winapi::create_service(entry.service), entry.error) << entry.what;
    EXPECT_FALSE(std::filesystem::exists(folder / "Other.service"));

    // Every call on a name with no unit reports the service as missing.
    EXPECT_EQ(winapi::delete_service("Missing"), winapi::ERROR_SERVICE_DOES_NOT_EXIST);
    winapi::service_status status;
    EXPECT_EQ(winapi::query_service_status("Missing", status), winapi::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(winapi::change_service_description("Missing", "x"), winapi::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(WinapiServiceUnit, ConfigurationChangesRewriteOnlyWhatChanged) {
    ASSERT_EQ(winapi::create_service(tavrel_service("/bin/true")), winapi::ERROR_SUCCESS);
    const std::string unit = folder / "Tavrel.service";
    // Records the unit's inode before the change. Replacing the file would give a new inode, while
    // leaving it untouched keeps the same one.
    struct stat before {};
    ::stat(unit.c_str(), &before);

    // What every service start sets again leaves the file as it is.
    ASSERT_EQ(winapi::change_service_failure_actions("Tavrel", tavrel_service("/bin/true").failure_actions),
              winapi::ERROR_SUCCESS);
    struct stat after {};
    ::stat(unit.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // These changes differ from what is written, so the file is rewritten. The old description
    // goes, and empty failure actions give Restart=no with no start limit burst.
    ASSERT_EQ(winapi::change_service_description("Tavrel", "New text"), winapi::ERROR_SUCCESS);
    winapi::service_failure_actions none;
    ASSERT_EQ(winapi::change_service_failure_actions("Tavrel", none), winapi::ERROR_SUCCESS);
    const std::string text = read_file(unit);
    EXPECT_NE(text.find("Description=New text\n"), std::string::npos);
    EXPECT_EQ(text.find("Enables"), std::string::npos);
    EXPECT_NE(text.find("Restart=no\n"), std::string::npos);
    EXPECT_EQ(text.find("StartLimitBurst"), std::string::npos);
    EXPECT_EQ(verify_unit(unit), "");
}

TEST(WinapiServiceLimits, TheSoftOpenFileLimitRisesToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Lowering the soft limit to 256 needs a hard limit above that.
    if (saved.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves no room";
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The call returns the soft limit it found, 256, and leaves the soft limit equal to the hard
    // one.
    EXPECT_EQ(winapi::raise_open_file_limit(), 256u);
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(WinapiServiceStatus, NotifyMessagesFollowTheState) {
    struct notify_case {
        std::uint32_t state;
        std::uint32_t wait_hint;
        std::uint32_t exit_code;
        const char* message;
    };
    // A 5000 ms wait hint becomes 5000000 µs. Only the running state sends READY=1, and only a
    // pending stop sends STOPPING=1. The failing stop prints the win32 exit code and the
    // service-specific code as decimal numbers.
    const notify_case cases[] = {
        {winapi::SERVICE_START_PENDING, 5000, 0, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=5000000"},
        {winapi::SERVICE_RUNNING, 0, 0, "READY=1\nSTATUS=Running"},
        {winapi::SERVICE_STOP_PENDING, 0, 0, "STOPPING=1\nSTATUS=Stopping"},
        {winapi::SERVICE_STOPPED, 0, 0, "STATUS=Stopped"},
        {winapi::SERVICE_STOPPED, 0, winapi::ERROR_SERVICE_SPECIFIC_ERROR,
         "STATUS=Stopped (error 1066, service error 1359)"},
    };
    for (const notify_case& entry : cases) {
        winapi::service_status status;
        status.current_state = entry.state;
        status.wait_hint = entry.wait_hint;
        status.win32_exit_code = entry.exit_code;
        // The service-specific code is set only in the failing case, matching the two codes its
        // message shows.
        status.service_specific_exit_code = entry.exit_code != 0 ? winapi::ERROR_INTERNAL_ERROR : 0;
        EXPECT_EQ(winapi::service_notify_message(status), entry.message);
    }
}

TEST(WinapiServiceDispatcher, SignalsReachTheHandlerAndStatesReachTheNotifySocket) {
    struct signal_case {
        int signal;
        std::uint32_t control;
    };
    // SIGTERM becomes a stop control and SIGPWR a shutdown, and the child's handler reports the
    // control number it got.
    const signal_case cases[] = {{SIGTERM, winapi::SERVICE_CONTROL_STOP},
                                 {SIGPWR, winapi::SERVICE_CONTROL_SHUTDOWN}};
    for (const signal_case& entry : cases) {
        SCOPED_TRACE(entry.signal);
        // Each case gets its own folder and socket, so messages from one child never reach the
        // next.
        tavrel_test::temp_folder folder;
        notify_socket manager(folder / "notify");
        child_process child;
        ASSERT_TRUE(child.start("dispatcher", {"NOTIFY_SOCKET=" + manager.path}));
        // The first two messages must arrive before the signal, so the handler is registered and
        // the service running when it comes.
        EXPECT_EQ(manager.receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=5000000");
        ASSERT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
        ::kill(child.pid, entry.signal);
        EXPECT_EQ(child.read_line(), "control " + std::to_string(entry.control));
        EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
        EXPECT_EQ(manager.receive(), "STATUS=Stopped");
        // The child exits 0 after reporting stopped.
        const int status = child.wait_status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(WinapiServiceDispatcher, AControlWaitsForAStatusThatAcceptsIt) {
    tavrel_test::temp_folder folder;
    notify_socket manager(folder / "notify");
    child_process child;
    ASSERT_TRUE(child.start("dispatcher-on-cue", {"NOTIFY_SOCKET=" + manager.path}));
    // Its start accepts no control: both wait. Running, it accepts a stop but never a shutdown.
    ASSERT_EQ(manager.receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=5000000");
    ::kill(child.pid, SIGPWR);
    ::kill(child.pid, SIGTERM);
    // Both signals arrived while the child was starting. The cue lets it report running, and then
    // only the stop, which running accepts, reaches the handler.
    ASSERT_TRUE(child.cue());
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(child.read_line(), "control " + std::to_string(winapi::SERVICE_CONTROL_STOP));
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped");
    const int status = child.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Nothing more: the shutdown never reached the handler.
    EXPECT_EQ(child.read_line(), "");
}

TEST(WinapiConsoleControl, SignalsBecomeConsoleEvents) {
    struct signal_case {
        int signal;
        std::uint32_t control_type;
    };
    // SIGINT becomes CTRL_C_EVENT, while SIGTERM and SIGHUP both become CTRL_CLOSE_EVENT.
    const signal_case cases[] = {{SIGINT, winapi::CTRL_C_EVENT},
                                 {SIGTERM, winapi::CTRL_CLOSE_EVENT},
                                 {SIGHUP, winapi::CTRL_CLOSE_EVENT}};
    for (const signal_case& entry : cases) {
        SCOPED_TRACE(entry.signal);
        child_process child;
        ASSERT_TRUE(child.start("console", {}));
        // "ready" means the handler is set, so the signal cannot arrive before it.
        ASSERT_EQ(child.read_line(), "ready");
        ::kill(child.pid, entry.signal);
        EXPECT_EQ(child.read_line(), "ctrl " + std::to_string(entry.control_type));
        const int status = child.wait_status();
        // The handler returns true, so the child goes on to return 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(WinapiConsoleControl, AnExitWaitsForTheHandlerUnderWayBeforeItDestroysAnything) {
    child_process child;
    ASSERT_TRUE(child.start("console-exit", {}));
    ASSERT_EQ(child.read_line(), "ready");
    ::kill(child.pid, SIGINT);
    // The child's main has been woken and is calling std::exit while the handler waits; only the
    // cue lets the handler finish.
    ASSERT_EQ(child.read_line(), "handler began");
    ASSERT_TRUE(child.cue());
    EXPECT_EQ(child.read_line(), "handler ended");
    // The static marker's destructor runs only after the handler has ended.
    EXPECT_EQ(child.read_line(), "destroyed");
    const int status = child.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WinapiConsoleControl, AnUnhandledSignalEndsTheProcess) {
    child_process child;
    ASSERT_TRUE(child.start("console-refusing", {}));
    ASSERT_EQ(child.read_line(), "ready");
    ::kill(child.pid, SIGINT);
    const int status = child.wait_status();
    // With the refusing handler the signal keeps its default effect, and the child dies by SIGINT.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

} // namespace
