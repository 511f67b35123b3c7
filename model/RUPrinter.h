// A printer, the only kind of service: one row of the table "service". Its media class comes with it.
#pragma once

#include "RUService.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

class printer : public service {
public:
    class media;
    class job;
    using cursor = rivlet::database::cursor<printer>;
    using media_list = std::vector<rivlet::smart_ref<media>>;

    // type
    enum kind : std::int32_t { local_printer = 1, network_printer = 2, virtual_printer = 4 };
    // hardware_flags
    enum hardware_flag : std::uint8_t { landscape_capable = 1, duplex_capable = 2, colour_capable = 4 };
    // state: the IPP printer-state
    enum printer_state : std::int32_t { state_idle = 3, state_processing = 4, state_stopped = 5 };
    // The attribute "virtual": where a job's document goes.
    enum virtual_destination : std::int32_t { spooler = 0, open_with_program = 1, keep_in_folder = 2 };

    // One bit of reasons and its IPP printer-state-reasons keyword.
    struct state_reason {
        std::uint32_t bit;
        const char* keyword;
    };
    static const state_reason state_reasons[16];
    // A bit of reasons past the keywords' (it has none): the printer's queue refuses jobs, and so does
    // the printer (printer-is-accepting-jobs false).
    static constexpr std::uint32_t not_accepting_jobs = 0x10000;
    // The keyword of every bit set in reasons, in bit order; "none" alone when no bit is set.
    static std::vector<std::string> state_reason_keywords(std::uint32_t reasons);

    printer();
    // Shares the other's media; auto-enable becomes true and last-updated 0.
    printer(const printer& other);
    explicit printer(rivlet::json::value& source);
    ~printer() override;

    // null for null and for an object of another class.
    static rivlet::smart_ref<printer> from_service(const rivlet::smart_ref<service>& found);
    static rivlet::smart_ref<printer> find(std::int64_t oid);
    // Every printer; rows whose JSON cannot be read are passed over.
    static cursor all();
    // Gives every stored printer its kind after an import: virtual with the attribute "virtual",
    // else local.
    static void upgrade_0_1_types();

    void to_json(rivlet::json::value& target) const override;
    // Discovery's fresh values meet the stored ones: capabilities once granted stay while the flag
    // that would confirm them is clear. Always leaves the printer dirty.
    void update_from(const rivlet::object& other) override;
    // Takes value when it differs, unless that would take back landscape without the landscape flag.
    virtual void set_landscape(bool value);

    // The first medium of width and height (hundredths of a millimetre); null when none matches.
    rivlet::smart_ref<media> find_media(std::int32_t width, std::int32_t height) const;
    // The first medium; null without media.
    rivlet::smart_ref<media> default_media() const;
    // The caller keeps index below the number of media.
    rivlet::smart_ref<media> media_at(std::size_t index) const;
    // The attribute "virtual"; 0 when it is missing or not a number.
    std::int32_t virtual_kind() const;
    // The attribute "open-with"; empty when missing.
    std::string open_with() const;
    // The printer described as a PostScript Printer Description, one page size per medium.
    std::string ppd() const;

    std::int32_t type = local_printer;
    std::string location;
    std::string make;
    std::string model;
    std::uint8_t hardware_flags = 0;
    std::int32_t bpp = 8;
    bool landscape = false;
    bool duplex = false;
    std::int32_t copy = 1;
    media_list media_sizes; // the paper sizes, the first one the default
    std::string directory;
    std::int32_t state = state_idle;
    std::uint32_t reasons = 0;
    bool persistent = false;
    std::int64_t last_updated = 0;
};

} // namespace tavrel

// The media list is part of every printer, so whoever sees the printer sees its media.
#include "RUMedia.h"
