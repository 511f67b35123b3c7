// Stand-ins for the TLS and WebSocket factories, for builds without those adapters: connects to
// https, xmpps, ws and wss fail with -1 instead of going out in clear, and protocol switches fail.
#include "RVSource_adapters.h"

namespace rivlet::source_adapters {

source::adapter* make_tls_client() {
    return nullptr;
}

source::adapter* make_websocket_client() {
    return nullptr;
}

source::adapter* make_tls_server() {
    return nullptr;
}

source::adapter* make_websocket_server() {
    return nullptr;
}

} // namespace rivlet::source_adapters
