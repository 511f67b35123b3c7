// Peers and what they hold: the key and neighbourhood of an address, the holdings of a shared bound and
// who gives way when it is full, the connections every listener counts, and the costs of work that
// order the turns.
#include "Rivlet/RVPeers.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

namespace rivlet::peers {

// Keys.

namespace {

// Compares the whole bytes of the prefix, then the top bits of the next byte. For length 10, one
// byte is compared and then byte 1 under mask 0xc0.
bool inside(const std::uint8_t* bytes, const ip::link_prefix& prefix) {
    const unsigned whole = prefix.length / 8;
    if (std::memcmp(bytes, prefix.bytes.data(), whole) != 0)
        return false;
    const unsigned rest = prefix.length % 8;
    if (rest == 0)
        return true;
    // 0xff << (8 - rest) is an int; the cast keeps its low 8 bits. For rest 2, 0x3fc0 becomes
    // 0xc0.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return ((bytes[whole] ^ prefix.bytes[whole]) & mask) == 0;
}

// fe80::/10: a link-local address never leaves its link.
bool link_local(const std::uint8_t* bytes) {
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool on_a_link(const std::uint8_t* bytes, const ip::link_prefixes& links) {
    if (link_local(bytes))
        return true;
    // A prefix of length 0 would be the whole Internet; one of 128 holds this machine's address alone.
    for (const ip::link_prefix& prefix : links)
        if (prefix.length > 0 && prefix.length < 128 && inside(bytes, prefix))
            return true;
    return false;
}

// Scope 0 adds nothing; any other scope adds "%" and its number.
std::string scope_text(std::uint32_t scope) {
    return scope == 0 ? std::string() : "%" + std::to_string(scope);
}

// Keeps the first 8 bytes and zeroes the rest. For example, 2001:db8:1:2:3:4:5:6 gives
// "2001:db8:1:2::/64".
std::string slash_64(const std::uint8_t* bytes, std::uint32_t scope) {
    char text[INET6_ADDRSTRLEN];
    std::uint8_t prefix[16] = {};
    std::memcpy(prefix, bytes, 8);
    if (::inet_ntop(AF_INET6, prefix, text, sizeof text) == nullptr)
        return std::string();
    return std::string(text) + scope_text(scope) + "/64";
}

// IPv4 and v4-mapped addresses key as dotted text. IPv6 addresses off every link key as their /64
// without scope. On-link ones key as the full address, plus a scope when link-local. Any other
// family gives an empty key.
std::string key_from(int family, const std::uint8_t* bytes, std::uint32_t scope,
                     const ip::link_prefixes* links) {
    // The 12 bytes of ::ffff:0:0/96. Skipping them leaves the 4 IPv4 bytes.
    static const std::uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET6 && std::memcmp(bytes, v4_mapped, sizeof v4_mapped) == 0) {
        bytes += sizeof v4_mapped;
        family = AF_INET;
    }
    if (family == AF_INET)
        return ::inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr ? text : std::string();
    if (family != AF_INET6)
        return std::string();
    std::shared_ptr<const ip::link_prefixes> own;
    // own keeps the machine's prefixes alive until this call returns.
    if (links == nullptr) {
        own = ip::this_machines_link_prefixes();
        links = own.get();
    }
    if (!on_a_link(bytes, *links))
        return slash_64(bytes, 0);
    if (::inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr)
        return std::string();
    // Only a link-local address needs its link to tell it apart: a prefix of a link is that link's.
    return std::string(text) + (link_local(bytes) ? scope_text(scope) : std::string());
}

std::string key_of_sockaddr(const sockaddr* remote, const ip::link_prefixes* links) {
    if (remote == nullptr)
        return std::string();
    if (remote->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(remote);
        return key_from(AF_INET, reinterpret_cast<const std::uint8_t*>(&v4->sin_addr), 0, links);
    }
    if (remote->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(remote);
        return key_from(AF_INET6, v6->sin6_addr.s6_addr, v6->sin6_scope_id, links);
    }
    return std::string();
}

int family_of(const ip::address& remote) {
    if (remote.family == ip::address::v4)
        return AF_INET;
    return remote.family == ip::address::v6 ? AF_INET6 : AF_UNSPEC;
}

} // namespace

std::string key_of(const sockaddr* remote) {
    return key_of_sockaddr(remote, nullptr);
}

std::string key_of(const sockaddr* remote, const ip::link_prefixes& links) {
    return key_of_sockaddr(remote, &links);
}

// An ip::address carries no scope, so a link-local address keys without "%".
std::string key_of(const ip::address& remote) {
    return key_from(family_of(remote), remote.bytes.data(), 0, nullptr);
}

std::string key_of(const ip::address& remote, const ip::link_prefixes& links) {
    return key_from(family_of(remote), remote.bytes.data(), 0, &links);
}

std::string neighbourhood_of(const std::string& key) {
    // A full IPv6 address, with or without its scope, is the only key without a "/" that holds a ":".
    if (key.find(':') == std::string::npos || key.find('/') != std::string::npos)
        return std::string();
    const std::size_t percent = key.find('%');
    std::uint32_t scope = 0;
    if (percent != std::string::npos) {
        const std::string digits = key.substr(percent + 1);
        // At most 10 digits, all decimal, so stoull neither throws nor overflows. The range test
        // then rejects 0 and anything above 32 bits.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::string();
        const unsigned long long value = std::stoull(digits);
        if (value == 0 || value > UINT32_MAX)
            return std::string();
        scope = static_cast<std::uint32_t>(value);
    }
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET6, key.substr(0, percent).c_str(), bytes) != 1)
        return std::string();
    // A scope is accepted only on a link-local address, matching how key_from writes keys.
    if (scope != 0 && !link_local(bytes))
        return std::string();
    // "fe80::1%3" gives "fe80::%3/64", and "2001:db8::5" gives "2001:db8::/64".
    return slash_64(bytes, scope);
}

