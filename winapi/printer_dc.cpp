// The printer device context over CUPS and cairo: the page geometry from the destination's media and
// resolution, Create-Job with the DEVMODE's options, pages on a PDF surface in a private temporary
// file, and the document sent with Send-Document (or the job cancelled) at EndDoc.
#include "winapi/printer_dc.h"

#include "dib_sections.h"
#include "spooler_printer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace winapi {

struct device_context {
    printer* handle = nullptr;
    devmode mode;
    int dpi = default_resolution_dpi;
    // Device units of the oriented page and its printable area.
    int page_width = 0;
    int page_height = 0;
    // The oriented page in points, exact: device units are rounded.
    double page_width_points = 0;
    double page_height_points = 0;
    int offset_x = 0;
    int offset_y = 0;
    int printable_width = 0;
    int printable_height = 0;
    std::string media;
    // What the destination says of itself, asked once for the context's whole life: its default
    // resolution, the media it lists and their sizes and margins come from it.
    cups_dest_t* dest = nullptr;
    cups_dinfo_t* info = nullptr;
    bool described = false;
    std::vector<std::string> supported_media;
    int job_id = 0;
    std::string document_name;
    std::string pdf_path;
    cairo_surface_t* surface = nullptr;
    cairo_t* cairo = nullptr;
    bool in_page = false;
    // The images the page draws: the PDF surface reads them when the page ends.
    std::vector<cairo_surface_t*> page_images;
};

