// Addresses: the abstract address and the IPv4 or IPv6 address with its text forms, its socket-address
// form and name resolution on a worker thread that reports on the run loop.
#pragma once

#include "Rivlet/RVError.h"
#include "Rivlet/RVExpected.h"
#include "Rivlet/RVObject.h"

#include "winapi/winsock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rivlet {

class address : public object {
public:
    ~address() override = default;
    virtual std::string to_string() const = 0;
};

namespace ip {

class address : public rivlet::address {
public:
    enum : std::int32_t { invalid = -1, v4 = 0, v6 = 1 };

    using list = std::deque<smart_ref<address>>;
    using resolve_completion = std::function<void(rivlet::status, const list&)>;

    // Parses IPv4 first, then IPv6; a port or scope in the text is dropped. Never looks a name up:
    // anything else gives an invalid address.
    explicit address(const std::string& text);
    address(const std::array<std::uint8_t, 16>& address_bytes, std::int32_t address_family)
        : family(address_family), bytes(address_bytes) {}
    ~address() override = default;

    // An address from a socket address of family AF_INET or AF_INET6; null for any other.
    static smart_ref<address> from_sockaddr(const sockaddr* socket_address);

    expected<std::uint32_t> to_v4() const;
    expected<std::array<std::uint8_t, 16>> to_v6() const;
    // Dotted decimal, or the system's IPv6 notation; empty for an invalid address.
    std::string to_string() const override;
    // The same family and bytes.
    bool equals(const object& other) const override;
    using object::equals;

    // Looks host_name up on a worker thread and calls completion exactly once, on the run-loop thread,
    // after resolve has returned: status 0 and every distinct socket address of the answer, or the
    // resolver's Windows socket error (WSAHOST_NOT_FOUND for an unknown name) and an empty list.
    static void resolve(const std::string& host_name, resolve_completion completion);
    // At most this many lookups run at once; further ones wait for a free worker.
    static constexpr int max_resolver_threads = 8;

    std::int32_t family = invalid;
    std::array<std::uint8_t, 16> bytes{};
};

// An IPv6 prefix on one of this machine's links: its neighbours there take their addresses inside it.
struct link_prefix {
    std::array<std::uint8_t, 16> bytes{};
    // In bits, 1 to 127: a /128 holds this machine's own address alone.
    unsigned length = 0;
};
using link_prefixes = std::vector<link_prefix>;

// A peer's key and its neighbourhood, as every door counts them: peers::key_of and
// peers::neighbourhood_of (RVPeers.h) say what they are.
std::string peer_key(const sockaddr* remote);
std::string peer_key(const address& remote);
std::string peer_key(const sockaddr* remote, const link_prefixes& links);
std::string peer_key(const address& remote, const link_prefixes& links);
std::string neighbourhood(const std::string& key);

// The prefixes of this machine's IPv6 addresses as its interfaces have them now, each once, without
// those of length 0 or 128 (no link); empty when they cannot be read.
link_prefixes read_link_prefixes();
// The same, read again once the last reading is link_prefix_refresh old, so that a prefix added or
// gone counts within that time: cheap enough for every accepted connection. Any thread.
std::shared_ptr<const link_prefixes> this_machines_link_prefixes();
constexpr std::chrono::seconds link_prefix_refresh{2};

} // namespace ip
} // namespace rivlet
