// The whole road's throughput: one-page PDFs sent by ipptool through TavrelService (the Tavrel task,
// cupsd, an ippeveprinter) against the same documents sent straight to the CUPS queue, one job at a
// time until each has ended. Prints jobs per minute of both, the ratio and the latency sharing adds.
// Needs root: the road runs in network and mount namespaces of its own.
#include "support/road.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int jobs = 30;
constexpr int warm_up_jobs = 2;

// Seconds for count Print-Jobs to uri, each waited for; negative when one did not complete.
double run_jobs(const std::string& uri, const std::string& document, const std::string& label,
                int count = jobs) {
    const std::string test = std::string(TAVREL_SOURCE_DIR) + "/tests/system/ipp/print-and-wait.test";
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < count; ++n) {
        const tavrel_system::command_result ran = tavrel_system::run_command(
            "ipptool -T 60 -t -f " + document + " -d job_name=bench-" + label + "-" + std::to_string(n) +
            " -d filetype=application/pdf " + uri + " " + test);
        if (ran.code != 0) {
            std::fprintf(stderr, "%s job %d failed:\n%s\n", label.c_str(), n, ran.output.c_str());
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    tavrel_system::road& road = tavrel_system::the_road();
    if (!road.ready()) {
        std::fprintf(stderr, "road_bench: %s\n", road.why().c_str());
        return 1;
    }
    const std::string document = road.folder() + "/page.pdf";
    if (tavrel_system::run_command(
            "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + document +
            " -c \"/Helvetica findfont 24 scalefont setfont 72 700 moveto (bench) show "
            "showpage\"")
            .code != 0) {
        std::fprintf(stderr, "road_bench: gs cannot make the document\n");
        return 1;
    }
    const tavrel_system::queue& printer = road.queues()[0];
    // A few jobs each first: the queue, the task program and the printer are warm for both.
    const double peer_warm =
        run_jobs("ipp://" + road.cups_server() + "/printers/" + printer.name, document, "warm", warm_up_jobs);
    const double ours_warm = run_jobs(road.printer_uri(printer), document, "warm-ours", warm_up_jobs);
    if (peer_warm < 0 || ours_warm < 0) {
        std::fprintf(stderr, "road_bench: a job did not complete (is the print task's renderer built?)\n");
        return 1;
    }
    const double peer =
        run_jobs("ipp://" + road.cups_server() + "/printers/" + printer.name, document, "cups");
    const double ours = run_jobs(road.printer_uri(printer), document, "tavrel");
    if (peer < 0 || ours < 0)
        return 1;
    const double ours_rate = jobs * 60.0 / ours;
    const double peer_rate = jobs * 60.0 / peer;
    std::printf("road: %d one-page PDFs, each waited for\n", jobs);
    std::printf("  through TavrelService: %.1f jobs/min (%.0f ms per job)\n", ours_rate, ours * 1000 / jobs);
    std::printf("  straight to CUPS:      %.1f jobs/min (%.0f ms per job)\n", peer_rate, peer * 1000 / jobs);
    std::printf("  ratio (ours/peer): %.2f; added latency per job: %.0f ms\n", ours_rate / peer_rate,
                (ours - peer) * 1000 / jobs);
    return 0;
}
