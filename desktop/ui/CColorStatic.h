// A static control with its own background and text colours, which can also show a picture centred
// at its real size.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/settings.h>

class CColorStatic : public wxControl {
public:
    CColorStatic() = default;
    CColorStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                 const wxSize& size, long style = 0);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                const wxSize& size, long style = 0);

    void SetBkColor(const wxColour& colour);
    const wxColour& GetBkColor() const { return m_background; }
    void SetTextColor(const wxColour& colour);
    const wxColour& GetTextColor() const { return m_text; }
    // The picture shown centred instead of the text; an invalid bitmap shows the text again.
    void SetIcon(const wxBitmap& picture);
    // A static: Tab passes it by, as a click does.
    bool AcceptsFocus() const override { return false; }

private:
    void OnPaint(wxPaintEvent& event);
    wxSize DoGetBestSize() const override;

    wxColour m_background = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    wxColour m_text = *wxBLACK;
    wxBitmap m_picture;
};
