// The settings window by keyboard, against the real service, every key and click through the X
// server (xdotool): Tab and Shift+Tab round every page's controls with a visible focus, Enter on the
// printers list, the drop-down buttons opened by a click on their label, Space and Enter, and the
// Cloud Print sign-in window that says it cannot reach its page and closes alone on Esc.
#include "desktop/support/by_hand.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using tavrel_test::ended;
using tavrel_test::geometry;
using tavrel_test::screenshot;

namespace {

class SettingsWindowKeys : public tavrel_test::by_hand_window_test {};

// Each page's round of Tab, as a person reading the window left to right and top to bottom meets its
// controls: the page's own, then "+" and "-" where the page has them, Help... and the tabs again.
// Every step shows where the keyboard went. Shift+Tab goes back.
TEST_F(SettingsWindowKeys, TabGoesRoundEveryControlOfEachPageWithAVisibleFocus) {
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
    struct page_round {
        const char* page;
        std::vector<std::string> keys;
        // Typed when the keyboard reaches the control of the first name: an edit wakes Apply and Cancel.
        std::pair<std::string, std::string> typed;
        std::vector<std::string> order;
    };
    const page_round rounds[] = {
        {"Printers", {}, {}, {"printers", "+", "-", "Help...", "tabs"}},
        {"Namespaces", {"Right"}, {}, {"namespaces", "+", "-", "Help...", "tabs"}},
        {"Advanced",
         {"Right", "Right"},
         {"address", "proxy.test"},
         {"domains", "Add...", "proxy type", "address", "port", "username", "password", "level", "Apply",
          "Cancel", "Help...", "tabs"}},
        {"About", {"End"}, {}, {"Updates...", "Help...", "tabs"}},
    };
    // A proxy makes the Advanced page's proxy fields editable.
    ASSERT_TRUE(service->admin_call("set_proxy", R"([{"uri":"http://127.0.0.1:3128/"}])"));
    ASSERT_TRUE(window->wait_for("127.0.0.1:3128")) << "the service's proxy arrived";
    for (const page_round& round : rounds) {
        SCOPED_TRACE(round.page);
        // Each control's look while another holds the keyboard comes from a window that shows where the
        // keyboard is, never from a shot that may still show a focus on its way out. At first: the page
        // settled with the keyboard on the tabs, before it has been in the page.
        screenshot elsewhere;
        ASSERT_NO_FATAL_FAILURE(ShowPage(round.keys, round.order.front(),
                                         [&] { elsewhere = SettledShot("keys_tab_start", main_id); }));
        ASSERT_TRUE(elsewhere.valid()) << "the page never settled";
        std::vector<std::string> met;
        for (std::size_t step = 0; step < round.order.size(); ++step) {
            const focus_step reached = KeyToFocus("Tab");
            met.push_back(reached.name);
            if (reached.name.empty())
                break;
            // The control that took the keyboard shows it: its pixels change.
            const std::vector<screenshot::colour> unfocused = Pixels(elsewhere, reached.place);
            screenshot shown;
            const bool focus_shown = Within([&] {
                shown = Shot("keys_tab_" + reached.name, main_id);
                const std::vector<screenshot::colour> now = Pixels(shown, reached.place);
                return !now.empty() && now != unfocused;
            });
            EXPECT_TRUE(focus_shown) << reached.name << " shows no focus";
            // A shot that shows the new focus was painted after the keyboard left the controls before:
            // in it the next control looks as it does while another holds the keyboard.
            elsewhere = focus_shown ? shown : SettledShot("keys_tab_elsewhere", main_id);
            if (reached.name == round.typed.first)
                display->xdotool({"type", "--delay", "20", round.typed.second});
        }
        EXPECT_EQ(met, round.order) << "the keyboard's way so far: " << Trail();
        EXPECT_EQ(KeyToFocus("shift+Tab").name, round.order[round.order.size() - 2]) << "Shift+Tab goes back";
    }
    EXPECT_FALSE(ended(*window));
}

// Enter on the printers list opens the selected printer, whether the row was reached by a click and
// Down or by Tab and Up; Esc closes the printer's dialog alone.
TEST_F(SettingsWindowKeys, EnterOnThePrintersListOpensTheSelectedPrinter) {
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
    struct way {
        const char* name;
        std::function<void()> reach;
        const char* printer;
    };
    const way ways[] = {
        {"a click and Down",
         [&] {
             ClickRow(0);
             ASSERT_TRUE(display->key("Down"));
         },
         "Hall Laser"},
        {"Tab and Up",
         [&] {
             ASSERT_NO_FATAL_FAILURE(ShowPage({}, "printers"));
             ASSERT_EQ(KeyToFocus("Tab").name, "printers");
             ASSERT_TRUE(display->key("Up"));
         },
         "Archive Box"},
        // Left and Right have nothing to move across in the list: the keyboard stays there for End.
        {"Tab, Right, Left and End",
         [&] {
             ASSERT_NO_FATAL_FAILURE(ShowPage({}, "printers"));
             ASSERT_EQ(KeyToFocus("Tab").name, "printers");
             for (const char* key : {"Right", "Left", "End"})
                 ASSERT_TRUE(display->key(key));
         },
         "Hall Laser"},
    };
    for (const way& each : ways) {
        SCOPED_TRACE(each.name);
        ASSERT_NO_FATAL_FAILURE(each.reach());
        ASSERT_TRUE(display->key("Return"));
        const std::string dialog = PrinterDialog(each.printer);
        ASSERT_FALSE(dialog.empty()) << "Enter opened no dialog; the keyboard's way: " << Trail();
        ASSERT_TRUE(display->key("Escape"));
        ASSERT_TRUE(Within([&] { return !viewable(dialog); })) << "Esc closes the dialog";
        EXPECT_FALSE(ended(*window)) << "the main window stays";
    }
}

// The drop-down buttons open their menu on a click on their label, and on Space and on Enter while
// they have the keyboard; Esc closes the menu and leaves the window open.
TEST_F(SettingsWindowKeys, TheDropDownButtonsOpenOnTheirLabelSpaceAndEnter) {
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
    // The pages start where the printers list's first row does.
    const int page_top = first_row_top;
    ASSERT_GT(page_top, 0);
    const geometry main = GeometryOf(main_id);
    const double across = main.width / tavrel_test::main_width_du,
                 down = main.height / tavrel_test::main_height_du;
    const int page_left = MainPoint(117, 7).first + 2;
    struct drop_down {
        const char* name;
        // The keys from the first tab to the page, and the page's first control.
        std::vector<std::string> keys;
        const char* first;
        // The button's place in dialog units, and whether they count from the page or the window.
        double x, y, width, height;
        bool on_page;
    };
    const drop_down buttons[] = {
        {"Help...", {}, "printers", 30, 264, 59, 14, false},
        {"proxy type", {"Right", "Right"}, "domains", 14, 120, 80, 14, true},
        {"level", {"Right", "Right"}, "domains", 60, 214, 80, 14, true},
    };
    for (const drop_down& button : buttons) {
        SCOPED_TRACE(button.name);
        ASSERT_NO_FATAL_FAILURE(ShowPage(button.keys, button.first));
        const int left = (button.on_page ? page_left : 0) + static_cast<int>(button.x * across);
        const int top = (button.on_page ? page_top : 0) + static_cast<int>(button.y * down);
        const int width = static_cast<int>(button.width * across),
                  height = static_cast<int>(button.height * down);
        // Below the button, where its menu opens.
        const auto below = [&] {
            const screenshot shot =
                display->capture("keys_below", main.x + left, main.y + top + height + 2, width, 40);
            return Pixels(shot, {0, 0, shot.width, shot.height});
        };
        // The page behind may still be painting: the menu's own window tells open from closed.
        const int popups = PopupsShown();
        struct opening {
            const char* name;
            std::function<void()> open;
        };
        const opening openings[] = {
            // Left of the arrow, on the label.
            {"a click on the label", [&] { ClickIn(main_id, left + (width - 18) / 2, top + height / 2); }},
            {"Space", [&] { ASSERT_TRUE(display->key("space")); }},
            {"Enter", [&] { ASSERT_TRUE(display->key("Return")); }},
        };
        for (const opening& way : openings) {
            SCOPED_TRACE(way.name);
            ASSERT_NO_FATAL_FAILURE(way.open());
            EXPECT_TRUE(Within([&] { return PopupsShown() > popups; }))
                << "the menu opens; the keyboard's way: " << Trail();
            // The menu takes the keys: Down lights its first item, Esc closes it.
            EXPECT_TRUE(KeysToMenu(below, {"Down", "Escape"}, *display)) << "Down moves in the menu";
            EXPECT_TRUE(Within([&] { return PopupsShown() == popups; }))
                << "Esc closes the menu: " << Shot("keys_esc_failed", main_id).file;
            EXPECT_EQ(Focused(), button.name) << "the button keeps the keyboard";
            ASSERT_FALSE(ended(*window)) << "Esc closed the menu alone";
        }
    }
}

// Without a network the Cloud Print sign-in says in the window's own words that its page could not
// be reached, with a Close button; Esc, a click on Close and Enter each close the sign-in window
// alone.
TEST_F(SettingsWindowKeys, TheSignInWindowSaysItsPageIsOutOfReachAndClosesAlone) {
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
    const std::string title = "Add Google Cloud Print Account";
    const std::string failed = "Cloud Print sign-in: the page at 'accounts.invalid' could not be loaded";
    // The sign-in window's size in dialog units, and its Close button's place from its bottom right.
    constexpr double sign_in_width_du = 435, sign_in_height_du = 320;
    struct way_out {
        const char* name;
        std::function<void(const std::string& id)> close;
    };
    const way_out ways[] = {
        {"Esc", [&](const std::string&) { ASSERT_TRUE(display->key("Escape")); }},
        {"Close",
         [&](const std::string& id) {
             const geometry at = GeometryOf(id);
             ClickIn(id, at.width - static_cast<int>((14 + 25) * at.width / sign_in_width_du),
                     at.height - static_cast<int>((14 + 7) * at.height / sign_in_height_du));
         }},
        {"Enter", [&](const std::string&) { ASSERT_TRUE(display->key("Return")); }},
    };
    std::size_t failures = 0;
    for (const way_out& way : ways) {
        SCOPED_TRACE(way.name);
        // "+" on the namespaces page, and the menu's last item, once the menu shows.
        ASSERT_NO_FATAL_FAILURE(ShowPage({"Right"}, "namespaces"));
        const auto [page_left, page_top] = std::make_pair(MainPoint(117, 7).first + 2, first_row_top);
        const geometry main = GeometryOf(main_id);
        const auto menu_place = [&, page_left = page_left, page_top = page_top] {
            const screenshot shot =
                display->capture("keys_add_menu", main.x + page_left - 25, main.y + page_top + 345, 200, 90);
            return Pixels(shot, {0, 0, shot.width, shot.height});
        };
        // The page behind may still be painting: the menu's own window tells open from closed.
        const int popups = PopupsShown();
        ClickMain(117 + 8, 283 + 7);
        ASSERT_TRUE(Within([&] { return PopupsShown() > popups; })) << "the add menu";
        ASSERT_TRUE(KeysToMenu(menu_place, {"Up", "Return"}, *display)) << "the menu's last item";
        const std::string sign_in = new_dialog(title);
        ASSERT_FALSE(sign_in.empty()) << "no sign-in window; " << window->log();

        // The window's own words over a white page, and its Close button at the bottom right.
        ASSERT_TRUE(Within([&] { return tavrel_test::count_of(window->log(), failed) > failures; }))
            << window->log();
        ++failures;
        EXPECT_TRUE(Within([&] {
            const screenshot shot = Shot("keys_sign_in_unreachable", sign_in);
            if (!shot.valid())
                return false;
            const double x_du = shot.width / sign_in_width_du, y_du = shot.height / sign_in_height_du;
            const std::vector<screenshot::colour> words =
                Pixels(shot, {static_cast<int>(14 * x_du), static_cast<int>(14 * y_du),
                              static_cast<int>(300 * x_du), static_cast<int>(40 * y_du)});
            const std::vector<screenshot::colour> close = Pixels(
                shot, {shot.width - static_cast<int>(64 * x_du), shot.height - static_cast<int>(28 * y_du),
                       static_cast<int>(50 * x_du), static_cast<int>(14 * y_du)});
            const auto dark = [](const std::vector<screenshot::colour>& pixels) {
                return std::count_if(pixels.begin(), pixels.end(), [](const screenshot::colour& c) {
                    return tavrel_test::luminance(c) < 100;
                });
            };
            return dark(words) > 50 && dark(close) > 10 &&
                   shot.at(shot.width / 2, shot.height * 3 / 4).near({255, 255, 255});
        })) << "the message and its Close button";

        ASSERT_NO_FATAL_FAILURE(way.close(sign_in));
        EXPECT_TRUE(Within([&] { return !viewable(sign_in); })) << "the sign-in window closes";
        ASSERT_FALSE(ended(*window)) << "the settings window stays";
        EXPECT_FALSE(shown_window("Tavrel").empty());
    }
}

} // namespace
