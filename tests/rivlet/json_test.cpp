// JSON values: compact and pretty forms, escapes and UTF, numbers, the tolerant parser, the depth
// and size bounds, and reading, sharing and comparing values.
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVOutputFilter.h"

#include "support/temp_folder.h"
#include "support/text.h"

#include <clocale>
#include <cstring>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using rivlet::json::value;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

rivlet::smart_ref<value> parse(const std::string& text) {
    auto parsed = value::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value();
}

// Text in, compact text out: members sorted, no blanks, "\/", reals with six significant digits.
TEST(Json, RoundTripsToTheCompactForm) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
        {R"({ "a" : 1, "b" : [ true, null ] })", R"({"a":1,"b":[true,null]})"},
        {R"("a/b")", R"("a\/b")"},
        {R"("a\/b")", R"("a\/b")"},
        {"[1, 2.5, -3e2, true, false, null, \"s\"]", R"([1,2.5,-300,true,false,null,"s"])"},
        {"12345678.9", "1.23457e+07"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"1.2.3", "1.23"},
        {"12", "12"},
        {R"("tab\there")", R"("tab\there")"},
        {"\"\x01\x1f\x7f\xc3\xa9\"", "\"\\u0001\\u001f\x7f\xc3\xa9\""},
        {R"("quote \" back \\ slash /")", R"("quote \" back \\ slash \/")"},
        {R"({"nested":{"z":[{"k":"v w"}],"a":{}}})", R"({"nested":{"a":{},"z":[{"k":"v w"}]}})"},
        {R"(["keep  spaces\n in strings"])", R"(["keep  spaces\n in strings"])"},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.in)->to_string(), c.out) << c.in;
    // The compact writer's output is already compact: it comes back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.out)->to_string(), c.out) << c.out;
}

// The compact form is the pretty form with its layout dropped, whichever way it is asked for.
TEST(Json, CompactFormIsThePrettyFormWithoutItsLayout) {
    const char* texts[] = {
        R"({"a/b": ["c/d", {"e f": "\\/", "g": [[], {}, 1.5, -2]}], "h\"i": "tab\tnew\nline"})",
        R"([{"x": {"y": {"z": ["deep / er", null, true, false, 1e300]}}}, "\u0001"])",
        R"("just / a string")",
    };
    for (const char* text : texts) {
        const auto v = parse(text);
        std::ostringstream pretty;
        rivlet::json::write(*v, pretty, true);
        std::ostringstream dropped;
        rivlet::output_filter<rivlet::IndentCanceller> canceller(dropped.rdbuf());
        std::ostream through(&canceller);
        through << pretty.str();
        std::ostringstream compact;
        rivlet::json::write(*v, compact, false);
        EXPECT_EQ(v->to_string(), dropped.str()) << text;
        EXPECT_EQ(compact.str(), v->to_string()) << text;
    }
}

// Bytes are read where they lie, up to the length given and no further.
TEST(Json, ParsingABufferReadsOnlyItsLength) {
    const std::string bytes = R"({"a":[1,2]}{"b":3})";
    const auto first = value::parse(bytes.data(), 11);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first.value()->to_string(), R"({"a":[1,2]})");
    const auto cut = value::parse(bytes.data(), 6);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut.value()->to_string(), R"({"a":[]})");
}

TEST(Json, ObjectWithTwoMembersIsTwentyThreeCharacters) {
    auto object = rivlet::json::make_object();
    (*object)["a"]->assign(value(1));
    auto array = rivlet::json::make_array();
    array->push_back(rivlet::json::make_value(true));
    array->push_back(rivlet::json::make_value());
    (*object)["b"]->assign(*array);
    EXPECT_EQ(object->to_string(), R"({"a":1,"b":[true,null]})");
    EXPECT_EQ(object->to_string().size(), 23u);
}

TEST(Json, PrettyFormIndentsWithTabs) {
    auto v = parse(R"({"a":[1]})");
    std::ostringstream out;
    rivlet::json::write(*v, out, true);
    EXPECT_EQ(out.str(), "{\n\t\"a\" : [\n\t\t1\n\t]\n}");
}

