// What the running service answers a client's change stays true after a stop: every change the service
// API takes (namespaces, printers, jobs, stored values, settings), made while the storage cannot take it
// (a full disk, another program's IMMEDIATE lock, a disk that answers EIO), is refused in that fault's
// words with nothing changed, and a start after a stop while still faulty, once the fault is gone, reads
// every row as the answer said. A cancel under another program's lock that a stop cuts short is never
// told canceled, and the job does not read canceled afterwards. An update of an ended job that asks
// another end with only part of its row changes nothing of that row.
#include "service/support/administrator_calls.h"
#include "service/support/other_connection.h"
#include "service/support/shelf_service.h"
#include "support/avahi_daemon.h"
#include "support/blocking_fs.h"
#include "support/own_mounts.h"
#include "support/service_process.h"
#include "support/text.h"

#include "RUJobState.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace storage_answers_test {

using other_program = tavrel_test::other_connection;

constexpr const char* cancel_job_text = R"({
    NAME "Cancel-Job"
    OPERATION Cancel-Job
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR integer job-id $job_id
    ATTR name requesting-user-name tester
    STATUS @status@
    DISPLAY status-message
}
)";

// The faults the storage meets, and how the service API tells each.
enum class fault { full, locked, failing };

std::string error_reply(int code, const std::string& message) {
    return "{\"error\": {\"code\": " + std::to_string(code) + ", \"message\": \"" + message +
           "\"}, \"id\": 2, \"jsonrpc\": \"2.0\"}";
}

bool answered_ok(const std::string& reply) {
    return reply.rfind("{", 0) == 0 && reply.find("\"error\"") == std::string::npos &&
           reply.find("\"id\": 2") != std::string::npos;
}

// The service, its "Shelf" printer and the task stand-in whose job named "slow" waits without a report
// until it is ended; the storage's folder is a file system of the fixture's (mounted before the first
// start).
class StorageAnswers : public tavrel_test::shelf_service {
protected:
    std::vector<std::string> settings() const {
        return {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                "TAVREL_STANDIN_STATES=2,6",    "TAVREL_STANDIN_ONLY=slow",
                "TAVREL_STANDIN_PAUSE=1",       "TAVREL_STANDIN_REPORT=" + task_facts()};
    }
    std::string task_facts() const { return folder / "task-facts"; }

    // A job that printed and ended through the running service: its oid, or 0.
    std::int64_t ended_job(other_program& reader) {
        if (print_job("done", "successful-ok").first != 0)
            return 0;
        const std::int64_t ended = reader.job_states().rbegin()->first;
        return tavrel_test::wait_until([&] { return reader.job_states()[ended] == tavrel::completed; })
                   ? ended
                   : 0;
    }

    // Starts the "slow" job's Print-Job in client and waits until its task runs; the job's oid, or 0.
    std::int64_t start_slow_job(other_program& reader, std::thread& client,
                                std::pair<int, std::string>& answer) {
        std::filesystem::remove(task_facts());
        const std::map<std::int64_t, int> before = reader.job_states();
        client = std::thread([this, &answer] { answer = print_job("slow", "successful-ok"); });
        if (!tavrel_test::wait_until(
                [&] { return tavrel_test::read_file(task_facts()).rfind("pid=", 0) == 0; }))
            return 0;
        const std::map<std::int64_t, int> now = reader.job_states();
        return now.size() > before.size() ? now.rbegin()->first : 0;
    }

    // Every change door of the service API, made once while the storage meets the fault: each answer is
    // that fault's refusal, and after a stop while still faulty, with the fault gone, a new start reads
    // every row as it was.
    void every_change_is_refused_and_a_restart_agrees(fault met, const std::function<void()>& begin,
                                                      const std::function<void()>& end);

    std::optional<tavrel_test::administrator_calls> administrator;
};

// The service's storage on a small file system that the test fills.
class StorageAnswersFull : public tavrel_test::on_small_disk<StorageAnswers> {};

// The service's storage behind a file system whose writes the test makes fail.
class StorageAnswersFailing : public tavrel_test::on_failing_disk<StorageAnswers> {};

