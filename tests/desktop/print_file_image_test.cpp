// Where the image print task puts an image: the page orientation follows the image's shape, the fit
// fills the page's height (portrait) or width (landscape) and may run over the other side, and without
// the fit the image is drawn pixel for pixel from the top left corner.
#include "print_file_image.h"

#include <gtest/gtest.h>

namespace {

TEST(PrintFileImage, TheOrientationFollowsTheImage) {
    const struct {
        std::uint32_t width, height;
        std::int32_t orientation;
    } cases[] = {{3000, 2000, 4}, {2000, 3000, 3}, {2000, 2000, 4}, {1, 2, 3}, {0, 0, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(tavrel::print_file_image::orientation_for(c.width, c.height), c.orientation)
            << c.width << " x " << c.height;
}

TEST(PrintFileImage, ImagesArePlacedByTheFitRule) {
    const struct {
        const char* name;
        std::int64_t width, height;
        bool fit;
        std::int32_t orientation;
        std::int64_t page_width, page_height;
        tavrel::print_file_image::placement expected;
    } cases[] = {
        {"portrait fit", 1000, 1500, true, 3, 4800, 6600, {200, 0, 4400, 6600}},
        {"portrait fit wider than the page", 900, 1000, true, 3, 4800, 6600, {-570, 0, 5940, 6600}},
        {"landscape fit", 3000, 2000, true, 4, 6600, 4800, {0, 200, 6600, 4400}},
        {"landscape fit taller than the page", 1000, 900, true, 4, 6600, 4800, {0, -570, 6600, 5940}},
        {"square fit is landscape", 1000, 1000, true, 4, 6600, 4800, {0, -900, 6600, 6600}},
        {"no fit, small", 300, 200, false, 4, 6600, 4800, {0, 0, 300, 200}},
        {"no fit, larger than the page", 9000, 7000, false, 4, 6600, 4800, {0, 0, 9000, 7000}},
    };
    for (const auto& c : cases) {
        const tavrel::print_file_image::placement where =
            tavrel::print_file_image::place(c.width, c.height, c.fit, c.orientation, c.page_width, c.page_height);
        EXPECT_EQ(where.left, c.expected.left) << c.name;
        EXPECT_EQ(where.top, c.expected.top) << c.name;
        EXPECT_EQ(where.width, c.expected.width) << c.name;
        EXPECT_EQ(where.height, c.expected.height) << c.name;
    }
}

} // namespace
