// The settings row: its JSON, loading and saving under the fixed row id, the table with its default
// row, and the import of the older product's settings, domains and printers.
#include "configuration.h"

#include "RUDaziziz.h"
#include "Rivlet/RVLog.h"
#include "rows.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

using rivlet::smart_ref;
using rivlet::database::parameters;
using rivlet::database::statement;
using rivlet::json::value;

namespace {

// The member's text when it is a JSON string; a missing member or one of another type (a number
// under "uuid", say) reads as an empty string.
std::string text_member(value& source, const char* key) {
    const smart_ref<value> member = source[key];
    return member->type() == rivlet::json::string_type ? member->as_string() : std::string();
}

// A column's JSON; null when the text holds none.
smart_ref<value> column_json(statement& row, int column) {
    // Text that does not parse gives a fresh null value rather than an error, so callers can still
    // index it and text_member then yields empty strings.
    const rivlet::expected<smart_ref<value>> parsed = value::parse(row.column_text(column));
    return parsed ? *parsed : rivlet::json::make_value();
}

smart_ref<rivlet::database::manager> database() {
    return rivlet::database::manager::instance();
}

// Writes text as the one row; the JSON travels as a bound value, so it never shows in the SQL trace.
bool write_row(const std::string& text) {
    // False when there is no database manager or the statement reports a non-zero result. REPLACE
    // keyed on row_id swaps the whole row, so every field not in text is dropped.
    const smart_ref<rivlet::database::manager> db = database();
    return db &&
           db->exec("REPLACE INTO configuration VALUES(?, ?);", parameters{configuration::row_id, text}) == 0;
}

} // namespace

configuration::configuration() : proxy_(rivlet::proxy::none()) {}

// Example with largest 604800: "30" gives 30; "+5" or " 5" fails the digits-only check, though
// strtoull would accept them; "0" fails value > 0; "99999999999999999999" overflows, sets errno to
// ERANGE and gives default_value.
std::uint64_t configuration::positive_value(const char* key, std::uint64_t default_value,
                                            std::uint64_t largest) const {
    const auto stored = attributes.find(key);
    if (stored == attributes.end())
        return default_value;
    const std::string& text = stored->second;
    char* end = nullptr;
    // strtoull sets errno only on failure, so a value left over from an earlier call must be
    // cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && *end == '\0' &&
        errno == 0 && value > 0 && value <= largest)
        return value;
    RV_LOG(rivlet::log::warning, "ignoring the stored %s '%s'", key, text.c_str());
    return default_value;
}

std::uint32_t configuration::seconds_value(const char* key, std::uint32_t default_seconds) const {
    // Up to a week: nothing is worth waiting for longer.
    constexpr std::uint64_t longest = 7ull * 24 * 3600;
    // The result is either the default or at most 604800, so it fits in 32 bits.
    return static_cast<std::uint32_t>(positive_value(key, default_seconds, longest));
}

configuration::~configuration() = default;

const std::string& configuration::table() {
    static const std::string name = "configuration";
    return name;
}

bool configuration::create_table() {
    const smart_ref<rivlet::database::manager> db = database();
    if (!db)
        return true;
    db->exec("CREATE TABLE IF NOT EXISTS configuration(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT);");
    // Only an empty table gets the default row, so settings that are already stored are never
    // overwritten at start.
    if (row_count() != 0)
        return true;
    configuration defaults;
    // The save is forced because a freshly built object need not be dirty, and the default row
    // must be written either way.
    defaults.save(true);
    return true;
}

std::int32_t configuration::row_count() {
    const smart_ref<rivlet::database::manager> db = database();
    if (!db)
        return 0;
    const smart_ref<statement> row = db->select("SELECT COUNT(*) FROM " + table() + ";");
    return row->step() ? row->column_int(0) : 0;
}

smart_ref<configuration> configuration::from_row(statement& row) {
    // A damaged row is told once a run and read as the defaults (a log level that logs), which a set-up
    // writes over: read as empty settings, its level 0 would silence the whole run.
    const smart_ref<value> source = tavrel::rows::row_json(row, 1, table());
    const smart_ref<configuration> loaded = rivlet::make_ref<configuration>();
    if (!source) {
        loaded->oid = row.column_int64(0);
        return loaded;
    }
    // The oid from column 0 is kept only if the JSON lacks an integer "oid"; otherwise the JSON's
    // member replaces it, and a missing one gives 0.
    loaded->oid = row.column_int64(0);
    // The base class reads its part (including attributes) before this class's fields are read.
    loaded->rivlet::object::from_json(*source);
    const smart_ref<value> oid = (*source)["oid"];
    loaded->oid = oid->type() == rivlet::json::integer_type ? oid->as_integer() : 0;
    loaded->from_json(*source);
    // Cleared last so that a just-loaded row counts as unchanged and save(false) writes nothing.
    loaded->dirty = false;
    return loaded;
}

