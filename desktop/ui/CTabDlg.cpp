// The page base: creation as a hidden child and the empty OK that keeps Enter inside the page.
#include "ui/CTabDlg.h"

bool CTabDlg::Create(wxWindow* parent, int resource_id) {
    // Hidden before creation, so that the page never flashes up before the tab control places it.
    Hide();
    if (!wxPanel::Create(parent, resource_id, wxDefaultPosition,
                         parent->ConvertDialogToPixels(wxSize(page_width_du, page_height_du)),
                         wxTAB_TRAVERSAL | wxBORDER_NONE))
        return false;
    // An OK command from inside the page must not reach the dialog that holds the tab control.
    Bind(wxEVT_BUTTON, &CTabDlg::OnOKButton, this, wxID_OK);
    return true;
}
