// The page base of the settings window: a child panel made from a page layout of 300 x 260 dialog
// units, with the five hooks that the main window and the tab control call on the current page.
#pragma once

#include <wx/panel.h>

class CTabDlg : public wxPanel {
public:
    // A page's size in dialog units.
    static constexpr int page_width_du = 300;
    static constexpr int page_height_du = 260;

    CTabDlg() = default;
    ~CTabDlg() override = default;

    // Creates the page window, hidden, as a child of parent; resource_id names its layout and
    // becomes its window id.
    virtual bool Create(wxWindow* parent, int resource_id);

    // The page has just become current (after it was shown).
    virtual void OnPageShown() {}
    // The main window's "+" while this page is current.
    virtual void OnAdd() {}
    // The main window's "-" while this page is current.
    virtual void OnRemove() {}
    // The main window's command 1006 while this page is current.
    virtual void OnExtraCommand() {}
    // The page is about to stop being current (before it is hidden).
    virtual void OnPageHidden() {}

protected:
    // Enter inside a page neither closes nor hides it.
    virtual void OnOK() {}

private:
    void OnOKButton(wxCommandEvent&) { OnOK(); }
};
