// The PDF print task's setup and render over the PDF print calls of the platform layer.
#include "print_file_pdf.h"

#include "app.h"

#include "Rivlet/RVLog.h"

namespace tavrel {

rivlet::smart_ref<task> print_file_pdf::create() {
    return rivlet::make_ref<print_file_pdf>();
}

print_file_pdf::~print_file_pdf() {
    if (document != nullptr)
        winapi::pdf_free(document);
}

bool print_file_pdf::setup() {
    const app::options& settings = app::instance()->settings;
    const int result = winapi::pdf_load_file(document, settings.file_name);
    if (result != winapi::PDF_OK) {
        RV_LOG(rivlet::log::error, "pdfLoadFile() failed: %d", result);
        // Cleared so that the destructor, which frees only a non-null document, leaves a failed
        // load alone.
        document = nullptr;
        return false;
    }
    winapi::pdf_print_set_printer(document, settings.destination);
    // A page number of zero leaves that end of the range as the PDF print calls default it.
    if (settings.first_page != 0)
        winapi::pdf_print_set_first_page(document, settings.first_page);
    if (settings.last_page != 0)
        winapi::pdf_print_set_last_page(document, settings.last_page);
    if (settings.fit_to_page)
        winapi::pdf_print_expand_small_pages(document, 1);
    return true;
}

// Each repeat prints the whole page range again.
bool print_file_pdf::render() {
    // repeat_count comes from spool: 1 when the printer makes the copies itself, else the copies
    // asked for; zero or fewer prints nothing and still succeeds.
    for (int copy = 0; copy < repeat_count; ++copy) {
        const int result = winapi::pdf_print_to_dc2(document, device_context);
        if (result != winapi::PDF_OK) {
            RV_LOG(rivlet::log::error, "pdfPrintToDC2() failed: %d", result);
            // The first failing copy ends the render; copies already drawn stay on the device
            // context.
            return false;
        }
    }
    return true;
}

} // namespace tavrel
