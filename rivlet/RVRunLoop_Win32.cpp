// The run loop's one implementation: handle sources and the dispatch queue waited on together,
// timers kept in due order on a monotonic millisecond clock, and the overlapped socket handles with
// the completion thread that posts their completions to the loop.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/iocp.h"
#include "winapi/synch.h"

#include <netinet/in.h>
#include <poll.h>
#include <thread>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

namespace rivlet {

namespace {

runloop::event* as_event(void* opaque) {
    return static_cast<runloop::event*>(opaque);
}

} // namespace

class runloop_win32 : public runloop {
public:
    class fd_win32;

    runloop_win32() { init(); }
    ~runloop_win32() override = default;

    void* create_timer(std::uint64_t interval) override;
    void* create_event(winapi::handle handle) override;
    smart_ref<fd> create(const smart_ref<endpoint>& local, smart_ref<endpoint>& bound, int family, int type,
                         int protocol) override;
    smart_ref<fd> create(int family, int type, int protocol) override;
    void schedule(void* event, std::function<void(void*)> handler) override;
    void dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) override;
    void suspend(void* event) override;
    void cancel(void* event) override;
    void dispatch(std::function<void()> closure) override;
    void run(int mode) override;
    void stop() override;

private:
    void init();
    void drain();
    // Calls a timer that has left the timer list; a one-shot timer is ended afterwards.
    void fire(event* timer);
    void take_out_of_service(event* e);
    // A handler may schedule its own event with a new handler while it runs: call a copy.
    static void call_handler(event* e) {
        const std::function<void(void*)> handler = e->handler;
        handler(e);
    }

    std::vector<event*> sources;
    std::list<event*> timers;
    // Written by stop, which another thread may call; it then takes effect when the wait returns.
    std::atomic<bool> running{false};
    winapi::handle dispatch_event = winapi::INVALID_HANDLE;
    winapi::completion_port* completion_port = nullptr;
    std::deque<std::function<void()>> dispatch_queue;
    std::mutex queue_mutex;
};

namespace {

// What a completion finished; stored after the OVERLAPPED record so the completion thread can tell.
enum completion_kind : int {
    connect_kind = 1,
    accept_kind = 2,
    send_kind = 3,
    recv_kind = 4,
    recvfrom_kind = 5,
};

// The record each overlapped call is started with. The port hands back the address of its first
// member; context leads to the send that owns it.
struct io_context {
    winapi::OVERLAPPED overlapped;
    int kind = 0;
    void* context = nullptr;
};
static_assert(std::is_standard_layout_v<io_context>, "the OVERLAPPED record must lead the context");

io_context* as_io_context(winapi::OVERLAPPED* overlapped) {
    return reinterpret_cast<io_context*>(overlapped);
}

int last_socket_error() {
    return static_cast<int>(winapi::wsa_get_last_error());
}

bool started(int result) {
    return result == 0 || winapi::wsa_get_last_error() == winapi::WSA_IO_PENDING;
}

std::atomic<std::uint32_t> first_bytes_timeout_ms{runloop::fd::default_first_bytes_timeout_ms};

} // namespace

void runloop::fd::set_first_bytes_timeout(std::uint32_t milliseconds) {
    first_bytes_timeout_ms = milliseconds;
}

std::uint32_t runloop::fd::first_bytes_timeout() {
    return first_bytes_timeout_ms;
}

class runloop_win32::fd_win32 : public runloop::fd {
public:
    fd_win32(winapi::SOCKET socket, int address_family, winapi::completion_port* port, runloop_win32* owner);
    ~fd_win32() override;

    int bind(const smart_ref<endpoint>& local) override;
    void connect(const smart_ref<endpoint>& remote, connect_handler handler) override;
    void accept(std::size_t peek_size, accept_handler handler) override;
    void send(const void* data, std::int32_t length, send_handler handler) override;
    void sendto(const void* data, std::int32_t length, const smart_ref<endpoint>& destination,
                send_handler handler) override;
    void recv(recv_handler handler) override;
    void recvfrom(recvfrom_handler handler) override;
    int close() override;

