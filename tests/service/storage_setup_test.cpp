// Tests of the service's storage as a start makes it and a clean-up takes it: first starts on file
// systems too small for it either serve fully or refuse in one line and leave nothing a later start
// trips on, a database without a table of its version is refused, and a clean-up leaves the storage of
// a running service alone.
#include "configuration.h"
#include "daemon_win32.h"
#include "service_entry.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "service/support/daemon_runs.h"
#include "support/own_mounts.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* storage_setup_printer_uuid = "6e1f3b90-2c47-4d8a-b5e2-9a0c7d14f3e8";
// Failure guard only: a start answers or ends within seconds.
constexpr auto storage_setup_guard = std::chrono::seconds(60);

// One Print-Job, answered successful-ok, then its job followed to its end, which must be completed.
const char* const storage_setup_print_test =
    "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
    " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
    " ATTR uri printer-uri $uri\n ATTR name requesting-user-name $user\n ATTR name job-name memo\n"
    " ATTR mimeMediaType document-format application/pdf\n FILE $filename\n STATUS successful-ok\n"
    " EXPECT job-id\n}\n"
    "{\n NAME \"Its end\"\n OPERATION Get-Job-Attributes\n DELAY \"0,0.2\"\n GROUP operation-attributes-tag\n"
    " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
    " ATTR uri printer-uri $uri\n ATTR integer job-id $job-id\n ATTR name requesting-user-name $user\n"
    " STATUS successful-ok\n EXPECT job-state WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 300\n"
    " EXPECT job-state WITH-VALUE 9\n}\n";

// Whether the process has ended; it is left for its run to reap, with its exit code.
bool storage_setup_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// One "/ping" on the service's port: whether "pong" came back.
bool storage_setup_pong() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(daemon_impl::service_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd ready{s, POLLIN, 0};
        char buffer[512];
        ssize_t got = 0;
        while (::poll(&ready, 1, 5000) > 0 && (got = ::read(s, buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(s);
    return answer.find("\r\n\r\npong") != std::string::npos;
}

// The names below a folder, sorted.
std::vector<std::string> storage_setup_listing(const std::string& folder) {
    std::vector<std::string> entries;
    std::error_code ignored;
    for (auto entry = std::filesystem::recursive_directory_iterator(folder, ignored);
         entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored))
        entries.push_back(entry->path().string().substr(folder.size()));
    std::sort(entries.begin(), entries.end());
    return entries;
}

class StorageSetup : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "small file systems and the service's port need root";
    }

    std::vector<std::string> environment(const std::string& level = "1") const {
        return {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=" + level, "TAVREL_STANDIN_STATES=2,6"};
    }
    std::string service_folder() const { return folder / "Marnwick/Tavrel"; }
    // An empty tmpfs of size (mount's notation) at path, made anew; false, errno set, when it cannot.
    static bool small_file_system(const std::string& path, const char* size) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        const std::string options = std::string("mode=0755,size=") + size;
        return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    std::string database() const { return service_folder() + "/data"; }

    // Starts the service and waits until it answers on its port (true) or ends by itself (false).
    static bool serves(tavrel_test::service_process& service) {
        const auto deadline = std::chrono::steady_clock::now() + storage_setup_guard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (storage_setup_ended(service.pid()))
                return false;
            if (storage_setup_pong())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the service neither answered nor ended: " << service.log();
        return false;
    }

    // The printer and the stand-in task program stored, while no service runs; false when the
    // database cannot take them.
    bool add_printer() {
        const tavrel_test::program_data_scope scope(folder.path());
        bool stored = rivlet::database::manager::create(winapi::utf8_to_utf16(database())) &&
                      rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()) == 0;
        if (stored && !tavrel::service::find_by_uuid(storage_setup_printer_uuid)) {
            const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
            row->uuid = storage_setup_printer_uuid;
            row->name = "Hall";
            row->display_name = "Hall";
            const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
            stored = row->save(true) && settings;
            if (stored) {
                settings->set_helper_path(TAVREL_TASK_STANDIN);
                stored = settings->save(true);
            }
        }
        rivlet::database::manager::create(u":memory:");
        return stored;
    }

    // A service run that prints one job to the printer to its end; the service's log on failure.
    ::testing::AssertionResult prints() {
        const std::string document = folder / "document.pdf";
        const std::string test = folder / "print.test";
        std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
        std::ofstream(test) << storage_setup_print_test;
        tavrel_test::service_process service({}, environment());
        if (!serves(service))
            return ::testing::AssertionFailure() << "the service did not serve: " << service.log();
        const auto [code, output] =
            tavrel_test::run_command("ipptool -T 30 -t -f " + document + " ipp://localhost:9631/printer/" +
                                     storage_setup_printer_uuid + " " + test);
        const int stopped = service.stop_with(SIGTERM);
        if (code != 0 || stopped != 0)
            return ::testing::AssertionFailure() << output << service.log();
        return ::testing::AssertionSuccess();
    }

    tavrel_test::temp_folder folder;
};

