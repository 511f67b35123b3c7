// What printer discovery asks of the spooler: EnumPrinters over the CUPS server's queues and the
// user's printer connections, GetPrinter level 2 with the Status bits of a printer's state and reasons,
// and DeviceCapabilities with the physical offsets of one paper, all from the queues' IPP attributes.
#pragma once

#include "winapi/errors.h"
#include "winapi/spooler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

// EnumPrinters flags.
constexpr std::uint32_t PRINTER_ENUM_LOCAL = 0x2;
constexpr std::uint32_t PRINTER_ENUM_CONNECTIONS = 0x4;

// PRINTER_INFO_2 Attributes.
constexpr std::uint32_t PRINTER_ATTRIBUTE_NETWORK = 0x10;
constexpr std::uint32_t PRINTER_ATTRIBUTE_LOCAL = 0x40;
constexpr std::uint32_t PRINTER_ATTRIBUTE_FAX = 0x4000;
constexpr std::uint32_t PRINTER_ATTRIBUTE_TS = 0x8000;

// PRINTER_INFO_2 Status.
constexpr std::uint32_t PRINTER_STATUS_PAUSED = 0x1;
constexpr std::uint32_t PRINTER_STATUS_ERROR = 0x2;
constexpr std::uint32_t PRINTER_STATUS_PENDING_DELETION = 0x4;
constexpr std::uint32_t PRINTER_STATUS_PAPER_JAM = 0x8;
constexpr std::uint32_t PRINTER_STATUS_PAPER_OUT = 0x10;
constexpr std::uint32_t PRINTER_STATUS_PAPER_PROBLEM = 0x40;
constexpr std::uint32_t PRINTER_STATUS_OFFLINE = 0x80;
constexpr std::uint32_t PRINTER_STATUS_IO_ACTIVE = 0x100;
constexpr std::uint32_t PRINTER_STATUS_BUSY = 0x200;
constexpr std::uint32_t PRINTER_STATUS_PRINTING = 0x400;
constexpr std::uint32_t PRINTER_STATUS_OUTPUT_BIN_FULL = 0x800;
constexpr std::uint32_t PRINTER_STATUS_NOT_AVAILABLE = 0x1000;
constexpr std::uint32_t PRINTER_STATUS_WAITING = 0x2000;
constexpr std::uint32_t PRINTER_STATUS_PROCESSING = 0x4000;
constexpr std::uint32_t PRINTER_STATUS_WARMING_UP = 0x10000;
constexpr std::uint32_t PRINTER_STATUS_TONER_LOW = 0x20000;
constexpr std::uint32_t PRINTER_STATUS_NO_TONER = 0x40000;
constexpr std::uint32_t PRINTER_STATUS_DOOR_OPEN = 0x400000;
// A bit of this layer's own, past those Windows uses: the queue refuses jobs (cupsreject), which no
// Windows queue does.
constexpr std::uint32_t PRINTER_STATUS_NOT_ACCEPTING_JOBS = 0x80000000;

// DeviceCapabilities indexes.
constexpr int DC_PAPERS = 2;
constexpr int DC_PAPERSIZE = 3;
constexpr int DC_DUPLEX = 7;
constexpr int DC_ORIENTATION = 17;
constexpr int DC_COPIES = 18;
constexpr int DC_COLORDEVICE = 32;

// The most printers one enumeration or connections file yields; the rest are left out.
constexpr std::size_t max_enumerated_printers = 4096;

// PRINTER_INFO_4: a queue of the CUPS server by its name, or a connection as "printer@server".
struct printer_info_4 {
    std::string pPrinterName;
    std::string pServerName; // empty for the server's own queues
    std::uint32_t Attributes = 0;
};

// EnumPrinters level 4. PRINTER_ENUM_LOCAL: the queues of the CUPS server (CUPS_SERVER is honoured);
// PRINTER_ENUM_CONNECTIONS: the calling user's connections, the "Dest" and "Default" lines of
// $HOME/.cups/lpoptions that name printer@server (a name without a server is a connection when
// $HOME/.cups/client.conf names a ServerName). A server that cannot be asked is an error
// (RPC_S_SERVER_UNAVAILABLE), never an empty list.
error_code enum_printers(std::uint32_t flags, std::vector<printer_info_4>& printers);

// PRINTER_INFO_2, as far as discovery reads it.
struct printer_info_2 {
    std::string pPrinterName;
    std::string pPortName;   // device-uri
    std::string pDriverName; // printer-make-and-model
    std::string pLocation;
    std::string pComment; // printer-info: the queue's description, what its users call it
    devmode pDevMode;
    std::uint32_t Attributes = 0;
    std::uint32_t Status = 0;
};

// The Status bits of an IPP printer-state, its printer-state-reasons (suffixes "-report", "-warning"
// and "-error" are ignored) and its printer-is-accepting-jobs.
std::uint32_t printer_status_for_ipp(int printer_state, const std::vector<std::string>& reasons,
                                     bool accepting = true);

// OpenPrinter, GetPrinter level 2 and ClosePrinter in one, for a queue or a connection by the name
// EnumPrinters gave. ERROR_INVALID_PRINTER_NAME when the server has no such printer,
// RPC_S_SERVER_UNAVAILABLE when it cannot be asked.
error_code get_printer(const std::string& name, printer_info_2& info);

// A paper size in tenths of a millimetre.
struct point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// DeviceCapabilities of the printer device names (port is not used): for DC_COLORDEVICE, DC_ORIENTATION
// and DC_DUPLEX 1 or 0, for DC_COPIES the most copies, for DC_PAPERS and DC_PAPERSIZE the number of
// papers (media-supported, ids from the paper table). -1 when the printer cannot be asked or the
// capability is unknown.
int device_capabilities(const std::string& device, const std::string& port, int capability,
                        const devmode* mode);
// DC_PAPERS: papers receives the paper ids; the count, or -1.
int device_capabilities(const std::string& device, const std::string& port, int capability,
                        std::vector<std::uint16_t>& papers, const devmode* mode);
// DC_PAPERSIZE: sizes receives the papers' sizes in the same order; the count, or -1.
int device_capabilities(const std::string& device, const std::string& port, int capability,
                        std::vector<point>& sizes, const devmode* mode);

// GetDeviceCaps(PHYSICALOFFSETX and PHYSICALOFFSETY) of a device context made for one paper of the
// printer, in device units at the printer's resolution: the paper's left and top margins, 0 and 0 when
// the printer offers the paper borderless.
error_code paper_physical_offsets(const std::string& device, std::int16_t paper_id, int& offset_x,
                                  int& offset_y);

} // namespace winapi
