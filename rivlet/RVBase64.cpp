// Base64 with the RFC 4648 alphabet.
#include "Rivlet/RVBase64.h"

namespace rivlet {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t line_length = 64;
constexpr std::uint8_t not_in_alphabet = 0xFF;

std::string encode_groups(const std::string& bytes, bool line_breaks) {
    std::string out;
    // Rounds up to whole 3-byte groups, each giving 4 characters, so 4 bytes give 2 groups and 8
    // characters.
    const std::size_t groups = (bytes.size() + 2) / 3;
    // Adds room for a 2-character CRLF per 64 characters of output, which is at least as many
    // breaks as the loop inserts.
    out.reserve(groups * 4 + (groups * 4 / line_length) * 2);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // A break goes in only before a further group, so the output never ends with CRLF. Since
        // 64 is a multiple of 4, no group is split across lines.
        if (line_breaks && column == line_length) {
            out += "\r\n";
            column = 0;
        }
        const std::size_t left = bytes.size() - i;
        const std::uint32_t b0 = static_cast<std::uint8_t>(bytes[i]);
        // Bytes past the end count as zero so the shifts below stay uniform; the '=' choices then
        // hide the characters made only from them.
        const std::uint32_t b1 = left > 1 ? static_cast<std::uint8_t>(bytes[i + 1]) : 0;
        const std::uint32_t b2 = left > 2 ? static_cast<std::uint8_t>(bytes[i + 2]) : 0;
        const std::uint32_t triple = b0 << 16 | b1 << 8 | b2;
        out += alphabet[(triple >> 18) & 0x3F];
        out += alphabet[(triple >> 12) & 0x3F];
        // One input byte 0x4D gives triple 0x4D0000, then indexes 19 and 16, that is "TQ", then
        // "==".
        out += left > 1 ? alphabet[(triple >> 6) & 0x3F] : '=';
        out += left > 2 ? alphabet[triple & 0x3F] : '=';
        column += 4;
    }
    return out;
}

struct decode_table {
    std::uint8_t values[256];
    // The zero-initialisation of values is needed for the constructor to be constexpr; the whole
    // table is then filled with not_in_alphabet.
    constexpr decode_table() : values() {
        for (std::uint8_t& v : values)
            v = not_in_alphabet;
        for (std::uint8_t i = 0; i < 64; ++i)
            values[static_cast<std::uint8_t>(alphabet[i])] = i;
    }
};
constexpr decode_table decoder;

} // namespace

std::string base64::encode(const std::string& bytes) {
    return encode_groups(bytes, true);
}

std::string base64::encode_unbroken(const std::string& bytes) {
    return encode_groups(bytes, false);
}

// Every character outside the alphabet is skipped, '=' and line breaks included, so decode never
// reports malformed input.
std::string base64::decode(const std::string& text) {
    std::string out;
    out.reserve((text.size() + 3) / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        const std::uint8_t value = decoder.values[static_cast<std::uint8_t>(c)];
        if (value == not_in_alphabet)
            continue;
        group = group << 6 | value;
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // Three leftover characters hold 18 bits: shifting by 6 aligns them to 24 and yields 2 bytes.
    // Two hold 12 bits and yield 1 byte. A single one is dropped.
    if (count == 3) {
        group <<= 6;
        out += static_cast<char>(group >> 16);
        out += static_cast<char>(group >> 8);
    } else if (count == 2) {
        group <<= 12;
        out += static_cast<char>(group >> 16);
    }
    return out;
}

} // namespace rivlet
