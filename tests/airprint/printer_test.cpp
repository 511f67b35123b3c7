// Tests of a printer's IPP attributes: the static set in the order clients receive it, the
// attributes that follow the printer's features and media, the dynamic attributes, requested sets,
// the client's host in URIs, libcups' validation of everything built, and answers written from the
// serialised attributes byte for byte as libcups writes them.
#include "airprint/ipp_bytes.h"
#include "airprint/printer_fixtures.h"

#include "request.h"

#include "Rivlet/RVLog.h"

#include <cups/array.h>
#include <cups/cups.h>

#include <algorithm>

// libcups's own count of its string pool: the bytes of the different strings it holds, and of every
// reference to them.
extern "C" size_t _cupsStrStatistics(size_t* alloc_bytes, size_t* total_bytes);

namespace {

using namespace tavrel_test;

// One row of the expected static set: the attribute's name, its value tag, and its values as
// value_text renders them, joined by commas. Nested collections appear in braces.
struct expected_attribute {
    const char* name;
    ipp_tag_t tag;
    std::string values; // "*" checks name and tag only
};

// Ends every line with a newline, so an empty vector gives an empty string. Two lists compared
// this way fail with the whole text of each, line by line.
std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The 4 value bytes of printer-up-time in a serialised message; empty when it has none.
std::string up_time_bytes(const std::string& bytes) {
    // The attribute name as IPP encodes it: its two-byte length before it and the two-byte value
    // length 4 after it. Only the first match counts, and the four bytes after the match are the
    // integer value.
    const std::string name = std::string("\x00\x0fprinter-up-time\x00\x04", 19);
    const std::size_t at = bytes.find(name);
    // substr can return fewer than four bytes when the message ends early. Callers that need
    // exactly four check the size.
    return at == std::string::npos ? std::string() : bytes.substr(at + name.size(), 4);
}

// Fixture for every test here that needs stored printer rows. PrinterRows supplies the row
// builders (colour_duplex_secure, eight_bit and the rest) and save.
class PrinterAttributes : public PrinterRows {
protected:
    // Each call builds a separate airprint::printer from the row's oid. Two calls on one row give
    // two printers that load the same stored data.
    smart_ref<airprint::printer> printer_of(const smart_ref<tavrel::printer>& row) {
        return make_ref<airprint::printer>(row->oid);
    }
};

// The expected list is in the order the printer emits its set, which is not alphabetical:
// media-supported comes before media-ready. Any reordering in the builder fails this test.
TEST_F(PrinterAttributes, StaticSetOfAColourDuplexSecurePrinterInOrder) {
    const smart_ref<tavrel::printer> row = colour_duplex_secure();
    const smart_ref<airprint::printer> made = printer_of(row);
    // Without a client host, the URIs carry the computer's own host, port 9631, and /printer/
    // followed by the row's uuid.
    const std::string host = airprint::printer::computer_host();
    const std::string path = "/printer/" + row->uuid;
    const std::vector<expected_attribute> expected = {
        {"auth-info-required", IPP_TAG_KEYWORD, "username,password"},
        {"charset-configured", IPP_TAG_CHARSET, "utf-8"},
        {"charset-supported", IPP_TAG_CHARSET, "us-ascii,utf-8"},
        {"color-supported", IPP_TAG_BOOLEAN, "true"},
        {"compression-supported", IPP_TAG_KEYWORD, "none"},
        {"copies-default", IPP_TAG_INTEGER, "1"},
        {"copies-supported", IPP_TAG_RANGE, "1-9999"},
        {"document-format-default", IPP_TAG_MIMETYPE, "application/pdf"},
        {"document-format-supported", IPP_TAG_MIMETYPE, "application/pdf,image/jpeg,image/png,image/urf"},
        {"finishings-default", IPP_TAG_ENUM, "3"},
        {"finishings-supported", IPP_TAG_ENUM, "3"},
        {"generated-natural-language-supported", IPP_TAG_LANGUAGE, "en"},
        {"ipp-versions-supported", IPP_TAG_KEYWORD, "1.0,1.1,2.0"},
        {"job-creation-attributes-supported", IPP_TAG_KEYWORD,
         "copies,finishings,ipp-attribute-fidelity,job-name,job-priority,media,media-col,"
         "multiple-document-handling,orientation-requested,output-bin,page-ranges,print-quality,"
         "printer-resolution,sides"},
        {"job-hold-until-default", IPP_TAG_KEYWORD, "no-hold"},
        {"job-hold-until-supported", IPP_TAG_KEYWORD, "no-hold"},
        {"job-k-octets-supported", IPP_TAG_RANGE, "0-2147483647"},
        {"job-priority-default", IPP_TAG_INTEGER, "50"},
        {"job-priority-supported", IPP_TAG_INTEGER, "100"},
        {"job-sheets-default", IPP_TAG_NAME, "none"},
        {"job-sheets-supported", IPP_TAG_NAME, "none"},
        {"media-bottom-margin-supported", IPP_TAG_INTEGER, "0,635"},
        {"media-col-database", IPP_TAG_BEGIN_COLLECTION, "*"},
        {"media-col-default", IPP_TAG_BEGIN_COLLECTION,
         "{media-key=na_letter_8.5x11in_auto media-size={x-dimension=21590 y-dimension=27940} "
         "media-bottom-margin=635 media-left-margin=635 media-right-margin=635 media-top-margin=635 "
         "media-type=auto}"},
        {"media-col-ready", IPP_TAG_BEGIN_COLLECTION,
         "{media-key=na_letter_8.5x11in_auto media-size={x-dimension=21590 y-dimension=27940} "
         "media-bottom-margin=635 media-left-margin=635 media-right-margin=635 media-top-margin=635 "
         "media-type=auto}"},
        {"media-col-supported", IPP_TAG_KEYWORD,
         "media-bottom-margin,media-left-margin,media-right-margin,media-size,media-top-margin,media-type"},
        {"media-default", IPP_TAG_KEYWORD, "na_letter_8.5x11in"},
        {"media-left-margin-supported", IPP_TAG_INTEGER, "0,635"},
        {"media-right-margin-supported", IPP_TAG_INTEGER, "0,635"},
        {"media-supported", IPP_TAG_KEYWORD, "na_letter_8.5x11in,iso_a4_210x297mm"},
        {"media-ready", IPP_TAG_KEYWORD, "na_letter_8.5x11in"},
        {"media-size-supported", IPP_TAG_BEGIN_COLLECTION,
         "{x-dimension=21590 y-dimension=27940},{x-dimension=21000 y-dimension=29700}"},
        {"media-top-margin-supported", IPP_TAG_INTEGER, "0,635"},
        {"media-type-supported", IPP_TAG_KEYWORD,
         "auto,cardstock,envelope,labels,other,photographic-glossy,photographic-high-gloss,"
         "photographic-matte,photographic-satin,photographic-semi-gloss,stationery,stationery-letterhead,"
         "transparency"},
        {"multiple-document-handling-supported", IPP_TAG_KEYWORD,
         "separate-documents-uncollated-copies,separate-documents-collated-copies"},
        {"multiple-document-jobs-supported", IPP_TAG_BOOLEAN, "false"},
        {"natural-language-configured", IPP_TAG_LANGUAGE, "en"},
        {"number-up-default", IPP_TAG_INTEGER, "1"},
        {"number-up-supported", IPP_TAG_INTEGER, "1"},
        {"operations-supported", IPP_TAG_ENUM, "2,4,8,9,10,11"},
        {"orientation-requested-default", IPP_TAG_NOVALUE, "*"},
        {"orientation-requested-supported", IPP_TAG_ENUM, "3,4,5,6"},
        {"output-bin-default", IPP_TAG_KEYWORD, "face-down"},
        {"output-bin-supported", IPP_TAG_KEYWORD, "face-down"},
        {"page-ranges-supported", IPP_TAG_BOOLEAN, "true"},
        {"pages-per-minute", IPP_TAG_INTEGER, "10"},
        {"pages-per-minute-color", IPP_TAG_INTEGER, "10"},
        {"pdl-override-supported", IPP_TAG_KEYWORD, "attempted"},
        {"print-color-mode-default", IPP_TAG_KEYWORD, "color"},
        {"print-color-mode-supported", IPP_TAG_KEYWORD, "monochrome,color"},
        {"print-quality-default", IPP_TAG_ENUM, "4"},
        {"print-quality-supported", IPP_TAG_ENUM, "3,4,5"},
        {"printer-device-id", IPP_TAG_TEXT, "MFG:Acme;MDL:LaserWriter 9;CMD:PDF,JPEG,PNG,URF;"},
        {"printer-info", IPP_TAG_TEXT, "Hall Colour"},
        {"printer-location", IPP_TAG_TEXT, "Second floor"},
        {"printer-make-and-model", IPP_TAG_TEXT, "Acme LaserWriter 9"},
        {"printer-more-info", IPP_TAG_URI, "http://" + host + ":9631" + path},
        {"printer-name", IPP_TAG_NAME, "Hall Colour"},
        {"printer-resolution-default", IPP_TAG_RESOLUTION, "600dpi"},
        {"printer-resolution-supported", IPP_TAG_RESOLUTION, "600dpi"},
        {"printer-uri-supported", IPP_TAG_URI,
         "ipp://" + host + ":9631" + path + ",ipps://" + host + ":9631" + path},
        {"sides-default", IPP_TAG_KEYWORD, "one-sided"},
        {"sides-supported", IPP_TAG_KEYWORD, "one-sided,two-sided-long-edge,two-sided-short-edge"},
        // One value per URI: a secure printer's Basic credentials, taken over TLS only.
        {"uri-authentication-supported", IPP_TAG_KEYWORD, "basic,basic"},
        {"uri-security-supported", IPP_TAG_KEYWORD, "none,tls"},
        {"which-jobs-supported", IPP_TAG_KEYWORD,
         "completed,not-completed,aborted,all,canceled,pending,pending-held,processing,processing-stopped"},
    };
    // Each expected row becomes one text line, "name tag values". For the "*" rows only "name tag"
    // remains, matching what the loop below writes for the same two names.
    std::vector<std::string> want;
    for (const expected_attribute& entry : expected)
        want.push_back(std::string(entry.name) + " " + ippTagString(entry.tag) +
                       (entry.values == "*" ? "" : " " + entry.values));
    std::vector<std::string> got;
    // static_attributes returns the printer's cached static set, built on first use. The loop
    // walks it with libcups' attribute cursor, in stored order.
    ipp_t* const set = made->static_attributes();
    ASSERT_NE(set, nullptr);
    for (ipp_attribute_t* attribute = ippFirstAttribute(set); attribute != nullptr;
         attribute = ippNextAttribute(set)) {
        // Each static attribute must lie in the printer group, and a failure names the attribute.
        EXPECT_EQ(ippGetGroupTag(attribute), IPP_TAG_PRINTER) << ippGetName(attribute);
        const std::string name = ippGetName(attribute);
        // These are the two "*" rows of the expected list. media-col-database is too large to
        // spell out here, and orientation-requested-default has the no-value tag, so it has no
        // values.
        const bool values_unchecked = name == "media-col-database" || name == "orientation-requested-default";
        got.push_back(name + " " + ippTagString(ippGetValueTag(attribute)) +
                      (values_unchecked ? "" : " " + value_text(attribute)));
    }
    // Comparing one joined text shows where the order or a value first differs, rather than only
    // that the vectors differ.
    EXPECT_EQ(lines_of(got), lines_of(want));
}

// Table-driven over four stored printers. Each case lists what its colour, duplex, security, bit
// depth and media make of the attributes a client receives.
TEST_F(PrinterAttributes, FeaturesAndMediaShapeTheirAttributes) {
    // The names the printer lists when its row has no media of its own: twelve defaults, in this
    // order.
    const std::string defaults =
        "na_letter_8.5x11in,na_legal_8.5x14in,iso_a3_297x420mm,iso_a4_210x297mm,iso_a5_148x210mm,"
        "iso_a6_105x148mm,na_index-3x5_3x5in,na_index-4x6_4x6in,na_5x7_5x7in,oe_photo-l_3.5x5in,"
        "na_number-10_4.125x9.5in,iso_dl_110x220mm";
    const struct {
        const char* what;
        smart_ref<tavrel::printer> row;
        const char* auth;
        const char* colour;
        const char* pages_colour;
        const char* sides;
        const char* urf;
        const char* media_default;
        std::string media_supported;
        const char* media_ready;
        // Entries expected in media-col-database. For "without media" this is 4*19 + 6*12 + 2*2 =
        // 76 + 72 + 4 = 152, from the kinds of the twelve defaults.
        int database_entries;
        const char* colour_modes;
        const char* colour_mode_default;
    } cases[] = {
        {"colour duplex secure", colour_duplex_secure(), "username,password", "true", "10",
         "one-sided,two-sided-long-edge,two-sided-short-edge", "W8,DM3,SRGB24,CP255,RS300-600",
         "na_letter_8.5x11in", "na_letter_8.5x11in,iso_a4_210x297mm", "na_letter_8.5x11in", 2 * 19,
         "monochrome,color", "color"},
        // The default paper, which jobs print on when theirs is not ready, counts as ready.
        {"8-bit", eight_bit(), "none", "false", "(absent)", "one-sided", "W8,SRGB24,CP255,RS300-600",
         "iso_a4_210x297mm", "iso_a4_210x297mm", "iso_a4_210x297mm", 19, "monochrome", "monochrome"},
        {"plain, photo and envelope media", plain_photo_envelope(), "none", "true", "10", "one-sided",
         "W8,SRGB24,CP255,RS300-600", "na_letter_8.5x11in",
         "na_letter_8.5x11in,na_index-4x6_4x6in,na_number-10_4.125x9.5in", "na_letter_8.5x11in", 19 + 12 + 2,
         "monochrome,color", "color"},
        // Four plain, six photo and two envelope defaults.
        {"without media", without_media(), "none", "false", "(absent)", "one-sided",
         "W8,SRGB24,CP255,RS300-600", "na_letter_8.5x11in", defaults, "na_letter_8.5x11in",
         4 * 19 + 6 * 12 + 2 * 2, "monochrome", "monochrome"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const smart_ref<airprint::printer> made = printer_of(entry.row);
        ipp_message answer;
        // media-col-database is answered only when it is named, so "all" alone would leave it out.
        // Naming both gives the complete set.
        requested_set everything({"all", "media-col-database"});
        made->add_attributes(everything.array, answer.message);
        ipp_t* set = answer.message;
        EXPECT_EQ(find_text(set, "auth-info-required"), entry.auth);
        // The value depends on the row: secure rows ask for basic on both URIs, and the others for
        // requesting-user-name on both.
        EXPECT_EQ(find_text(set, "uri-authentication-supported"),
                  entry.row->secure ? "basic,basic" : "requesting-user-name,requesting-user-name");
        EXPECT_EQ(find_text(set, "color-supported"), entry.colour);
        EXPECT_EQ(find_text(set, "pages-per-minute-color"), entry.pages_colour);
        EXPECT_EQ(find_text(set, "sides-supported"), entry.sides);
        EXPECT_EQ(find_text(set, "urf-supported"), entry.urf);
        EXPECT_EQ(find_text(set, "media-default"), entry.media_default);
        EXPECT_EQ(find_text(set, "media-supported"), entry.media_supported);
        EXPECT_EQ(find_text(set, "media-ready"), entry.media_ready);
        EXPECT_EQ(find_text(set, "print-color-mode-supported"), entry.colour_modes);
        EXPECT_EQ(find_text(set, "print-color-mode-default"), entry.colour_mode_default);
        // One size and, for each ready medium, one media-col per name listed.
        ipp_attribute_t* sizes = ippFindAttribute(set, "media-size-supported", IPP_TAG_BEGIN_COLLECTION);
        ASSERT_NE(sizes, nullptr);
        ipp_attribute_t* names = ippFindAttribute(set, "media-supported", IPP_TAG_KEYWORD);
        ASSERT_NE(names, nullptr);
        // media-size-supported holds exactly one size collection per name in media-supported.
        EXPECT_EQ(ippGetCount(sizes), ippGetCount(names));
        ipp_attribute_t* ready_cols = ippFindAttribute(set, "media-col-ready", IPP_TAG_BEGIN_COLLECTION);
        // "(absent)" is the text the case table uses for an attribute that is missing. When
        // media-ready is absent, media-col-ready must be absent too.
        if (std::string(entry.media_ready) == "(absent)") {
            EXPECT_EQ(ready_cols, nullptr);
        } else {
            ASSERT_NE(ready_cols, nullptr);
            // The ready medium's media-col key is its name followed by "_auto", the key of its
            // auto type with margins.
            EXPECT_EQ(find_text(ippGetCollection(ready_cols, 0), "media-key"),
                      std::string(entry.media_ready) + "_auto");
        }
        ipp_attribute_t* database = ippFindAttribute(set, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
        ASSERT_NE(database, nullptr);
        // The count checks the per-medium entries: for example, 2 * 19 = 38 for the colour
        // printer's two plain media.
        EXPECT_EQ(ippGetCount(database), entry.database_entries);
        ipp_attribute_t* default_col = ippFindAttribute(set, "media-col-default", IPP_TAG_BEGIN_COLLECTION);
        ASSERT_NE(default_col, nullptr);
        // media-col-default follows the same naming, media-default plus "_auto".
        EXPECT_EQ(find_text(ippGetCollection(default_col, 0), "media-key"),
                  std::string(entry.media_default) + "_auto");
    }
}

// printer-info is what the printer's users call it (its display name), printer-name its name; the
// descriptions keep within the 127 characters IPP/2.0 allows.
TEST_F(PrinterAttributes, DescriptionsShowTheDisplayNameWithinTheirLimit) {
    // 200 bytes, well past the 127 that location may hold, so the third case must be cut to its
    // first 127.
    const std::string long_text(200, 'x');
    const struct {
        const char* name;
        const char* display_name;
        std::string location;
        std::string info;
        std::string location_shown;
    } cases[] = {
        {"Office_Colour", "Office Colour", "Hall", "Office Colour", "Hall"},
        {"Office_Colour", "", "", "Office_Colour", ""},
        {"Office_Colour", "Office Colour", long_text, "Office Colour", long_text.substr(0, 127)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.display_name);
        const smart_ref<tavrel::printer> row = eight_bit();
        row->name = entry.name;
        row->display_name = entry.display_name;
        row->location = entry.location;
        // The edited row is saved before the printer is built, so printer_of loads the new name,
        // display name and location.
        ASSERT_TRUE(row->save(true));
        const smart_ref<airprint::printer> made = printer_of(row);
        // Each call to static_attributes on the same printer returns its set, built once and
        // cached.
        EXPECT_EQ(find_text(made->static_attributes(), "printer-info"), entry.info);
        EXPECT_EQ(find_text(made->static_attributes(), "printer-name"), entry.name);
        EXPECT_EQ(find_text(made->static_attributes(), "printer-location"), entry.location_shown);
        // The row edited for this case is removed before the next case edits another.
        row->remove();
    }
}

TEST_F(PrinterAttributes, OnlyTheFirstHundredMediaAreListed) {
    // A plain row named "Many" with an 8-bit depth and no media yet; the loop below adds 101
    // media.
    printer_row features{"2e7d4c1b-8a6f-4e3d-9c2b-1a0f8e7d6c5b", "Many", 8, false, false, "", {}};
    // 101 media, one past the limit. Medium i is 100 mm by (100 + i) mm, so entry 99 is
    // custom_99_100x199mm. Only even i are ready.
    for (int i = 0; i < 101; ++i) {
        const std::string name = "custom_" + std::to_string(i) + "_100x" + std::to_string(100 + i) + "mm";
        features.media_sizes.push_back(
            medium(name.c_str(), media::plain, 10000, 10000 + 100 * i, i % 2 == 0));
    }
    const smart_ref<airprint::printer> made = printer_of(save(features));
    ipp_t* const set = made->static_attributes();
    ipp_attribute_t* supported = ippFindAttribute(set, "media-supported", IPP_TAG_KEYWORD);
    ipp_attribute_t* ready = ippFindAttribute(set, "media-ready", IPP_TAG_KEYWORD);
    ASSERT_NE(supported, nullptr);
    ASSERT_NE(ready, nullptr);
    // The list stops at the first hundred, entries 0 to 99.
    EXPECT_EQ(ippGetCount(supported), 100);
    EXPECT_STREQ(ippGetString(supported, 99, nullptr), "custom_99_100x199mm");
    // Entry 100 is ready but lies beyond the first hundred.
    EXPECT_EQ(ippGetCount(ready), 50);
    EXPECT_STREQ(ippGetString(ready, 49, nullptr), "custom_98_100x198mm");
}

// The plain, photo and envelope printer. Its database holds 19 entries for the plain medium, 12
// for the photo one and 2 for the envelope, 33 in all.
TEST_F(PrinterAttributes, MediaColDatabaseListsEachMediumsTypesWithBorderlessTwins) {
    const smart_ref<airprint::printer> made = printer_of(plain_photo_envelope());
    ipp_attribute_t* database =
        ippFindAttribute(made->static_attributes(), "media-col-database", IPP_TAG_BEGIN_COLLECTION);
    ASSERT_NE(database, nullptr);
    ASSERT_EQ(ippGetCount(database), 33);

    // Six photo types, each followed by its borderless twin: 12 entries for the photo medium.
    const std::vector<std::string> photo_keys = {
        "auto",
        "auto_borderless",
        "photographic-glossy",
        "photographic-glossy_borderless",
        "photographic-high-gloss",
        "photographic-high-gloss_borderless",
        "photographic-matte",
        "photographic-matte_borderless",
        "photographic-satin",
        "photographic-satin_borderless",
        "photographic-semi-gloss",
        "photographic-semi-gloss_borderless",
    };
    const std::vector<std::string> media_names = {"na_letter_8.5x11in", "na_index-4x6_4x6in",
                                                  "na_number-10_4.125x9.5in"};
    std::vector<std::string> keys;
    int plain_entries = 0;
    for (int i = 0; i < ippGetCount(database); ++i) {
        ipp_t* entry = ippGetCollection(database, i);
        // Every entry holds the same seven members, in this order.
        EXPECT_EQ(names_of(entry), (std::vector<std::string>{"media-key", "media-size", "media-bottom-margin",
                                                             "media-left-margin", "media-right-margin",
                                                             "media-top-margin", "media-type"}));
        const std::string key = find_text(entry, "media-key");
        const std::string type = find_text(entry, "media-type");
        const std::string margin = find_text(entry, "media-bottom-margin");
        // All four margins of an entry are equal, either 0 (borderless) or 635.
        for (const char* side : {"media-left-margin", "media-right-margin", "media-top-margin"})
            EXPECT_EQ(find_text(entry, side), margin) << key;
        EXPECT_TRUE(margin == "0" || margin == "635") << key;
        // Entries come medium by medium: 19, then 12, then 2.
        const std::string& name = media_names[i < 19 ? 0 : i < 31 ? 1 : 2];
        // The key is the medium's name, "_", and the type, with "_borderless" added when the
        // margins are 0. For example, na_index-4x6_4x6in_photographic-matte_borderless.
        EXPECT_EQ(key, name + "_" + type + (margin == "0" ? "_borderless" : ""));
        // Entries 0 to 18 belong to letter, 19 to 30 to the 4x6 index card, and 31 and 32 to the
        // number-10 envelope.
        if (i < 19) {
            ++plain_entries;
            EXPECT_EQ(find_text(entry, "media-size"), "{x-dimension=21590 y-dimension=27940}");
        } else if (i < 31) {
            // Drops the medium name and its underscore, leaving for instance "auto_borderless", to
            // compare with photo_keys.
            keys.push_back(key.substr(name.size() + 1));
        } else {
            // The envelope entries are checked by type and margin. The expected list shows both
            // have margins of 635 and none is borderless.
            keys.push_back("envelope:" + type + ":" + margin);
        }
    }
    EXPECT_EQ(plain_entries, 19);
    std::vector<std::string> expected = photo_keys;
    expected.push_back("envelope:auto:635");
    expected.push_back("envelope:envelope:635");
    EXPECT_EQ(keys, expected);
}

// A null requested set asks for everything but media-col-database. The answer is the static set
// followed by the dynamic attributes, in the order listed below.
TEST_F(PrinterAttributes, DynamicAttributesFollowTheStaticOnesAndTheRow) {
    const smart_ref<tavrel::printer> row = colour_duplex_secure();
    const smart_ref<airprint::printer> made = printer_of(row);
    ipp_message answer;
    made->add_attributes(nullptr, answer.message);
    std::vector<std::string> names = names_of(answer.message);
    // Every static attribute but media-col-database, which is sent only when named.
    std::vector<std::string> static_names = names_of(made->static_attributes());
    // media-col-database is expected in the static set, and removing it gives the names the null
    // request answers.
    static_names.erase(std::find(static_names.begin(), static_names.end(), "media-col-database"));
    // The dynamic attributes, appended after the static ones in exactly this order, urf-supported
    // included.
    const std::vector<std::string> dynamic_names = {"printer-config-change-date-time",
                                                    "printer-config-change-time",
                                                    "printer-current-time",
                                                    "printer-is-accepting-jobs",
                                                    "printer-state",
                                                    "printer-state-change-date-time",
                                                    "printer-state-change-time",
                                                    "printer-state-message",
                                                    "printer-state-reasons",
                                                    "printer-up-time",
                                                    "printer-uuid",
                                                    "queued-job-count",
                                                    "urf-supported"};
    ASSERT_EQ(names.size(), static_names.size() + dynamic_names.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_names.size()), static_names);
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_names.size(), names.end()), dynamic_names);
    EXPECT_EQ(find_text(answer.message, "printer-state"), "3");
    EXPECT_EQ(find_text(answer.message, "printer-state-message"), "Ready to print.");
    EXPECT_EQ(find_text(answer.message, "printer-uuid"), "urn:uuid:" + row->uuid);
    // The times are the printer's own clock, printer-up-time's: the changes lie before now.
    ipp_attribute_t* now = ippFindAttribute(answer.message, "printer-up-time", IPP_TAG_INTEGER);
    ASSERT_NE(now, nullptr);
    // Both change times must be positive and no later than printer-up-time.
    for (const char* change : {"printer-config-change-time", "printer-state-change-time"}) {
        ipp_attribute_t* time = ippFindAttribute(answer.message, change, IPP_TAG_INTEGER);
        ASSERT_NE(time, nullptr) << change;
        EXPECT_GT(ippGetInteger(time, 0), 0) << change;
        EXPECT_LE(ippGetInteger(time, 0), ippGetInteger(now, 0)) << change;
    }
    for (const char* date :
         {"printer-config-change-date-time", "printer-current-time", "printer-state-change-date-time"})
        EXPECT_NE(ippFindAttribute(answer.message, date, IPP_TAG_DATE), nullptr) << date;
    // A row saved without a state, or with one clients refuse, reads back idle.
    for (const int stored : {0, 2, 6, 7}) {
        row->state = stored;
        ASSERT_TRUE(row->save(true));
        requested_set requested({"printer-state"});
        ipp_message reply;
        made->add_attributes(requested.array, reply.message);
        EXPECT_EQ(find_text(reply.message, "printer-state"), "3") << stored;
    }
    EXPECT_EQ(find_text(answer.message, "queued-job-count"), "0");
    ipp_attribute_t* up = ippFindAttribute(answer.message, "printer-up-time", IPP_TAG_INTEGER);
    ASSERT_NE(up, nullptr);
    EXPECT_GT(ippGetInteger(up, 0), 0);

