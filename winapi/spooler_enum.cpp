// Printer discovery's spooler calls over libcups: CUPS-Get-Printers for the server's queues, the user's
// connections from the CUPS client files, Get-Printer-Attributes for a queue's description, state and
// capabilities, and a paper's margins from media-col-database.
#include "winapi/spooler_enum.h"

#include "winapi/spooler_notify.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace winapi {

namespace {

// The longest line read from a CUPS client file.
constexpr std::size_t max_client_file_line = 4096;

// One printer to ask: its queue name, the server ("" for the default one) and the IPP URI.
struct target {
    std::string queue;
    std::string server;
    std::string uri;
};

// Splits at the first '@'. For "q" the server is empty and the URI points to localhost on the
// client's IPP port. For "q@h:8631" the server is "h:8631" and the URI points to h on port 8631. A
// named server without a port gets IPP_PORT.
target target_of(const std::string& name) {
    target found;
    const std::size_t at = name.find('@');
    found.queue = name.substr(0, at);
    if (at != std::string::npos)
        found.server = name.substr(at + 1);
    char uri[HTTP_MAX_URI];
    if (found.server.empty()) {
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                         "/printers/%s", found.queue.c_str());
    } else {
        std::string host = found.server;
        int port = IPP_PORT;
        const std::size_t colon = host.rfind(':');
        // A last colon with ']' after it lies inside a bracketed IPv6 literal, so it introduces no
        // port.
        if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
            port = std::atoi(host.c_str() + colon + 1);
            host.erase(colon);
        }
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, host.c_str(), port,
                         "/printers/%s", found.queue.c_str());
    }
    found.uri = uri;
    return found;
}

// A connection to the printer's server; null for the default server (CUPS_HTTP_DEFAULT).
http_t* connect_to(const target& printer) {
    // The default server needs no connection of its own. A named server is connected anew on each
    // call, and the caller closes that connection.
    if (printer.server.empty())
        return CUPS_HTTP_DEFAULT;
    std::string host = printer.server;
    int port = IPP_PORT;
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.erase(colon);
    }
    // Null when the server cannot be reached, with the 30-second wait for it.
    return httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                        nullptr);
}

// Get-Printer-Attributes of the printer for the attributes named; null when it could not be asked, and
// error then says why.
ipp_t* printer_attributes(const std::string& name, const std::vector<const char*>& attributes,
                          error_code& error) {
    const target printer = target_of(name);
    if (printer.queue.empty()) {
        error = ERROR_INVALID_PRINTER_NAME;
        return nullptr;
    }
    http_t* http = connect_to(printer);
    // CUPS_HTTP_DEFAULT is also a null pointer, so a null http means failure only when a server
    // was named.
    if (!printer.server.empty() && http == nullptr) {
        error = RPC_S_SERVER_UNAVAILABLE;
        return nullptr;
    }
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer.uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(attributes.size()), nullptr, attributes.data());
    // On success the response is handed to the caller, who must ippDelete it.
    ipp_t* response = cupsDoRequest(http, request, "/");
    // The status is read at once after the request, before the connection is closed.
    const ipp_status_t status = cupsLastError();
    if (http != CUPS_HTTP_DEFAULT)
        httpClose(http);
    if (response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        error = ERROR_SUCCESS;
        return response;
    }
    ippDelete(response);
    // An unknown queue reads as a bad printer name, and an unavailable or failing scheduler reads
    // as an unreachable server. Every other status is a general failure.
    error = status == IPP_STATUS_ERROR_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME
            : status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL
                ? RPC_S_SERVER_UNAVAILABLE
                : ERROR_GEN_FAILURE;
    return nullptr;
}

std::string text_of(ipp_t* response, const char* name) {
    ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* value = attribute != nullptr ? ippGetString(attribute, 0, nullptr) : nullptr;
    return value != nullptr ? value : std::string();
}