TEST(Json, StringEscapes) {
    EXPECT_EQ(parse(R"("\u00e9")")->as_string(), "\xC3\xA9");
    EXPECT_EQ(parse(R"("\ud83d\ude00")")->as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(parse(R"("a\u0000b")")->as_string(), "ab");
    EXPECT_EQ(parse(R"("\b\f\n\r\t")")->as_string(), "\b\f\n\r\t");
    EXPECT_EQ(parse(R"("a\qb")")->as_string(), "ab");
    EXPECT_EQ(parse("\"unterminated")->as_string(), "");
    EXPECT_EQ(parse("\"a\\u00zzb\"")->as_string(), "ab");
}

TEST(Json, TolerantParserLogsAndReadsOn) {
    CaptureStderr();
    auto v = parse("xyz 5");
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(v->type(), rivlet::json::integer_type);
    EXPECT_EQ(v->as_integer(), 5);
    std::size_t count = 0;
    for (std::size_t at = log.find("invalid character found"); at != std::string::npos;
         at = log.find("invalid character found", at + 1))
        ++count;
    EXPECT_EQ(count, 3u);

    CaptureStderr();
    auto misplaced = parse("1-2");
    EXPECT_NE(GetCapturedStderr().find("expected [0-9][.][e][E], got -. ignoring..."), std::string::npos);
    EXPECT_EQ(misplaced->as_integer(), 12);
}

TEST(Json, Utf16TextIsRejected) {
    CaptureStderr();
    auto v = parse(std::string("\0{\0}", 4));
    EXPECT_NE(GetCapturedStderr().find("file is not in UTF-8 format"), std::string::npos);
    EXPECT_EQ(v->type(), rivlet::json::null_type);
}

TEST(Json, NumbersThatDoNotConvert) {
    const struct {
        const char* text;
        std::int32_t type;
        const char* written;
    } cases[] = {
        {"-", rivlet::json::integer_type, "0"},
        {"00", rivlet::json::integer_type, "0"},
        {"99999999999999999999", rivlet::json::real_type, "1e+20"},
        {"1e", rivlet::json::real_type, "1"},
        {"1e999", rivlet::json::real_type, "0"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        EXPECT_EQ(v->type(), c.type) << c.text;
        EXPECT_EQ(v->to_string(), c.written) << c.text;
    }
}

TEST(Json, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma must not change what is read or written. Build one when the
    // machine has none compiled.
    tavrel_test::temp_folder locales;
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        const std::string build = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8") + " 2>/dev/null";
        if (std::system(build.c_str()) == 0) {
            ::setenv("LOCPATH", locales.path().c_str(), 1);
        }
    }
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma can be made here";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%g", 2.5);
    EXPECT_STREQ(probe, "2,5");
    auto v = parse("[2.5,1e3]");
    const std::string text = v->to_string();
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "[2.5,1000]");
}

TEST(Json, DeepNestingIsRefusedWithoutOverflowingTheStack) {
    const std::string deep(1000000, '[');
    CaptureStderr();
    auto parsed = value::parse(deep);
    EXPECT_NE(GetCapturedStderr().find("nested deeper than"), std::string::npos);
    EXPECT_FALSE(parsed.has_value());

    std::string nested_ok;
    for (int i = 0; i < rivlet::json::max_depth - 1; ++i)
        nested_ok += "[";
    nested_ok += "1";
    for (int i = 0; i < rivlet::json::max_depth - 1; ++i)
        nested_ok += "]";
    auto ok = value::parse(nested_ok);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok.value()->to_string(), nested_ok);
}

