// Peers and what they hold of the bounds they share: connections, texts of parsed requests, password
// checks in flight, DNS connections. Every door counts its peers here, so that one rule decides who
// gives way when a shared bound is full.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace rivlet::peers {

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

    // For a bound whose holders cannot give back at once (texts under parse, checks in flight): whether
    // key may take amount now. Room is kept for one key more than those holding: key stays within
    // the bound divided among them and one newcomer, so that a key that holds nothing still finds its
    // share. A key that holds nothing may always take what fits.
    bool may_take(const std::string& key, std::size_t amount = 1) const;

    // Counts amount more for key, whatever the bound: the caller has asked first.
    void take(const std::string& key, std::size_t amount = 1);
    // Gives back up to what key holds.
    void give_back(const std::string& key, std::size_t amount = 1);

private:
    void reorder(const std::string* key, std::size_t before, std::size_t after);

    std::size_t m_bound;
    std::size_t m_in_all = 0;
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

} // namespace rivlet::peers
