// One run of the TavrelService program in a console, with its output on a pipe, for the tests that
// start the real program; it ends with the thread that started it, however that ends.
#pragma once

#include "support/child_wait.h"
#include "support/output_reader.h"
#include "support/spawn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

// Failure guard only: a healthy run answers within a second.
constexpr int guard_ms = 60000;

// One run of the service program with the given arguments and environment entries (replacing those of
// this process with the same names); its standard output and error go to one pipe.
class service_process {
public:
    // A console run with its data below program_data and the given log level.
    service_process(const std::string& program_data, const std::string& log_level)
        : service_process({}, {"ProgramData=" + program_data, "TAVREL_LOG_LEVEL=" + log_level}) {}
    service_process(const std::vector<std::string>& arguments, const std::vector<std::string>& settings) {
        std::vector<std::string> words = {TAVREL_SERVICE_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return;
        spawn_setup setup;
        setup.settings = settings;
        setup.dropped = {"ProgramData", "TAVREL_LOG_LEVEL", "NOTIFY_SOCKET", "TAVREL_SERVICE_UNIT_FOLDER"};
        setup.input.clear();
        setup.output = pipe_ends[1];
        setup.ends_with_caller = true;
        pid_ = spawn_program(words, setup);
        ::close(pipe_ends[1]);
        output_ = std::make_unique<output_reader>(pipe_ends[0]);
    }
    ~service_process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    service_process(const service_process&) = delete;
    service_process& operator=(const service_process&) = delete;

    // Reads until text has appeared; false at the end of the output or after the guard (a program
    // that keeps writing other lines does not hold the wait).
    bool wait_for(const std::string& text) { return output_->wait_for(text, guard_ms); }

    // Sends the signal unless it is 0, reads the output to the end and returns the exit code (-1 when
    // the program did not exit by itself).
    int finish(int signal_number = 0) {
        if (pid_ <= 0 || (signal_number != 0 && ::kill(pid_, signal_number) != 0))
            return -1;
        const child_end end = wait_child(pid_, guard_ms, "the service program");
        pid_ = -1;
        output_->stop();
        if (!end.in_time)
            killed_note_ = "\n[test support: the service program did not end within " +
                           std::to_string(guard_ms) + " ms and was killed]\n";
        return end.code();
    }

    // Signals the process, reads its output to the end and returns its exit code.
    int stop_with(int signal_number) { return finish(signal_number); }

    // Signals the process and returns at once; false when it is not running.
    bool send_signal(int signal_number) { return pid_ > 0 && ::kill(pid_, signal_number) == 0; }

    // The log so far (read all along on a thread of its own, so that a detailed log never fills the
    // pipe while the test waits on something else).
    std::string read_available() const { return log(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const { return output_->text() + killed_note_; }

private:
    pid_t pid_ = -1;
    std::unique_ptr<output_reader> output_ = std::make_unique<output_reader>(-1);
    std::string killed_note_;
};

// Asks "/ping" on the service's port until the answer is "pong": the service's run loop runs, and so
// does its handling of signals. False after the guard.
inline bool wait_for_pong() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9631);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        const std::string request = "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            pollfd ready{s, POLLIN, 0};
            char buffer[512];
            ssize_t got = 0;
            while (::poll(&ready, 1, 1000) > 0 && (got = ::read(s, buffer, sizeof buffer)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
        if (s >= 0)
            ::close(s);
        if (answer.find("\r\n\r\npong") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace tavrel_test
