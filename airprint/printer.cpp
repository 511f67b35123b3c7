// A shared printer's identity strings, its static printer attributes (one table, in the order
// clients receive them) and the dynamic attributes added to each answer.
#include "printer.h"

#include "airprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVURI.h"

#include <cups/array.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>

namespace airprint {

namespace {

// IPP limits of the value types we fill from model text.
constexpr std::size_t max_name_value = 255;
// add_text applies this limit to every tag other than IPP_TAG_NAME. For example, printer-device-id
// is passed through utf8_prefix with 1023, while printer-name gets 255.
constexpr std::size_t max_text_value = 1023;
// IPP/2.0 (PWG 5100.12) limits printer-info, printer-location and printer-make-and-model further.
constexpr std::size_t max_description_value = 127;

// Pairs a document MIME type with the short token that the device ID's CMD list uses in its place.
struct format_token {
    const char* format;
    const char* token;
};
// These are the only formats with a CMD token. Any other accepted format goes into CMD as its full
// MIME text, because command_token returns the format unchanged when no row matches.
constexpr format_token command_tokens[] = {
    {"application/pdf", "PDF"},
    {"image/jpeg", "JPEG"},
    {"image/png", "PNG"},
    {"image/urf", "URF"},
};

// The media-col types, in the order media-col-database lists them.
constexpr const char* media_types[] = {
    "auto",
    "cardstock",
    "envelope",
    "labels",
    "other",
    "photographic-glossy",
    "photographic-high-gloss",
    "photographic-matte",
    "photographic-satin",
    "photographic-semi-gloss",
    "stationery",
    "stationery-letterhead",
    "transparency",
};

// This compares 13 characters, the length of "photographic-" with its dash. "photographic-matte"
// matches, but "photographic" alone does not, since its 13th character is the terminating NUL.
bool is_photographic(const char* type) {
    return std::strncmp(type, "photographic-", 13) == 0;
}

// Which types a medium of a class is offered with.
bool takes_type(std::int32_t media_class, const char* type) {
    // An envelope-class medium is offered only as "auto" or "envelope", and a photo-class one only
    // as "auto" or a photographic type. A medium of any other class takes all 13 types of
    // media_types.
    if (media_class == tavrel::printer::media::envelope)
        return std::strcmp(type, "auto") == 0 || std::strcmp(type, "envelope") == 0;
    if (media_class == tavrel::printer::media::photo)
        return std::strcmp(type, "auto") == 0 || is_photographic(type);
    return true;
}

// This is what every computed builder reads: the printer object (formats, device ID, URIs), its
// service row (secure, bpp, duplex, names, location) and the media list that media_of chose. The
// media and default builders take that list's front entry.
struct build_context {
    const airprint::printer& self;
    const tavrel::printer& row;
    const tavrel::printer::media_list& media;
};

// Tells add_static which fields of a static_attribute hold the values, or that build must make
// them.
enum class value_kind { strings, integers, range, boolean, resolution, no_value, computed };

// One row of the attribute table. strings serves kind strings, and integers serves integers, range
// (first two), boolean (first) and resolution (first two as x and y). build is called only for
// kind computed, and is null everywhere else.
struct static_attribute {
    const char* name;
    ipp_tag_t tag;
    value_kind kind;
    std::vector<const char*> strings;
    std::vector<int> integers;
    void (*build)(const build_context&, ipp_t*, const char* name);
};

// The value is passed through utf8_prefix with the limit of its tag: 255 for a name, 1023 for any
// other tag. This lets model text longer than IPP allows still become an attribute.
void add_text(ipp_t* set, ipp_tag_t tag, const char* name, const std::string& value) {
    const std::size_t limit = tag == IPP_TAG_NAME ? max_name_value : max_text_value;
    ippAddString(set, IPP_TAG_PRINTER, tag, name, nullptr, utf8_prefix(value, limit).c_str());
}

// An empty list adds nothing, so the attribute is then absent from the set rather than present
// with no values. The pointer array only borrows the strings' buffers for the duration of the
// call.
void add_string_list(ipp_t* set, ipp_tag_t tag, const char* name, const std::vector<std::string>& values) {
    if (values.empty())
        return;
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const std::string& value : values)
        pointers.push_back(value.c_str());
    ippAddStrings(set, IPP_TAG_PRINTER, tag, name, static_cast<int>(pointers.size()), nullptr,
                  pointers.data());
}

// A secure printer asks for a username and password; any other printer reports "none".
void add_auth_info(const build_context& context, ipp_t* set, const char* name) {
    if (context.row.secure) {
        static const char* const secure[] = {"username", "password"};
        ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, 2, nullptr, secure);
    } else {
        ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, nullptr, "none");
    }
}

// Colour is judged by the row's bits per pixel: 24 gives true, and 8 or fewer gives false.
// print-color-mode-default, print-color-mode-supported and pages-per-minute-color use the same
// test.
void add_color_supported(const build_context& context, ipp_t* set, const char* name) {
    ippAddBoolean(set, IPP_TAG_PRINTER, name, context.row.bpp > 8);
}

// The printer's formats, as the constructor kept them (at most max_formats). An empty list leaves
// the attribute out.
void add_formats(const build_context& context, ipp_t* set, const char* name) {
    add_string_list(set, IPP_TAG_MIMETYPE, name, context.self.formats());
}

// The collections printers have in common (a medium's media-col of one type, a size), built once
// and shared: libcups counts the references of a collection value, so every printer's set and every
// answer copied from it point at the same one. Holds one reference of each; past max_shared_collections
// different ones it lets them all go (the printers keep theirs) and builds afresh.
class shared_collections {
public:
    // This bound is checked before each new entry is stored. Reaching it empties the whole map at
    // once rather than evicting single entries.
    static constexpr std::size_t max_shared_collections = 4096;

    // The collection of key, made by make on first use; null when it cannot be made. Borrowed: the
    // caller adds it to a set (which takes its own reference) before the next call.
    template <class Make>
    ipp_t* get(const std::string& key, Make make) {
        // make runs under this lock as well, so two threads asking for the same new key cannot
        // both build and store a collection.
        const std::lock_guard<std::mutex> hold(mutex_);
        const auto found = made_.find(key);
        if (found != made_.end())
            return found->second;
        ipp_t* collection = make();
        if (collection == nullptr)
            return nullptr;
        // When the map is full, every held reference is released and the map restarts with just
        // this new entry. Printers' sets keep the collections they already added.
        if (made_.size() >= max_shared_collections)
            release();
        made_.emplace(key, collection);
        return collection;
    }

    // The process's set; never destroyed, as printers torn down at exit still release theirs.
    static shared_collections& instance() {
        static shared_collections* const process_collections = new shared_collections();
        return *process_collections;
    }

private:
    // Drops only this map's reference to each collection; a collection already added to a set
    // stays alive there.
    void release() {
        for (const auto& entry : made_)
            ippDelete(entry.second);
        made_.clear();
    }

    std::mutex mutex_;
    std::unordered_map<std::string, ipp_t*> made_;
};

