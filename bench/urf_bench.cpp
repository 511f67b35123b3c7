// Benchmark of URF to PDF: the same Ghostscript URF documents (A4 at 300 dpi, colour and gray, 2 and
// 20 pages) converted by our converter and by cups-filters' rastertopdf, each run in its own child
// process, and the most pages a document may have (white) by ours; prints pages per second, peak
// resident memory and the ratios (goals: at least twice the pages per second, no more peak memory,
// and peak memory flat in the page count). The peer's figures include its process start, so ours is
// measured both ways: as a process of its own started the same way (this program again, converting one
// document), which the goals judge, and inside a forked child.
#include "urf.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const char* rastertopdf = "/usr/lib/cups/filter/rastertopdf";
constexpr int rounds = 3;
constexpr double speed_goal = 2.0;
// The command line of this program when it converts one URF document to PDF (A4) and ends.
constexpr const char* convert_option = "--convert";

// Text, filled shapes, a stroke and a gray ramp on every page, as a typical office page.
const char* const document_program = R"(%!PS
/Helvetica findfont 24 scalefont setfont
1 1 PAGES {
  /n exch def
  0 0 1 setrgbcolor 72 700 moveto (Page ) show n 10 string cvs show
  1 0 0 setrgbcolor 100 400 200 150 rectfill
  0 0.6 0 setrgbcolor 300 200 moveto 500 600 lineto 8 setlinewidth stroke
  0 1 99 { /i exch def i 100 div setgray 72 i 3 mul add 100 3 60 rectfill } for
  0 setgray 72 650 moveto (The quick brown fox jumps over the lazy dog) show
  showpage
} for
)";

struct result {
    double seconds = 0;
    long peak_kilobytes = 0;
};

// Runs child in a new process; its wall time and peak resident set.
template <class Function>
result in_child(Function child) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0)
        ::_exit(child() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "urf_bench: a conversion failed\n");
        std::exit(1);
    }
    result measured;
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peak_kilobytes = usage.ru_maxrss;
    return measured;
}

bool run_program(const std::vector<std::string>& arguments, const std::string& output) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::freopen(output.c_str(), "wb", stdout);
        std::freopen("/dev/null", "wb", stderr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string make_document(const std::string& folder, int pages, int colour_space) {
    std::string program = document_program;
    program.replace(program.find("PAGES"), 5, std::to_string(pages));
    const std::string ps = folder + "/document.ps";
    std::ofstream(ps) << program;
    const std::string urf =
        folder + "/" + std::to_string(pages) + (colour_space == 19 ? "-rgb" : "-gray") + ".urf";
    const bool made = run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=urf", "-r300",
                                   "-sPAPERSIZE=a4", "-dcupsColorSpace=" + std::to_string(colour_space),
                                   "-dcupsBitsPerColor=8", "-sOutputFile=" + urf, ps},
                                  "/dev/null");
    if (!made) {
        std::fprintf(stderr, "urf_bench: gs could not make %s\n", urf.c_str());
        std::exit(1);
    }
    return urf;
}

// A4 at 300 dpi in colour, every page white: lines of 0x80 repeated 256 at a time.
std::string make_white_document(const std::string& folder, std::uint32_t pages) {
    constexpr std::uint32_t width = 2480;
    constexpr std::uint32_t height = 3508;
    std::string data("UNIRAST", 8);
    const auto append32 = [&data](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            data.push_back(static_cast<char>(value >> shift));
    };
    append32(pages);
    for (std::uint32_t page = 0; page < pages; ++page) {
        data.append(std::string("\x18\x01\x01\x04", 4) + std::string(8, '\0'));
        append32(width);
        append32(height);
        append32(300);
        data.append(8, '\0');
        for (std::uint32_t row = 0; row < height; row += 256) {
            data.push_back(static_cast<char>(std::min<std::uint32_t>(height - row, 256) - 1));
            data.push_back(static_cast<char>(0x80));
        }
    }
    const std::string urf = folder + "/white.urf";
    std::ofstream(urf, std::ios::binary) << data;
    return urf;
}

