// Service control over systemd: unit files written and edited in the unit folder, systemctl for
// start, stop and state, and the service's own side (dispatcher, control handler, status reports,
// console control) over signals read from a self-pipe.
#include "winapi/service_control.h"

#include "winapi/files.h"

#include "winapi/bonjour_service.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawnp, so systemctl inherits this process's environment.
extern char** environ;

namespace winapi {

namespace {

// Windows limits service names to 256 characters.
constexpr std::size_t max_service_name = 256;
// systemctl answers with a few short lines; more than this is not an answer we read.
constexpr std::size_t max_systemctl_output = 4096;
constexpr char default_unit_folder[] = "/etc/systemd/system";
// Lives inside the unit folder. create_service puts the symlink here that an enable of a
// WantedBy=multi-user.target unit would create.
constexpr char wants_folder[] = "multi-user.target.wants";

// Maps a name that callers pass to the unit that systemctl starts, stops and queries. Only
// service_unit_name consults it.
struct service_alias {
    std::string_view windows_name;
    std::string_view unit;
};

// Windows services that callers name, and the units that do their work here.
constexpr service_alias service_aliases[] = {
    {"Spooler", "cups.service"},
    {"Bonjour Service", "avahi-daemon.service"},
};

// The name becomes part of a file path. Refusing '/' and a leading '.' keeps the unit file inside
// the unit folder, and rules out "." and "..".
bool valid_service_name(std::string_view name) {
    if (name.empty() || name.size() > max_service_name || name[0] == '.')
        return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

// Flags bytes below 0x20 and DEL. Bytes from 0x80 up, as in UTF-8 text, pass.
bool has_control_character(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// One word of a command line as systemd reads it: in double quotes, with backslash and quote escaped,
// and "%" doubled so that no specifier is expanded; "$" too in arguments, where variables are expanded
// (never in the program's path).
std::string quote_word(std::string_view word, bool program) {
    // For example, a"b% becomes "a\"b%%". As an argument, $HOME becomes "$$HOME", while a program
    // path keeps its single '$'.
    std::string out = "\"";
    for (const char c : word) {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%' || (c == '$' && !program))
            out += c;
        out += c;
    }
    return out + "\"";
}

// Description= expands specifiers; a trailing backslash would join the next line.
std::string unit_text_value(std::string_view text) {
    // For example, "50% done" is written as "50%% done". A trailing backslash is not handled here;
    // valid_text refuses it before this runs.
    std::string out;
    for (const char c : text) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

bool valid_text(std::string_view text) {
    // Empty text is allowed.
    return !has_control_character(text) && (text.empty() || text.back() != '\\');
}

std::string failure_unit_lines(const service_failure_actions& failure) {
    // Only restart actions count. Two of them give StartLimitBurst=3, one more than the restarts,
    // and no restart action leaves the unit section unchanged.
    std::size_t restarts = 0;
    for (const sc_action& action : failure.actions)
        if (action.type == SC_ACTION_RESTART)
            ++restarts;
    if (restarts == 0)
        return "";
    // A reset period of 0xFFFFFFFF is written as "infinity". Any other value is in seconds, so
    // 86400 gives "86400s".
    std::string interval = failure.reset_period_seconds == 0xFFFFFFFF
                               ? "infinity"
                               : std::to_string(failure.reset_period_seconds) + "s";
    return "StartLimitIntervalSec=" + interval + "\nStartLimitBurst=" + std::to_string(restarts + 1) + "\n";
}

std::string failure_service_lines(const service_failure_actions& failure) {
    // Only the first restart action's delay is used, so a delay of 60000 gives RestartSec=60000ms.
    // Without a restart action, restarting is turned off.
    for (const sc_action& action : failure.actions)
        if (action.type == SC_ACTION_RESTART)
            return "Restart=on-failure\nRestartSec=" + std::to_string(action.delay_ms) + "ms\n";
    return "Restart=no\n";
}

// Matches only at the start of a line. These are exactly the keys that failure_unit_lines and
// failure_service_lines produce.
bool is_failure_key(const std::string& line) {
    for (const char* key : {"Restart=", "RestartSec=", "StartLimitIntervalSec=", "StartLimitBurst="})
        if (line.rfind(key, 0) == 0)
            return true;
    return false;
}

std::string unit_text(const service_definition& service) {
    // The first line is a comment holding the service name.
    std::string text = "# " + service.name + "\n[Unit]\n";
    text += "Description=" + unit_text_value(service.description) + "\n";
    for (const std::string& dependency : service.dependencies) {
        // Each dependency passes through the alias table, so "Spooler" orders this unit after
        // cups.service and wants it.
        const std::string unit = service_unit_name(dependency);
        text += "After=" + unit + "\nWants=" + unit + "\n";
    }
    text += failure_unit_lines(service.failure_actions);
    // Type=notify makes systemd wait for the READY=1 that notify_manager sends when the service
    // reports running. NotifyAccess=main accepts it only from the main process.
    text += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + quote_word(service.program, true);
    for (const std::string& argument : service.arguments)
        text += " " + quote_word(argument, false);
    text += "\nLimitNOFILE=" + std::to_string(service_open_file_limit);
    text += "\n" + failure_service_lines(service.failure_actions);
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

// Replaces the file whole, never leaving it half-written; units are readable by everyone, as systemd expects.
error_code write_file(const std::string& path, const std::string& text) {
    return write_file_replacing(path, text, 0644);
}

// The name is checked before it becomes a path. Lines are collected without their newlines, and a
// file that cannot be opened counts as a missing service.
error_code read_unit(std::string_view name, std::vector<std::string>& lines) {
    if (!valid_service_name(name))
        return ERROR_INVALID_NAME;
    std::ifstream file(service_unit_path(name));
    if (!file)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return ERROR_SUCCESS;
}

// An unchanged unit is not touched on disk. A changed one is rejoined with a newline after every
// line, including the last.
error_code write_unit_if_changed(std::string_view name, const std::vector<std::string>& before,
                                 const std::vector<std::string>& after) {
    if (before == after)
        return ERROR_SUCCESS;
    std::string text;
    for (const std::string& line : after)
        text += line + "\n";
    return write_file(service_unit_path(name), text);
}

// Inserts lines (each ending in a newline) right after a section header.
void insert_after_section(std::vector<std::string>& lines, const std::string& section,
                          const std::string& text) {
    // Only the first matching header gets the lines. If the section is missing, nothing is
    // inserted.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != section)
            continue;
        std::istringstream stream(text);
        std::size_t at = i + 1;
        for (std::string line; std::getline(stream, line);)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at++), line);
        return;
    }
}

// A folder set through the environment means units are written somewhere systemd does not read, so
// the manager is treated as absent. Otherwise the check is for /run/systemd/system, which exists
// when systemd booted the system.
bool service_manager_running() {
    const char* folder = std::getenv("TAVREL_SERVICE_UNIT_FOLDER");
    if (folder != nullptr && folder[0] != '\0')
        return false;
    struct stat info;
    return ::stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs systemctl with fixed arguments (no shell) and returns its exit code, or -1 when it cannot run.
int run_systemctl(const std::vector<std::string>& arguments, std::string* output) {
    // The argv pointers point into program and copies, which stay alive until after the spawn.
    std::vector<char*> argv;
    std::string program = "systemctl";
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    // The pipe is close-on-exec, so the child keeps only the stdout copy made by dup2. Standard
    // error is inherited unchanged.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Reading continues past the cap so that systemctl never blocks on a full pipe. The text
        // can exceed the cap by at most one 512-byte chunk.
        if (text.size() < max_systemctl_output)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    // The child is always reaped, retrying when a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr)
        *output = text;
    // A child killed by a signal yields -1, which systemctl_result turns into ERROR_GEN_FAILURE.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// systemctl's exit code for a unit it does not know.
constexpr int systemctl_unit_unknown = 5;

// Exit code 5 maps to a missing service. Every other non-zero code, and -1, maps to a general
// failure.
error_code systemctl_result(int code) {
    if (code == 0)
        return ERROR_SUCCESS;
    return code == systemctl_unit_unknown ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_GEN_FAILURE;
}

struct signal_pipe {
    int read_end = -1;
    int write_end = -1;
};

// Non-blocking, so a signal handler's write never blocks. Readers wait through read_byte instead.
error_code open_signal_pipe(signal_pipe& pipe) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return error_from_errno(errno);
    pipe.read_end = ends[0];
    pipe.write_end = ends[1];
    return ERROR_SUCCESS;
}

// Reads one byte, waiting for it; false when the pipe failed.
bool read_byte(int fd, unsigned char& byte) {
    // EAGAIN on the non-blocking pipe leads to a poll for input, then another read. End-of-file or
    // any other error returns false.
    for (;;) {
        const ssize_t got = ::read(fd, &byte, 1);
        if (got == 1)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN) {
            pollfd waiter{fd, POLLIN, 0};
            if (::poll(&waiter, 1, -1) < 0 && errno != EINTR)
                return false;
            continue;
        }
        return false;
    }
}

void write_byte(int fd, unsigned char byte) {
    // Retries only on EINTR. A write that fails for another reason, such as a full pipe, is
    // dropped.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// ---- the service's side ----

// Written before the signal handlers are installed and only read by them.
volatile sig_atomic_t service_signal_fd = -1;
volatile sig_atomic_t console_signal_fd = -1;

// The signal number itself is the byte written; SIGTERM, for example, writes 15. Only write is
// called, and errno is restored so that the interrupted code sees its own value.
void on_service_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (::write(service_signal_fd, &byte, 1) < 0) {
        // the pipe is full: controls already wait to be read
    }
    errno = saved;
}

void on_console_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (::write(console_signal_fd, &byte, 1) < 0) {
    }
    errno = saved;
}

// Maps a signal to the service control the handler receives.
struct service_signal {
    int number;
    std::uint32_t control;
    // The bit of controls_accepted that lets the control through.
    std::uint32_t accepted_by;
};

// systemd stops a unit with SIGTERM, during shutdown too; SIGPWR is the shutdown that init announces.
constexpr service_signal service_signals[] = {
    {SIGTERM, SERVICE_CONTROL_STOP, SERVICE_ACCEPT_STOP},
    {SIGPWR, SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN},
};

// The byte that tells the dispatcher a handler was registered or a status reported; no signal has
// number 0.
constexpr unsigned char record_changed = 0;
// The byte that tells it service_main has returned.
constexpr unsigned char service_main_returned = 0xFF;

// Lives on start_service_ctrl_dispatcher's stack while that call runs. record stays null until the
// service registers a handler.
struct dispatcher {
    std::string name;
    int wake_fd = -1;
    service_status_record* record = nullptr;
};

std::mutex dispatcher_mutex;
// Points at the running dispatcher's stack state or is null. Only one dispatcher can run per
// process, and the pointer is read and written only under dispatcher_mutex.
dispatcher* active_dispatcher = nullptr;
// Records outlive their dispatcher: the service may still hold its handle.
std::vector<std::unique_ptr<service_status_record>> status_records;

} // namespace

// The handle given to the service. last holds the most recent reported status, and the dispatcher
// reads its controls_accepted under mutex.
struct service_status_record {
    std::string name;
    service_handler_function handler = nullptr;
    void* context = nullptr;
    std::mutex mutex;
    service_status last;
    // The dispatcher's wake-up pipe while it runs, else -1; under mutex.
    int wake_fd = -1;
};

// A non-empty environment value replaces /etc/systemd/system. service_manager_running then also
// reports no manager.
std::string service_unit_folder() {
    const char* folder = std::getenv("TAVREL_SERVICE_UNIT_FOLDER");
    return folder != nullptr && folder[0] != '\0' ? folder : default_unit_folder;
}

// No alias is applied here, so the path always uses the name as given.
std::string service_unit_path(std::string_view name) {
    return service_unit_folder() + "/" + std::string(name) + ".service";
}

// Aliases are checked first. After that, "foo" becomes "foo.service" and "foo.service" is kept,
// while a bare ".service" is not longer than the suffix and gains a second one.
std::string service_unit_name(std::string_view name) {
    for (const service_alias& alias : service_aliases)
        if (alias.windows_name == name)
            return std::string(alias.unit);
    const std::string text(name);
    const std::string suffix = ".service";
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
        return text;
    return text + suffix;
}

// The Bonjour name is answered by querying its state rather than by a unit file. Every other name
// exists only if its unit file does.
error_code open_service(std::string_view name) {
    if (name == BONJOUR_SERVICE_NAME) {
        std::uint32_t state = 0;
        return query_bonjour_service_state(state);
    }
    if (!valid_service_name(name))
        return ERROR_INVALID_NAME;
    struct stat info;
    return ::stat(service_unit_path(name).c_str(), &info) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

// All input is checked before anything is written: the program must be an absolute path, and
// dependencies are checked after alias mapping.
error_code create_service(const service_definition& service) {
    if (!valid_service_name(service.name))
        return ERROR_INVALID_NAME;
    if (service.program.empty() || service.program[0] != '/' || has_control_character(service.program) ||
        !valid_text(service.description))
        return ERROR_INVALID_PARAMETER;
    for (const std::string& argument : service.arguments)
        if (has_control_character(argument))
            return ERROR_INVALID_PARAMETER;
    for (const std::string& dependency : service.dependencies)
        if (!valid_service_name(service_unit_name(dependency)))
            return ERROR_INVALID_NAME;
    // An existing unit file is never overwritten.
    if (open_service(service.name) == ERROR_SUCCESS)
        return ERROR_SERVICE_EXISTS;

    const std::string folder = service_unit_folder();
    const std::string path = service_unit_path(service.name);
    error_code error = write_file(path, unit_text(service));
    if (error != ERROR_SUCCESS || !service.automatic_start)
        return error;
    // What "systemctl enable" does for WantedBy=.
    const std::string wants = folder + "/" + wants_folder;
    if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST)
        error = error_from_errno(errno);
    const std::string link = wants + "/" + service.name + ".service";
    // An existing link is accepted.
    if (error == ERROR_SUCCESS && ::symlink(path.c_str(), link.c_str()) != 0 && errno != EEXIST)
        error = error_from_errno(errno);
    // If enabling fails, the new unit file is removed again so that no half-created service
    // remains.
    if (error != ERROR_SUCCESS)
        ::unlink(path.c_str());
    return error;
}

error_code change_service_description(std::string_view name, std::string_view description) {
    if (!valid_text(description))
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> lines;
    const error_code error = read_unit(name, lines);
    if (error != ERROR_SUCCESS)
        return error;
    // Every Description= line is replaced. If there is none, one is inserted right after [Unit].
    std::vector<std::string> changed = lines;
    const std::string line = "Description=" + unit_text_value(description);
    bool found = false;
    for (std::string& existing : changed)
        if (existing.rfind("Description=", 0) == 0)
            existing = line, found = true;
    if (!found)
        insert_after_section(changed, "[Unit]", line + "\n");
    return write_unit_if_changed(name, lines, changed);
}

error_code change_service_failure_actions(std::string_view name, const service_failure_actions& actions) {
    std::vector<std::string> lines;
    const error_code error = read_unit(name, lines);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<std::string> changed;
    // All old failure keys are dropped from every section, and fresh ones are inserted from the
    // new actions.
    for (const std::string& line : lines)
        if (!is_failure_key(line))
            changed.push_back(line);
    insert_after_section(changed, "[Unit]", failure_unit_lines(actions));
    insert_after_section(changed, "[Service]", failure_service_lines(actions));
    // Rewritten only when the lines differ as a set, so an unchanged service keeps its file.
    std::vector<std::string> sorted_before = lines, sorted_after = changed;
    std::sort(sorted_before.begin(), sorted_before.end());
    std::sort(sorted_after.begin(), sorted_after.end());
    // Comparing sorted copies ignores order. A rewrite that would only move the same lines around
    // leaves the file untouched.
    return sorted_before == sorted_after ? ERROR_SUCCESS : write_unit_if_changed(name, lines, changed);
}

error_code delete_service(std::string_view name) {
    const error_code error = open_service(name);
    if (error != ERROR_SUCCESS)
        return error;
    const std::string link =
        service_unit_folder() + "/" + wants_folder + "/" + std::string(name) + ".service";
    // The enable link is removed first. If it is already absent, as for a service without
    // automatic start, that is not an error.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        return error_from_errno(errno);
    if (::unlink(service_unit_path(name).c_str()) != 0)
        return error_from_errno(errno);
    // A reload makes a running manager forget the deleted unit. Its result is not checked.
    if (service_manager_running())
        run_systemctl({"daemon-reload"}, nullptr);
    return ERROR_SUCCESS;
}

error_code start_service(std::string_view name) {
    const error_code error = open_service(name);
    if (error != ERROR_SUCCESS)
        return error;
    if (!service_manager_running())
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // A reload is needed so that a unit written since the last reload is known to the manager. Its
    // result is ignored; only the start's exit code is reported.
    run_systemctl({"daemon-reload"}, nullptr);
    return systemctl_result(run_systemctl({"start", service_unit_name(name)}, nullptr));
}

error_code stop_service(std::string_view name) {
    const error_code error = open_service(name);
    if (error != ERROR_SUCCESS)
        return error;
    if (!service_manager_running())
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // --no-block: a stop control asks, it does not wait for the service to end.
    return systemctl_result(run_systemctl({"stop", "--no-block", service_unit_name(name)}, nullptr));
}

error_code query_service_status(std::string_view name, service_status& status) {
    if (name == BONJOUR_SERVICE_NAME) {
        const error_code error = query_bonjour_service_state(status.current_state);
        status.controls_accepted = status.current_state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
        return error;
    }
    const error_code error = open_service(name);
    if (error != ERROR_SUCCESS)
        return error;
    // Reset before asking, so without a manager the call succeeds with a value-initialized status.
    status = service_status{};
    if (!service_manager_running())
        return ERROR_SUCCESS;
    std::string output;
    const int code =
        run_systemctl({"show", "--property=ActiveState", "--value", service_unit_name(name)}, &output);
    if (code != 0)
        return systemctl_result(code);
    struct state_name {
        std::string_view text;
        std::uint32_t state;
    };
    static constexpr state_name states[] = {
        {"active", SERVICE_RUNNING},
        {"reloading", SERVICE_RUNNING},
        {"activating", SERVICE_START_PENDING},
        {"deactivating", SERVICE_STOP_PENDING},
    };
    // Only the first output line is compared. States not in the table, such as "inactive" or
    // "failed", leave current_state as reset above.
    const std::string_view state = std::string_view(output).substr(0, output.find('\n'));
    for (const state_name& entry : states)
        if (entry.text == state)
            status.current_state = entry.state;
    // A running unit accepts stop and shutdown, the same two controls that service_signals
    // delivers.
    if (status.current_state == SERVICE_RUNNING)
        status.controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    return ERROR_SUCCESS;
}

unsigned long raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // Returns the soft limit in force before the call, or 0 on failure. With a soft limit of 1024
    // and a hard limit of 524288, the soft limit is raised to 524288 and 1024 is returned.
    const rlim_t previous = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 0;
    }
    return static_cast<unsigned long>(previous);
}

