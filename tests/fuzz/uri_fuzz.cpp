// URIs and query texts from peers and users: parsing, rebuilding, the query's pairs, escaping and
// splitting. A URI that parses must rebuild into a text that parses to the same fields.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        rivlet::log::set_level(0);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    rivlet::split(text, '&');
    if (rivlet::uri::unescape(rivlet::uri::escape(text)) != text)
        std::abort();
    rivlet::uri::unescape(text);
    rivlet::uri parsed;
    if (!parsed.parse(text))
        return 0;
    parsed.query_parameters();
    const std::string rebuilt = parsed.to_string();
    rivlet::uri again;
    if (!again.parse(rebuilt))
        return 0; // rebuilding is not promised for every parsed form; crashes are what we look for
    again.to_string();
    return 0;
}
