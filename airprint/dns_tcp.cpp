// The DNS server's TCP side: the listeners' accept loop, the table of connections shared by peers and
// by the neighbourhoods of a link (when either is full, the peer holding most gives way, or with every
// peer within its share the connection idle longest), the sweep of idle connections, and the framing of
// queries and replies on each connection.
#include "dns.h"
#include "dns_internal.h"

#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace dns {

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

// The pause before accepting again after a failed accept.
constexpr std::uint32_t accept_retry_ms = 100;

// The neighbours of one link's /64, each counted by its own address, hold at most this part of the
// table together, so that a device taking many addresses of its link leaves the rest to others.
constexpr std::size_t neighbourhood_part_of_table = 2;

// The connections of one neighbourhood's peers: what each holds, and the connections in the order they
// last received.
struct neighbourhood {
    explicit neighbourhood(std::size_t bound) : held(bound) {}
    rivlet::peers::holdings held;
    std::list<connection*> by_activity;
};

// A connection's place among its neighbourhood's.
struct neighbourhood_place {
    std::string name;
    neighbourhood* around = nullptr;
    std::list<connection*>::iterator where;
};

// The listeners and the connections they took. A connection is counted under its peer's key, and under
// its neighbourhood's when it has one; the lists keep the connections in the order they last received,
// so that the sweep meets the idle ones first, the one idle longest is the first of its list, and a
// peer's oldest is found among its own, never in a walk over everyone's.
struct tcp_table {
    std::vector<smart_ref<rivlet::ip::tcp::acceptor>> listeners;
    rivlet::peers::holdings held{max_tcp_connections};
    // Every connection; the table's reference keeps each alive until it closes.
    std::list<smart_ref<connection>> by_activity;
    // Each peer's connections; a peer holding none has no entry.
    std::unordered_map<std::string, std::list<connection*>> by_peer;
    // Each neighbourhood holding some; the places of their connections (their entries stay put).
    std::unordered_map<std::string, neighbourhood> neighbourhoods;
    std::unordered_map<const connection*, neighbourhood_place> in_neighbourhood;
    std::uint32_t idle_timeout_ms = tcp_idle_timeout_ms;
    bool sweep_scheduled = false;
};

tcp_table& table() {
    // Lives for the process: handlers may still run while static objects are destroyed.
    static tcp_table* t = new tcp_table;
    return *t;
}

void schedule_sweep();

void sweep_idle_connections() {
    tcp_table& t = table();
    t.sweep_scheduled = false;
    const std::int64_t now = rivlet::runloop::clock();
    while (!t.by_activity.empty()) {
        const smart_ref<connection> oldest = t.by_activity.front();
        if (now - oldest->last_activity < static_cast<std::int64_t>(t.idle_timeout_ms))
            break;
        RV_LOG(rivlet::log::debug, "closing idle dns/tcp connection");
        oldest->close();
    }
    if (!t.by_activity.empty())
        schedule_sweep();
}

void schedule_sweep() {
    tcp_table& t = table();
    if (t.sweep_scheduled)
        return;
    t.sweep_scheduled = true;
    const std::uint32_t interval = std::max<std::uint32_t>(t.idle_timeout_ms / 4, 10);
    rivlet::runloop::instance()->dispatch_after(interval, [](void*) { sweep_idle_connections(); });
}

bool is_current(const rivlet::ip::tcp::acceptor* listener) {
    for (const auto& current : table().listeners)
        if (current.get() == listener)
            return true;
    return false;
}

// Of the peer's connections, the one to close for a new one: the one that received least recently
// of those with nothing under way, else the one that received least recently. The walk is over the
// peer's own connections only.
connection* oldest_of(const std::string& key) {
    const auto found = table().by_peer.find(key);
    if (found == table().by_peer.end() || found->second.empty())
        return nullptr;
    for (connection* c : found->second)
        if (!c->is_busy())
            return c;
    return found->second.front();
}

std::size_t neighbourhood_bound() {
    return std::max<std::size_t>(1, table().held.bound() / neighbourhood_part_of_table);
}

// Frees a place of held for a connection of key, idle_longest being the connection of held's bound that
// received least recently; false when the new one is refused. Past key's share, its own oldest gives
// way; within it, the peer holding most while it holds more, else the connection idle longest, which
// a server may close at any time: holders at their share cannot lock a newcomer out.
bool give_way_within(const rivlet::peers::holdings& held, connection* idle_longest, const std::string& key,
                     const char* bound) {
    using way = rivlet::peers::holdings::way;
    const way among = held.who_gives_way(key);
    if (among == way::room)
        return true;
    connection* closing = nullptr;
    if (among == way::other) {
        // The peer holding most may be any of several holding as much; its key is copied, since
        // the close forgets it once it holds nothing.
        closing = oldest_of(std::string(held.holding_most()));
        RV_LOG_LIMITED(rivlet::log::info,
                       "%d dns/tcp connections open %s...closing one of the peer holding most",
                       static_cast<int>(held.in_all()), bound);
    } else if (!held.within_share(key)) {
        closing = oldest_of(key);
        RV_LOG_LIMITED(rivlet::log::info,
                       "%d dns/tcp connections open %s...closing the oldest of a peer at its share",
                       static_cast<int>(held.in_all()), bound);
    } else {
        closing = idle_longest;
        RV_LOG_LIMITED(
            rivlet::log::info,
            "%d dns/tcp connections open %s, each peer within its share...closing the one idle longest",
            static_cast<int>(held.in_all()), bound);
    }
    if (closing == nullptr)
        return false;
    closing->close();
    return true;
}

