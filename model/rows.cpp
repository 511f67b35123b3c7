// Helpers shared by the model's row classes: JSON members with the model's fallbacks, a row's JSON
// column, table creation, deletion and counting.
#include "rows.h"

#include "RUDaziziz.h"
#include "Rivlet/RVLog.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <variant>
#include <vector>

namespace tavrel::rows {

using rivlet::smart_ref;
using rivlet::json::value;

// Reads go through operator[] and the value's own conversion, so source must be mutable.
std::string text(value& source, const char* key) {
    return source[key]->as_string();
}

std::int64_t integer(value& source, const char* key) {
    return source[key]->as_integer();
}

bool boolean(value& source, const char* key) {
    return source[key]->as_boolean();
}

// Overload resolution converts a string literal to bool before std::string, so callers pass a
// std::string to store text.
void put(value& target, const char* key, const std::string& text) {
    target[key]->assign(value(text));
}

// The cast picks value's long long constructor whether std::int64_t is long or long long on the
// platform.
void put(value& target, const char* key, std::int64_t number) {
    target[key]->assign(value(static_cast<long long>(number)));
}

void put(value& target, const char* key, bool flag) {
    target[key]->assign(value(flag));
}

// member must not be null: it is dereferenced without a check.
void put(value& target, const char* key, const smart_ref<value>& member) {
    target[key]->assign(*member);
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the string whose opening quote is at text[at]; false when it is not one.
bool skip_string(const std::string& text, std::size_t& at) {
    // at enters on the opening quote and leaves just past the closing one. A raw byte below 0x20,
    // a backslash as the last byte, or an unknown escape makes the string invalid, and running off
    // the end without a closing quote falls through to false.
    for (++at; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at++]);
        if (c == '"')
            return true;
        if (c < 0x20)
            return false;
        if (c != '\\')
            continue;
        if (at >= text.size())
            return false;
        const char escaped = text[at++];
        if (escaped == 'u') {
            for (int digit = 0; digit < 4; ++digit, ++at)
                if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])))
                    return false;
        } else if (std::strchr("\"\\/bfnrt", escaped) == nullptr || escaped == '\0') {
            return false;
        }
    }
    return false;
}

// Advances over a run of ASCII digits; true only when at least one was read.
bool skip_digits(const std::string& text, std::size_t& at) {
    const std::size_t first = at;
    while (at < text.size() && is_digit(text[at]))
        ++at;
    return at > first;
}

// Called with text[at] on '-' or a digit. A leading 0 ends the integer part, so "01" reads only
// the 0, and the 1 then fails in is_json_object as a value followed by neither ',' nor a closer. A
// '.' or an exponent must be followed by a digit, so "1." and "1e" are false.
bool skip_number(const std::string& text, std::size_t& at) {
    if (text[at] == '-')
        ++at;
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!skip_digits(text, at))
        return false;
    if (at < text.size() && text[at] == '.' && !skip_digits(text, ++at))
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!skip_digits(text, at))
            return false;
    }
    return true;
}

// Reads the key and its colon that follow an object's "{" or ",".
bool skip_key(const std::string& text, std::size_t& at) {
    // Leaves at just past the colon, on the member's value; want_value stays as the caller set it.
    while (at < text.size() && is_blank(text[at]))
        ++at;
    if (at >= text.size() || text[at] != '"' || !skip_string(text, at))
        return false;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    return at < text.size() && text[at++] == ':';
}

