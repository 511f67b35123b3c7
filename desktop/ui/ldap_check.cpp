// The directory-service domain check over libldap: StartTLS with the server's certificate and name
// verified, then a simple bind with the administrator's credentials, on a worker thread.
#include "ui/ldap_check.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVTLS.h"

#include <ldap.h>

#include <sys/time.h>

#include <atomic>
#include <thread>

namespace tavrel::ui {

namespace {

std::atomic<int> running{0};
std::atomic<int> time_limit_ms{ldap_check_time_limit_ms};

// Runs on the worker thread; returns 0 or the LDAP result code.
int bind_after_start_tls(const std::string& domain, const std::string& user, const std::string& password,
                         const std::string& ca_file, int limit_ms) {
    LDAP* connection = nullptr;
    const std::string address = "ldap://" + domain + ":" + std::to_string(ldap_port);
    int result = ldap_initialize(&connection, address.c_str());
    if (result != LDAP_SUCCESS)
        return result;
    const int version = LDAP_VERSION3;
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int no_new_context = 0;
    const int tls_minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    timeval limit{limit_ms / 1000, (limit_ms % 1000) * 1000};
    ldap_set_option(connection, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(connection, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(connection, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(connection, LDAP_OPT_TIMEOUT, &limit);
    ldap_set_option(connection, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(connection, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls_minimum);
    if (!ca_file.empty())
        ldap_set_option(connection, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
    // The connection's own TLS context, so that the settings above are the ones it uses.
    ldap_set_option(connection, LDAP_OPT_X_TLS_NEWCTX, &no_new_context);
    result = ldap_start_tls_s(connection, nullptr, nullptr);
    if (result == LDAP_SUCCESS) {
        berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
        result = ldap_sasl_bind_s(connection, user.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                                  nullptr);
    }
    ldap_unbind_ext_s(connection, nullptr, nullptr);
    return result;
}

} // namespace

void check_directory_domain(const std::string& domain, const std::string& user, const std::string& password,
                            std::function<void(int status)> completion) {
    if (domain.empty() || user.empty() || password.empty() || domain.size() > ldap_check_text_max ||
        user.size() > ldap_check_text_max || password.size() > ldap_check_text_max) {
        rivlet::runloop::instance()->dispatch([completion] { completion(LDAP_PARAM_ERROR); });
        return;
    }
    const std::string ca_file = rivlet::tls_adapter::ca_file();
    const int limit = time_limit_ms.load();
    ++running;
    std::thread([domain, user, password, ca_file, limit, completion] {
        const int result = bind_after_start_tls(domain, user, password, ca_file, limit);
        if (result != LDAP_SUCCESS)
            RV_LOG(2, "directory check of %s failed: %s", domain.c_str(), ldap_err2string(result));
        rivlet::runloop::instance()->dispatch([completion, result] { completion(result); });
        --running;
    }).detach();
}

int directory_checks_running() {
    return running.load();
}

void set_directory_check_time_limit(int milliseconds) {
    time_limit_ms = milliseconds > 0 ? milliseconds : ldap_check_time_limit_ms;
}

} // namespace tavrel::ui
