// The run loop's one implementation: handle sources, the dispatch queue and every socket handle
// waited on in one driven completion port, timers kept in due order on a monotonic millisecond clock,
// and the overlapped socket handles whose I/O the loop's own thread does when they are ready.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/heap.h"
#include "winapi/iocp.h"
#include "winapi/synch.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace rivlet {

namespace {

runloop::event* as_event(void* opaque) {
    return static_cast<runloop::event*>(opaque);
}

// The most entries one wait hands over; the rest stay queued for the same pass.
constexpr std::size_t entries_per_wait = 256;
// After this many socket handles have gone, the heap gives its free memory back once the loop has
// had a quiet second.
constexpr int handles_gone_before_compaction = 64;
constexpr std::uint64_t compaction_delay_ms = 1000;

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
    std::vector<int> wait_handles() override;
    std::int64_t next_timeout() override;
    void run_without_waiting() override;

    // A socket handle has gone; the heap is compacted now and then after many have.
    void handle_gone();

private:
    void init();
    void drain();
    // Calls a timer that has left the timer list; a one-shot timer is ended afterwards.
    void fire(event* timer);
    void take_out_of_service(event* e);
    void add_source(event* e);
    void remove_source(event* e);
    // Runs one completion of a socket handle.
    void complete(const winapi::OVERLAPPED_ENTRY& entry);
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
    int handles_gone = 0;
    bool compaction_scheduled = false;
    bool never_wait = false;
};

namespace {

// What a completion finished; stored after the OVERLAPPED record.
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

// The key under which the thread's message arrivals are waited on in mode 2.
const int message_arrival_key = 0;

// A peer's remote address, without its port: the key of its count of silent connections.
std::string peer_key(const sockaddr* remote) {
    if (remote == nullptr)
        return {};
    if (remote->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(remote);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
    }
    if (remote->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(remote);
        return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
    }
    return {};
}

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
    std::uint64_t bytes_sent() const override {
        return is_closed() ? final_bytes_sent : winapi::bytes_sent(m_fd);
    }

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
    // An accepted connection waiting for its first bytes, in accept order.
    struct silent_connection {
        smart_ref<fd_win32> handle;
        smart_ref<endpoint> peer;
        std::string peer_key;
        std::int64_t deadline = 0;
    };
    using silent_list = std::list<silent_connection>;

    bool is_closed() const { return m_fd == winapi::INVALID_SOCKET; }
    // Starts the next overlapped accept when a handler waits and nothing holds it back.
    void continue_accept();
    void start_accept();
    void note_accept_failure();
    void fail_accept();
    // Calls the pending accept handler with the connection, or keeps it for the next accept.
    void deliver(accepted_connection connection);
    void wait_for_first_bytes(const smart_ref<fd_win32>& accepted, const smart_ref<endpoint>& peer,
                              std::string key, std::size_t peek_size);
    void first_bytes_done(silent_list::iterator waiting, const unsigned char* data, std::size_t length);
    // Closes a connection that stayed silent and forgets it.
    void drop_silent(silent_list::iterator waiting);
    void check_silent_deadlines();
    void arm_silent_timer();
    // Receives up to peek_size bytes, leaving them in the socket.
    void peek(std::size_t peek_size, recv_handler handler);
    void give_back_receive_buffer();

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
    // Lent by the port when bytes arrive and given back at the next receive, so an idle handle holds
    // no buffer.
    unsigned char* receive_buffer = nullptr;
    int family = 0;
    winapi::completion_port* completion_port = nullptr;
    winapi::SOCKET m_fd = winapi::INVALID_SOCKET;

