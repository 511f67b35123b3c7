// GDI+ bitmaps over gdk-pixbuf: sizes from the header, the DIB section's pixels with transparency laid
// on white, and the files refused: missing, not an image, a format other than PNG and JPEG, too large
// (before decoding), a PNG cut short.
#include "winapi/gdiplus.h"

#include "support/render_samples.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The pixel at (x, y) of a 32-bit DIB section as 0xRRGGBB, whichever way its rows run.
std::uint32_t pixel(const winapi::dib_section& section, int x, int y) {
    // A negative biHeight marks a top-down DIB, where y is the memory row itself; otherwise rows
    // run bottom-up, so with height 200 the pixel at y = 10 lies in memory row 189.
    const int row = section.dsBmih.biHeight < 0 ? y : section.dsBm.bmHeight - 1 - y;
    // Each row is bmWidthBytes long and each pixel takes four bytes, so (290, 190) of a 300-wide
    // section starts at row × 1200 + 1160.
    const auto* bytes = static_cast<const unsigned char*>(section.dsBm.bmBits) +
                        static_cast<std::size_t>(row) * section.dsBm.bmWidthBytes +
                        static_cast<std::size_t>(x) * 4;
    // The bytes sit in blue, green, red order, so bytes[2] becomes the red part of 0xRRGGBB; the
    // fourth byte is ignored.
    return (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[0];
}

// The colour distance that JPEG's loss may leave per channel.
bool near_colour(std::uint32_t actual, std::uint32_t expected, int tolerance) {
    // Shifts 0, 8 and 16 pick blue, green and red in turn; a tolerance of 0 demands an exact
    // match.
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((actual >> shift) & 0xFF),
                  e = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - e) > tolerance)
            return false;
    }
    return true;
}

// Each sample is written at 300 × 200, loaded, turned into an HBITMAP laid on white, and checked
// through its DIB section: red near the top-left corner, blue near the bottom-right.
TEST(WinapiGdiplus, ImagesBecomeDibSectionsLaidOnTheBackground) {
    tavrel_test::temp_folder folder;
    struct image_case {
        const char* name;
        const char* type;
        bool transparent_top;
        std::uint32_t top_left, bottom_right;
        int tolerance;
    };
    // The transparent PNG expects white at (10, 10) because that is the background passed below;
    // the JPEG gets 8 per channel for its loss.
    const image_case cases[] = {
        {"opaque.png", "png", false, 0xFF0000, 0x0000FF, 0},
        {"transparent.png", "png", true, 0xFFFFFF, 0x0000FF, 0},
        {"photo.jpg", "jpeg", false, 0xFF0000, 0x0000FF, 8},
    };
    for (const image_case& c : cases) {
        const std::string path = folder / c.name;
        ASSERT_TRUE(tavrel_test::write_image(path, c.type, 300, 200, c.transparent_top)) << c.name;
        winapi::gdiplus_bitmap* bitmap = winapi::bitmap_from_file(path);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(winapi::bitmap_status(bitmap), winapi::Ok) << c.name;
        EXPECT_EQ(winapi::bitmap_width(bitmap), 300u) << c.name;
        EXPECT_EQ(winapi::bitmap_height(bitmap), 200u) << c.name;
        winapi::HBITMAP object = nullptr;
        // The background is given as 0xAARRGGBB, so 0xFFFFFFFF is opaque white.
        ASSERT_EQ(winapi::create_hbitmap_from_bitmap(bitmap, object, 0xFFFFFFFF), winapi::Ok) << c.name;
        winapi::dib_section section;
        // get_object reports the bytes it filled, so anything short of the whole structure fails
        // here.
        ASSERT_EQ(winapi::get_object(object, sizeof section, &section), static_cast<int>(sizeof section));
        EXPECT_EQ(section.dsBm.bmWidth, 300);
        EXPECT_EQ(section.dsBm.bmHeight, 200);
        EXPECT_EQ(section.dsBm.bmBitsPixel, 32);
        // 300 pixels at 4 bytes each need 1200 bytes per row.
        EXPECT_EQ(section.dsBm.bmWidthBytes, 1200);
        EXPECT_EQ(section.dsBmih.biWidth, 300);
        // Only the magnitude is checked, because the sign of biHeight only says which way the rows
        // run.
        EXPECT_EQ(std::abs(section.dsBmih.biHeight), 200);
        EXPECT_EQ(section.dsBmih.biBitCount, 32);
        EXPECT_TRUE(near_colour(pixel(section, 10, 10), c.top_left, c.tolerance))
            << c.name << std::hex << " " << pixel(section, 10, 10);
        EXPECT_TRUE(near_colour(pixel(section, 290, 190), c.bottom_right, c.tolerance))
            << c.name << std::hex << " " << pixel(section, 290, 190);
        EXPECT_TRUE(winapi::delete_object(object));
        winapi::dispose_bitmap(bitmap);
    }
    // Any background shows through, not only white.
    winapi::gdiplus_bitmap* bitmap = winapi::bitmap_from_file(folder / "transparent.png");
    winapi::HBITMAP object = nullptr;
    // Opaque green as background: the transparent corner must now read 0x00FF00, which shows the
    // background shows through and is not fixed to white.
    ASSERT_EQ(winapi::create_hbitmap_from_bitmap(bitmap, object, 0xFF00FF00), winapi::Ok);
    winapi::dib_section section;
    ASSERT_GT(winapi::get_object(object, sizeof section, &section), 0);
    EXPECT_EQ(pixel(section, 10, 10), 0x00FF00u);
    // A buffer one byte short of a dib_section gets 0 rather than a partial fill.
    EXPECT_EQ(winapi::get_object(object, sizeof section - 1, &section), 0);
    winapi::delete_object(object);
    winapi::dispose_bitmap(bitmap);
}