// Every way of nesting meets the same bound before the parser descends: arrays, objects and the two
// mixed, at the bound and one level past it, and far past it without exhausting the stack.
TEST(Json, TheDepthBoundHoldsForObjectsArraysAndTheirMixes) {
    struct shape {
        const char* name;
        const char* open;
        const char* close;
    };
    const shape shapes[] = {
        {"arrays", "[", "]"},
        {"objects", "{\"a\":", "}"},
        {"objects in arrays", "[{\"a\":", "}]"},
        {"arrays as members", "{\"a\":[", "]}"},
    };
    const auto nested = [](const shape& s, int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += s.open;
        text += "1";
        for (int i = 0; i < levels; ++i)
            text += s.close;
        return text;
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        // Each level of a shape opens one or two values and the number is one more: depth
        // values_per_level * levels + 1.
        const int values_per_level = std::string(s.open).find_first_of("[{", 1) == std::string::npos ? 1 : 2;
        const int at_bound = (rivlet::json::max_depth - 1) / values_per_level;
        const auto fits = value::parse(nested(s, at_bound));
        ASSERT_TRUE(fits.has_value());
        EXPECT_EQ(fits.value()->to_string(), nested(s, at_bound));
        CaptureStderr();
        const bool past_refused =
            !value::parse(nested(s, rivlet::json::max_depth / values_per_level)).has_value();
        const bool far_refused = !value::parse(nested(s, 200000)).has_value();
        const std::string log = GetCapturedStderr();
        EXPECT_TRUE(past_refused);
        EXPECT_TRUE(far_refused);
        EXPECT_NE(log.find("nested deeper than"), std::string::npos);
    }
}

// A bound on the number of values counts every value the tree would hold, the outermost one, members
// and elements, however deep: a text at the bound parses whole, one value more is refused.
TEST(Json, TheValueBoundCountsEveryValueOfTheTree) {
    const struct {
        const char* text;
        std::size_t values;
    } cases[] = {
        {"7", 1},
        {"[]", 1},
        {"[0,0,0]", 4},
        {"{\"a\":1,\"b\":[true,null]}", 5},
        {"[[[]],{\"k\":{}}]", 5},
        {"[\"a long string is one value, whatever its length\"]", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto at_bound = value::parse(c.text, std::strlen(c.text), c.values);
        ASSERT_TRUE(at_bound.has_value());
        EXPECT_EQ(at_bound.value()->to_string(), value::parse(c.text).value()->to_string());
        CaptureStderr();
        const auto past = value::parse(c.text, std::strlen(c.text), c.values - 1);
        const std::string log = GetCapturedStderr();
        EXPECT_FALSE(past.has_value());
        EXPECT_EQ(past.error_message(), "JSON text of too many values");
        EXPECT_NE(log.find("JSON text of more than"), std::string::npos);
    }
    // Unbounded by default: a long array of small values parses whole.
    std::string zeros = "[0";
    for (int i = 1; i < 200000; ++i)
        zeros += ",0";
    zeros += "]";
    const auto all = value::parse(zeros);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all.value()->size(), 200000u);
}

// Outside input (a parse with a bound on its values) logs its first complaint and a count of the
// others: a text of junk writes two lines, not one per byte. Trusted text is told in full.
TEST(Json, ABoundedParseLogsItsFirstComplaintAndHowManyMore) {
    const std::string junk = "[" + std::string(1000, 'x') + "1]";
    CaptureStderr();
    const auto bounded = value::parse(junk.data(), junk.size(), 100);
    const std::string told = GetCapturedStderr();
    ASSERT_TRUE(bounded.has_value());
    EXPECT_EQ(bounded.value()->to_string(), "[1]");
    EXPECT_EQ(tavrel_test::count_of(told, "invalid character found"), 1u) << told;
    EXPECT_NE(told.find("999 more problems of the same JSON text left out"), std::string::npos) << told;

    CaptureStderr();
    const auto trusted = value::parse(junk);
    const std::string all = GetCapturedStderr();
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(tavrel_test::count_of(all, "invalid character found"), 1000u);
    EXPECT_EQ(all.find("left out"), std::string::npos);
}

TEST(Json, OversizedTextIsRefused) {
    std::string huge = "\"" + std::string(rivlet::json::max_text_size, 'a') + "\"";
    EXPECT_FALSE(value::parse(huge).has_value());
}