// Gives every string value of the attribute in order. A value that is not a string is skipped, and
// a missing attribute gives an empty list.
std::vector<std::string> texts_of(ipp_t* response, const char* name) {
    std::vector<std::string> values;
    if (ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO))
        for (int i = 0; i < ippGetCount(attribute); ++i)
            if (const char* value = ippGetString(attribute, i, nullptr))
                values.emplace_back(value);
    return values;
}

// ---- connections

std::string home_folder() {
    // HOME is used only when it is an absolute path. Otherwise the password entry of the real user
    // id is used, and when neither exists the result is "", which makes add_connections add
    // nothing.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return std::string();
}

// The value after a directive of a CUPS client file line ("Dest q@host option=value"): its first word.
bool directive_value(const std::string& line, const char* directive, std::string& value) {
    // The directive must be followed by a space or a tab, so "Dest" does not match "Destination".
    // For "Dest q@h duplex=on" the length is 4, start is 5 and value is "q@h". With no blank after
    // the word, npos minus start makes substr run to the line's end. '\r' also ends the word, so
    // CRLF lines work.
    const std::size_t length = std::char_traits<char>::length(directive);
    if (line.size() <= length || line.compare(0, length, directive) != 0 ||
        (line[length] != ' ' && line[length] != '\t'))
        return false;
    const std::size_t start = line.find_first_not_of(" \t", length);
    if (start == std::string::npos)
        return false;
    value = line.substr(start, line.find_first_of(" \t\r", start) - start);
    return !value.empty();
}

// The client.conf server when it is another machine's (not a local socket or this machine).
std::string client_server(const std::string& folder) {
    // Only the first ServerName line counts. A missing file reads as no lines and gives "".
    std::ifstream in(folder + "/client.conf");
    std::string line, value;
    while (std::getline(in, line)) {
        // An overlong line is skipped whole here and in lpoptions.
        if (line.size() > max_client_file_line)
            continue;
        if (directive_value(line, "ServerName", value)) {
            // A socket path, or localhost with or without a port, counts as the local server and
            // is returned as "".
            if (value[0] == '/' || value == "localhost" || value.rfind("localhost:", 0) == 0)
                return std::string();
            return value;
        }
    }
    return std::string();
}

// Each Dest or Default line of the user's lpoptions names a printer, and only names on another
// server become connections.
void add_connections(std::vector<printer_info_4>& printers) {
    const std::string home = home_folder();
    if (home.empty())
        return;
    const std::string folder = home + "/.cups";
    const std::string server = client_server(folder);
    std::ifstream in(folder + "/lpoptions");
    std::string line;
    // Stops once the list holds max_enumerated_printers entries, counting local queues added
    // before.
    while (std::getline(in, line) && printers.size() < max_enumerated_printers) {
        if (line.size() > max_client_file_line)
            continue;
        std::string name;
        if (!directive_value(line, "Dest", name) && !directive_value(line, "Default", name))
            continue;
        // An instance suffix is dropped: "q/draft" gives "q" and "q@h/draft" gives "q@h".
        name = name.substr(0, name.find('/')); // an instance is the same printer
        // A bare queue name belongs to the client.conf server. It is skipped when that server is
        // local; otherwise "@server" is appended, so "q" with ServerName h becomes "q@h".
        if (name.find('@') == std::string::npos) {
            if (server.empty())
                continue;
            name += "@" + server;
        }
        const std::size_t at = name.find('@');
        // Names such as "@h" or "q@" have an empty queue or an empty server and are skipped.
        if (at == 0 || at + 1 == name.size())
            continue;
        // A printer named twice, for example on both a Dest and a Default line, is added once. The
        // text after the first '@' becomes its server name.
        const bool known = std::any_of(printers.begin(), printers.end(),
                                       [&](const printer_info_4& one) { return one.pPrinterName == name; });
        if (!known)
            printers.push_back({name, name.substr(at + 1), PRINTER_ATTRIBUTE_NETWORK});
    }
}

