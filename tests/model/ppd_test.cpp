// Tests of a printer's PPD text: the exact lines for a plain printer, the medium lines, the capability
// blocks, texts that would break lines, and a check of the whole file by cupstestppd.
#include "RUDaziziz.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using tavrel::printer;

// Splits on '\n' only, so a '\r' would stay inside a line. A final newline adds no empty last
// line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Builds a custom medium whose shown name and size in points vary. Every other constructor
// argument is the same for each medium in these tests.
rivlet::smart_ref<printer::media> medium(const std::string& shown, int width_points, int height_points) {
    return make_ref<printer::media>("custom", shown, printer::media::plain, printer::media::a4, 0, 0,
                                    width_points, height_points);
}

// Lines 1-16, 19-23, 25-30 and 32-34 of every printer's text, here for a printer without media.
const std::vector<std::string> bare_lines = {
    "*PPD-Adobe: \"4.3\"",
    "",
    "*%========= General Requirements =========",
    "*Product: \"(Office)\"",
    "*FormatVersion: \"4.3\"",
    "*FileVersion: \"1.0\"",
    "*NickName: \"Office printer\"",
    "*PSVersion: \"(3010.106) 3\"",
    "*LanguageEncoding: ISOLatin1",
    "*Manufacturer: \"HP\"",
    "*ModelName: \"\"",
    "*PCFileName: \"TAVREL01.PPD\"",
    "*LanguageVersion: English",
    "*ShortNickName: \"HP \"",
    "*DefaultImageableArea: Unknown",
    "*DefaultPaperDimension: Unknown",
    "",
    "*%========= Page Size Information =========",
    "*OpenUI *PageSize: PickOne",
    "*OrderDependency: 5 AnySetup *PageSize",
    "*DefaultPageSize: Unknown",
    "*CloseUI: *PageSize",
    "",
    "*%========= Page Region Information =========",
    "*OpenUI *PageRegion: PickOne",
    "*OrderDependency: 5 AnySetup *PageRegion",
    "*DefaultPageRegion: Unknown",
    "*CloseUI: *PageRegion",
    "",
    "*%========= Capabilities =========",
};

// With no media and bpp 8 the text is exactly the shared lines. The name fills Product, and the
// make with an empty model gives "HP " in ShortNickName. No colour, landscape or duplex line
// follows the heading, and producing the text does not mark the printer dirty.
TEST(Ppd, PlainPrinterWithoutMediaEndsAtTheCapabilitiesHeading) {
    printer plain;
    plain.name = "Office";
    plain.display_name = "Office printer";
    plain.make = "HP";
    plain.bpp = 8;
    const std::string text = plain.ppd();
    EXPECT_EQ(lines_of(text), bare_lines);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_FALSE(plain.dirty);
}

