// The colour static: paints its own background, then its picture centred or its text.
#include "ui/CColorStatic.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

CColorStatic::CColorStatic(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                           const wxSize& size, long style) {
    Create(parent, id, text, position, size, style);
}

bool CColorStatic::Create(wxWindow* parent, wxWindowID id, const wxString& text, const wxPoint& position,
                          const wxSize& size, long style) {
    // With the paint background style the background is not erased for the control, so OnPaint
    // fills the whole client area itself on every paint.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Whatever style the caller passes, no border is drawn, and a resize repaints everything so
    // the centred picture is placed anew.
    if (!wxControl::Create(parent, id, position, size, style | wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE))
        return false;
    SetLabel(text);
    Bind(wxEVT_PAINT, &CColorStatic::OnPaint, this);
    return true;
}

void CColorStatic::SetBkColor(const wxColour& colour) {
    m_background = colour;
    Refresh();
}

void CColorStatic::SetTextColor(const wxColour& colour) {
    m_text = colour;
    Refresh();
}

void CColorStatic::SetIcon(const wxBitmap& picture) {
    m_picture = picture;
    Refresh();
}

wxSize CColorStatic::DoGetBestSize() const {
    // The best size is the picture's own size when one is set, otherwise the label's text extent,
    // so the control fits exactly what OnPaint draws.
    if (m_picture.IsOk())
        return m_picture.GetSize();
    return GetTextExtent(GetLabel());
}

void CColorStatic::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetBrush(wxBrush(m_background));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(0, 0, size.x, size.y);
    if (m_picture.IsOk()) {
        // Centred by halving the spare room: a 16x16 picture in a 40x30 client goes at (12, 7). A
        // picture larger than the client gets negative offsets and is cut on both sides.
        dc.DrawBitmap(m_picture, (size.x - m_picture.GetWidth()) / 2, (size.y - m_picture.GetHeight()) / 2,
                      true);
        return;
    }
    dc.SetTextForeground(m_text);
    dc.SetTextBackground(m_background);
    dc.SetFont(GetFont());
    // The text sits at the top left corner over the background fill, neither centred nor wrapped.
    dc.DrawText(GetLabel(), 0, 0);
}
