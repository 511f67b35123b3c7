// The settings application's start: the toolkit on the display, the one-instance check, the update
// check, the modal main window, and the factory that the task runner calls for the settings task.
#include "ui/CTavrelApp.h"

#include "ui/CTavrelDlg.h"
#include "ui/single_instance.h"
#include "ui/update_check.h"

#include "Rivlet/RVLog.h"

#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <gtk/gtk.h>

#include <memory>

namespace {

// The toolkit's loop for the application's whole run; the modal window runs its own inside it.
std::unique_ptr<wxEventLoopBase> main_loop;

} // namespace

bool CTavrelApp::StartToolkit() {
    static int argc = 1;
    static char name[] = "Tavrel";
    static char* argv[] = {name, nullptr};
    // The toolkit's start deletes an application object it could not start, and the task runner
    // owns this one: the display is tried first. Only the display: GTK itself starts with the toolkit,
    // which keeps the process's locale (gtk_disable_setlocale must come before GTK's start).
    if (!gdk_init_check(nullptr, nullptr))
        return false;
    wxApp::SetInstance(this);
    if (!wxEntryStart(argc, argv)) {
        wxApp::SetInstance(nullptr);
        return false;
    }
    return true;
}

void CTavrelApp::RunApplication() {
    if (!CallOnInit())
        return;
    main_loop.reset(GetTraits()->CreateEventLoop());
    wxEventLoopBase::SetActive(main_loop.get());
    if (!InitInstance())
        ExitInstance();
    wxEventLoopBase::SetActive(nullptr);
    main_loop.reset();
}

void CTavrelApp::StopToolkit() {
    // The task runner owns this object: the toolkit's clean-up must not delete it.
    OnExit();
    CleanUp();
    wxApp::SetInstance(nullptr);
    wxEntryCleanup();
}

bool CTavrelApp::InitInstance() {
    CTavrelDlg dialog;
    if (!IsFirstInstance(tavrel::settings::instance_name))
        return false;

    // The update check reports only; its outcome is dropped once the window has gone.
    auto alive = std::make_shared<bool>(true);
    tavrel::ui::check_for_update(
        tavrel::ui::appcast_address(), [alive](const tavrel::ui::update_result& result) {
            RV_LOG(rivlet::log::info, "update check: %s", tavrel::ui::update_message(result).c_str());
            if (!*alive || result.outcome != tavrel::ui::update_result::available)
                return;
            wxTheApp->CallAfter([alive, result] {
                if (!*alive)
                    return;
                if (wxMessageBox(wxString::FromUTF8(tavrel::ui::update_message(result)), "Tavrel Updates",
                                 wxYES_NO | wxICON_INFORMATION, wxTheApp->GetTopWindow()) == wxYES)
                    tavrel::ui::open_link(result.link);
            });
        });

    dialog.Create(nullptr);
    SetTopWindow(&dialog);
    dialog.ShowModal();
    *alive = false;
    SetTopWindow(nullptr);
    return false;
}

int CTavrelApp::ExitInstance() {
    return 0;
}
