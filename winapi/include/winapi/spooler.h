// Printers and their jobs on the print spooler, which is CUPS (CUPS_SERVER is honoured): OpenPrinter
// on a destination, our DEVMODE filled from the destination's defaults, GetJob and SetJob over the
// IPP job operations, and the one table between PWG media names and Windows paper ids.
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

constexpr error_code ERROR_INSUFFICIENT_BUFFER = 122;
constexpr error_code ERROR_INVALID_PRINTER_NAME = 1801;

// Paper ids callers compare against; other sizes get ids from first_custom_paper up.
constexpr std::int16_t DMPAPER_LETTER = 1;
constexpr std::int16_t DMPAPER_LEGAL = 5;
constexpr std::int16_t DMPAPER_A3 = 8;
constexpr std::int16_t DMPAPER_A4 = 9;
constexpr std::int16_t DMPAPER_A5 = 11;
constexpr std::int16_t DMPAPER_ENV_10 = 20;
constexpr std::int16_t DMPAPER_ENV_DL = 27;
constexpr std::int16_t DMPAPER_A6 = 70;
constexpr std::int16_t first_custom_paper = 256;

struct paper_size {
    std::int16_t id;
    const char* pwg_name;
};
// The fixed sizes, one entry per id.
const std::vector<paper_size>& paper_sizes();
// The paper id of a PWG media name: a fixed id, else first_custom_paper plus the name's position in
// the printer's supported media (others), else 0.
std::int16_t paper_id_for_media(const std::string& pwg_name, const std::vector<std::string>& others = {});
// The reverse; empty for an id that names nothing.
std::string media_for_paper_id(std::int16_t id, const std::vector<std::string>& others = {});

// DEVMODE: only the members callers read and write.
constexpr std::uint32_t DM_ORIENTATION = 0x1;
constexpr std::uint32_t DM_PAPERSIZE = 0x2;
constexpr std::uint32_t DM_COPIES = 0x100;
constexpr std::uint32_t DM_COLOR = 0x800;
constexpr std::uint32_t DM_DUPLEX = 0x1000;
constexpr std::int16_t DMORIENT_PORTRAIT = 1;
constexpr std::int16_t DMORIENT_LANDSCAPE = 2;
constexpr std::int16_t DMDUP_SIMPLEX = 1;
constexpr std::int16_t DMDUP_VERTICAL = 2;
constexpr std::int16_t DMDUP_HORIZONTAL = 3;
constexpr std::int16_t DMCOLOR_MONOCHROME = 1;
constexpr std::int16_t DMCOLOR_COLOR = 2;

struct devmode {
    std::uint32_t dmFields = 0;
    std::int16_t dmOrientation = DMORIENT_PORTRAIT;
    std::int16_t dmPaperSize = 0;
    std::int16_t dmCopies = 1;
    std::int16_t dmColor = DMCOLOR_COLOR;
    std::int16_t dmDuplex = DMDUP_SIMPLEX;
};

constexpr int DM_OUT_BUFFER = 2;
constexpr int DM_IN_BUFFER = 8;
constexpr int IDOK = 1;

struct printer;

// OpenPrinter: a destination of the CUPS server by name. ERROR_INVALID_PRINTER_NAME when it has none.
error_code open_printer(const std::string& name, printer*& handle);
void close_printer(printer* handle);
const std::string& printer_name(const printer* handle);
// The PWG names of the media the destination supports, in its order (custom paper ids follow it).
std::vector<std::string> supported_media(const printer* handle);

// DocumentProperties: mode 0 gives the size of a DEVMODE; DM_OUT_BUFFER fills output with the
// destination's defaults, or with input when DM_IN_BUFFER is set too (then checked against what the
// destination supports). IDOK, or a negative value on failure.
int document_properties(printer* handle, devmode* output, const devmode* input, int mode);

// JOB_INFO_1 and JOB_INFO_2, as far as callers read them.
constexpr std::uint32_t JOB_STATUS_PAUSED = 0x1;
constexpr std::uint32_t JOB_STATUS_ERROR = 0x2;
constexpr std::uint32_t JOB_STATUS_PRINTING = 0x10;
constexpr std::uint32_t JOB_STATUS_OFFLINE = 0x20;
constexpr std::uint32_t JOB_STATUS_PAPEROUT = 0x40;
constexpr std::uint32_t JOB_STATUS_PRINTED = 0x80;
constexpr std::uint32_t JOB_STATUS_DELETED = 0x100;
constexpr std::uint32_t JOB_STATUS_BLOCKED_DEVQ = 0x200;
constexpr std::uint32_t JOB_STATUS_RESTART = 0x800;

struct job_info {
    std::uint32_t job_id = 0;
    std::uint32_t status = 0; // pending jobs have no bit set
    std::string document;     // job-name
    std::string parameters;   // job-description
};

// The Status bits of an IPP job-state.
std::uint32_t job_status_for_ipp_state(int ipp_job_state);

// GetJob: level 1 reads the Status and the document's name, level 2 the parameters too;
// ERROR_INVALID_PARAMETER for a job the spooler does not know.
error_code get_job(printer* handle, std::uint32_t job_id, job_info& job, int level = 2);

constexpr int JOB_CONTROL_DELETE = 5;
// SetJob: level 0 with JOB_CONTROL_DELETE cancels the job; level 2 writes job's parameters as the
// job-description.
error_code set_job(printer* handle, std::uint32_t job_id, int level, const job_info* job, int command);

} // namespace winapi
