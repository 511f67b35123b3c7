// The data model: shared services (all of them printers) with their media, print jobs, the
// namespaces in which services are published and the shares of a service in a namespace. Each
// persistent object is one row of its table, whose last column holds the object's JSON.
#pragma once

#include "RUNamespacePublisher.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVEndpoint.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVURI.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tavrel {

namespace detail {
// Stores value in field when it differs and then marks the row dirty.
template <class T>
void change(bool& dirty, T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    dirty = true;
}
} // namespace detail

// The number of rows of T's table; 0 when it cannot be counted.
template <class T>
std::int32_t count();

// The progress of a print job, shared by every subsystem. canceled, aborted and completed are final.
enum job_state : std::int32_t {
    pending = 0,
    pending_held = 1,
    processing = 2,
    processing_stopped = 3,
    canceled = 4,
    aborted = 5,
    completed = 6,
};

struct job_state_entry {
    job_state state;
    const char* keyword; // the IPP job-state keyword
    std::int32_t ipp_state;
    bool final;
};
extern const job_state_entry job_states[7];

// The IPP job-state of a job state; 0 for a number that is no job state.
std::int32_t ipp_job_state(std::int32_t state);
bool is_final_state(std::int32_t state);

// Something the computer shares with network clients. Every service read back is a printer.
class service : public rivlet::database::object {
public:
    using cursor = rivlet::database::cursor<service>;

    explicit service(const std::string& klass);
    // Members missing from source read as empty, zero or false, not as their defaults.
    explicit service(rivlet::json::value& source);
    ~service() override;

    static const std::string& table();
    static bool create_table();

    // A printer built from source, whatever its klass.
    static rivlet::smart_ref<service> from_json(rivlet::json::value& source);
    // The printer of a row positioned by a query; null (and logged) when its JSON cannot be read.
    static rivlet::smart_ref<service> from_row(rivlet::database::statement& row);
    static rivlet::smart_ref<service> find(std::int64_t oid);
    // The first service whose uuid equals text, ignoring ASCII case.
    static rivlet::smart_ref<service> find_by_uuid(const std::string& text);
    // Every service; rows whose JSON cannot be read are passed over.
    static cursor all();
    // Copies the printers of the older database attached as schema into this table, keeping their
    // oids, and selects each enabled one in every enabled namespace.
    static void upgrade_0_1(const std::string& schema);

    void to_json(rivlet::json::value& target) const override;
    const std::string& table_name() const override { return table(); }
    bool save(bool force) override;
    void remove();
    // Takes the attributes of other and, when it is a service, every member that differs, marking
    // this service dirty for each.
    virtual void update_from(const rivlet::object& other);
    // The uuid as RFC 4122 text, for what must carry that form (printer-uuid, the TXT "UUID"). The
    // stored text is an identity that URIs and shares use and is never rewritten: text already in that
    // form is given as stored; the older form of four groups of eight digits gives the same 16 bytes;
    // any other text (groups shortened by unpadded bytes) gives a name-based uuid of the text in upper
    // case, the same on every read.
    std::string rfc_uuid() const;

    std::string uuid;
    std::string name;
    std::string display_name;
    std::string klass;
    bool secure = false;
    bool visible = true;
    bool auto_enable = true;

protected:
    service() = default;
    service(const service& other) = default;

    template <class T>
    void change(T& field, const T& value) {
        detail::change(dirty, field, value);
    }
};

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

// One paper size. Shared by reference between printers and jobs and never changed once built.
class printer::media : public rivlet::object {
public:
    // klass
    enum media_class : std::int32_t { plain = 0, photo = 1, envelope = 2 };
    // type: the media id
    enum media_id : std::int32_t {
        a4 = 0,
        a5 = 1,
        a6 = 2,
        dl = 3,
        legal = 4,
        letter = 5,
        number_10_envelope = 6,
        index_3x5 = 7,
        photo_l = 8,
        index_4x6 = 9,
        photo_5x7 = 10,
        a3 = 11,
    };

    // Printable margins in hundredths of a millimetre.
    struct margin_set {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
        bool operator==(const margin_set& other) const {
            return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
        }
    };

    media() = default;
    media(const media& other) = default;
    media(std::string pwg_name, std::string shown_name, std::int32_t media_klass, std::int32_t id,
          std::int32_t size_width, std::int32_t size_height, std::int32_t points_width,
          std::int32_t points_height);
    explicit media(rivlet::json::value& source);
    ~media() override;

    void to_json(rivlet::json::value& target) const override;

    // The twelve well-known sizes, "Letter" first; the same objects on every call.
    static const std::vector<rivlet::smart_ref<media>>& defaults();
    // The first default medium of exactly width and height; null when none.
    static rivlet::smart_ref<media> find_default(std::int32_t width, std::int32_t height);