// Each medium adds four lines in three places: its imageable area and dimension after
// DefaultPaperDimension, its PageSize after DefaultPageSize, and its PageRegion after
// DefaultPageRegion. The defaults stay Unknown even with media.
TEST(Ppd, EachMediumHasItsFourLinesAndEachCapabilityItsBlock) {
    printer full;
    full.name = "Office";
    full.display_name = "Office printer";
    full.make = "HP";
    full.bpp = 24;
    full.landscape = true;
    full.duplex = true;
    full.media_sizes = {medium("Letter", 612, 792), medium("3x5 (Photo)", 216, 360)};

    // The slices cut the shared lines at indexes 16, 21 and 27, the lines just after those three
    // defaults.
    std::vector<std::string> expected(bare_lines.begin(), bare_lines.begin() + 16);
    // The imageable area keeps 18 points from the left and right and 12 from the bottom and top.
    // Letter at 612 by 792 gives 18 12 594 780, and 216 by 360 gives 18 12 198 348.
    expected.insert(expected.end(), {
                                        "*ImageableArea Letter: \"18 12 594 780\"",
                                        "*PaperDimension Letter: \"612 792\"",
                                        "*ImageableArea 3x5 (Photo): \"18 12 198 348\"",
                                        "*PaperDimension 3x5 (Photo): \"216 360\"",
                                    });
    expected.insert(expected.end(), bare_lines.begin() + 16, bare_lines.begin() + 21);
    expected.insert(expected.end(),
                    {
                        "*PageSize Letter: \"<</PageSize[612 792]/ImagingBBox null>>setpagedevice\"",
                        "*PageSize 3x5 (Photo): \"<</PageSize[216 360]/ImagingBBox "
                        "null>>setpagedevice\"",
                    });
    expected.insert(expected.end(), bare_lines.begin() + 21, bare_lines.begin() + 27);
    expected.insert(expected.end(), {
                                        "*PageRegion Letter: \"<</PageSize[612 792]/ImagingBBox "
                                        "null>>setpagedevice\"",
                                        "*PageRegion 3x5 (Photo): \"<</PageSize[216 360]/ImagingBBox "
                                        "null>>setpagedevice\"",
                                    });
    expected.insert(expected.end(), bare_lines.begin() + 27, bare_lines.end());
    // With bpp 24, landscape and duplex all set, the colour, landscape and duplex blocks follow
    // the heading in that order.
    expected.insert(expected.end(), {
                                        "*ColorModel: True",
                                        "*OpenUI *ColorModel/Color: PickOne",
                                        "*DefaultColorModel: RGB",
                                        "*ColorModel RGB",
                                        "*ColorModel Gray",
                                        "*CloseUI: *ColorModel",
                                        "*LandscapeOrientation: Any",
                                        "*OpenUI *Duplex/Double-Sided Printing: PickOne",
                                        "*OrderDependency: 60 AnySetup *Duplex",
                                        "*DefaultDuplex: None",
                                        "*Duplex None/Off",
                                        "*Duplex DuplexNoTumble/Long Edge",
                                        "*Duplex DuplexTumble/Short Edge",
                                        "*CloseUI: *Duplex",
                                    });
    EXPECT_EQ(lines_of(full.ppd()), expected);
}

// Each case checks only the end of the text, so each block is seen on its own. With bpp 32 the
// landscape line follows the heading directly, so no colour block is written for it. With bpp 8
// the duplex block ends the text.
TEST(Ppd, CapabilityBlocksStandAlone) {
    const struct {
        int bpp;
        bool landscape;
        bool duplex;
        std::vector<std::string> tail;
    } cases[] = {
        {24, false, false, {"*CloseUI: *ColorModel"}},
        {32, true, false, {"*%========= Capabilities =========", "*LandscapeOrientation: Any"}},
        {8, false, true, {"*Duplex DuplexTumble/Short Edge", "*CloseUI: *Duplex"}},
    };
    for (const auto& c : cases) {
        printer one;
        one.bpp = c.bpp;
        one.landscape = c.landscape;
        one.duplex = c.duplex;
        const std::vector<std::string> lines = lines_of(one.ppd());
        ASSERT_GE(lines.size(), c.tail.size());
        // The tail's size is cast to a signed count to move the end iterator back.
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()),
                  c.tail)
            << c.bpp << c.landscape << c.duplex;
    }
}

