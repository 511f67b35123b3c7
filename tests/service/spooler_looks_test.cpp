// Tests of the service's own looks at a silent print task's spooler job: a report that comes while a
// look is under way never leaves the task without its next look, and the looks at many silent jobs run
// on a few threads, each in its turn.
#include "daemon_win32.h"

#include "configuration.h"
#include "spooler_looks.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVRunLoop.h"

#include "service/support/daemon_runs.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel::printer;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using tavrel_test::the_daemon;
using tavrel_test::daemon_runs::run_until;
using tavrel_test::daemon_runs::task_program;

// A connection the listener has waiting, taken; -1 while none.
int take_waiting_connection(int listener) {
    pollfd ready{listener, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

class SpoolerLooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tavrel_test::daemon_runs::start_daemon_with(task_program));
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        // Looked at every second; never ended by a limit while the test runs.
        (*settings)[daemon_impl::first_report_limit_key] = "600";
        (*settings)[daemon_impl::silence_limit_key] = "2";
        ASSERT_TRUE(settings->save(true));
        ::setenv("TAVREL_STANDIN_REPORT", report.c_str(), 1);
        ::setenv("TAVREL_STANDIN_PAUSE", "1", 1);
    }
    void TearDown() override {
        ::unsetenv("TAVREL_STANDIN_REPORT");
        ::unsetenv("TAVREL_STANDIN_PAUSE");
        if (listener >= 0)
            ::close(listener);
    }
    std::string reported_pid() const { return pid_in(report); }
    static std::string pid_in(const std::string& path) {
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);)
            if (line.rfind("pid=", 0) == 0)
                return line.substr(4);
        return std::string();
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    const std::string report = folder / "task-report";
    int listener = -1;
};

// The spooler is a server of the test's own that takes each look's connection and answers nothing
// until the test closes it: a look stays under way exactly as long as the test wants.
TEST_F(SpoolerLooks, AReportDuringALookLeavesTheNextLookArmed) {
    const std::uint16_t port = tavrel_test::free_port();
    listener = tavrel_test::listen_on_loopback(port);
    ASSERT_GE(listener, 0);
    const smart_ref<printer> target = make_ref<printer>();
    target->name = "q@127.0.0.1:" + std::to_string(port);
    target->set<int>("virtual", printer::spooler);
    const smart_ref<printer::job> job = make_ref<printer::job>();
    job->set_name("report");
    job->set_state(tavrel::pending);
    ASSERT_TRUE(job->save(true));
    const std::string document = folder / "report.pdf";
    std::ofstream(document) << "%PDF-1.4";
    job->set_filename(document);

    CaptureStderr();
    the_daemon().print_file(target, job, false, nullptr);
    ASSERT_TRUE(run_until([&] { return !reported_pid().empty(); })) << GetCapturedStderr();
    the_daemon().print_file_update(job->oid, tavrel::processing, 7, nullptr);

    // The task keeps silent: the service looks at its spooler job, and the look waits for the spooler.
    int look = -1;
    const auto next_look = [&] { return look >= 0 || (look = take_waiting_connection(listener)) >= 0; };
    ASSERT_TRUE(run_until(next_look)) << GetCapturedStderr();
    // The task reports during the look, and then keeps silent for longer than its check interval.
    the_daemon().print_file_update(job->oid, tavrel::processing, 7, nullptr);
    bool interval_passed = false;
    rivlet::runloop::instance()->dispatch_after(1000, [&interval_passed](void*) { interval_passed = true; });
    ASSERT_TRUE(run_until([&] { return interval_passed; }));
    // The spooler fails the look: the silence since the report must still be looked at.
    ::close(look);
    look = -1;
    const bool looked_again = run_until(next_look);
    if (look >= 0)
        ::close(look);

    // The task ends: reported done, then gone.
    the_daemon().print_file_update(job->oid, tavrel::completed, 7, nullptr);
    const std::string pid = reported_pid();
    if (!pid.empty())
        ::kill(std::stoi(pid), SIGKILL);
    const bool ended = run_until([&] { return the_daemon().print_callbacks.count(job->oid) == 0; });
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(looked_again) << log;
    EXPECT_TRUE(ended) << log;
}

