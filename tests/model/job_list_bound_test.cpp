// The printer's jobs a selection lists when only its newest are wanted: the newest of the jobs it
// selects, in the order it asks for, cut at its limit, whatever its states, user and order.
#include "job_queries.h"
#include "model/model_fixture.h"

#include <algorithm>
#include <functional>

namespace {

using tavrel_test::ModelDatabase;

// A stored job as the reference below sees it.
struct job_list_row {
    std::int64_t oid;
    std::int64_t printer;
    std::int32_t state;
    std::string user;
};

// What the selection is to list of rows (oldest first): the newest of those it selects, then its order
// and limit.
std::vector<std::int64_t> job_list_expected(const std::vector<job_list_row>& rows,
                                            const tavrel::jobs::selection& which) {
    std::vector<std::int64_t> kept;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (which.newest > 0 && kept.size() >= static_cast<std::size_t>(which.newest))
            break;
        if (it->printer == which.printer_oid &&
            std::find(which.states.begin(), which.states.end(), it->state) != which.states.end() &&
            (!which.only_user || it->user == which.username))
            kept.push_back(it->oid);
    }
    if (!which.newest_first)
        std::reverse(kept.begin(), kept.end());
    if (which.limit > 0 && kept.size() > static_cast<std::size_t>(which.limit))
        kept.resize(static_cast<std::size_t>(which.limit));
    return kept;
}

TEST_F(ModelDatabase, OnlyTheNewestJobsOfASelectionAreListedInItsOrder) {
    // 600 jobs of printer 2 and 100 of printer 3 between them: pending and completed in turn, alice's
    // and bob's in turns of three.
    ASSERT_EQ(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
                       "INSERT INTO job(printerID, state) SELECT CASE WHEN i % 7 = 3 THEN 3 ELSE 2 END, "
                       "CASE i % 2 WHEN 0 THEN 0 ELSE 6 END FROM n;"),
              0);
    ASSERT_EQ(
        db->exec("UPDATE job SET json = json_object('oid', oid, 'printer_id', printerID, 'state', state, "
                 "'name', 'job ' || oid, 'username', CASE oid % 3 WHEN 0 THEN 'bob' ELSE 'alice' END);"),
        0);
    std::vector<job_list_row> stored;
    for (const std::string& line : rows("SELECT oid, printerID, state, json_extract(json, '$.username') "
                                        "FROM job ORDER BY oid;",
                                        4)) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            fields.push_back(line.substr(from, bar - from));
        fields.push_back(line.substr(from));
        ASSERT_EQ(fields.size(), 4u) << line;
        stored.push_back({std::stoll(fields[0]), std::stoll(fields[1]), std::stoi(fields[2]), fields[3]});
    }
    ASSERT_EQ(stored.size(), 700u);

    const std::vector<std::int32_t> both = {tavrel::pending, tavrel::completed};
    const std::vector<std::int32_t> waiting = {tavrel::pending};
    const struct {
        const char* name;
        std::vector<std::int32_t> states;
        bool newest_first;
        std::int32_t limit;
        std::int32_t newest;
        const char* user;
    } selections[] = {
        {"all, newest first, bounded", both, true, 0, 500, nullptr},
        {"all, newest first, a limit below the bound", both, true, 7, 500, nullptr},
        {"all, newest first, a limit above the bound", both, true, 550, 500, nullptr},
        {"all, oldest first, bounded", both, false, 0, 500, nullptr},
        {"all, oldest first, a limit below the bound", both, false, 4, 500, nullptr},
        {"pending, oldest first, fewer than the bound", waiting, false, 0, 500, nullptr},
        {"pending, oldest first, more than the bound", waiting, false, 0, 100, nullptr},
        {"pending, oldest first, a limit cuts the newest", waiting, false, 5, 100, nullptr},
        {"bob's, oldest first, bounded", both, false, 0, 50, "bob"},
        {"bob's pending, newest first, bounded", waiting, true, 0, 20, "bob"},
        {"all, oldest first, unbounded", both, false, 0, 0, nullptr},
    };
    for (const auto& entry : selections) {
        SCOPED_TRACE(entry.name);
        tavrel::jobs::selection which;
        which.printer_oid = 2;
        which.states = entry.states;
        which.newest_first = entry.newest_first;
        which.limit = entry.limit;
        which.newest = entry.newest;
        which.only_user = entry.user != nullptr;
        which.username = entry.user != nullptr ? entry.user : "";
        std::vector<std::int64_t> listed;
        for (auto cursor = tavrel::jobs::of_printer(which); cursor.get(); cursor.next()) {
            EXPECT_EQ(cursor.get()->name(), "job " + std::to_string(cursor.get()->oid));
            listed.push_back(cursor.get()->oid);
        }
        const std::vector<std::int64_t> expected = job_list_expected(stored, which);
        EXPECT_FALSE(expected.empty());
        if (entry.newest > 0) {
            EXPECT_LE(listed.size(), static_cast<std::size_t>(entry.newest));
        }
        EXPECT_TRUE(listed == expected) << listed.size() << " listed, " << expected.size() << " expected";
    }
}

} // namespace
