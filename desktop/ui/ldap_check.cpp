// The directory-service domain check over libldap: StartTLS with the server's certificate and name
// verified, then a simple bind with the administrator's credentials, on a worker thread. The check
// makes its own connection so that every wait (connection, StartTLS answer, handshake, bind answer)
// has the check's deadline and a cancel can end it by shutting the socket down.
#include "ui/ldap_check.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVTLS.h"

#include <ldap.h>
#include <openldap.h>

#include <openssl/x509.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tavrel::ui {

namespace {

using steady = std::chrono::steady_clock;

std::atomic<int> running{0};
std::atomic<int> time_limit_ms{ldap_check_time_limit_ms};

class check_state : public directory_check {
public:
    void cancel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        // Wakes whatever the worker waits for on this socket; the worker alone closes it.
        if (socket_ >= 0)
            ::shutdown(socket_, SHUT_RDWR);
    }
    bool cancelled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }
    // The socket the worker waits on from now on; false when the check was cancelled already.
    bool hold(int socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_)
            return false;
        socket_ = socket;
        return true;
    }
    // Before the socket is closed: a later cancel must not shut down a descriptor reused meanwhile.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        socket_ = -1;
    }

private:
    std::mutex mutex_;
    int socket_ = -1;
    bool cancelled_ = false;
};

