// A printer device context: StartDoc is an IPP Create-Job on the destination with the DEVMODE's
// options, the pages are drawn on a cairo PDF surface in the printer's device units (origin at the
// printable area), and EndDoc sends that PDF as the job's only document.
#pragma once

#include "winapi/errors.h"
#include "winapi/spooler.h"

#include <cstdint>
#include <string>

typedef struct _cairo cairo_t;

namespace winapi {

// GetDeviceCaps indexes.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int PHYSICALWIDTH = 110;
constexpr int PHYSICALHEIGHT = 111;
constexpr int PHYSICALOFFSETX = 112;
constexpr int PHYSICALOFFSETY = 113;

// The resolution of a destination that names none.
constexpr int default_resolution_dpi = 300;

struct device_context;

// CreateDC("WINSPOOL", printer): null when the destination cannot be opened (error says why).
device_context* create_dc(const std::string& printer, error_code& error);
// ResetDC: the page size, orientation and job options of the next document.
bool reset_dc(device_context* dc, const devmode& mode);
// StartDoc: the spooler job id (> 0), or 0 when the job could not be created.
int start_doc(device_context* dc, const std::string& document_name);
int start_page(device_context* dc);
int end_page(device_context* dc);
// EndDoc: sends the document; a failure cancels the job. > 0 on success.
int end_doc(device_context* dc);
void delete_dc(device_context* dc);
int get_device_caps(device_context* dc, int index);

// BITMAPINFOHEADER as far as StretchDIBits reads it: 24 or 32 bits per pixel, BI_RGB; a positive
// height is bottom-up. Rows are padded to 4 bytes.
struct bitmap_info_header {
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biBitCount = 24;
};
constexpr std::uint32_t SRCCOPY = 0x00CC0020;
constexpr std::uint32_t DIB_RGB_COLORS = 0;
// Draws the source rectangle of the bitmap scaled into the destination rectangle (device units). The
// number of scan lines drawn, 0 on failure.
int stretch_dibits(device_context* dc, int x, int y, int width, int height, int source_x, int source_y,
                   int source_width, int source_height, const void* bits, const bitmap_info_header& info,
                   std::uint32_t usage, std::uint32_t operation);

// The cairo context of the page being drawn (device units), for renderers; null outside a page.
cairo_t* drawing_context(device_context* dc);

} // namespace winapi
