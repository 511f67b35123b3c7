// Conversions between UTF-8 and UTF-16, ill-formed input included.
#include "winapi/text.h"

#include <gtest/gtest.h>

namespace {

// One table row holds a label printed on failure and the same text in both encodings.
struct conversion_case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(WinapiText, ConvertsBothWays) {
    const conversion_case cases[] = {
        {"empty", "", u""},
        {"ascii", "Tavrel", u"Tavrel"},
        {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    // Each pair must convert exactly in both directions. This includes the empty text and the
    // embedded zero, which a conversion that stops at a zero would cut short.
    for (const auto& c : cases) {
        EXPECT_EQ(winapi::utf8_to_utf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(winapi::utf16_to_utf8(c.utf16), c.utf8) << c.name;
    }
}

// Ill-formed input never causes an error. Each bad byte or unit becomes replacement text, in the
// counts the expectations give, and nearby valid characters are kept.
TEST(WinapiText, IllFormedInputBecomesReplacementCharacters) {
    EXPECT_EQ(winapi::utf8_to_utf16("a\xFF"
                                    "b"),
              u"a\uFFFDb");
    EXPECT_EQ(winapi::utf8_to_utf16("\xC3"), u"\uFFFD");                     // cut short
    EXPECT_EQ(winapi::utf8_to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");           // overlong solidus
    EXPECT_EQ(winapi::utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD"); // encoded surrogate
    EXPECT_EQ(winapi::utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    // An unpaired unit at the start is replaced, and the following x is kept.
    EXPECT_EQ(winapi::utf16_to_utf8(std::u16string{char16_t(0xDC00), u'x'}), "\xEF\xBF\xBDx");
}

} // namespace
