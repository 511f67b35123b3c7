// Tests of URF to PDF: decoding checked pixel for pixel in the inflated image streams, page sizes through
// pdfinfo, malformed documents, the page bound, Ghostscript's URF against cups-filters' rastertopdf through
// pdftoppm, and the worker thread's completions on the run loop.
#include "urf.h"

#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/urf_pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The process environment is declared here so run() can pass it on to the child together with any
// extra entries.
extern char** environ;

namespace {

using bytes = tavrel_test::urf_bytes;
using tavrel_test::urf_document;
using tavrel_test::urf_page;
using tavrel_test::urf_page_header;
using tavrel_test::urf_white_body;

void write_file(const std::string& path, const bytes& data) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the converter reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using tavrel_test::read_file;

// Runs a program with its standard output into output (or dropped) and its error output dropped; the
// exit code, or -1.
int run(std::vector<std::string> arguments, const std::string& output = "/dev/null",
        const std::vector<std::string>& extra_environment = {}) {
    std::vector<char*> argv;
    // posix_spawnp needs non-const char pointers, which is why arguments is taken by value and its
    // strings' own buffers are used.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The extra entries are placed ahead of the inherited environment.
    std::vector<std::string> environment_text(extra_environment);
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment_text.emplace_back(*entry);
    std::vector<char*> environment;
    for (std::string& entry : environment_text)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The output is truncated or created with mode 0600, so a report file reused across calls
    // holds only the latest run's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The p variant searches PATH, so plain tool names such as "pdfinfo" work.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as -1, like a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PPM or PGM file: its size, channels and samples.
struct raster {
    // The samples are stored row-major, channels bytes per pixel.
    int width = 0;
    int height = 0;
    int channels = 0;
    bytes samples;
};

raster read_raster(const std::string& path) {
    raster image;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    in >> magic >> image.width >> image.height >> maximum;
    // This consumes the single whitespace byte that ends the header, so the read starts at the
    // first sample. It assumes a maximum of 255, with one byte per sample.
    in.get();
    // P6 is colour PPM; any other magic, such as P5 grey PGM, is read as one channel.
    image.channels = magic == "P6" ? 3 : 1;
    image.samples.resize(static_cast<std::size_t>(image.width) * image.height * image.channels);
    in.read(reinterpret_cast<char*>(image.samples.data()),
            static_cast<std::streamsize>(image.samples.size()));
    return image;
}

// The number after key in text from at on, or -1.
int number_after(const std::string& text, const std::string& key, std::size_t at, std::size_t end) {
    const std::size_t found = text.find(key, at);
    // A key found only after end belongs to a later object, so it counts as absent.
    if (found == std::string::npos || found > end)
        return -1;
    return std::atoi(text.c_str() + found + key.size());
}

// The images of a PDF in page order, inflated from their streams (which checks each stream's
// checksum too).
std::vector<raster> pdf_images(const std::string& pdf) {
    const std::string text = read_file(pdf);
    std::vector<raster> images;
    for (std::size_t at = text.find("/Subtype /Image"); at != std::string::npos;
         at = text.find("/Subtype /Image", at + 1)) {
        // The image's dictionary is taken to start at the nearest "obj" before the subtype and to
        // end where its stream begins. Width, height and colour space are looked up only within
        // that span.
        const std::size_t object = text.rfind("obj", at);
        const std::size_t stream = text.find("stream\r\n", at);
        raster image;
        image.width = number_after(text, "/Width ", object, stream);
        image.height = number_after(text, "/Height ", object, stream);
        const std::size_t rgb = text.find("/DeviceRGB", object);
        // A /DeviceRGB that appears past the stream start belongs to another object, so the image
        // is read as one channel.
        image.channels = rgb != std::string::npos && rgb < stream ? 3 : 1;
        EXPECT_NE(text.find("/Filter /FlateDecode", object), std::string::npos);
        image.samples.resize(static_cast<std::size_t>(image.width) * image.height * image.channels);
        z_stream inflater{};
        EXPECT_EQ(inflateInit(&inflater), Z_OK);
        // Adding 8 skips the "stream\r\n" keyword and line end to reach the compressed data.
        inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + stream + 8));
        inflater.avail_in = static_cast<uInt>(text.size() - stream - 8);
        inflater.next_out = image.samples.data();
        inflater.avail_out = static_cast<uInt>(image.samples.size());
        // Z_FINISH into a buffer of exactly width x height x channels bytes must reach
        // Z_STREAM_END with no space left. That proves the stream held exactly the expected
        // samples and passed zlib's checksum.
        EXPECT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(inflater.avail_out, 0u);
        inflateEnd(&inflater);
        images.push_back(std::move(image));
    }
    return images;
}

