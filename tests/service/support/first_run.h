// The service program's first run in a console, which makes its database below a ProgramData folder,
// and that database opened in this process, so that a test or a benchmark puts its rows in before it
// starts the program again.
#pragma once

#include "daemon_win32.h"

#include "RUPrinter.h"
#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "support/service_process.h"

#include <csignal>
#include <filesystem>
#include <string>

namespace tavrel_test {

// Empty when the database is open; else what went wrong, with the program's log.
inline std::string open_database_of_a_first_run(const std::string& program_data) {
    {
        service_process first(program_data, "3");
        if (!first.started())
            return "the service program does not start";
        if (!first.wait_for("Starting run loop"))
            return "the service program does not run:\n" + first.log();
        if (first.stop_with(SIGTERM) != 0)
            return "the service program does not stop:\n" + first.log();
    }
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(program_data + "/Marnwick/Tavrel/data")))
        return "the service's database does not open";
    if (rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()) != 0)
        return "the service's database does not take its key";
    return std::string();
}

// A secure folder printer (its jobs' documents kept in directory, made here) saved in the open
// database; null when it cannot be saved.
inline rivlet::smart_ref<tavrel::printer>
save_secure_folder_printer(const std::string& uuid, const std::string& name, const std::string& directory) {
    const auto row = rivlet::make_ref<tavrel::printer>();
    row->uuid = uuid;
    row->name = name;
    row->display_name = name;
    row->secure = true;
    std::filesystem::create_directory(directory);
    row->type = tavrel::printer::virtual_printer;
    row->set<int>("virtual", tavrel::printer::keep_in_folder);
    row->directory = directory;
    return row->save(true) ? row : nullptr;
}

} // namespace tavrel_test
