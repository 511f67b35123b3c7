// The tab control: tab geometry and painting, page creation and placement, and the page switch that a
// click and the arrow keys share, so the page shown always matches the highlighted tab.
#include "ui/CTavrelTabCtrl.h"

#include "ui/CAboutDlg.h"
#include "ui/CNamespacesDlg.h"
#include "ui/CNetworkDlg.h"
#include "ui/CPrintersDlg.h"
#include "ui/keyboard_focus.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

namespace {

// Tab geometry in pixels: the row starts this far from the control's top left corner, each tab holds
// its text with this padding on each side, and the current tab stands this much higher.
constexpr int tab_row_left = 2;
constexpr int tab_row_top = 2;
constexpr int tab_text_padding = 8;
constexpr int tab_vertical_padding = 5;
constexpr int current_tab_lift = 2;

} // namespace

CTavrelTabCtrl::CTavrelTabCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size) {
    Create(parent, id, position, size);
}

bool CTavrelTabCtrl::Create(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size) {
    // The paint handler clears and draws the whole client area itself, so no erasing is needed;
    // wxAutoBufferedPaintDC needs this background style, and it is set before the window exists.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Arrow keys come to the control instead of moving the focus between controls.
    if (!wxControl::Create(parent, id, position, size,
                           wxBORDER_NONE | wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE))
        return false;
    Bind(wxEVT_PAINT, &CTavrelTabCtrl::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CTavrelTabCtrl::OnLeftDown, this);
    // A second click soon after one at the same spot comes only as a double click: it takes its tab too.
    Bind(wxEVT_LEFT_DCLICK, &CTavrelTabCtrl::OnLeftDown, this);
    Bind(wxEVT_KEY_DOWN, &CTavrelTabCtrl::OnKeyDown, this);
    Bind(wxEVT_SIZE, &CTavrelTabCtrl::OnSize, this);
    Bind(wxEVT_SET_FOCUS, &CTavrelTabCtrl::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CTavrelTabCtrl::OnFocus, this);
    return true;
}

// Any later call returns at once, so the pages are built only once. The array's order must match
// page_resources and tab_texts, because index i of all three describes the same tab. Each page
// starts hidden; InsertTabs or SwitchTo decides which one shows.
void CTavrelTabCtrl::CreatePages() {
    if (m_page_count > 0)
        return;
    std::array<CTabDlg*, page_count_max> pages = {new CPrintersDlg, new CNamespacesDlg, new CNetworkDlg,
                                                  new CAboutDlg};
    for (int i = 0; i < page_count_max; ++i) {
        pages[i]->Create(this, page_resources[i]);
        pages[i]->Hide();
    }
    AdoptPages(pages);
}

void CTavrelTabCtrl::AdoptPages(const std::array<CTabDlg*, page_count_max>& pages) {
    m_pages = pages;
    m_page_count = page_count_max;
}

CTabDlg* CTavrelTabCtrl::GetPage(int index) const {
    if (index < 0 || index >= m_page_count)
        return nullptr;
    return m_pages[index];
}

// m_current goes back to 0 along with the tabs, so the printers page is the one shown and the
// highlight matches it. Pages that are not yet created (null) still get their tab.
void CTavrelTabCtrl::InsertTabs() {
    // Tabs still present (a second connection without a loss in between) would otherwise double.
    DeleteAllItems();
    m_current = 0;
    for (int i = 0; i < page_count_max; ++i) {
        InsertItem(i, tab_texts[i]);
        CTabDlg* page = GetPage(i);
        if (page == nullptr)
            continue;
        if (i == 0) {
            page->Show();
            page->OnPageShown();
        } else {
            page->Hide();
        }
    }
    LayoutPages();
}

// Every page fills the frame under the tab row. Example: with a character height of 13, each tab
// is 23 high at y 4, so GetBottom is 26 and bottom is 27. In a 400×300 client a page then goes to
// (2, 29) with size 395×269. With no tabs, the empty rectangle gives left 0 and bottom 0.
void CTavrelTabCtrl::LayoutPages() {
    const wxSize client = GetClientSize();
    const wxRect first = GetItemRect(0);
    const int left = first.GetLeft();
    const int bottom = first.GetBottom() + 1;
    for (int i = 0; i < m_page_count; ++i) {
        CTabDlg* page = m_pages[i];
        if (page == nullptr)
            continue;
        page->SetSize(left, bottom + 2, client.x - left - 3, client.y - bottom - 4);
        page->Raise();
        page->Show(i == 0);
    }
}

// An index outside 0..count appends the tab. Every rectangle is then recomputed, because each
// tab's x depends on the widths of the tabs before it.
int CTavrelTabCtrl::InsertItem(int index, const wxString& text) {
    if (index < 0 || index > GetItemCount())
        index = GetItemCount();
    m_tabs.insert(m_tabs.begin() + index, tab{text, wxRect()});
    UpdateTabRects();
    Refresh();
    return index;
}

bool CTavrelTabCtrl::DeleteItem(int index) {
    if (index < 0 || index >= GetItemCount())
        return false;
    m_tabs.erase(m_tabs.begin() + index);
    UpdateTabRects();
    Refresh();
    return true;
}

void CTavrelTabCtrl::DeleteAllItems() {
    m_tabs.clear();
    Refresh();
}

wxString CTavrelTabCtrl::GetItemText(int index) const {
    if (index < 0 || index >= GetItemCount())
        return wxString();
    return m_tabs[index].text;
}

