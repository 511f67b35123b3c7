// SHA-1 as FIPS 180-1 gives it.
#include "Rivlet/RVSha1.h"

namespace rivlet {

namespace {

// Callers pass only 1, 5 or 30, and any count must stay in 1 to 31, because a count of 0 would
// shift a 32-bit word by 32, which is undefined.
std::uint32_t rotate_left(std::uint32_t word, int bits) {
    return (word << bits) | (word >> (32 - bits));
}

} // namespace

void crypto::hash::sha1::reset() {
    m_words[0] = 0x67452301;
    m_words[1] = 0xEFCDAB89;
    m_words[2] = 0x98BADCFE;
    m_words[3] = 0x10325476;
    m_words[4] = 0xC3D2E1F0;
    m_block_index = 0;
    m_length_low = 0;
    m_length_high = 0;
    m_computed = false;
    m_corrupted = false;
}

// The length is kept in bits as two 32-bit halves, and each byte adds 8 to the low half. For
// example, a low half of 0xFFFFFFF8 wraps to 0 and carries 1 into the high half. Once result() has
// run or the count has overflowed, further input is ignored.
void crypto::hash::sha1::input(const void* bytes, std::size_t count) {
    if (m_computed || m_corrupted)
        return;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        m_block[m_block_index++] = data[i];
        m_length_low += 8;
        if (m_length_low == 0) {
            if (++m_length_high == 0) {
                m_corrupted = true;
                return;
            }
        }
        // Each full 64-byte block is compressed at once, and process_block() sets the index back
        // to 0.
        if (m_block_index == 64)
            process_block();
    }
}

// The message is padded only on the first call, so later calls return the same five words.
bool crypto::hash::sha1::result(std::uint32_t digest[5]) {
    if (m_corrupted)
        return false;
    if (!m_computed) {
        pad_message();
        m_computed = true;
    }
    for (int i = 0; i < 5; ++i)
        digest[i] = m_words[i];
    return true;
}

// Each word is written most significant byte first, so the five words give a 20-byte binary
// string.
std::string crypto::hash::sha1::digest(const std::string& bytes) {
    sha1 hash;
    hash.input(bytes.data(), bytes.size());
    std::uint32_t words[5];
    hash.result(words);
    std::string out;
    for (const std::uint32_t word : words) {
        out += static_cast<char>(word >> 24);
        out += static_cast<char>(word >> 16);
        out += static_cast<char>(word >> 8);
        out += static_cast<char>(word);
    }
    return out;
}

void crypto::hash::sha1::process_block() {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = static_cast<std::uint32_t>(m_block[t * 4]) << 24 |
               static_cast<std::uint32_t>(m_block[t * 4 + 1]) << 16 |
               static_cast<std::uint32_t>(m_block[t * 4 + 2]) << 8 | m_block[t * 4 + 3];
    // The 16 words read from the block are stretched to 80, one for each round.
    for (int t = 16; t < 80; ++t)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = m_words[0], b = m_words[1], c = m_words[2], d = m_words[3], e = m_words[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d), k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d, k = 0xCA62C1D6;
        }
        const std::uint32_t temp = rotate_left(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = temp;
    }
    m_words[0] += a;
    m_words[1] += b;
    m_words[2] += c;
    m_words[3] += d;
    m_words[4] += e;
    // Setting the index back to 0 lets input() and pad_message() refill the block from its start.
    m_block_index = 0;
}

void crypto::hash::sha1::pad_message() {
    // One 1 bit, zeros, then the 64-bit length; a second block when the length no longer fits.
    m_block[m_block_index++] = 0x80;
    // With 55 data bytes, the 0x80 byte lands at 55 and the index becomes 56, so the length still
    // fits. With 56 data bytes, the index becomes 57, so this block is zero-filled and compressed,
    // and the length goes into a fresh block.
    if (m_block_index > 56) {
        while (m_block_index < 64)
            m_block[m_block_index++] = 0;
        process_block();
    }
    while (m_block_index < 56)
        m_block[m_block_index++] = 0;
    // The high half is written first, so bytes 56 to 63 hold the bit count big-endian.
    const std::uint32_t halves[2] = {m_length_high, m_length_low};
    for (int h = 0; h < 2; ++h) {
        m_block[56 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 24);
        m_block[57 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 16);
        m_block[58 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 8);
        m_block[59 + h * 4] = static_cast<std::uint8_t>(halves[h]);
    }
    process_block();
}

} // namespace rivlet
