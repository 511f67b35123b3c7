// The settings window as a person uses it, against the real service: every click, keystroke and text
// goes through the X server (xdotool). The printer dialog opened by a double click takes its own
// input beside the modal main window, "-" deletes virtual printers alone, the about page and the
// window's picture, icon and menu, the login's refusal line, and the waiting state's looks and log.
#include "desktop/support/live_service.h"
#include "desktop/support/settings_window.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using rivlet::smart_ref;
using rivlet::json::value;
using tavrel_test::ended;
using tavrel_test::screenshot;

namespace {

// The service's printers as an administrator's subscription first hears them, one JSON array.
constexpr const char* stored_services_script = R"PY(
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
const screenshot::colour selected_row = {54, 116, 223};

struct geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

int luminance(const screenshot::colour& c) {
    return (299 * c.r + 587 * c.g + 114 * c.b) / 1000;
}

class SettingsWindowByHand : public tavrel_test::live_settings_window_test {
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
        log_in(tavrel_test::live_administrator, tavrel_test::live_password);
        ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
        main_id = windows_named("Tavrel").front();
        used_dialogs.insert(main_id);
        // Kept from here: a later look may find the selection drawn in another colour (focus moved).
        ASSERT_TRUE(Within([&] { return (first_row_top = RowTop()) >= 0; })) << "the first row is selected";
    }

    // The printers as the service stores them, by display name.
    std::map<std::string, smart_ref<value>> Stored() const {
        const std::string script = folder.path() + "/stored.py";
        std::ofstream(script) << stored_services_script;
        tavrel_test::program_run reader(
            "/usr/bin/python3", {script, tavrel_test::live_administrator, tavrel_test::live_password});
        reader.finish();
        std::map<std::string, smart_ref<value>> found;
        const auto parsed = value::parse(reader.log());
        if (!parsed || (*parsed)->type() != rivlet::json::array_type)
            return found;
        for (std::size_t i = 0; i < (*parsed)->size(); ++i) {
            const smart_ref<value> one = (*parsed)->element(i);
            found[(*one)["display-name"]->as_string()] = one;
        }
        return found;
    }
    // A window's client area on the screen (xwininfo: xdotool's position counts the frame's title).
    geometry GeometryOf(const std::string& id) const {
        std::map<std::string, int> values;
        std::istringstream lines(tavrel_test::program_output({"xwininfo", "-id", id}));
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
                std::string key = line.substr(0, colon);
                key.erase(0, key.find_first_not_of(' '));
                values[key] = std::atoi(line.c_str() + colon + 1);
            }
        return {values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
                values["Height"]};
    }
    screenshot Shot(const std::string& name, const std::string& id) const {
        const geometry at = GeometryOf(id);
        return display->capture(name, at.x, at.y, at.width, at.height);
    }
    // Screenshots take long on a loaded machine: the guard counts the clock, not the tries.
    static bool Within(const std::function<bool()>& condition) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrel_test::desktop_guard_ms);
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
        const screenshot shot = Shot(name, main_id);
        std::vector<screenshot::colour> pixels;
        if (!shot.valid())
            return pixels;
        const auto [left, top] = MainPoint(x_du, y_du);
        const auto [right, bottom] = MainPoint(x_du + width_du, y_du + height_du);
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                pixels.push_back(shot.at(x, y));
        return pixels;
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

    std::string main_id;
    int first_row_top = -1;
    int selected_index = 0;
};