    // The completions, on the run-loop thread; each drops the reference its operation held.
    void handle_connect(int status);
    void handle_accept(int status);
    void handle_send(void* context, int status);
    void handle_recv(std::uint32_t bytes);
    void handle_recvfrom(std::uint32_t bytes);

private:
    struct send_context {
        io_context io;
        send_handler handler;
    };
    // A connection that finished waiting for its first bytes while no accept handler was pending.
    struct accepted_connection {
        int status = -1;
        smart_ref<fd> handle;
        smart_ref<endpoint> peer;
        std::vector<unsigned char> first_bytes;
    };
    struct first_bytes_outcome {
        enum { arrived, failed, timed_out, cancelled } kind = failed;
        std::vector<unsigned char> bytes;
    };

    bool is_closed() const { return m_fd == winapi::INVALID_SOCKET; }
    // Starts the next overlapped accept when a handler waits and nothing holds it back.
    void continue_accept();
    void start_accept();
    void note_accept_failure();
    void fail_accept();
    // Calls the pending accept handler with the connection, or keeps it for the next accept.
    void deliver(accepted_connection connection);
    void wait_for_first_bytes(const smart_ref<fd_win32>& accepted, const smart_ref<endpoint>& peer,
                              std::size_t peek_size);
    void first_bytes_done(const smart_ref<fd_win32>& accepted, const smart_ref<endpoint>& peer,
                          first_bytes_outcome& outcome);
    static first_bytes_outcome peek_first_bytes(winapi::SOCKET socket, winapi::handle cancel,
                                                std::size_t peek_size, std::uint32_t timeout_ms);

    struct {
        io_context io{{}, connect_kind};
        connect_handler m_reply;
        smart_ref<endpoint> remote;
    } m_connect_context;
    struct {
        io_context io{{}, accept_kind};
        accept_handler m_reply;
        std::size_t peek_size = 0;
        winapi::SOCKET socket = winapi::INVALID_SOCKET;
    } m_accept_context;
    struct {
        io_context io{{}, recv_kind};
        std::uint32_t flags = 0;
        recv_handler m_reply;
    } m_recv_context;
    struct {
        io_context io{{}, recvfrom_kind};
        sockaddr_storage source{};
        socklen_t source_length = sizeof(sockaddr_storage);
        std::uint32_t flags = 0;
        recvfrom_handler m_reply;
    } m_recvfrom_context;
    unsigned char* receive_buffer = nullptr;
    int family = 0;
    winapi::completion_port* completion_port = nullptr;
    winapi::SOCKET m_fd = winapi::INVALID_SOCKET;

    runloop_win32* loop = nullptr;
    // A listening handle's accept state: an overlapped accept under way, connections waiting for
    // their first bytes, connections ready for the next handler, and the pause after a failure.
    bool accept_in_flight = false;
    bool accept_retry_scheduled = false;
    std::uint32_t accept_backoff_ms = 0;
    int first_bytes_waits = 0;
    std::deque<accepted_connection> ready;
    // Signalled by close, so that first-bytes waits end at once.
    winapi::handle first_bytes_cancel = winapi::INVALID_HANDLE;
};

namespace {

void completion_thread(winapi::completion_port* port, runloop_win32* loop) {
    for (;;) {
        std::uint32_t bytes = 0;
        std::uintptr_t key = 0;
        winapi::OVERLAPPED* overlapped = nullptr;
        const bool succeeded =
            winapi::get_queued_completion_status(port, bytes, key, overlapped, winapi::INFINITE);
        if (!succeeded) {
            const winapi::error_code error = winapi::wsa_get_last_error();
            if (error != winapi::ERROR_NETNAME_DELETED && error != winapi::ERROR_OPERATION_ABORTED &&
                error != winapi::ERROR_CONNECTION_ABORTED)
                RV_LOG(log::error, "GetQueuedCompletionStatus failed: %d", static_cast<int>(error));
        }
        if (key == 0 || overlapped == nullptr)
            continue;
        auto* handle = reinterpret_cast<runloop_win32::fd_win32*>(key);
        const int status = succeeded ? 0 : -1;
        const std::uint32_t transferred = succeeded ? bytes : 0;
        io_context* io = as_io_context(overlapped);
        switch (io->kind) {
        case connect_kind:
            loop->dispatch([handle, status] { handle->handle_connect(status); });
            break;
        case accept_kind:
            loop->dispatch([handle, status] { handle->handle_accept(status); });
            break;
        case send_kind:
            loop->dispatch([handle, context = io->context, status] { handle->handle_send(context, status); });
            break;
        case recv_kind:
            loop->dispatch([handle, transferred] { handle->handle_recv(transferred); });
            break;
        case recvfrom_kind:
            loop->dispatch([handle, transferred] { handle->handle_recvfrom(transferred); });
            break;
        default:
            break;
        }
    }
}

} // namespace