// A clean-up while the service runs on the storage removes nothing and says so in one line; the service
// goes on printing, and once it has stopped the clean-up removes it all.
TEST_F(StorageSetup, ACleanUpBesideARunningServiceRemovesNothingAndTheServicePrintsOn) {
    {
        tavrel_test::service_process first({}, environment());
        ASSERT_TRUE(serves(first)) << first.log();
        ASSERT_EQ(first.stop_with(SIGTERM), 0) << first.log();
    }
    ASSERT_TRUE(add_printer());
    const std::string document = folder / "document.pdf";
    const std::string test = folder / "print.test";
    std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
    std::ofstream(test) << storage_setup_print_test;

    tavrel_test::service_process service({}, environment());
    ASSERT_TRUE(serves(service)) << service.log();
    const std::vector<std::string> before = storage_setup_listing(service_folder());
    ASSERT_FALSE(before.empty());
    {
        tavrel_test::service_process cleanup({"--cleanup"}, environment());
        EXPECT_EQ(cleanup.finish(), tavrel::failed_exit_code) << cleanup.log();
        EXPECT_NE(cleanup.log().find("the service's storage is in use by another run"), std::string::npos)
            << cleanup.log();
        EXPECT_EQ(tavrel_test::count_of(cleanup.log(), "\n"), 1u) << cleanup.log();
    }
    EXPECT_EQ(storage_setup_listing(service_folder()), before);
    const auto [code, output] =
        tavrel_test::run_command("ipptool -T 30 -t -f " + document + " ipp://localhost:9631/printer/" +
                                 storage_setup_printer_uuid + " " + test);
    EXPECT_EQ(code, 0) << output << service.read_available();
    ASSERT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_EQ(service.log().find("readonly"), std::string::npos) << service.log();

    tavrel_test::service_process cleanup({"--cleanup"}, environment("3"));
    EXPECT_EQ(cleanup.finish(), 0) << cleanup.log();
    EXPECT_NE(cleanup.log().find("removed " + service_folder() + " with what it held"), std::string::npos)
        << cleanup.log();
    EXPECT_FALSE(std::filesystem::exists(service_folder()));
}

// A first start on a file system with too little room for the database, its certificate or the writes
// of a job either serves fully (a job prints) or says why in one line and exits 1. Either way a start
// with room afterwards serves and prints: nothing left of the attempt stands in its way.
TEST_F(StorageSetup, FirstStartsOnSmallFileSystemsServeFullyOrRefuseInOneLine) {
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    for (const char* size : {"16k", "40k", "60k", "64k", "96k"}) {
        SCOPED_TRACE(size);
        const std::string maker = folder / "Marnwick";
        ASSERT_TRUE(small_file_system(maker, size)) << errno;

        bool served = false;
        {
            tavrel_test::service_process first({}, environment());
            served = serves(first);
            if (served) {
                EXPECT_EQ(first.stop_with(SIGTERM), 0) << first.log();
            } else {
                EXPECT_EQ(first.finish(), tavrel::failed_exit_code) << first.log();
                EXPECT_EQ(tavrel_test::count_of(first.log(), "\n"), 1u) << first.log();
                EXPECT_NE(first.log().find(": the service does not start"), std::string::npos) << first.log();
            }
        }
        // Served: fully, a job included, on the room it found.
        if (served) {
            EXPECT_TRUE(add_printer());
            EXPECT_TRUE(prints());
        }

        ASSERT_EQ(::mount(nullptr, maker.c_str(), nullptr, MS_REMOUNT, "mode=0755,size=16m"), 0) << errno;
        if (!served) {
            tavrel_test::service_process later({}, environment());
            EXPECT_TRUE(serves(later)) << later.log();
            EXPECT_EQ(later.stop_with(SIGTERM), 0) << later.log();
        }
        EXPECT_TRUE(add_printer());
        EXPECT_TRUE(prints());
        ASSERT_EQ(::umount2(maker.c_str(), MNT_DETACH), 0) << errno;
    }
}