// Builds the datagram text for the notify socket. Only the running state sends READY=1, and only
// the stop-pending state sends STOPPING=1.
std::string service_notify_message(const service_status& status) {
    std::string message;
    switch (status.current_state) {
    case SERVICE_START_PENDING:
        message = "STATUS=Starting";
        break;
    case SERVICE_RUNNING:
        message = "READY=1\nSTATUS=Running";
        break;
    case SERVICE_STOP_PENDING:
        message = "STOPPING=1\nSTATUS=Stopping";
        break;
    case SERVICE_STOPPED:
        message = "STATUS=Stopped";
        if (status.win32_exit_code != 0)
            message += " (error " + std::to_string(status.win32_exit_code) + ", service error " +
                       std::to_string(status.service_specific_exit_code) + ")";
        break;
    default:
        message = "STATUS=State " + std::to_string(status.current_state);
        break;
    }
    const bool pending =
        status.current_state == SERVICE_START_PENDING || status.current_state == SERVICE_STOP_PENDING;
    // The wait hint is in milliseconds and the field in microseconds, so 30000 becomes 30000000.
    // The 64-bit product cannot overflow.
    if (pending && status.wait_hint != 0)
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint} * 1000);
    return message;
}

namespace {

// Sends the status to the manager's notify socket; nothing without $NOTIFY_SOCKET.
error_code notify_manager(const service_status& status) {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || socket_path[0] == '\0')
        return ERROR_SUCCESS;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path;
    // A path must be absolute or start with '@'. It must also leave room in sun_path, so a
    // too-long path is refused instead of truncated.
    if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof address.sun_path)
        return ERROR_INVALID_PARAMETER;
    path.copy(address.sun_path, path.size());
    if (path[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    // The length covers the name without a terminator, so an abstract name is matched exactly,
    // including its leading NUL.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return error_from_errno(errno);
    const std::string message = service_notify_message(status);
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE in the service.
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<sockaddr*>(&address), length);
    const error_code error = sent < 0 ? error_from_errno(errno) : ERROR_SUCCESS;
    ::close(fd);
    return error;
}

} // namespace

