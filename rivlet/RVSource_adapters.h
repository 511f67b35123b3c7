// The adapters that connect puts above a proxy for the secure and WebSocket schemes, and the
// server-mode ones that protocol switches put on accepted connections. The TLS and WebSocket
// adapters define these factories; until they exist the factories give null.
#pragma once

#include "Rivlet/RVSource.h"

namespace rivlet::source_adapters {

// A new client-mode TLS adapter, or null when this build has none.
source::adapter* make_tls_client();
// A new client-mode WebSocket adapter, or null when this build has none.
source::adapter* make_websocket_client();
// A new server-mode TLS adapter, or null when this build has none.
source::adapter* make_tls_server();
// A new server-mode WebSocket adapter (open at once, no handshake of its own), or null when this
// build has none.
source::adapter* make_websocket_server();

} // namespace rivlet::source_adapters
