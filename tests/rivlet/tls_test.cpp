// Tests of the TLS adapter: the process's server certificate, the server mode against openssl s_client,
// the client mode against openssl s_server with a test authority, and the two modes against each other.
#include "Rivlet/RVTLS.h"

#include "Rivlet/RVSocket.h"

#include "support/stream_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::tls_adapter;

// The certificate goes out as PEM so that openssl s_client or Python can be told to trust it. A
// failed ASSERT here returns only from this helper, so fclose is never reached with a null file,
// but the calling test goes on.
void write_pem(X509* certificate, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    PEM_write_X509(file, certificate);
    std::fclose(file);
}

// certificate() must hand back the same pointer on a second call, so the pair is made once and
// then kept. The private key must belong to it.
TEST(TlsCertificate, IsOneServerCertificateForTheProcess) {
    X509* certificate = tls_adapter::certificate();
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(tls_adapter::certificate(), certificate) << "made once per process";
    ASSERT_NE(tls_adapter::private_key(), nullptr);
    EXPECT_EQ(X509_check_private_key(certificate, tls_adapter::private_key()), 1);

    // X509_get_version counts from zero, so 2 is a version 3 certificate, the kind that can carry
    // the extensions checked below.
    EXPECT_EQ(X509_get_version(certificate), 2);
    EXPECT_EQ(EVP_PKEY_get_base_id(tls_adapter::private_key()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(tls_adapter::private_key()), 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    // X509_check_ca gives 0 for a certificate that may not sign others.
    EXPECT_EQ(X509_check_ca(certificate), 0) << "not an authority";
    EXPECT_NE(X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER, 0u);
    EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "::1", 0), 1);
    EXPECT_NE(X509_check_host(certificate, "example.org", 0, 0, nullptr), 1);

    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the validity span into days and leftover seconds, and returns 1 on
    // success.
    ASSERT_EQ(
        ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)),
        1);
    // 315360000 seconds is 3650 days of 86400 seconds, so the span is ten 365-day years whatever
    // leap days fall in it.
    EXPECT_EQ(days * 86400L + seconds, 315360000L);
    // Self-signed: it verifies against itself.
    EXPECT_EQ(X509_verify(certificate, tls_adapter::private_key()), 1);

    // Serial numbers are random: two new certificates differ, and neither is 0.
    X509* a = nullptr;
    X509* b = nullptr;
    EVP_PKEY* key_a = nullptr;
    EVP_PKEY* key_b = nullptr;
    // make_cert fills both out-parameters with new objects that the caller owns; they are freed at
    // the end of the test.
    ASSERT_TRUE(tls_adapter::make_cert(a, key_a));
    ASSERT_TRUE(tls_adapter::make_cert(b, key_b));
    // A zero from ASN1_INTEGER_cmp would mean equal serials. Two serials drawn at random are
    // expected never to collide.
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)), 0);
    EXPECT_NE(ASN1_INTEGER_get(X509_get0_serialNumber(a)), 0);
    X509_free(a);
    X509_free(b);
    EVP_PKEY_free(key_a);
    EVP_PKEY_free(key_b);
}

