// URIs parsed into fields and printed back, query parameters, escapes, and splitting texts.
#include "Rivlet/RVURI.h"

#include <gtest/gtest.h>

namespace {

TEST(Uri, ParsesIntoFieldsAndPrintsBack) {
    // Every case gives the text, the fields it must parse into, and how it prints.
    const struct {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* query;
        const char* printed;
    } cases[] = {
        {"ws://127.0.0.1:9631/jsonrpc", "ws", "127.0.0.1", 9631, "/jsonrpc", "",
         "ws://127.0.0.1:9631/jsonrpc"},
        {"https://example.org/a", "https", "example.org", 443, "/a", "", "https://example.org:443/a"},
        {"http://example.org", "http", "example.org", 80, "/", "", "http://example.org:80"},
        {"wss://h/x", "wss", "h", 443, "/x", "", "wss://h:443/x"},
        {"air://local.", "air", "local.", 0, "/", "", "air://local."},
        {"http://h:8080/my%20doc/x?a=%20b&c", "http", "h", 8080, "/my doc/x", "a=%20b&c",
         "http://h:8080/my%20doc/x?a=%20b&c"},
        // A trailing slash survives parsing but not printing.
        {"http://h:1/a/", "http", "h", 1, "/a/", "", "http://h:1/a"},
        {"http://user:pw@h:2/p#frag", "http", "h", 2, "/p", "", "http://h:2/p"},
        {"ipp://[fe80::1]:631/printer/x", "ipp", "fe80::1", 631, "/printer/x", "",
         "ipp://[fe80::1]:631/printer/x"},
        {"http://[::1]/", "http", "::1", 80, "/", "", "http://[::1]:80"},
        {"http://h:/p", "http", "h", 80, "/p", "", "http://h:80/p"},
        {"http://h:65535/", "http", "h", 65535, "/", "", "http://h:65535"},
        {"socks5://proxy:1080", "socks5", "proxy", 1080, "/", "", "socks5://proxy:1080"},
    };
    // For each case the fields are checked first, and then how they print.
    for (const auto& c : cases) {
        rivlet::uri u;
        ASSERT_TRUE(u.parse(c.text)) << c.text;
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.host, c.host) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.query, c.query) << c.text;
        EXPECT_EQ(u.to_string(), c.printed) << c.text;

        // What is printed reads back into the same fields.
        rivlet::uri again(u.to_string());
        EXPECT_EQ(again.scheme, u.scheme) << c.text;
        EXPECT_EQ(again.host, u.host) << c.text;
        EXPECT_EQ(again.port, u.port) << c.text;
        EXPECT_EQ(again.query, u.query) << c.text;
    }
}

TEST(Uri, PathAndQueryOnly) {
    rivlet::uri u("/printer/a?x=1");
    EXPECT_EQ(u.scheme, "");
    EXPECT_EQ(u.host, "");
    EXPECT_EQ(u.port, 0);
    EXPECT_EQ(u.path, "/printer/a");
    EXPECT_EQ(u.query, "x=1");

    // A path without a leading slash gets one.
    rivlet::uri relative("a/b");
    EXPECT_EQ(relative.path, "/a/b");
}

TEST(Uri, TextsThatDoNotParseLeaveTheFieldsAlone) {
    // The bad texts are a port over 65535, a port too long for any integer, a negative port, an
    // unclosed bracket, a space in the scheme, and a bad escape with a control byte.
    const char* bad[] = {"http://h:65536/", "http://h:99999999999999999999/",
                         "http://h:-1/",    "http://[fe80::1/",
                         "a b://c",         "http://h/%zz\x01"};
    for (const char* text : bad) {
        rivlet::uri fresh(text);
        EXPECT_EQ(fresh.scheme, "") << text;
        EXPECT_EQ(fresh.host, "") << text;
        EXPECT_EQ(fresh.port, 0) << text;
        EXPECT_EQ(fresh.path, "") << text;

        // parse returns false and keeps every field from the last good parse, as the unchanged
        // print shows.
        rivlet::uri kept("ws://127.0.0.1:9631/jsonrpc");
        EXPECT_FALSE(kept.parse(text)) << text;
        EXPECT_EQ(kept.to_string(), "ws://127.0.0.1:9631/jsonrpc") << text;
    }
}

