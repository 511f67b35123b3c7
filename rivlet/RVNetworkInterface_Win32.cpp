// The interface list from the platform's adapter table, and the prefixes of this machine's IPv6 addresses
// (the adapter table carries no prefix lengths: they come from the interfaces' netmasks).
#include "Rivlet/RVLog.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVPlatform.h"

#include "winapi/winsock.h"

#include <bitset>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace rivlet {

// Builds one nic per adapter in the platform's table. If the table cannot be read, the error is
// logged and an empty list comes back.
std::vector<smart_ref<nic>> nic::instances() {
    std::vector<smart_ref<nic>> interfaces;
    std::vector<winapi::adapter_addresses> adapters;
    const winapi::error_code error = winapi::get_adapters_addresses(adapters);
    if (error != winapi::ERROR_SUCCESS) {
        RV_LOG(log::error, "GetAdaptersAddresses() failed: %d", static_cast<int>(error));
        return interfaces;
    }
    for (const winapi::adapter_addresses& adapter : adapters) {
        auto interface = make_ref<nic>();
        interface->name = adapter.adapter_name;
        interface->display_name = utf8_from_wstring(adapter.friendly_name);
        if (adapter.oper_status == winapi::IF_OPER_STATUS_UP)
            interface->flags |= up;
        if (adapter.if_type == winapi::IF_TYPE_SOFTWARE_LOOPBACK)
            interface->flags |= loopback;
        // An adapter counts as multicast unless it carries the no-multicast flag.
        if (!(adapter.flags & winapi::IP_ADAPTER_NO_MULTICAST))
            interface->flags |= multicast;
        // Only IPv4 and IPv6 unicast addresses are kept. The DNS suffix is copied inside this
        // loop, so an adapter with no such address keeps an empty suffix.
        for (const sockaddr_storage& unicast : adapter.unicast) {
            if (unicast.ss_family != AF_INET && unicast.ss_family != AF_INET6)
                continue;
            if (!adapter.dns_suffix.empty())
                interface->dns_suffix = utf8_from_wstring(adapter.dns_suffix);
            interface->addresses.push_back(
                ip::address::from_sockaddr(reinterpret_cast<const sockaddr*>(&unicast)));
        }
        interfaces.push_back(interface);
    }
    return interfaces;
}

// Collects each distinct IPv6 link prefix. If getifaddrs fails, the error is logged and the list
// is empty; otherwise its entries are freed once the walk ends.
ip::link_prefixes ip::read_link_prefixes() {
    link_prefixes prefixes;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        RV_LOG(log::error, "getifaddrs() failed: %d", errno);
        return prefixes;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET6)
            continue;
        const std::uint8_t* mask =
            reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr.s6_addr;
        link_prefix prefix;
        // The length is the count of set mask bits: eight 0xFF bytes followed by zeros give 64.
        for (int i = 0; i < 16; ++i)
            prefix.length += static_cast<unsigned>(std::bitset<8>(mask[i]).count());
        // Neither the whole Internet nor an address alone (an address handed out with /128) is a link.
        if (prefix.length == 0 || prefix.length == 128)
            continue;
        const std::uint8_t* address =
            reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
        // Masking keeps only the network part: fe80::1 with a /64 mask yields fe80::.
        for (int i = 0; i < 16; ++i)
            prefix.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address[i] & mask[i]);
        // A prefix seen on several interfaces or addresses is kept once. It is found by comparing
        // length and bytes with each prefix already collected.
        bool known = false;
        for (const link_prefix& other : prefixes)
            known = known || (other.length == prefix.length && other.bytes == prefix.bytes);
        if (!known)
            prefixes.push_back(prefix);
    }
    ::freeifaddrs(list);
    return prefixes;
}

} // namespace rivlet
