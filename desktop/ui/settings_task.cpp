// The settings task as the task runner sees it: the factory the settings program registers for a run
// without arguments, and the run that starts the toolkit, runs the application and stops the toolkit.
#include "app.h"
#include "ui/CTavrelApp.h"

#include "Rivlet/RVLog.h"

namespace tavrel {

rivlet::smart_ref<task> ui::create() {
    return rivlet::make_ref<CTavrelApp>();
}

void settings_task::run() {
    if (!StartToolkit()) {
        // Nothing could be shown: a failed start, not a user's end.
        RV_LOG(rivlet::log::error, "unable to start the window toolkit (no display?)");
        if (app* application = app::instance())
            application->exit(app::startup_failure);
        return;
    }
    RunApplication();
    StopToolkit();
    // However the window closed (the user, a second start that handed over, a signal from the service),
    // the settings application ended as it should, as every task does.
    if (app* application = app::instance())
        application->exit();
}

} // namespace tavrel
