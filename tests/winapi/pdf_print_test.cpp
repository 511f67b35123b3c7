// The PDF print calls: where a page lands in the printable area, which files load, and pages drawn
// through a printer device context on a raw queue of a cupsd of the test's own that writes each job
// into a file, compared with pdftoppm's rendering of the source.
#include "winapi/pdf_print.h"
#include "winapi/printer_dc.h"
#include "winapi/spooler.h"

#include "support/cups_daemon.h"
#include "support/render_queue.h"
#include "support/render_samples.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using tavrel_test::a4_height_points;
using tavrel_test::a4_width_points;

TEST(WinapiPdfPrint, PagesArePlacedInThePrintableArea) {
    // 300 dpi: A4 is 2480 x 3507 device units, A6 1240 x 1748, A3 3507 x 4960.
    struct placement_case {
        const char* name;
        double width_points, height_points;
        int area_width, area_height;
        bool expand;
        bool turned;
        double x, y, width, height;
    };
    const double a4w = a4_width_points * 300 / 72, a4h = a4_height_points * 300 / 72;
    const placement_case cases[] = {
        {"A4 on A4 without margins", a4_width_points, a4_height_points, 2480, 3507, false, false, 0, 0, 2480,
         3507},
        {"A6 stays small", 297.64, 419.53, 2480, 3507, false, false, (2480 - 1240.17) / 2,
         (3507 - 1748.04) / 2, 1240.17, 1748.04},
        {"A6 expanded", 297.64, 419.53, 2480, 3507, true, false, 0, (3507 - 3496.08) / 2, 2480, 3496.08},
        {"A3 shrunk", 841.89, 1190.55, 2480, 3507, false, false, 0, 0, 2480, 3507},
        {"landscape A4 turned", a4_height_points, a4_width_points, 2480, 3507, false, true, 0, 0, 2480, 3507},
        {"A4 on landscape paper turned", a4_width_points, a4_height_points, 3507, 2480, false, true, 0, 0,
         3507, 2480},
        {"square page not turned", 500, 500, 2480, 3507, false, false, (2480 - 2083.33) / 2,
         (3507 - 2083.33) / 2, 2083.33, 2083.33},
        {"portrait page on square paper", 500, 1000, 3000, 3000, false, false, (3000 - 1500) / 2.0, 0, 1500,
         3000},
        {"A4 in a printable area with margins", a4_width_points, a4_height_points, 2330, 3357, false, false,
         0, (3357 - a4h * 2330 / a4w) / 2, 2330, a4h * 2330 / a4w},
    };
    for (const placement_case& c : cases) {
        const winapi::page_placement place =
            winapi::place_page(c.width_points, c.height_points, 300, c.area_width, c.area_height, c.expand);
        EXPECT_EQ(place.turned, c.turned) << c.name;
        EXPECT_NEAR(place.x, c.x, 1.5) << c.name;
        EXPECT_NEAR(place.y, c.y, 1.5) << c.name;
        EXPECT_NEAR(place.width, c.width, 1.5) << c.name;
        EXPECT_NEAR(place.height, c.height, 1.5) << c.name;
        // The scale maps the page's points onto the placed box.
        const double long_side = std::max(c.width_points, c.height_points) * place.scale;
        EXPECT_NEAR(long_side, std::max(place.width, place.height), 1.5) << c.name;
    }
}

// An incremental update that adds an Encrypt dictionary whose user password is not empty.
bool write_encrypted_pdf(const std::string& from, const std::string& to) {
    std::string pdf = tavrel_test::read_file_text(from);
    const std::size_t root_at = pdf.rfind("/Root ");
    const std::size_t size_at = pdf.rfind("/Size ");
    const std::size_t startxref_at = pdf.rfind("startxref");
    if (root_at == std::string::npos || size_at == std::string::npos || startxref_at == std::string::npos)
        return false;
    const std::string root = pdf.substr(root_at + 6, pdf.find(" R", root_at + 6) - root_at - 5);
    const int size = std::atoi(pdf.c_str() + size_at + 6);
    const long previous = std::atol(pdf.c_str() + startxref_at + 9);
    pdf += "\n";
    const std::size_t object_at = pdf.size();
    pdf += std::to_string(size) + " 0 obj\n<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" +
           std::string(64, 'a') + "> /U <" + std::string(64, 'b') + "> >>\nendobj\n";
    const std::size_t xref_at = pdf.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", object_at);
    pdf += "xref\n" + std::to_string(size) + " 1\n" + entry + "trailer\n<< /Size " +
           std::to_string(size + 1) + " /Root " + root + "R /Prev " + std::to_string(previous) +
           " /Encrypt " + std::to_string(size) +
           " 0 R /ID [<00112233445566778899aabbccddeeff><00112233445566778899aabbccddeeff>] >>\nstartxref\n" +
           std::to_string(xref_at) + "\n%%EOF\n";
    tavrel_test::write_text(to, pdf);
    return true;
}

