// The print task for JPEG and PNG images: the bitmap read at setup (whose shape sets the page
// orientation) and drawn at render as one page per repeat, pixel for pixel or fitted whole on the page.
#pragma once

#include "print_file_win32.h"

#include "winapi/gdiplus.h"

#include <cstdint>

namespace tavrel {

class print_file_image : public print_file_win32 {
public:
    static rivlet::smart_ref<task> create();
    ~print_file_image() override;

    // The orientation option an image of this size prints with: 3 portrait when it is taller than
    // wide, else 4 landscape.
    static std::int32_t orientation_for(std::uint32_t width, std::uint32_t height);

    // Where a width x height image lands on a page of page_width x page_height device units: pixel for
    // pixel from the top left corner, or fitted whole and centred.
    struct placement {
        std::int64_t left = 0;
        std::int64_t top = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
    };
    static placement place(std::int64_t width, std::int64_t height, bool fit_to_page, std::int64_t page_width,
                           std::int64_t page_height);

protected:
    bool setup() override;
    bool render() override;

private:
    winapi::gdiplus_bitmap* bitmap = nullptr;
};

} // namespace tavrel
