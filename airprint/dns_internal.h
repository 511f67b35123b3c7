// What the DNS server's own files share and its callers do not see: the sizes of the wire format, and
// the entry points of the TCP side (dns_tcp.cpp) that the server's setup and teardown (dns.cpp) call.
#pragma once

#include "dns.h"

#include "Rivlet/RVObject.h"
#include "Rivlet/RVSocket.h"

#include <cstddef>
#include <cstdint>

namespace dns::internal {

constexpr std::size_t header_size = 12;
constexpr std::size_t max_tcp_message = 65535;
// The one EDNS version this server speaks.
constexpr std::uint8_t supported_edns_version = 0;

// Accepts connections on the listener, each into the TCP table, until tcp_stop.
void tcp_serve(const rivlet::smart_ref<rivlet::ip::tcp::acceptor>& listener);
// Closes the listeners.
void tcp_stop_listening();
// Closes every TCP connection.
void tcp_close_connections();

} // namespace dns::internal
