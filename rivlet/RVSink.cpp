// Sinks: the receive loop over a source, close handlers that run once, hand-over of the source to
// another sink, and the client-side connect.
#include "Rivlet/RVSink.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVSocket.h"

namespace rivlet {

sink::~sink() {
    RV_LOG(log::debug, "%s", "");
    // Cookies still held elsewhere must not reach back into this sink.
    for (auto& entry : m_close_handlers)
        if (entry.first != nullptr)
            entry.first->live = false;
    m_observer_cookie.reset();
    m_source = nullptr;
}

void sink::run(const smart_ref<source>& connection) {
    m_source = connection;
    // A read of a source given up before is no longer this sink's.
    m_receiving = false;
    // The observer does not keep the sink alive; releasing the cookie removes it.
    m_source->add_observer(&m_observer_cookie, [this] { fire_close_handlers(); });
    recv_next();
}

void sink::close() {
    m_observer_cookie.reset();
    m_source = nullptr;
    fire_close_handlers();
}

void sink::disconnect() {
    if (!m_source)
        return;
    const smart_ref<source> connection = m_source;
    connection->close(true);
}

void sink::on_close(std::shared_ptr<cookie>* registration, close_handler handler) {
    cookie* key = nullptr;
    if (registration != nullptr) {
        *registration = std::make_shared<cookie>([this](cookie* c) {
            if (c->live)
                remove_close_handler(c);
        });
        key = registration->get();
    }
    m_close_handlers.emplace_back(key, std::move(handler));
}

void sink::remove_close_handler(cookie* registration) {
    for (auto it = m_close_handlers.begin(); it != m_close_handlers.end(); ++it) {
        if (it->first == registration) {
            m_close_handlers.erase(it);
            return;
        }
    }
}

void sink::fire_close_handlers() {
    const smart_ref<sink> keep(this);
    // Taken whole, so that each handler runs once even when a handler ends the connection again.
    std::vector<std::pair<cookie*, close_handler>> handlers = std::move(m_close_handlers);
    m_close_handlers.clear();
    for (auto& entry : handlers)
        if (entry.first != nullptr)
            entry.first->live = false;
    for (auto& entry : handlers)
        entry.second();
}

void sink::send(const unsigned char* data, std::size_t length, source::send_completion completion) {
    if (!m_source) {
        completion(-1);
        return;
    }
    m_source->send(data, length, std::move(completion));
}

smart_ref<endpoint> sink::peer() const {
    return m_source ? m_source->peer() : nullptr;
}

void sink::recv_next() {
    if (!m_source || m_receiving)
        return;
    m_receiving = true;
    const smart_ref<sink> self(this);
    m_source->recv([self](status result, const unsigned char* data, unsigned long long length) {
        self->m_receiving = false;
        self->received(result, data, length);
    });
}

bool sink::output_backed_up() const {
    return m_source && m_source->unsent_bytes() > unsent_output_bound();
}

void sink::continue_reading() {
    if (!m_source || !m_source->is_open() || stopped_by_hold() || reading_held())
        return;
    if (!output_backed_up()) {
        recv_next();
        return;
    }
    RV_LOG(log::debug, "%llu bytes unsent...reading paused",
           static_cast<unsigned long long>(m_source->unsent_bytes()));
    // The source holds the callback until it runs or closes, and with it this sink.
    const smart_ref<sink> self(this);
    m_source->when_drained(unsent_output_bound() / 2, [self] { self->resume_reading(); });
}

void sink::resume_reading() {
    continue_reading();
}

void sink::hold_reading() {
    ++m_read_holds;
}

void sink::release_reading() {
    if (m_read_holds == 0 || --m_read_holds > 0)
        return;
    // Tried now whatever happened under the hold: the input kept back, or bytes the system took while
    // nothing was read, may be all there is, and no new byte would come to start the read.
    resume_reading();
}

bool sink::stopped_by_hold() const {
    return m_read_holds > 0;
}

void sink::received(status result, const unsigned char* data, unsigned long long length) {
    // A connection that was closed or handed over stops here.
    if (!m_source || !m_source->is_open())
        return;
    if (result == 0) {
        if (length == 0)
            return;
        if (!process(data, length)) {
            RV_LOG(log::debug, "process() returned an error...closing connection");
            disconnect();
            return;
        }
        continue_reading();
        return;
    }
    if (result == -2) {
        RV_LOG(log::debug, "connection closed");
    } else {
        RV_LOG(log::debug, "source::recv() returned an error (%d)...closing connection", result);
    }
    disconnect();
}

void sink::connect(const smart_ref<rivlet::uri>& target, connect_completion completion) {
    const smart_ref<source> socket = make_ref<ip::tcp::socket>();
    // The sink stays alive until the completion has run.
    const smart_ref<sink> self(this);
    socket->connect(target, [self, socket, completion = std::move(completion)](status result,
                                                                               const smart_ref<endpoint>&) {
        if (result == 0)
            self->run(socket);
        else
            socket->close(false); // never handed to anyone: free its handle and chain now
        completion(result);
    });
}

} // namespace rivlet