// The kept pair: made when missing, served as found while it fits, made anew when the file is not a
// certificate or its key is another's.
TEST(TlsCertificate, AKeptPairIsServedWhileItFitsAndReplacedWhenItIsBroken) {
    tavrel_test::temp_folder folder;
    // Both paths lie in a folder of this test's own, so earlier runs leave nothing behind for the
    // first keep_identity call to find.
    const std::string certificate_path = folder / "certificate.pem";
    const std::string key_path = folder / "key.pem";
    // The mixed-case name is checked below in lower case. X509_check_host matches DNS names
    // without regard to case.
    const std::vector<std::string> names = {"Office-PC", "office-pc.local", "office-pc.printers.example.org"};
    // The served certificate's SHA-256 digest.
    const auto fingerprint = [] {
        // EVP_MAX_MD_SIZE bounds any digest. SHA-256 fills 32 bytes of it, and length reports how
        // many.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        X509_digest(tls_adapter::certificate(), EVP_sha256(), digest, &length);
        return std::string(reinterpret_cast<const char*>(digest), length);
    };

    // Neither file exists yet, so this first call has to make a pair and write both files.
    ASSERT_TRUE(tls_adapter::keep_identity(certificate_path, key_path, names));
    struct stat facts {};
    ASSERT_EQ(::stat(key_path.c_str(), &facts), 0);
    // Masking with 07777 drops the file-type bits. 0600 leaves the key readable and writable by
    // its owner only.
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    X509* served = tls_adapter::certificate();
    ASSERT_NE(served, nullptr);
    // localhost is expected even though it is not in names, so keep_identity adds it to the names
    // it is given.
    for (const char* name : {"localhost", "office-pc", "office-pc.local", "office-pc.printers.example.org"})
        EXPECT_EQ(X509_check_host(served, name, 0, 0, nullptr), 1) << name;
    EXPECT_EQ(X509_check_private_key(served, tls_adapter::private_key()), 1);
    const std::string first = fingerprint();

    // The same two files, still a matching pair, must be served again rather than remade.
    ASSERT_TRUE(tls_adapter::keep_identity(certificate_path, key_path, names));
    EXPECT_EQ(fingerprint(), first) << "kept";

    // The temporary stream is closed at the end of this statement, so the junk is on disk before
    // keep_identity reads it.
    std::ofstream(certificate_path, std::ios::trunc) << "not a certificate\n";
    ASSERT_TRUE(tls_adapter::keep_identity(certificate_path, key_path, names));
    const std::string second = fingerprint();
    EXPECT_NE(second, first) << "replaced";

    // Another pair's key beside the certificate.
    X509* other = nullptr;
    EVP_PKEY* other_key = nullptr;
    // A fresh pair whose key is written over key.pem. The kept certificate then sits beside a key
    // that is not its own.
    ASSERT_TRUE(tls_adapter::make_cert(other, other_key));
    FILE* file = std::fopen(key_path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The null cipher arguments write the key unencrypted, as keep_identity must be able to read
    // it without a passphrase.
    PEM_write_PrivateKey(file, other_key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    X509_free(other);
    EVP_PKEY_free(other_key);
    ASSERT_TRUE(tls_adapter::keep_identity(certificate_path, key_path, names));
    EXPECT_NE(fingerprint(), second) << "replaced";
    // After the replacement, the served certificate and key must again be a pair.
    EXPECT_EQ(X509_check_private_key(tls_adapter::certificate(), tls_adapter::private_key()), 1);
}

// Every test starts and ends trusting the system's store only.
class Tls : public ::testing::Test {
protected:
    // Resetting in both places means a test that stops at a failed ASSERT still leaves no
    // authority file set for the next test.
    void SetUp() override { tls_adapter::set_ca_file(""); }
    void TearDown() override { tls_adapter::set_ca_file(""); }

    // Writes a test authority and a server certificate it signs for the names in alt_names.
    void make_test_authority(const std::string& alt_names) {
        // The steps run in order, and the order matters. The signing step needs ca.pem and ca.key
        // from the first step and server.csr from the second. It also needs server.ext, which is
        // written just below, before the loop starts.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "ca.key", "-out",
             folder / "ca.pem", "-days", "2", "-subj", "/CN=Tavrel Test Authority"},
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "server.key", "-out",
             folder / "server.csr", "-subj", "/CN=localhost"},
            {"openssl", "x509", "-req", "-in", folder / "server.csr", "-CA", folder / "ca.pem", "-CAkey",
             folder / "ca.key", "-CAcreateserial", "-out", folder / "server.pem", "-days", "2", "-extfile",
             folder / "server.ext"},
            // A server nobody vouches for.
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / "stranger.key",
             "-out", folder / "stranger.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost"},
        };
        // The temporary stream closes at the end of the statement, so the extension file is
        // complete before the signing step reads it.
        std::ofstream(folder / "server.ext")
            << "subjectAltName=" << alt_names << "\nextendedKeyUsage=serverAuth\n";
        for (const auto& step : steps) {
            // Each openssl step must end with 0. On failure its log is shown, and only this helper
            // returns; the calling test keeps going.
            tavrel_test::peer_process run(step, folder / "openssl.log");
            ASSERT_EQ(run.wait(), 0) << tavrel_test::file_text(folder / "openssl.log");
        }
    }

    // openssl s_server on a free loopback port, sending back each line reversed.
    std::uint16_t start_s_server(const std::string& certificate, const std::string& key,
                                 const std::vector<std::string>& extra = {}) {
        // A port found free can be taken by another test before s_server binds it: try another one.
        constexpr int attempts = 3;
        // The loop runs at most three times. It returns on the first port where s_server is seen
        // listening.
        for (int attempt = 1;; ++attempt) {
            const std::uint16_t port = tavrel_test::free_port();
            std::vector<std::string> arguments = {
                "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certificate,
                "-key",    key,        "-rev"};
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            // Assigning a new peer_process replaces the one from the previous attempt, if there
            // was one.
            server = std::make_unique<tavrel_test::peer_process>(arguments, folder / "s_server.log");
            if (tavrel_test::wait_for_port("127.0.0.1", port))
                return port;
            // On the last attempt a failure is recorded, but the port is still returned, so the
            // caller goes on and fails at its connect.
            if (attempt == attempts) {
                ADD_FAILURE() << "openssl s_server did not start: "
                              << tavrel_test::file_text(folder / "s_server.log");
                return port;
            }
        }
    }

    // server is declared after folder, so it is destroyed first, before the folder its log lives
    // in.
    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::peer_process> server;
};

