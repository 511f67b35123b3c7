// Well-known folders of the platform layer.
#include "winapi/folders.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace winapi {

// The ProgramData variable is used only when it is set and not empty; an empty value falls back to
// /var/lib.
std::string common_app_data_folder() {
    const char* configured = std::getenv("ProgramData");
    if (configured != nullptr && configured[0] != '\0')
        return configured;
    return "/var/lib";
}

std::string common_app_data_folder(error_code& error) {
    const std::string folder = common_app_data_folder();
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    // A path that already exists but is not a folder is caught by is_directory, which then gives
    // ERROR_PATH_NOT_FOUND unless it reports its own failure.
    if (failure || !std::filesystem::is_directory(folder, failure)) {
        error = failure ? error_from_errno(failure.value()) : ERROR_PATH_NOT_FOUND;
        return std::string();
    }
    error = ERROR_SUCCESS;
    return folder;
}

error_code create_folder(const std::string& path, unsigned mode) {
    // With umask 022 and mode 0775, mkdir makes 0755 and the chmod below restores 0775. An
    // existing entry of any kind is left untouched.
    if (::mkdir(path.c_str(), mode) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : error_from_errno(errno);
    // mkdir honours the umask; the caller asked for this mode exactly.
    if (::chmod(path.c_str(), mode) != 0)
        return error_from_errno(errno);
    return ERROR_SUCCESS;
}

} // namespace winapi
