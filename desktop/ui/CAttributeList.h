// The papers list of the printer properties dialog: a painted list in report form with a header of
// three fixed columns (loaded mark, paper picture, paper name), one row per medium.
#pragma once

#include "ui/CGdiPlusBitmap.h"

#include "RUDaziziz.h"

#include <wx/window.h>

#include <vector>

class CAttributeList : public wxWindow {
public:
    // Pictures: a box with its check mark, an empty box, a sheet of paper.
    static constexpr int loaded_picture = 176;
    static constexpr int not_loaded_picture = 177;
    static constexpr int paper_picture = 183;
    // Column widths and row height, pixels.
    static constexpr int check_column_width = 24;
    static constexpr int picture_column_width = 30;
    static constexpr int row_height = 28;
    static constexpr int mark_size = 16;
    // The name's cell: its height and its place in the row.
    static constexpr int name_cell_height = 14;
    static constexpr int name_left = 4;
    static constexpr int name_top = 8;

    // The record each row owns.
    struct row_record {
        rivlet::smart_ref<tavrel::printer::media> media;
        bool loaded = false;
    };

    CAttributeList() = default;
    CAttributeList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);
    ~CAttributeList() override;
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);

    // Switches on the check-box column (once, before the list is shown).
    void SetCheckMode();
    bool GetCheckMode() const { return m_check_mode; }

    int InsertItem(int index, const rivlet::smart_ref<tavrel::printer::media>& media, bool loaded);
    void DeleteAllItems();
    int GetItemCount() const { return static_cast<int>(m_rows.size()); }
    const row_record* GetItemData(int index) const;
    bool GetCheck(int index) const;
    void SetCheck(int index, bool loaded);

    int GetColumnCount() const { return static_cast<int>(m_widths.size()); }
    int GetColumnWidth(int column) const;
    int GetHeaderHeight() const;
    // A cell's bounds in client pixels; empty when out of range.
    wxRect GetSubItemRect(int index, int column) const;

    // A drag of a column divider is refused: the answer to both begin-track notifications.
    bool OnHeaderBeginTrack(int column);

private:
    void UpdateWidths();
    void OnPaint(wxPaintEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnWheel(wxMouseEvent& event);
    void DrawSubItem(wxDC& dc, int index, int column, const wxRect& bounds);

    std::vector<row_record*> m_rows;
    std::vector<int> m_widths;
    bool m_check_mode = false;
    int m_top_row = 0;
    CGdiPlusBitmapResource m_loaded;
    CGdiPlusBitmapResource m_not_loaded;
    CGdiPlusBitmapResource m_paper;
};
