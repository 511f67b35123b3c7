// Stream-buffer filters that sit in front of another buffer and pass each character through a
// policy: the JSON writer's indentation, its "\/" escape and the compacting of its output.
#pragma once

#include <streambuf>

namespace rivlet {

// Passes a tab before each character that starts a line.
struct Indenter {
    bool at_line_start = true;
    template <class Put>
    void filter(char c, Put put) {
        if (at_line_start && c != '\n')
            put('\t');
        put(c);
        at_line_start = c == '\n';
    }
};

// Tracks JSON strings and their escapes: a quote toggles in-string unless escaped.
struct string_tracker {
    bool in_string = false;
    bool escaped = false;
    // Call after deciding on c.
    void advance(char c) {
        if (c == '"' && !escaped)
            in_string = !in_string;
        escaped = in_string && !escaped && c == '\\';
    }
};

// Writes an unescaped solidus inside a string as "\/".
struct Solidusescaper {
    string_tracker tracker;
    template <class Put>
    void filter(char c, Put put) {
        if (tracker.in_string && !tracker.escaped && c == '/') {
            put('\\');
            put('/');
        } else {
            put(c);
        }
        tracker.advance(c);
    }
};

// Drops tabs, line feeds and carriage returns everywhere and blanks outside strings.
struct IndentCanceller {
    string_tracker tracker;
    template <class Put>
    void filter(char c, Put put) {
        const bool drop = c == '\t' || c == '\n' || c == '\r' || (c == ' ' && !tracker.in_string);
        if (!drop)
            put(c);
        tracker.advance(c);
    }
};

// A stream buffer that filters each character into its target buffer. Install it with
// stream.rdbuf(&filter) and put the previous buffer back to remove it.
template <class Policy>
class output_filter : public std::streambuf {
public:
    explicit output_filter(std::streambuf* target) : m_target(target) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        bool ok = true;
        m_policy.filter(traits_type::to_char_type(c), [&](char out) {
            if (traits_type::eq_int_type(m_target->sputc(out), traits_type::eof()))
                ok = false;
        });
        return ok ? c : traits_type::eof();
    }

private:
    std::streambuf* m_target;
    Policy m_policy;
};

} // namespace rivlet
