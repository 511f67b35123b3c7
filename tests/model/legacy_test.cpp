// Tests of the import of the older product's database: a file built with the sqlite3 shell is
// attached, and its domains, printers and the selection of enabled printers are checked row by row.
#include "model/model_fixture.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using rivlet::smart_ref;
using rivlet::json::value;
using tavrel::nomspace;
using tavrel::printer;
using tavrel_test::ModelDatabase;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The older product's tables: the JSON is the last column, the oid the first. Its text is UTF-16, as
// in every database opened by a wide path; SQLite attaches only files of the main file's encoding.
const char* const legacy_encoding_sql = "PRAGMA encoding = 'UTF-16le';\n";
const char* const legacy_schema_sql = R"(
CREATE TABLE domain(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);
CREATE TABLE printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, klass TEXT, uuid TEXT, name TEXT, json TEXT);
CREATE TABLE configuration(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT);
CREATE TABLE client(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);
)";

class LegacyImport : public ModelDatabase {
protected:
    // Builds the older database with the sqlite3 shell from the schema and the given statements.
    void build_legacy(const std::string& statements, bool with_tables = true) {
        legacy = folder / "data.v0";
        const std::string script = folder / "legacy.sql";
        std::ofstream(script) << legacy_encoding_sql << (with_tables ? legacy_schema_sql : "") << statements;
        const std::string command = "sqlite3 -batch '" + legacy + "' < '" + script + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    void attach() { ASSERT_EQ(db->exec("ATTACH DATABASE ? AS OLD_DB;", {legacy}), 0); }
    void detach() { EXPECT_EQ(db->exec("DETACH OLD_DB;"), 0); }

    void run_import() {
        attach();
        nomspace::upgrade_0_1("OLD_DB");
        tavrel::service::upgrade_0_1("OLD_DB");
        printer::upgrade_0_1_types();
        detach();
    }

    std::string legacy;
};

// A printer row's JSON as the older product wrote it.
std::string printer_json(int oid, const std::string& name, const std::string& extra) {
    return R"({"oid":)" + std::to_string(oid) + R"(,"klass":"_ipp._tcp","uuid":"u)" + std::to_string(oid) +
           R"(","name":")" + name + R"(","type":2,"bpp":24)" + extra + "}";
}

TEST_F(LegacyImport, DomainsPrintersSelectionAndKindsCarryOver) {
    const std::string domains[] = {
        R"({"oid":1,"uri":"air:\/\/example.com.","enabled":true,"state":0})",
        R"({"oid":2,"uri":"air:\/\/off.example.","enabled":false})",
        R"({"oid":3,"uri":"air:\/\/other.example.","enabled":true,"selected-services":[99]})",
    };
    const std::string printers[] = {
        printer_json(10, "Bob''s printer", R"(,"enabled":true,"___attrs":{"virtual":"0"})"),
        printer_json(11, "Off", R"(,"enabled":false)"),
        printer_json(12, "Unsaid", ""),
        "not json at all",
        printer_json(14, "After the broken one", R"(,"enabled":true)"),
        printer_json(15, "Enabled as text", R"(,"enabled":"true")"),
    };
    std::string sql;
    for (int i = 0; i < 3; ++i)
        sql += "INSERT INTO domain VALUES(" + std::to_string(i + 1) + ", 'd', '" + domains[i] + "');\n";
    const int oids[] = {10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 6; ++i)
        sql += "INSERT INTO printer VALUES(" + std::to_string(oids[i]) + ", 'old', 'u" +
               std::to_string(oids[i]) + "', '" + (i == 3 ? "O''Brien" : "p" + std::to_string(oids[i])) +
               "', '" + printers[i] + "');\n";
    build_legacy(sql);

    CaptureStderr();
    run_import();
    const std::string log = GetCapturedStderr();

    // Every domain becomes the namespace of the same oid with its JSON; only those that gained a
    // selection were written again.
    EXPECT_EQ(rows("SELECT oid FROM namespace ORDER BY oid;", 1), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rows("SELECT json FROM namespace WHERE oid = 2;", 1), (std::vector<std::string>{domains[1]}));
    EXPECT_EQ(nomspace::find(1)->uri_text(), "air://example.com.");
    EXPECT_TRUE(nomspace::find(1)->enabled);
    EXPECT_EQ(nomspace::find(3)->uri_text(), "air://other.example.");

    // Every printer row comes over with its oid, uuid and name (apostrophe included), as a printer.
    EXPECT_EQ(rows("SELECT oid, klass, uuid, name FROM service ORDER BY oid;", 4),
              (std::vector<std::string>{"10|_ipp._tcp|u10|Bob's printer", "11|_ipp._tcp|u11|Off",
                                        "12|_ipp._tcp|u12|Unsaid", "13|_ipp._tcp|u13|O'Brien",
                                        "14|_ipp._tcp|u14|After the broken one",
                                        "15|_ipp._tcp|u15|Enabled as text"}))
        << "(a printer whose kind changed was written again from its JSON)";

    // Enabled printers (the JSON boolean true only) are selected in the enabled namespaces only.
    EXPECT_EQ(nomspace::find(1)->selected_services, (std::set<std::int64_t>{10, 14}));
    EXPECT_TRUE(nomspace::find(2)->selected_services.empty());
    EXPECT_EQ(nomspace::find(3)->selected_services, (std::set<std::int64_t>{10, 14, 99}));

    // The kind: virtual with the attribute whatever its value, else local; the broken row in the
    // middle is passed over (and logged), not the end of the pass.
    EXPECT_EQ(printer::find(10)->type, printer::virtual_printer);
    EXPECT_EQ(printer::find(10)->name, "Bob's printer");
    for (std::int64_t oid : {11, 12, 14, 15})
        EXPECT_EQ(printer::find(oid)->type, printer::local_printer) << oid;
    EXPECT_FALSE(printer::find(13));
    EXPECT_EQ(rows("SELECT json FROM service WHERE oid = 13;", 1),
              (std::vector<std::string>{"not json at all"}));
    EXPECT_NE(log.find("unable to load json text"), std::string::npos) << log;
    EXPECT_NE(log.find("service row 13 holds JSON that does not parse"), std::string::npos) << log;
    // The rest of a printer's JSON is kept.
    EXPECT_EQ(printer::find(14)->bpp, 24);
    EXPECT_EQ(printer::find(14)->uuid, "u14");
}

