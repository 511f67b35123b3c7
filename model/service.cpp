// Services and printers: their JSON, their rows in the table "service", the lookups by oid and
// uuid, and how discovery's fresh values are merged into a stored printer.
#include "RUDaziziz.h"
#include "rows.h"

#include "Rivlet/RVPlatform.h"

#include <array>
#include <cassert>
#include <cctype>
#include <cstring>

namespace tavrel {

using rivlet::smart_ref;
using rivlet::database::parameters;
using rivlet::database::statement;
using rivlet::json::value;

namespace {

// These factories are passed to rows::find and to the cursors. Each builds from the row's JSON
// column and yields null for a damaged row.
smart_ref<service> build_service(statement& row) {
    return service::from_row(row);
}

// service::from_json builds every row as a printer, so from_service's cast is null only when
// from_row gave null.
smart_ref<printer> build_printer(statement& row) {
    return printer::from_service(service::from_row(row));
}

// A printer-state outside idle, processing and stopped (a row saved without one reads 0) is idle:
// clients refuse any other value.
std::int32_t known_state(std::int64_t stored) {
    // Example: a stored state of 0, from a row saved without one, is outside the range and becomes
    // state_idle; values from idle to stopped pass unchanged.
    return stored >= printer::state_idle && stored <= printer::state_stopped
               ? static_cast<std::int32_t>(stored)
               : printer::state_idle;
}

} // namespace

// ---- service

service::service(const std::string& service_klass)
    : uuid(rivlet::uuid::create()->to_string()), klass(service_klass) {}

// The keys read here must match those written in to_json, "display-name" and "auto-enable"
// included. A member missing from the JSON reads as empty or false.
service::service(value& source)
    : object(source), uuid(rows::text(source, "uuid")), name(rows::text(source, "name")),
      display_name(rows::text(source, "display-name")), klass(rows::text(source, "klass")),
      secure(rows::boolean(source, "secure")), visible(rows::boolean(source, "visible")),
      auto_enable(rows::boolean(source, "auto-enable")) {}

service::~service() = default;

const std::string& service::table() {
    // A function-local static is built on first use and keeps the returned reference valid for the
    // whole run.
    static const std::string name = "service";
    return name;
}

bool service::create_table() {
    // The JSON column is index 4, after oid, klass, uuid and name. from_row's column number and
    // save's parameter order depend on this column order.
    return rows::create({
        "CREATE TABLE IF NOT EXISTS service(oid INTEGER PRIMARY KEY AUTOINCREMENT, klass TEXT, uuid TEXT, "
        "name TEXT, json TEXT);",
        "CREATE INDEX IF NOT EXISTS klass_idx ON service(klass);",
        "CREATE INDEX IF NOT EXISTS uuid_idx ON service(uuid);",
        "CREATE INDEX IF NOT EXISTS name_idx ON service(name);",
    });
}

smart_ref<service> service::from_json(value& source) {
    // Every service built from JSON is a printer, whatever its klass.
    return rivlet::make_ref<printer>(source);
}

smart_ref<service> service::from_row(statement& row) {
    const smart_ref<value> source = rows::row_json(row, 4, table());
    if (!source)
        return nullptr;
    return from_json(*source);
}

smart_ref<service> service::find(std::int64_t oid) {
    return rows::find<service>(table(), oid, build_service);
}

smart_ref<service> service::find_by_uuid(const std::string& text) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return nullptr;
    // Equality under NOCASE folds ASCII case as LIKE does, without LIKE's wildcards.
    const smart_ref<statement> row =
        database->select("SELECT * FROM service WHERE uuid = ? COLLATE NOCASE ORDER BY oid;", {text});
    if (!row->step())
        return nullptr;
    return from_row(*row);
}

service::cursor service::all() {
    // is_skipped is the policy the cursor applies to a row that build_service returns null for.
    return cursor("SELECT * FROM service;", {}, build_service, rivlet::database::unbuilt_row::is_skipped);
}

void service::to_json(value& target) const {
    // The base members go in first, then the service's own under the keys the constructor reads.
    object::to_json(target);
    rows::put(target, "klass", klass);
    rows::put(target, "uuid", uuid);
    rows::put(target, "name", name);
    rows::put(target, "display-name", display_name);
    rows::put(target, "secure", secure);
    rows::put(target, "visible", visible);
    rows::put(target, "auto-enable", auto_enable);
}

bool service::save(bool force) {
    // The parameters follow the table's columns after oid: klass, uuid and name for the indexed
    // columns, then the whole JSON.
    return save_row(force, [this] { return parameters{klass, uuid, name, *as_json()}; });
}

void service::remove() {
    rows::remove(*this);
}

