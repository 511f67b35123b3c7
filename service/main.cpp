// TavrelService: the program's entry. Without arguments it runs the service in the console until
// Ctrl+C, SIGINT or SIGTERM; the other actions of the command line are not part of this build yet.
#include "daemon_win32.h"

#include "Rivlet/RVComponent.h"
#include "Rivlet/RVLog.h"

namespace {

void console_run() {
    if (!daemon_impl::initialize(true, true)) {
        RV_LOG(rivlet::log::error, "component initialization failed");
        return;
    }
    const rivlet::smart_ref<tavrel::daemon_win32> daemon(
        static_cast<tavrel::daemon_win32*>(daemon_impl::instance().get()));
    const int result = daemon->run_console();
    if (result != 0) {
        RV_LOG(rivlet::log::error, "run failed (%d)", result);
        return;
    }
    rivlet::component::terminate_all();
}

} // namespace

int main(int argc, char** argv) {
    rivlet::init_log("Tavrel Service");
    for (int i = 1; i < argc; ++i)
        rivlet::component::arguments.emplace_back(argv[i]);
    if (argc <= 1)
        console_run();
    return 0;
}
