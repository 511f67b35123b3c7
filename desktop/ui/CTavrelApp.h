// The settings application: the toolkit's application object that is also the settings task of the
// task runner. Running the task runs the one window, modally, and the update check around it.
#pragma once

#include "task.h"
#include "ui/CSafeApp.h"

namespace tavrel {

namespace ui {
// The settings task, registered by the settings program for its run without arguments.
rivlet::smart_ref<task> create();
} // namespace ui

// The task part of the settings application: run starts the toolkit, a connection is the window's
// business, and a lost one never ends the process.
class settings_task : public tavrel::task {
public:
    void run() override;
    void did_connect() override {}
    bool exit_on_disconnect() override { return false; }

protected:
    // Returns false when the toolkit cannot start (no display).
    virtual bool StartToolkit() = 0;
    virtual void RunApplication() = 0;
    virtual void StopToolkit() = 0;
};

} // namespace tavrel

class CTavrelApp : public CSafeApp, public tavrel::settings_task {
public:
    CTavrelApp() = default;
    ~CTavrelApp() override = default;

    bool OnInit() override { return true; }
    // Always false: the application ends through ExitInstance once the window has closed.
    bool InitInstance();
    int ExitInstance();

protected:
    bool StartToolkit() override;
    void RunApplication() override;
    void StopToolkit() override;
};
