// Tasks whose work is not built yet: the command line selects them as it will, and each ends at once
// with exit code 0, as a task ends that has nothing to do.
#include "tasks.h"

#include "Rivlet/RVLog.h"

namespace tavrel {

namespace {

const char* const printable_formats[] = {"application/pdf", "image/jpeg", "image/png"};

} // namespace

rivlet::smart_ref<task> print_file::create(const std::string& format) {
    for (const char* known : printable_formats)
        if (format == known)
            return rivlet::make_ref<pending_task>("print-file");
    RV_LOG(rivlet::log::error, "unsupported format '%s'", format.c_str());
    return nullptr;
}

rivlet::smart_ref<task> cancel_job_win32::create() {
    return rivlet::make_ref<pending_task>("cancel-job");
}

rivlet::smart_ref<task> discover_printers_win32::create(std::int32_t) {
    return rivlet::make_ref<pending_task>("discover-printers");
}

rivlet::smart_ref<task> ui::create() {
    return rivlet::make_ref<pending_task>("settings");
}

} // namespace tavrel