TEST(Uri, PortZeroIsNotPrinted) {
    rivlet::uri u("http://h:0/p");
    EXPECT_EQ(u.port, 0);
    EXPECT_EQ(u.to_string(), "http://h/p");
}

TEST(Uri, AnUnknownSchemeKeepsThePortItHad) {
    rivlet::uri u("http://h/");
    ASSERT_TRUE(u.parse("air://local."));
    EXPECT_EQ(u.port, 80);
}

TEST(Uri, QueryParameters) {
    // Only a, b and i survive. For a, the later value 3 wins. The pieces c, d=, =e, f=g=h and the
    // empty one are left out, while i==j yields j.
    rivlet::uri u("http://h/p?a=1&b=2&a=3&c&d=&=e&f=g=h&&i==j");
    const std::map<std::string, std::string> expected{{"a", "3"}, {"b", "2"}, {"i", "j"}};
    EXPECT_EQ(u.query_parameters(), expected);

    rivlet::uri escaped("http://h/p?q=a%20b+c");
    // Parameter values come back as written: neither %20 nor + is decoded.
    EXPECT_EQ(escaped.query_parameters().at("q"), "a%20b+c");
}

TEST(Uri, EscapeAndUnescape) {
    EXPECT_EQ(rivlet::uri::escape("AZaz09-._~"), "AZaz09-._~");
    // Only letters, digits and "-._~" stay as they are. Every other byte becomes % and two
    // upper-case hex digits.
    EXPECT_EQ(rivlet::uri::escape("a b/c\n\r%\xff"), "a%20b%2Fc%0A%0D%25%FF");
    EXPECT_EQ(rivlet::uri::escape(""), "");
    // unescape accepts lower-case hex and leaves + alone. An escape that is cut short or not hex
    // stays as written.
    EXPECT_EQ(rivlet::uri::unescape("a%20b+c%2fd"), "a b+c/d");
    EXPECT_EQ(rivlet::uri::unescape("100%"), "100%");
    EXPECT_EQ(rivlet::uri::unescape("%zz%4"), "%zz%4");
    EXPECT_EQ(rivlet::uri::unescape(rivlet::uri::escape("x y\tz/ü")), "x y\tz/ü");
    // A decoded zero byte is a byte like any other; the text goes on after it.
    EXPECT_EQ(rivlet::uri::unescape("a%00b%41"), std::string("a\0bA", 4));
    const std::string with_zero("1/\0\0&x=y", 8);
    EXPECT_EQ(rivlet::uri::unescape(rivlet::uri::escape(with_zero)), with_zero);
}

TEST(Uri, SegmentsAreEscapedWhenPrinted) {
    rivlet::uri u("http://h:1/");
    // Set directly rather than parsed, so printing must escape the space and the ? inside path
    // segments. Otherwise the ? would start a query when read back.
    u.path = "/my doc/a?b";
    EXPECT_EQ(u.to_string(), "http://h:1/my%20doc/a%3Fb");
    EXPECT_EQ(rivlet::uri(u.to_string()).path, "/my doc/a?b");
}

TEST(Split, LeavesOutEmptyPieces) {
    using list = std::vector<std::string>;
    // Runs of separators and separators at either end give no empty pieces.
    EXPECT_EQ(rivlet::split("/a//b/", '/'), (list{"a", "b"}));
    EXPECT_EQ(rivlet::split("a", '/'), (list{"a"}));
    EXPECT_EQ(rivlet::split("", '/'), list{});
    EXPECT_EQ(rivlet::split("///", '/'), list{});
}

} // namespace
