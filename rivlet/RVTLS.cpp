// The TLS adapter: OpenSSL contexts for both modes, the pump that moves bytes between the chain and
// OpenSSL's memory buffers, error reporting, and the process's self-signed server certificate with the
// files that keep it across runs.
#include "Rivlet/RVTLS.h"

#include "RVSource_adapters.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace rivlet {

namespace {

// RSA key size, in bits, for every pair that make_cert generates.
constexpr int key_bits = 2048;
constexpr long validity_seconds = 315360000; // ten years
constexpr int serial_bits = 159;             // positive and below the 20-byte limit
// The longest full DNS name in text form that is_dns_name accepts.
constexpr std::size_t longest_dns_name = 253;

// The certificate and key the process serves with; replaced only by keep_identity.
struct process_certificate {
    // Guards both pointers: held by server_identity while making the first pair and by
    // set_server_identity while swapping in a new one.
    std::mutex mutex;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;

    // Runs at static destruction; both free calls accept null, so a store that never made a pair
    // is fine.
    ~process_certificate() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

process_certificate& identity_store() {
    // A function-local static is built on first use, with its initialisation made thread-safe by
    // the language.
    static process_certificate identity;
    return identity;
}

// Makes the pair lazily on the first call, under the lock, so that concurrent first callers make
// only one; after a failure the pointers stay null and the next call tries again.
process_certificate& server_identity() {
    process_certificate& identity = identity_store();
    const std::lock_guard<std::mutex> lock(identity.mutex);
    if (identity.certificate == nullptr && !tls_adapter::make_cert(identity.certificate, identity.key))
        RV_LOG(log::error, "unable to make certificate");
    return identity;
}

// Takes ownership of both objects and frees the pair it replaces.
void set_server_identity(X509* certificate, EVP_PKEY* key) {
    process_certificate& identity = identity_store();
    const std::lock_guard<std::mutex> lock(identity.mutex);
    X509_free(identity.certificate);
    EVP_PKEY_free(identity.key);
    identity.certificate = certificate;
    identity.key = key;
}

std::mutex& settings_mutex() {
    static std::mutex mutex;
    return mutex;
}

// An empty path makes client adapters use OpenSSL's default verify paths (see the constructor).
std::string& ca_file_setting() {
    static std::string path;
    return path;
}

bool is_ip_address(const std::string& name) {
    // Sixteen bytes hold the binary form of either family, so one buffer serves both tests.
    unsigned char address[16];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// A machine name that can stand in a certificate as it is.
bool is_dns_name(const std::string& name) {
    // For example, "-x" and ".a" are refused here, "my_host" is refused by the loop on its
    // underscore, and "printer.local" passes.
    if (name.empty() || name.size() > longest_dns_name || name.front() == '.' || name.front() == '-')
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.'))
            return false;
    return true;
}

std::string lower_case(std::string text) {
    // ASCII only, with no locale, so the result does not depend on the process's settings.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void log_openssl_errors() {
    char text[256];
    // Drains OpenSSL's per-thread error queue, logging each code once; the loop ends when
    // ERR_get_error returns 0.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        RV_LOG(log::error, "Error: %lu - %s", code, text);
    }
}

bool add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    // Subject and issuer are both the certificate itself, because every certificate made here is
    // self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        RV_LOG(log::error, "X509V3_EXT_conf_nid() failed");
        log_openssl_errors();
        return false;
    }
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores its own copy, so the local extension is freed whether or not it was
    // added.
    X509_EXTENSION_free(extension);
    if (!added)
        RV_LOG(log::error, "X509_add_ext() failed");
    return added;
}

