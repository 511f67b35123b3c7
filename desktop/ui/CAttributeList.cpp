// The papers list: header and rows painted here, each cell filled with white and then drawn at the
// offsets its column gives; the header's dividers cannot be dragged.
#include "ui/CAttributeList.h"

#include <wx/control.h>
#include <wx/dcbuffer.h>
#include <wx/renderer.h>
#include <wx/settings.h>

CAttributeList::CAttributeList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size) {
    Create(parent, id, position, size);
}

bool CAttributeList::Create(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size) {
    // The buffered paint DC used in OnPaint needs this style, set before the window is created.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxWindow::Create(parent, id, position, size, wxBORDER_SUNKEN | wxFULL_REPAINT_ON_RESIZE))
        return false;
    m_loaded.Load(loaded_picture);
    m_not_loaded.Load(not_loaded_picture);
    m_paper.Load(paper_picture);
    // Picture and name columns; the name's 0 is replaced by UpdateWidths, and SetCheckMode puts
    // the check column in front.
    m_widths = {picture_column_width, 0};
    UpdateWidths();
    Bind(wxEVT_PAINT, &CAttributeList::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CAttributeList::OnMouse, this);
    Bind(wxEVT_SIZE, &CAttributeList::OnSize, this);
    Bind(wxEVT_MOUSEWHEEL, &CAttributeList::OnWheel, this);
    return true;
}

CAttributeList::~CAttributeList() {
    // The rows are raw pointers that this list owns, so they are deleted here.
    DeleteAllItems();
}

void CAttributeList::SetCheckMode() {
    // A second call would insert yet another check column, so it is ignored.
    if (m_check_mode)
        return;
    m_check_mode = true;
    m_widths.insert(m_widths.begin(), check_column_width);
    UpdateWidths();
    Refresh();
}

void CAttributeList::UpdateWidths() {
    // The name column takes the rest of the width.
    int fixed = 0;
    // Every column but the last is fixed: in check mode with a client 300 pixels wide, 24 + 30 =
    // 54 leaves 246 for the name; a client narrower than 54 gives 0.
    for (std::size_t i = 0; i + 1 < m_widths.size(); ++i)
        fixed += m_widths[i];
    m_widths.back() = std::max(0, GetClientSize().x - fixed);
}

int CAttributeList::InsertItem(int index, const rivlet::smart_ref<tavrel::printer::media>& media,
                               bool loaded) {
    // An index out of range, such as -1, appends the row.
    if (index < 0 || index > GetItemCount())
        index = GetItemCount();
    // The row record is allocated here and freed only by DeleteAllItems.
    m_rows.insert(m_rows.begin() + index, new row_record{media, loaded});
    Refresh();
    return index;
}

void CAttributeList::DeleteAllItems() {
    for (row_record* row : m_rows)
        delete row;
    m_rows.clear();
    // The scroll goes back to the top so that m_top_row never points past the now empty list.
    m_top_row = 0;
    Refresh();
}

const CAttributeList::row_record* CAttributeList::GetItemData(int index) const {
    if (index < 0 || index >= GetItemCount())
        return nullptr;
    return m_rows[index];
}

bool CAttributeList::GetCheck(int index) const {
    const row_record* row = GetItemData(index);
    // An index out of range reads as not loaded.
    return row != nullptr && row->loaded;
}

void CAttributeList::SetCheck(int index, bool loaded) {
    if (index < 0 || index >= GetItemCount())
        return;
    m_rows[index]->loaded = loaded;
    Refresh();
}

int CAttributeList::GetColumnWidth(int column) const {
    if (column < 0 || column >= GetColumnCount())
        return 0;
    return m_widths[column];
}

int CAttributeList::GetHeaderHeight() const {
    return GetCharHeight() + 8;
}

wxRect CAttributeList::GetSubItemRect(int index, int column) const {
    // Rows scrolled above the top get an empty rectangle; rows below the visible area still get
    // one past the client's bottom.
    if (index < m_top_row || index >= GetItemCount() || column < 0 || column >= GetColumnCount())
        return wxRect();
    int x = 0;
    for (int i = 0; i < column; ++i)
        x += m_widths[i];
    // In check mode, row 5 with top row 2 in column 2 gives x = 54 and y = header height + 84.
    return wxRect(x, GetHeaderHeight() + (index - m_top_row) * row_height, m_widths[column], row_height);
}

