// Factories of the TLS and WebSocket adapters for the library's own use: the client-mode ones that
// connect puts above a proxy for the secure and WebSocket schemes, and the server-mode ones.
#pragma once

#include "Rivlet/RVSource.h"

namespace rivlet::source_adapters {

// A new client-mode TLS adapter, or null when this build has none.
source::adapter* make_tls_client();
// A new client-mode WebSocket adapter, or null when this build has none.
source::adapter* make_websocket_client();
// A new server-mode TLS adapter with the process's certificate.
source::adapter* make_tls_server();
// A new server-mode WebSocket adapter, open at once: the caller has answered the upgrade request.
source::adapter* make_websocket_server();

} // namespace rivlet::source_adapters