    // A queue that refuses jobs has a bit of its own, which names no reason.
    const struct {
        std::uint32_t reasons;
        const char* keywords;
        const char* accepting;
    } reasons[] = {
        {0, "none", "true"},
        {0x801, "other,offline", "true"},
        {0x8000, "toner-low-report", "true"},
        {0x1002, "cover-open,paused", "true"},
        {tavrel::printer::not_accepting_jobs, "none", "false"},
        {tavrel::printer::not_accepting_jobs | 0x1000, "paused", "false"},
    };
    for (const auto& entry : reasons) {
        row->reasons = entry.reasons;
        // State 4 is stored with each case and must come back unchanged, so only the reasons vary.
        row->state = 4;
        ASSERT_TRUE(row->save(true));
        requested_set requested({"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"});
        ipp_message reply;
        made->add_attributes(requested.array, reply.message);
        EXPECT_EQ(find_text(reply.message, "printer-state-reasons"), entry.keywords) << entry.reasons;
        EXPECT_EQ(find_text(reply.message, "printer-state"), "4");
        EXPECT_EQ(find_text(reply.message, "printer-is-accepting-jobs"), entry.accepting) << entry.reasons;
    }

    // Once the row is gone only the static set remains to be copied.
    row->remove();
    ipp_message gone;
    made->add_attributes(nullptr, gone.message);
    EXPECT_EQ(names_of(gone.message), static_names);
}

