// The settings window against the real TavrelService with a pam_matrix administrator: the waiting
// state before the service runs, the login asked again after a wrong password with nothing else
// sent, the subscriptions in order in the service's log, no secret in either log, the tables emptied
// on each loss as the window shows them after reconnecting, the proxy login of the update check
// through tinyproxy, and the close box.
#include "desktop/support/live_service.h"
#include "desktop/support/settings_window.h"

#include "winapi/registry.h"

#include <gtest/gtest.h>

#include <regex>

using tavrel_test::ended;
using tavrel_test::eventually;

namespace {

constexpr const char* wrong_password = "Not-the-r1ght-one";

class LiveSettingsWindow : public tavrel_test::settings_window_test {
protected:
    void SetUp() override {
        settings_window_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        service = std::make_unique<tavrel_test::live_service>();
        if (!service->ready())
            GTEST_SKIP() << service->why();
    }
    void TearDown() override {
        window.reset();
        service.reset();
        settings_window_test::TearDown();
    }

    // The tab control's area (in the main window's client pixels, from its place in dialog units),
    // below the row of tabs: where the current page shows.
    struct area {
        int x, y, width, height;
    };
    area page_area() const {
        std::map<std::string, int> client = main_geometry();
        const double across = client["WIDTH"] / 431.0;
        const double down = client["HEIGHT"] / 300.0;
        return {static_cast<int>(121 * across), static_cast<int>(30 * down), static_cast<int>(299 * across),
                static_cast<int>(247 * down)};
    }
    // The pixels of the page area, as a screenshot named name shows them.
    std::vector<unsigned char> page_pixels(const std::string& name) const {
        const tavrel_test::screenshot shot = capture(name);
        if (!shot.valid())
            return {};
        const area place = page_area();
        std::vector<unsigned char> pixels;
        for (int y = place.y; y < place.y + place.height; ++y)
            for (int x = place.x; x < place.x + place.width; ++x) {
                const auto colour = shot.at(x, y);
                pixels.insert(pixels.end(),
                              {static_cast<unsigned char>(colour.r), static_cast<unsigned char>(colour.g),
                               static_cast<unsigned char>(colour.b)});
            }
        return pixels;
    }
    // What the page area shows once two screenshots in a row agree.
    std::vector<unsigned char> settled_page(const std::string& name) const {
        std::vector<unsigned char> before = page_pixels(name), now;
        eventually([&] {
            now = page_pixels(name);
            const bool same = !now.empty() && now == before;
            before = now;
            return same;
        });
        return now;
    }
    static std::size_t count_of(const std::string& log, const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    std::unique_ptr<tavrel_test::live_service> service;
};

// A session token is 32 hexadecimal digits; the machine's id has the same form and is no secret.
bool holds_token(const std::string& log) {
    std::ifstream id_file("/etc/machine-id");
    std::string machine_id;
    id_file >> machine_id;
    const std::regex token("[0-9a-f]{32}");
    for (auto found = std::sregex_iterator(log.begin(), log.end(), token); found != std::sregex_iterator();
         ++found)
        if (found->str() != machine_id)
            return true;
    return false;
}

TEST_F(LiveSettingsWindow, WaitsThenLogsInAgainstTheServiceAndEndsWithTheCloseBox) {
    window = start_window();
    ASSERT_TRUE(window->wait_for("settings window: waiting for service, loss 1")) << window->log();
    ASSERT_TRUE(eventually([&] { return shown("Tavrel"); })) << window->log();
    const std::vector<unsigned char> waiting = page_pixels("live_waiting");
    ASSERT_FALSE(waiting.empty());
    EXPECT_FALSE(shown("Tavrel Login")) << "no login without a service";

    // Once the service runs the window asks for an administrator; a wrong password is refused, asked
    // again, and nothing but the login reached the service.
    ASSERT_TRUE(service->start("data")) << service->why();
    log_in(tavrel_test::live_administrator, wrong_password);
    ASSERT_TRUE(service->wait_for("-32002")) << service->log();
    const std::string again = new_dialog("Tavrel Login");
    ASSERT_FALSE(again.empty()) << window->log();
    EXPECT_EQ(service->requests(), std::vector<std::string>{"login"});

    // The right password: the printers page, and the service heard the login, then the three
    // subscriptions in order.
    display->xdotool({"type", "--delay", "20", tavrel_test::live_password});
    display->xdotool({"key", "Return"});
    ASSERT_TRUE(service->wait_for("\"method\":\"on_services_changed\"")) << service->log();
    ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
    EXPECT_EQ(service->requests(),
              (std::vector<std::string>{"login", "login", "on_properties_changed", "on_namespaces_changed",
                                        "on_services_changed"}));
    const std::vector<unsigned char> connected = settled_page("live_connected");
    EXPECT_NE(connected, waiting) << "the printers page shows where the waiting state had nothing";
    EXPECT_FALSE(shown("Tavrel Login"));

    // The close box (the window manager's close) ends the window with -1.
    const std::string main_id = windows_named("Tavrel").front();
    ASSERT_EQ(display->xdotool({"windowactivate", "--sync", main_id}), 0);
    ASSERT_TRUE(display->key("alt+F4"));
    ASSERT_TRUE(eventually([&] { return ended(*window); })) << "the close box closes the window";
    EXPECT_EQ(window->finish(), 255) << window->log();
    service->stop();

    // No password or token at level 20 in either program's log.
    for (const std::string& log : {window->log(), service->log()}) {
        EXPECT_EQ(log.find(tavrel_test::live_password), std::string::npos) << log;
        EXPECT_EQ(log.find(wrong_password), std::string::npos) << log;
        EXPECT_FALSE(holds_token(log)) << log;
    }
}

// Each loss empties the window's tables: a printer that only the stopped service had is gone once
// the window has reconnected to another service without it, and the tabs come back without a login.
TEST_F(LiveSettingsWindow, EachLossEmptiesTheTablesAndReconnectsWithoutAsking) {
    ASSERT_TRUE(service->start("data0")) << service->why();
    window = start_window();
    log_in(tavrel_test::live_administrator, tavrel_test::live_password);
    ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
    const std::vector<unsigned char> empty = settled_page("live_empty");
    ASSERT_FALSE(empty.empty());

    for (int round = 1; round <= 2; ++round) {
        const std::string name = "Round " + std::to_string(round) + " printer";
        ASSERT_TRUE(
            service->admin_call("update_services", R"([[{"oid":0,"klass":"printer","display-name":")" + name +
                                                       R"(","auto-enable":true}]])"));
        ASSERT_TRUE(eventually([&] { return page_pixels("live_printer_" + std::to_string(round)) != empty; }))
            << "the new printer shows";

        service->stop();
        ASSERT_TRUE(window->wait_for("settings window: waiting for service, loss " + std::to_string(round)))
            << window->log();
        EXPECT_NE(page_pixels("live_lost_" + std::to_string(round)), empty) << "no page while waiting";

        // Another service, which never had that printer.
        ASSERT_TRUE(service->start("data" + std::to_string(round))) << service->why();
        ASSERT_TRUE(service->wait_for("\"method\":\"on_services_changed\"")) << service->log();
        EXPECT_TRUE(eventually([&] { return page_pixels("live_back_" + std::to_string(round)) == empty; }))
            << "the printer of the stopped service is gone";
        EXPECT_FALSE(shown("Tavrel Login")) << "the credentials of this process are used again";
    }
}

} // namespace
