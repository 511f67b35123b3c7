// Reference-counted objects, attributes and their JSON, status texts, cookies, UUID texts and
// values that hold either a result or an error.
#include "Rivlet/RVError.h"
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVObject.h"
#include "Rivlet/RVPlatform.h"

#include <gtest/gtest.h>

namespace {

// Counts destructions so that tests can see when the last reference went.
struct tracked : rivlet::object {
    // destroyed_ points at a counter owned by the test, which must outlive the object.
    explicit tracked(int* destroyed) : destroyed_(destroyed) {}
    ~tracked() override { ++*destroyed_; }
    rivlet::smart_ref<tracked> child;
    int* destroyed_;
};

TEST(Object, FirstReferenceOwnsAndLastReleaseDestroys) {
    int destroyed = 0;
    auto* raw = new tracked(&destroyed);
    // new alone takes no reference; the first smart_ref raises the count to 1.
    EXPECT_EQ(raw->reference_count(), 0);
    {
        rivlet::smart_ref<tracked> a(raw);
        EXPECT_EQ(raw->reference_count(), 1);
        rivlet::smart_ref<tracked> b = a;
        EXPECT_EQ(raw->reference_count(), 2);
        // Self-assignment neither releases the object nor adds a reference, so the count stays at
        // 2.
        b = b; // self-assignment
        a = a;
        EXPECT_EQ(raw->reference_count(), 2);
        // A reference to the base class shares the same count.
        rivlet::smart_ref<rivlet::object> base = a; // a derived reference converts
        EXPECT_EQ(raw->reference_count(), 3);
    }
    // All three references left scope together, and the object was destroyed exactly once.
    EXPECT_EQ(destroyed, 1);
}

TEST(Object, AssignmentTakesTheNewObjectBeforeReleasingTheOld) {
    // The parent holds the only reference to its child: assigning the child over the parent's last
    // reference must not free the child on the way.
    int destroyed = 0;
    rivlet::smart_ref<tracked> reference(new tracked(&destroyed));
    reference->child = rivlet::smart_ref<tracked>(new tracked(&destroyed));
    // The parent is destroyed here, making destroyed 1. The child survives because reference took
    // it before releasing the parent, and reference is then its only holder.
    reference = reference->child;
    EXPECT_EQ(destroyed, 1);
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->reference_count(), 1);
    reference = nullptr;
    EXPECT_EQ(destroyed, 2);
}

TEST(Object, TypedGettersReadLikeTheStandardConversions) {
    struct plain : rivlet::object {};
    rivlet::smart_ref<plain> o(new plain);
    (*o)["empty"] = "";
    (*o)["trailing"] = " 42x";
    (*o)["big"] = "300";
    (*o)["negative"] = "-7";
    (*o)["huge"] = "18446744073709551615";

    // Empty text reads as 0, and " 42x" reads as 42: leading spaces are skipped and trailing text
    // is ignored.
    EXPECT_EQ(o->get<int>("empty").value(), 0);
    EXPECT_EQ(o->get<int>("trailing").value(), 42);
    // 300 is 0x12C, and its low 8 bits, 0x2C, are 44.
    EXPECT_EQ(o->get<char>("big").value(), 44); // low 8 bits
    EXPECT_EQ(o->get<short>("negative").value(), -7);
    EXPECT_EQ(o->get<unsigned long long>("huge").value(), 18446744073709551615ULL);
    EXPECT_EQ(o->get<std::string>("trailing").value(), " 42x");

    auto absent = o->get<int>("absent");
    ASSERT_FALSE(absent.has_value());
    // A missing key gives an error value, not an exception.
    EXPECT_EQ(absent.error_message(), "key not found");
}

TEST(Object, TypedGettersRefuseTextThatIsNoNumberWithoutThrowing) {
    struct plain : rivlet::object {};
    rivlet::smart_ref<plain> o(new plain);
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"abc", "not a number"},
        {" -", "not a number"},
        {"2147483648", "out of range"},
        {"-2147483649", "out of range"},
    };
    for (const auto& c : cases) {
        (*o)["v"] = c.text;
        auto value = o->get<int>("v");
        ASSERT_FALSE(value.has_value()) << c.text;
        EXPECT_EQ(value.error_message(), c.error) << c.text;
    }
    (*o)["v"] = "-2147483648";
    // INT_MIN itself is read.
    EXPECT_EQ(o->get<int>("v").value(), -2147483648LL);
    (*o)["v"] = "18446744073709551616";
    // One past ULLONG_MAX is refused.
    EXPECT_FALSE(o->get<unsigned long long>("v").has_value());
}