TEST(Json, StreamParsingStopsAfterTheFirstValue) {
    std::istringstream input("{\"a\":1} [2]");
    value first, second;
    ASSERT_TRUE(first.load_from_stream(input));
    ASSERT_TRUE(second.load_from_stream(input));
    EXPECT_EQ(first.to_string(), "{\"a\":1}");
    EXPECT_EQ(second.to_string(), "[2]");
}

TEST(Json, MembersAreAddedByReadingAndSharedByReference) {
    auto empty = rivlet::json::make_object();
    auto x = (*empty)["x"];
    EXPECT_EQ(empty->to_string(), R"({"x":null})");
    EXPECT_TRUE(empty->has_key("x"));

    auto shared = rivlet::json::make_value(std::string("s"));
    auto a = rivlet::json::make_array();
    auto b = rivlet::json::make_object();
    a->push_back(shared);
    (*b)["m"] = shared; // the temporary reference is replaced, not the member
    b->operator[]("m")->assign(*shared);
    shared->assign(value("changed"));
    EXPECT_EQ(a->to_string(), R"(["changed"])");

    // assign is one level deep: the copy shares its elements.
    value copy;
    copy.assign(*a);
    shared->assign(value(3));
    EXPECT_EQ(copy.to_string(), "[3]");
}

TEST(Json, ElementsOfNewAndExistingArrays) {
    value v;
    auto third = v.element(2);
    EXPECT_EQ(v.size(), 3u);
    third->assign(value(7));
    EXPECT_EQ(v.to_string(), "[7,7,7]"); // one shared null value became 7

    CaptureStderr();
    auto past_end = v.element(3);
    EXPECT_NE(GetCapturedStderr().find("out of range"), std::string::npos);
    EXPECT_EQ(past_end->type(), rivlet::json::null_type);
    EXPECT_EQ(v.size(), 3u);
}

TEST(Json, DeepEquality) {
    EXPECT_FALSE(parse("1")->equals(*parse("1.0")));
    EXPECT_TRUE(parse(R"({"a":1,"b":[2]})")->equals(*parse(R"({"b":[2],"a":1})")));
    EXPECT_FALSE(parse(R"({"a":1})")->equals(*parse(R"({"a":1,"b":2})")));
    EXPECT_FALSE(parse("[1,2]")->equals(*parse("[2,1]")));
    EXPECT_TRUE(parse("null")->equals(*parse("null")));
    EXPECT_FALSE(parse("\"1\"")->equals(*parse("1")));
}

TEST(Json, ValueKindsAndReads) {
    EXPECT_EQ(value(static_cast<signed char>(-5)).as_integer(), -5);
    EXPECT_EQ(value(static_cast<unsigned short>(65535)).as_integer(), 65535);
    EXPECT_EQ(value(4294967295u).as_integer(), 4294967295LL);
    EXPECT_EQ(value(true).to_string(), "true");
    EXPECT_EQ(value("text").as_string(), "text");
    EXPECT_EQ(value(5).as_string("default"), "default");
    EXPECT_EQ(rivlet::json::null_value()->type(), rivlet::json::null_type);
    EXPECT_EQ(rivlet::json::null_value(), rivlet::json::null_value());
    value flag;
    flag.set(false);
    EXPECT_EQ(flag.to_string(), "false");
    EXPECT_TRUE(parse("[1,2]")->keys().empty());
    EXPECT_EQ(parse(R"({"b":1,"a":2})")->keys(), (std::vector<std::string>{"a", "b"}));
}

TEST(Json, WordsCutShortOrMisspelled) {
    CaptureStderr();
    EXPECT_EQ(parse("nul")->type(), rivlet::json::null_type);
    EXPECT_EQ(parse("nxll 1")->as_integer(), 1);
    EXPECT_NE(GetCapturedStderr().find("invalid characters found"), std::string::npos);
    EXPECT_EQ(parse("tru")->type(), rivlet::json::null_type);
    EXPECT_EQ(parse("fals true")->as_boolean(), true);
}

} // namespace