// The key holds every input of the collection, e.g. "col A4 auto 21000 29700 0" for a borderless
// entry. Two media sharing a name but differing in size therefore get separate collections.
ipp_t* shared_media_col(const tavrel::printer::media& medium, const char* media_type, int margin) {
    const std::string key = "col " + medium.name + " " + media_type + " " + std::to_string(medium.width) +
                            " " + std::to_string(medium.height) + " " + std::to_string(margin);
    return shared_collections::instance().get(key, [&] {
        return airprint::printer::media_col(medium.name, media_type, medium.width, medium.height, margin);
    });
}

// The "size" prefix keeps these keys apart from media-col keys in the one shared map. For example,
// width 21000 and height 29700 give "size 21000 29700".
ipp_t* shared_media_size(int width, int height) {
    const std::string key = "size " + std::to_string(width) + " " + std::to_string(height);
    // A failed ippNew returns null, which get passes back without storing anything, so a later
    // call tries again.
    return shared_collections::instance().get(key, [&]() -> ipp_t* {
        ipp_t* size = ippNew();
        if (size == nullptr)
            return nullptr;
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", width);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", height);
        return size;
    });
}

// Adds the shared collections as one attribute; nothing when there are none.
void add_collections(ipp_t* set, const char* name, const std::vector<ipp_t*>& entries) {
    // With no entries the attribute is left out, as an IPP attribute needs at least one value.
    if (entries.empty())
        return;
    ippAddCollections(set, IPP_TAG_PRINTER, name, static_cast<int>(entries.size()),
                      const_cast<const ipp_t**>(entries.data()));
}

// For each medium, each type it takes gets a bordered entry at standard_margin. "auto" and
// photographic types also get a borderless one (margin 0), except on envelopes. So an envelope has
// 2 entries, a photo medium 6 types × 2 = 12, and any other class 13 + 6 = 19. Every medium is
// covered, not just the first max_listed_media.
void add_media_col_database(const build_context& context, ipp_t* set, const char* name) {
    std::vector<ipp_t*> entries;
    // Two entries per type is the most any medium can produce, so the vector does not grow inside
    // the loops.
    entries.reserve(context.media.size() * std::size(media_types) * 2);
    for (const auto& medium : context.media) {
        for (const char* type : media_types) {
            if (!takes_type(medium->klass, type))
                continue;
            const bool borderless = std::strcmp(type, "auto") == 0 || is_photographic(type);
            for (const int margin : {airprint::printer::standard_margin, 0}) {
                // Skips the borderless pass for bordered-only types, and for envelopes altogether.
                if (margin == 0 && (!borderless || medium->klass == tavrel::printer::media::envelope))
                    continue;
                if (ipp_t* entry = shared_media_col(*medium, type, margin))
                    entries.push_back(entry);
            }
        }
    }
    add_collections(set, name, entries);
}

void add_media_col_default(const build_context& context, ipp_t* set, const char* name) {
    // This is the first medium as "auto" with standard margins. It is the same key, and therefore
    // the same shared collection, as the first bordered "auto" entry of media-col-database and the
    // first entry of media-col-ready.
    ipp_t* collection = shared_media_col(*context.media.front(), "auto", airprint::printer::standard_margin);
    if (collection == nullptr)
        return;
    ippAddCollection(set, IPP_TAG_PRINTER, name, collection);
}

void add_media_default(const build_context& context, ipp_t* set, const char* name) {
    // The default medium is always the list's first entry, the same one media-col-default
    // describes.
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, nullptr, context.media.front()->name.c_str());
}

// Whether jobs print on the medium at index: a ready one, or the first, the default paper, which a job
// takes when the paper it asks for is not ready.
bool is_ready(const build_context& context, std::size_t index) {
    // Index 0 counts as ready whatever its flag says, so media-ready and media-col-ready are never
    // empty when the list is not.
    return index == 0 || context.media[index]->ready;
}

void add_media_names(const build_context& context, ipp_t* set, const char* name, bool ready_only) {
    std::vector<std::string> names;
    // Only the first max_listed_media media are named; the rest stay reachable only through
    // media-col-database.
    const std::size_t listed = std::min(context.media.size(), airprint::printer::max_listed_media);
    for (std::size_t i = 0; i < listed; ++i)
        if (!ready_only || is_ready(context, i))
            names.push_back(context.media[i]->name);
    add_string_list(set, IPP_TAG_KEYWORD, name, names);
}

void add_media_supported(const build_context& context, ipp_t* set, const char* name) {
    add_media_names(context, set, name, false);
}

void add_media_ready(const build_context& context, ipp_t* set, const char* name) {
    add_media_names(context, set, name, true);
}

// Every medium's size, as the first max_listed_media media are listed by name.
void add_media_size_supported(const build_context& context, ipp_t* set, const char* name) {
    std::vector<ipp_t*> sizes;
    const std::size_t listed = std::min(context.media.size(), airprint::printer::max_listed_media);
    for (std::size_t i = 0; i < listed; ++i)
        if (ipp_t* size = shared_media_size(context.media[i]->width, context.media[i]->height))
            sizes.push_back(size);
    add_collections(set, name, sizes);
}

// All 13 types are listed whatever the printer's media classes are, even though media-col-database
// pairs each medium only with the types its class takes.
void add_media_type_supported(const build_context&, ipp_t* set, const char* name) {
    ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, static_cast<int>(std::size(media_types)),
                  nullptr, media_types);
}

// The ready media as media-col-default describes the first one.
void add_media_col_ready(const build_context& context, ipp_t* set, const char* name) {
    // This follows the same cap and readiness test as media-ready, so the two lists name the same
    // media in the same order.
    std::vector<ipp_t*> entries;
    const std::size_t listed = std::min(context.media.size(), airprint::printer::max_listed_media);
    for (std::size_t i = 0; i < listed; ++i) {
        const auto& medium = context.media[i];
        if (!is_ready(context, i))
            continue;
        if (ipp_t* entry = shared_media_col(*medium, "auto", airprint::printer::standard_margin))
            entries.push_back(entry);
    }
    add_collections(set, name, entries);
}

void add_print_color_mode_default(const build_context& context, ipp_t* set, const char* name) {
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, nullptr,
                 context.row.bpp > 8 ? "color" : "monochrome");
}

void add_print_color_mode_supported(const build_context& context, ipp_t* set, const char* name) {
    static const char* const modes[] = {"monochrome", "color"};
    // The count picks how much of the array is used: 2 gives monochrome and color, while 1 gives
    // monochrome alone.
    ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, context.row.bpp > 8 ? 2 : 1, nullptr, modes);
}

void add_pages_per_minute_color(const build_context& context, ipp_t* set, const char* name) {
    // Below 9 bits per pixel nothing is added, so a monochrome printer has no
    // pages-per-minute-color despite its table row.
    if (context.row.bpp > 8)
        ippAddInteger(set, IPP_TAG_PRINTER, IPP_TAG_INTEGER, name, 10);
}

void add_device_id(const build_context& context, ipp_t* set, const char* name) {
    // device_id() is the string the constructor built; an empty one (no row at construction) is
    // still added, as empty text.
    add_text(set, IPP_TAG_TEXT, name, context.self.device_id());
}

// printer-info, printer-location and printer-make-and-model share this tighter 127-byte cut, where
// add_text would allow 1023.
void add_description(ipp_t* set, const char* name, const std::string& value) {
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_TEXT, name, nullptr,
                 utf8_prefix(value, max_description_value).c_str());
}

