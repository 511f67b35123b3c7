// Printer discovery: the subscriptions that copy the service's namespaces and services into the
// process's own tables, the comparison with the spooler's printers, the state and reason bits of a
// printer, and a new printer described from its driver's papers, margins and capabilities.
#include "discover_printers_win32.h"

#include "app.h"

#include "Rivlet/RVLog.h"

#include "Rivlet/RVURI.h"

#include "winapi/modules.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <set>
#include <string>

using rivlet::smart_ref;

namespace tavrel {

namespace {

// Margins of a paper that cannot be printed borderless, hundredths of a millimetre.
constexpr std::int32_t default_margin = 635;
// Copies offered when the driver takes more than one.
constexpr std::int32_t copies_offered = 99;

// Status bits and the reason bits they set; the rest of the reasons are never written by discovery.
struct reason_rule {
    // Bits of the spooler's printer status word; any one present adds the paired reason bit.
    std::uint32_t status;
    std::uint32_t reason;
};

// Applied in order by update_status, which ORs the reason of every rule whose status bit is set.
// Two status bits may map to the same reason, so OFFLINE and NOT_AVAILABLE together still give one
// bit.
const reason_rule reason_rules[] = {
    {winapi::PRINTER_STATUS_NO_TONER, 0x4000},     {winapi::PRINTER_STATUS_NOT_AVAILABLE, 0x800},
    {winapi::PRINTER_STATUS_OFFLINE, 0x800},       {winapi::PRINTER_STATUS_OUTPUT_BIN_FULL, 0x40},
    {winapi::PRINTER_STATUS_PAPER_JAM, 0x100},     {winapi::PRINTER_STATUS_PAPER_OUT, 0x80},
    {winapi::PRINTER_STATUS_PAPER_PROBLEM, 0x200},
};
constexpr std::uint32_t door_open_reason = 0x2;
constexpr std::uint32_t paused_reason = 0x1000;
constexpr std::uint32_t toner_low_reason = 0x8000;

// The papers whose media is fixed by their id; other ids are matched by size.
struct paper_media {
    std::int16_t paper_id;
    const char* media_name;
};

// Searched linearly by media_for_paper before any size match, so these ids keep their named media
// even when the driver reports a slightly different size.
const paper_media paper_media_table[] = {
    {winapi::DMPAPER_LETTER, "na_letter_8.5x11in"},
    {winapi::DMPAPER_LEGAL, "na_legal_8.5x14in"},
    {winapi::DMPAPER_A4, "iso_a4_210x297mm"},
    {winapi::DMPAPER_A5, "iso_a5_148x210mm"},
    {winapi::DMPAPER_ENV_10, "na_number-10_4.125x9.5in"},
    {winapi::DMPAPER_ENV_DL, "iso_dl_110x220mm"},
    {winapi::DMPAPER_A6, "iso_a6_105x148mm"},
};

// The paper made ready and moved to the front when the queue's own default is not listed, and the
// only media kept when nothing else matched.
const char* const letter_media_name = "na_letter_8.5x11in";

// Exact, case-sensitive comparison against the shared default list; returns the shared entry
// itself, so callers copy it before changing it. Null when no default has the name.
smart_ref<printer::media> default_media_named(const std::string& name) {
    for (const smart_ref<printer::media>& medium : printer::media::defaults())
        if (medium->name == name)
            return medium;
    return nullptr;
}

// The media of one paper, before it is copied: by the fixed table, else by size (tenths of a mm).
smart_ref<printer::media> media_for_paper(std::int16_t paper_id, const winapi::point& size) {
    // The fixed table wins over the size lookup: a paper id listed here never reaches
    // find_default.
    for (const paper_media& entry : paper_media_table)
        if (entry.paper_id == paper_id)
            return default_media_named(entry.media_name);
    // The driver gives sizes in tenths of a millimetre and the defaults are looked up in
    // hundredths. For example, A4 reported as 2100 x 2970 is looked up as 21000 x 29700.
    return printer::media::find_default(size.x * 10, size.y * 10);
}

// The port of the service's IPP printers.
constexpr std::int32_t own_ipp_port = 9631;

// The length is compared first because std::equal with three iterators reads as many characters
// from the second string as the first has.
bool same_text_ignoring_case(const std::string& first, const std::string& second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// A stored printer whose uuid, as stored or in its RFC 4122 form, is text.
bool is_own_printer_uuid(const std::string& text) {
    // An empty uuid never matches, even if a stored printer has an empty uuid.
    if (text.empty())
        return false;
    // Walks every stored printer. A match on either the stored form or the RFC 4122 form, in any
    // letter case, is enough.
    for (printer::cursor rows = printer::all(); rows.get(); rows.next())
        if (same_text_ignoring_case(rows.get()->uuid, text) ||
            same_text_ignoring_case(rows.get()->rfc_uuid(), text))
            return true;
    return false;
}

// Logs a skipped queue the first time this process meets it.
void log_loop_once(const std::string& name, const std::string& device_uri) {
    // Function-local static, so the set lives for the whole process. insert reports true only for
    // a name not seen before, and that is when the message is written.
    static std::set<std::string> logged;
    if (logged.insert(name).second)
        RV_LOG(rivlet::log::info, "not sharing printer '%s': its device %s is a printer of this service",
               name.c_str(), device_uri.c_str());
}

template <class T>
void set_if_different(printer& target, T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    target.dirty = true;
}

} // namespace

// The mask is kept as given; discover_printers turns it into enumeration flags and uses it to pick
// which stored printers it compares.
smart_ref<task> discover_printers_win32::create(std::int32_t mask) {
    return rivlet::make_ref<discover_printers_win32>(mask);
}

const std::vector<std::string>& discover_printers_win32::virtual_drivers() {
    // Built once on first call. Entries are matched as substrings, so an entry with a trailing
    // space, such as the one for doPDF, only matches driver names that have a space after that
    // word.
    static const std::vector<std::string> names = {
        "1-Step RoboPDF",
        "Acrobat Distiller",
        "Acrobat PDFWriter",
        "Adobe PDF Converter",
        "AdobePS Acrobat Distiller",
        "Amyuni Document Converter",
        "Autodesk DWF Writer",
        "Brother PC-FAX",
        "Bullzip PDF",
        "CC PDF Virtual Printer",
        "CUSTPDF Writer",
        "CutePDF Writer",
        "deskPDF",
        "doPDF ",
        "DocuCom PDF Driver",
        "eCopy PaperWorks Printer",
        "easyPDF ",
        "eFax ",
        "Foxit PDF",
        "Foxit PhantomPDF",
        "FoxTab PDF",
        "Gaaiho PDF",
        "Hancom PDF",
        "hpfax",
        "LAN-Fax F3",
        "Lexmark Universal Fax",
        "LogMeIn Printer Driver",
        "MacromediaFlashPaper",
        "Microsoft Office Document Image Writer",
        "Microsoft Office Live Meeting 2007 Document Writer Driver",
        "Microsoft Office Live Meeting Document Writer Driver",
        "Microsoft Shared Fax Driver",
        "Microsoft XPS Document Writer",
        "Moyea PDF",
        "MS Publisher Color Printer",
        "MS Publisher Imagesetter",
        "Nitro PDF",
        "Nitro Reader",
        "novaPDF",
        "Nuance Image Printer Driver",
        "PageManager PDF Writer",
        "Panafax Desktop Driver",
        "PDF Complete Converter",
        "PDF Converter Elite",
        "PDF reDirect Pro",
        "PDF Suite",
        "PDF Writer - bioPDF",
        "PDF-XChange",
        "PDF995 Printer Driver",
        "PDFConverter",
        "PDFCreator",
        "pdfFactory",
        "PDFill Writer",
        "PDFLite Virtual Printer",
        "PDF-Pro Free",
        "PrimoPDF",
        "Procomm Plus Fax Driver",
        "RingCentral Internet Fax",
        "ScanSoft PDF",
        "Send to Kindle",
        "Send To Microsoft OneNote",
        "Send To Neat",
        "SMART Print Capture Driver",
        "SMART Notebook Document Writer",
        "Smart PDF",
        "SmartSoft PDF Printer",
        "Snagit ",
        "Soda PDF Driver",
        "Solid PDF Creator",
        "TinyPDF",
        "TP Output Gateway",
        "Virtual PDF Printer",
        "Visage PDF",
        "WebEx Document Loader",
        "Win2PDF",
    };
    // Returned by reference to the static list, so the reference stays valid for the life of the
    // process.
    return names;
}

bool discover_printers_win32::is_virtual_driver(const std::string& driver) {
    // Case-sensitive substring search: "Microsoft XPS Document Writer v4" matches, but "microsoft
    // xps document writer" does not.
    for (const std::string& name : virtual_drivers())
        if (driver.find(name) != std::string::npos)
            return true;
    return false;
}

std::string discover_printers_win32::display_name_of(const std::string& printer_name) {
    // When there is no '@', find returns npos and substr keeps the whole name. For example, "Laser
    // @ office" gives "Laser " before trimming and "Laser" after.
    std::string shown = printer_name.substr(0, printer_name.find('@'));
    const std::size_t end = shown.find_last_not_of(" \t");
    // A name made only of blanks and tabs has no non-blank character, so end is npos and the whole
    // string is erased, giving an empty name.
    shown.erase(end == std::string::npos ? 0 : end + 1);
    return shown;
}

std::string discover_printers_win32::shown_name_of(const winapi::printer_info_2& info) {
    // The queue's comment is trimmed the same way. A comment made only of blanks counts as empty,
    // and the name is used instead.
    std::string description = info.pComment;
    const std::size_t end = description.find_last_not_of(" \t");
    description.erase(end == std::string::npos ? 0 : end + 1);
    return description.empty() ? display_name_of(info.pPrinterName) : description;
}

bool discover_printers_win32::points_back(const std::string& device_uri) {
    rivlet::uri parsed;
    // A device URI that does not parse is taken as not pointing back, so the queue may be shared.
    if (!parsed.parse(device_uri))
        return false;
    std::string scheme = parsed.scheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // For DNS-SD URIs the port and path are ignored. Only the unescaped "uuid" query value
    // decides, and a URI without one does not point back.
    if (scheme == "dnssd") {
        const auto parameters = parsed.query_parameters();
        const auto uuid = parameters.find("uuid");
        return uuid != parameters.end() && is_own_printer_uuid(rivlet::uri::unescape(uuid->second));
    }
    if (scheme != "ipp" && scheme != "ipps" && scheme != "http" && scheme != "https")
        return false;
    static const std::string prefix = "/printer/";
    if (parsed.port != own_ipp_port || parsed.path.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rest = parsed.path.substr(prefix.size());
    return is_own_printer_uuid(rivlet::uri::unescape(rest.substr(0, rest.find('/'))));
}

void discover_printers_win32::did_connect() {
    tavrel::daemon& api = service_api();
    // Each received namespace is saved with save(true), and each deleted oid removes the stored
    // namespace if one exists. The completion status is ignored here.
    api.on_namespaces_changed(
        [](const daemon::namespace_list& namespaces) {
            for (const smart_ref<nomspace>& received : namespaces)
                received->save(true);
        },
        [](const daemon::oid_list& oids) {
            for (const std::uint64_t oid : oids)
                if (const smart_ref<nomspace> stored = nomspace::find(static_cast<std::int64_t>(oid)))
                    stored->remove();
        },
        [](int) {});
    // Holds a reference to this task for the services completion handler, which still calls
    // discover_printers and service_api on it after did_connect has returned.
    const smart_ref<discover_printers_win32> self(this);
    api.on_services_changed(
        [](const daemon::service_list& services) {
            for (const smart_ref<service>& received : services)
                received->save(true);
        },
        [](const daemon::oid_list& oids) {
            for (const std::uint64_t oid : oids)
                if (const smart_ref<service> stored = service::find(static_cast<std::int64_t>(oid)))
                    stored->remove();
        },
        [self](int status) {
            // The spooler is compared only after the service list arrived without error. Either
            // way the process ends once the noop is answered.
            if (status == 0)
                self->discover_printers();
            // The service answers in order: every update and delete is answered before this.
            self->service_api().noop([](int) { app::instance()->exit(); });
        });
}

void discover_printers_win32::discover_printers() {
    // Keeps only the two mask bits and shifts them left one place: mask 1 gives 2, mask 2 gives 4,
    // and mask 3 gives 6.
    const std::uint32_t flags = static_cast<std::uint32_t>(m_mask & 3) * 2;
    RV_LOG(rivlet::log::debug, "flags = 0x%x", flags);
    // Cleared so a second run starts from the spooler's current list and not from names left over
    // from the last run.
    m_printers.clear();
    // Without the spooler's module nothing is known of the printers: the stored ones stay as they are.
    std::string why;
    if (!winapi::load_module(winapi::module::spooler, why)) {
        RV_LOG(rivlet::log::error, "%s", why.c_str());
        return;
    }
    // Each spooler printer is entered under its own name. emplace keeps the first entry if a name
    // is listed twice. Only the first name is logged, and enum_printers never calls this with an
    // empty list.
    const bool listed = enum_printers(flags, [this](const std::vector<winapi::printer_info_4>& printers) {
        RV_LOG(rivlet::log::debug, "found printer '%s'", printers.front().pPrinterName.c_str());
        for (const winapi::printer_info_4& each : printers)
            m_printers.emplace(each.pPrinterName, each.pPrinterName);
    });
    // A spooler that cannot be read (cupsd restarting) says nothing about the stored printers.
    if (!listed) {
        RV_LOG(rivlet::log::debug, "%s", "");
        return;
    }

    tavrel::daemon& api = service_api();
    for (printer::cursor rows = printer::all(); rows.get(); rows.next()) {
        const smart_ref<printer> stored = rows.get();
        // Stored printers of a type outside the mask are neither deleted nor updated, so a run
        // over local printers leaves connections alone.
        if ((stored->type & m_mask) == 0)
            continue;
        const auto listed_entry = m_printers.find(stored->name);
        // A stored printer the spooler no longer lists gets a delete request. The name is copied
        // so the log message in the completion handler does not depend on the stored object.
        if (listed_entry == m_printers.end()) {
            const std::string name = stored->name;
            api.delete_service(stored, [name](int status) {
                if (status != 0)
                    RV_LOG(rivlet::log::error, "delete_printer(%s) failed: %d", name.c_str(), status);
            });
            continue;
        }
        RV_LOG(rivlet::log::debug, "checking status for printer '%s'", stored->name.c_str());
        // Examined either way: a printer that cannot be read now is not new.
        m_printers.erase(listed_entry);
        // The lambda captures stored and api by reference. This only works because get_printer, as
        // written here, calls it before returning.
        get_printer(stored->name, [&](const winapi::printer_info_2& info) {
            // Stored before such queues were recognised: it goes, as a queue that is gone does.
            if (points_back(info.pPortName)) {
                log_loop_once(stored->name, info.pPortName);
                const std::string name = stored->name;
                api.delete_service(stored, [name](int status) {
                    if (status != 0)
                        RV_LOG(rivlet::log::error, "delete_printer(%s) failed: %d", name.c_str(), status);
                });
                return;
            }
            // No request is sent when nothing changed. The timestamp is set only after a real
            // change, so an unchanged printer is not rewritten just for its time.
            if (!update_status(*stored, info))
                return;
            RV_LOG(rivlet::log::debug, "updating status for printer '%s'", stored->name.c_str());
            set_if_different(*stored, stored->last_updated, static_cast<std::int64_t>(std::time(nullptr)));
            const std::string name = stored->name;
            api.update_service(stored, [name](int status) {
                if (status != 0)
                    RV_LOG(rivlet::log::error, "update_service(%s) failed: %d", name.c_str(), status);
            });
        });
    }

    // What is left in m_printers is listed by the spooler but not stored. Each name is looked up
    // again and handed to add_printer, which may still skip it.
    for (const auto& [name, same] : m_printers)
        get_printer(name,
                    [this, &name = name](const winapi::printer_info_2& info) { add_printer(name, info); });
    RV_LOG(rivlet::log::debug, "%s", "");
}

bool discover_printers_win32::enum_printers(std::uint32_t flags, const printers_callback& callback) {
    // The log states name "null" and level 4, as the lookup uses no server name and the level-4
    // description.
    RV_LOG(rivlet::log::debug, "enumerating printers with flags %d, name = %s, level %d", flags, "null", 4);
    std::vector<winapi::printer_info_4> printers;
    const winapi::error_code result = winapi::enum_printers(flags, printers);
    // Any error makes the caller leave the stored printers untouched, since an unreadable list
    // cannot tell which printers are gone.
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "EnumPrinters() failed: %d", static_cast<int>(result));
        return false;
    }
    // An empty spooler counts as read. The caller then deletes every stored printer that the mask
    // covers.
    if (printers.empty()) {
        RV_LOG(rivlet::log::debug, "needed == 0");
        return true;
    }
    callback(printers);
    return true;
}

bool discover_printers_win32::get_printer(const std::string& name, const printer_callback& callback) {
    winapi::printer_info_2 info;
    const winapi::error_code result = winapi::get_printer(name, info);
    // An invalid name, for example a queue removed since it was listed, returns false without
    // logging. Other errors are logged.
    if (result == winapi::ERROR_INVALID_PRINTER_NAME)
        return false;
    if (result != winapi::ERROR_SUCCESS) {
        RV_LOG(rivlet::log::error, "GetPrinter() failed: %d", static_cast<int>(result));
        return false;
    }
    callback(info);
    return true;
}

tavrel::daemon& discover_printers_win32::service_api() {
    return *app::instance()->daemon();
}

bool discover_printers_win32::update_status(printer& target, const winapi::printer_info_2& info) {
    const std::uint32_t status = info.Status;
    // Busy and IO-active give processing; otherwise the start is idle. Later checks override in
    // order: paused, then printing or processing, then waiting or warming up.
    std::int32_t state =
        (status & winapi::PRINTER_STATUS_BUSY) ? printer::state_processing : printer::state_idle;
    std::uint32_t reasons = (status & winapi::PRINTER_STATUS_DOOR_OPEN) ? door_open_reason : 0;
    if (status & winapi::PRINTER_STATUS_IO_ACTIVE)
        state = printer::state_processing;
    for (const reason_rule& rule : reason_rules)
        if (status & rule.status)
            reasons |= rule.reason;
    // A paused printer is stopped, as printer-state-reasons "paused" says to IPP clients.
    if (status & winapi::PRINTER_STATUS_PAUSED) {
        state = printer::state_stopped;
        reasons |= paused_reason;
    }
    // Printing clears every reason gathered so far, including door open and paper problems. Toner
    // low is added after this, so it survives printing.
    if (status & (winapi::PRINTER_STATUS_PRINTING | winapi::PRINTER_STATUS_PROCESSING)) {
        state = printer::state_processing;
        reasons = 0;
    }
    if (status & winapi::PRINTER_STATUS_TONER_LOW)
        reasons |= toner_low_reason;
    // Waiting or warming up gives idle and clears all reasons, including toner low. For example,
    // PAPER_OUT|WARMING_UP ends as idle with no reasons.
    if (status & (winapi::PRINTER_STATUS_WAITING | winapi::PRINTER_STATUS_WARMING_UP)) {
        state = printer::state_idle;
        reasons = 0;
    }
    // Whatever the queue is doing, a queue that refuses jobs still does.
    if (status & winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS)
        reasons |= printer::not_accepting_jobs;
    set_if_different(target, target.state, state);
    set_if_different(target, target.reasons, reasons);

    // Filled only when both make and model are empty, so values already stored are never replaced.
    // "HP LaserJet 4" gives make "HP" and model "LaserJet 4". A driver name without a space gives
    // only a model.
    if (target.make.empty() && target.model.empty() && !info.pDriverName.empty()) {
        const std::size_t space = info.pDriverName.find(' ');
        if (space == std::string::npos) {
            set_if_different(target, target.model, info.pDriverName);
        } else {
            set_if_different(target, target.make, info.pDriverName.substr(0, space));
            set_if_different(target, target.model, info.pDriverName.substr(space + 1));
        }
    }
    // Any queue without the local attribute is recorded as a network printer.
    const std::int32_t type = (info.Attributes & winapi::PRINTER_ATTRIBUTE_LOCAL) ? printer::local_printer
                                                                                  : printer::network_printer;
    set_if_different(target, target.type, type);
    // Reports the dirty flag, which may already have been set before this call.
    return target.dirty;
}

void discover_printers_win32::add_printer(const std::string& name, const winapi::printer_info_2& info) {
    // Queues with the fax or TS attribute, and queues that are offline or pending deletion, are
    // never added. They are not remembered either, so each later run looks at them again.
    if ((info.Attributes & (winapi::PRINTER_ATTRIBUTE_FAX | winapi::PRINTER_ATTRIBUTE_TS)) != 0 ||
        (info.Status & (winapi::PRINTER_STATUS_OFFLINE | winapi::PRINTER_STATUS_PENDING_DELETION)) != 0)
        return;
    if (points_back(info.pPortName)) {
        log_loop_once(name, info.pPortName);
        return;
    }
    // A null result, from papers that cannot be read or an exception, adds nothing. The update
    // request's status is ignored.
    const smart_ref<printer> made = setup_printer(name, info);
    if (made)
        service_api().update_service(made, [](int) {});
}

smart_ref<printer> discover_printers_win32::setup_printer(const std::string& name,
                                                          const winapi::printer_info_2& info) {
    try {
        RV_LOG(rivlet::log::debug, "setting up printer '%s'", name.c_str());
        RV_LOG(rivlet::log::debug, "state: 0x%x", info.Status);
        const smart_ref<printer> made = rivlet::make_ref<printer>();
        set_if_different(*made, made->name, name);
        set_if_different(*made, made->display_name, shown_name_of(info));
        set_if_different(*made, made->location, info.pLocation);
        set_if_different(*made, made->persistent, true);
        // Queues whose driver name contains a virtual-driver entry are stored but not enabled
        // automatically.
        set_if_different(*made, made->auto_enable, !is_virtual_driver(info.pDriverName));

        // A capability counts as offered only when device_capabilities returns a positive number;
        // zero or a negative result means no.
        const auto offered = [&](int capability) {
            return winapi::device_capabilities(info.pPrinterName, info.pPortName, capability,
                                               &info.pDevMode) > 0;
        };
        std::uint8_t flags = 0;
        if (offered(winapi::DC_COLORDEVICE)) {
            flags |= printer::colour_capable;
            set_if_different(*made, made->bpp, 24);
        }
        if (offered(winapi::DC_ORIENTATION)) {
            flags |= printer::landscape_capable;
            set_if_different(*made, made->landscape, true);
        }
        if (offered(winapi::DC_DUPLEX)) {
            flags |= printer::duplex_capable;
            set_if_different(*made, made->duplex, true);
        }
        set_if_different(*made, made->hardware_flags, flags);
        // A driver that takes copies is offered 99; otherwise a job gets a single copy.
        set_if_different(*made, made->copy, offered(winapi::DC_COPIES) ? copies_offered : 1);

        // The first call asks for the count; the second fills the vector. A count of zero or less,
        // or a failed fill, ends setup with no printer.
        const int paper_count =
            winapi::device_capabilities(info.pPrinterName, info.pPortName, winapi::DC_PAPERS, &info.pDevMode);
        std::vector<std::uint16_t> papers;
        if (paper_count <= 0 || winapi::device_capabilities(info.pPrinterName, info.pPortName,
                                                            winapi::DC_PAPERS, papers, &info.pDevMode) <= 0) {
            RV_LOG(rivlet::log::error, "DeviceCapabilities('%s', DC_PAPERS) failed: %d", name.c_str(),
                   winapi::DC_PAPERS);
            return nullptr;
        }
        const int size_count = winapi::device_capabilities(info.pPrinterName, info.pPortName,
                                                           winapi::DC_PAPERSIZE, &info.pDevMode);
        std::vector<winapi::point> sizes;
        if (size_count <= 0 ||
            winapi::device_capabilities(info.pPrinterName, info.pPortName, winapi::DC_PAPERSIZE, sizes,
                                        &info.pDevMode) <= 0) {
            RV_LOG(rivlet::log::error, "DeviceCapabilities('%s', DC_PAPERSIZE) failed: %d", name.c_str(),
                   size_count);
            return nullptr;
        }
        // papers[i] and sizes[i] are paired by index below, so lists of different lengths cannot
        // be matched and the printer is not made.
        if (papers.size() != sizes.size()) {
            RV_LOG(rivlet::log::error, "paper count mismatch, %d != %d", static_cast<int>(papers.size()),
                   static_cast<int>(sizes.size()));
            return nullptr;
        }

        // The queue's default paper (its media-default) is the first and ready one, so that a job of
        // that size is printed on it; Letter is, as before, only when the queue names none we list.
        const std::int16_t default_paper =
            (info.pDevMode.dmFields & winapi::DM_PAPERSIZE) != 0 ? info.pDevMode.dmPaperSize : 0;
        printer::media_list media;
        for (std::size_t i = 0; i < papers.size(); ++i) {
            const std::int16_t paper_id = static_cast<std::int16_t>(papers[i]);
            const smart_ref<printer::media> known = media_for_paper(paper_id, sizes[i]);
            // Papers with no known media are left out. A printer whose papers are all unknown
            // falls back to Letter below.
            if (!known)
                continue;
            // When two paper ids map to the same media name, only the first is kept. A later
            // duplicate can therefore not become the ready default.
            bool listed = false;
            for (const smart_ref<printer::media>& kept : media)
                listed = listed || kept->name == known->name;
            if (listed)
                continue;
            // A new media object is built from the default, so the margins, attributes and ready
            // flag set below change only this printer's copy.
            const smart_ref<printer::media> copy = rivlet::make_ref<printer::media>(*known);
            printer::media::margin_set margins;
            // Only photo-class media ask the driver. get_margins writes 635 on every side only
            // when the paper has a non-zero physical offset; otherwise the margins stay as
            // margin_set's default.
            if (copy->klass == printer::media::photo) {
                get_margins(info, paper_id, margins);
            } else {
                margins = {default_margin, default_margin, default_margin, default_margin};
            }
            bool has_set = false;
            // A margin set already on the media is not added twice, so the list holds each
            // distinct set once.
            for (const printer::media::margin_set& set : copy->margins)
                has_set = has_set || set == margins;
            if (!has_set) {
                copy->margins.push_back(margins);
                RV_LOG(rivlet::log::debug, "%s: mapping paper type %s to %d with margins %d,%d,%d,%d",
                       name.c_str(), copy->name.c_str(), paper_id, margins.left, margins.top, margins.right,
                       margins.bottom);
            }
            // The driver's paper id is kept as decimal text, for example "9" for id 9.
            copy->attributes["id"] = std::to_string(paper_id);
            // The queue's default paper becomes ready and goes to the front. All other papers keep
            // the driver's order behind it.
            if (default_paper != 0 && paper_id == default_paper) {
                copy->ready = true;
                media.insert(media.begin(), copy);
            } else {
                media.push_back(copy);
            }
        }
        // Only the default paper inserted above is ever ready at this point, so a ready front
        // entry means the queue's default was found.
        const bool default_found = !media.empty() && media.front()->ready;
        if (!default_found) {
            // Letter, if the driver offered it, is marked ready and moved to the front in place of
            // a missing default.
            const auto letter =
                std::find_if(media.begin(), media.end(), [](const smart_ref<printer::media>& one) {
                    return one->name == letter_media_name;
                });
            if (letter != media.end()) {
                const smart_ref<printer::media> chosen = *letter;
                chosen->ready = true;
                media.erase(letter);
                media.insert(media.begin(), chosen);
            }
        }
        if (media.empty()) {
            RV_LOG(rivlet::log::error, "Unable to find media matches...defaulting");
            // This added Letter is a copy of the shared default, and it is not marked ready.
            if (const smart_ref<printer::media> letter = default_media_named(letter_media_name))
                media.push_back(rivlet::make_ref<printer::media>(*letter));
        }
        if (media.empty()) {
            RV_LOG(rivlet::log::error, "Unable to find default media");
            return nullptr;
        }
        made->media_sizes = media;
        // Set directly because a new printer must be sent even if every set_if_different saw a
        // matching field.
        made->dirty = true;
        // Fills in the state, reasons, make, model and type, just as for a stored printer. Its
        // result is not needed here.
        update_status(*made, info);
        return made;
    } catch (const std::exception&) {
        RV_LOG(rivlet::log::debug, "caught exception while setting up '%s", name.c_str());
        return nullptr;
    }
}

void discover_printers_win32::get_margins(const winapi::printer_info_2& info, std::int16_t paper_id,
                                          printer::media::margin_set& margins) {
    int offset_x = 0, offset_y = 0;
    const winapi::error_code result =
        winapi::paper_physical_offsets(info.pPrinterName, paper_id, offset_x, offset_y);
    // When the offsets cannot be read, the margins passed in are left unchanged.
    if (result != winapi::ERROR_SUCCESS)
        return;
    // A paper the driver can print from its very edge, with both offsets zero, keeps the margins
    // it came with.
    if (offset_x != 0 || offset_y != 0)
        margins = {default_margin, default_margin, default_margin, default_margin};
}

} // namespace tavrel
