// Login sessions from the login records: logind's session files below <root>/systemd/sessions/, or,
// where logind keeps none, the utmp file <root>/utmp. The root is /run; tests point it elsewhere.
#pragma once

#include "winapi/errors.h"
#include "winapi/token.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

void set_login_records_root(const std::string& folder);
std::string login_records_root();

struct session_info {
    std::string id; // logind's session id, or the terminal line of a utmp entry
    std::uint32_t uid = 0;
    std::string user;
    std::string seat;           // "seat0" for the console; empty for a remote login
    bool active = false;        // the foreground session of its seat
    std::string type;           // "x11", "wayland", "tty", ... when known
    std::string display;        // X display, e.g. ":0"
    std::string runtime_folder; // <root>/user/<uid> when it exists
    std::string wayland_display;
};

// Every live login session. Returns ERROR_SUCCESS with an empty list when nobody is logged in; fails
// only when the records exist and cannot be read.
error_code enumerate_sessions(std::vector<session_info>& sessions);

// The first active session of a seat; ERROR_NO_SUCH_LOGON_SESSION when there is none.
error_code active_console_session(session_info& session);

// A token for the session's user that carries the session's display variables.
error_code query_user_token(const session_info& session, token& result);

} // namespace winapi
