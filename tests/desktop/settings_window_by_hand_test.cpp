// The settings window as a person uses it, against the real service: every click, keystroke and text
// goes through the X server (xdotool). The printer dialog opened by a double click takes its own
// input beside the modal main window, "-" deletes virtual printers alone, the about page and the
// window's picture, icon and menu, the login's refusal line, and the waiting state's looks and log.
#include "desktop/support/by_hand.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

using rivlet::smart_ref;
using rivlet::json::value;
using tavrel_test::ended;
using tavrel_test::geometry;
using tavrel_test::luminance;
using tavrel_test::main_height_du;
using tavrel_test::main_width_du;
using tavrel_test::screenshot;

namespace {

class SettingsWindowByHand : public tavrel_test::by_hand_window_test {};

// Rows sort by display name: "Archive Box" (virtual) is row 0, "Hall Laser" (spooler) row 1.
TEST_F(SettingsWindowByHand, ThePrinterDialogTakesItsOwnClicksAndKeys) {
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());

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
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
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
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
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
    // Below the button, where its menu opens.
    const geometry main = GeometryOf(main_id);
    const auto [help_x, help_bottom] = MainPoint(30, 264 + 14);
    const auto below_help = [&, help_x = help_x, help_bottom = help_bottom] {
        const screenshot shot =
            display->capture("by_hand_help_menu", main.x + help_x, main.y + help_bottom + 2, 120, 100);
        return Pixels(shot, {0, 0, shot.width, shot.height});
    };
    const std::vector<screenshot::colour> no_menu = Settled(below_help);
    ASSERT_FALSE(no_menu.empty());
    ClickMain(30 + 59 - 4, 264 + 7);
    ASSERT_TRUE(Within([&] {
        const std::vector<screenshot::colour> now = below_help();
        return !now.empty() && now != no_menu;
    })) << "the help menu";
    ASSERT_TRUE(KeysToMenu(below_help, {"Up", "Return"}, *display));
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
    ASSERT_NO_FATAL_FAILURE(StartWithTwoPrinters());
    // The pages start where the printers list's first row does.
    const int page_top = first_row_top;
    ASSERT_GT(page_top, 0);
    const auto [tab_x, tab_y] = MainPoint(117, 7);
    // The keyboard in the Advanced page's first control tells that the page is there, whatever the
    // window has painted yet.
    ASSERT_NO_FATAL_FAILURE(ShowPage({"Right", "Right"}, "domains"));
    // The page's layout is in dialog units of its own.
    const geometry main = GeometryOf(main_id);
    const double across = main.width / main_width_du, down = main.height / main_height_du;
    const int page_left = tab_x + 2;
    const int button_left = page_left + static_cast<int>(60 * across);
    const int button_bottom = page_top + static_cast<int>((214 + 14) * down);
    const int arrow_x = page_left + static_cast<int>((60 + 80 - 4) * across);
    const int arrow_y = page_top + static_cast<int>((214 + 7) * down);
    // The strip where check marks show: what the window shows there while the menu is closed, and
    // what the open menu shows once it has settled.
    const auto look = [&](const std::string& name) {
        const screenshot shot = display->capture(name, main.x + button_left, main.y + button_bottom, 40, 220);
        return Pixels(shot, {0, 0, shot.width, shot.height});
    };
    const std::vector<screenshot::colour> closed = Settled([&] { return look("by_hand_level_closed"); });
    ASSERT_FALSE(closed.empty());
    // The page may still be painting: the menu's own window tells when it has gone.
    const int popups = PopupsShown();
    const auto mark_strip = [&](const std::string& name) {
        ClickIn(main_id, arrow_x, arrow_y);
        std::vector<screenshot::colour> strip;
        Within([&] {
            const std::vector<screenshot::colour> now = look(name);
            const bool settled = now == strip && now != closed && !Uniform(now);
            strip = now;
            return settled;
        });
        return strip;
    };
    // Keys for the open menu; the next click waits for the menu to have gone.
    const auto choose = [&](int downs) {
        std::vector<std::string> keys(static_cast<std::size_t>(downs), "Down");
        keys.push_back("Return");
        ASSERT_TRUE(KeysToMenu([&] { return look("by_hand_level_choosing"); }, keys, *display))
            << "the menu's selection moves";
        ASSERT_TRUE(Within([&] { return PopupsShown() == popups; })) << "the menu closes";
    };
    // The service's level 20 has no item: none is checked.
    const std::vector<screenshot::colour> none = mark_strip("by_hand_level_none");
    ASSERT_NO_FATAL_FAILURE(choose(4)); // None, Error, Warning, Info
    const std::vector<screenshot::colour> info = mark_strip("by_hand_level_info");
    ASSERT_NO_FATAL_FAILURE(choose(2)); // None, Error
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
    main_id = shown_window("Tavrel");
    ASSERT_FALSE(main_id.empty()) << "the main window is not shown; " << window->log();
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
// attempt, and GTK starts without a warning.
TEST_F(SettingsWindowByHand, TheWaitingStateShowsItsSpinnerBesideItsText) {
    window = start_window();
    const auto log = [this] { return window->log(); };
    main_id = shown_window("Tavrel");
    ASSERT_FALSE(main_id.empty()) << "the main window is not shown; " << log();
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
