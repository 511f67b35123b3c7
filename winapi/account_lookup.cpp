// The password database look-up shared by tokens and profiles.
#include "account_lookup.h"

#include <cerrno>

namespace winapi::detail {

namespace {
// getpw*_r asks for a bigger buffer with ERANGE; a record never needs more than this.
constexpr std::size_t max_record_buffer = 1 << 20;
} // namespace

error_code lookup_account(const std::string* name, std::uint32_t uid, ::passwd& record, std::string& buffer) {
    buffer.resize(1024);
    for (;;) {
        ::passwd* found = nullptr;
        const int error = name ? ::getpwnam_r(name->c_str(), &record, buffer.data(), buffer.size(), &found)
                               : ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < max_record_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 && error != ENOENT && error != ESRCH)
            return error_from_errno(error);
        if (found == nullptr)
            return name ? ERROR_NO_SUCH_USER : ERROR_NONE_MAPPED;
        return ERROR_SUCCESS;
    }
}

} // namespace winapi::detail