bool is_own_machine(const sockaddr* remote) {
    if (remote == nullptr)
        return false;
    if (remote->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(remote)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (remote->sa_family != AF_INET6)
        return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(remote)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return true;
    static const unsigned char mapped_loopback[4] = {127, 0, 0, 1};
    return IN6_IS_ADDR_V4MAPPED(&address) && std::memcmp(address.s6_addr + 12, mapped_loopback, 4) == 0;
}

// Holdings.

namespace {

// The empty key handed out by reference when nothing is held. Its static storage keeps the
// reference valid.
const std::string no_key;

} // namespace

std::size_t holdings::of(const std::string& key) const {
    const auto found = m_held.find(key);
    return found == m_held.end() ? 0 : found->second;
}

// The bound split evenly among holders, counting key as one more when it holds nothing yet, and
// never below 1. Bound 10 with three holders gives a newcomer 10 / 4 = 2.
std::size_t holdings::share_of(const std::string& key) const {
    const std::size_t among = m_held.size() + (m_held.count(key) == 0 ? 1 : 0);
    return std::max<std::size_t>(1, m_bound / among);
}

// m_by_amount is ordered by amount, so its last entry is the largest. The key returned lives in
// m_held.
const std::string& holdings::holding_most() const {
    return m_by_amount.empty() ? no_key : *m_by_amount.rbegin()->second;
}

std::size_t holdings::most() const {
    return m_by_amount.empty() ? 0 : m_by_amount.rbegin()->first;
}

// With bound 10 full, A holding 6 and B holding 4, B asking 1 has after 5 within share 5, and A
// holds 6 > 5, so A gives way. A asking 1 has after 7 > 5, so A, the asker, gives way.
holdings::way holdings::who_gives_way(const std::string& key, std::size_t amount) const {
    if (m_in_all + amount <= m_bound)
        return way::room;
    const std::size_t after = of(key) + amount;
    if (after > share_of(key))
        return way::asker;
    // The other gives way only while it holds more than key will: two keys never take turns freeing
    // each other's.
    return most() > after ? way::other : way::asker;
}

// An ask within m_ordinary needs only room in the bound. A larger ask must also fit under the
// bound less m_kept.
bool holdings::may_take(const std::string& key, std::size_t amount) const {
    if (m_in_all + amount > m_bound)
        return false;
    const std::size_t held = of(key);
    if (held + amount <= m_ordinary)
        return true;
    // Larger holdings shrink to leave the kept part and a newcomer's share free; a newcomer's large ask
    // is held to the same share, or the first few to come would fill the rest between them.
    const std::size_t rest = m_bound - std::min(m_kept, m_bound);
    if (m_in_all + amount > rest)
        return false;
    // Holders are counted with key included, plus one for a newcomer. With rest 80 and three
    // holders including key, key may reach 80 / 4 = 20.
    const std::size_t holding = m_held.size() + (held == 0 ? 1 : 0);
    return held + amount <= std::max<std::size_t>(1, rest / (holding + 1));
}

// A zero amount is ignored, so m_by_amount never holds an amount of 0.
void holdings::take(const std::string& key, std::size_t amount) {
    if (amount == 0)
        return;
    const auto emplaced = m_held.try_emplace(key, 0);
    const auto at = emplaced.first;
    const bool made = emplaced.second;
    const std::size_t before = at->second;
    at->second += amount;
    m_in_all += amount;
    // m_by_amount keeps a pointer to the key inside m_held, which stays valid while the entry
    // lives. A new entry has no old position to erase.
    reorder(&at->first, made ? 0 : before, at->second);
}

// Gives back at most what the key holds. An unknown key or a zero amount changes nothing.
void holdings::give_back(const std::string& key, std::size_t amount) {
    const auto found = m_held.find(key);
    if (found == m_held.end() || amount == 0)
        return;
    const std::size_t before = found->second;
    const std::size_t given = std::min(amount, before);
    m_in_all -= given;
    found->second -= given;
    // This runs before the erase, so m_by_amount drops its pointer before the key it points to
    // goes away.
    reorder(&found->first, before, found->second);
    if (found->second == 0)
        m_held.erase(found);
}

void holdings::reorder(const std::string* key, std::size_t before, std::size_t after) {
    if (before != 0)
        m_by_amount.erase({before, key});
    if (after != 0)
        m_by_amount.insert({after, key});
}

// Connections.

namespace {

// Three quarters of the soft open-file limit, capped at max_connections_in_all. The cap alone
// applies when the limit is unknown or unlimited. Dividing first avoids overflow: 1024 gives 768.
std::size_t bound_in_all_by_open_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(max_connections_in_all);
    const rlim_t share = limit.rlim_cur / 4 * 3;
    return share < static_cast<rlim_t>(max_connections_in_all)
               ? static_cast<std::size_t>(share)
               : static_cast<std::size_t>(max_connections_in_all);
}

} // namespace

