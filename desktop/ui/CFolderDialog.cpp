// The folder browser over the toolkit's directory chooser.
#include "ui/CFolderDialog.h"

#include <wx/dirdlg.h>
#include <wx/filename.h>

CFolderDialog::CFolderDialog(wxWindow* owner, const wxString& initial_folder)
    : m_owner(owner), m_initial(initial_folder) {}

int CFolderDialog::DoModal() {
    m_path.clear();
    wxDirDialog browser(m_owner, wxDirSelectorPromptStr, m_initial, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    // The printer dialog stays on top: the browser must stay above it.
    browser.SetWindowStyleFlag(browser.GetWindowStyleFlag() | wxSTAY_ON_TOP);
    if (browser.ShowModal() != wxID_OK)
        return wxID_CANCEL;
    const wxString chosen = browser.GetPath();
    if (chosen.empty() || chosen.length() > path_length_max || !wxFileName::DirExists(chosen))
        return wxID_ABORT;
    m_path = chosen;
    return wxID_OK;
}