runloop_win32::fd_win32::fd_win32(winapi::SOCKET socket, int address_family, winapi::completion_port* port,
                                  runloop_win32* owner)
    : receive_buffer(new unsigned char[receive_buffer_size]()), family(address_family), completion_port(port),
      m_fd(socket), loop(owner) {
    assert(m_fd != winapi::INVALID_SOCKET && "m_fd != INVALID_SOCKET");
    if (!winapi::associate_socket(port, m_fd, reinterpret_cast<std::uintptr_t>(this)))
        RV_LOG(log::error, "CreateIoCompletionPort() failed: %d", last_socket_error());
}

runloop_win32::fd_win32::~fd_win32() {
    RV_LOG(log::debug, "%s", "");
    if (!is_closed())
        winapi::closesocket(m_fd);
    if (m_accept_context.socket != winapi::INVALID_SOCKET)
        winapi::closesocket(m_accept_context.socket);
    if (first_bytes_cancel != winapi::INVALID_HANDLE)
        winapi::close_handle(first_bytes_cancel);
    delete[] receive_buffer;
}

int runloop_win32::fd_win32::bind(const smart_ref<endpoint>& local) {
    sockaddr_storage address{};
    const std::size_t length = local ? local->to_sockaddr(address) : 0;
    const int result = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length));
    if (result != 0) {
        RV_LOG(log::error, "bind() failed: %d", static_cast<int>(winapi::wsa_error_from_errno(errno)));
        return -1;
    }
    return 0;
}

void runloop_win32::fd_win32::connect(const smart_ref<endpoint>& remote, connect_handler handler) {
    sockaddr_storage target{};
    const std::size_t target_length = remote ? remote->to_sockaddr(target) : 0;
    sockaddr_storage wildcard{};
    wildcard.ss_family = target.ss_family;
    const socklen_t wildcard_length =
        target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (target_length == 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&wildcard), wildcard_length) != 0) {
        RV_LOG(
            log::error, "bind() failed: %d",
            static_cast<int>(target_length == 0 ? winapi::WSAEINVAL : winapi::wsa_error_from_errno(errno)));
        handler(-1, nullptr);
        return;
    }
    assert(!m_connect_context.m_reply && "!m_connect_context.m_reply");
    m_connect_context.m_reply = std::move(handler);
    m_connect_context.remote = remote;
    const int result =
        winapi::connect_ex(m_fd, reinterpret_cast<sockaddr*>(&target), static_cast<socklen_t>(target_length),
                           &m_connect_context.io.overlapped);
    if (started(result)) {
        retain();
        return;
    }
    RV_LOG(log::error, "ConnectEx() failed: %d", last_socket_error());
    connect_handler reply = std::move(m_connect_context.m_reply);
    m_connect_context.m_reply = nullptr;
    m_connect_context.remote = nullptr;
    reply(-1, nullptr);
}

