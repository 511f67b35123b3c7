// The tasks the command line selects beside ping, pong, printing and cancelling: discovering printers
// (its own header). The settings window is not among them: its program registers it.
#pragma once

#include "discover_printers_win32.h"
#include "task.h"

#include <cstdint>
#include <string>
