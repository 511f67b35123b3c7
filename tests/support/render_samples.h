// Documents for the rendering tests, made with cairo and gdk-pixbuf (PDFs with marks at known places,
// PNG and JPEG images), and what poppler-utils say of a printed PDF: pdfinfo fields and pdftoppm pages
// read back as grey pixels.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrel_test {

constexpr double a4_width_points = 595.2756;
constexpr double a4_height_points = 841.8898;

// A page of a sample PDF: its size, and a black square of mark_size points whose top left corner is
// mark_x, mark_y from the page's top left; the page's number is drawn as that many bars below it.
struct sample_page {
    double width = a4_width_points;
    double height = a4_height_points;
    double mark_x = 72;
    double mark_y = 72;
};
constexpr double mark_size = 72;

inline bool write_pdf(const std::string& path, const std::vector<sample_page>& pages) {
    if (pages.empty())
        return false;
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), pages[0].width, pages[0].height);
    cairo_t* cairo = cairo_create(surface);
    for (std::size_t n = 0; n < pages.size(); ++n) {
        const sample_page& page = pages[n];
        cairo_pdf_surface_set_size(surface, page.width, page.height);
        cairo_set_source_rgb(cairo, 0, 0, 0);
        cairo_rectangle(cairo, page.mark_x, page.mark_y, mark_size, mark_size);
        cairo_fill(cairo);
        for (std::size_t bar = 0; bar <= n; ++bar)
            cairo_rectangle(cairo, page.mark_x + 20.0 * static_cast<double>(bar),
                            page.mark_y + mark_size + 20, 10, 60);
        cairo_fill(cairo);
        // A grey band across the middle: something for the comparison to see besides the marks.
        cairo_set_source_rgb(cairo, 0.5, 0.5, 0.5);
        cairo_rectangle(cairo, 0, page.height / 2 - 20, page.width, 40);
        cairo_fill(cairo);
        cairo_show_page(cairo);
    }
    cairo_destroy(cairo);
    cairo_surface_finish(surface);
    const bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

// An RGB image: the left half red, the right half blue; with alpha, the top half is fully transparent
// instead.
inline GdkPixbuf* sample_pixbuf(int width, int height, bool transparent_top) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, transparent_top, 8, width, height);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* p =
                pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
            const bool left = x < width / 2;
            p[0] = left ? 255 : 0;
            p[1] = 0;
            p[2] = left ? 0 : 255;
            if (transparent_top)
                p[3] = y < height / 2 ? 0 : 255;
        }
    return pixbuf;
}

inline bool write_image(const std::string& path, const char* type, int width, int height,
                        bool transparent_top = false) {
    GdkPixbuf* pixbuf = sample_pixbuf(width, height, transparent_top);
    const bool saved = std::string(type) == "jpeg"
                           ? gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, "quality", "95", nullptr)
                           : gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PNG header that claims width x height, with a few rows of data: enough for a reader of the header,
// far too little for the image.
inline void write_png_header(const std::string& path, std::uint32_t width, std::uint32_t height) {
    auto crc = [](const std::string& bytes) {
        std::uint32_t value = 0xFFFFFFFF;
        for (unsigned char byte : bytes) {
            value ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                value = (value >> 1) ^ (0xEDB88320 & (0 - (value & 1)));
        }
        return ~value;
    };
    auto big_endian = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return big_endian(static_cast<std::uint32_t>(data.size())) + type + data +
               big_endian(crc(type + data));
    };
    // 8-bit RGBA, and a stored (uncompressed) zlib block of a few zero bytes.
    const std::string header =
        big_endian(width) + big_endian(height) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string data = std::string("\x78\x01\x00\x10\x00\xef\xff", 7) + std::string(16, '\0');
    write_text(path, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) +
                         chunk("IEND", ""));
}

inline std::string read_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// The value of one "Name: value" line of pdfinfo for the file (all pages' sizes with -l).
inline std::string pdfinfo_field(const std::string& info, const std::string& name) {
    const std::size_t at = info.find(name + ":");
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = info.find_first_not_of(' ', at + name.size() + 1);
    const std::size_t end = info.find('\n', start);
    return info.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A page rendered by pdftoppm in grey at the given resolution; empty when it fails.
struct grey_image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;

    int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // The mean absolute difference from another image of the same size; a large number otherwise.
    double difference(const grey_image& other) const {
        if (width != other.width || height != other.height || pixels.empty())
            return 1e9;
        double sum = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            sum += std::abs(static_cast<int>(pixels[i]) - static_cast<int>(other.pixels[i]));
        return sum / static_cast<double>(pixels.size());
    }
    // The bounding box of the pixels darker than the threshold: left, top, right, bottom (exclusive).
    std::vector<int> dark_box(int threshold = 64) const {
        int left = width, top = height, right = 0, bottom = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) < threshold) {
                    left = std::min(left, x);
                    top = std::min(top, y);
                    right = std::max(right, x + 1);
                    bottom = std::max(bottom, y + 1);
                }
        return {left, top, right, bottom};
    }
};

inline grey_image render_page(const std::string& pdf, int page, int dpi, const std::string& scratch) {
    grey_image image;
    const std::string command = "pdftoppm -gray -singlefile -r " + std::to_string(dpi) + " -f " +
                                std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf + "' '" +
                                scratch + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return image;
    const std::string data = read_file_text(scratch + ".pgm");
    std::remove((scratch + ".pgm").c_str());
    int width = 0, height = 0, maximum = 0, consumed = 0;
    if (std::sscanf(data.c_str(), "P5 %d %d %d%n", &width, &height, &maximum, &consumed) != 3 ||
        maximum != 255)
        return image;
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (data.size() < static_cast<std::size_t>(consumed) + 1 + size)
        return image;
    image.width = width;
    image.height = height;
    image.pixels.assign(data.begin() + consumed + 1, data.begin() + consumed + 1 + static_cast<long>(size));
    return image;
}

} // namespace tavrel_test
