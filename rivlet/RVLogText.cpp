// UTF-8 reading and the escaping of outside text for log lines.
#include "Rivlet/RVLogText.h"

#include <cstdio>

namespace rivlet {

namespace {

// Characters shown escaped although they are no control characters: the line and paragraph
// separators, which some viewers break lines at, and the embeddings, overrides and isolates, which
// reorder what follows them on the line.
bool is_escaped_format(char32_t code) {
    return code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

} // namespace

// Decodes one UTF-8 character at byte index at. A zero length marks failure: the index is past the
// end, a stray continuation byte or a lead of F8 or above, a sequence cut short by the end of the
// text, a bad continuation byte, an overlong form, a value above U+10FFFF, or a surrogate.
utf8_character utf8_at(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return {};
    const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        smallest = 0x10000;
    } else {
        return {};
    }
    if (text.size() - at < length)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {};
        // Each continuation byte adds six bits. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, which passes
        // the 0x80 minimum. C0 80 decodes to 0 and is rejected as overlong.
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    return {code, length};
}

bool is_control_character(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

std::string log_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    char escape[16];
    for (std::size_t at = 0; at < text.size();) {
        const utf8_character next = utf8_at(text, at);
        // A byte that does not decode is shown as its hex value and skipped alone, so decoding
        // starts again at the next byte: a lone 0x85 becomes "\x85".
        if (next.length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[at]));
            shown += escape;
            ++at;
            continue;
        }
        if (next.code == '\\') {
            shown += "\\\\";
        } else if (next.code < 0x80 && is_control_character(next.code)) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(next.code));
            shown += escape;
        } else if (is_control_character(next.code) || is_escaped_format(next.code)) {
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(next.code));
            shown += escape;
        } else {
            shown.append(text.substr(at, next.length));
        }
        at += next.length;
    }
    return shown;
}

} // namespace rivlet
