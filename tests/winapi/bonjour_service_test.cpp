// The Bonjour service's state against a real avahi-daemon started by the test in its own mount and
// network namespaces, so that its pid file lands in the test's folder and its traffic stays there.
#include "winapi/bonjour_service.h"
#include "winapi/service_control.h"

#include "support/avahi_daemon.h"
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

TEST(WinapiBonjourService, StateFollowsARealAvahiDaemon) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/avahi-daemon"))
        GTEST_SKIP() << "needs root and avahi-daemon to run one in namespaces of its own";
    tavrel_test::temp_folder folder;
    tavrel_test::environment_scope pid_file("TAVREL_AVAHI_PID_FILE", folder / "run/pid");
    EXPECT_EQ(bonjour_state(), winapi::SERVICE_STOPPED);

    tavrel_test::avahi_daemon daemon(folder);
    EXPECT_TRUE(wait_for_state(winapi::SERVICE_RUNNING));
    daemon.stop();
    EXPECT_EQ(bonjour_state(), winapi::SERVICE_STOPPED);
}

TEST(WinapiBonjourService, APidFileAloneIsNotARunningService) {
    tavrel_test::temp_folder folder;
    tavrel_test::environment_scope pid_file("TAVREL_AVAHI_PID_FILE", folder / "pid");
    tavrel_test::environment_scope program("TAVREL_AVAHI_PROGRAM", "/bin/true");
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
    tavrel_test::environment_scope program("TAVREL_AVAHI_PROGRAM", "/nonexistent/avahi-daemon");
    winapi::service_status status;
    EXPECT_EQ(winapi::query_service_status(winapi::BONJOUR_SERVICE_NAME, status),
              winapi::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(winapi::open_service(winapi::BONJOUR_SERVICE_NAME), winapi::ERROR_SERVICE_DOES_NOT_EXIST);
}

} // namespace
