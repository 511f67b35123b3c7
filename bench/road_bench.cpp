// The whole road's throughput: one-page PDFs sent by ipptool through TavrelService (the Tavrel task,
// cupsd, an ippeveprinter) against the same documents sent straight to the CUPS queue, one job at a
// time until each has ended. Prints jobs per minute of both, the ratio and the latency sharing adds.
// The two roads take turns job by job, so that a machine whose load changes (a shared one) weighs on
// both alike.
// The printers end each job at once: their simulated printing (5 to 15 s at random) would hide it.
// CUPS's IPP backend then looks at the printer's job once right after sending it and next a second
// later: a job ends within tens of milliseconds or after about a second, as that race goes, on either
// road alike. Sixty jobs a road draw different numbers of quick ones by chance, which alone moves the
// ratio by several hundredths either way; the ratio at the two roads' common mix of quick and slow jobs
// is printed beside it. The client asks for the job's state every 20 ms (ipptool's own example waits
// 200 ms between looks, which would measure where each end fell among those looks rather than the road).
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

constexpr int jobs = 60;
constexpr int warm_up_jobs = 2;
constexpr double rate_goal = 0.95;
// A job that took less than this did not wait for the backend's second look.
constexpr double quick_job_seconds = 0.7;

// Seconds one Print-Job to uri took until it had ended; negative when it did not complete.
double run_job(const std::string& uri, const std::string& document, const std::string& label, int n) {
    const std::string test = std::string(TAVREL_SOURCE_DIR) + "/bench/road-print-and-wait.test";
    const auto start = std::chrono::steady_clock::now();
    const tavrel_system::command_result ran =
        tavrel_system::run_command("ipptool -T 60 -t -f " + document + " -d job_name=bench-" + label + "-" +
                                   std::to_string(n) + " -d filetype=application/pdf " + uri + " " + test);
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

// The quick jobs and the others of one road.
struct split {
    std::vector<double> quick;
    std::vector<double> slow;
    explicit split(const std::vector<double>& seconds) {
        for (double each : seconds)
            (each < quick_job_seconds ? quick : slow).push_back(each);
    }
    double mean(const std::vector<double>& part) const {
        return part.empty() ? 0 : total(part) / static_cast<double>(part.size());
    }
};

// Jobs per minute of a road had its share of quick jobs been the given one; 0 when it has none of a
// kind the share needs.
double rate_at_share(const split& road, double quick_share) {
    if ((quick_share > 0 && road.quick.empty()) || (quick_share < 1 && road.slow.empty()))
        return 0;
    return 60.0 / (quick_share * road.mean(road.quick) + (1 - quick_share) * road.mean(road.slow));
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
        "  ratio (ours/peer): %.2f (goal >= %.2f: %s); added latency per job: %.0f ms (median %.0f ms)\n",
        ours_rate / peer_rate, rate_goal, ours_rate / peer_rate >= rate_goal ? "met" : "MISSED",
        (total(ours) - total(peer)) * 1000 / jobs, (bench::median(ours) - bench::median(peer)) * 1000);
    const split our_jobs(ours), peer_jobs(peer);
    std::printf("  quick jobs (under %.1f s) through TavrelService: %zu, mean %.0f ms; others %.0f ms\n",
                quick_job_seconds, our_jobs.quick.size(), our_jobs.mean(our_jobs.quick) * 1000,
                our_jobs.mean(our_jobs.slow) * 1000);
    std::printf("  quick jobs (under %.1f s) straight to CUPS:      %zu, mean %.0f ms; others %.0f ms\n",
                quick_job_seconds, peer_jobs.quick.size(), peer_jobs.mean(peer_jobs.quick) * 1000,
                peer_jobs.mean(peer_jobs.slow) * 1000);
    const double share = static_cast<double>(our_jobs.quick.size() + peer_jobs.quick.size()) / (2.0 * jobs);
    const double ours_at_share = rate_at_share(our_jobs, share);
    const double peer_at_share = rate_at_share(peer_jobs, share);
    if (ours_at_share > 0 && peer_at_share > 0)
        std::printf("  ratio at the common share of quick jobs (%.2f): %.2f (goal >= %.2f: %s)\n", share,
                    ours_at_share / peer_at_share, rate_goal,
                    ours_at_share / peer_at_share >= rate_goal ? "met" : "MISSED");
    return 0;
}
