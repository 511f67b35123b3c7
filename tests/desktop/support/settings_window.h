// The settings window as a program on an X server of the test's own (Xvfb and openbox): starting it,
// finding its windows by name, typing into its login dialog, and screenshots of the main window.
#pragma once

#include "desktop/support/desktop_peers.h"
#include "support/temp_folder.h"
#include "support/x_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel_test {

// Polls a condition outside any run loop, for processes of their own; a failure guard only.
inline bool eventually(const std::function<bool()>& condition) {
    for (int waited = 0; waited < desktop_guard_ms; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling another process's state
    }
    return condition();
}

// Whether a child has exited, without collecting its exit status.
inline bool ended(const program_run& run) {
    std::ifstream stat("/proc/" + std::to_string(run.pid()) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z" || state.empty();
}

// A window's client area on the screen (xwininfo: xdotool's position counts the frame's title).
struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

inline geometry geometry_of(const std::string& id) {
    std::map<std::string, int> values;
    std::istringstream lines(program_output({"xwininfo", "-id", id}));
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string key = line.substr(0, colon);
            key.erase(0, key.find_first_not_of(' '));
            values[key] = std::atoi(line.c_str() + colon + 1);
        }
    return {values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
            values["Height"]};
}

class settings_window_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a network namespace of the test's own needs root";
        display = std::make_unique<x_session>();
        ASSERT_TRUE(display->running()) << "Xvfb and openbox";
        runtime = folder.path() + "/run";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }
    void TearDown() override {
        window.reset();
        display.reset();
        ::unsetenv("DISPLAY");
    }

    // The settings window at log level 20, with extra environment entries.
    std::unique_ptr<tavrel_run> start_window(std::vector<std::string> settings = {}) {
        settings.insert(settings.end(), {"DISPLAY=" + display->display(), "XDG_RUNTIME_DIR=" + runtime,
                                         "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita"});
        return std::make_unique<tavrel_run>(folder.path(), std::vector<std::string>{}, "20", settings);
    }

    // The mapped X windows whose name is exactly name.
    std::vector<std::string> windows_named(const std::string& name) const {
        std::istringstream ids(
            program_output({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}));
        std::vector<std::string> found;
        for (std::string id; ids >> id;)
            found.push_back(id);
        return found;
    }
    static bool viewable(const std::string& id) {
        return program_output({"xwininfo", "-id", id}).find("IsViewable") != std::string::npos;
    }
    bool shown(const std::string& name) const {
        for (const std::string& id : windows_named(name))
            if (viewable(id))
                return true;
        return false;
    }
    // The first viewable window named name, once there is one; empty after the guard. A program that
    // has logged its state may not have its window mapped yet.
    std::string shown_window(const std::string& name) const {
        std::string id;
        eventually([&] {
            for (const std::string& candidate : windows_named(name))
                if (viewable(candidate)) {
                    id = candidate;
                    return true;
                }
            return false;
        });
        return id;
    }
    std::string active_window() const {
        std::string id = program_output({"xdotool", "getactivewindow"});
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        return id;
    }
    // A dialog named name that this test has not used before, activated; empty after the guard.
    std::string new_dialog(const std::string& name) {
        std::string id;
        eventually([&] {
            for (const std::string& candidate : windows_named(name))
                if (used_dialogs.count(candidate) == 0 && viewable(candidate))
                    id = candidate;
            return !id.empty();
        });
        if (id.empty())
            return id;
        used_dialogs.insert(id);
        display->xdotool({"windowactivate", "--sync", id});
        return id;
    }
    // Types into a login dialog not used before: the user name field has the focus, or the password
    // field when the user name is filled in already.
    void log_in(const std::string& user, const std::string& password, bool user_filled = false) {
        const std::string id = new_dialog("Tavrel Login");
        ASSERT_FALSE(id.empty()) << window->log();
        if (!user_filled) {
            display->xdotool({"type", "--delay", "20", user});
            display->xdotool({"key", "Tab"});
        }
        display->xdotool({"type", "--delay", "20", password});
        display->xdotool({"key", "Return"});
    }
    // The main window's client area in screen pixels: x, y, width, height.
    std::map<std::string, int> main_geometry() const {
        std::map<std::string, int> values;
        const std::vector<std::string> ids = windows_named("Tavrel");
        if (ids.empty())
            return values;
        std::istringstream geometry(program_output({"xdotool", "getwindowgeometry", "--shell", ids.front()}));
        for (std::string line; std::getline(geometry, line);)
            if (const std::size_t equals = line.find('='); equals != std::string::npos)
                values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
        return values;
    }
    screenshot capture(const std::string& name) const {
        std::map<std::string, int> values = main_geometry();
        if (values.empty())
            return {};
        return display->capture(name, values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
    }

    temp_folder folder;
    std::unique_ptr<x_session> display;
    std::string runtime;
    std::unique_ptr<tavrel_run> window;
    std::set<std::string> used_dialogs;
};

} // namespace tavrel_test