void service::update_from(const rivlet::object& other) {
    // assign takes the base members from any object; the service's own fields change only when
    // other is a service, each through change.
    assign(other);
    const auto* fresh = dynamic_cast<const service*>(&other);
    if (fresh == nullptr)
        return;
    change(klass, fresh->klass);
    change(display_name, fresh->display_name);
    change(uuid, fresh->uuid);
    change(name, fresh->name);
    change(secure, fresh->secure);
    change(visible, fresh->visible);
    change(auto_enable, fresh->auto_enable);
}

namespace {

// The older text form: four groups of eight hexadecimal digits, each byte in memory order.
rivlet::smart_ref<rivlet::uuid> from_four_groups(const std::string& text) {
    // A length of 35 is four groups of 8 digits plus 3 dashes, and a dash is required before bytes
    // 4, 8 and 12. Example: "00112233-44556677-8899aabb-ccddeeff" gives bytes 0x00, 0x11 and so on
    // through 0xff in that order, with lowercase read through toupper.
    constexpr std::size_t group_length = 8;
    if (text.size() != 4 * group_length + 3)
        return nullptr;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t at = 0;
    for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
        if (byte > 0 && byte % 4 == 0) {
            if (text[at] != '-')
                return nullptr;
            ++at;
        }
        unsigned value = 0;
        for (int digit = 0; digit < 2; ++digit, ++at) {
            const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
            const char* const hex = "0123456789ABCDEF";
            // strchr would also find the terminating NUL, so a '\0' in the text is refused before
            // the search.
            const char* found = c != '\0' ? std::strchr(hex, c) : nullptr;
            if (found == nullptr)
                return nullptr;
            value = value * 16 + static_cast<unsigned>(found - hex);
        }
        bytes[byte] = static_cast<std::uint8_t>(value);
    }
    return rivlet::make_ref<rivlet::uuid>(bytes);
}

} // namespace

std::string service::rfc_uuid() const {
    // There are three cases. A uuid the library parses is returned as written, and the four-group
    // form is reprinted in the library's form. Anything else becomes a name-based uuid of its
    // uppercased text, so texts that differ only in ASCII case give the same result.
    if (rivlet::uuid::from_string(uuid))
        return uuid;
    if (const smart_ref<rivlet::uuid> same = from_four_groups(uuid))
        return same->to_string();
    std::string upper = uuid;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return rivlet::uuid::from_name(upper)->to_string();
}

// ---- printer

const printer::state_reason printer::state_reasons[16] = {
    {0x1, "other"},
    {0x2, "cover-open"},
    {0x4, "input-tray-missing"},
    {0x8, "marker-supply-empty-warning"},
    {0x10, "marker-supply-low-report"},
    {0x20, "marker-waste-almost-full-report"},
    {0x40, "marker-waste-full-warning"},
    {0x80, "media-empty-warning"},
    {0x100, "media-jam-warning"},
    {0x200, "media-low-report"},
    {0x400, "media-needed-report"},
    {0x800, "offline"},
    {0x1000, "paused"},
    {0x2000, "spool-area-full"},
    {0x4000, "toner-empty-warning"},
    {0x8000, "toner-low-report"},
};

// Keywords come out in table order, one per set bit that has an entry, so bits outside the table
// are ignored. No match gives the single keyword "none". Example: 0x1002 gives cover-open and
// paused.
std::vector<std::string> printer::state_reason_keywords(std::uint32_t reasons) {
    std::vector<std::string> keywords;
    for (const state_reason& reason : state_reasons)
        if ((reasons & reason.bit) != 0)
            keywords.emplace_back(reason.keyword);
    if (keywords.empty())
        keywords.emplace_back("none");
    return keywords;
}

printer::printer() : service("_ipp._tcp") {}

// The copy keeps the listed members but starts with last_updated at 0 and auto_enable true,
// whatever other holds.
printer::printer(const printer& other)
    : service(other), type(other.type), location(other.location), make(other.make), model(other.model),
      hardware_flags(other.hardware_flags), bpp(other.bpp), landscape(other.landscape), duplex(other.duplex),
      copy(other.copy), media_sizes(other.media_sizes), directory(other.directory), state(other.state),
      reasons(other.reasons), persistent(other.persistent), last_updated(0) {
    auto_enable = true;
}

// hardware_flags keeps only the low byte of the stored integer, and state passes through
// known_state. Media are read only when "media" is an array; any other value leaves the list
// empty.
printer::printer(value& source)
    : service(source), type(static_cast<std::int32_t>(rows::integer(source, "type"))),
      location(rows::text(source, "location")), make(rows::text(source, "make")),
      model(rows::text(source, "model")),
      hardware_flags(static_cast<std::uint8_t>(rows::integer(source, "hardware_flags") & 0xFF)),
      bpp(static_cast<std::int32_t>(rows::integer(source, "bpp"))),
      landscape(rows::boolean(source, "landscape")), duplex(rows::boolean(source, "duplex")),
      copy(static_cast<std::int32_t>(rows::integer(source, "copy"))),
      directory(rows::text(source, "directory")), state(known_state(rows::integer(source, "state"))),
      reasons(static_cast<std::uint32_t>(rows::integer(source, "reasons"))),
      persistent(rows::boolean(source, "persistent")), last_updated(rows::integer(source, "last-updated")) {
    const smart_ref<value> list = source["media"];
    if (list->type() != rivlet::json::array_type)
        return;
    for (std::size_t i = 0; i < list->size(); ++i)
        media_sizes.push_back(rivlet::make_ref<media>(*list->element(i)));
}