// What the printer's users call it: its display name (a discovered queue's description), else its name.
void add_printer_info(const build_context& context, ipp_t* set, const char* name) {
    add_description(set, name,
                    context.row.display_name.empty() ? context.row.name : context.row.display_name);
}

void add_location(const build_context& context, ipp_t* set, const char* name) {
    add_description(set, name, context.row.location);
}

void add_make_and_model(const build_context& context, ipp_t* set, const char* name) {
    add_description(set, name, context.self.make_and_model());
}

void add_more_info(const build_context& context, ipp_t* set, const char* name) {
    // With no host given, more_info_uri uses the computer's own host name.
    ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_URI, name, nullptr, context.self.more_info_uri().c_str());
}

void add_printer_name(const build_context& context, ipp_t* set, const char* name) {
    add_text(set, IPP_TAG_NAME, name, context.row.name);
}

// The same printer reached over TLS: its "ipp" URI as "ipps".
std::string secure_uri(const std::string& uri) {
    return "ipps" + uri.substr(3);
}

// The plain URI and then the TLS one; uri-security-supported and uri-authentication-supported
// follow this order, one value per URI.
void add_uri_supported(const build_context& context, ipp_t* set, const char* name) {
    const std::string plain = context.self.printer_uri();
    const std::string secure = secure_uri(plain);
    // Both pointers borrow locals that outlive the call.
    const char* const uris[] = {plain.c_str(), secure.c_str()};
    ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_URI, name, 2, nullptr, uris);
}

// A secure printer's credentials are HTTP Basic ones, taken only over TLS.
void add_uri_authentication(const build_context& context, ipp_t* set, const char* name) {
    // One value is given per URI of printer-uri-supported, so both entries carry the same method.
    const char* const method = context.row.secure ? "basic" : "requesting-user-name";
    const char* const methods[] = {method, method};
    ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, 2, nullptr, methods);
}

// The job attributes Print-Job honours; page-ranges only where the task renders the document.
void add_job_creation_attributes(const build_context& context, ipp_t* set, const char* name) {
    static const char* const taken[] = {"copies",
                                        "finishings",
                                        "ipp-attribute-fidelity",
                                        "job-name",
                                        "job-priority",
                                        "media",
                                        "media-col",
                                        "multiple-document-handling",
                                        "orientation-requested",
                                        "output-bin",
                                        "page-ranges",
                                        "print-quality",
                                        "printer-resolution",
                                        "sides"};
    std::vector<const char*> names;
    // Every name is kept except page-ranges, which appears only when takes_page_ranges accepts the
    // row (a spooler printer). This matches page-ranges-supported.
    for (const char* each : taken)
        if (std::strcmp(each, "page-ranges") != 0 || airprint::printer::takes_page_ranges(context.row))
            names.push_back(each);
    ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, static_cast<int>(names.size()), nullptr,
                  names.data());
}

void add_page_ranges_supported(const build_context& context, ipp_t* set, const char* name) {
    // takes_page_ranges is the same test that add_job_creation_attributes applies, so the two
    // attributes agree.
    ippAddBoolean(set, IPP_TAG_PRINTER, name, airprint::printer::takes_page_ranges(context.row) ? 1 : 0);
}

void add_sides_supported(const build_context& context, ipp_t* set, const char* name) {
    static const char* const sides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
    // A duplex printer lists all three sides values; any other printer lists only "one-sided", the
    // first.
    ippAddStrings(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name, context.row.duplex ? 3 : 1, nullptr, sides);
}

using kind = value_kind;