// Asks only the default server for the name and type of every queue.
error_code add_local_printers(std::vector<printer_info_4>& printers) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    const char* const wanted[] = {"printer-name", "printer-type"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (response == nullptr) {
        // A not-found failure means the server has no queues, which gives an empty success. Any
        // other failure without a response reads as an unreachable server.
        return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? ERROR_SUCCESS : RPC_S_SERVER_UNAVAILABLE;
    }
    const ipp_status_t status = ippGetStatusCode(response);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
        ippDelete(response);
        return RPC_S_SERVER_UNAVAILABLE;
    }
    // One group of attributes per printer.
    std::string name;
    int type = 0;
    // Appends the group gathered so far if it had a name and room remains, then clears it. A fax
    // queue also gets the fax attribute from the CUPS printer-type bits.
    const auto flush = [&] {
        if (!name.empty() && printers.size() < max_enumerated_printers)
            printers.push_back(
                {name, std::string(),
                 PRINTER_ATTRIBUTE_LOCAL | ((type & CUPS_PRINTER_FAX) ? PRINTER_ATTRIBUTE_FAX : 0)});
        name.clear();
        type = 0;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr; a = ippNextAttribute(response)) {
        // libcups marks the boundary between groups with a nameless separator attribute, so each
        // separator closes the previous printer. The operation group ahead of the first printer
        // has no printer-name and adds nothing.
        if (ippGetName(a) == nullptr) {
            flush();
            continue;
        }
        const std::string attribute = ippGetName(a);
        if (attribute == "printer-name" && ippGetString(a, 0, nullptr) != nullptr)
            name = ippGetString(a, 0, nullptr);
        else if (attribute == "printer-type")
            type = ippGetInteger(a, 0);
    }
    // No separator follows the last group, so it is flushed here.
    flush();
    ippDelete(response);
    return ERROR_SUCCESS;
}

// ---- status

struct reason_entry {
    const char* keyword;
    std::uint32_t status;
};

// printer-state-reasons keywords, taken without their severity suffix, that set a Windows status
// bit. Any other reason adds nothing.
const reason_entry reason_table[] = {
    {"media-empty", PRINTER_STATUS_PAPER_OUT},
    {"media-jam", PRINTER_STATUS_PAPER_JAM},
    {"door-open", PRINTER_STATUS_DOOR_OPEN},
    {"toner-empty", PRINTER_STATUS_NO_TONER},
    {"toner-low", PRINTER_STATUS_TONER_LOW},
    {"offline", PRINTER_STATUS_OFFLINE},
    {"output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
};

// Strips one of "-report", "-warning" or "-error", so "toner-low-warning" gives "toner-low". Only
// the first suffix that matches is removed, and a reason that is only the suffix, such as
// "-error", is kept whole.
std::string without_severity(const std::string& reason) {
    for (const char* suffix : {"-report", "-warning", "-error"}) {
        const std::size_t length = std::char_traits<char>::length(suffix);
        if (reason.size() > length && reason.compare(reason.size() - length, length, suffix) == 0)
            return reason.substr(0, reason.size() - length);
    }
    return reason;
}

// ---- papers

struct paper {
    // The Windows paper id from paper_id_for_media; papers_of keeps only positive ids.
    std::uint16_t id;
    // Size in tenths of a millimetre: papers_of divides the hundredths of pwg_media_t by 10, so A4
    // (21000 by 29700) becomes {2100, 2970}.
    point size;
    std::string name;
};

// The printer's papers in media-supported order: those with a paper id and a known size. A queue that
// names none (a raw queue has no driver to tell) takes Letter and A4, as a driver for any paper would
// offer them.
bool papers_of(const std::string& device, std::vector<paper>& papers) {
    // printer_attributes needs error but its value is discarded here; false means only that the
    // printer could not be asked.
    error_code error = ERROR_SUCCESS;
    ipp_t* response = printer_attributes(device, {"media-supported"}, error);
    if (response == nullptr)
        return false;
    std::vector<std::string> supported = texts_of(response, "media-supported");
    ippDelete(response);
    // A name counts as sized when libcups knows its PWG size with a positive width and length.
    const auto sized = [](const std::string& name) {
        const pwg_media_t* size = pwgMediaForPWG(name.c_str());
        return size != nullptr && size->width > 0 && size->length > 0;
    };
    if (std::none_of(supported.begin(), supported.end(), sized))
        supported = {"na_letter_8.5x11in", "iso_a4_210x297mm"};
    papers.clear();
    for (const std::string& name : supported) {
        // The id comes from the full supported list, so a custom paper's id is first_custom_paper
        // plus its index there. That is what media_for_paper_id maps back when given the same
        // list.
        const std::int16_t id = paper_id_for_media(name, supported);
        const pwg_media_t* size = pwgMediaForPWG(name.c_str());
        // A name with no id or no known size is dropped, so the count and both lists from
        // device_capabilities cover the same papers in the same order.
        if (id <= 0 || size == nullptr || size->width <= 0 || size->length <= 0)
            continue;
        papers.push_back({static_cast<std::uint16_t>(id), {size->width / 10, size->length / 10}, name});
    }
    return true;
}

// The first integer value of a collection member, or 0 when the member is absent or not an
// integer.
int integer_member(ipp_t* collection, const char* name) {
    ipp_attribute_t* attribute = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
    return attribute != nullptr ? ippGetInteger(attribute, 0) : 0;
}

} // namespace

