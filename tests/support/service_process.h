// One run of the TavrelService program in a console, with its output on a pipe, for the tests that
// start the real program; it ends with the thread that started it, however that ends.
#pragma once

#include "support/program_run.h"
#include "support/spawn.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

// Failure guard only: a healthy run answers within a second.
constexpr int guard_ms = 60000;

// One run of the service program with the given arguments and environment entries (replacing those of
// this process with the same names); its standard output and error go to one pipe.
class service_process : public program_run {
public:
    // A console run with its data below program_data and the given log level.
    service_process(const std::string& program_data, const std::string& log_level)
        : service_process({}, {"ProgramData=" + program_data, "TAVREL_LOG_LEVEL=" + log_level}) {}
    service_process(const std::vector<std::string>& arguments, const std::vector<std::string>& settings)
        : program_run(setup_of(settings), words_of(arguments), "the service program") {}

    // Sends the signal unless it is 0, reads the output to the end and returns the exit code (-1 when
    // the program did not exit by itself).
    int finish(int signal_number = 0) {
        if (pid() <= 0 || (signal_number != 0 && ::kill(pid(), signal_number) != 0))
            return -1;
        return program_run::finish();
    }

    // Signals the process, reads its output to the end and returns its exit code.
    int stop_with(int signal_number) { return finish(signal_number); }

    // Signals the process and returns at once; false when it is not running.
    bool send_signal(int signal_number) { return pid() > 0 && ::kill(pid(), signal_number) == 0; }

    // The log so far.
    std::string read_available() const { return log(); }

    bool started() const { return pid() > 0; }

private:
    // Its standard input is this process's; the variables that steer a run are only those given.
    static spawn_setup setup_of(const std::vector<std::string>& settings) {
        spawn_setup setup;
        setup.settings = settings;
        setup.dropped = {"ProgramData", "TAVREL_LOG_LEVEL", "NOTIFY_SOCKET", "TAVREL_SERVICE_UNIT_FOLDER"};
        setup.input.clear();
        return setup;
    }
    static std::vector<std::string> words_of(const std::vector<std::string>& arguments) {
        std::vector<std::string> words = {TAVREL_SERVICE_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }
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

// The service run as from a console, with its data in program_data and its log at the information level.
inline std::unique_ptr<service_process> console_run(const std::string& program_data) {
    return std::make_unique<service_process>(
        std::vector<std::string>{},
        std::vector<std::string>{"ProgramData=" + program_data, "TAVREL_LOG_LEVEL=3"});
}

// Empty once run serves on the service's port (its run loop runs and "/ping" answers); else why not.
inline std::string serves(service_process& run) {
    if (!run.started())
        return "the service did not start";
    if (!run.wait_for("Starting run loop"))
        return "the service's run loop did not start:\n" + run.log();
    if (!wait_for_pong())
        return "\"/ping\" is not answered on port 9631:\n" + run.log();
    return std::string();
}

} // namespace tavrel_test
