// Work that another connection's exclusive lock refuses: each refused statement is counted, so that a
// read refused is never taken for an empty one, while a write kept instead is not refused; the work
// runs again once the storage waiter says the database answers, and is told busy when it gives up, or
// at once, on the run loop, where no waiter serves.
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"

#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using rivlet::smart_ref;
using namespace rivlet::database;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class StorageRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder / "data";
        ASSERT_TRUE(manager::create(std::u16string(path.begin(), path.end())));
        db = manager::instance();
        ASSERT_EQ(db->exec("CREATE TABLE item(oid INTEGER PRIMARY KEY, name TEXT);"
                           "INSERT INTO item VALUES(NULL, 'stored');"),
                  0);
        db->set_busy_wait(0);
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    void TearDown() override {
        set_storage_waiter(nullptr);
        sqlite3_close(other);
        manager::create(u":memory:");
    }

    int other_runs(const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); }

    // The names as this connection reads them; false when the lock refused the read.
    bool read_names(std::vector<std::string>& names) {
        const refusal_watch watch;
        names.clear();
        const smart_ref<statement> rows = db->select("SELECT name FROM item ORDER BY oid;");
        while (rows->step())
            names.push_back(rows->column_text(0));
        return !watch.refused();
    }

    tavrel_test::temp_folder folder;
    std::string path;
    smart_ref<manager> db;
    sqlite3* other = nullptr;
};

TEST_F(StorageRefusals, AReadRefusedByALockIsToldApartFromAnEmptyOne) {
    std::vector<std::string> names;
    EXPECT_TRUE(read_names(names));
    EXPECT_EQ(names, std::vector<std::string>{"stored"});

    ASSERT_EQ(other_runs("BEGIN EXCLUSIVE;"), SQLITE_OK);
    CaptureStderr();
    EXPECT_FALSE(read_names(names));
    GetCapturedStderr();
    EXPECT_TRUE(names.empty());

    // A write that the lock keeps from the file is held in memory, not refused.
    db->keep_busy_writes([] {});
    ASSERT_EQ(other_runs("COMMIT; BEGIN;"), SQLITE_OK);
    ASSERT_EQ(other_runs("SELECT count(*) FROM item;"), SQLITE_OK);
    const refusal_watch writing;
    EXPECT_EQ(db->exec("INSERT INTO item VALUES(NULL, 'held');"), 0);
    EXPECT_TRUE(db->commit_held());
    EXPECT_FALSE(writing.refused());
    ASSERT_EQ(other_runs("COMMIT;"), SQLITE_OK);
    EXPECT_EQ(db->retry_commit(), 0);
    EXPECT_TRUE(read_names(names));
    EXPECT_EQ(names, (std::vector<std::string>{"stored", "held"}));
}

TEST_F(StorageRefusals, RefusedWorkRunsAgainOnceTheWaiterSaysTheDatabaseAnswers) {
    std::function<void(bool)> waiting;
    std::int64_t first_refused = -1;
    int waits = 0;
    set_storage_waiter([&](std::int64_t since, std::function<void(bool)> then) {
        ++waits;
        first_refused = since;
        waiting = std::move(then);
    });
    std::vector<std::vector<std::string>> answers;
    int busy = 0;
    const auto read_or_wait = [&] {
        std::vector<std::string> names;
        if (!read_names(names))
            return false;
        answers.push_back(names);
        return true;
    };

    ASSERT_EQ(other_runs("BEGIN EXCLUSIVE;"), SQLITE_OK);
    CaptureStderr();
    attempt_storage(read_or_wait, [&] { ++busy; });
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(waiting);
    const std::int64_t since = first_refused;
    // Refused again after the waiter let it run: it waits on, its limit counted from its first refusal.
    std::exchange(waiting, nullptr)(true);
    GetCapturedStderr();
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(first_refused, since);
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(other_runs("COMMIT;"), SQLITE_OK);
    std::exchange(waiting, nullptr)(true);
    EXPECT_EQ(answers, std::vector<std::vector<std::string>>{{"stored"}});
    EXPECT_EQ(busy, 0);

    // The waiter gives up: the work is told busy and never runs.
    ASSERT_EQ(other_runs("BEGIN EXCLUSIVE;"), SQLITE_OK);
    CaptureStderr();
    attempt_storage(read_or_wait, [&] { ++busy; });
    GetCapturedStderr();
    ASSERT_TRUE(waiting);
    std::exchange(waiting, nullptr)(false);
    EXPECT_EQ(busy, 1);

    // Without a waiter: busy at once, on the run loop.
    set_storage_waiter(nullptr);
    CaptureStderr();
    attempt_storage(read_or_wait, [&] { ++busy; });
    GetCapturedStderr();
    EXPECT_EQ(busy, 1);
    EXPECT_TRUE(tavrel_test::run_until([&] { return busy == 2; }));
    ASSERT_EQ(other_runs("COMMIT;"), SQLITE_OK);
    EXPECT_EQ(answers.size(), 1u);
}

} // namespace