// At least one of local and connections must be asked for. A failed local query empties the list
// and returns its error. Connections cannot fail, and they are appended after the local queues.
error_code enum_printers(std::uint32_t flags, std::vector<printer_info_4>& printers) {
    printers.clear();
    if ((flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS)) == 0)
        return ERROR_INVALID_PARAMETER;
    if ((flags & PRINTER_ENUM_LOCAL) != 0) {
        const error_code result = add_local_printers(printers);
        if (result != ERROR_SUCCESS) {
            printers.clear();
            return result;
        }
    }
    if ((flags & PRINTER_ENUM_CONNECTIONS) != 0)
        add_connections(printers);
    return ERROR_SUCCESS;
}

// Not accepting jobs, a stopped state and a processing state each add a bit, then every known
// reason ORs in its bit. For example, processing with {"toner-low-warning"} while accepting gives
// PRINTING | TONER_LOW; idle adds no state bit.
std::uint32_t printer_status_for_ipp(int printer_state, const std::vector<std::string>& reasons,
                                     bool accepting) {
    std::uint32_t status = accepting ? 0 : PRINTER_STATUS_NOT_ACCEPTING_JOBS;
    if (printer_state == IPP_PSTATE_STOPPED)
        status |= PRINTER_STATUS_PAUSED;
    else if (printer_state == IPP_PSTATE_PROCESSING)
        status |= PRINTER_STATUS_PRINTING;
    for (const std::string& reason : reasons) {
        const std::string base = without_severity(reason);
        for (const reason_entry& entry : reason_table)
            if (base == entry.keyword)
                status |= entry.status;
    }
    return status;
}

