// JSON values: accessors, the tolerant parser and the compact writer.
#include "Rivlet/RVJSON.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVOutputFilter.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace rivlet::json {

// Each accessor returns the payload only when the variant holds exactly that kind, otherwise the
// fallback; nothing is converted between kinds, so as_real on an integer 3 returns the fallback
// rather than 3.0, and as_string on a number returns the fallback rather than its text.
std::string value::as_string(const std::string& fallback) const {
    const auto* text = std::get_if<std::string>(&m_payload);
    return text != nullptr ? *text : fallback;
}

// A parsed number is stored as an integer only when it had no '.' or exponent and fits in 64 bits
// (see convert_number), so "2.0" gives the fallback here.
std::int64_t value::as_integer(std::int64_t fallback) const {
    const auto* number = std::get_if<std::int64_t>(&m_payload);
    return number != nullptr ? *number : fallback;
}

double value::as_real(double fallback) const {
    const auto* number = std::get_if<double>(&m_payload);
    return number != nullptr ? *number : fallback;
}

bool value::as_boolean(bool fallback) const {
    const auto* flag = std::get_if<bool>(&m_payload);
    return flag != nullptr ? *flag : fallback;
}

// Any payload that is not an object is thrown away and replaced by an empty object, so indexing a
// string turns it into an object. A missing key is inserted with a fresh null value, so even a
// read creates the key; use has_key to test without that. The returned reference is the stored
// member, so writing through it changes this object.
smart_ref<value> value::operator[](const std::string& key) {
    if (type() != object_type)
        m_payload = object_map();
    smart_ref<value>& member = std::get<object_map>(m_payload)[key];
    if (!member)
        member = make_value();
    return member;
}

// Never creates the key, unlike operator[]; false for every value that is not an object.
bool value::has_key(const std::string& key) const {
    const auto* members = std::get_if<object_map>(&m_payload);
    return members != nullptr && members->count(key) != 0;
}

// Names come in the map's iteration order, the same order equals and both writers walk.
std::vector<std::string> value::keys() const {
    std::vector<std::string> names;
    if (const auto* members = std::get_if<object_map>(&m_payload)) {
        names.reserve(members->size());
        for (const auto& member : *members)
            names.push_back(member.first);
    }
    return names;
}

// A value that is not an array becomes an array of index+1 elements and the last one is returned.
// On an existing array an index past the end only logs and returns a new null value that belongs
// to no array, so writes through it are lost: on an array of size 2, element(5) logs "(size 2)"
// and the array stays at 2.
smart_ref<value> value::element(std::size_t index) {
    if (type() != array_type) {
        m_payload = array_vector(index + 1, make_value());
        return std::get<array_vector>(m_payload)[index];
    }
    array_vector& elements = std::get<array_vector>(m_payload);
    if (index >= elements.size()) {
        RV_LOG(log::error, "array index %zu is out of range (size %zu)", index, elements.size());
        return make_value();
    }
    return elements[index];
}

// Strings, numbers, booleans and null all count as 0.
std::size_t value::size() const {
    if (const auto* elements = std::get_if<array_vector>(&m_payload))
        return elements->size();
    if (const auto* members = std::get_if<object_map>(&m_payload))
        return members->size();
    return 0;
}

// A payload that is not an array is replaced by an empty one first, so push_back on a string
// leaves a one-element array; the result is always true.
bool value::push_back(const smart_ref<value>& element) {
    if (type() != array_type)
        m_payload = array_vector();
    std::get<array_vector>(m_payload).push_back(element);
    return true;
}

// Because the payload's containers hold counted references, after assign a member changed through
// this value changes in other as well.
void value::assign(const value& other) {
    if (&other == this)
        return;
    m_payload = other.m_payload; // maps and vectors of counted references: members are shared
}

