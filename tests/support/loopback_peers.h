// Real peers on loopback for network tests: free ports, programs started with an argument vector and
// stopped on scope exit, readiness by polling the port, and running the run loop until a condition.
#pragma once

#include "Rivlet/RVRunLoop.h"

#include "support/child_wait.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrel_test {

// A TCP port that was free on address a moment ago (IPv4 or IPv6 text).
// Sends all of bytes on a connected socket; false when the peer stops taking them.
inline bool send_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::uint16_t free_port(const std::string& address = "127.0.0.1") {
    const bool v6 = address.find(':') != std::string::npos;
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    ::close(s);
    return port;
}

// True once something accepts TCP connections on address:port, polling up to timeout_ms.
inline bool wait_for_port(const std::string& address, std::uint16_t port, int timeout_ms = 10000) {
    const bool v6 = address.find(':') != std::string::npos;
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&storage), length) == 0;
        ::close(s);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling for readiness only
    }
    return false;
}

// A program started with an argument vector, its output sent to /dev/null unless a log file is
// named; terminated and reaped when this goes out of scope.
class program {
public:
    explicit program(std::vector<std::string> arguments, const std::string& output = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;
    ~program() { stop(); }

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0)
            return;
        stop_child(pid_, SIGTERM, stop_bound_ms, "a peer program");
        pid_ = 0;
    }

    // A peer that ignores SIGTERM this long is killed.
    static constexpr int stop_bound_ms = 30000;

private:
    pid_t pid_ = 0;
};

// A socat server on address:port that sends back whatever each connection sends it.
inline std::vector<std::string> echo_server_arguments(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    const std::string listen = std::string(v6 ? "TCP6-LISTEN:" : "TCP4-LISTEN:") + std::to_string(port) +
                               ",bind=" + (v6 ? "[" + address + "]" : address) + ",reuseaddr,fork";
    return {"socat", listen, "PIPE"};
}

// Runs the process-wide run loop until condition holds or guard_ms pass; the result of condition.
inline bool run_until(const std::function<bool()>& condition, std::uint64_t guard_ms = 15000) {
    auto loop = rivlet::runloop::instance();
    const std::int64_t deadline = rivlet::runloop::clock() + static_cast<std::int64_t>(guard_ms);
    void* check = loop->create_timer(5);
    std::function<void(void*)> test = [&](void*) {
        if (condition() || rivlet::runloop::clock() > deadline)
            loop->stop();
        else
            loop->schedule(check, test);
    };
    loop->schedule(check, test);
    loop->run(rivlet::runloop::until_stopped);
    loop->cancel(check);
    // Completions already posted run now.
    loop->dispatch([loop] { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    return condition();
}

// The descriptors this process holds.
inline int open_descriptors() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    return count - 1; // the listing's own
}

// The TCP sockets of this process as `ss` reports them, one line each.
inline std::vector<std::string> tcp_sockets_of_this_process() {
    std::vector<std::string> lines;
    FILE* listing = ::popen("ss -tanpH 2>/dev/null", "r");
    if (listing == nullptr)
        return lines;
    const std::string mark = "pid=" + std::to_string(::getpid()) + ",";
    char line[1024];
    while (std::fgets(line, sizeof line, listing) != nullptr)
        if (std::string(line).find(mark) != std::string::npos)
            lines.emplace_back(line);
    ::pclose(listing);
    return lines;
}

} // namespace tavrel_test
