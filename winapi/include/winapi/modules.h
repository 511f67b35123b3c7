// The parts of this layer that the task program loads only when a task needs them: the spooler (CUPS)
// and the drawing parts (the device context, the PDF print calls and GDI+, over cairo, poppler and
// gdk-pixbuf), each a module in the program's own folder. Other programs link them.
#pragma once

#include "winapi/errors.h"

#include <string>

namespace winapi {

// A module that cannot be loaded, as a call that needed it reports it (Windows' ERROR_MOD_NOT_FOUND).
constexpr error_code ERROR_MOD_NOT_FOUND = 126;

enum class module {
    spooler, // spooler.h and spooler_enum.h
    drawing, // printer_dc.h, pdf_print.h and gdiplus.h; loads the spooler too
};

// Makes the module's calls available: at once in a program that links them; in the task program the
// module is loaded from the program's own folder, once. False when it cannot be: why then names the
// module's file and what the loader said. A call into a module that is not loaded loads it itself; one
// that takes a handle needs none, as no handle of the module exists yet.
bool load_module(module which, std::string& why);

// Starts making the module ready on a thread of its own, so that its loading (and, for the drawing
// module, reading the font configuration its first page would wait for) runs beside the caller's other
// work; a load_module meanwhile waits for the loading only. Nothing where the modules are linked.
void preload_module(module which);

} // namespace winapi
