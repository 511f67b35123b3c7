// The print task for PDF documents: the document loaded through the PDF print calls, with the job's
// page range and fit rule, and drawn on the printer's device context once per repeat.
#pragma once

#include "print_file_win32.h"

#include "winapi/pdf_print.h"

namespace tavrel {

class print_file_pdf : public print_file_win32 {
public:
    static rivlet::smart_ref<task> create();
    ~print_file_pdf() override;

protected:
    bool setup() override;
    bool render() override;

private:
    winapi::pdf_document* document = nullptr;
};

} // namespace tavrel
