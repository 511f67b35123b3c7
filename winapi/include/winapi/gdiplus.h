// GDI+ bitmaps over gdk-pixbuf (PNG and JPEG only) and the GDI bitmap objects they hand out: an
// HBITMAP is a 32-bit top-down DIB section, read with GetObject and freed with DeleteObject.
#pragma once

#include "winapi/printer_dc.h"

#include <cstdint>
#include <string>

namespace winapi {

// GDI+ Status values.
using gdiplus_status = int;
constexpr gdiplus_status Ok = 0;
constexpr gdiplus_status GenericError = 1;
constexpr gdiplus_status InvalidParameter = 2;
constexpr gdiplus_status OutOfMemory = 3;
constexpr gdiplus_status FileNotFound = 10;
constexpr gdiplus_status ValueOverflow = 11;
constexpr gdiplus_status UnknownImageFormat = 13;

// The largest image decoded, in pixels; a larger one is refused from its header, before decoding.
constexpr std::uint64_t bitmap_pixel_limit = 100'000'000;

struct gdiplus_bitmap;
struct gdi_bitmap;
using HBITMAP = gdi_bitmap*;

// Bitmap(file): null only when the object cannot be allocated. A file that cannot be read, is neither
// PNG nor JPEG, or is larger than bitmap_pixel_limit gives a bitmap whose status says so.
gdiplus_bitmap* bitmap_from_file(const std::string& path);
gdiplus_status bitmap_status(const gdiplus_bitmap* bitmap);
// Width and height in pixels, as the file's header gives them; 0 when it has none.
std::uint32_t bitmap_width(const gdiplus_bitmap* bitmap);
std::uint32_t bitmap_height(const gdiplus_bitmap* bitmap);
// GdipCreateHBITMAPFromBitmap: decodes the image into a new DIB section, transparent pixels laid on
// background (0xAARRGGBB, its alpha ignored). Ok and the HBITMAP, or the failure and null.
gdiplus_status create_hbitmap_from_bitmap(gdiplus_bitmap* bitmap, HBITMAP& result, std::uint32_t background);
// Disposes of the image.
void dispose_bitmap(gdiplus_bitmap* bitmap);

// BITMAP and DIBSECTION as far as callers read them.
struct bitmap_object {
    std::int32_t bmType = 0;
    std::int32_t bmWidth = 0;
    std::int32_t bmHeight = 0;
    std::int32_t bmWidthBytes = 0;
    std::uint16_t bmPlanes = 1;
    std::uint16_t bmBitsPixel = 32;
    void* bmBits = nullptr;
};
struct dib_section {
    bitmap_object dsBm;
    bitmap_info_header dsBmih;
};
// GetObject of an HBITMAP: fills a dib_section (size must hold one) and returns the bytes written, 0
// on failure.
int get_object(HBITMAP object, int size, void* buffer);
// DeleteObject.
bool delete_object(HBITMAP object);

} // namespace winapi