// A requested set limits the answer to the names it lists that the printer has. Unknown names are
// dropped, and order follows the printer's own set, not the request.
TEST_F(PrinterAttributes, ARequestedSetGivesOnlyTheNamedAttributes) {
    const smart_ref<airprint::printer> made = printer_of(colour_duplex_secure());
    const struct {
        std::vector<std::string> requested;
        std::vector<std::string> answered;
    } cases[] = {
        {{"printer-state"}, {"printer-state"}},
        {{"media-col-database"}, {"media-col-database"}},
        {{"urf-supported", "copies-default"}, {"copies-default", "urf-supported"}},
        {{"printer-uri-supported", "no-such-attribute"}, {"printer-uri-supported"}},
    };
    for (const auto& entry : cases) {
        requested_set requested(entry.requested);
        ipp_message reply;
        made->add_attributes(requested.array, reply.message);
        EXPECT_EQ(names_of(reply.message), entry.answered) << entry.requested.front();
    }
    // "all", alone or beside other names, is everything; media-col-database, tens of kilobytes, only
    // when named too.
    const struct {
        std::vector<std::string> requested;
        bool with_database;
    } everything[] = {
        {{"all"}, false},
        {{"all", "printer-state"}, false},
        {{"all", "media-col-database"}, true},
        {{"media-col-database", "all"}, true},
    };
    // The null request serves as the reference list for "all", and it must not hold
    // media-col-database.
    ipp_message all;
    made->add_attributes(nullptr, all.message);
    const std::vector<std::string> every_name = names_of(all.message);
    EXPECT_EQ(std::count(every_name.begin(), every_name.end(), "media-col-database"), 0);
    for (const auto& entry : everything) {
        requested_set requested(entry.requested);
        ipp_message reply;
        made->add_attributes(requested.array, reply.message);
        std::vector<std::string> expected = every_name;
        // When media-col-database is added, it sits just before media-col-default, its place in
        // the static order.
        if (entry.with_database)
            expected.insert(std::find(expected.begin(), expected.end(), "media-col-default"),
                            "media-col-database");
        EXPECT_EQ(names_of(reply.message), expected) << entry.requested.back();
    }
}

