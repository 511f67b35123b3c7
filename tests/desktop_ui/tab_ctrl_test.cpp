// The tab control in a host dialog under Xvfb: the four tabs and pages, the hooks a click or an arrow
// key calls, tabs inserted again after removal, Enter inside a page, and the pages' placement.
#include "ui/CAboutDlg.h"
#include "ui/CTavrelTabCtrl.h"

#include "desktop_ui/support/ui_session.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tavrel_test::pump_until;
using tavrel_test::settle;
using tavrel_test::ui_display;

// A page that writes each hook call into the log the host keeps.
class recording_page : public CTabDlg {
public:
    recording_page(int index, std::vector<std::string>& log) : index_(index), log_(log) {}
    void OnPageShown() override { log_.push_back(std::to_string(index_) + " shown"); }
    void OnPageHidden() override { log_.push_back(std::to_string(index_) + " hidden"); }
    void OnAdd() override { log_.push_back(std::to_string(index_) + " add"); }
    void OnRemove() override { log_.push_back(std::to_string(index_) + " remove"); }

private:
    int index_;
    std::vector<std::string>& log_;
};

// The main window's frame for the tab control: 431 x 300 dialog units, the control at 117,7 size
// 307x274.
class host_dialog {
public:
    explicit host_dialog(const char* title) {
        dialog = new wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
        dialog->SetClientSize(dialog->ConvertDialogToPixels(wxSize(431, 300)));
        tabs = new CTavrelTabCtrl(dialog, 1000, dialog->ConvertDialogToPixels(wxPoint(117, 7)),
                                  dialog->ConvertDialogToPixels(wxSize(307, 274)));
        new wxButton(dialog, 1003, "+", dialog->ConvertDialogToPixels(wxPoint(117, 283)),
                     dialog->ConvertDialogToPixels(wxSize(17, 14)));
        new wxButton(dialog, 1005, "-", dialog->ConvertDialogToPixels(wxPoint(137, 283)),
                     dialog->ConvertDialogToPixels(wxSize(17, 14)));
    }
    ~host_dialog() {
        dialog->Destroy();
        settle();
    }
    void show() {
        dialog->Show();
        dialog->Raise();
        ASSERT_TRUE(tavrel_test::activate(dialog));
    }
    wxPoint tab_centre(int index) const {
        const wxRect tab = tabs->GetItemRect(index);
        return tabs->ClientToScreen(wxPoint(tab.x + tab.width / 2, tab.y + tab.height / 2));
    }
    // Exactly the current page is shown and the highlighted tab names it.
    void expect_page_matches_tab() const {
        EXPECT_EQ(tabs->GetCurSel(), tabs->GetCurrentPageIndex());
        for (int i = 0; i < tabs->GetPageCount(); ++i)
            EXPECT_EQ(tabs->GetPage(i)->IsShown(), i == tabs->GetCurrentPageIndex()) << "page " << i;
    }

    wxDialog* dialog = nullptr;
    CTavrelTabCtrl* tabs = nullptr;
};

