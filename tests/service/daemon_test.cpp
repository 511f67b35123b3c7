// Tests of the daemon's start-up in this process: storage below a test's own application-data folder,
// the keyed database, schema creation and upgrades with the older product's import, the clean-up of
// services and jobs of an earlier run, job-file names, set-up, clean-up and the stop event.
#include "daemon_win32.h"

#include "airprint.h"
#include "cloudprint.h"
#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/registry.h"
#include "winapi/text.h"
#include "winapi/token.h"

#include "service/support/daemon_runs.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using tavrel_test::the_daemon;

using tavrel_test::read_file;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// read gives 0, which fails every mode expectation. The mask keeps the permission, setuid, setgid
// and sticky bits and drops the file-type bits, so a directory with st_mode 040711 gives 0711.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// symlink_status with an error_code does not throw. A dangling link still counts as existing, and
// a path that cannot be examined gives false.
bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Wraps the text in single quotes for a POSIX shell. Each embedded quote becomes '\'' (close,
// escaped quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// Creates the parameters key under the local machine root, or opens it if it exists, and writes
// the phrase as REG_SZ. A failed ASSERT here returns only from this helper, but gtest still
// records the fatal failure for the test.
void set_database_key(const std::string& phrase) {
    winapi::registry_key key;
    ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine,
                                     tavrel::daemon_win32::parameters_key, key),
              winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::reg_set_string(key, tavrel::daemon_win32::database_key_value, winapi::REG_SZ, phrase),
              winapi::ERROR_SUCCESS);
}

// Members are built in declaration order, so the temporary folder exists before program_data_scope
// points the application-data folder at it. They are destroyed in reverse order, so the scope is
// gone before the folder is removed.
class Daemon : public ::testing::Test {
protected:
    // backup_mode and restore_mode are process-wide. Clearing them here keeps a test that sets
    // them and then fails an assertion from affecting the next test.
    void TearDown() override {
        backup_mode = false;
        restore_mode = false;
    }

    // Every storage path is derived from the test's own folder, because the scope below makes that
    // folder the application-data root the daemon builds under.
    std::string service_folder() const { return folder / "Marnwick/Tavrel"; }
    std::string database_path() const { return service_folder() + "/data"; }
    std::string spool_path() const { return service_folder() + "/Spooler"; }

    // A start of the daemon as the console run makes it; the log goes to the result's text.
    bool start(bool normalize = true, bool abort_jobs = true, std::string* log = nullptr) {
        // Capture starts before initialize so its log lines are collected. The captured text is
        // taken even when log is null, so capture always ends before the next start begins one.
        CaptureStderr();
        // Passing false for both flags stands for the set-up and set-proxy runs. A serving run
        // passes true for both.
        const bool started = daemon_impl::initialize(normalize, abort_jobs);
        const std::string text = GetCapturedStderr();
        if (log != nullptr)
            *log = text;
        return started;
    }

    // Returns the process-wide manager, whichever database was opened last. build_legacy reads it
    // right after create to reach the file it has just made.
    smart_ref<rivlet::database::manager> db() const { return rivlet::database::manager::instance(); }

    // Joins the first `columns` columns of each row with '|'. For example, "SELECT oid, name" with
    // columns = 2 gives "7|Hall". The count must not exceed the columns the query selects.
    std::vector<std::string> rows(const std::string& sql, int columns = 1) {
        std::vector<std::string> result;
        const smart_ref<rivlet::database::statement> row = db()->select(sql);
        while (row->step()) {
            std::string line;
            for (int column = 0; column < columns; ++column)
                line += (column ? "|" : "") + row->column_text(column);
            result.push_back(line);
        }
        return result;
    }

