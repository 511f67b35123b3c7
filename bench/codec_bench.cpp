// Benchmark of the page-encryption codec: the same insert and select workload on an encrypted
// database and on plain SQLite, in one run, with the ratio of their times (goal: at most 1.3).
#include "Rivlet/RVCodec_SQLite.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int rows = 20000;
constexpr int batches = 50;
constexpr int selects = 2000;
constexpr int rounds = 3;
constexpr double goal = 1.3;

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "codec_bench: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Inserts rows in batches of transactions, then reads them back by key and by scan. Seconds.
double run(const std::string& path, const char* vfs, const char* key) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), db);
    if (key != nullptr)
        check(sqlite3_key(db, key, static_cast<int>(std::char_traits<char>::length(key))), db);
    check(sqlite3_exec(
              db, "PRAGMA cache_size=-512; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value BLOB)",
              nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* insert = nullptr;
    check(
        sqlite3_prepare_v2(db, "INSERT INTO t(name, value) VALUES(?, randomblob(200))", -1, &insert, nullptr),
        db);
    for (int batch = 0; batch < batches; ++batch) {
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        for (int i = 0; i < rows / batches; ++i) {
            const std::string name = "printer-" + std::to_string(batch) + "-" + std::to_string(i);
            sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT name, length(value) FROM t WHERE id = ?", -1, &select, nullptr), db);
    for (int i = 0; i < selects; ++i) {
        sqlite3_bind_int(select, 1, (i * 7919) % rows + 1);
        check(sqlite3_step(select), db);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    check(sqlite3_exec(db, "SELECT count(*), sum(length(name)) FROM t", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    const char* vfs = rivlet::database::register_codec_vfs();
    const std::string folder = (std::filesystem::temp_directory_path() / "tavrel-codec-bench").string();
    std::filesystem::create_directories(folder);
    double plain = 0;
    double encrypted = 0;
    for (int round = 0; round < rounds; ++round) {
        plain += run(folder + "/plain.db", nullptr, nullptr);
        encrypted += run(folder + "/encrypted.db", vfs, "benchmark pass phrase");
    }
    std::filesystem::remove_all(folder);
    const double ratio = encrypted / plain;
    std::printf("codec_bench: %d rows in %d transactions, %d selects, %d rounds\n", rows, batches, selects,
                rounds);
    std::printf("  plain SQLite   %8.3f s\n  encrypted      %8.3f s\n  ratio          %8.2f (goal <= %.1f)\n",
                plain, encrypted, ratio, goal);
    std::printf("  %s\n", ratio <= goal ? "goal met" : "goal missed");
    return 0;
}
