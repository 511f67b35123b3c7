// The check of a directory-service domain and its administrator: an LDAP bind to the domain's name on
// port 389 after StartTLS, run on a worker thread of its own, its result posted to the run loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tavrel::ui {

// Limit of the whole check (connection, StartTLS, bind), milliseconds.
constexpr int ldap_check_time_limit_ms = 15000;
constexpr int ldap_port = 389;
// Longest domain name, user name and password the check takes.
constexpr std::size_t ldap_check_text_max = 1024;

// How a check ended; each failure has its own message in the dialog.
enum class directory_check_result {
    accepted,            // the server proved itself over TLS and bound the credentials
    unreachable,         // no name, no connection, or no answer within the limit
    secure_connection_refused, // StartTLS refused, or the certificate failed for the domain's name
    credentials_refused, // the bind itself failed
    not_checked,         // empty or overlong texts: nothing was sent
    cancelled,           // given up by its starter before it ended
};

// A check under way; cancel() ends its wait on the server at once (the completion still runs, once,
// with cancelled unless the check had already ended).
class directory_check {
public:
    virtual ~directory_check() = default;
    virtual void cancel() = 0;
};

// accepted only when the server proved itself (its certificate verified against the system trust
// store, or the TLS layer's CA file when one is set, for the domain's name) and accepted the user name
// as typed with the password. Never binds in clear text, never with an empty password. The completion
// runs once, on the run-loop thread.
std::shared_ptr<directory_check> check_directory_domain(const std::string& domain, const std::string& user,
                                                        const std::string& password,
                                                        std::function<void(directory_check_result)> completion);

// Checks still running on their threads.
int directory_checks_running();
// A different limit for the checks started from now on; 0 restores the default.
void set_directory_check_time_limit(int milliseconds);

} // namespace tavrel::ui