// Takes count bytes off the front of a queue of buffers.
void consume(std::deque<std::vector<unsigned char>>& queue, std::size_t count) {
    // The queue must not be empty, and only the front buffer is touched. For example, with 10
    // bytes in front, a count of 4 leaves 6 and a count of 10 pops the buffer.
    std::vector<unsigned char>& first = queue.front();
    if (count >= first.size())
        queue.pop_front();
    else
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace

tls_adapter* tls_adapter::make_client() {
    // The caller owns the result; if its context could not be made, the adapter exists but is
    // already failed.
    return new tls_adapter(client);
}

tls_adapter* tls_adapter::make_server() {
    return new tls_adapter(server);
}

void tls_adapter::set_ca_file(const std::string& path) {
    // Process-wide, and read only when a client adapter is constructed, so it affects only
    // adapters made afterwards.
    const std::lock_guard<std::mutex> lock(settings_mutex());
    ca_file_setting() = path;
}

std::string tls_adapter::ca_file() {
    const std::lock_guard<std::mutex> lock(settings_mutex());
    return ca_file_setting();
}

X509* tls_adapter::certificate() {
    return server_identity().certificate;
}

EVP_PKEY* tls_adapter::private_key() {
    return server_identity().key;
}

bool tls_adapter::make_cert(X509*& certificate_out, EVP_PKEY*& key_out) {
    return make_cert(certificate_out, key_out, {platform::host_name()});
}

bool tls_adapter::make_cert(X509*& certificate_out, EVP_PKEY*& key_out,
                            const std::vector<std::string>& names) {
    // Names that cannot stand as DNS names, and localhost in any case, are dropped; the rest are
    // lowercased. For example, {"Printer.LOCAL", "localhost", "a_b"} gives {"printer.local"} and
    // that common name, while an empty result gives the common name "localhost".
    std::vector<std::string> dns_names;
    for (const std::string& name : names)
        if (is_dns_name(name) && lower_case(name) != "localhost")
            dns_names.push_back(lower_case(name));
    const std::string common_name = dns_names.empty() ? std::string("localhost") : dns_names.front();

    EVP_PKEY* key = EVP_RSA_gen(key_bits);
    if (key == nullptr) {
        RV_LOG(log::error, "EVP_RSA_gen() failed");
        log_openssl_errors();
        return false;
    }
    X509* certificate = X509_new();
    if (certificate == nullptr) {
        RV_LOG(log::error, "X509_new() failed");
        EVP_PKEY_free(key);
        return false;
    }
    // X.509 versions count from zero, so 2 is version 3, which the extensions below need.
    bool made = X509_set_version(certificate, 2) == 1;

    BIGNUM* serial = BN_new();
    // Each step is chained on made, so a failure skips the later steps; the serial number is freed
    // either way.
    made = made && serial != nullptr &&
           BN_rand(serial, serial_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD) == 1 &&
           BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(serial);
    if (!made)
        RV_LOG(log::error, "unable to set a serial number");

    // One reading of the clock for both ends, so the validity is exactly its length.
    std::time_t now = std::time(nullptr);
    // notBefore is the current time and notAfter is that same time plus validity_seconds.
    made = made && X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now) != nullptr &&
           X509_time_adj_ex(X509_getm_notAfter(certificate), 0, validity_seconds, &now) != nullptr &&
           X509_set_pubkey(certificate, key) == 1;

    X509_NAME* name = X509_get_subject_name(certificate);
    if (made && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                           -1, 0) != 1) {
        RV_LOG(log::error, "X509_NAME_add_entry_by_txt() failed");
        made = false;
    }
    // The issuer is the subject name, which makes the certificate self-signed.
    made = made && X509_set_issuer_name(certificate, name) == 1;

    // Loopback names and addresses are always covered, and each kept DNS name is appended after
    // them.
    std::string alternative_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& dns_name : dns_names)
        alternative_names += ",DNS:" + dns_name;
    made = made && add_extension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
           add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
           add_extension(certificate, NID_ext_key_usage, "serverAuth") &&
           add_extension(certificate, NID_subject_key_identifier, "hash") &&
           add_extension(certificate, NID_subject_alt_name, alternative_names);

    // X509_sign returns the signature's size, so 0 or less is a failure.
    if (made && X509_sign(certificate, key, EVP_sha256()) <= 0) {
        RV_LOG(log::error, "X509_sign() failed");
        log_openssl_errors();
        made = false;
    }
    // On any failure both objects are freed and the outputs are left untouched.
    if (!made) {
        X509_free(certificate);
        EVP_PKEY_free(key);
        return false;
    }
    certificate_out = certificate;
    key_out = key;
    return true;
}

