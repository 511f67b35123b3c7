// Tavrel: the desktop application's entry for its tasks. The settings window lives in its own program
// beside this one (TavrelSettings), so that a task never loads the window toolkit or the web view.
#include "app.h"

#include "Rivlet/RVLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* settings_program = "TavrelSettings";

// The settings program of this installation: the one in this program's own folder, never one found
// through the search path or named by the environment.
std::string settings_program_path() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return {};
    path.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1) + settings_program;
}

// The window runs in this same process (its id is what the service signals), as the settings program.
rivlet::smart_ref<tavrel::task> run_settings_program() {
    const std::string path = settings_program_path();
    if (!path.empty()) {
        char name[] = "Tavrel";
        char* arguments[] = {name, nullptr};
        std::fflush(nullptr);
        ::execv(path.c_str(), arguments);
    }
    RV_LOG(rivlet::log::error, "unable to start the settings window (%s): %s",
           path.empty() ? settings_program : path.c_str(), std::strerror(errno));
    std::fflush(nullptr);
    std::exit(tavrel::app::startup_failure);
}

} // namespace

int main(int argc, char** argv) {
    return tavrel::app::main(argc, argv, &run_settings_program);
}
