// The password database look-up shared by tokens and profiles (internal to the platform layer).
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <pwd.h>
#include <string>

namespace winapi::detail {

// Looks an account up by name (when name is given) or by uid; record's texts live in buffer.
// ERROR_NO_SUCH_USER for an unknown name, ERROR_NONE_MAPPED for an unknown uid.
error_code lookup_account(const std::string* name, std::uint32_t uid, ::passwd& record, std::string& buffer);

} // namespace winapi::detail
