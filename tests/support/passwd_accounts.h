// Accounts of a test's own in the password database: a copy of /etc/passwd with lines appended,
// bind-mounted over the system's. Only in a mount namespace of the test's own (own_mounts.h), which
// keeps the mount from the machine; undone at the end.
#pragma once

#include <fstream>
#include <string>
#include <sys/mount.h>

namespace tavrel_test {

class passwd_accounts {
public:
    // lines: "name:x:uid:gid:gecos:home:shell" lines, each ending in a newline; copy is where the
    // copy goes.
    passwd_accounts(const std::string& copy, const std::string& lines) {
        {
            std::ifstream in("/etc/passwd");
            std::ofstream out(copy);
            out << in.rdbuf() << lines;
        }
        mounted_ = ::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    }
    ~passwd_accounts() {
        if (mounted_)
            ::umount2("/etc/passwd", MNT_DETACH);
    }
    passwd_accounts(const passwd_accounts&) = delete;
    passwd_accounts& operator=(const passwd_accounts&) = delete;

    bool mounted() const { return mounted_; }

private:
    bool mounted_ = false;
};

} // namespace tavrel_test
