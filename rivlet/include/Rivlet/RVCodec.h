// Three small codecs: Base64 text, the SHA-1 digest and the CRC-32 table. None serves security.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rivlet {

// The value of one hexadecimal digit in either letter case; -1 for any other character.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace base64 {
// RFC 4648 Base64, cut into lines of 64 characters joined by CR LF (none at the end).
std::string encode(const std::string& bytes);
// The same without line breaks.
std::string encode_unbroken(const std::string& bytes);
// Skips every character outside the alphabet, wherever it stands; a final group of 3 characters
// gives 2 bytes, of 2 one byte, of 1 none.
std::string decode(const std::string& text);
} // namespace base64

namespace crypto::hash {
// SHA-1 (FIPS 180-1).
class sha1 {
public:
    sha1() { reset(); }
    virtual ~sha1() = default;

    void reset();
    void input(const void* bytes, std::size_t count);
    // The five words of the digest; false when the input was too long (over 2^64 bits).
    bool result(std::uint32_t digest[5]);

    // The 20-byte digest of bytes, each word most significant byte first.
    static std::string digest(const std::string& bytes);

private:
    void process_block();
    void pad_message();

    std::uint32_t words_[5];
    std::uint8_t block_[64];
    std::size_t block_index_;
    std::uint32_t length_low_;
    std::uint32_t length_high_;
    bool computed_;
    bool corrupted_;
};
} // namespace crypto::hash

namespace crc32 {
// Builds the reflected CRC-32 table (polynomial 0xEDB88320) once and returns it.
const std::uint32_t* init_table();
// The CRC-32 of bytes: start 0xFFFFFFFF, table-driven, complemented.
std::uint32_t compute(const void* bytes, std::size_t count);
} // namespace crc32

} // namespace rivlet
