// Real peers on loopback for network tests: free ports, programs started with an argument vector and
// stopped on scope exit, readiness by polling the port, and running the run loop until a condition.
#pragma once

#include "Rivlet/RVRunLoop.h"

#include "support/child_wait.h"
#include "support/spawn.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A socket listening on 127.0.0.1:port (SO_REUSEADDR, so that a port a stopped server held is taken at
// once); -1 when it cannot listen there.
inline int listen_on_loopback(int port, int backlog = 16) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
        ::listen(listener, backlog) == 0)
        return listener;
    if (listener >= 0)
        ::close(listener);
    return -1;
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
// named; terminated and reaped when this goes out of scope, and with_caller killed too when the thread
// that started it ends, however it ends.
class program {
public:
    enum class ends { with_scope, with_caller };
    explicit program(std::vector<std::string> arguments, const std::string& output = "/dev/null",
                     ends lifetime = ends::with_scope) {
        spawn_setup setup;
        setup.output_file = output;
        setup.ends_with_caller = lifetime == ends::with_caller;
        pid_ = spawn_program(std::move(arguments), setup);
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

// A client connection to port on 127.0.0.1, complete when this returns: from the loopback address
// source when one is given, with a receive buffer of receive_buffer bytes when not 0 (a small window
// backs answers up in the server), its reads giving up after guard_seconds. -1, with nothing left
// open, when it cannot connect.
inline int connect_loopback(std::uint16_t port, const char* source = nullptr, int receive_buffer = 0,
                            long guard_seconds = 30) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (receive_buffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const timeval guard{guard_seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const bool bound =
        source == nullptr || (::inet_pton(AF_INET, source, &local.sin_addr) == 1 &&
                              ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bound && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    ::close(s);
    return -1;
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

// Runs work on another thread while the run loop serves, until it ends (the guard bounds the serving;
// the thread is joined either way).
inline void serve_while(const std::function<void()>& work, std::uint64_t guard_ms = 60000) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    run_until([&] { return done.load(); }, guard_ms);
    worker.join();
}

// Runs the process-wide run loop until it has nothing to do at once: no completion posted, no timer
// due, no handle ready. What runs in this process (a loopback peer of the test's own included) is
// done by then, and a second call of a handler would have shown; work that waits on a timer or on
// another process is not waited for. The guard only bounds a loop that never goes idle.
inline void drain(std::uint64_t guard_ms = 15000) {
    auto loop = rivlet::runloop::instance();
    const std::int64_t deadline = rivlet::runloop::clock() + static_cast<std::int64_t>(guard_ms);
    // Idle twice in a row: a handler of the last pass may have posted work through another thread.
    for (int idle = 0; idle < 2 && rivlet::runloop::clock() <= deadline;) {
        loop->run_without_waiting();
        std::vector<pollfd> ready;
        for (int fd : loop->wait_handles())
            ready.push_back(pollfd{fd, POLLIN, 0});
        const bool busy =
            loop->next_timeout() == 0 || (!ready.empty() && ::poll(ready.data(), ready.size(), 0) > 0);
        idle = busy ? 0 : idle + 1;
    }
}

// Runs a program to its end while the run loop serves (it may be talking to a server of this
// process); its standard output, and its standard error too unless errors_too is false. One that has
// not ended within the guard is killed.
inline std::string run_tool(std::vector<std::string> words, bool errors_too = true,
                            std::uint64_t guard_ms = 60000) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return "";
    spawn_setup setup;
    setup.output = ends[1];
    setup.errors_too = errors_too;
    const pid_t pid = spawn_program(std::move(words), setup);
    ::close(ends[1]);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string output;
    const auto read_out = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
    };
    bool ended = pid <= 0;
    run_until(
        [&] {
            read_out();
            ended = ended || ::waitpid(pid, nullptr, WNOHANG) == pid;
            return ended;
        },
        guard_ms);
    if (pid > 0 && !ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    read_out();
    ::close(ends[0]);
    return output;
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
