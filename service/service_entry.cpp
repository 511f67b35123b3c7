// TavrelService's command line and actions: console and service runs, installation and removal of the
// service, set-up, clean-up, backup, restore and the proxy setting, and the service function with its
// control handler.
#include "service_entry.h"

#include "api.h"
#include "daemon_win32.h"

#include "Rivlet/RVComponent.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVURI.h"

#include "winapi/process.h"
#include "winapi/service_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrel {

namespace {

// The install action passes this text to install_service, which writes it through set_service_info
// only when it is non-empty, so the description shown for the service changes at the next install.
const char* const service_description = "Enables network service sharing with mobile devices without any "
                                        "unnecessary manual setup or administration.";
// How long an installation waits after removing the service it replaces.
constexpr auto reinstall_pause = std::chrono::milliseconds(1000);
// What a start-pending report asks the manager to wait for: the start may wait for another program's
// lock on the database up to the storage limit.
constexpr std::uint32_t start_wait_hint_ms = daemon_impl::storage_wait_limit_ms + 5000;
// What a stop-pending report asks for: the stop lets the requests under way answer first, then the
// components end.
constexpr std::uint32_t stop_wait_hint_ms = daemon_impl::stop_limit_ms + 5000;
// Restart after a second, three times, counted again after a day.
constexpr std::uint32_t failure_reset_seconds = 86400;
// With restart_count below, set_service_info fills the failure actions with three restarts, each
// after this delay, counted again after failure_reset_seconds.
constexpr std::uint32_t restart_delay_ms = 1000;
constexpr std::size_t restart_count = 3;

// read_command_line picks one value; none stays when arguments were given but no action option
// among them was taken.
enum class action { none, console, setup, cleanup, backup, restore, set_proxy, install, remove, service };

// One flag per option seen, so several options can be set at once; read_command_line then chooses
// a single action from them by a fixed priority.
struct command_line {
    action chosen = action::none;
    bool setup = false, cleanup = false, backup = false, restore = false, set_proxy = false;
    bool install = false, remove = false, service = false;
    // The program for --setup, or the file for --backup and --restore; each of these options
    // writes it when it is read.
    std::string path;
    std::string document_root;
    // Empty unless --set-proxy was read: an empty value gives rivlet::proxy::none(), any other
    // value a proxy built from that URI.
    rivlet::smart_ref<rivlet::proxy> proxy;
};

// One pass: an option that takes values consumes them only when enough follow, so "--backup" as
// the last argument (following is 0) is not a backup and goes to rivlet::component::arguments
// instead.
command_line read_command_line(const std::vector<std::string>& arguments) {
    command_line line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Arguments after this one, e.g. 2 for i = 0 of three arguments, just enough for --setup
        // PROGRAM ROOT.
        const std::size_t following = arguments.size() - i - 1;
        if (option == "--setup" && following >= 2) {
            line.path = arguments[++i];
            line.document_root = arguments[++i];
            line.setup = true;
        } else if (option == "--cleanup") {
            line.cleanup = true;
        } else if (option == "--backup" && following >= 1) {
            // Set while parsing, before the action is chosen, so the mode stays set even when a
            // higher-priority option such as --setup wins.
            backup_mode = true;
            line.path = arguments[++i];
            line.backup = true;
        } else if (option == "--restore" && following >= 1) {
            restore_mode = true;
            line.path = arguments[++i];
            line.restore = true;
        } else if (option == "--set-proxy" && following >= 1) {
            const std::string& value = arguments[++i];
            line.proxy = value.empty()
                             ? rivlet::proxy::none()
                             : rivlet::make_ref<rivlet::proxy>(rivlet::make_ref<rivlet::uri>(value));
            line.set_proxy = true;
        } else if (option == "--install-service") {
            line.install = true;
        } else if (option == "--remove-service") {
            line.remove = true;
        } else if (option == run_service_option) {
            line.service = true;
        } else {
            // Anything not taken above, an unknown word or an option without its values, is handed
            // on to the components.
            rivlet::component::arguments.push_back(option);
        }
    }
    // No arguments runs the console; otherwise the first set flag in this order wins, so
    // "--install-service --cleanup" runs the clean-up.
    if (arguments.empty())
        line.chosen = action::console;
    else if (line.setup)
        line.chosen = action::setup;
    else if (line.cleanup)
        line.chosen = action::cleanup;
    else if (line.backup)
        line.chosen = action::backup;
    else if (line.restore)
        line.chosen = action::restore;
    else if (line.set_proxy)
        line.chosen = action::set_proxy;
    else if (line.install)
        line.chosen = action::install;
    else if (line.remove)
        line.chosen = action::remove;
    else if (line.service)
        line.chosen = action::service;
    return line;
}

