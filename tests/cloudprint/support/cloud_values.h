// What several cloud print tests share.
#pragma once

#include "Rivlet/RVURI.h"

#include <cstdint>
#include <string>

namespace tavrel_test {

// The OAuth clock's ticks (100 ns) in a second.
inline constexpr std::int64_t ticks_per_second = 10000000;

// A field of an urlencoded form.
inline std::string form_field(const std::string& body, const std::string& name) {
    for (const std::string& pair : rivlet::split(body, '&')) {
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name)
            return rivlet::uri::unescape(pair.substr(equals + 1));
    }
    return std::string();
}

} // namespace tavrel_test
