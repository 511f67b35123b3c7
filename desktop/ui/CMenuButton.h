// The menu button of the settings window's dialogs: a push button with an arrow at its right end. A
// press anywhere on it, Space, Enter and Down open its menu, and the button's command then carries the
// chosen item. A button of default click keeps its menu to the arrow and Down: a press on its body,
// Space and Enter send the command with no item.
#pragma once

#include <wx/control.h>
#include <wx/menu.h>

class CMenuButton : public wxControl {
public:
    // Width of the arrow part at the right end, pixels.
    static constexpr int arrow_width = 18;
    static constexpr int command_offset = 0x4000;

    CMenuButton() = default;
    CMenuButton(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                const wxSize& size);
    ~CMenuButton() override;
    bool Create(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                const wxSize& size);

    // The toolkit refuses menu item ids from 0x7fff up, where the dialogs' command numbers (32793 ...)
    // lie: menus carry ToolkitId(command), and GetMenuResult gives the command's own number back.
    static int ToolkitId(int command) { return command >= 0x7fff ? command - command_offset : command; }
    static int CommandOf(int toolkit_id) {
        return toolkit_id >= 0x7fff - command_offset && toolkit_id < 0x7fff ? toolkit_id + command_offset
                                                                            : toolkit_id;
    }

    // The menu it opens; the button does not own it.
    void SetMenu(wxMenu* menu) { m_menu = menu; }
    void SetDefaultClick(bool default_click) { m_default_click = default_click; }
    wxMenu* GetMenu() const { return m_menu; }
    // The item chosen for the last command: 0 after a press on the body.
    int GetMenuResult() const { return m_menu_result; }
    // True while its menu is open.
    bool IsShowingMenu() const { return m_showing; }
    // The arrow's rectangle in client pixels.
    wxRect GetArrowRect() const;

private:
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnFocus(wxFocusEvent& event);
    // Opens the menu below the button and sends the command with the item chosen; a menu closed
    // unchosen sends nothing (a default-click button's 0 is a press on its body).
    void ShowMenu();
    void SendCommand();
    wxSize DoGetBestSize() const override;

    wxMenu* m_menu = nullptr;
    bool m_default_click = false;
    bool m_showing = false;
    int m_menu_result = 0;
    bool m_pressed = false;
};
