// Local users of a test's own whose passwords the service program checks: their accounts in the password
// database, pam_matrix with their passwords, and the system's PAM folder with pam_matrix in it, all
// mounted in the test's own mount namespace for as long as the object lives.
#pragma once

#include "support/own_mounts.h"
#include "support/own_network.h"
#include "support/pam_matrix.h"
#include "support/passwd_accounts.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace tavrel_test {

class local_users {
public:
    // Why a test of the running service with local users of its own cannot run here; empty when it can.
    static std::string cannot_run() {
        if (::geteuid() != 0 || !in_own_network())
            return "the service's ports and the PAM set-up need root and a network namespace";
        if (pam_matrix_scope::module_path().empty())
            return "pam_matrix is not installed";
        return std::string();
    }

    // accounts: password database lines ("name:x:uid:gid:gecos:home:shell\n"); passwords: pam_matrix
    // lines ("name:password:service\n"); folder: where their files go.
    local_users(const std::string& folder, const std::string& accounts, const std::string& passwords) {
        if (!own_mount_namespace())
            return;
        accounts_ = std::make_unique<passwd_accounts>(folder + "/passwd", accounts);
        if (!accounts_->mounted())
            return;
        pam_ = std::make_unique<pam_matrix_scope>(folder + "/pam", passwords);
        if (!pam_->active())
            return;
        // The service program reads /etc/pam.d: the system's services, and pam_matrix for its own.
        const std::string pam_d = folder + "/pam/pam.d";
        for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d"))
            if (!std::filesystem::exists(pam_d + "/" + entry.path().filename().string()))
                std::filesystem::copy(entry.path(), pam_d + "/" + entry.path().filename().string());
        mounted_ = ::mount(pam_d.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) == 0;
    }
    ~local_users() {
        if (mounted_)
            ::umount2("/etc/pam.d", MNT_DETACH);
    }
    local_users(const local_users&) = delete;
    local_users& operator=(const local_users&) = delete;

    bool ready() const { return mounted_; }

private:
    std::unique_ptr<passwd_accounts> accounts_;
    std::unique_ptr<pam_matrix_scope> pam_;
    bool mounted_ = false;
};

} // namespace tavrel_test
