// The SHA-1 digest, for protocol values such as the WebSocket accept key and name-based uuids;
// never for security.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rivlet {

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

    std::uint32_t m_words[5];
    std::uint8_t m_block[64];
    std::size_t m_block_index;
    std::uint32_t m_length_low;
    std::uint32_t m_length_high;
    bool m_computed;
    bool m_corrupted;
};
} // namespace crypto::hash

} // namespace rivlet
