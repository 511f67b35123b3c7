// The entry of TavrelService: the command line, the one action it chooses, and the service's side of
// the service control manager (installation, removal, the service function and its control handler).
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// The service's name, also its display name.
constexpr const char* service_name = "Tavrel";
// The option that makes the installed service run under the service control manager.
constexpr const char* run_service_option = "--run-service";
// The exit code of a run whose action failed.
constexpr int failed_exit_code = 1;

// The exit code of a command line that names no action this program knows.
constexpr int usage_exit_code = 2;

// What a command line asks before anything is set up: an action, the usage text, or nothing it knows
// (an unknown option, or an option without the values it needs).
enum class command_line_verdict { run, help, bad };
command_line_verdict judge_command_line(const std::vector<std::string>& arguments);
// The usage text, one option a line.
extern const char* const usage_text;

// Reads the arguments after the program name and runs the action they choose; the exit code.
int service_entry(const std::vector<std::string>& arguments);

bool is_service_installed();
// Installs the program as the service and starts it; a Windows error, 0 on success.
winapi::error_code install_service(const std::string& description, const std::string& program);
winapi::error_code remove_service();
// Sets the failure actions again, and the description when one is given.
winapi::error_code set_service_info(const std::string* description);

} // namespace tavrel