// A host passed to add_attributes replaces the computer host in the URIs of that answer only.
// client_host decides what a request's Host header yields, with an empty result where the header
// is refused.
TEST_F(PrinterAttributes, UrisCarryTheHostTheClientUsed) {
    const smart_ref<tavrel::printer> row = eight_bit();
    const smart_ref<airprint::printer> made = printer_of(row);
    const std::string path = "/printer/" + row->uuid;
    requested_set requested({"printer-uri-supported", "printer-more-info"});
    ipp_message reply;
    // The third argument is the client's host. The port and path stay those of the static set.
    made->add_attributes(requested.array, reply.message, "192.168.7.20");
    EXPECT_EQ(find_text(reply.message, "printer-uri-supported"),
              "ipp://192.168.7.20:9631" + path + ",ipps://192.168.7.20:9631" + path);
    EXPECT_EQ(find_text(reply.message, "printer-more-info"), "http://192.168.7.20:9631" + path);
    // The static set keeps the computer name for the next client.
    EXPECT_EQ(find_text(made->static_attributes(), "printer-uri-supported"),
              "ipp://" + airprint::printer::computer_host() + ":9631" + path + ",ipps://" +
                  airprint::printer::computer_host() + ":9631" + path);

    const struct {
        std::string header;
        std::string host;
    } headers[] = {
        {"office-printer.local:9631", "office-printer.local"},
        {"office-printer.local.", "office-printer.local."},
        {"192.168.7.20", "192.168.7.20"},
        {"[fe80::1%25eth0]:9631", ""},
        {"[2001:db8::7]:9631", "[2001:db8::7]"},
        {"[2001:db8::7]", "[2001:db8::7]"},
        {"", ""},
        {":9631", ""},
        {"evil.example/other", ""},
        {"evil.example:9631/x", ""},
        {"two words", ""},
        {"host:port", ""},
        {"host:1234567", ""},
        {"[2001:db8::7", ""},
        {"[2001:db8::7]x", ""},
        {"h\xC3\xA9te", ""},
        {"caf%C3%A9.local", "caf%C3%A9.local"},
        {"bad%zz.local", ""},
        {"bad%4", ""},
        {std::string(airprint::printer::max_client_host, 'a'),
         std::string(airprint::printer::max_client_host, 'a')},
        {std::string(airprint::printer::max_client_host + 1, 'a'), ""},
    };
    for (const auto& entry : headers)
        EXPECT_EQ(airprint::printer::client_host(entry.header), entry.host) << entry.header;
}

