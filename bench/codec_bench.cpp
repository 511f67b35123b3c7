// Benchmark of the page-encryption codec: the same workload on an encrypted database, on the codec's
// VFS without a key and on plain SQLite, in one run, rounds interleaved, with the time of each operation
// and the ratios (goal: encrypted / plain at most 1.3). The middle column tells the VFS's own cost
// from the cipher's. Then, when perf is present, a profile of the encrypted workload alone: where its
// time goes.
//   codec_bench [--only encrypted|keyless|plain ROUNDS]  (one side alone: what perf records)
#include "Rivlet/RVCodec_SQLite.h"

#include "bench_support.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int rows = 20000;
constexpr int batches = 50;
constexpr int selects = 20000;
constexpr int updates = 5000;
constexpr int update_batch = 100;
constexpr int scans = 5;
constexpr int rounds = 10;
constexpr double goal = 1.3;

// The operations timed apart, in this order.
// The slot after the last phase holds the processor time (user and system) of the whole round: on a
// loaded machine the wall-clock figures also count the waits for a processor, this one does not.
enum phase { open_phase, insert_phase, select_phase, update_phase, scan_phase, phase_count };
constexpr int cpu_phase = phase_count;
const char* const phase_names[phase_count] = {"open, create", "insert (50 transactions)",
                                              "select by key", "update (100 a transaction)", "full scan"};
using times = std::array<double, phase_count + 1>;

double processor_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

enum side { plain_side, keyless_side, encrypted_side, side_count };
const char* const side_names[side_count] = {"plain", "keyless", "encrypted"};

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "codec_bench: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

// One round of the workload on a new file: inserts rows in batches of transactions, reads them back by
// key, updates some in small transactions, scans the table. Seconds of each operation.
times run(const std::string& path, side which) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    times spent{};
    const double processor_start = processor_seconds();
    auto mark = std::chrono::steady_clock::now();
    const auto lap = [&](phase p) {
        const auto now = std::chrono::steady_clock::now();
        spent[p] += std::chrono::duration<double>(now - mark).count();
        mark = now;
    };
    const char* vfs = which == plain_side ? nullptr : rivlet::database::register_codec_vfs();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), db);
    if (which == encrypted_side) {
        const char key[] = "benchmark pass phrase";
        check(sqlite3_key(db, key, static_cast<int>(sizeof key - 1)), db);
    }
    // A small page cache: the pages go through the VFS (and the codec) as a large database's would.
    exec(db, "PRAGMA cache_size=-512; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value BLOB)");
    lap(open_phase);
    sqlite3_stmt* insert = nullptr;
    check(
        sqlite3_prepare_v2(db, "INSERT INTO t(name, value) VALUES(?, randomblob(200))", -1, &insert, nullptr),
        db);
    for (int batch = 0; batch < batches; ++batch) {
        exec(db, "BEGIN");
        for (int i = 0; i < rows / batches; ++i) {
            const std::string name = "printer-" + std::to_string(batch) + "-" + std::to_string(i);
            sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(insert), db);
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT");
    }
    sqlite3_finalize(insert);
    lap(insert_phase);
    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT name, length(value) FROM t WHERE id = ?", -1, &select, nullptr), db);
    for (int i = 0; i < selects; ++i) {
        sqlite3_bind_int(select, 1, (i * 7919) % rows + 1);
        check(sqlite3_step(select), db);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    lap(select_phase);
    sqlite3_stmt* update = nullptr;
    check(sqlite3_prepare_v2(db, "UPDATE t SET name = name || '+' WHERE id = ?", -1, &update, nullptr), db);
    for (int i = 0; i < updates; ++i) {
        if (i % update_batch == 0)
            exec(db, "BEGIN");
        sqlite3_bind_int(update, 1, (i * 104729) % rows + 1);
        check(sqlite3_step(update), db);
        sqlite3_reset(update);
        if (i % update_batch == update_batch - 1)
            exec(db, "COMMIT");
    }
    sqlite3_finalize(update);
    lap(update_phase);
    for (int i = 0; i < scans; ++i)
        exec(db, "SELECT count(*), sum(length(name)), sum(length(value)) FROM t");
    lap(scan_phase);
    sqlite3_close(db);
    lap(open_phase);
    spent[cpu_phase] = processor_seconds() - processor_start;
    return spent;
}

