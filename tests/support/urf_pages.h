// URF raster documents made byte by byte for tests: page headers, whole documents, and page bodies of
// white lines or of a black square on white, encoded with the format's runs and line repeats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavrel_test {

using urf_bytes = std::vector<unsigned char>;

inline void append_big_endian32(urf_bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// One page: its header fields and its encoded body.
struct urf_page {
    std::uint8_t bpp;
    std::uint32_t width;
    std::uint32_t height;
    urf_bytes body;
};

inline urf_bytes urf_page_header(std::uint8_t bpp, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t resolution = 300) {
    urf_bytes out = {bpp, 1, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    append_big_endian32(out, width);
    append_big_endian32(out, height);
    append_big_endian32(out, resolution);
    out.insert(out.end(), 8, 0);
    return out;
}

inline urf_bytes urf_document(const std::vector<urf_page>& pages) {
    urf_bytes out = {'U', 'N', 'I', 'R', 'A', 'S', 'T', 0};
    append_big_endian32(out, static_cast<std::uint32_t>(pages.size()));
    for (const urf_page& page : pages) {
        const urf_bytes header = urf_page_header(page.bpp, page.width, page.height);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), page.body.begin(), page.body.end());
    }
    return out;
}

// count copies of the line encoded in line, as line-repeat bytes of at most 256 copies each.
inline void append_repeated_line(urf_bytes& body, std::uint32_t count, const urf_bytes& line) {
    for (std::uint32_t done = 0; done < count; done += 256) {
        body.push_back(static_cast<unsigned char>(std::min<std::uint32_t>(count - done, 256) - 1));
        body.insert(body.end(), line.begin(), line.end());
    }
}

// A white page of 8-bit grey: every line 0x80.
inline urf_bytes urf_white_body(std::uint32_t height) {
    urf_bytes body;
    append_repeated_line(body, height, {0x80});
    return body;
}

// An 8-bit grey page of width x height pixels, white but for a black square of side pixels whose top
// left corner is left, top pixels from the page's.
inline urf_bytes urf_square_body(std::uint32_t width, std::uint32_t height, std::uint32_t left,
                                 std::uint32_t top, std::uint32_t side) {
    const auto runs = [](urf_bytes& line, std::uint32_t count, unsigned char grey) {
        for (; count > 0; count -= std::min<std::uint32_t>(count, 128))
            line.insert(line.end(),
                        {static_cast<unsigned char>(std::min<std::uint32_t>(count, 128) - 1), grey});
    };
    urf_bytes square_line;
    runs(square_line, left, 0xFF);
    runs(square_line, side, 0x00);
    if (left + side < width)
        square_line.push_back(0x80);
    urf_bytes body;
    append_repeated_line(body, top, {0x80});
    append_repeated_line(body, side, square_line);
    append_repeated_line(body, height - top - side, {0x80});
    return body;
}

} // namespace tavrel_test
