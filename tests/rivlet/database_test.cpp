// Tests of the database layer against a real SQLite file: statements, typed reads, observers,
// schema version, backup and restore, and the row base of persisted objects.
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"

#include "support/own_mounts.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using rivlet::smart_ref;
using rivlet::database::manager;
using rivlet::database::parameters;
using rivlet::database::statement;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using report = std::pair<int, std::vector<unsigned long long>>;

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    ::pclose(pipe);
    return output;
}

unsigned file_mode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Database : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder / "data";
        ASSERT_TRUE(manager::create(wide(path)));
        db = manager::instance();
        ASSERT_TRUE(db);
        ASSERT_EQ(
            db->exec("CREATE TABLE item(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, size INTEGER);"),
            0);
    }
    void TearDown() override { rivlet::log::set_level(rivlet::log::info); }

    // Every value of one column, in row order.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        const smart_ref<statement> rows = db->select(sql);
        while (rows->step())
            values.push_back(rows->column_text(0));
        return values;
    }

    // An observer that records every report.
    std::shared_ptr<rivlet::cookie> watch(const std::string& table, std::vector<report>& reports) {
        std::shared_ptr<rivlet::cookie> registration;
        db->observe(&registration, table, [&reports](int kind, const std::list<unsigned long long>& oids) {
            reports.emplace_back(kind, std::vector<unsigned long long>(oids.begin(), oids.end()));
        });
        return registration;
    }

    tavrel_test::temp_folder folder;
    std::string path;
    smart_ref<manager> db;
};

TEST_F(Database, ExecReportsFailuresAndTracesOnlyWhenAsked) {
    rivlet::log::set_level(rivlet::log::sql);
    CaptureStderr();
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'a', 1); INSERT INTO item VALUES(NULL, 'b', 2);"), 0);
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'quiet', 3);", true), 0);
    EXPECT_NE(db->exec("INSERT INTO nowhere VALUES(1);", true), 0);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("exec: INSERT INTO item VALUES(NULL, 'a', 1);"), std::string::npos);
    EXPECT_EQ(log.find("quiet"), std::string::npos);
    EXPECT_EQ(log.find("INSERT INTO nowhere"), std::string::npos);
    EXPECT_NE(log.find("sqlite3_exec() failed: 1, no such table: nowhere"), std::string::npos);
    EXPECT_EQ(column("SELECT name FROM item ORDER BY oid;"), (std::vector<std::string>{"a", "b", "quiet"}));
    EXPECT_EQ(db->last_insert_rowid(), 3);

    // A text that fails halfway keeps the statements before the failure and runs none after it.
    EXPECT_EQ(
        db->exec("INSERT INTO item VALUES(NULL, 'c', 4); SELEC 1; INSERT INTO item VALUES(NULL, 'd', 5);"),
        1);
    EXPECT_EQ(column("SELECT name FROM item WHERE oid > 3;"), std::vector<std::string>{"c"});
}

