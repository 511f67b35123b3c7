// The service's settings: one row of the table "configuration", loaded afresh by every user, changed
// and saved; and the one-time import of the settings of the older product's database.
#pragma once

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVNetworkInterface.h"
#include "Rivlet/RVProxy.h"

#include <cstdint>
#include <string>
#include <vector>

class configuration : public rivlet::database::object {
public:
    using domain_list = std::vector<rivlet::smart_ref<rivlet::ldap::domain>>;

    // The key of the one row, whatever the object's own oid.
    static constexpr std::int64_t row_id = 9631;

    configuration();
    // Does not save: a change that was not saved explicitly is dropped, so that an older copy never
    // overwrites a newer row when it goes.
    ~configuration() override;

    static const std::string& table();
    // Creates the table and, when it is empty, the row with the defaults.
    static bool create_table();
    static std::int32_t row_count();
    // The settings from a row of the table; a row whose JSON does not parse (logged once) gives empty
    // settings.
    static rivlet::smart_ref<configuration> from_row(rivlet::database::statement& row);
    // Replaces the row with the older database's settings (attached as schema): its log level and
    // proxy, its document root and its directory-service domains.
    static void import_legacy(const std::string& schema);

    void to_json(rivlet::json::value& target) const override;
    // Every field from source; a missing member reads as empty, 0 or none.
    void from_json(rivlet::json::value& source);
    using rivlet::object::from_json;
    const std::string& table_name() const override { return table(); }
    // Writes the row when dirty or forced. False (logged by the manager) when the write failed; the
    // object then stays dirty.
    bool save(bool force) override;

    rivlet::smart_ref<rivlet::proxy> proxy() const { return proxy_; }
    // Makes an unequal proxy the process-wide current one and the stored one. The caller saves.
    void set_proxy(const rivlet::smart_ref<rivlet::proxy>& value);
    // The domains' JSON in list order; an empty array without domains.
    rivlet::smart_ref<rivlet::json::value> domains_json() const;

    const std::string& uuid() const { return uuid_; }
    const std::string& helper_path() const { return helper_path_; }
    const std::string& document_root() const { return document_root_; }
    std::int32_t log_level() const { return log_level_; }
    const domain_list& domains() const { return domains_; }
    // The stored value under key as a whole number from 1 to largest, in digits alone; default_value
    // when none is stored or it is not such a number (logged).
    std::uint64_t positive_value(const char* key, std::uint64_t default_value,
                                 std::uint64_t largest = UINT64_MAX) const;
    // The same for whole seconds, up to a week.
    std::uint32_t seconds_value(const char* key, std::uint32_t default_seconds) const;

    // Each marks the settings dirty when the value differs.
    void set_uuid(const std::string& value) { change(uuid_, value); }
    void set_helper_path(const std::string& value) { change(helper_path_, value); }
    void set_document_root(const std::string& value) { change(document_root_, value); }
    void set_log_level(std::int32_t value) { change(log_level_, value); }
    // Domains are compared by name only, so a new list always marks the settings dirty.
    void set_domains(const domain_list& value);

private:
    template <class T>
    void change(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        dirty = true;
    }

    std::string uuid_;
    std::string helper_path_;
    std::string document_root_;
    std::int32_t log_level_ = 3;
    rivlet::smart_ref<rivlet::proxy> proxy_;
    domain_list domains_;
};

namespace tavrel {

// The schema name under which the older product's database is attached.
extern const char* const legacy_schema;

// Attaches the older product's database file at path, imports its settings, domains and printers,
// and detaches it. False, with nothing imported, when path names no regular file or the file cannot
// be attached.
bool import_legacy_database(const std::string& path);

} // namespace tavrel
