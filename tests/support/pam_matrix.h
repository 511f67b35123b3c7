// PAM for one test: a service file for "tavrel" in a test folder that checks passwords with pam_matrix
// (Debian's libpam-wrapper) against a password file of the test's own, so no system password is used.
#pragma once

#include "winapi/logon.h"

#include <filesystem>
#include <fstream>
#include <glob.h>
#include <string>
#include <sys/mount.h>

namespace tavrel_test {

// The first path that matches the pattern; empty for none.
inline std::string first_match(const char* pattern) {
    ::glob_t found{};
    std::string path;
    if (::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    ::globfree(&found);
    return path;
}

class pam_matrix_scope {
public:
    // passdb lines are "user:password:service".
    pam_matrix_scope(const std::string& folder, const std::string& passdb) {
        const std::string module = module_path();
        if (module.empty())
            return;
        std::filesystem::create_directories(folder + "/pam.d");
        const std::string passdb_path = folder + "/passdb";
        std::ofstream(passdb_path) << passdb;
        std::ofstream service(folder + "/pam.d/" + winapi::PAM_SERVICE_NAME);
        for (const char* type : {"auth", "account"})
            service << type << " required " << module << " passdb=" << passdb_path << "\n";
        winapi::set_pam_config_folder(folder + "/pam.d");
        active_ = true;
    }
    ~pam_matrix_scope() {
        if (active_)
            winapi::set_pam_config_folder("");
    }
    pam_matrix_scope(const pam_matrix_scope&) = delete;
    pam_matrix_scope& operator=(const pam_matrix_scope&) = delete;

    // False when pam_matrix is not installed; the test should skip.
    bool active() const { return active_; }

    static std::string module_path() { return first_match("/usr/lib/*/pam_wrapper/pam_matrix.so"); }

private:
    bool active_ = false;
};

// The service's own PAM set-up (pam_matrix with a password file of the test's) and an /etc/group in
// which the user is in "adm", an administrator, bind-mounted over the system's. Only for a test
// program in a mount namespace of its own, which keeps the mounts from the machine; undone at the end.
class administrator_mounts {
public:
    administrator_mounts(const std::string& folder, const std::string& user, const std::string& password) {
        const std::string module = pam_matrix_scope::module_path();
        if (module.empty()) {
            why_ = "pam_matrix (libpam-wrapper) is not installed";
            return;
        }
        const std::string pam = folder + "/pam.d";
        const std::string passdb = folder + "/passdb";
        const std::string group = folder + "/group";
        std::filesystem::create_directories(pam);
        std::ofstream(passdb) << user << ":" << password << ":tavrel\n";
        {
            std::ofstream service(pam + "/tavrel");
            for (const char* type : {"auth", "account"})
                service << type << " required " << module << " passdb=" << passdb << "\n";
        }
        std::ifstream groups_in("/etc/group");
        std::ofstream groups_out(group);
        for (std::string line; std::getline(groups_in, line);) {
            if (line.rfind("adm:", 0) == 0)
                line += std::string(line.back() == ':' ? "" : ",") + user;
            groups_out << line << "\n";
        }
        groups_out.close();
        if (::mount(pam.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0) {
            why_ = "cannot mount the test's PAM set-up";
            return;
        }
        pam_mounted_ = true;
        if (::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            why_ = "cannot mount the test's group file";
            return;
        }
        group_mounted_ = true;
    }
    ~administrator_mounts() {
        if (group_mounted_)
            ::umount2("/etc/group", MNT_DETACH);
        if (pam_mounted_)
            ::umount2("/etc/pam.d", MNT_DETACH);
    }
    administrator_mounts(const administrator_mounts&) = delete;
    administrator_mounts& operator=(const administrator_mounts&) = delete;

    bool ready() const { return group_mounted_; }
    const std::string& why() const { return why_; }

private:
    bool pam_mounted_ = false;
    bool group_mounted_ = false;
    std::string why_;
};

} // namespace tavrel_test
