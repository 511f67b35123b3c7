// A CUPS server of a test's own: cupsd started on a free loopback port with its own configuration and
// folders, stopped when it goes; and lpadmin and other programs run to completion.
#pragma once

#include "support/child_wait.h"
#include "support/spawn.h"
#include "support/temp_folder.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cups/cups.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrel_test {

// Failure guard only.
constexpr int cups_guard_timeout_ms = 20000;

inline int free_loopback_port() {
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

inline bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A cupsd of the test's own, listening on loopback only, stopped when it goes.
class cups_daemon {
public:
    cups_daemon() : port_(free_loopback_port()) {
        // Backends run as lp: they must reach the spooled documents below the test's folder.
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all |
                                                         std::filesystem::perms::group_exec |
                                                         std::filesystem::perms::others_exec);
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
        start();
    }
    ~cups_daemon() { stop(); }

    // Starts it again after stop, with the same queues, jobs and port.
    void start() {
        if (pid_ > 0)
            return;
        std::vector<std::string> arguments = {
            "cupsd", "-f", "-c", folder_ / "cupsd.conf", "-s", folder_ / "cups-files.conf"};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "cupsd", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        stop_child(pid_, SIGTERM, 30000, "cupsd");
        pid_ = -1;
    }

    // Waits until it accepts connections; false when it died or the guard ran out.
    bool wait_ready() const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(cups_guard_timeout_ms);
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
    // Where the scheduler says what its jobs and backends did.
    std::filesystem::path error_log() const { return folder_ / "log/error_log"; }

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

// lpadmin -m everywhere answers before the scheduler has made the queue's description from its printer:
// until then the queue answers as a raw one ("Local Raw Printer", Letter and A4, no colour, one side).
// Waits until each of the server's queues named has its description; false after the guard.
inline bool queues_described(const std::string& server, const std::vector<std::string>& queues) {
    constexpr int guard_ms = 60000;
    const std::size_t colon = server.rfind(':');
    const std::string host = server.substr(0, colon);
    const int port = colon == std::string::npos ? 631 : std::atoi(server.c_str() + colon + 1);
    const auto described = [&](const std::string& queue) {
        http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                    5000, nullptr);
        if (http == nullptr)
            return false;
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        const std::string uri = "ipp://" + server + "/printers/" + queue;
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-make-and-model");
        ipp_t* response = cupsDoRequest(http, request, "/");
        const char* model =
            ippGetString(ippFindAttribute(response, "printer-make-and-model", IPP_TAG_ZERO), 0, nullptr);
        const bool made = model != nullptr && *model != '\0' && std::string(model) != "Local Raw Printer";
        ippDelete(response);
        httpClose(http);
        return made;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    for (;;) {
        bool all = true;
        for (const std::string& queue : queues)
            all = all && described(queue);
        if (all)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling the scheduler
    }
}

// Whether cupsd can be run here.
inline bool have_cupsd() {
    return run_program({"cupsd", "-t", "-c", "/dev/null"}) >= 0;
}

} // namespace tavrel_test