    runloop_win32* loop = nullptr;
    // A listening handle's accept state: the address area of its accepts, an overlapped accept under
    // way, connections waiting for their first bytes, connections ready for the next handler, and the
    // pause after a failure.
    std::unique_ptr<unsigned char[]> accept_area;
    bool accept_in_flight = false;
    bool accept_retry_scheduled = false;
    std::uint32_t accept_backoff_ms = 0;
    silent_list silent;
    std::unordered_map<std::string, int> silent_per_peer;
    void* silent_timer = nullptr;
    // A list: an empty one allocates nothing, and every accepted handle has one.
    std::list<accepted_connection> ready;
    // What bytes_sent said when the socket closed.
    std::uint64_t final_bytes_sent = 0;
};

runloop_win32::fd_win32::fd_win32(winapi::SOCKET socket, int address_family, winapi::completion_port* port,
                                  runloop_win32* owner)
    : family(address_family), completion_port(port), m_fd(socket), loop(owner) {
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
    if (silent_timer != nullptr)
        loop->cancel(silent_timer);
    give_back_receive_buffer();
    loop->handle_gone();
}

void runloop_win32::fd_win32::give_back_receive_buffer() {
    winapi::return_receive_buffer(completion_port, receive_buffer);
    receive_buffer = nullptr;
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
    if (is_closed() || !m_accept_context.m_reply || accept_in_flight || accept_retry_scheduled)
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
    if (!accept_area)
        accept_area = std::make_unique<unsigned char[]>(2 * winapi::ACCEPT_ADDRESS_LENGTH);
    m_accept_context.socket = next;
    const int result = winapi::accept_ex(m_fd, next, accept_area.get(), 0, winapi::ACCEPT_ADDRESS_LENGTH,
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
    winapi::get_accept_ex_sockaddrs(accept_area.get(), 0, winapi::ACCEPT_ADDRESS_LENGTH, &local,
                                    &local_length, &remote, &remote_length);
    const smart_ref<endpoint> peer = ip::endpoint::from_sockaddr(remote);
    const smart_ref<fd_win32> handle = make_ref<fd_win32>(accepted, family, completion_port, loop);
    if (m_accept_context.peek_size == 0) {
        deliver({0, handle, peer, {}});
    } else {
        wait_for_first_bytes(handle, peer, peer_key(remote), m_accept_context.peek_size);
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

void runloop_win32::fd_win32::wait_for_first_bytes(const smart_ref<fd_win32>& accepted,
                                                   const smart_ref<endpoint>& peer, std::string key,
                                                   std::size_t peek_size) {
    // A peer that keeps many connections silent loses its oldest, not the listener its other peers.
    if (++silent_per_peer[key] > max_silent_connections_per_peer) {
        const auto oldest = std::find_if(silent.begin(), silent.end(),
                                         [&key](const silent_connection& c) { return c.peer_key == key; });
        if (oldest != silent.end()) {
            if (get_log_level() >= log::info) {
                const std::string from = oldest->peer ? oldest->peer->to_string() : std::string();
                RV_LOG(log::info, "closing %s: more than %d silent connections of one peer", from.c_str(),
                       max_silent_connections_per_peer);
            }
            drop_silent(oldest);
        }
    }
    const auto waiting =
        silent.insert(silent.end(), {accepted, peer, std::move(key),
                                     runloop::clock() + static_cast<std::int64_t>(first_bytes_timeout())});
    arm_silent_timer();
    // The handle's pending receive is what silences it: the listener closes every waiting handle
    // before it goes, so the raw pointer never outlives it.
    accepted->peek(peek_size, [this, waiting](int, const unsigned char* data, unsigned long long length) {
        first_bytes_done(waiting, data, static_cast<std::size_t>(length));
    });
}

void runloop_win32::fd_win32::first_bytes_done(silent_list::iterator waiting, const unsigned char* data,
                                               std::size_t length) {
    silent_connection connection = std::move(*waiting);
    silent.erase(waiting);
    if (--silent_per_peer[connection.peer_key] <= 0)
        silent_per_peer.erase(connection.peer_key);
    accepted_connection delivered{0, connection.handle, connection.peer,
                                  std::vector<unsigned char>(data, data + length)};
    // The bytes are copied: the waiting connection holds no receive buffer.
    connection.handle->give_back_receive_buffer();
    deliver(std::move(delivered));
    continue_accept();
}

void runloop_win32::fd_win32::drop_silent(silent_list::iterator waiting) {
    const smart_ref<fd_win32> handle = waiting->handle;
    if (--silent_per_peer[waiting->peer_key] <= 0)
        silent_per_peer.erase(waiting->peer_key);
    silent.erase(waiting);
    handle->close();
}

void runloop_win32::fd_win32::arm_silent_timer() {
    if (silent.empty() || is_closed())
        return;
    if (silent_timer == nullptr)
        silent_timer = loop->create_timer(0);
    auto* timer = as_event(silent_timer);
    if (timer->scheduled)
        return;
    timer->interval =
        static_cast<std::uint64_t>(std::max<std::int64_t>(silent.front().deadline - runloop::clock(), 0));
    loop->schedule(silent_timer, [this](void*) { check_silent_deadlines(); });
}

void runloop_win32::fd_win32::check_silent_deadlines() {
    const std::int64_t now = runloop::clock();
    const smart_ref<fd_win32> self(this);
    while (!silent.empty() && silent.front().deadline <= now) {
        if (get_log_level() >= log::info) {
            const std::string from = silent.front().peer ? silent.front().peer->to_string() : std::string();
            RV_LOG(log::info, "closing %s: no data within %u ms", from.c_str(), first_bytes_timeout());
        }
        drop_silent(silent.begin());
    }
    arm_silent_timer();
}

void runloop_win32::fd_win32::peek(std::size_t peek_size, recv_handler handler) {
    assert(!m_recv_context.m_reply && "!m_recv_context.m_reply");
    m_recv_context.m_reply = std::move(handler);
    m_recv_context.flags = MSG_PEEK;
    winapi::WSABUF buffer;
    buffer.len = static_cast<std::uint32_t>(std::min(peek_size, receive_buffer_size));
    buffer.buf = nullptr;
    if (started(winapi::wsa_recv(m_fd, buffer, &m_recv_context.io.overlapped, MSG_PEEK))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSARecv failed: %d", last_socket_error());
    // Seen as a connection that closed without sending; later, never inside the call.
    recv_handler reply = std::move(m_recv_context.m_reply);
    m_recv_context.m_reply = nullptr;
    loop->dispatch([reply = std::move(reply)] { reply(0, nullptr, 0); });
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
    // The bytes of the last receive are no longer needed.
    give_back_receive_buffer();
    m_recv_context.m_reply = std::move(handler);
    m_recv_context.flags = 0;
    winapi::WSABUF buffer;
    buffer.len = static_cast<std::uint32_t>(stream_receive_size);
    buffer.buf = nullptr;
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
    auto* lent = static_cast<unsigned char*>(std::exchange(m_recv_context.io.overlapped.pointer, nullptr));
    if (lent != nullptr) {
        give_back_receive_buffer();
        receive_buffer = lent;
    }
    if (!is_closed()) {
        recv_handler reply = std::move(m_recv_context.m_reply);
        m_recv_context.m_reply = nullptr;
        if (reply)
            reply(0, bytes != 0 ? receive_buffer : nullptr, bytes);
    } else {
        give_back_receive_buffer();
    }
    release();
}

void runloop_win32::fd_win32::recvfrom(recvfrom_handler handler) {
    assert(!m_recvfrom_context.m_reply && "!m_recvfrom_context.m_reply");
    give_back_receive_buffer();
    m_recvfrom_context.m_reply = std::move(handler);
    m_recvfrom_context.flags = 0;
    m_recvfrom_context.source_length = sizeof(sockaddr_storage);
    winapi::WSABUF buffer;
    buffer.len = receive_buffer_size;
    buffer.buf = nullptr;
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
    auto* lent =
        static_cast<unsigned char*>(std::exchange(m_recvfrom_context.io.overlapped.pointer, nullptr));
    if (lent != nullptr) {
        give_back_receive_buffer();
        receive_buffer = lent;
    }
    if (!is_closed()) {
        recvfrom_handler reply = std::move(m_recvfrom_context.m_reply);
        m_recvfrom_context.m_reply = nullptr;
        const smart_ref<endpoint> source =
            ip::endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&m_recvfrom_context.source));
        if (reply)
            reply(0, bytes != 0 ? receive_buffer : nullptr, bytes, source);
    } else {
        give_back_receive_buffer();
    }
    release();
}

int runloop_win32::fd_win32::close() {
    if (is_closed())
        return -1;
    RV_LOG(log::debug, "sock = %d", m_fd);
    final_bytes_sent = winapi::bytes_sent(m_fd);
    const int result = winapi::closesocket(m_fd) == 0 ? 0 : -1;
    m_fd = winapi::INVALID_SOCKET;
    give_back_receive_buffer();
    // Connections still waiting for their first bytes end with their listener.
    silent_list waiting = std::move(silent);
    silent.clear();
    silent_per_peer.clear();
    if (silent_timer != nullptr) {
        loop->cancel(silent_timer);
        silent_timer = nullptr;
    }
    for (silent_connection& connection : waiting)
        connection.handle->close();
    // The handlers that will never run may hold what holds this handle; they are let go on a later
    // turn, since one of them may be what called close.
    auto dropped =
        std::make_shared<std::tuple<connect_handler, accept_handler, recv_handler, recvfrom_handler,
                                    std::list<accepted_connection>, silent_list>>(
            std::move(m_connect_context.m_reply), std::move(m_accept_context.m_reply),
            std::move(m_recv_context.m_reply), std::move(m_recvfrom_context.m_reply), std::move(ready),
            std::move(waiting));
    m_connect_context.m_reply = nullptr;
    m_accept_context.m_reply = nullptr;
    m_recv_context.m_reply = nullptr;
    m_recvfrom_context.m_reply = nullptr;
    ready.clear();
    for (accepted_connection& connection : std::get<4>(*dropped)) {
        if (connection.handle)
            connection.handle->close();
    }
    if (std::get<0>(*dropped) || std::get<1>(*dropped) || std::get<2>(*dropped) || std::get<3>(*dropped) ||
        !std::get<4>(*dropped).empty() || !std::get<5>(*dropped).empty())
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
    completion_port = winapi::create_driven_completion_port();
    if (completion_port == nullptr)
        RV_LOG(log::error, "CreateIoCompletionPort() failed: %d",
               static_cast<int>(winapi::wsa_get_last_error()));
    dispatch_event = winapi::create_event(false, false);
    if (dispatch_event == winapi::INVALID_HANDLE) {
        RV_LOG(log::error, "CreateEvent() failed: %d", errno);
        return;
    }
    void* drain_source = create_event(dispatch_event);
    schedule(drain_source, [this](void*) { drain(); });
}

void runloop_win32::handle_gone() {
    if (++handles_gone < handles_gone_before_compaction || compaction_scheduled)
        return;
    compaction_scheduled = true;
    // Memory of many closed connections goes back to the system once they have stopped coming.
    dispatch_after(compaction_delay_ms, [this](void*) {
        compaction_scheduled = false;
        handles_gone = 0;
        winapi::heap_compact();
    });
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

void runloop_win32::add_source(event* e) {
    sources.push_back(e);
    if (completion_port != nullptr &&
        !winapi::associate_handle(completion_port, e->handle, reinterpret_cast<std::uintptr_t>(e)))
        RV_LOG(log::error, "unable to wait on handle %d: %d", e->handle,
               static_cast<int>(winapi::wsa_get_last_error()));
}

void runloop_win32::remove_source(event* e) {
    const auto found = std::find(sources.begin(), sources.end(), e);
    if (found == sources.end())
        return;
    sources.erase(found);
    if (completion_port != nullptr)
        winapi::dissociate_handle(completion_port, e->handle);
}

void* runloop_win32::create_event(winapi::handle handle) {
    if (sources.size() >= max_sources) {
        RV_LOG(log::error, "too many handle sources (%d)", static_cast<int>(sources.size()));
        return nullptr;
    }
    auto* source = new event;
    source->handle = handle;
    add_source(source);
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
            add_source(e);
        }
        e->scheduled = true;
        e->handler = std::move(handler);
        return;
    }
    // The clock counts whole milliseconds, so "now" may already be most of one millisecond old: one
    // more keeps a timer from firing before its interval has passed.
    const std::int64_t now = clock() + (e->interval > 0 ? 1 : 0);
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    e->due = e->interval > room ? std::numeric_limits<std::int64_t>::max()
                                : now + static_cast<std::int64_t>(e->interval);
    e->scheduled = true;
    e->handler = std::move(handler);
    // After every timer of the same due: equal dues fire in the order they were scheduled. Searched
    // from the end, where a timer of the usual intervals belongs.
    auto place = timers.end();
    while (place != timers.begin() && (*std::prev(place))->due > e->due)
        --place;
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
        remove_source(e);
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
    if (e->handle != winapi::INVALID_HANDLE)
        remove_source(e);
    dispatch([e] {
        if (e->handle != winapi::INVALID_HANDLE)
            winapi::close_handle(e->handle);
        delete e;
    });
}

void runloop_win32::dispatch(std::function<void()> closure) {
    bool signal;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // A queue that was not empty is signalled already or being drained: the drain runs until empty.
        signal = dispatch_queue.empty();
        dispatch_queue.push_back(std::move(closure));
    }
    if (signal)
        winapi::set_event(dispatch_event);
}

