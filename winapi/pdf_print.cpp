// The PDF print calls over poppler-glib: documents load from a file URI, and each page of the range is
// drawn with poppler's printing renderer on the device context's cairo page, placed by place_page.
#include "winapi/pdf_print.h"

#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace winapi {

// Holds the loaded poppler document, owned until pdf_free, and the print settings that the setters
// fill and pdf_print_to_dc2 reads. A first_page or last_page of 0 means "from page 1" or "to the
// last page".
struct pdf_document {
    PopplerDocument* document = nullptr;
    std::string printer;
    int first_page = 0;
    int last_page = 0;
    bool expand_small_pages = false;
};

namespace {

constexpr double points_per_inch = 72;

// A null error or an error from another domain counts as a file that could not be opened. Any
// poppler code other than encrypted or open-file counts as damaged.
int load_error(const GError* error) {
    if (error == nullptr || error->domain != POPPLER_ERROR)
        return PDF_ERROR_OPEN_FILE;
    switch (error->code) {
    case POPPLER_ERROR_ENCRYPTED:
        return PDF_ERROR_ENCRYPTED;
    case POPPLER_ERROR_OPEN_FILE:
        return PDF_ERROR_OPEN_FILE;
    default:
        return PDF_ERROR_DAMAGED;
    }
}

// Draws one page of the document on the device context's current page.
bool draw_page(PopplerPage* page, device_context* dc, int dpi, int area_width, int area_height, bool expand) {
    double width_points = 0, height_points = 0;
    poppler_page_get_size(page, &width_points, &height_points);
    // The negated comparisons also reject NaN sizes, not just zero or negative ones.
    if (!(width_points > 0) || !(height_points > 0))
        return false;
    const page_placement place =
        place_page(width_points, height_points, dpi, area_width, area_height, expand);
    // This is null outside an open page, so a page drawn before start_page fails here.
    cairo_t* cairo = drawing_context(dc);
    if (cairo == nullptr)
        return false;
    // Save and restore keep this page's clip and transform from reaching later drawing on the
    // context.
    cairo_save(cairo);
    cairo_rectangle(cairo, 0, 0, area_width, area_height);
    cairo_clip(cairo);
    if (place.turned) {
        // The page's top edge becomes the left one.
        cairo_translate(cairo, place.x, place.y + place.height);
        cairo_rotate(cairo, -M_PI / 2);
    } else {
        cairo_translate(cairo, place.x, place.y);
    }
    // The scale turns points into device units and applies the fit; for example, 300 dpi with a
    // fit of 0.94 gives 0.94 × 300 / 72 ≈ 3.92.
    cairo_scale(cairo, place.scale, place.scale);
    poppler_page_render_for_printing(page, cairo);
    cairo_restore(cairo);
    // Cairo's status is sticky, so a single check after restore covers every step above.
    return cairo_status(cairo) == CAIRO_STATUS_SUCCESS;
}

} // namespace

// For example, an A4 page of 595×842 points at 300 dpi is about 2479×3508 units. Into a 2400×3300
// area it is not turned, and the fit is min(0.968, 0.941) = 0.941. That gives about 2332×3300,
// centred at x 34, y 0.
page_placement place_page(double width_points, double height_points, int dpi, int area_width, int area_height,
                          bool expand) {
    page_placement place;
    double width = width_points * dpi / points_per_inch;
    double height = height_points * dpi / points_per_inch;
    // Degenerate sizes return the placement as default-constructed, without computing a fit.
    if (width <= 0 || height <= 0 || area_width <= 0 || area_height <= 0)
        return place;
    // A square page or area has no orientation to follow.
    place.turned =
        width != height && area_width != area_height && (width > height) != (area_width > area_height);
    if (place.turned)
        std::swap(width, height);
    double fit = std::min(area_width / width, area_height / height);
    // A fit above 1 means the page is smaller than the area. It is printed at its natural size
    // unless expanding was asked for.
    if (fit > 1 && !expand)
        fit = 1;
    place.scale = fit * dpi / points_per_inch;
    place.width = width * fit;
    place.height = height * fit;
    place.x = (area_width - place.width) / 2;
    place.y = (area_height - place.height) / 2;
    return place;
}