void runloop_win32::fd_win32::handle_connect(int status) {
    if (!is_closed()) {
        if (status == 0 &&
            winapi::set_socket_option(m_fd, SOL_SOCKET, winapi::SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0)
            RV_LOG(log::warning, "setsockopt() failed: %d", last_socket_error());
        connect_handler reply = std::move(m_connect_context.m_reply);
        m_connect_context.m_reply = nullptr;
        const smart_ref<endpoint> remote = std::move(m_connect_context.remote);
        if (reply)
            reply(status, remote);
    }
    release();
}

void runloop_win32::fd_win32::accept(std::size_t peek_size, accept_handler handler) {
    assert(!m_accept_context.m_reply && "!m_accept_context.m_reply");
    m_accept_context.peek_size = peek_size;
    m_accept_context.m_reply = std::move(handler);
    if (!ready.empty()) {
        // Delivered later, never inside the call.
        retain();
        loop->dispatch([this] {
            if (!is_closed() && m_accept_context.m_reply && !ready.empty()) {
                accepted_connection next = std::move(ready.front());
                ready.pop_front();
                deliver(std::move(next));
            }
            release();
        });
        return;
    }
    if (accept_backoff_ms == 0) {
        continue_accept();
        return;
    }
    // After a failure (out of descriptors, say) the listener would fail again at once: pause first.
    if (accept_in_flight || accept_retry_scheduled)
        return;
    accept_retry_scheduled = true;
    retain();
    loop->dispatch_after(accept_backoff_ms, [this](void*) {
        accept_retry_scheduled = false;
        if (!is_closed() && m_accept_context.m_reply && !accept_in_flight)
            start_accept();
        release();
    });
}

void runloop_win32::fd_win32::continue_accept() {
    if (is_closed() || !m_accept_context.m_reply || accept_in_flight || accept_retry_scheduled ||
        first_bytes_waits >= max_first_bytes_waits)
        return;
    start_accept();
}

void runloop_win32::fd_win32::note_accept_failure() {
    accept_backoff_ms = accept_backoff_ms == 0 ? first_accept_backoff_ms
                                               : std::min(accept_backoff_ms * 2, last_accept_backoff_ms);
}

void runloop_win32::fd_win32::fail_accept() {
    note_accept_failure();
    accept_handler reply = std::move(m_accept_context.m_reply);
    m_accept_context.m_reply = nullptr;
    if (reply)
        reply(-1, nullptr, nullptr, nullptr, 0);
}

void runloop_win32::fd_win32::start_accept() {
    const winapi::SOCKET next = winapi::wsa_socket(family, SOCK_STREAM, 0);
    if (next == winapi::INVALID_SOCKET) {
        RV_LOG(log::error, "WSASocket() failed: %d", last_socket_error());
        fail_accept();
        return;
    }
    m_accept_context.socket = next;
    const int result = winapi::accept_ex(m_fd, next, receive_buffer, 0, winapi::ACCEPT_ADDRESS_LENGTH,
                                         &m_accept_context.io.overlapped);
    if (started(result)) {
        accept_in_flight = true;
        retain();
        return;
    }
    RV_LOG(log::error, "AcceptEx() failed: %d", last_socket_error());
    winapi::closesocket(next);
    m_accept_context.socket = winapi::INVALID_SOCKET;
    fail_accept();
}

void runloop_win32::fd_win32::handle_accept(int status) {
    accept_in_flight = false;
    const winapi::SOCKET accepted = std::exchange(m_accept_context.socket, winapi::INVALID_SOCKET);
    if (is_closed() || status != 0) {
        if (accepted != winapi::INVALID_SOCKET)
            winapi::closesocket(accepted);
        if (!is_closed()) {
            note_accept_failure();
            deliver(accepted_connection{});
        }
        release();
        return;
    }
    accept_backoff_ms = 0;
    if (winapi::set_socket_option(accepted, SOL_SOCKET, winapi::SO_UPDATE_ACCEPT_CONTEXT, &m_fd,
                                  sizeof m_fd) != 0)
        RV_LOG(log::warning, "setsockopt() failed: %d", last_socket_error());
    const sockaddr *local = nullptr, *remote = nullptr;
    socklen_t local_length = 0, remote_length = 0;
    winapi::get_accept_ex_sockaddrs(receive_buffer, 0, winapi::ACCEPT_ADDRESS_LENGTH, &local, &local_length,
                                    &remote, &remote_length);
    const smart_ref<endpoint> peer = ip::endpoint::from_sockaddr(remote);
    const smart_ref<fd_win32> handle = make_ref<fd_win32>(accepted, family, completion_port, loop);
    if (m_accept_context.peek_size == 0) {
        deliver({0, handle, peer, {}});
    } else {
        wait_for_first_bytes(handle, peer, m_accept_context.peek_size);
        // A silent connection must not hold back the next one.
        continue_accept();
    }
    release();
}

void runloop_win32::fd_win32::deliver(accepted_connection connection) {
    if (!m_accept_context.m_reply) {
        ready.push_back(std::move(connection));
        return;
    }
    accept_handler reply = std::move(m_accept_context.m_reply);
    m_accept_context.m_reply = nullptr;
    reply(connection.status, connection.handle, connection.peer,
          connection.first_bytes.empty() ? nullptr : connection.first_bytes.data(),
          connection.first_bytes.size());
}

runloop_win32::fd_win32::first_bytes_outcome
runloop_win32::fd_win32::peek_first_bytes(winapi::SOCKET socket, winapi::handle cancel, std::size_t peek_size,
                                          std::uint32_t timeout_ms) {
    first_bytes_outcome outcome;
    pollfd watched[2] = {{socket, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int count = cancel == winapi::INVALID_HANDLE ? 1 : 2;
    int ready_count;
    do {
        ready_count = ::poll(watched, count, static_cast<int>(timeout_ms));
    } while (ready_count < 0 && errno == EINTR);
    if (ready_count == 0) {
        outcome.kind = first_bytes_outcome::timed_out;
        return outcome;
    }
    if (ready_count < 0)
        return outcome;
    if (count == 2 && watched[1].revents != 0) {
        outcome.kind = first_bytes_outcome::cancelled;
        return outcome;
    }
    outcome.bytes.resize(peek_size);
    ssize_t peeked;
    do {
        peeked = ::recv(socket, outcome.bytes.data(), peek_size, MSG_PEEK);
    } while (peeked < 0 && errno == EINTR);
    if (peeked < 0) {
        outcome.bytes.clear();
        return outcome;
    }
    outcome.bytes.resize(static_cast<std::size_t>(peeked));
    outcome.kind = first_bytes_outcome::arrived;
    return outcome;
}

void runloop_win32::fd_win32::wait_for_first_bytes(const smart_ref<fd_win32>& accepted,
                                                   const smart_ref<endpoint>& peer, std::size_t peek_size) {
    if (first_bytes_cancel == winapi::INVALID_HANDLE)
        first_bytes_cancel = winapi::create_event(true, false);
    ++first_bytes_waits;
    // The worker holds the listening handle too: its result always finds it alive.
    auto work = [listener = smart_ref<fd_win32>(this), accepted, peer, socket = accepted->m_fd,
                 cancel = first_bytes_cancel, peek_size, timeout = first_bytes_timeout(),
                 target = loop]() mutable {
        auto outcome =
            std::make_shared<first_bytes_outcome>(peek_first_bytes(socket, cancel, peek_size, timeout));
        target->dispatch([listener = std::move(listener), accepted = std::move(accepted),
                          peer = std::move(peer),
                          outcome] { listener->first_bytes_done(accepted, peer, *outcome); });
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& error) {
        RV_LOG(log::error, "unable to start a thread: %s", error.what());
        first_bytes_outcome outcome;
        first_bytes_done(accepted, peer, outcome);
    }
}

void runloop_win32::fd_win32::first_bytes_done(const smart_ref<fd_win32>& accepted,
                                               const smart_ref<endpoint>& peer,
                                               first_bytes_outcome& outcome) {
    --first_bytes_waits;
    if (is_closed() || outcome.kind == first_bytes_outcome::timed_out ||
        outcome.kind == first_bytes_outcome::cancelled) {
        if (!is_closed() && get_log_level() >= log::info) {
            const std::string from = peer ? peer->to_string() : std::string();
            RV_LOG(log::info, "closing %s: no data within %u ms", from.c_str(), first_bytes_timeout());
        }
        accepted->close();
        continue_accept();
        return;
    }
    if (outcome.kind == first_bytes_outcome::failed) {
        accepted->close();
        deliver(accepted_connection{});
    } else {
        deliver({0, accepted, peer, std::move(outcome.bytes)});
    }
    continue_accept();
}

void runloop_win32::fd_win32::send(const void* data, std::int32_t length, send_handler handler) {
    auto* context = new send_context{{{}, send_kind}, std::move(handler)};
    context->io.context = context;
    winapi::WSABUF buffer;
    buffer.len = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    buffer.buf = static_cast<char*>(const_cast<void*>(data));
    if (started(winapi::wsa_send(m_fd, buffer, &context->io.overlapped))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSASend failed: %d", last_socket_error());
    send_handler reply = std::move(context->handler);
    delete context;
    reply(-1);
}

void runloop_win32::fd_win32::sendto(const void* data, std::int32_t length,
                                     const smart_ref<endpoint>& destination, send_handler handler) {
    sockaddr_storage to{};
    const std::size_t to_length = destination ? destination->to_sockaddr(to) : 0;
    auto* context = new send_context{{{}, send_kind}, std::move(handler)};
    context->io.context = context;
    winapi::WSABUF buffer;
    buffer.len = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    buffer.buf = static_cast<char*>(const_cast<void*>(data));
    if (to_length != 0 &&
        started(winapi::wsa_send_to(m_fd, buffer, reinterpret_cast<sockaddr*>(&to),
                                    static_cast<socklen_t>(to_length), &context->io.overlapped))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSASend failed: %d",
           to_length == 0 ? static_cast<int>(winapi::WSAEINVAL) : last_socket_error());
    send_handler reply = std::move(context->handler);
    delete context;
    reply(-1);
}

void runloop_win32::fd_win32::handle_send(void* opaque, int status) {
    auto* context = static_cast<send_context*>(opaque);
    send_handler reply = std::move(context->handler);
    delete context;
    if (!is_closed())
        reply(status);
    release();
}

void runloop_win32::fd_win32::recv(recv_handler handler) {
    assert(!m_recv_context.m_reply && "!m_recv_context.m_reply");
    m_recv_context.m_reply = std::move(handler);
    m_recv_context.flags = 0;
    winapi::WSABUF buffer;
    buffer.len = receive_buffer_size;
    buffer.buf = reinterpret_cast<char*>(receive_buffer);
    if (started(winapi::wsa_recv(m_fd, buffer, &m_recv_context.io.overlapped))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSARecv failed: %d", last_socket_error());
    recv_handler reply = std::move(m_recv_context.m_reply);
    m_recv_context.m_reply = nullptr;
    reply(-1, nullptr, 0);
}

void runloop_win32::fd_win32::handle_recv(std::uint32_t bytes) {
    if (!is_closed()) {
        recv_handler reply = std::move(m_recv_context.m_reply);
        m_recv_context.m_reply = nullptr;
        if (reply)
            reply(0, receive_buffer, bytes);
    }
    release();
}

void runloop_win32::fd_win32::recvfrom(recvfrom_handler handler) {
    assert(!m_recvfrom_context.m_reply && "!m_recvfrom_context.m_reply");
    m_recvfrom_context.m_reply = std::move(handler);
    m_recvfrom_context.flags = 0;
    m_recvfrom_context.source_length = sizeof(sockaddr_storage);
    winapi::WSABUF buffer;
    buffer.len = receive_buffer_size;
    buffer.buf = reinterpret_cast<char*>(receive_buffer);
    if (started(winapi::wsa_recv_from(m_fd, buffer, reinterpret_cast<sockaddr*>(&m_recvfrom_context.source),
                                      &m_recvfrom_context.source_length,
                                      &m_recvfrom_context.io.overlapped))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSARecvFrom failed: %d", last_socket_error());
    recvfrom_handler reply = std::move(m_recvfrom_context.m_reply);
    m_recvfrom_context.m_reply = nullptr;
    reply(-1, nullptr, 0, nullptr);
}

void runloop_win32::fd_win32::handle_recvfrom(std::uint32_t bytes) {
    if (!is_closed()) {
        recvfrom_handler reply = std::move(m_recvfrom_context.m_reply);
        m_recvfrom_context.m_reply = nullptr;
        const smart_ref<endpoint> source =
            ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&m_recvfrom_context.source));
        if (reply)
            reply(0, receive_buffer, bytes, source);
    }
    release();
}

int runloop_win32::fd_win32::close() {
    if (is_closed())
        return -1;
    RV_LOG(log::debug, "sock = %d", m_fd);
    const int result = winapi::closesocket(m_fd) == 0 ? 0 : -1;
    m_fd = winapi::INVALID_SOCKET;
    if (first_bytes_cancel != winapi::INVALID_HANDLE)
        winapi::set_event(first_bytes_cancel);
    // The handlers that will never run may hold what holds this handle; they are let go on a later
    // turn, since one of them may be what called close.
    auto dropped = std::make_shared<std::tuple<connect_handler, accept_handler, recv_handler,
                                               recvfrom_handler, std::deque<accepted_connection>>>(
        std::move(m_connect_context.m_reply), std::move(m_accept_context.m_reply),
        std::move(m_recv_context.m_reply), std::move(m_recvfrom_context.m_reply), std::move(ready));
    m_connect_context.m_reply = nullptr;
    m_accept_context.m_reply = nullptr;
    m_recv_context.m_reply = nullptr;
    m_recvfrom_context.m_reply = nullptr;
    ready.clear();
    for (accepted_connection& connection : std::get<4>(*dropped)) {
        if (connection.handle)
            connection.handle->close();
    }
    loop->dispatch([dropped] {});
    return result;
}

smart_ref<runloop::fd> runloop_win32::create(int family, int type, int protocol) {
    const winapi::SOCKET socket = winapi::wsa_socket(family, type, protocol);
    if (socket == winapi::INVALID_SOCKET) {
        RV_LOG(log::error, "WSASocket() failed: %d", last_socket_error());
        return nullptr;
    }
    return make_ref<fd_win32>(socket, family, completion_port, this);
}

smart_ref<runloop::fd> runloop_win32::create(const smart_ref<endpoint>& local, smart_ref<endpoint>& bound,
                                             int family, int type, int protocol) {
    const winapi::SOCKET socket = winapi::wsa_socket(family, type, protocol);
    if (socket == winapi::INVALID_SOCKET) {
        RV_LOG(log::error, "WSASocket() failed: %d", last_socket_error());
        return nullptr;
    }
    // Listeners of one port on both families coexist, and a restarted service gets its port back.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6)
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address{};
    const std::size_t length = local ? local->to_sockaddr(address) : 0;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
        RV_LOG(log::error, "bind() failed: %d", static_cast<int>(winapi::wsa_error_from_errno(errno)));
        winapi::closesocket(socket);
        return nullptr;
    }
    if (::listen(socket, SOMAXCONN) != 0) {
        RV_LOG(log::error, "listen() failed: %d", static_cast<int>(winapi::wsa_error_from_errno(errno)));
        winapi::closesocket(socket);
        return nullptr;
    }
    sockaddr_storage chosen{};
    socklen_t chosen_length = sizeof chosen;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&chosen), &chosen_length) != 0) {
        RV_LOG(log::error, "getsockname() failed: %d", static_cast<int>(winapi::wsa_error_from_errno(errno)));
        winapi::closesocket(socket);
        return nullptr;
    }
    bound = ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&chosen));
    return make_ref<fd_win32>(socket, family, completion_port, this);
}