// Fills PRINTER_INFO_2 from one Get-Printer-Attributes request, and a name with '@' counts as a
// network connection. A missing printer-state counts as idle, and a missing accepting flag counts
// as accepting.
error_code get_printer(const std::string& name, printer_info_2& info) {
    error_code error = ERROR_SUCCESS;
    ipp_t* response = printer_attributes(name,
                                         {"device-uri", "printer-info", "printer-is-accepting-jobs",
                                          "printer-location", "printer-make-and-model", "printer-name",
                                          "printer-state", "printer-state-reasons", "printer-type"},
                                         error);
    if (response == nullptr)
        return error;
    info = printer_info_2{};
    info.pPrinterName = name;
    info.pPortName = text_of(response, "device-uri");
    info.pDriverName = text_of(response, "printer-make-and-model");
    info.pLocation = text_of(response, "printer-location");
    info.pComment = text_of(response, "printer-info");
    const bool connection = name.find('@') != std::string::npos;
    info.Attributes = connection ? PRINTER_ATTRIBUTE_NETWORK : PRINTER_ATTRIBUTE_LOCAL;
    if (ipp_attribute_t* type = ippFindAttribute(response, "printer-type", IPP_TAG_ENUM))
        if ((ippGetInteger(type, 0) & CUPS_PRINTER_FAX) != 0)
            info.Attributes |= PRINTER_ATTRIBUTE_FAX;
    ipp_attribute_t* state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
    ipp_attribute_t* accepting = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    info.Status = printer_status_for_ipp(state != nullptr ? ippGetInteger(state, 0) : IPP_PSTATE_IDLE,
                                         texts_of(response, "printer-state-reasons"),
                                         accepting == nullptr || ippGetBoolean(accepting, 0));
    ippDelete(response);
    // The destination's defaults, for the server's own queues (the spooler layer asks the default
    // server); a connection's stay at the DEVMODE defaults.
    if (!connection) {
        printer* handle = nullptr;
        // If the open fails, pDevMode keeps its value from printer_info_2{}. If reading the
        // defaults fails, it is reset to devmode{}. Neither failure fails the call.
        if (open_printer(name, handle) == ERROR_SUCCESS) {
            if (document_properties(handle, &info.pDevMode, nullptr, DM_OUT_BUFFER) != IDOK)
                info.pDevMode = devmode{};
            close_printer(handle);
        }
    }
    return ERROR_SUCCESS;
}

// Paper counts go through papers_of; the other capabilities share one request. The result is -1
// for a printer that cannot be asked or for an unknown capability.
int device_capabilities(const std::string& device, const std::string&, int capability, const devmode*) {
    if (capability == DC_PAPERS || capability == DC_PAPERSIZE) {
        std::vector<paper> papers;
        return papers_of(device, papers) ? static_cast<int>(papers.size()) : -1;
    }
    error_code error = ERROR_SUCCESS;
    ipp_t* response = printer_attributes(
        device, {"color-supported", "copies-supported", "orientation-requested-supported", "sides-supported"},
        error);
    if (response == nullptr)
        return -1;
    int result = -1;
    switch (capability) {
    case DC_COLORDEVICE: {
        ipp_attribute_t* colour = ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN);
        result = colour != nullptr && ippGetBoolean(colour, 0) ? 1 : 0;
        break;
    }
    case DC_ORIENTATION: {
        // 1 when landscape or reverse-landscape is offered, and 0 otherwise, including when the
        // attribute is absent.
        result = 0;
        if (ipp_attribute_t* offered =
                ippFindAttribute(response, "orientation-requested-supported", IPP_TAG_ENUM))
            for (int i = 0; i < ippGetCount(offered); ++i)
                if (ippGetInteger(offered, i) == IPP_ORIENT_LANDSCAPE ||
                    ippGetInteger(offered, i) == IPP_ORIENT_REVERSE_LANDSCAPE)
                    result = 1;
        break;
    }
    case DC_DUPLEX: {
        result = 0;
        // Any "two-sided-" keyword, long edge or short edge, counts as duplex.
        for (const std::string& sides : texts_of(response, "sides-supported"))
            if (sides.rfind("two-sided-", 0) == 0)
                result = 1;
        break;
    }
    case DC_COPIES: {
        result = 1;
        // ippGetRange returns the lower bound and writes the upper one, which is the most copies:
        // a range of 1 to 999 gives 999. Without the attribute the result stays 1.
        if (ipp_attribute_t* copies = ippFindAttribute(response, "copies-supported", IPP_TAG_RANGE)) {
            int upper = 1;
            ippGetRange(copies, 0, &upper);
            result = upper;
        }
        break;
    }
    default:
        break;
    }
    ippDelete(response);
    return result;
}

// Fills the paper ids in papers_of order, matching index for index the sizes that the point
// overload gives.
int device_capabilities(const std::string& device, const std::string&, int capability,
                        std::vector<std::uint16_t>& papers, const devmode*) {
    std::vector<paper> found;
    if (capability != DC_PAPERS || !papers_of(device, found))
        return -1;
    papers.clear();
    for (const paper& each : found)
        papers.push_back(each.id);
    return static_cast<int>(papers.size());
}