namespace {

// Never prompts for a pass phrase: a kept key has none.
int no_pass_phrase(char*, int, int, void*) {
    // Returning a length of 0 makes an encrypted key fail to load instead of blocking on a prompt.
    return 0;
}

X509* read_certificate(const std::string& path) {
    // The "e" mode flag, a glibc extension, opens the file close-on-exec.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return nullptr;
    X509* certificate = PEM_read_X509(file, nullptr, no_pass_phrase, nullptr);
    std::fclose(file);
    return certificate;
}

// The key of a regular file that this process's user owns and no one else may read; null otherwise.
EVP_PKEY* read_private_key(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the last path component, and the checks below run on
    // the opened descriptor, so the file that is checked is the file that is read.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat facts {};
    // Any group or other permission bit refuses the file: 0600 passes, while 0640 or 0604 fails.
    if (::fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid() ||
        (facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        RV_LOG(log::warning, "the kept key %s is not private to this account", path.c_str());
        ::close(descriptor);
        return nullptr;
    }
    FILE* file = ::fdopen(descriptor, "r");
    if (file == nullptr) {
        ::close(descriptor);
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, no_pass_phrase, nullptr);
    // fclose also closes the descriptor that fdopen wrapped.
    std::fclose(file);
    return key;
}

// Why a kept pair cannot serve for names any longer; empty when it can.
std::string unfit_reason(X509* certificate, EVP_PKEY* key, const std::vector<std::string>& names) {
    // Checks run in order: key match, start time, end time within renew_before_seconds of now,
    // then each DNS name. X509_cmp_time returns 0 on error, so an unreadable time also counts as
    // unfit.
    if (X509_check_private_key(certificate, key) != 1)
        return "its key does not match";
    std::time_t now = std::time(nullptr);
    std::time_t renewal = now + tls_adapter::renew_before_seconds;
    if (X509_cmp_time(X509_get0_notBefore(certificate), &now) >= 0)
        return "it is not valid yet";
    if (X509_cmp_time(X509_get0_notAfter(certificate), &renewal) <= 0)
        return "it expires soon";
    // Entries that are not DNS names, such as IP addresses, are not checked; a wildcard in the
    // certificate never matches.
    for (const std::string& name : names)
        if (is_dns_name(name) && X509_check_host(certificate, name.c_str(), name.size(),
                                                 X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1)
            return "it does not name " + name;
    return {};
}

// Writes a PEM file through a temporary file beside it, so that a reader never meets half a file. Why it
// failed goes to failure when given, else to the log.
template <class Writer>
bool replace_file(const std::string& path, mode_t mode, Writer write, std::string* failure) {
    const auto failed = [&](const std::string& why) {
        // When a failure string is wanted, OpenSSL's queued errors are discarded rather than
        // logged, so they do not appear beside later unrelated failures.
        if (failure != nullptr) {
            *failure = why;
            ERR_clear_error();
            return;
        }
        RV_LOG(log::error, "%s", why.c_str());
        log_openssl_errors();
    };
    std::string temporary = path + ".tmp-XXXXXX";
    // mkostemp replaces the six X's with a unique suffix and creates the file readable by its
    // owner only.
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC); // made owner-only
    if (descriptor < 0) {
        failed("unable to create " + temporary + ": " + std::strerror(errno));
        return false;
    }
    FILE* file = ::fdopen(descriptor, "w");
    if (file == nullptr) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(temporary.c_str());
        failed("unable to write " + path + ": " + std::strerror(error));
        return false;
    }
    // Cleared so that a step failing without setting errno, such as the PEM writer, yields a
    // message with no strerror part.
    errno = 0;
    // Short-circuit order: write, flush, set the final mode, then fsync so that the data is on
    // disk before the rename makes it visible.
    bool written = write(file) == 1 && std::fflush(file) == 0 && ::fchmod(descriptor, mode) == 0 &&
                   ::fsync(descriptor) == 0;
    int error = errno;
    if (std::fclose(file) != 0) {
        // fclose's errno is kept only when every earlier step succeeded; otherwise the earlier
        // error is the one reported.
        if (written)
            error = errno;
        written = false;
    }
    // Renaming within one directory replaces the old file in a single step.
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        written = false;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        failed("unable to write " + path + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
        return false;
    }
    return true;
}

} // namespace

