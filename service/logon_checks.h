// Password checks off the run loop: PAM may take its time (a module's pause, a directory server), and
// the one run-loop thread serves every client meanwhile. A few worker threads run the checks, a bounded
// number wait, and each check's outcome comes back through the run loop. A job user's logon that passed
// is kept for the job it lets in, whose tasks start as that account without a check of their own.
#pragma once

#include "Rivlet/RVEndpoint.h"

#include "winapi/logon.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavrel::logon_checks {

constexpr unsigned worker_threads = 4;
// Checks running or waiting for a worker, in all, for one client, and for the neighbours of one link
// (rivlet::peers::neighbourhood_of), each counted as a client of its own: a device that takes many
// addresses of its link gets no more than its link's share of the workers. Past a shared bound (all
// checks, a link's) the client holding most gives way, by its newest check that still waits for a
// worker, while the new one's client stays within its share; never a client that holds no more than
// the new one would.
constexpr std::size_t max_pending = 64;
constexpr std::size_t max_pending_per_client = 4;
constexpr std::size_t max_pending_per_neighbourhood = 16;

// Runs on a worker thread: it may capture only what is safe to copy and destroy there (texts, not
// counted references).
using check_function = std::function<winapi::logon_outcome()>;
using completion = std::function<void(const winapi::logon_outcome&)>;

// Runs check on a worker thread, then done with its outcome on the run-loop thread, always after this
// call has returned. While the client (client_key) has max_pending_per_client checks pending, or its
// neighbourhood or all checks hold their bound and none may give way for it, check does not run and
// done gets ERROR_BUSY; so does the done of a check that gave way for it. The workers are never
// ended: what a check reaches must outlive main (see winapi::process_logon_throttle).
void run(const std::string& client, check_function check, completion done);

// The names of the directory-service domains, in the stored order; on the run-loop thread.
std::vector<std::string> directory_domains();

// Checks, as run does under client's key, the logon of the account a job's task would run as: user and
// password as the client sent them, a bare name standing for the account of a directory-service domain
// (the logon of winapi::logon_from with domains: one PAM check, counted once).
void check_job_user(const winapi::logon_client& client, const std::string& user, const std::string& password,
                    completion done);

// Job users' logons that passed, each good for one task start of the job it let in within
// grant_lifetime: the intake check's outcome, so that the job is checked once. Kept under a salted
// digest of the name and password, never the password; at most max_grants, the oldest going first.
// On the run-loop thread only.
constexpr std::chrono::minutes grant_lifetime{10};
constexpr std::size_t max_grants = 256;
void grant(const std::string& user, const std::string& password, const winapi::logon_outcome& passed);
// The outcome of a logon granted to user with this password, taken; false when there is none.
bool take_grant(const std::string& user, const std::string& password, winapi::logon_outcome& granted);

// The key a peer's logons count under (rivlet::peers::key_of): its IPv4 address, an IPv6 neighbour on
// one of this machine's links by its own address (a link-local one with its link), any other IPv6
// address by its /64; empty without an IP address. A device's failures lock a name out only for its own
// key until several keys have failed that name; from then on the name is locked for every other key too,
// but never for this machine's own programs (rivlet::peers::is_own_machine).
std::string client_key(const rivlet::smart_ref<rivlet::endpoint>& peer);
// The peer as the throttle counts it: its key, and whether it is this machine's own programs.
winapi::logon_client logon_client_of(const rivlet::smart_ref<rivlet::endpoint>& peer);

// Why a logon was refused, for the log; the password never shows. ERROR_ACCESS_DENIED stands for a
// logon that passed but is not an administrator's.
const char* refusal_reason(const winapi::logon_outcome& outcome);

} // namespace tavrel::logon_checks
