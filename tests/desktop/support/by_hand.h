// The settings window used by hand against the real service: the window logged in to a service with
// two printers, and what a person's eyes and hands do with it through the X server (xdotool clicks,
// typing and keys; screenshots read pixel by pixel; the window's trace of where the keyboard is).
#pragma once

#include "desktop/support/live_service.h"
#include "desktop/support/settings_window.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel_test {

// The service's printers as an administrator's subscription first hears them, one JSON array.
inline const char* stored_services_script = R"PY(
import asyncio, json, sys, websockets
user, password = sys.argv[1], sys.argv[2]
async def main():
    async with websockets.connect('ws://127.0.0.1:9631/jsonrpc') as ws:
        await ws.send(json.dumps({'jsonrpc': '2.0', 'id': 1, 'method': 'login', 'params': [user, password]}))
        while True:
            message = json.loads(await ws.recv())
            if message.get('id') == 1:
                break
        token = message['result'][0]
        await ws.send(json.dumps({'jsonrpc': '2.0', 'id': 2, 'method': 'on_services_changed', 'params': [token]}))
        while True:
            message = json.loads(await ws.recv())
            if message.get('method') == 'update_services_notification':
                print(json.dumps(message['params'][0]))
                return
asyncio.run(asyncio.wait_for(main(), 60))
)PY";

// Size of the main window and of the printer dialog in dialog units.
constexpr double main_width_du = 431, main_height_du = 300;
constexpr double printer_width_du = 262, printer_height_du = 266;
// The printers list's rows and the colour of the selected one.
constexpr int row_height = 40;
inline const screenshot::colour selected_row = {54, 116, 223};

