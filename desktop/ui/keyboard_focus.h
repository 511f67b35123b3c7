// Greying a control that holds the keyboard focus.
#pragma once

#include <wx/window.h>

// The toolkit drops the focus of a control it greys without handing it on, and a dialog then hears no
// Enter or Escape until the next click: a control about to be greyed hands its focus to heir first.
inline void EnableHandingFocus(wxWindow* control, bool enable, wxWindow* heir) {
    if (!enable && heir != nullptr && control->HasFocus())
        heir->SetFocus();
    control->Enable(enable);
}