void configuration::from_json(value& source) {
    uuid_ = text_member(source, "uuid");
    helper_path_ = text_member(source, "helper-path");
    document_root_ = text_member(source, "document-root");
    const smart_ref<value> level = source["log-level"];
    log_level_ =
        level->type() == rivlet::json::integer_type ? static_cast<std::int32_t>(level->as_integer()) : 0;
    // Built even when "proxy" is missing, so proxy_ is never null. set_proxy and to_json rely on
    // this when they dereference it.
    proxy_ = rivlet::make_ref<rivlet::proxy>(*source["proxy"]);
    // Cleared first so that a reload replaces the list instead of adding to it.
    domains_.clear();
    const smart_ref<value> list = source["directory-service-domains"];
    if (list->type() == rivlet::json::array_type)
        for (std::size_t i = 0; i < list->size(); ++i)
            domains_.push_back(rivlet::make_ref<rivlet::ldap::domain>(*list->element(i)));
}

void configuration::to_json(value& target) const {
    rivlet::database::object::to_json(target);
    target["uuid"]->assign(value(uuid_));
    target["helper-path"]->assign(value(helper_path_));
    target["document-root"]->assign(value(document_root_));
    target["log-level"]->assign(value(log_level_));
    target["proxy"]->assign(*proxy_->as_json());
    // With no domains the member is left out; from_json then reads an empty list.
    if (!domains_.empty())
        target["directory-service-domains"]->assign(*domains_json());
}

bool configuration::save(bool force) {
    // A clean object with force false succeeds without touching storage.
    if (!force && !dirty)
        return true;
    if (!write_row(as_json()->to_string()))
        return false;
    dirty = false;
    return true;
}

void configuration::set_proxy(const smart_ref<rivlet::proxy>& value) {
    if (proxy_->equals(value))
        return;
    // The process-wide proxy is switched even if the caller never saves. A null value is stored as
    // the "none" proxy, which keeps proxy_ non-null.
    rivlet::proxy::set_current(value);
    proxy_ = value ? value : rivlet::proxy::none();
    dirty = true;
}

smart_ref<value> configuration::domains_json() const {
    const smart_ref<value> list = rivlet::json::make_array();
    for (const smart_ref<rivlet::ldap::domain>& domain : domains_)
        list->push_back(domain->as_json());
    return list;
}

void configuration::set_domains(const domain_list& value) {
    domains_ = value;
    dirty = true;
}

void configuration::import_legacy(const std::string& schema) {
    const smart_ref<rivlet::database::manager> db = database();
    if (!db)
        return;
    // Starts from info, so an older database without a usable level still logs.
    const smart_ref<value> imported = rivlet::json::make_object();
    (*imported)["log-level"]->assign(value(static_cast<int>(rivlet::log::info)));

    const smart_ref<statement> settings = db->select("SELECT * FROM " + schema + ".configuration;");
    if (settings->step()) {
        // The legacy values are read from the loaded row's string attributes, not from this
        // class's fields.
        const smart_ref<configuration> older = from_row(*settings);
        // A level that is not a number keeps the default.
        const auto level = older->attributes.find("log-level");
        // An empty level keeps info; text that get<int> cannot read is logged and also keeps info.
        if (level != older->attributes.end() && !level->second.empty()) {
            const rivlet::expected<int> number = older->get<int>("log-level");
            if (number)
                (*imported)["log-level"]->assign(value(*number));
            else
                RV_LOG(rivlet::log::warning, "legacy log level is not a number: %s", level->second.c_str());
        }
        const auto proxy_text = older->attributes.find("proxy");
        if (proxy_text != older->attributes.end()) {
            // Proxy text that does not parse is stored as a null member.
            const rivlet::expected<smart_ref<value>> parsed = value::parse(proxy_text->second);
            (*imported)["proxy"]->assign(parsed ? **parsed : value());
        }
    }

    const smart_ref<statement> client = db->select("SELECT * FROM " + schema + ".client;");
    if (client->step()) {
        // Column 2 holds the client's JSON; a missing or unparsable value leaves the document root
        // empty and adds no domains.
        const smart_ref<value> source = column_json(*client, 2);
        (*imported)["document-root"]->assign(value(text_member(*source, "document-root")));
        const smart_ref<value> domains = (*source)["directory-service-domains"];
        if (domains->type() == rivlet::json::array_type)
            for (std::size_t i = 0; i < domains->size(); ++i)
                (*imported)["directory-service-domains"]->push_back(domains->element(i));
    }

    // The object written here replaces the whole row, so anything not imported (uuid, helper path)
    // is absent until set-up writes it again.
    write_row(imported->to_string());
}

namespace tavrel {

const char* const legacy_schema = "OLD_DB";

bool import_legacy_database(const std::string& path) {
    const smart_ref<rivlet::database::manager> db = database();
    std::error_code error;
    // The error_code overload makes a missing or unreadable path return false rather than throw.
    if (!db || !std::filesystem::is_regular_file(path, error))
        return false;
    // The path is a bound value: whatever it holds, it names one file.
    if (db->exec(std::string("ATTACH DATABASE ? AS ") + legacy_schema + ";", parameters{path}) != 0)
        return false;
    // Each import reads from the attached schema, so all of them must run before the DETACH. The
    // printer types step takes no schema argument.
    configuration::import_legacy(legacy_schema);
    nomspace::upgrade_0_1(legacy_schema);
    service::upgrade_0_1(legacy_schema);
    printer::upgrade_0_1_types();
    // The result is true once the file was attached, whatever the imports did.
    db->exec(std::string("DETACH ") + legacy_schema + ";");
    return true;
}

} // namespace tavrel
