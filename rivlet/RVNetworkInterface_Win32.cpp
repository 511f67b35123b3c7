// The interface list from the platform's adapter table.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVPlatform.h"

#include "winapi/winsock.h"

namespace rivlet {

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
        if (!(adapter.flags & winapi::IP_ADAPTER_NO_MULTICAST))
            interface->flags |= multicast;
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

} // namespace rivlet
