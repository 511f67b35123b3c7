// Objects: attribute maps, their JSON form and typed reads, reference counts, cookies.
#include "Rivlet/RVObject.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVPlatform.h"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace rivlet {

namespace {

// Set at load, cleared by the first object: the platform start-up runs before that object is done.
bool platform_startup_pending = true;

// Outcomes of parse_decimal; read_int32 and get<unsigned long long> turn the two failures into the
// errors "not a number" and "out of range".
enum class parse_result { ok, not_a_number, out_of_range };

// Reads a decimal integer the way the standard conversions do: leading blanks, an optional sign,
// then digits up to the first non-digit. The magnitude must fit in limit (limit + 1 when negative
// and negative_extra is set).
parse_result parse_decimal(const std::string& text, unsigned long long limit, bool negative_extra,
                           bool& negative, unsigned long long& magnitude) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    magnitude = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // With the int32 limit, negative_extra and a minus sign, bound is 2147483648, so
        // "-2147483648" parses while "2147483648" does not.
        const unsigned long long bound = limit + (negative && negative_extra ? 1 : 0);
        // This tests magnitude * 10 + digit > bound without overflowing. With bound 2147483647 and
        // magnitude 214748364, digit 8 gives (2147483647 - 8) / 10 = 214748363, which is out of
        // range. Digit 7 gives 214748364, which passes.
        if (magnitude > (bound - digit) / 10)
            return parse_result::out_of_range;
        magnitude = magnitude * 10 + digit;
    }
    // A sign or blanks with no digit after them is not a number. Text after the digits is ignored,
    // so "12abc" reads as 12.
    return digits == 0 ? parse_result::not_a_number : parse_result::ok;
}

// A missing key is an error, while an empty value reads as 0. get<int>, get<short> and get<char>
// all go through here.
expected<std::int32_t> read_int32(const std::map<std::string, std::string>& attributes,
                                  const std::string& key) {
    const auto found = attributes.find(key);
    if (found == attributes.end())
        return expected<std::int32_t>(std::runtime_error("key not found"));
    if (found->second.empty())
        return 0;
    bool negative;
    unsigned long long magnitude;
    switch (
        parse_decimal(found->second, std::numeric_limits<std::int32_t>::max(), true, negative, magnitude)) {
    case parse_result::not_a_number:
        return expected<std::int32_t>(std::runtime_error("not a number"));
    case parse_result::out_of_range:
        return expected<std::int32_t>(std::runtime_error("out of range"));
    case parse_result::ok:
        break;
    }
    // The magnitude is at most 2147483648 when negative, so negating it as long long and then
    // narrowing gives at least INT32_MIN.
    return negative ? static_cast<std::int32_t>(-static_cast<long long>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

// An error keeps its message. A value goes through uint32 to T, so only its low bits of T's width
// survive.
template <class T>
expected<T> narrow(const expected<std::int32_t>& wide) {
    if (!wide.has_value())
        return expected<T>(std::runtime_error(wide.error_message()));
    // The low bits, as the reference implementation keeps them ("300" reads as 44).
    return static_cast<T>(static_cast<std::uint32_t>(wide.value()));
}

} // namespace

// The flag is cleared before the call, so an object constructed while start-up runs does not start
// it again.
object::object() {
    if (platform_startup_pending) {
        platform_startup_pending = false;
        platform::initialize();
    }
}

// Delegating to the default constructor lets a copy trigger start-up too. Only attributes come
// from other, and m_count is not taken from it.
object::object(const object& other) : object() {
    attributes = other.attributes;
}

object& object::operator=(const object& other) {
    attributes = other.attributes;
    return *this;
}

object::~object() = default;

// fetch_sub returns the count before the decrement, so only the release that takes it from 1 to 0
// deletes. The object must therefore come from new.
void object::release() const {
    if (m_count.fetch_sub(1) == 1)
        delete this;
}

// Each attribute is written as a JSON string under "___attrs". Other members of target are left as
// they are.
void object::to_json(json::value& target) const {
    smart_ref<json::value> attrs = json::make_value();
    for (const auto& [key, text] : attributes)
        (*attrs)[key]->assign(json::value(text));
    target["___attrs"]->assign(*attrs);
}

// Identity, not equal attributes: two objects holding the same map are still unequal.
bool object::equals(const object& other) const {
    return this == &other;
}

void object::assign(const object& other) {
    if (&other == this)
        return;
    attributes = other.attributes;
}

smart_ref<json::value> object::as_json() const {
    smart_ref<json::value> result = json::make_value();
    to_json(*result);
    return result;
}

// Merges rather than replaces: keys absent from source keep their values. A value that is not a
// string becomes empty, which the integer reads turn into 0.
void object::from_json(json::value& source) {
    smart_ref<json::value> attrs = source["___attrs"];
    if (attrs->type() == json::null_type)
        return;
    for (const std::string& key : attrs->keys()) {
        smart_ref<json::value> member = (*attrs)[key];
        attributes[key] = member->type() == json::string_type ? member->as_string() : std::string();
    }
}

// Stored as decimal text, which read_int32 reads back unchanged.
template <>
void object::set<int>(const std::string& key, int value) {
    attributes[key] = std::to_string(value);
}

template <>
expected<char> object::get<char>(const std::string& key) const {
    return narrow<char>(read_int32(attributes, key));
}

template <>
expected<short> object::get<short>(const std::string& key) const {
    return narrow<short>(read_int32(attributes, key));
}

template <>
expected<int> object::get<int>(const std::string& key) const {
    const expected<std::int32_t> value = read_int32(attributes, key);
    if (!value.has_value())
        return expected<int>(std::runtime_error(value.error_message()));
    return value.value();
}

// The limit is the full unsigned range with no extra for the sign, so bound - digit cannot wrap.
// "-1" reads as 18446744073709551615.
template <>
expected<unsigned long long> object::get<unsigned long long>(const std::string& key) const {
    const auto found = attributes.find(key);
    if (found == attributes.end())
        return expected<unsigned long long>(std::runtime_error("key not found"));
    if (found->second.empty())
        return 0ULL;
    bool negative;
    unsigned long long magnitude;
    switch (parse_decimal(found->second, std::numeric_limits<unsigned long long>::max(), false, negative,
                          magnitude)) {
    case parse_result::not_a_number:
        return expected<unsigned long long>(std::runtime_error("not a number"));
    case parse_result::out_of_range:
        return expected<unsigned long long>(std::runtime_error("out of range"));
    case parse_result::ok:
        break;
    }
    // A minus sign wraps around, as the standard unsigned conversion does.
    return negative ? 0ULL - magnitude : magnitude;
}

// The raw text, returned as is, including an empty value.
template <>
expected<std::string> object::get<std::string>(const std::string& key) const {
    const auto found = attributes.find(key);
    if (found == attributes.end())
        return expected<std::string>(std::runtime_error("key not found"));
    return found->second;
}

cookie::cookie(std::function<void(cookie*)> unregister_function)
    : unregister(std::move(unregister_function)) {}

// The callback runs only while live is set and a callback was given.
cookie::~cookie() {
    if (live && unregister)
        unregister(this);
}

} // namespace rivlet
