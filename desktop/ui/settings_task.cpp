// The settings task as the task runner sees it: the factory it calls when Tavrel starts without
// arguments, and the run that starts the toolkit, runs the application and stops the toolkit.
#include "app.h"
#include "tasks.h"
#include "ui/CTavrelApp.h"

#include "Rivlet/RVLog.h"

// GTK, fontconfig and GLib keep caches for the life of the process; the sanitizer's leak check is
// about our code. Weak: a test program of the window's own may bring its list.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libgio-2.0\nleak:libatk\nleak:libharfbuzz\nleak:libX11\n"
           "leak:libdbus\nleak:libwx_gtk3u_core\nleak:libwx_baseu\nleak:libgdk_pixbuf\nleak:libatk-bridge\n"
           "leak:libepoxy\nleak:libxkbcommon\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\n";
}

namespace tavrel {

rivlet::smart_ref<task> ui::create() {
    return rivlet::make_ref<CTavrelApp>();
}

void settings_task::run() {
    if (!StartToolkit()) {
        // Nothing was shown, as when no task is selected.
        RV_LOG(rivlet::log::error, "unable to start the window toolkit (no display?)");
        if (app* application = app::instance())
            application->exit();
        return;
    }
    RunApplication();
    StopToolkit();
    // A signal from the service ends the settings application as it ends every task.
    if (m_signalled)
        if (app* application = app::instance())
            application->exit();
}

} // namespace tavrel
