// A computer name of the test's own: the calling thread moves into a UTS namespace of its own with
// that host name, and a hosts file of the test is mounted over /etc/hosts (in a mount namespace the
// caller already owns) so the resolver gives the canonical name the test chose.
#pragma once

#include "support/temp_folder.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavrel_test {

class own_host_name {
public:
    // hosts_text becomes the whole hosts file; name the kernel's host name.
    own_host_name(const std::string& name, const std::string& hosts_text) {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0)
            return;
        std::ofstream(folder_ / "hosts") << hosts_text;
        if (::mount((folder_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return;
        mounted_ = true;
    }
    ~own_host_name() {
        if (mounted_)
            ::umount2("/etc/hosts", MNT_DETACH);
    }
    own_host_name(const own_host_name&) = delete;
    own_host_name& operator=(const own_host_name&) = delete;

    bool ready() const { return mounted_; }

private:
    temp_folder folder_;
    bool mounted_ = false;
};

// A hosts file that names this host in a domain, for the tests of what the window offers there.
inline constexpr const char* domain_hosts =
    "127.0.0.1 localhost\n127.0.1.1 printhost.corp.example.test printhost\n";

} // namespace tavrel_test
