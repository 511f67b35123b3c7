// The keyboard in the settings window's dialogs: greying a control that holds the focus, the order in
// which Tab visits the controls, and the input of a modeless window shown over the modal main window.
#pragma once

#include <wx/window.h>

#include <vector>

class wxTopLevelWindow;

// The toolkit drops the focus of a control it greys without handing it on, and a dialog then hears no
// Enter or Escape until the next click: a control about to be greyed hands its focus to heir first.
inline void EnableHandingFocus(wxWindow* control, bool enable, wxWindow* heir) {
    if (!enable && heir != nullptr && control->HasFocus())
        heir->SetFocus();
    control->Enable(enable);
}

// Whether a painted control draws its focus mark: it has the keyboard, and its window has been used
// with keys (after clicks alone, as the toolkit's own controls, it shows none).
bool ShowsFocus(const wxWindow* control);

// The controls inside root that Tab visits, in the order they were created (every layout creates its
// controls in reading order): shown, enabled and taking the keyboard. Panels are entered, never
// stops themselves; a window that holds panels (a tab control and its pages) is a stop followed by
// theirs. A compound control (a list with its rows) is one stop.
std::vector<wxWindow*> TabStops(wxWindow* root);

// The control among root's tab stops, or the window just below root, that holds window.
const wxWindow* TabStopHolding(const wxWindow* window, const wxWindow* root);

// Tab and Shift+Tab: the focus goes to the next (or previous) tab stop inside root, round at the
// ends; from a window that holds stops (a page that took the focus itself), to its first one; from
// outside root, to the first (or last). False when root has no stop.
bool MoveFocus(wxWindow* root, bool forward);

// GTK hands all input of a window group to the group's modal window, and the main window runs
// modally: a modeless window in a group of its own takes its own clicks and keys, and what it opens
// modally joins that group and holds it alone. The window keeps its group each time it is shown.
void TakeOwnInput(wxTopLevelWindow* window);
