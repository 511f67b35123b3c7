// The driven completion port over epoll: the one thread that waits on it performs each socket's
// outstanding operations when epoll reports the socket ready, and takes their completions itself.
// Each socket's state lives in the handle associate_socket returns, so an operation takes no lock.
#include "winapi/iocp.h"

#include "winapi/synch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace winapi {

namespace {

thread_local error_code last_socket_error = 0;

// The first bytes of each address area hold the address length; the address follows at this offset.
constexpr std::size_t address_offset = ACCEPT_ADDRESS_LENGTH - sizeof(sockaddr_storage);

enum class operation_kind { connect, accept, send, send_to, recv, recv_from };

struct operation {
    operation_kind kind;
    OVERLAPPED* overlapped = nullptr;
    char* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t done = 0;
    std::uint32_t flags = 0;
    // The port lends the buffer when the bytes arrive.
    bool lend = false;
    std::unique_ptr<sockaddr_storage> to = nullptr;
    socklen_t to_length = 0;
    sockaddr* from = nullptr;
    socklen_t* from_length = nullptr;
    SOCKET accept_socket = INVALID_SOCKET;
    unsigned char* output = nullptr;
    std::uint32_t address_length = 0;
};

} // namespace

// What an epoll entry points at.
struct watched {
    bool is_handle = false;
};

struct associated_socket : watched {
    // Null once the port has closed: the socket is detached and only closesocket is left to do.
    completion_port* port = nullptr;
    SOCKET fd = INVALID_SOCKET;
    std::uintptr_t key = 0;
    std::optional<operation> connect, accept, recv, recv_from;
    std::vector<operation> sends;
    // Readable until a read finds nothing (edge-triggered); queued for the next wait.
    bool readable = false;
    bool deferred = false;
    // The peer's end or an error was seen: reads never block again, so no edge will follow.
    bool hung_up = false;
    // A stream receive was started on it before.
    bool received_before = false;
    // Bytes of stream sends the system has taken so far.
    std::uint64_t written = 0;
    // A listener's accepts taken at once since the port's last wait, and that wait's number.
    std::uint64_t quick_wait = 0;
    std::uint32_t quick_accepts = 0;
    // The port's sockets, so that closing the port can detach them.
    associated_socket* previous = nullptr;
    associated_socket* next = nullptr;
};

namespace {

struct handle_state : watched {
    handle h = INVALID_HANDLE;
    std::uintptr_t key = 0;
};

struct completion {
    std::uintptr_t key;
    std::uint32_t bytes;
    error_code error;
    OVERLAPPED* overlapped;
};

} // namespace

// Touched only by its one thread.
struct completion_port {
    int epoll_fd = -1;
    associated_socket* sockets = nullptr;
    // Completions not yet taken; ready_taken is the first of them, so taking one moves no memory.
    std::vector<completion> ready;
    std::size_t ready_taken = 0;
    // Sockets with a read started while they were readable: tried at the next wait.
    std::vector<associated_socket*> to_read;
    // The sockets the last wait found ready (events 0: a read started while readable), performed one
    // at a time as their completions are taken, so each answer goes out before the next socket is read;
    // performed is the next one to perform.
    std::vector<std::pair<associated_socket*, std::uint32_t>> to_perform;
    std::size_t performed = 0;
    std::unordered_map<handle, std::unique_ptr<handle_state>> handles;
    // Buffers free to lend, all of lent_size bytes.
    std::vector<char*> free_buffers;
    std::uint32_t lent_size = 0;
    // Counts the waits, for the accepts taken at once.
    std::uint64_t waits = 0;
};

namespace {

error_code fail(error_code error) {
    last_socket_error = error;
    return error;
}

} // namespace

error_code wsa_error_from_errno(int error) {
    switch (error) {
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case EINVAL:
        return WSAEINVAL;
    default:
        return error_from_errno(error);
    }
}