TEST_F(Database, KeyStatementsAreNeverLogged) {
    rivlet::log::set_level(rivlet::log::sql);
    const struct {
        std::string sql;
        std::string secret;
        bool succeeds;
    } cases[] = {
        {"PRAGMA key='hushhush-phrase';", "hushhush", true},
        {"PRAGMA key='hushhush-phrase", "hushhush", false}, // SQLite's message would quote the text
        {"  pragma   HEXKEY = '6875736868757368';", "6875736868757368", true},
        {"PRAGMA hexkey='hushhush';", "hushhush", false}, // not hexadecimal
        {"ATTACH DATABASE ':memory:' AS other KEY 'hushhush-phrase' garbage;", "hushhush", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Each key statement on a new, empty database, where a key can be applied.
        ASSERT_TRUE(manager::create(wide(folder / ("keyed" + std::to_string(round++)))));
        const smart_ref<manager> fresh = manager::instance();
        CaptureStderr();
        const int result = fresh->exec(c.sql);
        const smart_ref<statement> unused = fresh->select(c.sql);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(result == 0, c.succeeds) << c.sql;
        EXPECT_EQ(log.find(c.secret), std::string::npos) << c.sql << "\n" << log;
        if (!c.succeeds) {
            EXPECT_NE(log.find("sqlite3_exec() failed"), std::string::npos) << c.sql;
        }
    }
}

TEST_F(Database, AKeyForAPlainDatabaseWithRowsIsRefused) {
    // The fixture's database has a table and no key: keying it now would read pages as ciphertext.
    EXPECT_NE(db->exec("PRAGMA key='late';"), 0);
}

TEST_F(Database, BoundValuesWriteTheSameRowsAsQuotedText) {
    const std::string tricky = "it's \"quoted\" '); DROP TABLE item; --";
    const auto json = rivlet::json::make_object();
    (*json)["name"]->assign(rivlet::json::value(tricky));
    (*json)["path"]->assign(rivlet::json::value("a/b"));

    ASSERT_EQ(db->exec("CREATE TABLE twin(oid INTEGER PRIMARY KEY, name TEXT, size INTEGER, json TEXT);"), 0);
    ASSERT_EQ(db->exec("INSERT INTO twin VALUES(1,'" + rivlet::database::escape(tricky) + "',-5,'" +
                       rivlet::database::escape(json->to_string()) + "');"),
              0);
    ASSERT_EQ(db->exec("INSERT INTO twin VALUES(?,?,?,?);", parameters{2, tricky, -5, *json}), 0);
    const smart_ref<statement> same =
        db->select("SELECT a.name = b.name AND a.size = b.size AND a.json = b.json AND typeof(a.size) = "
                   "typeof(b.size) FROM twin a, twin b WHERE a.oid = 1 AND b.oid = 2;");
    ASSERT_TRUE(same->step());
    EXPECT_TRUE(same->column_bool(0));
    EXPECT_EQ(column("SELECT json FROM twin WHERE oid = 2;"), std::vector<std::string>{json->to_string()});
    EXPECT_EQ(column("SELECT name FROM item;"), std::vector<std::string>{}); // the table is still there
    EXPECT_EQ(rivlet::database::escape("a'b''c"), "a''b''''c");

    const smart_ref<statement> found =
        db->select("SELECT size FROM twin WHERE name = ? AND oid > ?;", {tricky, 1});
    ASSERT_TRUE(found->step());
    EXPECT_EQ(found->column_int(0), -5);
    EXPECT_FALSE(found->step());

    // Values that do not fit the text are refused, and nothing is written.
    EXPECT_NE(db->exec("INSERT INTO twin VALUES(?,?,?,?);", parameters{3, "x"}), 0);
    EXPECT_NE(db->exec("INSERT INTO twin VALUES(?,'x',1,'y'); DELETE FROM twin;", parameters{4}), 0);
    EXPECT_FALSE(db->select("SELECT * FROM twin WHERE oid = ?;", {1, 2})->step());
    EXPECT_EQ(column("SELECT count(*) FROM twin;"), std::vector<std::string>{"2"});
}

TEST_F(Database, TypedReads) {
    ASSERT_EQ(db->exec("CREATE TABLE kinds(i INTEGER, big INTEGER, t TEXT, n TEXT, r REAL);"
                       "INSERT INTO kinds VALUES(-7, 9007199254740993, 'gr\xC3\xBC\xC3\x9F', NULL, 2.5);"),
              0);
    const smart_ref<statement> row = db->select("SELECT i, big, t, n, r FROM kinds;");
    ASSERT_TRUE(row->step());
    EXPECT_EQ(row->column_int(0), -7);
    EXPECT_TRUE(row->column_bool(0));
    EXPECT_EQ(row->column_int64(1), 9007199254740993LL);
    EXPECT_EQ(row->column_text(2), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(row->column_text(3), "");
    EXPECT_FALSE(row->column_bool(3));
    EXPECT_EQ(row->column_text(4), "2.5");
    EXPECT_EQ(row->column_text(9), ""); // no such column
    EXPECT_FALSE(row->step());

    const smart_ref<statement> broken = db->select("SELECT FROM WHERE;");
    EXPECT_FALSE(broken->step());
    EXPECT_EQ(broken->column_text(0), "");
    EXPECT_EQ(broken->column_int(0), 0);
    EXPECT_EQ(broken->column_int64(0), 0);
    EXPECT_FALSE(broken->column_bool(0));
}

TEST_F(Database, NewFileIsPrivateAndReadableByTheShell) {
    EXPECT_EQ(file_mode(path), 0600u);
    ASSERT_EQ(
        db->exec(
            "INSERT INTO item VALUES(NULL, 'caf\xC3\xA9', 12); INSERT INTO item VALUES(NULL, 'b''c', 3);"),
        0);
    db->set_version(2);
    EXPECT_EQ(shell("sqlite3 -batch '" + path + "' 'SELECT oid, name, size FROM item ORDER BY oid;' 2>&1"),
              "1|caf\xC3\xA9|12\n2|b'c|3\n");
    // Text is stored as UTF-16, as with a database opened by its wide path.
    EXPECT_EQ(shell("sqlite3 -batch '" + path +
                    "' 'PRAGMA user_version; PRAGMA integrity_check; PRAGMA encoding;' 2>&1"),
              "2\nok\nUTF-16le\n");
}

TEST_F(Database, UserVersionFailsInsteadOfLookingNew) {
    EXPECT_EQ(db->user_version().value_or(-1), 0);
    EXPECT_TRUE(db->set_version(2));
    EXPECT_EQ(db->user_version().value_or(-1), 2);

    // A file that is not a database (as with a wrong key) must not read as version 0.
    const std::string garbage = folder / "garbage";
    std::ofstream(garbage) << std::string(4096, 'x');
    ASSERT_TRUE(manager::create(wide(garbage)));
    const smart_ref<manager> other = manager::instance();
    EXPECT_FALSE(other->user_version().has_value());
    EXPECT_FALSE(other->set_version(3));

    ASSERT_TRUE(other->close());
    EXPECT_FALSE(other->user_version().has_value());
}

TEST_F(Database, ExistingDatabaseKeepsItsEncoding) {
    const std::string utf8 = folder / "utf8";
    ASSERT_EQ(shell("sqlite3 -batch '" + utf8 +
                    "' \"CREATE TABLE t(x); INSERT INTO t VALUES('caf\xC3\xA9');\" 2>&1"),
              "");
    ASSERT_TRUE(manager::create(wide(utf8)));
    EXPECT_EQ(manager::instance()->exec("INSERT INTO t VALUES('b');"), 0);
    const smart_ref<statement> rows = manager::instance()->select("SELECT x FROM t;");
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->column_text(0), "caf\xC3\xA9");
    EXPECT_EQ(shell("sqlite3 -batch '" + utf8 + "' 'PRAGMA encoding;' 2>&1"), "UTF-8\n");
}

TEST_F(Database, CreateFailsKeepingThePreviousManager) {
    EXPECT_FALSE(manager::create(wide(folder / "missing/folder/data")));
    EXPECT_EQ(manager::instance(), db);
    ASSERT_TRUE(manager::create(u":memory:"));
    EXPECT_NE(manager::instance(), db);
    EXPECT_EQ(manager::instance()->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);"), 0);
}

TEST_F(Database, ConnectionsOpenThroughTheChosenVfs) {
    rivlet::database::set_vfs_name("no-such-vfs");
    EXPECT_FALSE(manager::create(wide(folder / "other")));
    EXPECT_FALSE(db->backup(folder / "backup", nullptr));
    rivlet::database::set_vfs_name(sqlite3_vfs_find(nullptr)->zName);
    EXPECT_STREQ(rivlet::database::vfs_name(), sqlite3_vfs_find(nullptr)->zName);
    EXPECT_TRUE(db->backup(folder / "backup", nullptr));
    rivlet::database::set_vfs_name(nullptr);
    EXPECT_STREQ(rivlet::database::vfs_name(), "tavrel-codec");
    EXPECT_TRUE(manager::create(wide(folder / "other")));
}

TEST_F(Database, KeyedDatabaseIsEncryptedAndNeedsItsKey) {
    ASSERT_TRUE(manager::create(wide(folder / "keyed")));
    smart_ref<manager> keyed = manager::instance();
    ASSERT_EQ(keyed->exec("PRAGMA key='correct horse';"), 0);
    ASSERT_EQ(keyed->exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('secret row');"), 0);
    ASSERT_TRUE(keyed->set_version(3));
    ASSERT_TRUE(keyed->close());

    std::ifstream file(folder / "keyed", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(bytes.find("secret row"), std::string::npos);

    ASSERT_TRUE(manager::create(wide(folder / "keyed")));
    EXPECT_NE(manager::instance()->exec("PRAGMA key='wrong';"), 0);
    EXPECT_FALSE(manager::instance()->user_version().has_value());

    ASSERT_TRUE(manager::create(wide(folder / "keyed")));
    ASSERT_EQ(manager::instance()->exec("PRAGMA key='correct horse';"), 0);
    EXPECT_EQ(manager::instance()->user_version().value(), 3);
    const smart_ref<statement> row = manager::instance()->select("SELECT x FROM t;");
    ASSERT_TRUE(row->step());
    EXPECT_EQ(row->column_text(0), "secret row");
}

TEST_F(Database, CloseWaitsForStatements) {
    smart_ref<statement> alive = db->select("SELECT 1;");
    EXPECT_FALSE(db->close());
    EXPECT_TRUE(db->is_open());
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'still', 1);"), 0);
    alive = nullptr;
    EXPECT_TRUE(db->close());
    EXPECT_FALSE(db->is_open());
    EXPECT_FALSE(db->close());
    EXPECT_NE(db->exec("SELECT 1;"), 0);
    EXPECT_FALSE(db->select("SELECT 1;")->step());
}

TEST_F(Database, ObserversHearInsertsUpdatesAndDeletes) {
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(3, 'c', 1); INSERT INTO item VALUES(7, 'g', 1);"
                       "INSERT INTO item VALUES(9, 'i', 1); CREATE TABLE empty(oid INTEGER PRIMARY KEY);"),
              0);
    std::vector<report> items, empties, missing;
    auto item_cookie = watch("item", items);
    auto empty_cookie = watch("empty", empties);
    auto missing_cookie = watch("missing", missing);
    EXPECT_EQ(items, (std::vector<report>{{0, {3, 7, 9}}}));
    EXPECT_TRUE(empties.empty());
    EXPECT_TRUE(missing.empty());
    items.clear();

    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'new', 1);"), 0);
    ASSERT_EQ(db->exec("UPDATE item SET size = 2 WHERE oid = 3;"), 0);
    ASSERT_EQ(db->exec("REPLACE INTO item VALUES(7, 'again', 1);"), 0);
    ASSERT_EQ(db->exec("DELETE FROM item WHERE oid IN (9, 10);"), 0);
    EXPECT_EQ(items, (std::vector<report>{{0, {10}}, {0, {3}}, {0, {7}}, {1, {9}}, {1, {10}}}));
    EXPECT_TRUE(empties.empty());

    // A statement run through select reports when it steps.
    items.clear();
    EXPECT_FALSE(db->select("INSERT INTO item VALUES(20, 'stepped', 1);")->step());
    EXPECT_EQ(items, (std::vector<report>{{0, {20}}}));

    // Once the cookie goes, nothing more is reported.
    items.clear();
    item_cookie.reset();
    ASSERT_EQ(db->exec("DELETE FROM item;"), 0);
    EXPECT_TRUE(items.empty());
}

