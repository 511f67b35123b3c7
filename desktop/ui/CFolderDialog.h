// The folder browser of the printer dialog: the toolkit's folder chooser kept above a topmost owner,
// giving a file-system folder or nothing.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

class CFolderDialog {
public:
    // Longest path taken back, in characters.
    static constexpr std::size_t path_length_max = 260;

    // owner may be null; initial_folder empty starts where the chooser likes.
    explicit CFolderDialog(wxWindow* owner, const wxString& initial_folder = wxString());

    // wxID_OK with GetFolderPath set when a folder was chosen, wxID_CANCEL when the browser was
    // dismissed, wxID_ABORT when the choice has no usable file-system path.
    int DoModal();
    const wxString& GetFolderPath() const { return m_path; }

private:
    wxWindow* m_owner;
    wxString m_initial;
    wxString m_path;
};
