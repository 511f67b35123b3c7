// Platform services: the one-time start-up of the library and the 16-byte identifier.
#pragma once

#include "Rivlet/RVObject.h"

#include <array>
#include <cstdint>
#include <string>

namespace rivlet {

namespace platform {
// Runs once per process (later calls do nothing): creates the library's process-wide registries.
// The first object of the process calls it.
void initialize();
} // namespace platform

// A 16-byte identifier.
class uuid : public object {
public:
    uuid() { bytes.fill(0); }
    explicit uuid(const std::array<std::uint8_t, 16>& value) : bytes(value) {}
    ~uuid() override = default;

    // Each byte as upper-case hexadecimal without leading zeros, "-" before the 5th, 9th and 13th.
    std::string to_string() const;
    // The standard Base64 of the 16 bytes: 24 characters.
    std::string to_base64() const;

    std::array<std::uint8_t, 16> bytes;
};

} // namespace rivlet