TEST_F(Database, SuppressedChangesAreNotReported) {
    std::vector<report> items;
    auto registration = watch("item", items);
    db->suppress_notifications(true);
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'hidden', 1);"), 0);
    db->suppress_notifications(false);
    EXPECT_TRUE(items.empty());
    ASSERT_EQ(db->exec("REPLACE INTO item VALUES(1, 'shown', 1);"), 0);
    EXPECT_EQ(items, (std::vector<report>{{0, {1}}}));
}

TEST_F(Database, ChangesOfAFailedStatementAreNotReported) {
    ASSERT_EQ(db->exec("CREATE TABLE unique_item(oid INTEGER PRIMARY KEY, name TEXT UNIQUE);"
                       "INSERT INTO unique_item VALUES(1, 'taken');"),
              0);
    std::vector<report> reports;
    auto registration = watch("unique_item", reports);
    reports.clear();
    // The first row goes in, the second collides, and SQLite undoes the statement.
    EXPECT_NE(db->exec("INSERT INTO unique_item SELECT 5, 'free' UNION ALL SELECT 6, 'taken';"), 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(column("SELECT count(*) FROM unique_item;"), std::vector<std::string>{"1"});
    // Nor later, with the next change.
    ASSERT_EQ(db->exec("INSERT INTO unique_item VALUES(7, 'other');"), 0);
    EXPECT_EQ(reports, (std::vector<report>{{0, {7}}}));
}

TEST_F(Database, ObserversMayUseTheDatabase) {
    // SQL may not run inside SQLite's update hook; observers hear of changes after the statement.
    std::vector<std::string> seen;
    std::shared_ptr<rivlet::cookie> registration;
    db->observe(&registration, "item", [&](int kind, const std::list<unsigned long long>& oids) {
        if (kind != 0)
            return;
        const smart_ref<statement> row = db->select("SELECT name FROM item WHERE oid = ?;", {oids.front()});
        seen.push_back(row->step() ? row->column_text(0) : "?");
        if (seen.size() == 1) {
            EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'from the observer', 1);"), 0);
        }
    });
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'first', 1);"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "from the observer"}));
}

TEST_F(Database, AnObserverEndedByAnotherIsNotCalled) {
    std::shared_ptr<rivlet::cookie> first, second;
    int second_calls = 0;
    db->observe(&first, "item", [&](int, const std::list<unsigned long long>&) { second.reset(); });
    db->observe(&second, "item", [&](int, const std::list<unsigned long long>&) { ++second_calls; });
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'x', 1);"), 0);
    EXPECT_EQ(second_calls, 0);

    // An observer that ends itself inside its own callback.
    std::shared_ptr<rivlet::cookie> self;
    int self_calls = 0;
    db->observe(&self, "item", [&](int, const std::list<unsigned long long>&) {
        ++self_calls;
        self.reset();
    });
    EXPECT_EQ(self_calls, 1); // the existing row
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'y', 1);"), 0);
    EXPECT_EQ(self_calls, 1);
}

TEST_F(Database, CookiesOutlivingTheManagerDoNothing) {
    std::vector<report> items;
    auto registration = watch("item", items);
    int permanent_calls = 0;
    db->observe(nullptr, "item", [&](int, const std::list<unsigned long long>&) { ++permanent_calls; });
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'x', 1);"), 0);
    EXPECT_EQ(permanent_calls, 1);
    ASSERT_TRUE(manager::create(u":memory:"));
    db = nullptr; // the old manager goes
    registration.reset();
}

class DatabaseCopies : public Database {
protected:
    void SetUp() override {
        Database::SetUp();
        ASSERT_EQ(
            db->exec("INSERT INTO item VALUES(NULL, 'kept', 1); INSERT INTO item VALUES(NULL, 'also', 2);"),
            0);
        ASSERT_TRUE(db->set_version(2));
        backup_path = folder / "backup";
    }

    // Puts a file with the given rows at path, through a manager of its own.
    void make_database(const std::string& file, const std::string& sql, int version) {
        ASSERT_TRUE(manager::create(wide(file)));
        ASSERT_EQ(manager::instance()->exec(sql), 0);
        ASSERT_TRUE(manager::instance()->set_version(version));
        ASSERT_TRUE(manager::instance()->close());
    }

    std::string backup_path;
};

TEST_F(DatabaseCopies, BackupWritesACompletePrivateFile) {
    std::ofstream(backup_path) << "old contents";
    ASSERT_TRUE(db->backup(backup_path, nullptr));
    EXPECT_EQ(file_mode(backup_path), 0600u);
    EXPECT_EQ(
        shell("sqlite3 -batch '" + backup_path + "' 'PRAGMA user_version; SELECT name FROM item;' 2>&1"),
        "2\nkept\nalso\n");
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"backup", "data"}));
}

TEST_F(DatabaseCopies, FailedBackupLeavesTheTargetAlone) {
    std::ofstream(backup_path) << "old contents";
    EXPECT_FALSE(db->backup(backup_path, [] { return std::string("this is not sql"); }));
    EXPECT_FALSE(db->backup(folder / "missing/backup", nullptr));
    std::ifstream in(backup_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old contents");
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"backup", "data"}));
}

TEST_F(DatabaseCopies, RestoreReplacesTheDatabaseAndKeepsObservers) {
    make_database(backup_path,
                  "CREATE TABLE item(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, size INTEGER);"
                  "INSERT INTO item VALUES(5, 'restored', 1);",
                  2);
    std::vector<report> items;
    auto registration = watch("item", items);
    items.clear();
    int keyed = 0;
    ASSERT_TRUE(db->restore(backup_path, [&] {
        ++keyed;
        return std::string("PRAGMA key='';");
    }));
    EXPECT_GE(keyed, 2); // the checked copy and the reopened database
    EXPECT_TRUE(db->is_open());
    EXPECT_EQ(column("SELECT name FROM item;"), std::vector<std::string>{"restored"});
    EXPECT_TRUE(items.empty());
    ASSERT_EQ(db->exec("DELETE FROM item WHERE oid = 5;"), 0);
    EXPECT_EQ(items, (std::vector<report>{{1, {5}}}));
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"backup", "data"}));

    // A backup restores into what it was taken from.
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'round trip', 1);"), 0);
    ASSERT_TRUE(db->backup(backup_path, nullptr));
    ASSERT_EQ(db->exec("DELETE FROM item;"), 0);
    ASSERT_TRUE(db->restore(backup_path, nullptr));
    EXPECT_EQ(column("SELECT name FROM item;"), std::vector<std::string>{"round trip"});
}

