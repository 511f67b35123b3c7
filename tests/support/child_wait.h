// Bounded waits for the tests' child processes: a child that does not end within its bound is killed
// (SIGKILL) and reaped, and the wait says so on standard error, so that a stuck peer fails its test
// with a message instead of holding the run until the test driver's own timeout.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

namespace tavrel_test {

// How a bounded wait for a child ended.
struct child_end {
    bool in_time = false; // it ended by itself within the bound
    int status = 0;       // waitpid's status (after SIGKILL when not in time)
    bool exited() const { return in_time && WIFEXITED(status); }
    // The exit code; -1 when it did not exit by itself within the bound.
    int code() const { return exited() ? WEXITSTATUS(status) : -1; }
};

inline int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits up to bound_ms for the child pid to end; meanwhile reads output (when not -1) into log, so that
// a chatty child never blocks on a full pipe. After the child ended, what it left in the pipe is read
// without waiting for the pipe's end (a grandchild may hold it open). A child still running at the bound
// is killed and reaped; what names it in the message then.
inline child_end wait_child(pid_t pid, int bound_ms, const std::string& what, int output = -1,
                            std::string* log = nullptr) {
    child_end end;
    if (pid <= 0)
        return end;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto take_output = [&](int wait_ms) {
        pollfd ready{output, POLLIN, 0};
        if (output < 0 || log == nullptr || ::poll(&ready, 1, wait_ms) <= 0)
            return false;
        char buffer[65536];
        const ssize_t count = ::read(output, buffer, sizeof buffer);
        if (count <= 0) {
            output = -1; // its end: only the process is waited for from here on
            return false;
        }
        log->append(buffer, static_cast<std::size_t>(count));
        return true;
    };
    bool gone = false;
    while (!gone) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
            // Reaped here, or already by a check of its own (its status is then unknown).
            end.in_time = true;
            end.status = got == pid ? status : -1;
            gone = true;
            break;
        }
        const int left = milliseconds_until(deadline);
        if (left == 0)
            break;
        pollfd waits[2] = {{process, POLLIN, 0}, {output, POLLIN, 0}};
        const int count = log != nullptr && output >= 0 ? 2 : 1;
        if (process < 0) {
            // No process descriptor (an old kernel): the output alone, or short naps, mark the time.
            if (count == 2)
                take_output(std::min(left, 50));
            else
                ::poll(nullptr, 0, std::min(left, 50));
            continue;
        }
        if (::poll(waits, count, left) < 0 && errno != EINTR)
            break;
        if (count == 2 && (waits[1].revents & (POLLIN | POLLHUP)) != 0)
            take_output(0);
    }
    if (process >= 0)
        ::close(process);
    if (!gone) {
        std::fprintf(stderr, "test support: %s (pid %d) did not end within %d ms and was killed\n", what.c_str(),
                     static_cast<int>(pid), bound_ms);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        end.status = status;
        if (log != nullptr)
            *log += "\n[test support: " + what + " did not end within " + std::to_string(bound_ms) +
                    " ms and was killed]\n";
    }
    // What it wrote before it ended; bounded, as a grandchild could keep writing.
    for (int chunks = 0; chunks < 4096 && take_output(0); ++chunks) {
    }
    return end;
}

// Asks a child to end with a signal and waits for it as above.
inline child_end stop_child(pid_t pid, int signal_number, int bound_ms, const std::string& what, int output = -1,
                            std::string* log = nullptr) {
    if (pid > 0 && signal_number != 0)
        ::kill(pid, signal_number);
    return wait_child(pid, bound_ms, what, output, log);
}

} // namespace tavrel_test
