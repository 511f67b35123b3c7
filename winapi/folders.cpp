// Well-known folders of the platform layer.
#include "winapi/folders.h"

#include <cstdlib>

namespace winapi {

std::string common_app_data_folder() {
    const char* configured = std::getenv("ProgramData");
    if (configured != nullptr && configured[0] != '\0')
        return configured;
    return "/var/lib";
}

} // namespace winapi