error_code set_service_status(service_status_handle handle, const service_status& status) {
    if (handle == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Under the lock: the manager hears the reports of the service thread and of the handler in the
    // order they were made, and a control that this report lets through is handed on only after it.
    std::lock_guard<std::mutex> lock(handle->mutex);
    handle->last = status;
    const error_code error = notify_manager(status);
    // Waking the dispatcher lets it recheck controls that were waiting for this status to accept
    // them.
    if (handle->wake_fd >= 0)
        write_byte(handle->wake_fd, record_changed);
    return error;
}

service_status_handle register_service_ctrl_handler_ex(std::string_view name,
                                                       service_handler_function handler, void* context,
                                                       error_code& error) {
    std::lock_guard<std::mutex> lock(dispatcher_mutex);
    // A handler can only be registered from inside a running dispatcher, and only under the same
    // service name.
    if (active_dispatcher == nullptr || active_dispatcher->name != name || handler == nullptr) {
        error =
            active_dispatcher == nullptr ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto record = std::make_unique<service_status_record>();
    record->name = std::string(name);
    record->handler = handler;
    record->context = context;
    // The record takes the dispatcher's wake pipe. The dispatcher resets it to -1 before closing
    // the pipe.
    record->wake_fd = active_dispatcher->wake_fd;
    active_dispatcher->record = record.get();
    // Records stay in status_records for the life of the process. A record is never freed, even
    // after its dispatcher returns.
    status_records.push_back(std::move(record));
    // Wakes the dispatcher so it picks up the new record and delivers any controls that are
    // already queued.
    write_byte(active_dispatcher->wake_fd, record_changed);
    error = ERROR_SUCCESS;
    return active_dispatcher->record;
}

error_code start_service_ctrl_dispatcher(std::string_view name, service_main_function service_main) {
    if (service_main == nullptr || !valid_service_name(name))
        return ERROR_INVALID_PARAMETER;
    signal_pipe pipe;
    error_code error = open_signal_pipe(pipe);
    if (error != ERROR_SUCCESS)
        return error;
    dispatcher state;
    state.name = std::string(name);
    state.wake_fd = pipe.write_end;
    {
        std::lock_guard<std::mutex> lock(dispatcher_mutex);
        // A second dispatcher in the same process is refused, and its fresh pipe is closed.
        if (active_dispatcher != nullptr) {
            ::close(pipe.read_end);
            ::close(pipe.write_end);
            return ERROR_SERVICE_EXISTS;
        }
        active_dispatcher = &state;
    }
    // The descriptor is stored before the handlers are installed, so a handler never writes to -1.
    service_signal_fd = pipe.write_end;
    struct sigaction previous[std::size(service_signals)];
    for (std::size_t i = 0; i < std::size(service_signals); ++i) {
        struct sigaction action {};
        action.sa_handler = on_service_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(service_signals[i].number, &action, &previous[i]);
    }

    // name and pipe are captured by reference. This is safe because the thread is joined before
    // this function returns.
    std::thread service_thread([&] {
        service_main({std::string(name)});
        // The thread's last byte ends the loop below. The value 0xFF is not a signal number in
        // service_signals.
        write_byte(pipe.write_end, service_main_returned);
    });

    // As the Windows manager does, a control reaches the handler only once the service has reported a
    // status that accepts it; until then it waits. That report, read under the record's lock, also
    // orders the handler after what service_main did before it (storing its status handle).
    std::vector<const service_signal*> pending;
    unsigned char byte = 0;
    // A record_changed byte matches no signal and only triggers the recheck. Each signal byte
    // queues one control, so two SIGTERMs queue two stops.
    while (read_byte(pipe.read_end, byte) && byte != service_main_returned) {
        for (const service_signal& entry : service_signals)
            if (entry.number == byte)
                pending.push_back(&entry);
        service_status_record* record = nullptr;
        {
            std::lock_guard<std::mutex> lock(dispatcher_mutex);
            record = state.record;
        }
        // Before any handler is registered, controls stay queued in pending.
        if (record == nullptr)
            continue;
        std::uint32_t accepted = 0;
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            accepted = record->last.controls_accepted;
        }
        std::vector<const service_signal*> waiting;
        for (const service_signal* entry : pending) {
            // Handlers run on this thread with no lock held, so a handler may call
            // set_service_status itself.
            if ((accepted & entry->accepted_by) != 0)
                record->handler(entry->control, 0, nullptr, record->context);
            else
                waiting.push_back(entry);
        }
        pending.swap(waiting);
    }
    // The join happens before the pipe is closed, because the service thread writes to it.
    service_thread.join();
    if (state.record != nullptr) {
        std::lock_guard<std::mutex> lock(state.record->mutex);
        // After this, set_service_status calls from the still-held handle no longer write to the
        // pipe closed below.
        state.record->wake_fd = -1;
    }

    // Restores the dispositions saved at startup. Controls still in pending when service_main
    // returned are dropped.
    for (std::size_t i = 0; i < std::size(service_signals); ++i)
        ::sigaction(service_signals[i].number, &previous[i], nullptr);
    {
        std::lock_guard<std::mutex> lock(dispatcher_mutex);
        active_dispatcher = nullptr;
    }
    ::close(pipe.read_end);
    ::close(pipe.write_end);
    return ERROR_SUCCESS;
}

namespace {

struct console_signal {
    int number;
    std::uint32_t control_type;
};

// Maps each signal to a console control type. SIGTERM and SIGHUP both report a close event.
constexpr console_signal console_signals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGTERM, CTRL_CLOSE_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
};

// handlers is called from the back, so the most recently added handler runs first. started makes
// the pipe, thread and signal setup happen only once.
struct console_state {
    std::mutex mutex;
    std::vector<console_ctrl_handler_function> handlers;
    bool started = false;
    // Once the process exits no handler is called: what they reach may be destroyed already. The exit
    // waits for a call under way.
    bool exiting = false;
    bool calling = false;
    std::condition_variable call_ended;
    std::thread::id thread;
};

// Never destroyed: the handler thread outlives main and may read it while the exit runs destructors.
console_state& console() {
    static auto* shared = new console_state;
    return *shared;
}

// A byte that matches no entry is reported as CTRL_C_EVENT.
void run_console_handlers(int read_end) {
    unsigned char byte = 0;
    while (read_byte(read_end, byte)) {
        std::uint32_t control_type = CTRL_C_EVENT;
        for (const console_signal& entry : console_signals)
            if (entry.number == byte)
                control_type = entry.control_type;
        console_state& state = console();
        std::vector<console_ctrl_handler_function> handlers;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.exiting)
                continue;
            // The handler list is copied and called without the lock held, so a handler may add or
            // remove handlers.
            handlers = state.handlers;
            state.calling = true;
        }
        bool handled = false;
        // Handlers are called newest first, stopping at the first that returns true.
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
            handled = (*it)(control_type);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.calling = false;
        }
        state.call_ended.notify_all();
        // If no handler claims the signal, the default action is restored and the signal raised
        // again, so the process behaves as if no handler were installed.
        if (!handled) {
            std::signal(byte, SIG_DFL);
            std::raise(byte);
        }
    }
}

