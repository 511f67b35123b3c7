// SHA-1 as FIPS 180-1 gives it.
#include "Rivlet/RVSha1.h"

namespace rivlet {

namespace {

std::uint32_t rotate_left(std::uint32_t word, int bits) {
    return (word << bits) | (word >> (32 - bits));
}

} // namespace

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
    if (computed_ || corrupted_)
        return;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        block_[block_index_++] = data[i];
        length_low_ += 8;
        if (length_low_ == 0) {
            if (++length_high_ == 0) {
                corrupted_ = true;
                return;
            }
        }
        if (block_index_ == 64)
            process_block();
    }
}

bool crypto::hash::sha1::result(std::uint32_t digest[5]) {
    if (corrupted_)
        return false;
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
        w[t] = static_cast<std::uint32_t>(block_[t * 4]) << 24 |
               static_cast<std::uint32_t>(block_[t * 4 + 1]) << 16 |
               static_cast<std::uint32_t>(block_[t * 4 + 2]) << 8 | block_[t * 4 + 3];
    for (int t = 16; t < 80; ++t)
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = words_[0], b = words_[1], c = words_[2], d = words_[3], e = words_[4];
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
    if (block_index_ > 56) {
        while (block_index_ < 64)
            block_[block_index_++] = 0;
        process_block();
    }
    while (block_index_ < 56)
        block_[block_index_++] = 0;
    const std::uint32_t halves[2] = {length_high_, length_low_};
    for (int h = 0; h < 2; ++h) {
        block_[56 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 24);
        block_[57 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 16);
        block_[58 + h * 4] = static_cast<std::uint8_t>(halves[h] >> 8);
        block_[59 + h * 4] = static_cast<std::uint8_t>(halves[h]);
    }
    process_block();
}

} // namespace rivlet
