// Reads logind's session files or utmp and turns the foreground session of a seat into a user token.
#include "winapi/session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <utmp.h>

namespace winapi {

namespace {

// Bounds on what is read from the records.
constexpr std::size_t max_sessions = 1024;
constexpr std::size_t max_session_file_size = 64 * 1024;
constexpr std::size_t max_utmp_records = 4096;

std::mutex root_mutex;
std::string records_root = "/run";

// lstat does not follow symbolic links, so a link counts as present even when its target is
// missing.
bool exists(const std::string& path) {
    struct ::stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// At most ten decimal digits, so the largest input, 9999999999, fits in an unsigned long long and
// stoull cannot overflow; the range check then rejects every value above 0xFFFFFFFE, including the
// all-ones value.
bool parse_uid(const std::string& text, std::uint32_t& uid) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFEull)
        return false;
    uid = static_cast<std::uint32_t>(value);
    return true;
}

// Fills the runtime folder and, for a Wayland session, the compositor's usual socket name.
void add_runtime_facts(const std::string& root, session_info& session) {
    // With root "/run" and uid 1000 this is "/run/user/1000"; when it is absent, no runtime folder
    // or Wayland display is set.
    const std::string runtime = root + "/user/" + std::to_string(session.uid);
    if (!exists(runtime))
        return;
    session.runtime_folder = runtime;
    if (session.type == "wayland" && exists(runtime + "/wayland-0"))
        session.wayland_display = "wayland-0";
}

// One logind session file: KEY=value lines.
bool read_logind_session(const std::string& root, const std::string& id, session_info& session) {
    std::ifstream file(root + "/systemd/sessions/" + id);
    if (!file)
        return false;
    std::string line, state, active, uid;
    std::size_t size = 0;
    // Resets every field, so nothing from an earlier use of the same object survives a failed or
    // partial parse.
    session = session_info{};
    session.id = id;
    while (std::getline(file, line)) {
        // The +1 counts the line feed that getline strips; once the running total passes 64 KiB
        // the whole session is rejected, not truncated.
        size += line.size() + 1;
        if (size > max_session_file_size)
            return false;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "UID")
            uid = value;
        else if (key == "USER")
            session.user = value;
        else if (key == "SEAT")
            session.seat = value;
        else if (key == "ACTIVE")
            active = value;
        else if (key == "STATE")
            state = value;
        else if (key == "TYPE")
            session.type = value;
        else if (key == "DISPLAY")
            session.display = value;
    }
    // A session with no UID line or a malformed one is dropped, as is one logind is closing.
    if (!parse_uid(uid, session.uid) || state == "closing")
        return false;
    // An ACTIVE=1 session without a seat is never treated as the foreground one.
    session.active = active == "1" && !session.seat.empty();
    add_runtime_facts(root, session);
    return true;
}

// Takes ownership of folder and closes it before reading any session file.
error_code enumerate_logind(const std::string& root, DIR* folder, std::vector<session_info>& sessions) {
    std::vector<std::string> ids;
    // The dot filter also skips the "." and ".." entries.
    while (const ::dirent* entry = ::readdir(folder)) {
        // "<id>.ref" entries are logind's reference pipes, not sessions.
        if (std::strchr(entry->d_name, '.') != nullptr)
            continue;
        if (ids.size() == max_sessions)
            break;
        ids.push_back(entry->d_name);
    }
    ::closedir(folder);
    // Numeric ids in number order, as logind hands them out; others after them.
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        // Shorter ids sort first, so "2" precedes "10"; equal lengths compare as text, so "10"
        // precedes "c1".
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& id : ids) {
        session_info session;
        if (read_logind_session(root, id, session))
            sessions.push_back(std::move(session));
    }
    // Succeeds even when no session file could be read, leaving sessions empty.
    return ERROR_SUCCESS;
}

std::string field(const char* text, std::size_t size) {
    return std::string(text, ::strnlen(text, size));
}

