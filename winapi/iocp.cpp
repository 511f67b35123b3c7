// The completion port over epoll: a registry of associated sockets, each with its outstanding
// operations; either a thread that performs them when epoll reports the socket ready and queues the
// completions for get_queued_completion_status, or (a driven port) the waiting thread doing it itself.
#include "winapi/iocp.h"

#include "winapi/synch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace winapi {

namespace {

thread_local error_code last_socket_error = 0;

constexpr error_code ERROR_ABANDONED_WAIT_0 = 735;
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
    // The port lends the buffer when the bytes arrive (driven ports).
    bool lend = false;
    std::unique_ptr<sockaddr_storage> to = nullptr;
    socklen_t to_length = 0;
    sockaddr* from = nullptr;
    socklen_t* from_length = nullptr;
    SOCKET accept_socket = INVALID_SOCKET;
    unsigned char* output = nullptr;
    std::uint32_t address_length = 0;
};

// What an epoll entry of a driven port points at.
struct watched {
    bool is_handle = false;
};

struct socket_state : watched {
    SOCKET fd = INVALID_SOCKET;
    std::uint64_t id = 0;
    std::uintptr_t key = 0;
    std::optional<operation> connect, accept, recv, recv_from;
    std::vector<operation> sends;
    // Driven ports: readable until a read finds nothing (edge-triggered), queued for the next wait.
    bool readable = false;
    bool deferred = false;
    // The peer's end or an error was seen: reads never block again, so no edge will follow.
    bool hung_up = false;
    // Bytes of stream sends the system has taken so far.
    std::uint64_t written = 0;
};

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

struct completion_port {
    bool driven = false;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread watcher;
    // Guards sockets; the watcher performs operations only under it, so a socket removed under it
    // is never touched again.
    std::mutex mutex;
    // By identity, never reused: an epoll report for a closed socket finds nothing.
    std::unordered_map<std::uint64_t, std::unique_ptr<socket_state>> sockets;
    std::uint64_t next_id = 1;

    // Driven ports, touched only by their one thread: completions not yet taken, sockets with a read
    // to try at the next wait, the waited handles and the buffers free to lend.
    std::vector<completion> ready;
    std::size_t ready_taken = 0;
    std::vector<socket_state*> to_read;
    // The sockets the last wait found ready (events 0: a read started while readable), performed one
    // at a time as their completions are taken, so each answer goes out before the next socket is read.
    std::vector<std::pair<socket_state*, std::uint32_t>> to_perform;
    std::size_t performed = 0;
    std::unordered_map<handle, std::unique_ptr<handle_state>> handles;
    std::vector<char*> free_buffers;
    std::uint32_t lent_size = 0;

    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<completion> queue;
    bool closed = false;
};

