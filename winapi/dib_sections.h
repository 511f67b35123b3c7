// The DIB sections that HBITMAPs hand out, as the device context finds them again: their pixels live
// in a cairo image surface (32-bit BGRX rows, top-down, the layout of both), so a page can draw them
// without a copy and keep them for as long as the page needs them, whatever the caller frees.
#pragma once

#include <cairo.h>

namespace winapi {

// The surface whose pixels begin at bits, with a reference the caller releases; null when bits is not
// the start of a live DIB section.
cairo_surface_t* dib_section_surface(const void* bits);

} // namespace winapi
