// A scripted XMPP server of the tests' own over TLS on loopback: it accepts connections, collects what
// each one sends, and sends, switches to TLS or closes when the test says so. Also a way to watch
// the log while a test runs.
#pragma once

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

class xmpp_session {
public:
    explicit xmpp_session(const rivlet::smart_ref<rivlet::socket>& socket) : m_socket(socket) {}

    // Everything the client sent, decrypted.
    std::string received;
    bool closed = false;

    void start() { read_next(); }
    void send(const std::string& text) {
        if (closed)
            return;
        const auto kept = std::make_shared<std::string>(text);
        m_socket->send(reinterpret_cast<const unsigned char*>(kept->data()), kept->size(),
                       [kept](rivlet::status) {});
    }
    // Puts a TLS server layer inside the current one (the answer to starttls).
    void start_tls() { m_socket->add(rivlet::tls_adapter::make_server()); }
    void close() {
        if (closed)
            return;
        closed = true;
        m_socket->close(false);
    }

private:
    void read_next() {
        const std::weak_ptr<bool> alive = m_alive;
        m_socket->recv(
            [this, alive](rivlet::status result, const unsigned char* data, unsigned long long length) {
                if (alive.expired() || closed)
                    return;
                if (result != 0) {
                    closed = true;
                    m_socket->close(false);
                    return;
                }
                received.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
                read_next();
            });
    }

    rivlet::smart_ref<rivlet::socket> m_socket;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class xmpp_server {
public:
    // Listens on 127.0.0.1 and port (0: a free one).
    explicit xmpp_server(std::uint16_t wanted_port = 0) {
        m_acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
            rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("127.0.0.1"),
                                                   wanted_port),
            AF_INET);
        if (m_acceptor->is_open())
            port = static_cast<rivlet::ip::endpoint*>(m_acceptor->bound_endpoint().get())->port;
        accept_next();
    }
    xmpp_server(const xmpp_server&) = delete;
    xmpp_server& operator=(const xmpp_server&) = delete;
    ~xmpp_server() {
        m_acceptor->close();
        for (const auto& session : sessions)
            session->close();
    }

    std::uint16_t port = 0;
    std::vector<std::shared_ptr<xmpp_session>> sessions;

private:
    void accept_next() {
        m_acceptor->accept(0, [this](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                                     const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            socket->add(rivlet::tls_adapter::make_server());
            sessions.push_back(std::make_shared<xmpp_session>(socket));
            sessions.back()->start();
            accept_next();
        });
    }

    rivlet::smart_ref<rivlet::ip::tcp::acceptor> m_acceptor;
};

// Sends standard error into a file for as long as it lives, so that a test can wait for a line.
class stderr_file {
public:
    explicit stderr_file(const std::string& path) : m_path(path) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    stderr_file(const stderr_file&) = delete;
    stderr_file& operator=(const stderr_file&) = delete;
    ~stderr_file() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }

    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    std::string m_path;
    int m_saved = -1;
};

} // namespace tavrel_test