// A line of pdfinfo's report, such as "Pages" or "Page size".
std::string pdf_info(const std::string& pdf, const std::string& field, const std::string& folder) {
    const std::string report = folder + "/info.txt";
    EXPECT_EQ(run({"pdfinfo", pdf}, report), 0);
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(' ', field.size() + 1));
    return std::string();
}

// Every name in folder.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The names are sorted so they can be compared with a sorted expected list, since directory
    // order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

// Renders every page of pdf at dpi; the pages in order.
std::vector<raster> render(const std::string& pdf, const std::string& folder, const std::string& name,
                           int dpi = 50) {
    const std::string prefix = folder + "/" + name;
    // pdftoppm writes one file per page, named prefix-<page number> with a .ppm or .pgm ending.
    EXPECT_EQ(run({"pdftoppm", "-r", std::to_string(dpi), pdf, prefix}), 0);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(name + "-", 0) == 0)
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<raster> pages;
    for (const std::string& file : files) {
        pages.push_back(read_raster(file));
        // Each page file is deleted after reading, so a later render with the same name cannot
        // pick up stale pages.
        std::filesystem::remove(file);
    }
    return pages;
}

class UrfToPdf : public ::testing::Test {
protected:
    // Converts document into folder/out.pdf; the result and the error output.
    bool convert(const bytes& document, std::string& log, std::int32_t media_id = 0) {
        write_file(source, document);
        ::testing::internal::CaptureStderr();
        const bool converted = airprint::urf::convert(source, target, media_id);
        log = ::testing::internal::GetCapturedStderr();
        return converted;
    }

    // folder holds only the job and its PDF, so folder_entries can prove that no temporary files
    // are left. images takes pdfinfo reports and rendered pages.
    tavrel_test::temp_folder folder;
    tavrel_test::temp_folder images;
    const std::string source = folder / "job.urf";
    const std::string target = folder / "out.pdf";
};

TEST_F(UrfToPdf, DecodesRunsLiteralsWhiteAndLineRepeatsPixelForPixel) {
    // Gray, 256 wide (width bytes 00 00 01 00), five lines:
    //   repeat 3: 0x7F run of 128 x 0x10, 0x81 with 128 literals (0..127)   -> four equal lines
    //   repeat 0: 0xFF with 2 literals (0x20, 0x21), then 0x80 white         -> one line
    bytes gray;
    gray.push_back(3);
    gray.insert(gray.end(), {0x7F, 0x10, 0x81});
    for (int value = 0; value < 128; ++value)
        gray.push_back(static_cast<unsigned char>(value));
    // The 0 is the fifth line's repeat count. The two literals are then followed by 0x80, which
    // fills the remaining 254 pixels of the line with white.
    gray.insert(gray.end(), {0, 0xFF, 0x20, 0x21, 0x80});
    // RGB, 3 wide and 2 high: a run of 2 red pixels and a blue one, repeated once; a white line that
    // starts with 0x80 right away is the second page.
    const bytes rgb = {1, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    const bytes white = {0, 0x80};
    std::string log;
    ASSERT_TRUE(convert(urf_document({{8, 256, 5, gray}, {24, 3, 2, rgb}, {24, 4, 1, white}}), log)) << log;

    const std::vector<raster> found = pdf_images(target);
    ASSERT_EQ(found.size(), 3u);
    bytes expected_gray;
    // A repeat count of 3 gives four identical lines of 128 x 0x10 followed by the values 0 to
    // 127.
    for (int line = 0; line < 4; ++line) {
        expected_gray.insert(expected_gray.end(), 128, 0x10);
        for (int value = 0; value < 128; ++value)
            expected_gray.push_back(static_cast<unsigned char>(value));
    }
    expected_gray.insert(expected_gray.end(), {0x20, 0x21});
    expected_gray.insert(expected_gray.end(), 254, 0xFF);
    EXPECT_EQ(found[0].channels, 1);
    EXPECT_EQ(found[0].width, 256);
    EXPECT_EQ(found[0].height, 5);
    EXPECT_EQ(found[0].samples, expected_gray);

    const bytes red_red_blue = {0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF};
    bytes expected_rgb = red_red_blue;
    expected_rgb.insert(expected_rgb.end(), red_red_blue.begin(), red_red_blue.end());
    EXPECT_EQ(found[1].channels, 3);
    EXPECT_EQ(found[1].samples, expected_rgb);
    // The third page is 4 pixels of 3 channels, all white: 12 bytes of 0xFF.
    EXPECT_EQ(found[2].samples, bytes(12, 0xFF));
    EXPECT_EQ(pdf_info(target, "Pages", images.path()), "3");
    // Only the PDF and the source remain: the page files are gone.
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"job.urf", "out.pdf"}));
}

