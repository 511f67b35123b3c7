// Factories of the tasks the command line selects beside ping and pong: printing a job file,
// cancelling a spooler job, discovering printers, and the settings window.
#pragma once

#include "task.h"

#include <cstdint>
#include <string>

namespace tavrel {

struct print_file {
    // The print task for the document format; null (logged) for a format no task prints.
    static rivlet::smart_ref<task> create(const std::string& format);
};

struct cancel_job_win32 {
    static rivlet::smart_ref<task> create();
};

struct discover_printers_win32 {
    // mask: 1 local printers, 2 the user's printer connections.
    static rivlet::smart_ref<task> create(std::int32_t mask);
};

struct ui {
    static rivlet::smart_ref<task> create();
};

} // namespace tavrel