    // An older product's database keyed like the service's, with its four tables and the given rows.
    void build_legacy(const std::string& path, const std::vector<std::string>& inserts) {
        // Makes the older product's folder first. The import tests later expect this same folder
        // to be removed.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(path)));
        const smart_ref<rivlet::database::manager> older = db();
        // The key statement runs before any table is made, so every table is written under that
        // key.
        ASSERT_EQ(older->exec(tavrel::daemon_win32::key_statement()), 0);
        // These are the older product's four tables. The tests below show printer rows imported as
        // service rows and domain rows as namespace rows.
        for (const char* table :
             {"domain(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT)",
              "printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, klass TEXT, uuid TEXT, name TEXT, "
              "json TEXT)",
              "configuration(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT)",
              "client(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, json TEXT)"})
            ASSERT_EQ(older->exec(std::string("CREATE TABLE ") + table + ";"), 0);
        // The first insert that fails stops the helper through ASSERT_EQ.
        for (const std::string& insert : inserts)
            ASSERT_EQ(older->exec(insert), 0);
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
};

// Compares pointers at the first three positions. Further components may follow, but none may come
// before these.
TEST_F(Daemon, ComponentsStartInTheOrderAirPrintCloudPrintDaemon) {
    const auto& components = rivlet::component::registry();
    ASSERT_GE(components.size(), 3u);
    EXPECT_EQ(components[0].get(), airprint::manager::instance().get());
    EXPECT_EQ(components[1].get(), cloudprint::manager::instance().get());
    EXPECT_EQ(components[2].get(), daemon_impl::instance().get());
}

TEST_F(Daemon, FirstStartBuildsPrivateFoldersAnEncryptedDatabaseAndTheSchema) {
    std::string log;
    ASSERT_TRUE(start(true, true, &log)) << log;

    // Nothing the service made is writable by others; the database and dumps are its own.
    EXPECT_EQ(mode_of(folder / "Marnwick"), 0755u);
    EXPECT_EQ(mode_of(service_folder()), 0711u);
    EXPECT_EQ(mode_of(service_folder() + "/CrashDumps"), 0700u);
    EXPECT_EQ(mode_of(spool_path()), 0711u);
    EXPECT_EQ(mode_of(database_path()), 0600u);
    EXPECT_EQ(the_daemon().spool_folder(), spool_path());

    // Windows Error Reporting's LocalDumps key of each program must name the service's crash-dump
    // folder as its DumpFolder.
    for (const char* program : {"TavrelService.exe", "Tavrel.exe"}) {
        winapi::registry_key key;
        std::string dump_folder;
        ASSERT_EQ(winapi::reg_open_key(winapi::registry_root::local_machine,
                                       std::string("SOFTWARE\\Microsoft\\Windows\\Windows Error "
                                                   "Reporting\\LocalDumps\\") +
                                           program,
                                       key),
                  winapi::ERROR_SUCCESS);
        ASSERT_EQ(winapi::reg_query_string(key, "DumpFolder", dump_folder), winapi::ERROR_SUCCESS);
        EXPECT_EQ(dump_folder, service_folder() + "/CrashDumps") << program;
    }

    // Every page is encrypted: no SQLite header, and the shell cannot read it.
    const std::string bytes = read_file(database_path());
    // Without this size check, an empty or short file would pass the inequality below trivially.
    ASSERT_GE(bytes.size(), 16u);
    // The explicit length 16 keeps the literal's trailing NUL in the comparison.
    EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    // Quoting lets a folder path with spaces or quotes reach the shell as one argument. Output is
    // discarded, so only the exit status is checked.
    EXPECT_NE(std::system(("sqlite3 -batch " + quoted(database_path()) +
                           " 'SELECT count(*) FROM sqlite_master;' >/dev/null 2>&1")
                              .c_str()),
              0);

    EXPECT_EQ(*db()->user_version(), daemon_impl::schema_version);
    // sqlite_sequence is SQLite's own table for AUTOINCREMENT keys, so it is left out of the
    // schema list.
    EXPECT_EQ(
        rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY "
             "name;"),
        (std::vector<std::string>{"configuration", "job", "namespace", "service", "share"}));
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    // The settings row's uuid is the machine id.
    EXPECT_EQ(settings->uuid(), rivlet::platform::machine_id());
    ASSERT_EQ(tavrel::count<tavrel::nomspace>(), 1);
    const smart_ref<tavrel::nomspace> local = tavrel::nomspace::all().get();
    EXPECT_EQ(local->uri_text(), "air://local.");
    EXPECT_TRUE(local->enabled);
    // A fresh database logs only the step from 1 to 2. The step from 0 to 1 appears only when an
    // older database is imported, as in the import test below.
    EXPECT_NE(log.find("upgrading database from version 1 to 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("upgrading database from version 0 to 1"), std::string::npos) << log;
}

TEST_F(Daemon, ASecondStartUpgradesNothingAndKeepsEveryRow) {
    ASSERT_TRUE(start());
    const smart_ref<tavrel::printer> hall = make_ref<tavrel::printer>();
    hall->name = "Hall";
    hall->display_name = "Hall";
    ASSERT_TRUE(hall->save(true));
    const smart_ref<tavrel::printer::job> done = make_ref<tavrel::printer::job>();
    done->set_printer_id(hall->oid);
    // Completed is a final state, so the second start's job abort leaves this row and its json
    // compares equal.
    done->set_state(tavrel::completed);
    ASSERT_TRUE(done->save(true));
    // Even an empty namespace table gets no default namespace on a database already at version 2.
    db()->exec("DELETE FROM namespace;");
    // Raw oid|json snapshots let the restart be checked byte for byte, not just by object.
    const std::vector<std::string> services = rows("SELECT oid, json FROM service;", 2);
    const std::vector<std::string> jobs = rows("SELECT oid, json FROM job;", 2);
    const std::vector<std::string> settings = rows("SELECT oid, json FROM configuration;", 2);

    std::string log;
    ASSERT_TRUE(start(true, true, &log)) << log;
    EXPECT_EQ(log.find("upgrading"), std::string::npos) << log;
    EXPECT_EQ(*db()->user_version(), daemon_impl::schema_version);
    EXPECT_EQ(rows("SELECT oid, json FROM service;", 2), services);
    EXPECT_EQ(rows("SELECT oid, json FROM job;", 2), jobs);
    EXPECT_EQ(rows("SELECT oid, json FROM configuration;", 2), settings);
    // The default namespace is added only during an upgrade, so a database already at the current
    // version keeps its empty table.
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 0);
}

TEST_F(Daemon, TheDatabaseKeyIsASettingAndAWrongKeyNeverMakesANewDatabase) {
    // A configured pass phrase, quote included, keys a new database; the built-in one cannot read it.
    set_database_key("it's the site's own phrase");
    ASSERT_TRUE(start());
    // A saved row gives the final start something to find, which shows the keyed file survived
    // every failed start.
    ASSERT_TRUE(make_ref<tavrel::printer>()->save(true));
    const std::string keyed = read_file(database_path());

    winapi::registry_key key;
    ASSERT_EQ(
        winapi::reg_open_key(winapi::registry_root::local_machine, tavrel::daemon_win32::parameters_key, key),
        winapi::ERROR_SUCCESS);
    // With the value deleted, the next start uses the built-in phrase.
    ASSERT_EQ(winapi::reg_delete_value(key, tavrel::daemon_win32::database_key_value), winapi::ERROR_SUCCESS);
    // The empty phrase stands for starting with no value set. Neither wrong key may replace the
    // keyed file, so its bytes must stay identical.
    for (const char* phrase : {"", "another phrase"}) {
        if (*phrase != '\0')
            set_database_key(phrase);
        std::string log;
        EXPECT_FALSE(start(true, true, &log)) << phrase;
        EXPECT_NE(log.find("unable to initialize database"), std::string::npos) << log;
        // The configured phrase itself contains "phrase", so this checks that key text never
        // reaches the log.
        EXPECT_EQ(log.find("phrase"), std::string::npos) << log;
        EXPECT_EQ(read_file(database_path()), keyed) << phrase;
    }

    set_database_key("it's the site's own phrase");
    ASSERT_TRUE(start());
    // The right key again opens the same database, which still holds the printer saved before.
    EXPECT_EQ(tavrel::count<tavrel::service>(), 1);
}

TEST_F(Daemon, TheOlderDatabaseIsMovedImportedAndItsFolderRemoved) {
    // The older product's database lives under its own folder in the application-data root.
    const std::string legacy = folder / "Trellane/data";
    build_legacy(
        legacy,
        {R"(INSERT INTO printer VALUES(7, 'x', 'u7', 'Hall', '{"oid":7,"uuid":"u7","name":"Hall","type":1}');)"});

    std::string log;
    ASSERT_TRUE(start(true, true, &log)) << log;
    EXPECT_NE(log.find("upgrading database from version 0 to 1"), std::string::npos) << log;
    EXPECT_FALSE(exists(folder / "Trellane"));
    // The older file is kept beside the new database as data.v0, owner-only like the database.
    EXPECT_TRUE(exists(service_folder() + "/data.v0"));
    EXPECT_EQ(mode_of(service_folder() + "/data.v0"), 0600u);
    // Printer row 7 keeps its oid and name as service row 7.
    EXPECT_EQ(rows("SELECT oid, name FROM service;", 2), (std::vector<std::string>{"7|Hall"}));
    // The import brought no namespace: the default one is made.
    EXPECT_EQ(rows("SELECT json FROM namespace;").size(), 1u);
    EXPECT_EQ(tavrel::nomspace::all().get()->uri_text(), "air://local.");
    EXPECT_EQ(*db()->user_version(), daemon_impl::schema_version);
}

TEST_F(Daemon, AnImportedNamespaceTakesThePlaceOfTheDefaultOne) {
    build_legacy(
        folder / "Trellane/data",
        {R"(INSERT INTO domain VALUES(4, 'wide', '{"oid":4,"uri":"air:\/\/wide.example.","enabled":true}');)"});
    ASSERT_TRUE(start());
    // Only oid 4 is present, so the imported domain replaced the default namespace and no second
    // row was made.
    EXPECT_EQ(rows("SELECT oid FROM namespace;"), (std::vector<std::string>{"4"}));
}

TEST_F(Daemon, AnOlderFileThatCannotBeAttachedImportsNothing) {
    std::filesystem::create_directories(folder / "Trellane");
    // 4096 bytes of 'x' are not a database. The start must still succeed, remove the folder, make
    // the default namespace and reach the current schema.
    std::ofstream(folder / "Trellane/data") << std::string(4096, 'x');
    std::string log;
    ASSERT_TRUE(start(true, true, &log)) << log;
    EXPECT_FALSE(exists(folder / "Trellane"));
    EXPECT_EQ(tavrel::count<tavrel::service>(), 0);
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 1);
    EXPECT_EQ(*db()->user_version(), daemon_impl::schema_version);
}

