// Decoding of compiled-in PNG resources into bitmaps.
#include "ui/CGdiPlusBitmap.h"

#include "ui/resources.h"

#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

wxIcon CGdiPlusBitmap::GetIcon() const {
    wxIcon icon;
    if (m_bitmap.IsOk())
        icon.CopyFromBitmap(m_bitmap);
    return icon;
}

bool CGdiPlusBitmapResource::Load(int id) {
    m_bitmap = wxBitmap();
    const tavrel::ui::resource_bytes bytes = tavrel::ui::find_resource(id, "PNG");
    if (!bytes)
        return false;
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream stream(bytes.data, bytes.size);
    wxImage image;
    {
        // A damaged picture is a failed load, not a message box.
        wxLogNull quiet;
        if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG) || !image.IsOk())
            return false;
    }
    m_bitmap = wxBitmap(image);
    return m_bitmap.IsOk();
}