printer::~printer() = default;

smart_ref<printer> printer::from_service(const smart_ref<service>& found) {
    // dynamic_cast of a null or non-printer service gives null, so callers check the result.
    return smart_ref<printer>(dynamic_cast<printer*>(found.get()));
}

smart_ref<printer> printer::find(std::int64_t oid) {
    return from_service(service::find(oid));
}

printer::cursor printer::all() {
    // This is the same query as service::all, with each row built through build_printer.
    return cursor("SELECT * FROM service;", {}, build_printer, rivlet::database::unbuilt_row::is_skipped);
}

void printer::to_json(value& target) const {
    service::to_json(target);
    rows::put(target, "type", std::int64_t{type});
    rows::put(target, "location", location);
    rows::put(target, "make", make);
    rows::put(target, "model", model);
    rows::put(target, "hardware_flags", std::int64_t{hardware_flags});
    rows::put(target, "bpp", std::int64_t{bpp});
    rows::put(target, "landscape", landscape);
    rows::put(target, "duplex", duplex);
    rows::put(target, "copy", std::int64_t{copy});
    // An empty media list writes no "media" key, and the constructor reads its absence as an empty
    // list, so both round-trip alike.
    if (!media_sizes.empty()) {
        const smart_ref<value> list = rivlet::json::make_array();
        for (const smart_ref<media>& medium : media_sizes)
            list->push_back(medium->as_json());
        rows::put(target, "media", list);
    }
    rows::put(target, "directory", directory);
    rows::put(target, "state", std::int64_t{state});
    rows::put(target, "reasons", std::int64_t{reasons});
    rows::put(target, "persistent", persistent);
    rows::put(target, "last-updated", last_updated);
}

void printer::update_from(const rivlet::object& other) {
    service::update_from(other);
    const auto* fresh = dynamic_cast<const printer*>(&other);
    if (fresh == nullptr)
        return;
    change(type, fresh->type);
    change(location, fresh->location);
    change(make, fresh->make);
    change(model, fresh->model);
    // hardware_flags changes before bpp, landscape and duplex, so their checks below use the fresh
    // flags. Example for bpp: with 24 stored, flags without colour_capable and 8 fresh, bpp stays
    // 24; with 8 stored the fresh value is taken.
    change(hardware_flags, fresh->hardware_flags);
    // A colour printer once stored keeps printing in colour unless the flags say it is one.
    if (fresh->bpp != bpp && (bpp < 24 || (hardware_flags & colour_capable) != 0))
        change(bpp, fresh->bpp);
    set_landscape(fresh->landscape);
    // Duplex follows the same rule. A stored true is given up only when the flags include
    // duplex_capable, while a stored false always takes the fresh value.
    if (fresh->duplex != duplex && (!duplex || (hardware_flags & duplex_capable) != 0))
        change(duplex, fresh->duplex);
    change(copy, fresh->copy);
    // The media list is replaced outright rather than through change, so dirty is set by hand.
    media_sizes = fresh->media_sizes;
    dirty = true;
    change(directory, fresh->directory);
    change(state, fresh->state);
    change(reasons, fresh->reasons);
    change(persistent, fresh->persistent);
    change(last_updated, fresh->last_updated);
}

void printer::set_landscape(bool value) {
    // Turning landscape on is always taken; turning it off needs landscape_capable in
    // hardware_flags.
    if (value != landscape && (!landscape || (hardware_flags & landscape_capable) != 0))
        change(landscape, value);
}

smart_ref<printer::media> printer::find_media(std::int32_t width, std::int32_t height) const {
    // Returns the first medium with exactly this width and height, or null.
    for (const smart_ref<media>& medium : media_sizes)
        if (medium->width == width && medium->height == height)
            return medium;
    return nullptr;
}

smart_ref<printer::media> printer::default_media() const {
    return media_sizes.empty() ? nullptr : media_sizes.front();
}

smart_ref<printer::media> printer::media_at(std::size_t index) const {
    // index must be below media_sizes.size(); the assert checks it only in builds without NDEBUG.
    assert(index < media_sizes.size() && "media index out of range");
    return media_sizes[index];
}

std::int32_t printer::virtual_kind() const {
    // 0 and the empty string below are the results when get finds no value for the key.
    return get<int>("virtual").value_or(0);
}

std::string printer::open_with() const {
    return get<std::string>("open-with").value_or(std::string());
}

} // namespace tavrel
