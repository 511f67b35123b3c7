// Tests of the model's tables: the schema as the sqlite3 shell sees it, counting, and the life of
// every kind of row (save, update, find, delete) as the table observers hear of it.
#include "model/model_fixture.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::ModelDatabase;
using tavrel_test::report;

// Any change to a table or index definition must be mirrored in this text, which the .schema dump
// must match to the byte, order and line breaks included.
TEST_F(ModelDatabase, SchemaAsTheShellShowsIt) {
    // Index names are shared by the whole database: the share table's name_idx finds the service
    // table's, so share(name) has no index.
    EXPECT_EQ(
        shell(".schema"),
        "CREATE TABLE namespace(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT);\n"
        "CREATE TABLE sqlite_sequence(name,seq);\n"
        "CREATE TABLE service(oid INTEGER PRIMARY KEY AUTOINCREMENT, klass TEXT, uuid TEXT, name TEXT, "
        "json TEXT);\n"
        "CREATE INDEX klass_idx ON service(klass);\n"
        "CREATE INDEX uuid_idx ON service(uuid);\n"
        "CREATE INDEX name_idx ON service(name);\n"
        "CREATE TABLE job(oid INTEGER PRIMARY KEY AUTOINCREMENT, printerID INTEGER, state INTEGER, json "
        "TEXT);\n"
        "CREATE INDEX printerID_idx ON job(printerID);\n"
        "CREATE INDEX stateID_idx ON job(state);\n"
        "CREATE TABLE share(oid INTEGER PRIMARY KEY AUTOINCREMENT, namespace_id INTEGER, service_id "
        "INTEGER, name TEXT, scope TEXT, json TEXT);\n"
        "CREATE INDEX service_id_idx ON share(service_id);\n"
        "CREATE INDEX scope_idx ON share(scope);\n");

    // Creating again changes nothing.
    EXPECT_TRUE(tavrel::nomspace::create_table());
    EXPECT_TRUE(tavrel::service::create_table());
    EXPECT_TRUE(tavrel::printer::job::create_table());
    EXPECT_TRUE(tavrel::share::create_table());
    // sqlite_master holds 12 entries: the four model tables, sqlite_sequence (which AUTOINCREMENT
    // creates) and seven indexes. A second round of create_table that duplicated anything would
    // raise the count.
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master;", 1), std::vector<std::string>{"12"});
}

TEST_F(ModelDatabase, CountsRows) {
    // Two forced saves of different URIs each add a row, so the count goes from 0 to 2. Share
    // stays at 0, showing that count reads only its own table.
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 0);
    for (const char* uri : {"air://local.", "air://example.com."})
        ASSERT_TRUE(make_ref<tavrel::nomspace>(uri)->save(true));
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 2);
    EXPECT_EQ(tavrel::count<tavrel::share>(), 0);

    // Once the table is dropped, count still returns 0 instead of failing, as the next expectation
    // requires.
    ASSERT_EQ(db->exec("DROP TABLE namespace;"), 0);
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 0);
}

// What the life-cycle test needs to know of each kind of row.
struct printer_rows {
    using type = tavrel::printer;
    // table and columns are spliced into the life test's SELECT, so they must be valid SQL for
    // that table. The made and changed texts are the same columns joined by '|', as the rows
    // helper prints a row.
    static constexpr const char* table = "service";
    static constexpr const char* columns = "klass, uuid, name";
    // make leaves klass unset, yet the expected row begins with _ipp._tcp, so the printer type
    // supplies that column itself.
    static smart_ref<type> make() {
        auto made = make_ref<type>();
        made->uuid = "0-1-2-3";
        made->name = "Front desk's";
        made->dirty = true;
        return made;
    }
    static const char* made_columns() { return "_ipp._tcp|0-1-2-3|Front desk's"; }
    // change edits a copy and merges it back with update_from. That merge has to mark stored
    // dirty, or the life test's save would write nothing.
    static void change(type& stored) {
        auto fresh = make_ref<type>(stored);
        fresh->name = "Back office";
        stored.update_from(*fresh);
    }
    static const char* changed_columns() { return "_ipp._tcp|0-1-2-3|Back office"; }
    static smart_ref<type> find(std::int64_t oid) { return type::find(oid); }
    static std::string label(const type& row) { return row.name; }
};