TEST_F(UrfToPdf, LongRunsAndRepeatsCrossMatchLimitsExactly) {
    // Lengths around the 258-byte match limit and lines whose repeats reach a whole line back.
    for (const std::uint32_t width : {1u, 2u, 86u, 87u, 88u, 129u, 259u, 2479u}) {
        bytes body;
        body.push_back(2); // three copies of the line
        std::uint32_t left = width;
        unsigned char shade = 0x40;
        while (left > 0) {
            const std::uint32_t run = std::min<std::uint32_t>(left, 128);
            // Each chunk is a run of up to 128 pixels of one colour: the count minus one, then one
            // RGB pixel. For width 259 the runs are 128, 128 and 3.
            body.insert(body.end(), {static_cast<unsigned char>(run - 1), shade, 0x80, 0x20});
            // Shade may wrap past 0xFF for wide lines. The expected line wraps the same way.
            shade = static_cast<unsigned char>(shade + 0x10);
            left -= run;
        }
        std::string log;
        ASSERT_TRUE(convert(urf_document({{24, width, 3, body}}), log)) << width << log;
        const std::vector<raster> found = pdf_images(target);
        ASSERT_EQ(found.size(), 1u);
        bytes line;
        shade = 0x40;
        for (left = width; left > 0;) {
            const std::uint32_t run = std::min<std::uint32_t>(left, 128);
            for (std::uint32_t pixel = 0; pixel < run; ++pixel)
                line.insert(line.end(), {shade, 0x80, 0x20});
            shade = static_cast<unsigned char>(shade + 0x10);
            left -= run;
        }
        bytes expected;
        for (int copy = 0; copy < 3; ++copy)
            expected.insert(expected.end(), line.begin(), line.end());
        EXPECT_EQ(found[0].samples, expected) << width;
    }
}

TEST_F(UrfToPdf, ManySkewedLiteralsSpanBlocksAndDeepCodesExactly) {
    // A gray page of literal pixels only (over a million of them, many compressed blocks), whose values
    // are skewed so that a plain Huffman tree would be deeper than deflate allows: value v makes up
    // about 2^-(v+1) of the pixels.
    constexpr std::uint32_t width = 4096;
    constexpr std::uint32_t height = 260;
    bytes pixels(static_cast<std::size_t>(width) * height);
    std::uint32_t state = 12345;
    for (unsigned char& pixel : pixels) {
        // A fixed linear congruential generator makes the page the same on every run.
        state = state * 1103515245u + 12345u;
        std::uint32_t bits = state >> 8;
        unsigned char value = 0;
        // Counting the low one-bits gives value v with probability about 2^-(v+1). The cap at 23
        // bounds the rarest value.
        while ((bits & 1) != 0 && value < 23) {
            ++value;
            bits >>= 1;
        }
        pixel = value;
    }
    bytes body;
    for (std::uint32_t row = 0; row < height; ++row) {
        body.push_back(0);
        // A 4096-pixel row is 32 groups, each 0x81 (128 literals) followed by 128 pixel values.
        for (std::uint32_t x = 0; x < width; x += 128) {
            body.push_back(0x81);
            const auto from = pixels.begin() + static_cast<std::ptrdiff_t>(row) * width + x;
            body.insert(body.end(), from, from + 128);
        }
    }
    std::string log;
    ASSERT_TRUE(convert(urf_document({{8, width, height, body}}), log)) << log;
    const std::vector<raster> found = pdf_images(target);
    ASSERT_EQ(found.size(), 1u);
    // EXPECT_TRUE on the comparison keeps a failure from printing over a million bytes.
    EXPECT_TRUE(found[0].samples == pixels);
}

