// GDI+ bitmaps over gdk-pixbuf: the file's header is read when the bitmap is made (format and size,
// checked against the pixel limit), and the pixels are decoded only into the DIB section of an HBITMAP,
// whose loader refuses again any size above the limit before it allocates. A DIB section's pixels are a
// cairo image surface that the device context draws from directly.
#include "winapi/gdiplus.h"

#include "dib_sections.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winapi {

struct gdiplus_bitmap {
    std::string path;
    std::string format; // gdk-pixbuf's loader name
    gdiplus_status status = Ok;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct gdi_bitmap {
    // Owns one reference; its data are the bits.
    cairo_surface_t* surface = nullptr;
    unsigned char* bits = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

namespace {

// The bytes of one read of the image file into the decoder.
constexpr std::size_t read_chunk_size = 64 * 1024;
constexpr int dib_bytes_per_pixel = 4;

// The live DIB sections by the address of their bits.
std::mutex sections_lock;
std::map<const void*, cairo_surface_t*>& sections() {
    static std::map<const void*, cairo_surface_t*> by_bits;
    return by_bits;
}

// Rows of decoded pixels handed back to the system at once while they are copied: the decoder's image
// and the DIB are never both whole in memory.
constexpr int release_row_batch = 64;

// Gives the pages of rows [0, rows) of the decoded image back; they are never read again.
void release_rows(const unsigned char* pixels, std::size_t stride, std::int32_t rows) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(pixels) + page - 1) & ~(page - 1);
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(pixels) + static_cast<std::size_t>(rows) * stride) & ~(page - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

bool within_limit(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width * height <= bitmap_pixel_limit;
}

struct decode_guard {
    std::uint32_t width;
    std::uint32_t height;
    bool refused = false;
    // The lowest row the decoder has filled: a file cut short leaves the rows below it as they were
    // allocated, which must never reach paper.
    int rows_done = 0;
};

// The decoder announces its size before it allocates: anything but the size the header gave (and
// the limit allowed) stops it there.
void check_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* guard = static_cast<decode_guard*>(data);
    if (width > 0 && height > 0 && static_cast<std::uint32_t>(width) == guard->width &&
        static_cast<std::uint32_t>(height) == guard->height)
        return;
    guard->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

void note_rows(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
    auto* guard = static_cast<decode_guard*>(data);
    guard->rows_done = std::max(guard->rows_done, y + height);
}

// The decoded image, or null; every row must have been decoded.
GdkPixbuf* decode(const gdiplus_bitmap& bitmap, GdkPixbufLoader*& loader) {
    loader = gdk_pixbuf_loader_new_with_type(bitmap.format.c_str(), nullptr);
    if (loader == nullptr)
        return nullptr;
    decode_guard guard{bitmap.width, bitmap.height};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(check_size), &guard);
    g_signal_connect(loader, "area-updated", G_CALLBACK(note_rows), &guard);
    std::FILE* file = std::fopen(bitmap.path.c_str(), "rbe");
    bool fed = file != nullptr;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[read_chunk_size]);
    std::size_t count = 0;
    while (fed && !guard.refused && (count = std::fread(chunk.get(), 1, read_chunk_size, file)) > 0)
        fed = gdk_pixbuf_loader_write(loader, chunk.get(), count, nullptr) != FALSE;
    fed = fed && !guard.refused && std::ferror(file) == 0;
    if (file != nullptr)
        std::fclose(file);
    // Closed in every case, so the loader never complains of an unfinished image when it goes.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    g_signal_handlers_disconnect_by_data(loader, &guard);
    if (!fed || !closed || guard.refused || guard.rows_done < static_cast<int>(bitmap.height))
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf == nullptr || gdk_pixbuf_get_width(pixbuf) != static_cast<int>(bitmap.width) ||
        gdk_pixbuf_get_height(pixbuf) != static_cast<int>(bitmap.height) ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return nullptr;
    return pixbuf;
}

// Top-down BGRX rows of 32 bits, each pixel laid over the background by its alpha. The decoded image is
// used up: its rows are given back as they are copied.
void copy_pixels(GdkPixbuf* pixbuf, std::uint32_t background, gdi_bitmap& target) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) && channels == 4;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const unsigned char* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int target_stride = cairo_image_surface_get_stride(target.surface);
    const unsigned back[3] = {(background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF};
    for (std::int32_t row = 0; row < target.height; ++row) {
        const unsigned char* in = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
        if (row > 0 && row % release_row_batch == 0)
            release_rows(pixels, static_cast<std::size_t>(stride), row);
        unsigned char* out =
            target.bits + static_cast<std::size_t>(row) * static_cast<std::size_t>(target_stride);
        for (std::int32_t column = 0; column < target.width; ++column, in += channels, out += 4) {
            unsigned rgb[3] = {in[0], in[1], in[2]};
            if (alpha && in[3] != 0xFF) {
                const unsigned a = in[3];
                for (int c = 0; c < 3; ++c)
                    rgb[c] = (rgb[c] * a + back[c] * (255 - a) + 127) / 255;
            }
            out[0] = static_cast<unsigned char>(rgb[2]);
            out[1] = static_cast<unsigned char>(rgb[1]);
            out[2] = static_cast<unsigned char>(rgb[0]);
            out[3] = 0xFF;
        }
    }
}

} // namespace