struct job_rows {
    using type = tavrel::printer::job;
    static constexpr const char* table = "job";
    static constexpr const char* columns = "printerID, state";
    static smart_ref<type> make() {
        auto made = make_ref<type>();
        made->set_printer_id(7);
        made->set_state(tavrel::pending);
        // Only printerID and state are columns. The name lives in the JSON alone and comes back
        // through label.
        made->set_name("Bob's report");
        return made;
    }
    // In the state column, pending is stored as 0 and completed as 6, as the two column texts
    // expect.
    static const char* made_columns() { return "7|0"; }
    static void change(type& stored) { stored.set_state(tavrel::completed); }
    static const char* changed_columns() { return "7|6"; }
    static smart_ref<type> find(std::int64_t oid) { return type::find(oid); }
    static std::string label(const type& row) { return row.name(); }
};

struct namespace_rows {
    using type = tavrel::nomspace;
    static constexpr const char* table = "namespace";
    // A namespace has no column of its own besides json, so its URI is read out of the JSON with
    // json_extract.
    static constexpr const char* columns = "json_extract(json, '$.uri')";
    static smart_ref<type> make() {
        // The apostrophe would close a quoted SQL literal, yet the row must come back whole. The
        // same holds for the quotes in the printer and share names.
        auto made = make_ref<type>("air://o'hare.example.");
        made->dirty = true;
        return made;
    }
    static const char* made_columns() { return "air://o'hare.example."; }
    static void change(type& stored) { stored.set_uri("air://example.org."); }
    static const char* changed_columns() { return "air://example.org."; }
    static smart_ref<type> find(std::int64_t oid) { return type::find(oid); }
    static std::string label(const type& row) { return row.uri_text(); }
};

struct share_rows {
    using type = tavrel::share;
    static constexpr const char* table = "share";
    static constexpr const char* columns = "namespace_id, service_id, name, scope";
    static smart_ref<type> make() {
        auto made = make_ref<type>();
        made->namespace_id = 3;
        made->service_id = 4;
        made->name = "Ann O'Neil";
        made->scope = "ann@example.com";
        made->dirty = true;
        return made;
    }
    static const char* made_columns() { return "3|4|Ann O'Neil|ann@example.com"; }
    static void change(type& stored) {
        type fresh(stored);
        fresh.scope = "team@example.com";
        stored.update_from(fresh);
    }
    static const char* changed_columns() { return "3|4|Ann O'Neil|team@example.com"; }
    // Share has no lookup by oid, so find walks the cursor of shares whose namespace_id is 3 and
    // service_id is 4, the values make sets. It returns nullptr when no share has that oid, as
    // after remove.
    static smart_ref<type> find(std::int64_t oid) {
        auto shares = type::of(3, 4);
        for (auto current = shares.get(); current; current = shares.next())
            if (current->oid == oid)
                return current;
        return nullptr;
    }
    static std::string label(const type& row) { return row.name; }
};

// The fixture adds nothing; it exists so that TYPED_TEST runs each body once for every row kind
// listed below.
template <class Rows>
class RowLife : public ModelDatabase {};

using row_kinds = ::testing::Types<printer_rows, job_rows, namespace_rows, share_rows>;
TYPED_TEST_SUITE(RowLife, row_kinds);

