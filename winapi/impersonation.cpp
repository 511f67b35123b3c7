// Impersonation over Linux credentials, which belong to each thread: setfsuid, setfsgid and setgroups
// made as raw system calls change the calling thread alone, and capget/capset its capabilities.
#include "winapi/impersonation.h"

#include "winapi/token.h"

#include <cerrno>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winapi {

namespace {

// The group of an account that has none of its own, as the kernel calls the overflow group.
constexpr std::uint32_t overflow_gid = 65534;
// Far above any account's groups; a longer list is not lent.
constexpr std::size_t max_groups = 65536;

// The groups this thread has now.
std::vector<gid_t> thread_groups() {
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::syscall(SYS_getgroups, count, groups.data()) != count)
        groups.clear();
    return groups;
}

bool set_thread_groups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// The thread's fsuid or fsgid is whatever the call answers with an impossible value.
std::uint32_t current_fsuid() {
    return static_cast<std::uint32_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}
std::uint32_t current_fsgid() {
    return static_cast<std::uint32_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
}

// Whether this thread impersonates now: an override is for such threads only.
thread_local bool impersonating = false;

} // namespace

file_identity file_identity_of(std::uint32_t uid) {
    file_identity identity;
    identity.uid = uid;
    token account;
    if (token_for_uid(uid, account) == ERROR_SUCCESS) {
        identity.gid = account.gid;
        identity.groups = account.groups;
        return identity;
    }
    identity.gid = overflow_gid;
    identity.groups = {overflow_gid};
    return identity;
}

bool can_impersonate() {
    return ::geteuid() == 0;
}

impersonation::impersonation(const file_identity& identity) {
    if (identity.uid == ::geteuid() || !can_impersonate() || impersonating ||
        identity.groups.size() > max_groups)
        return;
    const std::vector<gid_t> own = thread_groups();
    const std::vector<gid_t> lent(identity.groups.begin(), identity.groups.end());
    // Groups first, while the thread still may change them; the uid last, which drops the file
    // capabilities.
    if (!set_thread_groups(lent))
        return;
    ::syscall(SYS_setfsgid, static_cast<gid_t>(identity.gid));
    ::syscall(SYS_setfsuid, static_cast<uid_t>(identity.uid));
    if (current_fsuid() != identity.uid || current_fsgid() != identity.gid) {
        // Half lent is not lent: the thread goes back to its own rights, and works as itself.
        ::syscall(SYS_setfsuid, ::geteuid());
        ::syscall(SYS_setfsgid, ::getegid());
        set_thread_groups(own);
        return;
    }
    own_groups_.assign(own.begin(), own.end());
    active_ = true;
    impersonating = true;
}

impersonation::~impersonation() {
    if (!active_)
        return;
    // The caller may still read errno of the call it made as the other account.
    const int cause = errno;
    // Back to the process's own uid, which gives the file capabilities back, then its groups.
    ::syscall(SYS_setfsuid, ::geteuid());
    ::syscall(SYS_setfsgid, ::getegid());
    set_thread_groups(std::vector<gid_t>(own_groups_.begin(), own_groups_.end()));
    impersonating = false;
    errno = cause;
}

owner_override::owner_override() {
    if (!impersonating)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0 || (data[0].permitted & (1u << CAP_FOWNER)) == 0)
        return;
    data[0].effective |= 1u << CAP_FOWNER;
    raised_ = ::syscall(SYS_capset, &header, data) == 0;
}

owner_override::~owner_override() {
    if (!raised_)
        return;
    const int cause = errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        errno = cause;
        return;
    }
    data[0].effective &= ~(1u << CAP_FOWNER);
    ::syscall(SYS_capset, &header, data);
    errno = cause;
}

} // namespace winapi
