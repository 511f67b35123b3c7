// The DNS server's TCP side: the listeners' accept loop, the table of connections with its bounds,
// the sweep of idle connections, and the framing of queries and replies on each connection.
#include "dns.h"
#include "dns_internal.h"

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dns {

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

// The pause before accepting again after a failed accept.
constexpr std::uint32_t accept_retry_ms = 100;

struct tcp_table {
    std::vector<smart_ref<rivlet::ip::tcp::acceptor>> listeners;
    std::vector<smart_ref<connection>> connections;
    std::size_t count = 0;
    std::size_t max_tcp = max_tcp_connections;
    std::size_t max_tcp_per_peer = max_tcp_connections_per_peer;
    std::uint32_t idle_timeout_ms = tcp_idle_timeout_ms;
    bool sweep_scheduled = false;
};

tcp_table& table() {
    // Lives for the process: handlers may still run while static objects are destroyed.
    static tcp_table* t = new tcp_table;
    return *t;
}

void forget(connection* gone) {
    std::vector<smart_ref<connection>>& list = table().connections;
    const auto found = std::find_if(list.begin(), list.end(),
                                    [gone](const smart_ref<connection>& c) { return c.get() == gone; });
    if (found == list.end())
        return;
    // Keep it alive until the erase is done: it may hold the last reference to itself.
    const smart_ref<connection> held = *found;
    list.erase(found);
}

void schedule_sweep();

void sweep_idle_connections() {
    tcp_table& s = table();
    s.sweep_scheduled = false;
    const std::int64_t now = rivlet::runloop::clock();
    std::vector<smart_ref<connection>> idle;
    for (const smart_ref<connection>& c : s.connections)
        if (c->last_activity != 0 && now - c->last_activity >= static_cast<std::int64_t>(s.idle_timeout_ms))
            idle.push_back(c);
    for (const smart_ref<connection>& c : idle) {
        RV_LOG(rivlet::log::debug, "closing idle dns/tcp connection");
        c->close();
    }
    if (s.count > 0)
        schedule_sweep();
}

void schedule_sweep() {
    tcp_table& s = table();
    if (s.sweep_scheduled)
        return;
    s.sweep_scheduled = true;
    const std::uint32_t interval = std::max<std::uint32_t>(s.idle_timeout_ms / 4, 10);
    rivlet::runloop::instance()->dispatch_after(interval, [](void*) { sweep_idle_connections(); });
}

bool is_current(const rivlet::ip::tcp::acceptor* listener) {
    for (const auto& current : table().listeners)
        if (current.get() == listener)
            return true;
    return false;
}

// The TCP connection to close for a new one: of those that match, the one idle longest, preferring
// one with nothing under way; null when none matches.
smart_ref<connection> longest_idle(const std::function<bool(const connection&)>& matches) {
    smart_ref<connection> chosen;
    for (const smart_ref<connection>& c : table().connections) {
        if (c->last_activity == 0 || c->is_closed() || !matches(*c))
            continue;
        if (!chosen || (chosen->is_busy() && !c->is_busy()) ||
            (chosen->is_busy() == c->is_busy() && c->last_activity < chosen->last_activity))
            chosen = c;
    }
    return chosen;
}

void take_connection(const smart_ref<rivlet::socket>& accepted) {
    tcp_table& s = table();
    const std::string key = rivlet::ip::peer_key(accepted->peer());
    // A peer past its share loses its own oldest; past the cap, whoever has been idle longest
    // goes: a full table never turns away a new peer.
    std::size_t held_by_peer = 0;
    for (const smart_ref<connection>& c : s.connections)
        if (c->last_activity != 0 && !c->is_closed() && c->peer_key == key)
            ++held_by_peer;
    if (held_by_peer >= s.max_tcp_per_peer) {
        if (const smart_ref<connection> oldest =
                longest_idle([&key](const connection& c) { return c.peer_key == key; })) {
            RV_LOG_LIMITED(rivlet::log::info,
                           "more than %d dns/tcp connections of one peer...closing its oldest",
                           static_cast<int>(s.max_tcp_per_peer));
            oldest->close();
        }
    } else if (s.count >= s.max_tcp) {
        if (const smart_ref<connection> oldest = longest_idle([](const connection&) { return true; })) {
            RV_LOG_LIMITED(rivlet::log::info,
                           "more than %d dns/tcp connections...closing the one idle longest",
                           static_cast<int>(s.max_tcp));
            oldest->close();
        }
    }
    if (s.count >= s.max_tcp) {
        RV_LOG_LIMITED(rivlet::log::warning, "too many dns/tcp connections (%d)...closing the new one",
                       static_cast<int>(s.count));
        accepted->close(false);
        return;
    }
    if (rivlet::get_log_level() >= rivlet::log::debug) {
        const smart_ref<rivlet::endpoint> peer = accepted->peer();
        RV_LOG(rivlet::log::debug, "accepted dns/tcp connection from %s",
               peer ? peer->to_string().c_str() : "");
    }
    const smart_ref<connection> made = make_ref<connection>();
    made->peer_key = key;
    s.connections.push_back(made);
    connection* raw = made.get();
    accepted->add_observer(nullptr, [raw] { forget(raw); });
    made->start_tcp_recv(accepted);
}

void accept_next(const smart_ref<rivlet::ip::tcp::acceptor>& listener) {
    listener->accept(0, [listener](rivlet::status status, smart_ref<rivlet::socket> accepted,
                                   const unsigned char*, unsigned long long) {
        if (!is_current(listener.get()) || !listener->is_open()) {
            if (accepted)
                accepted->close(false);
            return;
        }
        if (status == 0 && accepted) {
            take_connection(accepted);
            accept_next(listener);
            return;
        }
        RV_LOG_LIMITED(rivlet::log::error, "accept failed: %d", static_cast<int>(status));
        rivlet::runloop::instance()->dispatch_after(accept_retry_ms, [listener](void*) {
            if (is_current(listener.get()) && listener->is_open())
                accept_next(listener);
        });
    });
}
} // namespace