gdiplus_bitmap* bitmap_from_file(const std::string& path) {
    auto* bitmap = new (std::nothrow) gdiplus_bitmap;
    if (bitmap == nullptr)
        return nullptr;
    bitmap->path = path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        bitmap->status = FileNotFound;
        return bitmap;
    }
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    gchar* name = format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr;
    bitmap->format = name != nullptr ? name : "";
    g_free(name);
    if ((bitmap->format != "png" && bitmap->format != "jpeg") || width <= 0 || height <= 0) {
        bitmap->status = UnknownImageFormat;
        return bitmap;
    }
    bitmap->width = static_cast<std::uint32_t>(width);
    bitmap->height = static_cast<std::uint32_t>(height);
    if (!within_limit(bitmap->width, bitmap->height))
        bitmap->status = ValueOverflow;
    return bitmap;
}

gdiplus_status bitmap_status(const gdiplus_bitmap* bitmap) {
    return bitmap != nullptr ? bitmap->status : InvalidParameter;
}

std::uint32_t bitmap_width(const gdiplus_bitmap* bitmap) {
    return bitmap != nullptr ? bitmap->width : 0;
}

std::uint32_t bitmap_height(const gdiplus_bitmap* bitmap) {
    return bitmap != nullptr ? bitmap->height : 0;
}

gdiplus_status create_hbitmap_from_bitmap(gdiplus_bitmap* bitmap, HBITMAP& result, std::uint32_t background) {
    result = nullptr;
    if (bitmap == nullptr)
        return InvalidParameter;
    if (bitmap->status != Ok)
        return bitmap->status;
    auto object = std::make_unique<gdi_bitmap>();
    object->width = static_cast<std::int32_t>(bitmap->width);
    object->height = static_cast<std::int32_t>(bitmap->height);
    // Only the pages the copy writes become memory.
    object->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, object->width, object->height);
    if (cairo_surface_status(object->surface) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_stride(object->surface) != object->width * dib_bytes_per_pixel) {
        cairo_surface_destroy(object->surface);
        return OutOfMemory;
    }
    cairo_surface_flush(object->surface);
    object->bits = cairo_image_surface_get_data(object->surface);
    GdkPixbufLoader* loader = nullptr;
    GdkPixbuf* pixbuf = decode(*bitmap, loader);
    if (pixbuf != nullptr)
        copy_pixels(pixbuf, background, *object);
    // The decoded pixels go with their loader; only the DIB stays.
    if (loader != nullptr)
        g_object_unref(loader);
    if (pixbuf == nullptr) {
        cairo_surface_destroy(object->surface);
        return GenericError;
    }
    cairo_surface_mark_dirty(object->surface);
    {
        const std::lock_guard<std::mutex> hold(sections_lock);
        sections()[object->bits] = object->surface;
    }
    result = object.release();
    return Ok;
}

void dispose_bitmap(gdiplus_bitmap* bitmap) {
    delete bitmap;
}

int get_object(HBITMAP object, int size, void* buffer) {
    if (object == nullptr || buffer == nullptr || size < static_cast<int>(sizeof(dib_section)))
        return 0;
    dib_section section;
    section.dsBm.bmWidth = object->width;
    section.dsBm.bmHeight = object->height;
    section.dsBm.bmWidthBytes = object->width * dib_bytes_per_pixel;
    section.dsBm.bmBits = object->bits;
    section.dsBmih.biWidth = object->width;
    section.dsBmih.biHeight = -object->height; // top-down
    section.dsBmih.biBitCount = 32;
    std::memcpy(buffer, &section, sizeof section);
    return static_cast<int>(sizeof section);
}

bool delete_object(HBITMAP object) {
    if (object == nullptr)
        return false;
    {
        const std::lock_guard<std::mutex> hold(sections_lock);
        sections().erase(object->bits);
    }
    // A page that draws the pixels keeps its own reference until it has ended.
    cairo_surface_destroy(object->surface);
    delete object;
    return true;
}

cairo_surface_t* dib_section_surface(const void* bits) {
    const std::lock_guard<std::mutex> hold(sections_lock);
    const auto found = sections().find(bits);
    return found != sections().end() ? cairo_surface_reference(found->second) : nullptr;
}

} // namespace winapi
