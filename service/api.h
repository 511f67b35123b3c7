// The service API's method table and its login tokens: who may call which method, and the tokens
// handed to administrators' desktop applications at login and to the service's own task processes.
#pragma once

#include "Rivlet/RVError.h"
#include "Rivlet/RVJSONRPC.h"

#include "winapi/token.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class daemon_impl;

namespace tavrel::api {

// The environment variable through which a task process receives its token.
constexpr const char* token_variable = "TAVREL_TOKEN";

// What a connection may send before it has logged in or made a call with a valid token. The longest
// message: the login of the longest user name and password, every character of them escaped, fits.
constexpr std::size_t login_message_limit = 8 * 1024;
// Messages in all: a login, and a few more for a password typed again (each refusal takes a second).
// A task's first call carries its token, and the desktop application sends nothing before its login.
constexpr std::size_t login_messages = 4;
// Their bytes in all: the login of the longest kind, or many of the size real ones take.
constexpr std::size_t login_bytes = login_message_limit;
// What a connection past either is told as it closes.
constexpr const char* login_first = "login first: more was sent than a login needs";
// The longest message after that: far more than the largest call of the settings window or a task
// (one printer with all its media), and a message of at most max_message_values values, which a parse
// on the run loop reads in milliseconds.
constexpr std::size_t message_limit = 1024 * 1024;

// A change the service's storage has no room for is answered with this status and message, so that a
// caller can tell its user what to do about it.
constexpr rivlet::status storage_full = rivlet::error::write_failed;
constexpr const char* storage_full_message = "the service's storage is full";

// A call that another program's lock kept from the database for as long as a request waits is answered
// with this status and message: nothing of it was done, and the caller may try again.
constexpr rivlet::status storage_busy = rivlet::error::exceeded_limit;
constexpr const char* storage_busy_message = "the service's storage is busy: another program holds it";

// A change the disk of the service's storage refused (it answers writes with an I/O error, it is
// read-only, its file cannot be opened) is answered with storage_full's code and these words, never as
// an internal error. The status only picks the words: the reply's code is reply_code's.
constexpr rivlet::status storage_failing = rivlet::error::write_failed - 100000;
constexpr const char* storage_failing_message =
    "the service's storage cannot be written: the disk that holds it reports an error";
// A cancel whose end the printer has not confirmed within the storage limit is answered with
// storage_busy's code (the caller may ask again) and the words IPP tells it with, naming the job
// (unconfirmed_cancel_words, set for the reply being made).
constexpr rivlet::status cancel_unconfirmed = rivlet::error::exceeded_limit - 100000;
std::string& unconfirmed_cancel_words();
// The JSON-RPC code that answers a status.
constexpr rivlet::status reply_code(rivlet::status status) {
    return status == storage_failing      ? rivlet::error::write_failed
           : status == cancel_unconfirmed ? rivlet::error::exceeded_limit
                                          : status;
}
// The words of an error reply: the status's own text, but for the storage's answers, which the caller is
// told plainly.
std::string error_message(rivlet::status status);

// Tells in one line that a change ("store new service 'Hall'") could not be stored, and why (cause: the
// database's words for its failure, which the caller kept out of the log; code: SQLite's code for it, or
// 0 for the database's last), and gives the status that answers it: storage_full when the disk had no
// room, storage_busy without a line when another program's lock refused it (the call waits for the
// database, and its end is told), storage_failing when the disk refused the write, else internal_error.
rivlet::status unstored(const std::string& change, const std::string& cause);
rivlet::status unstored(const std::string& change, int code, const std::string& cause);

// Makes a client's change as one write set (rivlet::database::write_set): stored whole before its status
// is given, or nothing of it, also in memory. change makes the writes and returns the call's own status
// (a refusal of one element that is no storage failure, which leaves the others to be stored), or
// write_refused as soon as a write failed; it names the change under way in what, for the line that tells
// a failure. A refusal of another program's lock answers storage_busy (the call waits and runs again).
constexpr rivlet::status write_refused = rivlet::error::write_failed - 200000;
rivlet::status stored_change(const std::function<rivlet::status(std::string& what)>& change);

enum class role { none, task, administrator };

// What one task process may do with its token: only what its own task does. A task's user can read
// the token from the task's environment, so it must never reach further than the task itself.
struct task_scope {
    // The job a print task reports on; 0 for every other task.
    std::int64_t job = 0;
    // The printer types (bits of the local and the network printers) a discovery task keeps up to date;
    // 0 for every other task.
    std::int32_t discovery_types = 0;
};

// The scope of a task started with these arguments, the task's option first as the service starts
// them: a print task's job, a discovery task's types, nothing for the others.
task_scope scope_of_task(const std::vector<std::string>& arguments);

// A new random token (128 bits as hex) for a task of that scope, valid until revoked.
std::string issue_task_token(const task_scope& scope);
// A new token for an administrator's desktop application; requests with it act for that account. It
// serves only on the connection that logged in and ends when that connection closes (or at its next
// login); a connection holds one such token at a time.
std::string issue_administrator_token(const winapi::token& account,
                                      const rivlet::smart_ref<rivlet::json::connection>& connection);
// The same for the process's own use, bound to no connection: valid on any until revoked.
std::string issue_administrator_token(const winapi::token& account);
void revoke_token(const std::string& token);
// What the token allows; role::none for an unknown token.
role role_of(const std::string& token);
// Whether a caller holding the role may call the method.
bool allows(role holder, const std::string& method);
// Whether the account (a user name) may administer the service: root or a member of an
// administrators' group.
bool is_administrator(const std::string& user);

// Holds back the answer to a refused login until winapi::logon_refusal_time of the login's start, so
// that every refusal takes as long as any other. By default a timer of the run loop; a test may put
// its own in its place.
using refusal_hold =
    std::function<void(std::chrono::steady_clock::time_point started, std::function<void()> answer)>;
refusal_hold& login_refusal_hold();

// Binds every method of the service API to the daemon's operations and connects the daemon's request
// hooks to the JSON-RPC server.
void install(daemon_impl& daemon);

} // namespace tavrel::api
