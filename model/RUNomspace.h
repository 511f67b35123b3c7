// A namespace in which services are published: one row of the table "namespace".
#pragma once

#include "RURow.h"
#include "RUService.h"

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
    // The namespace of a row; null for a row whose JSON does not parse (logged and passed over).
    static rivlet::smart_ref<nomspace> from_row(rivlet::database::statement& row);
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

} // namespace tavrel
