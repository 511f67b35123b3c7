// The printers list: rows, selection, hit tests and the painting of the sharing mark, the name with
// its location, and the padlock.
#include "ui/CPrinterList.h"

#include "ui/keyboard_focus.h"

#include <wx/control.h>
#include <wx/dcbuffer.h>

#include <algorithm>

// Background of the selected row's cells, and the text background behind its white name and
// location.
const wxColour CPrinterList::selected_fill(54, 116, 223);
const wxColour CPrinterList::location_text(72, 72, 72);

// Creates the window at once, so a list built this way needs no separate Create call.
CPrinterList::CPrinterList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size) {
    Create(parent, id, position, size);
}

// DeleteAllItems refreshes only while a native window exists, so this also works for a list that
// was default-constructed and never created.
CPrinterList::~CPrinterList() {
    DeleteAllItems();
}

bool CPrinterList::Create(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size) {
    // The paint handler fills the whole client area itself, so the toolkit erases nothing; the
    // style has to be set before the native window is created for buffered painting.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxWindow::Create(parent, id, position, size,
                          wxBORDER_THEME | wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE))
        return false;
    // A picture that fails to load is skipped when painting, because DrawSubItem checks IsLoaded
    // first.
    m_shared_all.Load(shared_all_picture);
    m_shared_some.Load(shared_some_picture);
    m_shared_none.Load(shared_none_picture);
    m_secure.Load(secure_picture);
    SetColumnWidths();
    Bind(wxEVT_PAINT, &CPrinterList::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CPrinterList::OnLeftDown, this);
    Bind(wxEVT_LEFT_DCLICK, &CPrinterList::OnLeftDouble, this);
    Bind(wxEVT_MOUSEWHEEL, &CPrinterList::OnWheel, this);
    Bind(wxEVT_KEY_DOWN, &CPrinterList::OnKeyDown, this);
    Bind(wxEVT_SIZE, &CPrinterList::OnSize, this);
    // The focus mark comes and goes with the keyboard.
    Bind(wxEVT_SET_FOCUS, &CPrinterList::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CPrinterList::OnFocus, this);
    SetName("printers");
    return true;
}

// An index that is negative or past the end appends the row. A selection at or after the insertion
// point moves down with its printer: with row 2 selected, inserting at 2 makes the selection 3.
// The view does not scroll.
int CPrinterList::InsertItem(int index, const rivlet::smart_ref<tavrel::printer>& shown) {
    if (index < 0 || index > GetItemCount())
        index = GetItemCount();
    m_rows.insert(m_rows.begin() + index, shown);
    if (m_selected >= index)
        ++m_selected;
    Refresh();
    return index;
}

// Deleting the selected row leaves no selection. The top row is then clamped so the last page
// stays full: with 10 rows, 5 visible and the top at 5, deleting one leaves 9 rows and a top of
// min(5, 9 − 5) = 4.
bool CPrinterList::DeleteItem(int index) {
    if (index < 0 || index >= GetItemCount())
        return false;
    m_rows.erase(m_rows.begin() + index);
    if (m_selected == index)
        m_selected = -1;
    else if (m_selected > index)
        --m_selected;
    m_top_row = std::max(0, std::min(m_top_row, GetItemCount() - VisibleRows()));
    Refresh();
    return true;
}

void CPrinterList::DeleteAllItems() {
    m_rows.clear();
    m_selected = -1;
    m_top_row = 0;
    if (GetHandle() != nullptr)
        Refresh();
}

// Returns null for any out-of-range index, including -1, so callers can pass GetSelectedItem
// directly and test the result.
rivlet::smart_ref<tavrel::printer> CPrinterList::GetItemData(int index) const {
    if (index < 0 || index >= GetItemCount())
        return nullptr;
    return m_rows[index];
}

void CPrinterList::SetItemData(int index, const rivlet::smart_ref<tavrel::printer>& shown) {
    if (index < 0 || index >= GetItemCount())
        return;
    m_rows[index] = shown;
    // Repaints only that row's rectangle, not the whole list.
    RefreshRect(GetItemRect(index));
}

// Null rows are skipped, and the first matching row wins.
int CPrinterList::FindOid(std::int64_t oid) const {
    for (int i = 0; i < GetItemCount(); ++i)
        if (m_rows[i] && m_rows[i]->oid == oid)
            return i;
    return -1;
}

void CPrinterList::SortByDisplayName() {
    // The selected reference is saved so it can be found again after sorting. The comparison
    // dereferences both rows, so every row must be non-null here.
    const rivlet::smart_ref<tavrel::printer> selected = GetItemData(m_selected);
    // std::string compares as unsigned bytes: the UTF-8 byte order, case-sensitive.
    std::stable_sort(
        m_rows.begin(), m_rows.end(),
        [](const rivlet::smart_ref<tavrel::printer>& a, const rivlet::smart_ref<tavrel::printer>& b) {
            return a->display_name < b->display_name;
        });
    // With no selection, m_selected stays -1.
    if (selected)
        m_selected = static_cast<int>(std::find(m_rows.begin(), m_rows.end(), selected) - m_rows.begin());
    Refresh();
}

