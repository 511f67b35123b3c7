// Print spooler change notifications over CUPS: the print server is the CUPS server named by
// CUPS_SERVER (or the client configuration), and a change notification is an IPP subscription read
// with the pull method at a short interval. Its handle is a descriptor that stays readable while
// changes wait to be read, so a run loop can wait on it like any other handle.
#pragma once

#include "winapi/errors.h"

#include <chrono>
#include <cstdint>

namespace winapi {

// The spooler cannot be reached.
constexpr error_code RPC_S_SERVER_UNAVAILABLE = 1722;

constexpr std::uint32_t PRINTER_CHANGE_ADD_PRINTER = 0x1;
constexpr std::uint32_t PRINTER_CHANGE_SET_PRINTER = 0x2;
constexpr std::uint32_t PRINTER_CHANGE_DELETE_PRINTER = 0x4;

using printer_change_handle = int;
constexpr printer_change_handle INVALID_PRINTER_CHANGE_HANDLE = -1;

struct print_server;

// OpenPrinter without a printer name: a connection to the CUPS server. RPC_S_SERVER_UNAVAILABLE when
// it does not answer.
error_code open_print_server(print_server*& server);
void close_print_server(print_server* server);

// How often the subscription is asked for new events; 1 second unless set.
void set_printer_change_poll_interval(std::chrono::milliseconds interval);

// FindFirstPrinterChangeNotification: subscribes to the changes that filter asks for (other bits are
// ignored; a filter with none of the three is ERROR_INVALID_PARAMETER): printers added, printers
// deleted, and for PRINTER_CHANGE_SET_PRINTER a printer's state changed as discovery reads it (stopped
// or not, accepting jobs or not, the reasons that give Status bits, and the end of its printing; the
// start of a job is no change). Options are not used. Changes made after it returns are seen.
// INVALID_PRINTER_CHANGE_HANDLE on failure, error then says why.
printer_change_handle find_first_printer_change_notification(print_server* server, std::uint32_t filter,
                                                             std::uint32_t options, error_code& error);

// FindNextPrinterChangeNotification: the PRINTER_CHANGE_* bits seen since the last call (0 when none)
// and the handle is no longer readable until the next change. When the server lost the subscription it
// is made again and every bit of the filter is reported, as changes may have been missed. An error when
// the subscription could not be kept.
error_code find_next_printer_change_notification(printer_change_handle notification, std::uint32_t& change);

// FindClosePrinterChangeNotification: ends the subscription and closes the handle.
error_code find_close_printer_change_notification(printer_change_handle notification);

} // namespace winapi
