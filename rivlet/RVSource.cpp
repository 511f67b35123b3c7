// The base of every source: its closed state and the operations that need no socket.
#include "Rivlet/RVSource.h"

#include "Rivlet/RVLog.h"

namespace rivlet {

source::~source() {
    RV_LOG(log::debug, "%s", "");
    source::close(true);
}

void source::close(bool) {
    if (closed)
        return;
    closed = true;
}

smart_ref<endpoint> source::peer() const {
    return nullptr;
}

} // namespace rivlet
