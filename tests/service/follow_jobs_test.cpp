// Print jobs followed to their true end by the real print task, on a cupsd queue of an ippeveprinter
// that finishes jobs at once: a task that keeps telling its state while its job waits lives on, a frozen
// one is ended once its job has kept still for the silence limit (and not while the scheduler is away),
// a cancel of a job waiting in the queue deletes it there, and a cancel that comes after the document
// printed leaves the job completed.
#include "daemon_win32.h"

#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVRunLoop.h"

#include "service/support/daemon_runs.h"
#include "support/loopback_peers.h"
#include "support/render_queue.h"
#include "support/render_samples.h"
#include "support/tasks.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel::printer;
using tavrel_test::the_daemon;

// Failure guard only.
constexpr std::uint64_t follow_guard_ms = 60000;

// The job's state as cupsd keeps it (IPP job-state); 0 when it does not say.
int queue_job_state(int job_id) {
    return tavrel_test::render_queue::job_value(job_id, "job-state", IPP_TAG_ENUM);
}

// The pid of the first task process of this one (the daemon's) whose command line holds both texts, or 0.
pid_t task_with(const std::string& option, const std::string& text) {
    return tavrel_test::find_task({{option, text}, {}, ::getpid()});
}

// A print job under way on the spooler printer "q".
struct followed_job {
    smart_ref<printer::job> job;
    int state = -1;
    int native_id = 0;
    // Runs with each state the task reports.
    std::function<void(int state, int native_id)> on_state;
    bool ended() const {
        return tavrel::is_final_state(state) && the_daemon().print_callbacks.count(job->oid) == 0;
    }
};