namespace {

struct registration {
    completion_port* port;
    std::uint64_t id;
    socket_state* state;
};

// Which port and which entry each associated descriptor belongs to. Taken before a port's mutex.
std::mutex registry_mutex;
std::unordered_map<SOCKET, registration>& registry() {
    static auto* sockets = new std::unordered_map<SOCKET, registration>;
    return *sockets;
}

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

// The most free buffers a driven port keeps for lending; the rest go back to the heap.
constexpr std::size_t kept_free_buffers = 16;

void post(completion_port* port, std::uintptr_t key, const operation& op, std::uint32_t bytes,
          error_code error) {
    op.overlapped->internal = error;
    op.overlapped->internal_high = bytes;
    if (port->driven) {
        port->ready.push_back({key, bytes, error, op.overlapped});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(port->queue_mutex);
        port->queue.push_back({key, bytes, error, op.overlapped});
    }
    port->queue_changed.notify_one();
}

// Arms the one-shot epoll watch of a threaded port for what the outstanding operations wait on. Left
// disarmed when nothing is outstanding, so a hung-up socket nobody reads does not wake the watcher.
void rearm(completion_port* port, socket_state& state) {
    std::uint32_t mask = 0;
    if (state.accept || state.recv || state.recv_from)
        mask |= EPOLLIN | EPOLLRDHUP;
    if (state.connect || !state.sends.empty())
        mask |= EPOLLOUT;
    if (mask == 0)
        return;
    epoll_event event{};
    event.events = mask | EPOLLONESHOT;
    event.data.u64 = state.id;
    ::epoll_ctl(port->epoll_fd, EPOLL_CTL_MOD, state.fd, &event);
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
// nothing marks the socket as not readable: on a driven port the next edge says when it is again.
bool try_accept(completion_port* port, socket_state& state, operation& op) {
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

bool try_recv(completion_port* port, socket_state& state, operation& op) {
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

bool try_connect(completion_port* port, socket_state& state, operation& op) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(state.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    // Still under way (an edge from before the connect began).
    if (error == 0 && port->driven) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        if (::getpeername(state.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) < 0 &&
            errno == ENOTCONN)
            return false;
    }
    // A hang-up seen before the connect began was the unconnected socket's.
    if (error == 0)
        state.hung_up = false;
    post(port, state.key, op, 0, error == 0 ? ERROR_SUCCESS : completion_error(error));
    return true;
}

bool try_send(completion_port* port, socket_state& state, operation& op) {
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

void perform_reads(completion_port* port, socket_state& state) {
    if (state.accept && try_accept(port, state, *state.accept))
        state.accept.reset();
    if (state.recv && try_recv(port, state, *state.recv))
        state.recv.reset();
    if (state.recv_from && try_recv(port, state, *state.recv_from))
        state.recv_from.reset();
}

// Sends go out in the order they were started; one that must wait holds back the rest.
void perform_sends(completion_port* port, socket_state& state) {
    std::size_t finished = 0;
    while (finished < state.sends.size() && !state.connect && try_send(port, state, state.sends[finished]))
        ++finished;
    if (finished != 0)
        state.sends.erase(state.sends.begin(), state.sends.begin() + static_cast<std::ptrdiff_t>(finished));
}

void perform(completion_port* port, socket_state& state, std::uint32_t events) {
    const bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    if (!port->driven || state.readable)
        perform_reads(port, state);
    if (state.connect && writable && try_connect(port, state, *state.connect))
        state.connect.reset();
    if (writable)
        perform_sends(port, state);
}

void watch(completion_port* port) {
    constexpr int batch = 64;
    epoll_event events[batch];
    for (;;) {
        const int count = ::epoll_wait(port->epoll_fd, events, batch, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == 0)
                return; // the port is closing
            std::lock_guard<std::mutex> lock(port->mutex);
            auto found = port->sockets.find(events[i].data.u64);
            if (found == port->sockets.end())
                continue;
            perform(port, *found->second, events[i].events);
            rearm(port, *found->second);
        }
    }
}

// A driven socket with a read waiting: tried at the next wait, never inside the call that started it.
void queue_read(completion_port* port, socket_state& state) {
    if (!state.readable || state.deferred)
        return;
    state.deferred = true;
    port->to_read.push_back(&state);
}

// Finds the socket's state and runs start_operation on it. A threaded port's state is held under
// the locks that keep the socket from being closed meanwhile; a driven port's belongs to its thread.
template <class Start>
int start(SOCKET socket, Start start_operation) {
    std::unique_lock<std::mutex> registry_lock(registry_mutex);
    auto found = registry().find(socket);
    if (found == registry().end()) {
        fail(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    completion_port* port = found->second.port;
    if (port->driven) {
        socket_state& state = *found->second.state;
        registry_lock.unlock();
        return start_operation(port, state);
    }
    std::lock_guard<std::mutex> lock(port->mutex);
    socket_state& state = *found->second.state;
    const int result = start_operation(port, state);
    rearm(port, state);
    return result;
}

int pending() {
    fail(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

int start_read(SOCKET socket, std::optional<operation> socket_state::*slot, operation& op) {
    return start(socket, [&](completion_port* port, socket_state& state) {
        if (state.*slot) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        if (op.lend && !port->driven) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        state.*slot = std::move(op);
        if (port->driven)
            queue_read(port, state);
        return pending();
    });
}

int start_send(SOCKET socket, operation& op) {
    return start(socket, [&](completion_port* port, socket_state& state) {
        state.sends.push_back(std::move(op));
        // Tried at once unless earlier sends or a connect still wait; its completion is queued.
        if (port->driven && state.sends.size() == 1 && !state.connect)
            perform_sends(port, state);
        return pending();
    });
}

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
            perform_reads(port, *state);
        } else {
            perform(port, *state, events);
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

} // namespace

error_code wsa_get_last_error() {
    return last_socket_error;
}

void wsa_set_last_error(error_code error) {
    last_socket_error = error;
}

completion_port* create_io_completion_port() {
    auto* port = new completion_port;
    port->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    port->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    if (port->epoll_fd < 0 || port->wake_fd < 0 ||
        ::epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, port->wake_fd, &wake) < 0) {
        fail(error_from_errno(errno));
        if (port->epoll_fd >= 0)
            ::close(port->epoll_fd);
        if (port->wake_fd >= 0)
            ::close(port->wake_fd);
        delete port;
        return nullptr;
    }
    port->watcher = std::thread(watch, port);
    return port;
}

completion_port* create_driven_completion_port() {
    auto* port = new completion_port;
    port->driven = true;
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
    if (!port->driven) {
        const std::uint64_t one = 1;
        ::write(port->wake_fd, &one, sizeof one);
        port->watcher.join();
    }
    {
        std::lock_guard<std::mutex> registry_lock(registry_mutex);
        for (auto it = registry().begin(); it != registry().end();) {
            if (it->second.port == port) {
                if (port->driven)
                    delete it->second.state;
                it = registry().erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(port->queue_mutex);
        port->closed = true;
    }
    port->queue_changed.notify_all();
    for (char* buffer : port->free_buffers)
        delete[] buffer;
    ::close(port->epoll_fd);
    if (port->wake_fd >= 0)
        ::close(port->wake_fd);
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

bool associate_socket(completion_port* port, SOCKET socket, std::uintptr_t key) {
    if (port == nullptr || socket < 0) {
        fail(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    if (registry().count(socket) != 0) {
        fail(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::unique_lock<std::mutex> lock(port->mutex, std::defer_lock);
    if (!port->driven)
        lock.lock();
    auto state = std::make_unique<socket_state>();
    state->fd = socket;
    state->id = port->next_id++;
    state->key = key;
    epoll_event event{};
    if (port->driven) {
        // Registered once for everything; an edge says when to try again.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.ptr = static_cast<watched*>(state.get());
    } else {
        event.events = EPOLLONESHOT;
        event.data.u64 = state->id;
    }
    if (::epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, socket, &event) < 0) {
        fail(call_error(errno));
        return false;
    }
    socket_state* raw = state.get();
    if (port->driven)
        state.release(); // owned through the registry
    else
        port->sockets[raw->id] = std::move(state);
    registry()[socket] = {port, raw->id, raw};
    return true;
}

bool associate_handle(completion_port* port, handle h, std::uintptr_t key) {
    if (port == nullptr || !port->driven || h < 0 || port->handles.count(h) != 0) {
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
    if (port == nullptr || !port->driven)
        return false;
    auto found = port->handles.find(h);
    if (found == port->handles.end())
        return false;
    ::epoll_ctl(port->epoll_fd, EPOLL_CTL_DEL, h, nullptr);
    port->handles.erase(found);
    return true;
}

int closesocket(SOCKET socket) {
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    auto found = registry().find(socket);
    if (found != registry().end()) {
        completion_port* port = found->second.port;
        std::unique_lock<std::mutex> lock(port->mutex, std::defer_lock);
        if (!port->driven)
            lock.lock();
        socket_state& s = *found->second.state;
        ::epoll_ctl(port->epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
        for (std::optional<operation>* slot : {&s.connect, &s.accept, &s.recv, &s.recv_from}) {
            if (*slot) {
                (*slot)->overlapped->pointer = nullptr;
                post(port, s.key, **slot, 0, ERROR_OPERATION_ABORTED);
            }
        }
        for (const operation& send : s.sends)
            post(port, s.key, send, send.done, ERROR_OPERATION_ABORTED);
        if (port->driven) {
            if (s.deferred)
                port->to_read.erase(std::remove(port->to_read.begin(), port->to_read.end(), &s),
                                    port->to_read.end());
            for (std::size_t i = port->performed; i < port->to_perform.size(); ++i)
                if (port->to_perform[i].first == &s)
                    port->to_perform[i].first = nullptr;
            delete &s;
        } else {
            port->sockets.erase(found->second.id);
        }
        registry().erase(found);
    }
    // Still under the registry lock: the number cannot be associated again before it is closed.
    if (::close(socket) < 0) {
        fail(call_error(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

std::uint64_t bytes_sent(SOCKET socket) {
    std::lock_guard<std::mutex> registry_lock(registry_mutex);
    const auto found = registry().find(socket);
    if (found == registry().end())
        return 0;
    completion_port* port = found->second.port;
    std::unique_lock<std::mutex> lock(port->mutex, std::defer_lock);
    if (!port->driven)
        lock.lock();
    return found->second.state->written;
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

int connect_ex(SOCKET socket, const sockaddr* address, socklen_t length, OVERLAPPED* overlapped) {
    return start(socket, [&](completion_port* port, socket_state& state) {
        if (state.connect) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        operation op{operation_kind::connect, overlapped};
        if (::connect(socket, address, length) == 0) {
            post(port, state.key, op, 0, ERROR_SUCCESS);
            return 0;
        }
        switch (errno) {
        case EINPROGRESS:
        case EINTR:
            state.connect = std::move(op);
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
            post(port, state.key, op, 0, completion_error(errno));
            return pending();
        }
    });
}

int accept_ex(SOCKET listening, SOCKET accept_socket, void* output, std::uint32_t receive_length,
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
    return start_read(listening, &socket_state::accept, op);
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

int wsa_send(SOCKET socket, const WSABUF& buffer, OVERLAPPED* overlapped) {
    operation op{operation_kind::send, overlapped};
    op.buffer = buffer.buf;
    op.length = buffer.len;
    return start_send(socket, op);
}

int wsa_send_to(SOCKET socket, const WSABUF& buffer, const sockaddr* to, socklen_t to_length,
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

int wsa_recv(SOCKET socket, const WSABUF& buffer, OVERLAPPED* overlapped, std::uint32_t flags) {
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
    return start_read(socket, &socket_state::recv, op);
}

int wsa_recv_from(SOCKET socket, const WSABUF& buffer, sockaddr* from, socklen_t* from_length,
                  OVERLAPPED* overlapped) {
    operation op{operation_kind::recv_from, overlapped};
    op.buffer = buffer.buf;
    op.length = buffer.len;
    op.lend = buffer.buf == nullptr;
    op.from = from;
    op.from_length = from_length;
    overlapped->pointer = nullptr;
    return start_read(socket, &socket_state::recv_from, op);
}

void return_receive_buffer(completion_port* port, void* buffer) {
    if (buffer == nullptr)
        return;
    if (port->free_buffers.size() < kept_free_buffers)
        port->free_buffers.push_back(static_cast<char*>(buffer));
    else
        delete[] static_cast<char*>(buffer);
}

bool get_queued_completion_status(completion_port* port, std::uint32_t& bytes, std::uintptr_t& key,
                                  OVERLAPPED*& overlapped, std::uint32_t timeout_ms) {
    overlapped = nullptr;
    std::unique_lock<std::mutex> lock(port->queue_mutex);
    const auto ready = [port] { return !port->queue.empty() || port->closed; };
    if (timeout_ms == INFINITE)
        port->queue_changed.wait(lock, ready);
    else if (!port->queue_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
        fail(WAIT_TIMEOUT);
        return false;
    }
    if (port->queue.empty()) {
        fail(ERROR_ABANDONED_WAIT_0);
        return false;
    }
    const completion next = port->queue.front();
    port->queue.pop_front();
    bytes = next.bytes;
    key = next.key;
    overlapped = next.overlapped;
    if (next.error != ERROR_SUCCESS) {
        fail(next.error);
        return false;
    }
    return true;
}

std::size_t get_queued_completion_status_ex(completion_port* port, OVERLAPPED_ENTRY* entries,
                                            std::size_t count, std::uint32_t timeout_ms) {
    // The reads started since the last wait on sockets that were readable then.
    for (socket_state* state : port->to_read)
        port->to_perform.emplace_back(state, 0);
    port->to_read.clear();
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
        auto* state = static_cast<socket_state*>(target);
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