namespace {

error_code call_error(int error) {
    return wsa_error_from_errno(error);
}

// The error a failed completion reports.
error_code completion_error(int error) {
    switch (error) {
    case ECONNRESET:
    case EPIPE:
        return ERROR_NETNAME_DELETED;
    case ECONNREFUSED:
        return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED:
        return ERROR_CONNECTION_ABORTED;
    default:
        return wsa_error_from_errno(error);
    }
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The most free buffers a port keeps for lending; the rest go back to the heap.
constexpr std::size_t kept_free_buffers = 16;
// A listener whose queue holds connections takes up to this many at once between two waits (each
// accept queues its completion), rather than one a pass: a new client waits behind few others, and
// a flood's connections are taken, and closed if they must be, at the pace they come.
constexpr std::uint32_t quick_accepts_per_wait = 64;

void post(completion_port* port, std::uintptr_t key, const operation& op, std::uint32_t bytes,
          error_code error) {
    op.overlapped->internal = error;
    op.overlapped->internal_high = bytes;
    port->ready.push_back({key, bytes, error, op.overlapped});
}

void write_address(unsigned char* area, const sockaddr_storage& address, socklen_t length) {
    const std::uint32_t stored = length;
    std::memcpy(area, &stored, sizeof stored);
    std::memcpy(area + address_offset, &address, sizeof address);
}

char* lend_buffer(completion_port* port, std::uint32_t length) {
    if (length == port->lent_size && !port->free_buffers.empty()) {
        char* buffer = port->free_buffers.back();
        port->free_buffers.pop_back();
        return buffer;
    }
    if (length > port->lent_size) {
        for (char* buffer : port->free_buffers)
            delete[] buffer;
        port->free_buffers.clear();
        port->lent_size = length;
    }
    return new char[port->lent_size];
}

// Each try_ returns true when the operation is finished (its completion is queued). A read that finds
// nothing marks the socket as not readable: the next edge says when it is again.
bool try_accept(associated_socket& state, operation& op) {
    completion_port* port = state.port;
    sockaddr_storage remote{};
    socklen_t remote_length = sizeof remote;
    const int connection = ::accept4(state.fd, reinterpret_cast<sockaddr*>(&remote), &remote_length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
        if (would_block(errno)) {
            state.readable = false;
            return false;
        }
        // A connection that went away before it was taken is not the listener's failure.
        if (errno == ECONNABORTED || errno == EPROTO)
            return false;
        post(port, state.key, op, 0, completion_error(errno));
        return true;
    }
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    ::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &local_length);
    // The connection takes the number of the socket the caller made for it.
    const int placed = ::dup3(connection, op.accept_socket, O_CLOEXEC);
    const int dup_error = errno;
    ::close(connection);
    if (placed < 0) {
        post(port, state.key, op, 0, completion_error(dup_error));
        return true;
    }
    write_address(op.output, local, local_length);
    write_address(op.output + op.address_length, remote, remote_length);
    post(port, state.key, op, 0, ERROR_SUCCESS);
    return true;
}

bool try_recv(associated_socket& state, operation& op) {
    completion_port* port = state.port;
    char* buffer = op.buffer;
    if (op.lend && buffer == nullptr)
        buffer = lend_buffer(port, op.length);
    const ssize_t received = op.kind == operation_kind::recv
                                 ? ::recv(state.fd, buffer, op.length, static_cast<int>(op.flags))
                                 : ::recvfrom(state.fd, buffer, op.length, 0, op.from, op.from_length);
    const int error = errno;
    if (received <= 0 && op.lend) {
        return_receive_buffer(port, buffer);
        buffer = nullptr;
    }
    if (received < 0) {
        if (would_block(error)) {
            state.readable = false;
            return false;
        }
        op.overlapped->pointer = nullptr;
        post(port, state.key, op, 0, completion_error(error));
        return true;
    }
    // A stream read that did not fill the buffer took everything there was; more brings a new edge.
    if (op.kind == operation_kind::recv && (op.flags & MSG_PEEK) == 0 && received > 0 &&
        static_cast<std::uint32_t>(received) < op.length && !state.hung_up)
        state.readable = false;
    if (op.lend)
        op.overlapped->pointer = buffer;
    post(port, state.key, op, static_cast<std::uint32_t>(received), ERROR_SUCCESS);
    return true;
}

bool try_connect(associated_socket& state, operation& op) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(state.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    // Still under way (an edge from before the connect began).
    if (error == 0) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        if (::getpeername(state.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) < 0 &&
            errno == ENOTCONN)
            return false;
    }
    // A hang-up seen before the connect began was the unconnected socket's.
    if (error == 0)
        state.hung_up = false;
    post(state.port, state.key, op, 0, error == 0 ? ERROR_SUCCESS : completion_error(error));
    return true;
}