// utmp has no seats: a login on a local terminal or an X display counts as the console, and one
// whose process is gone is a stale record.
error_code enumerate_utmp(const std::string& root, std::vector<session_info>& sessions) {
    const std::string path = root + "/utmp";
    if (!exists(path))
        return ERROR_SUCCESS;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return ERROR_ACCESS_DENIED;
    ::utmp record{};
    // The cap counts every record read, skipped ones included.
    for (std::size_t count = 0; count < max_utmp_records; ++count) {
        // A short trailing record fails the read and ends the scan.
        if (!file.read(reinterpret_cast<char*>(&record), sizeof record))
            break;
        if (record.ut_type != USER_PROCESS || record.ut_pid <= 0)
            continue;
        // Signal 0 only probes; a process owned by another user (EPERM) still counts as alive.
        if (::kill(record.ut_pid, 0) != 0 && errno == ESRCH)
            continue;
        session_info session;
        session.id = field(record.ut_line, sizeof record.ut_line);
        session.user = field(record.ut_user, sizeof record.ut_user);
        const std::string host = field(record.ut_host, sizeof record.ut_host);
        if (session.id.empty() || session.user.empty())
            continue;
        // Users the account lookup cannot resolve are left out, since no uid is known for them.
        token account;
        if (token_for_user(session.user, account) != ERROR_SUCCESS)
            continue;
        session.uid = account.uid;
        if (session.id[0] == ':')
            session.display = session.id;
        else if (!host.empty() && host[0] == ':')
            session.display = host;
        // Remote logins keep an empty seat and type, so they can never become the active session.
        const bool local = host.empty() || host[0] == ':';
        if (local) {
            session.seat = "seat0";
            session.type = session.display.empty() ? "tty" : "x11";
        }
        add_runtime_facts(root, session);
        sessions.push_back(std::move(session));
    }
    // Only the first local login is the foreground one.
    for (session_info& session : sessions) {
        // Records stay in file order, so the earliest live local login wins; with none local
        // nothing is marked active.
        if (!session.seat.empty()) {
            session.active = true;
            break;
        }
    }
    return ERROR_SUCCESS;
}

} // namespace

// Guarded by the mutex because enumerate_sessions reads the root from any thread through
// login_records_root.
void set_login_records_root(const std::string& folder) {
    std::lock_guard<std::mutex> lock(root_mutex);
    records_root = folder;
}

std::string login_records_root() {
    std::lock_guard<std::mutex> lock(root_mutex);
    return records_root;
}

error_code enumerate_sessions(std::vector<session_info>& sessions) {
    sessions.clear();
    // Copied once, so a concurrent root change cannot mix logind and utmp paths within one
    // enumeration.
    const std::string root = login_records_root();
    if (DIR* folder = ::opendir((root + "/systemd/sessions").c_str()))
        return enumerate_logind(root, folder, sessions);
    // Only a missing sessions folder falls back to utmp; any other opendir failure, such as a
    // permission error, is returned.
    if (errno != ENOENT)
        return error_from_errno(errno);
    return enumerate_utmp(root, sessions);
}

error_code active_console_session(session_info& session) {
    std::vector<session_info> sessions;
    const error_code error = enumerate_sessions(sessions);
    if (error != ERROR_SUCCESS)
        return error;
    // The first active session in enumeration order is chosen.
    for (session_info& candidate : sessions) {
        if (candidate.active) {
            session = std::move(candidate);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NO_SUCH_LOGON_SESSION;
}

error_code query_user_token(const session_info& session, token& result) {
    // Every lookup failure is reported as ERROR_NO_TOKEN, whatever the underlying error.
    const error_code error = token_for_uid(session.uid, result);
    if (error != ERROR_SUCCESS)
        return ERROR_NO_TOKEN;
    result.session_id = session.id;
    // Each variable is added only when its field is non-empty.
    if (!session.display.empty())
        result.session_environment.push_back("DISPLAY=" + session.display);
    if (!session.runtime_folder.empty())
        result.session_environment.push_back("XDG_RUNTIME_DIR=" + session.runtime_folder);
    if (!session.wayland_display.empty())
        result.session_environment.push_back("WAYLAND_DISPLAY=" + session.wayland_display);
    return ERROR_SUCCESS;
}

} // namespace winapi