TEST(WinapiGdiplus, UnreadableFilesGiveBitmapsThatFail) {
    tavrel_test::temp_folder folder;
    tavrel_test::write_text(folder / "notes.png", "this is text, not an image\n");
    ASSERT_TRUE(tavrel_test::write_image(folder / "picture.bmp", "bmp", 40, 30));
    // Far above the limit: a decoder would ask for 3.6 GB.
    tavrel_test::write_png_header(folder / "huge.png", 30000, 30000);
    ASSERT_TRUE(tavrel_test::write_image(folder / "whole.png", "png", 400, 300));
    const std::string whole = tavrel_test::read_file_text(folder / "whole.png");
    // Half of a valid PNG keeps its header, so the load succeeds with 400 × 300 and only building
    // the HBITMAP fails.
    tavrel_test::write_text(folder / "cut.png", whole.substr(0, whole.size() / 2));
    ASSERT_TRUE(tavrel_test::write_image(folder / "whole.jpg", "jpeg", 400, 300));
    const std::string photo = tavrel_test::read_file_text(folder / "whole.jpg");
    tavrel_test::write_text(folder / "cut.jpg", photo.substr(0, photo.size() / 3));

    struct failure_case {
        std::string name;
        winapi::gdiplus_status at_load;
        winapi::gdiplus_status at_hbitmap;
        std::uint32_t width, height;
    };
    // The empty name and the BMP are refused at load; a valid BMP still counts as
    // UnknownImageFormat because only PNG and JPEG are accepted.
    const failure_case cases[] = {
        {"missing.png", winapi::FileNotFound, winapi::FileNotFound, 0, 0},
        {"", winapi::FileNotFound, winapi::FileNotFound, 0, 0},
        {"notes.png", winapi::UnknownImageFormat, winapi::UnknownImageFormat, 0, 0},
        {"picture.bmp", winapi::UnknownImageFormat, winapi::UnknownImageFormat, 0, 0},
        {"huge.png", winapi::ValueOverflow, winapi::ValueOverflow, 30000, 30000},
        {"cut.png", winapi::Ok, winapi::GenericError, 400, 300},
        // libjpeg completes a cut stream itself (grey), so such a photo still prints.
        {"cut.jpg", winapi::Ok, winapi::Ok, 400, 300},
    };
    for (const failure_case& c : cases) {
        // An empty name is passed on as it is rather than joined to the folder, so the loader sees
        // an empty path.
        winapi::gdiplus_bitmap* bitmap = winapi::bitmap_from_file(c.name.empty() ? c.name : folder / c.name);
        ASSERT_NE(bitmap, nullptr) << c.name;
        EXPECT_EQ(winapi::bitmap_status(bitmap), c.at_load) << c.name;
        EXPECT_EQ(winapi::bitmap_width(bitmap), c.width) << c.name;
        EXPECT_EQ(winapi::bitmap_height(bitmap), c.height) << c.name;
        winapi::HBITMAP object = nullptr;
        EXPECT_EQ(winapi::create_hbitmap_from_bitmap(bitmap, object, 0xFFFFFFFF), c.at_hbitmap) << c.name;
        // The handle is set only when the conversion succeeds, so failing cases must leave it
        // null.
        EXPECT_EQ(object != nullptr, c.at_hbitmap == winapi::Ok) << c.name;
        winapi::delete_object(object);
        winapi::dispose_bitmap(bitmap);
    }
    winapi::HBITMAP object = nullptr;
    // A null bitmap is refused before anything else is looked at.
    EXPECT_EQ(winapi::create_hbitmap_from_bitmap(nullptr, object, 0), winapi::InvalidParameter);
    EXPECT_FALSE(winapi::delete_object(nullptr));
}

} // namespace
