// Printer rows for the attribute and TXT record tests: a database with the model's tables, four
// printers that differ where the attribute sets differ, and readers of IPP attributes as text.
#pragma once

#include "job.h"
#include "printer.h"
#include "request.h"

#include "RUDaziziz.h"
#include "Rivlet/RVLog.h"
#include "winapi/text.h"

#include "support/temp_folder.h"

#include <cups/array.h>
#include <cups/ipp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_test {

using rivlet::make_ref;
using rivlet::smart_ref;
using media = tavrel::printer::media;

inline smart_ref<media> medium(const char* name, std::int32_t klass, std::int32_t width, std::int32_t height,
                               bool ready) {
    const smart_ref<media> made = make_ref<media>(name, name, klass, media::a4, width, height, 0, 0);
    made->ready = ready;
    return made;
}

// A printer row saved with the given features.
struct printer_row {
    const char* uuid;
    const char* name;
    std::int32_t bpp;
    bool duplex;
    bool secure;
    const char* location;
    std::vector<smart_ref<media>> media_sizes;
};

class PrinterRows : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = folder / "service.db";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(path)));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_TRUE(tavrel::printer::job::create_table());
    }

    smart_ref<tavrel::printer> save(const printer_row& features) {
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = features.uuid;
        row->name = features.name;
        row->display_name = features.name;
        row->make = "Acme";
        row->model = "LaserWriter 9";
        row->bpp = features.bpp;
        row->duplex = features.duplex;
        row->secure = features.secure;
        row->location = features.location;
        row->media_sizes = features.media_sizes;
        EXPECT_TRUE(row->save(true));
        return row;
    }

    // Colour, duplex and secure, with two plain media of which the first is ready.
    smart_ref<tavrel::printer> colour_duplex_secure() {
        return save({"6a1b9f0e-33c1-4d52-8e0f-5b7a2c9d4e10",
                     "Hall Colour",
                     24,
                     true,
                     true,
                     "Second floor",
                     {medium("na_letter_8.5x11in", media::plain, 21590, 27940, true),
                      medium("iso_a4_210x297mm", media::plain, 21000, 29700, false)}});
    }
    smart_ref<tavrel::printer> eight_bit() {
        return save({"0c4f7d2a-9e81-4b36-a5c2-7d1e0f3b8a64",
                     "Office Mono",
                     8,
                     false,
                     false,
                     "",
                     {medium("iso_a4_210x297mm", media::plain, 21000, 29700, false)}});
    }
    smart_ref<tavrel::printer> plain_photo_envelope() {
        return save({"9d3e5a71-2b6c-4f08-b1d4-3c8e7f6a0b25",
                     "Studio",
                     24,
                     false,
                     false,
                     "",
                     {medium("na_letter_8.5x11in", media::plain, 21590, 27940, true),
                      medium("na_index-4x6_4x6in", media::photo, 10160, 15240, false),
                      medium("na_number-10_4.125x9.5in", media::envelope, 10477, 24130, false)}});
    }
    smart_ref<tavrel::printer> without_media() {
        return save({"4b8c1e2f-7a90-4d63-8f15-e2a9c0d7b341", "Bare", 8, false, false, "", {}});
    }

    tavrel_test::temp_folder folder;
};

// An IPP message that deletes itself.
struct ipp_message {
    ipp_message() : message(ippNew()) {}
    ~ipp_message() { ippDelete(message); }
    ipp_message(const ipp_message&) = delete;
    ipp_message& operator=(const ipp_message&) = delete;
    ipp_t* message;
};

inline int compare_names(void* first, void* second, void*) {
    return std::strcmp(static_cast<const char*>(first), static_cast<const char*>(second));
}

// A requested-attributes set of names, as a query builds it.
struct requested_set {
    explicit requested_set(std::vector<std::string> names) : names_(std::move(names)) {
        array = cupsArrayNew(compare_names, nullptr);
        for (std::string& name : names_)
            cupsArrayAdd(array, name.data());
    }
    ~requested_set() { cupsArrayDelete(array); }
    requested_set(const requested_set&) = delete;
    requested_set& operator=(const requested_set&) = delete;
    cups_array_t* array;

private:
    std::vector<std::string> names_;
};

// The values of an attribute as text; integers and enums as numbers.
inline std::string value_text(ipp_attribute_t* attribute) {
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM) {
        std::string numbers;
        for (int i = 0; i < ippGetCount(attribute); ++i)
            numbers += (i ? "," : "") + std::to_string(ippGetInteger(attribute, i));
        return numbers;
    }
    std::vector<char> buffer(1 << 17);
    ippAttributeString(attribute, buffer.data(), buffer.size());
    return buffer.data();
}

// Name, value tag and values of one attribute, as "name tag values".
inline std::string attribute_text(ipp_attribute_t* attribute) {
    return std::string(ippGetName(attribute)) + " " + ippTagString(ippGetValueTag(attribute)) + " " +
           value_text(attribute);
}

inline std::vector<std::string> names_of(ipp_t* message) {
    std::vector<std::string> names;
    for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute != nullptr;
         attribute = ippNextAttribute(message))
        names.emplace_back(ippGetName(attribute));
    return names;
}

// The value text of the attribute name; "(absent)" when message has none.
inline std::string find_text(ipp_t* message, const char* name) {
    ipp_attribute_t* attribute = ippFindAttribute(message, name, IPP_TAG_ZERO);
    return attribute == nullptr ? "(absent)" : value_text(attribute);
}

// The body of the answer query gives to the request bytes with the log at log_level (then set back):
// the operations write their answers straight into bytes, except at debug level, where they build
// the message, which is logged.
inline std::string answer_at_level(const smart_ref<airprint::request>& query, const std::string& bytes,
                                   int log_level) {
    const int level = rivlet::get_log_level();
    std::string body;
    int answers = 0;
    const auto take = [&](const smart_ref<rivlet::http::response>& response, bool) {
        body = response->body;
        ++answers;
    };
    rivlet::log::set_level(log_level);
    query->body_was_received(bytes.data(), bytes.size(), take);
    query->message_was_received(take);
    rivlet::log::set_level(level);
    EXPECT_EQ(answers, 1);
    return body;
}

} // namespace tavrel_test
