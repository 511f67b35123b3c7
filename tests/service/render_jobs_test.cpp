// Jobs printed end to end: the daemon starts the desktop application's print task for PDF, JPEG and
// PNG job files, the task draws them on a cupsd queue of an ippeveprinter that keeps what it receives,
// and the kept documents are compared with the sources (pdfinfo, pdftoppm); bad files end aborted.
#include "daemon_win32.h"

#include "configuration.h"

#include "winapi/printer_dc.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVRunLoop.h"

#include "service/support/daemon_runs.h"
#include "support/loopback_peers.h"
#include "support/render_queue.h"
#include "support/render_samples.h"
#include "support/syslog_lines.h"
#include "support/temp_folder.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel::printer;

// Failure guard only.
constexpr std::uint64_t render_guard_ms = 60000;

using tavrel_test::the_daemon;

// What the tasks log: their standard streams are closed, so their lines are read from syslog.
using task_log = tavrel_test::syslog_lines;

task_log* the_log = nullptr;

struct job_run {
    int state = -1;
    int native_id = 0;
    std::string log;
    std::string kept; // the document the printer kept
};

// Prints a copy of the file as a job of the spooler printer "q"; what became of it.
job_run print(tavrel_test::render_queue& queue, const std::string& file, const std::string& format,
              const std::function<void(printer::job&)>& adjust = {}) {
    queue.clear();
    const smart_ref<printer> target = make_ref<printer>();
    target->name = "q";
    target->set<int>("virtual", printer::spooler);
    const smart_ref<printer::job> job = make_ref<printer::job>();
    job->set_name(std::filesystem::path(file).filename().string());
    job->set_format(format);
    job->set_state(tavrel::pending);
    if (adjust)
        adjust(*job);
    EXPECT_TRUE(job->save(true));
    const std::string spooled = the_daemon().temp_file_name();
    std::filesystem::copy_file(file, spooled, std::filesystem::copy_options::overwrite_existing);
    job_run run;
    the_log->take();
    EXPECT_TRUE(tavrel_test::made_job_file(target, job, spooled, std::filesystem::path(file).extension()));
    bool ended = false;
    the_daemon().print_file(target, job, false, [&](int state, int native_id) {
        run.state = state;
        run.native_id = native_id;
        ended = ended || tavrel::is_final_state(state);
    });
    EXPECT_TRUE(tavrel_test::run_until(
        [&] { return ended && the_daemon().print_callbacks.count(job->oid) == 0; }, render_guard_ms))
        << file;
    run.log = the_log->take();
    const smart_ref<printer::job> row = printer::job::find(job->oid);
    EXPECT_TRUE(row && row->state() == run.state) << file;
    run.kept = queue.last_document();
    return run;
}

std::string pdfinfo(const std::string& pdf) {
    return tavrel_test::read_command("pdfinfo '" + pdf + "' 2>&1");
}