// A server of our own on loopback: each connection gets a server-mode TLS adapter, and the first
// message is answered with "echo:" and the message; every read's status is kept.
struct echo_server {
    // statuses and received are declared before listener. They therefore exist before any
    // connection can reach the callback, and they outlive the listener.
    echo_server()
        : listener([this](const smart_ref<rivlet::socket>& socket, const std::string&) {
              // The adapter is added before the first recv, so every read goes through TLS and the
              // handshake happens as part of it.
              socket->add(tls_adapter::make_server());
              // recv is not called again after the first message. Each connection is answered
              // once, and later data is never read.
              socket->recv([this, socket](rivlet::status status, const unsigned char* data,
                                          unsigned long long length) {
                  // Every callback is recorded, errors included, so tests can tell a failed
                  // handshake from a message.
                  statuses.push_back(status);
                  if (status != 0)
                      return;
                  received = std::string(reinterpret_cast<const char*>(data), length);
                  tavrel_test::send_text(socket, "echo:" + received);
              });
          }) {}

    std::vector<rivlet::status> statuses;
    std::string received;
    tavrel_test::loopback_listener listener;
};

TEST_F(Tls, ServerAnswersOpensslClientsOfTls12AndLater) {
    echo_server ours;
    write_pem(tls_adapter::certificate(), folder / "ours.pem");
    // The file is the client's standard input. -ign_eof keeps s_client connected after that input
    // ends, so the echo can still arrive.
    std::ofstream(folder / "input") << "hello\n";
    const std::string port = std::to_string(ours.listener.port());

    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        // Cleared so that the second protocol version cannot pass on what the first one received.
        ours.received.clear();
        const std::string log = folder / (std::string("s_client") + version + ".log");
        tavrel_test::peer_process client({"openssl", "s_client", version, "-connect", "127.0.0.1:" + port,
                                          "-servername", "localhost", "-verify_hostname", "localhost",
                                          "-CAfile", folder / "ours.pem", "-verify_return_error", "-ign_eof"},
                                         log, folder / "input");
        ASSERT_TRUE(client.started());
        // The log is polled until s_client prints the echo, which is also how the test knows the
        // handshake completed.
        ASSERT_TRUE(tavrel_test::run_until([&] {
            return tavrel_test::file_text(log).find("echo:hello") != std::string::npos;
        })) << version
            << "\n"
            << tavrel_test::file_text(log);
        // The line break from the input file comes through as part of the message.
        EXPECT_EQ(ours.received, "hello\n");
        const std::string text = tavrel_test::file_text(log);
        EXPECT_NE(text.find("Verify return code: 0 (ok)"), std::string::npos) << text;
        // s_client's "New, TLSv1.x" line names the version that was actually negotiated.
        EXPECT_NE(text.find(std::string(version) == "-tls1_2" ? "New, TLSv1.2" : "New, TLSv1.3"),
                  std::string::npos)
            << text;
        // No session tickets: libcups' clients drop a connection that brings one and connect again.
        EXPECT_EQ(text.find("session ticket"), std::string::npos) << text;
        EXPECT_EQ(text.find("Session Ticket"), std::string::npos) << text;
    }
}

