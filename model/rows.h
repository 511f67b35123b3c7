// Helpers shared by the model's row classes: reading and writing JSON members with the model's
// fallbacks, reading a row's JSON column, and the statements that every table runs the same way.
#pragma once

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavrel::rows {

// A member that is missing or of another type reads as empty, zero or false. The lookups add a null
// member to a source that lacks it.
std::string text(rivlet::json::value& source, const char* key);
std::int64_t integer(rivlet::json::value& source, const char* key);
bool boolean(rivlet::json::value& source, const char* key);

void put(rivlet::json::value& target, const char* key, const std::string& text);
void put(rivlet::json::value& target, const char* key, std::int64_t number);
void put(rivlet::json::value& target, const char* key, bool flag);
void put(rivlet::json::value& target, const char* key, const rivlet::smart_ref<rivlet::json::value>& member);

// The JSON object of a row's column (of the write kept in memory for it, while the database is busy);
// null, with an error-level line naming the table and the row's oid once a run, when the text is not
// one whole JSON object (a damaged row, passed over).
rivlet::smart_ref<rivlet::json::value> row_json(rivlet::database::statement& row, int column,
                                                const std::string& table);

// The JSON object of a row's column when it is whole: it parses and names the row's own oid, as every
// save writes it. Null otherwise, with a line in the log: a damaged row (the page cipher has no
// authentication) is passed over, never read as data.
rivlet::smart_ref<rivlet::json::value> whole_row_json(rivlet::database::statement& row, int column,
                                                      const std::string& table);

// A query of a table's rows as this connection reads them: a row whose rewrite is kept in memory (while
// the database is busy or its disk full) is picked by its kept columns in the stored row's place, never
// by what the file still holds. It stands for "SELECT <what> FROM <table> WHERE <where>", where's values
// in order: with opens the statement, select may be followed by an ORDER BY of a column of what and a
// LIMIT, and values are those of both. columns: the table's, in order, its oid first.
struct read_in_place {
    std::string with;
    std::string select;
    rivlet::database::parameters values;
};
read_in_place rows_in_place(const std::string& table, const std::vector<std::string>& columns,
                            const std::string& what, const std::string& where,
                            const rivlet::database::parameters& values);

// The base members of a row's JSON: the attributes, and oid when "oid" is an integer, else 0.
void read_base(rivlet::database::object& target, rivlet::json::value& source);

// Runs each statement in order. The manager logs a failing one; the result is true all the same.
bool create(std::initializer_list<const char*> statements);

// The first row of "SELECT * FROM <table> WHERE oid = ?;" built by make; null when there is none.
template <class T, class Factory>
rivlet::smart_ref<T> find(const std::string& table, std::int64_t oid, Factory make) {
    const rivlet::smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return nullptr;
    // Kept in memory while the database is busy: read even while another program's lock keeps the
    // file from being read.
    if (const rivlet::smart_ref<rivlet::database::statement> kept = database->kept_row(table, oid))
        return make(*kept);
    const rivlet::smart_ref<rivlet::database::statement> row =
        database->select("SELECT * FROM " + table + " WHERE oid = ?;",
                         rivlet::database::parameters{rivlet::database::parameter(oid)});
    if (!row->step())
        return nullptr;
    return make(*row);
}

// "DELETE FROM <table> WHERE oid = ?;" for a stored object; nothing for one never stored.
void remove(const rivlet::database::object& stored);

} // namespace tavrel::rows
