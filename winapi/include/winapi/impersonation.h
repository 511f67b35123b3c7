// Impersonation: the file-system identity one thread works with, as ImpersonateLoggedOnUser lends a
// Windows thread another account's rights for its file calls and RevertToSelf takes them back. Here a
// thread's fsuid, fsgid and groups, set with the raw system calls (the libc wrappers change every thread
// of the process), so that the kernel checks that account's rights (ACLs, the sticky bit, read-only
// mounts, protected links) for what the thread does meanwhile.
#pragma once

#include <cstdint>
#include <vector>

namespace winapi {

// Whose rights a file call runs with.
struct file_identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups; // every group, the primary one included
};

// The identity of the account that owns uid, with its groups; a uid without account has no group of
// its own: it gets the overflow group alone (nogroup), so that it gains no group's rights.
file_identity file_identity_of(std::uint32_t uid);

// Whether this process can lend a thread another identity (it runs as root); where it cannot, an
// impersonation changes nothing and every call runs with the process's own rights.
bool can_impersonate();

// While it lives, the calling thread works with identity's rights; root's identity, or a process that
// cannot impersonate, leaves the thread as it is. Made and ended on one thread.
class impersonation {
public:
    explicit impersonation(const file_identity& identity);
    ~impersonation();
    impersonation(const impersonation&) = delete;
    impersonation& operator=(const impersonation&) = delete;

    // Whether the thread now has another's rights.
    bool active() const { return active_; }

private:
    bool active_ = false;
    std::vector<std::uint32_t> own_groups_; // the thread's own, given back at the end
};

// While it lives, an impersonating thread may also link and rename files it does not own, as their
// owner may (CAP_FOWNER): for naming the file the service made and gave to root, in a folder whose
// rights the kernel still checks as the impersonated account's. Nothing where no impersonation is
// active.
class owner_override {
public:
    owner_override();
    ~owner_override();
    owner_override(const owner_override&) = delete;
    owner_override& operator=(const owner_override&) = delete;

private:
    bool raised_ = false;
};

} // namespace winapi
