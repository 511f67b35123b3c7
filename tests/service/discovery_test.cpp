// Tests of printer discovery in the daemon: one stand-in discovery task at a time with waiting
// requests merged, and the watches that start discoveries: a real cupsd of the test's own whose
// queues lpadmin adds and removes, and the recorded user's printer connections folder.
#include "daemon_win32.h"

#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/registry_watch.h"
#include "winapi/session.h"
#include "winapi/spooler_notify.h"
#include "winapi/token.h"

#include "service/support/daemon_runs.h"
#include "support/cups_daemon.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::smart_ref;

using tavrel_test::the_daemon;
using tavrel_test::daemon_runs::guard;
using tavrel_test::daemon_runs::run_until;
using tavrel_test::daemon_runs::task_program;

// Runs the run loop for a while, to give a change that must not come the chance to show.
void run_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    run_until([&] { return std::chrono::steady_clock::now() >= until; });
}

using tavrel_test::read_file;

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

using tavrel_test::count_of;

// The standard error stream into a file that the test reads while it runs.
class stderr_to_file {
public:
    explicit stderr_to_file(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~stderr_to_file() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string text() const {
        std::fflush(stderr);
        return read_file(path_);
    }

private:
    std::string path_;
    int saved_ = -1;
};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0755);
        ::setenv("TAVREL_STANDIN_LOG", runs.c_str(), 1);
        ASSERT_TRUE(daemon_impl::initialize(true, true)) << log.text();
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        settings->set_helper_path(task_program);
        ASSERT_TRUE(settings->save(true));
        winapi::set_login_records_root(folder / "run");
    }
    void TearDown() override {
        the_daemon().teardown_printer_notifications();
        // The daemon outlives the test: a discovery still running would end in the next one.
        EXPECT_TRUE(run_until([] { return !the_daemon().discovering; }));
        winapi::set_login_records_root("/run");
        winapi::set_home_folders_root("");
        ::unsetenv("TAVREL_STANDIN_LOG");
    }

    std::vector<std::string> task_runs() const { return lines_of(runs); }
    std::size_t finished() const { return count_of(log.text(), "discover printers finished"); }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    const std::string runs = folder / "task-runs";
    stderr_to_file log{folder / "stderr"};
};

TEST_F(Discovery, OneTaskRunsAtATimeAndRequestsWaitingMeanwhileBecomeOne) {
    std::vector<std::pair<char, int>> completions;
    const auto completion = [&](char which) {
        return [&, which](int status) { completions.emplace_back(which, status); };
    };
    the_daemon().discover_printers(1, false, completion('a'));
    EXPECT_TRUE(the_daemon().discovering);
    the_daemon().discover_printers(1, false, completion('b'));
    the_daemon().discover_printers(2, false, completion('c'));
    the_daemon().discover_printers(1, false, completion('d'));
    ASSERT_EQ(the_daemon().discovery_queue.size(), 1u);
    EXPECT_EQ(std::get<0>(the_daemon().discovery_queue.front()), 3);

    ASSERT_TRUE(run_until([&] { return completions.size() == 4; }));
    EXPECT_EQ(completions, (std::vector<std::pair<char, int>>{{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}}));
    EXPECT_EQ(task_runs(), (std::vector<std::string>{"--discover-printers 1", "--discover-printers 3"}));
    EXPECT_FALSE(the_daemon().discovering);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "about to call discover printers\n"), 2u);
    EXPECT_EQ(count_of(text, "discover printers finished\n"), 2u);
}