// Returns true when a kept pair is reused, or when a new pair is made and both files are written.
bool tls_adapter::keep_identity(const std::string& certificate_path, const std::string& key_path,
                                const std::vector<std::string>& names, std::string* failure) {
    X509* certificate = read_certificate(certificate_path);
    // The key is read only if the certificate was read.
    EVP_PKEY* key = certificate != nullptr ? read_private_key(key_path) : nullptr;
    if (certificate != nullptr && key != nullptr) {
        const std::string reason = unfit_reason(certificate, key, names);
        if (reason.empty()) {
            set_server_identity(certificate, key);
            return true;
        }
        RV_LOG(log::info, "replacing the certificate in %s: %s", certificate_path.c_str(), reason.c_str());
    } else {
        RV_LOG(log::info, "making a certificate in %s", certificate_path.c_str());
    }
    // Clears errors left by the failed reads or checks, so that they are not reported with a later
    // failure.
    ERR_clear_error();
    X509_free(certificate);
    EVP_PKEY_free(key);
    certificate = nullptr;
    key = nullptr;
    // If making fails, nothing is written and the served identity is unchanged.
    if (!make_cert(certificate, key, names))
        return false;
    // The key first: a certificate never stands beside a key that is not its own for long, and a
    // start that finds them apart makes a new pair.
    const bool stored = replace_file(
                            key_path, S_IRUSR | S_IWUSR,
                            [key](FILE* file) {
                                return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
                            },
                            failure) &&
                        replace_file(
                            certificate_path, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH,
                            [certificate](FILE* file) { return PEM_write_X509(file, certificate); }, failure);
    // Served all the same: clients see this run's certificate, and the next start tries again.
    set_server_identity(certificate, key);
    // False if either write failed; when the key write fails, the certificate file is not written
    // at all.
    return stored;
}

tls_adapter::tls_adapter(int mode) : m_mode(mode) {
    ERR_clear_error();
    m_context = SSL_CTX_new(mode == server ? TLS_server_method() : TLS_client_method());
    if (m_context == nullptr) {
        // fail sets m_failed, so the adapter exists but its send and recv report -1.
        fail("SSL_CTX_new");
        return;
    }
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    if (mode == server) {
        // The first server adapter may make the process's certificate here, through
        // server_identity.
        X509* certificate = tls_adapter::certificate();
        EVP_PKEY* key = private_key();
        if (certificate == nullptr || key == nullptr ||
            SSL_CTX_use_certificate(m_context, certificate) != 1 ||
            SSL_CTX_use_PrivateKey(m_context, key) != 1) {
            fail("no server certificate");
            return;
        }
        // No session tickets: nothing here resumes sessions, and a ticket arriving after the
        // handshake makes libcups' clients (ipptool, CUPS) drop the connection and connect again,
        // endlessly.
        SSL_CTX_set_num_tickets(m_context, 0);
        SSL_CTX_set_options(m_context, SSL_OP_NO_TICKET);
    } else {
        // With no callback, OpenSSL's own chain verification decides, and a peer whose chain is
        // not trusted fails the handshake.
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
        const std::string authorities = ca_file();
        const bool loaded = authorities.empty()
                                ? SSL_CTX_set_default_verify_paths(m_context) == 1
                                : SSL_CTX_load_verify_locations(m_context, authorities.c_str(), nullptr) == 1;
        if (!loaded) {
            RV_LOG(log::error, "unable to load the trusted authorities %s", authorities.c_str());
            fail("SSL_CTX_load_verify_locations");
            return;
        }
    }
    m_ssl = SSL_new(m_context);
    m_read_bio = BIO_new(BIO_s_mem());
    m_write_bio = BIO_new(BIO_s_mem());
    if (m_ssl == nullptr || m_read_bio == nullptr || m_write_bio == nullptr) {
        // The BIOs are not yet owned by any SSL object, so they are freed here; BIO_free accepts
        // null.
        BIO_free(m_read_bio);
        BIO_free(m_write_bio);
        m_read_bio = m_write_bio = nullptr;
        fail("SSL_new");
        return;
    }
    SSL_set_bio(m_ssl, m_read_bio, m_write_bio); // the SSL object owns both from now on
    // Needed because a retried SSL_write may pass a different address: consume erases the written
    // bytes from the front of the pending chunk.
    SSL_set_mode(m_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sets the role, so the first SSL_read or SSL_write drives the handshake.
    if (mode == server)
        SSL_set_accept_state(m_ssl);
    else
        SSL_set_connect_state(m_ssl);
}

tls_adapter::~tls_adapter() {
    RV_LOG(log::debug, "%s", "");
    SSL_free(m_ssl);
    SSL_CTX_free(m_context);
}

// Client mode only. m_named is set only on success, and pump fails a client that has no name, so
// no handshake proceeds without a host check.
void tls_adapter::set_server_name(const std::string& name) {
    if (m_ssl == nullptr || m_mode != client)
        return;
    ERR_clear_error();
    bool set;
    if (is_ip_address(name)) {
        // An address is checked against the certificate's addresses and never sent as a name.
        set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.c_str()) == 1;
    } else {
        set = !name.empty() && SSL_set_tlsext_host_name(m_ssl, name.c_str()) == 1 &&
              SSL_set1_host(m_ssl, name.c_str()) == 1;
    }
    if (!set) {
        RV_LOG(log::error, "unusable server name '%s'", name.c_str());
        fail("server name");
        return;
    }
    m_named = true;
}

