// A shared service: one row of the table "service".
#pragma once

#include "RURow.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"

#include <cstdint>
#include <string>

namespace tavrel {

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

} // namespace tavrel
