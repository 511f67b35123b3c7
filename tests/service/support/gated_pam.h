// PAM for the service "tavrel" whose every check first waits at a gate: the tests' own module writes
// the user's name to a file and waits until the gate file exists (a minute at most), then pam_matrix
// checks the password against a file of the test's own. A check that waits there stands for PAM that
// takes its time (a slow hash, a directory server). The gate opens at the end whatever happened, so no
// check waits on after its test.
#pragma once

#include "support/pam_matrix.h"

#include "winapi/logon.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tavrel_test {

// The lines of a file (of the gate's, or a check's), read with the system's calls alone: a program
// that is ending may have no streams left.
inline std::size_t lines_in(const std::string& path) {
    std::size_t lines = 0;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    char buffer[4096];
    for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < got; ++i)
            lines += buffer[i] == '\n';
    ::close(file);
    return lines;
}

// Waits until the file has at least count lines, a minute at most (a failure guard); the lines it has.
inline std::size_t wait_for_lines(const std::string& path, std::size_t count) {
    for (int tries = 0; tries < 6000 && lines_in(path) < count; ++tries) {
        const timespec pause = {0, 10 * 1000 * 1000}; // another thread's or program's file: polled
        ::nanosleep(&pause, nullptr);
    }
    return lines_in(path);
}

class gated_pam {
public:
    gated_pam(const std::string& folder, const std::string& passdb)
        : pam_d(folder + "/pam.d"), started(folder + "/started"), gate(folder + "/gate") {
        const std::string matrix = pam_matrix_scope::module_path();
        if (matrix.empty())
            return;
        std::filesystem::create_directories(pam_d);
        std::ofstream(folder + "/passdb") << passdb;
        std::ofstream(pam_d + "/" + winapi::PAM_SERVICE_NAME)
            << "auth requisite " << TAVREL_PAM_GATE << " started=" << started << " gate=" << gate
            << "\nauth required " << matrix << " passdb=" << folder << "/passdb\naccount required " << matrix
            << " passdb=" << folder << "/passdb\n";
        active_ = true;
    }
    ~gated_pam() {
        open_gate();
        if (in_process_)
            winapi::set_pam_config_folder("");
    }
    gated_pam(const gated_pam&) = delete;
    gated_pam& operator=(const gated_pam&) = delete;

    // False when pam_matrix is not installed; the test should skip.
    bool active() const { return active_; }
    // The logons of this process check through it until the end.
    void use_in_this_process() {
        winapi::set_pam_config_folder(pam_d);
        in_process_ = true;
    }
    void open_gate() const { std::ofstream(gate).close(); }

    // The folder of the service file; a line per check that reached the gate; the gate.
    const std::string pam_d;
    const std::string started;
    const std::string gate;

private:
    bool active_ = false;
    bool in_process_ = false;
};

} // namespace tavrel_test
