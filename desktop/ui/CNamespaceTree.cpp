// The namespace tree's rows, hit tests and painting: each namespace row with its arrow, icon, title and
// kind, each printer row with its check box, name and location.
#include "ui/CNamespaceTree.h"

#include "ui/keyboard_focus.h"

#include "Rivlet/RVURI.h"

#include <wx/control.h>
#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include <algorithm>

using rivlet::smart_ref;

namespace {

// Orders rows by text, ignoring case. It is used with stable_sort, so rows of equal text keep
// their order.
bool by_text(const std::unique_ptr<CNamespaceTree::item>& a, const std::unique_ptr<CNamespaceTree::item>& b) {
    return a->text.CmpNoCase(b->text) < 0;
}

// Returns a copy of base with its height set in pixels and its width left to the font, so the row
// layout's fixed pixel offsets hold whatever the system font size is.
wxFont pixel_font(const wxFont& base, int height) {
    wxFont font = base;
    font.SetPixelSize(wxSize(0, height));
    return font;
}

// Text is shortened with a trailing ellipsis to the area's width and clipped to the area, so it
// never spills into the next column or row.
void draw_text(wxDC& dc, const wxString& text, const wxRect& area) {
    dc.SetClippingRegion(area);
    dc.DrawText(wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, area.width), area.x, area.y);
    dc.DestroyClippingRegion();
}

} // namespace

CNamespaceTree::CNamespaceTree(wxWindow* parent, const wxPoint& position, const wxSize& size)
    : wxScrolledCanvas(parent, tree_id, position, size, wxVSCROLL | wxWANTS_CHARS) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Scrolling goes a whole row at a time vertically and not at all horizontally, so scroll units
    // are row indices, which ShowRow relies on.
    SetScrollRate(0, item_height);
    // Arrows, namespace icons and check boxes come from PNG resources. A picture that fails to
    // load is simply not drawn.
    m_expanded.Load(204);
    m_expanded_highlighted.Load(206);
    m_collapsed.Load(205);
    m_collapsed_highlighted.Load(207);
    m_bonjour.Load(182);
    m_other.Load(191);
    m_checked.Load(176);
    m_unchecked.Load(177);
    Bind(wxEVT_PAINT, &CNamespaceTree::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CNamespaceTree::OnLeftDown, this);
    Bind(wxEVT_LEFT_DCLICK, &CNamespaceTree::OnLeftDouble, this);
    Bind(wxEVT_KEY_DOWN, &CNamespaceTree::OnKeyDown, this);
    Bind(wxEVT_SET_FOCUS, &CNamespaceTree::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CNamespaceTree::OnFocus, this);
    SetName("namespaces");
}

CNamespaceTree::item* CNamespaceTree::AppendNamespace(const wxString& text,
                                                      const smart_ref<tavrel::nomspace>& space) {
    m_roots.push_back(std::make_unique<item>());
    item* row = m_roots.back().get();
    row->text = text;
    row->space = space;
    // Each append recomputes the scrollable height and repaints. Rows stay in append order until
    // SortChildren is called.
    UpdateVirtualSize();
    return row;
}

CNamespaceTree::item* CNamespaceTree::AppendPrinter(item* parent, const wxString& text,
                                                    const smart_ref<tavrel::service>& printer) {
    parent->children.push_back(std::make_unique<item>());
    item* row = parent->children.back().get();
    // The parent link marks a row as a printer row for selection, keys and focus drawing.
    row->parent = parent;
    row->text = text;
    row->printer = printer;
    UpdateVirtualSize();
    return row;
}

void CNamespaceTree::DeleteItem(item* row) {
    auto& siblings = row->parent != nullptr ? row->parent->children : m_roots;
    // The selection is dropped when it is the row itself or one of its printers, because erasing
    // the row frees its children too. The callback runs only after the erase, so it sees the tree
    // without the row.
    const bool held = m_selected == row || (m_selected != nullptr && m_selected->parent == row);
    if (held)
        m_selected = nullptr;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [row](const std::unique_ptr<item>& one) { return one.get() == row; }),
                   siblings.end());
    UpdateVirtualSize();
    if (held && on_selection_changed)
        on_selection_changed();
}

