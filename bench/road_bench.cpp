// The whole road's throughput: one-page PDFs sent by ipptool through TavrelService (the Tavrel task,
// cupsd, an ippeveprinter) against the same documents sent straight to the CUPS queue, one job at a
// time until each has ended. Prints jobs per minute of both, the ratio and the latency sharing adds.
// The two roads take turns job by job, so that a machine whose load changes (a shared one) weighs on
// both alike.
// The printers end each job at once: their simulated printing (5 to 15 s at random) would hide it.
// Needs root: the road runs in network and mount namespaces of its own.
#include "support/road.h"

#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr int jobs = 30;
constexpr int warm_up_jobs = 2;
constexpr double rate_goal = 0.9;

// Seconds one Print-Job to uri took until it had ended; negative when it did not complete.
double run_job(const std::string& uri, const std::string& document, const std::string& label, int n) {
    const std::string test = std::string(TAVREL_SOURCE_DIR) + "/tests/system/ipp/print-and-wait.test";
    const auto start = std::chrono::steady_clock::now();
    const tavrel_system::command_result ran = tavrel_system::run_command(
        "ipptool -T 60 -t -f " + document + " -d job_name=bench-" + label + "-" + std::to_string(n) +
        " -d filetype=application/pdf " + uri + " " + test);
    if (ran.code != 0) {
        std::fprintf(stderr, "%s job %d failed:\n%s\n", label.c_str(), n, ran.output.c_str());
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// count jobs on each road, in turns; false when one did not complete.
bool run_jobs(const std::string& peer_uri, const std::string& our_uri, const std::string& document,
              const std::string& label, int count, std::vector<double>& peer, std::vector<double>& ours) {
    for (int n = 0; n < count; ++n) {
        const double peer_seconds = run_job(peer_uri, document, label + "-cups", n);
        const double our_seconds = peer_seconds < 0 ? -1 : run_job(our_uri, document, label + "-tavrel", n);
        if (our_seconds < 0)
            return false;
        peer.push_back(peer_seconds);
        ours.push_back(our_seconds);
    }
    return true;
}

double total(const std::vector<double>& seconds) {
    return std::accumulate(seconds.begin(), seconds.end(), 0.0);
}

} // namespace

int main() {
    static tavrel_system::road road(tavrel_system::printing::at_once);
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
    const std::string queue_uri = "ipp://" + road.cups_server() + "/printers/" + printer.name;
    // A few jobs each first: the queue, the task program and the printer are warm for both.
    std::vector<double> peer;
    std::vector<double> ours;
    if (!run_jobs(queue_uri, road.printer_uri(printer), document, "warm", warm_up_jobs, peer, ours)) {
        std::fprintf(stderr, "road_bench: a job did not complete (is the print task's renderer built?)\n");
        return 1;
    }
    peer.clear();
    ours.clear();
    if (!run_jobs(queue_uri, road.printer_uri(printer), document, "run", jobs, peer, ours))
        return 1;
    const double ours_rate = jobs * 60.0 / total(ours);
    const double peer_rate = jobs * 60.0 / total(peer);
    std::printf("road: %d one-page PDFs, each waited for\n", jobs);
    std::printf("  through TavrelService: %.1f jobs/min (%.0f ms per job, median %.0f ms)\n", ours_rate,
                total(ours) * 1000 / jobs, bench::median(ours) * 1000);
    std::printf("  straight to CUPS:      %.1f jobs/min (%.0f ms per job, median %.0f ms)\n", peer_rate,
                total(peer) * 1000 / jobs, bench::median(peer) * 1000);
    std::printf(
        "  ratio (ours/peer): %.2f (goal >= %.1f: %s); added latency per job: %.0f ms (median %.0f ms)\n",
        ours_rate / peer_rate, rate_goal, ours_rate / peer_rate >= rate_goal ? "met" : "MISSED",
        (total(ours) - total(peer)) * 1000 / jobs, (bench::median(ours) - bench::median(peer)) * 1000);
    return 0;
}