TEST(WinapiPdfPrint, OnlyReadableDocumentsLoad) {
    tavrel_test::temp_folder folder;
    // Poppler takes a URI: the blank and "#" of this name must survive the way there.
    const std::string good = folder / "a report #1.pdf";
    ASSERT_TRUE(tavrel_test::write_pdf(good, std::vector<tavrel_test::sample_page>(2)));
    const std::string pdf = tavrel_test::read_file_text(good);
    tavrel_test::write_text(folder / "truncated.pdf", pdf.substr(0, pdf.size() / 2));
    tavrel_test::write_text(folder / "text.pdf", "not a document\n");
    ASSERT_TRUE(write_encrypted_pdf(good, folder / "encrypted.pdf"));

    struct load_case {
        std::string path;
        int result;
    };
    const load_case cases[] = {
        {good, winapi::PDF_OK},
        {folder / "missing.pdf", winapi::PDF_ERROR_OPEN_FILE},
        {folder / "truncated.pdf", winapi::PDF_ERROR_DAMAGED},
        {folder / "text.pdf", winapi::PDF_ERROR_DAMAGED},
        {folder / "encrypted.pdf", winapi::PDF_ERROR_ENCRYPTED},
        {"", winapi::PDF_ERROR_OPEN_FILE},
    };
    for (const load_case& c : cases) {
        winapi::pdf_document* document = nullptr;
        EXPECT_EQ(winapi::pdf_load_file(document, c.path), c.result) << c.path;
        EXPECT_EQ(document != nullptr, c.result == winapi::PDF_OK) << c.path;
        winapi::pdf_free(document);
    }
    EXPECT_EQ(winapi::pdf_print_to_dc2(nullptr, nullptr), winapi::PDF_ERROR_BAD_ARGUMENT);
}

// ---- in the child process, in namespaces of its own, with the queue "q"

// Prints the document with the range and rule on a new device context; the PDF the queue received is
// left in out.pdf. The result of pdf_print_to_dc2.
int print_document(tavrel_test::render_queue& queue, const std::string& path, int first, int last,
                   bool expand) {
    queue.clear();
    winapi::pdf_document* document = nullptr;
    int result = winapi::pdf_load_file(document, path);
    if (result != winapi::PDF_OK)
        return result;
    winapi::pdf_print_set_printer(document, "q");
    winapi::pdf_print_set_first_page(document, first);
    winapi::pdf_print_set_last_page(document, last);
    winapi::pdf_print_expand_small_pages(document, expand ? 1 : 0);
    winapi::error_code error = 0;
    winapi::device_context* dc = winapi::create_dc("q", error);
    winapi::printer* handle = nullptr;
    if (dc == nullptr || winapi::open_printer("q", handle) != winapi::ERROR_SUCCESS) {
        ADD_FAILURE() << "no device context: " << error;
        return -1;
    }
    const int job = winapi::start_doc(dc, "sample");
    EXPECT_GT(job, 0);
    result = winapi::pdf_print_to_dc2(document, dc);
    if (result == winapi::PDF_OK) {
        EXPECT_GT(winapi::end_doc(dc), 0);
        EXPECT_TRUE(tavrel_test::wait_until([&] {
            winapi::job_info info;
            return winapi::get_job(handle, static_cast<std::uint32_t>(job), info) == winapi::ERROR_SUCCESS &&
                   info.status == winapi::JOB_STATUS_PRINTED;
        }));
        queue.output = queue.last_document();
    } else {
        // No page may have been started for a range that selects none.
        EXPECT_EQ(winapi::drawing_context(dc), nullptr);
    }
    winapi::delete_dc(dc);
    winapi::close_printer(handle);
    winapi::pdf_free(document);
    return result;
}