TEST_F(UrfToPdf, PageSizeFollowsTheJobsMedia) {
    struct paper_case {
        std::int32_t media_id;
        const char* size;
    };
    const paper_case cases[] = {
        {tavrel::printer::media::a4, "595.276 x 841.89 pts (A4)"},
        {tavrel::printer::media::a3, "841.89 x 1190.55 pts (A3)"},
        {tavrel::printer::media::index_4x6, "288 x 432 pts"},
        {tavrel::printer::media::letter, "612 x 792 pts (letter)"},
        {12, "612 x 792 pts (letter)"},
        {-1, "612 x 792 pts (letter)"},
    };
    for (const paper_case& paper : cases) {
        std::string log;
        ASSERT_TRUE(convert(urf_document({{8, 4, 4, urf_white_body(4)}}), log, paper.media_id)) << log;
        EXPECT_EQ(pdf_info(target, "Page size", images.path()), paper.size) << paper.media_id;
    }
}

// The box of the pixels of a grey raster darker than half: left, top, right, bottom (exclusive).
std::vector<int> dark_pixels_box(const raster& image) {
    // The box starts inverted (left at the width, right at 0), so with no dark pixel left ends up
    // larger than right. Only the first channel of each pixel is read.
    int left = image.width, top = image.height, right = 0, bottom = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.samples[(static_cast<std::size_t>(y) * image.width + x) * image.channels] < 128) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x + 1);
                bottom = std::max(bottom, y + 1);
            }
    return {left, top, right, bottom};
}

TEST_F(UrfToPdf, ARasterKeepsItsShapeOnAnyPaperAsLargeAsItFitsAndCentred) {
    // Rasters of one pixel a point on their own paper (72 dpi, small), each with a black square of 100
    // pixels 50 in from its top left corner.
    struct shape_case {
        const char* raster;
        std::uint32_t width;
        std::uint32_t height;
        std::int32_t media_id;
        const char* page;
    };
    const shape_case cases[] = {
        {"A4", 595, 842, tavrel::printer::media::letter, "612 x 792 pts (letter)"},
        {"A4", 595, 842, tavrel::printer::media::a4, "595.276 x 841.89 pts (A4)"},
        {"Letter", 612, 792, tavrel::printer::media::a4, "595.276 x 841.89 pts (A4)"},
        {"Letter", 612, 792, tavrel::printer::media::index_4x6, "288 x 432 pts"},
        {"landscape A4", 842, 595, tavrel::printer::media::a3, "841.89 x 1190.55 pts (A3)"},
    };
    constexpr std::uint32_t side = 100;
    constexpr std::uint32_t inset = 50;
    for (const shape_case& each : cases) {
        SCOPED_TRACE(std::string(each.raster) + " on " + each.page);
        std::string log;
        ASSERT_TRUE(convert(
            urf_document({{8, each.width, each.height,
                           tavrel_test::urf_square_body(each.width, each.height, inset, inset, side)}}),
            log, each.media_id))
            << log;
        EXPECT_EQ(pdf_info(target, "Page size", images.path()), each.page);
        const airprint::urf::page_size paper = airprint::urf::pdf_page_size(each.media_id);
        // Rendered at 72 dpi a point is a pixel: the square is drawn side x scale points wide and high,
        // the image centred on the side it does not fill.
        const std::vector<raster> pages = render(target, images.path(), "shape", 72);
        ASSERT_EQ(pages.size(), 1u);
        const std::vector<int> box = dark_pixels_box(pages[0]);
        // For an A4 raster (595 x 842) on letter (612 x 792) the height limits: scale is about
        // 792/842 = 0.94. The image is then about 560 points wide and starts about 26 in, so the
        // square is about 94 points wide at about 26 + 47 = 73.
        const double scale = std::min(paper.width / each.width, paper.height / each.height);
        const double image_left = (paper.width - each.width * scale) / 2;
        const double image_top = (paper.height - each.height * scale) / 2;
        // A tolerance of 1.5 pixels absorbs rounding at the square's edges when rendered.
        EXPECT_NEAR(box[2] - box[0], side * scale, 1.5);
        EXPECT_NEAR(box[3] - box[1], side * scale, 1.5);
        EXPECT_NEAR(box[0], image_left + inset * scale, 1.5);
        EXPECT_NEAR(box[1], image_top + inset * scale, 1.5);
    }
}

