// The running service (a console run in this test program's own network namespace) while another
// program holds its database's lock: a job's end under a write lock is told at once and stored when the
// lock ends; an exclusive lock is waited for; a stop waits for what it holds back, or names what
// it lost and fails. A job's end on a disk that has filled is told and stored the same way once there is
// room. Get-Jobs lists jobs by their ends held in memory, under a lock that stays or one that comes and
// goes. A delete through the service API on a full disk is answered full, and a change on a disk that
// answers EIO is refused; their rows stay as they were past a restart. And rows that do not parse, each
// told once, with the ready line after them.
#include "configuration.h"
#include "daemon_win32.h"
#include "service_entry.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "service/support/administrator_calls.h"
#include "service/support/daemon_runs.h"
#include "service/support/other_connection.h"
#include "service/support/shelf_service.h"
#include "support/avahi_daemon.h"
#include "support/blocking_fs.h"
#include "support/own_mounts.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace storage_busy_test {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::run_command;
using tavrel_test::shelf_uuid;

using other_program = tavrel_test::other_connection;

constexpr const char* validate_job_text = R"({
    NAME "Validate-Job"
    OPERATION Validate-Job
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name tester
    ATTR mimeMediaType document-format application/pdf
    STATUS @status@
    DISPLAY status-message
}
)";

constexpr const char* job_state_text = R"({
    NAME "Get-Job-Attributes"
    OPERATION Get-Job-Attributes
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR integer job-id $job_id
    ATTR name requesting-user-name tester
    STATUS successful-ok
    DISPLAY job-state
}
)";

constexpr const char* get_jobs_text = R"({
    NAME "Get-Jobs"
    OPERATION Get-Jobs
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name tester
    ATTR keyword which-jobs $which
    ATTR keyword requested-attributes job-id,job-state
    STATUS successful-ok
    DISPLAY job-id
}
)";

// Ends the slow jobs a test started on every way out of it, an ASSERT's return too: a client still
// waiting has its task killed, which answers its Print-Job, and is joined.
class slow_jobs_end {
public:
    slow_jobs_end(std::thread* clients, const pid_t* tasks, std::size_t count)
        : clients_(clients), tasks_(tasks), count_(count) {}
    slow_jobs_end(const slow_jobs_end&) = delete;
    slow_jobs_end& operator=(const slow_jobs_end&) = delete;
    ~slow_jobs_end() {
        for (std::size_t i = 0; i < count_; ++i)
            if (clients_[i].joinable()) {
                if (tasks_[i] > 0)
                    ::kill(tasks_[i], SIGKILL);
                clients_[i].join();
            }
    }

private:
    std::thread* clients_;
    const pid_t* tasks_;
    std::size_t count_;
};

class StorageBusy : public tavrel_test::shelf_service {
protected:
    // The ids of the jobs Get-Jobs lists with that which-jobs keyword.
    std::set<std::int64_t> listed(const std::string& which) {
        const auto answer = ipptool(get_jobs_text, "-d which=" + which);
        EXPECT_EQ(answer.first, 0) << answer.second;
        std::set<std::int64_t> ids;
        const std::string marker = "job-id (integer) = ";
        for (std::size_t at = answer.second.find(marker); at != std::string::npos;
             at = answer.second.find(marker, at + 1))
            ids.insert(std::stoll(answer.second.substr(at + marker.size())));
        return ids;
    }

    // The service with its task stand-in: the job named "slow" waits in its task, which reports
    // nothing and writes its pid to a file, until the test ends it; the others print at once.
    std::vector<std::string> settings() const {
        return {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                "TAVREL_STANDIN_STATES=2,6",    "TAVREL_STANDIN_ONLY=slow",
                "TAVREL_STANDIN_PAUSE=1",       "TAVREL_STANDIN_REPORT=" + task_facts()};
    }
    std::string task_facts() const { return folder / "task-facts"; }

