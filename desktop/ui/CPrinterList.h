// The printers page's list: a painted list of one 40-pixel row per printer with three fixed columns
// (sharing mark, name and location, padlock), no header and no horizontal scrolling.
#pragma once

#include "ui/CGdiPlusBitmap.h"

#include "RUDaziziz.h"

#include <wx/window.h>

#include <functional>
#include <vector>

class CPrinterList : public wxWindow {
public:
    static constexpr int control_id = 1001;
    // Pictures: shared in every namespace, in some, in none; a secure printer's padlock.
    static constexpr int shared_all_picture = 176;
    static constexpr int shared_some_picture = 208;
    static constexpr int shared_none_picture = 177;
    static constexpr int secure_picture = 181;
    static constexpr int row_height = 40;
    static constexpr int mark_column_width = 24;
    static constexpr int secure_column_width = 24;
    static constexpr int mark_size = 16;
    // The name's cell: its font's cell height, left offset, and top offset with and without a location.
    static constexpr int name_font_height = 14;
    static constexpr int location_font_height = 13;
    static constexpr int name_left = 4;
    static constexpr int name_top = 5;
    static constexpr int name_top_alone = 12;
    static constexpr int location_drop = 18;
    // The area of a row (x, and y below the row's top) where a click toggles the sharing.
    static constexpr int mark_area_left = 5;
    static constexpr int mark_area_right = 18;
    static constexpr int mark_area_top = 12;
    static constexpr int mark_area_bottom = 30;
    // The focus mark's distance inside the selected row.
    static constexpr int focus_inset = 2;

    static const wxColour selected_fill;
    static const wxColour location_text;

    CPrinterList() = default;
    CPrinterList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);
    ~CPrinterList() override;
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);

    int InsertItem(int index, const rivlet::smart_ref<tavrel::printer>& shown);
    bool DeleteItem(int index);
    void DeleteAllItems();
    int GetItemCount() const { return static_cast<int>(m_rows.size()); }
    rivlet::smart_ref<tavrel::printer> GetItemData(int index) const;
    void SetItemData(int index, const rivlet::smart_ref<tavrel::printer>& shown);
    // The row showing the printer with oid, or -1.
    int FindOid(std::int64_t oid) const;
    // By display name, in byte order of the UTF-8 text; the selection follows its printer.
    void SortByDisplayName();

    int GetSelectedItem() const { return m_selected; }
    // Selects index (-1: none) and tells the selection handler.
    void SelectItem(int index);

    // The three column widths set again from the client width.
    void SetColumnWidths();
    int GetColumnWidth(int column) const;
    // The row under a client point, or -1.
    int HitTest(const wxPoint& point) const;
    // A row's rectangle and a cell's rectangle in client pixels; empty when out of range.
    wxRect GetItemRect(int index) const;
    wxRect GetSubItemRect(int index, int column) const;
    // A drag of a column divider is refused: the answer to both begin-track notifications.
    bool OnHeaderBeginTrack(int) { return true; }

    // How many namespaces of the in-memory table select the printer, and how many there are.
    static int CountSelecting(const tavrel::printer& shown, int* namespace_count);

    // The page's handlers: the selection changed; a left click at a client point; a double click.
    std::function<void()> on_selection_changed;
    std::function<void(const wxPoint&)> on_click;
    std::function<void()> on_double_click;

private:
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftDouble(wxMouseEvent& event);
    void OnWheel(wxMouseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnFocus(wxFocusEvent& event);
    void OnSize(wxSizeEvent& event);
    void DrawSubItem(wxDC& dc, int index, int column, const wxRect& bounds);
    void ScrollToShow(int index);
    int VisibleRows() const;

    std::vector<rivlet::smart_ref<tavrel::printer>> m_rows;
    int m_middle_width = 0;
    int m_selected = -1;
    int m_top_row = 0;
    CGdiPlusBitmapResource m_shared_all;
    CGdiPlusBitmapResource m_shared_some;
    CGdiPlusBitmapResource m_shared_none;
    CGdiPlusBitmapResource m_secure;
};