bool CAttributeList::OnHeaderBeginTrack(int) {
    return true;
}

void CAttributeList::OnMouse(wxMouseEvent& event) {
    SetFocus();
    const wxPoint at = event.GetPosition();
    // Presses below the header go on to other handlers; presses in the header are consumed.
    if (at.y >= GetHeaderHeight()) {
        event.Skip();
        return;
    }
    // A press on a divider starts no drag: the list refuses every track.
    int x = 0;
    for (int column = 0; column < GetColumnCount(); ++column) {
        x += m_widths[column];
        // A press within 3 pixels of a column's right edge counts as a divider and is swallowed,
        // so no drag starts.
        if (std::abs(at.x - x) <= 3 && OnHeaderBeginTrack(column))
            return;
    }
}

void CAttributeList::OnSize(wxSizeEvent& event) {
    UpdateWidths();
    Refresh();
    event.Skip();
}

void CAttributeList::OnWheel(wxMouseEvent& event) {
    // With a client 200 pixels high and a 24-pixel header, (200 - 24) / 28 = 6 rows fit; 10 rows
    // then allow a top row of at most 4.
    const int visible = std::max(1, (GetClientSize().y - GetHeaderHeight()) / row_height);
    const int last_top = std::max(0, GetItemCount() - visible);
    m_top_row =
        std::clamp(m_top_row - event.GetWheelRotation() / std::max(1, event.GetWheelDelta()), 0, last_top);
    Refresh();
}

void CAttributeList::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    // The header: empty titles over the fixed columns.
    int x = 0;
    for (int column = 0; column < GetColumnCount(); ++column) {
        wxRendererNative::Get().DrawHeaderButton(this, dc, wxRect(x, 0, m_widths[column], GetHeaderHeight()));
        x += m_widths[column];
    }
    dc.SetFont(GetFont());
    for (int index = m_top_row; index < GetItemCount(); ++index) {
        // A row is drawn while its top lies within the client, so a partly visible last row is
        // still drawn.
        if ((index - m_top_row) * row_height + GetHeaderHeight() > client.y)
            break;
        for (int column = 0; column < GetColumnCount(); ++column)
            DrawSubItem(dc, index, column, GetSubItemRect(index, column));
    }
}

void CAttributeList::DrawSubItem(wxDC& dc, int index, int column, const wxRect& bounds) {
    const row_record& row = *m_rows[index];
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(*wxWHITE_BRUSH);
    // Each cell is filled white before its content is drawn.
    dc.DrawRectangle(bounds);
    // Without the check column the picture and the name come first.
    const int role = m_check_mode ? column : column + 1;
    if (role == 0) {
        const CGdiPlusBitmapResource& mark = row.loaded ? m_loaded : m_not_loaded;
        if (mark.IsLoaded())
            dc.DrawBitmap(mark.GetBitmap(), bounds.x + (bounds.width - mark_size) / 2,
                          bounds.y + (bounds.height - mark_size) / 2 + 2, true);
        return;
    }
    if (role == 1) {
        if (m_paper.IsLoaded())
            dc.DrawBitmap(m_paper.GetBitmap(), bounds.x, bounds.y + 2, true);
        return;
    }
    // A row without a medium shows an empty name.
    const wxString name = row.media ? wxString::FromUTF8(row.media->display_name) : wxString();
    const wxRect cell(bounds.x + name_left, bounds.y + name_top, std::max(0, bounds.width - name_left),
                      name_cell_height);
    dc.SetTextForeground(*wxBLACK);
    dc.SetTextBackground(*wxWHITE);
    dc.SetClippingRegion(cell);
    // The name is cut with an ellipsis to the cell's width, and the clip keeps it within the
    // 14-pixel height.
    dc.DrawText(wxControl::Ellipsize(name, dc, wxELLIPSIZE_END, cell.width), cell.x, cell.y);
    dc.DestroyClippingRegion();
}
