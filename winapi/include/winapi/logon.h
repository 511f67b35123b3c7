// Logon with a user name and password through PAM (service "tavrel"), throttled per user name so that
// passwords cannot be guessed at speed.
#pragma once

#include "winapi/errors.h"
#include "winapi/token.h"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace winapi {

constexpr const char* PAM_SERVICE_NAME = "tavrel";

// The folder PAM reads the service's configuration from; empty (the default) is the system's own.
void set_pam_config_folder(const std::string& folder);

// Counts failed logons per user name. The first few failures cost nothing; after that the name is
// refused outright for a window that doubles with every further failure, up to a ceiling. A success
// clears the name's record.
class logon_throttle {
public:
    using clock = std::chrono::steady_clock;

    static constexpr unsigned free_failures = 3;
    static constexpr clock::duration first_lockout = std::chrono::seconds(2);
    static constexpr clock::duration max_lockout = std::chrono::seconds(60);
    static constexpr std::size_t max_tracked_names = 1024;

    explicit logon_throttle(std::function<clock::time_point()> now = clock::now);

    // False while the name is locked out.
    bool allowed(const std::string& user);
    void failed(const std::string& user);
    void succeeded(const std::string& user);

private:
    struct record {
        unsigned failures = 0;
        clock::time_point locked_until{};
        clock::time_point last_failure{};
    };
    void make_room(clock::time_point now);

    std::function<clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, record> records_;
};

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

// Checks the password (pam_authenticate, then pam_acct_mgmt) and builds the account's token.
// ERROR_LOGON_FAILURE for an unknown user or a wrong password, ERROR_ACCOUNT_LOCKED_OUT while the name is
// throttled, ERROR_ACCOUNT_RESTRICTION / ERROR_ACCOUNT_EXPIRED / ERROR_PASSWORD_MUST_CHANGE when the
// account may not log on now. The first form uses one throttle for the whole process.
error_code logon_user(const std::string& user, const std::string& password, token& result);
error_code logon_user(const std::string& user, const std::string& password, logon_throttle& throttle,
                      token& result);

// A network logon: the same checks under the same throttle, for a name that need not have an account
// on this machine (a directory-service user written "user@domain"); no token is built.
error_code network_logon(const std::string& user, const std::string& password);
error_code network_logon(const std::string& user, const std::string& password, logon_throttle& throttle);

} // namespace winapi
