// Network interfaces of the machine with their unicast addresses, and the directory-service domains
// of the configuration with their administrator credentials.
#pragma once

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVJSON.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rivlet {

class nic : public object {
public:
    enum : std::uint32_t {
        up = 0x1,
        loopback = 0x2,
        multicast = 0x8,
    };

    nic() = default;
    ~nic() override = default;

    // Every interface the system reports, up or down, loopback included; empty on failure.
    static std::vector<smart_ref<nic>> instances();

    // "___attrs", "name", "display-name", "dns-suffix", "flags" and, with addresses, "address".
    void to_json(json::value& target) const override;
    // The same name.
    bool equals(const object& other) const override;
    using object::equals;

    std::string name;
    std::string display_name;
    std::string dns_suffix;
    std::vector<smart_ref<ip::address>> addresses;
    std::uint32_t flags = 0;
};

namespace ldap {

class domain : public object {
public:
    domain() = default;
    // Reads "___attrs", "name", "admin-username" and "admin-password"; a missing or non-text member
    // reads as the empty text.
    explicit domain(json::value& source);
    ~domain() override = default;

    void to_json(json::value& target) const override;
    // The same name; the credentials are not compared.
    bool equals(const object& other) const override;
    using object::equals;

    std::string name;
    std::string admin_username;
    std::string admin_password;
};

} // namespace ldap
} // namespace rivlet
