// One run of a program for a test, its standard output and error on one pipe that a thread of its own
// reads all along (a detailed log never fills the pipe while the test waits on something else). The
// program is killed when the thread that started it ends, however it ends, and killed and reaped when
// the run goes out of scope.
#pragma once

#include "support/child_wait.h"
#include "support/output_reader.h"
#include "support/spawn.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel_test {

// Failure guard only: every wait here ends on a condition long before.
constexpr int program_guard_ms = 60000;

class program_run {
public:
    // The program at path with the arguments and extra environment entries (replacing those of the
    // same names), in the directory when one is given; standard input /dev/null.
    program_run(const std::string& path, const std::vector<std::string>& arguments,
                const std::vector<std::string>& settings = {}, const std::string& directory = "")
        : program_run(setup_of(settings, directory), words_of(path, arguments), path) {}
    ~program_run() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;

    // Reads until text has appeared; false at the end of the output or after the guard (a program
    // that keeps writing other lines does not hold the wait).
    bool wait_for(const std::string& text) { return output_->wait_for(text, program_guard_ms); }
    // Waits for the program to end by itself (its output read along) and returns the exit code; -1 when
    // it did not exit by itself, killed after the guard.
    int finish() { return stop_with(0); }
    // Sends the signal (unless 0), then finishes as above.
    int stop_with(int signal_number) {
        if (pid_ <= 0)
            return -1;
        if (signal_number != 0)
            ::kill(pid_, signal_number);
        const child_end end = wait_child(pid_, program_guard_ms, what_);
        pid_ = -1;
        output_->stop();
        if (!end.in_time)
            killed_note_ = "\n[test support: " + what_ + " did not end within " +
                           std::to_string(program_guard_ms) + " ms and was killed]\n";
        return end.code();
    }
    // Whether the program is still running.
    bool running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // The program's argument strings as the system shows them to everyone.
    std::string command_line() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid() const { return pid_; }
    // Its output so far.
    std::string log() const { return output_->text() + killed_note_; }

protected:
    // The words run with the setup (its output set here); what names the program in messages.
    program_run(spawn_setup setup, std::vector<std::string> words, std::string what)
        : what_(std::move(what)) {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return;
        setup.output = pipe_ends[1];
        setup.output_file.clear();
        setup.ends_with_caller = true;
        pid_ = spawn_program(std::move(words), setup);
        ::close(pipe_ends[1]);
        output_ = std::make_unique<output_reader>(pipe_ends[0]);
    }

private:
    static spawn_setup setup_of(const std::vector<std::string>& settings, const std::string& directory) {
        spawn_setup setup;
        setup.settings = settings;
        setup.directory = directory;
        return setup;
    }
    static std::vector<std::string> words_of(const std::string& path,
                                             const std::vector<std::string>& arguments) {
        std::vector<std::string> words = {path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }

    pid_t pid_ = -1;
    std::unique_ptr<output_reader> output_ = std::make_unique<output_reader>(-1);
    std::string what_;
    std::string killed_note_;
};

} // namespace tavrel_test
