// The drawing helpers under Xvfb: compiled-in pictures by id, the animated image (one frame, pause,
// resume, destruction while paused, zero delays), the papers list's cells and its fixed dividers, and
// the menu button's plain click.
#include "ui/CAttributeList.h"
#include "ui/CColorStatic.h"
#include "ui/CGdiPlusBitmap.h"
#include "ui/CMenuButton.h"
#include "ui/ImageEx.h"
#include "ui/resources.h"

#include "desktop_ui/support/ui_session.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using tavrel_test::pump_until;
using tavrel_test::screenshot;
using tavrel_test::settle;
using tavrel_test::ui_display;

// A top-level frame holding a white panel, activated, destroyed with the test.
struct white_frame {
    explicit white_frame(const char* title, wxSize size = wxSize(400, 300)) {
        frame = new wxFrame(nullptr, wxID_ANY, title);
        frame->SetClientSize(size);
        panel = new wxPanel(frame, wxID_ANY);
        panel->SetBackgroundColour(*wxWHITE);
    }
    ~white_frame() {
        frame->Destroy();
        settle();
    }
    wxFrame* frame;
    wxPanel* panel;
};

// The pixels of a picture file, as a screenshot of it.
screenshot picture_pixels(const std::string& file, int width, int height) {
    screenshot shot;
    const std::string bytes = tavrel_test::program_output({"convert", file, "-depth", "8", "rgb:-"});
    shot.width = width;
    shot.height = height;
    shot.rgb.assign(bytes.begin(), bytes.end());
    return shot;
}

