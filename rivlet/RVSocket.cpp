// Sockets over the run loop's socket handles, and the TCP acceptor that hands each accepted
// connection to its caller as a socket.
#include "Rivlet/RVSocket.h"

#include "Rivlet/RVLog.h"

#include "winapi/iocp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace rivlet {

// Creates an IPv4 stream handle through the run loop at once; start_connect later replaces it with
// a handle of the remote address's family.
socket::socket() : m_handle(runloop::instance()->create(AF_INET, SOCK_STREAM, 0)) {}

socket::socket(const smart_ref<runloop::fd>& handle) : m_handle(handle) {}

socket::~socket() {
    RV_LOG(log::debug, "%s", "");
    // The qualified call runs this class's close, passing true so that observers still hear of the
    // close when the socket is destroyed without one.
    socket::close(true);
}

void socket::close(bool notify) {
    if (m_handle) {
        // The member is emptied before the handle closes, so anything reached from handle->close
        // sees a socket with no handle, and a second close skips this block and goes straight to
        // the base close.
        const smart_ref<runloop::fd> handle = std::move(m_handle);
        m_handle = nullptr;
        handle->close();
    }
    source::close(notify);
}

void socket::start_connect(const smart_ref<endpoint>& remote, connect_completion completion) {
    // A closed source stays closed: no new handle.
    if (is_closed()) {
        completion(-1, nullptr);
        return;
    }
    // Zeroed so that a null remote leaves the family at 0 when the handle is made below.
    sockaddr_storage address{};
    if (remote)
        remote->to_sockaddr(address);
    // Each attempt gets a fresh descriptor of the remote's family, so the previous handle is
    // closed rather than reused.
    if (m_handle)
        m_handle->close();
    m_handle = runloop::instance()->create(address.ss_family, SOCK_STREAM, 0);
    if (!m_handle) {
        RV_LOG(log::error, "unable to create socket");
        completion(-1, nullptr);
        return;
    }
    // A failed attempt closes its handle at once, so that trying address after address leaves no
    // descriptor behind.
    const smart_ref<runloop::fd> attempt = m_handle;
    // Holds the socket alive until the connect completes, even if every other reference is dropped
    // meanwhile.
    const smart_ref<socket> self(this);
    m_handle->connect(remote, [self, attempt, completion = std::move(completion)](
                                  int result, const smart_ref<endpoint>& peer) {
        if (result != 0) {
            attempt->close();
            // Cleared only if no newer attempt has replaced the handle since; a later attempt
            // keeps its own handle.
            if (self->m_handle == attempt)
                self->m_handle = nullptr;
        }
        completion(result, peer);
    });
}

void socket::start_send(const unsigned char* data, std::size_t length, send_completion completion) {
    if (!m_handle) {
        completion(-1);
        return;
    }
    // The handle logs a failed send itself: no wrapper to make for every send.
    m_handle->send(data, static_cast<std::int32_t>(length), std::move(completion));
}

void socket::start_recv(read_completion completion) {
    if (!m_handle) {
        completion(-1, nullptr, 0);
        return;
    }
    // The handle logs a failed receive itself: no wrapper to make for every read.
    m_handle->recv(std::move(completion));
}

namespace ip::tcp {

socket::socket() = default;

socket::socket(const smart_ref<runloop::fd>& handle, const smart_ref<rivlet::endpoint>& peer)
    : ip::socket(handle) {
    m_peer = peer;
}

socket::~socket() = default;

} // namespace ip::tcp

// Probes whether an address can be bound by binding a throwaway socket and closing it at once;
// returns 0 on success, EINVAL for a null address, or the errno of the failed socket or bind.
int bind_error(const sockaddr* address, std::size_t length, int type) {
    if (address == nullptr)
        return EINVAL;
    const int s = ::socket(address->sa_family, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    const int on = 1;
    if (type == SOCK_STREAM)
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address->sa_family == AF_INET6)
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const int error = ::bind(s, address, static_cast<socklen_t>(length)) == 0 ? 0 : errno;
    ::close(s);
    return error;
}

acceptor::acceptor(const smart_ref<endpoint>& local, int family) {
    m_fd = runloop::instance()->create(local, m_bound_endpoint, family, SOCK_STREAM, 0);
}

acceptor::~acceptor() {
    RV_LOG(log::debug, "%s", "");
    acceptor::close();
}

// Idempotent: the member is emptied before the handle closes, and a later call finds it null and
// returns.
void acceptor::close() {
    if (!m_fd)
        return;
    const smart_ref<runloop::fd> handle = std::move(m_fd);
    m_fd = nullptr;
    handle->close();
}

namespace ip::tcp {

acceptor::~acceptor() {
    RV_LOG(log::debug, "%s", "");
}

void acceptor::accept(std::size_t peek_length, accept_handler handler) {
    assert(m_fd && "m_fd");
    // The assert stops debug builds; in other builds a missing handle reaches the handler as -1
    // with no socket.
    if (!m_fd) {
        handler(-1, nullptr, nullptr, 0);
        return;
    }
    m_fd->accept(peek_length,
                 [handler = std::move(handler)](int result, smart_ref<runloop::fd> accepted,
                                                const smart_ref<rivlet::endpoint>& peer,
                                                const unsigned char* data, unsigned long long length) {
                     // A zero result that brings no handle is still a failure and reaches the
                     // handler as -1.
                     if (result != 0 || !accepted) {
                         handler(result != 0 ? result : -1, nullptr, nullptr, 0);
                         return;
                     }
                     // The peeked bytes pass through unchanged beside the new socket, which
                     // carries the accepted handle and the peer.
                     handler(0, make_ref<ip::tcp::socket>(accepted, peer), data, length);
                 });
}

} // namespace ip::tcp
} // namespace rivlet
