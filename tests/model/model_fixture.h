// A database file with the model's tables for one test, with helpers to watch a table, read raw
// rows and ask the sqlite3 shell about the file.
#pragma once

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrel_test {

using report = std::pair<int, std::vector<unsigned long long>>;

class ModelDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder / "model.db";
        ASSERT_TRUE(rivlet::database::manager::create(std::u16string(path.begin(), path.end())));
        db = rivlet::database::manager::instance();
        ASSERT_TRUE(db);
        // The order the daemon uses: the namespace, service and job tables, then share.
        EXPECT_TRUE(tavrel::nomspace::create_table());
        EXPECT_TRUE(tavrel::service::create_table());
        EXPECT_TRUE(tavrel::printer::job::create_table());
        EXPECT_TRUE(tavrel::share::create_table());
    }

    // An observer that records every report of table until the cookie goes.
    std::shared_ptr<rivlet::cookie> watch(const std::string& table, std::vector<report>& reports) {
        std::shared_ptr<rivlet::cookie> registration;
        db->observe(&registration, table, [&reports](int kind, const std::list<unsigned long long>& oids) {
            reports.emplace_back(kind, std::vector<unsigned long long>(oids.begin(), oids.end()));
        });
        return registration;
    }

    // Every row of a query, its columns joined by "|".
    std::vector<std::string> rows(const std::string& sql, int columns) {
        std::vector<std::string> result;
        const rivlet::smart_ref<rivlet::database::statement> statement = db->select(sql);
        while (statement->step()) {
            std::string line;
            for (int column = 0; column < columns; ++column)
                line += (column ? "|" : "") + statement->column_text(column);
            result.push_back(line);
        }
        return result;
    }

    // What the sqlite3 shell prints for the commands on this file.
    std::string shell(const std::string& commands) {
        std::string output;
        FILE* pipe = ::popen(("sqlite3 -batch '" + path + "' '" + commands + "' 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return output;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        ::pclose(pipe);
        return output;
    }

    static unsigned long long id(std::int64_t oid) { return static_cast<unsigned long long>(oid); }

    temp_folder folder;
    std::string path;
    rivlet::smart_ref<rivlet::database::manager> db;
};

} // namespace tavrel_test