// How many values each option takes.
const struct {
    // judge_command_line uses this table to skip each option's values; the counts must match what
    // read_command_line consumes, or the two disagree on where an option ends.
    const char* name;
    std::size_t values;
} known_options[] = {
    {"--setup", 2},     {"--cleanup", 0},         {"--backup", 1},         {"--restore", 1},
    {"--set-proxy", 1}, {"--install-service", 0}, {"--remove-service", 0}, {run_service_option, 0},
};

// static_cast does no check: the shared daemon_impl instance must really be a daemon_win32 for any
// call through this.
rivlet::smart_ref<daemon_win32> the_daemon() {
    return rivlet::smart_ref<daemon_win32>(static_cast<daemon_win32*>(daemon_impl::instance().get()));
}

// A start that fails has said why.
bool initialize(bool normalize_display_names, bool abort_unfinished_jobs) {
    return daemon_impl::initialize(normalize_display_names, abort_unfinished_jobs);
}

// Both flags are true here, as for backup, restore and the service; only set-proxy starts with
// both false.
int console_run() {
    winapi::raise_open_file_limit();
    if (!initialize(true, true))
        return failed_exit_code;
    // Components are ended by terminate_all only when the console run returns 0; a non-zero result
    // returns at once with the failure code.
    const int result = the_daemon()->run_console();
    if (result != 0) {
        RV_LOG(rivlet::log::error, "run failed (%d)", result);
        return failed_exit_code;
    }
    rivlet::component::terminate_all();
    return 0;
}

// Set-up only records: it serves nothing (no ports, no discovery, no Bonjour), so it says nothing about
// the service's peers either.
int setup_run(const command_line& line) {
    // Only storage is opened, not initialize, so no component starts for a set-up.
    if (!daemon_impl::open_storage())
        return failed_exit_code;
    return the_daemon()->setup(line.path, line.document_root) ? 0 : failed_exit_code;
}

// Runs a backup or a restore on the run loop until it completes; the exit code tells how it went.
int file_run(bool is_backup, const std::string& path) {
    // When the variable sets no level, warning is used, which keeps the start's info lines out of
    // a backup's or restore's output.
    if (!daemon_impl::apply_log_level_variable())
        rivlet::log::set_level(rivlet::log::warning);
    if (!initialize(true, true))
        return failed_exit_code;
    // The completion may run inside backup or restore before they return; finished then skips the
    // run loop, whose stop call came before any run.
    bool finished = false;
    rivlet::status result = rivlet::error::none;
    const auto completion = [&finished, &result](int status) {
        result = status;
        finished = true;
        // Ends the run started below once the task reports, whatever its status.
        rivlet::runloop::instance()->stop();
    };
    const daemon_impl::file_client client = daemon_impl::file_client::command_line();
    if (is_backup)
        the_daemon()->backup(client, path, completion);
    else
        the_daemon()->restore(client, path, completion);
    if (!finished)
        rivlet::runloop::instance()->run(rivlet::runloop::until_stopped);
    rivlet::component::terminate_all();
    if (result != rivlet::error::none) {
        // A full disk, another program's lock, and a copy or file that failed were told in their own
        // words; anything else is told here.
        if (result != tavrel::api::storage_full && result != tavrel::api::storage_busy &&
            result != rivlet::error::internal_error)
            RV_LOG(rivlet::log::error, "%s (error %d, %s)",
                   is_backup ? "the backup is not made" : "the database is not restored", result,
                   tavrel::api::error_message(result).c_str());
        return failed_exit_code;
    }
    // A backup or restore runs at the warning level, which keeps the start's lines out; the one line that
    // tells its caller what it did is written at that level too (an errors-only level leaves it out).
    if (rivlet::get_log_level() >= rivlet::log::warning) {
        // file_size reports failure through this code; the line then shows 0 bytes instead of the
        // error value file_size returns.
        std::error_code unknown;
        const std::uintmax_t size = std::filesystem::file_size(path, unknown);
        if (is_backup)
            rivlet::write_log(rivlet::log::info, __FILE__, __func__, __LINE__,
                              "wrote an encrypted copy of the database to %s (%ju bytes)", path.c_str(),
                              unknown ? std::uintmax_t{0} : size);
        else
            rivlet::write_log(rivlet::log::info, __FILE__, __func__, __LINE__,
                              "restored the database from %s (%ju bytes): the service serves it at its next "
                              "start",
                              path.c_str(), unknown ? std::uintmax_t{0} : size);
    }
    return 0;
}

