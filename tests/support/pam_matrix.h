// PAM for one test: a service file for "tavrel" in a test folder that checks passwords with pam_matrix
// (Debian's libpam-wrapper) against a password file of the test's own, so no system password is used.
#pragma once

#include "winapi/logon.h"

#include <filesystem>
#include <fstream>
#include <glob.h>
#include <string>

namespace tavrel_test {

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

    static std::string module_path() {
        ::glob_t found{};
        std::string path;
        if (::glob("/usr/lib/*/pam_wrapper/pam_matrix.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
            path = found.gl_pathv[0];
        ::globfree(&found);
        return path;
    }

private:
    bool active_ = false;
};

} // namespace tavrel_test