TEST_F(UrfToPdf, MalformedDocumentsFailAndLeaveTheTargetAsItWas) {
    // Repeat 0, then 0x03 is a run of 4 pixels, which does not fit a 2-pixel line.
    bytes run_past_line = {0, 0x03, 0x00};            // a run of 4 in a line of 2
    bytes repeat_past_page = {4, 0x80};               // five copies of a line on a page of 2
    bytes cut = {0, 0x80, 0};                         // the second line ends after its repeat byte
    // 0xFD means 4 literals (257 - 0xFD).
    bytes literals_past_line = {0, 0xFD, 1, 2, 3, 4}; // 4 literals in a line of 2
    const bytes header_only = urf_document({});
    bytes cut_header = header_only;
    const bytes half_header = urf_page_header(8, 2, 2);
    // Only the first 20 bytes of a page header follow the document header.
    cut_header.insert(cut_header.end(), half_header.begin(), half_header.begin() + 20);
    struct bad_case {
        const char* name;
        bytes document;
        const char* logged;
    };
    const bad_case cases[] = {
        {"one bit per pixel", urf_document({{1, 8, 1, {0, 0x80}}}), "unsupported URF page 1: bpp = 1"},
        {"65536 x 65536", urf_document({{24, 65536, 65536, {0, 0x80}}}), "width = 65536, height = 65536"},
        {"no pixels", urf_document({{8, 0, 2, {}}}), "unsupported URF page 1"},
        {"too many pixels", urf_document({{24, 9921, 9921, {}}}), "unsupported URF page 1"},
        {"run past a line", urf_document({{8, 2, 2, run_past_line}}), "URF run goes past the end of line 0"},
        {"literals past a line", urf_document({{8, 2, 2, literals_past_line}}),
         "URF run goes past the end of line 0"},
        {"repeat past the page", urf_document({{8, 2, 2, repeat_past_page}}),
         "URF line repeat goes past the end of the page at line 0"},
        {"cut mid-page", urf_document({{8, 2, 2, cut}}), "unexpected EOF while reading URF document"},
        {"cut page header", cut_header, ""},
        {"not URF", bytes{'U', 'N', 'I', 'R', 'A', 'S', 'X', 0, 0, 0, 0, 0}, "unable to read URF doc header"},
        {"short document header", bytes{'U', 'N', 'I'}, "unable to read URF doc header"},
    };
    for (const bad_case& bad : cases) {
        // "previous" is written before each case, so the test can prove that a failed conversion
        // leaves the old target in place.
        std::ofstream(target) << "previous";
        std::string log;
        EXPECT_FALSE(convert(bad.document, log)) << bad.name;
        EXPECT_NE(log.find(bad.logged), std::string::npos) << bad.name << ": " << log;
        EXPECT_EQ(read_file(target), "previous") << bad.name;
        EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"job.urf", "out.pdf"}))
            << bad.name;
    }

    // A URF header and nothing else is a document without pages.
    std::string log;
    ASSERT_TRUE(convert(header_only, log)) << log;
    // A document with no pages still gives a PDF, whose page tree counts zero pages.
    EXPECT_NE(read_file(target).find("/Count 0"), std::string::npos);
}