smart_ref<runloop> runloop::instance() {
    // Held for the life of the process and never destroyed.
    static smart_ref<runloop>* global = new smart_ref<runloop>(new runloop_win32);
    return *global;
}

std::int64_t runloop::clock() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void runloop_win32::init() {
    completion_port = winapi::create_io_completion_port();
    if (completion_port == nullptr)
        RV_LOG(log::error, "CreateIoCompletionPort() failed: %d",
               static_cast<int>(winapi::wsa_get_last_error()));
    else
        std::thread(completion_thread, completion_port, this).detach();
    dispatch_event = winapi::create_event(false, false);
    if (dispatch_event == winapi::INVALID_HANDLE) {
        RV_LOG(log::error, "CreateEvent() failed: %d", errno);
        return;
    }
    void* drain_source = create_event(dispatch_event);
    schedule(drain_source, [this](void*) { drain(); });
}

void runloop_win32::drain() {
    for (;;) {
        std::function<void()> closure;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (dispatch_queue.empty())
                return;
            closure = std::move(dispatch_queue.front());
            dispatch_queue.pop_front();
        }
        closure();
    }
}

void* runloop_win32::create_timer(std::uint64_t interval) {
    auto* timer = new event;
    timer->interval = interval;
    return timer;
}

void* runloop_win32::create_event(winapi::handle handle) {
    if (sources.size() >= max_sources) {
        RV_LOG(log::error, "too many handle sources (%d)", static_cast<int>(sources.size()));
        return nullptr;
    }
    auto* source = new event;
    source->handle = handle;
    sources.push_back(source);
    return source;
}

