// Tests of TavrelService's command line, each run as the program itself on a fresh application-data
// folder: backup and restore of every row, refused damaged backups, maintenance runs refused while the
// service runs, installation checked by systemd-analyze, a service run stopped by SIGTERM, a database
// that is empty, missing, damaged or holds a row that does not parse, another program's lock on it, and
// backups and restores on a full disk.
#include "daemon_win32.h"
#include "service_entry.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "service/support/other_connection.h"
#include "support/own_mounts.h"
#include "support/program_run.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Failure guard only: a healthy run answers within a second or two.
constexpr int entry_guard_ms = 60000;

using tavrel_test::read_file;

class ServiceEntry : public ::testing::Test {
protected:
    std::vector<std::string> environment() const {
        return {"ProgramData=" + folder.path(), "TAVREL_SERVICE_UNIT_FOLDER=" + units};
    }

    // Runs the program to its end; the exit code, with the log in log when given.
    int run(const std::vector<std::string>& arguments, std::string* log = nullptr) {
        tavrel_test::service_process run(arguments, environment());
        const int exit_code = run.finish();
        if (log != nullptr)
            *log = run.log();
        return exit_code;
    }

    // Every row of every table of the service's database, read in this process.
    std::vector<std::string> rows() { return rows_in(folder / "Marnwick/Tavrel/data"); }
    static std::vector<std::string> rows_in(const std::string& database_file) {
        std::vector<std::string> result;
        if (!rivlet::database::manager::create(winapi::utf8_to_utf16(database_file)))
            return {"unable to open"};
        const rivlet::smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
        if (database->exec(tavrel::daemon_win32::key_statement()) != 0)
            return {"unable to key"};
        std::vector<std::string> tables;
        for (auto row =
                 database->select("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
             row->step();)
            tables.push_back(row->column_text(0));
        for (const std::string& table : tables) {
            int columns = 0;
            for (auto row = database->select("PRAGMA table_info(" + table + ");"); row->step();)
                ++columns;
            for (auto row = database->select("SELECT * FROM " + table + " ORDER BY 1;"); row->step();) {
                std::string line = table;
                for (int column = 0; column < columns; ++column)
                    line += "|" + row->column_text(column);
                result.push_back(line);
            }
        }
        rivlet::database::manager::create(u":memory:");
        return result;
    }

    tavrel_test::temp_folder folder;
    const std::string units = folder / "units";
};

TEST_F(ServiceEntry, ABackupRestoresEveryRowAndADamagedOneLeavesTheDatabaseAlone) {
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    const std::vector<std::string> saved = rows();
    ASSERT_GE(saved.size(), 2u);

    const std::string copy = folder / "backup";
    ASSERT_EQ(run({"--backup", copy}, &log), 0) << log;
    EXPECT_NE(read_file(copy).substr(0, 15), "SQLite format 3");
    // One line says what it wrote.
    const std::string wrote = "wrote an encrypted copy of the database to " + copy + " (" +
                              std::to_string(read_file(copy).size()) + " bytes)\n";
    EXPECT_NE(log.find(wrote), std::string::npos) << log;
    EXPECT_EQ(log.find("wrote an encrypted copy"), log.rfind("wrote an encrypted copy")) << log;

    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/second"}, &log), 0) << log;
    const std::vector<std::string> changed = rows();
    ASSERT_NE(changed, saved);

    std::string damaged = read_file(copy);
    for (std::size_t at = damaged.size() / 2; at < damaged.size() / 2 + 32; ++at)
        damaged[at] = static_cast<char>(~damaged[at]);
    std::ofstream(folder / "damaged", std::ios::binary) << damaged;
    for (const std::string& bad : {folder / "damaged", folder / "missing"}) {
        EXPECT_NE(run({"--restore", bad}, &log), 0) << log;
        EXPECT_EQ(rows(), changed) << bad;
    }
    EXPECT_NE(run({"--backup", folder / "missing/backup"}, &log), 0) << log;
    EXPECT_EQ(log.find("wrote an encrypted copy"), std::string::npos) << log;

    // A file that is no backup at all is told as such, in words, and so is a damaged one.
    std::ofstream(folder / "notes.txt") << "these are notes, not a database\n";
    EXPECT_NE(run({"--restore", folder / "notes.txt"}, &log), 0) << log;
    EXPECT_NE(log.find("the database is not restored: " + folder / "notes.txt" +
                       " is not a backup of this service's database"),
              std::string::npos)
        << log;
    EXPECT_NE(run({"--restore", folder / "damaged"}, &log), 0) << log;
    EXPECT_NE(log.find("the database is not restored: " + folder / "damaged"), std::string::npos) << log;
    for (const char* absent : {"SQL logic error", "restore failed: ", "sqlite3_exec() failed"})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    EXPECT_EQ(rows(), changed);

    ASSERT_EQ(run({"--restore", copy}, &log), 0) << log;
    EXPECT_EQ(rows(), saved);
    // One line says what it did.
    EXPECT_NE(log.find("restored the database from " + copy), std::string::npos) << log;
}

// A backup into a folder on a read-only file system says so in words and exits 1, making nothing.
TEST_F(ServiceEntry, ABackupIntoAReadOnlyFolderSaysSoInWords) {
    if (::geteuid() != 0 || !tavrel_test::own_mount_namespace())
        GTEST_SKIP() << "a read-only file system of the test's own needs root";
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    const std::string shelf = folder / "read-only";
    std::filesystem::create_directories(shelf);
    ASSERT_EQ(::mount("tmpfs", shelf.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << errno;
    EXPECT_EQ(run({"--backup", shelf + "/backup"}, &log), tavrel::failed_exit_code) << log;
    ::umount2(shelf.c_str(), MNT_DETACH);
    EXPECT_NE(log.find("the backup is not made: no file can be written beside " + shelf +
                       "/backup (Read-only file system)"),
              std::string::npos)
        << log;
    for (const char* absent : {"sqlite3_open", "backup failed: "})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
}

// Help shows the usage on the output; an unknown option or one without its values shows it on the
// error with exit code 2. Neither sets anything up: no data, no log registration.
TEST_F(ServiceEntry, HelpAndIncompleteOrUnknownOptionsShowTheUsageAndTouchNothing) {
    const struct {
        std::vector<std::string> line;
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"--cleanup", "--help"}, 0},
        {{"--unknown"}, 2},
        {{"--backup"}, 2},
        {{"--restore"}, 2},
        {{"--setup", "one"}, 2},
        {{"--setup"}, 2},
        {{"--set-proxy"}, 2},
        {{"--cleanup", "stray"}, 2},
        {{"--bogus", "--run-service"}, 2},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& word : c.line)
            shown += "[" + word + "]";
        std::string command = "ProgramData='" + folder.path() + "' TAVREL_SERVICE_UNIT_FOLDER='" + units +
                              "' '" + TAVREL_SERVICE_PROGRAM + "'";
        for (const std::string& word : c.line)
            command += " '" + word + "'";
        const int status =
            std::system((command + " >'" + (folder / "out") + "' 2>'" + (folder / "err") + "'").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << shown;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << shown;
        const std::string usage = read_file(folder / (c.code == 0 ? "out" : "err"));
        EXPECT_EQ(usage.rfind("usage: TavrelService", 0), 0u) << shown << "\n" << usage;
        EXPECT_NE(usage.find("--setup PROGRAM ROOT"), std::string::npos) << shown;
        EXPECT_EQ(read_file(folder / (c.code == 0 ? "err" : "out")), "") << shown;
        EXPECT_FALSE(std::filesystem::exists(folder / "Marnwick")) << shown;
        EXPECT_FALSE(std::filesystem::exists(folder / "Registry")) << shown;
    }
    // A line it knows sets up the log, which is what registers its source below the registry.
    std::string log;
    EXPECT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv"}, &log), 0) << log;
    EXPECT_TRUE(std::filesystem::exists(folder / "Registry"));
}

// Set-up only records: it needs none of the service's ports (here all taken by someone else) and starts
// nothing that serves or discovers.
TEST_F(ServiceEntry, SetUpOnlyRecords) {
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    const int dual = 0;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(9631);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << errno;
    ASSERT_EQ(::listen(holder, 1), 0);
    std::string log;
    for (const std::string root : {"/srv/first", "/srv/second"}) {
        EXPECT_EQ(run({"--setup", "/opt/tavrel/Tavrel", root}, &log), 0) << log;
        EXPECT_EQ(log.find("No CUPS scheduler"), std::string::npos) << log;
    }
    ::close(holder);
    bool recorded = false;
    for (const std::string& row : rows())
        recorded =
            recorded || (row.find("srv") != std::string::npos && row.find("second") != std::string::npos &&
                         row.find("Tavrel") != std::string::npos);
    EXPECT_TRUE(recorded);
}

// A clean-up says what it took away and what it left, and a second one that there was nothing left.
TEST_F(ServiceEntry, CleanUpSaysWhatItRemovedAndWhatItKept) {
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv"}, &log), 0) << log;
    const std::string service_folder = folder / "Marnwick/Tavrel";
    EXPECT_EQ(run({"--cleanup"}, &log), 0) << log;
    EXPECT_NE(log.find("removed " + service_folder + " with what it held: CrashDumps, Spooler, data, lock"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kept: the settings below " + (folder / "Registry")), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(service_folder));
    EXPECT_EQ(run({"--cleanup"}, &log), 0) << log;
    EXPECT_NE(log.find("nothing to remove: " + service_folder + " does not exist"), std::string::npos) << log;
}

TEST_F(ServiceEntry, MaintenanceRunsAreRefusedWhileTheServiceRuns) {
    std::vector<std::string> settings = environment();
    settings.push_back("TAVREL_LOG_LEVEL=3");
    tavrel_test::service_process service({}, settings);
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    const std::string spool_file = folder / "Marnwick/Tavrel/Spooler/job";
    std::ofstream(spool_file) << "queued";

    const std::vector<std::string> lines[] = {
        {"--backup", folder / "backup"},
        {"--restore", folder / "backup"},
        {"--setup", "/opt/tavrel/Tavrel", "/srv"},
        {"--set-proxy", ""},
        {},
    };
    for (const auto& line : lines) {
        std::string log;
        EXPECT_EQ(run(line, &log), tavrel::failed_exit_code) << log;
        EXPECT_NE(log.find("in use by another run"), std::string::npos) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "backup"));
    EXPECT_EQ(read_file(spool_file), "queued");

    EXPECT_EQ(service.finish(SIGTERM), 0) << service.log();
    std::string log;
    EXPECT_EQ(run({"--backup", folder / "backup"}, &log), 0) << log;
}

// systemd-analyze verify prints what it dislikes and may still exit 0, so the output must be empty.
std::string verify_unit(const std::string& path) {
    FILE* pipe = ::popen(("systemd-analyze verify '" + path + "' 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "cannot run systemd-analyze";
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "exit status " + std::to_string(status);
    return output;
}

TEST_F(ServiceEntry, InstallWritesAUnitSystemdAcceptsAndRemoveDeletesIt) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::filesystem::create_directories(units);
    const std::string unit = units + "/Tavrel.service";
    std::string log;
    // Twice: the second installation replaces the first.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(run({"--install-service"}, &log), 0) << log;
        // No service manager runs behind a test folder, so the start fails and is reported.
        EXPECT_NE(log.find("StartService() failed"), std::string::npos) << log;
        EXPECT_NE(log.find("install service failed"), std::string::npos) << log;
        ASSERT_TRUE(std::filesystem::exists(unit));
    }
    const std::string text = read_file(unit);
    const std::string program = std::filesystem::canonical(TAVREL_SERVICE_PROGRAM).string();
    for (const std::string& line :
         {"ExecStart=\"" + program + "\" \"--run-service\"\n",
          std::string("Description=Enables network service sharing with mobile devices without any "
                      "unnecessary manual setup or administration.\n"),
          std::string("After=cups.service\n"), std::string("Restart=on-failure\n"),
          std::string("RestartSec=1000ms\n"), std::string("StartLimitIntervalSec=86400s\n"),
          std::string("StartLimitBurst=4\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(verify_unit(unit), "");

    EXPECT_EQ(run({"--remove-service"}, &log), 0) << log;
    EXPECT_NE(log.find("Removed service"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(run({"--remove-service"}, &log), 0) << log;
    EXPECT_NE(log.find("remove service failed (1060)"), std::string::npos) << log;
}

class notify_socket {
public:
    explicit notify_socket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~notify_socket() { ::close(fd_); }
    bool bound() const { return bound_; }

    // Reads messages until one holds text; every message read goes into heard.
    bool wait_for(const std::string& text) {
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, entry_guard_ms) <= 0)
                return false;
            char message[1024];
            const ssize_t got = ::recv(fd_, message, sizeof message, 0);
            if (got <= 0)
                return false;
            const std::string received(message, static_cast<std::size_t>(got));
            heard += received + "\n--\n";
            if (received.find(text) != std::string::npos)
                return true;
        }
    }

    std::string heard;

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(ServiceEntry, AServiceRunReportsItsStatesAndStopsCleanlyOnSIGTERM) {
    notify_socket manager(folder / "notify");
    ASSERT_TRUE(manager.bound());
    std::vector<std::string> settings = environment();
    settings.push_back("NOTIFY_SOCKET=" + folder / "notify");
    settings.push_back("TAVREL_LOG_LEVEL=3");
    tavrel_test::service_process service({"--run-service", "extra"}, settings);
    ASSERT_TRUE(manager.wait_for("STATUS=Starting")) << manager.heard << service.log();
    ASSERT_TRUE(manager.wait_for("READY=1")) << manager.heard << service.log();
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();

    EXPECT_EQ(service.finish(SIGTERM), 0) << service.log();
    EXPECT_TRUE(manager.wait_for("STOPPING=1")) << manager.heard;
    // The stop may take its own limit for the requests under way: the manager is told so.
    EXPECT_NE(manager.heard.find("EXTEND_TIMEOUT_USEC=" +
                                 std::to_string((daemon_impl::stop_limit_ms + 5000ull) * 1000)),
              std::string::npos)
        << manager.heard;
    EXPECT_TRUE(manager.wait_for("STATUS=Stopped")) << manager.heard;
    EXPECT_EQ(manager.heard.find("error"), std::string::npos) << manager.heard;
    const std::string& log = service.log();
    EXPECT_NE(log.find("SERVICE_CONTROL_STOP|SERVICE_CONTROL_SHUTDOWN"), std::string::npos) << log;
    EXPECT_NE(log.find("Service stopped (0)"), std::string::npos) << log;
}

TEST_F(ServiceEntry, AServiceRunThatCannotStartReportsTheFailure) {
    notify_socket manager(folder / "notify");
    ASSERT_TRUE(manager.bound());
    // A file where the service's folder belongs makes storage fail.
    std::ofstream(folder / "Marnwick") << "";
    std::vector<std::string> settings = environment();
    settings.push_back("NOTIFY_SOCKET=" + folder / "notify");
    tavrel_test::service_process service({"--run-service"}, settings);
    EXPECT_TRUE(manager.wait_for("STATUS=Stopped (error 1066, service error 1359)")) << manager.heard;
    EXPECT_EQ(service.finish(), 0) << service.log();
    EXPECT_NE(service.log().find("the folder " + folder / "Marnwick/Tavrel" +
                                 " cannot be written (Not a directory): the service does not start"),
              std::string::npos)
        << service.log();
}

// ---- the database at start: empty, missing, damaged, and rows that do not parse

class ServiceStorage : public ServiceEntry {
protected:
    std::string database() const { return folder / "Marnwick/Tavrel/data"; }

    // The service's database open in this process, keyed; closed by close_database.
    void open_database() {
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(database())));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
    }
    static void close_database() { rivlet::database::manager::create(u":memory:"); }
    static std::string value_of(const std::string& sql) {
        const auto row = rivlet::database::manager::instance()->select(sql);
        return row->step() ? row->column_text(0) : std::string();
    }

    // A console run at the given level until its port listens, then stopped by SIGTERM; its log, and
    // whether it served.
    std::pair<bool, std::string> serve_once(const std::string& level) {
        std::vector<std::string> settings = environment();
        settings.push_back("TAVREL_LOG_LEVEL=" + level);
        tavrel_test::service_process service({}, settings);
        const bool served = tavrel_test::wait_for_pong();
        const int code = service.stop_with(SIGTERM);
        return {served && code == 0, service.log()};
    }
};

// A database cut to 0 bytes holds nothing: no run takes it for a new one. Each says so and keeps it.
TEST_F(ServiceStorage, AnEmptyDatabaseIsRefusedByEveryRunAndKept) {
    std::filesystem::create_directories(folder / "Marnwick/Tavrel");
    std::ofstream{database()};
    const std::string copy = folder / "backup";
    const std::vector<std::string> lines[] = {
        {},
        {"--backup", copy},
        {"--restore", copy},
        {"--setup", "/opt/tavrel/Tavrel", "/srv"},
    };
    for (const auto& line : lines) {
        tavrel_test::service_process run(line, environment());
        EXPECT_EQ(run.finish(), tavrel::failed_exit_code) << run.log();
        EXPECT_NE(run.log().find("the database " + database() +
                                 " is empty (0 bytes), so it holds nothing to serve: it is kept as it is"),
                  std::string::npos)
            << run.log();
        EXPECT_TRUE(std::filesystem::exists(database()));
        EXPECT_EQ(std::filesystem::file_size(database()), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_FALSE(std::filesystem::exists(folder / "Marnwick/Tavrel/Spooler"));
}

// A missing database where an earlier run left its files starts anew only after an error-level line
// (the level shows only errors); on a first start there is nothing to say.
TEST_F(ServiceStorage, AMissingDatabaseBesideAnEarlierRunIsToldAtErrorLevelAndStartsAnew) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    auto [served, log] = serve_once("1");
    ASSERT_TRUE(served) << log;
    EXPECT_EQ(log.find("is missing"), std::string::npos) << log;

    ASSERT_TRUE(std::filesystem::remove(database()));
    std::tie(served, log) = serve_once("1");
    EXPECT_TRUE(served) << log;
    const std::string service = folder / "Marnwick/Tavrel";
    EXPECT_NE(log.find("the database " + database() + " is missing, though an earlier run left " + service +
                       "/Spooler, " + service + "/CrashDumps, " + service +
                       "/tls-certificate.pem: starting with a new, empty database"),
              std::string::npos)
        << log;
    EXPECT_GT(std::filesystem::file_size(database()), 0u);
    std::tie(served, log) = serve_once("1");
    EXPECT_TRUE(served) << log;
    EXPECT_EQ(log.find("is missing"), std::string::npos) << log;
}

// Bytes flipped in a page of the encrypted file (the page cipher has no authentication) fail the
// quick check at start: no run serves, backs up or restores over it, and the file stays as it was.
// Moved away, a backup restores.
TEST_F(ServiceStorage, ADamagedPageIsRefusedAtStartAndTheFileKept) {
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    open_database();
    for (const char* name : {"first", "second", "third"}) {
        const rivlet::smart_ref<tavrel::printer::job> job = rivlet::make_ref<tavrel::printer::job>();
        job->set_name(name);
        job->set_state(tavrel::completed);
        ASSERT_TRUE(job->save(true));
    }
    const std::size_t page_size = std::stoul(value_of("PRAGMA page_size;"));
    const std::size_t page = std::stoul(value_of("SELECT rootpage FROM sqlite_master WHERE name = 'job';"));
    close_database();
    const std::vector<std::string> saved = rows();
    const std::string copy = folder / "backup";
    ASSERT_EQ(run({"--backup", copy}, &log), 0) << log;

    // 200 bytes from the start of the job table's page: its header and its first cell pointers.
    std::string bytes = read_file(database());
    ASSERT_GE(bytes.size(), page * page_size);
    for (std::size_t at = (page - 1) * page_size; at < (page - 1) * page_size + 200; ++at)
        bytes[at] = static_cast<char>(~bytes[at]);
    std::ofstream(database(), std::ios::binary | std::ios::trunc) << bytes;

    const std::vector<std::string> lines[] = {
        {},
        {"--backup", folder / "second-backup"},
        {"--restore", copy},
    };
    for (const auto& line : lines) {
        tavrel_test::service_process refused(line, environment());
        EXPECT_EQ(refused.finish(), tavrel::failed_exit_code) << refused.log();
        EXPECT_NE(refused.log().find("the database " + database() + " fails its integrity check ("),
                  std::string::npos)
            << refused.log();
        EXPECT_EQ(read_file(database()), bytes);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "second-backup"));

    std::filesystem::rename(database(), folder / "damaged");
    ASSERT_EQ(run({"--restore", copy}, &log), 0) << log;
    EXPECT_EQ(rows(), saved);
}

// A mount of a test's own (in this program's own mount namespace), undone when it goes.
class test_mount {
public:
    // path bound over itself, read-only.
    static bool read_only(const std::string& path, std::unique_ptr<test_mount>& made) {
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        made = std::make_unique<test_mount>(path);
        return ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    // A tmpfs at path.
    static bool tmpfs(const std::string& path, const std::string& options,
                      std::unique_ptr<test_mount>& made) {
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        made = std::make_unique<test_mount>(path);
        return true;
    }
    explicit test_mount(std::string path) : path_(std::move(path)) {}
    ~test_mount() { ::umount2(path_.c_str(), MNT_DETACH); }
    test_mount(const test_mount&) = delete;
    test_mount& operator=(const test_mount&) = delete;

private:
    std::string path_;
};

// The error-level lines of a log (a run at level 1 logs nothing else).
std::size_t lines_of(const std::string& log) {
    return tavrel_test::count_of(log, "\n");
}

// A database or a service folder that cannot be written stops the start in one plain line naming it
// and why, with exit code 1 and no ready line; once it can be written again the service starts.
TEST_F(ServiceStorage, StorageThatCannotBeWrittenIsRefusedInOneLine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "read-only mounts and the service's port need root";
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    const std::string service_folder = folder / "Marnwick/Tavrel";
    const struct {
        std::string mounted;
        std::string said;
    } cases[] = {
        {database(), "the database " + database() +
                         " cannot be written (Read-only file system): the service does not start"},
        {service_folder, "the folder " + service_folder +
                             " cannot be written (Read-only file system): the service does not start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounted);
        const std::string before = read_file(database());
        {
            std::unique_ptr<test_mount> read_only;
            ASSERT_TRUE(test_mount::read_only(c.mounted, read_only)) << errno;
            std::vector<std::string> settings = environment();
            settings.push_back("TAVREL_LOG_LEVEL=1");
            tavrel_test::service_process refused({}, settings);
            EXPECT_EQ(refused.finish(), tavrel::failed_exit_code) << refused.log();
            EXPECT_NE(refused.log().find(c.said), std::string::npos) << refused.log();
            EXPECT_EQ(lines_of(refused.log()), 1u) << refused.log();
        }
        EXPECT_EQ(read_file(database()), before);
        const auto [served, served_log] = serve_once("1");
        EXPECT_TRUE(served) << served_log;
    }
}

// A first start on a full disk makes no database under its name: it says why in one line and exits 1,
// and the next start, with room, makes it and serves.
TEST_F(ServiceStorage, AFirstStartOnAFullDiskLeavesNoDatabaseAndALaterOneServes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small file system and the service's port need root";
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    const std::string maker = folder / "Marnwick";
    std::filesystem::create_directories(maker);
    std::unique_ptr<test_mount> small;
    ASSERT_TRUE(test_mount::tmpfs(maker, "mode=0755,size=4k", small)) << errno;

    std::vector<std::string> settings = environment();
    settings.push_back("TAVREL_LOG_LEVEL=1");
    tavrel_test::service_process full({}, settings);
    EXPECT_EQ(full.finish(), tavrel::failed_exit_code) << full.log();
    EXPECT_NE(full.log().find("unable to make the database " + database() +
                              " (database or disk is full): the service does not start"),
              std::string::npos)
        << full.log();
    EXPECT_EQ(lines_of(full.log()), 1u) << full.log();
    EXPECT_FALSE(std::filesystem::exists(database()));
    // Nothing of the attempt is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(maker + "/Tavrel"))
        EXPECT_EQ(entry.path().filename(), "lock") << entry.path();

    ASSERT_EQ(::mount(nullptr, maker.c_str(), nullptr, MS_REMOUNT, "mode=0755,size=16m"), 0) << errno;
    const auto [served, log] = serve_once("1");
    EXPECT_TRUE(served) << log;
    EXPECT_GT(std::filesystem::file_size(database()), 0u);
}

// Bytes changed inside a printer's and a namespace's stored JSON: each such row is passed over with one
// error-level line naming its table and oid, and nothing of the parser's; the other printer serves.
TEST_F(ServiceStorage, DamagedRowsOfEveryTableArePassedOverWithALineEach) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    open_database();
    const char* const uuids[] = {"3d0c8e51-7a2f-4b96-9e14-58c1f0a7d2b3",
                                 "9a41e7c2-05bd-4f38-a6e9-1c7d3b82f054"};
    std::vector<std::int64_t> oids;
    for (const char* uuid : uuids) {
        const rivlet::smart_ref<tavrel::printer> printer = rivlet::make_ref<tavrel::printer>();
        printer->uuid = uuid;
        printer->name = printer->display_name = std::string("Desk ") + uuid[0];
        ASSERT_TRUE(printer->save(true));
        oids.push_back(printer->oid);
    }
    const rivlet::smart_ref<tavrel::nomspace> wide =
        rivlet::make_ref<tavrel::nomspace>("air://wide.example.");
    ASSERT_TRUE(wide->save(true));
    const rivlet::smart_ref<rivlet::database::manager> db = rivlet::database::manager::instance();
    // A quote and a colon of each row's text turned into other bytes, as damage in its page leaves it.
    for (const auto& [table, oid] :
         {std::pair<std::string, std::int64_t>{"service", oids[1]}, {"namespace", wide->oid}}) {
        std::string json =
            value_of("SELECT json FROM " + table + " WHERE oid = " + std::to_string(oid) + ";");
        ASSERT_GT(json.size(), 20u);
        json[json.find("\":") + 1] = 'X';
        json[json.rfind(",\"") + 1] = '\x9f';
        ASSERT_EQ(db->exec("UPDATE " + table + " SET json = ? WHERE oid = ?;", {json, oid}), 0);
    }
    close_database();

    std::vector<std::string> settings = environment();
    settings.push_back("TAVREL_LOG_LEVEL=2");
    tavrel_test::service_process service({}, settings);
    ASSERT_TRUE(tavrel_test::wait_for_pong()) << service.log();
    const std::string attributes = folder / "get-printer-attributes.test";
    std::ofstream(attributes) << R"({
    NAME "Get-Printer-Attributes"
    OPERATION Get-Printer-Attributes
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR naturalLanguage attributes-natural-language en
    ATTR uri printer-uri $uri
    STATUS $status
}
)";
    const struct {
        const char* uuid;
        const char* status;
    } asked[] = {{uuids[0], "successful-ok"}, {uuids[1], "client-error-not-found"}};
    for (const auto& question : asked) {
        const auto [code, output] =
            tavrel_test::run_command(std::string("ipptool -T 30 -t -d status=") + question.status +
                                     " ipp://localhost:9631/printer/" + question.uuid + " " + attributes);
        EXPECT_EQ(code, 0) << output;
    }
    EXPECT_EQ(service.finish(SIGTERM), 0) << service.log();
    const std::string& said = service.log();
    for (const auto& [table, oid] :
         {std::pair<std::string, std::int64_t>{"service", oids[1]}, {"namespace", wide->oid}})
        EXPECT_NE(said.find(table + " row " + std::to_string(oid) +
                            " holds JSON that does not parse: passed over as damaged"),
                  std::string::npos)
            << said;
    EXPECT_EQ(said.find("ignoring"), std::string::npos) << said;
    EXPECT_EQ(said.find("invalid"), std::string::npos) << said;
}

// A job row whose JSON names another oid than its row (as damage in its page leaves it) is passed over
// and logged: Get-Jobs never answers with it.
TEST_F(ServiceStorage, AJobRowThatDoesNotParseIsSkippedLoggedAndNeverAnswered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    open_database();
    const rivlet::smart_ref<tavrel::printer> printer = rivlet::make_ref<tavrel::printer>();
    printer->uuid = "0f3b6a2e-8c41-4d57-a9e0-2b7c5d1f6e38";
    printer->name = printer->display_name = "Desk";
    ASSERT_TRUE(printer->save(true));
    std::vector<std::int64_t> good;
    for (const char* name : {"first", "third"}) {
        const rivlet::smart_ref<tavrel::printer::job> job = rivlet::make_ref<tavrel::printer::job>();
        job->set_name(name);
        job->set_printer_id(printer->oid);
        job->set_state(tavrel::completed);
        ASSERT_TRUE(job->save(true));
        good.push_back(job->oid);
    }
    const std::int64_t damaged = good.back() + 1;
    ASSERT_EQ(rivlet::database::manager::instance()->exec(
                  "INSERT INTO job VALUES(?, ?, ?, ?);",
                  {damaged, printer->oid, tavrel::completed,
                   R"({"oid":0,"name":"na_letter_8.5x11in","state":6,"printer_id":)" +
                       std::to_string(printer->oid) + "}"}),
              0);
    close_database();
    const std::string get_jobs = folder / "get-jobs.test";
    std::ofstream(get_jobs) << R"({
    NAME "Get-Jobs"
    OPERATION Get-Jobs
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR naturalLanguage attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name $user
    ATTR keyword which-jobs completed
    ATTR keyword requested-attributes job-id,job-name
    STATUS successful-ok
    DISPLAY job-id
    DISPLAY job-name
}
)";

