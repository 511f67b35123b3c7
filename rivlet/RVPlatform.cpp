// Platform start-up, the text forms of identifiers, safe file names and wide-text conversions.
#include "Rivlet/RVPlatform.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVComponent.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVHex.h"
#include "Rivlet/RVJSONRPC.h"
#include "Rivlet/RVSha1.h"

#include "winapi/text.h"

#include <cstring>

namespace rivlet {

namespace {
bool startup_done = false;
}

void platform::initialize() {
    if (startup_done)
        return;
    startup_done = true;
    component::registry();
    http::server::initialize();
    json::server::initialize();
}

std::string platform::safe_file_name(const std::string& text) {
    static const char unsafe[] = "\n\"*/:<>?\\|";
    std::string safe = text;
    for (char& c : safe)
        if (c != '\0' && std::strchr(unsafe, c) != nullptr)
            c = '_';
    return safe;
}

std::string utf8_from_wide(const char16_t* text) {
    return text == nullptr ? std::string() : winapi::utf16_to_utf8(std::u16string_view(text));
}

std::string utf8_from_wstring(const std::u16string& text) {
    return utf8_from_wide(text.c_str());
}

std::u16string wide_from_utf8(const char* text) {
    return text == nullptr ? std::u16string() : winapi::utf8_to_utf16(std::string_view(text));
}

std::u16string wstring_from_utf8(const std::string& text) {
    return wide_from_utf8(text.c_str());
}

// The bytes lie as a GUID does: the first three fields little-endian, so the version nibble that
// create() puts into bytes[7] is the first digit of the third group.
namespace {
constexpr std::size_t text_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::size_t rfc_text_length = 36;

bool is_dash_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

std::string uuid::to_string() const {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(rfc_text_length);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        const std::uint8_t value = bytes[text_order[i]];
        text += digits[value >> 4];
        text += digits[value & 0x0F];
    }
    return text;
}

smart_ref<uuid> uuid::from_string(const std::string& text) {
    if (text.size() != rfc_text_length)
        return nullptr;
    std::array<std::uint8_t, 16> value{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_dash_position(i)) {
            if (text[i] != '-')
                return nullptr;
            continue;
        }
        const int nibble = hex_digit_value(text[i]);
        if (nibble < 0)
            return nullptr;
        std::uint8_t& target = value[text_order[digit / 2]];
        target = static_cast<std::uint8_t>(digit % 2 == 0 ? nibble << 4 : target | nibble);
        ++digit;
    }
    return make_ref<uuid>(value);
}

smart_ref<uuid> uuid::from_name(const std::string& name) {
    // A namespace of our own, so that no other name-based identifier collides with these.
    static const std::string name_space = "\x6b\x1f\x2d\x58\x3c\x4e\x4a\x71\x9e\x02\x5d\xc4\x21\x8a\x07\x33";
    const std::string digest = crypto::hash::sha1::digest(name_space + name);
    std::array<std::uint8_t, 16> value{};
    // The digest's first 16 bytes in text order, then the version (5) and the variant.
    for (std::size_t i = 0; i < value.size(); ++i)
        value[text_order[i]] = static_cast<std::uint8_t>(digest[i]);
    value[7] = static_cast<std::uint8_t>((value[7] & 0x0F) | 0x50);
    value[8] = static_cast<std::uint8_t>((value[8] & 0x3F) | 0x80);
    return make_ref<uuid>(value);
}

std::string uuid::to_base64() const {
    return base64::encode(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace rivlet
