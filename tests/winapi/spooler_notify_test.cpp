// Printer change notifications against a real cupsd started by the test on a free loopback port with
// its own configuration and folders; queues are added and removed with lpadmin.
#include "winapi/spooler_notify.h"

#include "support/cups_daemon.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int notify_guard_ms = 20000;

using tavrel_test::cups_daemon;
using tavrel_test::cups_server_scope;
using tavrel_test::free_loopback_port;

int run(std::vector<std::string> arguments) {
    return tavrel_test::run_program(std::move(arguments));
}

bool signalled(winapi::printer_change_handle handle, int timeout_ms) {
    pollfd waiter{handle, POLLIN, 0};
    return ::poll(&waiter, 1, timeout_ms) == 1;
}

// The change bits of the next notification, or ~0 when none came before the guard ran out.
std::uint32_t next_change(winapi::printer_change_handle handle) {
    if (!signalled(handle, notify_guard_ms))
        return ~0u;
    std::uint32_t change = 0;
    if (winapi::find_next_printer_change_notification(handle, change) != winapi::ERROR_SUCCESS)
        return ~0u;
    return change;
}

using tavrel_test::have_cupsd;

TEST(WinapiSpoolerNotify, EachQueueAddedOrRemovedIsOneNotification) {
    if (::geteuid() != 0 || !have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    cups_daemon daemon;
    ASSERT_TRUE(daemon.wait_ready());
    cups_server_scope scope(daemon.server());
    winapi::set_printer_change_poll_interval(std::chrono::milliseconds(50));

    winapi::print_server* server = nullptr;
    ASSERT_EQ(winapi::open_print_server(server), winapi::ERROR_SUCCESS);
    winapi::error_code error = 0;
    const auto both = winapi::find_first_printer_change_notification(
        server, winapi::PRINTER_CHANGE_ADD_PRINTER | winapi::PRINTER_CHANGE_DELETE_PRINTER, 0, error);
    ASSERT_NE(both, winapi::INVALID_PRINTER_CHANGE_HANDLE) << error;
    const auto added_only =
        winapi::find_first_printer_change_notification(server, winapi::PRINTER_CHANGE_ADD_PRINTER, 0, error);
    ASSERT_NE(added_only, winapi::INVALID_PRINTER_CHANGE_HANDLE) << error;
    EXPECT_FALSE(signalled(both, 0));

    // Events arrive in order, so a duplicate of an earlier change would show in the bits of a later one.
    ASSERT_EQ(run({"lpadmin", "-p", "q", "-v", "file:///dev/null", "-E"}), 0);
    EXPECT_EQ(next_change(both), winapi::PRINTER_CHANGE_ADD_PRINTER);
    EXPECT_EQ(next_change(added_only), winapi::PRINTER_CHANGE_ADD_PRINTER);
    EXPECT_FALSE(signalled(both, 0));

    ASSERT_EQ(run({"lpadmin", "-x", "q"}), 0);
    EXPECT_EQ(next_change(both), winapi::PRINTER_CHANGE_DELETE_PRINTER);

    ASSERT_EQ(run({"lpadmin", "-p", "r", "-v", "file:///dev/null", "-E"}), 0);
    EXPECT_EQ(next_change(both), winapi::PRINTER_CHANGE_ADD_PRINTER);
    EXPECT_EQ(next_change(added_only), winapi::PRINTER_CHANGE_ADD_PRINTER);

    EXPECT_EQ(winapi::find_close_printer_change_notification(both), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::find_close_printer_change_notification(added_only), winapi::ERROR_SUCCESS);
    std::uint32_t change = 0;
    EXPECT_EQ(winapi::find_next_printer_change_notification(both, change), winapi::ERROR_INVALID_PARAMETER);
    winapi::close_print_server(server);
}

TEST(WinapiSpoolerNotify, NoServerMeansTheSpoolerIsUnavailable) {
    cups_server_scope scope("127.0.0.1:" + std::to_string(free_loopback_port()));
    winapi::print_server* server = nullptr;
    EXPECT_EQ(winapi::open_print_server(server), winapi::RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(server, nullptr);
    winapi::error_code error = 0;
    EXPECT_EQ(
        winapi::find_first_printer_change_notification(nullptr, winapi::PRINTER_CHANGE_ADD_PRINTER, 0, error),
        winapi::INVALID_PRINTER_CHANGE_HANDLE);
    EXPECT_EQ(error, winapi::ERROR_INVALID_PARAMETER);
}

} // namespace
