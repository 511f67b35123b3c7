// One paper size of a printer or a job.
#pragma once

#include "RUPrinter.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// One paper size. Shared by reference between printers and jobs and never changed once built.
class printer::media : public rivlet::object {
public:
    // klass
    enum media_class : std::int32_t { plain = 0, photo = 1, envelope = 2 };
    // type: the media id
    enum media_id : std::int32_t {
        a4 = 0,
        a5 = 1,
        a6 = 2,
        dl = 3,
        legal = 4,
        letter = 5,
        number_10_envelope = 6,
        index_3x5 = 7,
        photo_l = 8,
        index_4x6 = 9,
        photo_5x7 = 10,
        a3 = 11,
    };

    // Printable margins in hundredths of a millimetre.
    struct margin_set {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
        bool operator==(const margin_set& other) const {
            return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
        }
    };

    media() = default;
    media(const media& other) = default;
    media(std::string pwg_name, std::string shown_name, std::int32_t media_klass, std::int32_t id,
          std::int32_t size_width, std::int32_t size_height, std::int32_t points_width,
          std::int32_t points_height);
    explicit media(rivlet::json::value& source);
    ~media() override;

    void to_json(rivlet::json::value& target) const override;

    // The twelve well-known sizes, "Letter" first; the same objects on every call.
    static const std::vector<rivlet::smart_ref<media>>& defaults();
    // The first default medium of exactly width and height; null when none.
    static rivlet::smart_ref<media> find_default(std::int32_t width, std::int32_t height);

    std::string name; // PWG self-describing name
    std::string display_name;
    std::int32_t klass = plain;
    std::int32_t type = a4;
    std::int32_t width = 0; // hundredths of a millimetre
    std::int32_t height = 0;
    std::int32_t width_points = 0; // 1/72 inch
    std::int32_t height_points = 0;
    std::vector<margin_set> margins;
    bool ready = false;
};

} // namespace tavrel