// A deep comparison: kinds must match first, so integer 1 and real 1.0 are different, and null
// equals null. Containers are compared member by member through equals.
bool value::equals(const value& other) const {
    if (&other == this)
        return true;
    if (type() != other.type())
        return false;
    switch (type()) {
    case string_type:
        return std::get<std::string>(m_payload) == std::get<std::string>(other.m_payload);
    case integer_type:
        return std::get<std::int64_t>(m_payload) == std::get<std::int64_t>(other.m_payload);
    case real_type:
        return std::get<double>(m_payload) == std::get<double>(other.m_payload);
    case boolean_type:
        return std::get<bool>(m_payload) == std::get<bool>(other.m_payload);
    case null_type:
        return true;
    case object_type: {
        const object_map& a = std::get<object_map>(m_payload);
        const object_map& b = std::get<object_map>(other.m_payload);
        if (a.size() != b.size())
            return false;
        // The walk compares the two maps position by position, so two objects are equal only when
        // their maps list the same keys in the same order with equal values.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i->first != j->first || !i->second->equals(*j->second))
                return false;
        }
        return true;
    }
    case array_type: {
        const array_vector& a = std::get<array_vector>(m_payload);
        const array_vector& b = std::get<array_vector>(other.m_payload);
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!a[i]->equals(*b[i]))
                return false;
        }
        return true;
    }
    }
    // Reached only when type() returns a kind none of the cases above names.
    return false;
}

// The tolerant parser. Reads one character at a time from a stream buffer so that it stops right
// after the first value, as the callers that read several values from one stream expect.
class parser {
public:
    // max_values bounds how many values the parse may start, nested members and elements included;
    // the default also marks the text as trusted for tell().
    explicit parser(std::streambuf* input, std::size_t max_values = unbounded_values)
        : m_input(input), m_max_values(max_values) {}

    // True once a bound ended the parse (too many values, too deep, or too many bytes); from then
    // on next only returns eof.
    bool stopped() const { return m_stopped; }

    // Whether a complaint about the text is logged: every one of trusted text, only the first of
    // outside input (a parse with a bound on its values), whose others are counted and told once at
    // its end (tell_left_out): a peer's text never writes a line per byte.
    bool tell() { return m_max_values == unbounded_values || m_complaints++ == 0; }
    void tell_left_out() const {
        if (m_complaints > 1)
            RV_LOG(log::warning, "%zu more problems of the same JSON text left out", m_complaints - 1);
    }
    // The bound that stopped the parse was the number of values.
    bool too_many_values() const { return m_too_many; }

    // Reads the first value of the input into v; false when nothing started a value.
    bool parse_value(value& v) {
        // enter counts the value and one level of depth; the level is given back here after the
        // value, so the recursion through read_object and read_array keeps m_depth equal to the
        // current nesting.
        if (!enter())
            return false;
        const bool found = read_value(v);
        --m_depth;
        return found;
    }

    // The two bytes are put back second first, so next returns them again in their first order; an
    // empty or one-byte input passes the check.
    bool check_encoding() {
        // UTF-16 text has a zero byte in one of its first two.
        const int first = next();
        const int second = next();
        if (first == 0 || second == 0) {
            RV_LOG(log::error, "file is not in UTF-8 format");
            return false;
        }
        if (second != eof)
            back(second);
        if (first != eof)
            back(first);
        return true;
    }

private:
    // Distinct from every byte, since next hands bytes out as 0 to 255.
    static constexpr int eof = -1;

    // Put-back characters come out first, the last one put back first, then the stream. Only bytes
    // taken from the stream count against max_text_size; the first byte past it stops the parse
    // for good.
    int next() {
        if (m_stopped)
            return eof;
        int c;
        if (!m_pushed.empty()) {
            c = m_pushed.back();
            m_pushed.pop_back();
            return c;
        }
        const auto got = m_input->sbumpc();
        if (std::char_traits<char>::eq_int_type(got, std::char_traits<char>::eof()))
            return eof;
        if (++m_consumed > max_text_size) {
            RV_LOG(log::error, "JSON text longer than %zu bytes. stopping...", max_text_size);
            m_stopped = true;
            return eof;
        }
        // Through unsigned char, so a byte of 0x80 or more reads as 128 to 255 and never as eof.
        return static_cast<unsigned char>(std::char_traits<char>::to_char_type(got));
    }

