// The single-instance application base: the claim on the user's lock, the message of a second start,
// and the first window brought back (shown, restored, raised and focused) when one arrives.
#include "ui/CSafeApp.h"

#include "Rivlet/RVLog.h"

#include <wx/toplevel.h>

bool CSafeApp::IsFirstInstance(const char* name) {
    if (name == nullptr)
        return true;
    m_folder = tavrel::settings::instance_folder();
    switch (m_instance.claim(m_folder)) {
    case tavrel::settings::single_instance::second:
        // Whether the message arrived or not, this start ends.
        BroadcastToFirstInstance(name);
        return false;
    case tavrel::settings::single_instance::first:
        m_instance.listen([this](const std::string& message) { OnAnotherInstance(message); });
        return true;
    case tavrel::settings::single_instance::unknown:
        break;
    }
    return true;
}

bool CSafeApp::BroadcastToFirstInstance(const std::string& message) {
    const bool sent = tavrel::settings::single_instance::notify_first(m_folder, message);
    RV_LOG(rivlet::log::debug, "another instance runs: %s", sent ? "told it" : "unable to tell it");
    return sent;
}

bool CSafeApp::OnAnotherInstance(const std::string& message) {
    m_last_message = message;
    auto* main = dynamic_cast<wxTopLevelWindow*>(GetTopWindow());
    RV_LOG(rivlet::log::debug, "another instance started");
    if (main == nullptr)
        return true;
    if (!main->IsShown())
        main->Show();
    else if (main->IsIconized())
        main->Iconize(false);
    main->Raise();
    // A dialog the window has open (a login) stays in front of it.
    for (wxWindow* window : wxTopLevelWindows)
        if (window != main && window->IsShown() && window->GetParent() == main)
            window->Raise();
    return true;
}
