// JSON values: the one JSON representation of the system, with a tolerant parser that logs what it
// does not understand and reads on, and a writer of compact text (members in key order, "\/" for
// the solidus inside strings, reals with six significant digits).
#pragma once

#include "Rivlet/RVExpected.h"
#include "Rivlet/RVObject.h"

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace rivlet::json {

// The type tags; a value's type() is one of them.
enum type_tag : std::int32_t {
    string_type = 0,
    integer_type = 1,
    real_type = 2,
    object_type = 3,
    array_type = 4,
    boolean_type = 5,
    null_type = 6,
};

// Bounds of the parser: outside input never nests or runs further than this.
constexpr int max_depth = 256;
constexpr std::size_t max_text_size = 64 * 1024 * 1024;
// Every value of a parsed text is an object of its own, about 130 bytes with its place in its array or
// object, where its text may be 2 bytes ("0,"): a reader of outside input that holds the tree to a
// small multiple of the text bounds the number of values too.
constexpr std::size_t unbounded_values = static_cast<std::size_t>(-1);

class value;
smart_ref<value> make_object();
smart_ref<value> make_array();
using object_map = std::map<std::string, smart_ref<value>>;
using array_vector = std::vector<smart_ref<value>>;

class value : public object {
public:
    value() = default;
    value(const std::string& text) : m_payload(text) {}
    value(const char* text) : m_payload(std::string(text)) {}
    value(signed char number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(unsigned short number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(int number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(unsigned int number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(long number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(unsigned long number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(long long number) : m_payload(static_cast<std::int64_t>(number)) {}
    value(bool flag) : m_payload(flag) {}
    value(const value& other) : object(other) { assign(other); }
    value& operator=(const value& other) {
        assign(other);
        return *this;
    }
    ~value() override = default;

    std::int32_t type() const { return static_cast<std::int32_t>(m_payload.index()); }

    // Payload reads; each gives the fallback when the value is of another type.
    std::string as_string(const std::string& fallback = std::string()) const;
    std::int64_t as_integer(std::int64_t fallback = 0) const;
    double as_real(double fallback = 0) const;
    bool as_boolean(bool fallback = false) const;

    // The member of key: a value that is not an object first becomes an empty object, and a missing
    // key is inserted as a new null value. Reading a member therefore adds it.
    smart_ref<value> operator[](const std::string& key);
    smart_ref<value> operator[](const char* key) { return (*this)[std::string(key)]; }
    bool has_key(const std::string& key) const;
    // The member names of an object, in key order; empty for other types.
    std::vector<std::string> keys() const;
    // The members of an object; null for other types.
    const object_map* members() const { return std::get_if<object_map>(&m_payload); }

    // The element at index. A value that is not an array first becomes an array of index + 1
    // elements sharing one new null value. On an existing array an index past the end is logged
    // and answered with a new null value that belongs to no array.
    smart_ref<value> element(std::size_t index);
    smart_ref<value> at(std::size_t index) { return element(index); }
    // The number of elements of an array, of members of an object; 0 for other types.
    std::size_t size() const;
    // Appends; a value that is not an array first becomes an empty array.
    bool push_back(const smart_ref<value>& element);

    void set(bool flag) { m_payload = flag; }

    // Copies other one level deep: members and elements are shared, not copied.
    void assign(const value& other);
    using object::assign;
    // Deep equality; an integer never equals a real, a NaN equals nothing.
    bool equals(const value& other) const;
    using object::equals;

    // Parses text into a new value. Only an input that breaks a bound (max_depth, max_text_size)
    // gives an error; anything else yields whatever was recognised (null when nothing was).
    static expected<smart_ref<value>> parse(const std::string& text);
    // The same over length bytes at text, read where they lie; a text of more than max_values values
    // (members and elements each count, and so does the outermost value) is an error too.
    static expected<smart_ref<value>> parse(const char* text, std::size_t length,
                                            std::size_t max_values = unbounded_values);
    // Parses into this value; false when a bound stopped the parse.
    bool load_from_string(const std::string& text);
    // Reads as far as the end of the first value; false when a bound stopped the parse.
    bool load_from_stream(std::istream& input);

    // The compact text.
    std::string to_string() const;

private:
    friend class parser;
    friend void write_value(std::ostream& out, const value& v, bool indented);
    friend void write_compact(std::string& out, const value& v);
    friend smart_ref<value> make_object();
    friend smart_ref<value> make_array();

    std::variant<std::string, std::int64_t, double, object_map, array_vector, bool, std::monostate> m_payload{
        std::monostate()};
};

// Writes value into out. The compact form (pretty false) is the one the system uses everywhere.
void write(const value& v, std::ostream& out, bool pretty = false);

template <class T>
smart_ref<value> make_value(const T& v) {
    return smart_ref<value>(new value(v));
}
inline smart_ref<value> make_value() {
    return smart_ref<value>(new value());
}
smart_ref<value> make_object();
smart_ref<value> make_array();
// One process-wide null value. Copy it with assign; never change it.
smart_ref<value> null_value();

} // namespace rivlet::json
