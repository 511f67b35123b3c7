// Peers and what they hold of what they share: the key a peer counts under and the neighbourhood it
// counts among, each key's holdings of a shared bound and who gives way when it is full, the connections
// the listeners count, and the run loop's time as each peer spent it lately, which orders the turns of
// waiting work. Every door counts its peers here, so that one rule decides who gives way.
#pragma once

#include "Rivlet/RVAddress.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

struct sockaddr;

namespace rivlet::peers {

// Keys.

// The key under which every door counts a peer (its connections, its logons, its work): an IPv4
// address whole, also one mapped into IPv6; an IPv6 neighbour on one of this machine's links
// (link-local, or inside one of the link prefixes) by its full address, since the devices of a LAN share
// one /64; any other IPv6 address by its /64, since one host beyond a router holds a whole /64 and may
// use any address of it. A link-local address names its link (the interface it came in on) as its
// scope: the same address on two links is two devices. Text, the port left out: "192.0.2.7",
// "fd00:1::5", "fe80::5%3", "2001:db8:1:2::/64"; empty for an address of any other family. Without
// links, this machine's own prefixes (ip::this_machines_link_prefixes). An address without a socket
// address's scope counts as one of no particular link.
std::string key_of(const sockaddr* remote);
std::string key_of(const sockaddr* remote, const ip::link_prefixes& links);
std::string key_of(const ip::address& remote);
std::string key_of(const ip::address& remote, const ip::link_prefixes& links);

// The neighbours a peer's key counts among, held to bounds of their own so that one device taking many
// addresses of its link cannot multiply its share: the /64 of a key that is an IPv6 neighbour's full
// address, on its link for a link-local one ("fd00:1::/64", "fe80::%3/64"); empty for any other key.
std::string neighbourhood_of(const std::string& key);

// This machine's own programs: they reach the port through its loopback address.
bool is_own_machine(const sockaddr* remote);

// What each key (a peer's key, or a neighbourhood's) holds of one shared bound. A key's share is the
// bound divided evenly among the keys that hold some, the asking key counted. When the bound is full,
// the key holding most gives way, never one under its share. Each call costs the same for ten keys
// or a hundred thousand (a hash look-up and an ordered-set step), and a key holding nothing is
// forgotten. One thread: the caller's.
class holdings {
public:
    explicit holdings(std::size_t bound) : m_bound(bound) {}
    holdings(const holdings&) = delete;
    holdings& operator=(const holdings&) = delete;

    std::size_t bound() const { return m_bound; }
    void set_bound(std::size_t bound) { m_bound = bound; }
    std::size_t in_all() const { return m_in_all; }
    // The keys holding some.
    std::size_t holders() const { return m_held.size(); }
    std::size_t of(const std::string& key) const;
    // key's share: the bound divided among the keys that hold some, key counted; at least 1.
    std::size_t share_of(const std::string& key) const;
    // The key holding most (of several, any) and what it holds; empty and 0 when none holds any.
    const std::string& holding_most() const;
    std::size_t most() const;

    // For a bound whose holders can be made to give back at once (a connection closed): who gives way
    // for key to take amount more.
    //   room:  the bound has room; take may follow.
    //   other: the bound is full and key stays within its share, while holding_most() holds more
    //          than key would: that key gives way (the caller frees some of it), then key takes.
    //   asker: key itself gives way (refused): it would pass its share of a full bound, or it holds
    //          as much as any other.
    enum class way { room, other, asker };
    way who_gives_way(const std::string& key, std::size_t amount = 1) const;

    // True while key, taking amount more, holds no more than its share.
    bool within_share(const std::string& key, std::size_t amount = 1) const {
        return of(key) + amount <= share_of(key);
    }

    // For a bound whose holders cannot give back at once (texts under parse, checks in flight): whether
    // key may take amount now. Of the bound, kept is held back for keys that hold at most ordinary in
    // all (an ordinary request's worth): such a key may take whatever fits the whole bound. A key that
    // would hold more takes only from the rest, and no more than the rest divided among the holders,
    // key counted, and one newcomer. So holders taking large amounts, however many, never fill what a
    // key holding nothing needs for an ordinary ask; only keys holding ordinary amounts, kept / ordinary
    // of them or more, can.
    bool may_take(const std::string& key, std::size_t amount = 1) const;
    void keep_for_ordinary_asks(std::size_t ordinary, std::size_t kept) {
        m_ordinary = ordinary;
        m_kept = kept;
    }