    // Starts the "slow" job's Print-Job in client (answered when the job ends) and returns the pid of
    // its waiting task; 0, with the client joined, when it did not start.
    pid_t start_slow_job(std::thread& client, std::pair<int, std::string>& answer) {
        std::filesystem::remove(task_facts());
        client = std::thread([this, &answer] { answer = print_job("slow", "successful-ok"); });
        if (tavrel_test::wait_until(
                [&] { return tavrel_test::read_file(task_facts()).rfind("pid=", 0) == 0; }))
            return static_cast<pid_t>(std::stol(tavrel_test::read_file(task_facts()).substr(4)));
        client.join();
        ADD_FAILURE() << "the slow job's task did not start: " << answer.second;
        return 0;
    }
};

// Another program holds a write lock while a job ends (its task dies with the document in the folder):
// the job's line says its end is not stored yet, Get-Job-Attributes tells the end at once while the
// file still holds the job as taken in, and the service says the database is busy once it has tried
// again and found the lock still held. Once the lock ends the file holds the job completed, the
// service says it took what it held back, and no write failed.
TEST_F(StorageBusy, AJobsEndUnderAWriteLockIsToldAtOnceAndStoredWhenTheLockEnds) {
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    other_program writer(database());

    std::thread client;
    std::pair<int, std::string> answer;
    pid_t task = 0;
    const slow_jobs_end ends(&client, &task, 1);
    task = start_slow_job(client, answer);
    ASSERT_GT(task, 0) << service.log();
    ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
    ASSERT_EQ(::kill(task, SIGKILL), 0);
    EXPECT_TRUE(service.wait_for("job 1 on printer 'Shelf'")) << service.log();
    EXPECT_TRUE(service.wait_for("bytes: completed, not stored yet: the database is busy")) << service.log();
    client.join();
    EXPECT_EQ(answer.first, 0) << answer.second;

    const auto told = ipptool(job_state_text, "-d job_id=1");
    EXPECT_EQ(told.first, 0) << told.second;
    EXPECT_EQ(tavrel_test::ipptool_value(told.second, "job-state"), "completed") << told.second;
    EXPECT_NE(writer.job_states()[1], tavrel::completed);
    // Said only by a try after the first that finds the lock still held: the lock stays until then.
    EXPECT_TRUE(service.wait_for("the database is busy: another program holds its lock")) << service.log();
    EXPECT_NE(writer.job_states()[1], tavrel::completed);

    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    EXPECT_TRUE(tavrel_test::wait_until([&] { return writer.job_states()[1] == tavrel::completed; }))
        << service.log();
    EXPECT_TRUE(service.wait_for("the database took the changes it held back while it was busy"))
        << service.log();
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("the database is busy: another program holds its lock"), std::string::npos) << log;
    EXPECT_NE(log.find("the database took the changes it held back while it was busy"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
}

// While another program holds the exclusive lock (nothing can even read the file), a request for the
// printer waits for it instead of being answered as a printer that is gone, and once the lock ends it
// passes.
TEST_F(StorageBusy, AnExclusiveLockIsWaitedFor) {
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    other_program writer(database());

    const struct {
        const char* name;
        const char* text;
        std::string variables;
    } requests_made[] = {
        {"Print-Job", tavrel_test::shelf_print_job_text, "-d job_name=locked -f " + document},
        {"Validate-Job", validate_job_text, ""},
    };
    for (const auto& request : requests_made) {
        SCOPED_TRACE(request.name);
        const std::size_t spells =
            tavrel_test::count_of(service.log(), "the database is busy: another program holds its lock");
        ASSERT_EQ(writer.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
        std::atomic<bool> answered{false};
        std::pair<int, std::string> taken;
        std::thread client([&] {
            taken = ipptool(request.text, request.variables);
            answered = true;
        });
        EXPECT_TRUE(tavrel_test::wait_until([&] {
            return tavrel_test::count_of(service.log(),
                                         "the database is busy: another program holds its lock") > spells;
        })) << service.log();
        EXPECT_FALSE(answered) << taken.second;
        ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
        client.join();
        EXPECT_EQ(taken.first, 0) << taken.second << service.log();
    }
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_EQ(log.find("the printer's service row is gone"), std::string::npos) << log;
    EXPECT_EQ(log.find("unable to find printer"), std::string::npos) << log;
}

// A stop while a reader holds the lock over a job's stored end: when the reader lets go while the stop
// waits, the end reaches the file and the run ends 0; when it holds on past the stop's time, the run
// names the job it lost in one line and ends 1.
TEST_F(StorageBusy, AStopWaitsForHeldChangesOrNamesWhatItLostAndFails) {
    const struct {
        const char* name;
        bool lets_go;
        int exit_code;
    } cases[] = {
        {"the reader lets go while the stop waits", true, 0},
        {"the reader holds on past the stop", false, tavrel::failed_exit_code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            rivlet::database::manager::create(winapi::utf8_to_utf16(database()));
            ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
            ASSERT_EQ(rivlet::database::manager::instance()->exec("DELETE FROM job;"), 0);
            rivlet::database::manager::create(u":memory:");
        }
        tavrel_test::service_process service({}, settings());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        other_program reader(database());

        std::thread client;
        std::pair<int, std::string> answer;
        pid_t task = 0;
        const slow_jobs_end ends(&client, &task, 1);
        task = start_slow_job(client, answer);
        ASSERT_GT(task, 0) << service.log();
        ASSERT_EQ(reader.run("BEGIN; SELECT count(*) FROM job;"), SQLITE_OK);
        const std::int64_t job = reader.job_states().rbegin()->first;
        ASSERT_EQ(::kill(task, SIGKILL), 0);
        EXPECT_TRUE(service.wait_for("bytes: completed")) << service.log();
        client.join();
        EXPECT_EQ(answer.first, 0) << answer.second;

        ASSERT_TRUE(service.send_signal(SIGTERM));
        EXPECT_TRUE(service.wait_for("stopping: waiting up to")) << service.log();
        if (c.lets_go) {
            ASSERT_EQ(reader.run("COMMIT;"), SQLITE_OK);
        }
        EXPECT_EQ(service.finish(), c.exit_code) << service.log();
        if (!c.lets_go) {
            ASSERT_EQ(reader.run("COMMIT;"), SQLITE_OK);
        }
        EXPECT_EQ(reader.job_states()[job] == tavrel::completed, c.lets_go);
        const std::string log = service.log();
        const std::string lost = "the changes held while the database was busy are lost: the service stopped "
                                 "while another program still held the database's lock; they held ";
        EXPECT_EQ(tavrel_test::count_of(log, "are lost"), c.lets_go ? 0u : 1u) << log;
        if (!c.lets_go) {
            EXPECT_NE(log.find(lost), std::string::npos) << log;
            EXPECT_NE(log.find("job " + std::to_string(job)), std::string::npos) << log;
        }
    }
}

// Two jobs end while another program holds the write lock, their ends kept in memory: Get-Jobs lists
// both among the ended jobs and all jobs and neither among those under way, with no row passed over as
// damaged, while the file still holds them as taken in; once the lock ends and the file has the ends, it
// answers the same.
TEST_F(StorageBusy, GetJobsListsJobsByTheirEndsHeldUnderAWriteLock) {
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    other_program writer(database());

    std::thread clients[2];
    std::pair<int, std::string> answers[2];
    pid_t tasks[2] = {};
    const slow_jobs_end ends(clients, tasks, 2);
    for (int i = 0; i < 2 && (i == 0 || tasks[i - 1] > 0); ++i)
        tasks[i] = start_slow_job(clients[i], answers[i]);
    ASSERT_TRUE(tasks[0] > 0 && tasks[1] > 0) << service.log();
    const std::set<std::int64_t> both = listed("not-completed");
    ASSERT_EQ(both.size(), 2u) << service.log();

    ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
    for (const pid_t task : tasks)
        EXPECT_EQ(::kill(task, SIGKILL), 0);
    EXPECT_TRUE(tavrel_test::wait_until([&] {
        return tavrel_test::count_of(service.log(), "completed, not stored yet: the database is busy") >= 2;
    })) << service.log();
    for (int i = 0; i < 2; ++i) {
        clients[i].join();
        EXPECT_EQ(answers[i].first, 0) << answers[i].second;
    }

    const struct {
        const char* which;
        std::set<std::int64_t> ids;
    } cases[] = {{"completed", both}, {"all", both}, {"not-completed", {}}};
    for (const auto& c : cases)
        EXPECT_EQ(listed(c.which), c.ids) << "held, " << c.which;
    for (const std::int64_t job : both)
        EXPECT_NE(writer.job_states()[job], tavrel::completed) << job;

    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    EXPECT_TRUE(tavrel_test::wait_until([&] {
        const std::map<std::int64_t, int> states = writer.job_states();
        return std::all_of(both.begin(), both.end(),
                           [&](std::int64_t job) { return states.at(job) == tavrel::completed; });
    })) << service.log();
    for (const auto& c : cases)
        EXPECT_EQ(listed(c.which), c.ids) << "stored, " << c.which;
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_EQ(log.find("passed over as damaged"), std::string::npos) << log;
    EXPECT_EQ(log.find("are lost"), std::string::npos) << log;
}

// Jobs printed while another program takes the write lock and lets it go again and again: whenever their
// states are kept in memory or stored, each Get-Jobs lists every job answered ok before it. The lock's
// rhythm only shapes the load; what is asserted holds whatever it meets.
TEST_F(StorageBusy, UnderALockThatComesAndGoesGetJobsListsEveryJobTakenIn) {
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    other_program writer(database());
    std::atomic<bool> done{false};
    std::thread locks([&] {
        while (!done) {
            if (writer.run("BEGIN IMMEDIATE;") != SQLITE_OK)
                continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            writer.run("ROLLBACK;");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    constexpr std::size_t rounds = 12;
    std::size_t taken = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        const auto answer = print_job("round-" + std::to_string(round), "successful-ok");
        EXPECT_EQ(answer.first, 0) << answer.second;
        if (answer.first == 0)
            ++taken;
        EXPECT_GE(listed("all").size(), taken) << "round " << round;
    }
    done = true;
    locks.join();
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_EQ(log.find("passed over as damaged"), std::string::npos) << log;
}

// The service's storage on a small file system of the test's own, which a test fills and frees.
class StorageFull : public tavrel_test::on_small_disk<StorageBusy> {};

// A job whose end comes while the disk is full: its line says the end is not stored yet, Get-Job-
// Attributes tells it at once while the file still holds the job as taken in, and a new job meanwhile is
// told at once that the storage is full. When room is made, the end is stored without a restart and the
// run ends 0; a stop while there is still none names the job in one line and ends 1, and the next start
// settles the job from what it finds.
TEST_F(StorageFull, AJobsEndOnAFullDiskIsToldAtOnceAndStoredOnceThereIsRoom) {
    const struct {
        const char* name;
        bool room_made;
        int exit_code;
    } cases[] = {
        {"room is made while the service runs", true, 0},
        {"the service stops while the disk is full", false, tavrel::failed_exit_code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrel_test::service_process service({}, settings());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        other_program reader(database());
        const std::int64_t job = reader.job_states().empty() ? 1 : reader.job_states().rbegin()->first + 1;
        const std::string job_text = "job " + std::to_string(job);

        std::thread client;
        std::pair<int, std::string> answer;
        pid_t task = 0;
        const slow_jobs_end ends(&client, &task, 1);
        task = start_slow_job(client, answer);
        ASSERT_GT(task, 0) << service.log();
        const std::string filler = tavrel_test::fill_file_system(disk->path());
        ASSERT_FALSE(filler.empty());
        ASSERT_EQ(::kill(task, SIGKILL), 0);
        EXPECT_TRUE(service.wait_for(job_text + " on printer 'Shelf'")) << service.log();
        EXPECT_TRUE(service.wait_for("bytes: completed, not stored yet: the database's disk is full"))
            << service.log();
        client.join();
        EXPECT_EQ(answer.first, 0) << answer.second;

        const auto told = ipptool(job_state_text, "-d job_id=" + std::to_string(job));
        EXPECT_EQ(told.first, 0) << told.second;
        EXPECT_EQ(tavrel_test::ipptool_value(told.second, "job-state"), "completed") << told.second;
        EXPECT_NE(reader.job_states()[job], tavrel::completed);

        // A new job meanwhile, its document fitting in the few KiB left, is told at once that the
        // storage is full: no wait makes room, and its client tries again.
        std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 4096);
        const auto refused = print_job("refused", "server-error-busy");
        EXPECT_EQ(refused.first, 0) << refused.second << service.read_available();
        EXPECT_NE(refused.second.find("the service's storage is full"), std::string::npos) << refused.second;

        if (c.room_made) {
            ASSERT_TRUE(std::filesystem::remove(filler));
            EXPECT_TRUE(
                tavrel_test::wait_until([&] { return reader.job_states()[job] == tavrel::completed; }, 10000))
                << service.log();
            EXPECT_TRUE(service.wait_for("the database took the changes it kept while its disk was full"))
                << service.log();
        }
        EXPECT_EQ(service.stop_with(SIGTERM), c.exit_code) << service.log();
        const std::string log = service.log();
        EXPECT_EQ(tavrel_test::count_of(log, "the database's disk is full: changes are kept"), 1u) << log;
        EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;
        EXPECT_EQ(tavrel_test::count_of(log, "are lost"), c.room_made ? 0u : 1u) << log;
        if (!c.room_made) {
            EXPECT_NE(log.find("the changes held while the disk was full are lost: the service stopped while "
                               "the database's disk had no room for them; they held " +
                               job_text + "\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(reader.job_states()[job], tavrel::completed);
            ASSERT_TRUE(std::filesystem::remove(filler));
            tavrel_test::service_process next({}, settings());
            EXPECT_TRUE(next.wait_for("Starting run loop")) << next.log();
            EXPECT_TRUE(tavrel_test::wait_until([&] {
                return reader.job_states()[job] == tavrel::completed;
            })) << next.log();
            EXPECT_EQ(next.stop_with(SIGTERM), 0) << next.log();
        }
    }
}

// Print-Jobs while the disk of the service's storage is full, or has a few KiB left (the document fits,
// the job's row does not): each is answered server-error-busy saying the storage is full, never as an
// internal error, and leaves no row, no spool file and no file in the printer's folder. The refusals
// write one line a second at most; once room is made, the next job is stored and prints.
TEST_F(StorageFull, ANewJobOnAFullDiskIsToldBusyAndLeavesNothing) {
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    other_program reader(database());
    const std::map<std::int64_t, int> stored = reader.job_states();
    const std::string spool = folder / "Marnwick/Tavrel/Spooler";
    const auto files_in = [](const std::string& path) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        return names;
    };
    const struct {
        const char* name;
        std::uintmax_t left; // bytes
        const char* line;
    } cases[] = {
        {"the disk is full", 0, "the spool folder's disk is full: new jobs are refused until it has room"},
        {"4 KiB are left", 4096, "the database's disk is full: new jobs are refused until it has room"},
        {"24 KiB are left", 24576, "the database's disk is full: new jobs are refused until it has room"},
    };
    constexpr int jobs_each = 10;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string filler = tavrel_test::fill_file_system(disk->path());
        ASSERT_FALSE(filler.empty());
        std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - c.left);
        for (int job = 0; job < jobs_each; ++job) {
            const auto refused = print_job("refused", "server-error-busy");
            EXPECT_EQ(refused.first, 0) << refused.second << service.read_available();
            EXPECT_NE(refused.second.find("the service's storage is full"), std::string::npos)
                << refused.second;
        }
        EXPECT_EQ(reader.job_states(), stored);
        EXPECT_TRUE(tavrel_test::wait_until([&] { return files_in(spool).empty(); }, 10000))
            << testing::PrintToString(files_in(spool));
        EXPECT_TRUE(files_in(shelf).empty()) << testing::PrintToString(files_in(shelf));
        EXPECT_GE(tavrel_test::count_of(service.log(), c.line), 1u) << service.log();
        ASSERT_TRUE(std::filesystem::remove(filler));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

    const auto taken = print_job("taken", "successful-ok");
    EXPECT_EQ(taken.first, 0) << taken.second << service.log();
    EXPECT_TRUE(tavrel_test::wait_until([&] {
        const std::map<std::int64_t, int> now = reader.job_states();
        return now.size() == stored.size() + 1 && now.rbegin()->second == tavrel::completed;
    })) << service.log();
    EXPECT_EQ(files_in(shelf).size(), 1u) << testing::PrintToString(files_in(shelf));
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    // One line a second at most for each door, and one more (the first).
    for (const char* line : {"the spool folder's disk is full", "the database's disk is full: new jobs"})
        EXPECT_LE(tavrel_test::count_of(log, line), static_cast<std::size_t>(seconds) + 2) << line << "\n"
                                                                                           << log;
    for (const char* absent : {"unable to save job", "Unable to spool", "the spool file", "a write failed",
                               "sqlite3_step() failed", "sqlite3_exec() failed"})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
}

// The service's API reply that says the storage is full, as the administrator's client prints it.
constexpr const char* full_reply =
    R"({"error": {"code": -32003, "message": "the service's storage is full"}, "id": 2, "jsonrpc": "2.0"})";

bool answered_ok(const std::string& reply) {
    return reply.rfind("{", 0) == 0 && reply.find("\"error\"") == std::string::npos &&
           reply.find("\"id\": 2") != std::string::npos;
}

// A job that ended, a namespace and a printer, stored, are deleted through the service API while the disk
// is full: each delete is answered that the storage is full, and once room is back and the service has
// started again each row is still there. Deleted then, they are gone after the next start.
TEST_F(StorageFull, ADeleteOnAFullDiskIsAnsweredFullAndItsRowStaysPastARestart) {
    const tavrel_test::administrator_calls administrator(folder / "administrator");
    if (!administrator.ready())
        GTEST_SKIP() << administrator.why();
    other_program reader(database());
    struct stored_row {
        const char* method;
        const char* table;
        std::int64_t oid;
        std::string told; // what the log names it by
    };
    std::vector<stored_row> rows;
    const auto stays = [&](const stored_row& row) {
        const std::vector<std::int64_t> oids = reader.oids_of(row.table);
        return std::count(oids.begin(), oids.end(), row.oid) == 1;
    };
    const auto params_of = [](const stored_row& row) {
        return "[[{\"oid\":" + std::to_string(row.oid) + "}]]";
    };
    {
        tavrel_test::service_process service({}, settings());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        const auto taken = print_job("kept", "successful-ok");
        ASSERT_EQ(taken.first, 0) << taken.second;
        ASSERT_FALSE(reader.job_states().empty());
        const std::int64_t job = reader.job_states().rbegin()->first;
        ASSERT_TRUE(tavrel_test::wait_until([&] { return reader.job_states()[job] == tavrel::completed; }))
            << service.log();
        ASSERT_TRUE(answered_ok(administrator.call(
            "update_services", R"([[{"oid":0,"klass":"printer","display-name":"Hall"}]])")))
            << service.log();
        ASSERT_FALSE(reader.oids_of("namespace").empty());
        ASSERT_FALSE(reader.oids_of("service").empty());
        rows = {{"delete_jobs", "job", job, "job " + std::to_string(job)},
                {"delete_namespaces", "namespace", reader.oids_of("namespace").front(), ""},
                {"delete_services", "service", reader.oids_of("service").back(), "service 'Hall'"}};
        rows[1].told = "namespace " + std::to_string(rows[1].oid);

        const std::string filler = tavrel_test::fill_file_system(disk->path());
        ASSERT_FALSE(filler.empty());
        for (const stored_row& row : rows) {
            EXPECT_EQ(administrator.call(row.method, params_of(row)), full_reply) << row.method << "\n"
                                                                                  << service.log();
            EXPECT_TRUE(stays(row)) << row.method;
        }
        ASSERT_TRUE(std::filesystem::remove(filler));
        EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
        const std::string log = service.log();
        for (const stored_row& row : rows)
            EXPECT_EQ(tavrel_test::count_of(log, "unable to delete " + row.told +
                                                     ": the service's storage is full"),
                      1u)
                << log;
        EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;
    }
    {
        tavrel_test::service_process service({}, settings());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        EXPECT_EQ(listed("all").count(rows[0].oid), 1u);
        for (const stored_row& row : rows) {
            EXPECT_TRUE(stays(row)) << row.method;
            EXPECT_TRUE(answered_ok(administrator.call(row.method, params_of(row)))) << row.method << "\n"
                                                                                     << service.log();
        }
        EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    }
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    EXPECT_EQ(listed("all").count(rows[0].oid), 0u);
    for (const stored_row& row : rows)
        EXPECT_FALSE(stays(row)) << row.method;
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
}

// The service's storage on a file system whose calls the test can make fail.
class StorageFailing : public tavrel_test::on_failing_disk<StorageBusy> {};

// A job and a namespace deleted, and a namespace changed, through the service API while the disk answers
// every write with EIO: each is refused, never answered as done, and once the disk writes again and the
// service has started again the rows are as they were.
TEST_F(StorageFailing, ChangesOnADiskThatAnswersEioAreRefusedAndTheRowsStayAsTheyWere) {
    const tavrel_test::administrator_calls administrator(folder / "administrator");
    if (!administrator.ready())
        GTEST_SKIP() << administrator.why();
    other_program reader(database());
    std::int64_t job = 0;
    std::int64_t space = 0;
    const auto namespace_row = [&] {
        return reader.text_of("SELECT json FROM namespace WHERE oid = " + std::to_string(space) + ";");
    };
    std::string space_before;
    {
        tavrel_test::service_process service({}, settings());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        const auto taken = print_job("kept", "successful-ok");
        ASSERT_EQ(taken.first, 0) << taken.second;
        ASSERT_FALSE(reader.job_states().empty());
        job = reader.job_states().rbegin()->first;
        ASSERT_TRUE(tavrel_test::wait_until([&] { return reader.job_states()[job] == tavrel::completed; }))
            << service.log();
        ASSERT_FALSE(reader.oids_of("namespace").empty());
        space = reader.oids_of("namespace").front();
        space_before = namespace_row();
        ASSERT_NE(space_before.find("\"enabled\":true"), std::string::npos) << space_before;

        const struct {
            const char* method;
            std::string params;
            std::string told; // the log's line
        } changes[] = {
            {"delete_jobs", "[[{\"oid\":" + std::to_string(job) + "}]]",
             "unable to delete job " + std::to_string(job)},
            {"delete_namespaces", "[[{\"oid\":" + std::to_string(space) + "}]]",
             "unable to delete namespace " + std::to_string(space)},
            {"update_namespaces",
             "[[{\"oid\":" + std::to_string(space) + ",\"uri\":\"air://local.\",\"enabled\":false}]]",
             "unable to store namespace " + std::to_string(space)},
        };
        for (const auto& change : changes) {
            SCOPED_TRACE(change.method);
            disk->fail(FUSE_WRITE, EIO);
            const std::string reply = administrator.call(change.method, change.params);
            disk->fail(FUSE_WRITE, 0);
            EXPECT_EQ(reply.rfind("{\"error\": {\"code\": ", 0), 0u) << reply << "\n" << service.log();
            // The line may reach the log after the reply.
            EXPECT_TRUE(service.wait_for(change.told)) << service.log();
            EXPECT_EQ(tavrel_test::count_of(service.log(), change.told), 1u) << service.log();
        }
        EXPECT_EQ(reader.job_states().count(job), 1u);
        EXPECT_EQ(namespace_row(), space_before);
        EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    }
    tavrel_test::service_process service({}, settings());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    EXPECT_EQ(listed("all").count(job), 1u);
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_EQ(namespace_row(), space_before);
}

// A job row and the settings row whose JSON does not parse (bytes changed in them, as damage in their
// pages leaves them): each is told in one line naming its table and oid, however often it is read; the
// settings read as the defaults, whose level logs, so the ready line and the other lines come.
TEST_F(StorageBusy, DamagedJobAndSettingsRowsAreToldOnceAndTheRunLogs) {
    ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(database())));
    const smart_ref<rivlet::database::manager> db = rivlet::database::manager::instance();
    ASSERT_EQ(db->exec(tavrel::daemon_win32::key_statement()), 0);
    const smart_ref<tavrel::service> shelf_row = tavrel::service::find_by_uuid(shelf_uuid);
    ASSERT_TRUE(shelf_row);
    std::vector<std::int64_t> jobs;
    for (const char* name : {"first", "damaged", "third"}) {
        const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
        job->set_name(name);
        job->set_printer_id(shelf_row->oid);
        job->set_state(tavrel::completed);
        ASSERT_TRUE(job->save(true));
        jobs.push_back(job->oid);
    }
    for (const auto& [table, oid] :
         {std::pair<std::string, std::int64_t>{"job", jobs[1]}, {"configuration", configuration::row_id}}) {
        const smart_ref<rivlet::database::statement> row =
            db->select("SELECT json FROM " + table + " WHERE oid = ?;", {oid});
        ASSERT_TRUE(row->step());
        std::string json = row->column_text(0);
        ASSERT_GT(json.size(), 20u);
        json[json.find("\":") + 1] = 'X';
        ASSERT_EQ(db->exec("UPDATE " + table + " SET json = ? WHERE oid = ?;", {json, oid}), 0);
    }
    rivlet::database::manager::create(u":memory:");

    const std::string get_jobs = R"({
    NAME "Get-Jobs"
    OPERATION Get-Jobs
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name tester
    ATTR keyword which-jobs completed
    ATTR keyword requested-attributes job-id,job-name
    STATUS successful-ok
    DISPLAY job-name
}
)";
    // Started twice: the line comes on every start, once.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        tavrel_test::service_process service(std::vector<std::string>{},
                                             std::vector<std::string>{"ProgramData=" + folder.path()});
        ASSERT_TRUE(service.wait_for("ready: ")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        for (int asked = 0; asked < 2; ++asked) {
            const auto listed = ipptool(get_jobs, "");
            EXPECT_EQ(listed.first, 0) << listed.second;
            EXPECT_NE(listed.second.find("first"), std::string::npos) << listed.second;
            EXPECT_NE(listed.second.find("third"), std::string::npos) << listed.second;
        }
        EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
        const std::string log = service.log();
        EXPECT_EQ(tavrel_test::count_of(log, "job row " + std::to_string(jobs[1]) +
                                                 " holds JSON that does not parse: passed over as damaged"),
                  1u)
            << log;
        EXPECT_EQ(tavrel_test::count_of(log, "configuration row " + std::to_string(configuration::row_id) +
                                                 " holds JSON that does not parse: passed over as damaged"),
                  1u)
            << log;
        EXPECT_EQ(tavrel_test::count_of(log, "passed over as damaged"), 2u) << log;
    }
}

} // namespace storage_busy_test
