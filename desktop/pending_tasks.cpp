// Tasks whose work is not built yet (the settings window): the command line selects
// them as it will, and each ends at once with exit code 0, as a task ends that has nothing to do.
#include "tasks.h"

#include "Rivlet/RVLog.h"

namespace tavrel {

rivlet::smart_ref<task> ui::create() {
    return rivlet::make_ref<pending_task>("settings");
}

} // namespace tavrel