// The static printer attributes, in the order clients receive them.
const std::vector<static_attribute>& static_printer_attributes() {
    // The table is built once, on first use, under the language's guarantee for function-local
    // statics. Row order is the order of the attributes in each set, and so in every answer.
    static const std::vector<static_attribute> table = {
        {"auth-info-required", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_auth_info},
        {"charset-configured", IPP_TAG_CHARSET, kind::strings, {"utf-8"}, {}, nullptr},
        {"charset-supported", IPP_TAG_CHARSET, kind::strings, {"us-ascii", "utf-8"}, {}, nullptr},
        {"color-supported", IPP_TAG_BOOLEAN, kind::computed, {}, {}, add_color_supported},
        {"compression-supported", IPP_TAG_KEYWORD, kind::strings, {"none"}, {}, nullptr},
        {"copies-default", IPP_TAG_INTEGER, kind::integers, {}, {1}, nullptr},
        {"copies-supported", IPP_TAG_RANGE, kind::range, {}, {1, 9999}, nullptr},
        {"document-format-default", IPP_TAG_MIMETYPE, kind::strings, {"application/pdf"}, {}, nullptr},
        {"document-format-supported", IPP_TAG_MIMETYPE, kind::computed, {}, {}, add_formats},
        {"finishings-default", IPP_TAG_ENUM, kind::integers, {}, {3}, nullptr},
        {"finishings-supported", IPP_TAG_ENUM, kind::integers, {}, {3}, nullptr},
        {"generated-natural-language-supported", IPP_TAG_LANGUAGE, kind::strings, {"en"}, {}, nullptr},
        {"ipp-versions-supported", IPP_TAG_KEYWORD, kind::strings, {"1.0", "1.1", "2.0"}, {}, nullptr},
        {"job-creation-attributes-supported",
         IPP_TAG_KEYWORD,
         kind::computed,
         {},
         {},
         add_job_creation_attributes},
        // Jobs print at once: "no-hold" is the only hold there is.
        {"job-hold-until-default", IPP_TAG_KEYWORD, kind::strings, {"no-hold"}, {}, nullptr},
        {"job-hold-until-supported", IPP_TAG_KEYWORD, kind::strings, {"no-hold"}, {}, nullptr},
        {"job-k-octets-supported", IPP_TAG_RANGE, kind::range, {}, {0, 2147483647}, nullptr},
        {"job-priority-default", IPP_TAG_INTEGER, kind::integers, {}, {50}, nullptr},
        {"job-priority-supported", IPP_TAG_INTEGER, kind::integers, {}, {100}, nullptr},
        {"job-sheets-default", IPP_TAG_NAME, kind::strings, {"none"}, {}, nullptr},
        {"job-sheets-supported", IPP_TAG_NAME, kind::strings, {"none"}, {}, nullptr},
        {"media-bottom-margin-supported", IPP_TAG_INTEGER, kind::integers, {}, {0, 635}, nullptr},
        {"media-col-database", IPP_TAG_BEGIN_COLLECTION, kind::computed, {}, {}, add_media_col_database},
        {"media-col-default", IPP_TAG_BEGIN_COLLECTION, kind::computed, {}, {}, add_media_col_default},
        {"media-col-ready", IPP_TAG_BEGIN_COLLECTION, kind::computed, {}, {}, add_media_col_ready},
        {"media-col-supported",
         IPP_TAG_KEYWORD,
         kind::strings,
         {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-size", "media-top-margin",
          "media-type"},
         {},
         nullptr},
        {"media-default", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_media_default},
        {"media-left-margin-supported", IPP_TAG_INTEGER, kind::integers, {}, {0, 635}, nullptr},
        {"media-right-margin-supported", IPP_TAG_INTEGER, kind::integers, {}, {0, 635}, nullptr},
        {"media-supported", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_media_supported},
        {"media-ready", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_media_ready},
        {"media-size-supported", IPP_TAG_BEGIN_COLLECTION, kind::computed, {}, {}, add_media_size_supported},
        {"media-top-margin-supported", IPP_TAG_INTEGER, kind::integers, {}, {0, 635}, nullptr},
        {"media-type-supported", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_media_type_supported},
        {"multiple-document-handling-supported",
         IPP_TAG_KEYWORD,
         kind::strings,
         {"separate-documents-uncollated-copies", "separate-documents-collated-copies"},
         {},
         nullptr},
        {"multiple-document-jobs-supported", IPP_TAG_BOOLEAN, kind::boolean, {}, {0}, nullptr},
        {"natural-language-configured", IPP_TAG_LANGUAGE, kind::strings, {"en"}, {}, nullptr},
        {"number-up-default", IPP_TAG_INTEGER, kind::integers, {}, {1}, nullptr},
        {"number-up-supported", IPP_TAG_INTEGER, kind::integers, {}, {1}, nullptr},
        {"operations-supported", IPP_TAG_ENUM, kind::integers, {}, {2, 4, 8, 9, 10, 11}, nullptr},
        {"orientation-requested-default", IPP_TAG_NOVALUE, kind::no_value, {}, {}, nullptr},
        {"orientation-requested-supported", IPP_TAG_ENUM, kind::integers, {}, {3, 4, 5, 6}, nullptr},
        {"output-bin-default", IPP_TAG_KEYWORD, kind::strings, {"face-down"}, {}, nullptr},
        {"output-bin-supported", IPP_TAG_KEYWORD, kind::strings, {"face-down"}, {}, nullptr},
        {"page-ranges-supported", IPP_TAG_BOOLEAN, kind::computed, {}, {}, add_page_ranges_supported},
        {"pages-per-minute", IPP_TAG_INTEGER, kind::integers, {}, {10}, nullptr},
        {"pages-per-minute-color", IPP_TAG_INTEGER, kind::computed, {}, {}, add_pages_per_minute_color},
        {"pdl-override-supported", IPP_TAG_KEYWORD, kind::strings, {"attempted"}, {}, nullptr},
        {"print-color-mode-default", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_print_color_mode_default},
        {"print-color-mode-supported",
         IPP_TAG_KEYWORD,
         kind::computed,
         {},
         {},
         add_print_color_mode_supported},
        {"print-quality-default", IPP_TAG_ENUM, kind::integers, {}, {4}, nullptr},
        {"print-quality-supported", IPP_TAG_ENUM, kind::integers, {}, {3, 4, 5}, nullptr},
        {"printer-device-id", IPP_TAG_TEXT, kind::computed, {}, {}, add_device_id},
        {"printer-info", IPP_TAG_TEXT, kind::computed, {}, {}, add_printer_info},
        {"printer-location", IPP_TAG_TEXT, kind::computed, {}, {}, add_location},
        {"printer-make-and-model", IPP_TAG_TEXT, kind::computed, {}, {}, add_make_and_model},
        {"printer-more-info", IPP_TAG_URI, kind::computed, {}, {}, add_more_info},
        {"printer-name", IPP_TAG_NAME, kind::computed, {}, {}, add_printer_name},
        {"printer-resolution-default", IPP_TAG_RESOLUTION, kind::resolution, {}, {600, 600}, nullptr},
        {"printer-resolution-supported", IPP_TAG_RESOLUTION, kind::resolution, {}, {600, 600}, nullptr},
        {"printer-uri-supported", IPP_TAG_URI, kind::computed, {}, {}, add_uri_supported},
        {"sides-default", IPP_TAG_KEYWORD, kind::strings, {"one-sided"}, {}, nullptr},
        {"sides-supported", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_sides_supported},
        {"uri-authentication-supported", IPP_TAG_KEYWORD, kind::computed, {}, {}, add_uri_authentication},
        {"uri-security-supported", IPP_TAG_KEYWORD, kind::strings, {"none", "tls"}, {}, nullptr},
        {"which-jobs-supported",
         IPP_TAG_KEYWORD,
         kind::strings,
         {"completed", "not-completed", "aborted", "all", "canceled", "pending", "pending-held", "processing",
          "processing-stopped"},
         {},
         nullptr},
    };
    // This reference stays valid for the life of the process, which is_constant_attribute relies
    // on when it keeps views of the names.
    return table;
}

void add_static(const build_context& context, ipp_t* set, const static_attribute& entry) {
    // The count is only used for strings and integers; range, boolean, resolution and no_value
    // read fixed positions, and computed rows ignore it.
    const int count =
        static_cast<int>(entry.kind == kind::strings ? entry.strings.size() : entry.integers.size());
    switch (entry.kind) {
    case kind::strings:
        ippAddStrings(set, IPP_TAG_PRINTER, entry.tag, entry.name, count, nullptr, entry.strings.data());
        break;
    case kind::integers:
        ippAddIntegers(set, IPP_TAG_PRINTER, entry.tag, entry.name, count, entry.integers.data());
        break;
    case kind::range:
        // For copies-supported, {1, 9999} becomes the range 1–9999; for job-k-octets-supported, it
        // spans 0 up to the largest 32-bit int.
        ippAddRange(set, IPP_TAG_PRINTER, entry.name, entry.integers[0], entry.integers[1]);
        break;
    case kind::boolean:
        ippAddBoolean(set, IPP_TAG_PRINTER, entry.name, static_cast<char>(entry.integers[0]));
        break;
    case kind::resolution:
        // Both 600 values become 600×600 dots per inch.
        ippAddResolution(set, IPP_TAG_PRINTER, entry.name, IPP_RES_PER_INCH, entry.integers[0],
                         entry.integers[1]);
        break;
    case kind::no_value:
        ippAddOutOfBand(set, IPP_TAG_PRINTER, IPP_TAG_NOVALUE, entry.name);
        break;
    case kind::computed:
        // Computed rows always carry a non-null build, while rows of every other kind carry null,
        // so only this case calls through the pointer.
        entry.build(context, set, entry.name);
        break;
    }
}

// For example, "application/pdf" gives "PDF", while an unlisted "image/pwg-raster" comes back
// unchanged.
std::string command_token(const std::string& format) {
    for (const format_token& entry : command_tokens)
        if (format == entry.format)
            return entry.token;
    return format;
}

// Only semicolons are replaced: "Maker;One" becomes "Maker,One". Colons pass through unchanged.
std::string device_id_value(std::string text) {
    std::replace(text.begin(), text.end(), ';', ',');
    return text;
}

bool is_host_character(char c) {
    // '%' is let through here only so that client_host can check that two hex digits follow it.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
           c == '%';
}

} // namespace

printer::printer(std::uint64_t service_oid)
    : printer(service_oid, tavrel::printer::find(static_cast<std::int64_t>(service_oid))) {}

