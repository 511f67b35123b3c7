// Benchmark of PDF and image printing through the printer device context, against a cupsd of its own
// on a loopback port (a raw queue that takes each job): pages per second of a 200-page PDF against
// `pdftocairo -pdf` of the same file (goal: at least 0.8), peak memory of the 200-page job against a
// 5-page one (goal: at most 1.2, pages must not pile up), and peak memory of an 8000 x 8000 JPEG
// printed against the same JPEG only decoded by gdk-pixbuf (goal: at most 1.5). The peer's figure
// includes its process start, so ours is timed both in this process and as a process of its own (this
// program started again to print the one document).
#include "winapi/gdiplus.h"
#include "winapi/pdf_print.h"
#include "winapi/printer_dc.h"
#include "winapi/spooler.h"

#include "support/cups_daemon.h"
#include "support/render_samples.h"
#include "support/temp_folder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int long_document_pages = 200;
constexpr int short_document_pages = 5;
constexpr int photo_side = 8000;
constexpr double speed_goal = 0.8;
constexpr double memory_goal = 1.2;
constexpr double photo_memory_goal = 1.5;
// The command line of this program when it prints one PDF on the queue "q" of CUPS_SERVER and ends.
constexpr const char* print_pdf_option = "--print-pdf";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs work in a child process; its peak resident set in kilobytes, or -1 when it failed.
long peak_kilobytes(const std::function<bool()>& work) {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// One job on the queue: start the document, draw, end it.
bool print_job(const std::function<bool(winapi::device_context*)>& draw) {
    winapi::error_code error = 0;
    winapi::device_context* dc = winapi::create_dc("q", error);
    if (dc == nullptr)
        return false;
    bool printed = winapi::start_doc(dc, "bench") > 0 && draw(dc) && winapi::end_doc(dc) > 0;
    winapi::delete_dc(dc);
    return printed;
}

bool print_pdf(const std::string& path) {
    winapi::pdf_document* document = nullptr;
    if (winapi::pdf_load_file(document, path) != winapi::PDF_OK)
        return false;
    const bool printed = print_job(
        [&](winapi::device_context* dc) { return winapi::pdf_print_to_dc2(document, dc) == winapi::PDF_OK; });
    winapi::pdf_free(document);
    return printed;
}

bool print_image(const std::string& path) {
    winapi::gdiplus_bitmap* bitmap = winapi::bitmap_from_file(path);
    winapi::HBITMAP object = nullptr;
    bool printed =
        bitmap != nullptr && winapi::create_hbitmap_from_bitmap(bitmap, object, 0xFFFFFFFF) == winapi::Ok;
    winapi::dib_section section;
    printed =
        printed && winapi::get_object(object, sizeof section, &section) > 0 &&
        print_job([&](winapi::device_context* dc) {
            const int width = section.dsBm.bmWidth, height = section.dsBm.bmHeight;
            return winapi::start_page(dc) > 0 &&
                   winapi::stretch_dibits(dc, 0, 0, width, height, 0, 0, width, height, section.dsBm.bmBits,
                                          section.dsBmih, winapi::DIB_RGB_COLORS, winapi::SRCCOPY) > 0 &&
                   winapi::end_page(dc) > 0;
        });
    winapi::delete_object(object);
    winapi::dispose_bitmap(bitmap);
    return printed;
}

// A PDF of sample pages: marks, bars and a grey band on each.
bool write_long_pdf(const std::string& path, int pages) {
    std::vector<tavrel_test::sample_page> sample(static_cast<std::size_t>(pages));
    return tavrel_test::write_pdf(path, sample);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == print_pdf_option)
        return print_pdf(argv[2]) ? 0 : 1;
    if (::geteuid() != 0 || !tavrel_test::have_cupsd()) {
        std::fprintf(stderr, "render_bench: needs root and cupsd to run a CUPS server of its own\n");
        return 1;
    }
    tavrel_test::temp_folder folder;
    tavrel_test::cups_daemon cups;
    if (!cups.wait_ready()) {
        std::fprintf(stderr, "render_bench: cupsd did not start\n");
        return 1;
    }
    tavrel_test::cups_server_scope scope(cups.server());
    if (tavrel_test::run_program(
            {"lpadmin", "-h", cups.server(), "-p", "q", "-v", "file:///dev/null", "-E"}) != 0) {
        std::fprintf(stderr, "render_bench: no queue\n");
        return 1;
    }
    const std::string long_pdf = folder / "long.pdf", short_pdf = folder / "short.pdf";
    const std::string photo = folder / "photo.jpg";
    if (!write_long_pdf(long_pdf, long_document_pages) || !write_long_pdf(short_pdf, short_document_pages) ||
        !tavrel_test::write_image(photo, "jpeg", photo_side, photo_side)) {
        std::fprintf(stderr, "render_bench: no sample documents\n");
        return 1;
    }

    // Best of three for each side; both programs are started the same way (no shell).
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double ours = 0, ours_process = 0, peer = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        if (!print_pdf(long_pdf)) {
            std::fprintf(stderr, "render_bench: the PDF did not print\n");
            return 1;
        }
        ours = std::max(ours, long_document_pages / seconds_since(start));
        start = std::chrono::steady_clock::now();
        if (tavrel_test::run_program({self, print_pdf_option, long_pdf}) != 0) {
            std::fprintf(stderr, "render_bench: the PDF did not print in a process of its own\n");
            return 1;
        }
        ours_process = std::max(ours_process, long_document_pages / seconds_since(start));
        start = std::chrono::steady_clock::now();
        if (tavrel_test::run_program({"pdftocairo", "-pdf", long_pdf, folder / "peer.pdf"}) != 0) {
            std::fprintf(stderr, "render_bench: pdftocairo failed\n");
            return 1;
        }
        peer = std::max(peer, long_document_pages / seconds_since(start));
    }
    std::printf("pages/second (200-page PDF): ours as a process %.0f (in this process %.0f), pdftocairo -pdf "
                "%.0f, ratio ours/peer %.2f (in this process %.2f; goal >= %.1f)\n",
                ours_process, ours, peer, ours_process / peer, ours / peer, speed_goal);

    const long long_job = peak_kilobytes([&] { return print_pdf(long_pdf); });
    const long short_job = peak_kilobytes([&] { return print_pdf(short_pdf); });
    std::printf("peak RSS: 200-page job %ld kB, 5-page job %ld kB, ratio %.2f (goal <= %.1f)\n", long_job,
                short_job, static_cast<double>(long_job) / static_cast<double>(short_job), memory_goal);

    const long photo_job = peak_kilobytes([&] { return print_image(photo); });
    const long decode_only = peak_kilobytes([&] {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(photo.c_str(), nullptr);
        const bool decoded = pixbuf != nullptr;
        if (pixbuf != nullptr)
            g_object_unref(pixbuf);
        return decoded;
    });
    const double photo_ratio = static_cast<double>(photo_job) / static_cast<double>(decode_only);
    std::printf("peak RSS (8000x8000 JPEG): printed %ld kB, decoded only by gdk-pixbuf %ld kB, ratio %.2f "
                "(goal <= %.1f)\n",
                photo_job, decode_only, photo_ratio, photo_memory_goal);
    const bool met = ours_process / peer >= speed_goal &&
                     static_cast<double>(long_job) / short_job <= memory_goal &&
                     photo_ratio <= photo_memory_goal;
    return met ? 0 : 2;
}