TEST_F(DatabaseCopies, FailedRestoreLeavesTheDatabaseAsItWas) {
    const std::string garbage = folder / "garbage";
    std::ofstream(garbage) << std::string(8192, 'x');
    const std::string empty = folder / "empty";
    std::ofstream{empty};
    const std::string unset = folder / "unset";
    make_database(unset, "CREATE TABLE item(oid INTEGER PRIMARY KEY, name TEXT);", 0);
    const std::string good = folder / "good";
    make_database(good, "CREATE TABLE item(oid INTEGER PRIMARY KEY, name TEXT);", 2);

    const struct {
        const char* name;
        std::string source;
        rivlet::database::key_statement_function key;
    } cases[] = {
        {"missing file", folder / "missing", nullptr},
        {"not a database", garbage, nullptr},
        {"empty file", empty, nullptr},
        {"never set up", unset, nullptr},
        {"key statement fails", good, [] { return std::string("PRAGMA key='x' garbage;"); }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(db->restore(c.source, c.key)) << c.name;
        EXPECT_TRUE(db->is_open()) << c.name;
        EXPECT_EQ(column("SELECT name FROM item ORDER BY oid;"), (std::vector<std::string>{"kept", "also"}))
            << c.name;
        EXPECT_EQ(db->user_version().value_or(-1), 2) << c.name;
    }

    // The new file passes its check but then fails to open with the key: the old file comes back.
    int calls = 0;
    EXPECT_FALSE(
        db->restore(good, [&] { return std::string(++calls == 2 ? "garbage;" : "PRAGMA key='';"); }));
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(db->is_open());
    EXPECT_EQ(column("SELECT name FROM item ORDER BY oid;"), (std::vector<std::string>{"kept", "also"}));

    // A live statement keeps the connection from closing.
    CaptureStderr();
    smart_ref<statement> alive = db->select("SELECT name FROM item;");
    EXPECT_FALSE(db->restore(good, nullptr));
    EXPECT_NE(GetCapturedStderr().find("sqlite3_close() failed: 5"), std::string::npos);
    ASSERT_TRUE(alive->step());
    EXPECT_EQ(alive->column_text(0), "kept");
    alive = nullptr;

    EXPECT_EQ(folder_entries(folder.path()),
              (std::vector<std::string>{"data", "empty", "garbage", "good", "unset"}));
}

std::string file_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page whose header bytes were flipped on the disk: the quick check finds it, no backup is made of
// it, and no restore takes it; an empty file is no restore source either.
TEST_F(DatabaseCopies, ADamagedPageFailsTheQuickCheckAndIsNeitherBackedUpNorRestored) {
    std::string problem = "unset";
    EXPECT_TRUE(db->quick_check(problem));
    EXPECT_EQ(problem, "");
    ASSERT_TRUE(db->backup(backup_path, nullptr));
    const std::string good_backup = file_bytes(backup_path);

    const int page_size = std::stoi(column("PRAGMA page_size;").at(0));
    const int root = std::stoi(column("SELECT rootpage FROM sqlite_master WHERE name = 'item';").at(0));
    db = nullptr;
    ASSERT_TRUE(manager::create(u":memory:")); // the file's connection closes
    std::string bytes = file_bytes(path);
    const std::size_t at = static_cast<std::size_t>(root - 1) * static_cast<std::size_t>(page_size);
    ASSERT_LT(at + 8, bytes.size());
    for (std::size_t i = at; i < at + 8; ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const std::string damaged = folder / "damaged";
    std::ofstream(damaged, std::ios::binary) << bytes;
    const std::string empty = folder / "empty";
    std::ofstream{empty};

    ASSERT_TRUE(manager::create(wide(path)));
    db = manager::instance();
    EXPECT_FALSE(db->quick_check(problem));
    EXPECT_NE(problem, "");
    CaptureStderr();
    EXPECT_FALSE(db->backup(backup_path, nullptr));
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("the backup fails its integrity check"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(backup_path), good_backup);
    EXPECT_EQ(file_bytes(path), bytes);

    // Restored into a sound database, neither file takes its place.
    db = nullptr;
    ASSERT_TRUE(manager::create(wide(folder / "sound")));
    db = manager::instance();
    ASSERT_EQ(
        db->exec("CREATE TABLE item(oid INTEGER PRIMARY KEY, name TEXT); INSERT INTO item VALUES(1, 'a');"),
        0);
    ASSERT_TRUE(db->set_version(2));
    const struct {
        std::string source;
        const char* logged;
    } refused[] = {
        {damaged, " is damaged: it fails its integrity check ("},
        {empty, " is empty (0 bytes): it is no backup"},
    };
    for (const auto& c : refused) {
        CaptureStderr();
        EXPECT_FALSE(db->restore(c.source, nullptr)) << c.source;
        log = GetCapturedStderr();
        EXPECT_NE(log.find("the database is not restored: " + c.source + c.logged), std::string::npos) << log;
        EXPECT_EQ(column("SELECT name FROM item;"), std::vector<std::string>{"a"});
    }
    EXPECT_EQ(folder_entries(folder.path()),
              (std::vector<std::string>{"backup", "damaged", "data", "empty", "sound"}));
}

TEST_F(DatabaseCopies, InMemoryDatabaseCannotBeRestored) {
    ASSERT_TRUE(db->backup(backup_path, nullptr));
    ASSERT_TRUE(manager::create(u":memory:"));
    CaptureStderr();
    EXPECT_FALSE(manager::instance()->restore(backup_path, nullptr));
    EXPECT_NE(GetCapturedStderr().find("unable to get backing filename"), std::string::npos);
    EXPECT_TRUE(manager::instance()->is_open());
}

// A persisted object of a test table.
class note : public rivlet::database::object {
public:
    note() = default;
    explicit note(rivlet::json::value& source) : object(source) { name = (*source["name"]).as_string(); }
    explicit note(statement& row) : object(row) {
        const auto json = rivlet::json::value::parse(row.column_text(2));
        if (json && (*json)->type() == rivlet::json::object_type) {
            rivlet::json::value& source = **json;
            from_json(source);
            name = source["name"]->as_string();
        }
    }

    void to_json(rivlet::json::value& target) const override {
        object::to_json(target);
        target["name"]->assign(rivlet::json::value(name));
    }
    const std::string& table_name() const override {
        static const std::string table = "note";
        return table;
    }
    bool save(bool force) override {
        return save_row(force, [this] { return parameters{name, *as_json()}; });
    }
    void set_name(const std::string& value) {
        if (value != name)
            name = value, dirty = true;
    }

    std::string name;
};

class PersistedObject : public Database {
protected:
    void SetUp() override {
        Database::SetUp();
        ASSERT_EQ(db->exec("CREATE TABLE note(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);"),
                  0);
    }
};

TEST_F(PersistedObject, JsonMembers) {
    note fresh;
    EXPECT_EQ(fresh.as_json()->to_string(), R"({"___attrs":null,"name":"","oid":0})");

    const struct {
        const char* json;
        std::int64_t oid;
    } cases[] = {
        {R"({"oid":42,"name":"n"})", 42},
        {R"({"oid":"42"})", 0},
        {R"({"oid":4.2})", 0},
        {R"({"name":"n"})", 0},
    };
    for (const auto& c : cases) {
        auto source = *rivlet::json::value::parse(c.json);
        note made(*source);
        EXPECT_EQ(made.oid, c.oid) << c.json;
        EXPECT_FALSE(made.dirty);
        EXPECT_TRUE(source->has_key("oid")) << c.json; // the lookup adds a missing member
    }

    note first, second;
    first["colour"] = "blue";
    second.oid = 8;
    second.assign(first);
    EXPECT_EQ(second.oid, 8);
    EXPECT_EQ(second["colour"], "blue");
}

TEST_F(PersistedObject, FirstSaveReachesObserversOnceWithItsOid) {
    std::vector<report> reports;
    auto registration = watch("note", reports);
    auto made = rivlet::make_ref<note>();
    made->set_name("it's mine");
    ASSERT_TRUE(made->save(false));
    EXPECT_GT(made->oid, 0);
    EXPECT_FALSE(made->dirty);
    EXPECT_EQ(reports, (std::vector<report>{{0, {static_cast<unsigned long long>(made->oid)}}}));

    rivlet::database::cursor<note> rows("SELECT * FROM note;");
    ASSERT_TRUE(rows.get());
    EXPECT_EQ(rows.get()->oid, made->oid);
    EXPECT_EQ(rows.get()->name, "it's mine");
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.get());

    // Clean and not forced: nothing is written. Forced: the row is written again.
    reports.clear();
    EXPECT_TRUE(made->save(false));
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(made->save(true));
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(column("SELECT count(*) FROM note;"), std::vector<std::string>{"1"});
}

TEST_F(PersistedObject, FailedSaveKeepsTheObjectDirty) {
    auto made = rivlet::make_ref<note>();
    made->set_name("x");
    ASSERT_EQ(db->exec("DROP TABLE note;"), 0);
    EXPECT_FALSE(made->save(false));
    EXPECT_TRUE(made->dirty);
    EXPECT_EQ(made->oid, 0);

    ASSERT_EQ(db->exec("CREATE TABLE note(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);"), 0);
    EXPECT_TRUE(made->save(false));
    EXPECT_FALSE(made->dirty);
}

// A VFS over the default one that counts the rollback journals opened: one for each transaction.
int journals_opened = 0;
sqlite3_vfs counting_vfs;

const char* counting_vfs_name() {
    static const bool registered = [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        counting_vfs = *base;
        counting_vfs.zName = "tavrel-test-counting";
        counting_vfs.pAppData = base;
        counting_vfs.xOpen = [](sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags,
                                int* out) {
            if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0)
                ++journals_opened;
            auto* real = static_cast<sqlite3_vfs*>(self->pAppData);
            return real->xOpen(real, name, file, flags, out);
        };
        return sqlite3_vfs_register(&counting_vfs, 0) == SQLITE_OK;
    }();
    return registered ? counting_vfs.zName : nullptr;
}

