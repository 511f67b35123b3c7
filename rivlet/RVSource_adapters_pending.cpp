// Stand-ins for the TLS and WebSocket client factories, for builds without those adapters: connects
// to https, xmpps, ws and wss fail with -1 instead of going out in clear.
#include "RVSource_adapters.h"

namespace rivlet::source_adapters {

source::adapter* make_tls_client() {
    return nullptr;
}

source::adapter* make_websocket_client() {
    return nullptr;
}

} // namespace rivlet::source_adapters