// Makes room for a connection of the peer key: first within its neighbourhood, which frees a place in
// the table too; false when it is refused.
bool make_room(const std::string& key) {
    tcp_table& t = table();
    const std::string name = rivlet::peers::neighbourhood_of(key);
    if (!name.empty()) {
        const auto found = t.neighbourhoods.find(name);
        if (found != t.neighbourhoods.end()) {
            neighbourhood& around = found->second;
            around.held.set_bound(neighbourhood_bound());
            connection* idle_longest = around.by_activity.empty() ? nullptr : around.by_activity.front();
            if (!give_way_within(around.held, idle_longest, key, "in a neighbourhood"))
                return false;
        }
    }
    connection* idle_longest = t.by_activity.empty() ? nullptr : t.by_activity.front().get();
    return give_way_within(t.held, idle_longest, key, "in all");
}

void take_connection(const smart_ref<rivlet::socket>& accepted) {
    const std::string key = rivlet::ip::peer_key(accepted->peer());
    if (!make_room(key)) {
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
    // The stream may close on its own (a peer that stopped reading): the connection leaves the
    // table then. The table keeps it alive until it has.
    connection* raw = made.get();
    accepted->add_observer(nullptr, [raw] { raw->close(); });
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
    // Each close takes its connection out of the table.
    const std::vector<smart_ref<connection>> open(table().by_activity.begin(), table().by_activity.end());
    for (const smart_ref<connection>& c : open)
        c->close();
}

} // namespace internal

namespace server {

void set_tcp_bounds(std::size_t max_connections, std::uint32_t idle_timeout_ms) {
    table().held.set_bound(max_connections);
    table().idle_timeout_ms = idle_timeout_ms;
}

std::size_t tcp_connection_count() {
    return table().held.in_all();
}

} // namespace server

// connection, over TCP

void connection::enter_tcp_table() {
    tcp_table& t = table();
    t.held.take(peer_key);
    among_all_ = t.by_activity.insert(t.by_activity.end(), smart_ref<connection>(this));
    // The map's entries stay put while others come and go.
    peer_connections_ = &t.by_peer[peer_key];
    among_peer_ = peer_connections_->insert(peer_connections_->end(), this);
    std::string name = rivlet::peers::neighbourhood_of(peer_key);
    if (name.empty())
        return;
    neighbourhood& around = t.neighbourhoods.try_emplace(name, neighbourhood_bound()).first->second;
    around.held.take(peer_key);
    neighbourhood_place& place = t.in_neighbourhood[this];
    place.name = std::move(name);
    place.around = &around;
    place.where = around.by_activity.insert(around.by_activity.end(), this);
}

void connection::leave_tcp_table() {
    if (peer_connections_ == nullptr)
        return;
    tcp_table& t = table();
    t.held.give_back(peer_key);
    peer_connections_->erase(among_peer_);
    if (peer_connections_->empty())
        t.by_peer.erase(peer_key);
    peer_connections_ = nullptr;
    const auto placed = t.in_neighbourhood.find(this);
    if (placed != t.in_neighbourhood.end()) {
        neighbourhood& around = *placed->second.around;
        around.held.give_back(peer_key);
        around.by_activity.erase(placed->second.where);
        if (around.held.in_all() == 0)
            t.neighbourhoods.erase(placed->second.name);
        t.in_neighbourhood.erase(placed);
    }
    // The table's reference may be the last: the caller holds its own.
    t.by_activity.erase(among_all_);
}

void connection::move_to_back_of_tcp_table() {
    if (peer_connections_ == nullptr)
        return;
    tcp_table& t = table();
    t.by_activity.splice(t.by_activity.end(), t.by_activity, among_all_);
    peer_connections_->splice(peer_connections_->end(), *peer_connections_, among_peer_);
    const auto placed = t.in_neighbourhood.find(this);
    if (placed != t.in_neighbourhood.end()) {
        std::list<connection*>& order = placed->second.around->by_activity;
        order.splice(order.end(), order, placed->second.where);
    }
}

void connection::start_tcp_recv(const smart_ref<rivlet::source>& stream) {
    if (closed_ || stream_ || udp_socket_ >= 0)
        return;
    stream_ = stream;
    last_activity = rivlet::runloop::clock();
    enter_tcp_table();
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
    move_to_back_of_tcp_table();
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
