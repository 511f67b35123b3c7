// The print spooler over libcups: destinations opened by name, their defaults as a DEVMODE, job states
// read with Get-Job-Attributes and mapped to the Windows Status bits, Cancel-Job and the job-description
// written for SetJob, and the table of paper ids.
#include "winapi/spooler.h"

#include "spooler_printer.h"

#include <cups/cups.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

namespace winapi {

namespace {

// How long opening a printer connection may wait for its server.
constexpr int connect_timeout_ms = 30000;

// The attributes that one Get-Printer-Attributes request fetches to build a DEVMODE in
// document_properties. media-supported is among them so that a media-default outside the fixed
// paper table can still get a custom paper id.
const char* const printer_defaults[] = {"copies-default",           "media-default",
                                        "media-supported",          "orientation-requested-default",
                                        "print-color-mode-default", "sides-default"};

// Every request to a printer starts with the same two operation attributes: the handle's IPP URI
// and the libcups user name. cupsDoRequest takes the request and frees it.
ipp_t* new_printer_request(ipp_op_t operation, const printer* handle) {
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, handle->uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// A job operation names its job by printer-uri plus job-id, not by a job URI.
ipp_t* new_job_request(ipp_op_t operation, const printer* handle, std::uint32_t job_id) {
    ipp_t* request = new_printer_request(operation, handle);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
    return request;
}

// The Windows error of a failed request.
error_code error_of_request() {
    // Reads the last libcups status of this thread, so it must run right after the failed request
    // and before any other libcups call replaces it. Not-found and not-possible become
    // ERROR_INVALID_PARAMETER, the three permission statuses become ERROR_ACCESS_DENIED, and every
    // other failure becomes ERROR_GEN_FAILURE.
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_NOT_POSSIBLE)
        return ERROR_INVALID_PARAMETER;
    if (status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
        status == IPP_STATUS_ERROR_NOT_AUTHENTICATED)
        return ERROR_ACCESS_DENIED;
    return ERROR_GEN_FAILURE;
}

// Gives the first string value of the named attribute, under any value tag. It gives "" when the
// attribute is absent or its first value is not a string.
std::string text_of(ipp_t* response, const char* name) {
    ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* value = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
    return value != nullptr ? value : std::string();
}

// The handles open now, by the name they were opened with. A process opens one printer several times
// over (its task, its device context, the job tag): a destination that another open handle found
// moments ago is copied from it instead of being asked of the server again.
struct open_handles {
    // Guards by_name and also every handle's defaults field, because known_defaults reads those
    // across handles.
    std::mutex mutex;
    // A multimap because several handles may share a name. open_printer adds the entries and
    // close_printer removes them before deleting, so every pointer here is to a live handle.
    std::multimap<std::string, const printer*> by_name;
};

open_handles& handles() {
    // Lives for the process: handles may be closed from other statics' destructors.
    static open_handles* open = new open_handles;
    return *open;
}

// The defaults that this handle, or another open handle of the same name, has read already. A task reads
// them twice over (its device context, its DEVMODE) on two handles moments apart: the scheduler is asked
// once.
std::optional<devmode> known_defaults(printer* handle) {
    open_handles& open = handles();
    std::lock_guard<std::mutex> lock(open.mutex);
    // The handle's own cache comes first, then any other handle of the same name. A copy found
    // there is stored in this handle, so the next call skips the scan.
    if (handle->defaults)
        return handle->defaults;
    const auto [first, last] = open.by_name.equal_range(handle->name);
    for (auto it = first; it != last; ++it)
        if (it->second->defaults) {
            handle->defaults = it->second->defaults;
            return handle->defaults;
        }
    return std::nullopt;
}

// Written under the mutex because known_defaults on another thread may be copying this handle's
// defaults at the same moment.
void remember_defaults(printer* handle, const devmode& defaults) {
    open_handles& open = handles();
    std::lock_guard<std::mutex> lock(open.mutex);
    handle->defaults = defaults;
}

cups_dest_t* destination_of(const std::string& name, http_t* http, const std::string& queue) {
    {
        open_handles& open = handles();
        std::lock_guard<std::mutex> lock(open.mutex);
        const auto found = open.by_name.find(name);
        cups_dest_t* copy = nullptr;
        if (found != open.by_name.end() && found->second->dest != nullptr &&
            cupsCopyDest(found->second->dest, 0, &copy) == 1)
            return copy;
    }
    // Asks the connection that open_printer chose, by queue name only: for "q@h" it looks up "q"
    // on h. The result is null when no destination is found.
    return cupsGetNamedDest(http, queue.c_str(), nullptr);
}

} // namespace

// Fixed Windows paper ids paired with PWG self-describing media names. Both conversions below
// search this table before they fall back to custom ids.
const std::vector<paper_size>& paper_sizes() {
    static const std::vector<paper_size> table = {
        {DMPAPER_LETTER, "na_letter_8.5x11in"}, {DMPAPER_LEGAL, "na_legal_8.5x14in"},
        {DMPAPER_A3, "iso_a3_297x420mm"},       {DMPAPER_A4, "iso_a4_210x297mm"},
        {DMPAPER_A5, "iso_a5_148x210mm"},       {DMPAPER_ENV_10, "na_number-10_4.125x9.5in"},
        {DMPAPER_ENV_DL, "iso_dl_110x220mm"},   {DMPAPER_A6, "iso_a6_105x148mm"},
    };
    return table;
}

// Table ids come first. Otherwise the id is first_custom_paper plus the name's index in others, so
// with others {"iso_a4_210x297mm", "x_custom"}, "x_custom" gets first_custom_paper + 1. An index
// whose id would pass INT16_MAX is never used, and 0 means no match.
std::int16_t paper_id_for_media(const std::string& pwg_name, const std::vector<std::string>& others) {
    for (const paper_size& size : paper_sizes())
        if (pwg_name == size.pwg_name)
            return size.id;
    for (std::size_t i = 0; i < others.size() && first_custom_paper + i <= INT16_MAX; ++i)
        if (others[i] == pwg_name)
            return static_cast<std::int16_t>(first_custom_paper + i);
    return 0;
}

// The inverse of paper_id_for_media, and it needs the same others list in the same order. It
// returns "" for an unknown id or for an index past the end of others.
std::string media_for_paper_id(std::int16_t id, const std::vector<std::string>& others) {
    for (const paper_size& size : paper_sizes())
        if (size.id == id)
            return size.pwg_name;
    if (id >= first_custom_paper && static_cast<std::size_t>(id - first_custom_paper) < others.size())
        return others[static_cast<std::size_t>(id - first_custom_paper)];
    return std::string();
}

// A name "queue@server[:port]" is a printer connection: the queue on that server, as the user's CUPS
// client configuration names remote destinations.
error_code open_printer(const std::string& name, printer*& handle) {
    handle = nullptr;
    // rfind takes the last '@', so the queue part keeps any earlier one. Without an '@', substr(0,
    // npos) gives the whole name and the default server connection is used.
    const std::size_t at = name.rfind('@');
    const std::string queue = name.substr(0, at);
    if (queue.empty() || queue.find('/') != std::string::npos)
        return ERROR_INVALID_PRINTER_NAME;
    http_t* http = CUPS_HTTP_DEFAULT;
    std::string host = "localhost";
    // A local queue uses the client's IPP port. A connection keeps that same port unless its name
    // gives one.
    int port = ippPort();
    if (at != std::string::npos) {
        host = name.substr(at + 1);
        const std::size_t colon = host.rfind(':');
        // The ']' test tells a port colon from a colon inside a bracketed IPv6 literal. In "[a:b]"
        // the last colon has ']' after it, so there is no port, while "[a:b]:8631" gives port
        // 8631. The brackets are then stripped for httpConnect2.
        if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
            port = std::atoi(host.c_str() + colon + 1);
            host.erase(colon);
        }
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // atoi gives 0 for a non-numeric port, so a name like "q@h:x" is refused here.
        if (host.empty() || port <= 0 || port > 65535)
            return ERROR_INVALID_PRINTER_NAME;
        // A blocking connection with the 30-second timeout. The handle owns it from here on, and
        // close_printer closes it.
        http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                            connect_timeout_ms, nullptr);
        if (http == nullptr)
            return ERROR_INVALID_PRINTER_NAME;
    }
    cups_dest_t* dest = destination_of(name, http, queue);
    if (dest == nullptr) {
        // Only a connection made here is closed, because CUPS_HTTP_DEFAULT belongs to libcups.
        if (http != CUPS_HTTP_DEFAULT)
            httpClose(http);
        return ERROR_INVALID_PRINTER_NAME;
    }
    char uri[HTTP_MAX_URI];
    // The URI names the server that the name points to (localhost for a local queue), and the
    // queue is percent-encoded into the /printers/ path.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, host.c_str(), port, "/printers/%s",
                     queue.c_str());
    // The handle owns dest and http. Its defaults start empty and document_properties fills them
    // in.
    handle = new printer{name, queue, uri, http, dest, std::nullopt};
    open_handles& open = handles();
    std::lock_guard<std::mutex> lock(open.mutex);
    // Registered only once the handle is complete, so other threads that find it always see a
    // usable dest.
    open.by_name.emplace(name, handle);
    return ERROR_SUCCESS;
}

