// How the settings window ends, through the X server as a user ends it: Cancel or Esc at the login,
// the title bar's close box, Alt+F4 and Esc in the main window each end the program with status 0.
#include "support/settings_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using tavrel_test::ended;
using tavrel_test::eventually;

namespace {

constexpr const char* login_accepted_at_once = R"({"login": [{"reply": {"result": ["session-token-5"]}}]})";
// The login dialog's client size in dialog units, and the middle of its Cancel button.
constexpr double login_width_du = 245, login_height_du = 105;
constexpr double cancel_x_du = 188 + 25, cancel_y_du = 84 + 7;

class SettingsWindowEnd : public tavrel_test::settings_window_test {
protected:
    // What the window manager draws round a window: left, right, top and bottom, in pixels.
    static std::vector<int> frame_of(const std::string& id) {
        const std::string text = tavrel_test::program_output({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
        std::vector<int> sides;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            return sides;
        std::istringstream values(text.substr(equals + 1));
        for (std::string value; std::getline(values, value, ',');)
            sides.push_back(std::atoi(value.c_str()));
        return sides;
    }
};

TEST_F(SettingsWindowEnd, EveryWayAUserClosesItEndsWithZero) {
    struct way_out {
        const char* name;
        bool logged_in; // closed from the main window, not from the login
        std::function<void()> close;
    };
    // The main window takes the keyboard, then the key.
    const auto key_in_main_window = [&](const char* key) {
        const std::string main_id = shown_window("Tavrel");
        ASSERT_FALSE(main_id.empty()) << window->log();
        ASSERT_EQ(display->xdotool({"windowactivate", "--sync", main_id}), 0);
        ASSERT_TRUE(display->key(key));
    };
    const way_out ways[] = {
        {"Cancel at the login", false,
         [&] {
             const std::string login = new_dialog("Tavrel Login");
             ASSERT_FALSE(login.empty()) << window->log();
             const tavrel_test::geometry place = tavrel_test::geometry_of(login);
             ASSERT_GT(place.width, 0);
             ASSERT_EQ(display->xdotool({"windowactivate", "--sync", login}), 0);
             ASSERT_TRUE(display->click(
                 place.x + static_cast<int>(std::lround(cancel_x_du * place.width / login_width_du)),
                 place.y + static_cast<int>(std::lround(cancel_y_du * place.height / login_height_du))));
         }},
        {"Esc at the login", false,
         [&] {
             ASSERT_FALSE(new_dialog("Tavrel Login").empty()) << window->log();
             ASSERT_TRUE(display->key("Escape"));
         }},
        {"the title bar's close box", true,
         [&] {
             const std::string main_id = shown_window("Tavrel");
             ASSERT_FALSE(main_id.empty()) << window->log();
             const tavrel_test::geometry place = tavrel_test::geometry_of(main_id);
             const std::vector<int> frame = frame_of(main_id);
             ASSERT_EQ(frame.size(), 4u) << "openbox frames the window";
             ASSERT_GT(frame[2], 8) << "a title bar";
             // The close box is the title bar's last button, at its right end.
             ASSERT_TRUE(
                 display->click(place.x + place.width + frame[1] - frame[2] / 2, place.y - frame[2] / 2));
         }},
        {"Alt+F4", true, [&] { key_in_main_window("alt+F4"); }},
        {"Esc in the main window", true, [&] { key_in_main_window("Escape"); }},
    };
    int round = 0;
    for (const way_out& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string place = folder.path() + "/server" + std::to_string(++round);
        std::filesystem::create_directories(place);
        tavrel_test::recording_server server(place, login_accepted_at_once);
        ASSERT_TRUE(server.ready());
        window = start_window();
        if (way.logged_in) {
            log_in("daemon", "Adm1n-secret");
            ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
        }
        way.close();
        ASSERT_TRUE(eventually([&] { return ended(*window); })) << window->log();
        EXPECT_EQ(window->finish(), 0) << window->log();
        window.reset();
        // The X server hands the ids of a gone program's windows to the next one.
        used_dialogs.clear();
    }
}

} // namespace
