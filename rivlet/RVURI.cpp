// URIs over uriparser: which parts are kept and unescaped, the default ports, how the path is rebuilt
// and how the query is split.
#include "Rivlet/RVURI.h"
#include "Rivlet/RVHex.h"

#include <cstring>
#include <memory>
#include <uriparser/Uri.h>
#include <vector>

namespace rivlet {

namespace {

// Largest value a written port may have; parse rejects anything above it instead of narrowing it
// into the 32-bit port.
constexpr long highest_port = 65535;

// Ports used only when the text gives none, matched by exact, case-sensitive comparison with the
// unescaped scheme.
const struct {
    const char* scheme;
    std::int32_t port;
} default_ports[] = {
    {"http", 80},
    {"ws", 80},
    {"https", 443},
    {"wss", 443},
};

// A component uriparser did not find has null pointers, so an absent part becomes an empty string
// rather than a failure.
std::string text_of(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr)
        return std::string();
    return std::string(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

// The range points into text's own buffer, so it is valid only while that string lives and is not
// changed.
UriTextRangeA range_of(const std::string& text) {
    return UriTextRangeA{text.data(), text.data() + text.size()};
}

// Releases uriparser's parse result however parsing ends.
struct parsed_uri {
    // Value-initialised so the destructor can free it even when parsing fails before anything is
    // filled in.
    UriUriA uri{};
    ~parsed_uri() { uriFreeUriMembersA(&uri); }
};

} // namespace

// Empty pieces are dropped, so "a//b" gives {"a", "b"} and an empty text gives no pieces; the loop
// runs one step past the last separator to pick up the tail.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

uri::uri(const std::string& text) {
    parse(text);
}

// On failure it returns false before any member is assigned, so the object keeps its earlier
// values.
bool uri::parse(const std::string& text) {
    parsed_uri parsed;
    const char* error_position = nullptr;
    if (uriParseSingleUriExA(&parsed.uri, text.data(), text.data() + text.size(), &error_position) !=
        URI_SUCCESS)
        return false;

    const std::string port_text = text_of(parsed.uri.portText);
    long written_port = -1;
    if (!port_text.empty()) {
        // uriparser admits only digits here; anything longer than the highest port cannot fit.
        if (port_text.size() > 5 || std::strtol(port_text.c_str(), nullptr, 10) > highest_port)
            return false;
        written_port = std::strtol(port_text.c_str(), nullptr, 10);
    }

    scheme = unescape(text_of(parsed.uri.scheme));
    host = unescape(text_of(parsed.uri.hostText));
    // With no written port and a scheme missing from the table, port is left as it was.
    if (written_port >= 0) {
        port = static_cast<std::int32_t>(written_port);
    } else {
        for (const auto& entry : default_ports)
            if (scheme == entry.scheme)
                port = entry.port;
    }
    path.clear();
    // Each segment is unescaped and prefixed with a slash, so "a%20b/c" becomes "/a b/c"; the
    // query below stays escaped.
    for (const UriPathSegmentA* segment = parsed.uri.pathHead; segment != nullptr; segment = segment->next)
        path += "/" + unescape(text_of(segment->text));
    if (path.empty())
        path = "/";
    query = text_of(parsed.uri.query);
    return true;
}

std::string uri::to_string() const {
    // owner is false because every range points into this object's strings or the local vectors
    // below, which must stay alive until uriToStringA has run.
    UriUriA out{};
    out.owner = URI_FALSE;
    out.scheme = range_of(scheme);
    out.hostText = range_of(host);
    // An IPv6 literal must go out in brackets to be read back as a host.
    if (host.find(':') != std::string::npos)
        out.hostData.ipFuture = range_of(host);
    // A port of zero means none is written; port_text has to outlive out because portText points
    // into it.
    const std::string port_text = port != 0 ? std::to_string(port) : std::string();
    if (port != 0)
        out.portText = range_of(port_text);

    // Splitting drops empty segments, and escape_segment escapes every byte outside the unreserved
    // set, a slash included, so each node holds exactly one segment.
    const std::vector<std::string> segments = split(path, '/');
    std::vector<std::string> escaped;
    escaped.reserve(segments.size());
    for (const std::string& segment : segments)
        escaped.push_back(escape_segment(segment));
    std::vector<UriPathSegmentA> nodes(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        nodes[i].text = range_of(escaped[i]);
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    if (!nodes.empty()) {
        out.pathHead = &nodes.front();
        out.pathTail = &nodes.back();
    }
    if (!query.empty())
        out.query = range_of(query);

    int required = 0;
    if (uriToStringCharsRequiredA(&out, &required) != URI_SUCCESS)
        return std::string();
    // One more byte than uriparser reports, for the terminating zero that std::string then reads
    // up to.
    std::vector<char> buffer(static_cast<std::size_t>(required) + 1);
    int written = 0;
    if (uriToStringA(buffer.data(), &out, static_cast<int>(buffer.size()), &written) != URI_SUCCESS)
        return std::string();
    return std::string(buffer.data());
}

std::map<std::string, std::string> uri::query_parameters() const {
    std::map<std::string, std::string> parameters;
    // Only pieces with exactly one key and one value count: "a=1&b&c=2=3" gives just {a: 1}, and
    // for a repeated key the last value wins. Keys and values stay escaped.
    for (const std::string& piece : split(query, '&')) {
        const std::vector<std::string> parts = split(piece, '=');
        if (parts.size() == 2)
            parameters[parts[0]] = parts[1];
    }
    return parameters;
}

// Everything except letters, digits, '-', '.', '_' and '~' becomes a percent escape, for example a
// space as "%20" and the byte 0xE9 as "%E9".
std::string uri::escape(const std::string& text) {
    // By hand: uriparser's escape stops at a zero byte even when given the text's end.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string uri::escape_segment(const std::string& text) {
    return escape(text);
}

std::string uri::unescape(const std::string& text) {
    // By hand rather than through uriparser's C-string call, which ends the text at a decoded "%00".
    const auto digit = hex_digit_value;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both characters after '%' must be hex digits, so "%2F" becomes '/', while "%G1" or a
        // trailing "%2" is copied through unchanged.
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            out += static_cast<char>(digit(text[i + 1]) << 4 | digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace rivlet
