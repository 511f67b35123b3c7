// The service's daemon as the tests that drive it in this process see it, and how they run it.
#pragma once

#include "configuration.h"
#include "daemon_win32.h"

#include "support/loopback_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

inline tavrel::daemon_win32& the_daemon() {
    return static_cast<tavrel::daemon_win32&>(*daemon_impl::instance());
}

// Makes the job's file as the IPP server has the daemon make it, and runs the run loop until the
// daemon has told how that went (a failure "no outcome" when it did not within the guard).
inline airprint::job_file_outcome make_job_file(const rivlet::smart_ref<tavrel::printer>& printer,
                                                const rivlet::smart_ref<tavrel::printer::job>& job,
                                                const std::string& source, const std::string& extension) {
    const auto told = std::make_shared<std::optional<airprint::job_file_outcome>>();
    the_daemon().make_job_filename(printer, job, source, extension,
                                   [told](const airprint::job_file_outcome& outcome) { *told = outcome; });
    tavrel_test::run_until([&told] { return told->has_value(); }, 20000);
    return told->value_or(airprint::job_file_outcome{airprint::job_file_result::failed, "no outcome"});
}

// Whether make_job_file made the file.
inline bool made_job_file(const rivlet::smart_ref<tavrel::printer>& printer,
                          const rivlet::smart_ref<tavrel::printer::job>& job, const std::string& source,
                          const std::string& extension) {
    return make_job_file(printer, job, source, extension).result == airprint::job_file_result::made;
}

// Every job row of the database, in the order the database keeps them.
inline std::vector<rivlet::smart_ref<tavrel::printer::job>> stored_jobs() {
    std::vector<rivlet::smart_ref<tavrel::printer::job>> jobs;
    for (auto cursor = tavrel::printer::job::all(); cursor.get(); cursor.next())
        jobs.push_back(cursor.get());
    return jobs;
}

namespace daemon_runs {

inline constexpr const char* task_program = TAVREL_TASK_STANDIN;
// Failure guard only.
inline constexpr auto guard = std::chrono::seconds(20);

// Runs the run loop until done holds or the guard runs out; what done says then.
inline bool run_until(const std::function<bool()>& done) {
    return tavrel_test::run_until(done, std::chrono::duration_cast<std::chrono::milliseconds>(guard).count());
}

// Initialises the daemon (storage below the current ProgramData) with program as its task program;
// false (a failure added) when it does not start.
inline bool start_daemon_with(const std::string& program) {
    if (!daemon_impl::initialize(true, true)) {
        ADD_FAILURE() << "the daemon did not start";
        return false;
    }
    const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    settings->set_helper_path(program);
    return settings->save(true);
}

// Stores a value of the daemon's settings, as an administrator would.
inline void store_setting(const char* key, const std::string& value) {
    const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    (*settings)[key] = value;
    ASSERT_TRUE(settings->save(true));
}

// Runs program in a child process, which must end with 0; it is handed the desktop program. A daemon
// started there is never torn down: the child ends without the process's static destructors. Skipped
// unless root: such programs run print peers in namespaces of their own.
inline void expect_child_passes(int (*program)(const std::string& desktop_program),
                                const std::string& desktop_program) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the print peers run in namespaces of their own, which needs root";
    EXPECT_EXIT(
        {
            const int result = program(desktop_program);
            std::fflush(nullptr);
            ::_exit(result);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace daemon_runs
} // namespace tavrel_test
