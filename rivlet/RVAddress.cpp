// IP addresses: parsing and printing through the platform's address text, name resolution on a bounded
// set of worker threads that report through the run loop, and this machine's link prefixes; a peer's key
// is the peers' home's (RVPeers.cpp).
#include "Rivlet/RVAddress.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPeers.h"
#include "Rivlet/RVRunLoop.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rivlet::ip {

namespace {

// The lookups waiting for a worker, and how many workers run. Never destroyed: detached workers may
// still use it while the process ends.
struct resolver_pool {
    // The mutex guards both the queue and the worker count.
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    // This counts running workers. It never exceeds address::max_resolver_threads and changes only
    // under the mutex.
    int workers = 0;
};

resolver_pool& pool() {
    // The pool is allocated once and never freed, so it outlives static destruction.
    static resolver_pool* shared = new resolver_pool;
    return *shared;
}

void resolver_worker() {
    resolver_pool& shared = pool();
    // A worker leaves only when it finds the queue empty, dropping the count under the same lock
    // submit_lookup takes. A lookup pushed later therefore finds a free slot and starts a worker,
    // and one pushed earlier is taken by a worker still looping.
    for (;;) {
        std::function<void()> lookup;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            if (shared.waiting.empty()) {
                --shared.workers;
                return;
            }
            lookup = std::move(shared.waiting.front());
            shared.waiting.pop_front();
        }
        // The lookup runs outside the lock, so a slow resolver does not hold up other workers or
        // submitters.
        lookup();
    }
}

void submit_lookup(std::function<void()> lookup) {
    resolver_pool& shared = pool();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.waiting.push_back(std::move(lookup));
    // With the maximum already running, the lookup waits in the queue for a worker to finish its
    // current one.
    if (shared.workers < address::max_resolver_threads) {
        ++shared.workers;
        std::thread(resolver_worker).detach();
    }
}

// The system resolver's answer as distinct addresses, in the order the system gave them.
rivlet::status look_up(const std::string& host_name, address::list& addresses) {
    addrinfo* result = nullptr;
    // Service "0" with no hints asks for every family and socket type, so the same address can
    // come back several times.
    const winapi::error_code error = winapi::get_addr_info(host_name.c_str(), "0", nullptr, &result);
    if (error != 0) {
        if (get_log_level() >= log::error)
            write_log(log::error, __FILE__, "rivlet::ip::address::resolve", __LINE__,
                      "error in getaddrinfo: %s", winapi::addr_info_error_text(error).c_str());
        // getaddrinfo's error code becomes the status handed to the completion.
        return static_cast<rivlet::status>(error);
    }
    std::vector<sockaddr_storage> seen;
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr)
            continue;
        // The zeroed buffer makes bytes past ai_addrlen equal across entries, so memcmp of the
        // whole storage compares only what the entries hold. The copy is clamped to the buffer's
        // size.
        sockaddr_storage buffer{};
        std::memcpy(&buffer, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof buffer));
        bool repeated = false;
        for (const sockaddr_storage& earlier : seen)
            repeated = repeated || std::memcmp(&earlier, &buffer, sizeof buffer) == 0;
        if (repeated)
            continue;
        seen.push_back(buffer);
        if (smart_ref<address> found = address::from_sockaddr(reinterpret_cast<const sockaddr*>(&buffer)))
            addresses.push_back(found);
    }
    winapi::free_addr_info(result);
    return 0;
}

} // namespace

address::address(const std::string& text) {
    sockaddr_storage parsed{};
    // IPv4 is tried first, then IPv6. Text that is neither leaves family unset by this
    // constructor, which resolve tests against invalid.
    if (winapi::string_to_address(text, AF_INET, parsed) == 0) {
        family = v4;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(&parsed)->sin_addr, 4);
    } else if (winapi::string_to_address(text, AF_INET6, parsed) == 0) {
        family = v6;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&parsed)->sin6_addr, 16);
    }
}

smart_ref<address> address::from_sockaddr(const sockaddr* socket_address) {
    std::array<std::uint8_t, 16> address_bytes{};
    if (socket_address == nullptr)
        return nullptr;
    // Families other than AF_INET and AF_INET6 give null.
    if (socket_address->sa_family == AF_INET) {
        std::memcpy(address_bytes.data(), &reinterpret_cast<const sockaddr_in*>(socket_address)->sin_addr, 4);
        return make_ref<address>(address_bytes, v4);
    }
    if (socket_address->sa_family == AF_INET6) {
        std::memcpy(address_bytes.data(), &reinterpret_cast<const sockaddr_in6*>(socket_address)->sin6_addr,
                    16);
        return make_ref<address>(address_bytes, v6);
    }
    return nullptr;
}

