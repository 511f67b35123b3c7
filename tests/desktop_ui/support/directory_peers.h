// Directory servers for the settings window tests: slapd with a certificate for corp.example.test
// from a test authority (made with openssl), slapd without TLS, a server that never answers, and the
// names resolved by the test's own hosts file mounted over the system's in the test's mount namespace.
#pragma once

#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "support/x_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace tavrel_test {

constexpr const char* directory_domain = "corp.example.test";
constexpr const char* directory_admin = "cn=admin,dc=corp,dc=example,dc=test";
constexpr const char* directory_password = "admin-secret";
// Resolved to the secure server's address, but not on its certificate.
constexpr const char* directory_other_name = "other.example.test";
// A server without StartTLS, one that takes connections and never answers, an address where nothing
// listens, and a name nobody resolves.
constexpr const char* directory_plain_name = "plain.example.test";
constexpr const char* directory_stalled_name = "stalled.example.test";
constexpr const char* directory_closed_name = "closed.example.test";
constexpr const char* directory_unknown_name = "unknown.example.test";

inline bool port_open(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return open;
}

// Needs root inside the test's own network and mount namespaces; why() says what failed.
class directory_peers {
public:
    directory_peers() {
        if (::geteuid() != 0) {
            why_ = "mounting a hosts file and port 389 need root";
            return;
        }
        std::ofstream(folder_ / "hosts")
            << "127.0.0.1 localhost\n127.0.0.1 " << directory_domain << " " << directory_other_name
            << "\n127.0.0.3 " << directory_plain_name << "\n127.0.0.2 " << directory_stalled_name
            << "\n127.0.0.4 " << directory_closed_name << "\n";
        if (::mount((folder_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            why_ = "cannot mount the test's hosts file";
            return;
        }
        hosts_mounted_ = true;
        const std::string f = folder_.path() + "/";
        std::ofstream(f + "ext") << "subjectAltName=DNS:" << directory_domain
                                 << "\nextendedKeyUsage=serverAuth\n";
        const bool made =
            run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "ca.key",
                         "-out", f + "ca.pem", "-days", "2", "-subj", "/CN=Tavrel Test CA", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) ==
                0 &&
            run_program({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f + "server.key",
                         "-out", f + "server.csr", "-subj", std::string("/CN=") + directory_domain}) == 0 &&
            run_program({"openssl", "x509", "-req", "-in", f + "server.csr", "-CA", f + "ca.pem", "-CAkey",
                         f + "ca.key", "-CAcreateserial", "-out", f + "server.pem", "-days", "2", "-extfile",
                         f + "ext"}) == 0;
        if (!made) {
            why_ = "openssl could not make the test certificates";
            return;
        }
        secure_ = start_slapd("secure", "127.0.0.1", true);
        plain_ = start_slapd("plain", "127.0.0.3", false);
        if (!secure_ || !plain_) {
            why_ = "slapd did not start";
            return;
        }
        // Takes connections into its backlog and never reads them.
        stalled_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(389);
        ::inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
        if (::bind(stalled_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(stalled_, 8) != 0) {
            why_ = "cannot listen for the stalled server";
            return;
        }
        ready_ = true;
    }
    directory_peers(const directory_peers&) = delete;
    directory_peers& operator=(const directory_peers&) = delete;
    ~directory_peers() {
        if (stalled_ >= 0)
            ::close(stalled_);
        secure_.reset();
        plain_.reset();
        if (hosts_mounted_)
            ::umount2("/etc/hosts", MNT_DETACH);
    }

    // Ends the connections the stalled server has taken, so that a check waiting on it fails now.
    void release_stalled() {
        ::fcntl(stalled_, F_SETFL, ::fcntl(stalled_, F_GETFL) | O_NONBLOCK);
        for (int taken; (taken = ::accept(stalled_, nullptr, nullptr)) >= 0;)
            ::close(taken);
    }

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    std::string ca_file() const { return folder_ / "ca.pem"; }

private:
    std::unique_ptr<program> start_slapd(const std::string& name, const std::string& address, bool tls) {
        const std::string f = folder_.path() + "/" + name;
        std::filesystem::create_directories(f + "-db");
        {
            std::ofstream conf(f + ".conf");
            conf << "include /etc/ldap/schema/core.schema\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                 << "pidfile " << f << ".pid\n";
            if (tls)
                conf << "TLSCertificateFile " << (folder_ / "server.pem") << "\nTLSCertificateKeyFile "
                     << (folder_ / "server.key") << "\n";
            conf << "database mdb\nmaxsize 10485760\nsuffix \"dc=corp,dc=example,dc=test\"\nrootdn \""
                 << directory_admin << "\"\nrootpw " << directory_password << "\ndirectory " << f << "-db\n";
        }
        auto server = std::make_unique<program>(std::vector<std::string>{"slapd", "-f", f + ".conf", "-h",
                                                                         "ldap://" + address + ":389/", "-u",
                                                                         "root", "-d", "0"},
                                                f + ".log", program::ends::with_caller);
        for (int waited = 0; waited < 30000; waited += 20) {
            if (port_open(address.c_str(), 389))
                return server;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling for the listener
        }
        return nullptr;
    }

    temp_folder folder_;
    std::unique_ptr<program> secure_;
    std::unique_ptr<program> plain_;
    int stalled_ = -1;
    bool hosts_mounted_ = false;
    bool ready_ = false;
    std::string why_;
};

} // namespace tavrel_test
