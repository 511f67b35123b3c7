// Sockets and acceptors: the source over one socket handle of the run loop, its TCP form, and the
// TCP listener that accepts one connection per call and can show its first bytes without taking them.
#pragma once

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSource.h"

#include <cstddef>
#include <functional>

struct sockaddr;

namespace rivlet {

class socket : public source {
public:
    // Over a new IPv4 stream handle; the handle stays null when none can be made.
    socket();
    explicit socket(const smart_ref<runloop::fd>& handle);
    ~socket() override;

    bool is_open() const override { return static_cast<bool>(m_handle); }
    // Closes and drops the handle; its outstanding operations never call back.
    void close(bool notify) override;
    smart_ref<endpoint> peer() const override { return m_peer; }
    // Connects over a new handle of the target's family; the former handle is let go.
    void start_connect(const smart_ref<endpoint>& remote, connect_completion completion) override;
    void start_send(const unsigned char* data, std::size_t length, send_completion completion) override;
    std::size_t send_now(const unsigned char* data, std::size_t length) override {
        return m_handle ? m_handle->send_now(data, length) : 0;
    }
    void start_recv(read_completion completion) override;
    std::uint64_t bytes_taken() const override { return m_handle ? m_handle->bytes_sent() : 0; }

    const smart_ref<runloop::fd>& handle() const { return m_handle; }

protected:
    smart_ref<endpoint> m_peer;
    smart_ref<runloop::fd> m_handle;
};

namespace ip {

class socket : public rivlet::socket {
public:
    using rivlet::socket::socket;
};

namespace tcp {

class socket : public ip::socket {
public:
    // A client socket; start_connect makes the handle it connects with.
    socket();
    // The socket of an accepted connection.
    socket(const smart_ref<runloop::fd>& handle, const smart_ref<rivlet::endpoint>& peer);
    ~socket() override;
};

} // namespace tcp
} // namespace ip

// The errno a bind of address (of type SOCK_STREAM or SOCK_DGRAM) meets with the options the run
// loop's sockets take (SO_REUSEADDR for a stream, IPv6 only for an IPv6 address); 0 when it binds. A
// port of another program is told in plain words before a socket would log its bind's error number.
int bind_error(const sockaddr* address, std::size_t length, int type);

class acceptor : public object {
public:
    using accept_handler = std::function<void(status, smart_ref<rivlet::socket> accepted,
                                              const unsigned char* data, unsigned long long length)>;

    // A listening handle bound to local (family AF_INET or AF_INET6); on failure the run loop has
    // logged the step and the acceptor holds no handle.
    acceptor(const smart_ref<endpoint>& local, int family);
    ~acceptor() override;

    // One connection per call; accept only on an open acceptor.
    virtual void accept(std::size_t peek_length, accept_handler handler) = 0;
    // A pending accept never calls back afterwards.
    virtual void close();

    bool is_open() const { return static_cast<bool>(m_fd); }
    // The address the system bound, so a requested port 0 shows the chosen port.
    const smart_ref<endpoint>& bound_endpoint() const { return m_bound_endpoint; }

protected:
    smart_ref<endpoint> m_bound_endpoint;
    smart_ref<runloop::fd> m_fd;
};

namespace ip {

class acceptor : public rivlet::acceptor {
public:
    using rivlet::acceptor::acceptor;
};

namespace tcp {

class acceptor : public ip::acceptor {
public:
    using ip::acceptor::acceptor;
    ~acceptor() override;

    // The handler gets 0, a tcp::socket and up to peek_length first bytes of the connection (still
    // unread in it; length 0 when the peer closed without sending), or a failure and no socket.
    void accept(std::size_t peek_length, accept_handler handler) override;
};

} // namespace tcp
} // namespace ip
} // namespace rivlet
