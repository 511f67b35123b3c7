// The run loop's overlapped socket handles: connects, accepts with their wait for the first bytes and
// its per-peer bound, sends and receives, each completing on the loop's thread.
#include "RVRunLoop_Win32.h"

#include "Rivlet/RVLog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

namespace rivlet {

using namespace overlapped_io;

namespace {

// Read by wait_for_first_bytes when a connection starts waiting, which fixes that connection's
// deadline, so a new value applies only to connections accepted after it is set.
std::atomic<std::uint32_t> first_bytes_timeout_ms{runloop::fd::default_first_bytes_timeout_ms};

// Read again at every count and every timer arming, so a new value also applies to connections
// that are already waiting.
std::atomic<std::uint32_t> silent_after_ms{runloop::fd::default_silent_after_ms};

// When a refusal for the bound in all was last told (run-loop clock) and how many came after it untold.
std::int64_t refusal_in_all_told = -1000;
// The count of all-full refusals since the last logged line; the next line reports it and sets it
// back to zero.
int refusals_in_all_untold = 0;

// A message goes out when it is sent. With Nagle's algorithm a small send that follows another (an
// answer's body after its head, a frame after a frame) waits for the peer's delayed ACK, 40 ms here.
void send_at_once(winapi::SOCKET socket) {
    // Passed as the option's value: nonzero turns TCP_NODELAY on.
    const int on = 1;
    // A failure is only logged: the socket still works, with Nagle's delays.
    if (winapi::set_socket_option(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        RV_LOG(log::warning, "setsockopt(TCP_NODELAY) failed: %d", last_socket_error());
}

} // namespace

// The value is stored in a process-wide atomic, so any thread may set it, and it applies to every
// listener's later accepts.
void runloop::fd::set_first_bytes_timeout(std::uint32_t milliseconds) {
    first_bytes_timeout_ms = milliseconds;
}

std::uint32_t runloop::fd::first_bytes_timeout() {
    return first_bytes_timeout_ms;
}

// Process-wide, like the first-bytes timeout, but it reaches connections already waiting at their
// next count.
void runloop::fd::set_silent_after(std::uint32_t milliseconds) {
    silent_after_ms = milliseconds;
}

std::uint32_t runloop::fd::silent_after() {
    return silent_after_ms;
}

// Associates the socket with the port under this handle's address as its key, which is how
// complete() turns a completion's key back into this fd_win32.
runloop_win32::fd_win32::fd_win32(winapi::SOCKET socket, int address_family, winapi::completion_port* port,
                                  runloop_win32* owner)
    : family(address_family), completion_port(port), m_fd(socket), loop(owner) {
    assert(m_fd != winapi::INVALID_SOCKET && "m_fd != INVALID_SOCKET");
    m_socket = winapi::associate_socket(port, m_fd, reinterpret_cast<std::uintptr_t>(this));
    // On failure m_socket stays null, and the overlapped calls below are then handed a null socket
    // state.
    if (m_socket == nullptr)
        RV_LOG(log::error, "CreateIoCompletionPort() failed: %d", last_socket_error());
}

// Covers a handle that was never closed: an accept socket prepared for AcceptEx but never used,
// the silent timer, a lent datagram buffer, the peer count, and the loop's count of gone handles
// that drives heap compaction.
runloop_win32::fd_win32::~fd_win32() {
    RV_LOG(log::debug, "%s", "");
    if (!is_closed())
        close_socket();
    if (m_accept_context.socket != winapi::INVALID_SOCKET)
        winapi::closesocket(m_accept_context.socket);
    if (silent_timer != nullptr)
        loop->cancel(silent_timer);
    give_back_receive_buffer();
    if (place)
        place->leave();
    loop->handle_gone();
}

int runloop_win32::fd_win32::close_socket() {
    // m_fd is cleared before the socket closes, so is_closed() is already true when the aborted
    // operations' completions arrive, and their handlers skip the replies.
    const winapi::SOCKET socket = std::exchange(m_fd, winapi::INVALID_SOCKET);
    winapi::associated_socket* associated = std::exchange(m_socket, nullptr);
    return associated != nullptr ? winapi::closesocket(associated) : winapi::closesocket(socket);
}

// Clearing the pointer means a second call never hands the same buffer back twice.
void runloop_win32::fd_win32::give_back_receive_buffer() {
    winapi::return_receive_buffer(completion_port, receive_buffer);
    receive_buffer = nullptr;
}

// A null local endpoint passes a zero address length to ::bind; any failure returns -1 with errno
// turned into a Winsock code for the log.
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

// ConnectEx needs a bound socket, so this first binds to the wildcard address of the target's
// family: an all-zero address with port zero, letting the system choose.
void runloop_win32::fd_win32::connect(const smart_ref<endpoint>& remote, connect_handler handler) {
    sockaddr_storage target{};
    const std::size_t target_length = remote ? remote->to_sockaddr(target) : 0;
    sockaddr_storage wildcard{};
    wildcard.ss_family = target.ss_family;
    // Only IPv6 gets the longer length; every other family is bound with the IPv4 size.
    const socklen_t wildcard_length =
        target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A null remote (zero length) skips the bind and is logged as WSAEINVAL; either way the
    // handler hears -1 inside this call, not on a later turn.
    if (target_length == 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&wildcard), wildcard_length) != 0) {
        RV_LOG(
            log::error, "bind() failed: %d",
            static_cast<int>(target_length == 0 ? winapi::WSAEINVAL : winapi::wsa_error_from_errno(errno)));
        handler(-1, nullptr);
        return;
    }
    // One connect at a time; the reply is stored before ConnectEx starts because its completion
    // may be taken by the loop's next wait.
    assert(!m_connect_context.m_reply && "!m_connect_context.m_reply");
    m_connect_context.m_reply = std::move(handler);
    m_connect_context.remote = remote;
    const int result =
        winapi::connect_ex(m_socket, reinterpret_cast<sockaddr*>(&target),
                           static_cast<socklen_t>(target_length), &m_connect_context.io.overlapped);
    // started() accepts an immediate success as well as a pending one; handle_connect releases the
    // reference retained here.
    if (started(result)) {
        retain();
        return;
    }
    RV_LOG(log::error, "ConnectEx() failed: %d", last_socket_error());
    // The handler is moved out and the slot cleared before it is called, so the handler may start
    // another connect.
    connect_handler reply = std::move(m_connect_context.m_reply);
    m_connect_context.m_reply = nullptr;
    m_connect_context.remote = nullptr;
    reply(-1, nullptr);
}

// SO_UPDATE_CONNECT_CONTEXT lets the ordinary socket calls work on a socket that ConnectEx
// connected; it is set only on success.
void runloop_win32::fd_win32::handle_connect(int status) {
    if (!is_closed()) {
        if (status == 0 &&
            winapi::set_socket_option(m_fd, SOL_SOCKET, winapi::SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0)
            RV_LOG(log::warning, "setsockopt() failed: %d", last_socket_error());
        connect_handler reply = std::move(m_connect_context.m_reply);
        m_connect_context.m_reply = nullptr;
        // Moved out so the context keeps no endpoint after the connect ends; on a closed handle
        // the reply was already taken by close() and is not called.
        const smart_ref<endpoint> remote = std::move(m_connect_context.remote);
        if (reply)
            reply(status, remote);
    }
    // Runs even for a closed handle: it pairs with the retain in connect().
    release();
}

// One accept handler at a time. peek_size applies to the connections this handler waits for: zero
// delivers each at once, otherwise each must send up to that many bytes first or pass the peer
// checks.
void runloop_win32::fd_win32::accept(std::size_t peek_size, accept_handler handler) {
    assert(!m_accept_context.m_reply && "!m_accept_context.m_reply");
    m_accept_context.peek_size = peek_size;
    m_accept_context.m_reply = std::move(handler);
    // A connection kept in ready goes to this handler; the closure checks again because close() or
    // another handler may have taken it by then, and retain keeps this handle alive until it runs.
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
    // Zero means the last accept succeeded, or none has failed yet.
    if (accept_backoff_ms == 0) {
        continue_accept();
        return;
    }
    // After a failure (out of descriptors, say) the listener would fail again at once: pause first.
    if (accept_in_flight || accept_retry_scheduled)
        return;
    accept_retry_scheduled = true;
    retain();
    // The retry re-checks that the listener is open, that a handler still waits and that no accept
    // has started meanwhile.
    loop->dispatch_after(accept_backoff_ms, [this](void*) {
        accept_retry_scheduled = false;
        if (!is_closed() && m_accept_context.m_reply && !accept_in_flight)
            start_accept();
        release();
    });
}

void runloop_win32::fd_win32::continue_accept() {
    // Closed, no handler, an accept already under way or a pause pending: each means no new accept
    // now.
    if (is_closed() || !m_accept_context.m_reply || accept_in_flight || accept_retry_scheduled)
        return;
    start_accept();
}

void runloop_win32::fd_win32::note_accept_failure() {
    // The first failure waits first_accept_backoff_ms, each further one twice the last, capped at
    // last_accept_backoff_ms; a successful accept resets it to zero.
    accept_backoff_ms = accept_backoff_ms == 0 ? first_accept_backoff_ms
                                               : std::min(accept_backoff_ms * 2, last_accept_backoff_ms);
}

// The handler is consumed, so no further accept starts until accept() is called again, which then
// waits out the backoff.
void runloop_win32::fd_win32::fail_accept() {
    note_accept_failure();
    accept_handler reply = std::move(m_accept_context.m_reply);
    m_accept_context.m_reply = nullptr;
    if (reply)
        reply(-1, nullptr, nullptr, nullptr, 0);
}

void runloop_win32::fd_win32::start_accept() {
    // AcceptEx takes a socket made beforehand, of the listener's family.
    const winapi::SOCKET next = winapi::wsa_socket(family, SOCK_STREAM, 0);
    if (next == winapi::INVALID_SOCKET) {
        RV_LOG(log::error, "WSASocket() failed: %d", last_socket_error());
        fail_accept();
        return;
    }
    // Room for the local and the remote address, with no data bytes; made once per listener and
    // reused, since only one accept is under way at a time.
    if (!accept_area)
        accept_area = std::make_unique<unsigned char[]>(2 * winapi::ACCEPT_ADDRESS_LENGTH);
    // Kept here so handle_accept and the destructor can find and close it.
    m_accept_context.socket = next;
    const int result = winapi::accept_ex(m_socket, next, accept_area.get(), 0, winapi::ACCEPT_ADDRESS_LENGTH,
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

// The accepted socket is taken out of the context at once, so neither the destructor nor close
// closes it a second time.
void runloop_win32::fd_win32::handle_accept(int status) {
    accept_in_flight = false;
    const winapi::SOCKET accepted = std::exchange(m_accept_context.socket, winapi::INVALID_SOCKET);
    if (is_closed() || status != 0) {
        if (accepted != winapi::INVALID_SOCKET)
            winapi::closesocket(accepted);
        // A failed accept is handed to the handler as status -1, or kept in ready, and the backoff
        // makes the next one wait.
        if (!is_closed()) {
            note_accept_failure();
            deliver(accepted_connection{});
        }
        release();
        return;
    }
    // A success ends the backoff: the next accept starts without pausing.
    accept_backoff_ms = 0;
    // SO_UPDATE_ACCEPT_CONTEXT, given the listener's socket, lets the ordinary socket calls work
    // on the accepted one.
    if (winapi::set_socket_option(accepted, SOL_SOCKET, winapi::SO_UPDATE_ACCEPT_CONTEXT, &m_fd,
                                  sizeof m_fd) != 0)
        RV_LOG(log::warning, "setsockopt() failed: %d", last_socket_error());
    send_at_once(accepted);
    const sockaddr *local = nullptr, *remote = nullptr;
    socklen_t local_length = 0, remote_length = 0;
    // The addresses point into accept_area, which the next AcceptEx reuses: they are used below
    // before continue_accept may start one.
    winapi::get_accept_ex_sockaddrs(accept_area.get(), 0, winapi::ACCEPT_ADDRESS_LENGTH, &local,
                                    &local_length, &remote, &remote_length);
    // Without a peek the connection is delivered at once, takes no place in the peers' counts, and
    // the next accept waits for the handler to call accept() again.
    if (m_accept_context.peek_size == 0) {
        deliver({0,
                 make_ref<fd_win32>(accepted, family, completion_port, loop),
                 ip::endpoint::from_sockaddr(remote),
                 {}});
        release();
        return;
    }
    // admit records the connection in the shared per-peer counts through this place, or says why
    // it is refused.
    auto counted = std::make_unique<peers::connection_place>();
    const peers::connections::admission admitted = peers::connections::shared().admit(*counted, remote);
    if (admitted.outcome == peers::connections::verdict::admitted) {
        const smart_ref<endpoint> peer = ip::endpoint::from_sockaddr(remote);
        const smart_ref<fd_win32> handle = make_ref<fd_win32>(accepted, family, completion_port, loop);
        handle->place = std::move(counted);
        fd_win32* const given = handle.get();
        // While the connection is delivered and being read, giving way to a newcomer closes it
        // through give_way_now.
        handle->place->on_give_way([given] { given->give_way_now(); });
        if (!first_bytes_at_once(handle, peer, m_accept_context.peek_size))
            wait_for_first_bytes(handle, peer, m_accept_context.peek_size);
    } else {
        tell_refusal(admitted, remote);
        // Refused before it costs more than its descriptor did.
        winapi::closesocket(accepted);
    }
    // A silent connection must not hold back the next one.
    continue_accept();
    release();
}

// MSG_PEEK leaves the bytes in the socket for the reader, and MSG_DONTWAIT makes this a check
// rather than a wait. Zero bytes means the peer has closed: delivered with no first bytes. Any
// error, would-block included, returns false so the caller waits.
bool runloop_win32::fd_win32::first_bytes_at_once(const smart_ref<fd_win32>& accepted,
                                                  const smart_ref<endpoint>& peer, std::size_t peek_size) {
    // Capped at receive_buffer_size whatever the handler asked for.
    std::vector<unsigned char> bytes(std::min(peek_size, receive_buffer_size));
    const ssize_t received = ::recv(accepted->m_fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (received < 0)
        return false;
    bytes.resize(static_cast<std::size_t>(received));
    deliver({0, accepted, peer, std::move(bytes)});
    return true;
}

void runloop_win32::fd_win32::tell_refusal(const peers::connections::admission& refused,
                                           const sockaddr* remote) {
    using verdict = peers::connections::verdict;
    // Refusals because all connections are full are rate-limited across every listener through the
    // two statics above.
    if (refused.outcome == verdict::all_full) {
        // A flood at the bound is told at most once a second.
        const std::int64_t now = runloop::clock();
        // Starting the last-told time 1000 ms below zero lets the first refusal be told. Refusals
        // at 0, 300, 700 and 1200 ms give lines at 0 and at 1200, the second saying 2 more were
        // refused.
        if (now - refusal_in_all_told >= 1000) {
            refusal_in_all_told = now;
            RV_LOG(log::warning, "refusing connections: %d open in all (%d more refused since the last line)",
                   refused.open, std::exchange(refusals_in_all_untold, 0));
        } else {
            ++refusals_in_all_untold;
        }
        return;
    }
    // Told once while the peer keeps trying, not for every connection of a flood.
    if (!refused.first_refusal || get_log_level() < log::info)
        return;
    const smart_ref<endpoint> peer = ip::endpoint::from_sockaddr(remote);
    const std::string from = peer ? peer->to_string() : std::string();
    RV_LOG(log::info, "refusing connections of %s: %d open%s", from.c_str(), refused.open,
           refused.outcome == verdict::neighbourhood_full ? " on its link" : "");
}

void runloop_win32::fd_win32::deliver(accepted_connection connection) {
    // With no handler waiting, connections, failures included, queue in order and the next
    // accept() hands the first one over on a later turn.
    if (!m_accept_context.m_reply) {
        ready.push_back(std::move(connection));
        return;
    }
    // The handler is consumed before it runs, so it may call accept() again from inside.
    accept_handler reply = std::move(m_accept_context.m_reply);
    m_accept_context.m_reply = nullptr;
    reply(connection.status, connection.handle, connection.peer,
          connection.first_bytes.empty() ? nullptr : connection.first_bytes.data(),
          connection.first_bytes.size());
}

void runloop_win32::fd_win32::wait_for_first_bytes(const smart_ref<fd_win32>& accepted,
                                                   const smart_ref<endpoint>& peer, std::size_t peek_size) {
    // Appended at the end, so silent stays in accept order with accepted_at never falling, as the
    // clock is monotonic.
    const std::int64_t now = runloop::clock();
    std::string key = accepted->place ? accepted->place->key() : std::string();
    const auto waiting = silent.insert(
        silent.end(),
        {accepted, peer, key, now, now + static_cast<std::int64_t>(first_bytes_timeout()), false, {}});
    // end meant every earlier entry counted already, so the newcomer is the first still to count.
    if (next_to_count == silent.end())
        next_to_count = waiting;
    // The peer's list holds iterators into silent, and in_peer is this entry's place there, so
    // forget_silent removes it in constant time.
    peer_silence& of_peer = silent_by_peer[key];
    waiting->in_peer = of_peer.waiting.insert(of_peer.waiting.end(), waiting);
    // While it waits, giving way closes it here, unheard.
    if (accepted->place)
        accepted->place->on_give_way([this, waiting] { drop_silent(waiting); });
    // Re-armed in case this connection's times come before those the timer is set for.
    arm_silent_timer();
    // The handle's pending receive is what silences it: the listener closes every waiting handle
    // before it goes, so the raw pointer never outlives it.
    accepted->peek(peek_size, [this, waiting](int, const unsigned char* data, unsigned long long length) {
        first_bytes_done(waiting, data, static_cast<std::size_t>(length));
    });
}

void runloop_win32::fd_win32::first_bytes_done(silent_list::iterator waiting, const unsigned char* data,
                                               std::size_t length) {
    // The copy keeps the handle alive after forget_silent erases the entry that held it.
    const smart_ref<fd_win32> handle = waiting->handle;
    accepted_connection delivered{0, handle, waiting->peer, std::vector<unsigned char>(data, data + length)};
    forget_silent(waiting);
    if (handle->place) {
        fd_win32* const given = handle.get();
        // It no longer waits, so giving way goes back to closing it through give_way_now instead
        // of drop_silent.
        handle->place->on_give_way([given] { given->give_way_now(); });
    }
    // The bytes are copied: the waiting connection holds no receive buffer.
    handle->give_back_receive_buffer();
    deliver(std::move(delivered));
    // Starts the next accept only if a handler is waiting and none is under way.
    continue_accept();
}

void runloop_win32::fd_win32::give_way_now() {
    if (is_closed())
        return;
    // Keeps this handle alive through close(), which can let go of handlers that hold the last
    // reference to it.
    const smart_ref<fd_win32> self(this);
    // Its descriptor goes now, for the newcomer's; its reader hears the end as of a peer that closed,
    // later, never inside the call.
    recv_handler reading = std::move(m_recv_context.m_reply);
    m_recv_context.m_reply = nullptr;
    close();
    if (reading)
        loop->dispatch([reading = std::move(reading)] { reading(0, nullptr, 0); });
}

void runloop_win32::fd_win32::forget_silent(silent_list::iterator waiting) {
    // A peer whose last waiting connection leaves is erased, so the map holds only peers with
    // connections waiting.
    const auto of_peer = silent_by_peer.find(waiting->peer_key);
    if (of_peer != silent_by_peer.end()) {
        of_peer->second.waiting.erase(waiting->in_peer);
        if (waiting->counted)
            --of_peer->second.counted;
        if (of_peer->second.waiting.empty())
            silent_by_peer.erase(of_peer);
    }
    // Advanced before the erase so next_to_count never refers to a removed entry.
    if (waiting == next_to_count)
        ++next_to_count;
    silent.erase(waiting);
}

void runloop_win32::fd_win32::drop_silent(silent_list::iterator waiting) {
    // Copied before forget_silent erases the entry, which may hold the last reference; close()
    // then ends its pending peek.
    const smart_ref<fd_win32> handle = waiting->handle;
    forget_silent(waiting);
    handle->close();
}

// Counts, in accept order, each connection waiting at least silent_after ms. With silent_after
// 2000 and connections accepted at 100 and 1500, a count at 2200 marks the first (2100 ≤ 2200) and
// stops at the second (3500).
void runloop_win32::fd_win32::count_silent(std::int64_t now) {
    const std::int64_t after = silent_after();
    while (next_to_count != silent.end() && next_to_count->accepted_at + after <= now) {
        silent_connection& quiet = *next_to_count;
        // Advanced before anything is dropped, so the walk goes on from a live entry.
        ++next_to_count;
        quiet.counted = true;
        peer_silence& of_peer = silent_by_peer[quiet.peer_key];
        // Within its peer's bound the connection stays; past it the peer's oldest waiting
        // connection is the one considered.
        if (++of_peer.counted <= max_silent_connections_per_peer)
            continue;
        // A peer that keeps many connections silent loses its oldest, not the listener its other
        // peers. One whose bytes came meanwhile is delivered instead, in this pass.
        const silent_list::iterator oldest = of_peer.waiting.front();
        unsigned char byte = 0;
        // A one-byte peek without waiting: bytes present spare the oldest, as its own pending peek
        // will deliver it.
        if (::recv(oldest->handle->m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            continue;
        if (get_log_level() >= log::info) {
            const std::string from = oldest->peer ? oldest->peer->to_string() : std::string();
            RV_LOG(log::info, "closing %s: more than %d silent connections of one peer", from.c_str(),
                   max_silent_connections_per_peer);
        }
        drop_silent(oldest);
    }
}

// One timer per listener, made with interval 0 on first use and given a new interval at each
// arming.
void runloop_win32::fd_win32::arm_silent_timer() {
    if (silent.empty() || is_closed())
        return;
    if (silent_timer == nullptr)
        silent_timer = loop->create_timer(0);
    auto* timer = as_event(silent_timer);
    // Due at the first of the oldest deadline and the next time a connection counts as silent.
    // Deadline 5000 and next connection accepted at 1200 with silent_after 2000 give 3200; at 1300
    // the interval is 1900.
    std::int64_t due = silent.front().deadline;
    if (next_to_count != silent.end())
        due = std::min<std::int64_t>(due, next_to_count->accepted_at + silent_after());
    // A timer already due no later is kept; a later one is suspended and scheduled again for the
    // earlier time.
    if (timer->scheduled) {
        if (timer->due <= due)
            return;
        loop->suspend(silent_timer);
    }
    // A time already passed gives interval 0, which fires on the loop's next pass.
    timer->interval = static_cast<std::uint64_t>(std::max<std::int64_t>(due - runloop::clock(), 0));
    loop->schedule(silent_timer, [this](void*) { check_silent_deadlines(); });
}

void runloop_win32::fd_win32::check_silent_deadlines() {
    const std::int64_t now = runloop::clock();
    // Keeps the listener alive while its connections are closed, since their closing may drop
    // references to it.
    const smart_ref<fd_win32> self(this);
    count_silent(now);
    // Only the front is checked; the loop stops at the first entry not yet due.
    while (!silent.empty() && silent.front().deadline <= now) {
        if (get_log_level() >= log::info) {
            const std::string from = silent.front().peer ? silent.front().peer->to_string() : std::string();
            RV_LOG(log::info, "closing %s: no data within %u ms", from.c_str(), first_bytes_timeout());
        }
        drop_silent(silent.begin());
    }
    arm_silent_timer();
}

// The port lends the buffer (buf stays null), and the completion goes through handle_recv like a
// read; MSG_PEEK leaves the bytes in the socket for the connection's reader.
void runloop_win32::fd_win32::peek(std::size_t peek_size, recv_handler handler) {
    assert(!m_recv_context.m_reply && "!m_recv_context.m_reply");
    m_recv_context.m_reply = std::move(handler);
    m_recv_context.flags = MSG_PEEK;
    winapi::WSABUF buffer;
    buffer.len = static_cast<std::uint32_t>(std::min(peek_size, receive_buffer_size));
    buffer.buf = nullptr;
    if (started(winapi::wsa_recv(m_socket, buffer, &m_recv_context.io.overlapped, MSG_PEEK))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSARecv failed: %d", last_socket_error());
    // Seen as a connection that closed without sending; later, never inside the call.
    recv_handler reply = std::move(m_recv_context.m_reply);
    m_recv_context.m_reply = nullptr;
    // Called on a later turn, never inside the call, as zero bytes: the caller sees a connection
    // that closed.
    loop->dispatch([reply = std::move(reply)] { reply(0, nullptr, 0); });
}

void runloop_win32::fd_win32::send(const void* data, std::int32_t length, send_handler handler) {
    // A context per send, so several sends may be under way together; io.context leads complete()
    // back to it, and handle_send frees it.
    auto* context = new send_context{{{}, send_kind}, std::move(handler), true};
    context->io.context = context;
    winapi::WSABUF buffer;
    // A negative length sends zero bytes.
    buffer.len = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    buffer.buf = static_cast<char*>(const_cast<void*>(data));
    if (started(winapi::wsa_send(m_socket, buffer, &context->io.overlapped))) {
        retain();
        return;
    }
    // A send that cannot start (the peer went away) is logged with the error it met, read once.
    const int error = last_socket_error();
    RV_LOG_LIMITED(log::error, "WSASend failed: %d", error);
    RV_LOG_LIMITED(log::error, "send returned %d", error);
    // A send that cannot start answers -1 inside this call.
    send_handler reply = std::move(context->handler);
    delete context;
    reply(-1);
}

std::size_t runloop_win32::fd_win32::send_now(const void* data, std::size_t length) {
    // Clamped to the largest int32, since the call takes an int; returns the bytes taken, zero
    // when nothing was or on error.
    const auto bounded =
        static_cast<int>(std::min<std::size_t>(length, std::numeric_limits<std::int32_t>::max()));
    const int taken = winapi::send(m_socket, static_cast<const char*>(data), bounded);
    return taken > 0 ? static_cast<std::size_t>(taken) : 0;
}

void runloop_win32::fd_win32::sendto(const void* data, std::int32_t length,
                                     const smart_ref<endpoint>& destination, send_handler handler) {
    sockaddr_storage to{};
    const std::size_t to_length = destination ? destination->to_sockaddr(to) : 0;
    // stream stays false, so handle_send logs no failure for a datagram.
    auto* context = new send_context{{{}, send_kind}, std::move(handler)};
    context->io.context = context;
    winapi::WSABUF buffer;
    buffer.len = length < 0 ? 0 : static_cast<std::uint32_t>(length);
    buffer.buf = static_cast<char*>(const_cast<void*>(data));
    if (to_length != 0 &&
        started(winapi::wsa_send_to(m_socket, buffer, reinterpret_cast<sockaddr*>(&to),
                                    static_cast<socklen_t>(to_length), &context->io.overlapped))) {
        retain();
        return;
    }
    // A null destination never reaches the call and is logged as WSAEINVAL; the handler hears -1
    // inside this call.
    RV_LOG(log::error, "WSASend failed: %d",
           to_length == 0 ? static_cast<int>(winapi::WSAEINVAL) : last_socket_error());
    send_handler reply = std::move(context->handler);
    delete context;
    reply(-1);
}

void runloop_win32::fd_win32::handle_send(void* opaque, int status) {
    auto* context = static_cast<send_context*>(opaque);
    // The handler is taken and the context freed before the reply runs, so the reply may start
    // another send.
    send_handler reply = std::move(context->handler);
    const bool stream = context->stream;
    // The error the send completed with: the thread's last error belongs to whatever ran since.
    const int error = static_cast<int>(context->io.overlapped.internal);
    delete context;
    // On a closed handle the reply is never called; the reference is released either way.
    if (!is_closed()) {
        if (status != 0 && stream)
            RV_LOG_LIMITED(log::error, "send returned %d", error);
        reply(status);
    }
    release();
}

void runloop_win32::fd_win32::recv(recv_handler handler) {
    assert(!m_recv_context.m_reply && "!m_recv_context.m_reply");
    // The bytes of the last receive are no longer needed.
    give_back_receive_buffer();
    m_recv_context.m_reply = std::move(handler);
    m_recv_context.flags = 0;
    winapi::WSABUF buffer;
    // The port lends a buffer of stream_receive_size (buf stays null) and returns it in
    // overlapped.pointer at completion.
    buffer.len = static_cast<std::uint32_t>(stream_receive_size);
    buffer.buf = nullptr;
    if (started(winapi::wsa_recv(m_socket, buffer, &m_recv_context.io.overlapped))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSARecv failed: %d", last_socket_error());
    RV_LOG(log::error, "recv returned %u", static_cast<unsigned>(last_socket_error()));
    recv_handler reply = std::move(m_recv_context.m_reply);
    m_recv_context.m_reply = nullptr;
    // A read that cannot start answers -1 inside this call.
    reply(-1, nullptr, 0);
}

void runloop_win32::fd_win32::handle_recv(std::uint32_t bytes) {
    // The bytes are the reader's while it runs, whatever it does to this handle meanwhile (close it,
    // read again); the buffer goes back to the port once it returns, so an idle handle holds none.
    auto* lent = static_cast<unsigned char*>(std::exchange(m_recv_context.io.overlapped.pointer, nullptr));
    if (!is_closed()) {
        recv_handler reply = std::move(m_recv_context.m_reply);
        m_recv_context.m_reply = nullptr;
        if (reply)
            reply(0, bytes != 0 ? lent : nullptr, bytes);
    }
    // Given back after the reader returns, and on a closed handle too.
    winapi::return_receive_buffer(completion_port, lent);
    release();
}

void runloop_win32::fd_win32::recvfrom(recvfrom_handler handler) {
    assert(!m_recvfrom_context.m_reply && "!m_recvfrom_context.m_reply");
    give_back_receive_buffer();
    m_recvfrom_context.m_reply = std::move(handler);
    m_recvfrom_context.flags = 0;
    // Reset at every receive: the last completion wrote the sender's length into it.
    m_recvfrom_context.source_length = sizeof(sockaddr_storage);
    winapi::WSABUF buffer;
    buffer.len = receive_buffer_size;
    buffer.buf = nullptr;
    if (started(
            winapi::wsa_recv_from(m_socket, buffer, reinterpret_cast<sockaddr*>(&m_recvfrom_context.source),
                                  &m_recvfrom_context.source_length, &m_recvfrom_context.io.overlapped))) {
        retain();
        return;
    }
    RV_LOG(log::error, "WSARecvFrom failed: %d", last_socket_error());
    recvfrom_handler reply = std::move(m_recvfrom_context.m_reply);
    m_recvfrom_context.m_reply = nullptr;
    reply(-1, nullptr, 0, nullptr);
}

void runloop_win32::fd_win32::handle_recvfrom(std::uint32_t bytes) {
    // Unlike a stream read, the datagram's buffer stays in receive_buffer after the reader
    // returns, until the next receive or close, replacing any buffer still kept.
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
        // A closed handle keeps no buffer.
        give_back_receive_buffer();
    }
    release();
}

// Returns -1 for a handle already closed, so a second close does nothing.
int runloop_win32::fd_win32::close() {
    if (is_closed())
        return -1;
    RV_LOG(log::debug, "sock = %d", m_fd);
    // Taken before the socket goes, since bytes_sent() returns this value once the handle is
    // closed.
    final_bytes_sent = winapi::bytes_sent(m_socket);
    const int result = close_socket() == 0 ? 0 : -1;
    give_back_receive_buffer();
    if (place)
        place->leave();
    // Connections still waiting for their first bytes end with their listener.
    silent_list waiting = std::move(silent);
    // A moved-from list and the iterators into it are left unspecified, so the list is cleared and
    // next_to_count points at its new end.
    silent.clear();
    next_to_count = silent.end();
    silent_by_peer.clear();
    if (silent_timer != nullptr) {
        loop->cancel(silent_timer);
        silent_timer = nullptr;
    }
    // Closing each takes its pending peek handler away unrun, so first_bytes_done never runs for
    // these entries.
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
    // A moved-from std::function is not guaranteed empty, so each slot is cleared.
    m_connect_context.m_reply = nullptr;
    m_accept_context.m_reply = nullptr;
    m_recv_context.m_reply = nullptr;
    m_recvfrom_context.m_reply = nullptr;
    ready.clear();
    // Connections never handed over close with their listener.
    for (accepted_connection& connection : std::get<4>(*dropped)) {
        if (connection.handle)
            connection.handle->close();
    }
    // The empty closure owns the tuple, which goes when the closure is destroyed after it runs on
    // a later turn; with nothing to drop, nothing is queued.
    if (std::get<0>(*dropped) || std::get<1>(*dropped) || std::get<2>(*dropped) || std::get<3>(*dropped) ||
        !std::get<4>(*dropped).empty() || !std::get<5>(*dropped).empty())
        loop->dispatch([dropped] {});
    return result;
}

// Returns null when no socket can be made; only TCP sockets get TCP_NODELAY here.
smart_ref<runloop::fd> runloop_win32::create(int family, int type, int protocol) {
    const winapi::SOCKET socket = winapi::wsa_socket(family, type, protocol);
    if (socket == winapi::INVALID_SOCKET) {
        RV_LOG(log::error, "WSASocket() failed: %d", last_socket_error());
        return nullptr;
    }
    if (type == SOCK_STREAM && (family == AF_INET || family == AF_INET6))
        send_at_once(socket);
    return make_ref<fd_win32>(socket, family, completion_port, this);
}

// Makes a bound, listening socket; every failure closes it and returns null, leaving bound as it
// was.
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
    // An IPv6 listener takes only IPv6, leaving the port's IPv4 side to a listener of its own.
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
    // Read back so a local port of zero reports the port the system chose.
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

} // namespace rivlet
