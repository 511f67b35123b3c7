// Factories of the tasks the command line selects beside ping, pong, printing and cancelling:
// discovering printers and the settings window.
#pragma once

#include "task.h"

#include <cstdint>
#include <string>

namespace tavrel {

struct discover_printers_win32 {
    // mask: 1 local printers, 2 the user's printer connections.
    static rivlet::smart_ref<task> create(std::int32_t mask);
};

struct ui {
    static rivlet::smart_ref<task> create();
};

} // namespace tavrel
