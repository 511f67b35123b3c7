// The run-loop bridge under Xvfb: run-loop timers and closures from other threads complete while the
// window repaints and takes clicks, and a message box opened from a run-loop handler runs no pass
// inside that handler's pass.
#include "ui/runloop_bridge.h"

#include "Rivlet/RVRunLoop.h"

#include "desktop_ui/support/ui_session.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <atomic>
#include <thread>

namespace {

using tavrel_test::pump_until;
using tavrel_test::settle;
using tavrel_test::ui_display;

TEST(RunloopBridge, TimersAndClosuresCompleteWhileTheWindowPaintsAndTakesClicks) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Bridge window");
    frame->SetClientSize(wxSize(300, 200));
    auto* panel = new wxPanel(frame, wxID_ANY);
    auto* button = new wxButton(panel, wxID_ANY, "Press", wxPoint(20, 20), wxSize(100, 30));
    int paints = 0;
    int clicks = 0;
    panel->Bind(wxEVT_PAINT, [&](wxPaintEvent& event) {
        ++paints;
        event.Skip();
    });
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    ASSERT_TRUE(tavrel_test::activate(frame));

    tavrel::ui::runloop_bridge bridge;
    ASSERT_TRUE(bridge.start());
    auto loop = rivlet::runloop::instance();
    // A chain of run-loop timers; each asks the window to repaint.
    int fired = 0;
    std::function<void(void*)> next = [&](void*) {
        ++fired;
        panel->Refresh();
        if (fired < 20)
            loop->dispatch_after(15, next);
    };
    loop->dispatch_after(15, next);
    // A closure from another thread wakes the toolkit's loop through the descriptor.
    std::atomic<int> closures{0};
    std::thread other([&] { loop->dispatch([&] { ++closures; }); });
    other.join();

    const wxPoint at = button->ClientToScreen(wxPoint(50, 15));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ui_display()->click(at.x, at.y));
        ASSERT_TRUE(pump_until([&] { return clicks == i + 1; })) << "click " << i;
    }
    ASSERT_TRUE(pump_until([&] { return fired == 20 && closures == 1; }));
    settle();
    EXPECT_EQ(fired, 20);
    EXPECT_EQ(closures, 1) << "once";
    EXPECT_EQ(clicks, 3);
    EXPECT_GE(paints, 2);
    EXPECT_GT(bridge.pass_count(), 0u);
    EXPECT_FALSE(bridge.in_pass());
    bridge.stop();
    frame->Destroy();
    settle();
}

TEST(RunloopBridge, AMessageBoxFromAHandlerRunsNoNestedPass) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Bridge owner");
    frame->SetClientSize(wxSize(300, 200));
    new wxPanel(frame, wxID_ANY);
    ASSERT_TRUE(tavrel_test::activate(frame));
    tavrel::ui::runloop_bridge bridge;
    ASSERT_TRUE(bridge.start());
    auto loop = rivlet::runloop::instance();

    bool later_fired = false;
    bool later_fired_during_box = true;
    bool box_returned = false;
    std::int64_t later_due = 0;
    int closures_during_box = -1;
    std::atomic<int> closures{0};
    loop->dispatch_after(10, [&](void*) {
        // Due while the box is open: a timer and a closure from another thread.
        later_due = rivlet::runloop::clock() + 30;
        loop->dispatch_after(30, [&](void*) { later_fired = true; });
        std::thread([&] { loop->dispatch([&] { ++closures; }); }).join();
        // The box closes itself once the timer has been due for a while and the bridge has refused
        // to run a pass for it.
        wxTimer closer;
        closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (rivlet::runloop::clock() < later_due + 100 || bridge.refused_count() == 0)
                return;
            // Activation is the window manager's: asked again on every tick until the box has gone.
            ui_display()->xdotool({"search", "--name", "^Bridge question$", "windowactivate"});
            ui_display()->key("Return");
        });
        closer.Start(20);
        wxMessageBox("Go on?", "Bridge question", wxOK, frame);
        closer.Stop();
        later_fired_during_box = later_fired;
        closures_during_box = closures;
        box_returned = true;
    });
    ASSERT_TRUE(pump_until([&] { return box_returned; }, 30000));
    EXPECT_FALSE(later_fired_during_box) << "no pass ran inside the handler's pass";
    EXPECT_EQ(closures_during_box, 0);
    EXPECT_GT(bridge.refused_count(), 0u);
    ASSERT_TRUE(pump_until([&] { return later_fired && closures == 1; })) << "both run after the box closed";
    bridge.stop();
    frame->Destroy();
    settle();
}

} // namespace
