// The bridge that drives the process-wide run loop from the toolkit's main loop: it watches the run
// loop's wait descriptors and arms a toolkit timer for its next timer, and on each wake runs one pass
// that never waits, so the windows stay responsive and the run loop never blocks them.
#pragma once

#include <wx/evtloopsrc.h>
#include <wx/timer.h>

#include <vector>

namespace tavrel::ui {

class runloop_bridge : public wxEvtHandler, public wxEventLoopSourceHandler {
public:
    runloop_bridge();
    ~runloop_bridge() override;

    // Starts watching; the toolkit's loop must exist (the application is initialised).
    bool start();
    void stop();

    // One pass now, unless one is under way (a dialog opened from a run-loop handler runs the
    // toolkit's loop again inside that pass): then nothing runs until the outer pass has ended.
    void pass();
    bool in_pass() const { return m_in_pass; }
    // Passes run so far, and wakes refused because a pass was under way.
    unsigned long pass_count() const { return m_passes; }
    unsigned long refused_count() const { return m_refused; }

    void OnReadWaiting() override { pass(); }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    void watch();
    void unwatch();
    void arm();
    void OnTimer(wxTimerEvent& event);
    void OnIdle(wxIdleEvent& event);

    std::vector<wxEventLoopSource*> m_sources;
    wxTimer m_timer;
    bool m_started = false;
    bool m_in_pass = false;
    unsigned long m_passes = 0;
    unsigned long m_refused = 0;
};

} // namespace tavrel::ui