expected<std::uint32_t> address::to_v4() const {
    if (family != v4)
        return expected<std::uint32_t>(std::runtime_error("not an IPv4 address"));
    std::uint32_t value;
    // The four bytes are copied as stored, so the value is in network byte order.
    std::memcpy(&value, bytes.data(), 4);
    return value;
}

expected<std::array<std::uint8_t, 16>> address::to_v6() const {
    if (family != v6)
        return expected<std::array<std::uint8_t, 16>>(std::runtime_error("not an IPv6 address"));
    return bytes;
}

std::string address::to_string() const {
    // The address is rebuilt as a sockaddr of its family for the platform's conversion. An invalid
    // family or a failed conversion gives an empty string.
    sockaddr_storage buffer{};
    std::size_t length = 0;
    if (family == v4) {
        auto* v4_address = reinterpret_cast<sockaddr_in*>(&buffer);
        v4_address->sin_family = AF_INET;
        std::memcpy(&v4_address->sin_addr, bytes.data(), 4);
        length = sizeof(sockaddr_in);
    } else if (family == v6) {
        auto* v6_address = reinterpret_cast<sockaddr_in6*>(&buffer);
        v6_address->sin6_family = AF_INET6;
        std::memcpy(&v6_address->sin6_addr, bytes.data(), 16);
        length = sizeof(sockaddr_in6);
    } else {
        return std::string();
    }
    std::string text;
    const winapi::error_code error =
        winapi::address_to_string(reinterpret_cast<const sockaddr*>(&buffer), length, text);
    if (error != 0) {
        if (family == v4)
            RV_LOG(log::error, "error converting addr to string: %d", static_cast<int>(error));
        return std::string();
    }
    return text;
}

bool address::equals(const object& other) const {
    if (&other == this)
        return true;
    const auto* that = dynamic_cast<const address*>(&other);
    if (that == nullptr || that->family != family)
        return false;
    // Only the family's length of bytes is compared, so bytes past the fourth do not count for a
    // v4 address.
    const std::size_t compared = family == v4 ? 4 : 16;
    return std::memcmp(bytes.data(), that->bytes.data(), compared) == 0;
}

namespace {

struct link_prefix_cache {
    std::mutex mutex;
    std::shared_ptr<const link_prefixes> prefixes;
    std::chrono::steady_clock::time_point read_at{};
};

} // namespace

std::string peer_key(const sockaddr* remote) {
    // Each peer_key and neighbourhood forwards to peers, where keys are built.
    return peers::key_of(remote);
}

std::string peer_key(const address& remote) {
    return peers::key_of(remote);
}

std::string peer_key(const sockaddr* remote, const link_prefixes& links) {
    return peers::key_of(remote, links);
}

std::string peer_key(const address& remote, const link_prefixes& links) {
    return peers::key_of(remote, links);
}

std::string neighbourhood(const std::string& key) {
    return peers::neighbourhood_of(key);
}

std::shared_ptr<const link_prefixes> this_machines_link_prefixes() {
    // Never destroyed: a connection may be accepted while the process ends.
    static link_prefix_cache* const cache = new link_prefix_cache;
    // The clock is read before taking the lock. The prefixes are read again when none are held or
    // the last read is at least link_prefix_refresh old.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (!cache->prefixes || now - cache->read_at >= link_prefix_refresh) {
        // read_link_prefixes runs under the lock, so concurrent callers wait for one read instead
        // of each reading.
        cache->prefixes = std::make_shared<const link_prefixes>(read_link_prefixes());
        cache->read_at = now;
    }
    // Callers keep a shared snapshot, and a later refresh replaces the cache's pointer without
    // changing what they hold.
    return cache->prefixes;
}

void address::resolve(const std::string& host_name, resolve_completion completion) {
    // The completion runs on the run loop taken here, on both paths and on error, never inside
    // resolve itself.
    smart_ref<runloop> loop = runloop::instance();
    // A literal needs no resolver thread: its answer is posted at once, still after this call returns.
    const auto literal = make_ref<address>(host_name);
    if (literal->family != invalid) {
        loop->dispatch([completion = std::move(completion), literal] { completion(0, list{literal}); });
        return;
    }
    // host_name and completion are captured by value because the lookup runs later on a worker
    // thread; its result is posted back to loop.
    submit_lookup([host_name, completion = std::move(completion), loop]() mutable {
        list addresses;
        const rivlet::status status = look_up(host_name, addresses);
        loop->dispatch([completion = std::move(completion), status, addresses = std::move(addresses)] {
            completion(status, addresses);
        });
    });
}

} // namespace rivlet::ip