std::shared_ptr<followed_job> start_job(const std::string& file, const std::string& name) {
    const auto followed = std::make_shared<followed_job>();
    const smart_ref<printer> target = make_ref<printer>();
    target->name = "q";
    target->set<int>("virtual", printer::spooler);
    followed->job = make_ref<printer::job>();
    followed->job->set_name(name);
    followed->job->set_format("application/pdf");
    followed->job->set_state(tavrel::pending);
    EXPECT_TRUE(followed->job->save(true));
    const std::string spooled = the_daemon().temp_file_name();
    std::filesystem::copy_file(file, spooled, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(tavrel_test::made_job_file(target, followed->job, spooled, ".pdf"));
    the_daemon().print_file(target, followed->job, false, [followed](int state, int native_id) {
        followed->state = state;
        followed->native_id = native_id;
        if (followed->on_state)
            followed->on_state(state, native_id);
    });
    return followed;
}

int follow_jobs(const std::string& desktop_program) {
    tavrel_test::render_queue queue;
    if (!queue.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    tavrel_test::temp_folder data;
    ::chmod(data.path().c_str(), 0755);
    tavrel_test::program_data_scope scope(data.path());
    // The daemon's log, copied to a file that the test reads while it runs; the rest of the standard
    // error (failures) still reaches it.
    const std::string log_file = data / "daemon.log";
    int through[2];
    const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int standard_error = ::dup(STDERR_FILENO);
    if (log < 0 || standard_error < 0 || ::pipe2(through, O_CLOEXEC) != 0 ||
        ::dup2(through[1], STDERR_FILENO) < 0) {
        ADD_FAILURE() << "no log file";
        return 1;
    }
    ::close(through[1]);
    std::thread([reader = through[0], log, standard_error] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
            if (::write(log, buffer, static_cast<std::size_t>(got)) < 0 ||
                ::write(standard_error, buffer, static_cast<std::size_t>(got)) < 0)
                break;
    }).detach();
    if (!tavrel_test::daemon_runs::start_daemon_with(desktop_program))
        return 1;
    const std::string document = queue.folder / "page.pdf";
    tavrel_test::write_pdf(document, std::vector<tavrel_test::sample_page>(1));
    const auto held = [&](bool hold) {
        return tavrel_test::run_program(
                   {hold ? "cupsdisable" : "cupsenable", "-h", queue.cups->server(), "q"}) == 0;
    };
    const auto waited = [](const std::function<bool()>& done) {
        return tavrel_test::run_until(done, follow_guard_ms);
    };
    // The tasks this test stops end with it, however it ends.
    tavrel_test::stopped_tasks stopped;

    // A task that follows its job waiting in a stopped queue tells its state again now and then, and
    // lives on past the silence limit until the job prints.
    EXPECT_NO_FATAL_FAILURE(tavrel_test::daemon_runs::store_setting(daemon_impl::silence_limit_key, "2"));
    EXPECT_TRUE(held(true));
    const auto waiting = start_job(document, "waiting");
    EXPECT_TRUE(waited([&] { return waiting->native_id > 0; }));
    const std::string told = "job_id = " + std::to_string(waiting->job->oid) + ", job_state = 2";
    EXPECT_TRUE(waited([&] { return tavrel_test::count_of(tavrel_test::read_file(log_file), told) >= 6; }))
        << tavrel_test::read_file(log_file);
    EXPECT_FALSE(waiting->ended());
    EXPECT_TRUE(held(false));
    EXPECT_TRUE(waited([&] { return waiting->ended(); }));
    EXPECT_EQ(waiting->state, tavrel::completed);

    // The same with the task frozen: it is ended once the job has kept still for the silence limit, its
    // spooler job is deleted and the job aborted; the next job prints.
    EXPECT_TRUE(held(true));
    const auto frozen = start_job(document, "frozen");
    EXPECT_TRUE(waited([&] { return frozen->native_id > 0; }));
    const pid_t task = task_with("--print-file", "frozen");
    EXPECT_GT(task, 0);
    stopped.stop(task);
    EXPECT_TRUE(waited([&] { return frozen->ended(); })) << tavrel_test::read_file(log_file);
    EXPECT_EQ(frozen->state, tavrel::aborted);
    EXPECT_NE(tavrel_test::read_file(log_file).find("its spooler job does not move: ending it"),
              std::string::npos);
    EXPECT_TRUE(waited([&] { return queue_job_state(frozen->native_id) == IPP_JSTATE_CANCELED; }))
        << queue_job_state(frozen->native_id);
    EXPECT_TRUE(waited([&] { return task_with("--print-file", "frozen") == 0; }));

    // A frozen task while the scheduler is away: the scheduler might print the job once it is back, so
    // the job keeps its state until the scheduler answers; then the task is ended as above.
    const auto away = start_job(document, "away-and-frozen");
    EXPECT_TRUE(waited([&] { return away->native_id > 0; }));
    stopped.stop(task_with("--print-file", "away-and-frozen"));
    queue.cups->stop();
    const std::string stays = "and the spooler does not answer: the job stays processing until it does";
    EXPECT_TRUE(waited([&] { return tavrel_test::read_file(log_file).find(stays) != std::string::npos; }))
        << tavrel_test::read_file(log_file);
    EXPECT_EQ(away->state, tavrel::processing);
    queue.cups->start();
    EXPECT_TRUE(queue.cups->wait_ready());
    EXPECT_TRUE(waited([&] { return away->ended(); })) << tavrel_test::read_file(log_file);
    EXPECT_EQ(away->state, tavrel::aborted);
    EXPECT_TRUE(waited([&] { return queue_job_state(away->native_id) == IPP_JSTATE_CANCELED; }))
        << queue_job_state(away->native_id);
    EXPECT_TRUE(held(false));
    const auto next = start_job(document, "after-frozen");
    EXPECT_TRUE(waited([&] { return next->ended(); }));
    EXPECT_EQ(next->state, tavrel::completed);

    // A client cancels the job while it waits in a stopped queue, or an administrator ends it aborted:
    // the scheduler deletes it, the job ends as asked, and nothing prints.
    using airprint::cancel_result;
    std::optional<std::pair<cancel_result, int>> canceled;
    for (const auto& [name, asked] : {std::make_pair("canceled-in-the-queue", int{tavrel::canceled}),
                                      std::make_pair("aborted-in-the-queue", int{tavrel::aborted})}) {
        SCOPED_TRACE(name);
        canceled.reset();
        EXPECT_TRUE(held(true));
        queue.clear();
        const auto queued = start_job(document, name);
        EXPECT_TRUE(waited([&] { return queued->native_id > 0; }));
        the_daemon().cancel_job(queued->job->oid, asked,
                                [&](cancel_result result, int state) { canceled.emplace(result, state); });
        EXPECT_TRUE(waited([&] { return canceled.has_value(); })) << tavrel_test::read_file(log_file);
        EXPECT_EQ(canceled, std::make_optional(std::make_pair(cancel_result::canceled, asked)));
        EXPECT_TRUE(waited([&] { return queued->ended(); }));
        EXPECT_EQ(printer::job::find(queued->job->oid)->state(), asked);
        EXPECT_EQ(queue_job_state(queued->native_id), IPP_JSTATE_CANCELED);
        EXPECT_TRUE(held(false));
    }

    // A client cancels the job after its task handed it to the scheduler, which had printed it already:
    // the cancel comes too late, and the job ends completed, as it did.
    EXPECT_NO_FATAL_FAILURE(tavrel_test::daemon_runs::store_setting(daemon_impl::silence_limit_key, "600"));
    queue.clear();
    pid_t late_task = 0;
    const auto late = start_job(document, "canceled-too-late");
    late->on_state = [&](int state, int native_id) {
        if (state == tavrel::processing && native_id > 0 && late_task == 0) {
            late_task = task_with("--print-file", "canceled-too-late");
            stopped.stop(late_task);
        }
    };
    EXPECT_TRUE(waited([&] { return late_task > 0 && late->native_id > 0; }));
    EXPECT_TRUE(waited([&] { return queue_job_state(late->native_id) == IPP_JSTATE_COMPLETED; }));
    canceled.reset();
    the_daemon().cancel_job(late->job->oid, tavrel::canceled,
                            [&](cancel_result result, int state) { canceled.emplace(result, state); });
    // The cancel task has run; the spooler's word decides.
    const std::string canceling = "canceling spooler job " + std::to_string(late->native_id) + " of job " +
                                  std::to_string(late->job->oid);
    EXPECT_TRUE(waited([&] { return canceled.has_value(); })) << tavrel_test::read_file(log_file);
    EXPECT_NE(tavrel_test::read_file(log_file).find(canceling), std::string::npos);
    EXPECT_EQ(canceled, std::make_optional(std::make_pair(cancel_result::too_late, int{tavrel::completed})));
    EXPECT_TRUE(stopped.resume(late_task));
    EXPECT_TRUE(waited([&] { return late->ended(); })) << tavrel_test::read_file(log_file);
    EXPECT_EQ(late->state, tavrel::completed);
    EXPECT_EQ(printer::job::find(late->job->oid)->state(), tavrel::completed);
    EXPECT_FALSE(queue.last_document().empty());
    // The child's failures reach the test only through its standard error.
    const ::testing::TestResult* own = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int part = 0; part < own->total_part_count(); ++part) {
        const ::testing::TestPartResult& failed = own->GetTestPartResult(part);
        const std::string text = std::string(failed.file_name() ? failed.file_name() : "") + ":" +
                                 std::to_string(failed.line_number()) + ": " + failed.message() + "\n";
        if (::write(standard_error, text.data(), text.size()) < 0)
            break;
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(FollowJobsDeathTest, TasksAreFollowedToTheirJobsTrueEnd) {
    tavrel_test::daemon_runs::expect_child_passes(follow_jobs, TAVREL_DESKTOP_PROGRAM);
}

} // namespace