    std::string name; // PWG self-describing name
    std::string display_name;
    std::int32_t klass = plain;
    std::int32_t type = a4;
    std::int32_t width = 0; // hundredths of a millimetre
    std::int32_t height = 0;
    std::int32_t width_points = 0; // 1/72 inch
    std::int32_t height_points = 0;
    std::vector<margin_set> margins;
    bool ready = false;
};

// One print job. Every member changes through its setter, which marks the job dirty only when the
// value differs.
class printer::job : public rivlet::database::object {
public:
    using cursor = rivlet::database::cursor<job>;

    job();
    // Members missing from source read as empty, zero or false; the medium is always present.
    explicit job(rivlet::json::value& source);
    // Unreadable JSON (logged) leaves the row's oid with empty members.
    explicit job(rivlet::database::statement& row);
    ~job() override;

    static const std::string& table();
    static bool create_table();
    static rivlet::smart_ref<job> find(std::int64_t oid);
    static cursor all();

    // Never writes the password.
    void to_json(rivlet::json::value& target) const override;
    const std::string& table_name() const override { return table(); }
    bool save(bool force) override;
    void remove();
    // Takes the attributes of other and, when it is a job, its progress: state, start and end time,
    // cancel mark and native id.
    virtual void update_from(const rivlet::object& other);
    virtual void set_orientation(std::int32_t value);

    std::int64_t printer_id() const { return printer_id_; }
    const std::string& name() const { return name_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Where the job came from.
    rivlet::smart_ref<rivlet::ip::endpoint> addr() const { return addr_; }
    const std::string& format() const { return format_; }
    std::int32_t print_quality() const { return print_quality_; }
    std::int32_t first_page() const { return first_page_; }
    std::int32_t last_page() const { return last_page_; }
    std::int32_t bpp() const { return bpp_; }
    std::int32_t orientation() const { return orientation_; }
    std::int32_t duplex() const { return duplex_; }
    std::int32_t copies() const { return copies_; }
    bool fit_to_page() const { return fit_to_page_; }
    std::int32_t state() const { return state_; }
    std::int64_t start_time() const { return start_time_; }
    std::int64_t end_time() const { return end_time_; }
    std::int32_t cancel() const { return cancel_; }
    const std::string& filename() const { return filename_; }
    rivlet::smart_ref<printer::media> media() const { return media_; }
    std::int32_t native_id() const { return native_id_; }
    // The printable margins of the job's paper, in hundredths of a millimetre. Held with the job, not
    // in its JSON: a job read back takes them from its medium as intake chose them (margins_for).
    const printer::media::margin_set& margins() const { return margins_; }
    // The first margin set of medium, or 635 on every side when it has none (or there is no medium).
    static printer::media::margin_set margins_for(const rivlet::smart_ref<printer::media>& medium);

    void set_printer_id(std::int64_t value) { change(printer_id_, value); }
    void set_name(const std::string& value) { change(name_, value); }
    void set_username(const std::string& value) { change(username_, value); }
    void set_password(const std::string& value) { change(password_, value); }
    void set_addr(const rivlet::smart_ref<rivlet::ip::endpoint>& value) { change(addr_, value); }
    void set_format(const std::string& value) { change(format_, value); }
    void set_print_quality(std::int32_t value) { change(print_quality_, value); }
    void set_first_page(std::int32_t value) { change(first_page_, value); }
    void set_last_page(std::int32_t value) { change(last_page_, value); }
    void set_bpp(std::int32_t value) { change(bpp_, value); }
    void set_duplex(std::int32_t value) { change(duplex_, value); }
    void set_copies(std::int32_t value) { change(copies_, value); }
    void set_fit_to_page(bool value) { change(fit_to_page_, value); }
    void set_state(std::int32_t value) { change(state_, value); }
    void set_start_time(std::int64_t value) { change(start_time_, value); }
    void set_end_time(std::int64_t value) { change(end_time_, value); }
    void set_cancel(std::int32_t value) { change(cancel_, value); }
    void set_filename(const std::string& value) { change(filename_, value); }
    void set_media(const rivlet::smart_ref<printer::media>& value) { change(media_, value); }
    void set_native_id(std::int32_t value) { change(native_id_, value); }
    void set_margins(const printer::media::margin_set& value) { change(margins_, value); }

private:
    // Every member empty, zero or false, as a job read from JSON starts.
    void clear();
    void read(rivlet::json::value& source);

    template <class T>
    void change(T& field, const T& value) {
        detail::change(dirty, field, value);
    }

    std::int64_t printer_id_ = 0;
    std::string name_ = "untitled";
    std::string username_ = "anonymous";
    std::string password_; // only in memory
    rivlet::smart_ref<rivlet::ip::endpoint> addr_;
    std::string format_ = "application/octet-stream";
    std::int32_t print_quality_ = 4;
    std::int32_t first_page_ = 0;
    std::int32_t last_page_ = 0;
    std::int32_t bpp_ = 24;
    std::int32_t orientation_ = 3;
    std::int32_t duplex_ = 0;
    std::int32_t copies_ = 1;
    bool fit_to_page_ = true;
    std::int32_t state_ = pending_held;
    std::int64_t start_time_ = 0; // seconds since 1970
    std::int64_t end_time_ = 0;
    std::int32_t cancel_ = 0;
    std::string filename_;
    rivlet::smart_ref<printer::media> media_;
    std::int32_t native_id_ = 0;
    printer::media::margin_set margins_;
};

// A place where services are published: "air://local." (local Bonjour), "air://" and a domain
// (a wide-area zone served here), "gcp://localhost/?refresh_token=..." (a Cloud Print account).
class nomspace : public rivlet::database::object {
public:
    using cursor = rivlet::database::cursor<nomspace>;

