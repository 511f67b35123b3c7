// IP endpoints: an address, a port and a link-local address's link, in socket-address, text and JSON
// form.
#include "Rivlet/RVEndpoint.h"

#include "Rivlet/RVLog.h"

#include <cstring>

namespace rivlet::ip {

// Gets the socket address from the entry's ai_addr, and passes null on when the entry itself is
// null.
endpoint::endpoint(const addrinfo* entry) : endpoint(entry != nullptr ? entry->ai_addr : nullptr) {}

endpoint::endpoint(const sockaddr* socket_address) {
    address = rivlet::ip::address::from_sockaddr(socket_address);
    // Without an address the constructor stops here, and it sets neither port nor scope.
    if (!address)
        return;
    // Only an address that was read successfully reaches this point, so any family other than
    // AF_INET is read as sockaddr_in6. The IPv4 branch sets no scope.
    if (socket_address->sa_family == AF_INET) {
        // The port is converted from network byte order to host order. For example, the bytes 0x1F
        // 0x90 give 8080.
        port = ntohs(reinterpret_cast<const sockaddr_in*>(socket_address)->sin_port);
        return;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
    port = ntohs(v6->sin6_port);
    scope = v6->sin6_scope_id;
}

// Builds an address with all 16 bytes zero for AF_INET or AF_INET6. Any other family leaves the
// endpoint with no address, while the port is still set.
endpoint::endpoint(int address_family, std::uint16_t endpoint_port) : port(endpoint_port) {
    if (address_family == AF_INET)
        address = make_ref<rivlet::ip::address>(std::array<std::uint8_t, 16>{}, rivlet::ip::address::v4);
    else if (address_family == AF_INET6)
        address = make_ref<rivlet::ip::address>(std::array<std::uint8_t, 16>{}, rivlet::ip::address::v6);
}

smart_ref<endpoint> endpoint::from_sockaddr(const sockaddr* socket_address) {
    // The family is checked before construction, so a null pointer or an unsupported family gives
    // a null result instead of an endpoint that has no address.
    if (socket_address == nullptr ||
        (socket_address->sa_family != AF_INET && socket_address->sa_family != AF_INET6))
        return nullptr;
    return make_ref<endpoint>(socket_address);
}

void endpoint::from_json(json::value& source) {
    smart_ref<json::value> address_member = source["address"];
    // A missing or non-string "address" member falls back to parsing the empty string.
    const std::string text =
        address_member->type() == json::string_type ? address_member->as_string() : std::string();
    address = make_ref<rivlet::ip::address>(text);
    smart_ref<json::value> port_member = source["port"];
    // A non-integer port gives 0. The cast keeps only the low 16 bits, so a port of 70000 becomes
    // 4464.
    port =
        port_member->type() == json::integer_type ? static_cast<std::uint16_t>(port_member->as_integer()) : 0;
}

void endpoint::to_json(json::value& target) const {
    // An endpoint with no address writes an empty string. The port goes out as an int, so 65535
    // stays positive in JSON.
    target["address"]->assign(json::value(address ? address->to_string() : std::string()));
    target["port"]->assign(json::value(static_cast<int>(port)));
}

bool endpoint::equals(const object& other) const {
    if (&other == this)
        return true;
    // Any object that is not an endpoint compares unequal.
    const auto* that = dynamic_cast<const endpoint*>(&other);
    return that != nullptr && is_equal(*that);
}

bool endpoint::is_equal(const endpoint& other) const {
    if (port != other.port || scope != other.scope)
        return false;
    // Two endpoints that both lack an address are equal when port and scope match. If only one of
    // them has an address, they are unequal.
    if (!address || !other.address)
        return !address && !other.address;
    return address->equals(*other.address);
}

std::size_t endpoint::to_sockaddr(sockaddr_storage& buffer) const {
    // The whole buffer is zeroed first, so fields that are never set, such as sin6_flowinfo, are
    // zero. The function returns the size of the structure it filled, or 0 on failure.
    std::memset(&buffer, 0, sizeof buffer);
    if (!address)
        return 0;
    if (address->family == rivlet::ip::address::v4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&buffer);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        // For IPv4, only the first 4 of the 16 stored bytes are used.
        std::memcpy(&v4->sin_addr, address->bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (address->family == rivlet::ip::address::v6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&buffer);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_scope_id = scope;
        std::memcpy(&v6->sin6_addr, address->bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

std::string endpoint::to_string() const {
    sockaddr_storage buffer;
    const std::size_t length = to_sockaddr(buffer);
    // An empty string means either that there is no address or that the family is unknown.
    if (length == 0)
        return std::string();
    std::string text;
    const winapi::error_code error =
        winapi::address_to_string(reinterpret_cast<const sockaddr*>(&buffer), length, text);
    if (error != 0) {
        // The address is non-null here, because to_sockaddr returned a nonzero length.
        if (address->family == rivlet::ip::address::v4)
            RV_LOG(log::error, "error converting IPv4 addr to string: %d", static_cast<int>(error));
        else
            RV_LOG(log::error, "error converting IPv6 addr to string: %d", static_cast<int>(error));
        return std::string();
    }
    return text;
}

std::string peer_key(const smart_ref<rivlet::endpoint>& remote) {
    sockaddr_storage address{};
    // A null endpoint, or one that cannot be put in socket-address form, gives an empty key.
    // Otherwise the key comes from the socket-address form.
    if (!remote || remote->to_sockaddr(address) == 0)
        return std::string();
    return peer_key(reinterpret_cast<const sockaddr*>(&address));
}

// Follows the same rules as the overload above, and passes the link prefixes through.
std::string peer_key(const smart_ref<rivlet::endpoint>& remote, const link_prefixes& links) {
    sockaddr_storage address{};
    if (!remote || remote->to_sockaddr(address) == 0)
        return std::string();
    return peer_key(reinterpret_cast<const sockaddr*>(&address), links);
}

} // namespace rivlet::ip