// Whether text is one JSON object and nothing more, by the grammar of RFC 8259, nested at most as
// deep as the parser reads. The rows' writer writes nothing else; bytes changed in a stored row
// almost always break it, and the tolerant parser would read on through them, logging as it goes.
bool is_json_object(const std::string& text) {
    // open stacks the '{' or '[' of each container still open, and want_value says whether a value
    // or a ',' or closer comes next. Trace of {"a":[1]}: '{' opens and skip_key reads "a":, then
    // '[' opens, 1 is a value, ']' pops, '}' pops, and with the stack empty only blanks may
    // remain.
    std::size_t at = 0;
    std::vector<char> open;
    bool want_value = true;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    // The top level must be an object, so a bare array, string or number is refused though the
    // grammar allows it.
    if (at >= text.size() || text[at] != '{')
        return false;
    for (;;) {
        while (at < text.size() && is_blank(text[at]))
            ++at;
        // The outermost object has closed: anything after it but blanks makes the text more than
        // one object.
        if (!want_value && open.empty())
            return at == text.size();
        if (at >= text.size())
            return false;
        const char c = text[at];
        if (want_value) {
            if (c == '{' || c == '[') {
                // The test runs before the push, so max_depth containers may be open at once and
                // one more is refused.
                if (open.size() >= static_cast<std::size_t>(rivlet::json::max_depth))
                    return false;
                open.push_back(c);
                ++at;
                while (at < text.size() && is_blank(text[at]))
                    ++at;
                // An empty {} or [] closes at once and counts as a finished value; otherwise an
                // object must begin with a key.
                if (at < text.size() && text[at] == (c == '{' ? '}' : ']')) {
                    ++at;
                    open.pop_back();
                    want_value = false;
                } else if (c == '{' && !skip_key(text, at)) {
                    return false;
                }
                continue;
            }
            // Any other value is a string, a number or one of the three words compared byte for
            // byte, so True or NULL fail.
            bool read = false;
            if (c == '"')
                read = skip_string(text, at);
            else if (c == '-' || is_digit(c))
                read = skip_number(text, at);
            else
                for (const char* word : {"true", "false", "null"})
                    if (text.compare(at, std::strlen(word), word) == 0) {
                        at += std::strlen(word);
                        read = true;
                        break;
                    }
            if (!read)
                return false;
            want_value = false;
            continue;
        }
        // After a value only a ',' or the closer of the innermost open container may follow. A ','
        // in an object needs the next key, one in an array the next value.
        ++at;
        if (c == ',') {
            // open is not empty here: the empty case returned above.
            if (open.back() == '{' && !skip_key(text, at))
                return false;
            want_value = true;
        } else if (c != (open.back() == '{' ? '}' : ']')) {
            return false;
        } else {
            open.pop_back();
        }
    }
}

} // namespace

namespace {

// A damaged row is read again and again (each look-up, each list): it is told once a run.
bool first_told(const std::string& table, std::int64_t oid) {
    // The notice key joins table and oid, so each damaged row is told once; with no manager the
    // result is true and every read logs.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    return !database || database->first_notice("damaged " + table + " " + std::to_string(oid));
}

} // namespace

smart_ref<value> row_json(rivlet::database::statement& row, int column, const std::string& table) {
    // Column 0 is taken as the row's oid, so every table read through here has oid as its first
    // column.
    const std::int64_t oid = row.column_int64(0);
    // A write the busy database keeps in memory is what the row holds for this run.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    // A kept row replaces the statement only for the JSON column; the oid still comes from the
    // statement, which is the oid kept_row was asked for.
    const smart_ref<rivlet::database::statement> kept = database ? database->kept_row(table, oid) : nullptr;
    const std::string text = (kept ? *kept : row).column_text(column);
    // The strict check runs first so the parser never reads damaged text; the parse must still
    // give an object before the value is returned.
    if (is_json_object(text)) {
        const rivlet::expected<smart_ref<value>> parsed = value::parse(text);
        if (parsed && (*parsed)->type() == rivlet::json::object_type)
            return *parsed;
    }
    if (first_told(table, oid))
        RV_LOG(rivlet::log::error, "%s row %lld holds JSON that does not parse: passed over as damaged",
               table.c_str(), static_cast<long long>(oid));
    return nullptr;
}

smart_ref<value> whole_row_json(rivlet::database::statement& row, int column, const std::string& table) {
    const smart_ref<value> source = row_json(row, column, table);
    if (!source)
        return nullptr;
    const std::int64_t oid = row.column_int64(0);
    // The JSON must hold an integer "oid" equal to column 0. A missing oid, one of another type,
    // or another row's oid all count as damage.
    const smart_ref<value> named = (*source)["oid"];
    if (named->type() == rivlet::json::integer_type && named->as_integer() == oid)
        return source;
    // Whatever stands there, a few bytes of it are enough to tell.
    constexpr std::size_t shown = 32;
    // Example: a rendering of 40 bytes logs its first 32 followed by "...".
    const std::string text = named->to_string();
    if (first_told(table, oid))
        RV_LOG(rivlet::log::error, "%s row %lld names another oid (%s%s) in its JSON: passed over as damaged",
               table.c_str(), static_cast<long long>(oid), text.substr(0, shown).c_str(),
               text.size() > shown ? "..." : "");
    return nullptr;
}