    // advertising_mode
    enum advertising : std::int32_t { all_addresses = 0, selected_addresses_only = 1 };

    explicit nomspace(const rivlet::smart_ref<rivlet::uri>& namespace_uri);
    explicit nomspace(const std::string& uri_text);
    explicit nomspace(rivlet::json::value& source);
    // Unreadable JSON (logged) leaves the row's oid with empty members.
    explicit nomspace(rivlet::database::statement& row);
    ~nomspace() override;

    static const std::string& table();
    static bool create_table();
    static rivlet::smart_ref<nomspace> find(std::int64_t oid);
    static cursor all();
    // Copies the domains of the older database attached as schema into namespace rows, keeping oids.
    static void upgrade_0_1(const std::string& schema);

    void to_json(rivlet::json::value& target) const override;
    const std::string& table_name() const override { return table(); }
    bool save(bool force) override;
    void remove();
    // Always leaves the namespace dirty. The URI changes only for a wide-area namespace.
    virtual void update_from(const rivlet::object& other);

    // The URI's scheme and host; empty when the text has none.
    std::string scheme() const;
    std::string host() const;
    bool is_local() const;
    bool is_wide_area() const;
    bool is_selected(const service& candidate) const;
    void select_service(const service& chosen);
    // Replaces the URI and marks the namespace dirty, also when the new URI has the same text; the
    // very URI object already held changes nothing.
    void set_uri(const rivlet::smart_ref<rivlet::uri>& namespace_uri);
    void set_uri(const std::string& text);
    std::string uri_text() const;
    // The selected addresses as texts (an invalid address is "").
    std::vector<std::string> address_texts() const;
    void set_proxy_id(const std::string& text);

    rivlet::smart_ref<rivlet::uri> uri;
    bool enabled = true;
    std::int32_t state = 0;
    std::set<std::int64_t> selected_services;
    std::int32_t advertising_mode = all_addresses;
    std::vector<rivlet::smart_ref<rivlet::ip::address>> selected_addresses; // for selected_addresses_only
    std::string proxy_id;

private:
    // Every member empty, zero or false, as a namespace read from JSON starts.
    void clear();
    void read(rivlet::json::value& source);
    template <class T>
    void change(T& field, const T& value) {
        detail::change(dirty, field, value);
    }
};

// Who may use a service in a namespace, as a cloud printer's access list says.
class share : public rivlet::database::object {
public:
    using cursor = rivlet::database::cursor<share>;

    share() = default;
    explicit share(rivlet::json::value& source);
    // Unreadable JSON (logged) leaves the row's oid with empty members.
    explicit share(rivlet::database::statement& row);
    ~share() override;

    static const std::string& table();
    static bool create_table();
    // The shares of one service in one namespace.
    static cursor of(std::int64_t namespace_oid, std::int64_t service_oid);

    void to_json(rivlet::json::value& target) const override;
    const std::string& table_name() const override { return table(); }
    bool save(bool force) override;
    void remove();
    virtual void update_from(const rivlet::object& other);

    std::int64_t namespace_id = 0;
    std::int64_t service_id = 0;
    std::string role;
    std::string scope; // the grantee: an e-mail address, a domain
    std::string name;  // the grantee's display name
    std::string type;
    std::string membership;

private:
    void read(rivlet::json::value& source);
    template <class T>
    void change(T& field, const T& value) {
        detail::change(dirty, field, value);
    }
};

namespace detail {
std::int32_t count_rows(const std::string& table);
}

template <class T>
std::int32_t count() {
    return detail::count_rows(T::table());
}

} // namespace tavrel
