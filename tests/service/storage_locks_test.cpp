// The running service (a console run in this test program's own network namespace) while another
// program holds its database's exclusive lock, under which nothing can even read the file: a start, and
// Print-Jobs, Get-Jobs and Get-Job-Attributes, wait for the lock and are answered from the database once it
// ends, never as jobs that are gone; held past the limit each request is told busy, in a few lines.
#include "configuration.h"
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "service/support/other_connection.h"
#include "service/support/shelf_service.h"
#include "support/avahi_daemon.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace storage_locks_test {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::run_command;
using tavrel_test::shelf_uuid;

constexpr const char* get_jobs_text = R"({
    NAME "Get-Jobs"
    OPERATION Get-Jobs
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name tester
    ATTR keyword which-jobs completed
    STATUS @status@
    DISPLAY job-id
    DISPLAY status-message
}
)";

constexpr const char* job_attributes_text = R"({
    NAME "Get-Job-Attributes"
    OPERATION Get-Job-Attributes
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR integer job-id $job_id
    ATTR name requesting-user-name tester
    STATUS @status@
    DISPLAY job-state
    DISPLAY status-message
}
)";

class StorageLocks : public tavrel_test::shelf_service {
protected:
    // The client waits long enough for an answer given at the storage limit.
    StorageLocks() : shelf_service(90) {}

