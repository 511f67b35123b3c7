// URIs: a URI text parsed into scheme, host, port, path and query, and rebuilt from those fields;
// percent-encoding, its reverse, and splitting of texts.
#pragma once

#include "Rivlet/RVObject.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rivlet {

// The pieces of text between separators, in order, without empty pieces.
std::vector<std::string> split(const std::string& text, char separator);

class uri : public object {
public:
    uri() = default;
    // Parses text; a text that does not parse leaves the URI empty.
    explicit uri(const std::string& text);
    ~uri() override = default;

    // True when text is a URI whose port, when written, lies in 0..65535; otherwise nothing changes.
    bool parse(const std::string& text);
    // The URI rebuilt from the fields; an IPv6 host goes out in square brackets.
    std::string to_string() const;
    // The query's key=value pairs, still escaped; the last of a key wins, malformed pairs are left out.
    std::map<std::string, std::string> query_parameters() const;

    // Every byte other than A-Z a-z 0-9 - . _ ~ as "%XX".
    static std::string escape(const std::string& text);
    static std::string escape_segment(const std::string& text);
    // "%XX" to its byte; a "%" without two hexadecimal digits stays, as does "+".
    static std::string unescape(const std::string& text);

    std::string scheme;
    std::string host;
    std::int32_t port = 0;
    std::string path;
    std::string query;
};

} // namespace rivlet