// Rows sort by display name: "Archive Box" (virtual) is row 0, "Hall Laser" (spooler) row 1.
TEST_F(SettingsWindowByHand, ThePrinterDialogTakesItsOwnClicksAndKeys) {
    StartWithTwoPrinters();

    // A double click opens the dialog; a location with a blank, Landscape and OK are saved.
    ClickRow(1, 2);
    const std::string dialog = PrinterDialog("Hall Laser");
    ASSERT_FALSE(dialog.empty()) << window->log();
    Shot("by_hand_printer_dialog_opened", main_id);
    TypeLocation(dialog, "Room 4 b");
    ClickDialog(dialog, 190 + 5, 122 + 5); // Landscape
    Shot("by_hand_printer_dialog_edited", dialog);
    ClickDialog(dialog, 97 + 25, 249 + 7); // OK
    ASSERT_TRUE(Within([&] { return !viewable(dialog); })) << "OK closes the dialog";
    std::map<std::string, smart_ref<value>> stored;
    ASSERT_TRUE(Within([&] {
        stored = Stored();
        return stored.count("Hall Laser") && (*stored["Hall Laser"])["location"]->as_string() == "Room 4 b";
    })) << "the window sent the change";
    ASSERT_EQ(stored.size(), 2u) << "no printer was added";
    ASSERT_TRUE(stored.count("Hall Laser"));
    EXPECT_EQ((*stored["Hall Laser"])["location"]->as_string(), "Room 4 b");
    EXPECT_TRUE((*stored["Hall Laser"])["landscape"]->as_boolean());
    EXPECT_FALSE(ended(*window));

    // Cancel, the close box (answering No to the save question) and Esc each leave the printer as it
    // was, and Esc closes the dialog alone.
    struct way_out {
        const char* name;
        std::function<void(const std::string& dialog)> close;
    };
    const way_out ways[] = {
        {"Cancel", [&](const std::string& id) { ClickDialog(id, 151 + 25, 249 + 7); }},
        {"close box",
         [&](const std::string&) {
             ASSERT_TRUE(display->key("alt+F4"));
             const std::string question = new_dialog("Tavrel");
             ASSERT_FALSE(question.empty()) << "the save question";
             ASSERT_TRUE(display->key("alt+n"));
         }},
        {"Esc", [&](const std::string&) { ASSERT_TRUE(display->key("Escape")); }},
    };
    for (const way_out& way : ways) {
        SCOPED_TRACE(way.name);
        ClickRow(1, 2);
        const std::string again = PrinterDialog("Hall Laser");
        ASSERT_FALSE(again.empty());
        TypeLocation(again, "Somewhere else");
        way.close(again);
        ASSERT_TRUE(Within([&] { return !viewable(again); })) << "the dialog closes";
        EXPECT_FALSE(ended(*window)) << "the main window stays";
        stored = Stored();
        ASSERT_TRUE(stored.count("Hall Laser"));
        EXPECT_EQ((*stored["Hall Laser"])["location"]->as_string(), "Room 4 b");
        EXPECT_EQ(stored.size(), 2u);
    }

    // Apply greys itself and Cancel; the keys still reach the dialog, and Esc then closes it.
    ClickRow(1, 2);
    const std::string applied = PrinterDialog("Hall Laser");
    ASSERT_FALSE(applied.empty());
    TypeLocation(applied, "Room 5");
    ClickDialog(applied, 205 + 25, 249 + 7); // Apply
    ASSERT_TRUE(Within([&] {
        stored = Stored();
        return stored.count("Hall Laser") && (*stored["Hall Laser"])["location"]->as_string() == "Room 5";
    })) << "Apply sent the change";
    Shot("by_hand_printer_dialog_applied", applied);
    ASSERT_TRUE(display->key("Escape"));
    EXPECT_TRUE(Within([&] { return !viewable(applied); })) << "Esc after Apply closes the dialog";
    EXPECT_FALSE(ended(*window));
}

TEST_F(SettingsWindowByHand, MinusIsGreyedForASpoolerPrinterAndDeletesAVirtualOne) {
    StartWithTwoPrinters();
    // The spooler printer: "-" greyed, and a click on it deletes nothing.
    ClickRow(1);
    std::vector<screenshot::colour> greyed;
    ASSERT_TRUE(Within([&] {
        greyed = MinusButton("by_hand_minus_spooler");
        return !greyed.empty() && Darkest(greyed) > 100;
    })) << "greyed: "
        << Darkest(greyed);
    ClickMain(137 + 8, 283 + 7);
    // The virtual printer: "-" active, and its click deletes it; the spooler printer stays.
    ClickRow(0);
    std::vector<screenshot::colour> active;
    ASSERT_TRUE(Within([&] {
        active = MinusButton("by_hand_minus_virtual");
        return !active.empty() && Darkest(active) < 100;
    })) << "active: "
        << Darkest(active);
    ClickMain(137 + 8, 283 + 7);
    std::map<std::string, smart_ref<value>> stored;
    ASSERT_TRUE(Within([&] {
        stored = Stored();
        return stored.count("Archive Box") == 0;
    }));
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.count("Hall Laser"), 1u);
}

