// Base64, SHA-1 and CRC-32.
#include "Rivlet/RVCodec.h"

namespace rivlet {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t line_length = 64;
constexpr std::uint8_t not_in_alphabet = 0xFF;

std::string encode_groups(const std::string& bytes, bool line_breaks) {
    std::string out;
    const std::size_t groups = (bytes.size() + 2) / 3;
    out.reserve(groups * 4 + (groups * 4 / line_length) * 2);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        if (line_breaks && column == line_length) {
            out += "\r\n";
            column = 0;
        }
        const std::size_t left = bytes.size() - i;
        const std::uint32_t b0 = static_cast<std::uint8_t>(bytes[i]);
        const std::uint32_t b1 = left > 1 ? static_cast<std::uint8_t>(bytes[i + 1]) : 0;
        const std::uint32_t b2 = left > 2 ? static_cast<std::uint8_t>(bytes[i + 2]) : 0;
        const std::uint32_t triple = b0 << 16 | b1 << 8 | b2;
        out += alphabet[(triple >> 18) & 0x3F];
        out += alphabet[(triple >> 12) & 0x3F];
        out += left > 1 ? alphabet[(triple >> 6) & 0x3F] : '=';
        out += left > 2 ? alphabet[triple & 0x3F] : '=';
        column += 4;
    }
    return out;
}

struct decode_table {
    std::uint8_t values[256];
    constexpr decode_table() : values() {
        for (std::uint8_t& v : values)
            v = not_in_alphabet;
        for (std::uint8_t i = 0; i < 64; ++i)
            values[static_cast<std::uint8_t>(alphabet[i])] = i;
    }
};
constexpr decode_table decoder;

// Callers pass 1, 5 or 30, so both shift counts stay between 1 and 31.
std::uint32_t rotate_left(std::uint32_t word, int bits) { return (word << bits) | (word >> (32 - bits)); }

} // namespace

std::string base64::encode(const std::string& bytes) { return encode_groups(bytes, true); }

std::string base64::encode_unbroken(const std::string& bytes) { return encode_groups(bytes, false); }

std::string base64::decode(const std::string& text) {
    std::string out;
    out.reserve((text.size() + 3) / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        const std::uint8_t value = decoder.values[static_cast<std::uint8_t>(c)];
        if (value == not_in_alphabet)
            continue;
        group = group << 6 | value;
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    if (count == 3) {
        group <<= 6;
        out += static_cast<char>(group >> 16);
        out += static_cast<char>(group >> 8);
    } else if (count == 2) {
        group <<= 12;
        out += static_cast<char>(group >> 16);
    }
    return out;
}

// Loads the five standard SHA-1 starting words and clears the byte count and the flags, so one
// object can hash another message.
void crypto::hash::sha1::reset() {
    words_[0] = 0x67452301;
    words_[1] = 0xEFCDAB89;
    words_[2] = 0x98BADCFE;
    words_[3] = 0x10325476;
    words_[4] = 0xC3D2E1F0;
    block_index_ = 0;
    length_low_ = 0;
    length_high_ = 0;
    computed_ = false;
    corrupted_ = false;
}

void crypto::hash::sha1::input(const void* bytes, std::size_t count) {
    // After result() has padded, or after the length overflowed, further input is ignored.
    if (computed_ || corrupted_)
        return;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        block_[block_index_++] = data[i];
        // The length is counted in bits over two 32-bit words. When the low word wraps to 0, a
        // carry goes into the high word.
        length_low_ += 8;
        if (length_low_ == 0) {
            // A wrap of the high word means more than 2^64 bits, which the padding cannot encode.
            if (++length_high_ == 0) {
                corrupted_ = true;
                return;
            }
        }
        // process_block consumes the full 64-byte block and sets block_index_ back to 0.
        if (block_index_ == 64)
            process_block();
    }
}

bool crypto::hash::sha1::result(std::uint32_t digest[5]) {
    if (corrupted_)
        return false;
    // Padding happens once. A second result() call returns the same words instead of hashing the
    // padding again.
    if (!computed_) {
        pad_message();
        computed_ = true;
    }
    for (int i = 0; i < 5; ++i)
        digest[i] = words_[i];
    return true;
}

std::string crypto::hash::sha1::digest(const std::string& bytes) {
    sha1 hash;
    hash.input(bytes.data(), bytes.size());
    std::uint32_t words[5];
    hash.result(words);
    std::string out;
    // Each word is written most significant byte first, giving the 20-byte big-endian digest.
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
    // The first 16 schedule words are the block read as big-endian 32-bit words.
    for (int t = 0; t < 16; ++t)
        w[t] = static_cast<std::uint32_t>(block_[t * 4]) << 24 | static_cast<std::uint32_t>(block_[t * 4 + 1]) << 16 |
               static_cast<std::uint32_t>(block_[t * 4 + 2]) << 8 | block_[t * 4 + 3];
    // Each later word is the XOR of four earlier ones, rotated left by 1.
    for (int t = 16; t < 80; ++t)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = words_[0], b = words_[1], c = words_[2], d = words_[3], e = words_[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        // Four stages of 20 steps each use their own mixing function and constant: choose, parity,
        // majority, then parity.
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
    // The block's result is added to the running state rather than replacing it, chaining one
    // block into the next.
    words_[0] += a;
    words_[1] += b;
    words_[2] += c;
    words_[3] += d;
    words_[4] += e;
    block_index_ = 0;
}

void crypto::hash::sha1::pad_message() {
    // One 1 bit, zeros, then the 64-bit length; a second block when the length no longer fits.
    block_[block_index_++] = 0x80;
    // Past index 56 there is no room for the 8-byte length. Example: 56 data bytes put the 0x80 at
    // 56, so index 57 forces an extra all-zero block.
    if (block_index_ > 56) {
        while (block_index_ < 64)
            block_[block_index_++] = 0;
        process_block();
    }
    while (block_index_ < 56)
        block_[block_index_++] = 0;
    // The 64-bit bit count is stored high word first, big-endian, in bytes 56 to 63.
    const std::uint32_t halves[2] = {length_high_, length_low_};
    for (int h = 0; h < 2; ++h) {
        block_[56 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 24);
        block_[57 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 16);
        block_[58 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 8);
        block_[59 + h * 4] = static_cast<std::uint8_t>(halves[h]);
    }
    process_block();
}

// Builds the 256-entry table on the first call and returns the same array afterwards.
const std::uint32_t* crc32::init_table() {
    static std::uint32_t table[256];
    static bool built = false;
    if (!built) {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        built = true;
    }
    return table;
}

std::uint32_t crc32::compute(const void* bytes, std::size_t count) {
    const std::uint32_t* table = init_table();
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    // Starting at all ones and inverting at the end means empty input gives 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace rivlet