void close_printer(printer* handle) {
    if (handle == nullptr)
        return;
    {
        // Erases only the entry for this pointer, so other handles of the same name stay
        // registered and keep serving their dest and defaults. This step comes before dest is
        // freed, because destination_of copies dest under the same lock.
        open_handles& open = handles();
        std::lock_guard<std::mutex> lock(open.mutex);
        const auto [first, last] = open.by_name.equal_range(handle->name);
        for (auto it = first; it != last; ++it)
            if (it->second == handle) {
                open.by_name.erase(it);
                break;
            }
    }
    if (handle->dest != nullptr)
        cupsFreeDests(1, handle->dest);
    if (handle->http != CUPS_HTTP_DEFAULT)
        httpClose(handle->http);
    delete handle;
}

const std::string& printer_name(const printer* handle) {
    return handle->name;
}

// Gives the media-supported names in the server's order. The order matters because custom paper
// ids are indexes into such a list.
std::vector<std::string> supported_media(const printer* handle) {
    std::vector<std::string> media;
    ipp_t* request = new_printer_request(IPP_OP_GET_PRINTER_ATTRIBUTES, handle);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "media-supported");
    ipp_t* response = cupsDoRequest(handle->http, request, "/");
    if (ipp_attribute_t* attribute = ippFindAttribute(response, "media-supported", IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(attribute); ++i)
            if (const char* name = ippGetString(attribute, i, nullptr))
                media.emplace_back(name);
    ippDelete(response);
    return media;
}

