// An X session of the test's own for the settings window: Xvfb on a display number it picks itself,
// openbox as window manager, screenshots kept in the build folder and read back pixel by pixel, and
// input through xdotool. Everything started here is stopped when the session ends.
#pragma once

#include "support/child_wait.h"
#include "support/loopback_peers.h"
#include "support/spawn.h"

#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrel_test {

// What a program printed on its standard output (through a shell-free pipe).
inline std::string program_output(std::vector<std::string> arguments) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string output;
    if (spawned == 0)
        wait_child(pid, 120000, arguments.front(), pipe_ends[0], &output);
    ::close(pipe_ends[0]);
    return output;
}

// A screenshot: its pixels as 8-bit RGB, read back from the PNG kept on disk.
struct screenshot {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    std::filesystem::path file;

    struct colour {
        int r = 0, g = 0, b = 0;
        bool operator==(const colour& other) const { return r == other.r && g == other.g && b == other.b; }
        bool near(const colour& other, int tolerance = 8) const {
            return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
                   std::abs(b - other.b) <= tolerance;
        }
    };
    bool valid() const { return width > 0 && height > 0 && rgb.size() == std::size_t(width) * height * 3; }
    colour at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return {-1, -1, -1};
        const std::size_t i = (std::size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

class x_session {
public:
    x_session() { start(); }
    x_session(const x_session&) = delete;
    x_session& operator=(const x_session&) = delete;
    ~x_session() { stop(); }

    bool running() const { return !display_.empty() && window_manager_ready_; }
    // ":N".
    const std::string& display() const { return display_; }

    // Screen pixels of x, y, width, height kept as name.png below the build folder's screenshots/.
    screenshot capture(const std::string& name, int x, int y, int width, int height) const {
        screenshot shot;
        const std::filesystem::path folder = std::filesystem::path(TAVREL_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(folder);
        shot.file = folder / (name + ".png");
        // Test programs run side by side and share names: each reads its own shot, kept under the
        // name once read.
        const std::filesystem::path own = folder / (name + "." + std::to_string(::getpid()) + ".png");
        const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "+" +
                                     std::to_string(x) + "+" + std::to_string(y);
        if (run_program({"import", "-display", display_, "-window", "root", "-crop", geometry, "+repage",
                         own.string()}) != 0)
            return shot;
        const std::string bytes = program_output({"convert", own.string(), "-depth", "8", "rgb:-"});
        std::error_code kept;
        std::filesystem::rename(own, shot.file, kept);
        if (bytes.size() != std::size_t(width) * height * 3)
            return shot;
        shot.width = width;
        shot.height = height;
        shot.rgb.assign(bytes.begin(), bytes.end());
        return shot;
    }

    // Input through the XTEST extension, at screen pixels.
    bool click(int x, int y, int button = 1) const {
        return xdotool(
                   {"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}) == 0;
    }
    bool drag(int from_x, int from_y, int to_x, int to_y) const {
        return xdotool({"mousemove", std::to_string(from_x), std::to_string(from_y), "mousedown", "1",
                        "mousemove", std::to_string(to_x), std::to_string(to_y), "mouseup", "1"}) == 0;
    }
    bool key(const std::string& name) const { return xdotool({"key", name}) == 0; }
    int xdotool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "xdotool");
        return run_program(arguments);
    }

private:
    // Starts a program that the system ends when this process dies, so that even a test killed by a
    // timeout leaves no X server behind; descriptor extra (when not -1) becomes its descriptor 3.
    static pid_t spawn_tied(std::vector<std::string> arguments, int extra) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child != 0)
            return child < 0 ? 0 : child;
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (extra >= 0)
            ::dup2(extra, 3);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    // Sets display_ once the server accepts connections; a server that ends first is reaped.
    void start_server() {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return;
        // A key is let go a moment after it is pressed, however late a loaded machine runs xdotool:
        // no key of a test repeats.
        server_ = spawn_tied({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                              "-noreset", "-ardelay", "30000"},
                             pipe_ends[1]);
        ::close(pipe_ends[1]);
        if (server_ <= 0) {
            server_ = 0;
            ::close(pipe_ends[0]);
            return;
        }
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd ready{pipe_ends[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) > 0) {
            char buffer[16];
            const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_ends[0]);
        if (number.find('\n') == std::string::npos) {
            stop_child(server_, SIGTERM, 30000, "Xvfb");
            server_ = 0;
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }

    // Xvfb picks a free display number itself; servers starting side by side may still clash over
    // one and the loser ends without a number, so a few tries.
    void start() {
        for (int tries = 0; tries < 3 && display_.empty(); ++tries)
            start_server();
        if (display_.empty())
            return;
        ::setenv("DISPLAY", display_.c_str(), 1);
        const std::string config = window_manager_config();
        window_manager_ = spawn_tied(
            config.empty() ? std::vector<std::string>{"openbox", "--sm-disable"}
                           : std::vector<std::string>{"openbox", "--sm-disable", "--config-file", config},
            -1);
        // openbox announces itself on the root window once it manages windows.
        for (int waited = 0; waited < 30000; waited += 20) {
            if (program_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                std::string::npos) {
                window_manager_ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling for readiness only
        }
    }

    // openbox's own settings but for one binding: a left press in a window focuses and raises it,
    // and a loaded openbox that does so late lifts the window over the popup menu the same press
    // opened, or ends the menu. The binding goes whole: one left with no actions still has openbox
    // grab every left press in a window and hold the pointer until it lets the press through, which
    // a loaded openbox does late. The tests activate their windows; a press is left to the window.
    std::string window_manager_config() {
        std::ifstream in("/etc/xdg/openbox/rc.xml");
        std::stringstream text;
        text << in.rdbuf();
        std::string rc = text.str();
        const std::string context = "<context name=\"Client\">";
        const std::string binding = "\n    <mousebind button=\"Left\" action=\"Press\">\n      <action "
                                    "name=\"Focus\"/>\n      <action name=\"Raise\"/>\n    </mousebind>";
        const auto at = rc.find(context + binding);
        if (at == std::string::npos)
            return std::string();
        rc.erase(at + context.size(), binding.size());
        char path[] = "/tmp/tavrel-openbox-XXXXXX";
        const int file = ::mkstemp(path);
        if (file < 0)
            return std::string();
        const bool written = ::write(file, rc.data(), rc.size()) == static_cast<ssize_t>(rc.size());
        ::close(file);
        config_ = path;
        return written ? config_ : std::string();
    }

    void stop() {
        if (window_manager_ > 0) {
            stop_child(window_manager_, SIGTERM, 30000, "openbox");
            window_manager_ = 0;
        }
        if (!config_.empty()) {
            ::unlink(config_.c_str());
            config_.clear();
        }
        if (server_ > 0) {
            stop_child(server_, SIGTERM, 30000, "Xvfb");
            server_ = 0;
        }
    }

    pid_t server_ = 0;
    std::string display_;
    pid_t window_manager_ = 0;
    bool window_manager_ready_ = false;
    std::string config_;
};

} // namespace tavrel_test