printer::printer(std::uint64_t service_oid, const rivlet::smart_ref<tavrel::printer>& row)
    : object(service_oid) {
    // The host name is escaped for use inside a URI and is kept for every URI built without a
    // client host.
    host_ = computer_host();
    // Without a row the path is just "/printer/", so no request path with a UUID will match it.
    resource_path_ = "/printer/" + (row ? row->uuid : std::string());
    const std::vector<std::string>& accepted = manager::instance()->formats;
    // The manager's formats are kept in order, up to max_formats; any beyond that are dropped from
    // this printer.
    for (const std::string& format : accepted) {
        if (formats_.size() == max_formats)
            break;
        formats_.push_back(format);
    }
    std::string commands;
    // Both lists are comma-joined in the same order. For example, PDF and URF give format_list_
    // "application/pdf,image/urf" and commands "PDF,URF".
    for (const std::string& format : formats_) {
        format_list_ += (format_list_.empty() ? "" : ",") + format;
        commands += (commands.empty() ? "" : ",") + command_token(format);
    }
    if (row) {
        const std::string uuid = uuid_text(*row);
        // When the row's stored uuid differs from the lowercase RFC form, that form becomes a
        // second path, so answers_path accepts either.
        if (resource_path_ != "/printer/" + uuid)
            alias_path_ = "/printer/" + uuid;
        // This is the row's make and model joined as stored; the device ID instead uses the split
        // made by device_make_and_model.
        make_and_model_ = row->make + " " + row->model;
        const auto [manufacturer, model] = device_make_and_model(row->make, row->model);
        // IEEE 1284 ends every key and value with ";", which a model's own text must not hold.
        device_id_ = utf8_prefix("MFG:" + device_id_value(manufacturer) + ";MDL:" + device_id_value(model) +
                                     ";CMD:" + commands,
                                 max_device_id - 1) +
                     ";";
    }
    // A single lookup feeds both the TXT record and the attributes, so the two cannot describe
    // different rows.
    refresh(row);
}

bool printer::answers_path(const std::string& path) const {
    // The empty check keeps an empty path from matching when there is no alias.
    return path == resource_path_ || (!alias_path_.empty() && path == alias_path_);
}

std::string printer::uuid_text(const tavrel::printer& row) {
    std::string text = row.rfc_uuid();
    // The RFC form is lowercased byte by byte, so both the alias path and printer-uuid are always
    // lowercase.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool printer::takes_page_ranges(const tavrel::printer& row) {
    // Only spooler-backed printers accept page-ranges; every other virtual kind does not.
    return row.virtual_kind() == tavrel::printer::spooler;
}

namespace {

// The notes CUPS appends to a queue's make and model to name its driver ("HP LaserJet 4 - IPP
// Everywhere", "... , driverless, cups-filters 1.28"): they describe no device.
constexpr const char* driver_notes[] = {" - ", ", driverless"};

std::string trimmed_text(const std::string& text) {
    // Only spaces and tabs count as blanks; all-blank text gives an empty string. For example, " a
    // b\t" becomes "a b".
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

} // namespace

std::pair<std::string, std::string> printer::device_make_and_model(const std::string& make,
                                                                   const std::string& model) {
    // Discovery splits a queue's make and model at its first space, which is not always where the
    // maker's name ends: the whole text is split again once the driver's note is gone.
    std::string text = trimmed_text(make + " " + model);
    // The notes are cut in order, each from the text the previous cut left. "Maker Model 4 - IPP
    // Everywhere" becomes "Maker Model 4".
    for (const char* note : driver_notes) {
        const std::size_t at = text.find(note);
        // A note found at position 0 is left alone, since cutting there would leave nothing of the
        // name.
        if (at != std::string::npos && at > 0)
            text = trimmed_text(text.substr(0, at));
    }
    // With neither make nor model left, both halves are reported as "Unknown".
    if (text.empty())
        return {"Unknown", "Unknown"};
    const std::size_t space = text.find(' ');
    // A single word is used as both maker and model, so "Maker" gives {"Maker", "Maker"}.
    if (space == std::string::npos)
        return {text, text};
    // The split is at the first space: "Maker Model 4" gives {"Maker", "Model 4"}.
    return {text.substr(0, space), trimmed_text(text.substr(space + 1))};
}

printer::~printer() {
    RV_LOG(rivlet::log::debug, "in printer::~printer() for uri = %s", resource_path_.c_str());
}

rivlet::smart_ref<tavrel::printer> printer::find_service() const {
    // A fresh lookup each time, so callers see the row as it is stored now; it is empty once the
    // row is gone.
    return tavrel::printer::find(static_cast<std::int64_t>(id));
}

std::string printer::computer_host() {
    return rivlet::uri::escape(rivlet::platform::host_name());
}

std::string printer::printer_uri(const std::string& host) const {
    // An empty host falls back to the computer's host_. The path is the resource path, never the
    // alias.
    return "ipp://" + (host.empty() ? host_ : host) + ":" + std::to_string(ipp_port) + resource_path_;
}

std::string printer::more_info_uri(const std::string& host) const {
    return "http://" + (host.empty() ? host_ : host) + ":" + std::to_string(ipp_port) + resource_path_;
}

std::string printer::client_host(const std::string& host_header) {
    // Returns only a well-formed host, or empty for anything else. "printer.local:631" gives
    // "printer.local", "[fe80::1]:631" gives "[fe80::1]", and "a:b" gives empty. Headers that are
    // empty or longer than max_client_host are refused at once.
    if (host_header.empty() || host_header.size() > max_client_host)
        return std::string();
    std::string host;
    std::string rest;
    if (host_header.front() == '[') {
        const std::size_t close = host_header.find(']');
        // close below 2 rejects "[]", so at least one character must sit between the brackets.
        if (close == std::string::npos || close < 2)
            return std::string();
        for (std::size_t i = 1; i < close; ++i)
            if (std::isxdigit(static_cast<unsigned char>(host_header[i])) == 0 && host_header[i] != ':' &&
                host_header[i] != '.')
                return std::string();
        host = host_header.substr(0, close + 1);
        rest = host_header.substr(close + 1);
    } else {
        // An unbracketed host ends at its first colon: "fe80::1" gives host "fe80" and rest "::1",
        // which the port check then refuses.
        const std::size_t colon = host_header.find(':');
        host = host_header.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : host_header.substr(colon);
        if (host.empty())
            return std::string();
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (!is_host_character(host[i]))
                return std::string();
            // A percent sign only as the start of an escape.
            if (host[i] == '%' &&
                (i + 2 >= host.size() || std::isxdigit(static_cast<unsigned char>(host[i + 1])) == 0 ||
                 std::isxdigit(static_cast<unsigned char>(host[i + 2])) == 0))
                return std::string();
        }
    }
    // Whatever follows the host may only be its port.
    if (!rest.empty()) {
        // At most a colon and five digits. A bare ":" passes as well, with no digits.
        if (rest.front() != ':' || rest.size() > 6)
            return std::string();
        for (std::size_t i = 1; i < rest.size(); ++i)
            if (std::isdigit(static_cast<unsigned char>(rest[i])) == 0)
                return std::string();
    }
    return host;
}

const tavrel::printer::media_list& printer::media_of(const tavrel::printer& row) {
    // A row with no media of its own is described with the default media list, so builders always
    // have a front entry when that list is non-empty.
    return row.media_sizes.empty() ? tavrel::printer::media::defaults() : row.media_sizes;
}

rivlet::smart_ref<tavrel::printer::media> printer::default_medium(const tavrel::printer& row) {
    return media_of(row).front();
}

