// The printer discovery task: brings the service's stored printers in line with the spooler's printers
// (deletes the gone, updates the changed, describes and adds the new), then sends noop and ends.
#pragma once

#include "TRDaemon.h"
#include "task.h"

#include "winapi/spooler_enum.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel {

class discover_printers : public task {};

class discover_printers_win32 : public discover_printers {
public:
    // mask: 1 local printers, 2 the user's printer connections.
    static rivlet::smart_ref<task> create(std::int32_t mask);
    explicit discover_printers_win32(std::int32_t mask) : m_mask(mask) {}

    void did_connect() override;
    // The comparison of the spooler's printers with the stored ones, whose requests it queues.
    void discover_printers();

    // Driver names (substrings, case matters) of PDF writers, fax and document-image drivers.
    static const std::vector<std::string>& virtual_drivers();
    static bool is_virtual_driver(const std::string& driver);
    // The printer name shown: the text before the first "@" without trailing blanks and tabs.
    static std::string display_name_of(const std::string& printer_name);
    // The name a new printer is shown by: the queue's description when it has one (what its users
    // call it), else display_name_of its name.
    static std::string shown_name_of(const winapi::printer_info_2& info);
    // True when a device URI leads back to a printer this service shares (ipp, ipps, http or https to
    // port 9631 and "/printer/" with the uuid of a stored printer, or a DNS-SD URI whose "uuid" is
    // one of theirs): sharing that queue again would send its jobs round in a loop.
    static bool points_back(const std::string& device_uri);
    // State, reasons, make, model and type from the spooler's description; whether any changed.
    static bool update_status(printer& target, const winapi::printer_info_2& info);

protected:
    using printers_callback = std::function<void(const std::vector<winapi::printer_info_4>&)>;
    using printer_callback = std::function<void(const winapi::printer_info_2&)>;

    // The spooler's printers for the flags; false when the spooler could not be read (the callback is
    // then not called). True with no call when there are none.
    virtual bool enum_printers(std::uint32_t flags, const printers_callback& callback);
    // The spooler's description of one printer; false when it cannot be opened or read.
    virtual bool get_printer(const std::string& name, const printer_callback& callback);
    // A new printer described from the driver's capabilities; null when its papers cannot be read.
    virtual rivlet::smart_ref<printer> setup_printer(const std::string& name,
                                                     const winapi::printer_info_2& info);
    // The service API the requests go to.
    virtual tavrel::daemon& service_api();

    void add_printer(const std::string& name, const winapi::printer_info_2& info);
    void get_margins(const winapi::printer_info_2& info, std::int16_t paper_id,
                     printer::media::margin_set& margins);

    // Spooler name to itself; what is left after the stored printers were examined is new.
    std::unordered_map<std::string, std::string> m_printers;
    std::int32_t m_mask;
};

} // namespace tavrel
