// Printer change notifications against a real cupsd started by the test on a free loopback port with
// its own configuration and folders; queues are added and removed with lpadmin.
#include "winapi/spooler_notify.h"

#include "support/temp_folder.h"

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

constexpr int guard_timeout_ms = 20000;

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Runs a program with its output dropped; its exit code, or -1.
int run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A cupsd of the test's own, listening on loopback only, stopped when it goes.
class cups_daemon {
public:
    cups_daemon() : port_(free_loopback_port()) {
        for (const char* name : {"root", "state", "cache", "spool", "tmp", "log"})
            std::filesystem::create_directory(folder_ / name);
        std::ofstream(folder_ / "cupsd.conf")
            << "Listen 127.0.0.1:" << port_ << "\n"
            << "Browsing Off\nDefaultAuthType None\nWebInterface No\n"
               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
               "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
               "  </Limit>\n</Policy>\n";
        std::ofstream(folder_ / "cups-files.conf") << "ServerRoot " << folder_ / "root"
                                                   << "\nStateDir " << folder_ / "state"
                                                   << "\nCacheDir " << folder_ / "cache"
                                                   << "\nRequestRoot " << folder_ / "spool"
                                                   << "\nTempDir " << folder_ / "tmp"
                                                   << "\nErrorLog " << folder_ / "log/error_log"
                                                   << "\nAccessLog " << folder_ / "log/access_log"
                                                   << "\nPageLog " << folder_ / "log/page_log"
                                                   << "\nFileDevice Yes\nSystemGroup root\n";
        std::vector<std::string> arguments = {
            "cupsd", "-f", "-c", folder_ / "cupsd.conf", "-s", folder_ / "cups-files.conf"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "cupsd", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~cups_daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until it accepts connections; false when it died or the guard ran out.
    bool wait_ready() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0)
                return false;
            if (accepts_connections(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    tavrel_test::temp_folder folder_;
    int port_;
    pid_t pid_ = -1;
};

class cups_server_scope {
public:
    explicit cups_server_scope(const std::string& server) { ::setenv("CUPS_SERVER", server.c_str(), 1); }
    ~cups_server_scope() { ::unsetenv("CUPS_SERVER"); }
};

bool signalled(winapi::printer_change_handle handle, int timeout_ms) {
    pollfd waiter{handle, POLLIN, 0};
    return ::poll(&waiter, 1, timeout_ms) == 1;
}

// The change bits of the next notification, or ~0 when none came before the guard ran out.
std::uint32_t next_change(winapi::printer_change_handle handle) {
    if (!signalled(handle, guard_timeout_ms))
        return ~0u;
    std::uint32_t change = 0;
    if (winapi::find_next_printer_change_notification(handle, change) != winapi::ERROR_SUCCESS)
        return ~0u;
    return change;
}

bool have_cupsd() {
    return run({"cupsd", "-t", "-c", "/dev/null"}) >= 0;
}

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