TEST(TabControl, CreatesFourPagesAndInsertsTheirTabsWithPrintersShownAndPagesPlaced) {
    host_dialog host("Tab host pages");
    host.tabs->CreatePages();
    ASSERT_EQ(host.tabs->GetPageCount(), 4);
    EXPECT_EQ(host.tabs->GetItemCount(), 0) << "no tabs before the first connection";
    const int resources[] = {107, 162, 164, 165};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(host.tabs->GetPage(i)->GetParent(), host.tabs);
        EXPECT_EQ(host.tabs->GetPage(i)->GetId(), resources[i]);
        EXPECT_FALSE(host.tabs->GetPage(i)->IsShown()) << "hidden right after creation";
    }
    EXPECT_NE(dynamic_cast<CAboutDlg*>(host.tabs->GetPage(3)), nullptr);
    host.show();
    host.tabs->InsertTabs();
    settle();
    const char* texts[] = {"Printers", "Namespaces", "Advanced", "About"};
    ASSERT_EQ(host.tabs->GetItemCount(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(host.tabs->GetItemText(i), texts[i]);
    EXPECT_EQ(host.tabs->GetCurrentPageIndex(), 0);
    host.expect_page_matches_tab();

    // Every page sits below the tab row: x = L, y = B + 2, width = right - L - 3, height = bottom - B - 4.
    const wxRect first = host.tabs->GetItemRect(0);
    const wxSize client = host.tabs->GetClientSize();
    const int left = first.x;
    const int bottom = first.y + first.height;
    for (int i = 0; i < 4; ++i) {
        const wxRect page = host.tabs->GetPage(i)->GetRect();
        EXPECT_EQ(page, wxRect(left, bottom + 2, client.x - left - 3, client.y - bottom - 4)) << "page " << i;
    }
    tavrel_test::capture("tab_host_printers", host.dialog);
}

TEST(TabControl, ClickAndArrowKeysSwitchPagesWithOneHiddenAndOneShownCall) {
    host_dialog host("Tab host hooks");
    std::vector<std::string> log;
    std::array<CTabDlg*, 4> pages{};
    for (int i = 0; i < 4; ++i) {
        pages[i] = new recording_page(i, log);
        pages[i]->Create(host.tabs, 500 + i);
    }
    host.tabs->AdoptPages(pages);
    host.show();
    host.tabs->InsertTabs();
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"0 shown"});
    host.expect_page_matches_tab();

    // A click on another tab.
    log.clear();
    wxPoint at = host.tab_centre(2);
    ASSERT_TRUE(ui_display()->click(at.x, at.y));
    ASSERT_TRUE(pump_until([&] { return host.tabs->GetCurrentPageIndex() == 2; }));
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"0 hidden", "2 shown"}));
    host.expect_page_matches_tab();
    tavrel_test::capture("tab_host_after_click", host.dialog);

    // The current tab again: neither hook.
    log.clear();
    ASSERT_TRUE(ui_display()->click(at.x, at.y));
    settle();
    EXPECT_TRUE(log.empty());

    // A click soon after another at the same spot is a double click to the toolkit: it still takes its
    // tab. Here the printers tab is clicked, Right moves on, and the printers tab is clicked again.
    const wxPoint first = host.tab_centre(0);
    ASSERT_EQ(ui_display()->xdotool({"mousemove", std::to_string(first.x), std::to_string(first.y), "click", "1",
                                     "key", "Right", "click", "1"}),
              0);
    ASSERT_TRUE(pump_until([&] { return log.size() >= 6; })) << log.size() << " hook calls";
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"2 hidden", "0 shown", "0 hidden", "1 shown", "1 hidden", "0 shown"}));
    EXPECT_EQ(host.tabs->GetCurrentPageIndex(), 0);
    host.expect_page_matches_tab();
    ASSERT_TRUE(ui_display()->click(at.x, at.y));
    ASSERT_TRUE(pump_until([&] { return host.tabs->GetCurrentPageIndex() == 2; }));
    settle();
    log.clear();

    // Arrow keys switch the page like a click: the page always matches the highlighted tab.
    host.tabs->SetFocus();
    ASSERT_TRUE(pump_until([&] { return host.tabs->HasFocus(); }));
    ASSERT_TRUE(ui_display()->key("Right"));
    ASSERT_TRUE(pump_until([&] { return host.tabs->GetCurrentPageIndex() == 3; }));
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"2 hidden", "3 shown"}));
    host.expect_page_matches_tab();
    ASSERT_TRUE(ui_display()->key("Right"));
    settle();
    EXPECT_EQ(host.tabs->GetCurrentPageIndex(), 3) << "no tab after the last";
    EXPECT_EQ(log.size(), 2u);
    ASSERT_TRUE(ui_display()->key("Left"));
    ASSERT_TRUE(pump_until([&] { return host.tabs->GetCurrentPageIndex() == 2; }));
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"2 hidden", "3 shown", "3 hidden", "2 shown"}));
    host.expect_page_matches_tab();

    // Enter, on the page and on the tab row, changes nothing.
    log.clear();
    host.tabs->GetCurrentPage()->SetFocus();
    settle();
    ASSERT_TRUE(ui_display()->key("Return"));
    host.tabs->SetFocus();
    settle();
    ASSERT_TRUE(ui_display()->key("Return"));
    settle();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(host.dialog->IsShown());
    EXPECT_EQ(host.tabs->GetCurrentPageIndex(), 2);
    host.expect_page_matches_tab();

    // The connection lost and back: tabs removed one by one, inserted again on the printers page.
    while (host.tabs->GetItemCount() > 0)
        host.tabs->DeleteItem(0);
    log.clear();
    host.tabs->InsertTabs();
    settle();
    EXPECT_EQ(log, std::vector<std::string>{"0 shown"});
    EXPECT_EQ(host.tabs->GetItemCount(), 4);
    host.expect_page_matches_tab();

    // Inserted again without a removal in between: still four tabs.
    log.clear();
    host.tabs->InsertTabs();
    EXPECT_EQ(host.tabs->GetItemCount(), 4);
    EXPECT_EQ(log, std::vector<std::string>{"0 shown"});
}

} // namespace
