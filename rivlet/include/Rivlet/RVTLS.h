// The TLS link of a source's adapter chain: OpenSSL over two memory buffers (it never touches the
// socket), in client or server mode, and the self-signed server certificate the process serves with,
// made for itself or kept in files across runs.
#pragma once

#include "Rivlet/RVSource.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rivlet {

// Encrypts what passes down and decrypts what comes up. The handshake runs with the first exchange:
// a client's first send, a server's first receive. Both modes speak TLS 1.2 or later. A client checks
// the server's certificate against the trusted authorities and the name it connects to; a fatal TLS
// error makes every later send and receive report -1.
class tls_adapter : public source::adapter {
public:
    enum role : int { client = 0, server = 1 };

    // Ciphertext and plaintext move in pieces of at most this many bytes.
    static constexpr std::size_t chunk_size = 4192;

    static tls_adapter* make_client();
    static tls_adapter* make_server();

    explicit tls_adapter(int mode);
    ~tls_adapter() override;

    // Remembers the host as the server name to send and verify, then passes the call down.
    void connect(const smart_ref<rivlet::uri>& target, connect_completion completion) override;
    void handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                   handshake_completion completion) override;
    void send(const unsigned char* data, std::size_t length, send_completion completion) override;
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override;

    // The name a client sends and expects in the certificate (a DNS name or an IP address), for a
    // client that is added to a source after it connected. Call before the first send.
    void set_server_name(const std::string& name);

    // The authorities clients trust: a PEM file, or the system's trust store when empty (the default).
    static void set_ca_file(const std::string& path);
    static std::string ca_file();

    // The process's server certificate and key: those keep_identity settled on, else made on first
    // use; null when making them failed. Valid until the next keep_identity.
    static X509* certificate();
    static EVP_PKEY* private_key();
    // Makes a new certificate and key pair: RSA-2048 signed with SHA-256, valid for ten years, not a
    // certificate authority, for server authentication of localhost, the loopback addresses and this
    // machine's name, with a random serial number. False when a step failed (logged).
    static bool make_cert(X509*& certificate, EVP_PKEY*& key);
    // The same for these DNS names besides localhost and the loopback addresses; the first name is
    // the subject's common name. Names that cannot stand in a certificate are left out.
    static bool make_cert(X509*& certificate, EVP_PKEY*& key, const std::vector<std::string>& names);

    // A kept certificate with less than this left is replaced.
    static constexpr long renew_before_seconds = 30L * 86400;
    // Settles the process's server certificate on the pair kept in two PEM files: used as found when
    // the key is the certificate's, is readable by this process's user alone, the certificate names
    // every one of names and has more than renew_before_seconds left; otherwise a new pair for names
    // replaces the files (the key file owner-only) and is served. False when no pair could be kept
    // (logged, or with why in failure when given): the process then serves with a pair of this run only.
    static bool keep_identity(const std::string& certificate_path, const std::string& key_path,
                              const std::vector<std::string>& names, std::string* failure = nullptr);

    int mode() const { return m_mode; }
    bool failed() const { return m_failed; }

private:
    void fail(const char* step);
    void pump();
    void read_plaintext();
    void write_plaintext();
    void drain_ciphertext();
    // The result of an OpenSSL call: true when it is only a wait for more input.
    bool check(int result, const char* step);

    int m_mode;
    std::deque<std::vector<unsigned char>> m_plaintext_out;
    std::deque<std::vector<unsigned char>> m_ciphertext_in;
    std::vector<unsigned char> m_collected;
    bool m_collecting = false;
    std::vector<unsigned char> m_plaintext_in;
    bool m_write_blocked = false;
    bool m_failed = false;
    bool m_peer_closed = false;
    bool m_named = false;
    SSL* m_ssl = nullptr;
    SSL_CTX* m_context = nullptr;
    BIO* m_read_bio = nullptr;
    BIO* m_write_bio = nullptr;
};

} // namespace rivlet