namespace {

// A value as JSON that SQLite's JSON functions give back as the same SQL value.
void append_json(std::string& out, const rivlet::database::parameter::variant& v) {
    // Integers print exactly. A double prints with %.17g, enough digits for every finite double to
    // read back as the same value; NaN and infinities, which JSON cannot hold, become null.
    if (const auto* number = std::get_if<std::int64_t>(&v)) {
        out += std::to_string(*number);
    } else if (const auto* real = std::get_if<double>(&v)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", *real);
        out += std::isfinite(*real) ? text : "null";
    } else if (const auto* text = std::get_if<std::string>(&v)) {
        out += '"';
        for (const char c : *text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
        out += '"';
    } else {
        // Any other alternative of the variant is written as null.
        out += "null";
    }
}

} // namespace

read_in_place rows_in_place(const std::string& table, const std::vector<std::string>& columns,
                            const std::string& what, const std::string& where,
                            const rivlet::database::parameters& values) {
    // With no manager, nothing kept for this table, or no column names, the plain query is
    // returned with an empty with and the caller's values as given.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    const std::vector<rivlet::database::parameters> kept =
        database ? database->rows_kept(table) : std::vector<rivlet::database::parameters>();
    if (kept.empty() || columns.empty())
        return {std::string(), "SELECT " + what + " FROM " + table + " WHERE " + where, values};
    // The kept rows go in as one JSON array of rows, a value however many there are.
    std::string rows = "[";
    for (const rivlet::database::parameters& row : kept) {
        rows += rows.size() == 1 ? "[" : ",[";
        for (std::size_t column = 0; column < row.size(); ++column) {
            if (column != 0)
                rows += ',';
            append_json(rows, row[column].value());
        }
        rows += ']';
    }
    rows += ']';
    static const std::string kept_table = "rows_kept_in_memory";
    std::string names, picked;
    // json_extract(value, '$[i]') takes column i from each element json_each yields, and the CTE
    // names it columns[i]. The order of columns must therefore match the order of each kept row's
    // values.
    for (std::size_t column = 0; column < columns.size(); ++column) {
        names += (column == 0 ? "" : ",") + columns[column];
        picked += (column == 0 ? "json_extract(value, '$[" : ", json_extract(value, '$[") +
                  std::to_string(column) + "]')";
    }
    read_in_place query;
    query.with = "WITH " + kept_table + "(" + names + ") AS (SELECT " + picked + " FROM json_each(?)) ";
    // Stored rows whose first column, the oid, appears among the kept rows are dropped, and the
    // kept rows are added in their place. Each side is filtered by the same where.
    query.select = "SELECT " + what + " FROM " + table + " WHERE (" + where + ") AND " + columns.front() +
                   " NOT IN (SELECT " + columns.front() + " FROM " + kept_table + ") UNION ALL SELECT " +
                   what + " FROM " + kept_table + " WHERE (" + where + ")";
    // Parameters follow the placeholders in order: the JSON array for json_each, then where's
    // values for the stored side and again for the kept side. With where "klass = ?" and values
    // {k}, the list is {rows, k, k}.
    query.values.emplace_back(rows);
    query.values.insert(query.values.end(), values.begin(), values.end());
    query.values.insert(query.values.end(), values.begin(), values.end());
    return query;
}

void read_base(rivlet::database::object& target, value& source) {
    target.from_json(source);
    const smart_ref<value> member = source["oid"];
    // The oid falls back to 0 when absent or not an integer, and remove takes 0 as never stored.
    target.oid = member->type() == rivlet::json::integer_type ? member->as_integer() : 0;
}

bool create(std::initializer_list<const char*> statements) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    // Without a manager nothing runs and the result is still true.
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
    // The table comes from the object's table_name, so one helper serves every row class.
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
    // When step gives no row the result is 0, as it is with no manager. The count is read as a
    // 32-bit column_int.
    return row->step() ? row->column_int(0) : 0;
}

} // namespace tavrel::detail
