// The settings window against the real TavrelService with a pam_matrix administrator: the waiting
// state before the service runs, the login asked again after a wrong password with nothing else
// sent, the subscriptions in order in the service's log, no secret in either log, the tables emptied
// on each loss as the window shows them after reconnecting, the proxy login of the update check
// through tinyproxy, and the close box.
#include "desktop/support/live_service.h"
#include "desktop/support/settings_window.h"

#include "Rivlet/RVBase64.h"
#include "support/text.h"
#include "ui/update_check.h"
#include "winapi/registry.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using tavrel_test::ended;
using tavrel_test::eventually;

namespace {

using tavrel_test::count_of;

constexpr const char* wrong_password = "Not-the-r1ght-one";

class LiveSettingsWindow : public tavrel_test::live_settings_window_test {
protected:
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
};

// An HTTPS origin of the test's own on 127.0.0.2 (which no proxy bypass covers) serving one update
// feed and recording the path of every request.
constexpr const char* feed_server_script = R"PY(
import http.server, ssl, sys
port, cert, key, feed, record = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(record, 'a') as out:
            out.write(self.path + '\n')
        body = open(feed, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/rss+xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *arguments):
        pass
server = http.server.HTTPServer(('127.0.0.2', port), Feed)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

constexpr const char* proxy_user = "proxy-user";
constexpr const char* proxy_password = "Pr0xy-pass";

using tavrel_test::read_file;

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

    // The close box (the window manager's close) ends the window with 0.
    const std::string main_id = shown_window("Tavrel");
    ASSERT_FALSE(main_id.empty()) << "the main window is not shown; " << window->log();
    ASSERT_EQ(display->xdotool({"windowactivate", "--sync", main_id}), 0);
    ASSERT_TRUE(display->key("alt+F4"));
    ASSERT_TRUE(eventually([&] { return ended(*window); })) << "the close box closes the window";
    EXPECT_EQ(window->finish(), 0) << window->log();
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

// The settings window connected to a service whose proxy is tinyproxy asking for Basic credentials,
// with the update feed on an HTTPS origin of the test's own at 127.0.0.2 (which no proxy bypass
// covers), on its about page.
class ProxiedSettingsWindow : public LiveSettingsWindow {
protected:
    void SetUp() override {
        LiveSettingsWindow::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        StartProxied();
    }
    void StartProxied() {
        place = folder.path();
        ASSERT_EQ(tavrel_test::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                            "-keyout", place + "/feed.key", "-out", place + "/feed.pem",
                                            "-subj", "/CN=127.0.0.2", "-addext",
                                            "subjectAltName=IP:127.0.0.2", "-days", "1"}),
                  0);
        std::ofstream(place + "/appcast.xml")
            << R"(<?xml version="1.0"?><rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">)"
               R"(<channel><item><title>Tavrel</title><enclosure url="https://127.0.0.2/tavrel" )"
               R"(sparkle:version="1.5.482"/></item></channel></rss>)";
        std::ofstream(place + "/feed.py") << feed_server_script;
        std::ofstream(place + "/requests.txt").flush();
        const std::uint16_t feed_port = tavrel_test::free_port("127.0.0.2");
        feed = std::make_unique<tavrel_test::program_run>(
            "/usr/bin/python3",
            std::vector<std::string>{place + "/feed.py", std::to_string(feed_port), place + "/feed.pem",
                                     place + "/feed.key", place + "/appcast.xml", place + "/requests.txt"});
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.2", feed_port, tavrel_test::desktop_guard_ms));

        const std::uint16_t proxy_port = tavrel_test::free_port();
        std::ofstream(place + "/tinyproxy.conf")
            << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 60\n"
            << "MaxClients 20\nLogLevel Info\nLogFile \"" << place << "/tinyproxy.log\"\nBasicAuth "
            << proxy_user << " " << proxy_password << "\n";
        proxy = std::make_unique<tavrel_test::program_run>(
            "/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", place + "/tinyproxy.conf"});
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", proxy_port, tavrel_test::desktop_guard_ms));

        ASSERT_TRUE(service->start("data")) << service->why();
        const std::string proxy_address = "http://127.0.0.1:" + std::to_string(proxy_port) + "/";
        ASSERT_TRUE(service->admin_call("set_proxy", R"([{"uri":")" + proxy_address + R"("}])"));
        window = start_window({"SSL_CERT_FILE=" + place + "/feed.pem"});
        log_in(tavrel_test::live_administrator, tavrel_test::live_password);
        ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
        ASSERT_TRUE(window->wait_for("127.0.0.1:" + std::to_string(proxy_port)))
            << "the service's proxy arrived";
        {
            // The window reads the feed's address at each check.
            tavrel_test::program_data_scope data(place);
            winapi::registry_key key;
            ASSERT_EQ(
                winapi::reg_create_key(winapi::registry_root::local_machine, tavrel::ui::appcast_key, key),
                winapi::ERROR_SUCCESS);
            ASSERT_EQ(
                winapi::reg_set_string(key, tavrel::ui::appcast_value, winapi::REG_SZ,
                                       "https://127.0.0.2:" + std::to_string(feed_port) + "/appcast.xml"),
                winapi::ERROR_SUCCESS);
        }

        // The about page: the first tab clicked, End for the last; its "Updates..." button keeps to the
        // page's bottom right corner.
        main_id = shown_window("Tavrel");
        ASSERT_FALSE(main_id.empty()) << "the main window is not shown; " << window->log();
        std::map<std::string, int> client = main_geometry();
        const double across = client["WIDTH"] / 431.0;
        const double down = client["HEIGHT"] / 300.0;
        click_at(static_cast<int>(117 * across) + 12, static_cast<int>(7 * down) + 10);
        ASSERT_TRUE(display->key("End"));
        updates_x = static_cast<int>(424 * across) - 56;
        updates_y = static_cast<int>(281 * down) - 29;
    }
    void click_at(int x, int y) {
        ASSERT_EQ(display->xdotool({"windowactivate", "--sync", main_id}), 0);
        ASSERT_EQ(display->xdotool(
                      {"mousemove", "--window", main_id, std::to_string(x), std::to_string(y), "click", "1"}),
                  0);
    }
    void TearDown() override {
        LiveSettingsWindow::TearDown();
        proxy.reset();
        feed.reset();
    }

    std::string place;
    std::unique_ptr<tavrel_test::program_run> feed;
    std::unique_ptr<tavrel_test::program_run> proxy;
    std::string main_id;
    int updates_x = 0;
    int updates_y = 0;
};