    // Puts c back: into the stream when it can take it, so that bytes after the value stay there.
    void back(int c) {
        if (c == eof)
            return;
        // When characters are already pending they come out before the stream, and c must come out
        // before them, so it joins m_pushed instead.
        if (m_pushed.empty() &&
            !std::char_traits<char>::eq_int_type(m_input->sungetc(), std::char_traits<char>::eof())) {
            // The byte goes back into the stream and is counted again when it is reread.
            --m_consumed;
            return;
        }
        m_pushed.push_back(c);
    }

    // Every value counts, containers and their contents alike. With max_values 3, "[1,2,3]" is
    // four values: the array is 1, the numbers 2, 3 and 4, so the last number stops the parse and
    // too_many_values reports it.
    bool enter() {
        if (m_stopped)
            return false;
        if (++m_values > m_max_values) {
            RV_LOG(log::error, "JSON text of more than %zu values. stopping...", m_max_values);
            m_stopped = true;
            m_too_many = true;
            return false;
        }
        if (++m_depth > max_depth) {
            RV_LOG(log::error, "JSON text nested deeper than %d levels. stopping...", max_depth);
            m_stopped = true;
            // parse_value gives back the level only after a value that entered, so a refused one
            // gives it back here.
            --m_depth;
            return false;
        }
        return true;
    }