int pdf_load_file(pdf_document*& document, const std::string& path) {
    document = nullptr;
    std::error_code failure;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failure);
    // Both a failed absolute lookup and an empty path report the open-file error.
    if (failure || path.empty())
        return PDF_ERROR_OPEN_FILE;
    // Poppler takes a URI: blanks, "#" and other characters of the path are escaped in it.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return PDF_ERROR_OPEN_FILE;
    }
    PopplerDocument* loaded = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (loaded == nullptr) {
        const int result = load_error(error);
        g_clear_error(&error);
        return result;
    }
    // A document with no pages is released and reported as damaged.
    if (poppler_document_get_n_pages(loaded) <= 0) {
        g_object_unref(loaded);
        return PDF_ERROR_DAMAGED;
    }
    // The caller owns the new document and must release it with pdf_free.
    document = new pdf_document;
    document->document = loaded;
    return PDF_OK;
}

void pdf_print_set_printer(pdf_document* document, const std::string& printer) {
    if (document != nullptr)
        document->printer = printer;
}

void pdf_print_set_first_page(pdf_document* document, int page) {
    if (document != nullptr)
        document->first_page = page;
}

void pdf_print_set_last_page(pdf_document* document, int page) {
    if (document != nullptr)
        document->last_page = page;
}

void pdf_print_expand_small_pages(pdf_document* document, int expand) {
    if (document != nullptr)
        document->expand_small_pages = expand != 0;
}

int pdf_print_to_dc2(pdf_document* document, device_context* dc) {
    if (document == nullptr || document->document == nullptr || dc == nullptr)
        return PDF_ERROR_BAD_ARGUMENT;
    const int count = poppler_document_get_n_pages(document->document);
    // With both bounds 0 and 10 pages, pages 1 to 10 print. A last page of 15 is clipped to 10. A
    // first page of 12 then exceeds the last and yields the page-range error.
    const int first = std::max(document->first_page, 1);
    const int last = document->last_page >= 1 ? std::min(document->last_page, count) : count;
    if (first > last)
        return PDF_ERROR_PAGE_RANGE;
    // The resolution and the printable area, in device units, are read once for the whole
    // document.
    const int dpi = get_device_caps(dc, LOGPIXELSX);
    const int area_width = get_device_caps(dc, HORZRES);
    const int area_height = get_device_caps(dc, VERTRES);
    if (dpi <= 0 || area_width <= 0 || area_height <= 0)
        return PDF_ERROR_PRINTING;
    for (int number = first; number <= last; ++number) {
        // One page at a time, released before the next: long documents must not pile up.
        PopplerPage* page = poppler_document_get_page(document->document, number - 1);
        if (page == nullptr)
            return PDF_ERROR_PRINTING;
        // The poppler page is released before any failure check, so an early return does not leak
        // it.
        const bool started = start_page(dc) > 0;
        const bool drawn =
            started && draw_page(page, dc, dpi, area_width, area_height, document->expand_small_pages);
        g_object_unref(page);
        if (!started)
            return PDF_ERROR_PRINTING;
        // end_page runs even after a failed draw, so the context does not stay inside an open
        // page.
        const bool ended = end_page(dc) > 0;
        if (!drawn || !ended)
            return PDF_ERROR_PRINTING;
    }
    return PDF_OK;
}

// Null is accepted. The poppler document is unreferenced before the wrapper is deleted.
void pdf_free(pdf_document* document) {
    if (document == nullptr)
        return;
    if (document->document != nullptr)
        g_object_unref(document->document);
    delete document;
}

} // namespace winapi
