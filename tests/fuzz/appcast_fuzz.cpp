// The update feed another server writes: the appcast read with Expat (size and depth bounds, no
// document type) and its newest version compared with ours.
#include "ui/update_check.h"

#include "Rivlet/RVLog.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        rivlet::log::set_level(0);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The link is checked where it is opened (https only); here the reader must merely survive.
    const auto result = tavrel::ui::evaluate_appcast(text);
    tavrel::ui::update_message(result);
    // Version texts come from the feed too.
    tavrel::ui::compare_versions(text.substr(0, 64), "1.5.482");
    return 0;
}