TEST_F(LegacyImport, FailedRowIsLoggedAndTheOthersStillComeOver) {
    // A service of the same oid is already there: its row stays, the import goes on.
    ASSERT_EQ(db->exec("INSERT INTO service VALUES(21, '_ipp._tcp', 'mine', 'mine', ?);",
                       {printer_json(21, "mine", "")}),
              0);
    ASSERT_EQ(
        db->exec("INSERT INTO namespace VALUES(1, ?);", {std::string(R"({"oid":1,"uri":"air:\/\/local."})")}),
        0);
    build_legacy("INSERT INTO domain VALUES(1, 'd', '{\"oid\":1}');\n"
                 "INSERT INTO domain VALUES(2, 'd', '{\"oid\":2,\"enabled\":true}');\n"
                 "INSERT INTO printer VALUES(21, 'x', 'old', 'old', '" +
                 printer_json(21, "old", R"(,"enabled":true)") +
                 "');\n"
                 "INSERT INTO printer VALUES(22, 'x', 'u22', 'p22', '" +
                 printer_json(22, "p22", R"(,"enabled":true)") + "');\n");
    CaptureStderr();
    run_import();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("unable to update legacy printer object"), std::string::npos) << log;
    EXPECT_EQ(rows("SELECT oid, name FROM service ORDER BY oid;", 2),
              (std::vector<std::string>{"21|mine", "22|p22"}));
    EXPECT_EQ(rows("SELECT oid FROM namespace ORDER BY oid;", 1), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(nomspace::find(1)->uri_text(), "air://local.");
    EXPECT_EQ(nomspace::find(2)->selected_services, (std::set<std::int64_t>{22}));
}

TEST_F(LegacyImport, WithoutDomainsNothingIsSelected) {
    build_legacy("INSERT INTO printer VALUES(5, 'x', 'u5', 'p5', '" +
                 printer_json(5, "p5", R"(,"enabled":true)") + "');\n");
    run_import();
    EXPECT_EQ(tavrel::count<nomspace>(), 0);
    EXPECT_EQ(printer::find(5)->type, printer::local_printer);
}

TEST_F(LegacyImport, MissingTablesImportNothing) {
    build_legacy("CREATE TABLE unrelated(x);\n", false);
    run_import();
    EXPECT_EQ(tavrel::count<nomspace>(), 0);
    EXPECT_EQ(tavrel::count<tavrel::service>(), 0);
}

// A damaged file (found by fuzzing) whose printer table reads on without end: the import stops at its
// bound, says so, and the rows it read before stay.
TEST_F(LegacyImport, AnEndlessTableOfADamagedFileStopsAtTheBound) {
    legacy = folder / "data.v0";
    std::filesystem::copy_file(TAVREL_SOURCE_DIR "/tests/fuzz/corpus/legacy/endless_printer_table", legacy);
    CaptureStderr();
    run_import();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("stopped reading the older printer table after 10000 rows"), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_GT(tavrel::count<tavrel::service>(), 0);
}

} // namespace