    static bool is_blank(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

    // Skips blanks and unknown characters until something starts a value, and returns false only
    // when the input ends first. In "truX5" the 't' starts a word, read_word consumes 'r', 'u' and
    // the mismatching 'X', and the scan goes on to read 5.
    bool read_value(value& v) {
        for (int c = next(); c != eof; c = next()) {
            switch (c) {
            case '"':
                v.m_payload = std::string();
                read_string(std::get<std::string>(v.m_payload));
                return true;
            case '{':
                v.m_payload = object_map();
                read_object(v);
                return true;
            case '[':
                v.m_payload = array_vector();
                read_array(v);
                return true;
            case 'n':
                // Only a broken null is complained about; broken true and false are skipped
                // without a word.
                if (read_word("ull", true)) {
                    v.m_payload = std::monostate();
                    return true;
                }
                break;
            case 't':
                if (read_word("rue", false)) {
                    v.m_payload = true;
                    return true;
                }
                break;
            case 'f':
                if (read_word("alse", false)) {
                    v.m_payload = false;
                    return true;
                }
                break;
            case '\t':
            case '\n':
            case '\r':
            case ' ':
                break;
            default:
                // The sign or digit is put back so that read_number reads the whole number itself.
                if (c == '-' || (c >= '0' && c <= '9')) {
                    back(c);
                    read_number(v);
                    return true;
                }
                if (tell())
                    RV_LOG(log::error, "invalid character found");
                break;
            }
        }
        return false;
    }

    // The rest of a word, letter by letter; a mismatch lets the scan go on after that character.
    bool read_word(const char* rest, bool log_mismatch) {
        // Characters up to and including the mismatch are consumed and not put back.
        for (const char* p = rest; *p != '\0'; ++p) {
            const int c = next();
            if (c != *p) {
                if (log_mismatch && c != eof && tell())
                    RV_LOG(log::error, "invalid characters found");
                return false;
            }
        }
        return true;
    }

    // -1 tells read_unicode_escape the character is no hex digit.
    static int hex_digit(int c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    }

    // One to three bytes, enough for every code below 0x10000, the most four hex digits can give:
    // 0xE9 becomes 0xC3 0xA9.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // After the opening quote. Input that ends first leaves the string empty.
    void read_string(std::string& result) {
        // Bytes outside escapes are copied unchanged, so UTF-8 text passes through; the text is
        // moved into result only at the closing quote.
        std::string text;
        for (int c = next(); c != eof; c = next()) {
            if (c == '"') {
                result = std::move(text);
                return;
            }
            if (c != '\\') {
                text += static_cast<char>(c);
                continue;
            }
            const int escape = next();
            switch (escape) {
            case '"':
            case '/':
            case '\\':
                text += static_cast<char>(escape);
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u':
                read_unicode_escape(text);
                break;
            default:
                // Input that ends right after a backslash leaves result unassigned, as an
                // unterminated string does.
                if (escape == eof)
                    return;
                break; // both characters are dropped
            }
        }
    }

    void read_unicode_escape(std::string& text) {
        unsigned code = 0;
        bool valid = true;
        for (int i = 0; i < 4; ++i) {
            const int c = next();
            const int digit = hex_digit(c);
            if (digit < 0) {
                if (tell())
                    RV_LOG(log::warning, "invalid \\u character...skipping");
                valid = false;
                if (c == eof)
                    return;
                continue;
            }
            code = code << 4 | static_cast<unsigned>(digit);
        }
        if (!valid || code == 0)
            return;
        if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD; // a surrogate half on its own is not a character
        append_utf8(text, code);
    }

    // c is the character already read; it ends on the first one that is not blank.
    void skip_blanks_and(int& c) {
        while (is_blank(c))
            c = next();
    }

    // Skips to the next ',' (true: another member or element follows) or the closing character.
    bool skip_to_separator(int closing) {
        // Whatever lies between a value and the separator is skipped without a word: "[1 x, 2]"
        // reads as [1,2]. Input that ends first closes the container as if its closing character
        // had come.
        for (int c = next(); c != eof; c = next()) {
            if (c == ',')
                return true;
            if (c == closing)
                return false;
        }
        return false;
    }

    // A repeated key finds the member already made by operator[], and the new value overwrites it,
    // so the last one wins. A character other than a quote where a key belongs is skipped.
    void read_object(value& v) {
        for (int c = next(); c != eof; c = next()) {
            if (c == '}')
                return;
            if (is_blank(c))
                continue;
            if (c != '"') {
                if (tell())
                    RV_LOG(log::warning, "expected '\"', got %c. ignoring...", c);
                continue;
            }
            std::string key;
            read_string(key);
            c = next();
            skip_blanks_and(c);
            // In {"a" 1} the '1' is consumed here, the next character '}' closes the object, and
            // it stays empty.
            if (c != ':')
                continue; // the key is dropped; the scan goes on after this character
            c = next();
            skip_blanks_and(c);
            // Puts back the value's first character for parse_value; back ignores eof.
            back(c);
            // The member exists before its value is read: in {"a":} the '}' is skipped as an
            // invalid character, the input ends, and "a" stays null.
            smart_ref<value> member = v[key];
            // A value missing only because the input ended leaves the member null and the loop
            // goes on; a stop by a bound ends the object at once.
            if (!parse_value(*member) && m_stopped)
                return;
            if (!skip_to_separator('}'))
                return;
        }
    }

    // Each element is appended before it is read and removed again when nothing started a value,
    // which happens only at the end of the input; "[1,]" reads as [1].
    void read_array(value& v) {
        for (int c = next(); c != eof; c = next()) {
            if (c == ']')
                return;
            if (is_blank(c))
                continue;
            back(c);
            smart_ref<value> element = make_value();
            array_vector& elements = std::get<array_vector>(v.m_payload);
            elements.push_back(element);
            if (!parse_value(*element)) {
                std::get<array_vector>(v.m_payload).pop_back();
                if (m_stopped)
                    return;
            }
            if (!skip_to_separator(']'))
                return;
        }
    }

    void read_number(value& v) {
        std::string text;
        int c = next();
        // A '0' followed by another '0' reads as integer 0 at once, the second '0' staying unread;
        // inside an array skip_to_separator then passes over it, so "[00]" reads as [0]. "01" goes
        // on below and reads as 1.
        if (c == '0') {
            const int after = next();
            back(after);
            if (after == '0') {
                v.m_payload = std::int64_t(0);
                return;
            }
        }
        bool dot = false, exponent = false;
        // The text is gathered loosely: a '-' after the first character is dropped with a
        // complaint, a second '.' or one after the exponent is dropped, and so is a second 'e';
        // "1.2.3" becomes "1.23" and reads as 1.23, "1-2" reads as 12.
        for (; c != eof; c = next()) {
            if (c == '-') {
                if (text.empty()) {
                    text += '-';
                } else {
                    if (tell())
                        RV_LOG(log::warning, "expected [0-9][.][e][E], got %c. ignoring...", c);
                }
            } else if (c >= '0' && c <= '9') {
                text += static_cast<char>(c);
            } else if (c == '.') {
                if (!dot && !exponent)
                    text += '.';
                dot = true;
            } else if (c == 'e' || c == 'E') {
                if (!exponent) {
                    text += 'e';
                    exponent = true;
                    // Only a sign right after the 'e' is kept: "1e+5" gives the real 100000.
                    const int sign = next();
                    if (sign == '+' || sign == '-')
                        text += static_cast<char>(sign);
                    else
                        back(sign);
                }
            } else {
                back(c);
                break;
            }
        }
        convert_number(text, dot || exponent, v);
    }

    // Conversions are locale-independent (from_chars). Texts that do not convert read as 0; an
    // integer beyond 64 bits reads as a real.
    static void convert_number(const std::string& text, bool real, value& v) {
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (!real) {
            std::int64_t integer = 0;
            const auto result = std::from_chars(first, last, integer);
            if (result.ec == std::errc()) {
                v.m_payload = integer;
                return;
            }
            // A text with no digits such as "-" reads as 0; "99999999999999999999" is out of range
            // for 64 bits and goes on to read as the real 1e20.
            if (result.ec != std::errc::result_out_of_range) {
                v.m_payload = std::int64_t(0);
                return;
            }
        }
        double number = 0;
        const auto result = std::from_chars(first, last, number);
        // A real out of range, such as "1e999", reads as 0.0.
        v.m_payload = result.ec == std::errc() && std::isfinite(number) ? number : 0.0;
    }

    std::streambuf* m_input;
    std::size_t m_max_values;
    // Values started so far, compared against m_max_values in enter.
    std::size_t m_values = 0;
    // Complaints so far; only the first is logged for bounded input.
    std::size_t m_complaints = 0;
    // Characters the stream could not take back, read again last in, first out.
    std::vector<int> m_pushed;
    // Bytes taken from the stream less those given back to it.
    std::size_t m_consumed = 0;
    int m_depth = 0;
    bool m_stopped = false;
    bool m_too_many = false;
};

namespace {

// False when a bound stopped the parse; too_many tells whether it was the number of values.
bool load_with(value& v, std::istream& input, std::size_t max_values, bool& too_many) {
    // A stream with no buffer reads nothing, leaves v unchanged and counts as success.
    std::streambuf* buffer = input.rdbuf();
    if (buffer == nullptr)
        return true;
    parser reader(buffer, max_values);
    // Text that looks like UTF-16 is logged but still reported as success, with v unchanged.
    if (!reader.check_encoding())
        return true;
    // Only the first value is read; whatever follows stays in the stream for the caller. Nothing
    // found is no failure: empty input leaves v as it was and returns true.
    reader.parse_value(v);
    reader.tell_left_out();
    too_many = reader.too_many_values();
    return !reader.stopped();
}

} // namespace

// Trusted input: no bound on the values, and every complaint is logged.
bool value::load_from_stream(std::istream& input) {
    bool too_many = false;
    return load_with(*this, input, unbounded_values, too_many);
}

namespace {

// Reads bytes where they lie, without copying them into a stream of their own.
class view_buffer : public std::streambuf {
public:
    // setg needs char* although the buffer is only read and ungot; the bytes must outlive it,
    // which holds because it lives only for one load.
    view_buffer(const char* text, std::size_t length) {
        char* first = const_cast<char*>(text);
        setg(first, first, first + length);
    }
};

bool load_from_view(value& v, const char* text, std::size_t length, std::size_t max_values, bool& too_many) {
    view_buffer buffer(text, length);
    std::istream input(&buffer);
    return load_with(v, input, max_values, too_many);
}

} // namespace

bool value::load_from_string(const std::string& text) {
    bool too_many = false;
    return load_from_view(*this, text.data(), text.size(), unbounded_values, too_many);
}

expected<smart_ref<value>> value::parse(const std::string& text) {
    return parse(text.data(), text.size());
}

// A parse with a bound on its values reads outside input: it logs its first complaint about the text
// and then only how many more there were.
expected<smart_ref<value>> value::parse(const char* text, std::size_t length, std::size_t max_values) {
    // Checked before reading, so next's byte bound can never stop this parse and a stop without
    // too_many means depth.
    if (length > max_text_size)
        return expected<smart_ref<value>>(std::runtime_error("JSON text too long"));
    smart_ref<value> result = make_value();
    bool too_many = false;
    // Malformed text is no error here: only a bound's stop fails, so "" or "xyz" gives a null
    // value.
    if (!load_from_view(*result, text, length, max_values, too_many))
        return expected<smart_ref<value>>(
            std::runtime_error(too_many ? "JSON text of too many values" : "JSON text nested too deeply"));
    return result;
}

namespace {

void write_string(std::ostream& out, const std::string& text) {
    out.put('"');
    for (const char c : text) {
        switch (c) {
        case '\b':
            out << "\\b";
            break;
        case '\t':
            out << "\\t";
            break;
        case '\n':
            out << "\\n";
            break;
        case '\f':
            out << "\\f";
            break;
        case '\r':
            out << "\\r";
            break;
        case '"':
            out << "\\\"";
            break;
        case '\\':
            out << "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out << "\\u00" << digits[(c >> 4) & 0xF] << digits[c & 0xF];
            } else {
                out.put(c);
            }
        }
    }
    out.put('"');
}

// NaN and infinities are written as null, which reads back as null, not as a real.
void write_real(std::ostream& out, double number) {
    if (!std::isfinite(number)) {
        out << "null";
        return;
    }
    // "%g" with six significant digits, always in the C locale.
    char text[64];
    // Six significant digits lose precision: 123456789.0 is written as 1.23457e+08 and 3.14159265
    // as 3.14159.
    const auto result = std::to_chars(text, text + sizeof text, number, std::chars_format::general, 6);
    out.write(text, result.ptr - text);
}

// Installs a filter on out for as long as it lives.
template <class Policy>
class scoped_filter {
public:
    // Members are built in declaration order, m_previous before m_filter, so the filter wraps the
    // stream's own buffer; the destructor body puts that buffer back before m_filter is destroyed.
    explicit scoped_filter(std::ostream& out) : m_out(out), m_previous(out.rdbuf()), m_filter(m_previous) {
        m_out.rdbuf(&m_filter);
    }
    ~scoped_filter() { m_out.rdbuf(m_previous); }

private:
    std::ostream& m_out;
    std::streambuf* m_previous;
    output_filter<Policy> m_filter;
};

// The writer's long form: the opening character, each item on a line of its own, indented, the
// items separated by ",", the closing character; "{}" or "[]" when empty. The canceller compacts it.
// The compact form skips the indentation it would drop: one filter per level made deep text cost
// the cube of its depth.
template <class Items, class WriteItem>
void write_container(std::ostream& out, char open, char close, const Items& items, bool indented,
                     WriteItem write_item) {
    // An empty container is written on one line with no newline inside.
    if (items.empty()) {
        out << open << close;
        return;
    }
    out << open << '\n';
    const auto write_items = [&] {
        bool first = true;
        for (const auto& item : items) {
            if (!first)
                out << ",\n";
            first = false;
            write_item(item);
        }
    };
    if (indented) {
        scoped_filter<Indenter> indent(out);
        write_items();
    } else {
        write_items();
    }
    out << '\n' << close;
}

} // namespace

