// avahi-daemon run by a test in mount and network namespaces of its own (so nothing leaves the
// machine), with its pid file in the test's folder; and an environment variable set for one scope.
#pragma once

#include "support/temp_folder.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrel_test {

class environment_scope {
public:
    environment_scope(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~environment_scope() { ::unsetenv(name_); }

private:
    const char* name_;
};

class avahi_daemon {
public:
    explicit avahi_daemon(const tavrel_test::temp_folder& folder) {
        std::filesystem::create_directories(folder / "run");
        std::filesystem::create_directories("/run/avahi-daemon");
        std::ofstream(folder / "avahi-daemon.conf")
            << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=no\nallow-interfaces=lo\n"
               "[publish]\ndisable-publishing=yes\n";
        std::vector<std::string> arguments = {
            "unshare",
            "--mount",
            "--net",
            "sh",
            "-c",
            "mount --bind \"$1\" /run/avahi-daemon && ip link set lo up && "
            "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$2\"",
            "sh",
            folder / "run",
            folder / "avahi-daemon.conf"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "unshare", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~avahi_daemon() { stop(); }

    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace tavrel_test