bool try_send(associated_socket& state, operation& op) {
    completion_port* port = state.port;
    if (op.kind == operation_kind::send_to) {
        const ssize_t sent = ::sendto(state.fd, op.buffer, op.length, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(op.to.get()), op.to_length);
        if (sent < 0 && would_block(errno))
            return false;
        post(port, state.key, op, sent < 0 ? 0 : static_cast<std::uint32_t>(sent),
             sent < 0 ? completion_error(errno) : ERROR_SUCCESS);
        return true;
    }
    while (op.done < op.length) {
        const ssize_t sent = ::send(state.fd, op.buffer + op.done, op.length - op.done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (would_block(errno))
                return false;
            post(port, state.key, op, op.done, completion_error(errno));
            return true;
        }
        op.done += static_cast<std::uint32_t>(sent);
        state.written += static_cast<std::uint64_t>(sent);
    }
    post(port, state.key, op, op.done, ERROR_SUCCESS);
    return true;
}

void perform_reads(associated_socket& state) {
    if (state.accept && try_accept(state, *state.accept))
        state.accept.reset();
    if (state.recv && try_recv(state, *state.recv))
        state.recv.reset();
    if (state.recv_from && try_recv(state, *state.recv_from))
        state.recv_from.reset();
}

// Sends go out in the order they were started; one that must wait holds back the rest.
void perform_sends(associated_socket& state) {
    std::size_t finished = 0;
    while (finished < state.sends.size() && !state.connect && try_send(state, state.sends[finished]))
        ++finished;
    if (finished != 0)
        state.sends.erase(state.sends.begin(), state.sends.begin() + static_cast<std::ptrdiff_t>(finished));
}

void perform(associated_socket& state, std::uint32_t events) {
    const bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    if (state.readable)
        perform_reads(state);
    if (state.connect && writable && try_connect(state, *state.connect))
        state.connect.reset();
    if (writable)
        perform_sends(state);
}

// A socket with a read waiting: tried at the next wait, never inside the call that started it. A
// connection's first receive is tried in the pass that starts it instead: its first bytes mostly came
// with it, and its request then lines up before the work that waits already, not behind one more turn.
void queue_read(associated_socket& state, bool first_receive) {
    if (state.deferred)
        return;
    if (first_receive) {
        state.deferred = true;
        state.port->to_perform.emplace_back(&state, 0);
        return;
    }
    if (!state.readable)
        return;
    state.deferred = true;
    state.port->to_read.push_back(&state);
}

