// The spooler module's entry: the table of the spooler calls (spooler.h, spooler_enum.h) that the task
// program calls through once it has loaded this module.
#include "module_calls.h"

extern "C" __attribute__((visibility("default"))) const winapi::spooler_calls* tavrel_spooler_calls() {
    static const winapi::spooler_calls calls = [] {
        winapi::spooler_calls table;
        table.open_printer = &winapi::open_printer;
        table.close_printer = &winapi::close_printer;
        table.document_properties = &winapi::document_properties;
        table.get_job = &winapi::get_job;
        table.set_job = &winapi::set_job;
        table.enum_printers = &winapi::enum_printers;
        table.get_printer = &winapi::get_printer;
        table.device_capability = &winapi::device_capabilities;
        table.device_papers = &winapi::device_capabilities;
        table.device_paper_sizes = &winapi::device_capabilities;
        table.paper_physical_offsets = &winapi::paper_physical_offsets;
        return table;
    }();
    return &calls;
}
