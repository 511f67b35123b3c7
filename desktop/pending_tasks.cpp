// Tasks whose work is not built yet (printer discovery): the command line selects
// them as it will, and each ends at once with exit code 0, as a task ends that has nothing to do.
#include "tasks.h"

#include "Rivlet/RVLog.h"

namespace tavrel {

rivlet::smart_ref<task> discover_printers_win32::create(std::int32_t) {
    return rivlet::make_ref<pending_task>("discover-printers");
}

} // namespace tavrel