TYPED_TEST(RowLife, SaveUpdateFindAndDeleteEachReachObserversOnce) {
    using rows = TypeParam;
    std::vector<report> reports;
    auto registration = this->watch(rows::table, reports);
    const std::string select_columns =
        std::string("SELECT ") + rows::columns + ", json_extract(json, '$.oid') FROM " + rows::table + ";";
    const std::string made_columns = rows::made_columns();
    // Worked example: the printer's text has two '|', giving 4 columns (klass, uuid, name and the
    // oid taken from the JSON). The namespace's text has none, giving 2.
    const int column_count = 2 + static_cast<int>(std::count(made_columns.begin(), made_columns.end(), '|'));

    // The first save: the INSERT is muted; the REPLACE that writes the oid into the JSON is heard.
    auto made = rows::make();
    ASSERT_TRUE(made->save(false));
    const std::int64_t oid = made->oid;
    EXPECT_GT(oid, 0);
    EXPECT_FALSE(made->dirty);
    // A report pairs a kind with the ids of the rows it names. Kind 0 is expected here and after
    // the update, and kind 1 after the delete.
    EXPECT_EQ(reports, (std::vector<report>{{0, {this->id(oid)}}}));
    EXPECT_EQ(this->rows(select_columns, column_count),
              std::vector<std::string>{std::string(rows::made_columns()) + "|" + std::to_string(oid)});

    auto found = rows::find(oid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->oid, oid);
    EXPECT_FALSE(found->dirty);
    // label reads a value that is not in the columns above, so matching it shows that the JSON
    // round-trips through the row.
    EXPECT_EQ(rows::label(*found), rows::label(*made));

    // A clean object without force writes nothing; a change is one REPLACE of the same row.
    reports.clear();
    // A clean object without force answers true without writing, so the observers hear nothing.
    EXPECT_TRUE(found->save(false));
    EXPECT_TRUE(reports.empty());
    rows::change(*found);
    EXPECT_TRUE(found->dirty);
    EXPECT_TRUE(found->save(false));
    EXPECT_FALSE(found->dirty);
    EXPECT_EQ(reports, (std::vector<report>{{0, {this->id(oid)}}}));
    EXPECT_EQ(this->rows(select_columns, column_count),
              std::vector<std::string>{std::string(rows::changed_columns()) + "|" + std::to_string(oid)});

    reports.clear();
    found->remove();
    EXPECT_EQ(reports, (std::vector<report>{{1, {this->id(oid)}}}));
    EXPECT_FALSE(rows::find(oid));
    // remove deletes the row but leaves the object's oid as it was.
    EXPECT_EQ(found->oid, oid); // the object outlives its row

    // Never saved: nothing to delete.
    reports.clear();
    // A fresh object's oid is 0, as the failed-save test below shows, so remove has no row to
    // delete and sends no report.
    rows::make()->remove();
    EXPECT_TRUE(reports.empty());
}

TYPED_TEST(RowLife, FailedSaveStaysDirtyAndSucceedsLater) {
    using rows = TypeParam;
    auto made = rows::make();
    made->dirty = true;
    // With the table renamed, the save's statements have no table to act on. The object must stay
    // dirty with oid 0 so that a later save inserts it.
    ASSERT_EQ(this->db->exec(std::string("ALTER TABLE ") + rows::table + " RENAME TO away;"), 0);
    EXPECT_FALSE(made->save(false));
    EXPECT_TRUE(made->dirty);
    EXPECT_EQ(made->oid, 0);

    ASSERT_EQ(this->db->exec(std::string("ALTER TABLE away RENAME TO ") + rows::table + ";"), 0);
    // The same object, left untouched since the failure, saves once the table is back.
    EXPECT_TRUE(made->save(false));
    EXPECT_FALSE(made->dirty);
    EXPECT_TRUE(rows::find(made->oid));
}

// Bound values give the column types that quoted text and decimal numbers in the statement would.
TEST_F(ModelDatabase, ColumnsHoldTextAndIntegersAsWritten) {
    // Two printers are saved so that DISTINCT proves every service row has the same column types,
    // not just one of them.
    for (const auto& rows : {printer_rows::make(), printer_rows::make()})
        ASSERT_TRUE(rows->save(false));
    ASSERT_TRUE(job_rows::make()->save(false));
    ASSERT_TRUE(namespace_rows::make()->save(false));
    ASSERT_TRUE(share_rows::make()->save(false));
    EXPECT_EQ(rows("SELECT DISTINCT typeof(oid), typeof(klass), typeof(uuid), typeof(name), typeof(json) "
                   "FROM service;",
                   5),
              std::vector<std::string>{"integer|text|text|text|text"});
    EXPECT_EQ(rows("SELECT typeof(printerID), typeof(state), typeof(json) FROM job;", 3),
              std::vector<std::string>{"integer|integer|text"});
    EXPECT_EQ(rows("SELECT typeof(json) FROM namespace;", 1), std::vector<std::string>{"text"});
    EXPECT_EQ(
        rows("SELECT typeof(namespace_id), typeof(service_id), typeof(name), typeof(scope), typeof(json) "
             "FROM share;",
             5),
        std::vector<std::string>{"integer|integer|text|text|text"});
}

TEST_F(ModelDatabase, RowWithoutAnIntegerOidInItsJsonLoadsWithOidZero) {
    // The row's oid column is 5, but its JSON holds oid as the string "5". find locates the row by
    // the column, while the loaded oid comes from the JSON, where only an integer counts, giving
    // 0.
    ASSERT_EQ(db->exec("INSERT INTO namespace VALUES(5, '{\"uri\":\"air://local.\",\"oid\":\"5\"}');"), 0);
    auto found = tavrel::nomspace::find(5);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->oid, 0);
    EXPECT_EQ(found->uri_text(), "air://local.");
}

} // namespace
