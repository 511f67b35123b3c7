// The run-loop bridge: descriptor sources and a one-shot timer on the toolkit's loop, a pass per wake,
// and the watch dropped while a pass is under way so a nested toolkit loop neither spins on a
// readable descriptor nor runs a pass inside a pass.
#include "ui/runloop_bridge.h"

#include "Rivlet/RVRunLoop.h"

#include <wx/app.h>
#include <wx/evtloop.h>

#include <algorithm>
#include <limits>

namespace tavrel::ui {

runloop_bridge::runloop_bridge() : m_timer(this) {
    Bind(wxEVT_TIMER, &runloop_bridge::OnTimer, this);
}

runloop_bridge::~runloop_bridge() {
    stop();
}

bool runloop_bridge::start() {
    if (m_started)
        return true;
    m_started = true;
    // A timer scheduled from a window's handler (outside any pass) is armed when the toolkit idles.
    if (wxTheApp != nullptr)
        wxTheApp->Bind(wxEVT_IDLE, &runloop_bridge::OnIdle, this);
    watch();
    if (m_sources.empty()) {
        m_started = false;
        return false;
    }
    arm();
    return true;
}

void runloop_bridge::stop() {
    if (m_started && wxTheApp != nullptr)
        wxTheApp->Unbind(wxEVT_IDLE, &runloop_bridge::OnIdle, this);
    m_started = false;
    unwatch();
    m_timer.Stop();
}

void runloop_bridge::watch() {
    if (!m_sources.empty())
        return;
    for (int descriptor : rivlet::runloop::instance()->wait_handles())
        if (wxEventLoopSource* source =
                wxEventLoopBase::AddSourceForFD(descriptor, this, wxEVENT_SOURCE_INPUT))
            m_sources.push_back(source);
}

void runloop_bridge::unwatch() {
    for (wxEventLoopSource* source : m_sources)
        delete source;
    m_sources.clear();
}

void runloop_bridge::arm() {
    if (!m_started)
        return;
    const std::int64_t wait = rivlet::runloop::instance()->next_timeout();
    if (wait < 0) {
        m_timer.Stop();
        return;
    }
    // A toolkit timer needs at least one millisecond; work already waiting runs on the next turn.
    const std::int64_t bounded = std::clamp<std::int64_t>(wait, 1, std::numeric_limits<int>::max());
    m_timer.StartOnce(static_cast<int>(bounded));
}

void runloop_bridge::pass() {
    if (!m_started)
        return;
    if (m_in_pass) {
        // The descriptor stays readable until the outer pass has run: stop watching it meanwhile.
        ++m_refused;
        unwatch();
        m_timer.Stop();
        return;
    }
    m_in_pass = true;
    ++m_passes;
    rivlet::runloop::instance()->run_without_waiting();
    m_in_pass = false;
    if (!m_started)
        return;
    watch();
    arm();
}

void runloop_bridge::OnIdle(wxIdleEvent& event) {
    if (!m_in_pass)
        arm();
    event.Skip();
}

void runloop_bridge::OnTimer(wxTimerEvent&) {
    pass();
}

} // namespace tavrel::ui
