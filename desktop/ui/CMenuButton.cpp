// The menu button: painted with the platform's button and arrow, its menu shown below it.
#include "ui/CMenuButton.h"

#include <wx/dcbuffer.h>
#include <wx/renderer.h>

CMenuButton::CMenuButton(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                         const wxSize& size) {
    Create(parent, id, text, position, size);
}

CMenuButton::~CMenuButton() = default;

bool CMenuButton::Create(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                         const wxSize& size) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxControl::Create(parent, id, position, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE))
        return false;
    SetLabel(text);
    Bind(wxEVT_PAINT, &CMenuButton::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CMenuButton::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &CMenuButton::OnLeftUp, this);
    Bind(wxEVT_KEY_DOWN, &CMenuButton::OnKeyDown, this);
    return true;
}

wxSize CMenuButton::DoGetBestSize() const {
    const wxSize text = GetTextExtent(GetLabel());
    return wxSize(text.x + arrow_width + 16, text.y + 10);
}

wxRect CMenuButton::GetArrowRect() const {
    const wxSize size = GetClientSize();
    return wxRect(size.x - arrow_width, 0, arrow_width, size.y);
}

void CMenuButton::SendCommand() {
    wxCommandEvent command(wxEVT_BUTTON, GetId());
    command.SetEventObject(this);
    command.SetInt(m_menu_result);
    ProcessWindowEvent(command);
}

void CMenuButton::OnLeftDown(wxMouseEvent& event) {
    SetFocus();
    if (m_menu != nullptr && GetArrowRect().Contains(event.GetPosition())) {
        m_pressed = true;
        Refresh();
        Update();
        const int chosen = GetPopupMenuSelectionFromUser(*m_menu, wxPoint(0, GetClientSize().y));
        m_pressed = false;
        Refresh();
        m_menu_result = chosen == wxID_NONE ? 0 : CommandOf(chosen);
        SendCommand();
        return;
    }
    m_pressed = true;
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
    if (!wxRect(GetClientSize()).Contains(event.GetPosition()))
        return;
    m_menu_result = 0;
    SendCommand();
}

void CMenuButton::OnKeyDown(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_SPACE || event.GetKeyCode() == WXK_RETURN) {
        m_menu_result = 0;
        SendCommand();
        return;
    }
    event.Skip();
}

void CMenuButton::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxRect whole(GetClientSize());
    wxRendererNative::Get().DrawPushButton(this, dc, whole, m_pressed ? int(wxCONTROL_PRESSED) : 0);
    const wxRect arrow = GetArrowRect();
    wxRendererNative::Get().DrawDropArrow(this, dc, wxRect(arrow).Deflate(2), 0);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    const wxRect body(0, 0, whole.width - arrow.width, whole.height);
    dc.DrawLabel(GetLabel(), body, wxALIGN_CENTER);
}