void runloop_win32::schedule(void* opaque, std::function<void(void*)> handler) {
    event* e = as_event(opaque);
    assert(e && "s");
    if (e == nullptr) {
        RV_LOG(log::error, "schedule() called with null event");
        return;
    }
    if (e->scheduled) {
        if (e->handle == winapi::INVALID_HANDLE)
            RV_LOG(log::error, "trying to schedule a timer event that has already been scheduled");
        else
            RV_LOG(log::error, "trying to schedule an event that has already been scheduled with handle %d",
                   e->handle);
        return;
    }
    if (e->cancelled) {
        RV_LOG(log::error, "trying to schedule an event that has been cancelled");
        return;
    }
    if (e->handle != winapi::INVALID_HANDLE) {
        // A source that suspend took out goes back at the end of the wait's list.
        if (std::find(sources.begin(), sources.end(), e) == sources.end()) {
            if (sources.size() >= max_sources) {
                RV_LOG(log::error, "too many handle sources (%d)", static_cast<int>(sources.size()));
                return;
            }
            sources.push_back(e);
        }
        e->scheduled = true;
        e->handler = std::move(handler);
        return;
    }
    const std::int64_t now = clock();
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    e->due = e->interval > room ? std::numeric_limits<std::int64_t>::max()
                                : now + static_cast<std::int64_t>(e->interval);
    e->scheduled = true;
    e->handler = std::move(handler);
    // After every timer of the same due: equal dues fire in the order they were scheduled.
    auto place = std::find_if(timers.begin(), timers.end(), [e](const event* t) { return t->due > e->due; });
    timers.insert(place, e);
}

