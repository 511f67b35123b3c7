// Base64 text (RFC 4648). It only encodes; it protects nothing.
#pragma once

#include <string>

namespace rivlet {

namespace base64 {
// RFC 4648 Base64, cut into lines of 64 characters joined by CR LF (none at the end).
std::string encode(const std::string& bytes);
// The same without line breaks.
std::string encode_unbroken(const std::string& bytes);
// Skips every character outside the alphabet, wherever it stands; a final group of 3 characters
// gives 2 bytes, of 2 one byte, of 1 none.
std::string decode(const std::string& text);
} // namespace base64

} // namespace rivlet