// Follows DocumentProperties. Without an output buffer or without DM_OUT_BUFFER it returns the
// DEVMODE size. With DM_IN_BUFFER and an input it copies the input unchanged. Otherwise it gives
// the printer defaults, cached or read from the server. A null handle or a failed request gives
// -1.
int document_properties(printer* handle, devmode* output, const devmode* input, int mode) {
    if (handle == nullptr)
        return -1;
    if (output == nullptr || (mode & DM_OUT_BUFFER) == 0)
        return static_cast<int>(sizeof(devmode));
    if ((mode & DM_IN_BUFFER) != 0 && input != nullptr) {
        *output = *input;
        return IDOK;
    }
    if (const std::optional<devmode> known = known_defaults(handle)) {
        *output = *known;
        return IDOK;
    }
    ipp_t* request = new_printer_request(IPP_OP_GET_PRINTER_ATTRIBUTES, handle);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof printer_defaults / sizeof printer_defaults[0]), nullptr,
                  printer_defaults);
    ipp_t* response = cupsDoRequest(handle->http, request, "/");
    // Any status above the last success code counts as failure, and a non-null response is still
    // freed before returning.
    if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        return -1;
    }
    devmode defaults;
    // All five fields are marked as set even when the server omits an attribute; the devmode's
    // initial value then stands for that field.
    defaults.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_COLOR | DM_DUPLEX;
    if (ipp_attribute_t* copies = ippFindAttribute(response, "copies-default", IPP_TAG_INTEGER))
        defaults.dmCopies = static_cast<std::int16_t>(ippGetInteger(copies, 0));
    if (ipp_attribute_t* orientation =
            ippFindAttribute(response, "orientation-requested-default", IPP_TAG_ENUM)) {
        const int value = ippGetInteger(orientation, 0);
        // IPP orientation values 4 (landscape) and 5 (reverse-landscape) both map to landscape.
        // Every other value, and a missing attribute, leaves portrait.
        defaults.dmOrientation = value == 4 || value == 5 ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    }
    const std::string colour = text_of(response, "print-color-mode-default");
    // Colour unless the default is one of the three monochrome keywords, so a missing attribute
    // ("") also reads as colour.
    defaults.dmColor = colour == "monochrome" || colour == "process-monochrome" || colour == "bi-level"
                           ? DMCOLOR_MONOCHROME
                           : DMCOLOR_COLOR;
    const std::string sides = text_of(response, "sides-default");
    // A missing sides-default or a one-sided one gives simplex.
    defaults.dmDuplex = sides == "two-sided-long-edge"    ? DMDUP_VERTICAL
                        : sides == "two-sided-short-edge" ? DMDUP_HORIZONTAL
                                                          : DMDUP_SIMPLEX;
    std::vector<std::string> media;
    if (ipp_attribute_t* attribute = ippFindAttribute(response, "media-supported", IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(attribute); ++i)
            if (const char* name = ippGetString(attribute, i, nullptr))
                media.emplace_back(name);
    // A media-default that is missing, or found neither in the table nor in media-supported, gives
    // paper id 0.
    defaults.dmPaperSize = paper_id_for_media(text_of(response, "media-default"), media);
    ippDelete(response);
    // Cached only after a successful request, so a failed one is asked again on the next call.
    remember_defaults(handle, defaults);
    *output = defaults;
    return IDOK;
}