void CNamespaceTree::SortChildren(item* row) {
    // A null row sorts the namespaces. A namespace row sorts its printers.
    auto& children = row != nullptr ? row->children : m_roots;
    std::stable_sort(children.begin(), children.end(), by_text);
    Refresh();
}

void CNamespaceTree::Toggle(item* row) {
    row->expanded = !row->expanded;
    // Collapsing a namespace whose printer is selected moves the selection to the namespace, so
    // the selection never stays on a hidden row.
    if (!row->expanded && m_selected != nullptr && m_selected->parent == row)
        SelectItem(row);
    UpdateVirtualSize();
}

void CNamespaceTree::SelectItem(item* row) {
    // Selecting the row already selected neither repaints nor calls on_selection_changed.
    if (m_selected == row)
        return;
    m_selected = row;
    Refresh();
    if (on_selection_changed)
        on_selection_changed();
}

// Returns rows in display order: each namespace, then its printers when it is expanded. With A
// expanded over printers A1 and A2, and B collapsed, the result is A, A1, A2, B at indices 0 to 3.
std::vector<CNamespaceTree::item*> CNamespaceTree::VisibleItems() const {
    std::vector<item*> rows;
    for (const auto& root : m_roots) {
        rows.push_back(root.get());
        if (root->expanded)
            for (const auto& child : root->children)
                rows.push_back(child.get());
    }
    return rows;
}

wxRect CNamespaceTree::GetItemRect(const item* row) const {
    const std::vector<item*> rows = VisibleItems();
    const auto found = std::find(rows.begin(), rows.end(), row);
    if (found == rows.end())
        return wxRect();
    // The row's index times item_height is its place in the virtual area, converted to window
    // coordinates. A row that is collapsed away or gone gets an empty rect.
    const wxPoint top =
        CalcScrolledPosition(wxPoint(0, static_cast<int>(found - rows.begin()) * item_height));
    return wxRect(0, top.y, GetClientSize().x, item_height);
}

CNamespaceTree::item* CNamespaceTree::HitTest(const wxPoint& point) const {
    const wxPoint at = CalcUnscrolledPosition(point);
    if (at.y < 0 || point.x < 0 || point.x >= GetClientSize().x)
        return nullptr;
    const std::vector<item*> rows = VisibleItems();
    // Dividing the unscrolled y by item_height gives the row index. A point below the last row
    // yields null, and x is checked against the client width because there is no horizontal
    // scroll.
    const std::size_t index = static_cast<std::size_t>(at.y / item_height);
    return index < rows.size() ? rows[index] : nullptr;
}

smart_ref<tavrel::nomspace> CNamespaceTree::SelectedNamespace() const {
    if (m_selected == nullptr)
        return nullptr;
    // A selected printer answers with its namespace, so either kind of row yields a namespace.
    return m_selected->parent != nullptr ? m_selected->parent->space : m_selected->space;
}

CNamespaceTree::item* CNamespaceTree::FindNamespaceItem(std::int64_t oid) const {
    // Only rows holding a namespace can match, and the first row with the oid wins.
    for (const auto& root : m_roots)
        if (root->space && root->space->oid == oid)
            return root.get();
    return nullptr;
}

std::vector<CNamespaceTree::item*> CNamespaceTree::NamespaceItems() const {
    std::vector<item*> rows;
    // Roots without a namespace are left out.
    for (const auto& root : m_roots)
        if (root->space)
            rows.push_back(root.get());
    return rows;
}

// One printer oid can appear under several namespaces, so every matching row is returned.
std::vector<CNamespaceTree::item*> CNamespaceTree::ServiceItems(std::int64_t oid) const {
    std::vector<item*> rows;
    for (const auto& root : m_roots)
        for (const auto& child : root->children)
            if (child->printer && child->printer->oid == oid)
                rows.push_back(child.get());
    return rows;
}

void CNamespaceTree::UpdateVirtualSize() {
    // The width follows the client, so nothing scrolls sideways. The height is the visible row
    // count times item_height.
    SetVirtualSize(GetClientSize().x, static_cast<int>(VisibleItems().size()) * item_height);
    Refresh();
}

bool CNamespaceTree::IsHighlighted(const item* row) const {
    // The selection shows always, so a selected row is highlighted with or without the focus.
    return m_selected != nullptr && (m_selected == row || m_selected->parent == row);
}

