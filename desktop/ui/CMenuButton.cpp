// The menu button: painted with the platform's button and arrow, its menu shown below it.
#include "ui/CMenuButton.h"

#include "ui/keyboard_focus.h"

#include <wx/dcbuffer.h>
#include <wx/renderer.h>

CMenuButton::CMenuButton(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                         const wxSize& size) {
    Create(parent, id, text, position, size);
}

CMenuButton::~CMenuButton() = default;

bool CMenuButton::Create(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                         const wxSize& size) {
    // With the paint background style the background is not erased for the control, so OnPaint
    // clears the whole area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxControl::Create(parent, id, position, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE))
        return false;
    SetLabel(text);
    Bind(wxEVT_PAINT, &CMenuButton::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CMenuButton::OnLeftDown, this);
    // The toolkit gives a quick second press only as a double click: it is a press all the same.
    Bind(wxEVT_LEFT_DCLICK, &CMenuButton::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &CMenuButton::OnLeftUp, this);
    Bind(wxEVT_KEY_DOWN, &CMenuButton::OnKeyDown, this);
    Bind(wxEVT_SET_FOCUS, &CMenuButton::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CMenuButton::OnFocus, this);
    return true;
}

wxSize CMenuButton::DoGetBestSize() const {
    const wxSize text = GetTextExtent(GetLabel());
    // Room for the label, the arrow and a margin: a 60x15 label gives a best size of 94x25.
    return wxSize(text.x + arrow_width + 16, text.y + 10);
}

wxRect CMenuButton::GetArrowRect() const {
    const wxSize size = GetClientSize();
    // The arrow part is the rightmost arrow_width pixels over the full height. On a button 100
    // pixels wide it spans x 82 to 99.
    return wxRect(size.x - arrow_width, 0, arrow_width, size.y);
}

void CMenuButton::SendCommand() {
    wxCommandEvent command(wxEVT_BUTTON, GetId());
    command.SetEventObject(this);
    // The event's int carries the chosen command number, or 0 for a press on the body.
    // GetMenuResult returns the same value afterwards.
    command.SetInt(m_menu_result);
    ProcessWindowEvent(command);
}

void CMenuButton::ShowMenu() {
    // A key that reaches the button before the menu has taken the keyboard must not open it twice.
    if (m_showing)
        return;
    m_showing = true;
    m_pressed = true;
    Refresh();
    // Update paints the pressed look now, before the menu's modal loop takes over until an item is
    // chosen or the menu is dismissed.
    Update();
    // The menu opens at the button's bottom-left corner. The call returns only when the menu
    // closes, giving wxID_NONE when nothing was chosen.
    const int chosen = GetPopupMenuSelectionFromUser(*m_menu, wxPoint(0, GetClientSize().y));
    m_showing = false;
    m_pressed = false;
    Refresh();
    if (chosen == wxID_NONE)
        return;
    // Menu items carry toolkit ids, so the id is mapped back: toolkit id 16409 becomes command
    // 32793.
    m_menu_result = CommandOf(chosen);
    SendCommand();
}

void CMenuButton::OnLeftDown(wxMouseEvent& event) {
    SetFocus();
    // Without default click every press opens the menu. With it, only a press on the arrow does,
    // and a press on the body acts as a plain button.
    if (m_menu != nullptr && (!m_default_click || GetArrowRect().Contains(event.GetPosition()))) {
        ShowMenu();
        return;
    }
    m_pressed = true;
    // The mouse is captured so the release comes here even when it happens off the button.
    // OnLeftUp then decides whether the press counts.
    CaptureMouse();
    Refresh();
}

void CMenuButton::OnLeftUp(wxMouseEvent& event) {
    if (!m_pressed)
        return;
    m_pressed = false;
    if (HasCapture())
        ReleaseMouse();
    Refresh();
    // A release outside the button cancels the press, and no command is sent.
    if (!wxRect(GetClientSize()).Contains(event.GetPosition()))
        return;
    m_menu_result = 0;
    SendCommand();
}

void CMenuButton::OnKeyDown(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    // Keys with any modifier go on to other handlers, except Alt+Down, which acts like Down.
    if (event.HasAnyModifiers() && !(key == WXK_DOWN && event.GetModifiers() == wxMOD_ALT)) {
        event.Skip();
        return;
    }
    // Down opens the menu whatever a click on the body does.
    if (m_menu != nullptr &&
        (key == WXK_DOWN ||
         (!m_default_click && (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER)))) {
        ShowMenu();
        return;
    }
    // This is also reached when no menu is set, so Space and Enter then act as a plain press on
    // the body.
    if (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
        m_menu_result = 0;
        SendCommand();
        return;
    }
    event.Skip();
}

void CMenuButton::OnFocus(wxFocusEvent& event) {
    Refresh();
    event.Skip();
}

void CMenuButton::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    // The area is cleared with the parent's colour, so any part the native button shape leaves
    // uncovered matches the parent.
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxRect whole(GetClientSize());
    wxRendererNative::Get().DrawPushButton(this, dc, whole, m_pressed ? int(wxCONTROL_PRESSED) : 0);
    const wxRect arrow = GetArrowRect();
    // The arrow is drawn 2 pixels inside its rectangle on every side, so an 18-pixel arrow part
    // holds a 14-pixel arrow.
    wxRendererNative::Get().DrawDropArrow(this, dc, wxRect(arrow).Deflate(2), 0);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    const wxRect body(0, 0, whole.width - arrow.width, whole.height);
    // The label is centred in the body only, which is the part left of the arrow.
    dc.DrawLabel(GetLabel(), body, wxALIGN_CENTER);
    // The focus rectangle, drawn only when ShowsFocus(this) holds, sits 3 pixels inside the body
    // and never covers the arrow.
    if (ShowsFocus(this))
        wxRendererNative::Get().DrawFocusRect(this, dc, wxRect(body).Deflate(3));
}