int device_capabilities(const std::string& device, const std::string&, int capability,
                        std::vector<point>& sizes, const devmode*) {
    std::vector<paper> found;
    if (capability != DC_PAPERSIZE || !papers_of(device, found))
        return -1;
    sizes.clear();
    for (const paper& each : found)
        sizes.push_back(each.size);
    return static_cast<int>(sizes.size());
}

error_code paper_physical_offsets(const std::string& device, std::int16_t paper_id, int& offset_x,
                                  int& offset_y) {
    error_code error = ERROR_SUCCESS;
    ipp_t* response = printer_attributes(
        device, {"media-col-database", "media-supported", "printer-resolution-default"}, error);
    if (response == nullptr)
        return error;
    // The id is turned back into a name through the printer's own media-supported list, the list
    // by which papers_of numbers custom papers when the printer names sized media.
    const std::string name = media_for_paper_id(paper_id, texts_of(response, "media-supported"));
    const pwg_media_t* size = name.empty() ? nullptr : pwgMediaForPWG(name.c_str());
    // 300 dpi when the printer gives no default resolution. Only the horizontal value is used, and
    // a per-centimetre value is converted: 118 dots/cm gives 118 × 2.54 + 0.5 = 300.22, so 300
    // dpi.
    int dpi = 300;
    if (ipp_attribute_t* resolution =
            ippFindAttribute(response, "printer-resolution-default", IPP_TAG_RESOLUTION)) {
        int vertical = 0;
        ipp_res_t units = IPP_RES_PER_INCH;
        const int horizontal = ippGetResolution(resolution, 0, &vertical, &units);
        if (horizontal > 0)
            dpi = units == IPP_RES_PER_CM ? static_cast<int>(horizontal * 2.54 + 0.5) : horizontal;
    }
    bool found = false, borderless = false, bordered = false;
    int left = 0, top = 0;
    ipp_attribute_t* database = ippFindAttribute(response, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
    // A null size, from an unknown id or an unsized name, skips the loop and leaves found false.
    for (int i = 0; size != nullptr && database != nullptr && i < ippGetCount(database); ++i) {
        ipp_t* entry = ippGetCollection(database, i);
        ipp_attribute_t* dimensions = ippFindAttribute(entry, "media-size", IPP_TAG_BEGIN_COLLECTION);
        ipp_t* media_size = dimensions != nullptr ? ippGetCollection(dimensions, 0) : nullptr;
        // Entries match on exact width and height in hundredths of a millimetre, the unit that
        // both pwg_media_t and media-size use.
        if (media_size == nullptr || integer_member(media_size, "x-dimension") != size->width ||
            integer_member(media_size, "y-dimension") != size->length)
            continue;
        const int margins[4] = {
            integer_member(entry, "media-left-margin"), integer_member(entry, "media-top-margin"),
            integer_member(entry, "media-right-margin"), integer_member(entry, "media-bottom-margin")};
        // An entry with all four margins zero marks the paper as borderless. Among the bordered
        // entries, only the first one's left and top margins are kept.
        if (margins[0] == 0 && margins[1] == 0 && margins[2] == 0 && margins[3] == 0) {
            borderless = true;
        } else if (!bordered) {
            bordered = true;
            left = margins[0];
            top = margins[1];
        }
        found = true;
    }
    ippDelete(response);
    // The printer's database having no entry for the paper's size also gives
    // ERROR_INVALID_PARAMETER.
    if (!found)
        return ERROR_INVALID_PARAMETER;
    // Any borderless entry gives zero offsets. Margins are in hundredths of a millimetre, 2540 to
    // the inch, so a left margin of 423 at 600 dpi gives 423 × 600 / 2540 = 99 pixels, truncated.
    // The long long product keeps the multiplication from overflowing int.
    offset_x = borderless ? 0 : static_cast<int>(static_cast<long long>(left) * dpi / 2540);
    offset_y = borderless ? 0 : static_cast<int>(static_cast<long long>(top) * dpi / 2540);
    return ERROR_SUCCESS;
}

} // namespace winapi