    // The service, whose stand-in tasks print every job at once.
    void start(std::unique_ptr<tavrel_test::service_process>& service) {
        service = std::make_unique<tavrel_test::service_process>(
            std::vector<std::string>{},
            std::vector<std::string>{"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                     "TAVREL_STANDIN_STATES=2,6"});
        ASSERT_TRUE(service->wait_for("Starting run loop")) << service->log();
        ASSERT_TRUE(tavrel_test::wait_for_pong());
    }

    std::size_t spooled_documents() const {
        std::size_t count = 0;
        std::error_code unknown;
        for (auto entry = std::filesystem::directory_iterator(spool_folder(), unknown);
             entry != std::filesystem::directory_iterator(); ++entry)
            ++count;
        return count;
    }

    // Prints the named jobs before any lock: each is stored completed.
    void print_before(const std::vector<std::string>& names, tavrel_test::other_connection& reader) {
        for (const std::string& name : names) {
            const auto answer = print_job(name, "successful-ok");
            ASSERT_EQ(answer.first, 0) << answer.second;
        }
        ASSERT_TRUE(tavrel_test::wait_until([&] {
            const auto states = reader.job_states();
            if (states.size() != names.size())
                return false;
            for (const auto& [oid, state] : states)
                if (state != tavrel::completed)
                    return false;
            return true;
        }));
    }
};

// Print-Jobs from several clients come while another program holds the exclusive lock: none is
// answered while it holds, and once it ends every one is stored and printed; the log says once that
// the database is busy, with no failed statement.
TEST_F(StorageLocks, PrintJobsUnderAShortExclusiveLockAreAllStoredOnceItEnds) {
    std::unique_ptr<tavrel_test::service_process> running;
    ASSERT_NO_FATAL_FAILURE(start(running));
    tavrel_test::service_process& service = *running;
    tavrel_test::other_connection writer(database());

    constexpr int clients = 6;
    ASSERT_EQ(writer.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
    std::atomic<int> answered{0};
    std::vector<std::pair<int, std::string>> answers(clients);
    std::vector<std::thread> threads;
    for (int n = 0; n < clients; ++n)
        threads.emplace_back([&, n] {
            answers[n] = print_job("locked-" + std::to_string(n), "successful-ok");
            ++answered;
        });
    EXPECT_TRUE(service.wait_for("the database is busy")) << service.log();
    // Every document taken in waits in the spool folder for its request's turn at the database.
    EXPECT_TRUE(tavrel_test::wait_until([&] { return spooled_documents() == clients; }));
    EXPECT_EQ(answered.load(), 0);
    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& [code, output] : answers)
        EXPECT_EQ(code, 0) << output;

    EXPECT_TRUE(tavrel_test::wait_until([&] {
        const auto states = writer.job_states();
        std::size_t completed = 0;
        for (const auto& [oid, state] : states)
            completed += state == tavrel::completed ? 1 : 0;
        return completed == clients;
    })) << service.log();
    for (int n = 0; n < clients; ++n)
        EXPECT_TRUE(std::filesystem::exists(shelf + "/locked-" + std::to_string(n) + ".pdf")) << n;
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    // The spell is told once; this test's own reads of the jobs' states may hold a job's end back a
    // moment afterwards, which its finished line tells ("not stored yet").
    EXPECT_EQ(tavrel_test::count_of(log, "the database is busy: another program holds its lock"), 1u) << log;
    EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("stayed busy"), std::string::npos) << log;
    EXPECT_EQ(log.find("unable to find printer"), std::string::npos) << log;
}

// With two jobs stored, Get-Jobs and Get-Job-Attributes each come under an exclusive lock of their own:
// none is answered while it holds (never successful-ok without the jobs, nor not-found), and once it
// ends each answers both jobs, completed.
TEST_F(StorageLocks, JobQueriesUnderAShortExclusiveLockAnswerTheJobsOnceItEnds) {
    std::unique_ptr<tavrel_test::service_process> running;
    ASSERT_NO_FATAL_FAILURE(start(running));
    tavrel_test::service_process& service = *running;
    tavrel_test::other_connection writer(database());
    ASSERT_NO_FATAL_FAILURE(print_before({"first", "second"}, writer));

    const struct {
        const char* name;
        const char* text;
        const char* variables;
        const char* shown;
        std::size_t times;
    } queries[] = {
        {"Get-Jobs", get_jobs_text, "", "job-id (integer) = ", 2},
        {"Get-Job-Attributes of job 1", job_attributes_text, "-d job_id=1", "job-state (enum) = completed",
         1},
        {"Get-Job-Attributes of job 2", job_attributes_text, "-d job_id=2", "job-state (enum) = completed",
         1},
    };
    for (const auto& query : queries) {
        SCOPED_TRACE(query.name);
        const std::size_t spells = tavrel_test::count_of(service.log(), "the database is busy");
        ASSERT_EQ(writer.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
        std::atomic<bool> answered{false};
        std::pair<int, std::string> answer;
        std::thread client([&] {
            answer = ipptool(query.text, query.variables);
            answered = true;
        });
        // Each lock is a busy spell of its own, told once: the query waits in it.
        EXPECT_TRUE(tavrel_test::wait_until([&] {
            return tavrel_test::count_of(service.log(), "the database is busy") > spells;
        })) << service.log();
        EXPECT_FALSE(answered) << answer.second;
        ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
        client.join();
        EXPECT_EQ(answer.first, 0) << answer.second;
        EXPECT_EQ(tavrel_test::count_of(answer.second, query.shown), query.times) << answer.second;
    }
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
}

// A start while another program holds the exclusive lock (nothing can even read the file) waits for it
// instead of failing: it says once that it waits, serves once the lock ends, and Get-Jobs lists the jobs
// stored before.
TEST_F(StorageLocks, AStartUnderAnExclusiveLockWaitsForItAndServesTheStoredJobs) {
    {
        std::unique_ptr<tavrel_test::service_process> first;
        ASSERT_NO_FATAL_FAILURE(start(first));
        tavrel_test::other_connection reader(database());
        ASSERT_NO_FATAL_FAILURE(print_before({"first", "second"}, reader));
        ASSERT_EQ(first->stop_with(SIGTERM), 0) << first->log();
    }
    tavrel_test::other_connection writer(database());
    ASSERT_EQ(writer.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
    tavrel_test::service_process service(std::vector<std::string>{},
                                         std::vector<std::string>{"ProgramData=" + folder.path(),
                                                                  "TAVREL_LOG_LEVEL=3",
                                                                  "TAVREL_STANDIN_STATES=2,6"});
    EXPECT_TRUE(service.wait_for("another program holds the database " + database() +
                                 ": the start waits for it, up to 30 s"))
        << service.log();
    EXPECT_EQ(service.log().find("Starting run loop"), std::string::npos) << service.log();
    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    const auto answer = ipptool(get_jobs_text, "");
    EXPECT_EQ(answer.first, 0) << answer.second;
    EXPECT_EQ(tavrel_test::count_of(answer.second, "job-id (integer) = "), 2u) << answer.second;

    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_EQ(tavrel_test::count_of(log, "the start waits for it"), 1u) << log;
    EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("unable to initialize database"), std::string::npos) << log;
    EXPECT_EQ(log.find("another program holds the service's storage"), std::string::npos) << log;
}

// Held past the limit a request waits (30 s): every Print-Job, Get-Jobs and Get-Job-Attributes that
// came meanwhile is told busy, nothing new is stored, and the refusals are told in a few lines, not one
// a request; once the lock ends the service takes jobs again.
TEST_F(StorageLocks, RequestsUnderAnExclusiveLockPastTheLimitAreToldBusy) {
    std::unique_ptr<tavrel_test::service_process> running;
    ASSERT_NO_FATAL_FAILURE(start(running));
    tavrel_test::service_process& service = *running;
    tavrel_test::other_connection writer(database());
    ASSERT_NO_FATAL_FAILURE(print_before({"stored"}, writer));

    ASSERT_EQ(writer.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
    constexpr int print_clients = 8;
    std::vector<std::pair<int, std::string>> answers(print_clients + 2);
    std::vector<std::thread> threads;
    for (int n = 0; n < print_clients; ++n)
        threads.emplace_back(
            [&, n] { answers[n] = print_job("late-" + std::to_string(n), "server-error-busy"); });
    threads.emplace_back([&] { answers[print_clients] = ipptool(get_jobs_text, "", "server-error-busy"); });
    threads.emplace_back([&] {
        answers[print_clients + 1] = ipptool(job_attributes_text, "-d job_id=1", "server-error-busy");
    });
    for (std::thread& thread : threads)
        thread.join();
    const auto held = writer.job_states();
    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    for (const auto& [code, output] : answers) {
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("the service's storage is busy"), std::string::npos) << output;
    }
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(writer.job_states().size(), 1u);
    EXPECT_EQ(print_job("after", "successful-ok").first, 0);

    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    const std::size_t refusal_lines = tavrel_test::count_of(log, "the database stayed busy for 30 s");
    EXPECT_GE(refusal_lines, 1u) << log;
    EXPECT_LT(refusal_lines, answers.size() / 2) << log;
    // Once the refused requests are answered the spell ends; a write of the service's own that the lock
    // still holds back may begin another.
    const std::size_t spells = tavrel_test::count_of(log, "the database is busy");
    EXPECT_GE(spells, 1u) << log;
    EXPECT_LE(spells, 2u) << log;
    EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
}

} // namespace storage_locks_test