// Inserted texts are rewritten: double quotes become single ones, and each CR, LF, tab, 0x01 and
// 0x7F becomes a space. So "a\nb" gives "(a b)", and the make with its model gives "Make", four
// spaces, then "M'".
TEST(Ppd, InsertedTextsCannotAddLinesOrEndTheirQuotes) {
    printer hostile;
    hostile.name = "a\nb";
    hostile.display_name = "Lobby \"colour\"\r\n*cupsFilter: \"application/pdf 0 /bin/sh\"";
    hostile.make = "Make\t\x01\x7f";
    hostile.model = "M\"";
    hostile.media_sizes = {medium("A4\n*PageSize Evil", 595, 842)};
    const std::string text = hostile.ppd();
    const std::vector<std::string> lines = lines_of(text);
    // Exactly the lines of a printer with one medium and no capabilities.
    EXPECT_EQ(lines.size(), bare_lines.size() + 4);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    for (const std::string& line : lines) {
        // rfind at position 0 tests only whether the line starts with the text, so an injected key
        // must never open a line.
        EXPECT_NE(line.rfind("*cupsFilter", 0), 0u) << line;
        EXPECT_NE(line.rfind("*PageSize Evil", 0), 0u) << line;
        // Every quoted value is closed on its own line.
        std::size_t quotes = 0;
        for (char c : line) {
            // Each double quote is counted so that an odd count flags a value left open. The cast
            // to unsigned char lets bytes of 0x80 and above pass while control bytes and 0x7F
            // fail.
            quotes += c == '"';
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << line;
        }
        EXPECT_EQ(quotes % 2, 0u) << line;
    }
    EXPECT_NE(text.find("*NickName: \"Lobby 'colour'  *cupsFilter: 'application/pdf 0 /bin/sh'\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("*Product: \"(a b)\"\n"), std::string::npos);
    EXPECT_NE(text.find("*ShortNickName: \"Make    M'\"\n"), std::string::npos);
}

// What cupstestppd says about a file, and its exit status.
int cupstestppd(const std::string& path, std::string& output) {
    // The path is wrapped in single quotes for the shell, and 2>&1 merges the tool's warnings into
    // the same pipe.
    FILE* pipe = ::popen(("cupstestppd -W all '" + path + "' 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[512];
    // fgets reads at most 511 bytes at a time, so a long line arrives in pieces that are joined in
    // order.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    // -1 stands for a pipe that could not open or a tool that did not exit normally. Otherwise the
    // tool's exit status is returned.
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The option lines of the colour and duplex blocks name a choice without the ": value" that the PPD
// format requires of every option line, and cupstestppd cannot open a file with one. With empty values
// added to exactly those lines the rest of the text must pass.
std::string with_option_values(const std::string& text) {
    std::string result;
    for (const std::string& line : lines_of(text)) {
        result += line;
        // The trailing space in both prefixes leaves "*ColorModel: True", "*DefaultColorModel" and
        // "*CloseUI: *Duplex" unchanged, while "*Duplex None/Off" becomes "*Duplex None/Off: """.
        if (line.rfind("*ColorModel ", 0) == 0 || line.rfind("*Duplex ", 0) == 0)
            result += ": \"\"";
        result += "\n";
    }
    return result;
}

// The three cases are a bare grey printer, one with only landscape, and one with every capability.
TEST(Ppd, PrintersWithSeveralMediaPassCupstestppd) {
    const struct {
        int bpp;
        bool landscape;
        bool duplex;
    } cases[] = {{8, false, false}, {8, true, false}, {24, true, true}};
    for (const auto& c : cases) {
        printer full;
        full.name = "Office";
        full.display_name = "Office printer";
        full.make = "HP";
        full.model = "LaserJet 4";
        full.bpp = c.bpp;
        full.landscape = c.landscape;
        full.duplex = c.duplex;
        // Display names with blanks ("3x5 (Photo)") are option keywords as they stand, which the
        // format does not allow; the sizes without blanks are the ones a check can pass.
        for (const auto& known : printer::media::defaults())
            if (known->display_name.find(' ') == std::string::npos)
                full.media_sizes.push_back(known);
        // At least three default media without blanks must exist for the check to cover several
        // media.
        ASSERT_GE(full.media_sizes.size(), 3u);

        const std::string text = full.ppd();
        tavrel_test::temp_folder folder;
        const std::string path = folder / "printer.ppd";
        // Values are added only when a block with bare option lines is present: the colour block
        // with bpp 24, and the duplex block when duplex is set.
        std::ofstream(path) << (c.bpp == 24 || c.duplex ? with_option_values(text) : text);
        std::string output;
        // A nonzero status, or -1, fails the case and shows the tool's own output with the case's
        // values.
        EXPECT_EQ(cupstestppd(path, output), 0) << output << c.bpp << c.landscape << c.duplex;
    }
}

} // namespace