TEST_F(PrinterAttributes, EveryAttributeBuiltPassesLibcupsValidation) {
    // Model text longer than the IPP value types allow is cut on a character boundary.
    std::string long_text;
    while (long_text.size() < 1500)
        long_text += "\xE2\x82\xAC"
                     "ab";
    const smart_ref<tavrel::printer> wordy = eight_bit();
    wordy->make = long_text;
    wordy->model = long_text;
    wordy->name = long_text;
    wordy->display_name = long_text;
    wordy->location = long_text;
    ASSERT_TRUE(wordy->save(true));

    // Every printer kind, including the one with overlong text, must build an answer that
    // ippValidateAttributes accepts. On failure, cupsLastErrorString gives libcups' reason.
    for (const smart_ref<tavrel::printer>& row :
         {colour_duplex_secure(), eight_bit(), plain_photo_envelope(), without_media(), wordy}) {
        SCOPED_TRACE(row->name.substr(0, 20));
        const smart_ref<airprint::printer> made = printer_of(row);
        ipp_message answer;
        made->add_attributes(nullptr, answer.message, "client.example");
        EXPECT_TRUE(ippValidateAttributes(answer.message)) << cupsLastErrorString();
    }

    const smart_ref<airprint::printer> made = printer_of(wordy);
    // device_id stays within max_device_id bytes, even with 1500-byte make and model.
    EXPECT_LE(made->device_id().size(), airprint::printer::max_device_id);
    // Cut in its manufacturer, still ended as IEEE 1284 ends each value.
    EXPECT_EQ(made->device_id(), ("MFG:" + long_text).substr(0, made->device_id().size() - 1) + ";");
    // Cutting between characters can drop at most two bytes of the three-byte character, so the id
    // ends within two bytes of the limit.
    EXPECT_GE(made->device_id().size(), airprint::printer::max_device_id - 2);
    // 255 bytes is exactly 51 five-byte chunks, so the name's cut at 255 already falls between
    // characters.
    EXPECT_EQ(find_text(made->static_attributes(), "printer-name"), long_text.substr(0, 255));
    // IPP/2.0 allows the descriptions 127 octets, cut between characters.
    for (const char* description : {"printer-info", "printer-location", "printer-make-and-model"}) {
        const std::string shown = find_text(made->static_attributes(), description);
        EXPECT_LE(shown.size(), 127u) << description;
        // Bytes 125 to 127 are a three-byte character in chunk 26, so a cut at 127 would split it.
        // Falling back to its start gives 125, the lower bound here.
        EXPECT_GE(shown.size(), 125u) << description;
        // printer-make-and-model is the make and the model joined by a space, cut the same way.
        EXPECT_EQ(shown, (std::string(description) == "printer-make-and-model" ? long_text + " " + long_text
                                                                               : long_text)
                             .substr(0, shown.size()))
            << description;
    }
}