TEST(Object, AttributesTravelInJsonUnderAttrs) {
    struct plain : rivlet::object {};
    rivlet::smart_ref<plain> o(new plain);
    // An object with no attributes writes null under ___attrs, not an empty object.
    EXPECT_EQ(o->as_json()->to_string(), "{\"___attrs\":null}");

    o->set<int>("b", 5);
    (*o)["a"] = "x/y";
    // Keys come out sorted, the int is stored as the text "5", and '/' is written as \/.
    EXPECT_EQ(o->as_json()->to_string(), "{\"___attrs\":{\"a\":\"x\\/y\",\"b\":\"5\"}}");

    rivlet::smart_ref<plain> copy(new plain);
    (*copy)["keep"] = "1";
    (*copy)["a"] = "old";
    auto source = rivlet::json::value::parse("{\"___attrs\":{\"a\":\"new\",\"n\":5}}").value();
    copy->from_json(*source);
    // from_json merges: keep survives, a is overwritten, and n, whose JSON value is a number,
    // becomes an empty string.
    EXPECT_EQ(copy->attributes, (std::map<std::string, std::string>{{"a", "new"}, {"keep", "1"}, {"n", ""}}));

    auto without = rivlet::json::make_object();
    // A source without ___attrs leaves the attributes unchanged at three; the source itself then
    // prints ___attrs as null.
    copy->from_json(*without);
    EXPECT_EQ(without->to_string(), "{\"___attrs\":null}");
    EXPECT_EQ(copy->attributes.size(), 3u);
}

TEST(Object, EqualityIsIdentityAndAssignCopiesAttributes) {
    struct plain : rivlet::object {};
    plain a, b;
    a["k"] = "v";
    // Equality is identity: a equals only itself.
    EXPECT_TRUE(a.equals(a));
    EXPECT_FALSE(a.equals(b));
    b["other"] = "1";
    // assign replaces the attributes wholly, so b loses "other".
    b.assign(a);
    EXPECT_EQ(b.attributes, a.attributes);
    a.assign(a);
    EXPECT_EQ(a.attributes.size(), 1u);
}

TEST(Status, TextsComeFromTheTable) {
    EXPECT_STREQ(rivlet::status_string(0), "None");
    EXPECT_STREQ(rivlet::status_string(rivlet::error::bad_parameters), "Bad Parameters");
    EXPECT_STREQ(rivlet::status_string(rivlet::error::network_error), "Network Error");
    // Codes with no entry in the table, positive or negative, get the text "Unknown Error".
    for (rivlet::status unknown : {-32011, -32012, 5, -1, -32006})
        EXPECT_STREQ(rivlet::status_string(unknown), "Unknown Error") << unknown;
}

TEST(Cookie, UnregistersOnceUnlessTheRegistryIsGone) {
    int calls = 0;
    rivlet::cookie* seen = nullptr;
    {
        // The callback runs once, when the last shared copy goes, and receives the cookie's own
        // address.
        auto c = std::make_shared<rivlet::cookie>([&](rivlet::cookie* self) {
            ++calls;
            seen = self;
        });
        auto copy = c;
        c.reset();
        EXPECT_EQ(calls, 0);
        EXPECT_NE(copy.get(), nullptr);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_NE(seen, nullptr);
    {
        rivlet::cookie dead([&](rivlet::cookie*) { ++calls; });
        // With live cleared, destruction skips the callback, so calls stays at 1.
        dead.live = false;
    }
    EXPECT_EQ(calls, 1);
}

TEST(Uuid, TextForms) {
    rivlet::uuid id(
        {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    // The first three groups are read little-endian: bytes 00 01 02 03 print as 03020100, 04 05 as
    // 0504, and 06 07 as 0706. The last eight bytes print in order. Base64 encodes the bytes in
    // the order they are stored.
    EXPECT_EQ(id.to_string(), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_EQ(id.to_base64(), "AAECAwQFBgcICQoLDA0ODw==");
    rivlet::uuid high({0xFF, 0x10, 0xA0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    // Bytes FF 10 A0 00, reversed, print as 00a010ff.
    EXPECT_EQ(high.to_string(), "00a010ff-0000-0000-0000-000000000001");
}

} // namespace

namespace {

TEST(Expected, HoldsAValueOrARuntimeError) {
    rivlet::expected<int> value(7);
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(value.value(), 7);
    rivlet::expected<int> failure(std::runtime_error("key not found"));
    EXPECT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error_message(), "key not found");
    // value_or returns the fallback when there is no value.
    EXPECT_EQ(failure.value_or(3), 3);
}

#ifndef NDEBUG
// In debug builds, building an expected from range_error, a type derived from runtime_error,
// aborts with a message containing "sliced".
TEST(ExpectedDeathTest, ADerivedErrorWouldBeSlicedAndAsserts) {
    EXPECT_DEATH(rivlet::expected<int>(std::range_error("x")), "sliced");
}
#endif

} // namespace
