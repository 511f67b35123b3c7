// Text conversion between UTF-8 and the 16-bit wide text of the Windows API.
// Windows wide text is UTF-16; wchar_t is 32 bits here, so wide text is std::u16string.
#pragma once

#include <string>
#include <string_view>

namespace winapi {

// UTF-8 to UTF-16. An ill-formed sequence becomes U+FFFD, as MultiByteToWideChar does.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, as WideCharToMultiByte does.
std::string utf16_to_utf8(std::u16string_view text);

} // namespace winapi
