// User profiles and environment blocks from the password database. A profile is the account's home
// folder and shell; there is nothing to load or unload beyond looking them up.
#pragma once

#include "winapi/errors.h"
#include "winapi/token.h"

#include <string>
#include <vector>

namespace winapi {

struct user_profile_info {
    std::string user;
    std::string home_folder;
    std::string shell;
};

// ERROR_NO_SUCH_USER when the name has no account.
error_code load_user_profile(const std::string& user, user_profile_info& profile);

// The environment a new process of the token's user starts with, as "NAME=value" strings: HOME, LOGNAME,
// PATH, SHELL and USER from the password database, then, for a session token, the session's display
// variables. Nothing of the calling process's own environment is included.
error_code create_environment_block(const token& token, std::vector<std::string>& block);

// The calling process's own environment strings, in their order.
std::vector<std::string> current_environment_block();

} // namespace winapi