// Many silent tasks on a spooler that answers none of the looks: no more looks are under way than the
// few workers, the others wait, and every job gets its look once the first ones end.
TEST_F(SpoolerLooks, LooksAtManySilentJobsRunAFewAtATimeAndEachInItsTurn) {
    const std::uint16_t port = tavrel_test::free_port();
    listener = tavrel_test::listen_on_loopback(port);
    ASSERT_GE(listener, 0);
    const std::size_t jobs = tavrel::spooler_looks::worker_threads + 3;
    std::vector<smart_ref<printer::job>> silent;
    std::vector<std::string> reports;
    CaptureStderr();
    for (std::size_t i = 0; i < jobs; ++i) {
        const smart_ref<printer> target = make_ref<printer>();
        target->name = "q" + std::to_string(i) + "@127.0.0.1:" + std::to_string(port);
        target->set<int>("virtual", printer::spooler);
        const smart_ref<printer::job> job = make_ref<printer::job>();
        job->set_name("report");
        job->set_state(tavrel::pending);
        ASSERT_TRUE(job->save(true));
        const std::string document = folder / ("report-" + std::to_string(i) + ".pdf");
        std::ofstream(document) << "%PDF-1.4";
        job->set_filename(document);
        reports.push_back(folder / ("task-report-" + std::to_string(i)));
        ::setenv("TAVREL_STANDIN_REPORT", reports.back().c_str(), 1);
        the_daemon().print_file(target, job, false, nullptr);
        the_daemon().print_file_update(job->oid, tavrel::processing, 7, nullptr);
        silent.push_back(job);
    }
    const auto all_waiting = [&] {
        return tavrel::spooler_looks::running() + tavrel::spooler_looks::waiting() == jobs;
    };
    const bool waiting = run_until(all_waiting);
    std::vector<int> looks;
    const auto took_looks = [&](std::size_t count) {
        for (int look; looks.size() < count && (look = take_waiting_connection(listener)) >= 0;)
            looks.push_back(look);
        return looks.size() >= count;
    };
    const std::size_t workers = tavrel::spooler_looks::worker_threads;
    const bool first_looks = run_until([&] { return took_looks(workers); });
    const std::size_t running = tavrel::spooler_looks::running();
    const std::size_t queued = tavrel::spooler_looks::waiting();
    // The spooler fails each look it took: the next ones take their turn, until every job had one.
    std::size_t looked = 0;
    const bool every_job_looked_at = run_until([&] {
        took_looks(looks.size() + 1);
        for (; looked < looks.size(); ++looked)
            ::close(looks[looked]);
        return looked >= jobs;
    });
    for (std::size_t i = looked; i < looks.size(); ++i)
        ::close(looks[i]);

    for (std::size_t i = 0; i < jobs; ++i) {
        the_daemon().print_file_update(silent[i]->oid, tavrel::completed, 7, nullptr);
        ASSERT_TRUE(run_until([&] { return !pid_in(reports[i]).empty(); }));
        ::kill(std::stoi(pid_in(reports[i])), SIGKILL);
    }
    const bool ended = run_until([&] {
        for (const smart_ref<printer::job>& job : silent)
            if (the_daemon().print_callbacks.count(job->oid) != 0)
                return false;
        return true;
    });
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(waiting) << log;
    EXPECT_TRUE(first_looks) << log;
    EXPECT_EQ(running, workers);
    EXPECT_EQ(queued, jobs - workers);
    EXPECT_TRUE(every_job_looked_at) << looked << " looks\n" << log;
    EXPECT_TRUE(ended) << log;
}

} // namespace