// The first save writes the row and its oid in one transaction: one commit, and when the second write
// fails, no row is left behind whose JSON says oid 0.
TEST_F(PersistedObject, FirstSaveIsOneTransaction) {
    ASSERT_NE(counting_vfs_name(), nullptr);
    struct vfs_guard {
        ~vfs_guard() { rivlet::database::set_vfs_name(nullptr); }
    } guard;
    rivlet::database::set_vfs_name(counting_vfs_name());
    ASSERT_TRUE(manager::create(wide(folder / "counted")));
    db = manager::instance();
    ASSERT_EQ(db->exec("CREATE TABLE note(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);"), 0);

    journals_opened = 0;
    auto made = rivlet::make_ref<note>();
    made->set_name("one commit");
    ASSERT_TRUE(made->save(false));
    EXPECT_EQ(journals_opened, 1);
    EXPECT_EQ(column("SELECT json FROM note;"), std::vector<std::string>{made->as_json()->to_string()});
    EXPECT_NE(made->as_json()->to_string().find("\"oid\":" + std::to_string(made->oid)), std::string::npos);

    // The rewrite with the oid is refused: the insert goes with it. (A BEFORE trigger sees no NULL
    // oid for the insert, which leaves the choice to SQLite: the JSON tells the two writes apart.)
    ASSERT_EQ(db->exec("CREATE TRIGGER no_rewrite BEFORE INSERT ON note WHEN NEW.json NOT LIKE '%\"oid\":0%' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
    auto refused = rivlet::make_ref<note>();
    refused->set_name("refused");
    EXPECT_FALSE(refused->save(false));
    EXPECT_EQ(refused->oid, 0);
    EXPECT_TRUE(refused->dirty);
    EXPECT_EQ(column("SELECT name FROM note;"), std::vector<std::string>{"one commit"});
}

TEST_F(PersistedObject, AFirstSaveWhoseSecondWriteFailsLeavesNoRow) {
    // The first write of a new row says oid 0 in its JSON; the second, with the oid, is refused.
    ASSERT_EQ(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON note WHEN NEW.json NOT LIKE '%\"oid\":0%' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
    auto made = rivlet::make_ref<note>();
    made->set_name("half");
    CaptureStderr();
    EXPECT_FALSE(made->save(false));
    GetCapturedStderr();
    EXPECT_TRUE(made->dirty);
    EXPECT_EQ(made->oid, 0);
    EXPECT_EQ(column("SELECT count(*) FROM note;"), std::vector<std::string>{"0"});

    ASSERT_EQ(db->exec("DROP TRIGGER refuse;"), 0);
    EXPECT_TRUE(made->save(false));
    EXPECT_GT(made->oid, 0);
    EXPECT_EQ(column("SELECT count(*) FROM note;"), std::vector<std::string>{"1"});
}

// A first save whose commit is refused while another connection reads the file fails, and leaves no
// transaction open behind it: the next save reaches the file.
TEST_F(PersistedObject, AFirstSaveWhoseCommitIsRefusedLeavesNoTransactionOpen) {
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    struct closer {
        sqlite3* db;
        ~closer() { sqlite3_close(db); }
    } close_reader{reader};
    const auto names_read = [reader] {
        std::vector<std::string> names;
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(reader, "SELECT name FROM note ORDER BY oid;", -1, &rows, nullptr) !=
            SQLITE_OK)
            return std::vector<std::string>{"error"};
        int result;
        while ((result = sqlite3_step(rows)) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
        sqlite3_finalize(rows);
        if (result != SQLITE_DONE)
            names.push_back("error " + std::to_string(result));
        return names;
    };
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM note;", nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto refused = rivlet::make_ref<note>();
    refused->set_name("refused");
    CaptureStderr();
    EXPECT_FALSE(refused->save(false));
    GetCapturedStderr();
    EXPECT_EQ(refused->oid, 0);
    EXPECT_TRUE(refused->dirty);
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(names_read(), std::vector<std::string>{});

    auto made = rivlet::make_ref<note>();
    made->set_name("after");
    EXPECT_TRUE(made->save(false));
    EXPECT_EQ(names_read(), std::vector<std::string>{"after"});
}

TEST_F(PersistedObject, CursorEndsWhereTheFactoryGivesNothing) {
    for (const char* name : {"a", "b", "stop", "c"}) {
        auto made = rivlet::make_ref<note>();
        made->set_name(name);
        ASSERT_TRUE(made->save(false));
    }
    std::vector<std::string> names;
    rivlet::database::cursor<note> rows("SELECT * FROM note WHERE oid > ? ORDER BY oid;", {0},
                                        [](statement& row) -> smart_ref<note> {
                                            auto made = rivlet::make_ref<note>(row);
                                            return made->name == "stop" ? nullptr : made;
                                        });
    for (auto current = rows.get(); current; current = rows.next())
        names.push_back(current->name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(db->close()); // the finished cursor holds no statement

    rivlet::database::cursor<note> broken("SELECT * FROM nowhere;");
    EXPECT_FALSE(broken.get());
}

TEST_F(PersistedObject, CursorMayPassOverRowsItBuildsNothingFrom) {
    for (const char* name : {"skip", "a", "skip", "skip", "b", "skip"}) {
        auto made = rivlet::make_ref<note>();
        made->set_name(name);
        ASSERT_TRUE(made->save(false));
    }
    std::vector<std::string> names;
    rivlet::database::cursor<note> rows(
        "SELECT * FROM note ORDER BY oid;", {},
        [](statement& row) -> smart_ref<note> {
            auto made = rivlet::make_ref<note>(row);
            return made->name == "skip" ? nullptr : made;
        },
        rivlet::database::unbuilt_row::is_skipped);
    for (auto current = rows.get(); current; current = rows.next())
        names.push_back(current->name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(rows.next());
    EXPECT_TRUE(db->close()); // the finished cursor holds no statement
}

} // namespace

namespace {

// Backups of a keyed database are keyed too, and a restore needs the key that made them.
TEST_F(Database, KeyedBackupAndRestore) {
    const auto key = [] { return std::string("PRAGMA key='backup phrase';"); };
    ASSERT_TRUE(manager::create(wide(folder / "live")));
    smart_ref<manager> live = manager::instance();
    ASSERT_EQ(live->exec(key()), 0);
    ASSERT_EQ(live->exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('row one');"), 0);
    ASSERT_TRUE(live->set_version(2));
    ASSERT_TRUE(live->backup(folder / "copy", key));

    std::ifstream copy(folder / "copy", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("row one"), std::string::npos);

    ASSERT_EQ(live->exec("DELETE FROM t;"), 0);
    EXPECT_FALSE(live->restore(folder / "copy", [] { return std::string("PRAGMA key='other phrase';"); }));
    ASSERT_TRUE(live->restore(folder / "copy", key));
    const smart_ref<statement> row = manager::instance()->select("SELECT x FROM t;");
    ASSERT_TRUE(row->step());
    EXPECT_EQ(row->column_text(0), "row one");
}

} // namespace

namespace {

// Another program's connection to the same file that reads inside a transaction, keeping SQLite's
// shared lock for as long as the transaction lasts, as a backup or indexing tool does.
class lock_holder {
public:
    explicit lock_holder(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }
    ~lock_holder() { sqlite3_close(m_db); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    bool hold() { return run("BEGIN; SELECT count(*) FROM sqlite_master;") == SQLITE_OK; }
    int let_go() { return run("COMMIT;"); }
    // One column of a query, as this connection reads the file.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK)
            return {"error"};
        while (sqlite3_step(rows) == SQLITE_ROW)
            values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
        sqlite3_finalize(rows);
        return values;
    }

private:
    int run(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    sqlite3* m_db = nullptr;
};

// While another connection reads, a write waits the busy wait and is then held: this connection sees
// it at once (observers too), the file gets it only when the reader lets go and the commit is tried
// again. Writes made meanwhile join the held ones; the keeper hears once per held commit.
TEST_F(PersistedObject, WritesThatAReaderKeepsFromTheFileAreHeldUntilItLetsGo) {
    int kept = 0;
    db->keep_busy_writes([&kept] { ++kept; });
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'before', 1);"), 0);
    EXPECT_FALSE(db->commit_held());

    lock_holder reader(path);
    ASSERT_TRUE(reader.hold());
    std::vector<report> reports;
    const auto registration = watch("item", reports);
    reports.clear();

    const std::vector<std::string> statements = {
        "UPDATE item SET size = 2 WHERE name = 'before';",
        "INSERT INTO item VALUES(NULL, 'during', 3);",
    };
    for (const std::string& sql : statements)
        EXPECT_EQ(db->exec(sql), 0) << sql;
    auto made = rivlet::make_ref<note>();
    made->set_name("new row");
    EXPECT_TRUE(made->save(false));
    EXPECT_GT(made->oid, 0);
    made->set_name("changed row");
    EXPECT_TRUE(made->save(false));
    ASSERT_EQ(db->exec("DELETE FROM item WHERE name = 'during';"), 0);

    EXPECT_TRUE(db->commit_held());
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(column("SELECT size FROM item;"), std::vector<std::string>{"2"});
    EXPECT_EQ(column("SELECT name FROM note;"), std::vector<std::string>{"changed row"});
    EXPECT_EQ(reader.column("SELECT size FROM item;"), std::vector<std::string>{"1"});
    EXPECT_EQ(db->retry_commit(), SQLITE_BUSY);
    EXPECT_TRUE(db->commit_held());

    ASSERT_EQ(reader.let_go(), SQLITE_OK);
    EXPECT_EQ(db->retry_commit(), SQLITE_OK);
    EXPECT_FALSE(db->commit_held());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(reader.column("SELECT size FROM item;"), std::vector<std::string>{"2"});
    EXPECT_EQ(reader.column("SELECT json FROM note;"),
              std::vector<std::string>{made->as_json()->to_string()});

    // The next busy write is held again, and the keeper hears of it again.
    ASSERT_TRUE(reader.hold());
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'again', 4);"), 0);
    EXPECT_EQ(kept, 2);
    ASSERT_EQ(reader.let_go(), SQLITE_OK);
    EXPECT_EQ(db->retry_commit(), SQLITE_OK);
    EXPECT_EQ(reader.column("SELECT name FROM item ORDER BY oid;"),
              (std::vector<std::string>{"before", "again"}));
}

// Held changes are stored when the database closes with the reader gone; a copy is not taken while
// they are held, and a close while the reader still holds its lock says that they are lost.
TEST_F(Database, HeldChangesGoWithTheCloseAndKeepABackupWaiting) {
    db->keep_busy_writes([] {});
    lock_holder reader(path);
    ASSERT_TRUE(reader.hold());
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'held', 1);"), 0);
    ASSERT_TRUE(db->commit_held());
    CaptureStderr();
    EXPECT_FALSE(db->backup(folder / "copy", nullptr));
    EXPECT_NE(GetCapturedStderr().find("the database is busy"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder / "copy"));

    ASSERT_EQ(reader.let_go(), SQLITE_OK);
    EXPECT_TRUE(db->close());
    EXPECT_EQ(reader.column("SELECT name FROM item;"), std::vector<std::string>{"held"});

    ASSERT_TRUE(manager::create(wide(path)));
    db = manager::instance();
    db->keep_busy_writes([] {});
    ASSERT_TRUE(reader.hold());
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'lost', 2);"), 0);
    CaptureStderr();
    EXPECT_TRUE(db->close());
    EXPECT_NE(GetCapturedStderr().find("the changes held while the database was busy are lost"),
              std::string::npos);
    ASSERT_EQ(reader.let_go(), SQLITE_OK);
    EXPECT_EQ(reader.column("SELECT name FROM item;"), std::vector<std::string>{"held"});
}

// Without a keeper a busy write fails as before, and says so; a caller that tells failures itself
// finds the code and message where it left them.
TEST_F(Database, WithoutAKeeperABusyWriteFailsAndTheCallerMayTellIt) {
    lock_holder reader(path);
    ASSERT_TRUE(reader.hold());
    CaptureStderr();
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'refused', 1);"), SQLITE_BUSY);
    EXPECT_NE(GetCapturedStderr().find("sqlite3_exec() failed: 5, database is locked"), std::string::npos);
    EXPECT_FALSE(db->commit_held());
    EXPECT_FALSE(db->in_transaction());

    db->log_failures(false);
    CaptureStderr();
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'refused', 1);"), SQLITE_BUSY);
    EXPECT_EQ(GetCapturedStderr(), "");
    std::string message;
    EXPECT_EQ(db->last_failure(message), SQLITE_BUSY);
    EXPECT_EQ(message, "database is locked");
    ASSERT_EQ(reader.let_go(), SQLITE_OK);
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'taken', 1);"), 0);
    EXPECT_EQ(db->last_failure(message), 0);
    EXPECT_EQ(message, "");
    db->log_failures(true);
    EXPECT_TRUE(db->is_writable());
}