TEST_F(Daemon, AnOlderFileThatCannotBeMovedStaysInItsFolderAndIsStillImported) {
    const std::string legacy = folder / "Trellane/data";
    build_legacy(
        legacy,
        {R"(INSERT INTO printer VALUES(7, 'x', 'u7', 'Hall', '{"oid":7,"uuid":"u7","name":"Hall","type":1}');)"});
    const std::string bytes = read_file(legacy);
    // A folder where the moved copy would go makes the move fail.
    std::filesystem::create_directories(service_folder() + "/data.v0/in-the-way");

    std::string log;
    ASSERT_TRUE(start(true, true, &log)) << log;
    // The failed move is logged, but start-up continues.
    EXPECT_NE(log.find("MoveFileEx() failed"), std::string::npos) << log;
    // The older file is left unchanged where it was, and its rows are still imported below.
    EXPECT_EQ(read_file(legacy), bytes);
    EXPECT_EQ(rows("SELECT oid, name FROM service;", 2), (std::vector<std::string>{"7|Hall"}));
}

TEST_F(Daemon, OnlyARunThatServesEmptiesTheSpoolFolder) {
    ASSERT_TRUE(start());
    // The name is shaped like the daemon's temporary files in the spool.
    const std::string left = spool_path() + "/X1A2B.tmp";
    // A sub-folder in the spool survives emptying, while plain files are removed.
    const std::string inner = spool_path() + "/kept";
    std::ofstream(left) << "document";
    std::filesystem::create_directories(inner);

    // A set-up run leaves the spool as it is.
    ASSERT_TRUE(start(false, false)); // set-up and set-proxy runs
    EXPECT_TRUE(exists(left));
    // Even a full serving start keeps the spool in backup mode. The flag is cleared before the
    // last start, and TearDown clears it again.
    backup_mode = true;
    ASSERT_TRUE(start());
    EXPECT_TRUE(exists(left));
    backup_mode = false;

    ASSERT_TRUE(start());
    EXPECT_FALSE(exists(left));
    EXPECT_TRUE(exists(inner));
}