int set_proxy_run(const command_line& line) {
    // Neither flag is set for this run, unlike the console, backup, restore and service starts.
    if (!initialize(false, false))
        return failed_exit_code;
    rivlet::status result = rivlet::error::none;
    // No run loop runs here: result holds the callback's status only if set_proxy calls it before
    // returning; otherwise it stays none and the run counts as a success.
    the_daemon()->set_proxy(line.proxy, [&result](int status) { result = status; });
    rivlet::component::terminate_all();
    if (result != rivlet::error::none) {
        RV_LOG(rivlet::log::error, "set proxy failed: %d", result);
        return failed_exit_code;
    }
    return 0;
}

// ---- the service under the service control manager

winapi::service_status service_status;
// Null until service_main registers the handler; the handler checks it before reporting, since no
// status can be sent without it.
winapi::service_status_handle service_status_handle = nullptr;
// The control handler and the service thread both report.
std::mutex service_status_mutex;
// A stop that came before the stop event existed is passed on once it does.
std::atomic<bool> stop_requested{false};

// The whole structure is sent, so exit codes stored earlier under the same mutex go out with this
// state; the hint defaults to 0 for states that end a wait.
void report_status(std::uint32_t state, std::uint32_t wait_hint = 0) {
    const std::lock_guard<std::mutex> lock(service_status_mutex);
    service_status.current_state = state;
    service_status.wait_hint = wait_hint;
    const winapi::error_code result = winapi::set_service_status(service_status_handle, service_status);
    if (result != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::warning, "SetServiceStatus() failed: %d", static_cast<int>(result));
}

// Every control returns 0; a session change is accepted but ignored, and any other control sends
// the current status again unchanged.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
    switch (control) {
    case winapi::SERVICE_CONTROL_STOP:
    case winapi::SERVICE_CONTROL_SHUTDOWN:
        RV_LOG(rivlet::log::info, "SERVICE_CONTROL_STOP|SERVICE_CONTROL_SHUTDOWN");
        if (service_status_handle != nullptr)
            report_status(winapi::SERVICE_STOP_PENDING, stop_wait_hint_ms);
        // Set before service_stop so that a stop arriving while initialize still runs is repeated
        // by service_main once the daemon is up.
        stop_requested = true;
        the_daemon()->service_stop();
        break;
    case winapi::SERVICE_CONTROL_SESSIONCHANGE:
        break;
    default:
        if (service_status_handle != nullptr) {
            const std::lock_guard<std::mutex> lock(service_status_mutex);
            winapi::set_service_status(service_status_handle, service_status);
        }
        break;
    }
    return 0;
}