int milliseconds_left(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

timeval time_left(steady::time_point deadline) {
    const int left = milliseconds_left(deadline);
    return timeval{left / 1000, (left % 1000) * 1000};
}

// Only host-name characters reach the resolver and the URL whose host the certificate is checked for.
bool is_host_name(const std::string& name) {
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_'))
            return false;
    return !name.empty();
}

// A connected socket to the domain's directory port, held by state; -1 when none could be made.
int connect_within(const std::string& domain, check_state& state, steady::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(domain.c_str(), std::to_string(ldap_port).c_str(), &hints, &found) != 0)
        return -1;
    int connected = -1;
    for (addrinfo* one = found; one != nullptr && connected < 0 && milliseconds_left(deadline) > 0;
         one = one->ai_next) {
        const int socket =
            ::socket(one->ai_family, one->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, one->ai_protocol);
        if (socket < 0)
            continue;
        if (!state.hold(socket)) {
            ::close(socket);
            break;
        }
        bool made = ::connect(socket, one->ai_addr, one->ai_addrlen) == 0;
        if (!made && errno == EINPROGRESS) {
            pollfd wait{socket, POLLOUT, 0};
            int polled;
            do
                polled = ::poll(&wait, 1, milliseconds_left(deadline));
            while (polled < 0 && errno == EINTR);
            int error = 0;
            socklen_t length = sizeof error;
            made =
                polled > 0 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (made) {
            // libldap expects a blocking socket; its own waits are bounded by the options set below.
            ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
            connected = socket;
        } else {
            state.release();
            ::close(socket);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

// Waits until the deadline for the answer to msgid and parses its result code into code; the kind of
// failure when there was no answer.
bool answer_within(LDAP* connection, int msgid, steady::time_point deadline, int& code, const char*& why) {
    LDAPMessage* answer = nullptr;
    timeval left = time_left(deadline);
    const int got = ldap_result(connection, msgid, LDAP_MSG_ALL, &left, &answer);
    if (got <= 0) {
        if (answer != nullptr)
            ldap_msgfree(answer);
        why = got == 0 ? "no answer within the limit" : ldap_err2string(LDAP_SERVER_DOWN);
        return false;
    }
    if (ldap_parse_result(connection, answer, &code, nullptr, nullptr, nullptr, nullptr, 1) != LDAP_SUCCESS) {
        why = "an unreadable answer";
        return false;
    }
    why = ldap_err2string(code);
    return true;
}

// The authorities a check trusts: the TLS layer's CA file when one is set; else the library's own
// (TLS_CACERT and TLS_CACERTDIR of ldap.conf), else the system bundle.
struct trusted_authorities {
    std::string file;
    std::string folder;

    explicit trusted_authorities(const std::string& ca_file) : file(ca_file) {
        if (!file.empty())
            return;
        file = library_option(LDAP_OPT_X_TLS_CACERTFILE);
        folder = library_option(LDAP_OPT_X_TLS_CACERTDIR);
        if (!file.empty() || !folder.empty())
            return;
        const char* named = std::getenv(X509_get_default_cert_file_env());
        file = named != nullptr && *named != '\0' ? named : X509_get_default_cert_file();
        if (::access(file.c_str(), R_OK) != 0) {
            file.clear();
            folder = X509_get_default_cert_dir();
        }
    }

    static std::string library_option(int option) {
        char* value = nullptr;
        if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS || value == nullptr)
            return std::string();
        std::string text = value;
        ldap_memfree(value);
        return text;
    }
};

void set_limit(LDAP* connection, steady::time_point deadline) {
    // At least a millisecond: a zero network timeout would mean no limit at all to libldap.
    timeval left = time_left(deadline);
    if (left.tv_sec == 0 && left.tv_usec == 0)
        left.tv_usec = 1000;
    ldap_set_option(connection, LDAP_OPT_NETWORK_TIMEOUT, &left);
    ldap_set_option(connection, LDAP_OPT_TIMEOUT, &left);
}

// Runs on the worker thread; why names the failure for the log.
directory_check_result bind_after_start_tls(const std::string& domain, const std::string& user,
                                            const std::string& password, const std::string& ca_file,
                                            int limit_ms, check_state& state, const char*& why) {
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(limit_ms);
    why = ldap_err2string(LDAP_SERVER_DOWN);
    const int socket = connect_within(domain, state, deadline);
    if (socket < 0)
        return directory_check_result::unreachable;
    LDAP* connection = nullptr;
    const std::string address = "ldap://" + domain + ":" + std::to_string(ldap_port);
    if (ldap_init_fd(socket, LDAP_PROTO_TCP, address.c_str(), &connection) != LDAP_SUCCESS) {
        state.release();
        ::close(socket);
        return directory_check_result::unreachable;
    }
    const int version = LDAP_VERSION3;
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int no_new_context = 0;
    const int tls_minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    ldap_set_option(connection, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(connection, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(connection, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(connection, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls_minimum);
    // The new context below starts from the connection's own settings alone, which name no
    // authority: without a CA file of the TLS layer's, it trusts the system's.
    const trusted_authorities trusted(ca_file);
    if (!trusted.file.empty())
        ldap_set_option(connection, LDAP_OPT_X_TLS_CACERTFILE, trusted.file.c_str());
    if (!trusted.folder.empty())
        ldap_set_option(connection, LDAP_OPT_X_TLS_CACERTDIR, trusted.folder.c_str());
    // The connection's own TLS context, so that the settings above are the ones it uses.
    ldap_set_option(connection, LDAP_OPT_X_TLS_NEWCTX, &no_new_context);
    set_limit(connection, deadline);

    directory_check_result result = directory_check_result::unreachable;
    int msgid = 0;
    int code = LDAP_OTHER;
    if (ldap_start_tls(connection, nullptr, nullptr, &msgid) == LDAP_SUCCESS &&
        answer_within(connection, msgid, deadline, code, why)) {
        result = directory_check_result::secure_connection_refused;
        set_limit(connection, deadline);
        const int installed = code == LDAP_SUCCESS ? ldap_install_tls(connection) : code;
        if (installed != LDAP_SUCCESS) {
            why = ldap_err2string(installed);
            if (installed == LDAP_TIMEOUT)
                result = directory_check_result::unreachable;
        } else {
            result = directory_check_result::unreachable;
            berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
            if (ldap_sasl_bind(connection, user.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                               &msgid) == LDAP_SUCCESS &&
                answer_within(connection, msgid, deadline, code, why))
                result = code == LDAP_SUCCESS ? directory_check_result::accepted
                                              : directory_check_result::credentials_refused;
        }
    }
    state.release();
    ldap_unbind_ext_s(connection, nullptr, nullptr);
    return result;
}

} // namespace

std::shared_ptr<directory_check>
check_directory_domain(const std::string& domain, const std::string& user, const std::string& password,
                       std::function<void(directory_check_result)> completion) {
    auto state = std::make_shared<check_state>();
    if (!is_host_name(domain) || user.empty() || password.empty() || domain.size() > ldap_check_text_max ||
        user.size() > ldap_check_text_max || password.size() > ldap_check_text_max) {
        rivlet::runloop::instance()->dispatch(
            [completion] { completion(directory_check_result::not_checked); });
        return state;
    }
    const std::string ca_file = rivlet::tls_adapter::ca_file();
    const int limit = time_limit_ms.load();
    ++running;
    std::thread([domain, user, password, ca_file, limit, completion, state] {
        // A write to a socket the peer or a cancel has shut down fails here instead of ending the
        // program: the signal is raised for this thread, which keeps it blocked.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const char* why = "";
        directory_check_result result =
            bind_after_start_tls(domain, user, password, ca_file, limit, *state, why);
        if (state->cancelled() && result != directory_check_result::accepted)
            result = directory_check_result::cancelled;
        if (result == directory_check_result::cancelled)
            RV_LOG(3, "directory check of %s cancelled", domain.c_str());
        else if (result != directory_check_result::accepted)
            RV_LOG(2, "directory check of %s failed: %s", domain.c_str(), why);
        rivlet::runloop::instance()->dispatch([completion, result] { completion(result); });
        --running;
    }).detach();
    return state;
}

int directory_checks_running() {
    return running.load();
}

void set_directory_check_time_limit(int milliseconds) {
    time_limit_ms = milliseconds > 0 ? milliseconds : ldap_check_time_limit_ms;
}

} // namespace tavrel::ui
