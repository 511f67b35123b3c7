// The check of a directory-service domain and its administrator: an LDAP bind to the domain's name on
// port 389 after StartTLS, run on a worker thread of its own, its result posted to the run loop.
#pragma once

#include <functional>
#include <string>

namespace tavrel::ui {

// Limit of the whole check (connection, StartTLS, bind), milliseconds.
constexpr int ldap_check_time_limit_ms = 15000;
constexpr int ldap_port = 389;
// Longest domain name, user name and password the check takes.
constexpr std::size_t ldap_check_text_max = 1024;

// 0 when the server proved itself (its certificate verified against the system trust store, or the
// TLS layer's CA file when one is set, for the domain's name) and accepted the user name as typed with
// the password; else non-zero. Never binds in clear text, never with an empty password. The completion
// runs once, on the run-loop thread.
void check_directory_domain(const std::string& domain, const std::string& user, const std::string& password,
                            std::function<void(int status)> completion);

// Checks still running on their threads (a cancelled dialog leaves its check to end by its limit).
int directory_checks_running();
// A shorter limit for the checks started from now on; 0 restores the default.
void set_directory_check_time_limit(int milliseconds);

} // namespace tavrel::ui
