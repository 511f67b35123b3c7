// The process-wide run loop: the one thread on which every handler of the process runs. It waits on
// handle sources, fires timers, runs closures posted from other threads and, in one mode, returns when
// window messages arrive for its thread. Its socket handles complete through one completion port
// whose thread hands every completion to the run loop.
#pragma once

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVPeers.h"

#include "winapi/synch.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace rivlet {

class runloop : public object {
public:
    // The record behind the opaque event pointers the run loop hands out: a timer (no handle) or a
    // handle source.
    struct event {
        winapi::handle handle = winapi::INVALID_HANDLE;
        std::uint64_t interval = 0;
        std::int64_t due = 0; // run-loop clock, milliseconds
        // Among timers of the same due, the order they were scheduled in.
        std::uint64_t order = 0;
        bool scheduled = false;
        bool one_shot = false;
        bool cancelled = false;
        std::function<void(void*)> handler;
    };

    // At most this many handle sources take part in a wait.
    static constexpr std::size_t max_sources = 63;

    enum mode : int {
        until_stopped = 0,
        one_pass = 1,
        until_stopped_or_input = 2,
    };

    // An overlapped socket handle. Each operation returns at once; its handler runs later, once, on
    // the run-loop thread, or at once inside the call with -1 when the operation cannot start. One
    // connect, accept, recv and recvfrom may be outstanding at a time, any number of sends; each
    // outstanding operation keeps the handle alive. After close no handler of the handle runs.
    class fd : public object {
    public:
        using connect_handler = std::function<void(int status, const smart_ref<endpoint>& peer)>;
        using accept_handler =
            std::function<void(int status, smart_ref<fd> accepted, const smart_ref<endpoint>& peer,
                               const unsigned char* peeked, unsigned long long peeked_length)>;
        using send_handler = std::function<void(int status)>;
        using recv_handler =
            std::function<void(int status, const unsigned char* data, unsigned long long length)>;
        using recvfrom_handler = std::function<void(int status, const unsigned char* data,
                                                    unsigned long long length, smart_ref<endpoint> source)>;

        // The bytes one datagram receive or one peek can deliver; a stream receive takes up to
        // stream_receive_size, so a large body arrives in few pieces.
        static constexpr std::size_t receive_buffer_size = 8192;
        static constexpr std::size_t stream_receive_size = 64 * 1024;
        // How long an accepted connection may keep silent before its first bytes; a silent one is
        // closed and never delivered.
        static constexpr std::uint32_t default_first_bytes_timeout_ms = 10000;
        // A connection counts as silent once it has kept its first bytes back this long: connections
        // accepted together before any was read are new, not silent.
        static constexpr std::uint32_t default_silent_after_ms = 2000;
        // A peer (its key: see peers::key_of) holding more silent connections than this on one
        // listener has its oldest closed; connections of other peers are never held back by them.
        static constexpr int max_silent_connections_per_peer = 32;
        // A listener that accepts with a peek counts each peer's connections in every phase until they
        // close, in the peers' home (peers::connections, which holds the rule): a peer's own bound, its
        // neighbourhood's and all peers'.
        static constexpr int max_connections_per_peer = peers::max_connections_per_peer;
        static constexpr int max_connections_of_own_programs = peers::max_connections_of_own_programs;
        static constexpr int max_connections_per_neighbourhood = peers::max_connections_per_neighbourhood;
        static constexpr int max_connections_in_all = peers::max_connections_in_all;
        // Pauses before accepting again after a failed accept, doubling from the first to the last.
        static constexpr std::uint32_t first_accept_backoff_ms = 10;
        static constexpr std::uint32_t last_accept_backoff_ms = 1000;

        ~fd() override = default;