// Recursive, one level per nesting level of the value. Without indentation, an object holding "a"
// : 1 is written as {, a newline, "a" : 1, a newline and }.
void write_value(std::ostream& out, const value& v, bool indented) {
    switch (v.type()) {
    case string_type:
        write_string(out, std::get<std::string>(v.m_payload));
        break;
    case integer_type: {
        char text[32];
        // An int64 needs at most 20 characters, so the 32-byte buffer always suffices.
        const auto result = std::to_chars(text, text + sizeof text, std::get<std::int64_t>(v.m_payload));
        out.write(text, result.ptr - text);
        break;
    }
    case real_type:
        write_real(out, std::get<double>(v.m_payload));
        break;
    case boolean_type:
        out << (std::get<bool>(v.m_payload) ? "true" : "false");
        break;
    case null_type:
        out << "null";
        break;
    case object_type:
        write_container(out, '{', '}', std::get<object_map>(v.m_payload), indented,
                        [&out, indented](const auto& member) {
                            write_string(out, member.first);
                            out << " : ";
                            write_value(out, *member.second, indented);
                        });
        break;
    case array_type:
        write_container(
            out, '[', ']', std::get<array_vector>(v.m_payload), indented,
            [&out, indented](const smart_ref<value>& element) { write_value(out, *element, indented); });
        break;
    }
}

