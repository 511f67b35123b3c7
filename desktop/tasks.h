// Factories of the tasks the command line selects beside ping, pong, printing and cancelling:
// discovering printers (its own header) and the settings window.
#pragma once

#include "discover_printers_win32.h"
#include "task.h"

#include <cstdint>
#include <string>

namespace tavrel {

struct ui {
    static rivlet::smart_ref<task> create();
};

} // namespace tavrel
