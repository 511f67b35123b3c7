// The settings window's tab control: a painted row of tabs along the top that owns the four pages,
// places them below the tab row and switches the current page on a click or an arrow key.
#pragma once

#include "ui/CTabDlg.h"

#include <wx/control.h>

#include <array>
#include <vector>

class CTavrelTabCtrl : public wxControl {
public:
    static constexpr int page_count_max = 4;
    // Tab texts (the string table's 168, 169, 171 and 172).
    static constexpr const char* tab_texts[page_count_max] = {"Printers", "Namespaces", "Advanced", "About"};
    // Page layouts (dialog resources) in tab order: printers, namespaces, network, about.
    static constexpr int page_resources[page_count_max] = {107, 162, 164, 165};

    CTavrelTabCtrl() = default;
    CTavrelTabCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size);

    // Creates the four pages as hidden children, once.
    void CreatePages();
    // Takes pages (created by the caller as hidden children of this control) instead, in tab order.
    void AdoptPages(const std::array<CTabDlg*, page_count_max>& pages);
    // Inserts the four tabs, starting from none, and shows the printers page.
    void InsertTabs();
    // Places every page below the tab row; the first is shown, the others hidden.
    void LayoutPages();

    // Tab operations, in the tab control's own terms.
    int InsertItem(int index, const wxString& text);
    bool DeleteItem(int index);
    void DeleteAllItems();
    int GetItemCount() const { return static_cast<int>(m_tabs.size()); }
    wxString GetItemText(int index) const;
    // The tab's rectangle in client pixels; empty for an index out of range.
    wxRect GetItemRect(int index) const;
    // The tab under a client point, or -1.
    int HitTest(const wxPoint& point) const;
    int GetCurSel() const { return m_tabs.empty() ? -1 : m_current; }

    int GetPageCount() const { return m_page_count; }
    CTabDlg* GetPage(int index) const;
    // The page at the current page index.
    CTabDlg* GetCurrentPage() const { return GetPage(m_current); }
    int GetCurrentPageIndex() const { return m_current; }
    // Makes the page of tab index current, as a click on its tab does; nothing without tabs.
    void SelectPage(int index) { SwitchTo(index, true); }

private:
    // Makes tab index current: the old page hears OnPageHidden and hides, the new one shows and hears
    // OnPageShown; its first control takes the keyboard unless the tabs keep it (arrow keys). Nothing
    // happens for the current tab.
    void SwitchTo(int index, bool focus_page);
    void UpdateTabRects();
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnFocus(wxFocusEvent& event);
    wxSize DoGetBestSize() const override { return wxSize(200, 100); }

    struct tab {
        wxString text;
        wxRect rect;
    };
    std::vector<tab> m_tabs;
    std::array<CTabDlg*, page_count_max> m_pages{};
    int m_page_count = 0;
    int m_current = 0;
};
