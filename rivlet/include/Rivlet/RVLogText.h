// Text that came from outside, made safe to show in a log line or to tell back in a message, and the
// UTF-8 reading that rests on: whatever a client named a job or itself, a terminal or the event log
// shows it as written, and never as a colour, a cursor move or a line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rivlet {

// One character of UTF-8 text: its code point and how many bytes it takes; length 0 where the bytes
// are no well-formed sequence (a stray continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short).
struct utf8_character {
    char32_t code = 0;
    std::size_t length = 0;
};
utf8_character utf8_at(std::string_view text, std::size_t at);

// Whether code is a control character: C0, DEL or C1.
bool is_control_character(char32_t code);

// text as a log line shows it: the backslash as "\\", a byte that is no UTF-8 and the C0 controls and
// DEL as "\xNN", the C1 controls, the line and paragraph separators and the characters that reorder
// text around them as "\u{NNNN}"; every other character stays as it is.
std::string log_text(std::string_view text);

} // namespace rivlet