void runloop_win32::fire(event* timer) {
    call_handler(timer);
    if (timer->one_shot && !timer->cancelled)
        cancel(timer);
}

void runloop_win32::complete(const winapi::OVERLAPPED_ENTRY& entry) {
    const bool succeeded = entry.error == winapi::ERROR_SUCCESS;
    // A refused connect is its caller's to report: a client that retries would log it at every try.
    if (!succeeded && entry.error != winapi::ERROR_NETNAME_DELETED &&
        entry.error != winapi::ERROR_OPERATION_ABORTED && entry.error != winapi::ERROR_CONNECTION_ABORTED &&
        entry.error != winapi::ERROR_CONNECTION_REFUSED)
        RV_LOG(log::error, "GetQueuedCompletionStatus failed: %d", static_cast<int>(entry.error));
    if (entry.key == 0 || entry.overlapped == nullptr)
        return;
    auto* handle = reinterpret_cast<fd_win32*>(entry.key);
    const int status = succeeded ? 0 : -1;
    const std::uint32_t transferred = succeeded ? entry.bytes : 0;
    io_context* io = as_io_context(entry.overlapped);
    switch (io->kind) {
    case connect_kind:
        handle->handle_connect(status);
        break;
    case accept_kind:
        handle->handle_accept(status);
        break;
    case send_kind:
        handle->handle_send(io->context, status);
        break;
    case recv_kind:
        handle->handle_recv(transferred);
        break;
    case recvfrom_kind:
        handle->handle_recvfrom(transferred);
        break;
    default:
        break;
    }
}