// Tabs: the first one clicked, then keys; the page buttons hide on the about page whichever page
// came before it. The window's icon, its product picture, no maximise, and "About Tavrel..." in its
// menu.
TEST_F(SettingsWindowByHand, TheAboutPageAndTheWindowsOwnPieces) {
    StartWithTwoPrinters();
    const auto [tab_x, tab_y] = MainPoint(117, 7);
    const auto first_tab = [&, tab_x = tab_x, tab_y = tab_y] { ClickIn(main_id, tab_x + 12, tab_y + 10); };
    struct path {
        const char* name;
        std::vector<std::string> keys;
    };
    const path paths[] = {{"from Printers", {"End"}}, {"from Namespaces", {"Right", "End"}}};
    for (const path& way : paths) {
        SCOPED_TRACE(way.name);
        // A click on another tab gives its page the focus; one on the current tab keeps it on the row.
        first_tab();
        ASSERT_TRUE(Within([&] { return RowTop() >= 0; })) << "the printers page";
        first_tab();
        for (std::size_t i = 0; i + 1 < way.keys.size(); ++i) {
            const std::vector<screenshot::colour> before = PageArea("by_hand_page_before");
            ASSERT_TRUE(display->key(way.keys[i]));
            EXPECT_TRUE(Within([&] { return PageArea("by_hand_namespaces") != before; })) << "the next page";
            EXPECT_FALSE(Uniform(PageButtons("by_hand_namespaces"))) << "shown on the page before";
        }
        ASSERT_TRUE(display->key(way.keys.back()));
        EXPECT_TRUE(Within([&] { return Uniform(PageButtons("by_hand_buttons_about")); }))
            << "hidden on the about page";
    }
    Shot("by_hand_about", main_id);

    // The window's icon and product picture are ours: the icon's centre is the picture's dark blue.
    std::istringstream icon(
        tavrel_test::program_output({"xprop", "-id", main_id, "-notype", "32c", "_NET_WM_ICON"}));
    std::vector<unsigned long> words;
    std::string word;
    icon >> word >> word; // the name and "="
    while (icon >> word)
        words.push_back(std::strtoul(word.c_str(), nullptr, 10));
    if (words.size() >= 2 + 48 * 48) {
        EXPECT_EQ(words[0], 48u);
        EXPECT_EQ(words[1], 48u);
        EXPECT_EQ(words[2 + 24 * 48 + 24], 0xff1f4e8fu);
    } else {
        ADD_FAILURE() << "no icon of 48 x 48";
    }
    const std::vector<screenshot::colour> picture = MainPixels("by_hand_picture", 18, 20, 20, 20);
    EXPECT_TRUE(std::any_of(picture.begin(), picture.end(), [](const screenshot::colour& c) {
        return c.near({48, 113, 201});
    }));
    // A window of fixed size offers no maximise: the window manager allows none.
    const std::string actions =
        tavrel_test::program_output({"xprop", "-id", main_id, "_NET_WM_ALLOWED_ACTIONS"});
    EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << actions;

    // The window's menu: its last item shows the about page.
    first_tab();
    ASSERT_TRUE(Within([&] { return !Uniform(PageButtons("by_hand_buttons_printers")); }));
    ClickMain(30 + 59 - 4, 264 + 7);
    ASSERT_TRUE(display->key("Up"));
    ASSERT_TRUE(display->key("Return"));
    EXPECT_TRUE(Within([&] {
        const std::vector<screenshot::colour> page = PageArea("by_hand_about_from_menu");
        return Uniform(PageButtons("by_hand_about_from_menu")) &&
               std::count_if(page.begin(), page.end(), [](const screenshot::colour& c) {
                   return c.near({47, 111, 191});
               }) > 10000;
    })) << "the about picture, and no page buttons";
}

