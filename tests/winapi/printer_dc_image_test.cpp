// A large bitmap on a printer page: drawn in bands without seams, and its pixels outlive DeleteObject
// until the page has ended. Through a queue of a cupsd of the test's own whose printer keeps each job.
#include "winapi/gdiplus.h"
#include "winapi/printer_dc.h"
#include "winapi/spooler.h"

#include "support/cups_daemon.h"
#include "support/render_queue.h"
#include "support/render_samples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Half transparent on top (white on paper), red left and blue right below; larger than one band.
constexpr int image_width = 2400;
constexpr int image_height = 2000;
constexpr int render_dpi = 30;

int print_large_image() {
    tavrel_test::render_queue queue;
    if (!queue.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    const std::string path = queue.folder / "large.png";
    if (!tavrel_test::write_image(path, "png", image_width, image_height, true)) {
        ADD_FAILURE() << "no sample image";
        return 1;
    }
    winapi::gdiplus_bitmap* bitmap = winapi::bitmap_from_file(path);
    winapi::HBITMAP object = nullptr;
    winapi::dib_section section;
    if (winapi::create_hbitmap_from_bitmap(bitmap, object, 0xFFFFFFFF) != winapi::Ok ||
        winapi::get_object(object, sizeof section, &section) == 0) {
        ADD_FAILURE() << "no DIB section";
        return 1;
    }
    winapi::error_code error = 0;
    winapi::device_context* dc = winapi::create_dc("q", error);
    winapi::printer* handle = nullptr;
    if (dc == nullptr || winapi::open_printer("q", handle) != winapi::ERROR_SUCCESS) {
        ADD_FAILURE() << "no device context: " << error;
        return 1;
    }
    const int dpi = winapi::get_device_caps(dc, winapi::LOGPIXELSX);
    const int job = winapi::start_doc(dc, "large image");
    EXPECT_GT(job, 0);
    EXPECT_GT(winapi::start_page(dc), 0);
    EXPECT_EQ(winapi::stretch_dibits(dc, 0, 0, image_width, image_height, 0, 0, image_width, image_height,
                                     section.dsBm.bmBits, section.dsBmih, winapi::DIB_RGB_COLORS,
                                     winapi::SRCCOPY),
              image_height);
    // The caller may let its bitmap go at once, as GDI allows: the page keeps what it drew.
    EXPECT_TRUE(winapi::delete_object(object));
    winapi::dispose_bitmap(bitmap);
    EXPECT_GT(winapi::end_page(dc), 0);
    EXPECT_GT(winapi::end_doc(dc), 0);
    EXPECT_TRUE(tavrel_test::wait_until([&] {
        winapi::job_info info;
        return winapi::get_job(handle, static_cast<std::uint32_t>(job), info) == winapi::ERROR_SUCCESS &&
               info.status == winapi::JOB_STATUS_PRINTED;
    }));
    winapi::delete_dc(dc);
    winapi::close_printer(handle);
    const std::string output = queue.last_document();

    // More than one image: the page never needed the whole bitmap converted at once.
    const std::string images = tavrel_test::read_command("pdfimages -list '" + output + "' 2>&1");
    std::istringstream lines(images);
    int image_lines = 0;
    for (std::string line; std::getline(lines, line);)
        image_lines += line.find(" image ") != std::string::npos ? 1 : 0;
    EXPECT_GE(image_lines, 2) << images;

    // Every row of the lower half, where the bands meet too, is red on the left and blue on the right;
    // the upper half is paper.
    const tavrel_test::grey_image printed =
        tavrel_test::render_page(output, 1, render_dpi, queue.folder / "page");
    const int bottom = image_height * render_dpi / dpi, middle = bottom / 2;
    const int left = image_width * render_dpi / dpi / 4, right = image_width * render_dpi / dpi * 3 / 4;
    if (printed.pixels.empty() || printed.height < bottom) {
        ADD_FAILURE() << "the printed page did not render";
        return 1;
    }
    const int red = printed.at(left, bottom - 2), blue = printed.at(right, bottom - 2);
    EXPECT_LT(red, 128);
    EXPECT_LT(blue, red);
    for (int y = middle + 2; y < bottom - 1; ++y) {
        EXPECT_NEAR(printed.at(left, y), red, 6) << "row " << y;
        EXPECT_NEAR(printed.at(right, y), blue, 6) << "row " << y;
    }
    EXPECT_GT(printed.at(left, middle / 2), 240);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(WinapiPrinterImageDeathTest, ALargeBitmapPrintsInBandsAndOutlivesDeleteObject) {
    if (::geteuid() != 0 || !tavrel_test::have_cupsd())
        GTEST_SKIP() << "needs root and cupsd to run a CUPS server of its own";
    EXPECT_EXIT(std::exit(print_large_image()), ::testing::ExitedWithCode(0), "");
}

} // namespace
