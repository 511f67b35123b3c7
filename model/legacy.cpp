// The import of the older product's database, attached under a schema name: its domains become
// namespaces, its printers services (selected where they were enabled), and each printer gets its kind.
#include "RUDaziziz.h"
#include "rows.h"

#include "Rivlet/RVLog.h"

namespace tavrel {

using rivlet::smart_ref;
using rivlet::database::parameters;
using rivlet::database::statement;
using rivlet::json::value;

namespace {

// The older product kept a few hundred rows at most; a damaged file can make a table read on without
// end, so the import stops here.
constexpr int max_legacy_rows = 10000;

// True while another row may be read; logs once when the bound ends the table.
bool next_legacy_row(const smart_ref<statement>& row, int& taken, const char* table) {
    if (taken >= max_legacy_rows) {
        RV_LOG(rivlet::log::error, "stopped reading the older %s table after %d rows", table, taken);
        return false;
    }
    ++taken;
    return row->step();
}

smart_ref<statement> select_all(const std::string& schema, const char* table) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return nullptr;
    return database->select("SELECT * FROM " + schema + "." + table + ";");
}

} // namespace

void nomspace::upgrade_0_1(const std::string& schema) {
    const smart_ref<statement> row = select_all(schema, "domain");
    if (!row)
        return;
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    // A row that cannot be written is logged by the manager; the others still come over.
    int taken = 0;
    while (next_legacy_row(row, taken, "domain"))
        database->exec("INSERT INTO namespace VALUES(?, ?);",
                       parameters{row->column_int64(0), row->column_text(2)});
}

void service::upgrade_0_1(const std::string& schema) {
    const smart_ref<statement> row = select_all(schema, "printer");
    if (!row)
        return;
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    int taken = 0;
    while (next_legacy_row(row, taken, "printer")) {
        const std::int64_t oid = row->column_int64(0);
        const std::string uuid = row->column_text(2);
        const std::string name = row->column_text(3);
        const std::string json = row->column_text(4);
        if (database->exec("INSERT INTO service VALUES(?, ?, ?, ?, ?);",
                           parameters{oid, "_ipp._tcp", uuid, name, json}) != 0) {
            RV_LOG(rivlet::log::error, "unable to update legacy printer object");
            continue;
        }
        const rivlet::expected<smart_ref<value>> parsed = value::parse(json);
        if (!parsed || (*parsed)->type() != rivlet::json::object_type) {
            RV_LOG(rivlet::log::error, "unable to load json text");
            continue;
        }
        const smart_ref<value> enabled = (**parsed)["enabled"];
        if (enabled->type() != rivlet::json::boolean_type || !enabled->as_boolean())
            continue;
        const smart_ref<service> imported = find(oid);
        if (!imported)
            continue;
        for (nomspace::cursor place = nomspace::all(); place.get(); place.next()) {
            if (!place.get()->enabled)
                continue;
            place.get()->select_service(*imported);
            place.get()->save(false);
        }
    }
}

void printer::upgrade_0_1_types() {
    for (printer::cursor each = printer::all(); each.get(); each.next()) {
        const smart_ref<printer> found = each.get();
        const std::int32_t kind = found->attributes.count("virtual") != 0 ? virtual_printer : local_printer;
        found->change(found->type, kind);
        found->save(false);
    }
}

} // namespace tavrel
