// The run-loop bridge against the running service: an administrator logs in over JSON-RPC and
// "noop" requests go back and forth while the window takes clicks, all driven from the toolkit's loop.
#include "ui/runloop_bridge.h"

#include "Rivlet/RVJSONRPCClient.h"
#include "Rivlet/RVRunLoop.h"

#include "desktop_ui/support/ui_session.h"
#include "support/pam_matrix.h"
#include "support/service_process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>

namespace {

using rivlet::smart_ref;
using tavrel_test::pump_until;
using tavrel_test::settle;

// The service in this program's namespaces, with PAM checking passwords against the test's own file
// and the daemon account an administrator (a member of adm in the test's own group file).
class ServiceBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        const std::string module = tavrel_test::pam_matrix_scope::module_path();
        if (module.empty())
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
        const std::string pam = folder / "pam.d";
        std::filesystem::create_directories(pam);
        std::ofstream(folder / "passdb") << "daemon:d-secret:tavrel\n";
        {
            std::ofstream service(pam + "/tavrel");
            for (const char* type : {"auth", "account"})
                service << type << " required " << module << " passdb=" << (folder / "passdb") << "\n";
        }
        std::ifstream groups_in("/etc/group");
        std::ofstream groups_out(folder / "group");
        std::string line;
        while (std::getline(groups_in, line)) {
            if (line.rfind("adm:", 0) == 0)
                line += line.back() == ':' ? "daemon" : ",daemon";
            groups_out << line << "\n";
        }
        groups_out.close();
        ASSERT_EQ(::mount(pam.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr), 0);
        pam_mounted = true;
        ASSERT_EQ(::mount((folder / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
        group_mounted = true;

        const std::string data = folder / "data";
        std::filesystem::create_directories(data);
        tavrel_test::service_process setup({"--setup", TAVREL_DESKTOP_PROGRAM, folder / "www"},
                                           {"ProgramData=" + data, "TAVREL_LOG_LEVEL=3"});
        ASSERT_EQ(setup.finish(), 0) << setup.log();
        service = std::make_unique<tavrel_test::service_process>(data, "3");
        ASSERT_TRUE(service->wait_for("Starting run loop")) << service->log();
    }
    void TearDown() override {
        if (service)
            service->stop_with(SIGTERM);
        service.reset();
        if (group_mounted)
            ::umount2("/etc/group", MNT_DETACH);
        if (pam_mounted)
            ::umount2("/etc/pam.d", MNT_DETACH);
    }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::service_process> service;
    bool pam_mounted = false;
    bool group_mounted = false;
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
    int connected = -1;
    client->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                    [&](rivlet::status status) { connected = status; });
    ASSERT_TRUE(pump_until([&] { return connected != -1; }));
    ASSERT_EQ(connected, 0) << service->log();

    std::string token;
    bool logged_in = false;
    auto credentials = rivlet::json::make_array();
    credentials->push_back(rivlet::json::make_value("daemon"));
    credentials->push_back(rivlet::json::make_value("d-secret"));
    client->request("login", credentials,
                    [&](rivlet::status status, const std::string&, smart_ref<rivlet::json::value> result) {
                        logged_in = true;
                        if (status == 0 && result)
                            token = result->type() == rivlet::json::array_type && result->size() > 0
                                        ? result->element(0)->as_string()
                                        : result->as_string();
                    });
    ASSERT_TRUE(pump_until([&] { return logged_in; }));
    ASSERT_FALSE(token.empty()) << service->log();

    // Round trips one after another, a click and a run-loop timer between each.
    int answered = 0;
    int failed = 0;
    int timers = 0;
    const wxPoint at = button->ClientToScreen(wxPoint(50, 15));
    for (int i = 0; i < 5; ++i) {
        auto params = rivlet::json::make_array();
        params->push_back(rivlet::json::make_value(token));
        client->request("noop", params,
                        [&](rivlet::status status, const std::string&, smart_ref<rivlet::json::value>) {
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
    EXPECT_EQ(answered, 5) << service->log();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(clicks, 5);
    EXPECT_EQ(timers, 5);

    client.reset();
    pump_until([] { return false; }, 50);
    bridge.stop();
    frame->Destroy();
    settle();
}

} // namespace
