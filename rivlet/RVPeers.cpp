// What peers hold of the bounds they share, and who gives way when one is full.
#include "Rivlet/RVPeers.h"

#include <algorithm>

namespace rivlet::peers {

namespace {

const std::string no_key;

} // namespace

std::size_t holdings::of(const std::string& key) const {
    const auto found = m_held.find(key);
    return found == m_held.end() ? 0 : found->second;
}

std::size_t holdings::share_of(const std::string& key) const {
    const std::size_t among = m_held.size() + (m_held.count(key) == 0 ? 1 : 0);
    return std::max<std::size_t>(1, m_bound / among);
}

const std::string& holdings::holding_most() const {
    return m_by_amount.empty() ? no_key : *m_by_amount.rbegin()->second;
}

std::size_t holdings::most() const {
    return m_by_amount.empty() ? 0 : m_by_amount.rbegin()->first;
}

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

bool holdings::may_take(const std::string& key, std::size_t amount) const {
    if (m_in_all + amount > m_bound)
        return false;
    const std::size_t held = of(key);
    if (held == 0)
        return true;
    const std::size_t kept_for_a_newcomer = std::max<std::size_t>(1, m_bound / (m_held.size() + 1));
    return held + amount <= kept_for_a_newcomer;
}

void holdings::take(const std::string& key, std::size_t amount) {
    if (amount == 0)
        return;
    const auto [at, made] = m_held.try_emplace(key, 0);
    const std::size_t before = at->second;
    at->second += amount;
    m_in_all += amount;
    reorder(&at->first, made ? 0 : before, at->second);
}

void holdings::give_back(const std::string& key, std::size_t amount) {
    const auto found = m_held.find(key);
    if (found == m_held.end() || amount == 0)
        return;
    const std::size_t before = found->second;
    const std::size_t given = std::min(amount, before);
    m_in_all -= given;
    found->second -= given;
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

} // namespace rivlet::peers