void StorageAnswers::every_change_is_refused_and_a_restart_agrees(fault met,
                                                                  const std::function<void()>& begin,
                                                                  const std::function<void()>& end) {
    administrator.emplace(folder / "administrator");
    if (!administrator->ready())
        GTEST_SKIP() << administrator->why();
    other_program reader(database());
    const auto row = [&reader](const std::string& table, std::int64_t oid) {
        return reader.text_of("SELECT json FROM " + table + " WHERE oid = " + std::to_string(oid) + ";");
    };
    const auto settings_row = [&reader] { return reader.text_of("SELECT json FROM configuration;"); };

    tavrel_test::service_process service({}, settings());
    ASSERT_EQ(tavrel_test::serves(service), "");
    // What the changes reach: a namespace, the shelf, a second printer, an ended job, a running one, a
    // stored value.
    const std::int64_t ended = ended_job(reader);
    ASSERT_GT(ended, 0) << service.log();
    ASSERT_TRUE(answered_ok(
        administrator->call("update_services", R"([[{"oid":0,"klass":"printer","display-name":"Hall"}]])")))
        << service.log();
    ASSERT_TRUE(answered_ok(administrator->call("store_string_for_key", R"(["kept-value","here",0])")));
    const std::int64_t space = reader.oids_of("namespace").front();
    const std::int64_t shelf_row = reader.oids_of("service").front();
    const std::int64_t hall = reader.oids_of("service").back();
    ASSERT_NE(shelf_row, hall);
    std::thread client;
    std::pair<int, std::string> slow_answer;
    const std::int64_t running = start_slow_job(reader, client, slow_answer);
    ASSERT_GT(running, 0) << service.log();

    const std::string namespace_before = row("namespace", space);
    const std::string shelf_before = row("service", shelf_row);
    const std::string ended_before = row("job", ended);
    const std::string settings_before = settings_row();
    const std::size_t services_before = reader.oids_of("service").size();
    const std::string oid = std::to_string(ended);
    const struct {
        const char* door;
        std::string method;
        std::string params;
        // Whether the rows the change reaches read as before it (after the restart).
        std::function<bool()> unchanged;
    } changes[] = {
        {"a namespace changed", "update_namespaces",
         "[[{\"oid\":" + std::to_string(space) + ",\"uri\":\"air://local.\",\"enabled\":false}]]",
         [&] { return row("namespace", space) == namespace_before; }},
        {"a namespace added", "update_namespaces", R"([[{"oid":0,"uri":"gcp://added@example.org"}]])",
         [&] { return reader.oids_of("namespace").size() == 1; }},
        {"a namespace deleted", "delete_namespaces", "[[{\"oid\":" + std::to_string(space) + "}]]",
         [&] { return row("namespace", space) == namespace_before; }},
        {"a printer renamed", "update_services",
         "[[{\"oid\":" + std::to_string(shelf_row) + ",\"klass\":\"printer\",\"display-name\":\"Renamed\"}]]",
         [&] { return row("service", shelf_row) == shelf_before; }},
        {"a printer added", "update_services", R"([[{"oid":0,"klass":"printer","display-name":"Added"}]])",
         [&] { return reader.oids_of("service").size() == services_before; }},
        {"a printer deleted", "delete_services", "[[{\"oid\":" + std::to_string(hall) + "}]]",
         [&] { return reader.oids_of("service").size() == services_before; }},
        {"a job canceled", "update_jobs",
         "[[{\"oid\":" + std::to_string(running) + ",\"state\":" + std::to_string(tavrel::canceled) + "}]]",
         [&] { return reader.job_states()[running] != tavrel::canceled; }},
        {"a job deleted", "delete_jobs", "[[{\"oid\":" + oid + "}]]",
         [&] { return row("job", ended) == ended_before; }},
        {"a value stored", "store_string_for_key", R"(["new-value","there",0])",
         [&] { return settings_row() == settings_before; }},
        {"a number stored", "store_integer_for_key", R"(["new-number",7,0])",
         [&] { return settings_row() == settings_before; }},
        {"a value deleted", "delete_value_for_key", R"(["kept-value"])",
         [&] { return settings_row() == settings_before; }},
        {"the log level set", "set_log_level", "[5]", [&] { return settings_row() == settings_before; }},
    };
    const std::string refused = met == fault::full ? error_reply(-32003, "the service's storage is full")
                                : met == fault::locked
                                    ? error_reply(-32009, "the service's storage is busy: "
                                                          "another program holds it")
                                    : error_reply(-32003, "the service's storage cannot be "
                                                          "written: the disk that holds it "
                                                          "reports an error");
    begin();
    // Under a lock every call waits the storage limit: they wait side by side.
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& change : changes)
        calls.emplace_back(change.method, change.params);
    std::vector<std::string> replies = administrator->calls_side_by_side(calls);
    ASSERT_EQ(replies.size(), std::size(changes)) << service.read_available();
    for (std::size_t n = 0; n < std::size(changes); ++n)
        EXPECT_EQ(replies[n], refused) << changes[n].door << "\n" << service.read_available();
    // The stop comes while the storage is still faulty; the slow job's client hears its end then.
    service.stop_with(SIGTERM);
    client.join();
    end();
    const std::string log = service.log();
    for (const char* absent : {"Internal Error", "unable to open database file", "a write failed"})
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;

    tavrel_test::service_process next({}, settings());
    ASSERT_EQ(tavrel_test::serves(next), "");
    // The earlier run's unfinished job is settled by the start, never as canceled.
    EXPECT_TRUE(tavrel_test::wait_until([&] { return tavrel::is_final_state(reader.job_states()[running]); }))
        << next.log();
    for (const auto& change : changes)
        EXPECT_TRUE(change.unchanged()) << change.door;
    EXPECT_EQ(next.stop_with(SIGTERM), 0) << next.log();
}