// The device id names the device: a make and model that discovery split at the first space is split
// again once CUPS's note of the driver is gone.
TEST(DeviceMakeAndModel, ComesFromTheWholeTextWithoutTheDriversNote) {
    // Each case gives the make and model as discovery stored them, and the manufacturer and model
    // the device id must carry.
    const struct {
        const char* make;
        const char* model;
        const char* manufacturer;
        const char* device_model;
    } cases[] = {
        {"Acme", "LaserWriter 9", "Acme", "LaserWriter 9"},
        {"Printer", "- IPP Everywhere", "Printer", "Printer"},
        {"HP", "LaserJet 4 - IPP Everywhere", "HP", "LaserJet 4"},
        {"Brother", "HL-L2350DW series, driverless, cups-filters 1.28.17", "Brother", "HL-L2350DW series"},
        {"", "Virtual", "Virtual", "Virtual"},
        {"", "", "Unknown", "Unknown"},
        {" ", "", "Unknown", "Unknown"},
    };
    for (const auto& entry : cases) {
        // device_make_and_model returns a pair, unpacked here into the manufacturer and the device
        // model.
        const auto [manufacturer, model] = airprint::printer::device_make_and_model(entry.make, entry.model);
        EXPECT_EQ(manufacturer, entry.manufacturer) << entry.make << "|" << entry.model;
        EXPECT_EQ(model, entry.device_model) << entry.make << "|" << entry.model;
    }
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
    // Each case gives a text, a byte limit, and the longest prefix within the limit that ends
    // between UTF-8 characters.
    const struct {
        std::string text;
        std::size_t limit;
        std::string kept;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xF0\x9F\x96\xA8x", 3, ""},
        {"\xF0\x9F\x96\xA8x", 4, "\xF0\x9F\x96\xA8"},
        {"", 0, ""},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(airprint::utf8_prefix(entry.text, entry.limit), entry.kept)
            << entry.text << " " << entry.limit;
}

} // namespace

