// The HTTP server on a free port of 127.0.0.1 for tests of a door through it: every connection
// accepted runs as a server connection, with TLS when it opens with a handshake record (as the
// service's IPP port does) if asked for.
#pragma once

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include <cstdint>

namespace tavrel_test {

class loopback_acceptor {
public:
    explicit loopback_acceptor(bool tls_when_asked = false) : tls(tls_when_asked) {
        acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
            rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("127.0.0.1"), 0),
            AF_INET);
        if (!acceptor->is_open())
            return;
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
    }
    ~loopback_acceptor() { acceptor->close(); }
    loopback_acceptor(const loopback_acceptor&) = delete;
    loopback_acceptor& operator=(const loopback_acceptor&) = delete;

    bool is_open() const { return port != 0; }
    void close() { acceptor->close(); }

    std::uint16_t port = 0;

private:
    void accept_next() {
        // With TLS the first bytes are peeked at, to tell a handshake from plain HTTP.
        acceptor->accept(tls ? 1 : 0, [this](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                                             const unsigned char* first, unsigned long long length) {
            if (status != 0 || !socket)
                return;
            if (tls && length > 0 && first[0] == 0x16)
                socket->add(rivlet::tls_adapter::make_server());
            rivlet::http::server::make_connection()->run(socket);
            accept_next();
        });
    }

    bool tls;
    rivlet::smart_ref<rivlet::ip::tcp::acceptor> acceptor;
};

} // namespace tavrel_test
