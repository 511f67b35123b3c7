// What every row class of the model shares: the dirty-marking setter and the row count of a table.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

namespace detail {
// Stores value in field when it differs and then marks the row dirty.
template <class T>
void change(bool& dirty, T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    dirty = true;
}

std::int32_t count_rows(const std::string& table);
} // namespace detail

// The number of rows of T's table; 0 when it cannot be counted.
template <class T>
std::int32_t count() {
    return detail::count_rows(T::table());
}

} // namespace tavrel