void runloop_win32::dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) {
    void* timer = create_timer(interval);
    as_event(timer)->one_shot = true;
    schedule(timer, std::move(handler));
}

void runloop_win32::take_out_of_service(event* e) {
    if (e->handle == winapi::INVALID_HANDLE)
        timers.remove(e);
    else
        sources.erase(std::remove(sources.begin(), sources.end(), e), sources.end());
    e->scheduled = false;
}

void runloop_win32::suspend(void* opaque) {
    event* e = as_event(opaque);
    assert(e && "e");
    if (e == nullptr) {
        RV_LOG(log::error, "null event");
        return;
    }
    if (!e->scheduled) {
        RV_LOG(log::warning, "trying to suspend an event that has not been scheduled");
        return;
    }
    take_out_of_service(e);
}

void runloop_win32::cancel(void* opaque) {
    event* e = as_event(opaque);
    assert(e && "e");
    if (e == nullptr) {
        RV_LOG(log::error, "null event");
        return;
    }
    // A second cancel would free the record twice.
    if (e->cancelled) {
        RV_LOG(log::error, "trying to cancel an event that has already been cancelled");
        return;
    }
    e->cancelled = true;
    if (e->scheduled)
        take_out_of_service(e);
    sources.erase(std::remove(sources.begin(), sources.end(), e), sources.end());
    dispatch([e] {
        if (e->handle != winapi::INVALID_HANDLE)
            winapi::close_handle(e->handle);
        delete e;
    });
}

