// GDI+ bitmaps over gdk-pixbuf: the file's header is read when the bitmap is made (format and size,
// checked against the pixel limit), and the pixels are decoded only into the DIB section of an HBITMAP,
// whose loader refuses again any size above the limit before it allocates.
#include "winapi/gdiplus.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace winapi {

struct gdiplus_bitmap {
    std::string path;
    std::string format; // gdk-pixbuf's loader name
    gdiplus_status status = Ok;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct gdi_bitmap {
    std::unique_ptr<unsigned char[]> bits;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

namespace {

// The bytes of one read of the image file into the decoder.
constexpr std::size_t read_chunk_size = 64 * 1024;
constexpr int dib_bytes_per_pixel = 4;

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

// Top-down BGRX rows of 32 bits, each pixel laid over the background by its alpha.
void copy_pixels(GdkPixbuf* pixbuf, std::uint32_t background, gdi_bitmap& target) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) && channels == 4;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const unsigned char* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const unsigned back[3] = {(background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF};
    for (std::int32_t row = 0; row < target.height; ++row) {
        const unsigned char* in = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
        unsigned char* out =
            target.bits.get() + static_cast<std::size_t>(row) * target.width * dib_bytes_per_pixel;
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
    object->bits.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(bitmap->width) *
                                                        bitmap->height * dib_bytes_per_pixel]);
    if (!object->bits)
        return OutOfMemory;
    GdkPixbufLoader* loader = nullptr;
    GdkPixbuf* pixbuf = decode(*bitmap, loader);
    if (pixbuf != nullptr)
        copy_pixels(pixbuf, background, *object);
    // The decoded pixels go with their loader; only the DIB stays.
    if (loader != nullptr)
        g_object_unref(loader);
    if (pixbuf == nullptr)
        return GenericError;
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
    section.dsBm.bmBits = object->bits.get();
    section.dsBmih.biWidth = object->width;
    section.dsBmih.biHeight = -object->height; // top-down
    section.dsBmih.biBitCount = 32;
    std::memcpy(buffer, &section, sizeof section);
    return static_cast<int>(sizeof section);
}

bool delete_object(HBITMAP object) {
    if (object == nullptr)
        return false;
    delete object;
    return true;
}

} // namespace winapi
