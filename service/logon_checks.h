// Password checks off the run loop: PAM may take its time (a module's pause, a directory server), and
// the one run-loop thread serves every client meanwhile. A few worker threads run the checks, a bounded
// number wait, and each check's outcome comes back through the run loop.
#pragma once

#include "Rivlet/RVEndpoint.h"

#include "winapi/logon.h"

#include <cstddef>
#include <functional>
#include <string>

namespace tavrel::logon_checks {

constexpr unsigned worker_threads = 4;
// Checks running or waiting for a worker, in all and for one client.
constexpr std::size_t max_pending = 64;
constexpr std::size_t max_pending_per_client = 4;

// Runs on a worker thread: it may capture only what is safe to copy and destroy there (texts, not
// counted references).
using check_function = std::function<winapi::logon_outcome()>;
using completion = std::function<void(const winapi::logon_outcome&)>;

// Runs check on a worker thread, then done with its outcome on the run-loop thread, always after this
// call has returned. While the client (client_key) has max_pending_per_client checks pending, or
// max_pending are pending in all, check does not run and done gets ERROR_BUSY. The workers are never
// ended: what a check reaches must outlive main (see winapi::process_logon_throttle).
void run(const std::string& client, check_function check, completion done);

// The key a peer's logons count under: its IPv4 address, or the /64 of its IPv6 address (one host
// owns a whole /64); empty without an IP address.
std::string client_key(const rivlet::smart_ref<rivlet::endpoint>& peer);

// Why a logon was refused, for the log; the password never shows. ERROR_ACCESS_DENIED stands for a
// logon that passed but is not an administrator's.
const char* refusal_reason(const winapi::logon_outcome& outcome);

} // namespace tavrel::logon_checks