TEST_F(UrfToPdf, AFailedConversionInPlaceKeepsTheUrfData) {
    const bytes document = urf_document({{8, 2, 2, {0, 0x80, 0}}});
    write_file(source, document);
    ::testing::internal::CaptureStderr();
    // With source and target the same path, the failure must leave the original URF bytes and add
    // no other file.
    EXPECT_FALSE(airprint::urf::convert(source, source, 0));
    ::testing::internal::GetCapturedStderr();
    const std::string kept = read_file(source);
    EXPECT_EQ(bytes(kept.begin(), kept.end()), document);
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"job.urf"}));
}

TEST_F(UrfToPdf, AThousandWhitePagesConvertAndOneMoreIsRefused) {
    // A4 at 72 dpi.
    const urf_page white = {8, 595, 842, urf_white_body(842)};
    // Exactly max_pages pages must convert; one more must be refused with the old target kept.
    std::vector<urf_page> pages(airprint::urf::max_pages, white);
    std::string log;
    ASSERT_TRUE(convert(urf_document(pages), log)) << log;
    EXPECT_EQ(pdf_info(target, "Pages", images.path()), std::to_string(airprint::urf::max_pages));
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"job.urf", "out.pdf"}));

    pages.push_back(white);
    std::ofstream(target) << "previous";
    EXPECT_FALSE(convert(urf_document(pages), log));
    EXPECT_NE(log.find("URF document has more than 1000 pages"), std::string::npos) << log;
    EXPECT_EQ(read_file(target), "previous");
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"job.urf", "out.pdf"}));
}

// Ghostscript's URF rendering of a page of text, shapes and a gray ramp.
std::string ghostscript_urf(const std::string& folder, int pages, int colour_space) {
    const std::string ps = folder + "/document.ps";
    // The PostScript loops n from 1 to pages. Each page shows its number, a red rectangle, a green
    // line, a 100-step grey ramp and a line of text.
    std::ofstream(ps) << "%!PS\n/Helvetica findfont 24 scalefont setfont\n1 1 " << pages
                      << " {\n  /n exch def\n"
                         "  0 0 1 setrgbcolor 72 700 moveto (Page ) show n 10 string cvs show\n"
                         "  1 0 0 setrgbcolor 100 400 200 150 rectfill\n"
                         "  0 0.6 0 setrgbcolor 300 200 moveto 500 600 lineto 8 setlinewidth stroke\n"
                         "  0 1 99 { /i exch def i 100 div setgray 72 i 3 mul add 100 3 60 rectfill } for\n"
                         "  0 setgray 72 650 moveto (The quick brown fox jumps over the lazy dog) show\n"
                         "  showpage\n} for\n";
    const std::string urf = folder + "/gs.urf";
    // The URF device renders at 300 dpi on A4, with 8 bits per colour in the given colour space.
    // The path is returned even when gs fails, and the EXPECT records the failure.
    const int made = run({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=urf", "-r300",
                          "-sPAPERSIZE=a4", "-dcupsColorSpace=" + std::to_string(colour_space),
                          "-dcupsBitsPerColor=8", "-sOutputFile=" + urf, ps});
    EXPECT_EQ(made, 0);
    return urf;
}