TEST_F(Daemon, StartAbortsEveryUnfinishedJobAndLeavesFinalOnes) {
    ASSERT_TRUE(start());
    std::vector<smart_ref<tavrel::printer::job>> jobs;
    // Saves one job in each state from pending to completed. The expectation below shows these are
    // the seven states 0 to 6.
    for (std::int32_t state = tavrel::pending; state <= tavrel::completed; ++state) {
        jobs.push_back(make_ref<tavrel::printer::job>());
        jobs.back()->set_state(state);
        ASSERT_TRUE(jobs.back()->save(true));
    }
    // Reloads each job by oid, so the stored state is compared and not the in-memory object.
    const auto states = [&] {
        std::vector<std::int32_t> result;
        for (const smart_ref<tavrel::printer::job>& job : jobs)
            result.push_back(tavrel::printer::job::find(job->oid)->state());
        return result;
    };

    ASSERT_TRUE(start(false, false));
    // Set-up runs leave every state untouched.
    EXPECT_EQ(states(), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(start());
    // A serving start moves states 0 to 3 to 5 and keeps 4, 5 and 6, which this expectation treats
    // as final.
    EXPECT_EQ(states(), (std::vector<std::int32_t>{5, 5, 5, 5, 4, 5, 6}));
}

TEST(DisplayName, IsCutAtTheHostTrimmedAndBoundedOnACharacterBoundary) {
    // Sixty-two bytes is one short of the 63-byte bound, so a multi-byte character that starts at
    // byte 63 crosses it.
    const std::string sixty_two(62, 'a');
    // Text from '@' on is cut and trailing blanks are trimmed, but a name made only of blanks
    // stays as it is. Backslashes become slashes, and the result is at most 63 bytes. For example,
    // 62 'a' plus a two-byte é is 64 bytes, so é goes whole and 62 bytes remain; 60 'a' plus a
    // three-byte € is exactly 63, so € stays.
    const struct {
        std::string stored;
        std::string shown;
    } cases[] = {
        {"Laser Jet @host.example", "Laser Jet"},
        {"Laser Jet\t \t", "Laser Jet"},
        {"@host.example", ""},
        {" \t ", " \t "},
        {"  @host", "  "},
        {"Office\\Laser", "Office/Laser"},
        {std::string(70, 'x'), std::string(63, 'x')},
        {std::string(63, 'x'), std::string(63, 'x')},
        // A two-byte character across the cut goes whole.
        {sixty_two + "\xC3\xA9" + "z", sixty_two},
        {std::string(61, 'a') + "\xC3\xA9" + "z", std::string(61, 'a') + "\xC3\xA9"},
        {std::string(60, 'a') + "\xE2\x82\xAC" + "z", std::string(60, 'a') + "\xE2\x82\xAC"},
        {sixty_two + "\xE2\x82\xAC", sixty_two},
        {"Plain", "Plain"},
    };
    for (const auto& c : cases) {
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->display_name = c.stored;
        // dirty is cleared first, so afterwards it shows only whether normalising changed the
        // name.
        row->dirty = false;
        daemon_impl::normalize_display_name(*row);
        EXPECT_EQ(row->display_name, c.shown) << c.stored;
        EXPECT_EQ(row->dirty, c.shown != c.stored) << c.stored;
    }
}

TEST_F(Daemon, DisplayNamesAreNormalisedAndSavedOnlyWhenAsked) {
    ASSERT_TRUE(start());
    const smart_ref<tavrel::printer> office = make_ref<tavrel::printer>();
    office->display_name = "Office @desk.example";
    ASSERT_TRUE(office->save(true));

    // A set-up run leaves the stored name alone. Printer rows are read back through service, since
    // they live in the service table.
    ASSERT_TRUE(start(false, false));
    EXPECT_EQ(tavrel::service::find(office->oid)->display_name, "Office @desk.example");
    ASSERT_TRUE(start());
    EXPECT_EQ(tavrel::service::find(office->oid)->display_name, "Office");
}

TEST_F(Daemon, TemporaryNamesAreNewPrivateFilesAndRenamesNeverReplace) {
    ASSERT_TRUE(start());
    // Each call gives a new name, so two calls give two different files.
    const std::string first = the_daemon().temp_file_name();
    const std::string second = the_daemon().temp_file_name();
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        EXPECT_EQ(std::filesystem::path(name).parent_path().string(), spool_path()) << name;
        // rfind with position 0 checks that the file name starts with "X".
        EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("X", 0), 0u) << name;
        EXPECT_EQ(std::filesystem::path(name).extension().string(), ".tmp") << name;
        EXPECT_TRUE(exists(name)) << name;
        // The file already exists, empty and owner-only, so the name is taken as soon as it is
        // given out.
        EXPECT_EQ(std::filesystem::file_size(name), 0u) << name;
        EXPECT_EQ(mode_of(name), 0600u) << name;
    }

    std::ofstream(first) << "first";
    std::ofstream(second) << "second";
    const std::string job_file = spool_path() + "/job-1.pdf";
    // The renamed job file keeps its owner-only mode.
    EXPECT_TRUE(the_daemon().rename(first, job_file));
    EXPECT_EQ(read_file(job_file), "first");
    EXPECT_EQ(mode_of(job_file), 0600u);

    // A name that is taken is its caller's to answer with the next one: no failure is written.
    CaptureStderr();
    // Both files stay unchanged when the target name is taken.
    EXPECT_FALSE(the_daemon().rename(second, job_file));
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("unable to move"), std::string::npos) << log;
    EXPECT_EQ(read_file(job_file), "first");
    EXPECT_EQ(read_file(second), "second");
}

