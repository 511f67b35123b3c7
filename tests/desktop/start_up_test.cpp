// What the desktop program loads: a task process starts without the window toolkit and the web view,
// and the same program run without arguments still becomes the settings window, which loads them.
#include "app.h"
#include "support/desktop_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const window_libraries[] = {"libwx_", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"};

// The libraries the dynamic loader initialised, as its own trace names them.
std::vector<std::string> initialised(const std::string& log) {
    std::vector<std::string> found;
    const std::string mark = "calling init: ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::size_t end = log.find('\n', at);
        found.push_back(
            log.substr(at + mark.size(), end == std::string::npos ? end : end - at - mark.size()));
    }
    return found;
}

bool loads_window_library(const std::vector<std::string>& libraries) {
    for (const std::string& library : libraries)
        for (const char* name : window_libraries)
            if (library.find(name) != std::string::npos)
                return true;
    return false;
}

TEST(StartUp, TasksLeaveTheWindowLibrariesOutAndTheWindowStillLoadsThem) {
    tavrel_test::temp_folder folder;
    const struct {
        std::vector<std::string> arguments;
        std::string task; // as the debug log names it
        bool window;
        int exit_code = 0;
    } cases[] = {
        {{"--print-file", "--format", "application/pdf", "--filename", "/nonexistent"}, "print-file", false},
        {{"--print-file", "--format", "image/jpeg", "--filename", "/nonexistent"}, "print-file", false},
        {{"--cancel-job", "--native-id", "7", "--dest", "queue"}, "cancel-job", false},
        {{"--discover-printers", "3"}, "discover-printers", false},
        {{"--ping", "--username", "nobody"}, "ping", false},
        {{"--pong"}, "pong", false},
        // No display: the window's program starts, finds none and ends as a failed start.
        {{}, "settings", true, tavrel::app::startup_failure},
    };
    for (const auto& row : cases) {
        std::string shown;
        for (const std::string& argument : row.arguments)
            shown += "[" + argument + "]";
        tavrel_test::tavrel_run run(folder.path(), row.arguments, "10",
                                    {"LD_DEBUG=libs", "DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(run.finish(), row.exit_code) << shown << "\n" << run.log();
        EXPECT_NE(run.log().find("selected task '" + row.task + "'"), std::string::npos) << shown << "\n"
                                                                                         << run.log();
        const std::vector<std::string> libraries = initialised(run.log());
        EXPECT_FALSE(libraries.empty()) << shown << "\n" << run.log();
        EXPECT_EQ(loads_window_library(libraries), row.window) << shown << "\n" << run.log();
    }
}

} // namespace