namespace {

// A Get-Printer-Attributes request that answers as soon as its message is parsed.
class printer_query : public airprint::request {
public:
    using airprint::request::request;
    // Skips any other handling: the parsed Get-Printer-Attributes message goes straight to
    // get_printer_attributes, and the answer goes back through respond.
    void process_ipp(const respond_function& respond) override { get_printer_attributes(respond); }
};

// write_attributes must produce, for every printer, requested set, client host and
// printer-up-time, the same bytes as the message add_attributes builds and libcups serialises.
TEST_F(PrinterAttributes, SerialisedAnswersAreTheBytesOfTheBuiltMessage) {
    const smart_ref<tavrel::printer> changed = eight_bit();
    const smart_ref<airprint::printer> printers[] = {printer_of(colour_duplex_secure()), printer_of(changed),
                                                     printer_of(plain_photo_envelope()),
                                                     printer_of(without_media())};
    const std::vector<std::vector<std::string>> requested_sets = {
        {},
        {"printer-state"},
        {"media-col-database", "printer-up-time"},
        {"printer-uri-supported", "printer-more-info", "urf-supported", "copies-default"},
        {"no-such-attribute"},
    };
    // "" means no client host. The others cover the computer host, IPv4, bracketed IPv6, and a
    // host of the greatest length accepted.
    const std::string hosts[] = {"", airprint::printer::computer_host(), "192.168.7.20", "[2001:db8::7]",
                                 std::string(airprint::printer::max_client_host, 'a')};
    // The printer group of the message add_attributes fills, against write_attributes with the same
    // printer-up-time.
    const auto compare = [&](const smart_ref<airprint::printer>& made, const char* caption) {
        for (const auto& names : requested_sets) {
            for (const std::string& host : hosts) {
                std::unique_ptr<requested_set> requested;
                if (!names.empty())
                    requested = std::make_unique<requested_set>(names);
                cups_array_t* array = requested ? requested->array : nullptr;
                ipp_message built;
                made->add_attributes(array, built.message, host);
                const std::string expected = serialised(built.message);
                // At least the 8-byte header and the end tag, so the header copy and the tag
                // appended below line up.
                ASSERT_GE(expected.size(), 9u);
                ipp_attribute_t* up = ippFindAttribute(built.message, "printer-up-time", IPP_TAG_INTEGER);
                // write_attributes appends only attribute groups, so it starts from the built
                // message's 8-byte header.
                std::string written(expected, 0, 8);
                // The built message's own printer-up-time is passed so the clock cannot differ
                // between the two. Requests without that attribute pass 0.
                ASSERT_TRUE(made->write_attributes(array, host, up ? ippGetInteger(up, 0) : 0, written));
                // serialised output ends with the end-of-attributes tag, which write_attributes
                // leaves to its caller.
                written.push_back(static_cast<char>(IPP_TAG_END));
                EXPECT_EQ(written, expected)
                    << caption << " " << (names.empty() ? "all" : names.front()) << " " << host;
            }
        }
    };
    for (const auto& made : printers)
        compare(made, "as made");

    // A change of the row reaches the answer once the printer is refreshed.
    changed->reasons = 0x801;
    changed->state = 5;
    changed->duplex = true;
    ASSERT_TRUE(changed->save(true));
    // The row change does not reach write_attributes until refresh; compare then checks the
    // refreshed printer as it did the new ones.
    printers[1]->refresh();
    compare(printers[1], "refreshed");
    requested_set state({"printer-state"});
    std::string written;
    ASSERT_TRUE(printers[1]->write_attributes(state.array, "", 0, written));
    // The printer group holding printer-state alone, with the stored state 5 as its value, and no
    // end tag.
    EXPECT_EQ(written, std::string("\x04\x23\x00\x0dprinter-state\x00\x04\x00\x00\x00\x05", 23));

    // A printer whose row is gone answers no printer attributes.
    changed->remove();
    printers[1]->refresh();
    written.clear();
    // With its row gone, the refreshed printer writes nothing, yet write_attributes still reports
    // success.
    ASSERT_TRUE(printers[1]->write_attributes(nullptr, "", 0, written));
    EXPECT_EQ(written, "");
}

// Printers of the same media hold one copy of what they have in common; a change of one printer, or
// its end, leaves what the others answer as it was.
TEST_F(PrinterAttributes, PrintersOfTheSameMediaShareWhatIsCommonAndKeepTheirOwnAnswers) {
    // Three printers of the same media: one kept throughout, one changed, and one dropped early.
    const smart_ref<tavrel::printer> kept_row = without_media();
    const smart_ref<tavrel::printer> changed_row = without_media();
    changed_row->name = "Other";
    ASSERT_TRUE(changed_row->save(true));
    const smart_ref<airprint::printer> kept = printer_of(kept_row);
    smart_ref<airprint::printer> changed = printer_of(changed_row);
    smart_ref<airprint::printer> ended = printer_of(without_media());

    // The same collection values, not equal copies.
    for (const char* name : {"media-col-database", "media-col-default", "media-size-supported"}) {
        ipp_attribute_t* mine = ippFindAttribute(kept->static_attributes(), name, IPP_TAG_BEGIN_COLLECTION);
        ipp_attribute_t* theirs =
            ippFindAttribute(changed->static_attributes(), name, IPP_TAG_BEGIN_COLLECTION);
        ASSERT_NE(mine, nullptr) << name;
        ASSERT_NE(theirs, nullptr) << name;
        ASSERT_EQ(ippGetCount(mine), ippGetCount(theirs)) << name;
        for (int i = 0; i < ippGetCount(mine); ++i)
            EXPECT_EQ(ippGetCollection(mine, i), ippGetCollection(theirs, i)) << name << " " << i;
    }

    const auto answer_of = [](const smart_ref<airprint::printer>& made) {
        std::string written;
        EXPECT_TRUE(made->write_attributes(nullptr, "", 0, written));
        return written;
    };
    const std::string before = answer_of(kept);
    // The kept printer's answer holds its own name, not the changed printer's name "Other".
    EXPECT_NE(before.find("Bare"), std::string::npos);
    EXPECT_EQ(before.find("Other"), std::string::npos);

    // The changed printer now has one default medium and a depth of 24. After refresh, its own
    // media list shows only letter, while the kept printer's answer stays byte for byte as it was.
    changed_row->media_sizes = {tavrel::printer::media::defaults()[0]};
    changed_row->bpp = 24;
    ASSERT_TRUE(changed_row->save(true));
    changed->refresh();
    EXPECT_EQ(find_text(changed->static_attributes(), "media-supported"), "na_letter_8.5x11in");
    EXPECT_EQ(answer_of(kept), before);
    // Releasing the other printers must leave the shared values the kept printer uses intact.
    ended = nullptr;
    EXPECT_EQ(answer_of(kept), before);
    changed = nullptr;
    EXPECT_EQ(answer_of(kept), before);

    // What a printer answers is still the message it builds, also beside a printer of the same media
    // that differ only in which are ready.
    const auto answers_as_built = [](const smart_ref<airprint::printer>& made) {
        ipp_message built;
        made->add_attributes(nullptr, built.message);
        ipp_attribute_t* up = ippFindAttribute(built.message, "printer-up-time", IPP_TAG_INTEGER);
        std::string written(serialised(built.message), 0, 8);
        EXPECT_TRUE(made->write_attributes(nullptr, "", up ? ippGetInteger(up, 0) : 0, written));
        written.push_back(static_cast<char>(IPP_TAG_END));
        EXPECT_EQ(written, serialised(built.message));
    };
    answers_as_built(kept);
    // The same two media, the first ready on one printer and the second on the other.
    const auto medium = [](std::size_t index, bool is_ready) {
        const auto made = make_ref<tavrel::printer::media>(*tavrel::printer::media::defaults()[index]);
        made->ready = is_ready;
        return made;
    };
    const smart_ref<tavrel::printer> plain_row = without_media();
    plain_row->media_sizes = {medium(0, true), medium(1, false)};
    ASSERT_TRUE(plain_row->save(true));
    const smart_ref<tavrel::printer> ready_row = without_media();
    ready_row->media_sizes = {medium(0, false), medium(1, true)};
    ASSERT_TRUE(ready_row->save(true));
    const smart_ref<airprint::printer> plain = printer_of(plain_row);
    const smart_ref<airprint::printer> ready_one = printer_of(ready_row);
    // The two printers share media but not media-ready, and each must still answer its own.
    EXPECT_NE(find_text(plain->static_attributes(), "media-ready"),
              find_text(ready_one->static_attributes(), "media-ready"));
    answers_as_built(plain);
    answers_as_built(ready_one);
}

// libcups keeps the strings of every message alive in the process in one pool, which each request's
// strings are looked up in and inserted into as it is read and deleted: printers that kept their
// sets' own strings (URIs, names, locations) there made each request slower with every printer.
TEST_F(PrinterAttributes, PrintersLeaveLibcupsStringPoolAsTheyFoundIt) {
    // What every printer of these media shares (keywords, media collections) is there already.
    const smart_ref<airprint::printer> first = printer_of(colour_duplex_secure());
    // _cupsStrStatistics fills in the bytes of the distinct pooled strings, and that figure is
    // what is compared.
    const auto pool_bytes = [] {
        std::size_t strings_bytes = 0;
        std::size_t referenced_bytes = 0;
        _cupsStrStatistics(&strings_bytes, &referenced_bytes);
        return strings_bytes;
    };
    const std::size_t before = pool_bytes();
    ASSERT_GT(before, 0u);
    // Each with its own uuid, name and location.
    std::vector<std::string> uuids, names, locations;
    for (int n = 0; n < 40; ++n) {
        char uuid[37];
        // A 24-character prefix plus a 12-digit zero-padded number makes a 36-character uuid. The
        // buffer of 37 leaves room for the terminator.
        std::snprintf(uuid, sizeof uuid, "5e0c2b7a-41d8-4f3e-9a6b-%012d", n);
        uuids.push_back(uuid);
        names.push_back("Floor " + std::to_string(n));
        locations.push_back("Room " + std::to_string(n));
    }
    std::vector<smart_ref<airprint::printer>> made;
    for (int n = 0; n < 40; ++n)
        made.push_back(printer_of(save({uuids[n].c_str(),
                                        names[n].c_str(),
                                        24,
                                        true,
                                        n % 2 == 0,
                                        locations[n].c_str(),
                                        {medium("na_letter_8.5x11in", media::plain, 21590, 27940, true),
                                         medium("iso_a4_210x297mm", media::plain, 21000, 29700, false)}})));
    // Building forty printers must add no bytes to the pool, because their own strings are held
    // outside it.
    EXPECT_EQ(pool_bytes(), before);
    // Each still answers with its own name, location and URIs.
    for (int n = 0; n < 40; ++n) {
        // An 8-byte header for write_attributes to append to. With the end tag after it, parsed
        // can read the result as a whole message.
        std::string written("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
        ASSERT_TRUE(made[n]->write_attributes(nullptr, "", 0, written));
        written.push_back(static_cast<char>(IPP_TAG_END));
        ipp_t* const answer = parsed(written);
        ASSERT_NE(answer, nullptr) << n;
        EXPECT_EQ(find_text(answer, "printer-name"), names[n]);
        EXPECT_EQ(find_text(answer, "printer-location"), locations[n]);
        EXPECT_EQ(find_text(answer, "printer-uri-supported"),
                  "ipp://" + airprint::printer::computer_host() + ":9631/printer/" + uuids[n] + ",ipps://" +
                      airprint::printer::computer_host() + ":9631/printer/" + uuids[n]);
        // parsed returns a message this test owns, so each one is deleted.
        ippDelete(answer);
    }
    // A set built when asked for (the message logged at debug level) is the printer's own until its next
    // refresh, which lets it go again.
    ASSERT_NE(made[3]->static_attributes(), nullptr);
    EXPECT_GT(pool_bytes(), before);
    made[3]->refresh();
    // refresh drops the built set, and its strings leave the pool again.
    EXPECT_EQ(made[3]->attributes, nullptr);
    EXPECT_EQ(pool_bytes(), before);
}

// Answers each request twice: once at debug level, where the answer message is logged, and once at
// info. The bytes must match, apart from printer-up-time.
TEST_F(PrinterAttributes, GetPrinterAttributesAnswersTheSameBytesAsTheLoggedMessage) {
    const smart_ref<airprint::printer> made = printer_of(colour_duplex_secure());
    const struct {
        int major;
        int minor;
        std::uint32_t request_id;
        std::vector<const char*> requested;
        const char* host;
    } cases[] = {
        {2, 0, 1, {"all", "media-col-database"}, "127.0.0.1:9631"},
        {1, 1, 77, {}, ""},
        {2, 0, 0x7fffffff, {"printer-description"}, "office-printer.local"},
        {2, 0, 0, {"job-template", "printer-state"}, "[2001:db8::7]:9631"},
        {2, 1, 0xfffffffd, {"printer-state", "no-such-attribute"}, ""},
        {1, 0, 5, {"no-such-attribute"}, "evil.example/other"},
    };
    // The message of a case's request, and the answer's bytes at the given log level.
    const auto answer = [&](const auto& entry, int log_level) {
        // Builds the request with libcups, but with request id 1.
        ipp_t* message = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippSetVersion(message, entry.major, entry.minor);
        ippSetRequestId(message, 1);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://x:9631/printer/x");
        if (!entry.requested.empty())
            ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                          static_cast<int>(entry.requested.size()), nullptr, entry.requested.data());
        std::string bytes = serialised(message);
        ippDelete(message);
        // Writes entry.request_id big-endian into header bytes 4 to 7, so ids that do not fit a
        // positive int can be sent. For example, 77 becomes 00 00 00 4D.
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<char>((entry.request_id >> (24 - 8 * i)) & 0xff);
        const auto query =
            make_ref<printer_query>(3, 1, 1, make_ref<rivlet::uri>("/printer/x"), nullptr, nullptr);
        // The Host header as received. The answer's URIs use whatever client_host makes of it.
        query->host = entry.host;
        query->printer = made;
        return answer_at_level(query, bytes, log_level);
    };
    for (const auto& entry : cases) {
        const std::string logged = answer(entry, rivlet::log::debug);
        std::string written = answer(entry, rivlet::log::info);
        ASSERT_GT(logged.size(), 8u);
        const std::string up = up_time_bytes(logged);
        // printer-up-time is only present when the request covers it. When present, the four value
        // bytes of the debug answer replace those of the info answer.
        if (!up.empty()) {
            // The clock may have moved on between the two answers.
            ASSERT_EQ(up_time_bytes(written).size(), 4u);
            // The match found with length 15 is the name; two bytes of value length follow, so the
            // value starts 17 bytes after the match.
            written.replace(written.find(std::string("printer-up-time", 15)) + 17, 4, up);
        }
        EXPECT_EQ(written, logged) << entry.request_id;
    }
}

} // namespace