TEST_F(Daemon, SetupRecordsTheApplicationTheRootAndTheUserAndCleanupRemovesTheFolder) {
    ASSERT_TRUE(start());
    CaptureStderr();
    // The info level makes the "tracking user" line appear. The level is restored so later tests
    // keep theirs.
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::info);
    EXPECT_TRUE(the_daemon().setup("/opt/tavrel/Tavrel", "/srv/documents"));
    rivlet::log::set_level(level);
    const std::string log = GetCapturedStderr();

    // The recorded user is the account running this process, read from its own token.
    winapi::token own;
    ASSERT_EQ(winapi::open_process_token(own), winapi::ERROR_SUCCESS);
    EXPECT_NE(log.find("tracking user " + own.domain + "\\" + own.name + " (" + own.sid + ")"),
              std::string::npos)
        << log;
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    EXPECT_EQ(settings->helper_path(), "/opt/tavrel/Tavrel");
    EXPECT_EQ(settings->document_root(), "/srv/documents");
    EXPECT_EQ(settings->attributes.at("sid"), own.sid);

    // With a helper path, the next start sets up the printer notifications.
    std::string started;
    ASSERT_TRUE(start(true, true, &started));
    EXPECT_NE(started.find("setting up print notifications"), std::string::npos) << started;

    // Clean-up removes the service folder but keeps its parent. A second clean-up, with the folder
    // already gone, still succeeds.
    EXPECT_TRUE(the_daemon().cleanup());
    EXPECT_FALSE(exists(service_folder()));
    EXPECT_TRUE(exists(folder / "Marnwick"));
    EXPECT_TRUE(the_daemon().cleanup());
}

TEST_F(Daemon, TheStopEventEndsTheRunLoopAlsoWhenNothingListens) {
    ASSERT_TRUE(start());
    ASSERT_NE(the_daemon().stop_event_handle(), winapi::INVALID_HANDLE);
    // The auto-reset event keeps the signal until the run loop's wait takes it.
    std::thread stopper([] { the_daemon().service_stop(); });
    // The thread is joined before the run loop starts, so the stop is signalled while nothing
    // waits.
    stopper.join();
    // The run returns 0 once its wait takes the pending signal.
    EXPECT_EQ(the_daemon().service_specific_run(), 0);

    // Taken once: a second run needs a second stop.
    bool ran = false;
    // The dispatched block runs inside the loop. Because it does run, the first signal was already
    // taken; the block then sends the stop that ends this second run.
    rivlet::runloop::instance()->dispatch([&ran] {
        ran = true;
        the_daemon().service_stop();
    });
    EXPECT_EQ(the_daemon().service_specific_run(), 0);
    EXPECT_TRUE(ran);
}

} // namespace
