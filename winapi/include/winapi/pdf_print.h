// The closed PDF library's print calls over poppler-glib: a document loaded from a file, its page
// range and small-page rule, and each page of the range drawn as vectors on its own page of a printer
// device context, fitted to the printable area.
#pragma once

#include "winapi/printer_dc.h"

#include <string>

namespace winapi {

// Results of pdf_load_file and pdf_print_to_dc2.
constexpr int PDF_OK = 0;
constexpr int PDF_ERROR_OPEN_FILE = 1;
constexpr int PDF_ERROR_DAMAGED = 3;
constexpr int PDF_ERROR_ENCRYPTED = 4;
// The page range selects no page of the document.
constexpr int PDF_ERROR_PAGE_RANGE = 20;
// A page could not be read or drawn, or the device context refused a page.
constexpr int PDF_ERROR_PRINTING = 21;
constexpr int PDF_ERROR_BAD_ARGUMENT = 22;

struct pdf_document;

// pdfLoadFileW: PDF_OK and the document, or an error and null. A document that needs a password
// (PDF_ERROR_ENCRYPTED) or has no readable page (PDF_ERROR_DAMAGED) is refused here.
int pdf_load_file(pdf_document*& document, const std::string& path);
// pdfPrintSetPrinter: the destination the document is printed on (kept, the device context decides).
void pdf_print_set_printer(pdf_document* document, const std::string& printer);
// pdfPrintSetFirstPage and pdfPrintSetLastPage: 1-based; a value below 1 leaves that end of the range
// open, and a last page beyond the document is its end.
void pdf_print_set_first_page(pdf_document* document, int page);
void pdf_print_set_last_page(pdf_document* document, int page);
// pdfPrintExpandSmallPages: with a non-zero flag, pages smaller than the printable area are enlarged.
void pdf_print_expand_small_pages(pdf_document* document, int expand);
// pdfPrintToDC2: each page of the range on its own page of the started document. PDF_OK, or an error
// (PDF_ERROR_PAGE_RANGE when the range selects nothing, and then no page is started).
int pdf_print_to_dc2(pdf_document* document, device_context* dc);
// pdfFree.
void pdf_free(pdf_document* document);

// Where a page of the given size in points lands in a printable area of the given device units:
// turned a quarter counter-clockwise when its orientation differs from the area's, scaled keeping its
// aspect (shrunk when larger, enlarged only when expand is set), centred. x, y, width and height are
// the placed (turned) page in device units.
struct page_placement {
    bool turned = false;
    double scale = 1; // device units per point
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
page_placement place_page(double width_points, double height_points, int dpi, int area_width, int area_height,
                          bool expand);

} // namespace winapi
