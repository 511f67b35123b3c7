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

// A cupsd of the test's own as the print server, its subscriptions read every 50 ms.
struct own_print_server {
    cups_daemon daemon;
    bool ready = daemon.wait_ready();
    cups_server_scope scope{daemon.server()};
    winapi::print_server* server = nullptr;

    own_print_server() {
        winapi::set_printer_change_poll_interval(std::chrono::milliseconds(50));
        ready = ready && winapi::open_print_server(server) == winapi::ERROR_SUCCESS;
    }
    ~own_print_server() { winapi::close_print_server(server); }
};

TEST(WinapiSpoolerNotify, EachQueueAddedOrRemovedIsOneNotification) {
    if (::geteuid() != 0 || !have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    own_print_server own;
    ASSERT_TRUE(own.ready);
    winapi::print_server* const server = own.server;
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
}

// cupsdisable, cupsenable, cupsreject and cupsaccept each change the queue as discovery reads it, and
// so does the end of a job; a handle that asks only for queues added and deleted hears none of them.
TEST(WinapiSpoolerNotify, AQueueStoppedStartedRefusingOrTakingJobsAgainIsOneChangeEach) {
    if (::geteuid() != 0 || !have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    own_print_server own;
    ASSERT_TRUE(own.ready);
    winapi::print_server* const server = own.server;
    ASSERT_EQ(run({"lpadmin", "-p", "q", "-v", "file:///dev/null", "-E"}), 0);
    ASSERT_EQ(run({"lpadmin", "-p", "gone", "-v", "file:///dev/null", "-E"}), 0);

    winapi::error_code error = 0;
    const auto states =
        winapi::find_first_printer_change_notification(server, winapi::PRINTER_CHANGE_SET_PRINTER, 0, error);
    ASSERT_NE(states, winapi::INVALID_PRINTER_CHANGE_HANDLE) << error;
    const auto queues = winapi::find_first_printer_change_notification(
        server, winapi::PRINTER_CHANGE_ADD_PRINTER | winapi::PRINTER_CHANGE_DELETE_PRINTER, 0, error);
    ASSERT_NE(queues, winapi::INVALID_PRINTER_CHANGE_HANDLE) << error;

    for (const char* command : {"cupsdisable", "cupsenable", "cupsreject", "cupsaccept"}) {
        ASSERT_EQ(run({command, "q"}), 0);
        EXPECT_EQ(next_change(states), winapi::PRINTER_CHANGE_SET_PRINTER) << command;
    }
    const tavrel_test::temp_folder folder;
    std::ofstream(folder / "job.txt") << "a job\n";
    ASSERT_EQ(run({"lp", "-d", "q", folder / "job.txt"}), 0);
    EXPECT_EQ(next_change(states), winapi::PRINTER_CHANGE_SET_PRINTER) << "the job's end";

    // The queue deleted, and stopped as it goes: a deletion alone. Had any state change above reached
    // this handle, its bit would show here.
    ASSERT_EQ(run({"lpadmin", "-x", "gone"}), 0);
    EXPECT_EQ(next_change(queues), winapi::PRINTER_CHANGE_DELETE_PRINTER);
    EXPECT_EQ(winapi::find_close_printer_change_notification(states), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::find_close_printer_change_notification(queues), winapi::ERROR_SUCCESS);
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