// Empty while the place is not counted.
const std::string& connection_place::key() const {
    return m_peer != nullptr ? *m_peer->key : no_key;
}

// An uncounted place only records the flag. A counted one has connections move it between lists.
void connection_place::set_idle(bool idle) {
    if (m_idle == idle)
        return;
    if (m_counts == nullptr) {
        m_idle = idle;
        return;
    }
    m_counts->set_idle(*this, idle);
}

void connection_place::leave() {
    if (m_counts != nullptr)
        m_counts->leave(*this);
}

// Detaches every place still counted, so a later leave or set_idle on it does not reach these
// counts.
connections::~connections() {
    for (auto& entry : m_peers)
        for (std::list<connection_place*>* places : {&entry.second.idle, &entry.second.busy})
            for (connection_place* place : *places) {
                place->m_counts = nullptr;
                place->m_peer = nullptr;
                place->m_idle_around = nullptr;
            }
}

// Allocated once and never deleted, so its destructor does not run at exit.
connections& connections::shared() {
    static connections* const counts = new connections;
    return *counts;
}

std::size_t connections::in_all_bound() const {
    return m_bounds.in_all > 0 ? static_cast<std::size_t>(m_bounds.in_all) : bound_in_all_by_open_files();
}

int connections::open_of(const std::string& key) const {
    const auto found = m_peers.find(key);
    return found == m_peers.end() ? 0 : found->second.open;
}