namespace internal {

void tcp_serve(const smart_ref<rivlet::ip::tcp::acceptor>& listener) {
    table().listeners.push_back(listener);
    accept_next(listener);
}

void tcp_stop_listening() {
    std::vector<smart_ref<rivlet::ip::tcp::acceptor>> listeners = std::move(table().listeners);
    table().listeners.clear();
    for (const auto& listener : listeners)
        listener->close();
}

void tcp_close_connections() {
    std::vector<smart_ref<connection>> dropped = std::move(table().connections);
    table().connections.clear();
    for (const smart_ref<connection>& c : dropped)
        c->close();
}

} // namespace internal

namespace server {

void set_tcp_bounds(std::size_t max_connections, std::uint32_t idle_timeout_ms,
                    std::size_t max_connections_per_peer) {
    table().max_tcp = max_connections;
    table().idle_timeout_ms = idle_timeout_ms;
    table().max_tcp_per_peer = max_connections_per_peer;
}

std::size_t tcp_connection_count() {
    return table().count;
}

} // namespace server

// connection, over TCP

void connection::leave_tcp_table() {
    --table().count;
}

void connection::start_tcp_recv(const smart_ref<rivlet::source>& stream) {
    stream_ = stream;
    ++table().count;
    last_activity = rivlet::runloop::clock();
    schedule_sweep();
    read_tcp();
}

bool connection::is_busy() const {
    return !tcp_input_.empty() || (stream_ && stream_->unsent_bytes() != 0);
}

void connection::read_tcp() {
    if (closed_ || reading_ || !stream_)
        return;
    if (stream_->unsent_bytes() > max_tcp_unsent_output) {
        // The client reads no replies: its further queries wait in the socket until they drain.
        const smart_ref<connection> self(this);
        stream_->when_drained(max_tcp_unsent_output / 2, [self] { self->answer_queued(); });
        return;
    }
    reading_ = true;
    const smart_ref<connection> self(this);
    stream_->recv([self](rivlet::status status, const unsigned char* data, unsigned long long length) {
        self->reading_ = false;
        self->tcp_received(status, data, length);
    });
}

void connection::tcp_received(rivlet::status status, const unsigned char* data, unsigned long long length) {
    if (closed_)
        return;
    if (status != 0 || length == 0) {
        if (status == -2 || (status == 0 && length == 0)) {
            RV_LOG(rivlet::log::debug, "connection closed");
        } else {
            RV_LOG_LIMITED(rivlet::log::error, "read returned %d", static_cast<int>(status));
        }
        if (!tcp_input_.empty())
            RV_LOG_LIMITED(rivlet::log::error, "unable to read message length");
        close();
        return;
    }
    last_activity = rivlet::runloop::clock();
    tcp_input_.insert(tcp_input_.end(), data, data + length);
    answer_queued();
}

void connection::answer_queued() {
    if (closed_)
        return;
    const smart_ref<connection> self(this);
    std::size_t at = 0;
    // Every whole message in order while the replies are taken; a partial one (its prefix
    // included) waits for more bytes.
    while (!closed_ && tcp_input_.size() - at >= 2 && stream_->unsent_bytes() <= max_tcp_unsent_output) {
        const std::uint16_t size = static_cast<std::uint16_t>(tcp_input_[at] << 8 | tcp_input_[at + 1]);
        if (size == 0) {
            RV_LOG_LIMITED(rivlet::log::error, "tcp message length is zero");
            close();
            return;
        }
        if (tcp_input_.size() - at - 2 < size)
            break;
        RV_LOG(rivlet::log::debug, "received dns/tcp message of %d bytes", static_cast<int>(size));
        answer_tcp(tcp_input_.data() + at + 2, size);
        at += 2 + static_cast<std::size_t>(size);
    }
    if (closed_)
        return;
    tcp_input_.erase(tcp_input_.begin(), tcp_input_.begin() + static_cast<std::ptrdiff_t>(at));
    read_tcp();
}

void connection::answer_tcp(const std::uint8_t* query, std::uint16_t size) {
    if (!tcp_message_ || tcp_message_->reference_count() != 1)
        tcp_message_ = make_ref<message>();
    else
        tcp_message_->reset();
    const smart_ref<message> m = tcp_message_;
    m->bytes.assign(query, query + size);
    m->length = size;
    m->received = size;
    if (process(m, true) != 0) {
        RV_LOG_LIMITED(rivlet::log::error, "process() failed");
        close();
        return;
    }
    if (closed_)
        return;
    const std::size_t wire = m->reply_wire.size();
    framed_.resize(2 + wire);
    framed_[0] = static_cast<std::uint8_t>(wire >> 8);
    framed_[1] = static_cast<std::uint8_t>(wire & 0xFF);
    std::memcpy(framed_.data() + 2, m->reply_wire.data(), wire);
    // The stream copies what it sends, so one framing buffer serves every reply.
    stream_->send(framed_.data(), framed_.size(), [](rivlet::status result) {
        if (result != 0)
            RV_LOG_LIMITED(rivlet::log::error, "send failed: %d", static_cast<int>(result));
    });
}

} // namespace dns