inline int luminance(const screenshot::colour& c) {
    return (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
}

class by_hand_window_test : public live_settings_window_test {
protected:
    // The service with a spooler printer that can turn pages ("Hall Laser") and a folder printer
    // ("Archive Box"), and the window logged in to it.
    void StartWithTwoPrinters() {
        ASSERT_TRUE(service->start("data")) << service->why();
        ASSERT_TRUE(service->admin_call(
            "update_services",
            R"([[{"oid":0,"klass":"printer","name":"hall","display-name":"Hall Laser","location":"Hall",)"
            R"("hardware_flags":1,"visible":true,"auto-enable":true},)"
            R"({"oid":0,"klass":"printer","name":"archive","display-name":"Archive Box","location":"Cellar",)"
            R"("visible":true,"auto-enable":true,"___attrs":{"virtual":"2"}}]])"));
        window = start_window();
        ASSERT_NO_FATAL_FAILURE(log_in(live_administrator, live_password));
        ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
        main_id = shown_window("Tavrel");
        ASSERT_FALSE(main_id.empty()) << "the main window is not shown; " << window->log();
        used_dialogs.insert(main_id);
        // Kept from here: a later look may find the selection drawn in another colour (focus moved).
        ASSERT_TRUE(Within([&] { return (first_row_top = RowTop()) >= 0; })) << "the first row is selected";
    }

    // The printers as the service stores them, by display name.
    std::map<std::string, rivlet::smart_ref<rivlet::json::value>> Stored() const {
        const std::string script = folder.path() + "/stored.py";
        std::ofstream(script) << stored_services_script;
        program_run reader("/usr/bin/python3", {script, live_administrator, live_password});
        reader.finish();
        std::map<std::string, rivlet::smart_ref<rivlet::json::value>> found;
        const auto parsed = rivlet::json::value::parse(reader.log());
        if (!parsed || (*parsed)->type() != rivlet::json::array_type)
            return found;
        for (std::size_t i = 0; i < (*parsed)->size(); ++i) {
            const rivlet::smart_ref<rivlet::json::value> one = (*parsed)->element(i);
            found[(*one)["display-name"]->as_string()] = one;
        }
        return found;
    }
    geometry GeometryOf(const std::string& id) const { return geometry_of(id); }
    screenshot Shot(const std::string& name, const std::string& id) const {
        const geometry at = GeometryOf(id);
        return display->capture(name, at.x, at.y, at.width, at.height);
    }
    // A shot of the window once two in a row agree (it may still be painting); not valid after the guard.
    screenshot SettledShot(const std::string& name, const std::string& id) const {
        screenshot before = Shot(name, id), now;
        const bool settled = Within([&] {
            now = Shot(name, id);
            const bool same = now.valid() && now.width == before.width && now.rgb == before.rgb;
            before = now;
            return same;
        });
        return settled ? now : screenshot();
    }
    // Screenshots take long on a loaded machine: the guard counts the clock, not the tries.
    static bool Within(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(desktop_guard_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling another process's window
        }
        return condition();
    }
    // A point of the main window's client area from dialog units.
    std::pair<int, int> MainPoint(double x_du, double y_du) const {
        const geometry main = GeometryOf(main_id);
        return {static_cast<int>(std::lround(x_du * main.width / main_width_du)),
                static_cast<int>(std::lround(y_du * main.height / main_height_du))};
    }
    void ClickIn(const std::string& id, int x, int y, int count = 1) {
        ASSERT_EQ(display->xdotool({"windowactivate", "--sync", id}), 0);
        ASSERT_EQ(display->xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(y),
                                    "click", "--repeat", std::to_string(count), "--delay", "60", "1"}),
                  0);
    }
    void ClickMain(double x_du, double y_du, int count = 1) {
        const auto [x, y] = MainPoint(x_du, y_du);
        ClickIn(main_id, x, y, count);
    }
    void Type(const std::string& text) { display->xdotool({"type", "--delay", "30", text}); }

    // The top of the printers list's selected row in the main window's client pixels, or -1.
    int RowTop() const {
        const screenshot shot = Shot("by_hand_rows", main_id);
        if (!shot.valid())
            return -1;
        const int x = MainPoint(270, 0).first;
        for (int y = 0; y < shot.height; ++y)
            if (shot.at(x, y).near(selected_row))
                return y;
        return -1;
    }
    // Clicks row index of the list (the first row's top found once), away from its sharing mark.
    void ClickRow(int index, int count = 1) {
        if (first_row_top < 0)
            first_row_top = RowTop() - row_height * selected_index;
        ASSERT_GE(first_row_top, 0);
        ClickIn(main_id, MainPoint(270, 0).first, first_row_top + row_height * index + row_height / 2, count);
        selected_index = index;
    }

    // The printer dialog, shown under its title; empty after the guard.
    std::string PrinterDialog(const std::string& title) {
        std::string id;
        Within([&] {
            for (const std::string& candidate : windows_named(title))
                if (viewable(candidate))
                    id = candidate;
            return !id.empty();
        });
        return id;
    }
    void ClickDialog(const std::string& id, double x_du, double y_du) {
        const geometry dialog = GeometryOf(id);
        ClickIn(id, static_cast<int>(std::lround(x_du * dialog.width / printer_width_du)),
                static_cast<int>(std::lround(y_du * dialog.height / printer_height_du)));
    }
    // The location field, emptied and given text.
    void TypeLocation(const std::string& id, const std::string& text) {
        ClickDialog(id, 70 + 89, 33 + 6);
        ASSERT_TRUE(display->key("ctrl+a"));
        Type(text);
    }

    // The pixels of a place of the main window (dialog units) as a screenshot called name shows them.
    std::vector<screenshot::colour> MainPixels(const std::string& name, double x_du, double y_du,
                                               double width_du, double height_du) const {
        const auto [left, top] = MainPoint(x_du, y_du);
        const auto [right, bottom] = MainPoint(x_du + width_du, y_du + height_du);
        return Pixels(Shot(name, main_id), {left, top, right - left, bottom - top});
    }
    static bool Uniform(const std::vector<screenshot::colour>& pixels) {
        for (const screenshot::colour& each : pixels)
            if (!(each == pixels.front()))
                return false;
        return !pixels.empty();
    }
    static int Darkest(const std::vector<screenshot::colour>& pixels) {
        int darkest = 255;
        for (const screenshot::colour& each : pixels)
            darkest = std::min(darkest, luminance(each));
        return darkest;
    }
    // The "+" and "-" buttons' places, together.
    std::vector<screenshot::colour> PageButtons(const std::string& name) const {
        return MainPixels(name, 117, 283, 37, 14);
    }
    // Where the current page shows.
    std::vector<screenshot::colour> PageArea(const std::string& name) const {
        return MainPixels(name, 121, 30, 299, 247);
    }
    std::vector<screenshot::colour> MinusButton(const std::string& name) const {
        return MainPixels(name, 137, 283, 17, 14);
    }

    // One place the keyboard went, as the window traced it: the control's name and its place in
    // the main window's client pixels.
    struct focus_step {
        std::string name;
        geometry place;
    };
    // Every focus step the window has traced so far, in order (whole lines only).
    std::vector<focus_step> FocusTrail() const {
        std::vector<focus_step> trail;
        const std::string marker = "settings window: focus on ";
        const std::string log = window ? window->log() : std::string();
        for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const std::size_t end = log.find('\n', at);
            if (end == std::string::npos)
                break;
            const std::string line = log.substr(at + marker.size(), end - at - marker.size());
            const std::size_t where = line.rfind(" at ");
            if (where == std::string::npos)
                continue;
            focus_step step;
            step.name = line.substr(0, where);
            if (std::sscanf(line.c_str() + where + 4, "%d,%d %dx%d", &step.place.x, &step.place.y,
                            &step.place.width, &step.place.height) == 4)
                trail.push_back(step);
        }
        return trail;
    }
    // Presses key and waits for the window to trace the focus's next step; that step, or an empty
    // name after the guard.
    focus_step KeyToFocus(const std::string& key) {
        const std::size_t before = FocusTrail().size();
        focus_step reached;
        if (!display->key(key))
            return reached;
        Within([&] {
            const std::vector<focus_step> trail = FocusTrail();
            if (trail.size() <= before)
                return false;
            reached = trail[before];
            return true;
        });
        return reached;
    }
    // The first tab clicked twice (the second click leaves the keyboard on the tabs), then keys, and
    // the page shown once the keyboard has been round it: Shift+Tab to Help... (which nothing but
    // that key reaches from the tabs, so everything before it has been handled), back to the tabs,
    // into the page's first control and back to the tabs again. in_tabs runs when the keyboard is on
    // the tabs before it has been in the page.
    void ShowPage(const std::vector<std::string>& keys, const std::string& first,
                  const std::function<void()>& in_tabs = {}) {
        const auto [tab_x, tab_y] = MainPoint(117, 7);
        ClickIn(main_id, tab_x + 12, tab_y + 10);
        ClickIn(main_id, tab_x + 12, tab_y + 10);
        for (const std::string& key : keys)
            ASSERT_TRUE(display->key(key));
        const std::pair<const char*, std::string> round[] = {
            {"shift+Tab", "Help..."}, {"Tab", "tabs"}, {"Tab", first}, {"shift+Tab", "tabs"}};
        for (std::size_t step = 0; step < std::size(round); ++step) {
            const auto& [key, name] = round[step];
            if (step == 2 && in_tabs)
                in_tabs();
            const std::size_t before = FocusTrail().size();
            ASSERT_TRUE(display->key(key));
            ASSERT_TRUE(Within([&, name = name] {
                const std::vector<focus_step> trail = FocusTrail();
                return trail.size() > before && trail.back().name == name;
            })) << key
                << " to " << name << "; the keyboard's way: " << Trail();
        }
    }
    // The names of the focus trail, for a failure's message.
    std::string Trail() const {
        std::string names;
        for (const focus_step& step : FocusTrail())
            names += (names.empty() ? "" : ", ") + step.name;
        return names;
    }
    // The name of the control that has the keyboard now, once the window has traced one.
    std::string Focused() const {
        std::string name;
        Within([&] {
            const std::vector<focus_step> trail = FocusTrail();
            if (!trail.empty())
                name = trail.back().name;
            return !trail.empty();
        });
        return name;
    }
    // What look gives once two looks in a row agree (a page may still be painting); empty after the
    // guard.
    static std::vector<screenshot::colour>
    Settled(const std::function<std::vector<screenshot::colour>()>& look) {
        std::vector<screenshot::colour> before = look(), now;
        const bool settled = Within([&] {
            now = look();
            const bool same = !now.empty() && now == before;
            before = now;
            return same;
        });
        return settled ? now : std::vector<screenshot::colour>();
    }
    // Keys for an open menu, each once the menu (as look shows it) has shown the one before, as a
    // hand waits for the highlight to move; the last key goes without waiting. False after the guard.
    static bool KeysToMenu(const std::function<std::vector<screenshot::colour>()>& look,
                           const std::vector<std::string>& keys, const x_session& display) {
        std::vector<screenshot::colour> shown = Settled(look);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (!display.key(keys[i]))
                return false;
            if (i + 1 == keys.size())
                break;
            const bool moved = Within([&] {
                const std::vector<screenshot::colour> now = look();
                if (now.empty() || now == shown)
                    return false;
                shown = now;
                return true;
            });
            if (!moved)
                return false;
        }
        return true;
    }
    // How many menus (and other override-redirect windows) show on the screen now: a menu is open
    // exactly while its window is viewable, whatever the window behind it has painted yet.
    static int PopupsShown() {
        std::istringstream lines(program_output({"xwininfo", "-root", "-children"}));
        int shown = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string::npos || line.compare(start, 2, "0x") != 0)
                continue;
            const std::string id = line.substr(start, line.find(' ', start) - start);
            const std::string info = program_output({"xwininfo", "-id", id});
            if (info.find("IsViewable") != std::string::npos &&
                info.find("Override Redirect State: yes") != std::string::npos)
                ++shown;
        }
        return shown;
    }
    // The pixels of an area of a screenshot, row by row; empty when the shot is not valid.
    static std::vector<screenshot::colour> Pixels(const screenshot& shot, const geometry& area) {
        std::vector<screenshot::colour> pixels;
        if (!shot.valid())
            return pixels;
        for (int y = area.y; y < area.y + area.height; ++y)
            for (int x = area.x; x < area.x + area.width; ++x)
                pixels.push_back(shot.at(x, y));
        return pixels;
    }

    std::string main_id;
    int first_row_top = -1;
    int selected_index = 0;
};

} // namespace tavrel_test