int connections::open_in_neighbourhood(const std::string& name) const {
    const auto found = m_neighbourhoods.find(name);
    return found == m_neighbourhoods.end() ? 0 : static_cast<int>(found->second.held.in_all());
}

connections::admission connections::admit(connection_place& place, const sockaddr* remote) {
    const std::string key = key_of(remote);
    return admit(place, key, neighbourhood_of(key), is_own_machine(remote));
}

// The checks run in order: the peer, its neighbourhood, then all connections. Room is made only
// after every check passes, so a refusal closes nothing. Peers on this machine use the
// own_programs bound and skip the bound on all.
connections::admission connections::admit(connection_place& place, const std::string& key,
                                          const std::string& name, bool own) {
    admission result;
    const auto emplaced = m_peers.try_emplace(key);
    const auto at = emplaced.first;
    const bool made = emplaced.second;
    counted_peer& record = at->second;
    if (made) {
        record.key = &at->first;
        record.neighbourhood = name;
        record.own = own;
    }
    // A refused newcomer leaves no record behind. first_refusal is true when the refusing flag was
    // not yet set, and always for the bound on all, which has no flag.
    const auto refuse = [&](verdict outcome, int open, bool* refusing) {
        result.outcome = outcome;
        result.open = open;
        result.first_refusal = refusing == nullptr || !*refusing;
        if (refusing != nullptr)
            *refusing = true;
        if (made)
            m_peers.erase(at);
        return result;
    };
    const int bound = own ? m_bounds.own_programs : m_bounds.per_peer;
    if (record.open >= bound)
        return refuse(verdict::peer_full, record.open, &record.refusing);

    // A neighbourhood's holdings are made on first use with the per_neighbourhood bound.
    const auto around_of = [this, &name]() -> neighbourhood& {
        return m_neighbourhoods.try_emplace(name, static_cast<std::size_t>(m_bounds.per_neighbourhood))
            .first->second;
    };
    room among = room::free;
    if (!name.empty()) {
        neighbourhood& around = around_of();
        among = room_in(around.held, around.idle, key, record);
        if (among == room::none)
            return refuse(verdict::neighbourhood_full, static_cast<int>(around.held.in_all()),
                          &around.refusing);
    }
    if (!own) {
        // Recomputed on each admission, so a changed configured bound or open-file limit applies
        // to the next one.
        m_in_all.set_bound(in_all_bound());
        if (room_in(m_in_all, m_idle_in_all, key, record) == room::none) {
            refuse(verdict::all_full, static_cast<int>(m_in_all.in_all()), nullptr);
            // A neighbourhood that around_of made only for this check holds nothing, so it is
            // removed.
            const auto around = name.empty() ? m_neighbourhoods.end() : m_neighbourhoods.find(name);
            if (around != m_neighbourhoods.end() && around->second.held.in_all() == 0)
                m_neighbourhoods.erase(around);
            return result;
        }
    }
    // First within the neighbourhood, which frees a place in all too.
    if (among != room::free) {
        neighbourhood& around = around_of();
        make_room(among, around.held, around.idle);
    }
    // Asked again, since closing a connection in the neighbourhood may already have freed a place
    // here.
    if (!own)
        make_room(room_in(m_in_all, m_idle_in_all, key, record), m_in_all, m_idle_in_all);

    // A new place starts idle at the back of each list it joins. The stored iterators let leave
    // and set_idle remove it without a search.
    ++record.open;
    place.m_counts = this;
    place.m_peer = &record;
    place.m_idle = true;
    place.m_idle_around = nullptr;
    record.idle.push_back(&place);
    place.m_where = std::prev(record.idle.end());
    if (!name.empty()) {
        neighbourhood& around = around_of();
        around.held.take(key);
        place.m_idle_around = &around.idle;
        around.idle.push_back(&place);
        place.m_where_around = std::prev(around.idle.end());
    }
    if (!own) {
        m_in_all.take(key);
        m_idle_in_all.push_back(&place);
        place.m_where_in_all = std::prev(m_idle_in_all.end());
    }
    return result;
}

