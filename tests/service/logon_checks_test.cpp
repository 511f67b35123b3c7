// The key a peer's logons count under: one per IPv4 address, one per IPv6 /64.
#include "logon_checks.h"

#include <gtest/gtest.h>

namespace {

TEST(LogonChecksClientKey, IPv4PeersCountByAddressAndIPv6PeersByTheirSlash64) {
    const struct {
        const char* address; // null: a peer without one
        const char* key;
    } rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {nullptr, ""},
    };
    for (const auto& row : rows) {
        const rivlet::smart_ref<rivlet::endpoint> peer =
            row.address == nullptr ? nullptr
                                   : rivlet::make_ref<rivlet::ip::endpoint>(
                                         rivlet::make_ref<rivlet::ip::address>(row.address), 631);
        EXPECT_EQ(tavrel::logon_checks::client_key(peer), row.key) << (row.address ? row.address : "none");
    }
}

} // namespace
