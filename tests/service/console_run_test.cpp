// Tests of TavrelService run in a console on a fresh application-data folder: it starts, runs until
// SIGINT or SIGTERM, terminates every component and ends with 0; a second start upgrades nothing.
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "support/service_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

TEST(ConsoleRun, RunsUntilASignalStopsItAndASecondStartUpgradesNothing) {
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope(folder.path());
    const struct {
        int signal_number;
        const char* log_level;
        bool upgrades;
    } runs[] = {
        {SIGINT, "3", true},
        {SIGTERM, "10", false},
    };
    for (const auto& run : runs) {
        tavrel_test::service_process service(folder.path(), run.log_level);
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        // The AirPrint manager watches the Bonjour service through the daemon's watcher: the hook
        // must survive the order in which the process's statics are made (its word is a debug line).
        if (std::string(run.log_level) == "10") {
            EXPECT_TRUE(service.wait_for("mDNSResponder was changed( running = ")) << service.log();
        }
        EXPECT_EQ(service.stop_with(run.signal_number), 0) << service.log();
        const std::string& log = service.log();
        EXPECT_NE(log.find("Finished run loop"), std::string::npos) << log;
        EXPECT_EQ(log.find("upgrading database") != std::string::npos, run.upgrades) << log;
        // will_terminate ran on the daemon: its line is a debug one.
        EXPECT_EQ(log.find("daemon_impl::will_terminate") != std::string::npos,
                  std::string(run.log_level) == "10")
            << log;
    }

    // The file the two runs shared holds the schema and the one default namespace.
    const std::string database = folder / "Marnwick/Tavrel/data";
    ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(database)));
    const rivlet::smart_ref<rivlet::database::manager> db = rivlet::database::manager::instance();
    ASSERT_EQ(db->exec(tavrel::daemon_win32::key_statement()), 0);
    EXPECT_EQ(*db->user_version(), daemon_impl::schema_version);
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 1);
}

} // namespace