        // 0 or -1.
        virtual int bind(const smart_ref<endpoint>& local) = 0;
        // Status 0 and the endpoint when connected, -1 and the endpoint on failure, -1 and null when
        // the connect cannot start.
        virtual void connect(const smart_ref<endpoint>& remote, connect_handler handler) = 0;
        // One connection of a listening handle. With a peek size, the handler runs once the connection's
        // first bytes (up to that many, left in the socket) or its close have come; meanwhile further
        // connections are accepted and may be delivered first.
        virtual void accept(std::size_t peek_size, accept_handler handler) = 0;
        // Sends every byte; data must stay valid and unchanged until the handler has run.
        virtual void send(const void* data, std::int32_t length, send_handler handler) = 0;
        // Sends at once what the system takes without waiting, and returns how much that was: 0 when
        // it takes nothing now, while a send started earlier waits, or when the send failed (the next
        // send reports it).
        virtual std::size_t send_now(const void*, std::size_t) { return 0; }
        virtual void sendto(const void* data, std::int32_t length, const smart_ref<endpoint>& destination,
                            send_handler handler) = 0;
        // Status 0 and the bytes received (length 0: closed by the peer or failed); the data stays valid
        // until the next receive.
        virtual void recv(recv_handler handler) = 0;
        virtual void recvfrom(recvfrom_handler handler) = 0;
        // 0, or -1 when already closed.
        virtual int close() = 0;
        // The bytes of stream sends the system has taken so far; it stops moving while sends wait
        // for a peer that reads nothing.
        virtual std::uint64_t bytes_sent() const { return 0; }

        // An accepted connection's: it waits for its peer (its first bytes, its next request) or
        // works for it. When a bound its peer shares is full and the peer holds most, its idle
        // connections give way first.
        virtual void set_idle(bool) {}

        // The time limit for first bytes of connections accepted from now on.
        static void set_first_bytes_timeout(std::uint32_t milliseconds);
        static std::uint32_t first_bytes_timeout();
        // When connections accepted from now on count as silent.
        static void set_silent_after(std::uint32_t milliseconds);
        static std::uint32_t silent_after();
    };

    ~runloop() override = default;

    // The process-wide run loop, built on first use (on the main thread, before other threads use it).
    static smart_ref<runloop> instance();

    // Milliseconds of the run loop's clock, which only moves forward.
    static std::int64_t clock();

    // A timer of interval milliseconds, unscheduled.
    virtual void* create_timer(std::uint64_t interval) = 0;
    // A handle source that takes part in every wait from now on; the run loop owns the handle and
    // cancel closes it. Schedule it before control returns to the loop. Null when the wait is full.
    virtual void* create_event(winapi::handle handle) = 0;
    // A listening socket bound to local; bound receives the address the system chose (so a port 0
    // shows the port). Null on failure, with bound left as it was.
    virtual smart_ref<fd> create(const smart_ref<endpoint>& local, smart_ref<endpoint>& bound, int family,
                                 int type, int protocol) = 0;
    // A new socket handle; null on failure.
    virtual smart_ref<fd> create(int family, int type, int protocol) = 0;
    // Gives an unscheduled event its handler; a timer becomes due interval milliseconds from now.
    virtual void schedule(void* event, std::function<void(void*)> handler) = 0;
    // Runs handler once after interval milliseconds; the timer is freed after it fired.
    virtual void dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) = 0;
    // Takes a scheduled event out of service without freeing it.
    virtual void suspend(void* event) = 0;
    // Ends an event: out of service at once, handle closed and record freed on a later drain, so a
    // handler may cancel its own event.
    virtual void cancel(void* event) = 0;
    // Runs closure on the run-loop thread. The only operation other threads may call.
    virtual void dispatch(std::function<void()> closure) = 0;
    // Runs closure once the sockets have had their turn: after the completions of the pass under
    // way, or of the next pass when called from a deferred closure. Work that yields to the others
    // goes here (the next of many requests one connection pipelined). Run-loop thread only.
    virtual void defer(std::function<void()> closure) = 0;
    virtual void run(int mode) = 0;
    // Ends run at the end of the pass under way; does not wake a wait.
    virtual void stop() = 0;

    // For a loop that a window toolkit's loop drives: the descriptors that turn readable when the run
    // loop has work, the milliseconds until its next timer is due (0: work is waiting; -1: no timer),
    // and one pass that never waits.
    virtual std::vector<int> wait_handles() = 0;
    virtual std::int64_t next_timeout() = 0;
    virtual void run_without_waiting() = 0;
    // True when sockets, events or dispatched closures wait to be handled: work that yields to them
    // ends its pass early. Run-loop thread only.
    virtual bool input_waiting() { return false; }
};

} // namespace rivlet
