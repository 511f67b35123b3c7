// The table-driven CRC-32.
#include "Rivlet/RVCrc32.h"

namespace rivlet {

const std::uint32_t* crc32::init_table() {
    // Built once, behind the language's own guard: two threads' first checksums may meet here.
    struct table_of_remainders {
        std::uint32_t entries[256];
        table_of_remainders() {
            for (std::uint32_t n = 0; n < 256; ++n) {
                std::uint32_t c = n;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                entries[n] = c;
            }
        }
    };
    static const table_of_remainders table;
    return table.entries;
}

std::uint32_t crc32::compute(const void* bytes, std::size_t count) {
    const std::uint32_t* table = init_table();
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace rivlet
