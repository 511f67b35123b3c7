// Another program's connection to the service's database (a backup, indexing or maintenance tool),
// which takes SQLite's locks as a test tells it.
#pragma once

#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrel_test {

class other_connection {
public:
    explicit other_connection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, rivlet::database::vfs_name()) !=
            SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        std::string key = tavrel::daemon_win32::key_statement();
        sqlite3_exec(db_, key.c_str(), nullptr, nullptr, nullptr);
        std::fill(key.begin(), key.end(), '\0');
        // It waits while the service's own short transactions are under way, as SQLite's programs do.
        sqlite3_busy_timeout(db_, wait_ms);
    }
    ~other_connection() { sqlite3_close(db_); }
    other_connection(const other_connection&) = delete;
    other_connection& operator=(const other_connection&) = delete;

    int run(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    // A read inside a transaction keeps SQLite's shared lock on the file until let_go.
    bool hold() { return run("BEGIN; SELECT count(*) FROM job;") == SQLITE_OK; }
    bool let_go() { return run("COMMIT;") == SQLITE_OK; }
    // Every job's state and file as the file holds them; with the lock held, as it held them then.
    std::map<std::int64_t, std::pair<int, std::string>> jobs() {
        std::map<std::int64_t, std::pair<int, std::string>> found;
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT oid, state, json_extract(json, '$.filename') FROM job;", -1,
                               &rows, nullptr) != SQLITE_OK)
            return {{-1, {-1, sqlite3_errmsg(db_)}}};
        while (sqlite3_step(rows) == SQLITE_ROW) {
            const auto* file = reinterpret_cast<const char*>(sqlite3_column_text(rows, 2));
            found[sqlite3_column_int64(rows, 0)] = {sqlite3_column_int(rows, 1), file != nullptr ? file : ""};
        }
        sqlite3_finalize(rows);
        return found;
    }
    // The oids of a table's rows as the file holds them.
    std::vector<std::int64_t> oids_of(const std::string& table) {
        std::vector<std::int64_t> oids;
        sqlite3_stmt* rows = nullptr;
        if (sqlite3_prepare_v2(db_, ("SELECT oid FROM " + table + " ORDER BY oid;").c_str(), -1, &rows,
                               nullptr) != SQLITE_OK)
            return {-1};
        while (sqlite3_step(rows) == SQLITE_ROW)
            oids.push_back(sqlite3_column_int64(rows, 0));
        sqlite3_finalize(rows);
        return oids;
    }
    // The first column of the query's first row as text; "" for none.
    std::string text_of(const std::string& sql) {
        sqlite3_stmt* row = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &row, nullptr) == SQLITE_OK &&
            sqlite3_step(row) == SQLITE_ROW && sqlite3_column_text(row, 0) != nullptr)
            text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
        sqlite3_finalize(row);
        return text;
    }
    // Every job's state alone.
    std::map<std::int64_t, int> job_states() {
        std::map<std::int64_t, int> states;
        for (const auto& [oid, job] : jobs())
            states[oid] = job.first;
        return states;
    }

private:
    static constexpr int wait_ms = 30000;
    sqlite3* db_ = nullptr;
};

} // namespace tavrel_test