// Maps held to paused, stopped to blocked, and each finished state to its own bit; a pending or
// unrecognised state gives 0.
std::uint32_t job_status_for_ipp_state(int ipp_job_state) {
    switch (ipp_job_state) {
    case IPP_JSTATE_HELD:
        return JOB_STATUS_PAUSED;
    case IPP_JSTATE_PROCESSING:
        return JOB_STATUS_PRINTING;
    case IPP_JSTATE_STOPPED:
        return JOB_STATUS_BLOCKED_DEVQ;
    case IPP_JSTATE_CANCELED:
        return JOB_STATUS_DELETED;
    case IPP_JSTATE_ABORTED:
        return JOB_STATUS_ERROR;
    case IPP_JSTATE_COMPLETED:
        return JOB_STATUS_PRINTED;
    default: // pending: waiting in the queue
        return 0;
    }
}

error_code get_job(printer* handle, std::uint32_t job_id, job_info& job, int level) {
    if (handle == nullptr)
        return ERROR_INVALID_HANDLE;
    // A look at a job under way asks for what it reads alone: the scheduler answers it among everybody
    // else's requests. "job-description" also names a group of attributes, which leaves out the
    // attribute itself: the parameters come with every attribute.
    static const char* const looked_at[] = {"job-state", "job-name"};
    ipp_t* request = new_job_request(IPP_OP_GET_JOB_ATTRIBUTES, handle, job_id);
    if (level == 1)
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(std::size(looked_at)), nullptr, looked_at);
    else
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(handle->http, request, "/");
    if (response == nullptr || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        return error_of_request();
    }
    // The job is reset first, so an attribute the server omits leaves status 0 and an empty name
    // or parameters.
    job = job_info{};
    job.job_id = job_id;
    if (ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
        job.status = job_status_for_ipp_state(ippGetInteger(state, 0));
    job.document = text_of(response, "job-name");
    job.parameters = text_of(response, "job-description");
    ippDelete(response);
    return ERROR_SUCCESS;
}

error_code set_job(printer* handle, std::uint32_t job_id, int level, const job_info* job, int command) {
    if (handle == nullptr)
        return ERROR_INVALID_HANDLE;
    // Deletion is handled before the level and job checks, so it needs neither. The response is
    // discarded and success is judged from cupsLastError.
    if (command == JOB_CONTROL_DELETE) {
        ipp_t* request = new_job_request(IPP_OP_CANCEL_JOB, handle, job_id);
        ippDelete(cupsDoRequest(handle->http, request, "/jobs/"));
        return cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE ? error_of_request() : ERROR_SUCCESS;
    }
    // Apart from deletion, only command 0 at level 2 with a job is accepted. It sends the
    // parameters alone, as job-description; no other job_info field is written.
    if (command != 0 || level != 2 || job == nullptr)
        return ERROR_INVALID_PARAMETER;
    ipp_t* request = new_job_request(IPP_OP_SET_JOB_ATTRIBUTES, handle, job_id);
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, "job-description", nullptr, job->parameters.c_str());
    ippDelete(cupsDoRequest(handle->http, request, "/jobs/"));
    return cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE ? error_of_request() : ERROR_SUCCESS;
}

} // namespace winapi
