// Sinks: the consumer end of a connection, which reads its source in a loop, hands each chunk to
// process, sends through the source and tells its close handlers once when the connection ends.
#pragma once

#include "Rivlet/RVObject.h"
#include "Rivlet/RVSource.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace rivlet {

class sink : public object {
public:
    using close_handler = std::function<void()>;
    using connect_completion = std::function<void(status)>;

    sink() = default;
    ~sink() override;

    // Attaches to source and starts reading. The pending read holds a reference to the sink.
    virtual void run(const smart_ref<source>& connection);
    // Lets go of the source without closing it (a hand-over), then runs the close handlers.
    virtual void close();
    // Closes the source with notification, so the close handlers run.
    virtual void disconnect();
    // One chunk of the connection; false ends it.
    virtual bool process(const unsigned char* data, unsigned long long length) = 0;

    // Appends a handler that runs once when the connection ends. With a registration, it is removed
    // when that cookie's last holder lets go (holders must do so while the sink exists).
    void on_close(std::shared_ptr<cookie>* registration, close_handler handler);
    void remove_close_handler(cookie* registration);
    // Runs every close handler once, in order, and empties the list.
    void fire_close_handlers();
    // Sends through the source; -1 without a source.
    void send(const unsigned char* data, std::size_t length, source::send_completion completion);
    // The remote endpoint of an accepted connection; null for one this side opened, or without source.
    smart_ref<endpoint> peer() const;
    // Starts the next read unless one is under way.
    void recv_next();
    bool receiving() const { return m_receiving; }
    // Reads the next chunk, or, while the source holds more than unsent_output_bound() bytes its peer
    // has not taken, waits until half of them are out and calls resume_reading then.
    void continue_reading();
    // Reading goes on after a pause for output; a sink that kept input back processes it first.
    virtual void resume_reading();
    // True while the sink keeps its input back: a hold below, or a reason of a subclass's own (which
    // then resumes reading itself). No read is made meanwhile.
    virtual bool reading_held() const { return m_read_holds > 0; }
    bool output_backed_up() const;
    // Stops reading until the matching release: a request whose answer waits on work elsewhere (a
    // password check) holds its connection, so that one peer cannot have any number of them waiting.
    // The last release reads on at once (input kept back first; a read under way goes on); call it
    // from the run loop, never from inside process.
    void hold_reading();
    void release_reading();

    // The unsent output above which a sink stops reading: a peer that sends requests and reads no
    // answers cannot make the process hold more than this (plus one answer) for it.
    static constexpr std::uint64_t max_unsent_output = 256 * 1024;
    // This sink's bound of unsent output; max_unsent_output unless a subclass holds less.
    virtual std::uint64_t unsent_output_bound() const { return max_unsent_output; }
    // Connects a new TCP socket to the URI (choosing proxy and other adapters from its scheme) and, on
    // success, runs on it. The completion gets the connect status; on failure the socket is closed.
    void connect(const smart_ref<rivlet::uri>& target, connect_completion completion);

    const smart_ref<source>& connection() const { return m_source; }

protected:
    // True while reading is held; the last release then reads on.
    bool stopped_by_hold() const;

private:
    void received(status result, const unsigned char* data, unsigned long long length);

    std::vector<std::pair<cookie*, close_handler>> m_close_handlers;
    std::shared_ptr<cookie> m_observer_cookie;
    smart_ref<source> m_source;
    int m_read_holds = 0;
    bool m_receiving = false;
};

} // namespace rivlet