void service_main(const std::vector<std::string>& arguments) {
    // Null keeps the description and only applies the restart-on-failure actions again at each
    // start; a failure here is logged and the start goes on.
    set_service_info(nullptr);
    {
        const std::lock_guard<std::mutex> lock(service_status_mutex);
        service_status = winapi::service_status();
        service_status.service_type = winapi::SERVICE_WIN32_OWN_PROCESS;
        service_status.controls_accepted = winapi::SERVICE_ACCEPT_STOP | winapi::SERVICE_ACCEPT_SHUTDOWN |
                                           winapi::SERVICE_ACCEPT_SESSIONCHANGE;
    }
    winapi::error_code error = winapi::ERROR_SUCCESS;
    // The manager passes the service's name first; the fixed name is used when no argument came.
    service_status_handle =
        winapi::register_service_ctrl_handler_ex(arguments.empty() ? std::string(service_name) : arguments[0],
                                                 service_control_handler, nullptr, error);
    // Without a handle nothing can be reported, so the function ends with no status sent.
    if (service_status_handle == nullptr) {
        RV_LOG(rivlet::log::error, "RegisterServiceCtrlHandlerEx() failed: %d", static_cast<int>(error));
        return;
    }
    report_status(winapi::SERVICE_START_PENDING, start_wait_hint_ms);

    if (daemon_impl::initialize(true, true)) {
        report_status(winapi::SERVICE_RUNNING);
        // Repeats a stop that came during initialize, before run was under way to act on it.
        if (stop_requested)
            the_daemon()->service_stop();
        const int result = the_daemon()->run();
        if (result != 0) {
            const std::lock_guard<std::mutex> lock(service_status_mutex);
            // A non-zero run result becomes the service-specific exit code reported with
            // SERVICE_STOPPED below.
            service_status.win32_exit_code = winapi::ERROR_SERVICE_SPECIFIC_ERROR;
            service_status.service_specific_exit_code = static_cast<std::uint32_t>(result);
        }
        rivlet::component::terminate_all();
    } else {
        const std::lock_guard<std::mutex> lock(service_status_mutex);
        service_status.win32_exit_code = winapi::ERROR_SERVICE_SPECIFIC_ERROR;
        // A failed initialize stops the service with ERROR_INTERNAL_ERROR as its service-specific
        // code.
        service_status.service_specific_exit_code = winapi::ERROR_INTERNAL_ERROR;
    }
    report_status(winapi::SERVICE_STOPPED);
}

// Returns 0 whether or not the dispatcher started; a dispatcher failure is only logged.
int service_run() {
    // Every connection is a descriptor: the soft limit of 1024 would let a thousand of them close the port.
    winapi::raise_open_file_limit();
    // The run loop is built here, on the main thread, before the service thread uses it.
    rivlet::runloop::instance();
    const winapi::error_code result = winapi::start_service_ctrl_dispatcher(service_name, service_main);
    if (result != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "start service dispatcher failed (%d)\n", static_cast<int>(result));
    return 0;
}

} // namespace

const char* const usage_text =
    "usage: TavrelService [OPTION]\n"
    "Shares this computer's printers over IPP (port 9631), Bonjour and wide-area DNS-SD.\n"
    "Without an option it runs in this console until Ctrl+C or SIGTERM.\n"
    "\n"
    "  --setup PROGRAM ROOT   record the Tavrel program that runs print tasks and the document root\n"
    "  --cleanup              remove what the service stored\n"
    "  --backup FILE          write an encrypted copy of the database to FILE\n"
    "  --restore FILE         replace the database with FILE\n"
    "  --set-proxy URI        set the proxy for outgoing connections (\"\" for none)\n"
    "  --install-service      install and start the systemd unit\n"
    "  --remove-service       stop and remove the systemd unit\n"
    "  --run-service          run under the service manager (the unit's command)\n"
    "  -h, --help             show this text\n"
    "\n"
    "Data lives below $ProgramData/Marnwick/Tavrel (/var/lib when ProgramData is not set); the log goes to\n"
    "syslog (ident \"Tavrel Service\") and to standard error. Exit codes: 0 success, 1 failure, 2 a bad\n"
    "command line.\n";

// Checked before anything runs: help anywhere before --run-service wins, an unknown option or one
// short of values is bad, and values are skipped unread, so in "--setup a --help" the help is
// taken as ROOT and the line runs.
command_line_verdict judge_command_line(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "-h" || option == "--help")
            return command_line_verdict::help;
        // What follows belongs to the service function, as the service manager's start parameters do.
        if (option == run_service_option)
            return command_line_verdict::run;
        const auto known = std::find_if(std::begin(known_options), std::end(known_options),
                                        [&option](const auto& entry) { return option == entry.name; });
        // E.g. ["--backup"]: values is 1 and 0 arguments follow, so the line is bad.
        if (known == std::end(known_options) || arguments.size() - i - 1 < known->values)
            return command_line_verdict::bad;
        i += known->values;
    }
    return command_line_verdict::run;
}

// Any failure of open_service, not only a missing service, reads as not installed.
bool is_service_installed() {
    return winapi::open_service(service_name) == winapi::ERROR_SUCCESS;
}

