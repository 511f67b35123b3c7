// Logon with a user name and password through PAM (service "tavrel"), throttled per user name and per
// client address so that passwords cannot be guessed at speed.
#pragma once

#include "winapi/errors.h"
#include "winapi/token.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace winapi {

constexpr const char* PAM_SERVICE_NAME = "tavrel";

// The folder PAM reads the service's configuration from; empty (the default) is the system's own.
void set_pam_config_folder(const std::string& folder);

// Where a logon came from: the client's key (see logon_throttle), and whether the client is this
// machine's own programs, which reach the service through its loopback address.
struct logon_client {
    // Implicit: a key alone names a client on another machine.
    logon_client(std::string key = std::string(), bool own_machine = false)
        : key(std::move(key)), own_machine(own_machine) {}
    logon_client(const char* key) : key(key) {}

    std::string key;
    bool own_machine = false;
};

// Counts failed logons. A client is the address a logon came from (its key, as the caller makes it:
// one per host); the empty client is the process's own logons, which count per name only.
//
// - A name tried from one client: the first few failures cost nothing; after that the client is
//   refused the name for a window that doubles with every further failure, up to a ceiling. Another
//   client is not refused for it, so no one address can keep an account locked for everyone.
// - A client over all names: after more failures it is refused every name on the same windows, so
//   one address cannot try name after name.
// - A name over all clients: each client's failures count here until that client is refused the
//   name; past free_name_failures the name is refused to every client but this machine's own
//   programs, which are refused a name only for their own failures. One client alone never gets
//   there; many clients guessing one password together do.
//
// A success takes back only what that client failed at that name: its record for the name goes, and its
// failures there no longer count for the client or the name. So one account's right password never
// clears the failures of other names from the same address, nor other addresses' failures at the name.
// Failures are forgotten after forget_after without another. Names that are accounts of this machine are
// always tracked; other names, and clients, take a bounded table each, in which a record that still counts
// (locked, or failed within forget_after) is never dropped for a newcomer: a name or client that
// finds its table full of such records is not tracked.
class logon_throttle {
public:
    using clock = std::chrono::steady_clock;

    static constexpr unsigned free_failures = 3;
    static constexpr unsigned free_client_failures = 10;
    static constexpr unsigned free_name_failures = 10;
    static constexpr clock::duration first_lockout = std::chrono::seconds(2);
    static constexpr clock::duration max_lockout = std::chrono::seconds(60);
    static constexpr clock::duration forget_after = std::chrono::minutes(15);
    // Names that are no account here, and clients.
    static constexpr std::size_t max_tracked_names = 1024;
    static constexpr std::size_t max_tracked_clients = 4096;
    // The clients one name keeps records of.
    static constexpr std::size_t max_clients_per_name = 64;

    static_assert(free_name_failures > 2 * (free_failures + 1), "two clients alone must not lock a name");
    static_assert(max_lockout < forget_after, "a record is never forgotten while it is locked");

    explicit logon_throttle(std::function<clock::time_point()> now = clock::now);

    // False while the name is locked out for the client.
    bool allowed(const std::string& user, const logon_client& client = logon_client());
    // account: the name is an account of this machine.
    void failed(const std::string& user, const std::string& client = std::string(), bool account = false);
    void succeeded(const std::string& user, const std::string& client = std::string());

    // Records kept now: names, and clients.
    std::size_t tracked_names();
    std::size_t tracked_clients();
    // Forgets every record, as a restart of the process does.
    void forget_all();

private:
    struct record {
        unsigned failures = 0;
        clock::time_point locked_until{};
        clock::time_point last_failure{};
    };
    struct name_record {
        bool account = false;
        record all_clients;
        std::map<std::string, record> by_client;
        clock::time_point last_failure{};
    };

    bool forgotten(clock::time_point last_failure, clock::time_point now) const;
    void count_failure(record& entry, unsigned free, clock::time_point now) const;
    name_record* track_name(const std::string& user, bool account, clock::time_point now);
    record* track_client(const std::string& client, clock::time_point now);
    record* track_pair(name_record& name, const std::string& client, clock::time_point now);

    std::function<clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, name_record> names_;
    std::size_t unknown_names_ = 0;
    std::map<std::string, record> clients_;
};

// The throttle of the process: every logon of the service counts here. Never destroyed: a check still
// in PAM when the program ends counts here after main has returned.
logon_throttle& process_logon_throttle();

// A refused logon is answered on a whole number of these steps after it began: how long PAM took (a
// known name's password is hashed, an unknown name's is not) never shows in when the refusal comes,
// so the time of an answer tells neither whether the name exists nor which check refused it.
constexpr std::chrono::milliseconds logon_refusal_step{1000};

// When to answer a logon that began at started and was refused at now: the first whole step after
// started that is not before now (one step at the least).
std::chrono::steady_clock::time_point logon_refusal_time(std::chrono::steady_clock::time_point started,
                                                         std::chrono::steady_clock::time_point now);
// How long from now to hold a refusal of a logon that began at started.
std::uint64_t logon_refusal_wait_ms(std::chrono::steady_clock::time_point started);

enum class logon_kind {
    // The account's own logon: it must have an account here to run anything as; its token is built.
    interactive,
    // A name that need not have an account here (a directory-service user written "user@domain").
    network,
};

struct logon_outcome {
    error_code error = ERROR_GEN_FAILURE;
    // The name that was checked: the one given, or the directory-service account a bare name stood for.
    std::string name;
    // Whether the name is an account of this machine; tells an unknown name from a wrong password.
    bool known_account = false;
    // The account of a granted interactive logon.
    token account;
};

// Checks the password (pam_authenticate, then pam_acct_mgmt) of a logon from client (see
// logon_throttle) under the throttle. ERROR_LOGON_FAILURE for an unknown user or a wrong password,
// ERROR_ACCOUNT_LOCKED_OUT while the throttle refuses it, ERROR_ACCOUNT_RESTRICTION /
// ERROR_ACCOUNT_EXPIRED / ERROR_PASSWORD_MUST_CHANGE when the account may not log on now. PAM may take
// seconds: call it off any thread that serves others.
logon_outcome logon_from(const logon_client& client, const std::string& user, const std::string& password,
                         logon_kind kind, logon_throttle& throttle = process_logon_throttle());
// As above for a name that may stand for a directory-service user: a bare name (without "@" or "\\")
// is the account "name@domain" of the first of domains whose account this machine knows, else the
// name itself. Whichever it is, the logon is one PAM check, counted once, under that account's name.
logon_outcome logon_from(const logon_client& client, const std::string& user,
                         const std::vector<std::string>& domains, const std::string& password,
                         logon_kind kind, logon_throttle& throttle = process_logon_throttle());

// The process's own logons (no client, this machine's own): an interactive logon that builds the
// account's token, and a network logon, which builds none.
error_code logon_user(const std::string& user, const std::string& password, token& result);
error_code logon_user(const std::string& user, const std::string& password, logon_throttle& throttle,
                      token& result);
error_code network_logon(const std::string& user, const std::string& password);
error_code network_logon(const std::string& user, const std::string& password, logon_throttle& throttle);

} // namespace winapi