void tls_adapter::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    // Taken from the target's host before the connect passes down to the link below, which
    // resolves the address.
    if (target)
        set_server_name(target->host);
    if (next == nullptr) {
        completion(-1, target, ip::address::list());
        return;
    }
    next->connect(target, std::move(completion));
}

// The TLS handshake is not run here: it starts when pump first calls SSL_read or SSL_write, from
// send or recv.
void tls_adapter::handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                            handshake_completion completion) {
    if (next == nullptr) {
        completion(-1);
        return;
    }
    next->handshake(target, remote, std::move(completion));
}

void tls_adapter::fail(const char* step) {
    // Logs the step of the first failure only, but drains the error queue on every call.
    if (!m_failed)
        RV_LOG(log::error, "TLS failed in %s", step);
    log_openssl_errors();
    m_failed = true;
}

bool tls_adapter::check(int result, const char* step) {
    const int error = SSL_get_error(m_ssl, result);
    switch (error) {
    case SSL_ERROR_NONE:
    // With memory BIOs these are not failures: OpenSSL needs more peer bytes or has output waiting
    // in the write BIO.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return true;
    case SSL_ERROR_ZERO_RETURN:
        m_peer_closed = true;
        return true;
    default:
        RV_LOG(log::error, "Error: %d in %s", error, step);
        // The verify result explains a handshake refused because of the peer's certificate.
        if (SSL_get_verify_result(m_ssl) != X509_V_OK)
            RV_LOG(log::error, "certificate refused: %s",
                   X509_verify_cert_error_string(SSL_get_verify_result(m_ssl)));
        fail(step);
        return false;
    }
}

void tls_adapter::read_plaintext() {
    unsigned char buffer[chunk_size];
    // Decrypts until SSL_read returns 0 or less, appending each chunk_size buffer's worth to
    // m_plaintext_in; check then sorts the stop into wanting input, a peer close, or a failure.
    for (;;) {
        ERR_clear_error();
        const int count = SSL_read(m_ssl, buffer, static_cast<int>(sizeof buffer));
        if (count <= 0) {
            check(count, "SSL_read");
            return;
        }
        m_plaintext_in.insert(m_plaintext_in.end(), buffer, buffer + count);
    }
}

void tls_adapter::write_plaintext() {
    std::vector<unsigned char>& chunk = m_plaintext_out.front();
    // SSL_write takes an int, so a front chunk longer than INT_MAX is written in parts.
    const int length = chunk.size() > INT_MAX ? INT_MAX : static_cast<int>(chunk.size());
    ERR_clear_error();
    const int written = SSL_write(m_ssl, chunk.data(), length);
    if (written <= 0) {
        // A write that needs peer bytes, for the handshake for example, stops further writes until
        // pump feeds new ciphertext and clears the flag.
        if (check(written, "SSL_write") && SSL_want_read(m_ssl))
            m_write_blocked = true;
        return;
    }
    // A partial write removes only the written bytes; the rest stays in front for the next pass.
    consume(m_plaintext_out, static_cast<std::size_t>(written));
}

void tls_adapter::drain_ciphertext() {
    if (m_write_bio == nullptr)
        return;
    std::vector<unsigned char> output;
    unsigned char buffer[chunk_size];
    while (BIO_ctrl_pending(m_write_bio) > 0) {
        const int count = BIO_read(m_write_bio, buffer, static_cast<int>(sizeof buffer));
        if (count <= 0) {
            if (!BIO_should_retry(m_write_bio))
                fail("BIO_read");
            break;
        }
        // During send's pump the bytes are gathered for send to return; otherwise, for example
        // handshake replies produced while receiving, they go straight out through the link below.
        std::vector<unsigned char>& target = m_collecting ? m_collected : output;
        target.insert(target.end(), buffer, buffer + count);
    }
    if (!output.empty())
        owner->send_from(next, output.data(), output.size(), [](status result) {
            // Nothing waits on these bytes, so a failed send is only logged, at a limited rate.
            if (result != 0)
                RV_LOG_LIMITED(log::error, "send failed: %d", result);
        });
}