TEST_F(UrfToPdf, GhostscriptDocumentsMatchRastertopdfWithinTolerance) {
    constexpr const char* rastertopdf = "/usr/lib/cups/filter/rastertopdf";
    if (::access(rastertopdf, X_OK) != 0)
        GTEST_SKIP() << "cups-filters' rastertopdf is not installed";
    // sRGB and gray at 8 bits, as AirPrint clients send them.
    for (const int colour_space : {19, 18}) {
        for (const int pages : {2, 20}) {
            SCOPED_TRACE("colour space " + std::to_string(colour_space) + ", " + std::to_string(pages) +
                         " pages");
            const std::string urf = ghostscript_urf(images.path(), pages, colour_space);
            ASSERT_TRUE(airprint::urf::convert(urf, target, tavrel::printer::media::a4));
            const std::string theirs = images / "theirs.pdf";
            // These are the CUPS filter arguments: job id, user, title, copies, options and the
            // file. CONTENT_TYPE tells the filter that its input is URF.
            ASSERT_EQ(run({rastertopdf, "1", "u", "t", "1", "", urf}, theirs, {"CONTENT_TYPE=image/urf"}), 0);

            // Both PDFs are rendered at the default 50 dpi and compared page by page.
            const std::vector<raster> ours = render(target, images.path(), "ours");
            const std::vector<raster> reference = render(theirs, images.path(), "theirs");
            ASSERT_EQ(ours.size(), static_cast<std::size_t>(pages));
            ASSERT_EQ(reference.size(), ours.size());
            for (std::size_t page = 0; page < ours.size(); ++page) {
                const raster& a = ours[page];
                const raster& b = reference[page];
                // The two page sizes differ by a fraction of a point.
                ASSERT_LE(std::abs(a.width - b.width), 1);
                ASSERT_LE(std::abs(a.height - b.height), 1);
                ASSERT_EQ(a.channels, b.channels);
                const int width = std::min(a.width, b.width);
                const int height = std::min(a.height, b.height);
                double total = 0;
                std::size_t far_off = 0;
                for (int y = 0; y < height; ++y) {
                    // Only the shared width and height are compared. Each raster is indexed with
                    // its own row length, because the widths may differ by a pixel.
                    for (int x = 0; x < width * a.channels; ++x) {
                        const int difference =
                            std::abs(a.samples[static_cast<std::size_t>(y) * a.width * a.channels + x] -
                                     b.samples[static_cast<std::size_t>(y) * b.width * b.channels + x]);
                        total += difference;
                        if (difference > 48)
                            ++far_off;
                    }
                }
                const double samples = static_cast<double>(width) * height * a.channels;
                // A page passes when its mean absolute difference is under 1 per sample and fewer
                // than 0.1% of its samples differ by more than 48.
                EXPECT_LT(total / samples, 1.0) << "page " << page + 1;
                EXPECT_LT(far_off / samples, 0.001) << "page " << page + 1;
            }
        }
    }
}

TEST(UrfConverter, CompletionsRunOnceOnTheRunLoopInOrder) {
    tavrel_test::temp_folder folder;
    const std::string good = folder / "good.urf";
    const std::string bad = folder / "bad.urf";
    write_file(good, urf_document({{8, 4, 4, urf_white_body(4)}}));
    write_file(bad, urf_document({{1, 4, 4, urf_white_body(4)}}));
    rivlet::smart_ref<tavrel::printer::job> job = rivlet::make_ref<tavrel::printer::job>();
    // The job's media is set to A3, so the page size checked at the end shows that URFToPDF uses
    // the job's media.
    for (const auto& paper : tavrel::printer::media::defaults())
        if (paper->type == tavrel::printer::media::a3)
            job->set_media(paper);

    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::string> heard;
    ::testing::internal::CaptureStderr();
    // The good file is converted in place, so afterwards it is itself the PDF that pdf_info reads.
    airprint::URFToPDF(good, job, [&](bool converted) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        heard.push_back(converted ? "good converted" : "good failed");
    });
    // The bad file uses 1 bit per pixel, which the converter refuses, so this completion must
    // report failure.
    airprint::urf::convert_async(bad, bad, 0, [&](bool converted) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        heard.push_back(converted ? "bad converted" : "bad failed");
    });
    // Neither completion may run inside the calls. Both are delivered later on the run loop, on
    // this same thread.
    EXPECT_TRUE(heard.empty());
    // run_until drives the run loop until both completions have been heard.
    EXPECT_TRUE(tavrel_test::run_until([&] { return heard.size() >= 2; }));
    ::testing::internal::GetCapturedStderr();
    // Each completion is heard exactly once, in the order the conversions were started.
    EXPECT_EQ(heard, (std::vector<std::string>{"good converted", "bad failed"}));
    EXPECT_EQ(pdf_info(good, "Page size", folder.path()), "841.89 x 1190.55 pts (A3)");
}

} // namespace
