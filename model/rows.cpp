// Helpers shared by the model's row classes: JSON members with the model's fallbacks, a row's JSON
// column, table creation, deletion and counting.
#include "rows.h"

#include "RUDaziziz.h"
#include "Rivlet/RVLog.h"

namespace tavrel::rows {

using rivlet::smart_ref;
using rivlet::json::value;

std::string text(value& source, const char* key) {
    return source[key]->as_string();
}

std::int64_t integer(value& source, const char* key) {
    return source[key]->as_integer();
}

bool boolean(value& source, const char* key) {
    return source[key]->as_boolean();
}

void put(value& target, const char* key, const std::string& text) {
    target[key]->assign(value(text));
}

void put(value& target, const char* key, std::int64_t number) {
    target[key]->assign(value(static_cast<long long>(number)));
}

void put(value& target, const char* key, bool flag) {
    target[key]->assign(value(flag));
}

void put(value& target, const char* key, const smart_ref<value>& member) {
    target[key]->assign(*member);
}

smart_ref<value> row_json(rivlet::database::statement& row, int column, const std::string& table) {
    const rivlet::expected<smart_ref<value>> parsed = value::parse(row.column_text(column));
    if (parsed && (*parsed)->type() == rivlet::json::object_type)
        return *parsed;
    RV_LOG(rivlet::log::warning, "%s row %lld has no readable JSON", table.c_str(),
           static_cast<long long>(row.column_int64(0)));
    return nullptr;
}

smart_ref<value> whole_row_json(rivlet::database::statement& row, int column, const std::string& table) {
    const smart_ref<value> source = row_json(row, column, table);
    if (!source)
        return nullptr;
    const std::int64_t oid = row.column_int64(0);
    const smart_ref<value> named = (*source)["oid"];
    if (named->type() == rivlet::json::integer_type && named->as_integer() == oid)
        return source;
    // Whatever stands there, a few bytes of it are enough to tell.
    constexpr std::size_t shown = 32;
    const std::string text = named->to_string();
    RV_LOG(rivlet::log::warning, "%s row %lld names another oid (%s%s) in its JSON: passed over as damaged",
           table.c_str(), static_cast<long long>(oid), text.substr(0, shown).c_str(),
           text.size() > shown ? "..." : "");
    return nullptr;
}

void read_base(rivlet::database::object& target, value& source) {
    target.from_json(source);
    const smart_ref<value> member = source["oid"];
    target.oid = member->type() == rivlet::json::integer_type ? member->as_integer() : 0;
}

bool create(std::initializer_list<const char*> statements) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return true;
    for (const char* statement : statements)
        database->exec(statement);
    return true;
}

void remove(const rivlet::database::object& stored) {
    if (stored.oid == 0)
        return;
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return;
    database->exec("DELETE FROM " + stored.table_name() + " WHERE oid = ?;",
                   rivlet::database::parameters{stored.oid});
}

} // namespace tavrel::rows

namespace tavrel::detail {

using rivlet::smart_ref;

std::int32_t count_rows(const std::string& table) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return 0;
    const smart_ref<rivlet::database::statement> row =
        database->select("SELECT COUNT(*) FROM " + table + ";");
    return row->step() ? row->column_int(0) : 0;
}

} // namespace tavrel::detail
