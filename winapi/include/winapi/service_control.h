// The service control manager and console control over systemd and signals: a service is a unit
// file, installing writes it and removing deletes it; the dispatcher turns SIGTERM into a stop and
// SIGPWR into a shutdown and reports states through $NOTIFY_SOCKET; a console run takes SIGINT/SIGTERM.
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace winapi {

constexpr error_code ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr error_code ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr error_code ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr error_code ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr error_code ERROR_SERVICE_EXISTS = 1073;
constexpr error_code ERROR_INTERNAL_ERROR = 1359;

constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

constexpr std::uint32_t SERVICE_STOPPED = 1;
constexpr std::uint32_t SERVICE_START_PENDING = 2;
constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
constexpr std::uint32_t SERVICE_RUNNING = 4;

constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;

constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr std::uint32_t SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

constexpr std::uint32_t SC_ACTION_NONE = 0;
constexpr std::uint32_t SC_ACTION_RESTART = 1;

constexpr std::uint32_t CTRL_C_EVENT = 0;
constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;
constexpr std::uint32_t CTRL_LOGOFF_EVENT = 5;
constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;

struct service_status {
    std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t current_state = SERVICE_STOPPED;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;
};

struct sc_action {
    std::uint32_t type = SC_ACTION_NONE;
    std::uint32_t delay_ms = 0;
};

// What the manager does when the service fails: the n-th failure within the reset period takes the
// n-th action. Written as Restart=on-failure with the first restart's delay, and a start limit of the
// first start plus one start per restart action within the reset period, after which systemd gives up.
struct service_failure_actions {
    std::uint32_t reset_period_seconds = 0;
    std::vector<sc_action> actions;
};

// One service as the installer describes it. The program and its arguments become ExecStart, each word
// quoted. Dependencies are Windows service names ("Spooler", "Bonjour Service") or unit names.
struct service_definition {
    std::string name;
    std::string description;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> dependencies;
    bool automatic_start = true;
    service_failure_actions failure_actions;
};

// The folder that holds the unit files: $TAVREL_SERVICE_UNIT_FOLDER when set (tests), else
// /etc/systemd/system. Only that default folder has a running manager behind it, and only on a host
// booted with systemd; elsewhere starting, stopping and querying report what the files alone tell.
std::string service_unit_folder();
std::string service_unit_path(std::string_view name);

// The unit a Windows service name stands for ("Spooler" is cups.service); other names map to
// "<name>.service".
std::string service_unit_name(std::string_view name);

// OpenService: ERROR_SUCCESS when the service is installed.
error_code open_service(std::string_view name);

// CreateService with the description and failure actions: writes the unit and, for an automatic
// start, the multi-user.target.wants link. ERROR_SERVICE_EXISTS when it is already installed,
// ERROR_INVALID_NAME for a name systemd cannot carry, ERROR_INVALID_PARAMETER for texts that a unit
// file cannot hold (control characters, a relative program path).
error_code create_service(const service_definition& service);

// ChangeServiceConfig2 for the description and the failure actions: rewrites those lines of the unit;
// the file is left untouched when nothing changes.
error_code change_service_description(std::string_view name, std::string_view description);
error_code change_service_failure_actions(std::string_view name, const service_failure_actions& actions);

// DeleteService: removes the unit and its wants link. ERROR_SERVICE_DOES_NOT_EXIST when not installed.
error_code delete_service(std::string_view name);

// StartService and ControlService(stop) through systemctl; ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when no manager runs for the unit folder.
error_code start_service(std::string_view name);
error_code stop_service(std::string_view name);

// QueryServiceStatus: the state from systemd; without a manager an installed service reads as stopped.
// "Bonjour Service" is avahi-daemon and is answered by bonjour_service.h.
error_code query_service_status(std::string_view name, service_status& status);

// The service's own side. service_main runs on a thread of its own with the service name as its first
// argument; the dispatcher returns when it has returned. Controls are delivered on the dispatcher's
// (calling) thread to the handler that service_main registers, once service_main has reported a status
// whose controls_accepted takes them; a control that arrives before waits for that report.
using service_main_function = void (*)(const std::vector<std::string>& arguments);
using service_handler_function = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                                   void* event_data, void* context);

struct service_status_record;
using service_status_handle = service_status_record*;

error_code start_service_ctrl_dispatcher(std::string_view name, service_main_function service_main);

// Null when no dispatcher runs for that name; error then holds why.
service_status_handle register_service_ctrl_handler_ex(std::string_view name,
                                                       service_handler_function handler, void* context,
                                                       error_code& error);

// Reports the state to the manager: READY=1 for running, STOPPING=1 for stop pending, a STATUS= text
// always, and EXTEND_TIMEOUT_USEC from the wait hint of pending states. Without $NOTIFY_SOCKET
// nothing is sent and the report succeeds.
error_code set_service_status(service_status_handle handle, const service_status& status);

// The open files a service's unit allows: every connection it serves is one.
constexpr unsigned service_open_file_limit = 65536;
// Raises the calling process's soft open-file limit to its hard limit; the previous soft limit, or 0
// when the limits could not be read or changed.
unsigned long raise_open_file_limit();

// The text sent to the notify socket for a status.
std::string service_notify_message(const service_status& status);

// Console control: SIGINT is CTRL_C_EVENT, SIGTERM and SIGHUP are CTRL_CLOSE_EVENT. Handlers run on a
// thread of their own, the latest added first, until one returns true; when none does, the signal
// takes its default action and the process ends, as Windows ends it.
using console_ctrl_handler_function = bool (*)(std::uint32_t control_type);
error_code set_console_ctrl_handler(console_ctrl_handler_function handler, bool add);

} // namespace winapi
