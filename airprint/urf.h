// URF raster documents ("image/urf", the raster AirPrint clients send) turned into PDF: every raster
// page becomes one PDF page of the job's paper, its image as large as the paper takes it, centred.
// Conversions run on one worker thread, one document at a time, and report on the run-loop thread.
#pragma once

#include "RUDaziziz.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace airprint {

namespace urf {

// A URF document starts with this magic (a zero byte follows it) and a 32-bit page count.
constexpr const char* magic = "UNIRAST";
constexpr std::size_t document_header_size = 12;
constexpr std::size_t page_header_size = 32;

// Bounds of outside input. A page side may be A3's long side at 600 dpi (either way round), a page
// at most as many pixels as A3 at 600 dpi (7016 x 9921), a document at most max_pages pages.
constexpr std::uint32_t max_side_pixels = 9921;
constexpr std::uint64_t max_page_pixels = 7016ull * 9921ull;
constexpr std::uint32_t max_pages = 1000;

// The 32-byte header of one page, multi-byte fields read big-endian.
struct urf_page_header {
    std::uint8_t bpp = 0; // bits per pixel: 8 gray, 24 sRGB
    std::uint8_t colorspace = 0;
    std::uint8_t duplex = 0;
    std::uint8_t quality = 0;
    std::uint32_t width = 0; // pixels
    std::uint32_t height = 0;
    std::uint32_t resolution = 0; // dots per inch
};

// Decodes the 32 bytes at data.
urf_page_header read_urf_page_header(const unsigned char* data);

// True for a page this converter takes: 8 or 24 bits per pixel and sides inside the bounds.
bool page_supported(const urf_page_header& header);

// The PDF page size in points (portrait) of a job's media id; Letter for ids outside the table.
struct page_size {
    float width;
    float height;
};
page_size pdf_page_size(std::int32_t media_id);

// Where a page image of pixels_wide x pixels_high goes on a page of the size given (points): as large
// as fits, its shape kept, centred; x and y are its lower left corner.
struct placement {
    float x;
    float y;
    float width;
    float height;
};
placement fit_on_page(std::uint32_t pixels_wide, std::uint32_t pixels_high, float page_width,
                      float page_height);

// Converts the URF document at source into a PDF written to target, which may be the same path.
// The PDF is written to a new owner-only file beside target that replaces it only when the whole
// document has been written, so a failure leaves target as it was. Each page's image is compressed
// into a temporary file beside target that is read back only while the PDF is saved, so memory does
// not grow with the pages' images; the temporary files are gone when this returns. stop, when given,
// is polled between pages and makes the conversion fail. False on any failure, after its log line.
bool convert(const std::string& source, const std::string& target, std::int32_t media_id,
             const std::atomic<bool>* stop = nullptr);

// Runs convert on the converter thread, after every conversion asked for before. completion runs once
// on the run-loop thread with the result; completions of conversions still queued when the process
// ends are dropped uncalled.
void convert_async(const std::string& source, const std::string& target, std::int32_t media_id,
                   std::function<void(bool converted)> completion);

} // namespace urf

// Converts a job's spooled URF document to PDF in place, on the job's paper (its media's id; Letter
// without media). completion runs once on the run-loop thread: true when the PDF has replaced the
// spooled document, false when it still holds the URF data.
void URFToPDF(const std::string& spool_path, const rivlet::smart_ref<tavrel::printer::job>& job,
              std::function<void(bool converted)> completion);

} // namespace airprint
