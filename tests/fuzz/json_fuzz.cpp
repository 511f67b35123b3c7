// JSON text from peers: the parser with its depth and size bounds, and the writer on what it parsed.
// The parser normalises (a lone surrogate becomes U+FFFD, "\u0000" appends nothing), so the first
// write may differ from the input; from then on writing and parsing again must be stable.
#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"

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
    auto parsed = rivlet::json::value::parse(text);
    if (!parsed)
        return 0;
    auto once = rivlet::json::value::parse((*parsed)->to_string());
    if (!once)
        std::abort();
    const std::string written = (*once)->to_string();
    auto again = rivlet::json::value::parse(written);
    if (!again || (*again)->to_string() != written)
        std::abort();
    return 0;
}