TEST_F(Discovery, RequestsOfAnotherSessionWaitApartAndAFailedLaunchStillStartsTheNext) {
    std::vector<int> statuses;
    the_daemon().discover_printers(1, false, [&](int status) { statuses.push_back(status); });
    the_daemon().discover_printers(2, true, [&](int status) { statuses.push_back(status); });
    the_daemon().discover_printers(1, false, [&](int status) { statuses.push_back(status); });
    ASSERT_EQ(the_daemon().discovery_queue.size(), 2u);
    // Neither waiting request can start.
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    settings->set_helper_path(folder / "missing");
    ASSERT_TRUE(settings->save(true));
    ASSERT_TRUE(run_until([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses[0], 0);
    // Refused for want of a console user (as the system account) or unable to start.
    EXPECT_NE(statuses[1], 0);
    EXPECT_EQ(statuses[2], rivlet::error::internal_error);
    EXPECT_FALSE(the_daemon().discovering);
    EXPECT_TRUE(the_daemon().discovery_queue.empty());
}

TEST_F(Discovery, EachQueueAddedOrRemovedAtTheSpoolerStartsOneDiscovery) {
    if (::geteuid() != 0 || !tavrel_test::have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    tavrel_test::cups_daemon cupsd;
    ASSERT_TRUE(cupsd.wait_ready());
    tavrel_test::cups_server_scope server(cupsd.server());
    constexpr auto poll_interval = std::chrono::milliseconds(50);
    winapi::set_printer_change_poll_interval(poll_interval);

    the_daemon().setup_printer_notifications();
    // No user recorded: the local printers only, not in a console session.
    EXPECT_NE(log.text().find("starting initial printer discovery (type=1, interactive=0)"),
              std::string::npos);
    ASSERT_TRUE(run_until([&] { return task_runs().size() == 1; })) << log.text();

    ASSERT_EQ(tavrel_test::run_program({"lpadmin", "-p", "q", "-v", "file:///dev/null", "-E"}), 0);
    ASSERT_TRUE(run_until([&] { return task_runs().size() == 2; }));
    ASSERT_EQ(tavrel_test::run_program({"lpadmin", "-x", "q"}), 0);
    ASSERT_TRUE(run_until([&] { return task_runs().size() == 3; }));
    run_for(10 * poll_interval);
    ASSERT_TRUE(run_until([&] { return !the_daemon().discovering; }));
    EXPECT_EQ(task_runs(), (std::vector<std::string>(3, "--discover-printers 1")));
    EXPECT_EQ(count_of(log.text(), "local printer discovery task returned: 0"), 2u);
}

// Without a scheduler no discovery task runs (it could find nothing): the set-up is tried again after a
// growing pause, says so once, and the local discovery runs when the scheduler answers.
TEST_F(Discovery, WithoutASpoolerDiscoveryWaitsForItAndSaysSoOnce) {
    if (::geteuid() != 0 || !tavrel_test::have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    tavrel_test::cups_daemon cupsd;
    ASSERT_TRUE(cupsd.wait_ready());
    cupsd.stop();
    tavrel_test::cups_server_scope server(cupsd.server());
    the_daemon().setup_printer_notifications();
    EXPECT_FALSE(the_daemon().discovering);
    EXPECT_TRUE(task_runs().empty());
    EXPECT_NE(log.text().find("unable to find sid key"), std::string::npos);

    cupsd.start();
    ASSERT_TRUE(cupsd.wait_ready());
    // The first try comes after 5 s, the next 10 s later: a failure guard only.
    ASSERT_TRUE(tavrel_test::run_until([&] { return task_runs().size() == 1; }, 120000)) << log.text();
    EXPECT_EQ(task_runs(), (std::vector<std::string>{"--discover-printers 1"}));
    EXPECT_EQ(count_of(log.text(), "No CUPS scheduler answers: printers of this computer are not found"), 1u)
        << log.text();
    EXPECT_EQ(count_of(log.text(), "The CUPS scheduler answers again"), 1u) << log.text();
}

TEST_F(Discovery, TheRecordedUsersConnectionsAreWatchedAgainAfterEachChange) {
    winapi::token own;
    ASSERT_EQ(winapi::open_process_token(own), winapi::ERROR_SUCCESS);
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    (*settings)["sid"] = own.sid;
    ASSERT_TRUE(settings->save(true));
    winapi::set_home_folders_root(folder / "home");
    const std::string connections = folder / ("home/" + own.name + "/.cups");
    std::filesystem::create_directories(connections);
    const auto console = [&](bool active) {
        std::filesystem::create_directories(folder / "run/systemd/sessions");
        std::ofstream(folder / "run/systemd/sessions/1")
            << "UID=" << own.uid << "\nUSER=" << own.name << "\nSEAT=seat0\nACTIVE=" << (active ? 1 : 0)
            << "\nSTATE=" << (active ? "active" : "online") << "\nTYPE=x11\nDISPLAY=:1\n";
    };
    console(true);
    // No spooler: only the connections are watched, and only they are discovered at once.
    tavrel_test::cups_server_scope server("127.0.0.1:" + std::to_string(tavrel_test::free_loopback_port()));

    the_daemon().setup_printer_notifications();
    EXPECT_NE(log.text().find("starting initial printer discovery (type=2, interactive=1)"),
              std::string::npos)
        << log.text();
    ASSERT_TRUE(run_until([&] { return finished() == 1; }));

    // A connection added, then changed: one discovery each.
    for (const char* options :
         {"Dest q@print.example\n", "Dest q@print.example\nDefault r@print.example\n"}) {
        const std::size_t before = finished();
        std::ofstream(connections + "/lpoptions") << options;
        ASSERT_TRUE(run_until([&] { return finished() == before + 1; })) << log.text();
    }
    EXPECT_EQ(count_of(log.text(), "got network printer notification. starting discover printer task..."),
              2u);

    // Another user at the console: no discovery, but the next change is still seen.
    console(false);
    std::ofstream(connections + "/lpoptions") << "Dest s@print.example\n";
    ASSERT_TRUE(run_until([&] {
        return log.text().find("got network printer notification, but sid is not active.") !=
               std::string::npos;
    }));
    console(true);
    std::ofstream(connections + "/lpoptions") << "Dest t@print.example\n";
    ASSERT_TRUE(run_until([&] { return finished() == 4; })) << log.text();
    run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(finished(), 4u);
    EXPECT_EQ(count_of(log.text(), "network printer discovery task returned: 0"), 3u);
}

TEST_F(Discovery, ASidThatIsNoAccountOfThisSystemIsNeverWatched) {
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    for (const char* sid : {"S-1-22-1-0/../../../etc", "../S-1-5-18"}) {
        (*settings)["sid"] = sid;
        ASSERT_TRUE(settings->save(true));
        EXPECT_TRUE(the_daemon().printer_connections_key().folder.empty()) << sid;
        EXPECT_NE(log.text().find("RegOpenKey() failed: " + std::to_string(winapi::ERROR_INVALID_SID)),
                  std::string::npos);
    }
}

} // namespace
