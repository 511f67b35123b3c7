// Tests of paper sizes: the table of default media against its figures, the lookup in it, and the
// JSON form with margins and attributes.
#include "RUDaziziz.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::json::value;
using media = tavrel::printer::media;

// Parses the text and builds a media from the parsed value; every caller here passes text that
// parses.
smart_ref<media> media_from(const std::string& text) {
    return make_ref<media>(**value::parse(text));
}

// Row i of the expected table is checked against default i, so the order of the defaults is part
// of what is tested, and index 3 (A4) is relied on below.
TEST(Media, DefaultTableHoldsTheExpectedFigures) {
    const struct {
        const char* display_name;
        const char* name;
        // Width and height are in hundredths of a millimetre and the points are 1/72 inch: A4's
        // 210 mm gives 21000, and 210 / 25.4 × 72 ≈ 595; Letter's 8.5 in gives 612.
        int klass, type, width, height, width_points, height_points;
    } expected[] = {
        {"Letter", "na_letter_8.5x11in", 0, 5, 21590, 27940, 612, 792},
        {"Legal", "na_legal_8.5x14in", 0, 4, 21590, 35560, 612, 1008},
        {"A3", "iso_a3_297x420mm", 0, 11, 29700, 42000, 842, 1190},
        {"A4", "iso_a4_210x297mm", 0, 0, 21000, 29700, 595, 842},
        {"A5", "iso_a5_148x210mm", 1, 1, 14800, 21000, 420, 595},
        {"A6", "iso_a6_105x148mm", 1, 2, 10500, 14800, 297, 420},
        {"3x5 (Photo)", "na_index-3x5_3x5in", 1, 7, 7630, 12700, 216, 360},
        {"4x6 (Photo)", "na_index-4x6_4x6in", 1, 9, 10160, 15240, 289, 431},
        {"5x7 (Photo)", "na_5x7_5x7in", 1, 10, 12700, 17780, 360, 504},
        {"L (Photo)", "oe_photo-l_3.5x5in", 1, 8, 8890, 12700, 252, 360},
        {"#10 (Envelope)", "na_number-10_4.125x9.5in", 2, 6, 10477, 24130, 297, 684},
        {"DL", "iso_dl_110x220mm", 2, 3, 11000, 22000, 312, 624},
    };
    const auto& defaults = media::defaults();
    ASSERT_EQ(defaults.size(), std::size(expected));
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const media& medium = *defaults[i];
        const auto& row = expected[i];
        EXPECT_EQ(medium.display_name, row.display_name);
        EXPECT_EQ(medium.name, row.name) << row.display_name;
        EXPECT_EQ(medium.klass, row.klass) << row.display_name;
        EXPECT_EQ(medium.type, row.type) << row.display_name;
        EXPECT_EQ(medium.width, row.width) << row.display_name;
        EXPECT_EQ(medium.height, row.height) << row.display_name;
        EXPECT_EQ(medium.width_points, row.width_points) << row.display_name;
        EXPECT_EQ(medium.height_points, row.height_points) << row.display_name;
        // No default carries margins, a ready flag or attributes, and as_json leaves the "margins"
        // key out when there are none.
        EXPECT_TRUE(medium.margins.empty()) << row.display_name;
        EXPECT_FALSE(medium.ready) << row.display_name;
        EXPECT_TRUE(medium.attributes.empty()) << row.display_name;
        EXPECT_EQ(medium.as_json()->has_key("margins"), false);
    }
    EXPECT_EQ(media::defaults()[0].get(), defaults[0].get()); // the same objects every time
}

// The lookup has no tolerance and no rotation: A4 turned sideways (29700x21000) finds nothing, as
// does 7620 wide, ten short of the 3x5 card; 0x0 finds nothing too.
TEST(Media, FindDefaultMatchesWidthAndHeightExactly) {
    const struct {
        int width, height;
        const char* display_name; // null: none
    } cases[] = {
        {21000, 29700, "A4"},     {29700, 21000, nullptr},
        {21590, 27940, "Letter"}, {7630, 12700, "3x5 (Photo)"},
        {7620, 12700, nullptr},   {10477, 24130, "#10 (Envelope)"},
        {0, 0, nullptr},
    };
    for (const auto& c : cases) {
        const smart_ref<media> found = media::find_default(c.width, c.height);
        if (c.display_name == nullptr) {
            EXPECT_FALSE(found) << c.width << "x" << c.height;
            continue;
        }
        ASSERT_TRUE(found) << c.display_name;
        EXPECT_EQ(found->display_name, c.display_name);
    }
}

TEST(Media, JsonRoundTripWithMarginsAndAttributes) {
    // A copy of the default A4, so changing it must leave the shared default untouched.
    media made(*media::defaults()[3]);
    made["id"] = "9";
    made.margins = {{635, 635, 635, 635}, {1, 2, 3, 4}};
    made.ready = true;
    const std::string text = made.as_json()->to_string();
    // The keys come out sorted, the attributes sit under "___attrs", and a margin set is given as
    // left, top, right, bottom: {1, 2, 3, 4} reads back as left 1, top 2, right 3, bottom 4.
    EXPECT_EQ(text,
              R"({"___attrs":{"id":"9"},"display-name":"A4","height":29700,"height-points":842,"klass":0,)"
              R"("margins":[{"bottom":635,"left":635,"right":635,"top":635},)"
              R"({"bottom":4,"left":1,"right":3,"top":2}],"name":"iso_a4_210x297mm","ready":true,)"
              R"("type":0,"width":21000,"width-points":595})");

    const smart_ref<media> read = media_from(text);
    // Reading the text and writing it again gives the same text, so the margins and attributes
    // survive the round trip.
    EXPECT_EQ(read->as_json()->to_string(), text);
    EXPECT_EQ(read->margins, made.margins);
    EXPECT_EQ((*read)["id"], "9");
    EXPECT_TRUE(media::defaults()[3]->attributes.empty()); // the copy took its own attributes
}

// A member that is missing or of the wrong type reads as its default: "margins" given as an object
// yields no sets, a string width reads 0, and a numeric ready reads false.
TEST(Media, MissingOrWrongMembersReadAsEmpty) {
    const struct {
        const char* json;
        std::size_t margin_sets;
    } cases[] = {
        {R"({})", 0},
        {R"({"margins":[]})", 0},
        {R"({"margins":{"left":1}})", 0},
        {R"({"margins":[{"left":7},"x"],"width":"wide","ready":1})", 2},
    };
    for (const auto& c : cases) {
        const smart_ref<media> read = media_from(c.json);
        EXPECT_EQ(read->name, "") << c.json;
        EXPECT_EQ(read->width, 0) << c.json;
        EXPECT_FALSE(read->ready) << c.json;
        EXPECT_EQ(read->margins.size(), c.margin_sets) << c.json;
        EXPECT_EQ(read->as_json()->has_key("margins"), c.margin_sets != 0) << c.json;
    }
    // Inside the margins array, a non-object element still counts as a set, with every side 0, and
    // sides that are not given in an object are 0.
    const smart_ref<media> partial = media_from(R"({"margins":[{"left":7},"x"]})");
    EXPECT_EQ(partial->margins[0], (media::margin_set{7, 0, 0, 0}));
    EXPECT_EQ(partial->margins[1], (media::margin_set{}));
}

} // namespace
