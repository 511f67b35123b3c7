// The about page: its picture static and "Updates..." button placed from the page's own size, and the
// update check's outcome in a message box.
#include "ui/CAboutDlg.h"

#include "ui/CTavrelDlg.h"

#include <wx/dc.h>
#include <wx/msgdlg.h>

namespace {

// The button keeps these distances (pixels) to the page's right and bottom edges.
constexpr int updates_right_margin = 10;
constexpr int updates_bottom_margin = 11;
// The button's size in pixels; with the margins above it puts the button's left edge 90 pixels in
// from the page's right edge and its top 35 pixels up from the bottom.
constexpr int updates_width = 80;
constexpr int updates_height = 24;

} // namespace

// The flag turns false before m_alive is released, and the check's callback tests both the lock
// and the flag, so a check that ends later returns without touching the page.
CAboutDlg::~CAboutDlg() {
    *m_alive = false;
}

bool CAboutDlg::Create(wxWindow* parent, int resource_id) {
    if (!CTabDlg::Create(parent, resource_id))
        return false;
    // The page's controls are built only here, and only after the base has created the window.
    OnInitDialog();
    return true;
}

void CAboutDlg::OnInitDialog() {
    SetBackgroundColour(*wxWHITE);
    Bind(wxEVT_ERASE_BACKGROUND, &CAboutDlg::OnEraseBackground, this);
    m_bitmap.Load(picture_resource);
    // The page's whole size is used here; the size handler later uses the client size.
    const wxRect area(wxPoint(0, 0), GetSize());
    m_picture = new CColorStatic(this, picture_id, wxEmptyString, area.GetPosition(), area.GetSize());
    m_picture->SetBkColor(*wxWHITE);
    Refresh(true);
    Update();
    if (m_bitmap.IsLoaded())
        m_picture->SetIcon(m_bitmap.GetBitmap());
    // GetRight and GetBottom give the last pixel, so one is added: a 400 by 300 page gives 400 and
    // 300, and the button lands at (310, 265).
    const int right = area.GetRight() + 1;
    const int bottom = area.GetBottom() + 1;
    m_updates = new wxButton(this, updates_id, "Updates...",
                             wxPoint(right - updates_width - updates_right_margin,
                                     bottom - updates_height - updates_bottom_margin),
                             wxSize(updates_width, updates_height));
    m_updates->SetName("Updates...");
    // The picture static covers the whole page, so the button is raised above it; the size handler
    // raises it again after each move.
    m_updates->Raise();
    // The picture follows the page's size, the button its bottom right corner.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        const wxSize size = GetClientSize();
        m_picture->SetSize(0, 0, size.x, size.y);
        m_updates->Move(size.x - updates_width - updates_right_margin,
                        size.y - updates_height - updates_bottom_margin);
        m_updates->Raise();
        // Skipped so that the base's own size handling still runs.
        event.Skip();
    });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnUpdates(); }, updates_id);
}

void CAboutDlg::OnPageShown() {
    // Nothing on this page to add or remove.
    if (CTavrelDlg* window = CTavrelDlg::GetMainWindow()) {
        if (wxButton* add = window->GetAddButton())
            add->Hide();
        if (wxButton* remove = window->GetRemoveButton())
            remove->Hide();
    }
}

void CAboutDlg::OnEraseBackground(wxEraseEvent& event) {
    if (wxDC* dc = event.GetDC()) {
        dc->SetBackground(*wxWHITE_BRUSH);
        dc->Clear();
    }
}

void CAboutDlg::OnUpdates() {
    // Clicks during a check are dropped; the button is also disabled until the callback re-enables
    // it.
    if (m_checking)
        return;
    m_checking = true;
    m_updates->Disable();
    // The callback captures the raw this, so it relies on this weak copy to know whether the page
    // still exists.
    std::weak_ptr<bool> alive = m_alive;
    tavrel::ui::check_for_update(tavrel::ui::appcast_address(),
                                 [this, alive](const tavrel::ui::update_result& result) {
                                     const std::shared_ptr<bool> still = alive.lock();
                                     if (!still || !*still)
                                         return;
                                     m_checking = false;
                                     m_updates->Enable();
                                     ShowUpdateResult(result);
                                 });
}

void CAboutDlg::ShowUpdateResult(const tavrel::ui::update_result& result) {
    const wxString text = wxString::FromUTF8(tavrel::ui::update_message(result));
    // Without a newer version only OK is offered, with the error icon just for a failed check;
    // with one, Yes opens its link.
    if (result.outcome != tavrel::ui::update_result::available) {
        wxMessageBox(
            text, "Tavrel Updates",
            wxOK | (result.outcome == tavrel::ui::update_result::failed ? wxICON_ERROR : wxICON_INFORMATION),
            this);
        return;
    }
    if (wxMessageBox(text, "Tavrel Updates", wxYES_NO | wxICON_INFORMATION, this) == wxYES)
        tavrel::ui::open_link(result.link);
}