int draw_pages_on_the_device_context() {
    tavrel_test::render_queue queue;
    if (!queue.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    const std::string source = queue.folder / "five pages.pdf";
    tavrel_test::write_pdf(source, std::vector<tavrel_test::sample_page>(5));
    const std::string scratch = queue.folder / "page";
    constexpr int dpi = 36;
    constexpr double tolerance = 0.1; // mean grey difference: edges are anti-aliased alike

    // Pages 2 to 4, each the same as its source page.
    EXPECT_EQ(print_document(queue, source, 2, 4, false), winapi::PDF_OK);
    std::string info = tavrel_test::read_command("pdfinfo '" + queue.output + "' 2>&1");
    EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Pages"), "3") << info;
    EXPECT_NE(tavrel_test::pdfinfo_field(info, "Page size").find("(A4)"), std::string::npos) << info;
    for (int page = 1; page <= 3; ++page) {
        const tavrel_test::grey_image printed = tavrel_test::render_page(queue.output, page, dpi, scratch);
        for (int other = 1; other <= 5; ++other) {
            const double difference =
                printed.difference(tavrel_test::render_page(source, other, dpi, scratch));
            if (other == page + 1)
                EXPECT_LT(difference, tolerance) << "page " << page;
            else
                EXPECT_GT(difference, tolerance) << "page " << page << " against " << other;
        }
    }

    // The last page is clamped to the document; a range past its end selects nothing.
    EXPECT_EQ(print_document(queue, source, 2, 99, false), winapi::PDF_OK);
    info = tavrel_test::read_command("pdfinfo '" + queue.output + "' 2>&1");
    EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Pages"), "4") << info;
    EXPECT_EQ(print_document(queue, source, 7, 0, false), winapi::PDF_ERROR_PAGE_RANGE);
    EXPECT_EQ(print_document(queue, source, 4, 3, false), winapi::PDF_ERROR_PAGE_RANGE);
    EXPECT_EQ(print_document(queue, source, 0, 0, false), winapi::PDF_OK);
    info = tavrel_test::read_command("pdfinfo '" + queue.output + "' 2>&1");
    EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Pages"), "5") << info;

    // A landscape page on portrait paper is turned: its top left mark goes to the bottom left.
    const std::string landscape = queue.folder / "landscape.pdf";
    tavrel_test::write_pdf(landscape, {{a4_height_points, a4_width_points, 72, 72}});
    EXPECT_EQ(print_document(queue, landscape, 0, 0, false), winapi::PDF_OK);
    tavrel_test::grey_image printed = tavrel_test::render_page(queue.output, 1, dpi, scratch);
    if (printed.width != static_cast<int>(a4_width_points / 2 + 0.5)) {
        ADD_FAILURE() << "landscape page rendered " << printed.width << " wide";
        return 1;
    }
    auto point = [&](double x_points, double y_points) {
        return printed.at(static_cast<int>(x_points * dpi / 72), static_cast<int>(y_points * dpi / 72));
    };
    EXPECT_LT(point(108, a4_height_points - 108), 64);
    EXPECT_GT(point(108, 108), 192);

    // An A6 page stays its size in the middle of A4, or is enlarged to it.
    const std::string small = queue.folder / "small.pdf";
    tavrel_test::write_pdf(small, {{297.64, 419.53, 72, 72}});
    EXPECT_EQ(print_document(queue, small, 0, 0, false), winapi::PDF_OK);
    printed = tavrel_test::render_page(queue.output, 1, dpi, scratch);
    const double left = (a4_width_points - 297.64) / 2, top = (a4_height_points - 419.53) / 2;
    EXPECT_LT(point(left + 108, top + 108), 64);
    EXPECT_GT(point(108, 108), 192);
    EXPECT_EQ(print_document(queue, small, 0, 0, true), winapi::PDF_OK);
    printed = tavrel_test::render_page(queue.output, 1, dpi, scratch);
    const double expanded_top = (a4_height_points - 2 * 419.53) / 2;
    EXPECT_LT(point(216, expanded_top + 216), 64);
    EXPECT_GT(point(left + 108, top + 108), 192);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(WinapiPdfPrintDeathTest, PagesOfTheRangeReachTheQueueAsDrawn) {
    if (::geteuid() != 0 || !tavrel_test::have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    EXPECT_EXIT(std::exit(draw_pages_on_the_device_context()), ::testing::ExitedWithCode(0), "");
}

} // namespace