// Another program's connection that takes a write lock, as a maintenance tool writing would.
class write_lock_holder {
public:
    explicit write_lock_holder(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }
    ~write_lock_holder() { sqlite3_close(m_db); }
    write_lock_holder(const write_lock_holder&) = delete;
    write_lock_holder& operator=(const write_lock_holder&) = delete;

    int run(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK)
            return {"error"};
        while (sqlite3_step(rows) == SQLITE_ROW)
            values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
        sqlite3_finalize(rows);
        return values;
    }

private:
    sqlite3* m_db = nullptr;
};

// While another connection holds a write lock no write of this one can begin: a stored object's
// rewrite is kept in memory (the latest one of its row), read in the row's place and heard by its
// observers, and written once the lock ends; a new row, which needs the lock for its oid, fails as
// before. Under the exclusive lock a read fails too, and says it was refused, not that nothing is there.
TEST_F(PersistedObject, RewritesThatAWriterKeepsOutWaitInMemoryAndAreReadInTheRowsPlace) {
    int kept = 0;
    db->keep_busy_writes([&kept] { ++kept; });
    const auto made = rivlet::make_ref<note>();
    made->set_name("first");
    ASSERT_TRUE(made->save(false));
    std::vector<report> reports;
    const auto registration = watch("note", reports);
    reports.clear();

    write_lock_holder writer(path);
    ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
    for (const char* name : {"second", "third"}) {
        made->set_name(name);
        EXPECT_TRUE(made->save(false)) << name;
        EXPECT_FALSE(made->dirty);
    }
    EXPECT_TRUE(db->commit_held());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_GE(kept, 1);
    EXPECT_EQ(reports.size(), 2u);
    const smart_ref<statement> row = db->kept_row("note", made->oid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->column_int64(0), made->oid);
    EXPECT_EQ(row->column_text(1), "third");
    EXPECT_EQ(row->column_text(2), made->as_json()->to_string());
    EXPECT_FALSE(row->step());
    EXPECT_FALSE(db->kept_row("note", made->oid + 1));
    EXPECT_FALSE(db->kept_row("item", made->oid));
    EXPECT_EQ(column("SELECT name FROM note;"), std::vector<std::string>{"first"});
    EXPECT_FALSE(db->refused_busy());

    const auto fresh = rivlet::make_ref<note>();
    fresh->set_name("new");
    CaptureStderr();
    EXPECT_FALSE(fresh->save(false));
    GetCapturedStderr();
    EXPECT_EQ(fresh->oid, 0);
    EXPECT_EQ(db->retry_commit(), SQLITE_BUSY);
    EXPECT_TRUE(db->commit_held());

    ASSERT_EQ(writer.run("COMMIT; BEGIN EXCLUSIVE;"), SQLITE_OK);
    CaptureStderr();
    EXPECT_TRUE(column("SELECT name FROM note;").empty());
    GetCapturedStderr();
    EXPECT_TRUE(db->refused_busy());
    EXPECT_TRUE(db->kept_row("note", made->oid));

    ASSERT_EQ(writer.run("COMMIT;"), SQLITE_OK);
    EXPECT_EQ(db->retry_commit(), SQLITE_OK);
    EXPECT_FALSE(db->commit_held());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_FALSE(db->kept_row("note", made->oid));
    EXPECT_EQ(writer.column("SELECT name FROM note;"), std::vector<std::string>{"third"});
    EXPECT_EQ(writer.column("SELECT json FROM note;"),
              std::vector<std::string>{made->as_json()->to_string()});
    EXPECT_EQ(column("SELECT name FROM note;"), std::vector<std::string>{"third"});
    EXPECT_FALSE(db->refused_busy());

    // A kept row that this connection writes or deletes once the lock is gone is not written again.
    const struct {
        const char* kept;
        const char* after;
    } later[] = {
        {"kept, then replaced", "REPLACE INTO note VALUES(?, 'replaced', '{}');"},
        {"kept, then deleted", "DELETE FROM note WHERE oid = ?;"},
    };
    for (const auto& c : later) {
        SCOPED_TRACE(c.kept);
        ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
        made->set_name(c.kept);
        EXPECT_TRUE(made->save(false));
        ASSERT_TRUE(db->kept_row("note", made->oid));
        ASSERT_EQ(writer.run("COMMIT;"), SQLITE_OK);
        EXPECT_EQ(db->exec(c.after, rivlet::database::parameters{rivlet::database::parameter(made->oid)}), 0);
        EXPECT_FALSE(db->kept_row("note", made->oid));
        EXPECT_EQ(db->retry_commit(), SQLITE_OK);
        EXPECT_FALSE(db->commit_held());
    }
    EXPECT_TRUE(column("SELECT name FROM note;").empty());
}

