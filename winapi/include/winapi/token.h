// Access tokens as Unix credentials: a token is the uid, gid and groups a process runs with, plus the
// account's name and a SID text, and, for the token of a login session, that session's display facts.
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

// SID texts. The superuser is the local system account, "S-1-5-18"; every other account is
// "S-1-22-1-<uid>", the form Samba gives Unix users, so a SID stays stable across renames and
// between machines that share uids.
constexpr const char* LOCAL_SYSTEM_SID = "S-1-5-18";
std::string sid_for_uid(std::uint32_t uid);
// The uid a SID text of this system names: exactly LOCAL_SYSTEM_SID or "S-1-22-1-" and a uid in
// decimal without sign or leading zeros. ERROR_INVALID_SID for any other text.
error_code uid_for_sid(const std::string& sid, std::uint32_t& uid);

struct token {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // Every group the process gets, the primary one included.
    std::vector<std::uint32_t> groups;
    std::string name;   // account name from the password database
    std::string domain; // the machine's short host name, as for a local Windows account
    std::string sid;

    // Set only for the token of a login session (see session.h): its id and the variables a process
    // needs to reach that session's display ("DISPLAY=:0", "XDG_RUNTIME_DIR=...", ...).
    std::string session_id;
    std::vector<std::string> session_environment;
};

// The token of the running process (effective uid and gid, the process's groups).
// ERROR_NONE_MAPPED when the uid has no account.
error_code open_process_token(token& result);

// A token for an account, with its groups from the group database. ERROR_NO_SUCH_USER for an unknown
// name, ERROR_NONE_MAPPED for a uid without account.
error_code token_for_user(const std::string& name, token& result);
error_code token_for_uid(std::uint32_t uid, token& result);

bool is_local_system(const token& token);

} // namespace winapi
