// Base64, SHA-1 and CRC-32 against their published vectors, input in pieces and line breaks.
#include "Rivlet/RVBase64.h"
#include "Rivlet/RVCrc32.h"
#include "Rivlet/RVSha1.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using tavrel_test::hex;

// Byte i is i * 7 + 3 cast to char, so i = 0 gives 3 and i = 1 gives 10; the values climb through
// the whole byte range rather than staying printable.
std::string bytes_0_to(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += static_cast<char>(i * 7 + 3);
    return out;
}

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(rivlet::base64::encode(plain), encoded);
        EXPECT_EQ(rivlet::base64::decode(encoded), plain);
    }
}

TEST(Base64, BreaksLinesAfterSixtyFourCharacters) {
    // 48 bytes are 16 groups of 3, which encode to 16 * 4 = 64 characters: exactly one full line,
    // so no line break is added.
    const std::string full_line = rivlet::base64::encode(bytes_0_to(48));
    EXPECT_EQ(full_line.size(), 64u);
    EXPECT_EQ(full_line.find('\r'), std::string::npos);

    // One byte past a full line starts a second line: 64 characters, then CRLF, then 4 characters
    // for the final byte and its two padding signs.
    const std::string longer = rivlet::base64::encode(bytes_0_to(49));
    ASSERT_EQ(longer.size(), 64u + 2 + 4);
    EXPECT_EQ(longer.substr(64, 2), "\r\n");

    // 96 bytes make 128 characters: two full lines with one CRLF between them and none after the
    // last.
    const std::string two_lines = rivlet::base64::encode(bytes_0_to(96));
    EXPECT_EQ(two_lines.size(), 64u + 2 + 64);
    EXPECT_EQ(rivlet::base64::decode(two_lines), bytes_0_to(96));
    EXPECT_EQ(rivlet::base64::encode_unbroken(bytes_0_to(96)).find('\r'), std::string::npos);
}

TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabet) {
    EXPECT_EQ(rivlet::base64::decode("Zm9v\r\n"), "foo");
    // An '=' inside the text is skipped like any other character outside the alphabet; it does not
    // end the data.
    EXPECT_EQ(rivlet::base64::decode("Zm=9v"), "foo");
    // A space and two bytes above 0x7F fall between the characters and are ignored.
    EXPECT_EQ(rivlet::base64::decode("Z m\x80\xff"
                                     "9v"),
              "foo");
    EXPECT_EQ(rivlet::base64::decode("Zm9vYg"), "foob"); // a final group of 2 gives 1 byte
    EXPECT_EQ(rivlet::base64::decode("Zm9vY"), "foo");   // of 1, none
    EXPECT_EQ(rivlet::base64::decode(""), "");
}

// The 55, 56 and 64 byte inputs sit on SHA-1's padding edges. At 55 bytes, the 0x80 byte and the
// 8-byte length still fit one 64-byte block. At 56 bytes they need a second block. At 64 bytes all
// the padding goes into a block of its own.
TEST(Sha1, Fips180Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [input, digest] : cases)
        EXPECT_EQ(hex(rivlet::crypto::hash::sha1::digest(input)), digest) << input.size() << " bytes";
}

TEST(Sha1, InputInPiecesGivesTheSameDigest) {
    rivlet::crypto::hash::sha1 hash;
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // One byte per call, so every block is put together across many separate calls.
    for (const char c : text)
        hash.input(&c, 1);
    std::uint32_t words[5];
    ASSERT_TRUE(hash.result(words));
    // Only the first and last of the five 32-bit digest words are compared.
    EXPECT_EQ(words[0], 0x2fd4e1c6u);
    EXPECT_EQ(words[4], 0x1b93eb12u);
}

TEST(Crc32, MatchesTheIeeeTable) {
    // Entries 1 and 255 come from the reflected IEEE polynomial table; 0xCBF43926 is the usual
    // check value for the nine digits.
    EXPECT_EQ(rivlet::crc32::init_table()[1], 0x77073096u);
    EXPECT_EQ(rivlet::crc32::init_table()[255], 0x2D02EF8Du);
    EXPECT_EQ(rivlet::crc32::compute("123456789", 9), 0xCBF43926u);
    // With the register starting at all ones and the result inverted at the end, empty input gives
    // 0.
    EXPECT_EQ(rivlet::crc32::compute("", 0), 0u);
}

// Threads whose first checksums come at once share one table, built once (the ThreadSanitizer build
// watches the building).
TEST(Crc32, FirstChecksumsOfSeveralThreadsAgree) {
    // The vector is sized before any thread starts, and each thread writes only its own slot, so
    // the threads need no lock.
    std::vector<std::uint32_t> sums(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sums.size(); ++i)
        threads.emplace_back([&sums, i] { sums[i] = rivlet::crc32::compute("123456789", 9); });
    // All threads are joined before their results are read.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::uint32_t sum : sums)
        EXPECT_EQ(sum, 0xCBF43926u);
}

} // namespace
