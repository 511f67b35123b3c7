// Tokens built from the password and group databases.
#include "winapi/token.h"

#include "account_lookup.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace winapi {

namespace {

// An upper bound for the group look-up; a longer group list is refused.
constexpr int max_groups = 65536;

// The host name up to its first dot, so "host.local" gives "host"; empty when gethostname fails.
std::string short_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    std::string host(name);
    return host.substr(0, host.find('.'));
}

// When the buffer is too small, getgrouplist returns -1 and sets count to the size it needs; the
// loop grows the vector to that size and tries again.
std::vector<std::uint32_t> groups_of(const char* name, gid_t gid) {
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name, gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // If the reported count is not larger or exceeds max_groups, the list falls back to the
        // primary group alone instead of failing.
        if (count <= static_cast<int>(groups.size()) || count > max_groups) {
            groups.assign(1, gid);
            break;
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::vector<std::uint32_t>(groups.begin(), groups.end());
}

// Session fields are cleared so a reused token keeps nothing from an earlier account.
void fill_account(const ::passwd& record, token& result) {
    result.uid = record.pw_uid;
    result.gid = record.pw_gid;
    result.name = record.pw_name;
    result.domain = short_host_name();
    result.sid = sid_for_uid(record.pw_uid);
    result.session_id.clear();
    result.session_environment.clear();
}

error_code token_from_database(const std::string* name, std::uint32_t uid, token& result) {
    ::passwd record{};
    // record's string pointers point into buffer, so buffer must outlive every use of record,
    // including groups_of below.
    std::string buffer;
    const error_code error = detail::lookup_account(name, uid, record, buffer);
    if (error != ERROR_SUCCESS)
        return error;
    fill_account(record, result);
    // Groups come from the group database for the account rather than from the running process,
    // unlike open_process_token.
    result.groups = groups_of(record.pw_name, record.pw_gid);
    return ERROR_SUCCESS;
}

} // namespace

std::string sid_for_uid(std::uint32_t uid) {
    // Every uid except 0 maps to the prefix plus its decimal value, so uid 1000 gives
    // "S-1-22-1-1000"; uid_for_sid reverses this.
    return uid == 0 ? std::string(LOCAL_SYSTEM_SID) : "S-1-22-1-" + std::to_string(uid);
}

error_code uid_for_sid(const std::string& sid, std::uint32_t& uid) {
    static const std::string user_prefix = "S-1-22-1-";
    if (sid == LOCAL_SYSTEM_SID) {
        uid = 0;
        return ERROR_SUCCESS;
    }
    if (sid.compare(0, user_prefix.size(), user_prefix) != 0)
        return ERROR_INVALID_SID;
    const std::string digits = sid.substr(user_prefix.size());
    // One spelling per uid, so that a SID compares equal exactly when the accounts are the same.
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return ERROR_INVALID_SID;
    // stoull cannot throw here: the digits are non-empty, all decimal and at most ten long, so the
    // value fits.
    const unsigned long long value = std::stoull(digits);
    // uid 0 has its own SID; (uid_t)-1 is no account.
    if (value == 0 || value >= 0xFFFFFFFFull)
        return ERROR_INVALID_SID;
    // The value lies between 1 and 0xFFFFFFFE, so the cast keeps it whole; "S-1-22-1-1000" gives
    // 1000 while "S-1-22-1-01000" was refused above.
    uid = static_cast<std::uint32_t>(value);
    return ERROR_SUCCESS;
}

error_code open_process_token(token& result) {
    ::passwd record{};
    std::string buffer;
    const error_code error = detail::lookup_account(nullptr, ::geteuid(), record, buffer);
    if (error != ERROR_SUCCESS)
        return error;
    fill_account(record, result);
    // The effective gid replaces the passwd primary group, since the process may run under another
    // group.
    result.gid = ::getegid();
    // Called with zero, getgroups returns the number of supplementary groups; a negative result
    // leaves the list empty.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) < 0)
        return error_from_errno(errno);
    result.groups.assign(groups.begin(), groups.end());
    bool has_primary = false;
    for (std::uint32_t group : result.groups)
        has_primary = has_primary || group == result.gid;
    // The supplementary list need not contain the effective gid, so it is added at the front;
    // groups then always holds result.gid.
    if (!has_primary)
        result.groups.insert(result.groups.begin(), result.gid);
    return ERROR_SUCCESS;
}

error_code token_for_user(const std::string& name, token& result) {
    return token_from_database(&name, 0, result);
}

error_code token_for_uid(std::uint32_t uid, token& result) {
    return token_from_database(nullptr, uid, result);
}

// Only the SID is compared, so a token for uid 0 from any builder counts.
bool is_local_system(const token& token) {
    return token.sid == LOCAL_SYSTEM_SID;
}

} // namespace winapi