ipp_t* printer::media_col(const std::string& media_name, const char* media_type, int width, int height,
                          int margin) {
    char key[256];
    // For example, "na_letter" and "auto" at margin 0 give "na_letter_auto_borderless". snprintf
    // cuts longer keys to 255 bytes.
    std::snprintf(key, sizeof key, "%s_%s%s", media_name.c_str(), media_type,
                  margin == 0 ? "_borderless" : "");
    ipp_t* collection = ippNew();
    if (collection == nullptr)
        return nullptr;
    ippAddString(collection, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-key", nullptr, key);
    ipp_t* size = ippNew();
    // If the size collection cannot be made, the entry is still returned without media-size.
    if (size != nullptr) {
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", width);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", height);
        ippAddCollection(collection, IPP_TAG_ZERO, "media-size", size);
        // The parent collection holds the size through its own reference, so the local one is
        // released here.
        ippDelete(size);
    }
    // All four margins take the same value: standard_margin for bordered entries and 0 for
    // borderless ones.
    for (const char* name :
         {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
        ippAddInteger(collection, IPP_TAG_ZERO, IPP_TAG_INTEGER, name, margin);
    ippAddString(collection, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, media_type);
    return collection;
}

void printer::refresh() {
    // Reads the row again, so the TXT record and the attributes follow any change stored since
    // construction.
    refresh(find_service());
}

// Both from one read of the row: with a thousand printers at start the reads were most of the work.
void printer::refresh(const rivlet::smart_ref<tavrel::printer>& row) {
    setup_txt_record(row.get());
    setup_attributes(row.get());
}

bool printer::setup_attributes() {
    return setup_attributes(find_service().get());
}

bool printer::setup_attributes(const tavrel::printer* row) {
    // The old set is dropped first, because build_static_set overwrites attributes without
    // deleting it.
    ippDelete(attributes);
    attributes = nullptr;
    // Without a row, the answer parts are reset to an empty, ready answer, and false reports that
    // nothing was built.
    if (row == nullptr) {
        setup_answer_parts(nullptr);
        return false;
    }
    // The state-change time moves only when state or reasons differ from the last row seen, or on
    // the first row. Other edits leave it alone.
    if (!seen_row_ || row->state != seen_state_ || row->reasons != seen_reasons_) {
        seen_row_ = true;
        seen_state_ = row->state;
        seen_reasons_ = row->reasons;
        state_change_time_ = static_cast<std::int64_t>(std::time(nullptr));
    }
    const bool built = build_static_set(*row);
    // setup_answer_parts serialises the set just built; if building failed, attributes is null and
    // no answer parts become ready.
    setup_answer_parts(row);
    // Kept only as the serialised parts (see static_attributes).
    ippDelete(attributes);
    attributes = nullptr;
    return built;
}

bool printer::build_static_set(const tavrel::printer& row) {
    // Callers call this only while attributes is null, since the previous set is replaced, not
    // deleted.
    ipp_t* set = new_static_set(row);
    if (set == nullptr)
        return false;
    attributes = set;
    return true;
}

ipp_t* printer::new_static_set(const tavrel::printer& row) const {
    ipp_t* set = ippNew();
    if (set == nullptr) {
        RV_LOG(rivlet::log::error, "ippNew() returned nullptr...out of memory?");
        return nullptr;
    }
    const build_context context{*this, row, media_of(row)};
    // One call per table row, in table order, so each set holds the attributes in that order.
    for (const static_attribute& entry : static_printer_attributes())
        add_static(context, set, entry);
    return set;
}

ipp_t* printer::static_attributes() {
    // The set is rebuilt on demand after setup_attributes has dropped it. The result is null when
    // the row is gone or ippNew fails, and the printer keeps ownership.
    if (attributes == nullptr) {
        const rivlet::smart_ref<tavrel::printer> row = find_service();
        if (row)
            build_static_set(*row);
    }
    return attributes;
}

namespace {

// What printer-state-message says of each printer-state.
struct state_message {
    std::int32_t state;
    const char* text;
};
constexpr state_message state_messages[] = {
    {tavrel::printer::state_idle, "Ready to print."},
    {tavrel::printer::state_processing, "Printing."},
    {tavrel::printer::state_stopped, "Stopped."},
};

// A state missing from the table gives empty text, not a missing attribute.
const char* state_message_of(std::int32_t state) {
    for (const state_message& entry : state_messages)
        if (entry.state == state)
            return entry.text;
    return "";
}

void add_date(ipp_t* destination, const char* name, std::int64_t seconds) {
    // Seconds since the epoch become IPP's 11-byte dateTime through ippTimeToDate.
    ippAddDate(destination, IPP_TAG_PRINTER, name, ippTimeToDate(static_cast<time_t>(seconds)));
}

// The dynamic attributes of row, requested ones only, after the static ones; printer-up-time and
// printer-current-time carry now.
void add_dynamic(const airprint::printer& self, const tavrel::printer& row, cups_array_t* requested,
                 ipp_t* destination, std::int64_t now) {
    // setup_answer_parts calls this with a null list, and add_attributes with the client's list.
    const auto wanted = [requested](const char* name) { return object::is_requested(requested, name); };
    if (wanted("printer-config-change-date-time"))
        add_date(destination, "printer-config-change-date-time", self.config_change_time());
    if (wanted("printer-config-change-time"))
        ippAddInteger(destination, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-config-change-time",
                      static_cast<int>(self.config_change_time()));
    if (wanted("printer-current-time"))
        add_date(destination, "printer-current-time", now);
    if (wanted("printer-is-accepting-jobs"))
        ippAddBoolean(destination, IPP_TAG_PRINTER, "printer-is-accepting-jobs",
                      (row.reasons & tavrel::printer::not_accepting_jobs) == 0);
    if (wanted("printer-state"))
        ippAddInteger(destination, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", row.state);
    if (wanted("printer-state-change-date-time"))
        add_date(destination, "printer-state-change-date-time", self.state_change_time());
    if (wanted("printer-state-change-time"))
        ippAddInteger(destination, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-state-change-time",
                      static_cast<int>(self.state_change_time()));
    if (wanted("printer-state-message"))
        ippAddString(destination, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state-message", nullptr,
                     state_message_of(row.state));
    if (wanted("printer-state-reasons"))
        add_string_list(destination, IPP_TAG_KEYWORD, "printer-state-reasons",
                        tavrel::printer::state_reason_keywords(row.reasons));
    if (wanted("printer-up-time"))
        ippAddInteger(destination, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-up-time",
                      static_cast<int>(now));
    if (wanted("printer-uuid"))
        ippAddString(destination, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uuid", nullptr,
                     ("urn:uuid:" + airprint::printer::uuid_text(row)).c_str());
    if (wanted("queued-job-count"))
        ippAddInteger(destination, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "queued-job-count", 0);
    if (wanted("urf-supported")) {
        static const char* const with_duplex[] = {"W8", "DM3", "SRGB24", "CP255", "RS300-600"};
        static const char* const without_duplex[] = {"W8", "SRGB24", "CP255", "RS300-600"};
        // The duplex array holds one more token than the other, which is why the counts passed are
        // 5 and 4.
        if (row.duplex)
            ippAddStrings(destination, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "urf-supported", 5, nullptr,
                          with_duplex);
        else
            ippAddStrings(destination, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "urf-supported", 4, nullptr,
                          without_duplex);
    }
}

ssize_t append_bytes(void* context, ipp_uchar_t* data, size_t length) {
    // ippWriteIO's output callback appends to the string passed as context and reports every byte
    // as written.
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
}

// The bytes libcups writes for attribute alone in a message, without the message header, the group
// tag and the end tag; false when it cannot be written. scratch is an empty message, lent for the
// write and left empty: one per printer instead of one per attribute.
bool serialise_attribute(ipp_t* scratch, ipp_attribute_t* attribute, std::string& out) {
    std::string bytes;
    ipp_state_t state = IPP_STATE_ERROR;
    // A referenced copy: the values stay the set's, none is duplicated only to be written once.
    ipp_attribute_t* copy = ippCopyAttribute(scratch, attribute, 1);
    if (copy != nullptr) {
        // Resetting to idle makes ippWriteIO begin with the header again on every call that reuses
        // scratch.
        ippSetState(scratch, IPP_STATE_IDLE);
        do {
            state = ippWriteIO(&bytes, append_bytes, 1, nullptr, scratch);
        } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
        // Removing the copy leaves scratch empty again for the next attribute.
        ippDeleteAttribute(scratch, copy);
    }
    // The header's 8 bytes, the printer group tag, the attribute, the end tag.
    if (state != IPP_STATE_DATA || bytes.size() < 11 || bytes[8] != static_cast<char>(IPP_TAG_PRINTER) ||
        bytes.back() != static_cast<char>(IPP_TAG_END))
        return false;
    // Skips the 8 header bytes and the group tag, and drops the end tag. A 30-byte message gives
    // the 20 bytes at indexes 9 to 28.
    out.append(bytes, 9, bytes.size() - 10);
    return true;
}

// Serialised attributes and attribute names, each kept once however many printers hold it. An entry
// lives while a printer holds it.
class shared_parts {
public:
    std::shared_ptr<const std::string> bytes(std::string&& made) {
        const std::lock_guard<std::mutex> hold(mutex_);
        // The lookup is by content, so two printers producing identical bytes end up holding one
        // string.
        const auto found = bytes_.find(std::string_view(made));
        if (found != bytes_.end()) {
            // The weak entry is locked under the mutex, so a holder found alive here stays alive
            // through the returned pointer.
            if (std::shared_ptr<const std::string> alive = found->second.lock())
                return alive;
            // Its last holder is letting it go; the new one takes the entry.
            bytes_.erase(found);
        }
        // The map key is a view into this string, valid until forget removes the entry and only
        // then deletes the string.
        auto* kept = new std::string(std::move(made));
        // The deleter runs when the last printer lets the bytes go, taking the entry out of bytes_
        // before freeing the string.
        std::shared_ptr<const std::string> shared(kept, [this](const std::string* gone) { forget(gone); });
        bytes_.emplace(std::string_view(*kept), shared);
        return shared;
    }

    // The bytes last made for key while a printer still holds them; null otherwise.
    std::shared_ptr<const std::string> known(const std::string& key) {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Keys come from setup_answer_parts: a media attribute's name plus the media signature, or
        // a constant attribute's name.
        const auto found = keyed_.find(key);
        return found == keyed_.end() ? nullptr : found->second.lock();
    }
    void remember(const std::string& key, const std::shared_ptr<const std::string>& bytes) {
        const std::lock_guard<std::mutex> hold(mutex_);
        // At the bound, only entries whose bytes no printer holds are swept; live ones stay, so
        // the map can still pass max_keyed.
        if (keyed_.size() >= max_keyed) {
            for (auto entry = keyed_.begin(); entry != keyed_.end();)
                entry = entry->second.expired() ? keyed_.erase(entry) : std::next(entry);
        }
        keyed_[key] = bytes;
    }

    // Names come from the attribute table: a bounded set, kept for the life of the process.
    const std::string* name(const char* text) {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Elements of an unordered_set keep their address through rehashing, so the returned
        // pointer stays valid for the life of the process.
        return &*names_.emplace(text).first;
    }

    // The process's parts; never destroyed, as printers torn down at exit still release theirs.
    static shared_parts& instance() {
        static shared_parts* const process_parts = new shared_parts();
        return *process_parts;
    }

private:
    void forget(const std::string* gone) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            const auto found = bytes_.find(std::string_view(*gone));
            // Only its own entry: a newer one with the same bytes may have taken its place.
            if (found != bytes_.end() && found->first.data() == gone->data())
                bytes_.erase(found);
        }
        // Deleting happens outside the lock, after the entry that viewed the string is gone.
        delete gone;
    }

    std::mutex mutex_;
    static constexpr std::size_t max_keyed = 4096;

    // Each key views the very string its value points at, so a key can never outlive its bytes.
    std::unordered_map<std::string_view, std::weak_ptr<const std::string>> bytes_;
    std::unordered_map<std::string, std::weak_ptr<const std::string>> keyed_;
    std::unordered_set<std::string> names_;
};

// The attributes whose bytes follow from the media list alone, serialised once per list.
constexpr const char* media_attributes[] = {"media-col-database", "media-col-default", "media-col-ready",
                                            "media-size-supported"};

// Tested by name; only static parts use this, through the is_static check in setup_answer_parts.
bool is_media_attribute(const char* name) {
    for (const char* each : media_attributes)
        if (std::strcmp(each, name) == 0)
            return true;
    return false;
}

// Whether the table gives the attribute the same values on every printer.
bool is_constant_attribute(const char* name) {
    // Built once from the table: every row not of kind computed. The names are views of the
    // table's static literals.
    static const std::unordered_set<std::string_view> constant = [] {
        std::unordered_set<std::string_view> names;
        for (const static_attribute& entry : static_printer_attributes())
            if (entry.kind != value_kind::computed)
                names.insert(entry.name);
        return names;
    }();
    // For example, "copies-default" is constant, while "media-default" is computed and so is not.
    return constant.count(name) != 0;
}

// What the media attributes are made of: each medium's name, class, size and readiness, in order.
std::string media_signature(const tavrel::printer::media_list& media) {
    std::string signature;
    // For example, a ready "a4" of class 1 sized 21000 by 29700 adds "a4 1 21000 29700 r\n". Any
    // change in order, size, class or readiness gives a different key.
    for (const auto& medium : media)
        signature += medium->name + " " + std::to_string(medium->klass) + " " +
                     std::to_string(medium->width) + " " + std::to_string(medium->height) +
                     (medium->ready ? " r\n" : " -\n");
    return signature;
}

} // namespace

void printer::add_attributes(cups_array_t* requested, ipp_t* destination, const std::string& client_host) {
    std::vector<attribute_override> overrides;
    // Overrides apply only when the client reached the printer by another host name; then the two
    // URI attributes are rebuilt with that name.
    if (!client_host.empty() && client_host != host_) {
        overrides.emplace_back("printer-more-info", more_info_uri(client_host));
        overrides.emplace_back("printer-uri-supported", printer_uri(client_host));
    }
    const rivlet::smart_ref<tavrel::printer> row = find_service();
    // copy_attributes reads the static set, which is built only when asked for (static_attributes).
    if (attributes == nullptr && row)
        build_static_set(*row);
    copy_attributes(destination, requested, IPP_TAG_COPY, overrides);
    if (!overrides.empty() && destination != nullptr) {
        ipp_attribute_t* uris = ippFindAttribute(destination, "printer-uri-supported", IPP_TAG_URI);
        // The override gives one URI; setting element 1 appends the "ipps" form, restoring the
        // plain-then-TLS pair the table had.
        if (uris != nullptr && ippGetCount(uris) == 1)
            ippSetString(destination, &uris, 1, secure_uri(printer_uri(client_host)).c_str());
    }
    // The static attributes are copied even without a row, as long as a set exists; the dynamic
    // ones need the row.
    if (!row || destination == nullptr)
        return;
    add_dynamic(*this, *row, requested, destination, static_cast<std::int64_t>(std::time(nullptr)));
}

void printer::setup_answer_parts(const tavrel::printer* row) {
    // The parts of the last refresh are held until the new ones are made: bytes that did not change
    // come back as the same shared parts, which tells whether the static set changed.
    std::vector<answer_part> previous;
    // The old parts are held in previous until the end, so unchanged bytes come back from
    // parts.bytes as the very same shared strings.
    previous.swap(answer_parts_);
    // On the first call both counts are zero, so previous_static is 0.
    const std::size_t previous_static = previous.size() - dynamic_parts_;
    dynamic_parts_ = 0;
    answer_ready_ = false;
    // Without a row nothing is answered, as add_attributes answers.
    if (row == nullptr) {
        // A ready answer with no parts makes write_attributes emit nothing, just as add_attributes
        // adds nothing without a row.
        answer_ready_ = true;
        return;
    }
    if (attributes == nullptr)
        return;
    shared_parts& parts = shared_parts::instance();
    const std::string media = media_signature(media_of(*row));
    ipp_t* const scratch = ippNew();
    // Every later step is skipped once made turns false; scratch is still released below.
    bool made = scratch != nullptr;
    // Appends the parts of set; false when one cannot be made.
    const auto append = [&](ipp_t* set, bool is_static) {
        for (ipp_attribute_t* attribute = ippFirstAttribute(set); attribute != nullptr;
             attribute = ippNextAttribute(set)) {
            const char* name = ippGetName(attribute);
            // An attribute without a name or outside the printer group cannot be written as a
            // part, so the whole answer fails.
            if (name == nullptr || ippGetGroupTag(attribute) != IPP_TAG_PRINTER)
                return false;
            // Bytes that follow from the media list, or from nothing at all, are serialised once.
            std::string key;
            if (is_static && is_media_attribute(name))
                key = name + ("\n" + media);
            else if (is_static && is_constant_attribute(name))
                key = "\n" + std::string(name);
            if (!key.empty()) {
                if (std::shared_ptr<const std::string> known = parts.known(key)) {
                    // Reused bytes skip serialisation entirely; for constant attributes every
                    // printer shares one string.
                    answer_parts_.push_back(answer_part{parts.name(name), std::move(known)});
                    continue;
                }
            }
            std::string bytes;
            if (!serialise_attribute(scratch, attribute, bytes))
                return false;
            answer_parts_.push_back(answer_part{parts.name(name), parts.bytes(std::move(bytes))});
            // Only keyed attributes are remembered, and known() finds them again only while a
            // printer still holds them.
            if (!key.empty())
                parts.remember(key, answer_parts_.back().bytes);
        }
        return true;
    };
    made = made && append(attributes, true);
    if (made) {
        // Comparing pointers is enough: equal bytes were handed back as the same string, because
        // previous still held it.
        const bool unchanged = previous_static == answer_parts_.size() &&
                               std::equal(answer_parts_.begin(), answer_parts_.end(), previous.begin(),
                                          [](const answer_part& now, const answer_part& before) {
                                              return now.bytes == before.bytes;
                                          });
        // The first successful build always sets the time, even when nothing compares as changed.
        if (!unchanged || config_change_time_ == 0)
            config_change_time_ = static_cast<std::int64_t>(std::time(nullptr));
        const std::size_t static_count = answer_parts_.size();
        ipp_t* dynamic = ippNew();
        made = dynamic != nullptr;
        if (made) {
            // The dynamic attributes are serialised with now at 0; write_attributes replaces the
            // two clock values on every answer.
            add_dynamic(*this, *row, nullptr, dynamic, 0);
            made = append(dynamic, false);
        }
        ippDelete(dynamic);
        // The dynamic parts sit after the static ones, and this count marks where they begin.
        dynamic_parts_ = answer_parts_.size() - static_count;
    }
    ippDelete(scratch);
    if (!made) {
        RV_LOG(rivlet::log::error, "unable to serialise the attributes of %s", resource_path_.c_str());
        // After a failure the printer holds no parts and is not ready, so write_attributes returns
        // false until a later refresh succeeds.
        answer_parts_.clear();
        dynamic_parts_ = 0;
        return;
    }
    answer_parts_.shrink_to_fit();
    answer_ready_ = true;
}

bool printer::write_attributes(cups_array_t* requested, const std::string& client_host, std::int32_t up_time,
                               std::string& out) const {
    // False lets the caller answer some other way, such as through add_attributes.
    if (!answer_ready_)
        return false;
    const bool overridden = !client_host.empty() && client_host != host_;
    std::string more_info;
    std::string uri_supported;
    if (overridden) {
        const std::string more = more_info_uri(client_host);
        const std::string uri = printer_uri(client_host);
        // An override too long for one IPP value makes the whole write fail rather than cut the
        // URI.
        if (more.size() > wire::max_value || uri.size() > wire::max_value)
            return false;
        wire::append_value(more_info, IPP_TAG_URI, "printer-more-info", more);
        wire::append_value(uri_supported, IPP_TAG_URI, "printer-uri-supported", uri);
        // A further value: no name.
        wire::append_value(uri_supported, IPP_TAG_URI, "", secure_uri(uri));
    }
    // out may already hold other groups; start lets an empty group be removed again at the end.
    const std::size_t start = out.size();
    out.push_back(static_cast<char>(IPP_TAG_PRINTER));
    const std::size_t static_end = answer_parts_.size() - dynamic_parts_;
    for (std::size_t i = 0; i < answer_parts_.size(); ++i) {
        const answer_part& part = answer_parts_[i];
        const std::string& name = *part.name;
        if (!is_requested(requested, name.c_str()))
            continue;
        const std::string& bytes = *part.bytes;
        // Overrides replace only the static parts; dynamic parts never carry these names.
        if (overridden && i < static_end) {
            if (name == "printer-more-info") {
                out += more_info;
                continue;
            }
            if (name == "printer-uri-supported") {
                out += uri_supported;
                continue;
            }
        }
        // The clock's two attributes end in their value; the rest of their bytes is kept.
        if (i >= static_end && name == "printer-up-time" && bytes.size() >= 4) {
            out.append(bytes, 0, bytes.size() - 4);
            const auto value = static_cast<std::uint32_t>(up_time);
            for (const int shift : {24, 16, 8, 0})
                out.push_back(static_cast<char>((value >> shift) & 0xff));
            continue;
        }
        // The trailing dateTime is replaced by ippTimeToDate of the same up_time that
        // printer-up-time carries.
        if (i >= static_end && name == "printer-current-time" && bytes.size() >= wire::date_size) {
            out.append(bytes, 0, bytes.size() - wire::date_size);
            out.append(reinterpret_cast<const char*>(ippTimeToDate(static_cast<time_t>(up_time))),
                       wire::date_size);
            continue;
        }
        out += bytes;
    }
    // No attribute: no group.
    if (out.size() == start + 1)
        out.resize(start);
    return true;
}

} // namespace airprint