int pending() {
    fail(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

// A socket whose port is gone (or none at all) takes no operation.
bool usable(const associated_socket* socket) {
    if (socket == nullptr || socket->port == nullptr) {
        fail(WSAENOTSOCK);
        return false;
    }
    return true;
}

int start_read(associated_socket* socket, std::optional<operation> associated_socket::*slot, operation& op) {
    if (!usable(socket))
        return SOCKET_ERROR;
    if (socket->*slot) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    socket->*slot = std::move(op);
    const bool first_receive =
        slot == &associated_socket::recv && !socket->connect && !socket->received_before;
    if (slot == &associated_socket::recv)
        socket->received_before = true;
    queue_read(*socket, first_receive);
    return pending();
}

int start_send(associated_socket* socket, operation& op) {
    if (!usable(socket))
        return SOCKET_ERROR;
    socket->sends.push_back(std::move(op));
    // Tried at once unless earlier sends or a connect still wait; its completion is queued.
    if (socket->sends.size() == 1 && !socket->connect)
        perform_sends(*socket);
    return pending();
}

// Hands out the queued completions first. Only when none is left does it perform the next ready
// socket's operations (which may queue some), and it stops at the first socket that yields any: the
// owner answers that socket before the port reads the next one. Both cursors rewind to the start of
// their lists once everything in them has been handed out or performed.
std::size_t take(completion_port* port, OVERLAPPED_ENTRY* entries, std::size_t count) {
    std::size_t taken = 0;
    for (;;) {
        while (taken < count && port->ready_taken < port->ready.size()) {
            const completion& next = port->ready[port->ready_taken++];
            entries[taken++] = {next.key, next.overlapped, next.bytes, next.error};
        }
        if (taken != 0 || port->performed == port->to_perform.size())
            break;
        const auto [state, events] = port->to_perform[port->performed++];
        if (state == nullptr)
            continue; // closed meanwhile
        if (events == 0) {
            state->deferred = false;
            perform_reads(*state);
        } else {
            perform(*state, events);
        }
    }
    if (port->ready_taken == port->ready.size()) {
        port->ready.clear();
        port->ready_taken = 0;
    }
    if (port->performed == port->to_perform.size()) {
        port->to_perform.clear();
        port->performed = 0;
    }
    return taken;
}

void unlink(associated_socket& socket) {
    completion_port* port = socket.port;
    if (socket.previous != nullptr)
        socket.previous->next = socket.next;
    else
        port->sockets = socket.next;
    if (socket.next != nullptr)
        socket.next->previous = socket.previous;
    socket.previous = socket.next = nullptr;
}

} // namespace

error_code wsa_get_last_error() {
    return last_socket_error;
}

void wsa_set_last_error(error_code error) {
    last_socket_error = error;
}

completion_port* create_driven_completion_port() {
    auto* port = new completion_port;
    port->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (port->epoll_fd < 0) {
        fail(error_from_errno(errno));
        delete port;
        return nullptr;
    }
    return port;
}

void close_io_completion_port(completion_port* port) {
    if (port == nullptr)
        return;
    // The sockets stay their holders' to close; what they had outstanding is dropped.
    for (associated_socket* socket = port->sockets; socket != nullptr;) {
        associated_socket* next = socket->next;
        socket->port = nullptr;
        socket->previous = socket->next = nullptr;
        socket->connect.reset();
        socket->accept.reset();
        socket->recv.reset();
        socket->recv_from.reset();
        socket->sends.clear();
        socket->deferred = false;
        socket = next;
    }
    for (char* buffer : port->free_buffers)
        delete[] buffer;
    ::close(port->epoll_fd);
    delete port;
}

SOCKET wsa_socket(int family, int type, int protocol) {
    const int made = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (made < 0) {
        fail(call_error(errno));
        return INVALID_SOCKET;
    }
    return made;
}

associated_socket* associate_socket(completion_port* port, SOCKET socket, std::uintptr_t key) {
    if (port == nullptr || socket < 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_unique<associated_socket>();
    state->port = port;
    state->fd = socket;
    state->key = key;
    // Registered once for everything; an edge says when to try again.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = static_cast<watched*>(state.get());
    if (::epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, socket, &event) < 0) {
        // EEXIST: already associated, with this port or through another number of it.
        fail(errno == EEXIST ? ERROR_INVALID_PARAMETER : call_error(errno));
        return nullptr;
    }
    state->next = port->sockets;
    if (port->sockets != nullptr)
        port->sockets->previous = state.get();
    port->sockets = state.get();
    return state.release();
}

bool associate_handle(completion_port* port, handle h, std::uintptr_t key) {
    if (port == nullptr || h < 0 || port->handles.count(h) != 0) {
        fail(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto state = std::make_unique<handle_state>();
    state->is_handle = true;
    state->h = h;
    state->key = key;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = static_cast<watched*>(state.get());
    if (::epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, h, &event) < 0) {
        fail(error_from_errno(errno));
        return false;
    }
    port->handles[h] = std::move(state);
    return true;
}

bool dissociate_handle(completion_port* port, handle h) {
    if (port == nullptr)
        return false;
    auto found = port->handles.find(h);
    if (found == port->handles.end())
        return false;
    ::epoll_ctl(port->epoll_fd, EPOLL_CTL_DEL, h, nullptr);
    port->handles.erase(found);
    return true;
}

int closesocket(SOCKET socket) {
    if (::close(socket) < 0) {
        fail(call_error(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

int closesocket(associated_socket* socket) {
    if (socket == nullptr) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (completion_port* port = socket->port) {
        associated_socket& s = *socket;
        ::epoll_ctl(port->epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
        for (std::optional<operation>* slot : {&s.connect, &s.accept, &s.recv, &s.recv_from}) {
            if (*slot) {
                (*slot)->overlapped->pointer = nullptr;
                post(port, s.key, **slot, 0, ERROR_OPERATION_ABORTED);
            }
        }
        for (const operation& send : s.sends)
            post(port, s.key, send, send.done, ERROR_OPERATION_ABORTED);
        if (s.deferred)
            port->to_read.erase(std::remove(port->to_read.begin(), port->to_read.end(), &s),
                                port->to_read.end());
        for (std::size_t i = port->performed; i < port->to_perform.size(); ++i)
            if (port->to_perform[i].first == &s)
                port->to_perform[i].first = nullptr;
        unlink(s);
    }
    const SOCKET fd = socket->fd;
    delete socket;
    return closesocket(fd);
}

std::uint64_t bytes_sent(const associated_socket* socket) {
    return socket == nullptr ? 0 : socket->written;
}

int set_socket_option(SOCKET socket, int level, int option, const void* value, socklen_t length) {
    if (level == SOL_SOCKET && (option == SO_UPDATE_ACCEPT_CONTEXT || option == SO_UPDATE_CONNECT_CONTEXT))
        return 0;
    if (::setsockopt(socket, level, option, value, length) < 0) {
        fail(call_error(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

int connect_ex(associated_socket* socket, const sockaddr* address, socklen_t length, OVERLAPPED* overlapped) {
    if (!usable(socket))
        return SOCKET_ERROR;
    if (socket->connect) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    operation op{operation_kind::connect, overlapped};
    if (::connect(socket->fd, address, length) == 0) {
        post(socket->port, socket->key, op, 0, ERROR_SUCCESS);
        return 0;
    }
    switch (errno) {
    case EINPROGRESS:
    case EINTR:
        socket->connect = std::move(op);
        return pending();
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EAFNOSUPPORT:
    case EISCONN:
    case EALREADY:
    case EFAULT:
        fail(call_error(errno));
        return SOCKET_ERROR;
    default:
        // Refusals and unreachable networks are the connection's outcome, reported as such.
        post(socket->port, socket->key, op, 0, completion_error(errno));
        return pending();
    }
}

int accept_ex(associated_socket* listening, SOCKET accept_socket, void* output, std::uint32_t receive_length,
              std::uint32_t address_length, OVERLAPPED* overlapped) {
    if (receive_length != 0 || address_length < ACCEPT_ADDRESS_LENGTH || output == nullptr ||
        accept_socket < 0) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    operation op{operation_kind::accept, overlapped};
    op.accept_socket = accept_socket;
    op.output = static_cast<unsigned char*>(output);
    op.address_length = address_length;
    if (usable(listening) && !listening->accept && listening->readable) {
        completion_port* port = listening->port;
        if (listening->quick_wait != port->waits) {
            listening->quick_wait = port->waits;
            listening->quick_accepts = 0;
        }
        if (listening->quick_accepts < quick_accepts_per_wait) {
            ++listening->quick_accepts;
            if (try_accept(*listening, op))
                return pending();
        }
    }
    return start_read(listening, &associated_socket::accept, op);
}

void get_accept_ex_sockaddrs(const void* output, std::uint32_t receive_length, std::uint32_t address_length,
                             const sockaddr** local, socklen_t* local_length, const sockaddr** remote,
                             socklen_t* remote_length) {
    const auto* area = static_cast<const unsigned char*>(output) + receive_length;
    std::uint32_t length = 0;
    std::memcpy(&length, area, sizeof length);
    *local = reinterpret_cast<const sockaddr*>(area + address_offset);
    *local_length = length;
    std::memcpy(&length, area + address_length, sizeof length);
    *remote = reinterpret_cast<const sockaddr*>(area + address_length + address_offset);
    *remote_length = length;
}

int wsa_send(associated_socket* socket, const WSABUF& buffer, OVERLAPPED* overlapped) {
    operation op{operation_kind::send, overlapped};
    op.buffer = buffer.buf;
    op.length = buffer.len;
    return start_send(socket, op);
}

int send(associated_socket* socket, const char* buffer, int length) {
    if (!usable(socket))
        return SOCKET_ERROR;
    if (length < 0 || (buffer == nullptr && length > 0)) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (!socket->sends.empty() || socket->connect) {
        fail(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    int taken = 0;
    while (taken < length) {
        const ssize_t sent =
            ::send(socket->fd, buffer + taken, static_cast<std::size_t>(length - taken), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (taken > 0 || would_block(errno))
                break;
            fail(call_error(errno));
            return SOCKET_ERROR;
        }
        taken += static_cast<int>(sent);
        socket->written += static_cast<std::uint64_t>(sent);
    }
    if (taken == 0 && length > 0) {
        fail(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return taken;
}

int wsa_send_to(associated_socket* socket, const WSABUF& buffer, const sockaddr* to, socklen_t to_length,
                OVERLAPPED* overlapped) {
    if (to == nullptr || to_length > sizeof(sockaddr_storage)) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    operation op{operation_kind::send_to, overlapped};
    op.buffer = buffer.buf;
    op.length = buffer.len;
    op.to = std::make_unique<sockaddr_storage>();
    std::memcpy(op.to.get(), to, to_length);
    op.to_length = to_length;
    return start_send(socket, op);
}

int wsa_recv(associated_socket* socket, const WSABUF& buffer, OVERLAPPED* overlapped, std::uint32_t flags) {
    if ((flags & ~static_cast<std::uint32_t>(MSG_PEEK)) != 0) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    operation op{operation_kind::recv, overlapped};
    op.buffer = buffer.buf;
    op.length = buffer.len;
    op.flags = flags;
    op.lend = buffer.buf == nullptr;
    overlapped->pointer = nullptr;
    return start_read(socket, &associated_socket::recv, op);
}

int wsa_recv_from(associated_socket* socket, const WSABUF& buffer, sockaddr* from, socklen_t* from_length,
                  OVERLAPPED* overlapped) {
    operation op{operation_kind::recv_from, overlapped};
    op.buffer = buffer.buf;
    op.length = buffer.len;
    op.lend = buffer.buf == nullptr;
    op.from = from;
    op.from_length = from_length;
    overlapped->pointer = nullptr;
    return start_read(socket, &associated_socket::recv_from, op);
}

void return_receive_buffer(completion_port* port, void* buffer) {
    if (buffer == nullptr)
        return;
    if (port != nullptr && port->free_buffers.size() < kept_free_buffers)
        port->free_buffers.push_back(static_cast<char*>(buffer));
    else
        delete[] static_cast<char*>(buffer);
}

std::size_t get_queued_completion_status_ex(completion_port* port, OVERLAPPED_ENTRY* entries,
                                            std::size_t count, std::uint32_t timeout_ms) {
    // The reads started since the last wait on sockets that were readable then.
    for (associated_socket* state : port->to_read)
        port->to_perform.emplace_back(state, 0);
    port->to_read.clear();
    ++port->waits;
    if (has_queued_work(port))
        timeout_ms = 0;
    constexpr int batch = 256;
    epoll_event events[batch];
    const int wait_ms =
        timeout_ms == INFINITE ? -1 : static_cast<int>(std::min<std::uint32_t>(timeout_ms, INT_MAX));
    int ready_count = ::epoll_wait(port->epoll_fd, events, batch, wait_ms);
    if (ready_count < 0)
        ready_count = 0; // interrupted: the caller's loop comes back
    std::size_t filled = 0;
    for (int i = 0; i < ready_count; ++i) {
        auto* target = static_cast<watched*>(events[i].data.ptr);
        if (target->is_handle) {
            if (filled < count)
                entries[filled++] = {static_cast<handle_state*>(target)->key, nullptr, 0, ERROR_SUCCESS};
            continue;
        }
        auto* state = static_cast<associated_socket*>(target);
        if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            state->readable = true;
        if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            state->hung_up = true;
        port->to_perform.emplace_back(state, static_cast<std::uint32_t>(events[i].events));
    }
    return filled + take(port, entries + filled, count - filled);
}

std::size_t take_queued_completions(completion_port* port, OVERLAPPED_ENTRY* entries, std::size_t count) {
    return take(port, entries, count);
}

bool has_queued_work(const completion_port* port) {
    return port->ready_taken < port->ready.size() || !port->to_read.empty() ||
           port->performed < port->to_perform.size();
}

int wait_descriptor(const completion_port* port) {
    return port->epoll_fd;
}

} // namespace winapi