// SQLite may end a held transaction itself (a full disk, an I/O error, no memory; here a conflict
// that rolls the whole transaction back): the loss is told in one line naming the rows it held, the
// next try does not take it for stored, and the process knows that it lost changes.
TEST_F(Database, AHeldTransactionThatSQLiteEndsIsToldLostNotStored) {
    db->keep_busy_writes([] {});
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(1, 'stored', 1);"), 0);
    lock_holder reader(path);
    ASSERT_TRUE(reader.hold());
    ASSERT_EQ(db->exec("INSERT INTO item VALUES(2, 'held', 2);"), 0);
    ASSERT_EQ(db->exec("UPDATE item SET size = 5 WHERE oid = 1;"), 0);
    ASSERT_TRUE(db->commit_held());

    CaptureStderr();
    EXPECT_NE(db->exec("INSERT OR ROLLBACK INTO item VALUES(1, 'again', 3);"), 0);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(tavrel_test::count_of(log, "the changes held while the database was busy are lost"), 1u) << log;
    EXPECT_NE(log.find("they held item 1, item 2"), std::string::npos) << log;
    EXPECT_FALSE(db->commit_held());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_TRUE(rivlet::database::changes_lost());
    CaptureStderr();
    EXPECT_NE(db->retry_commit(), SQLITE_OK);
    EXPECT_EQ(db->retry_commit(), SQLITE_OK);
    EXPECT_EQ(GetCapturedStderr(), "");

    ASSERT_EQ(reader.let_go(), SQLITE_OK);
    EXPECT_EQ(reader.column("SELECT name || size FROM item;"), std::vector<std::string>{"stored1"});
}

