// Task processes: started with an argument vector under a token's account, with no inherited
// descriptors, and waited for through a pidfd.
#pragma once

#include "winapi/errors.h"
#include "winapi/token.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

struct process_information {
    int pid = -1;
    int pidfd = -1; // owned; close with close_process_handle
};

// Exit code reported when waiting for a process failed: never mistaken for success.
constexpr std::int32_t WAIT_FAILED_EXIT_CODE = -1;
// A process ended by a signal reports 128 + the signal number, as shells do.
constexpr std::int32_t SIGNAL_EXIT_CODE_BASE = 128;

// Starts `application` (a path, never looked up or handed to a shell) with argv[0] set to it followed by
// `arguments`, and exactly the given environment. With a token, the child takes the token's groups, gid
// and uid before running anything; without one it runs as the caller. The child's standard descriptors
// are /dev/null, every other descriptor is closed, its signal mask and handlers are reset and it leads
// a session of its own. An empty current_directory keeps the caller's.
// Errors: what exec or the switch of account failed with (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...).
error_code create_process(const token* as_user, const std::string& application,
                          const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, const std::string& current_directory,
                          process_information& process);

// Blocks until the process ends and reaps it; exit_code gets its exit status, a signal's code, or
// WAIT_FAILED_EXIT_CODE together with the error when the wait fails. Safe to call from any thread.
error_code wait_for_process(int pidfd, std::int32_t& exit_code);

// TerminateProcess: kills the process behind pidfd (SIGKILL), which cannot be another process even when
// its own has ended. ERROR_INVALID_PARAMETER when it has ended already.
error_code terminate_process(int pidfd);

void close_process_handle(process_information& process);

} // namespace winapi
