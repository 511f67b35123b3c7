// Tests of the settings row: defaults, loading and saving with notifications, changes that are not
// saved, the proxy setter, and the import of an older database built with the sqlite3 shell.
#include "configuration.h"

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"

#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::json::value;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The row a fresh table holds: members in alphabetical order, log level 3, a proxy with only an
// empty authorization, and null attributes.
const char* const default_row =
    R"({"___attrs":null,"document-root":"","helper-path":"","log-level":3,"oid":0,"proxy":{"authorization":""},)"
    R"("uuid":""})";

// Dereferences the parse result twice without checking it; callers pass only literal JSON.
smart_ref<rivlet::proxy> proxy_from(const std::string& text) {
    return make_ref<rivlet::proxy>(**value::parse(text));
}

class Configuration : public ::testing::Test {
protected:
    // Each test gets a new database file in its own temporary folder, with the tables created in
    // the daemon's order.
    void SetUp() override {
        path = folder / "service.db";
        ASSERT_TRUE(rivlet::database::manager::create(std::u16string(path.begin(), path.end())));
        db = rivlet::database::manager::instance();
        // The daemon's order: the settings first, then the model's tables.
        EXPECT_TRUE(configuration::create_table());
        EXPECT_TRUE(tavrel::nomspace::create_table());
        EXPECT_TRUE(tavrel::service::create_table());
        EXPECT_TRUE(tavrel::printer::job::create_table());
        // Resets the process-wide current proxy before and after each test, so a proxy set in one
        // test is not seen by the next.
        rivlet::proxy::set_current(rivlet::proxy::none());
    }
    void TearDown() override { rivlet::proxy::set_current(rivlet::proxy::none()); }

    // Every row of the table as "oid|json".
    std::vector<std::string> stored() {
        std::vector<std::string> result;
        const smart_ref<rivlet::database::statement> row = db->select("SELECT oid, json FROM configuration;");
        while (row->step())
            result.push_back(row->column_text(0) + "|" + row->column_text(1));
        return result;
    }

    // find with no arguments loads the settings row.
    static smart_ref<configuration> load() { return rivlet::database::object::find<configuration>(); }

    // Members are destroyed in reverse order, so the database reference is dropped before the
    // temporary folder is removed.
    tavrel_test::temp_folder folder;
    std::string path;
    smart_ref<rivlet::database::manager> db;
};

TEST_F(Configuration, NewTableHoldsOneDefaultRowThatLaterCreationsKeep) {
    // The fresh table holds exactly one row, oid 9631, holding the default JSON.
    EXPECT_EQ(stored(), (std::vector<std::string>{std::string("9631|") + default_row}));
    EXPECT_EQ(configuration::row_count(), 1);

    const smart_ref<configuration> settings = load();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->log_level(), 3);
    EXPECT_FALSE(settings->proxy()->uri);
    EXPECT_FALSE(settings->dirty);
    settings->set_helper_path("C:\\Tavrel\\Tavrel.exe");
    // save(false) writes because the setter marked the object dirty.
    EXPECT_TRUE(settings->save(false));

    // Creating the table again neither adds a row nor resets the saved helper path.
    EXPECT_TRUE(configuration::create_table());
    EXPECT_EQ(configuration::row_count(), 1);
    EXPECT_EQ(load()->helper_path(), "C:\\Tavrel\\Tavrel.exe");
}

