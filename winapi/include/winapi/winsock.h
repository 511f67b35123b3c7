// Socket addresses as text, name resolution with the error numbers callers branch on, and the
// list of network interfaces with their unicast addresses. Socket addresses are the system's own
// (sockaddr_in of 16 bytes, sockaddr_in6 of 28), held in 128-byte sockaddr_storage buffers.
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace winapi {

// Reads an address of family (AF_INET or AF_INET6) from text into address, port 0. Besides the plain
// notations it takes what the Windows parser takes: "a.b.c.d:port", "[v6]", "[v6]:port" and a
// "%scope" after a v6 address; the port and the scope are dropped. 0 or WSAEINVAL.
error_code string_to_address(const std::string& text, int family, sockaddr_storage& address);

// The text of a socket address: the address alone when the port is 0, otherwise "a.b.c.d:port" or
// "[v6]:port". 0, or WSAEINVAL for a family other than AF_INET and AF_INET6.
error_code address_to_string(const sockaddr* address, std::size_t length, std::string& text);

// getaddrinfo with its failures as Windows socket errors (WSAHOST_NOT_FOUND for an unknown name).
error_code get_addr_info(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void free_addr_info(addrinfo* result);
// The system's text for an error that get_addr_info returned.
std::string addr_info_error_text(error_code code);

// Interface types and flags as IP Helper reports them.
constexpr std::uint32_t IF_TYPE_OTHER = 1;
constexpr std::uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
constexpr std::uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr std::uint32_t IF_OPER_STATUS_UP = 1;
constexpr std::uint32_t IF_OPER_STATUS_DOWN = 2;
constexpr std::uint32_t IP_ADAPTER_NO_MULTICAST = 0x10;

struct adapter_addresses {
    std::string adapter_name;
    std::u16string friendly_name;
    // No per-interface DNS suffix exists here; kept for the callers' shape and always empty.
    std::u16string dns_suffix;
    std::uint32_t if_type = IF_TYPE_OTHER;
    std::uint32_t oper_status = IF_OPER_STATUS_DOWN;
    std::uint32_t flags = 0;
    // The unicast addresses, IPv4 then IPv6, in the order the kernel lists them.
    std::vector<sockaddr_storage> unicast;
};
// Every interface of the machine, in interface-index order, up or down, loopback included.
error_code get_adapters_addresses(std::vector<adapter_addresses>& adapters);

} // namespace winapi
