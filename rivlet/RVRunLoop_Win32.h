// The run loop's implementation shared by its two files: the loop itself (RVRunLoop_Win32.cpp) and
// its overlapped socket handles (RVRunLoop_Win32_fd.cpp).
#pragma once

#include "Rivlet/RVRunLoop.h"

#include "winapi/iocp.h"
#include "winapi/synch.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace rivlet {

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
    void defer(std::function<void()> closure) override;
    void run(int mode) override;
    void stop() override;
    std::vector<int> wait_handles() override;
    std::int64_t next_timeout() override;
    void run_without_waiting() override;
    bool input_waiting() override;

    // A socket handle has gone; the heap is compacted now and then after many have.
    void handle_gone();

private:
    void init();
    void drain();
    // Compacts the heap once handles have stopped going (or after waiting long enough).
    void await_compaction();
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
    // Scheduled timers by due and then by the order they were scheduled in: thousands of connections
    // each keep a timer, and one is scheduled, moved or cancelled at every turn of a connection.
    std::map<std::pair<std::int64_t, std::uint64_t>, event*> timers;
    std::uint64_t timers_scheduled = 0;
    // Written by stop, which another thread may call; it then takes effect when the wait returns.
    std::atomic<bool> running{false};
    winapi::handle dispatch_event = winapi::INVALID_HANDLE;
    winapi::completion_port* completion_port = nullptr;
    std::deque<std::function<void()>> dispatch_queue;
    // Deferred closures: each pass runs those deferred before its end.
    std::vector<std::function<void()>> deferred;
    std::mutex queue_mutex;
    int handles_gone = 0;
    bool compaction_scheduled = false;
    std::int64_t compaction_asked_at = 0;
    bool never_wait = false;
};

namespace overlapped_io {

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

inline io_context* as_io_context(winapi::OVERLAPPED* overlapped) {
    return reinterpret_cast<io_context*>(overlapped);
}

inline int last_socket_error() {
    return static_cast<int>(winapi::wsa_get_last_error());
}

inline bool started(int result) {
    return result == 0 || winapi::wsa_get_last_error() == winapi::WSA_IO_PENDING;
}

inline runloop::event* as_event(void* opaque) {
    return static_cast<runloop::event*>(opaque);
}

} // namespace overlapped_io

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
    std::size_t send_now(const void* data, std::size_t length) override;
    std::uint64_t bytes_sent() const override {
        return is_closed() ? final_bytes_sent : winapi::bytes_sent(m_socket);
    }
    void set_idle(bool idle) override {
        if (place)
            place->set_idle(idle);
    }

    // The completions, on the run-loop thread; each drops the reference its operation held.
    void handle_connect(int status);
    void handle_accept(int status);
    void handle_send(void* context, int status);
    void handle_recv(std::uint32_t bytes);
    void handle_recvfrom(std::uint32_t bytes);

