// The run-loop bridge against the running service: an administrator logs in over JSON-RPC and
// "noop" requests go back and forth while the window takes clicks, all driven from the toolkit's loop.
#include "ui/runloop_bridge.h"

#include "Rivlet/RVJSONRPCClient.h"
#include "Rivlet/RVRunLoop.h"

#include "desktop_ui/support/service_session.h"
#include "desktop_ui/support/ui_session.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>

namespace {

using rivlet::smart_ref;
using tavrel_test::pump_until;
using tavrel_test::settle;

// Each test gets its own service_session through this member; SetUp only inspects it and does not
// start anything itself.
class ServiceBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // A service that is not ready is a skip rather than a failure only when the process lacks
        // root or pam_matrix is not installed. With both present, unreadiness fails the test in
        // the assertion below, with service.why().
        if (!service.ready() && (::geteuid() != 0 || tavrel_test::pam_matrix_scope::module_path().empty()))
            GTEST_SKIP() << service.why();
        ASSERT_TRUE(service.ready()) << service.why();
    }

    tavrel_test::service_session service;
};

TEST_F(ServiceBridge, NoopRoundTripsAndTimersCompleteWhileTheWindowTakesClicks) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Service bridge");
    frame->SetClientSize(wxSize(300, 200));
    auto* panel = new wxPanel(frame, wxID_ANY);
    auto* button = new wxButton(panel, wxID_ANY, "Press", wxPoint(20, 20), wxSize(100, 30));
    int clicks = 0;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; });
    ASSERT_TRUE(tavrel_test::activate(frame));
    tavrel::ui::runloop_bridge bridge;
    ASSERT_TRUE(bridge.start());

    auto client = rivlet::make_ref<rivlet::json::client>();
    // -1 means "no answer yet", so the pump can end on any status; only 0 counts as connected.
    int connected = -1;
    client->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                    [&](rivlet::status status) { connected = status; });
    ASSERT_TRUE(pump_until([&] { return connected != -1; }));
    ASSERT_EQ(connected, 0) << service.log();

    std::string token;
    bool logged_in = false;
    auto credentials = rivlet::json::make_array();
    credentials->push_back(rivlet::json::make_value(tavrel_test::administrator));
    credentials->push_back(rivlet::json::make_value(tavrel_test::administrator_password));
    client->request("login", credentials,
                    [&](rivlet::status status, const std::string&, smart_ref<rivlet::json::value> result) {
                        logged_in = true;
                        if (status == 0 && result)
                            token = result->type() == rivlet::json::array_type && result->size() > 0
                                        ? result->element(0)->as_string()
                                        : result->as_string();
                    });
    ASSERT_TRUE(pump_until([&] { return logged_in; }));
    ASSERT_FALSE(token.empty()) << service.log();

    // Round trips one after another, a click and a run-loop timer between each.
    int answered = 0;
    int failed = 0;
    int timers = 0;
    const wxPoint at = button->ClientToScreen(wxPoint(50, 15));
    // Each round waits until the reply, the click and the timer of that round have all arrived, so
    // round i+1 starts only after all three counters reach i+1.
    for (int i = 0; i < 5; ++i) {
        auto params = rivlet::json::make_array();
        params->push_back(rivlet::json::make_value(token));
        client->request("noop", params,
                        [&](rivlet::status status, const std::string&, smart_ref<rivlet::json::value>) {
                            // Increments whichever counter the status selects. A failed noop still
                            // ends the round's wait and shows up later in the failed and answered
                            // checks.
                            ++(status == 0 ? answered : failed);
                        });
        rivlet::runloop::instance()->dispatch_after(5, [&](void*) { ++timers; });
        ASSERT_TRUE(tavrel_test::ui_display()->click(at.x, at.y));
        ASSERT_TRUE(pump_until([&] {
            return answered + failed == i + 1 && clicks == i + 1 && timers == i + 1;
        })) << "round "
            << i;
    }
    settle();
    EXPECT_EQ(answered, 5) << service.log();

    // A change made through this connection reaches the administrator's observer as a notification.
    tavrel_test::admin_observer observer(service.folder());
    ASSERT_TRUE(observer.wait_for("READY\n")) << observer.record() << service.log();
    auto level = rivlet::json::make_array();
    level->push_back(rivlet::json::make_value(token));
    level->push_back(rivlet::json::make_value(4));
    int level_status = -1;
    client->request("set_log_level", level,
                    [&](rivlet::status status, const std::string&, smart_ref<rivlet::json::value>) {
                        level_status = status;
                    });
    ASSERT_TRUE(pump_until([&] { return level_status != -1; }));
    EXPECT_EQ(level_status, 0);
    // The observer must receive the new level, 4, as this text, and its newest notification must
    // be a properties_changed_notification.
    ASSERT_TRUE(observer.wait_for("{\"log-level\":4}")) << observer.record();
    EXPECT_NE(observer.notifications().back().find("properties_changed_notification"), std::string::npos);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(clicks, 5);
    EXPECT_EQ(timers, 5);

    // The client is dropped and the loop settled while the bridge still runs, so anything the
    // connection does on closing can still be pumped before stop().
    client.reset();
    settle();
    bridge.stop();
    frame->Destroy();
    settle();
}

} // namespace