    std::vector<std::string> settings = environment();
    settings.push_back("TAVREL_LOG_LEVEL=3");
    tavrel_test::service_process service({}, settings);
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    const auto [code, output] = tavrel_test::run_command("ipptool -T 30 -t ipp://localhost:9631/printer/" +
                                                         printer->uuid + " " + get_jobs);
    EXPECT_EQ(service.finish(SIGTERM), 0) << service.log();
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("first"), std::string::npos) << output;
    EXPECT_NE(output.find("third"), std::string::npos) << output;
    EXPECT_EQ(output.find("na_letter"), std::string::npos) << output;
    EXPECT_EQ(output.find("job-id (integer) = 0"), std::string::npos) << output;
    EXPECT_NE(service.log().find("job row " + std::to_string(damaged) +
                                 " names another oid (0) in its JSON: passed over as damaged"),
              std::string::npos)
        << service.log();
}

// ---- another program's lock on the database, and a full disk

// The service program in a network namespace of its own, so that runs which bind the service's port
// (a start, a backup, a restore) can run side by side.
std::unique_ptr<tavrel_test::program_run> run_apart(const std::vector<std::string>& arguments,
                                                    const std::vector<std::string>& settings) {
    std::vector<std::string> words = {"--net", TAVREL_SERVICE_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return std::make_unique<tavrel_test::program_run>("unshare", words, settings);
}

bool has_temporary_file(const std::string& folder) {
    std::error_code unknown;
    for (const auto& entry : std::filesystem::directory_iterator(folder, unknown))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            return true;
    return false;
}

// Another program holds the database while a run starts: an exclusive lock, under which nothing reads
// it, or a reader's shared lock, under which nothing replaces or removes it. A lock that ends while the
// run waits lets the run do its work; one held past the storage limit (30 s) ends the run with one line
// that says so, exit code 1 and nothing changed. A reader keeps no backup from being made. The runs go
// side by side, each on its own data folder.
TEST_F(ServiceStorage, RunsUnderAnotherProgramsLockWaitUpToTheLimitThenSaySoInOneLine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs side by side need network namespaces of their own";
    enum class kind { start, backup, restore, cleanup };
    enum class lock { exclusive, shared };
    const struct {
        const char* name;
        kind run;
        lock held;
        bool lets_go;
        int exit_code;
        // Past the limit: what the run's line says it leaves undone.
        const char* undone;
    } cases[] = {
        {"a start under an exclusive lock past the limit", kind::start, lock::exclusive, false, 1,
         "the service does not start"},
        {"a backup under an exclusive lock past the limit", kind::backup, lock::exclusive, false, 1,
         "the backup is not made"},
        {"a restore under a reader past the limit", kind::restore, lock::shared, false, 1,
         "the database is not restored"},
        {"a clean-up under a reader past the limit", kind::cleanup, lock::shared, false, 1,
         "nothing is removed"},
        {"a backup under an exclusive lock that ends", kind::backup, lock::exclusive, true, 0, nullptr},
        {"a restore under an exclusive lock that ends", kind::restore, lock::exclusive, true, 0, nullptr},
        {"a clean-up under an exclusive lock that ends", kind::cleanup, lock::exclusive, true, 0, nullptr},
        {"a backup under a reader", kind::backup, lock::shared, false, 0, nullptr},
        {"a restore under a reader that ends", kind::restore, lock::shared, true, 0, nullptr},
    };
    struct under_lock {
        tavrel_test::temp_folder data;
        std::string database = data / "Marnwick/Tavrel/data";
        std::string before;
        std::unique_ptr<tavrel_test::other_connection> other;
        std::unique_ptr<tavrel_test::program_run> run;
        bool released = false;
    };
    const char* const waiting[] = {"the start", "the backup", "the restore", "the clean-up"};
    std::vector<std::unique_ptr<under_lock>> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runs.push_back(std::make_unique<under_lock>());
        under_lock& r = *runs.back();
        const std::vector<std::string> settings = {
            "ProgramData=" + r.data.path(), "TAVREL_SERVICE_UNIT_FOLDER=" + r.data / "units",
            std::string("TAVREL_LOG_LEVEL=") + (c.lets_go ? "2" : "1")};
        const auto ran = [&settings](const std::vector<std::string>& line) {
            tavrel_test::service_process step(line, settings);
            const int code = step.finish();
            return code == 0 ? std::string() : step.log() + "(exit code " + std::to_string(code) + ")";
        };
        ASSERT_EQ(ran({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}), "");
        if (c.run == kind::restore) {
            ASSERT_EQ(ran({"--backup", r.data / "backup"}), "");
            ASSERT_EQ(ran({"--setup", "/opt/tavrel/Tavrel", "/srv/second"}), "");
        }
        r.before = read_file(r.database);
        r.other = std::make_unique<tavrel_test::other_connection>(r.database);
        if (c.held == lock::exclusive)
            ASSERT_EQ(r.other->run("BEGIN EXCLUSIVE;"), SQLITE_OK);
        else
            ASSERT_TRUE(r.other->hold());
        const std::vector<std::string> lines[] = {
            {}, {"--backup", r.data / "copy"}, {"--restore", r.data / "backup"}, {"--cleanup"}};
        r.run = run_apart(lines[static_cast<int>(c.run)], settings);
        if (c.lets_go) {
            // Let go as soon as the run waits, so that the later runs' set-up never eats into its limit.
            EXPECT_TRUE(r.run->wait_for("another program holds the database " + r.database + ": " +
                                        waiting[static_cast<int>(c.run)] + " waits for it, up to 30 s"))
                << r.run->log();
            r.released = r.other->run("ROLLBACK;") == SQLITE_OK;
            EXPECT_TRUE(r.released);
        }
    }
    for (std::size_t n = 0; n < runs.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.name);
        under_lock& r = *runs[n];
        const int code = r.run->finish();
        if (!r.released)
            r.other->run(c.held == lock::exclusive ? "ROLLBACK;" : "COMMIT;");
        r.other.reset();
        const std::string log = r.run->log();
        EXPECT_EQ(code, c.exit_code) << log;
        if (c.undone != nullptr) {
            EXPECT_NE(log.find("another program holds the service's storage: the database " + r.database +
                               " stayed locked for 30 s; " + c.undone),
                      std::string::npos)
                << log;
            EXPECT_EQ(lines_of(log), 1u) << log;
        } else {
            EXPECT_EQ(log.find("another program holds the service's storage"), std::string::npos) << log;
        }
        const bool done = c.exit_code == 0;
        switch (c.run) {
        case kind::start:
            EXPECT_TRUE(read_file(r.database) == r.before) << "the database changed";
            break;
        case kind::backup:
            EXPECT_EQ(std::filesystem::exists(r.data / "copy"), done);
            EXPECT_FALSE(has_temporary_file(r.data.path()));
            break;
        case kind::restore: {
            EXPECT_FALSE(has_temporary_file(r.data / "Marnwick/Tavrel"));
            if (!done) {
                EXPECT_TRUE(read_file(r.database) == r.before) << "the database changed";
                break;
            }
            std::string settings;
            for (const std::string& row : rows_in(r.database))
                if (row.rfind("configuration|", 0) == 0)
                    settings += row;
            EXPECT_NE(settings.find("first"), std::string::npos) << settings;
            EXPECT_EQ(settings.find("second"), std::string::npos) << settings;
            break;
        }
        case kind::cleanup:
            EXPECT_EQ(std::filesystem::exists(r.data / "Marnwick/Tavrel"), !done);
            if (!done) {
                EXPECT_TRUE(read_file(r.database) == r.before) << "the database changed";
            }
            break;
        }
    }
}