void runloop_win32::run(int mode) {
    running = true;
    // In mode 2 the thread's message arrivals take part in the wait.
    winapi::handle messages = winapi::INVALID_HANDLE;
    if (mode == until_stopped_or_input && completion_port != nullptr) {
        messages = winapi::thread_message_event();
        if (messages != winapi::INVALID_HANDLE &&
            !winapi::associate_handle(completion_port, messages,
                                      reinterpret_cast<std::uintptr_t>(&message_arrival_key)))
            messages = winapi::INVALID_HANDLE;
    }
    // Per run: a handler may run the loop again inside this one.
    std::vector<winapi::OVERLAPPED_ENTRY> entries(entries_per_wait);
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
            break;
        if (never_wait)
            timeout = 0;
        if (completion_port == nullptr) {
            RV_LOG(log::error, "WaitForMultipleObjects() returned error: %d",
                   static_cast<int>(winapi::ERROR_INVALID_HANDLE));
            break;
        }

        const std::size_t count =
            winapi::get_queued_completion_status_ex(completion_port, entries.data(), entries.size(), timeout);
        // The handle sources that are signalled: the lowest position wins.
        event* winner = nullptr;
        std::size_t winner_index = sources.size();
        bool input_arrived = false;
        for (std::size_t i = 0; i < count; ++i) {
            const winapi::OVERLAPPED_ENTRY& entry = entries[i];
            if (entry.overlapped != nullptr)
                continue;
            if (entry.key == reinterpret_cast<std::uintptr_t>(&message_arrival_key)) {
                input_arrived = true;
                continue;
            }
            const auto found = std::find(sources.begin(), sources.end(), reinterpret_cast<event*>(entry.key));
            const auto index = static_cast<std::size_t>(found - sources.begin());
            if (found != sources.end() && index < winner_index) {
                winner_index = index;
                winner = *found;
            }
        }
        // The sockets' completions, then those their handlers caused: all in this pass.
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].overlapped != nullptr)
                complete(entries[i]);
        for (;;) {
            const std::size_t more =
                winapi::take_queued_completions(completion_port, entries.data(), entries.size());
            if (more == 0)
                break;
            for (std::size_t i = 0; i < more; ++i)
                complete(entries[i]);
        }
        if (input_arrived) {
            // Seen: consumed as a wait on the messages alone would.
            winapi::wait_for_multiple_objects_or_messages({}, 0, winapi::QS_ALLEVENTS);
        }
        // A handler above may have ended the winner.
        if (winner != nullptr && std::find(sources.begin(), sources.end(), winner) != sources.end()) {
            if (winner->handle == dispatch_event) {
                winapi::reset_event(dispatch_event);
                call_handler(winner);
            } else if (winapi::wait_for_multiple_objects_or_messages({winner->handle}, 0, winapi::QS_NONE) ==
                       winapi::WAIT_OBJECT_0) {
                // Consumes an auto-reset event, unless another waiter took it first.
                call_handler(winner);
            }
        } else if (count == 0 && timeout != winapi::INFINITE && !timers.empty() &&
                   clock() >= timers.front()->due) {
            // The wait measures the same clock, so the first timer is due; a timer that a long
            // interval had to cut short waits for its next pass.
            event* first = timers.front();
            timers.pop_front();
            first->scheduled = false;
            fire(first);
        }

        if (mode == one_pass || input_arrived) {
            running = false;
            break;
        }
        if (!running)
            break;
    }
    if (messages != winapi::INVALID_HANDLE)
        winapi::dissociate_handle(completion_port, messages);
}

void runloop_win32::stop() {
    RV_LOG(log::debug, "%s", "");
    running = false;
}

std::vector<int> runloop_win32::wait_handles() {
    if (completion_port == nullptr)
        return {};
    return {winapi::wait_descriptor(completion_port)};
}

std::int64_t runloop_win32::next_timeout() {
    if (completion_port != nullptr && winapi::has_queued_work(completion_port))
        return 0;
    if (timers.empty())
        return -1;
    return std::max<std::int64_t>(0, timers.front()->due - clock());
}

void runloop_win32::run_without_waiting() {
    const bool outer = never_wait;
    never_wait = true;
    run(one_pass);
    never_wait = outer;
}

} // namespace rivlet