void CNamespaceTree::OnLeftDown(wxMouseEvent& event) {
    // The tree takes the focus first. A click on empty space keeps the old selection but still
    // reaches on_click with the window point.
    SetFocus();
    const wxPoint point = event.GetPosition();
    if (item* row = HitTest(point))
        SelectItem(row);
    if (on_click)
        on_click(point);
}

void CNamespaceTree::OnLeftDouble(wxMouseEvent& event) {
    // A double click never expands or collapses; the page decides what it does.
    if (item* row = HitTest(event.GetPosition()))
        SelectItem(row);
    if (on_double_click)
        on_double_click();
}

void CNamespaceTree::OnKeyDown(wxKeyEvent& event) {
    if (event.HasAnyModifiers()) {
        event.Skip();
        return;
    }
    switch (event.GetKeyCode()) {
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
        // Enter does what a double click does.
        if (on_double_click)
            on_double_click();
        return;
    case WXK_SPACE:
        // Space reports only printer rows to on_check. The tree does not tick the box itself,
        // because paint reads the tick from the namespace.
        if (m_selected != nullptr && m_selected->parent != nullptr && on_check)
            on_check(m_selected);
        return;
    default:
        break;
    }
    const std::vector<item*> rows = VisibleItems();
    if (rows.empty()) {
        event.Skip();
        return;
    }
    const auto at = std::find(rows.begin(), rows.end(), m_selected);
    // With no visible selection, index is -1, so Up picks row 0 (clamped) and Down also picks row
    // 0 (-1 + 1).
    const std::ptrdiff_t index = at == rows.end() ? -1 : at - rows.begin();
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(rows.size()) - 1;
    item* target = nullptr;
    switch (event.GetKeyCode()) {
    case WXK_UP:
        target = rows[static_cast<std::size_t>(std::max<std::ptrdiff_t>(index - 1, 0))];
        break;
    case WXK_DOWN:
        target = rows[static_cast<std::size_t>(std::min(index + 1, last))];
        break;
    case WXK_HOME:
        target = rows.front();
        break;
    case WXK_END:
        target = rows.back();
        break;
    // Left moves from a printer to its namespace, or collapses an expanded namespace. Right
    // expands a collapsed namespace that has printers, or moves into the first printer of an
    // expanded one.
    case WXK_LEFT:
        if (m_selected == nullptr)
            target = rows.front();
        else if (m_selected->parent != nullptr)
            target = m_selected->parent;
        else if (m_selected->expanded)
            Toggle(m_selected);
        break;
    case WXK_RIGHT:
        if (m_selected == nullptr)
            target = rows.front();
        else if (m_selected->parent == nullptr && !m_selected->expanded && !m_selected->children.empty())
            Toggle(m_selected);
        else if (m_selected->parent == nullptr && m_selected->expanded && !m_selected->children.empty())
            target = m_selected->children.front().get();
        break;
    default:
        event.Skip();
        return;
    }
    if (target != nullptr) {
        SelectItem(target);
        ShowRow(target);
    }
    // The tree repaints even when only Toggle ran and no row was selected.
    Refresh();
}

void CNamespaceTree::OnFocus(wxFocusEvent& event) {
    Refresh();
    event.Skip();
}

void CNamespaceTree::ShowRow(const item* row) {
    const std::vector<item*> rows = VisibleItems();
    const auto found = std::find(rows.begin(), rows.end(), row);
    if (found == rows.end())
        return;
    const int index = static_cast<int>(found - rows.begin());
    int first = 0;
    GetViewStart(nullptr, &first);
    // This is how many whole rows fit, at least 1. With the view starting at row 4 and 5 rows
    // shown, row 2 scrolls to the top, and row 11 scrolls to be the last row shown (view start 7).
    const int shown = std::max(1, GetClientSize().y / item_height);
    if (index < first)
        Scroll(-1, index);
    else if (index >= first + shown)
        Scroll(-1, index - shown + 1);
}

