// The settings window's pictures, compiled into the program and found by id and type, the way the
// dialogs name them ("PNG" 173, "GIF" 197).
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel::ui {

struct resource_bytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    explicit operator bool() const { return data != nullptr && size > 0; }
};

// The bytes of resource id of type; empty when there is no such resource.
resource_bytes find_resource(int id, std::string_view type);

namespace detail {
struct resource_entry {
    int id;
    const char* type;
    const unsigned char* data;
    std::size_t size;
};
extern const resource_entry resource_table[];
extern const std::size_t resource_count;
} // namespace detail

} // namespace tavrel::ui