// Bytes of a GIF made by ImageMagick with the given frames ("xc:red" ...) and delay.
std::string make_gif(const tavrel_test::temp_folder& folder, const std::vector<std::string>& frames,
                     int delay) {
    std::vector<std::string> arguments = {"convert", "-delay", std::to_string(delay), "-size", "16x16"};
    arguments.insert(arguments.end(), frames.begin(), frames.end());
    arguments.push_back(folder / "made.gif");
    EXPECT_EQ(tavrel_test::run_program(arguments), 0);
    std::ifstream in(folder / "made.gif", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Resources, PicturesAreFoundByIdAndTypeOnly) {
    struct row {
        int id;
        const char* type;
        bool found;
    };
    const row rows[] = {{173, "PNG", true}, {176, "PNG", true},  {177, "PNG", true},  {183, "PNG", true},
                        {197, "GIF", true}, {197, "PNG", false}, {173, "GIF", false}, {999, "PNG", false}};
    for (const row& r : rows)
        EXPECT_EQ(static_cast<bool>(tavrel::ui::find_resource(r.id, r.type)), r.found) << r.id << r.type;

    CGdiPlusBitmapResource picture;
    ASSERT_TRUE(picture.Load(173));
    EXPECT_EQ(picture.GetBitmap().GetSize(), wxSize(430, 401));
    EXPECT_TRUE(picture.GetIcon().IsOk());
    EXPECT_FALSE(picture.Load(999)) << "an unknown id";
    EXPECT_FALSE(picture.IsLoaded()) << "and the earlier bitmap is gone";
    EXPECT_FALSE(picture.Load(197)) << "a GIF is not a PNG resource";
    ASSERT_TRUE(picture.Load(183));
    EXPECT_EQ(picture.GetBitmap().GetSize(), wxSize(30, 28));
}

TEST(ImageEx, OneFrameNeverAnimatesAndUnknownIdsLoadNothing) {
    tavrel_test::temp_folder folder;
    white_frame host("ImageEx one frame");
    ASSERT_TRUE(tavrel_test::activate(host.frame));
    const std::string still = make_gif(folder, {"xc:red"}, 10);
    ImageEx one(still.data(), still.size());
    ASSERT_TRUE(one.IsLoaded());
    EXPECT_EQ(one.GetFrameCount(), 1u);
    EXPECT_FALSE(one.InitAnimation(host.panel, wxPoint(10, 10)));
    EXPECT_FALSE(one.IsAnimating());
    settle();
    EXPECT_EQ(one.GetDrawCount(), 0u);
    one.SetPause(false);
    EXPECT_FALSE(one.IsAnimating());

    ImageEx missing(4242);
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_FALSE(missing.InitAnimation(host.panel, wxPoint(10, 10)));
    EXPECT_FALSE(missing.IsAnimating());

    ImageEx busy;
    ASSERT_TRUE(busy.IsLoaded());
    EXPECT_GT(busy.GetFrameCount(), 1u);
    EXPECT_EQ(busy.GetWidth(), 32);
    EXPECT_EQ(busy.GetHeight(), 32);
}

TEST(ImageEx, AnimatesPausesResumesAndIsDestroyedWhilePaused) {
    white_frame host("ImageEx busy");
    ASSERT_TRUE(tavrel_test::activate(host.frame));
    auto busy = std::make_unique<ImageEx>();
    EXPECT_FALSE(busy->InitAnimation(host.panel, wxPoint(40, 30)));
    EXPECT_TRUE(busy->IsAnimating());
    ASSERT_TRUE(pump_until([&] { return busy->GetDrawCount() >= 10; })) << "frames follow each other";
    EXPECT_FALSE(busy->InitAnimation(host.panel, wxPoint(40, 30))) << "a second start does nothing";

    // What is drawn shows on screen: the indicator's grey ring at its place.
    const wxPoint origin = host.panel->ClientToScreen(wxPoint(40, 30));
    const screenshot::colour white{255, 255, 255};
    ASSERT_TRUE(pump_until([&] {
        const screenshot shot = ui_display()->capture("imageex_running", origin.x, origin.y, 32, 32);
        return shot.valid() && !(shot.at(16, 5) == white);
    }));

    // Paused: the last frame is erased at once and no frame follows.
    busy->SetPause(true);
    EXPECT_TRUE(busy->IsPaused());
    const unsigned long drawn = busy->GetDrawCount();
    ASSERT_TRUE(pump_until([&] {
        const screenshot shot = ui_display()->capture("imageex_paused", origin.x, origin.y, 32, 32);
        if (!shot.valid())
            return false;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                if (!(shot.at(x, y) == white))
                    return false;
        return true;
    }));
    settle();
    EXPECT_EQ(busy->GetDrawCount(), drawn);

    // Resumed: drawing goes on.
    busy->SetPause(false);
    EXPECT_FALSE(busy->IsPaused());
    ASSERT_TRUE(pump_until([&] { return busy->GetDrawCount() >= drawn + 5; }));

    // Destroyed while paused: nothing fires afterwards (the sanitizer watches).
    busy->SetPause(true);
    busy.reset();
    settle();
}

TEST(ImageEx, ZeroDelaysStillAdvance) {
    tavrel_test::temp_folder folder;
    white_frame host("ImageEx zero delay");
    ASSERT_TRUE(tavrel_test::activate(host.frame));
    const std::string bytes = make_gif(folder, {"xc:red", "xc:blue", "xc:green"}, 0);
    ImageEx quick(bytes.data(), bytes.size());
    ASSERT_EQ(quick.GetFrameCount(), 3u);
    EXPECT_EQ(quick.GetFrameDelay(1), 0);
    EXPECT_FALSE(quick.InitAnimation(host.panel, wxPoint(5, 5)));
    ASSERT_TRUE(pump_until([&] { return quick.GetDrawCount() >= 9; }));
}

TEST(AttributeList, CellsDrawTheirPicturesAtTheirOffsetsAndDividersStayPut) {
    white_frame host("Papers list", wxSize(360, 200));
    auto* list = new CAttributeList(host.panel, 1022, wxPoint(10, 10), wxSize(320, 160));
    list->SetCheckMode();
    const auto& media = tavrel::printer::media::defaults();
    ASSERT_GE(media.size(), 2u);
    list->InsertItem(0, media[0], true);
    list->InsertItem(1, media[1], false);
    ASSERT_TRUE(tavrel_test::activate(host.frame));
    ASSERT_EQ(list->GetColumnCount(), 3);
    EXPECT_EQ(list->GetColumnWidth(0), 24);
    EXPECT_EQ(list->GetColumnWidth(1), 30);
    EXPECT_EQ(list->GetColumnWidth(2), list->GetClientSize().x - 54);
    EXPECT_TRUE(list->GetCheck(0));
    EXPECT_FALSE(list->GetCheck(1));

    const wxSize client = list->GetClientSize();
    const wxPoint origin = list->ClientToScreen(wxPoint(0, 0));
    settle();
    const screenshot shot = ui_display()->capture("papers_list", origin.x, origin.y, client.x, client.y);
    ASSERT_TRUE(shot.valid());
    const std::string resources = std::string(TAVREL_SOURCE_DIR) + "/desktop/ui/resources/";
    const screenshot loaded = picture_pixels(resources + "176.png", 16, 16);
    const screenshot empty = picture_pixels(resources + "177.png", 16, 16);
    const screenshot paper = picture_pixels(resources + "183.png", 30, 28);
    // The picture's pixels land exactly at x0, y0 of the list (rows of it only up to `rows`).
    const auto drawn_at = [&](const screenshot& picture, int x0, int y0, int rows) {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < picture.width; ++x)
                if (!shot.at(x0 + x, y0 + y).near(picture.at(x, y), 4))
                    return false;
        return true;
    };
    for (int row = 0; row < 2; ++row) {
        const wxRect check = list->GetSubItemRect(row, 0);
        const wxRect picture = list->GetSubItemRect(row, 1);
        // 16 x 16 centred in the check cell and 2 pixels lower.
        EXPECT_TRUE(drawn_at(row == 0 ? loaded : empty, check.x + 4, check.y + 8, 16)) << "row " << row;
        // The sheet at the cell's left edge, 2 pixels below its top (the row's height clips its foot).
        EXPECT_TRUE(drawn_at(paper, picture.x, picture.y + 2, 26)) << "row " << row;
        EXPECT_TRUE(shot.at(picture.x + 10, picture.y + 1) == (screenshot::colour{255, 255, 255}));
        // The name: black text from 4 pixels right of the cell's left edge and 8 below its top.
        const wxRect name = list->GetSubItemRect(row, 2);
        bool ink_in_cell = false;
        bool ink_outside = false;
        for (int y = name.y; y < name.y + name.height; ++y)
            for (int x = name.x; x < name.x + name.width; ++x) {
                const screenshot::colour c = shot.at(x, y);
                if (c.r < 100 && c.g < 100 && c.b < 100) {
                    if (x >= name.x + 4 && y >= name.y + 8 && y < name.y + 8 + 14)
                        ink_in_cell = true;
                    else
                        ink_outside = true;
                }
            }
        EXPECT_TRUE(ink_in_cell) << "row " << row;
        EXPECT_FALSE(ink_outside) << "row " << row;
    }

    // A drag of the first divider leaves the widths as they are.
    const wxPoint divider = list->ClientToScreen(wxPoint(24, list->GetHeaderHeight() / 2));
    ASSERT_TRUE(ui_display()->drag(divider.x, divider.y, divider.x + 60, divider.y));
    settle();
    EXPECT_EQ(list->GetColumnWidth(0), 24);
    EXPECT_EQ(list->GetColumnWidth(1), 30);
    EXPECT_TRUE(list->OnHeaderBeginTrack(0));
    EXPECT_TRUE(list->OnHeaderBeginTrack(1));
}

