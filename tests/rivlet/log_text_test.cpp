// Outside text for log lines: what is escaped and what stays, and the UTF-8 reading beneath it, which
// takes only well-formed sequences.
#include "Rivlet/RVLogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, ControlCharactersBadBytesAndReorderingAreEscapedAndTheRestStays) {
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "report 7.pdf", "report 7.pdf"},
        {"letters of other scripts", "caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x96\xA8",
         "caf\xC3\xA9 \xE6\x96\x87 \xF0\x9F\x96\xA8"},
        {"a terminal's colour and a line of its own", "ok \x1b[31m red\nfake log line",
         "ok \\x1B[31m red\\x0Afake log line"},
        {"a tab, a carriage return, DEL", "a\tb\rc\x7F", "a\\x09b\\x0Dc\\x7F"},
        {"a backslash, so that no escape can be forged", "\\x1B", "\\\\x1B"},
        {"C1's control sequence introducer",
         "\xC2\x9B"
         "2J",
         "\\u{009B}2J"},
        {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u{2028}z\\u{2029}"},
        {"a right-to-left override and an isolate", "\xE2\x80\xAEtxt.exe\xE2\x81\xA6",
         "\\u{202E}txt.exe\\u{2066}"},
        {"a sequence cut short", "caf\xC3", "caf\\xC3"},
        {"a stray continuation byte", "\x80x", "\\x80x"},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Each case is run on its own so a failure names its case through SCOPED_TRACE.
        EXPECT_EQ(rivlet::log_text(entry.text), entry.shown);
    }
}

// utf8_at reports a code point and its byte length, and length 0 for any overlong, surrogate,
// out-of-range, truncated or bad-continuation sequence.
TEST(LogText, Utf8TakesOnlyWellFormedSequences) {
    const struct {
        std::string text;
        char32_t code;
        std::size_t length;
    } cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA9", U'\u00E9', 2},
        {"\xE2\x80\xAE", U'\u202E', 3},
        {"\xF0\x9F\x96\xA8", U'\U0001F5A8', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\xC1\xBF", 0, 0},         // overlong
        {"\xE0\x9F\xBF", 0, 0},     // overlong
        {"\xF0\x8F\xBF\xBF", 0, 0}, // overlong
        {"\xED\xBF\xBF", 0, 0},     // surrogate
        {"\xF8\x88\x80\x80\x80", 0, 0},
        {"\xE2\x80", 0, 0}, // cut short
        {"\xE2\x28\xA1", 0, 0},
    };
    for (const auto& entry : cases) {
        // The trace shows the escaped form, so a failure message carries no raw bytes.
        SCOPED_TRACE(rivlet::log_text(entry.text));
        const rivlet::utf8_character read = rivlet::utf8_at(entry.text, 0);
        EXPECT_EQ(read.length, entry.length);
        // The code is compared only on success, since nothing is expected of it when length is 0.
        if (entry.length > 0) {
            EXPECT_EQ(read.code, entry.code);
        }
    }
    // An offset at the end of the text reads nothing and gives length 0.
    EXPECT_EQ(rivlet::utf8_at("ab", 2).length, 0u);
}

} // namespace