TEST_F(StorageAnswersFull, EveryChangeOnAFullDiskIsRefusedFullAndARestartAgrees) {
    std::string filler;
    every_change_is_refused_and_a_restart_agrees(
        fault::full, [&] { filler = tavrel_test::fill_file_system(disk->path()); },
        [&] { std::filesystem::remove(filler); });
}

TEST_F(StorageAnswers, EveryChangeUnderAnImmediateLockIsRefusedBusyAndARestartAgrees) {
    std::optional<other_program> writer;
    every_change_is_refused_and_a_restart_agrees(
        fault::locked,
        [&] {
            writer.emplace(database());
            ASSERT_EQ(writer->run("BEGIN IMMEDIATE;"), SQLITE_OK);
        },
        [&] {
            writer->run("ROLLBACK;");
            writer.reset();
        });
}

TEST_F(StorageAnswersFailing, EveryChangeOnADiskThatAnswersEioIsRefusedInWordsAndARestartAgrees) {
    every_change_is_refused_and_a_restart_agrees(
        fault::failing, [&] { disk->fail(FUSE_WRITE, EIO); }, [&] { disk->fail(FUSE_WRITE, 0); });
}

// An IPP Cancel-Job of a running job while another program holds the IMMEDIATE lock waits for the
// storage; a stop during that wait ends the service without telling the cancel done, and the next start,
// once the lock is gone, never reads the job canceled.
TEST_F(StorageAnswers, ACancelUnderAnImmediateLockCutShortByAStopIsNeverToldNorReadCanceled) {
    other_program reader(database());
    // At the debug level the service says when it takes the cancel in.
    std::vector<std::string> talkative = settings();
    std::replace(talkative.begin(), talkative.end(), std::string("TAVREL_LOG_LEVEL=3"),
                 std::string("TAVREL_LOG_LEVEL=10"));
    tavrel_test::service_process service({}, talkative);
    ASSERT_EQ(tavrel_test::serves(service), "");
    std::thread client;
    std::pair<int, std::string> slow_answer;
    const std::int64_t running = start_slow_job(reader, client, slow_answer);
    ASSERT_GT(running, 0) << service.log();

    other_program writer(database());
    ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
    std::pair<int, std::string> canceled;
    std::thread canceler([&] {
        canceled = ipptool(cancel_job_text, "-d job_id=" + std::to_string(running), "successful-ok");
    });
    EXPECT_TRUE(service.wait_for("cancel_job request")) << service.log();
    // Nothing of the cancel is stored, nor told, while the lock holds.
    EXPECT_NE(reader.job_states()[running], tavrel::canceled);
    service.stop_with(SIGTERM);
    canceler.join();
    client.join();
    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    EXPECT_NE(canceled.first, 0) << canceled.second;
    EXPECT_EQ(service.log().find("is canceled before its document went anywhere"), std::string::npos)
        << service.log();

    tavrel_test::service_process next({}, settings());
    ASSERT_EQ(tavrel_test::serves(next), "");
    EXPECT_TRUE(tavrel_test::wait_until([&] { return tavrel::is_final_state(reader.job_states()[running]); }))
        << next.log();
    EXPECT_NE(reader.job_states()[running], tavrel::canceled);
    EXPECT_EQ(next.stop_with(SIGTERM), 0) << next.log();
}

// update_jobs asking an ended job for another end with a row that carries only its oid and state is
// refused (-32008), and nothing of that row changes: not its end, not its times; the job stays in the
// API's job list, also after a restart.
TEST_F(StorageAnswers, ARefusedUpdateOfAPartialRowChangesNothingOfIt) {
    administrator.emplace(folder / "administrator");
    if (!administrator->ready())
        GTEST_SKIP() << administrator->why();
    other_program reader(database());
    tavrel_test::service_process service({}, settings());
    ASSERT_EQ(tavrel_test::serves(service), "");
    const std::int64_t ended = ended_job(reader);
    ASSERT_GT(ended, 0) << service.log();
    const std::string job_row = "SELECT json FROM job WHERE oid = " + std::to_string(ended) + ";";
    const std::string before = reader.text_of(job_row);
    EXPECT_EQ(administrator->call("update_jobs", "[[{\"oid\":" + std::to_string(ended) + ",\"state\":" +
                                                     std::to_string(tavrel::canceled) + "}]]"),
              error_reply(-32008, "Permission Denied"));
    EXPECT_EQ(reader.text_of(job_row), before);
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();

    tavrel_test::service_process next({}, settings());
    ASSERT_EQ(tavrel_test::serves(next), "");
    EXPECT_EQ(reader.text_of(job_row), before);
    EXPECT_EQ(next.stop_with(SIGTERM), 0) << next.log();
}

} // namespace storage_answers_test