result best_of(const std::function<result()>& run) {
    result best = run();
    for (int round = 1; round < rounds; ++round) {
        const result next = run();
        if (next.seconds < best.seconds)
            best.seconds = next.seconds;
        if (next.peak_kilobytes > best.peak_kilobytes)
            best.peak_kilobytes = next.peak_kilobytes;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == convert_option)
        return airprint::urf::convert(argv[2], argv[3], tavrel::printer::media::a4) ? 0 : 1;
    if (::access(rastertopdf, X_OK) != 0) {
        std::fprintf(stderr, "urf_bench: %s is missing (cups-filters)\n", rastertopdf);
        return 1;
    }
    const std::string folder = (std::filesystem::temp_directory_path() / "tavrel-urf-bench").string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("%-14s %12s %12s %12s %8s %8s %12s %12s %12s %8s\n", "document", "ours p/s", "in-proc p/s",
                "peer p/s", "ratio", "in-proc", "ours MB", "in-proc MB", "peer MB", "ratio");
    bool speed_met = true;
    bool memory_met = true;
    long our_peaks[2][2] = {};
    long peer_peak_two_rgb = 0;
    for (int colour_space : {19, 18}) {
        for (int pages : {2, 20}) {
            const std::string urf = make_document(folder, pages, colour_space);
            const std::string ours_pdf = folder + "/ours.pdf";
            const std::string peer_pdf = folder + "/peer.pdf";
            const result ours = best_of([&] {
                return in_child([&] {
                    return run_program({self, convert_option, urf, ours_pdf}, "/dev/null");
                });
            });
            const result ours_in_process = best_of([&] {
                return in_child(
                    [&] { return airprint::urf::convert(urf, ours_pdf, tavrel::printer::media::a4); });
            });
            const result peer = best_of([&] {
                return in_child([&] {
                    ::setenv("CONTENT_TYPE", "image/urf", 1);
                    return run_program({rastertopdf, "1", "u", "t", "1", "", urf}, peer_pdf);
                });
            });
            const double our_rate = pages / ours.seconds;
            const double in_process_rate = pages / ours_in_process.seconds;
            const double peer_rate = pages / peer.seconds;
            const double speed = our_rate / peer_rate;
            const double memory = static_cast<double>(ours.peak_kilobytes) / peer.peak_kilobytes;
            std::printf("%-14s %12.1f %12.1f %12.1f %8.2f %8.2f %12.1f %12.1f %12.1f %8.2f\n",
                        (std::to_string(pages) + (colour_space == 19 ? " rgb" : " gray")).c_str(), our_rate,
                        in_process_rate, peer_rate, speed, in_process_rate / peer_rate,
                        ours.peak_kilobytes / 1024.0, ours_in_process.peak_kilobytes / 1024.0,
                        peer.peak_kilobytes / 1024.0, memory);
            speed_met = speed_met && speed >= speed_goal;
            memory_met = memory_met && ours.peak_kilobytes <= peer.peak_kilobytes;
            our_peaks[colour_space == 19 ? 0 : 1][pages == 2 ? 0 : 1] = ours.peak_kilobytes;
            if (colour_space == 19 && pages == 2)
                peer_peak_two_rgb = peer.peak_kilobytes;
        }
    }

    // The page bound: as many white A4 colour pages as a document may have, ours alone (the peer would
    // take minutes).
    const std::string white = make_white_document(folder, airprint::urf::max_pages);
    const result most = in_child([&] {
        return run_program({self, convert_option, white, folder + "/ours.pdf"}, "/dev/null");
    });
    std::printf("%-14s %12.1f %12s %12s %8s %8s %12.1f %12s %12s %8s\n",
                (std::to_string(airprint::urf::max_pages) + " white").c_str(),
                airprint::urf::max_pages / most.seconds, "-", "-", "-", "-", most.peak_kilobytes / 1024.0,
                "-", "-", "-");
    std::filesystem::remove_all(folder);

    // Flat: twenty pages need at most a tenth more than two. The most pages a document may have stay
    // below the peer's peak for two.
    const bool flat =
        our_peaks[0][1] <= our_peaks[0][0] * 11 / 10 && our_peaks[1][1] <= our_peaks[1][0] * 11 / 10;
    const bool bounded = most.peak_kilobytes <= peer_peak_two_rgb;
    std::printf("goals: pages/s at least %.1fx the peer: %s; peak memory at most the peer's: %s; "
                "peak memory flat from 2 to 20 pages: %s; %u pages below the peer's peak: %s\n",
                speed_goal, speed_met ? "met" : "MISSED", memory_met ? "met" : "MISSED",
                flat ? "met" : "MISSED", airprint::urf::max_pages, bounded ? "met" : "MISSED");
    return 0;
}
