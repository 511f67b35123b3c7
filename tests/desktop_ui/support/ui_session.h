// The settings window tests' shared session: the test program runs in a network namespace of its
// own with its own X server and window manager, the toolkit initialised on that display, and helpers
// that turn the toolkit's loop until a condition holds.
#pragma once

#include "support/x_session.h"

#include <wx/gdicmn.h>
#include <wx/window.h>

#include <functional>
#include <string>

namespace tavrel_test {

// The session of the whole program; null until the environment has started it.
x_session* ui_display();

// Turns the toolkit's loop (events, idle, timers, descriptor sources) until condition holds or
// guard_ms pass; the result of condition.
bool pump_until(const std::function<bool()>& condition, int guard_ms = 15000);
// Turns the loop until nothing is pending and the windows have painted.
void settle();

// Shows a top-level window and waits until it is mapped and active (keyboard input goes to it).
bool activate(wxWindow* top_level);

// A window's rectangle in screen pixels.
wxRect screen_rect(const wxWindow* window);
// A screenshot of a window's screen rectangle after the loop has settled.
screenshot capture(const std::string& name, const wxWindow* window);

} // namespace tavrel_test