namespace {

// The bytes of one write of the document to the spooler.
constexpr std::size_t send_buffer_size = 64 * 1024;
// The most bytes of one band of a drawn bitmap: the PDF surface converts each band on its own, so a large
// image never needs a second whole copy.
constexpr std::size_t image_band_bytes = 4 * 1024 * 1024;
// The user data by which a band holds the DIB section it shows.
const cairo_user_data_key_t section_key{};

// Reads the destination's description once; a destination that cannot describe itself leaves the
// context with the defaults below.
void describe(device_context* dc) {
    if (dc->described)
        return;
    dc->described = true;
    if (dc->handle->dest == nullptr || cupsCopyDest(dc->handle->dest, 0, &dc->dest) != 1)
        dc->dest = cupsGetNamedDest(dc->handle->http, dc->handle->queue.c_str(), nullptr);
    if (dc->dest != nullptr)
        dc->info = cupsCopyDestInfo(dc->handle->http, dc->dest);
    if (dc->info == nullptr)
        return;
    if (ipp_attribute_t* media = cupsFindDestSupported(dc->handle->http, dc->dest, dc->info, "media"))
        for (int i = 0; i < ippGetCount(media); ++i)
            if (const char* name = ippGetString(media, i, nullptr))
                dc->supported_media.emplace_back(name);
}

int resolution_of(device_context* dc) {
    describe(dc);
    ipp_attribute_t* attribute =
        dc->info != nullptr ? cupsFindDestDefault(dc->handle->http, dc->dest, dc->info, "printer-resolution")
                            : nullptr;
    if (attribute == nullptr || ippGetValueTag(attribute) != IPP_TAG_RESOLUTION)
        return default_resolution_dpi;
    int vertical = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    const int horizontal = ippGetResolution(attribute, 0, &vertical, &units);
    if (horizontal <= 0)
        return default_resolution_dpi;
    return units == IPP_RES_PER_CM ? static_cast<int>(horizontal * 2.54 + 0.5) : horizontal;
}

// The media's size and margins in hundredths of a millimetre: the destination's own figures when it
// knows the media, else the PWG size without margins.
bool media_size(device_context* dc, const std::string& media, cups_size_t& size) {
    std::memset(&size, 0, sizeof size);
    describe(dc);
    if (dc->info != nullptr &&
        (media.empty() ? cupsGetDestMediaDefault(dc->handle->http, dc->dest, dc->info,
                                                 CUPS_MEDIA_FLAGS_DEFAULT, &size) != 0
                       : cupsGetDestMediaByName(dc->handle->http, dc->dest, dc->info, media.c_str(),
                                                CUPS_MEDIA_FLAGS_DEFAULT, &size) != 0))
        return true;
    const pwg_media_t* pwg = pwgMediaForPWG(media.empty() ? "iso_a4_210x297mm" : media.c_str());
    if (pwg == nullptr)
        return false;
    size.width = pwg->width;
    size.length = pwg->length;
    return true;
}

int device_units(int hundredths_mm, int dpi) {
    return static_cast<int>(static_cast<long long>(hundredths_mm) * dpi / 2540);
}

void lay_out_page(device_context* dc) {
    cups_size_t size;
    if (!media_size(dc, dc->media, size))
        media_size(dc, std::string(), size);
    int width = size.width, length = size.length;
    int left = size.left, top = size.top, right = size.right, bottom = size.bottom;
    if (dc->mode.dmOrientation == DMORIENT_LANDSCAPE) {
        // The page turned a quarter counter-clockwise: its bottom edge becomes the left one.
        std::swap(width, length);
        const int old_left = left;
        left = bottom;
        bottom = right;
        right = top;
        top = old_left;
    }
    dc->page_width_points = width * 72.0 / 2540;
    dc->page_height_points = length * 72.0 / 2540;
    dc->page_width = device_units(width, dc->dpi);
    dc->page_height = device_units(length, dc->dpi);
    dc->offset_x = device_units(left, dc->dpi);
    dc->offset_y = device_units(top, dc->dpi);
    dc->printable_width = device_units(width - left - right, dc->dpi);
    dc->printable_height = device_units(length - top - bottom, dc->dpi);
}

// After the page has ended (or is dropped): its images are no longer read.
void release_page_images(device_context* dc) {
    for (cairo_surface_t* image : dc->page_images)
        cairo_surface_destroy(image);
    dc->page_images.clear();
}

void drop_document(device_context* dc) {
    if (dc->cairo != nullptr)
        cairo_destroy(dc->cairo);
    if (dc->surface != nullptr)
        cairo_surface_destroy(dc->surface);
    dc->cairo = nullptr;
    dc->surface = nullptr;
    dc->in_page = false;
    release_page_images(dc);
    if (!dc->pdf_path.empty())
        ::unlink(dc->pdf_path.c_str());
    dc->pdf_path.clear();
}

void cancel_job(device_context* dc) {
    if (dc->job_id > 0)
        cupsCancelJob2(dc->handle->http, dc->handle->queue.c_str(), dc->job_id, 0);
    dc->job_id = 0;
}

bool send_document(device_context* dc, const std::string& name) {
    const int file = ::open(dc->pdf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    bool sent = cupsStartDocument(dc->handle->http, dc->handle->queue.c_str(), dc->job_id, name.c_str(),
                                  CUPS_FORMAT_PDF, 1) == HTTP_STATUS_CONTINUE;
    std::vector<char> buffer(send_buffer_size);
    ssize_t count = 0;
    while (sent && (count = ::read(file, buffer.data(), buffer.size())) > 0)
        sent = cupsWriteRequestData(dc->handle->http, buffer.data(), static_cast<std::size_t>(count)) ==
               HTTP_STATUS_CONTINUE;
    ::close(file);
    sent = sent && count == 0;
    const ipp_status_t finished = cupsFinishDocument(dc->handle->http, dc->handle->queue.c_str());
    return sent && finished <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

} // namespace

device_context* create_dc(const std::string& printer_name_text, error_code& error) {
    printer* handle = nullptr;
    error = open_printer(printer_name_text, handle);
    if (error != ERROR_SUCCESS)
        return nullptr;
    auto* dc = new device_context;
    dc->handle = handle;
    dc->dpi = resolution_of(dc);
    if (document_properties(handle, &dc->mode, nullptr, DM_OUT_BUFFER) != IDOK)
        dc->mode = devmode{};
    dc->media = media_for_paper_id(dc->mode.dmPaperSize, dc->supported_media);
    lay_out_page(dc);
    return dc;
}

bool reset_dc(device_context* dc, const devmode& mode) {
    if (dc == nullptr || dc->in_page)
        return false;
    dc->mode = mode;
    if ((mode.dmFields & DM_PAPERSIZE) != 0) {
        const std::string media = media_for_paper_id(mode.dmPaperSize, dc->supported_media);
        if (!media.empty())
            dc->media = media;
    }
    lay_out_page(dc);
    return true;
}

int start_doc(device_context* dc, const std::string& document_name) {
    if (dc == nullptr || dc->job_id > 0)
        return 0;
    cups_option_t* options = nullptr;
    int count = 0;
    const devmode& mode = dc->mode;
    count = cupsAddOption("orientation-requested", mode.dmOrientation == DMORIENT_LANDSCAPE ? "4" : "3",
                          count, &options);
    if ((mode.dmFields & DM_COPIES) != 0)
        count = cupsAddIntegerOption("copies", mode.dmCopies, count, &options);
    if ((mode.dmFields & DM_DUPLEX) != 0)
        count = cupsAddOption("sides",
                              mode.dmDuplex == DMDUP_VERTICAL     ? "two-sided-long-edge"
                              : mode.dmDuplex == DMDUP_HORIZONTAL ? "two-sided-short-edge"
                                                                  : "one-sided",
                              count, &options);
    if ((mode.dmFields & DM_COLOR) != 0)
        count = cupsAddOption("print-color-mode", mode.dmColor == DMCOLOR_MONOCHROME ? "monochrome" : "color",
                              count, &options);
    if ((mode.dmFields & DM_PAPERSIZE) != 0 && !dc->media.empty())
        count = cupsAddOption("media", dc->media.c_str(), count, &options);
    // Create-Job by hand: the library's own looks the queue up again on the default server.
    ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, dc->handle->uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, document_name.c_str());
    cupsEncodeOptions2(request, count, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(request, count, options, IPP_TAG_JOB);
    cupsFreeOptions(count, options);
    ipp_t* response = cupsDoRequest(dc->handle->http, request, "/");
    ipp_attribute_t* id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
    const int job = id != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE
                        ? ippGetInteger(id, 0)
                        : 0;
    ippDelete(response);
    if (job <= 0)
        return 0;
    dc->job_id = job;
    dc->document_name = document_name;

    const char* folder = std::getenv("TMPDIR");
    std::string pattern =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/tavrel-doc-XXXXXX";
    const int file = ::mkstemp(pattern.data());
    if (file < 0) {
        cancel_job(dc);
        return 0;
    }
    ::close(file);
    dc->pdf_path = pattern;
    dc->surface =
        cairo_pdf_surface_create(dc->pdf_path.c_str(), dc->page_width_points, dc->page_height_points);
    if (cairo_surface_status(dc->surface) != CAIRO_STATUS_SUCCESS) {
        drop_document(dc);
        cancel_job(dc);
        return 0;
    }
    dc->cairo = cairo_create(dc->surface);
    return dc->job_id;
}

int start_page(device_context* dc) {
    if (dc == nullptr || dc->cairo == nullptr || dc->in_page)
        return 0;
    cairo_save(dc->cairo);
    cairo_scale(dc->cairo, 72.0 / dc->dpi, 72.0 / dc->dpi);
    cairo_translate(dc->cairo, dc->offset_x, dc->offset_y);
    dc->in_page = true;
    return 1;
}

int end_page(device_context* dc) {
    if (dc == nullptr || !dc->in_page)
        return 0;
    cairo_restore(dc->cairo);
    cairo_show_page(dc->cairo);
    release_page_images(dc);
    dc->in_page = false;
    return cairo_status(dc->cairo) == CAIRO_STATUS_SUCCESS ? 1 : 0;
}

int end_doc(device_context* dc) {
    if (dc == nullptr || dc->surface == nullptr || dc->job_id <= 0)
        return 0;
    if (dc->in_page)
        end_page(dc);
    cairo_destroy(dc->cairo);
    dc->cairo = nullptr;
    cairo_surface_finish(dc->surface);
    const bool written = cairo_surface_status(dc->surface) == CAIRO_STATUS_SUCCESS;
    // The document is named as its job was: no look at the spooler while the job waits for it.
    const bool sent = written && send_document(dc, dc->document_name);
    drop_document(dc);
    if (!sent) {
        cancel_job(dc);
        return 0;
    }
    dc->job_id = 0;
    return 1;
}

void delete_dc(device_context* dc) {
    if (dc == nullptr)
        return;
    // A document never ended is abandoned with its job.
    if (dc->surface != nullptr) {
        drop_document(dc);
        cancel_job(dc);
    }
    if (dc->info != nullptr)
        cupsFreeDestInfo(dc->info);
    if (dc->dest != nullptr)
        cupsFreeDests(1, dc->dest);
    close_printer(dc->handle);
    delete dc;
}

int get_device_caps(device_context* dc, int index) {
    if (dc == nullptr)
        return 0;
    switch (index) {
    case HORZRES:
        return dc->printable_width;
    case VERTRES:
        return dc->printable_height;
    case LOGPIXELSX:
    case LOGPIXELSY:
        return dc->dpi;
    case PHYSICALWIDTH:
        return dc->page_width;
    case PHYSICALHEIGHT:
        return dc->page_height;
    case PHYSICALOFFSETX:
        return dc->offset_x;
    case PHYSICALOFFSETY:
        return dc->offset_y;
    default:
        return 0;
    }
}

int stretch_dibits(device_context* dc, int x, int y, int width, int height, int source_x, int source_y,
                   int source_width, int source_height, const void* bits, const bitmap_info_header& info,
                   std::uint32_t usage, std::uint32_t operation) {
    if (dc == nullptr || !dc->in_page || bits == nullptr || usage != DIB_RGB_COLORS || operation != SRCCOPY)
        return 0;
    if (info.biBitCount != 24 && info.biBitCount != 32)
        return 0;
    const int bitmap_rows = info.biHeight < 0 ? -info.biHeight : info.biHeight;
    if (info.biWidth <= 0 || bitmap_rows <= 0 || source_width <= 0 || source_height <= 0 || source_x < 0 ||
        source_y < 0 || source_x + source_width > info.biWidth || source_y + source_height > bitmap_rows)
        return 0;
    const int bytes_per_pixel = info.biBitCount / 8;
    const std::size_t stride =
        (static_cast<std::size_t>(info.biWidth) * bytes_per_pixel + 3) & ~std::size_t{3};
    const auto* source = static_cast<const unsigned char*>(bits);
    // A DIB section of ours is drawn from where it lies, band by band, with no copy; other bits are copied
    // a band at a time. The PDF surface converts each band on its own.
    cairo_surface_t* section =
        info.biBitCount == 32 && info.biHeight < 0 ? dib_section_surface(bits) : nullptr;
    if (section != nullptr && (cairo_image_surface_get_width(section) != info.biWidth ||
                               cairo_image_surface_get_height(section) != bitmap_rows)) {
        cairo_surface_destroy(section);
        section = nullptr;
    }
    const int band_rows =
        std::max(1, static_cast<int>(image_band_bytes / (static_cast<std::size_t>(source_width) * 4)));
    cairo_save(dc->cairo);
    cairo_translate(dc->cairo, x, y);
    cairo_scale(dc->cairo, static_cast<double>(width) / source_width,
                static_cast<double>(height) / source_height);
    bool drawn = true;
    for (int top = 0; drawn && top < source_height; top += band_rows) {
        const int rows = std::min(band_rows, source_height - top);
        cairo_surface_t* band = nullptr;
        if (section != nullptr) {
            auto* first = const_cast<unsigned char*>(source) +
                          static_cast<std::size_t>(source_y + top) * stride +
                          static_cast<std::size_t>(source_x) * 4;
            band = cairo_image_surface_create_for_data(first, CAIRO_FORMAT_RGB24, source_width, rows,
                                                       static_cast<int>(stride));
            // The band keeps the section's pixels alive for as long as it lives.
            if (cairo_surface_set_user_data(band, &section_key, cairo_surface_reference(section),
                                            [](void* owned) {
                                                cairo_surface_destroy(static_cast<cairo_surface_t*>(owned));
                                            }) != CAIRO_STATUS_SUCCESS)
                cairo_surface_destroy(section);
        } else {
            band = cairo_image_surface_create(CAIRO_FORMAT_RGB24, source_width, rows);
            if (cairo_surface_status(band) == CAIRO_STATUS_SUCCESS) {
                cairo_surface_flush(band);
                unsigned char* target = cairo_image_surface_get_data(band);
                const int target_stride = cairo_image_surface_get_stride(band);
                for (int row = 0; row < rows; ++row) {
                    // A bottom-up bitmap keeps its top row last.
                    const int from_row =
                        info.biHeight > 0 ? bitmap_rows - 1 - (source_y + top + row) : source_y + top + row;
                    const unsigned char* in = source + static_cast<std::size_t>(from_row) * stride +
                                              static_cast<std::size_t>(source_x) * bytes_per_pixel;
                    auto* out = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(row) *
                                                                              target_stride);
                    for (int column = 0; column < source_width; ++column, in += bytes_per_pixel)
                        out[column] = (std::uint32_t{in[2]} << 16) | (std::uint32_t{in[1]} << 8) | in[0];
                }
                cairo_surface_mark_dirty(band);
            }
        }
        if (cairo_surface_status(band) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(band);
            drawn = false;
            break;
        }
        cairo_set_source_surface(dc->cairo, band, 0, top);
        cairo_paint(dc->cairo);
        // Released only once the page has ended: the PDF surface reads the band then, and a band let go
        // earlier would be copied.
        dc->page_images.push_back(band);
    }
    cairo_restore(dc->cairo);
    if (section != nullptr)
        cairo_surface_destroy(section);
    return drawn ? source_height : 0;
}

cairo_t* drawing_context(device_context* dc) {
    return dc != nullptr && dc->in_page ? dc->cairo : nullptr;
}

} // namespace winapi