void runloop_win32::dispatch(std::function<void()> closure) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        dispatch_queue.push_back(std::move(closure));
    }
    winapi::set_event(dispatch_event);
}

void runloop_win32::fire(event* timer) {
    call_handler(timer);
    if (timer->one_shot && !timer->cancelled)
        cancel(timer);
}

void runloop_win32::run(int mode) {
    running = true;
    for (;;) {
        std::uint32_t timeout = winapi::INFINITE;
        if (!timers.empty()) {
            const std::int64_t now = clock();
            while (!timers.empty()) {
                event* first = timers.front();
                if (now < first->due) {
                    const std::int64_t wait = std::min<std::int64_t>(first->due - now, winapi::INFINITE - 1);
                    timeout = static_cast<std::uint32_t>(wait);
                    break;
                }
                timers.pop_front();
                first->scheduled = false;
                fire(first);
            }
        }
        // A timer handler that stopped the loop must not leave it waiting for an event that may never
        // come: with no timer left the wait would have no end.
        if (!running)
            return;

        const std::vector<event*> waited = sources;
        std::vector<winapi::handle> handles;
        handles.reserve(waited.size());
        for (const event* source : waited)
            handles.push_back(source->handle);
        std::uint32_t result = winapi::wait_for_multiple_objects_or_messages(
            handles, timeout, mode == until_stopped_or_input ? winapi::QS_ALLEVENTS : winapi::QS_NONE);

        bool input_arrived = false;
        if (result == winapi::WAIT_FAILED && winapi::last_wait_error() != 0) {
            RV_LOG(log::error, "WaitForMultipleObjects() returned error: %d",
                   static_cast<int>(winapi::last_wait_error()));
        } else if (result != winapi::WAIT_FAILED && result < waited.size()) {
            call_handler(waited[result]);
        } else if (result == waited.size() && mode == until_stopped_or_input) {
            input_arrived = true;
        } else if (result == winapi::WAIT_TIMEOUT) {
            // The wait measures the same clock, so the first timer is due; a timer that a long
            // interval had to cut short waits for its next pass.
            if (!timers.empty() && clock() >= timers.front()->due) {
                event* first = timers.front();
                timers.pop_front();
                first->scheduled = false;
                fire(first);
            }
        } else if (result == winapi::WAIT_IO_COMPLETION) {
        } else {
            RV_LOG(log::error, "waitItemIndex (%d) is >= numSources (%d)", static_cast<int>(result),
                   static_cast<int>(waited.size()));
        }

        if (mode == one_pass || input_arrived) {
            running = false;
            return;
        }
        if (!running)
            return;
    }
}

void runloop_win32::stop() {
    RV_LOG(log::debug, "%s", "");
    running = false;
}

} // namespace rivlet
