// The image print task's setup and render over the GDI+ bitmaps and the device context of the
// platform layer.
#include "print_file_image.h"

#include "app.h"

#include "Rivlet/RVLog.h"

#include <cerrno>

namespace tavrel {

namespace {

// Opaque white: what transparent pixels print as.
constexpr std::uint32_t transparent_background = 0xFFFFFFFF;

} // namespace

rivlet::smart_ref<task> print_file_image::create() {
    return rivlet::make_ref<print_file_image>();
}

print_file_image::~print_file_image() {
    winapi::dispose_bitmap(bitmap);
}

std::int32_t print_file_image::orientation_for(std::uint32_t width, std::uint32_t height) {
    return width < height ? 3 : 4;
}

// The fit scales by the smaller of the two ratios, so that the whole image is on the page, centred;
// the products are compared instead of the ratios to stay in whole numbers.
print_file_image::placement print_file_image::place(std::int64_t width, std::int64_t height, bool fit_to_page,
                                                    std::int64_t page_width, std::int64_t page_height) {
    placement where{0, 0, width, height};
    if (!fit_to_page || width <= 0 || height <= 0 || page_width <= 0 || page_height <= 0)
        return where;
    if (width * page_height <= height * page_width) {
        where.height = page_height;
        where.width = width * page_height / height;
    } else {
        where.width = page_width;
        where.height = height * page_width / width;
    }
    where.left = (page_width - where.width) / 2;
    where.top = (page_height - where.height) / 2;
    return where;
}

// A file that cannot be decoded still gives a bitmap here; it fails at render.
bool print_file_image::setup() {
    app::options& settings = app::instance()->settings;
    bitmap = winapi::bitmap_from_file(settings.file_name);
    if (bitmap == nullptr) {
        RV_LOG(rivlet::log::error, "Unable to create bitmap");
        return false;
    }
    // Before the print route builds the DEVMODE: the page follows the image, whatever was asked.
    settings.orientation = orientation_for(winapi::bitmap_width(bitmap), winapi::bitmap_height(bitmap));
    return true;
}

bool print_file_image::render() {
    winapi::HBITMAP object = nullptr;
    const winapi::gdiplus_status status =
        winapi::create_hbitmap_from_bitmap(bitmap, object, transparent_background);
    if (status != winapi::Ok) {
        RV_LOG(rivlet::log::error, "GetHBITMAP() failed: %d", status);
        return false;
    }
    winapi::dib_section section;
    if (winapi::get_object(object, sizeof section, &section) == 0) {
        RV_LOG(rivlet::log::error, "GetObject() failed");
        winapi::delete_object(object);
        return false;
    }
    const std::int64_t width = winapi::bitmap_width(bitmap), height = winapi::bitmap_height(bitmap);
    const placement where = place(width, height, app::instance()->settings.fit_to_page,
                                  winapi::get_device_caps(device_context, winapi::HORZRES),
                                  winapi::get_device_caps(device_context, winapi::VERTRES));
    bool drawn = true;
    for (int page = 0; drawn && page < repeat_count; ++page) {
        if (winapi::start_page(device_context) <= 0) {
            RV_LOG(rivlet::log::error, "StartPage(%d) failed: %d\n", page, errno);
            drawn = false;
            break;
        }
        winapi::stretch_dibits(device_context, static_cast<int>(where.left), static_cast<int>(where.top),
                               static_cast<int>(where.width), static_cast<int>(where.height), 0, 0,
                               static_cast<int>(width), static_cast<int>(height), section.dsBm.bmBits,
                               section.dsBmih, winapi::DIB_RGB_COLORS, winapi::SRCCOPY);
        if (winapi::end_page(device_context) <= 0) {
            RV_LOG(rivlet::log::error, "EndPage() failed\n");
            drawn = false;
        }
    }
    winapi::delete_object(object);
    return drawn;
}

} // namespace tavrel