// The Advanced page's log-level menu checks the level in force, and only that one.
TEST_F(SettingsWindowByHand, TheLogLevelMenuMarksTheLevelInForce) {
    StartWithTwoPrinters();
    // The pages start where the printers list's first row does.
    const int page_top = first_row_top;
    ASSERT_GT(page_top, 0);
    const auto [tab_x, tab_y] = MainPoint(117, 7);
    ClickIn(main_id, tab_x + 12, tab_y + 10);
    const std::vector<screenshot::colour> printers = PageArea("by_hand_printers");
    ASSERT_TRUE(display->key("Right"));
    ASSERT_TRUE(display->key("Right"));
    ASSERT_TRUE(Within([&] { return PageArea("by_hand_advanced") != printers; })) << "the Advanced page";
    // The page's layout is in dialog units of its own.
    const geometry main = GeometryOf(main_id);
    const double across = main.width / main_width_du, down = main.height / main_height_du;
    const int page_left = tab_x + 2;
    const int button_left = page_left + static_cast<int>(60 * across);
    const int button_bottom = page_top + static_cast<int>((214 + 14) * down);
    const int arrow_x = page_left + static_cast<int>((60 + 80 - 4) * across);
    const int arrow_y = page_top + static_cast<int>((214 + 7) * down);
    // The strip where check marks show, as the open menu has it.
    const auto mark_strip = [&](const std::string& name) {
        ClickIn(main_id, arrow_x, arrow_y);
        std::vector<screenshot::colour> strip;
        Within([&] {
            const screenshot shot =
                display->capture(name, main.x + button_left, main.y + button_bottom, 40, 220);
            if (!shot.valid())
                return false;
            std::vector<screenshot::colour> now;
            for (int y = 0; y < shot.height; ++y)
                for (int x = 0; x < shot.width; ++x)
                    now.push_back(shot.at(x, y));
            const bool settled = now == strip && !Uniform(now);
            strip = now;
            return settled;
        });
        return strip;
    };
    const auto choose = [&](int downs) {
        for (int i = 0; i < downs; ++i)
            ASSERT_TRUE(display->key("Down"));
        ASSERT_TRUE(display->key("Return"));
    };
    // The service's level 20 has no item: none is checked.
    const std::vector<screenshot::colour> none = mark_strip("by_hand_level_none");
    choose(4); // None, Error, Warning, Info
    const std::vector<screenshot::colour> info = mark_strip("by_hand_level_info");
    choose(2); // None, Error
    const std::vector<screenshot::colour> error = mark_strip("by_hand_level_error");
    ASSERT_TRUE(display->key("Escape"));
    // Every item has its box; a check mark darkens one of them. Below the menu is the black screen.
    const auto marked = [](const std::vector<screenshot::colour>& strip) {
        return std::count_if(strip.begin(), strip.end(), [](const screenshot::colour& c) {
            return !(c == screenshot::colour{0, 0, 0}) && luminance(c) < 100;
        });
    };
    ASSERT_FALSE(none.empty());
    EXPECT_LT(marked(none), marked(info)) << "a mark at Info";
    EXPECT_LT(marked(none), marked(error)) << "a mark at Error";
    EXPECT_NE(info, error) << "the mark moved";

    // Apply greys itself and Cancel; the keys still reach the window, and Esc closes it.
    ClickIn(main_id, page_left + static_cast<int>((189 + 25) * across),
            page_top + static_cast<int>((240 + 7) * down));
    ASSERT_TRUE(display->key("Escape"));
    EXPECT_TRUE(Within([&] { return ended(*window); })) << "Esc after Apply closes the window";
}

