// The namespaces page's tree: namespace rows with their printer rows below, 40 pixels each, painted
// entirely by the control (arrows, icons, check boxes, two lines of text) into one buffer.
#pragma once

#include "RUDaziziz.h"

#include "ui/CGdiPlusBitmap.h"

#include <wx/scrolwin.h>

#include <functional>
#include <memory>
#include <vector>

class CNamespaceTree : public wxScrolledCanvas {
public:
    static constexpr int tree_id = 1100;
    static constexpr int item_height = 40;
    static constexpr wxUint32 highlight_rgb = 0xDF7436; // RGB(54,116,223) as wxColour's BGR value
    // The focus mark's distance inside the selected row.
    static constexpr int focus_inset = 2;

    struct item {
        item* parent = nullptr;
        std::vector<std::unique_ptr<item>> children;
        wxString text;
        rivlet::smart_ref<tavrel::nomspace> space;  // namespace rows
        rivlet::smart_ref<tavrel::service> printer; // printer rows
        int child_count = 0;
        bool expanded = false;
        bool checked = false;
    };

    CNamespaceTree(wxWindow* parent, const wxPoint& position, const wxSize& size);

    // Row operations.
    item* AppendNamespace(const wxString& text, const rivlet::smart_ref<tavrel::nomspace>& space);
    item* AppendPrinter(item* parent, const wxString& text,
                        const rivlet::smart_ref<tavrel::service>& printer);
    void DeleteItem(item* row);
    // Sorts the children of row by text; the top-level rows for null.
    void SortChildren(item* row);
    void SetItemText(item* row, const wxString& text) { row->text = text; }
    void Toggle(item* row);
    item* GetSelection() const { return m_selected; }
    void SelectItem(item* row);
    const std::vector<std::unique_ptr<item>>& RootItems() const { return m_roots; }
    // The row under a client point, or null; rect gets its client rectangle.
    item* HitTest(const wxPoint& point) const;
    wxRect GetItemRect(const item* row) const;
    // Rows shown now, top to bottom.
    std::vector<item*> VisibleItems() const;

    rivlet::smart_ref<tavrel::nomspace> SelectedNamespace() const;
    item* FindNamespaceItem(std::int64_t oid) const;
    std::vector<item*> NamespaceItems() const;
    std::vector<item*> ServiceItems(std::int64_t oid) const;

    // The page's handlers: a left click (client point), a double click (or Enter), Space on a
    // printer's row (its check box), a change of selection.
    std::function<void(const wxPoint&)> on_click;
    std::function<void()> on_double_click;
    std::function<void(item* row)> on_check;
    std::function<void()> on_selection_changed;

private:
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftDouble(wxMouseEvent& event);
    // Up and Down move through the rows shown, Home and End to the ends; Left folds a namespace or
    // goes up to it from a printer, Right unfolds a namespace or goes down to its first printer.
    void OnKeyDown(wxKeyEvent& event);
    void OnFocus(wxFocusEvent& event);
    // Scrolls so that row is shown whole.
    void ShowRow(const item* row);
    void UpdateVirtualSize();
    bool IsHighlighted(const item* row) const;

    std::vector<std::unique_ptr<item>> m_roots;
    item* m_selected = nullptr;
    CGdiPlusBitmapResource m_expanded, m_expanded_highlighted, m_collapsed, m_collapsed_highlighted;
    CGdiPlusBitmapResource m_bonjour, m_other, m_checked, m_unchecked;
};
