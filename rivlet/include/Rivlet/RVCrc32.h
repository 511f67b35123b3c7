// The CRC-32 checksum (the reflected polynomial 0xEDB88320), to catch accidental damage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rivlet {

namespace crc32 {
// Builds the reflected CRC-32 table (polynomial 0xEDB88320) once and returns it.
const std::uint32_t* init_table();
// The CRC-32 of bytes: start 0xFFFFFFFF, table-driven, complemented.
std::uint32_t compute(const void* bytes, std::size_t count);
} // namespace crc32

} // namespace rivlet
