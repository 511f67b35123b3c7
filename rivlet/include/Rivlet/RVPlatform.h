// Platform services: the one-time start-up of the library, the names and descriptions of this
// machine, the 16-byte identifier, wide-text conversions and two file helpers.
#pragma once

#include "Rivlet/RVObject.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rivlet {

namespace platform {
// Runs once per process (later calls do nothing): creates the library's process-wide registries.
// The first object of the process calls it.
void initialize();

// The computer's name, or "localhost" when it cannot be read; cached after the first success.
std::string host_name();
// The account the calling thread runs as; empty when it cannot be read. Not cached.
std::string user_name();
// The operating system's product name, build and word size, e.g.
// "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64), 64-bit"; computed once.
std::string os_description();
// The first 6-byte hardware address of the machine's adapters as "00:1A:2B:3C:4D:5E"; a random
// identifier when the adapter list cannot be had; empty (and asked again next time) when no
// adapter has a 6-byte address. Cached once not empty.
std::string machine_id();
// The identifier machine_id takes from hardware addresses listed in system order; empty when
// none is 6 bytes long.
std::string machine_id_from(const std::vector<std::vector<std::uint8_t>>& hardware_addresses);
// A copy with line feed, '"', '*', '/', ':', '<', '>', '?', '\\' and '|' each replaced by '_'.
std::string safe_file_name(const std::string& text);
// Copies a file over an existing target; true on success.
bool copy_file(const std::string& source, const std::string& target);
} // namespace platform

// UTF-16 and UTF-8, stopping at the first zero character; every failure gives the empty text.
std::string utf8_from_wide(const char16_t* text);
std::string utf8_from_wstring(const std::u16string& text);
std::u16string wide_from_utf8(const char* text);
std::u16string wstring_from_utf8(const std::string& text);

// A 16-byte identifier.
class uuid : public object {
public:
    uuid() { bytes.fill(0); }
    explicit uuid(const std::array<std::uint8_t, 16>& value) : bytes(value) {}
    ~uuid() override = default;

    // RFC 4122 text, lower case: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", two digits per byte, the
    // bytes laid out as a GUID (the first three fields little-endian).
    std::string to_string() const;
    // The standard Base64 of the 16 bytes: 24 characters.
    std::string to_base64() const;

    // A new random identifier (version 4 layout).
    static smart_ref<uuid> create();
    // The identifier of RFC 4122 text as to_string writes it (either case); null for other text.
    static smart_ref<uuid> from_string(const std::string& text);
    // A name-based identifier (version 5 layout, SHA-1) of name: the same name gives the same one.
    static smart_ref<uuid> from_name(const std::string& name);

    std::array<std::uint8_t, 16> bytes;
};

} // namespace rivlet
