// Sources: connected two-way byte streams whose bytes pass through a chain of adapters (proxy
// tunnels, TLS, WebSocket framing) between their user and the socket below.
#pragma once

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVError.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVURI.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace rivlet {

// A source is open from construction until its first close. While open it holds at least the
// pass-through adapter, and every adapter holds a counted reference to it, so an open source keeps
// itself alive: every user ends a source with close. Everything runs on the run-loop thread.
//
// Statuses: 0 success; -1 closed source or no socket handle; -2 end of stream (the peer closed or
// the read failed); anything else comes unchanged from the resolver, the socket or an adapter.
class source : public object {
public:
    using connect_completion = std::function<void(status, const smart_ref<endpoint>&)>;
    using send_completion = std::function<void(status)>;
    using read_completion = std::function<void(status, const unsigned char* data, unsigned long long length)>;
    using observer = std::function<void()>;

    // One link of the chain. This class itself is the pass-through adapter that sits nearest to the
    // socket; the others derive from it. Data handed to send and recv is valid only during the call:
    // an adapter that keeps bytes copies them.
    class adapter {
    public:
        using connect_completion =
            std::function<void(status, const smart_ref<rivlet::uri>& resolved, const ip::address::list&)>;
        using handshake_completion = std::function<void(status)>;
        // Called with the bytes that go on the wire below this adapter; length 0 sends nothing.
        using send_completion = std::function<void(status, const unsigned char* data, std::size_t length)>;
        // Each decoded chunk with more true, then one final call with more false (the last chunk, or
        // no data); an error is one call with a non-zero status and no data.
        using recv_completion =
            std::function<void(status, const unsigned char* data, std::size_t length, bool more)>;

        adapter() = default;
        adapter(const adapter&) = delete;
        adapter& operator=(const adapter&) = delete;
        virtual ~adapter();

        // Passes the call down, possibly with another URI; the pass-through adapter resolves the host
        // and reports the resolver's status, the URI it was given and the addresses.
        virtual void connect(const smart_ref<rivlet::uri>& target, connect_completion completion);
        // After the TCP connection is up: the lower handshakes first, then this adapter's opening
        // request; the completion runs once that is sent, before the peer answers.
        virtual void handshake(const smart_ref<rivlet::uri>& target, const smart_ref<endpoint>& remote,
                               handshake_completion completion);
        virtual void send(const unsigned char* data, std::size_t length, send_completion completion);
        virtual void recv(const unsigned char* data, std::size_t length, recv_completion completion);
        // The head adapter may keep decoded input back (a WebSocket message waiting for its turn): while
        // it says it keeps some, a read that finds nothing queued asks recv_kept for it instead of the
        // socket, which hands it through completion now or later, as recv does.
        virtual bool keeps_input() const { return false; }
        virtual void recv_kept(recv_completion completion);

        adapter* next = nullptr;     // towards the socket; null for the tail
        adapter* previous = nullptr; // towards the user; null for the head
        smart_ref<rivlet::source> owner;
    };

    source();
    // Closes with notification (nothing happens for a source that is already closed).
    ~source() override;

    // Puts the adapter at the head of the chain; the source owns it from now on. Null adds nothing.
    virtual void add(adapter* link);
    virtual bool is_open() const = 0;
    // Ends the source for good: observers run (with notify), the adapters are deleted. A second close
    // does nothing. The source may be destroyed when this returns.
    virtual void close(bool notify);
    // The remote endpoint of an accepted connection; null here.
    virtual smart_ref<endpoint> peer() const;
    // Connects to one endpoint: the completion gets 0 or -1 and the endpoint.
    virtual void start_connect(const smart_ref<endpoint>& remote, connect_completion completion) = 0;
    // Writes every byte; data stays valid until the completion has run.
    virtual void start_send(const unsigned char* data, std::size_t length, send_completion completion) = 0;
    // Sends at once what the system takes without waiting and returns how much that was (0 when it
    // takes nothing now); here nothing.
    virtual std::size_t send_now(const unsigned char*, std::size_t) { return 0; }
    // One read: status and the bytes, length 0 when the stream ended or the read failed.
    virtual void start_recv(read_completion completion) = 0;

    // Appends an observer that close with notification calls. With a registration, the observer
    // ends when that cookie's last holder lets go; without one it stays until the source closes.
    void add_observer(std::shared_ptr<cookie>* registration, observer callback);
    void remove_observer(cookie* registration);

    // Chooses the adapters from the URI's scheme, resolves the host and tries each address in the
    // resolver's order, then runs the handshakes. The completion runs once, later, on the run loop:
    // 0 and the endpoint connected; the resolver's status and null; or the last failure and its
    // endpoint. Call once, on a new source.
    void connect(const smart_ref<rivlet::uri>& target, connect_completion completion);
    // Through the whole chain; -1 at once on a closed source.
    void send(const unsigned char* data, std::size_t length, send_completion completion);
    // Through link and the adapters below it, then to the socket; -1 at once for a null link.
    void send_from(adapter* link, const unsigned char* data, std::size_t length, send_completion completion);
    // Delivers one decoded chunk, or an error: -1 closed, -2 end of stream, an adapter's status.
    // Chunks decoded together wait in the input queue and satisfy later reads without the socket.
    void recv(read_completion completion);
    // Bytes that came up through below and the adapters under it but were not taken by the reader
    // (the rest of a read that ended in a switch of protocols): the adapters added above below since
    // then decode them, and the result waits in the input queue for the next read.
    void receive_from(adapter* below, const unsigned char* data, std::size_t length);

    bool is_closed() const { return closed; }
    adapter* head() const { return chain_head; }
    adapter* tail() const { return chain_tail; }

    // Output back-pressure. The bytes handed to the socket below that it still holds: they grow
    // while the peer does not read.
    std::uint64_t unsent_bytes() const { return unsent; }
    // Runs callback once, after a send has completed with the unsent output at low_mark or below;
    // a later call replaces an earlier callback that has not run. Nothing runs after the close.
    void when_drained(std::uint64_t low_mark, observer callback);
    // The bytes the peer has taken so far; here those of completed sends, a socket counts finer.
    virtual std::uint64_t bytes_taken() const { return sent; }

    // A source whose peer takes no byte of its unsent output for this long is closed with
    // notification, so that it holds neither memory nor a descriptor for a peer that stopped reading.
    static constexpr std::uint32_t default_send_stall_timeout_ms = 30000;
    static void set_send_stall_timeout(std::uint32_t milliseconds);
    static std::uint32_t send_stall_timeout();
    // The most unsent output one source has held since the last reset (for monitoring and tests).
    static std::uint64_t largest_unsent_output();
    static void reset_largest_unsent_output();

private:
    void output_started(std::size_t length);
    void output_done(std::size_t length);
    void watch_send_stall();
    void check_send_stall();
    // Hands what the lowest link made of a send to the socket (result alone when it made nothing).
    void send_out(status result, const unsigned char* output, std::size_t output_length,
                  send_completion completion);

    void connect_next(smart_ref<rivlet::uri> resolved, ip::address::list addresses,
                      connect_completion completion);
    void read_chain(status result, const unsigned char* data, std::size_t length, bool more,
                    const std::shared_ptr<read_completion>& reader);
    // Hands what the socket read to completion, through the adapters.
    void deliver(read_completion completion, const unsigned char* data, unsigned long long length);

    adapter* chain_head = nullptr;
    adapter* chain_tail = nullptr;
    std::vector<std::pair<cookie*, observer>> observers;
    // A list: an empty one allocates nothing, and most connections never queue a chunk.
    std::list<std::vector<unsigned char>> input;
    // An error the chain reported after chunks of the same read: given out once they have been read.
    status held_error = 0;
    // The socket's read under way and the reader it serves; what a read brought while no reader
    // waited (its bytes, or the stream's end) goes to the next.
    bool reading = false;
    read_completion reader;
    std::vector<unsigned char> unclaimed;
    bool unclaimed_end = false;
    bool closed = false;
    // Output in flight, the bytes of completed sends, the drain callback and its mark.
    std::uint64_t unsent = 0;
    std::uint64_t sent = 0;
    std::uint64_t drain_mark = 0;
    observer drained;
    // The stall watch: its timer (made on first use), what the peer had taken at the last check
    // and when that last moved.
    void* stall_timer = nullptr;
    std::uint64_t taken_at_check = 0;
    std::int64_t progress_at = 0;
};

} // namespace rivlet