// A set-up makes the database as a start does: on a full disk it says why in one line, makes nothing
// under the database's name, and a set-up with room then records.
TEST_F(StorageSetup, ASetUpOnAFullDiskRefusesInOneLineAndLeavesNoDatabase) {
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    for (const char* size : {"16k", "40k"}) {
        SCOPED_TRACE(size);
        const std::string maker = folder / "Marnwick";
        ASSERT_TRUE(small_file_system(maker, size)) << errno;
        {
            tavrel_test::service_process setup({"--setup", "/opt/tavrel/Tavrel", "/srv"}, environment());
            EXPECT_EQ(setup.finish(), tavrel::failed_exit_code) << setup.log();
            EXPECT_NE(setup.log().find("unable to make the database " + database() +
                                       " (database or disk is full): the service does not start"),
                      std::string::npos)
                << setup.log();
            EXPECT_EQ(tavrel_test::count_of(setup.log(), "\n"), 1u) << setup.log();
            EXPECT_FALSE(std::filesystem::exists(database()));
        }
        ASSERT_EQ(::mount(nullptr, maker.c_str(), nullptr, MS_REMOUNT, "mode=0755,size=16m"), 0) << errno;
        tavrel_test::service_process setup({"--setup", "/opt/tavrel/Tavrel", "/srv"}, environment());
        EXPECT_EQ(setup.finish(), 0) << setup.log();
        ASSERT_EQ(::umount2(maker.c_str(), MNT_DETACH), 0) << errno;
    }
}

// A database at its version without one of that version's tables (as a start that passed over a
// failed table left it) is refused by every run in one line, and kept as it is.
TEST_F(StorageSetup, ADatabaseWithoutATableOfItsVersionIsRefusedAndKept) {
    for (const char* table : {"job", "share", "configuration"}) {
        SCOPED_TRACE(table);
        std::filesystem::remove_all(folder / "Marnwick");
        {
            tavrel_test::service_process setup({"--setup", "/opt/tavrel/Tavrel", "/srv"}, environment());
            ASSERT_EQ(setup.finish(), 0) << setup.log();
        }
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(database())));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
        ASSERT_EQ(rivlet::database::manager::instance()->exec(std::string("DROP TABLE ") + table + ";"), 0);
        rivlet::database::manager::create(u":memory:");
        std::ifstream in(database(), std::ios::binary);
        const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        const std::vector<std::string> lines[] = {
            {},
            {"--setup", "/opt/tavrel/Tavrel", "/srv"},
            {"--backup", folder / "backup"},
        };
        for (const auto& line : lines) {
            tavrel_test::service_process refused(line, environment());
            EXPECT_EQ(refused.finish(), tavrel::failed_exit_code) << refused.log();
            EXPECT_NE(refused.log().find("the database " + database() + " lacks its table " + table +
                                         " of version 2: it is kept as it is and the service does not start"),
                      std::string::npos)
                << refused.log();
            EXPECT_EQ(tavrel_test::count_of(refused.log(), "\n"), 1u) << refused.log();
        }
        std::ifstream again(database(), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
                  before);
        EXPECT_FALSE(std::filesystem::exists(folder / "backup"));
    }
}

} // namespace
