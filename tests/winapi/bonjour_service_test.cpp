// The Bonjour service's state against a real avahi-daemon started by the test in its own mount and
// network namespaces, so that its pid file lands in the test's folder and its traffic stays there.
#include "winapi/bonjour_service.h"
#include "winapi/service_control.h"

#include "support/temp_folder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr auto guard_timeout = std::chrono::seconds(20);

class environment_scope {
public:
    environment_scope(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~environment_scope() { ::unsetenv(name_); }

private:
    const char* name_;
};

std::uint32_t bonjour_state() {
    winapi::service_status status;
    status.current_state = 0;
    if (winapi::query_service_status(winapi::BONJOUR_SERVICE_NAME, status) != winapi::ERROR_SUCCESS)
        return 0;
    return status.current_state;
}

// Polls the state until it reads as wanted; false when the guard ran out.
bool wait_for_state(std::uint32_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + guard_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (bonjour_state() == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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

TEST(WinapiBonjourService, StateFollowsARealAvahiDaemon) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/avahi-daemon"))
        GTEST_SKIP() << "needs root and avahi-daemon to run one in namespaces of its own";
    tavrel_test::temp_folder folder;
    environment_scope pid_file("TAVREL_AVAHI_PID_FILE", folder / "run/pid");
    EXPECT_EQ(bonjour_state(), winapi::SERVICE_STOPPED);

    avahi_daemon daemon(folder);
    EXPECT_TRUE(wait_for_state(winapi::SERVICE_RUNNING));
    daemon.stop();
    EXPECT_EQ(bonjour_state(), winapi::SERVICE_STOPPED);
}

TEST(WinapiBonjourService, APidFileAloneIsNotARunningService) {
    tavrel_test::temp_folder folder;
    environment_scope pid_file("TAVREL_AVAHI_PID_FILE", folder / "pid");
    environment_scope program("TAVREL_AVAHI_PROGRAM", "/bin/true");
    const std::string cases[] = {
        std::to_string(::getpid()) + "\n", // a live process that is not avahi-daemon
        "",
        "not a number\n",
        "2147483648\n",
        std::string(64, '1'),
    };
    for (const std::string& text : cases) {
        std::ofstream(folder / "pid") << text;
        EXPECT_EQ(bonjour_state(), winapi::SERVICE_STOPPED) << text;
    }
}

TEST(WinapiBonjourService, WithoutAvahiTheServiceDoesNotExist) {
    environment_scope program("TAVREL_AVAHI_PROGRAM", "/nonexistent/avahi-daemon");
    winapi::service_status status;
    EXPECT_EQ(winapi::query_service_status(winapi::BONJOUR_SERVICE_NAME, status),
              winapi::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(winapi::open_service(winapi::BONJOUR_SERVICE_NAME), winapi::ERROR_SERVICE_DOES_NOT_EXIST);
}

} // namespace