TEST_F(Tls, ServerRefusesTls11AndEndsTheConnectionWithAnError) {
    echo_server ours;
    const std::string log = folder / "s_client.log";
    // The client allows the old protocol; the server must be the one that refuses.
    tavrel_test::peer_process client({"openssl", "s_client", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
                                      "-connect", "127.0.0.1:" + std::to_string(ours.listener.port())},
                                     log);
    // The test waits for both ends: s_client must have exited, and our read callback must have
    // been called at least once.
    ASSERT_TRUE(tavrel_test::run_until([&] { return client.finished() && !ours.statuses.empty(); }))
        << tavrel_test::file_text(log);
    EXPECT_NE(client.exit_code(), 0);
    // Exactly one callback, with -1. A refused handshake shows up as a single read error and never
    // as data.
    EXPECT_EQ(ours.statuses, std::vector<rivlet::status>{-1});
    EXPECT_TRUE(ours.received.empty());
}

TEST_F(Tls, ClientTalksToAServerItsAuthorityVouchesFor) {
    make_test_authority("DNS:localhost");
    // The client adapter now trusts the authority that signed server.pem, as well as whatever else
    // it already trusted.
    tls_adapter::set_ca_file(folder / "ca.pem");
    const std::uint16_t port = start_s_server(folder / "server.pem", folder / "server.key");

    auto socket = make_ref<rivlet::ip::tcp::socket>();
    // Connecting to an https URL puts a TLS adapter at the head of the socket, as the next line
    // checks.
    ASSERT_EQ(tavrel_test::connect_to(socket, "https://localhost:" + std::to_string(port) + "/"), 0);
    ASSERT_NE(dynamic_cast<tls_adapter*>(socket->head()), nullptr);
    // 99 is neither 0 nor -1, so the value shows whether the send's callback has run at all.
    rivlet::status sent = 99;
    tavrel_test::send_text(socket, "hello\n", &sent);
    std::string received;
    // A reply can arrive in pieces, so reads continue until the line break shows the whole
    // reversed line has come.
    while (received.find('\n') == std::string::npos) {
        const tavrel_test::read_outcome r = tavrel_test::read_once(socket);
        ASSERT_EQ(r.status, 0) << tavrel_test::file_text(folder / "s_server.log");
        received += r.data;
    }
    EXPECT_EQ(sent, 0);
    // s_server was started with -rev, which sends each line back with its characters reversed.
    EXPECT_EQ(received, "olleh\n");
    socket->close(true);
}