// A refused login: the dialog comes back with its line; the first one, centred on the window, has
// none.
TEST_F(SettingsWindowByHand, ARefusedLoginSaysWhy) {
    ASSERT_TRUE(service->start("data")) << service->why();
    window = start_window();
    const std::string first = new_dialog("Tavrel Login");
    ASSERT_FALSE(first.empty()) << window->log();
    main_id = windows_named("Tavrel").front();
    const geometry main = GeometryOf(main_id), dialog = GeometryOf(first);
    EXPECT_NEAR(dialog.x + dialog.width / 2, main.x + main.width / 2, 40) << "centred across";
    EXPECT_NEAR(dialog.y + dialog.height / 2, main.y + main.height / 2, 40) << "centred down";
    // The line's place: below the password, above the buttons.
    const auto line_pixels = [&](const std::string& id, const std::string& name) {
        const geometry at = GeometryOf(id);
        const double across = at.width / 245.0, down = at.height / 105.0;
        return display->capture(name, at.x + static_cast<int>(36 * across),
                                at.y + static_cast<int>(68 * down), static_cast<int>(202 * across),
                                static_cast<int>(14 * down));
    };
    const auto reddish = [](const screenshot& shot) {
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x) {
                const screenshot::colour c = shot.at(x, y);
                if (c.r > 120 && c.g < 90 && c.b < 110)
                    return true;
            }
        return false;
    };
    const screenshot before = line_pixels(first, "by_hand_login_first");
    ASSERT_TRUE(before.valid());
    EXPECT_FALSE(reddish(before));

    display->xdotool({"type", "--delay", "20", tavrel_test::live_administrator});
    display->xdotool({"key", "Tab"});
    display->xdotool({"type", "--delay", "20", "Not-the-password"});
    display->xdotool({"key", "Return"});
    const std::string again = new_dialog("Tavrel Login");
    ASSERT_FALSE(again.empty()) << window->log();
    EXPECT_TRUE(Within([&] { return reddish(line_pixels(again, "by_hand_login_refused")); }))
        << "the refusal line";
    Shot("by_hand_login_dialog", again);
    display->xdotool({"type", "--delay", "20", tavrel_test::live_password});
    display->xdotool({"key", "Return"});
    ASSERT_TRUE(window->wait_for("settings window: connected")) << window->log();
}

// Without a service: the spinner turns beside its text, a refused connection is not logged at each
// attempt, and GTK starts without a warning. The window's output goes to a file, read as it grows.
TEST_F(SettingsWindowByHand, TheWaitingStateShowsItsSpinnerBesideItsText) {
    const std::string output = folder.path() + "/waiting.log";
    tavrel_test::program waiting({"env", "DISPLAY=" + display->display(), "XDG_RUNTIME_DIR=" + runtime,
                                  "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita", "ProgramData=" + folder.path(),
                                  "TAVREL_LOG_LEVEL=20", TAVREL_DESKTOP_PROGRAM},
                                 output);
    ASSERT_TRUE(waiting.started());
    const auto log = [&output] {
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(Within([&] { return shown("Tavrel"); })) << log();
    main_id = windows_named("Tavrel").front();
    // The text "Waiting for service..." and, left of it on its line, the spinner's dark blue.
    const auto [text_left, text_top] = MainPoint(249, 129);
    const auto [text_right, text_bottom] = MainPoint(249 + 69, 129 + 8);
    EXPECT_TRUE(Within([&, text_left = text_left, text_top = text_top, text_right = text_right,
                        text_bottom = text_bottom] {
        const screenshot shot = Shot("by_hand_waiting", main_id);
        if (!shot.valid())
            return false;
        bool text = false, spinner = false;
        for (int y = text_top; y < text_bottom; ++y)
            for (int x = text_left; x < text_right; ++x)
                text = text || luminance(shot.at(x, y)) < 100;
        for (int y = text_top - 20; y < text_bottom + 20; ++y)
            for (int x = text_left - 60; x < text_left; ++x)
                spinner = spinner || shot.at(x, y).near({31, 78, 140}, 12);
        return text && spinner;
    })) << "the spinner beside its text";
    // Each failed attempt empties the in-memory tables.
    const auto attempts = [&log] {
        const std::string text = log();
        std::size_t count = 0;
        for (std::size_t at = text.find("exec: DELETE FROM job;"); at != std::string::npos;
             at = text.find("exec: DELETE FROM job;", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(Within([&] { return attempts() >= 3; })) << log();
    EXPECT_EQ(log().find("GetQueuedCompletionStatus failed"), std::string::npos) << log();
    EXPECT_EQ(log().find("gtk_disable_setlocale"), std::string::npos) << log();
}

} // namespace
