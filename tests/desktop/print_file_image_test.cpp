// Where the image print task puts an image: the page orientation follows the image's shape, the fit
// puts the whole image on the page, as large as it goes and centred, and without the fit the image is
// drawn pixel for pixel from the top left corner.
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

// Portrait and landscape pages of the same paper, in device units.
constexpr std::int64_t short_side = 4800, long_side = 6600;

TEST(PrintFileImage, TheFitPutsTheWholeImageOnThePageCentred) {
    const struct {
        const char* name;
        std::int64_t width, height;
        bool fit;
        std::int64_t page_width, page_height;
        tavrel::print_file_image::placement expected;
    } cases[] = {
        {"square on a portrait page", 1000, 1000, true, short_side, long_side, {0, 900, 4800, 4800}},
        {"square on a landscape page", 1000, 1000, true, long_side, short_side, {900, 0, 4800, 4800}},
        {"square photo on a Letter page at 72 dpi", 400, 400, true, 792, 612, {90, 0, 612, 612}},
        {"3:2 on a landscape page", 3000, 2000, true, long_side, short_side, {0, 200, 6600, 4400}},
        {"3:2 on a portrait page", 3000, 2000, true, short_side, long_side, {0, 1700, 4800, 3200}},
        {"2:3 on a portrait page", 2000, 3000, true, short_side, long_side, {200, 0, 4400, 6600}},
        {"2:3 on a landscape page", 2000, 3000, true, long_side, short_side, {1700, 0, 3200, 4800}},
        {"tall on a portrait page", 500, 3000, true, short_side, long_side, {1850, 0, 1100, 6600}},
        {"tall on a landscape page", 500, 3000, true, long_side, short_side, {2900, 0, 800, 4800}},
        {"wide on a landscape page", 3000, 500, true, long_side, short_side, {0, 1850, 6600, 1100}},
        {"wide on a portrait page", 3000, 500, true, short_side, long_side, {0, 2900, 4800, 800}},
        {"9:10 on a portrait page", 900, 1000, true, short_side, long_side, {0, 633, 4800, 5333}},
        {"10:9 on a landscape page", 1000, 900, true, long_side, short_side, {633, 0, 5333, 4800}},
        {"small, made larger", 30, 20, true, long_side, short_side, {0, 200, 6600, 4400}},
        {"no fit, small", 300, 200, false, long_side, short_side, {0, 0, 300, 200}},
        {"no fit, larger than the page", 9000, 7000, false, long_side, short_side, {0, 0, 9000, 7000}},
        {"no page to fit on", 300, 200, true, 0, 0, {0, 0, 300, 200}},
    };
    for (const auto& c : cases) {
        const tavrel::print_file_image::placement where =
            tavrel::print_file_image::place(c.width, c.height, c.fit, c.page_width, c.page_height);
        EXPECT_EQ(where.left, c.expected.left) << c.name;
        EXPECT_EQ(where.top, c.expected.top) << c.name;
        EXPECT_EQ(where.width, c.expected.width) << c.name;
        EXPECT_EQ(where.height, c.expected.height) << c.name;
        if (!c.fit || c.page_width <= 0)
            continue;
        // On the page whole, touching two opposite edges.
        EXPECT_TRUE(where.left >= 0 && where.top >= 0 && where.left + where.width <= c.page_width &&
                    where.top + where.height <= c.page_height)
            << c.name;
        EXPECT_TRUE(where.width == c.page_width || where.height == c.page_height) << c.name;
    }
}

} // namespace