// Cancel in the proxy login fails the update check and nothing reaches the feed; Connect stays off
// while the password is empty.
TEST_F(ProxiedSettingsWindow, CancelFailsTheUpdateCheckAndConnectWaitsForBothFields) {
    // Cancel: the check fails and the feed hears nothing.
    click_at(updates_x, updates_y);
    ASSERT_FALSE(new_dialog("HTTP Proxy Login").empty()) << "the proxy asked; " << window->log();
    ASSERT_TRUE(display->key("Escape"));
    ASSERT_FALSE(new_dialog("Tavrel Updates").empty()) << window->log();
    capture("live_update_failed");
    EXPECT_EQ(read_file(place + "/requests.txt"), "");
    EXPECT_NE(read_file(place + "/tinyproxy.log").find("CONNECT 127.0.0.2:"), std::string::npos)
        << "the check went to the proxy";
    ASSERT_TRUE(display->key("Return"));
    ASSERT_TRUE(eventually([&] { return !shown("Tavrel Updates"); }));

    // Connect: Return does nothing while the password is empty; with both fields it closes the
    // dialog.
    click_at(updates_x, updates_y);
    const std::string asking = new_dialog("HTTP Proxy Login");
    ASSERT_FALSE(asking.empty()) << window->log();
    display->xdotool({"type", "--delay", "20", proxy_user});
    ASSERT_TRUE(display->key("Return"));
    EXPECT_TRUE(viewable(asking)) << "Connect is off without a password";
    ASSERT_TRUE(display->key("Tab"));
    display->xdotool({"type", "--delay", "20", proxy_password});
    ASSERT_TRUE(display->key("Return"));
    ASSERT_FALSE(new_dialog("Tavrel Updates").empty()) << window->log();
    EXPECT_TRUE(windows_named("HTTP Proxy Login").empty()) << "the dialog took both fields";
    ASSERT_TRUE(display->key("Return"));
    ASSERT_TRUE(eventually([&] { return !shown("Tavrel Updates"); }));

    // The credentials stayed out of both logs, also as the header's base64.
    ASSERT_EQ(display->xdotool({"windowactivate", "--sync", main_id}), 0);
    ASSERT_TRUE(display->key("alt+F4"));
    ASSERT_TRUE(eventually([&] { return ended(*window); })) << "the close box closes the window";
    EXPECT_EQ(window->finish(), 0);
    service->stop();
    const std::string header =
        rivlet::base64::encode_unbroken(std::string(proxy_user) + ":" + proxy_password);
    for (const std::string& log : {window->log(), service->log()}) {
        EXPECT_EQ(log.find(proxy_password), std::string::npos) << log;
        EXPECT_EQ(log.find(header), std::string::npos) << log;
    }
}

// The typed credentials let the update check through: tinyproxy ends the connection it answered with
// 407, so they go on a new one.
TEST_F(ProxiedSettingsWindow, TypedCredentialsLetTheUpdateCheckThrough) {
    click_at(updates_x, updates_y);
    ASSERT_FALSE(new_dialog("HTTP Proxy Login").empty()) << window->log();
    display->xdotool({"type", "--delay", "20", proxy_user});
    ASSERT_TRUE(display->key("Tab"));
    display->xdotool({"type", "--delay", "20", proxy_password});
    ASSERT_TRUE(display->key("Return"));
    ASSERT_FALSE(new_dialog("Tavrel Updates").empty()) << window->log();
    capture("live_update_through");
    EXPECT_EQ(read_file(place + "/requests.txt"), "/appcast.xml\n");
    EXPECT_TRUE(windows_named("HTTP Proxy Login").empty()) << "asked once";
}

} // namespace
