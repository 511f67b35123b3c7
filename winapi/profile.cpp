// Profiles and environment blocks built from the password database.
#include "winapi/profile.h"

#include "account_lookup.h"

#include <cerrno>
#include <pwd.h>

// Read once per call by current_environment_block; each entry is a "NAME=value" string ending at a
// null pointer.
extern char** environ;

namespace winapi {

namespace {

// The search paths login(1) gives the superuser and everyone else.
constexpr const char* superuser_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* user_path = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* default_shell = "/bin/sh";

// A lookup by name passes uid 0; one by uid passes a null name. The record's strings are copied
// into profile before buffer goes out of scope.
error_code lookup_profile(const std::string* name, std::uint32_t uid, user_profile_info& profile) {
    ::passwd record{};
    std::string buffer;
    const error_code error = detail::lookup_account(name, uid, record, buffer);
    if (error != ERROR_SUCCESS)
        return error;
    profile.user = record.pw_name;
    // A null home folder falls back to the root folder. An empty one is kept as it is.
    profile.home_folder = record.pw_dir ? record.pw_dir : "/";
    // A null or empty login shell both become /bin/sh.
    profile.shell = record.pw_shell && *record.pw_shell ? record.pw_shell : default_shell;
    return ERROR_SUCCESS;
}

} // namespace

error_code load_user_profile(const std::string& user, user_profile_info& profile) {
    return lookup_profile(&user, 0, profile);
}

error_code create_environment_block(const token& token, std::vector<std::string>& block) {
    user_profile_info profile;
    const error_code error = lookup_profile(nullptr, token.uid, profile);
    if (error != ERROR_SUCCESS)
        return error;
    // Five fixed variables come first. Only uid 0 gets the search path that includes the sbin
    // folders.
    block = {
        "HOME=" + profile.home_folder,
        "LOGNAME=" + profile.user,
        std::string("PATH=") + (token.uid == 0 ? superuser_path : user_path),
        "SHELL=" + profile.shell,
        "USER=" + profile.user,
    };
    // The token's session variables are appended after them in their own order. A name already set
    // above is not removed, so it then appears twice.
    block.insert(block.end(), token.session_environment.begin(), token.session_environment.end());
    return ERROR_SUCCESS;
}

std::vector<std::string> current_environment_block() {
    std::vector<std::string> block;
    // A null environ yields an empty block.
    for (char** entry = environ; entry && *entry; ++entry)
        block.emplace_back(*entry);
    return block;
}

} // namespace winapi