connections::room connections::room_in(const holdings& held, const std::list<connection_place*>& idle,
                                       const std::string& key, const counted_peer& asker) const {
    switch (held.who_gives_way(key)) {
    case holdings::way::room:
        return room::free;
    case holdings::way::other:
        return room::holding_most;
    case holdings::way::asker:
        break;
    }
    // Every holder holds as much as the asker would: an idle connection, which waits for its peer and
    // may be closed at any time, makes room, unless it is the asker's own.
    if (!held.within_share(key) || idle.empty() || idle.front()->m_peer == &asker)
        return room::none;
    return room::idle_longest;
}

// Closing runs the closed place's give-way callback.
void connections::make_room(room way, const holdings& held, const std::list<connection_place*>& idle) {
    if (way == room::holding_most) {
        give_way(held.holding_most());
    } else if (way == room::idle_longest && !idle.empty()) {
        RV_LOG_LIMITED(log::info,
                       "closing the connection idle longest of %s: a bound it shares is full, each peer "
                       "within its share",
                       idle.front()->key().c_str());
        close(*idle.front());
    }
}

void connections::set_idle(connection_place& place, bool idle) {
    place.m_idle = idle;
    counted_peer& record = *place.m_peer;
    std::list<connection_place*>& from = idle ? record.busy : record.idle;
    std::list<connection_place*>& to = idle ? record.idle : record.busy;
    // splice moves the node itself, so m_where stays valid. Appending at the end keeps the front
    // of each idle list as the one idle longest.
    to.splice(to.end(), from, place.m_where);
    if (idle) {
        if (place.m_idle_around != nullptr) {
            place.m_idle_around->push_back(&place);
            place.m_where_around = std::prev(place.m_idle_around->end());
        }
        if (!record.own) {
            m_idle_in_all.push_back(&place);
            place.m_where_in_all = std::prev(m_idle_in_all.end());
        }
    } else {
        if (place.m_idle_around != nullptr)
            place.m_idle_around->erase(place.m_where_around);
        if (!record.own)
            m_idle_in_all.erase(place.m_where_in_all);
    }
}

// Removes the place from its lists and gives back one connection everywhere it was counted. An
// emptied neighbourhood and a peer with no connections left are erased.
void connections::leave(connection_place& place) {
    counted_peer& record = *place.m_peer;
    (place.m_idle ? record.idle : record.busy).erase(place.m_where);
    if (place.m_idle) {
        if (place.m_idle_around != nullptr)
            place.m_idle_around->erase(place.m_where_around);
        if (!record.own)
            m_idle_in_all.erase(place.m_where_in_all);
    }
    place.m_idle_around = nullptr;
    place.m_counts = nullptr;
    place.m_peer = nullptr;
    --record.open;
    const std::string& key = *record.key;
    if (!record.neighbourhood.empty()) {
        const auto around = m_neighbourhoods.find(record.neighbourhood);
        if (around != m_neighbourhoods.end()) {
            around->second.held.give_back(key);
            if (around->second.held.in_all() == 0)
                m_neighbourhoods.erase(around);
        }
    }
    if (!record.own)
        m_in_all.give_back(key);
    if (record.open <= 0)
        m_peers.erase(m_peers.find(key));
}

void connections::give_way(const std::string& holding_most) {
    // A copy: the key given is the holdings' own, which the leave may end.
    const std::string holder = holding_most;
    const auto found = m_peers.find(holder);
    if (found == m_peers.end() || found->second.open <= 0)
        return;
    counted_peer& record = found->second;
    // open > 0 guarantees a place in one of the lists. An idle one is closed before a busy one.
    connection_place* place = !record.idle.empty() ? record.idle.front() : record.busy.front();
    RV_LOG_LIMITED(log::info, "closing a connection of %s: a bound it shares is full, and it holds most",
                   holder.c_str());
    close(*place);
}

void connections::close(connection_place& place) {
    // Taken out before leave, so the callback runs once, after the place is detached, and may free
    // or reuse it.
    const std::function<void()> give_way = std::move(place.m_give_way);
    place.m_give_way = nullptr;
    leave(place);
    ++m_given_way;
    if (give_way)
        give_way();
}