TEST_F(Tls, ClientRefusesServersItCannotVerify) {
    make_test_authority("DNS:localhost");
    // Each case names exactly one reason for the client to refuse: a self-signed stranger, an
    // authority it does not trust, a host that is not in the certificate, or a server held to TLS
    // 1.1.
    const struct {
        const char* why;
        const char* certificate;
        const char* key;
        const char* host;
        bool trust_test_authority;
        std::vector<std::string> extra;
    } cases[] = {
        {"untrusted certificate", "stranger.pem", "stranger.key", "localhost", true, {}},
        {"test authority not in the system store", "server.pem", "server.key", "localhost", false, {}},
        {"address not among the certificate's names", "server.pem", "server.key", "127.0.0.1", true, {}},
        {"server limited to TLS 1.1",
         "server.pem",
         "server.key",
         "localhost",
         true,
         {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
    };
    for (const auto& c : cases) {
        // Only the second case leaves the test authority untrusted. The empty path means trusting
        // the system's store alone.
        tls_adapter::set_ca_file(c.trust_test_authority ? folder / "ca.pem" : "");
        const std::uint16_t port = start_s_server(folder / c.certificate, folder / c.key, c.extra);
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        ASSERT_EQ(tavrel_test::connect_to(socket, std::string("https://") + c.host + ":" +
                                                      std::to_string(port) + "/"),
                  0)
            << c.why << ": the handshake runs with the first data";
        // This first send starts the handshake, so the refusal can only show up after it.
        tavrel_test::send_text(socket, "secret\n");
        const tavrel_test::read_outcome r = tavrel_test::read_once(socket);
        EXPECT_EQ(r.status, -1) << c.why;
        EXPECT_TRUE(r.data.empty()) << c.why;
        // static_cast is used because the https connection put a TLS adapter at the head, as the
        // earlier test checks with dynamic_cast.
        EXPECT_TRUE(static_cast<tls_adapter*>(socket->head())->failed()) << c.why;
        // A failed adapter refuses further data at once.
        rivlet::status sent = 99;
        tavrel_test::send_text(socket, "more\n", &sent);
        EXPECT_EQ(sent, -1) << c.why;
        socket->close(true);
        // The server is ended before its log is searched. If "secret" appeared in the log, the
        // plain text would have reached the server.
        server.reset();
        EXPECT_EQ(tavrel_test::file_text(folder / "s_server.log").find("secret"), std::string::npos) << c.why;
    }
}

TEST_F(Tls, ClientAndServerAdaptersTalkAndSendsBeforeTheHandshakeWait) {
    echo_server ours;
    write_pem(tls_adapter::certificate(), folder / "ours.pem");
    // The client now trusts our own certificate, the one the server adapter presents.
    tls_adapter::set_ca_file(folder / "ours.pem");
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto socket = make_ref<rivlet::ip::tcp::socket>();
        ASSERT_EQ(tavrel_test::connect_to(socket, std::string("https://") + host + ":" +
                                                      std::to_string(ours.listener.port()) + "/"),
                  0);
        rivlet::status sent = 99;
        tavrel_test::send_text(socket, "ping", &sent);
        const tavrel_test::read_outcome r = tavrel_test::read_once(socket);
        // 0 here shows the early send was held until the handshake finished and then went out,
        // rather than failing.
        EXPECT_EQ(sent, 0) << "the first send carried the ClientHello";
        EXPECT_EQ(r.status, 0) << host;
        EXPECT_EQ(r.data, "echo:ping") << host;
        socket->close(true);
    }
    // Without our certificate among the trusted ones the client ends with an error, and so does the
    // server on the alert it receives.
    tls_adapter::set_ca_file("");
    // Each connection in the loop added a 0 for its message. Clearing leaves room only for the
    // refused connection's status.
    ours.statuses.clear();
    auto socket = make_ref<rivlet::ip::tcp::socket>();
    ASSERT_EQ(
        tavrel_test::connect_to(socket, "https://localhost:" + std::to_string(ours.listener.port()) + "/"),
        0);
    tavrel_test::send_text(socket, "ping");
    EXPECT_EQ(tavrel_test::read_once(socket).status, -1);
    // The server learns of the failure only from the client's alert, so the test waits for it
    // rather than reading at once.
    EXPECT_TRUE(tavrel_test::run_until([&] { return !ours.statuses.empty(); }));
    EXPECT_EQ(ours.statuses, std::vector<rivlet::status>{-1});
    socket->close(true);
}

TEST_F(Tls, ClientWithoutAServerNameRefusesToStart) {
    // Added after connecting (as for STARTTLS) without being told the name: nothing to verify against.
    auto socket = make_ref<rivlet::ip::tcp::socket>();
    echo_server ours;
    // An xmpp URL gives a plain connection, so the client adapter added next has no host name to
    // check the certificate against.
    ASSERT_EQ(tavrel_test::connect_to(socket, "xmpp://127.0.0.1:" + std::to_string(ours.listener.port())), 0);
    socket->add(tls_adapter::make_client());
    rivlet::status sent = 99;
    tavrel_test::send_text(socket, "x", &sent);
    // The send is refused with -1 straight away, without any handshake being tried.
    EXPECT_EQ(sent, -1);
    socket->close(true);
}

} // namespace