// -1 clears the selection, and any other out-of-range index is ignored. Scrolling and repainting
// happen every time, but the handler runs only when the index actually changes.
void CPrinterList::SelectItem(int index) {
    if (index < -1 || index >= GetItemCount())
        return;
    const bool changed = index != m_selected;
    m_selected = index;
    ScrollToShow(index);
    Refresh();
    if (changed && on_selection_changed)
        on_selection_changed();
}

void CPrinterList::SetColumnWidths() {
    // For example, a client width of 300 gives a middle column of 300 − 24 − 24 = 252. Any width
    // below 48 gives 0.
    m_middle_width = std::max(0, GetClientSize().x - mark_column_width - secure_column_width);
}

int CPrinterList::GetColumnWidth(int column) const {
    switch (column) {
    case 0:
        return mark_column_width;
    case 1:
        return m_middle_width;
    case 2:
        return secure_column_width;
    default:
        return 0;
    }
}

int CPrinterList::VisibleRows() const {
    // Only whole rows count, with a minimum of one: a 130-pixel client area shows 3.
    return std::max(1, GetClientSize().y / row_height);
}

// Scrolls by the smallest amount. With 5 visible rows and the top at 0, index 7 sets the top to 3,
// so rows 3 to 7 show. Negative indexes leave the view unchanged.
void CPrinterList::ScrollToShow(int index) {
    if (index < 0)
        return;
    if (index < m_top_row)
        m_top_row = index;
    else if (index >= m_top_row + VisibleRows())
        m_top_row = index - VisibleRows() + 1;
}

int CPrinterList::HitTest(const wxPoint& point) const {
    if (point.x < 0 || point.y < 0 || point.x >= GetClientSize().x)
        return -1;
    // Rows are counted from the scrolled top: with the top at 2, y = 85 gives 2 + 85 / 40 = 4.
    const int index = m_top_row + point.y / row_height;
    return index < GetItemCount() ? index : -1;
}

wxRect CPrinterList::GetItemRect(int index) const {
    if (index < 0 || index >= GetItemCount())
        return wxRect();
    // y is measured from the top visible row, so rows above it get a negative y.
    return wxRect(0, (index - m_top_row) * row_height,
                  mark_column_width + m_middle_width + secure_column_width, row_height);
}

wxRect CPrinterList::GetSubItemRect(int index, int column) const {
    const wxRect row = GetItemRect(index);
    if (row.IsEmpty() || column < 0 || column > 2)
        return wxRect();
    // A cell's left edge is the sum of the widths of the columns before it; the padlock cell
    // starts at 24 + the middle width.
    int left = 0;
    for (int i = 0; i < column; ++i)
        left += GetColumnWidth(i);
    return wxRect(left, row.y, GetColumnWidth(column), row_height);
}

// Walks every namespace of the in-memory table. namespace_count may be null when only the
// selecting count is needed.
int CPrinterList::CountSelecting(const tavrel::printer& shown, int* namespace_count) {
    int selecting = 0;
    int total = 0;
    for (tavrel::nomspace::cursor each = tavrel::nomspace::all(); each.get(); each.next()) {
        ++total;
        if (each.get()->is_selected(shown))
            ++selecting;
    }
    if (namespace_count != nullptr)
        *namespace_count = total;
    return selecting;
}

void CPrinterList::OnLeftDown(wxMouseEvent& event) {
    // Takes the focus first. on_click receives every click, even one that misses all rows, so the
    // page can test the sharing mark area on its own.
    SetFocus();
    const int index = HitTest(event.GetPosition());
    if (index >= 0)
        SelectItem(index);
    if (on_click)
        on_click(event.GetPosition());
}

void CPrinterList::OnLeftDouble(wxMouseEvent& event) {
    const int index = HitTest(event.GetPosition());
    if (index >= 0)
        SelectItem(index);
    if (on_double_click)
        on_double_click();
}

// The rotation divided by the delta gives the number of notches, and turning the wheel up moves
// the top up: 240 / 120 scrolls up two rows. max(1, …) keeps a zero delta from dividing by zero.
// The clamp stops at a full last page: with 10 rows and 4 visible, the top is at most 6.
void CPrinterList::OnWheel(wxMouseEvent& event) {
    const int most = std::max(0, GetItemCount() - VisibleRows());
    m_top_row =
        std::clamp(m_top_row - event.GetWheelRotation() / std::max(1, event.GetWheelDelta()), 0, most);
    Refresh();
}