TEST(ColorStatic, PaintsItsOwnBackgroundAndTextColours) {
    white_frame host("Colour static");
    auto* label =
        new CColorStatic(host.panel, 1087, "Waiting for service...", wxPoint(20, 20), wxSize(200, 30));
    EXPECT_EQ(label->GetTextColor(), *wxBLACK) << "black until told otherwise";
    label->SetBkColor(wxColour(0, 128, 0));
    label->SetTextColor(wxColour(255, 255, 0));
    ASSERT_TRUE(tavrel_test::activate(host.frame));
    const screenshot shot = tavrel_test::capture("colour_static", label);
    ASSERT_TRUE(shot.valid());
    EXPECT_TRUE(shot.at(199, 29) == (screenshot::colour{0, 128, 0})) << "the background reaches the corner";
    bool text_seen = false;
    for (int y = 0; y < 30 && !text_seen; ++y)
        for (int x = 0; x < 200 && !text_seen; ++x)
            text_seen = shot.at(x, y).near({255, 255, 0}, 40);
    EXPECT_TRUE(text_seen) << shot.file;
}

// Opens button's menu with open and, from inside the menu's own loop once it is up, types keys into
// it; false unless the menu came and went.
bool through_menu(const CMenuButton& button, const std::vector<std::string>& keys,
                  const std::function<bool()>& open) {
    wxTimer typist;
    bool sent = false;
    typist.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (sent || !button.IsShowingMenu())
            return;
        sent = true;
        std::vector<std::string> words = {"key"};
        words.insert(words.end(), keys.begin(), keys.end());
        ui_display()->xdotool(words);
    });
    typist.Start(50);
    const bool through = open() && pump_until([&] { return sent && !button.IsShowingMenu(); });
    typist.Stop();
    return through;
}

