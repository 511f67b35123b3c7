// The desktop application object: one per process, it holds the options of the command line, the
// selected task and the service API stub, connects to the service and ends the process.
#pragma once

#include "TRDaemon.h"
#include "task.h"

#include "Rivlet/RVObject.h"
#include "Rivlet/RVProxy.h"

#include <cstdint>
#include <string>

namespace tavrel {

class app : public rivlet::object {
public:
    // Makes the settings task, selected when the program runs without arguments; a program that has
    // no settings window passes none and then ends at once, as when no task is selected.
    using task_factory = rivlet::smart_ref<tavrel::task> (*)();

    // The whole run of a desktop program: the command line is judged before anything else, then the log,
    // the environment, the application object, the connection and the selected task. Returns only the
    // exit code of a command line that runs nothing.
    static int main(int argc, char** argv, task_factory make_settings);

    // The exit code of a process whose start-up failed (the low byte of -32600).
    static constexpr int startup_failure = 168;

    struct options {
        bool preflight = false;
        std::string source;
        std::string destination;
        std::string format;
        std::int32_t first_page = 0;
        std::int32_t last_page = 0;
        bool fit_to_page = false;
        std::int32_t orientation = 3;
        std::int32_t duplex = 0;
        std::int32_t copies = 1;
        std::int32_t bits_per_pixel = 24;
        std::int32_t media_tag = 0;
        std::string media;
        std::string name;
        std::string file_name;
        bool set_device_info = false;
        bool keep_file = false;
        std::int32_t native_job_id = 0;
        std::int64_t id = 0;
    };

    // Reads the command line (the "--password" value is wiped from argv once read), selects the task
    // and creates the stub. Ends the process itself when no task is selected or start-up fails.
    app(int argc, char** argv, task_factory make_settings = nullptr);
    ~app() override;

    // The process's application object; null before one exists.
    static app* instance();

    // What a command line asks before anything is set up: a run, the usage text (-h, --help), or
    // nothing this program knows (an unknown option, a task or option without its value).
    enum class command_line_verdict { run, help, bad };
    static command_line_verdict judge_command_line(int argc, char** argv);
    // The exit code of a bad command line.
    static constexpr int usage_exit_code = 2;
    static const char* const usage_text;

    void connect();
    void reconnect();
    // Releases the task (its destructor runs) and ends the process with the exit code, 0 unless a start
    // failed.
    [[noreturn]] void exit(int code = 0);

    const rivlet::smart_ref<daemon_stub>& daemon() const { return m_daemon; }
    const rivlet::smart_ref<tavrel::task>& task() const { return m_task; }

    rivlet::smart_ref<tavrel::task> m_task;
    std::string user_name;
    std::string password;
    options settings;
    rivlet::smart_ref<rivlet::proxy> proxy;

private:
    void read_options(int argc, char** argv, std::vector<bool>& taken);
    void select_task(int argc, char** argv, const std::vector<bool>& taken, task_factory make_settings);

    rivlet::smart_ref<daemon_stub> m_daemon;
};

// A decimal number as the command line and the environment give it: leading white space, an optional
// sign, the digits up to the first other character (0 without digits); out-of-range values saturate.
std::int64_t parse_number(const char* text, std::int64_t lowest, std::int64_t highest);
std::int32_t parse_int32(const char* text);

} // namespace tavrel