void CPrinterList::OnKeyDown(wxKeyEvent& event) {
    switch (event.GetKeyCode()) {
    case WXK_UP:
        // With no selection, Up does nothing, while Down selects row 0 because -1 + 1 < count.
        if (m_selected > 0)
            SelectItem(m_selected - 1);
        return;
    case WXK_DOWN:
        if (m_selected + 1 < GetItemCount())
            SelectItem(m_selected + 1);
        return;
    case WXK_HOME:
        if (GetItemCount() > 0)
            SelectItem(0);
        return;
    case WXK_END:
        if (GetItemCount() > 0)
            SelectItem(GetItemCount() - 1);
        return;
    // The list has nothing to move across; left unhandled, the toolkit took the keyboard elsewhere.
    case WXK_LEFT:
    case WXK_RIGHT:
        return;
    // Enter behaves like a double click, so the page opens the selected printer.
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
        if (on_double_click)
            on_double_click();
        return;
    default:
        // All other keys pass on to the toolkit and its parents.
        event.Skip();
    }
}

void CPrinterList::OnFocus(wxFocusEvent& event) {
    // Repaints so the focus mark is drawn or erased, then lets the toolkit's own focus handling
    // run.
    Refresh();
    event.Skip();
}

void CPrinterList::OnSize(wxSizeEvent& event) {
    // Column widths follow the client width.
    SetColumnWidths();
    Refresh();
    event.Skip();
}

void CPrinterList::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    // Paints one row past the whole visible ones, so a partly shown bottom row appears. With a
    // height of 130 and the top at 0, rows 0 to 3 are drawn, and row 3 is cut off.
    const int last = std::min(GetItemCount(), m_top_row + VisibleRows() + 1);
    for (int index = m_top_row; index < last; ++index)
        for (int column = 0; column < 3; ++column)
            DrawSubItem(dc, index, column, GetSubItemRect(index, column));
    if (!ShowsFocus(this))
        return;
    // The focus mark: dotted, inside the selected row (white on its fill), or round an empty list.
    const bool on_row = m_selected >= 0;
    dc.SetPen(wxPen(on_row ? *wxWHITE : *wxBLACK, 1, wxPENSTYLE_DOT));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // Deflated by focus_inset so the dotted line sits 2 pixels inside the row or the client area.
    dc.DrawRectangle((on_row ? GetItemRect(m_selected) : wxRect(GetClientSize())).Deflate(focus_inset));
}

void CPrinterList::DrawSubItem(wxDC& dc, int index, int column, const wxRect& bounds) {
    const tavrel::printer& shown = *m_rows[index];
    const bool selected = index == m_selected;
    dc.SetPen(*wxTRANSPARENT_PEN);
    // Each cell first fills its own background, which keeps the selected row's fill continuous
    // across all three columns.
    dc.SetBrush(selected ? wxBrush(selected_fill) : *wxWHITE_BRUSH);
    dc.DrawRectangle(bounds);
    if (column == 0) {
        int total = 0;
        // With 3 namespaces, 3 selecting draws the all mark, 1 or 2 draw the some mark, and 0
        // draws the none mark.
        const int selecting = CountSelecting(shown, &total);
        // No namespace at all counts as shared everywhere.
        const CGdiPlusBitmapResource& mark = selecting == total ? m_shared_all
                                             : selecting >= 1   ? m_shared_some
                                                                : m_shared_none;
        if (mark.IsLoaded())
            dc.DrawBitmap(mark.GetBitmap(), bounds.x + (bounds.width - mark_size) / 2,
                          bounds.y + (bounds.height - mark_size) / 2, true);
        return;
    }
    if (column == 2) {
        if (shown.secure && m_secure.IsLoaded())
            dc.DrawBitmap(m_secure.GetBitmap(), bounds.x + (bounds.width - mark_size) / 2,
                          bounds.y + (bounds.height - mark_size) / 2 - 1, true);
        return;
    }
    wxFont font = GetFont();
    font.SetPixelSize(wxSize(0, name_font_height));
    dc.SetFont(font);
    dc.SetTextForeground(selected ? *wxWHITE : *wxBLACK);
    dc.SetTextBackground(selected ? selected_fill : *wxWHITE);
    // Width left for the text after the left offset. Ellipsize shortens longer text with an
    // ellipsis at its end.
    const int width = std::max(0, bounds.width - name_left);
    // A name with no location sits lower, at 12, to be roughly centred. Otherwise the name starts
    // at 5 and the location at 5 + 18 = 23.
    const int top = bounds.y + (shown.location.empty() ? name_top_alone : name_top);
    // Clipping keeps long glyphs inside the middle cell and out of the padlock column.
    dc.SetClippingRegion(bounds);
    dc.DrawText(wxControl::Ellipsize(wxString::FromUTF8(shown.display_name), dc, wxELLIPSIZE_END, width),
                bounds.x + name_left, top);
    if (!shown.location.empty()) {
        font.SetPixelSize(wxSize(0, location_font_height));
        dc.SetFont(font);
        dc.SetTextForeground(selected ? *wxWHITE : location_text);
        dc.DrawText(wxControl::Ellipsize(wxString::FromUTF8(shown.location), dc, wxELLIPSIZE_END, width),
                    bounds.x + name_left, top + location_drop);
    }
    dc.DestroyClippingRegion();
}