    // Counts amount more for key, whatever the bound: the caller has asked first.
    void take(const std::string& key, std::size_t amount = 1);
    // Gives back up to what key holds.
    void give_back(const std::string& key, std::size_t amount = 1);

private:
    void reorder(const std::string* key, std::size_t before, std::size_t after);

    std::size_t m_bound;
    std::size_t m_in_all = 0;
    std::size_t m_ordinary = 0;
    std::size_t m_kept = 0;
    std::unordered_map<std::string, std::size_t> m_held;
    using entry = std::pair<std::size_t, const std::string*>;
    struct by_amount {
        bool operator()(const entry& a, const entry& b) const {
            if (a.first != b.first)
                return a.first < b.first;
            return std::less<const std::string*>()(a.second, b.second);
        }
    };
    // By what each holds, the keys pointing into m_held (its nodes stay put).
    std::set<entry, by_amount> m_by_amount;
};

// Connections.

// A peer keeps at most this many connections in every phase, this machine's own programs (its loopback
// address) more: every running task keeps one. The neighbours of one /64 of a link, each counted by
// its own address, hold at most max_connections_per_neighbourhood together, so that a device that
// takes many addresses of its link gets no more than its link's share; all peers but this machine's
// own programs at most max_connections_in_all, or three quarters of the process's open-file limit if
// that is less, so that a flood of many addresses runs out of this bound before the process runs out
// of descriptors. Past a shared bound the peer holding most gives way, or with every peer at its share
// the connection idle longest (see connections::admit).
constexpr int max_connections_per_peer = 64;
constexpr int max_connections_of_own_programs = 512;
constexpr int max_connections_per_neighbourhood = 512;
constexpr int max_connections_in_all = 16384;

class connections;
class connection_place;

// A peer's connections as the counts hold them.
struct counted_peer {
    const std::string* key = nullptr;
    std::string neighbourhood;
    bool own = false;
    int open = 0;
    bool refusing = false;
    // Idle ones in the order they went idle, working ones in the order they began.
    std::list<connection_place*> idle;
    std::list<connection_place*> busy;
};

// One connection's place in the counts, from its admission until it leaves (or the place ends). Its
// door tells it whether the connection waits for its peer (idle: its first bytes, its next request) or
// works for it, and how it closes when it gives way.
class connection_place {
public:
    connection_place() = default;
    ~connection_place() { leave(); }
    connection_place(const connection_place&) = delete;
    connection_place& operator=(const connection_place&) = delete;

    bool counted() const { return m_counts != nullptr; }
    // The peer's key; empty once the place has left.
    const std::string& key() const;
    bool idle() const { return m_idle; }
    // A new place is idle. Of a peer that gives way, the connection idle longest goes first, else
    // the one working longest.
    void set_idle(bool idle);
    // What closes the connection when it gives way. It runs once, after the place has left the counts,
    // and may end the place's owner.
    void on_give_way(std::function<void()> give_way) { m_give_way = std::move(give_way); }
    // Gives the place back, once; nothing for a place not counted.
    void leave();

private:
    friend class connections;

    connections* m_counts = nullptr;
    counted_peer* m_peer = nullptr;
    std::list<connection_place*>::iterator m_where;
    // While idle, its places among the idle connections of its neighbourhood (none without one) and
    // of all peers (none for this machine's own programs).
    std::list<connection_place*>* m_idle_around = nullptr;
    std::list<connection_place*>::iterator m_where_around;
    std::list<connection_place*>::iterator m_where_in_all;
    bool m_idle = true;
    std::function<void()> m_give_way;
};

// The connections every listener that accepts with a peek counts: per peer, per neighbourhood and in
// all. One thread: the run loop's.
class connections {
public:
    struct bounds {
        int per_peer = max_connections_per_peer;
        int own_programs = max_connections_of_own_programs;
        int per_neighbourhood = max_connections_per_neighbourhood;
        // 0: max_connections_in_all or three quarters of the open-file limit, whichever is less, read
        // at every admission.
        int in_all = 0;
    };
    connections() = default;
    explicit connections(const bounds& limits) : m_bounds(limits) {}
    connections(const connections&) = delete;
    connections& operator=(const connections&) = delete;
    ~connections();

