// Paper sizes: their JSON form, and the table of twelve well-known sizes for code that has no
// printer-specific ones.
#include "RUDaziziz.h"
#include "rows.h"

namespace tavrel {

using rivlet::smart_ref;
using rivlet::json::value;

namespace {

// Reads the key through rows::integer and narrows the result with a cast to the 32-bit type that
// every size, class and type field of a medium uses.
std::int32_t integer(value& source, const char* key) {
    return static_cast<std::int32_t>(rows::integer(source, key));
}

} // namespace

// Used by the defaults table; the two names are taken by value and moved in, so a caller passing
// temporaries copies no string.
printer::media::media(std::string pwg_name, std::string shown_name, std::int32_t media_klass, std::int32_t id,
                      std::int32_t size_width, std::int32_t size_height, std::int32_t points_width,
                      std::int32_t points_height)
    : name(std::move(pwg_name)), display_name(std::move(shown_name)), klass(media_klass), type(id),
      width(size_width), height(size_height), width_points(points_width), height_points(points_height) {}

// Reads the same keys that to_json writes, so a medium written out and read back keeps its names,
// class, type, both sizes and its ready flag.
printer::media::media(value& source)
    : name(rows::text(source, "name")), display_name(rows::text(source, "display-name")),
      klass(integer(source, "klass")), type(integer(source, "type")), width(integer(source, "width")),
      height(integer(source, "height")), width_points(integer(source, "width-points")),
      height_points(integer(source, "height-points")), ready(rows::boolean(source, "ready")) {
    // Runs only after every member initialiser above, so it sees the fields already read from the
    // same source.
    from_json(source);
    const smart_ref<value> list = source["margins"];
    // A missing or non-array "margins" leaves the list empty, which is also what to_json produces
    // by writing no key at all.
    if (list->type() != rivlet::json::array_type)
        return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        value& set = *list->element(i);
        margins.push_back(
            {integer(set, "left"), integer(set, "top"), integer(set, "right"), integer(set, "bottom")});
    }
}

printer::media::~media() = default;

// The base part goes in first and the medium's own keys after it, under the names the JSON
// constructor looks for.
void printer::media::to_json(value& target) const {
    rivlet::object::to_json(target);
    rows::put(target, "name", name);
    rows::put(target, "display-name", display_name);
    rows::put(target, "klass", std::int64_t{klass});
    rows::put(target, "type", std::int64_t{type});
    rows::put(target, "width", std::int64_t{width});
    rows::put(target, "height", std::int64_t{height});
    rows::put(target, "width-points", std::int64_t{width_points});
    rows::put(target, "height-points", std::int64_t{height_points});
    if (!margins.empty()) {
        const smart_ref<value> list = rivlet::json::make_array();
        for (const margin_set& set : margins) {
            const smart_ref<value> entry = rivlet::json::make_object();
            rows::put(*entry, "left", std::int64_t{set.left});
            rows::put(*entry, "top", std::int64_t{set.top});
            rows::put(*entry, "right", std::int64_t{set.right});
            rows::put(*entry, "bottom", std::int64_t{set.bottom});
            list->push_back(entry);
        }
        rows::put(target, "margins", list);
    }
    rows::put(target, "ready", ready);
}

// The figures are the ones clients and drivers expect, not computed conversions: 3x5 is 7630 wide,
// 4x6 is 289 x 431 points, A3 is 1190 points high, A6 297 points wide, #10 10477 wide.
const std::vector<smart_ref<printer::media>>& printer::media::defaults() {
    // Built once, on the first call, as a function-local static; every later call returns the same
    // vector, so callers share these twelve objects rather than getting copies of them.
    static const std::vector<smart_ref<media>> list = {
        rivlet::make_ref<media>("na_letter_8.5x11in", "Letter", plain, letter, 21590, 27940, 612, 792),
        rivlet::make_ref<media>("na_legal_8.5x14in", "Legal", plain, legal, 21590, 35560, 612, 1008),
        rivlet::make_ref<media>("iso_a3_297x420mm", "A3", plain, a3, 29700, 42000, 842, 1190),
        rivlet::make_ref<media>("iso_a4_210x297mm", "A4", plain, a4, 21000, 29700, 595, 842),
        rivlet::make_ref<media>("iso_a5_148x210mm", "A5", photo, a5, 14800, 21000, 420, 595),
        rivlet::make_ref<media>("iso_a6_105x148mm", "A6", photo, a6, 10500, 14800, 297, 420),
        rivlet::make_ref<media>("na_index-3x5_3x5in", "3x5 (Photo)", photo, index_3x5, 7630, 12700, 216, 360),
        rivlet::make_ref<media>("na_index-4x6_4x6in", "4x6 (Photo)", photo, index_4x6, 10160, 15240, 289,
                                431),
        rivlet::make_ref<media>("na_5x7_5x7in", "5x7 (Photo)", photo, photo_5x7, 12700, 17780, 360, 504),
        rivlet::make_ref<media>("oe_photo-l_3.5x5in", "L (Photo)", photo, photo_l, 8890, 12700, 252, 360),
        rivlet::make_ref<media>("na_number-10_4.125x9.5in", "#10 (Envelope)", envelope, number_10_envelope,
                                10477, 24130, 297, 684),
        rivlet::make_ref<media>("iso_dl_110x220mm", "DL", envelope, dl, 11000, 22000, 312, 624),
    };
    return list;
}

// A linear scan for an exact match on both width and height, in that order: find_default(21000,
// 29700) gives A4, while the swapped pair (29700, 21000) or a size one unit off gives null.
smart_ref<printer::media> printer::media::find_default(std::int32_t width, std::int32_t height) {
    for (const smart_ref<media>& medium : defaults())
        if (medium->width == width && medium->height == height)
            return medium;
    return nullptr;
}

} // namespace tavrel