wxRect CTavrelTabCtrl::GetItemRect(int index) const {
    if (index < 0 || index >= GetItemCount())
        return wxRect();
    return m_tabs[index].rect;
}

// The current tab is grown by current_tab_lift above and below, the same area OnPaint draws for
// it. Tabs are tested left to right and the first that contains the point wins.
int CTavrelTabCtrl::HitTest(const wxPoint& point) const {
    for (int i = 0; i < GetItemCount(); ++i) {
        wxRect area = m_tabs[i].rect;
        if (i == m_current)
            area.Inflate(0, current_tab_lift);
        if (area.Contains(point))
            return i;
    }
    return -1;
}

// Tabs sit edge to edge from x = tab_row_left. Example: text 50 pixels wide gives a tab 66 wide,
// and the next one starts 66 further right. Every tab starts at y = tab_row_top +
// current_tab_lift, which leaves room above for the current tab's lift.
void CTavrelTabCtrl::UpdateTabRects() {
    const int height = GetCharHeight() + 2 * tab_vertical_padding;
    int x = tab_row_left;
    for (tab& each : m_tabs) {
        const int width = GetTextExtent(each.text).x + 2 * tab_text_padding;
        each.rect = wxRect(x, tab_row_top + current_tab_lift, width, height);
        x += width;
    }
}

// The old page hides before the new one shows, so two pages never overlap. m_current changes even
// when no page exists for the index, so the tab highlight still moves.
void CTavrelTabCtrl::SwitchTo(int index, bool focus_page) {
    if (index < 0 || index >= GetItemCount() || index == m_current)
        return;
    if (CTabDlg* old_page = GetPage(m_current)) {
        old_page->OnPageHidden();
        old_page->Hide();
    }
    m_current = index;
    Refresh();
    CTabDlg* page = GetPage(m_current);
    if (page == nullptr)
        return;
    page->Show();
    page->OnPageShown();
    // A page would keep the focus itself, where nothing shows it.
    if (focus_page) {
        // The first tab stop of the new page takes the keyboard, or the page itself when it has
        // none.
        const std::vector<wxWindow*> stops = TabStops(page);
        (stops.empty() ? static_cast<wxWindow*>(page) : stops.front())->SetFocus();
    }
}

// Clicks beside the tabs are dropped. SetFocus comes first so that a click on the tab that is
// already current, for which SwitchTo does nothing, still gives the tabs the keyboard.
void CTavrelTabCtrl::OnLeftDown(wxMouseEvent& event) {
    const int index = HitTest(event.GetPosition());
    if (index < 0)
        return;
    SetFocus();
    SwitchTo(index, true);
}

// With no tabs every key is skipped, so the dialog's own keyboard handling still sees it. Home and
// End jump to the first and last tab. Other keys are skipped, which leaves them to the dialog.
void CTavrelTabCtrl::OnKeyDown(wxKeyEvent& event) {
    const int count = GetItemCount();
    if (count == 0) {
        event.Skip();
        return;
    }
    switch (event.GetKeyCode()) {
    case WXK_LEFT:
    case WXK_UP:
        // The tabs keep the keyboard for further arrows.
        if (m_current > 0)
            SwitchTo(m_current - 1, false);
        return;
    case WXK_RIGHT:
    case WXK_DOWN:
        if (m_current + 1 < count)
            SwitchTo(m_current + 1, false);
        return;
    case WXK_HOME:
        SwitchTo(0, false);
        return;
    case WXK_END:
        SwitchTo(count - 1, false);
        return;
    default:
        event.Skip();
    }
}

// Only a repaint: the pages are not placed again here.
void CTavrelTabCtrl::OnSize(wxSizeEvent& event) {
    Refresh();
    event.Skip();
}

void CTavrelTabCtrl::OnFocus(wxFocusEvent& event) {
    Refresh();
    event.Skip();
}

// The frame starts where the tab row ends. The current tab is filled like the frame and drawn one
// pixel taller, so it covers the frame's top edge and joins the page area. The other tabs take the
// window colour. A dotted rectangle 3 pixels inside the current tab marks keyboard focus.
void CTavrelTabCtrl::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    const wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    const wxColour page = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    const wxColour edge = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    dc.SetFont(GetFont());
    // Without tabs the frame begins where the tab row would.
    int frame_top = tab_row_top + current_tab_lift;
    if (!m_tabs.empty())
        frame_top = m_tabs.front().rect.GetBottom() + 1;
    dc.SetPen(wxPen(edge));
    dc.SetBrush(wxBrush(face));
    dc.DrawRectangle(0, frame_top, client.x, client.y - frame_top);
    for (int i = 0; i < GetItemCount(); ++i) {
        wxRect area = m_tabs[i].rect;
        const bool current = i == m_current;
        if (current)
            area.Inflate(0, current_tab_lift);
        dc.SetPen(wxPen(edge));
        dc.SetBrush(wxBrush(current ? face : page));
        dc.DrawRectangle(area.x, area.y, area.width, area.height + (current ? 1 : 0));
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
        const wxSize text = dc.GetTextExtent(m_tabs[i].text);
        dc.DrawText(m_tabs[i].text, area.x + (area.width - text.x) / 2, area.y + (area.height - text.y) / 2);
        if (current && ShowsFocus(this)) {
            dc.SetPen(wxPen(edge, 1, wxPENSTYLE_DOT));
            dc.SetBrush(*wxTRANSPARENT_BRUSH);
            dc.DrawRectangle(area.Deflate(3));
        }
    }
}
