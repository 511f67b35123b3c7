// Who may use a service in a namespace: one row of the table "share".
#pragma once

#include "RURow.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"

#include <cstdint>
#include <string>

namespace tavrel {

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
    // The share of a row; null for a row whose JSON does not parse (logged and passed over).
    static rivlet::smart_ref<share> from_row(rivlet::database::statement& row);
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

} // namespace tavrel
