// Tavrel: the desktop application's entry. It prepares the process (logging, its level, the
// environment), creates the application object, connects to the service and runs the selected task.
#include "app.h"

#include "Rivlet/RVLog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* level_variable = "TAVREL_LOG_LEVEL";
constexpr const char* user_variable = "TAVREL_USERNAME";
constexpr const char* password_variable = "TAVREL_PASSWORD";

} // namespace

int main(int argc, char** argv) {
    // Before the log is set up: a wrong command line must leave no trace (the log writes its registry
    // key).
    switch (tavrel::app::judge_command_line(argc, argv)) {
    case tavrel::app::command_line_verdict::help:
        std::fputs(tavrel::app::usage_text, stdout);
        return 0;
    case tavrel::app::command_line_verdict::bad:
        std::fputs(tavrel::app::usage_text, stderr);
        return tavrel::app::usage_exit_code;
    case tavrel::app::command_line_verdict::run:
        break;
    }
    rivlet::init_log("Tavrel");
    const char* level = std::getenv(level_variable);
    rivlet::log::set_level(level != nullptr ? tavrel::parse_int32(level) : rivlet::log::info);

    // The service checks a job user's password and starts the task as that user: credentials in the
    // environment are left over from elsewhere, and no program a task starts may inherit them.
    if (std::getenv(user_variable) != nullptr && std::getenv(password_variable) != nullptr) {
        RV_LOG(rivlet::log::warning, "ignoring %s and %s: tasks run as their job user already", user_variable,
               password_variable);
        ::unsetenv(user_variable);
        ::unsetenv(password_variable);
    }
    // A peer that goes away mid-send must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const rivlet::smart_ref<tavrel::app> application = rivlet::make_ref<tavrel::app>(argc, argv);
    // The settings window makes its own connections (and logs in on each); a second attempt on the
    // same client would bring its pages and subscriptions twice.
    if (application->task()->exit_on_disconnect())
        application->connect();
    application->task()->run();
    return -1;
}
