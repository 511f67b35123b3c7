// Look-up in the table of compiled-in pictures that the build writes from desktop/ui/resources.
#include "ui/resources.h"

namespace tavrel::ui {

resource_bytes find_resource(int id, std::string_view type) {
    for (std::size_t i = 0; i < detail::resource_count; ++i) {
        const detail::resource_entry& entry = detail::resource_table[i];
        if (entry.id == id && type == entry.type)
            return {entry.data, entry.size};
    }
    return {};
}

} // namespace tavrel::ui