double total(const times& spent) {
    double sum = 0;
    for (int p = 0; p < phase_count; ++p)
        sum += spent[p];
    return sum;
}

// The profile of the encrypted side alone (this program run again under perf record): its lines with
// the most samples, or why there is none.
std::string profile() {
    if (bench::output_of("perf --version").find("perf version") == std::string::npos)
        return "perf is not installed: no profile\n";
    char pattern[] = "/tmp/codec_bench_perf.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return "no folder for the profile\n";
    const std::string data = std::string(pattern) + "/perf.data";
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    const std::string recorded =
        bench::output_of("perf record -q -F 2000 -o " + data + " -- " + self + " --only encrypted 3");
    // By library first (the cipher, SQLite, the kernel's I/O), then by function.
    const std::string by_library =
        bench::output_of("perf report -i " + data + " --stdio --no-children --sort dso --percent-limit 1 -q");
    const std::string by_function = bench::output_of(
        "perf report -i " + data + " --stdio --no-children --sort dso,symbol --percent-limit 1.5 -q");
    std::filesystem::remove_all(pattern);
    if (by_function.find('%') == std::string::npos)
        return "perf recorded nothing:\n" + recorded + by_function;
    std::string shown;
    for (const std::string* report : {&by_library, &by_function}) {
        std::istringstream lines(*report);
        int count = 0;
        for (std::string line; std::getline(lines, line) && count < 20;)
            if (line.find('%') != std::string::npos) {
                // Without branch records perf fills its last columns with dashes.
                line.erase(line.find_last_not_of(" -") + 1);
                shown += "  " + line + "\n";
                ++count;
            }
        shown += "\n";
    }
    return shown;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("tavrel-codec-bench." + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    if (argc == 4 && std::strcmp(argv[1], "--only") == 0) {
        for (int s = 0; s < side_count; ++s)
            if (std::strcmp(argv[2], side_names[s]) == 0)
                for (int round = 0; round < std::atoi(argv[3]); ++round)
                    run(folder + "/only.db", static_cast<side>(s));
        std::filesystem::remove_all(folder);
        return 0;
    }
    std::array<times, side_count> spent{};
    for (int round = 0; round < rounds; ++round)
        for (int s = 0; s < side_count; ++s) {
            const times lap = run(folder + "/" + side_names[s] + ".db", static_cast<side>(s));
            for (int p = 0; p <= phase_count; ++p)
                spent[s][p] += lap[p];
        }
    std::filesystem::remove_all(folder);
    std::printf("codec_bench: %d rows in %d transactions, %d selects, %d updates, %d scans; %d rounds, "
                "interleaved (the machine's load makes the figures noisy)\n",
                rows, batches, selects, updates, scans, rounds);
    std::printf("  %-28s %10s %10s %10s %10s %10s\n", "seconds", "plain", "keyless", "encrypted",
                "enc/plain", "enc/keyless");
    for (int p = 0; p < phase_count; ++p)
        std::printf("  %-28s %10.3f %10.3f %10.3f %10.2f %10.2f\n", phase_names[p], spent[plain_side][p],
                    spent[keyless_side][p], spent[encrypted_side][p],
                    spent[encrypted_side][p] / spent[plain_side][p],
                    spent[encrypted_side][p] / spent[keyless_side][p]);
    const double plain = total(spent[plain_side]);
    const double keyless = total(spent[keyless_side]);
    const double encrypted = total(spent[encrypted_side]);
    std::printf("  %-28s %10.3f %10.3f %10.3f %10.2f %10.2f\n", "all", plain, keyless, encrypted,
                encrypted / plain, encrypted / keyless);
    std::printf("  %-28s %10.3f %10.3f %10.3f %10.2f %10.2f\n", "processor (user + system)",
                spent[plain_side][cpu_phase], spent[keyless_side][cpu_phase],
                spent[encrypted_side][cpu_phase],
                spent[encrypted_side][cpu_phase] / spent[plain_side][cpu_phase],
                spent[encrypted_side][cpu_phase] / spent[keyless_side][cpu_phase]);
    const double ratio = encrypted / plain;
    std::printf("  ratio encrypted / plain %.2f (goal <= %.1f): %s\n", ratio, goal,
                ratio <= goal ? "goal met" : "goal missed");
    std::printf("where the encrypted side's time goes (perf, 3 rounds of it alone):\n%s", profile().c_str());
    return 0;
}