    // The counts of the process's listeners. Never destroyed.
    static connections& shared();

    enum class verdict {
        admitted,
        // Refused: the peer holds its own bound already; the neighbourhood or all peers are full and
        // the peer holds its share of them, or as much as any other while none of them is idle.
        peer_full,
        neighbourhood_full,
        all_full,
    };
    struct admission {
        verdict outcome = verdict::admitted;
        // What the refusing bound holds.
        int open = 0;
        // The first refusal of this peer (or neighbourhood) since it last held none: a door tells a
        // flood once, not for every connection of it.
        bool first_refusal = false;
    };
    // Counts a new connection of remote (whose key, neighbourhood and ownership it works out) in
    // place, which must not be counted yet. Past the peer's own bound it is refused. Where a
    // neighbourhood or all peers hold their bound, the peer holding most gives way while the new
    // one's peer stays within its share (holdings::who_gives_way): its connection idle longest, else
    // its oldest, is given way (its place leaves, then its give-way runs) before this returns. Where
    // none holds more than the new one's peer would, and that stays within its share, the connection
    // of that bound idle longest gives way instead: holders at their share cannot lock a newcomer out.
    // Otherwise the new one is refused.
    admission admit(connection_place& place, const sockaddr* remote);
    admission admit(connection_place& place, const std::string& key, const std::string& neighbourhood,
                    bool own);

    int open_of(const std::string& key) const;
    int open_in_neighbourhood(const std::string& neighbourhood) const;
    // The connections counted towards the bound in all (this machine's own programs are not).
    std::size_t in_all() const { return m_in_all.in_all(); }
    std::size_t in_all_bound() const;
    // How many connections have given way so far.
    std::uint64_t given_way() const { return m_given_way; }

private:
    friend class connection_place;
    struct neighbourhood {
        explicit neighbourhood(std::size_t bound) : held(bound) {}
        holdings held;
        // Its idle connections in the order they went idle.
        std::list<connection_place*> idle;
        bool refusing = false;
    };
    // How a bound makes room for a new connection.
    enum class room { free, holding_most, idle_longest, none };

    room room_in(const holdings& held, const std::list<connection_place*>& idle, const std::string& key,
                 const counted_peer& asker) const;
    void make_room(room way, const holdings& held, const std::list<connection_place*>& idle);
    void set_idle(connection_place& place, bool idle);
    void leave(connection_place& place);
    // The connection of key that gives way: its idle longest, else its oldest.
    void give_way(const std::string& holding_most);
    void close(connection_place& place);

    bounds m_bounds;
    std::unordered_map<std::string, counted_peer> m_peers;
    std::unordered_map<std::string, neighbourhood> m_neighbourhoods;
    holdings m_in_all{static_cast<std::size_t>(max_connections_in_all)};
    // The idle connections counted towards the bound in all, in the order they went idle.
    std::list<connection_place*> m_idle_in_all;
    std::uint64_t m_given_way = 0;
};

// The run loop's time.

// Connections whose next request or message waits have their turns at the end of a pass of the run
// loop, after the sockets' own work: up to turns_per_pass of them, and no further one once the turns of
// the pass took turn_time_per_pass_ms (one at least).
constexpr std::size_t turns_per_pass = 16;
constexpr std::uint32_t turn_time_per_pass_ms = 10;
// A charge forgets at most this many peers whose cost has fallen below a microsecond.
constexpr std::size_t forgotten_per_charge = 2;

class turn_waiter;

// The work each peer caused lately, halving every second, and the turns of work that waits: the peer
// that cost least lately goes first, a peer not seen working counting as an average piece of work of
// late. A cost c at time t is kept as log2(c) + t (seconds), which orders the peers the same at any
// later time and is when c will have fallen to a microsecond: a peer's place in the order and in the
// forgetting needs no recomputation. The peers not seen all stand where the average stands now, so
// they wait in the order they came and only the first of them is compared. Every call costs the same
// for ten peers or a hundred thousand. One thread: the run loop's.
class turns {
public:
    // Microseconds of a clock that only moves forward.
    using clock_function = std::function<std::int64_t()>;
    // With the steady clock when none is given.
    explicit turns(clock_function clock = nullptr);
    turns(const turns&) = delete;
    turns& operator=(const turns&) = delete;
    ~turns();

