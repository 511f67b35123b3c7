// The calls a module of this layer hands the task program that loads it: a table of the module's
// functions, typed by their own declarations, that the program's stand-in functions call through.
#pragma once

#include "winapi/gdiplus.h"
#include "winapi/pdf_print.h"
#include "winapi/printer_dc.h"
#include "winapi/spooler.h"
#include "winapi/spooler_enum.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

// Changes with the tables: a module of another build is refused rather than called wrongly.
constexpr std::uint32_t module_calls_version = 2;

struct spooler_calls {
    std::uint32_t version = module_calls_version;
    std::uint32_t size = sizeof(spooler_calls);
    decltype(&winapi::open_printer) open_printer = nullptr;
    decltype(&winapi::close_printer) close_printer = nullptr;
    decltype(&winapi::document_properties) document_properties = nullptr;
    decltype(&winapi::get_job) get_job = nullptr;
    decltype(&winapi::set_job) set_job = nullptr;
    decltype(&winapi::enum_printers) enum_printers = nullptr;
    decltype(&winapi::get_printer) get_printer = nullptr;
    int (*device_capability)(const std::string&, const std::string&, int, const devmode*) = nullptr;
    int (*device_papers)(const std::string&, const std::string&, int, std::vector<std::uint16_t>&,
                         const devmode*) = nullptr;
    int (*device_paper_sizes)(const std::string&, const std::string&, int, std::vector<point>&,
                              const devmode*) = nullptr;
    decltype(&winapi::paper_physical_offsets) paper_physical_offsets = nullptr;
};

struct drawing_calls {
    std::uint32_t version = module_calls_version;
    std::uint32_t size = sizeof(drawing_calls);
    decltype(&winapi::create_dc) create_dc = nullptr;
    decltype(&winapi::reset_dc) reset_dc = nullptr;
    decltype(&winapi::start_doc) start_doc = nullptr;
    decltype(&winapi::start_page) start_page = nullptr;
    decltype(&winapi::end_page) end_page = nullptr;
    decltype(&winapi::end_doc) end_doc = nullptr;
    decltype(&winapi::delete_dc) delete_dc = nullptr;
    decltype(&winapi::get_device_caps) get_device_caps = nullptr;
    decltype(&winapi::stretch_dibits) stretch_dibits = nullptr;
    decltype(&winapi::pdf_load_file) pdf_load_file = nullptr;
    decltype(&winapi::pdf_print_set_printer) pdf_print_set_printer = nullptr;
    decltype(&winapi::pdf_print_set_first_page) pdf_print_set_first_page = nullptr;
    decltype(&winapi::pdf_print_set_last_page) pdf_print_set_last_page = nullptr;
    decltype(&winapi::pdf_print_expand_small_pages) pdf_print_expand_small_pages = nullptr;
    decltype(&winapi::pdf_print_to_dc2) pdf_print_to_dc2 = nullptr;
    decltype(&winapi::pdf_free) pdf_free = nullptr;
    decltype(&winapi::bitmap_from_file) bitmap_from_file = nullptr;
    decltype(&winapi::bitmap_width) bitmap_width = nullptr;
    decltype(&winapi::bitmap_height) bitmap_height = nullptr;
    decltype(&winapi::create_hbitmap_from_bitmap) create_hbitmap_from_bitmap = nullptr;
    decltype(&winapi::dispose_bitmap) dispose_bitmap = nullptr;
    decltype(&winapi::get_object) get_object = nullptr;
    decltype(&winapi::delete_object) delete_object = nullptr;
    // Reads the font configuration that drawing a page needs first.
    void (*warm_up)() = nullptr;
};

} // namespace winapi

// Each module's one entry: its table, for the program that loads it.
extern "C" {
const winapi::spooler_calls* tavrel_spooler_calls();
const winapi::drawing_calls* tavrel_drawing_calls();
}
