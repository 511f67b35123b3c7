// The drawing module's entry: the table of the device context, PDF print and GDI+ calls that the task
// program calls through once it has loaded this module (and the spooler module it needs).
#include "module_calls.h"

#include <fontconfig/fontconfig.h>

extern "C" __attribute__((visibility("default"))) const winapi::drawing_calls* tavrel_drawing_calls() {
    static const winapi::drawing_calls calls = [] {
        winapi::drawing_calls table;
        table.create_dc = &winapi::create_dc;
        table.reset_dc = &winapi::reset_dc;
        table.start_doc = &winapi::start_doc;
        table.start_page = &winapi::start_page;
        table.end_page = &winapi::end_page;
        table.end_doc = &winapi::end_doc;
        table.delete_dc = &winapi::delete_dc;
        table.get_device_caps = &winapi::get_device_caps;
        table.stretch_dibits = &winapi::stretch_dibits;
        table.pdf_load_file = &winapi::pdf_load_file;
        table.pdf_print_set_printer = &winapi::pdf_print_set_printer;
        table.pdf_print_set_first_page = &winapi::pdf_print_set_first_page;
        table.pdf_print_set_last_page = &winapi::pdf_print_set_last_page;
        table.pdf_print_expand_small_pages = &winapi::pdf_print_expand_small_pages;
        table.pdf_print_to_dc2 = &winapi::pdf_print_to_dc2;
        table.pdf_free = &winapi::pdf_free;
        table.bitmap_from_file = &winapi::bitmap_from_file;
        table.bitmap_width = &winapi::bitmap_width;
        table.bitmap_height = &winapi::bitmap_height;
        table.create_hbitmap_from_bitmap = &winapi::create_hbitmap_from_bitmap;
        table.dispose_bitmap = &winapi::dispose_bitmap;
        table.get_object = &winapi::get_object;
        table.delete_object = &winapi::delete_object;
        // The first glyph poppler draws reads every configuration file of fontconfig otherwise.
        table.warm_up = [] { FcInit(); };
        return table;
    }();
    return &calls;
}