// A held transaction that SQLite ends itself names only the changes that went with it: a row kept in
// memory meanwhile (one its own, or one being stored by the ended transaction) is not lost, is stored
// once the reader lets go, and a transaction that held nothing else is no loss at all.
TEST_F(PersistedObject, AHeldTransactionThatSQLiteEndsNamesOnlyWhatIsNotKept) {
    const struct {
        const char* name;
        bool held_its_own_row; // besides the kept one, which it was storing when it was ended
        const char* lost_line;
    } cases[] = {
        {"a held row of its own and a kept row", true, "they held item 2\n"},
        {"only the kept row it was storing", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(db->exec("DELETE FROM item; DELETE FROM note; INSERT INTO item VALUES(1, 'stored', 1);"),
                  0);
        db->keep_busy_writes([] {});
        const auto made = rivlet::make_ref<note>();
        made->set_name("first");
        ASSERT_TRUE(made->save(false));

        write_lock_holder writer(path);
        ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
        made->set_name("kept");
        ASSERT_TRUE(made->save(false));
        ASSERT_TRUE(db->kept_row("note", made->oid));
        ASSERT_EQ(writer.run("COMMIT;"), SQLITE_OK);

        lock_holder reader(path);
        ASSERT_TRUE(reader.hold());
        if (c.held_its_own_row) {
            ASSERT_EQ(db->exec("INSERT INTO item VALUES(2, 'held', 2);"), 0);
        } else {
            ASSERT_EQ(db->retry_commit(), SQLITE_BUSY); // the kept row goes into a transaction held back
        }
        ASSERT_TRUE(db->in_transaction());

        CaptureStderr();
        EXPECT_NE(db->exec("INSERT OR ROLLBACK INTO item VALUES(1, 'again', 3);"), 0);
        std::string log = GetCapturedStderr();
        EXPECT_FALSE(db->in_transaction());
        EXPECT_TRUE(db->commit_held());
        EXPECT_TRUE(db->row_waits("note", made->oid));
        const smart_ref<statement> kept = db->kept_row("note", made->oid);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->column_text(1), "kept");
        EXPECT_EQ(tavrel_test::count_of(log, "are lost"), c.lost_line ? 1u : 0u) << log;
        if (c.lost_line) {
            EXPECT_NE(log.find(c.lost_line), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("note"), std::string::npos) << log;

        ASSERT_EQ(reader.let_go(), SQLITE_OK);
        CaptureStderr();
        // The try after a loss says so, once; it stores the kept row all the same.
        EXPECT_EQ(db->retry_commit(), c.lost_line ? SQLITE_ABORT : SQLITE_OK);
        log = GetCapturedStderr();
        EXPECT_EQ(log, "");
        EXPECT_FALSE(db->commit_held());
        EXPECT_FALSE(db->row_waits("note", made->oid));
        EXPECT_EQ(reader.column("SELECT name FROM note;"), std::vector<std::string>{"kept"});
        EXPECT_EQ(reader.column("SELECT name || size FROM item;"), std::vector<std::string>{"stored1"});
    }
}

// The database on a small file system that a test fills and frees.
class FullDisk : public PersistedObject {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a small file system of the test's own needs root";
        PersistedObject::SetUp();
        ASSERT_TRUE(small.emplace(folder / "disk", "512k", 64).mounted()) << errno;
        disk = small->path();
        path = disk + "/data";
        ASSERT_TRUE(manager::create(wide(path)));
        db = manager::instance();
        ASSERT_EQ(db->exec("CREATE TABLE note(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT);"),
                  0);
        db->keep_busy_writes([this] { ++kept; });
        made = rivlet::make_ref<note>();
        made->set_name("first");
        ASSERT_TRUE(made->save(false));
    }
    void TearDown() override {
        rivlet::database::manager::create(u":memory:");
        db = nullptr;
        PersistedObject::TearDown();
    }

    std::optional<tavrel_test::small_mount> small;
    std::string disk;
    // A stored note, and how often the database has called its keeper.
    smart_ref<note> made;
    int kept = 0;
};

// A stored row's rewrite that the full disk has no room for (no free block, or no inode for the
// journal) is kept in memory: the object is saved and clean, readers and observers take the rewrite,
// the file keeps the row as it was, and the connection says it is short of room. Tries while the disk
// is full keep it; once there is room the next try stores it. A new row, which needs the disk for its
// oid, fails, and says why.
TEST_F(FullDisk, ARewriteWithoutRoomIsKeptAndStoredOnceThereIsRoom) {
    const struct {
        const char* name;
        std::vector<std::string> (*fill)(const std::string& folder);
        int code;
        const char* message;
    } cases[] = {
        {"no free block",
         [](const std::string& folder) {
             const std::string filler = tavrel_test::fill_file_system(folder);
             return filler.empty() ? std::vector<std::string>() : std::vector<std::string>{filler};
         },
         SQLITE_FULL, "database or disk is full"},
        {"no free inode", [](const std::string& folder) { return tavrel_test::fill_inodes(folder); },
         SQLITE_CANTOPEN, "unable to open database file"},
    };
    std::vector<report> reports;
    const auto registration = watch("note", reports);
    lock_holder reader(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        kept = 0;
        const std::string before = made->name;
        const std::vector<std::string> fillers = c.fill(disk);
        ASSERT_FALSE(fillers.empty());
        CaptureStderr();
        made->set_name(before + " and after");
        EXPECT_TRUE(made->save(false));
        EXPECT_FALSE(made->dirty);
        EXPECT_TRUE(db->commit_held());
        EXPECT_TRUE(db->short_of_room());
        EXPECT_TRUE(db->row_waits("note", made->oid));
        EXPECT_FALSE(db->in_transaction());
        EXPECT_GE(kept, 1);
        EXPECT_EQ(reports.size(), 1u);
        const smart_ref<statement> row = db->kept_row("note", made->oid);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->column_text(1), made->name);
        EXPECT_EQ(reader.column("SELECT name FROM note;"), std::vector<std::string>{before});

        const auto fresh = rivlet::make_ref<note>();
        fresh->set_name("new");
        db->log_failures(false);
        EXPECT_FALSE(fresh->save(false));
        db->log_failures(true);
        EXPECT_EQ(fresh->oid, 0);
        std::string message;
        EXPECT_EQ(db->last_failure(message) & 0xFF, c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(db->short_of_room());

        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(db->retry_commit() & 0xFF, c.code);
        EXPECT_TRUE(db->commit_held());
        EXPECT_TRUE(db->kept_row("note", made->oid));
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
        EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;

        for (const std::string& filler : fillers)
            ASSERT_TRUE(std::filesystem::remove(filler));
        EXPECT_EQ(db->retry_commit(), SQLITE_OK);
        EXPECT_FALSE(db->commit_held());
        EXPECT_FALSE(db->short_of_room());
        EXPECT_FALSE(db->row_waits("note", made->oid));
        EXPECT_FALSE(db->kept_row("note", made->oid));
        EXPECT_EQ(reader.column("SELECT json FROM note;"),
                  std::vector<std::string>{made->as_json()->to_string()});
        EXPECT_TRUE(fresh->save(false));
        ASSERT_EQ(db->exec("DELETE FROM note WHERE oid = ?;", parameters{fresh->oid}), 0);
    }
}

// A try that writes the kept rows into the journal but whose commit finds no room for the file's growth
// is undone whole by SQLite: the rows are kept again, nothing is told lost, and they are stored once
// there is room.
TEST_F(FullDisk, AKeptRowWhoseCommitFindsNoRoomIsKeptAgain) {
    const std::string filler = tavrel_test::fill_file_system(disk);
    ASSERT_FALSE(filler.empty());
    // Many new pages for the file, only the row's own page for the journal.
    const std::string large(96 * 1024, 'x');
    made->set_name(large);
    ASSERT_TRUE(made->save(false));
    ASSERT_TRUE(db->kept_row("note", made->oid));

    // Room for the journal, not for the file's growth.
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 32 * 1024);
    CaptureStderr();
    EXPECT_EQ(db->retry_commit() & 0xFF, SQLITE_FULL);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
    EXPECT_FALSE(db->in_transaction());
    EXPECT_TRUE(db->commit_held());
    const smart_ref<statement> row = db->kept_row("note", made->oid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->column_text(1), large);

    ASSERT_TRUE(std::filesystem::remove(filler));
    EXPECT_EQ(db->retry_commit(), SQLITE_OK);
    EXPECT_FALSE(db->commit_held());
    lock_holder reader(path);
    EXPECT_EQ(reader.column("SELECT length(name) FROM note;"),
              std::vector<std::string>{std::to_string(large.size())});
}

// A row damaged on the disk is read again and again; it is told once per database.
TEST_F(Database, ANoticeIsFirstOncePerDatabase) {
    EXPECT_TRUE(db->first_notice("damaged item 1"));
    EXPECT_FALSE(db->first_notice("damaged item 1"));
    EXPECT_TRUE(db->first_notice("damaged item 2"));
    ASSERT_TRUE(manager::create(wide(path)));
    db = manager::instance();
    EXPECT_TRUE(db->first_notice("damaged item 1"));
}

} // namespace