// The menu button as the settings window makes it, and its commands, by the item each carried.
struct menu_button_host {
    explicit menu_button_host(const char* title) : host(title) {
        menu.Append(CMenuButton::ToolkitId(32793), "Online Support");
        menu.Append(CMenuButton::ToolkitId(32794), "User Manual");
        button = new CMenuButton(host.panel, 1016, "Help...", wxPoint(20, 20), wxSize(100, 28));
        button->SetMenu(&menu);
        host.panel->Bind(
            wxEVT_BUTTON, [this](wxCommandEvent& event) { commands.push_back(event.GetInt()); }, 1016);
    }
    ~menu_button_host() { button->SetMenu(nullptr); }
    bool click(const wxPoint& at) const {
        const wxPoint screen = button->ClientToScreen(at);
        return ui_display()->click(screen.x, screen.y);
    }

    white_frame host;
    wxMenu menu;
    CMenuButton* button = nullptr;
    std::vector<int> commands;
};

// A button of default click (the printer dialog's) sends a click on its body without an item and
// keeps its menu to the arrow.
TEST(MenuButton, ABodyClickSendsTheCommandWithNoItem) {
    menu_button_host with("Menu button");
    with.button->SetDefaultClick(true);
    ASSERT_TRUE(tavrel_test::activate(with.host.frame));
    ASSERT_TRUE(with.click(wxPoint(20, 14)));
    ASSERT_TRUE(pump_until([&] { return !with.commands.empty(); }));
    EXPECT_EQ(with.commands, std::vector<int>{0});
    EXPECT_EQ(with.button->GetMenuResult(), 0);

    // The arrow opens the menu; the chosen item comes back under its own number.
    const wxRect arrow = with.button->GetArrowRect();
    const auto on_arrow = [&] { return with.click(wxPoint(arrow.x + arrow.width / 2, arrow.height / 2)); };
    ASSERT_TRUE(through_menu(*with.button, {"Down", "Down", "Return"}, on_arrow));
    EXPECT_EQ(with.commands, (std::vector<int>{0, 32794})) << "the second item";
    EXPECT_EQ(with.button->GetMenuResult(), 32794);

    // A menu closed unchosen sends nothing: a 0 would be a press on the body (a folder chooser).
    ASSERT_TRUE(through_menu(*with.button, {"Escape"}, on_arrow));
    EXPECT_EQ(with.commands, (std::vector<int>{0, 32794})) << "Esc closed the menu alone";
}

// Any other menu button opens its menu wherever it is clicked (its keys: the settings window's tests).
TEST(MenuButton, WithoutDefaultClickTheBodyOpensTheMenu) {
    menu_button_host with("Menu button anywhere");
    ASSERT_TRUE(tavrel_test::activate(with.host.frame));
    ASSERT_TRUE(
        through_menu(*with.button, {"Down", "Down", "Return"}, [&] { return with.click(wxPoint(20, 14)); }));
    EXPECT_EQ(with.commands, std::vector<int>{32794}) << "the menu opened and gave the second item";
}

} // namespace