// Turns.

namespace {

std::int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// m_alive is shared with deferred calls, which find it null once this object is gone.
turns::turns(clock_function clock)
    : m_clock(clock ? std::move(clock) : clock_function(steady_us)), m_alive(std::make_shared<turns*>(this)) {
}

// Detaches every waiter still in line, so its own leave does not touch this object.
turns::~turns() {
    *m_alive = nullptr;
    for (auto& entry : m_peers)
        for (turn_waiter* waiter : entry.second.line)
            waiter->m_peer = nullptr;
}

turns& turns::shared() {
    static turns* const order = [] {
        auto* made = new turns;
        // give_turns stops early once the run loop reports waiting input.
        made->set_input_waiting([] { return runloop::instance()->input_waiting(); });
        return made;
    }();
    return *order;
}

double turns::seconds() const {
    return static_cast<double>(m_clock()) / 1e6;
}

turns::peer& turns::peer_of(const std::string& key) {
    const auto emplaced = m_peers.try_emplace(key);
    if (emplaced.second)
        emplaced.first->second.key = &emplaced.first->first;
    return emplaced.first->second;
}

// A cost is 2^(fades_at - now) microseconds, halving each second. Charging 1024 at t=0 sets
// fades_at to 10, giving cost 128 at t=3. Another 1024 at t=3 makes 1152, and fades_at becomes
// about 13.17.
void turns::charge(const std::string& key, std::int64_t microseconds) {
    const double now = seconds();
    peer& charged = peer_of(key);
    double lately = static_cast<double>(std::max<std::int64_t>(microseconds, 0));
    if (charged.charged) {
        lately += std::exp2(charged.fades_at - now);
        m_forget.erase({charged.fades_at, &charged});
    }
    charged.charged = true;
    // Taking at least 1 keeps fades_at at or after now.
    charged.fades_at = now + std::log2(std::max(lately, 1.0));
    m_forget.insert({charged.fades_at, &charged});
    // turn_at still holds the old position, so unline finds the entry before line_up sorts the
    // peer by the new one.
    if (charged.lined) {
        unline(charged);
        line_up(charged);
    }
    // A moving average that closes 1/32 of the gap on each charge.
    m_average_us += (static_cast<double>(microseconds) - m_average_us) / 32;
    // Forgotten once negligible, a few a call: the table holds the peers of the last minute or so,
    // however many came, and no call walks it.
    for (std::size_t forgotten = 0; forgotten < forgotten_per_charge && !m_forget.empty(); ++forgotten) {
        const auto oldest = m_forget.begin();
        peer* faded = oldest->second;
        // m_forget is in fade order, so the first entry still above 1 microsecond ends the sweep.
        // The peer just charged is never forgotten here.
        if (oldest->first > now || faded == &charged)
            break;
        m_forget.erase(oldest);
        faded->charged = false;
        // A peer still in line stays in the table.
        forget_if_unused(*faded);
    }
}

double turns::cost_of(const std::string& key) const {
    const auto found = m_peers.find(key);
    if (found == m_peers.end() || !found->second.charged)
        return 0;
    return std::exp2(found->second.fades_at - seconds());
}

// The first call of a pass records its start and defers a reset. Later calls report true once
// turn_time_per_pass_ms has gone by.
bool turns::pass_budget_spent() {
    const std::int64_t now = steady_us();
    if (m_pass_began_us == 0) {
        m_pass_began_us = now;
        // The pass ends once the sockets' completions are done.
        runloop::instance()->defer([alive = m_alive] {
            if (*alive != nullptr)
                (*alive)->m_pass_began_us = 0;
        });
        return false;
    }
    return now - m_pass_began_us >= static_cast<std::int64_t>(turn_time_per_pass_ms) * 1000;
}

void turns::join(turn_waiter& waiter, const std::string& key) {
    // A waiter already in line is left where it is.
    if (waiter.m_peer != nullptr)
        return;
    peer& waiting = peer_of(key);
    waiting.line.push_back(&waiter);
    waiter.m_peer = &waiting;
    waiter.m_where = std::prev(waiting.line.end());
    ++m_waiting;
    // lined_as numbers peers in the order they began waiting, breaking ties between equal costs.
    if (!waiting.lined) {
        waiting.lined_as = ++m_lined;
        line_up(waiting);
    }
    defer_turns();
}

void turns::leave(turn_waiter& waiter) {
    peer* waiting = waiter.m_peer;
    if (waiting == nullptr)
        return;
    waiting->line.erase(waiter.m_where);
    waiter.m_peer = nullptr;
    --m_waiting;
    // A peer leaves the order only when its last waiter goes.
    if (!waiting->line.empty())
        return;
    unline(*waiting);
    forget_if_unused(*waiting);
}

// Uncharged peers wait in m_unseen by arrival, and charged ones in m_order by cost, then arrival.
void turns::line_up(peer& p) {
    p.lined = true;
    p.lined_unseen = !p.charged;
    if (p.lined_unseen) {
        m_unseen.insert({p.lined_as, &p});
        return;
    }
    p.turn_at = p.fades_at;
    m_order.insert({p.turn_at, p.lined_as, &p});
}

void turns::unline(peer& p) {
    if (!p.lined)
        return;
    if (p.lined_unseen)
        m_unseen.erase({p.lined_as, &p});
    else
        m_order.erase({p.turn_at, p.lined_as, &p});
    p.lined = false;
}

void turns::forget_if_unused(peer& p) {
    if (p.charged || p.lined)
        return;
    m_peers.erase(m_peers.find(*p.key));
}

// At most one give_turns is pending at a time.
void turns::defer_turns() {
    if (m_turns_deferred)
        return;
    m_turns_deferred = true;
    runloop::instance()->defer([alive = m_alive] {
        if (*alive != nullptr)
            (*alive)->give_turns();
    });
}

void turns::give_turns() {
    m_turns_deferred = false;
    const std::int64_t began = steady_us();
    // Up to turns_per_pass turns. At least one is always given, and the time budget is checked
    // only after it.
    for (std::size_t given = 0; given < turns_per_pass && m_waiting > 0; ++given) {
        if (given > 0 && steady_us() - began >= static_cast<std::int64_t>(turn_time_per_pass_ms) * 1000)
            break;
        // The first charged peer against the first unseen one, which stands where the average stands
        // now; of the same cost, the one that began waiting first.
        peer* first = m_order.empty() ? nullptr : std::get<2>(*m_order.begin());
        if (!m_unseen.empty()) {
            peer* unseen = m_unseen.begin()->second;
            // An unseen peer is placed as if just charged the average: an average of 1024 puts it
            // 10 seconds from now.
            const double unseen_at = seconds() + std::log2(std::max(m_average_us, 1.0));
            if (first == nullptr || unseen_at < first->turn_at ||
                (unseen_at == first->turn_at && unseen->lined_as < first->lined_as))
                first = unseen;
        }
        // A lined peer always has a waiter, so the line is not empty.
        turn_waiter& next = *first->line.front();
        // A copy: the turn may end the waiter.
        const std::function<void()> on_turn = next.m_on_turn;
        // Leaving first lets the callback join again or end the waiter.
        leave(next);
        if (on_turn)
            on_turn();
        if (m_input_waiting && m_input_waiting())
            break;
    }
    // Turns still owed are given on a later pass.
    if (m_waiting > 0)
        defer_turns();
}

// An empty key runs the work at once, uncharged.
void run_at_turn(const std::string& key, std::function<void()> work, turns& order) {
    if (key.empty()) {
        work();
        return;
    }
    // Owned by its own turn, which ends it: give_turns runs a copy of on_turn after the waiter left.
    const auto made = std::make_shared<turn_waiter*>(nullptr);
    // The waiter's address is stored in made after construction, so the callback can delete its
    // own waiter once the work is done and charged.
    auto* waiter = new turn_waiter(
        [made, key, work = std::move(work), &order] {
            const std::int64_t began = steady_us();
            work();
            order.charge(key, steady_us() - began);
            delete *made;
        },
        order);
    *made = waiter;
    waiter->wait(key);
}

} // namespace rivlet::peers
