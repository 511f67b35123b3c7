// Platform start-up, the text forms of identifiers, safe file names and wide-text conversions.
#include "Rivlet/RVPlatform.h"

#include "Rivlet/RVCodec.h"
#include "Rivlet/RVComponent.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVJSONRPC.h"

#include "winapi/text.h"

#include <cstdio>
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

std::string uuid::to_string() const {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 8 || i == 12)
            text += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%X", bytes[i]);
        text += hex;
    }
    return text;
}

std::string uuid::to_base64() const {
    return base64::encode(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace rivlet
