// Address text, getaddrinfo with Windows error numbers, and the interface list from getifaddrs.
#include "winapi/winsock.h"

#include "winapi/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

namespace winapi {

namespace {

// Checks the form of a port: one to five ASCII digits, with the numeric value itself not
// range-checked.
bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Several EAI codes share WSANO_DATA, so the reverse look-up in addr_info_error_text finds the
// first such row, EAI_NODATA.
const struct {
    int eai;
    error_code wsa;
} addr_info_errors[] = {
    {EAI_NONAME, WSAHOST_NOT_FOUND},     {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},          {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},        {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY}, {EAI_SERVICE, WSATYPE_NOT_FOUND},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},  {EAI_BADFLAGS, WSAEINVAL},
};

} // namespace

// A port suffix is checked only for form and then dropped, as is an IPv6 zone after '%', so the
// result has port and scope id zero.
error_code string_to_address(const std::string& text, int family, sockaddr_storage& address) {
    std::memset(&address, 0, sizeof address);
    if (family == AF_INET) {
        std::string host = text;
        // For IPv4 the first colon splits host from port, so "a.b.c.d:80" keeps "a.b.c.d", and a
        // trailing bare colon fails the digit check.
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos) {
            if (!all_digits(text.substr(colon + 1)))
                return WSAEINVAL;
            host = text.substr(0, colon);
        }
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
            return WSAEINVAL;
        v4->sin_family = AF_INET;
        return 0;
    }
    if (family == AF_INET6) {
        std::string host = text;
        // Only the bracketed form may carry a port; after ']' there must be nothing or ':'
        // followed by digits, since a bare IPv6 address has colons of its own.
        if (!text.empty() && text.front() == '[') {
            const std::size_t close = text.find(']');
            if (close == std::string::npos)
                return WSAEINVAL;
            const std::string rest = text.substr(close + 1);
            if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1))))
                return WSAEINVAL;
            host = text.substr(1, close - 1);
        }
        const std::size_t percent = host.find('%');
        // The zone is removed before inet_pton, which accepts only the bare address.
        if (percent != std::string::npos)
            host.resize(percent);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
            return WSAEINVAL;
        v6->sin6_family = AF_INET6;
        return 0;
    }
    return WSAEINVAL;
}

error_code address_to_string(const sockaddr* address, std::size_t length, std::string& text) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address == nullptr)
        return WSAEINVAL;
    // The length check keeps the cast from reading past a buffer smaller than the family's
    // structure.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer) == nullptr)
            return WSAEINVAL;
        text = buffer;
        // A port is appended only when non-zero, giving "a.b.c.d:80".
        if (v4->sin_port != 0)
            text += ":" + std::to_string(ntohs(v4->sin_port));
        return 0;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer) == nullptr)
            return WSAEINVAL;
        text = buffer;
        if (v6->sin6_scope_id != 0)
            text += "%" + std::to_string(v6->sin6_scope_id);
        // Brackets are added only with a port and enclose the scope too, so "::1" with scope 2 and
        // port 443 gives "[::1%2]:443", which string_to_address reads back without port or scope.
        if (v6->sin6_port != 0)
            text = "[" + text + "]:" + std::to_string(ntohs(v6->sin6_port));
        return 0;
    }
    return WSAEINVAL;
}

error_code get_addr_info(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    *result = nullptr;
    const int status = ::getaddrinfo(node, service, hints, result);
    if (status == 0)
        return 0;
    // EAI_SYSTEM means the real cause is in errno; any code not in the table falls back to
    // WSANO_RECOVERY.
    if (status == EAI_SYSTEM)
        return error_from_errno(errno);
    for (const auto& entry : addr_info_errors)
        if (entry.eai == status)
            return entry.wsa;
    return WSANO_RECOVERY;
}

// A null list is accepted, so this may follow a failed get_addr_info, which leaves *result null.
void free_addr_info(addrinfo* result) {
    if (result != nullptr)
        ::freeaddrinfo(result);
}

// Codes not in the table, including those made from errno, get the text for EIO.
std::string addr_info_error_text(error_code code) {
    for (const auto& entry : addr_info_errors)
        if (entry.wsa == code)
            return ::gai_strerror(entry.eai);
    return std::strerror(EIO);
}

error_code get_adapters_addresses(std::vector<adapter_addresses>& adapters) {
    adapters.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return error_from_errno(errno);

    // The link-level entries come first, in interface-index order; addresses follow.
    auto adapter_named = [&adapters](const std::string& name, unsigned flags) -> adapter_addresses& {
        for (adapter_addresses& adapter : adapters)
            if (adapter.adapter_name == name)
                return adapter;
        adapter_addresses adapter;
        adapter.adapter_name = name;
        adapter.friendly_name = utf8_to_utf16(name);
        // Type, status and flags come from the first entry seen for a name; later entries can only
        // turn if_type into Ethernet.
        adapter.if_type = (flags & IFF_LOOPBACK) ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_OTHER;
        // Running is the kernel's "operationally up or unknown".
        adapter.oper_status =
            (flags & IFF_UP) && (flags & IFF_RUNNING) ? IF_OPER_STATUS_UP : IF_OPER_STATUS_DOWN;
        // IP_ADAPTER_NO_MULTICAST is set when the interface lacks IFF_MULTICAST.
        adapter.flags = (flags & IFF_MULTICAST) ? 0 : IP_ADAPTER_NO_MULTICAST;
        adapters.push_back(std::move(adapter));
        return adapters.back();
    };

    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // A labelled secondary IPv4 address ("eth0:1") belongs to its interface.
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));
        // The adapter is created before the null-address check, so interfaces without addresses
        // are still listed.
        adapter_addresses& adapter = adapter_named(name, entry->ifa_flags);
        if (entry->ifa_addr == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            if (link->sll_hatype == ARPHRD_ETHER && adapter.if_type != IF_TYPE_SOFTWARE_LOOPBACK)
                adapter.if_type = IF_TYPE_ETHERNET_CSMACD;
            continue;
        }
        if (family != AF_INET && family != AF_INET6)
            continue;
        sockaddr_storage address{};
        // Exactly the family's structure is copied; the rest of the storage stays zero.
        std::memcpy(&address, entry->ifa_addr,
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        adapter.unicast.push_back(address);
    }
    ::freeifaddrs(list);
    // Success even with an empty list, unlike get_adapters_info, which returns ERROR_NO_DATA.
    return ERROR_SUCCESS;
}

} // namespace winapi
