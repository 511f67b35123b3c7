// Endpoints: the abstract end of a connection and the IP endpoint (an address and a port) with its
// socket-address, text and JSON forms.
#pragma once

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVJSON.h"

#include <cstdint>
#include <string>

namespace rivlet {

class endpoint : public object {
public:
    ~endpoint() override = default;
    // Fills a zeroed socket-address buffer; the length written, 0 when there is nothing to write.
    virtual std::size_t to_sockaddr(sockaddr_storage& buffer) const = 0;
    virtual std::string to_string() const = 0;
};

namespace ip {

class endpoint : public rivlet::endpoint {
public:
    // From one getaddrinfo result.
    explicit endpoint(const addrinfo* entry);
    // From a socket address of family AF_INET or AF_INET6, an IPv6 one with its scope.
    explicit endpoint(const sockaddr* socket_address);
    // The wildcard address of the family (AF_INET or AF_INET6) with port; no address for another family.
    endpoint(int address_family, std::uint16_t endpoint_port);
    endpoint(const smart_ref<rivlet::ip::address>& endpoint_address, std::uint16_t endpoint_port)
        : address(endpoint_address), port(endpoint_port) {}
    // From the JSON form {"address": text, "port": integer}; a port that is not an integer reads as 0.
    explicit endpoint(json::value& source) { from_json(source); }
    ~endpoint() override = default;

    // An endpoint for AF_INET and AF_INET6, null for any other family.
    static smart_ref<endpoint> from_sockaddr(const sockaddr* socket_address);

    void from_json(json::value& source);
    // {"address": text, "port": integer}, without attributes.
    void to_json(json::value& target) const override;
    bool equals(const object& other) const override;
    using object::equals;
    std::size_t to_sockaddr(sockaddr_storage& buffer) const override;
    // "a.b.c.d:port" or "[v6]:port", a link-local address with its scope ("[fe80::1%3]:port"); the
    // address alone when the port is 0; empty without an address.
    std::string to_string() const override;
    virtual bool is_equal(const endpoint& other) const;

    smart_ref<rivlet::ip::address> address;
    std::uint16_t port = 0;
    // The interface (its index) a link-local IPv6 address belongs to; 0 for none. The JSON form has no
    // scope.
    std::uint32_t scope = 0;
};

// The peer key of an endpoint's address; empty without an IP address.
std::string peer_key(const smart_ref<rivlet::endpoint>& remote);
std::string peer_key(const smart_ref<rivlet::endpoint>& remote, const link_prefixes& links);

} // namespace ip
} // namespace rivlet