// A backup onto a disk without room (no block, or no file left) says so in one line and exits 1,
// leaving nothing there; with room again it is made.
TEST_F(ServiceStorage, ABackupOntoAFullDiskSaysSoAndLeavesNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small file system needs root";
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    const struct {
        const char* name;
        unsigned inodes;
    } cases[] = {{"no block left", 0}, {"no file left", 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tavrel_test::small_mount disk(folder / "disk", "4m", c.inodes);
        ASSERT_TRUE(disk.mounted()) << errno;
        std::vector<std::string> fillers;
        if (c.inodes == 0)
            fillers.push_back(tavrel_test::fill_file_system(disk.path()));
        else
            fillers = tavrel_test::fill_inodes(disk.path());
        ASSERT_FALSE(fillers.empty() || fillers[0].empty());
        const std::string copy = disk.path() + "/backup";
        std::vector<std::string> settings = environment();
        settings.push_back("TAVREL_LOG_LEVEL=1");
        tavrel_test::service_process full({"--backup", copy}, settings);
        EXPECT_EQ(full.finish(), tavrel::failed_exit_code) << full.log();
        EXPECT_NE(full.log().find("the backup is not made: the disk that holds " + copy + " is full"),
                  std::string::npos)
            << full.log();
        EXPECT_EQ(lines_of(full.log()), 1u) << full.log();
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            entries += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(entries, fillers.size());

        for (const std::string& filler : fillers)
            std::filesystem::remove(filler);
        EXPECT_EQ(run({"--backup", copy}, &log), 0) << log;
        EXPECT_TRUE(std::filesystem::exists(copy));
    }
}

// A restore whose copies the database's disk has no room for says so in one line and exits 1, the
// database as it was and nothing of the attempt beside it; with room again it restores.
TEST_F(ServiceStorage, ARestoreOnAFullDiskSaysSoAndKeepsTheDatabase) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small file system needs root";
    const tavrel_test::small_mount disk(folder / "Marnwick", "4m");
    ASSERT_TRUE(disk.mounted()) << errno;
    std::string log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/first"}, &log), 0) << log;
    const std::vector<std::string> saved = rows();
    const std::string copy = folder / "backup";
    ASSERT_EQ(run({"--backup", copy}, &log), 0) << log;
    ASSERT_EQ(run({"--setup", "/opt/tavrel/Tavrel", "/srv/second"}, &log), 0) << log;
    const std::string filler = tavrel_test::fill_file_system(folder / "Marnwick/Tavrel");
    ASSERT_FALSE(filler.empty());
    const std::string bytes = read_file(database());

    std::vector<std::string> settings = environment();
    settings.push_back("TAVREL_LOG_LEVEL=1");
    tavrel_test::service_process full({"--restore", copy}, settings);
    EXPECT_EQ(full.finish(), tavrel::failed_exit_code) << full.log();
    EXPECT_NE(full.log().find("the database is not restored: the disk that holds " + database() + " is full"),
              std::string::npos)
        << full.log();
    EXPECT_EQ(lines_of(full.log()), 1u) << full.log();
    EXPECT_TRUE(read_file(database()) == bytes) << "the database changed";
    EXPECT_FALSE(has_temporary_file(folder / "Marnwick/Tavrel"));

    std::filesystem::remove(filler);
    EXPECT_EQ(run({"--restore", copy}, &log), 0) << log;
    EXPECT_EQ(rows(), saved);
}

} // namespace
