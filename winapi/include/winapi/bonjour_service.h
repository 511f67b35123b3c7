// The state of the "Bonjour Service": on Linux the mDNS responder is avahi-daemon, running while its
// pid file names a live process whose command is avahi-daemon.
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>

namespace winapi {

constexpr char BONJOUR_SERVICE_NAME[] = "Bonjour Service";

// $TAVREL_AVAHI_PID_FILE when set (tests), else /run/avahi-daemon/pid.
std::string bonjour_pid_file();
// $TAVREL_AVAHI_PROGRAM when set (tests), else /usr/sbin/avahi-daemon; the service is installed when
// that program exists.
std::string bonjour_program();

// SERVICE_RUNNING or SERVICE_STOPPED into state; ERROR_SERVICE_DOES_NOT_EXIST when avahi-daemon is
// not installed (state is then left alone).
error_code query_bonjour_service_state(std::uint32_t& state);

// Whether the process with that id lives and runs the named command (/proc/<pid>/comm).
bool process_runs(std::int64_t pid, const std::string& command);

} // namespace winapi
