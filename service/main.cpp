// TavrelService: the program's entry. The command line chooses one action: a console run (no
// arguments), the service run, installation, removal, set-up, clean-up, backup, restore or the proxy;
// started by the service as its folder helper, the program is that helper alone.
#include "folder_helper.h"
#include "service_entry.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    // The folder helper is this program started afresh by the service: nothing of the service's runs.
    if (tavrel::folder_helper::started_as_helper(argc, argv))
        return tavrel::folder_helper::run_helper();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    // Before the log is set up: a wrong command line must leave no trace (the log writes its registry
    // key).
    switch (tavrel::judge_command_line(arguments)) {
    case tavrel::command_line_verdict::help:
        std::fputs(tavrel::usage_text, stdout);
        return 0;
    case tavrel::command_line_verdict::bad:
        std::fputs(tavrel::usage_text, stderr);
        return tavrel::usage_exit_code;
    case tavrel::command_line_verdict::run:
        break;
    }
    rivlet::init_log("Tavrel Service");
    // Now, while the program runs one thread and holds nothing of the service's: a call that a printer's
    // folder never answers then holds that helper alone, never this process's port or storage.
    tavrel::folder_helper::start_process();
    int result = tavrel::service_entry(arguments);
    // Changes a client was told were stored and that never reached the file: the run failed, whatever
    // else went well (the line that said which was logged when they were lost).
    if (result == 0 && rivlet::database::changes_lost())
        result = tavrel::failed_exit_code;
    // A call that a printer's folder still holds can be neither ended nor waited for (the stop named its
    // job): made by threads of this process (the helper could not start), it ends the process without the
    // exit's own work, which would wait on that thread.
    if (!tavrel::folder_helper::finish()) {
        std::fflush(nullptr);
        ::_exit(result);
    }
    return result;
}