// The failure actions are applied only after open_service, and the description when one is given,
// have succeeded; the first error is logged and returned.
winapi::error_code set_service_info(const std::string* description) {
    winapi::error_code result = winapi::open_service(service_name);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "OpenService() failed: %d", static_cast<int>(result));
        return result;
    }
    if (description != nullptr)
        result = winapi::change_service_description(service_name, *description);
    if (result == winapi::ERROR_SUCCESS) {
        winapi::service_failure_actions failure;
        failure.reset_period_seconds = failure_reset_seconds;
        // Three restart actions, each after restart_delay_ms, reset after failure_reset_seconds.
        failure.actions.assign(restart_count, winapi::sc_action{winapi::SC_ACTION_RESTART, restart_delay_ms});
        result = winapi::change_service_failure_actions(service_name, failure);
    }
    if (result != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "ChangeServiceConfig2() failed: %d", static_cast<int>(result));
    return result;
}

// An existing service is removed first and its result not checked; the pause then comes before
// create_service.
winapi::error_code install_service(const std::string& description, const std::string& program) {
    if (is_service_installed()) {
        remove_service();
        std::this_thread::sleep_for(reinstall_pause);
    }
    if (program.empty()) {
        RV_LOG(rivlet::log::error, "GetFullPathName() returned %d", 0);
        return winapi::ERROR_INVALID_PARAMETER;
    }
    winapi::service_definition service;
    service.name = service_name;
    service.description = description;
    service.program = program;
    service.arguments = {run_service_option};
    // The service manager starts the Spooler service before this one.
    service.dependencies = {"Spooler"};
    service.automatic_start = true;
    winapi::error_code result = winapi::create_service(service);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "CreateService() failed: %d", static_cast<int>(result));
        return result;
    }
    if (!description.empty()) {
        const winapi::error_code described = set_service_info(&description);
        if (described != winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::warning, "SetServiceInfo() failed: %d", static_cast<int>(described));
    }
    // When the start fails the created service stays installed; only the error is returned.
    result = winapi::start_service(service_name);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "StartService() failed: %d", static_cast<int>(result));
        return result;
    }
    RV_LOG(rivlet::log::info, "installed service\n");
    return winapi::ERROR_SUCCESS;
}

// A running service is asked to stop first; a failed stop is only warned about and deletion is
// still tried.
winapi::error_code remove_service() {
    winapi::error_code result = winapi::open_service(service_name);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "OpenService() failed: %d", static_cast<int>(result));
        return result;
    }
    winapi::service_status status;
    result = winapi::query_service_status(service_name, status);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "QueryServiceStatus() failed: %d", static_cast<int>(result));
        return result;
    }
    if (status.current_state != winapi::SERVICE_STOPPED) {
        const winapi::error_code stopped = winapi::stop_service(service_name);
        if (stopped != winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::warning, "ControlService() failed: %d", static_cast<int>(stopped));
    }
    result = winapi::delete_service(service_name);
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "DeleteService() failed: %d", static_cast<int>(result));
        return result;
    }
    RV_LOG(rivlet::log::info, "Removed service\n");
    return winapi::ERROR_SUCCESS;
}

// Each action returns its own exit code; install and remove return 0 even on failure, leaving the
// error to the log.
int service_entry(const std::vector<std::string>& arguments) {
    // The variable rules from the first line on: a start at a quieter level shows nothing of the
    // start-up that comes before the daemon reads its settings.
    daemon_impl::apply_log_level_variable();
    const command_line line = read_command_line(arguments);
    switch (line.chosen) {
    case action::console:
        return console_run();
    case action::setup:
        return setup_run(line);
    case action::cleanup:
        // Clean-up calls the daemon without initialize, unlike the console, backup, restore and
        // service runs.
        return the_daemon()->cleanup() ? 0 : failed_exit_code;
    case action::backup:
        return file_run(true, line.path);
    case action::restore:
        return file_run(false, line.path);
    case action::set_proxy:
        return set_proxy_run(line);
    case action::install: {
        const winapi::error_code result = install_service(service_description, winapi::module_file_name());
        if (result != winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::error, "install service failed (%d)\n", static_cast<int>(result));
        return 0;
    }
    case action::remove: {
        const winapi::error_code result = remove_service();
        if (result != winapi::ERROR_SUCCESS)
            RV_LOG(rivlet::log::error, "remove service failed (%d)\n", static_cast<int>(result));
        return 0;
    }
    case action::service:
        return service_run();
    // Arguments were given but none named an action: nothing runs and the exit code is 0.
    case action::none:
        break;
    }
    return 0;
}

} // namespace tavrel