void tls_adapter::pump() {
    if (m_ssl == nullptr) {
        m_failed = true;
        return;
    }
    // A client with no server name fails before any bytes move.
    if (m_mode == client && !m_named && !m_failed) {
        RV_LOG(log::error, "no server name to check the certificate against");
        fail("server name");
    }
    // Each pass feeds the front ciphertext chunk and decrypts, writes one plaintext chunk if not
    // blocked, then drains the output.
    while (!m_failed && ((!m_plaintext_out.empty() && !m_write_blocked) || !m_ciphertext_in.empty())) {
        if (!m_ciphertext_in.empty()) {
            std::vector<unsigned char>& chunk = m_ciphertext_in.front();
            ERR_clear_error();
            const int written = BIO_write(m_read_bio, chunk.data(), static_cast<int>(chunk.size()));
            // New peer bytes may satisfy a write that wanted input, so writing is tried again.
            m_write_blocked = false;
            if (written <= 0) {
                fail("BIO_write");
                break;
            }
            consume(m_ciphertext_in, static_cast<std::size_t>(written));
            read_plaintext();
        }
        if (!m_failed && !m_plaintext_out.empty() && !m_write_blocked)
            write_plaintext();
        drain_ciphertext();
    }
    // A failure may have left an alert for the peer.
    drain_ciphertext();
}

void tls_adapter::send(const unsigned char* data, std::size_t length, send_completion completion) {
    // A failed adapter queues nothing, but pump still runs so that any alert is drained below.
    if (length != 0 && !m_failed)
        m_plaintext_out.emplace_back(data, data + length);
    m_collected.clear();
    // Collecting is on only for this pump, so ciphertext produced during recv goes out directly
    // instead.
    m_collecting = true;
    pump();
    m_collecting = false;
    std::vector<unsigned char> collected = std::move(m_collected);
    m_collected.clear();
    // An alert left by the failure is still sent, but the caller hears -1.
    if (m_failed) {
        if (!collected.empty())
            owner->send_from(next, collected.data(), collected.size(), [](status) {});
        completion(-1, nullptr, 0);
        return;
    }
    // The plaintext stays queued; a later recv's pump writes it once the handshake allows, sending
    // the ciphertext directly.
    if (collected.empty()) {
        completion(0, nullptr, 0); // waits for the handshake
        return;
    }
    // The ciphertext continues to the link below with the caller's completion.
    next->send(collected.data(), collected.size(), std::move(completion));
}

void tls_adapter::recv(const unsigned char* data, std::size_t length, recv_completion completion) {
    if (next == nullptr) {
        completion(-1, nullptr, 0, false);
        return;
    }
    // The link below handles the raw bytes first, and this adapter decrypts what that link hands
    // back.
    next->recv(data, length,
               [this, completion = std::move(completion)](status result, const unsigned char* bytes,
                                                          std::size_t count, bool) {
                   if (result != 0) {
                       completion(result, nullptr, 0, false);
                       return;
                   }
                   // Cleared before pumping so that only this call's plaintext is returned, all in
                   // one chunk with more set to false.
                   m_plaintext_in.clear();
                   if (count != 0 && !m_failed) {
                       m_ciphertext_in.emplace_back(bytes, bytes + count);
                       pump();
                   }
                   if (m_failed) {
                       completion(-1, nullptr, 0, false);
                       return;
                   }
                   if (!m_plaintext_in.empty()) {
                       const std::vector<unsigned char> plaintext = std::move(m_plaintext_in);
                       m_plaintext_in.clear();
                       completion(0, plaintext.data(), plaintext.size(), false);
                       return;
                   }
                   // The peer's close alert ends the stream.
                   completion(m_peer_closed ? -2 : 0, nullptr, 0, false);
               });
}

namespace source_adapters {

source::adapter* make_tls_client() {
    return tls_adapter::make_client();
}

source::adapter* make_tls_server() {
    return tls_adapter::make_server();
}

} // namespace source_adapters

} // namespace rivlet