void CNamespaceTree::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize client = GetClientSize();
    dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)));
    dc.Clear();
    const wxColour text_colour = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    const wxFont title_font = pixel_font(GetFont(), 14);
    const wxFont line_font = pixel_font(GetFont(), 13);
    const wxColour highlight(highlight_rgb);
    for (const item* row : VisibleItems()) {
        const wxRect place = GetItemRect(row);
        // Rows wholly above or below the client area are skipped.
        if (place.GetBottom() < 0 || place.y >= client.y)
            continue;
        const int left = place.x;
        const int top = place.y;
        if (row->printer) {
            const item* parent = row->parent;
            // A printer's box is ticked when its oid is in its namespace's selected_services. The
            // row's checked flag is set from that on every paint.
            const bool chosen = parent != nullptr && parent->space &&
                                parent->space->selected_services.count(row->printer->oid) > 0;
            const_cast<item*>(row)->checked = chosen;
            const CGdiPlusBitmap& box = chosen ? m_checked : m_unchecked;
            if (box.IsLoaded())
                dc.DrawBitmap(box.GetBitmap(), left + 35, top + 13, true);
            dc.SetTextForeground(text_colour);
            const auto* known = dynamic_cast<const tavrel::printer*>(row->printer.get());
            // Only a tavrel::printer has a location. Other services show the name alone, moved
            // down 8 pixels.
            const wxString location = known != nullptr ? wxString::FromUTF8(known->location) : wxString();
            dc.SetFont(title_font);
            draw_text(dc, row->text,
                      wxRect(left + 60, top + 5 + (location.empty() ? 8 : 0), client.x - 120, 16));
            if (!location.empty()) {
                dc.SetFont(line_font);
                draw_text(dc, location, wxRect(left + 60, top + 23, client.x - 120, 15));
            }
            continue;
        }
        // Printer rows are never filled. A namespace row is highlighted when it or one of its
        // printers is selected.
        const bool highlighted = IsHighlighted(row);
        if (highlighted) {
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.SetBrush(wxBrush(highlight));
            dc.DrawRectangle(0, top, client.x, item_height);
        }
        const CGdiPlusBitmap& arrow = row->expanded ? (highlighted ? m_expanded_highlighted : m_expanded)
                                                    : (highlighted ? m_collapsed_highlighted : m_collapsed);
        if (arrow.IsLoaded())
            dc.DrawBitmap(arrow.GetBitmap(), left + 6, top + 15, true);
        const std::string scheme = row->space ? row->space->scheme() : std::string();
        const std::string host = row->space ? row->space->host() : std::string();
        // The "air" scheme gets its own icon at x 19, while every other scheme gets the other icon
        // at x 26.
        if (scheme == "air") {
            if (m_bonjour.IsLoaded())
                dc.DrawBitmap(m_bonjour.GetBitmap(), 19, top + 4, true);
        } else if (m_other.IsLoaded()) {
            dc.DrawBitmap(m_other.GetBitmap(), 26, top + 4, true);
        }
        wxString title;
        wxString kind;
        // A "gcp" namespace takes its title from the "name" attribute, empty when that is absent.
        // An "air" namespace is titled by its host, and the host "local." picks between the two
        // kinds. Any other scheme gets neither title nor kind.
        if (scheme == "gcp") {
            if (row->space->attributes.count("name") > 0)
                title = wxString::FromUTF8(row->space->attributes.at("name"));
            kind = "Google";
        } else if (scheme == "air") {
            title = wxString::FromUTF8(host);
            kind = host == "local." ? "Bonjour" : "Wide-Area Bonjour";
        }
        dc.SetTextForeground(highlighted ? *wxWHITE : text_colour);
        dc.SetFont(title_font);
        draw_text(dc, title, wxRect(left + 70, top + 5, client.x - left - 70, 16));
        dc.SetFont(line_font);
        draw_text(dc, kind, wxRect(left + 70, top + 23, client.x - left - 70, 15));
    }
    if (!ShowsFocus(this))
        return;
    // The focus mark: dotted, inside the selected row (white on a highlighted one), or round an empty
    // tree.
    const bool on_row = m_selected != nullptr && !GetItemRect(m_selected).IsEmpty();
    // Only a namespace row is filled, so the mark is white there and text-coloured on a printer
    // row.
    const bool on_highlight = on_row && m_selected->parent == nullptr;
    dc.SetPen(wxPen(on_highlight ? *wxWHITE : text_colour, 1, wxPENSTYLE_DOT));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // The mark is inset by focus_inset from the selected row, or from the whole client area when
    // nothing is selected or the selected row is hidden.
    dc.DrawRectangle((on_row ? GetItemRect(m_selected) : wxRect(client)).Deflate(focus_inset));
}