TEST_F(Configuration, EverySettingSurvivesSaveAndLoad) {
    const smart_ref<configuration> settings = load();
    settings->set_uuid("machine-1");
    settings->set_helper_path("/opt/tavrel/tavrel");
    settings->set_document_root("/srv/docs");
    settings->set_log_level(20);
    settings->set_proxy(proxy_from(R"({"uri":"socks5://proxy:1080","authorization":"dTpw"})"));
    auto first = make_ref<rivlet::ldap::domain>();
    first->name = "corp.example";
    first->admin_username = "admin";
    first->admin_password = "it's secret";
    auto second = make_ref<rivlet::ldap::domain>();
    second->name = "lab.example";
    settings->set_domains({first, second});
    (*settings)["sid"] = "S-1-5-21-1";
    (*settings)["stored-key"] = "a 'quoted' value";
    ASSERT_TRUE(settings->save(false));

    const smart_ref<configuration> read = load();
    // The whole JSON must match, including the domains and the extra attributes.
    EXPECT_EQ(read->as_json()->to_string(), settings->as_json()->to_string());
    EXPECT_EQ(read->uuid(), "machine-1");
    EXPECT_EQ(read->document_root(), "/srv/docs");
    EXPECT_EQ(read->log_level(), 20);
    EXPECT_TRUE(read->proxy()->equals(settings->proxy()));
    ASSERT_EQ(read->domains().size(), 2u);
    EXPECT_EQ(read->domains()[0]->admin_password, "it's secret");
    EXPECT_EQ(read->domains()[1]->name, "lab.example");
    EXPECT_EQ(read->attributes.at("stored-key"), "a 'quoted' value");
    EXPECT_EQ(read->domains_json()->to_string(), settings->domains_json()->to_string());
    // The object's oid reads back as 0, as the stored JSON holds it, although the table row's oid
    // is 9631.
    EXPECT_EQ(read->oid, 0);

    // An emptied list is written without its member and reads back empty.
    read->set_domains({});
    ASSERT_TRUE(read->save(false));
    EXPECT_EQ(stored().front().find("directory-service-domains"), std::string::npos);
    EXPECT_TRUE(load()->domains().empty());
    EXPECT_EQ(load()->domains_json()->to_string(), "[]");
}

TEST_F(Configuration, SaveWritesOnlyWhenChangedOrForcedAndAlwaysNotifies) {
    std::vector<std::vector<unsigned long long>> reports;
    std::shared_ptr<rivlet::cookie> registration;
    // Registering reports the existing row at once, with kind 0; that report is cleared so only
    // the saves' reports are counted.
    db->observe(&registration, "configuration", [&](int kind, const std::list<unsigned long long>& oids) {
        EXPECT_EQ(kind, 0);
        reports.emplace_back(oids.begin(), oids.end());
    });
    ASSERT_EQ(reports.size(), 1u); // the existing row, at registration
    reports.clear();

    const smart_ref<configuration> settings = load();
    // Saving an unchanged object without force writes nothing and reports nothing.
    EXPECT_TRUE(settings->save(false));
    EXPECT_TRUE(reports.empty());
    settings->set_log_level(3); // the same value changes nothing
    EXPECT_FALSE(settings->dirty);
    // A forced save writes and reports the one row, 9631, although nothing changed.
    EXPECT_TRUE(settings->save(true));
    EXPECT_EQ(reports, (std::vector<std::vector<unsigned long long>>{{9631}}));
    settings->set_log_level(10);
    // A real change is written and reported, making two reports in all.
    EXPECT_TRUE(settings->save(false));
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(load()->log_level(), 10);
}

TEST_F(Configuration, ReleasedChangesAreNotWrittenSoNoOlderCopyWins) {
    {
        // Two separate objects loaded from the same row.
        smart_ref<configuration> older = load();
        const smart_ref<configuration> newer = load();
        newer->set_log_level(10);
        ASSERT_TRUE(newer->save(false));
        // The older copy still holds log level 3. Writing it on release would undo the newer
        // copy's 10, so an unsaved change must be dropped.
        older->set_helper_path("/stale");
        EXPECT_TRUE(older->dirty);
    } // both released; the older copy's change is dropped
    EXPECT_EQ(load()->log_level(), 10);
    EXPECT_EQ(load()->helper_path(), "");
}

TEST_F(Configuration, FailedSaveIsReportedAndLeavesTheChangePending) {
    const smart_ref<configuration> settings = load();
    settings->set_log_level(10);
    // Without its table the save must fail. Its error output is captured only to keep the test
    // output quiet.
    ASSERT_EQ(db->exec("DROP TABLE configuration;"), 0);
    CaptureStderr();
    EXPECT_FALSE(settings->save(false));
    GetCapturedStderr();
    // The failed save leaves the change pending, so saving after the table is recreated writes
    // level 10.
    EXPECT_TRUE(settings->dirty);
    EXPECT_TRUE(configuration::create_table());
    EXPECT_TRUE(settings->save(false));
    EXPECT_EQ(load()->log_level(), 10);
}

// A damaged settings row reads as the defaults, whose log level logs (read as empty settings, its level
// 0 would silence the whole run), and is told in one line however often it is read.
TEST_F(Configuration, RowWithoutJsonReadsAsTheDefaultsAndIsToldOnce) {
    // Replaces the stored JSON with text that does not parse.
    ASSERT_EQ(db->exec("UPDATE configuration SET json = 'garbage' WHERE oid = 9631;"), 0);
    CaptureStderr();
    const smart_ref<configuration> settings = load();
    // Loaded twice, yet the damage must be logged exactly once.
    ASSERT_TRUE(load());
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(tavrel_test::count_of(log,
                                    "configuration row 9631 holds JSON that does not parse: passed over as "
                                    "damaged"),
              1u)
        << log;
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->oid, 9631);
    // The level matches a default-constructed configuration's, which is info, not 0.
    EXPECT_EQ(settings->log_level(), configuration().log_level());
    EXPECT_EQ(settings->log_level(), rivlet::log::info);
    EXPECT_EQ(settings->helper_path(), "");
    EXPECT_FALSE(settings->proxy()->uri);
    EXPECT_TRUE(settings->domains().empty());
    EXPECT_TRUE(settings->attributes.empty());
    EXPECT_FALSE(settings->dirty);
}

TEST_F(Configuration, SettingAnEqualProxyChangesNothing) {
    std::vector<std::string> heard;
    std::shared_ptr<rivlet::cookie> registration;
    // Counts every change of the current proxy, keeping each new proxy as JSON.
    rivlet::proxy::add_observer(&registration, [&heard](const smart_ref<rivlet::proxy>& next) {
        heard.push_back(next->as_json()->to_string());
    });

    const smart_ref<configuration> settings = load();
    settings->set_proxy(proxy_from(R"({"uri":"http://proxy:3128","authorization":"dTpw"})"));
    EXPECT_TRUE(settings->dirty);
    // set_proxy also makes the new proxy the process's current one.
    EXPECT_EQ(rivlet::proxy::current(), settings->proxy());
    ASSERT_TRUE(settings->save(false));
    // Setting and saving the proxy is heard exactly once.
    ASSERT_EQ(heard.size(), 1u);

    const smart_ref<configuration> again = load();
    // Differs only by a bypass list. set_proxy treats it as equal: nothing turns dirty, nobody
    // hears of it, and the current proxy stays the same.
    again->set_proxy(proxy_from(R"({"uri":"http://proxy:3128","authorization":"dTpw","bypass":["x"]})"));
    EXPECT_FALSE(again->dirty);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(rivlet::proxy::current(), settings->proxy());
}

// ---- the older product's database

class LegacyDatabase : public Configuration {
protected:
    // Builds the older database with the sqlite3 shell: its tables and the given rows. Its text is
    // UTF-16, as every database opened by a wide path; SQLite attaches only files of the main encoding.
    std::string build_legacy(const std::string& rows, const std::string& name = "data.v0") {
        const std::string legacy = folder / name;
        const std::string script = folder / "legacy.sql";
        std::ofstream(script)
            << "PRAGMA encoding = 'UTF-16le';\n"
            << "CREATE TABLE domain(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);\n"
            << "CREATE TABLE printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, klass TEXT, uuid "
               "TEXT, name TEXT, json TEXT);\n"
            << "CREATE TABLE configuration(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT);\n"
            << "CREATE TABLE client(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);\n"
            << rows;
        // Quotes the path for the shell: each ' becomes '\'', so "it's data.v0" is passed as
        // 'it'\''s data.v0'.
        std::string quoted;
        for (char c : legacy)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // The sqlite3 shell runs the script from standard input against the new file, and must
        // exit with 0.
        const std::string command = "sqlite3 -batch '" + quoted + "' < '" + script + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return legacy;
    }

    // Joins the given number of columns of each row with "|".
    std::vector<std::string> table_rows(const std::string& sql, int columns) {
        std::vector<std::string> result;
        const smart_ref<rivlet::database::statement> row = db->select(sql);
        while (row->step()) {
            std::string line;
            for (int column = 0; column < columns; ++column)
                line += (column ? "|" : "") + row->column_text(column);
            result.push_back(line);
        }
        return result;
    }
};

TEST_F(LegacyDatabase, EveryRowIsConverted) {
    // The file name contains an apostrophe, so both the shell quoting and the import's use of the
    // path are tested. In the SQL, p''w stores the password p'w.
    const std::string legacy = build_legacy(
        R"(INSERT INTO configuration VALUES(1, '{"oid":1,"___attrs":{"log-level":"10",)"
        R"("proxy":"{\"uri\":\"http:\\\/\\\/proxy.example:3128\",\"authorization\":\"dTpw\"}"},"uuid":"old"}');)"
        "\n"
        R"(INSERT INTO client VALUES(1, 'me', '{"document-root":"C:\\Docs","directory-service-domains":[)"
        R"({"name":"corp.example","admin-username":"adm","admin-password":"p''w"},{"name":"lab.example"}]}');)"
        "\n"
        R"(INSERT INTO domain VALUES(4, 'wide', '{"oid":4,"uri":"air:\/\/wide.example.","enabled":true}');)"
        "\n"
        R"(INSERT INTO domain VALUES(5, 'off', '{"oid":5,"uri":"air:\/\/off.example.","enabled":false}');)"
        "\n"
        R"(INSERT INTO printer VALUES(7, 'x', 'u7', 'Ann''s', '{"oid":7,"klass":"_ipp._tcp","uuid":"u7","name":"Ann''s","type":1,)"
        R"("enabled":true,"___attrs":{"virtual":"2"}}');)"
        "\n"
        R"(INSERT INTO printer VALUES(8, 'x', 'u8', 'Lobby', '{"oid":8,"uuid":"u8","name":"Lobby","type":1}');)"
        "\n",
        "it's data.v0");

    // Traced at the SQL level, yet no credential reaches the log.
    const int level = rivlet::get_log_level();
    // Logs at the SQL level while the import runs. The old level is restored before any assertion
    // can return early.
    rivlet::log::set_level(rivlet::log::sql);
    CaptureStderr();
    const bool imported = tavrel::import_legacy_database(legacy);
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    ASSERT_TRUE(imported) << log;
    EXPECT_NE(log.find("REPLACE INTO configuration"), std::string::npos) << log;
    // Neither the proxy's authorization nor the password, in either quoted form, may appear in the
    // trace.
    EXPECT_EQ(log.find("dTpw"), std::string::npos) << log;
    EXPECT_EQ(log.find("p'w"), std::string::npos) << log;
    EXPECT_EQ(log.find("p''w"), std::string::npos) << log;

    // The settings: level and proxy from the older row's attributes, the rest from the client row.
    EXPECT_EQ(
        stored(),
        (std::vector<std::string>{
            R"(9631|{"directory-service-domains":[{"admin-password":"p'w","admin-username":"adm",)"
            R"("name":"corp.example"},{"name":"lab.example"}],"document-root":"C:\\Docs",)"
            R"("log-level":10,"proxy":{"authorization":"dTpw","uri":"http:\/\/proxy.example:3128"}})"}));
    const smart_ref<configuration> settings = load();
    EXPECT_EQ(settings->log_level(), 10);
    EXPECT_EQ(settings->document_root(), "C:\\Docs");
    EXPECT_EQ(settings->proxy()->uri->host, "proxy.example");
    ASSERT_EQ(settings->domains().size(), 2u);
    EXPECT_EQ(settings->domains()[0]->name, "corp.example");
    EXPECT_EQ(settings->domains()[1]->name, "lab.example");
    // The older row's uuid is not carried over.
    EXPECT_EQ(settings->uuid(), "");

    // The domains, the printers, the selection and the kinds.
    EXPECT_EQ(table_rows("SELECT oid FROM namespace ORDER BY oid;", 1), (std::vector<std::string>{"4", "5"}));
    // Only printer 7 ends up in namespace 4's selection.
    EXPECT_EQ(tavrel::nomspace::find(4)->selected_services, (std::set<std::int64_t>{7}));
    // The disabled domain's row is kept exactly as it was.
    EXPECT_EQ(table_rows("SELECT json FROM namespace WHERE oid = 5;", 1),
              (std::vector<std::string>{R"({"oid":5,"uri":"air:\/\/off.example.","enabled":false})"}));
    // Both printers get the _ipp._tcp klass, whatever the older row's column held, and the doubled
    // quote reads back as a single one.
    EXPECT_EQ(table_rows("SELECT oid, klass, uuid, name FROM service ORDER BY oid;", 4),
              (std::vector<std::string>{"7|_ipp._tcp|u7|Ann's", "8|_ipp._tcp|u8|Lobby"}));
    // The older virtual attribute "2" makes printer 7 virtual; printer 8, without it, becomes
    // local.
    EXPECT_EQ(tavrel::printer::find(7)->type, tavrel::printer::virtual_printer);
    EXPECT_EQ(tavrel::printer::find(8)->type, tavrel::printer::local_printer);
    // The untouched printer keeps its row as it was.
    EXPECT_EQ(table_rows("SELECT json FROM service WHERE oid = 8;", 1),
              (std::vector<std::string>{R"({"oid":8,"uuid":"u8","name":"Lobby","type":1})"}));

    // Detached again.
    CaptureStderr();
    // Querying the attached name fails once the import has ended.
    EXPECT_NE(db->exec("SELECT * FROM OLD_DB.printer;"), 0);
    GetCapturedStderr();
}

TEST_F(LegacyDatabase, LogLevelKeepsTheDefaultUnlessTheOlderRowGivesANumber) {
    const struct {
        const char* attrs;
        int level;
    } cases[] = {
        {R"({})", 3},
        {R"({"log-level":"20"})", 20},
        {R"({"log-level":"verbose"})", 3},
        {R"({"log-level":""})", 3},
        {R"({"log-level":"99999999999"})", 3},
    };
    // Each case gets its own file name, data0, data1 and so on, so no case reuses an earlier file.
    int round = 0;
    for (const auto& c : cases) {
        const std::string legacy = build_legacy(
            std::string("INSERT INTO configuration VALUES(1, '{\"___attrs\":") + c.attrs + "}');\n",
            "data" + std::to_string(round++));
        CaptureStderr();
        ASSERT_TRUE(tavrel::import_legacy_database(legacy)) << c.attrs;
        GetCapturedStderr();
        const smart_ref<configuration> settings = load();
        EXPECT_EQ(settings->log_level(), c.level) << c.attrs;
        // No proxy member: the proxy reads as one without URI.
        EXPECT_FALSE(settings->proxy()->uri) << c.attrs;
        // Each import replaces the settings row with one holding only the log level.
        EXPECT_EQ(stored().front(), "9631|{\"log-level\":" + std::to_string(c.level) + "}") << c.attrs;
    }
}

TEST_F(LegacyDatabase, KeyedOlderFileIsReadWithTheServiceDatabaseKey) {
    // The older product kept its file under the same key as the service's database; the shell cannot
    // write such a file, so the database layer builds it.
    const std::string legacy = folder / "keyed.v0";
    // The shell cannot write a keyed file, so the older file is built through the database layer
    // and keyed with a phrase.
    ASSERT_TRUE(rivlet::database::manager::create(std::u16string(legacy.begin(), legacy.end())));
    {
        const smart_ref<rivlet::database::manager> older = rivlet::database::manager::instance();
        ASSERT_EQ(older->exec("PRAGMA key='pass phrase';"), 0);
        ASSERT_EQ(
            older->exec("CREATE TABLE printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, klass TEXT, uuid TEXT, "
                        "name TEXT, json TEXT);"),
            0);
        ASSERT_EQ(
            older->exec("INSERT INTO printer VALUES(3, 'x', 'u3', 'Hall', ?);",
                        {std::string(R"({"oid":3,"klass":"_ipp._tcp","uuid":"u3","name":"Hall","type":1})")}),
            0);
    }
    // The shell must fail to read the file, which shows the file is keyed.
    ASSERT_NE(
        std::system(("sqlite3 -batch '" + legacy + "' 'SELECT * FROM printer;' >/dev/null 2>&1").c_str()), 0)
        << "the older file is readable in clear";

    // The service's database is opened with the same key, and the fixture's db is switched to it.
    const std::string keyed = folder / "keyed.db";
    ASSERT_TRUE(rivlet::database::manager::create(std::u16string(keyed.begin(), keyed.end())));
    db = rivlet::database::manager::instance();
    ASSERT_EQ(db->exec("PRAGMA key='pass phrase';"), 0);
    EXPECT_TRUE(configuration::create_table());
    EXPECT_TRUE(tavrel::nomspace::create_table());
    EXPECT_TRUE(tavrel::service::create_table());

    ASSERT_TRUE(tavrel::import_legacy_database(legacy));
    EXPECT_EQ(table_rows("SELECT oid, name FROM service;", 2), (std::vector<std::string>{"3|Hall"}));
    // The older file has no configuration table, so the level stays at the default 3.
    EXPECT_EQ(load()->log_level(), 3);
}

TEST_F(LegacyDatabase, MissingOrUnattachableFilesImportNothing) {
    // A missing path, a directory and a file that is not a database all import nothing.
    EXPECT_FALSE(tavrel::import_legacy_database(folder / "absent"));
    EXPECT_FALSE(tavrel::import_legacy_database(folder.path()));
    const std::string garbage = folder / "garbage";
    std::ofstream(garbage) << std::string(4096, 'x');
    CaptureStderr();
    EXPECT_FALSE(tavrel::import_legacy_database(garbage));
    GetCapturedStderr();
    // After the failed imports the default row and the empty service table are left as they were.
    EXPECT_EQ(stored(), (std::vector<std::string>{std::string("9631|") + default_row}));
    EXPECT_EQ(tavrel::count<tavrel::service>(), 0);
}

TEST_F(LegacyDatabase, EmptyOlderTablesLeaveOnlyTheDefaultLevel) {
    ASSERT_TRUE(tavrel::import_legacy_database(build_legacy("")));
    // Even empty older tables replace the default row with one holding only the log level 3.
    EXPECT_EQ(stored(), (std::vector<std::string>{"9631|{\"log-level\":3}"}));
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 0);
}

} // namespace
