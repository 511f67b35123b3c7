// Platform start-up and the text forms of identifiers.
#include "Rivlet/RVPlatform.h"

#include "Rivlet/RVCodec.h"
#include "Rivlet/RVComponent.h"

#include <cstdio>

namespace rivlet {

namespace {
bool startup_done = false;
}

void platform::initialize() {
    if (startup_done)
        return;
    startup_done = true;
    component::registry();
}

std::string uuid::to_string() const {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 8 || i == 12)
            text += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%X", bytes[i]);
        text += hex;
    }
    return text;
}

std::string uuid::to_base64() const {
    return base64::encode(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace rivlet
