// URF raster documents from phones: the file header, page headers, runs, literals and line repeats,
// converted to a PDF as a Print-Job's document is. Pages whose first header asks for more than a
// million pixels are passed over here: their bounds are checked by the tests, and filling them would
// only slow the search down.
#include "urf.h"

#include "Rivlet/RVLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string folder;

bool set_up() {
    rivlet::log::set_level(0);
    char pattern[] = "/tmp/tavrel-urf-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    folder = pattern;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = set_up();
    (void)ready;
    constexpr std::size_t file_header = 12, page_header = 32;
    if (size >= file_header + page_header) {
        const airprint::urf::urf_page_header first = airprint::urf::read_urf_page_header(data + file_header);
        if (static_cast<std::uint64_t>(first.width) * first.height > 1000000)
            return 0;
    }
    const std::string source = folder + "/job.urf";
    const std::string target = folder + "/job.pdf";
    {
        std::ofstream file(source, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    airprint::urf::convert(source, target, 9);
    ::unlink(target.c_str());
    return 0;
}
