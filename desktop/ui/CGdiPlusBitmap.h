// Bitmap holders: one picture decoded from a compiled-in PNG resource, kept for drawing and for making
// an icon of it.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>

class CGdiPlusBitmap {
public:
    virtual ~CGdiPlusBitmap() = default;

    bool IsLoaded() const { return m_bitmap.IsOk(); }
    const wxBitmap& GetBitmap() const { return m_bitmap; }
    // An icon of the bitmap at its real size; invalid when nothing is loaded.
    wxIcon GetIcon() const;

protected:
    wxBitmap m_bitmap;
};

class CGdiPlusBitmapResource : public CGdiPlusBitmap {
public:
    // Replaces the held bitmap with PNG resource id. False, with no bitmap held, when the resource is
    // missing, empty or not a readable PNG.
    bool Load(int id);
};