namespace {

// A string as the compact form writes it: the escapes of write_string, and "\/" for every solidus.
void append_string(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[(c >> 4) & 0xF];
                out += digits[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace

// The compact form straight into a string: what the pretty form becomes once its layout is dropped.
void write_compact(std::string& out, const value& v) {
    // Numbers are formatted as write_value formats them, reals to six significant digits; no space
    // or newline is written, so an object holding a = 1 and b = [true, null] becomes
    // {"a":1,"b":[true,null]}.
    switch (v.type()) {
    case string_type:
        append_string(out, std::get<std::string>(v.m_payload));
        break;
    case integer_type: {
        char text[32];
        const auto result = std::to_chars(text, text + sizeof text, std::get<std::int64_t>(v.m_payload));
        out.append(text, static_cast<std::size_t>(result.ptr - text));
        break;
    }
    case real_type: {
        const double number = std::get<double>(v.m_payload);
        if (!std::isfinite(number)) {
            out += "null";
            break;
        }
        char text[64];
        const auto result = std::to_chars(text, text + sizeof text, number, std::chars_format::general, 6);
        out.append(text, static_cast<std::size_t>(result.ptr - text));
        break;
    }
    case boolean_type:
        out += std::get<bool>(v.m_payload) ? "true" : "false";
        break;
    case null_type:
        out += "null";
        break;
    case object_type: {
        out += '{';
        bool first = true;
        for (const auto& member : std::get<object_map>(v.m_payload)) {
            if (!first)
                out += ',';
            first = false;
            append_string(out, member.first);
            out += ':';
            write_compact(out, *member.second);
        }
        out += '}';
        break;
    }
    case array_type: {
        out += '[';
        bool first = true;
        for (const smart_ref<value>& element : std::get<array_vector>(v.m_payload)) {
            if (!first)
                out += ',';
            first = false;
            write_compact(out, *element);
        }
        out += ']';
        break;
    }
    }
}

// The compact form is built in memory by to_string and written in one piece; the pretty form
// writes through the solidus filter, installed for the whole write and removed when solidus goes
// out of scope.
void write(const value& v, std::ostream& out, bool pretty) {
    if (!pretty) {
        const std::string text = v.to_string();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    scoped_filter<Solidusescaper> solidus(out);
    write_value(out, v, pretty);
}

std::string value::to_string() const {
    std::string out;
    write_compact(out, *this);
    return out;
}

// The payload is set to an empty object so that type() reports an object and writing gives "{}"
// even before any member is added.
smart_ref<value> make_object() {
    smart_ref<value> v = make_value();
    v->m_payload = object_map();
    return v;
}

smart_ref<value> make_array() {
    smart_ref<value> v = make_value();
    v->m_payload = array_vector();
    return v;
}

// Made on the first call; every later call returns a reference to that same value, so a change
// made through one caller's reference is seen by all.
smart_ref<value> null_value() {
    static smart_ref<value> shared = make_value();
    return shared;
}

} // namespace rivlet::json