// Runs at exit, before the destructors of what existed when the handlers were first set.
void stop_console_handlers() {
    // Registered with atexit. Setting exiting stops all later calls, and waiting for calling keeps
    // exit destructors from running under a handler.
    console_state& state = console();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.exiting = true;
    // A handler that ends the process itself is the call under way.
    if (std::this_thread::get_id() != state.thread)
        state.call_ended.wait(lock, [&state] { return !state.calling; });
}

} // namespace

// Removal deletes the most recently added copy of the handler. Removing a handler that is not in
// the list is a parameter error.
error_code set_console_ctrl_handler(console_ctrl_handler_function handler, bool add) {
    if (handler == nullptr)
        return ERROR_INVALID_PARAMETER;
    console_state& state = console();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!add) {
        for (auto it = state.handlers.rbegin(); it != state.handlers.rend(); ++it) {
            if (*it == handler) {
                state.handlers.erase(std::next(it).base());
                return ERROR_SUCCESS;
            }
        }
        return ERROR_INVALID_PARAMETER;
    }
    if (!state.started) {
        signal_pipe pipe;
        const error_code error = open_signal_pipe(pipe);
        if (error != ERROR_SUCCESS)
            return error;
        // The descriptor is stored before the sigaction calls below, so a signal never sees -1.
        console_signal_fd = pipe.write_end;
        // Lives as long as the process, calling handlers until it begins to exit.
        std::thread handler_thread(run_console_handlers, pipe.read_end);
        // The id is taken before detach, because a detached thread object no longer reports it.
        // stop_console_handlers needs this id.
        state.thread = handler_thread.get_id();
        handler_thread.detach();
        // Registered after the first handler thread starts, so this exit hook runs before
        // destructors of objects that already existed then.
        std::atexit(stop_console_handlers);
        for (const console_signal& entry : console_signals) {
            struct sigaction action {};
            action.sa_handler = on_console_signal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            ::sigaction(entry.number, &action, nullptr);
        }
        state.started = true;
    }
    state.handlers.push_back(handler);
    return ERROR_SUCCESS;
}

} // namespace winapi