    // The process's, which the HTTP server and the WebSocket reader share. Never destroyed.
    static turns& shared();

    // Counts microseconds of work against key; forgets up to forgotten_per_charge other peers whose
    // cost has fallen below a microsecond.
    void charge(const std::string& key, std::int64_t microseconds);
    // key's work lately as of now, in microseconds; 0 for a peer not seen or forgotten.
    double cost_of(const std::string& key) const;
    // What a piece of work cost, on average over the last few dozen.
    double average_work() const { return m_average_us; }
    // The peers whose cost is kept.
    std::size_t peers_known() const { return m_forget.size(); }
    // True while work waits for its turn.
    bool waiting() const { return m_waiting > 0; }
    // True once the work of the pass under way took turn_time_per_pass_ms: later work of the pass waits
    // for a turn. The first call of a pass starts its time.
    bool pass_budget_spent();
    // Gives the waiting ones their turns as a pass does (the run loop calls it after each pass while
    // any waits). With input_waiting, a pass ends after the turn at which it says true, so that work
    // which came meanwhile (a cheaper peer's request, a step of its job) lines up before the next turn.
    void give_turns();
    void set_input_waiting(std::function<bool()> input_waiting) {
        m_input_waiting = std::move(input_waiting);
    }

private:
    friend class turn_waiter;
    struct peer {
        const std::string* key = nullptr;
        bool charged = false;
        // log2(cost) + seconds: when the cost falls to a microsecond.
        double fades_at = 0;
        std::list<turn_waiter*> line;
        // Its place in the order of turns while its line holds any: among the charged by turn_at, or
        // among the unseen.
        bool lined = false;
        bool lined_unseen = false;
        double turn_at = 0;
        std::uint64_t lined_as = 0;
    };
    using order_entry = std::tuple<double, std::uint64_t, peer*>;

    double seconds() const;
    void join(turn_waiter& waiter, const std::string& key);
    void leave(turn_waiter& waiter);
    // key's record, made when new.
    peer& peer_of(const std::string& key);
    void line_up(peer& p);
    void unline(peer& p);
    void forget_if_unused(peer& p);
    void defer_turns();

    clock_function m_clock;
    std::function<bool()> m_input_waiting;
    std::unordered_map<std::string, peer> m_peers;
    // The charged peers with a line, by their cost and then the order they began waiting in; the
    // unseen ones in that order.
    std::set<order_entry> m_order;
    std::set<std::pair<std::uint64_t, peer*>> m_unseen;
    // The charged peers by when their cost fades.
    std::set<std::pair<double, peer*>> m_forget;
    std::size_t m_waiting = 0;
    std::uint64_t m_lined = 0;
    double m_average_us = 0;
    bool m_turns_deferred = false;
    // When the pass under way began its work (steady clock, microseconds); 0 outside one.
    std::int64_t m_pass_began_us = 0;
    // What the run loop's deferred closures reach this by; null once it has gone.
    std::shared_ptr<turns*> m_alive;
};

// Work of one connection that waits for its turn: on_turn runs at it, on the run loop, never inside
// wait. It waits in its peer's line (one line per key, in the order the waiters came) until then, or
// until leave or its end.
class turn_waiter {
public:
    explicit turn_waiter(std::function<void()> on_turn, turns& order = turns::shared())
        : m_turns(order), m_on_turn(std::move(on_turn)) {}
    ~turn_waiter() { leave(); }
    turn_waiter(const turn_waiter&) = delete;
    turn_waiter& operator=(const turn_waiter&) = delete;

    // Joins the end of key's line; nothing while already waiting.
    void wait(const std::string& key) { m_turns.join(*this, key); }
    void leave() { m_turns.leave(*this); }
    bool waiting() const { return m_peer != nullptr; }

private:
    friend class turns;
    turns& m_turns;
    std::function<void()> m_on_turn;
    turns::peer* m_peer = nullptr;
    std::list<turn_waiter*>::iterator m_where;
};

// Runs work on the run loop at key's next turn in order, charged to key, so that what one peer's
// requests set going (a stored row, a job's next step) waits behind the peers that cost less, as
// their requests do. Work of no peer (an empty key) runs at once.
void run_at_turn(const std::string& key, std::function<void()> work, turns& order = turns::shared());

} // namespace rivlet::peers