int print_documents(const std::string& desktop_program) {
    tavrel_test::render_queue queue;
    if (!queue.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    task_log log;
    if (!log.start()) {
        ADD_FAILURE() << "no log of the tasks";
        return 1;
    }
    the_log = &log;
    tavrel_test::temp_folder data;
    ::chmod(data.path().c_str(), 0755);
    tavrel_test::program_data_scope scope(data.path());
    if (!tavrel_test::daemon_runs::start_daemon_with(desktop_program))
        return 1;

    const std::string samples = queue.folder / "samples";
    std::filesystem::create_directories(samples);
    const std::string five = samples + "/five pages.pdf";
    tavrel_test::write_pdf(five, std::vector<tavrel_test::sample_page>(5));
    const std::string scratch = samples + "/page";
    constexpr int dpi = 36;
    constexpr double tolerance = 0.1;

    // Pages 2 to 4 of five, each as pdftoppm draws its source page.
    job_run run = print(queue, five, "application/pdf", [](printer::job& job) {
        job.set_first_page(2);
        job.set_last_page(4);
    });
    EXPECT_EQ(run.state, tavrel::completed) << run.log;
    EXPECT_GT(run.native_id, 0);
    std::string info = pdfinfo(run.kept);
    EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Pages"), "3") << info;
    EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Page size"), "595.276 x 841.89 pts (A4)") << info;
    for (int page = 1; page <= 3; ++page)
        EXPECT_LT(tavrel_test::render_page(run.kept, page, dpi, scratch)
                      .difference(tavrel_test::render_page(five, page + 1, dpi, scratch)),
                  tolerance)
            << "page " << page;

    // Three copies are the printer's: the document goes once.
    run = print(queue, five, "application/pdf", [](printer::job& job) { job.set_copies(3); });
    EXPECT_EQ(run.state, tavrel::completed) << run.log;
    EXPECT_EQ(tavrel_test::pdfinfo_field(pdfinfo(run.kept), "Pages"), "5");
    EXPECT_EQ(tavrel_test::render_queue::job_value(run.native_id, "copies", IPP_TAG_INTEGER), 3);
    // No copy draws nothing, and the document still ends.
    run = print(queue, five, "application/pdf", [](printer::job& job) { job.set_copies(0); });
    EXPECT_EQ(run.state, tavrel::completed) << run.log;
    EXPECT_GT(run.native_id, 0);

    // A wide photo prints landscape though portrait was asked for, pixel for pixel from the top left.
    const std::string photo = samples + "/photo.jpg";
    tavrel_test::write_image(photo, "jpeg", 3000, 2000);
    run = print(queue, photo, "image/jpeg", [](printer::job& job) {
        job.set_orientation(3);
        job.set_fit_to_page(false);
    });
    EXPECT_EQ(run.state, tavrel::completed) << run.log;
    info = pdfinfo(run.kept);
    EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Page size"), "841.89 x 595.276 pts (A4)") << info;

    // A transparent PNG is white where it was transparent; one image pixel per device pixel.
    winapi::error_code error = 0;
    winapi::device_context* dc = winapi::create_dc("q", error);
    const int device_dpi = winapi::get_device_caps(dc, winapi::LOGPIXELSX);
    winapi::delete_dc(dc);
    const std::string picture = samples + "/picture.png";
    tavrel_test::write_image(picture, "png", device_dpi * 2, device_dpi, true);
    run = print(queue, picture, "image/png", [](printer::job& job) { job.set_fit_to_page(false); });
    EXPECT_EQ(run.state, tavrel::completed) << run.log;
    // At 72 dpi the image is 144 x 72: transparent above, red and blue below.
    const tavrel_test::grey_image printed = tavrel_test::render_page(run.kept, 1, 72, scratch);
    if (printed.width > 144 && printed.height > 72) {
        EXPECT_GT(printed.at(20, 10), 250) << "transparent top left";
        EXPECT_GT(printed.at(120, 10), 250) << "transparent top right";
        EXPECT_NEAR(printed.at(20, 60), 76, 12) << "red bottom left";
        EXPECT_NEAR(printed.at(120, 60), 29, 12) << "blue bottom right";
        EXPECT_GT(printed.at(160, 60), 250) << "beyond the image";
    } else {
        ADD_FAILURE() << "no page of the PNG: " << run.log;
    }

    // Bad files end aborted, each with its text.
    const std::string whole = tavrel_test::read_file_text(five);
    const std::string truncated = samples + "/truncated.pdf";
    tavrel_test::write_text(truncated, whole.substr(0, whole.size() / 2));
    const std::string text = samples + "/notes.png";
    tavrel_test::write_text(text, "these are notes\n");
    const std::string huge = samples + "/huge.png";
    tavrel_test::write_png_header(huge, 30000, 30000);
    const struct {
        std::string file, format;
        std::vector<std::string> texts;
    } bad[] = {
        {truncated, "application/pdf", {"pdfLoadFile() failed: 3", "setup() failed"}},
        {text, "image/png", {"GetHBITMAP() failed: 13", "render() failed"}},
        {huge, "image/png", {"GetHBITMAP() failed: 11", "render() failed"}},
    };
    for (const auto& c : bad) {
        run = print(queue, c.file, c.format);
        EXPECT_EQ(run.state, tavrel::aborted) << c.file << "\n" << run.log;
        for (const std::string& expected : c.texts)
            EXPECT_NE(run.log.find(expected), std::string::npos) << expected << "\n" << run.log;
    }
    // A range past the document's end sends nothing.
    run = print(queue, five, "application/pdf", [](printer::job& job) { job.set_first_page(7); });
    EXPECT_EQ(run.state, tavrel::aborted) << run.log;
    EXPECT_NE(run.log.find("pdfPrintToDC2() failed: 20"), std::string::npos) << run.log;
    EXPECT_EQ(run.kept, "");
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(RenderJobsDeathTest, DocumentsPrintAsDrawnAndBadFilesAbort) {
    tavrel_test::daemon_runs::expect_child_passes(print_documents, TAVREL_DESKTOP_PROGRAM);
}

} // namespace