private:
    struct send_context {
        overlapped_io::io_context io;
        send_handler handler;
        // A stream send (not a datagram's): its failure is logged here, for its socket.
        bool stream = false;
    };
    // A connection that finished waiting for its first bytes while no accept handler was pending.
    struct accepted_connection {
        int status = -1;
        smart_ref<fd> handle;
        smart_ref<endpoint> peer;
        std::vector<unsigned char> first_bytes;
    };
    // An accepted connection waiting for its first bytes, in accept order, and its place in its peer's.
    struct silent_connection {
        smart_ref<fd_win32> handle;
        smart_ref<endpoint> peer;
        std::string peer_key;
        std::int64_t accepted_at = 0;
        std::int64_t deadline = 0;
        // It has kept its first bytes back long enough to count as silent.
        bool counted = false;
        std::list<std::list<silent_connection>::iterator>::iterator in_peer;
    };
    using silent_list = std::list<silent_connection>;
    // A peer's connections waiting for their first bytes, oldest first, and how many of them count as
    // silent.
    struct peer_silence {
        std::list<silent_list::iterator> waiting;
        int counted = 0;
    };

    bool is_closed() const { return m_fd == winapi::INVALID_SOCKET; }
    // Starts the next overlapped accept when a handler waits and nothing holds it back.
    void continue_accept();
    void start_accept();
    void note_accept_failure();
    void fail_accept();
    // A delivered connection that gives way for a newcomer: closed now, its pending read ended.
    void give_way_now();
    // Says why a connection was refused: a peer's or a neighbourhood's first refusal of a flood, the
    // refusals past the bound in all once a second.
    void tell_refusal(const peers::connections::admission& refused, const sockaddr* remote);
    // Delivers an accepted connection whose first bytes (or close) came with it; false when it has
    // sent nothing yet and must wait for them. Many connections accepted in one pass are told
    // apart this way from the silent ones, before the silent ones' bound is counted.
    bool first_bytes_at_once(const smart_ref<fd_win32>& accepted, const smart_ref<endpoint>& peer,
                             std::size_t peek_size);
    // Calls the pending accept handler with the connection, or keeps it for the next accept.
    void deliver(accepted_connection connection);
    // Keeps an accepted connection that sent nothing yet until its first bytes come, or its time is
    // up, or it gives way.
    void wait_for_first_bytes(const smart_ref<fd_win32>& accepted, const smart_ref<endpoint>& peer,
                              std::size_t peek_size);
    void first_bytes_done(silent_list::iterator waiting, const unsigned char* data, std::size_t length);
    // Forgets a connection that waited for its first bytes.
    void forget_silent(silent_list::iterator waiting);
    // Closes a connection that stayed silent and forgets it.
    void drop_silent(silent_list::iterator waiting);
    // Counts the connections that have kept silent long enough; a peer past its bound loses its
    // oldest.
    void count_silent(std::int64_t now);
    void check_silent_deadlines();
    void arm_silent_timer();
    // Receives up to peek_size bytes, leaving them in the socket.
    void peek(std::size_t peek_size, recv_handler handler);
    void give_back_receive_buffer();
    // Closes the socket, aborting what it has outstanding.
    int close_socket();

    struct {
        overlapped_io::io_context io{{}, overlapped_io::connect_kind};
        connect_handler m_reply;
        smart_ref<endpoint> remote;
    } m_connect_context;
    struct {
        overlapped_io::io_context io{{}, overlapped_io::accept_kind};
        accept_handler m_reply;
        std::size_t peek_size = 0;
        winapi::SOCKET socket = winapi::INVALID_SOCKET;
    } m_accept_context;
    struct {
        overlapped_io::io_context io{{}, overlapped_io::recv_kind};
        std::uint32_t flags = 0;
        recv_handler m_reply;
    } m_recv_context;
    struct {
        overlapped_io::io_context io{{}, overlapped_io::recvfrom_kind};
        sockaddr_storage source{};
        socklen_t source_length = sizeof(sockaddr_storage);
        std::uint32_t flags = 0;
        recvfrom_handler m_reply;
    } m_recvfrom_context;
    // A datagram's: lent by the port when it arrives and given back at the next receive, so an idle
    // handle holds no buffer. A stream receive's buffer goes back as soon as its reader returns.
    unsigned char* receive_buffer = nullptr;
    int family = 0;
    winapi::completion_port* completion_port = nullptr;
    winapi::SOCKET m_fd = winapi::INVALID_SOCKET;
    // The socket's state in the port; null if it could not be associated.
    winapi::associated_socket* m_socket = nullptr;

    runloop_win32* loop = nullptr;
    // A listening handle's accept state: the address area of its accepts, an overlapped accept under
    // way, connections waiting for their first bytes, connections ready for the next handler, and the
    // pause after a failure.
    std::unique_ptr<unsigned char[]> accept_area;
    bool accept_in_flight = false;
    bool accept_retry_scheduled = false;
    std::uint32_t accept_backoff_ms = 0;
    silent_list silent;
    // The first of them that does not count as silent yet; end when all do.
    silent_list::iterator next_to_count = silent.end();
    std::unordered_map<std::string, peer_silence> silent_by_peer;
    void* silent_timer = nullptr;
    // An accepted connection's place in the peers' counts.
    std::unique_ptr<peers::connection_place> place;
    // A list: an empty one allocates nothing, and every accepted handle has one.
    std::list<accepted_connection> ready;
    // What bytes_sent said when the socket closed.
    std::uint64_t final_bytes_sent = 0;
};

} // namespace rivlet
