// Benchmark of the AirPrint manager as printers grow: with 1, 100 and 1,000 printers stored (selected
// in "air://local.", published through a DNS-SD library that is absent, so no daemon is timed), the
// start-up of the manager, the memory it takes per printer, Get-Printer-Attributes answers of one
// printer written per second (look-up by URI and the serialised answer, without the HTTP layer), and
// the time to add one printer more. Each count runs in a process of its own, so memory is its own.
// No peer: the rows show how each cost grows with the number of printers. Without a daemon no printer
// is registered, so each namespace change tries every printer again, as the service does while
// avahi-daemon is away; registered printers are left alone. Adding one also waits for two database
// commits on the disk.
#include "airprint.h"
#include "local_area_bonjour.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "winapi/text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

const int printer_counts[] = {1, 100, 1000};
constexpr int answers = 20000;

// The resident set of this process in kB.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The processor time of this process so far, user and system, in milliseconds.
double cpu_ms() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    return (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000.0 +
           (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000.0;
}

double milliseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A manager whose local publisher registers through an absent library: every attempt fails at once.
class bench_manager : public airprint::manager {
protected:
    std::unique_ptr<publishing::nomspace> make_publisher(const tavrel::nomspace& row) override {
        static airprint::dns_sd::library absent("libdns_sd-absent.so.1");
        if (row.is_local())
            return std::make_unique<airprint::local_area_bonjour>(row, *this, absent);
        return nullptr;
    }
};

rivlet::smart_ref<tavrel::printer> stored_printer(std::size_t number) {
    const rivlet::smart_ref<tavrel::printer> row = rivlet::make_ref<tavrel::printer>();
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "6a1b9f0e-33c1-4d52-8e0f-%012zx", number);
    row->uuid = uuid;
    row->name = row->display_name = "Printer " + std::to_string(number);
    row->make = "Acme";
    row->model = "LaserWriter 9";
    row->bpp = 24;
    row->save(true);
    return row;
}

// One count's rows; run in a child process.
int run_count(int count, const std::filesystem::path& folder) {
    rivlet::log::set_level(0);
    const std::filesystem::path path = folder / ("printers-" + std::to_string(count) + ".db");
    std::filesystem::remove(path);
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(path.string())) ||
        !tavrel::nomspace::create_table() || !tavrel::service::create_table() ||
        !tavrel::printer::job::create_table())
        return 1;
    const rivlet::smart_ref<tavrel::nomspace> local = rivlet::make_ref<tavrel::nomspace>("air://local.");
    local->enabled = true;
    std::string first_uuid;
    for (int i = 0; i < count; ++i) {
        const rivlet::smart_ref<tavrel::printer> row = stored_printer(static_cast<std::size_t>(i));
        if (i == 0)
            first_uuid = row->uuid;
        local->select_service(*row);
    }
    local->save(true);

    const rivlet::smart_ref<bench_manager> manager = rivlet::make_ref<bench_manager>();
    const long resident_before = resident_kb();
    const clock_type::time_point started = clock_type::now();
    const double cpu_before = cpu_ms();
    manager->did_initialize();
    const double start_ms = milliseconds_since(started);
    const double start_cpu_ms = cpu_ms() - cpu_before;
    const long resident_after = resident_kb();

    const std::string uri = "ipp://localhost:9631/printer/" + first_uuid;
    std::string out;
    std::size_t written = 0;
    const clock_type::time_point answering = clock_type::now();
    for (int i = 0; i < answers; ++i) {
        out.clear();
        const rivlet::smart_ref<airprint::printer> found = manager->printer_for_uri(uri);
        if (found && found->write_attributes(nullptr, "localhost", i, out))
            written += out.size();
    }
    const double answer_ms = milliseconds_since(answering);

    const clock_type::time_point adding = clock_type::now();
    const rivlet::smart_ref<tavrel::printer> added = stored_printer(static_cast<std::size_t>(count));
    local->select_service(*added);
    local->save(true);
    const double add_ms = milliseconds_since(adding);

    std::printf("%6d printers: start-up %8.1f ms (cpu %8.1f ms)  memory %7.1f kB/printer  answers %9.0f /s "
                "(%zu bytes)  "
                "add one %7.2f ms\n",
                count, start_ms, start_cpu_ms, static_cast<double>(resident_after - resident_before) / count,
                answers / (answer_ms / 1000.0), written / answers, add_ms);
    std::fflush(stdout);
    manager->will_terminate();
    return 0;
}

} // namespace

int main() {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("printer-growth-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("ProgramData", folder.c_str(), 1);
    std::printf("printer growth (no peer; each count in a process of its own)\n");
    std::fflush(stdout);
    int status = 0;
    for (const int count : printer_counts) {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(run_count(count, folder));
        int ended = 0;
        if (child < 0 || ::waitpid(child, &ended, 0) != child || !WIFEXITED(ended) || WEXITSTATUS(ended) != 0)
            status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
