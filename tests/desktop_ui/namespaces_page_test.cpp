// The namespaces page against the running service: the add menu's states, new Bonjour and wide-area
// namespaces, check clicks at the edges of their area, Ctrl+Space, double clicks and "-", with an
// administrator's observer recording what the service announces; the tree changes only by
// notification, also while the service is stopped. Without the service: the "gcp" rows, the table,
// and a screenshot of the painted rows.
#include "ui/CMenuButton.h"
#include "ui/CNamespacesDlg.h"
#include "ui/CWideAreaBonjourDlg.h"
#include "ui/runloop_bridge.h"

#include "app.h"
#include "ui/CTavrelApp.h"

#include "Rivlet/RVURI.h"

#include "desktop_ui/support/service_session.h"
#include "desktop_ui/support/ui_session.h"
#include "support/own_host_name.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

using rivlet::smart_ref;
using tavrel_test::pump_until;
using tavrel_test::settle;
using tree_item = CNamespaceTree::item;

using tavrel_test::domain_hosts;

// The process's application object: the in-memory tables and the service stub.
tavrel::app& application() {
    // The arguments are static, so they stay valid as long as the application object. That object
    // is made once, never deleted, and shared by every test in the process.
    static char name[] = "Tavrel";
    static char* argv[] = {name, nullptr};
    static tavrel::app* made = new tavrel::app(1, argv, &tavrel::ui::create);
    return *made;
}

// The service process, a child of this program.
pid_t service_pid() {
    // Each /proc entry's stat file is read for pid, command, state and parent pid. Entries that
    // are not processes fail to read and are skipped. The result is -1 when no child is named
    // TavrelService.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        if (stat >> pid >> comm >> state >> parent && parent == ::getpid() && comm == "(TavrelService)")
            return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// The printer is built but not saved. Its oid is left for the caller, or is assigned by the
// service when it is sent there.
smart_ref<tavrel::printer> make_printer(const char* name, const char* display, bool auto_enable,
                                        const char* location) {
    auto one = rivlet::make_ref<tavrel::printer>();
    one->name = name;
    one->display_name = display;
    one->auto_enable = auto_enable;
    one->location = location;
    return one;
}

// Each line counts at most once, however many times it contains text.
int count_of(const std::vector<std::string>& lines, const std::string& text) {
    int found = 0;
    for (const std::string& line : lines)
        found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
}

class NamespacesPage : public ::testing::Test {
protected:
    // application() runs first, so the tables and the service stub exist before the page is
    // created.
    void MakePage() {
        application();
        frame = new wxFrame(nullptr, wxID_ANY, "Namespaces page");
        page = new CNamespacesDlg;
        ASSERT_TRUE(page->Create(frame, CNamespacesDlg::resource_id));
        // The frame's client area is sized to the page's own size.
        frame->SetClientSize(page->GetSize());
        page->Show();
        // This is paired with OnPageHidden in TearDown.
        page->OnPageShown();
        tree = page->GetTree();
        ASSERT_TRUE(tavrel_test::activate(frame));
    }
    // The page is hidden before the frame is destroyed, and the page goes with the frame.
    void TearDown() override {
        if (page != nullptr)
            page->OnPageHidden();
        if (frame != nullptr)
            frame->Destroy();
        settle();
    }
    // Only top-level rows are searched. Printer rows are never returned, and the result is null
    // when no root row has the text.
    tree_item* Row(const wxString& text) const {
        for (const auto& root : tree->RootItems())
            if (root->text == text)
                return root.get();
        return nullptr;
    }
    // Screen point of client point (x, y - row top) of a row.
    wxPoint At(const tree_item* row, int x, int y) const {
        // For a row whose top is at 40, At(row, 10, 20) is client point (10, 60), converted to
        // screen coordinates for the X server.
        return tree->ClientToScreen(wxPoint(x, tree->GetItemRect(row).y + y));
    }
    bool Click(const wxPoint& point) const { return tavrel_test::ui_display()->click(point.x, point.y); }

    wxFrame* frame = nullptr;
    CNamespacesDlg* page = nullptr;
    CNamespaceTree* tree = nullptr;
};

TEST_F(NamespacesPage, GoogleRowsWaitForTheirNameAndUpdatesKeepPrinterRows) {
    MakePage();
    auto printer = make_printer("p1", "Printer One", true, "");
    printer->oid = 501;
    ASSERT_TRUE(printer->save(true));
    auto google = rivlet::make_ref<tavrel::nomspace>(std::string("gcp://accounts.example.test"));
    google->oid = 71;
    // A "gcp" namespace without a name gets no row and is not stored in the table.
    page->OnNamespacesUpdated({google});
    EXPECT_TRUE(tree->RootItems().empty());
    EXPECT_FALSE(tavrel::nomspace::find(71));

    auto named = rivlet::make_ref<tavrel::nomspace>(std::string("gcp://accounts.example.test"));
    named->oid = 71;
    (*named)["name"] = "ann@example.test";
    // Once named, it shows under its name with the saved auto-enable printer as its only child, it
    // is stored, and it becomes the selection.
    page->OnNamespacesUpdated({named});
    ASSERT_EQ(tree->RootItems().size(), 1u);
    tree_item* row = tree->RootItems().front().get();
    EXPECT_EQ(row->text, "ann@example.test");
    ASSERT_EQ(row->children.size(), 1u);
    EXPECT_EQ(row->children.front()->text, "Printer One");
    EXPECT_TRUE(tavrel::nomspace::find(71));
    EXPECT_EQ(tree->GetSelection(), row);

    // In place: the same row, its printer rows as they were.
    const tree_item* child = row->children.front().get();
    auto renamed = rivlet::make_ref<tavrel::nomspace>(std::string("gcp://accounts.example.test"));
    renamed->oid = 71;
    (*renamed)["name"] = "bob@example.test";
    // An update with the same oid changes the existing row in place: the same row and child
    // objects, new text and the new namespace.
    page->OnNamespacesUpdated({renamed});
    ASSERT_EQ(tree->RootItems().size(), 1u);
    EXPECT_EQ(tree->RootItems().front().get(), row);
    EXPECT_EQ(row->text, "bob@example.test");
    EXPECT_EQ(row->space, renamed);
    ASSERT_EQ(row->children.size(), 1u);
    EXPECT_EQ(row->children.front().get(), child);

    // Deleting by oid removes both the row and the table entry.
    page->OnNamespacesDeleted({71});
    EXPECT_TRUE(tree->RootItems().empty());
    EXPECT_FALSE(tavrel::nomspace::find(71));
    // The printer is removed from the shared service table, so that later tests start without it.
    rivlet::database::manager::instance()->exec("DELETE FROM service;");
}

TEST_F(NamespacesPage, PaintedRows) {
    MakePage();
    auto first = make_printer("p1", "Alpha Printer", true, "Second floor");
    first->oid = 601;
    auto second = make_printer("p2", "Beta Printer", false, "");
    second->oid = 602;
    ASSERT_TRUE(first->save(true) && second->save(true));
    auto local = rivlet::make_ref<tavrel::nomspace>(std::string("air://local."));
    local->oid = 81;
    // Only 601 is selected, so Alpha's box is checked and Beta's is not.
    local->selected_services = {601};
    auto wide = rivlet::make_ref<tavrel::nomspace>(std::string("air://lab.corp.example.test."));
    wide->oid = 82;
    auto google = rivlet::make_ref<tavrel::nomspace>(std::string("gcp://accounts.example.test"));
    google->oid = 83;
    (*google)["name"] = "ann@example.test";
    page->OnNamespacesUpdated({local, wide, google});
    // Sorted by text: the account, the wide-area domain, the local domain.
    ASSERT_EQ(tree->RootItems().size(), 3u);
    // Rows are sorted by their text: "ann@…" sorts before "lab.…", and "lab.…" before "local.".
    EXPECT_EQ(tree->RootItems()[0]->text, "ann@example.test");
    EXPECT_EQ(tree->RootItems()[1]->text, "lab.corp.example.test.");
    EXPECT_EQ(tree->RootItems()[2]->text, "local.");
    tree_item* local_row = Row("local.");
    ASSERT_NE(local_row, nullptr);
    tree->SelectItem(local_row);
    // The arrow opens the local row; its printers show their check boxes.
    ASSERT_TRUE(Click(At(local_row, 10, 20)));
    // The click opens the row asynchronously, so the test waits for expanded before taking the
    // screenshot.
    ASSERT_TRUE(pump_until([&] { return local_row->expanded; }));
    settle();

    const tavrel_test::screenshot shot = tavrel_test::capture("namespaces_page_rows", tree);
    ASSERT_TRUE(shot.valid());
    const tavrel_test::screenshot::colour highlight{54, 116, 223};
    const int local_top = tree->GetItemRect(local_row).y;
    // The highlighted row's fill, across the full width, and not on the rows around it.
    // The tree reaches 4 dialog units past the page, which cuts it.
    for (int x : {2, 60, page->GetClientSize().x - 3})
        EXPECT_TRUE(shot.at(x, local_top + 2).near(highlight)) << x;
    // The account row, away from the selection, does not show the highlight colour.
    EXPECT_FALSE(shot.at(60, tree->GetItemRect(Row("ann@example.test")).y + 2).near(highlight));
    // Icons: 182 (47 wide from x 19) on "air" rows, 191 (32 wide from x 26) on the account row.
    auto icon_pixel = [&](const tree_item* row, int x, int y) {
        return shot.at(x, tree->GetItemRect(row).y + y);
    };
    EXPECT_TRUE(icon_pixel(Row("lab.corp.example.test."), 21, 20).near({0x2f, 0x9e, 0x44}));
    EXPECT_TRUE(icon_pixel(Row("ann@example.test"), 28, 8).near({0xe8, 0xa3, 0x17}));
    // The same point on the account row lacks the green found on the wide-area row, so the two
    // rows show different icons.
    EXPECT_FALSE(icon_pixel(Row("ann@example.test"), 21, 20).near({0x2f, 0x9e, 0x44}));
    // Check boxes 176 and 177 at (35, 13) of the printer rows.
    ASSERT_EQ(local_row->children.size(), 2u);
    const tree_item* alpha = local_row->children[0].get();
    const tree_item* beta = local_row->children[1].get();
    EXPECT_EQ(alpha->text, "Alpha Printer");
    EXPECT_TRUE(alpha->checked);
    EXPECT_FALSE(beta->checked);
    // The same point in each printer row's box. The test only requires the two pictures to differ.
    tavrel_test::screenshot::colour checked_box = icon_pixel(alpha, 43, 21);
    tavrel_test::screenshot::colour empty_box = icon_pixel(beta, 43, 21);
    EXPECT_FALSE(checked_box.near(empty_box)) << "the two check box pictures differ";
    // Second lines begin 18 pixels below the titles, at x 70; there is text on them.
    auto has_ink = [&](const tree_item* row, int y, int from_x, int to_x, bool white) {
        const int top = tree->GetItemRect(row).y;
        for (int x = from_x; x < to_x; ++x) {
            const auto pixel = shot.at(x, top + y);
            if (white ? pixel.r > 200 && pixel.g > 200 && pixel.b > 200 : pixel.r < 140 && pixel.g < 140)
                return true;
        }
        return false;
    };
    // The loop stops at the first line with ink. Only at y 35, with nothing found from 23 on, does
    // the EXPECT fail, so a missing line gives exactly one failure.
    for (int y = 23; y < 36; ++y)
        if (has_ink(Row("ann@example.test"), y, 70, 120, false))
            break;
        else
            EXPECT_LT(y, 35) << "no \"Google\" line";
    bool kind_line = false;
    for (int y = 23; y < 37 && !kind_line; ++y)
        kind_line = has_ink(local_row, y, 70, 130, true);
    EXPECT_TRUE(kind_line) << "the highlighted row's \"Bonjour\" in white";
    // Nothing dark lies in x 67 to 68 on any of these lines, so no second-line text starts before
    // x 70.
    bool none_left_of_text = true;
    for (int y = 23; y < 36; ++y)
        none_left_of_text = none_left_of_text && !has_ink(Row("lab.corp.example.test."), y, 67, 69, false);
    EXPECT_TRUE(none_left_of_text);

    page->OnNamespacesDeleted({81, 82, 83});
    // The service table is emptied, as in the first test, so the printers do not reach other
    // tests.
    rivlet::database::manager::instance()->exec("DELETE FROM service;");
}

// The page connected to the service as the main window connects it: an administrator's login and
// the namespace and service subscriptions routed to the page.
class NamespacesService : public NamespacesPage {
protected:
    // Starts the service and logs in as an administrator, then routes the namespace and service
    // subscriptions to the page. GTEST_SKIP returns only from Start, so callers check IsSkipped
    // themselves.
    void Start(bool hold_port_53) {
        if (::geteuid() != 0 || tavrel_test::pam_matrix_scope::module_path().empty())
            GTEST_SKIP() << "the service session needs root and pam_matrix";
        name = std::make_unique<tavrel_test::own_host_name>("printhost", domain_hosts);
        ASSERT_TRUE(name->ready());
        // Port 53 is taken before the service starts, so the service cannot bind its DNS.
        if (hold_port_53)
            HoldPort53();
        service = std::make_unique<tavrel_test::service_session>();
        ASSERT_TRUE(service->ready()) << service->why();
        observer = std::make_unique<tavrel_test::admin_observer>(service->folder());
        // The observer must announce READY before the page and the subscriptions exist, so no
        // notification is missed.
        ASSERT_TRUE(observer->wait_for("READY\n")) << observer->record() << service->log();
        MakePage();
        ASSERT_TRUE(bridge.start());
        stub = application().daemon();
        int connected = -1;
        stub->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                      [&](rivlet::status status) { connected = status; });
        ASSERT_TRUE(pump_until([&] { return connected != -1; }));
        ASSERT_EQ(connected, 0) << service->log();
        int logged_in = -1;
        stub->login(tavrel_test::administrator, tavrel_test::administrator_password,
                    [&](int status, const std::string&) { logged_in = status; });
        ASSERT_TRUE(pump_until([&] { return logged_in != -1; }));
        ASSERT_EQ(logged_in, 0) << service->log();
        // The lambdas capture the page pointer itself, not the fixture.
        CNamespacesDlg* shown = page;
        stub->on_namespaces_changed(
            [shown](const tavrel::daemon::namespace_list& list) { shown->OnNamespacesUpdated(list); },
            [shown](const tavrel::daemon::oid_list& oids) { shown->OnNamespacesDeleted(oids); }, [](int) {});
        stub->on_services_changed(
            [shown](const tavrel::daemon::service_list& list) {
                for (const smart_ref<tavrel::service>& one : list)
                    if (one->save(true))
                        shown->OnServiceUpdated(one);
            },
            [shown](const tavrel::daemon::oid_list& oids) {
                // A deleted service is removed from the table first, and then the page is told of
                // its oid.
                for (std::uint64_t oid : oids) {
                    if (auto gone = tavrel::service::find(static_cast<std::int64_t>(oid)))
                        gone->remove();
                    shown->OnServiceDeleted(static_cast<std::int64_t>(oid));
                }
            },
            [](int) {});
        // Notifications caused by subscribing have reached the page before the test begins.
        Barrier();
    }
    // A service left stopped by a test is resumed first, so that it can answer during shutdown.
    void TearDown() override {
        if (service_stopped > 0)
            ::kill(service_stopped, SIGCONT);
        NamespacesPage::TearDown();
        // The close callback is cleared before the bridge and the service go away.
        if (stub)
            stub->on_close(nullptr);
        settle();
        bridge.stop();
        observer.reset();
        service.reset();
        // The held port 53 sockets are closed only after the service is gone.
        for (int held : port_53)
            ::close(held);
        // The database manager may not exist, for example when Start skipped before the
        // application was made.
        if (rivlet::database::manager::instance()) {
            rivlet::database::manager::instance()->exec("DELETE FROM namespace;");
            rivlet::database::manager::instance()->exec("DELETE FROM service;");
        }
    }
    // A UDP socket and a listening TCP socket are bound to port 53 on every address. Binding a
    // port this low needs root, which Start checked before calling this.
    void HoldPort53() {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int held = ::socket(AF_INET, type, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            if (type == SOCK_STREAM)
                ::listen(held, 4);
            port_53.push_back(held);
        }
    }
    // A round trip: every notification of a change made before it has reached the page.
    void Barrier() {
        // The noop's answer is expected only after every earlier notification has arrived. settle
        // then runs the page's handlers for them.
        bool done = false;
        stub->noop([&](int) { done = true; });
        ASSERT_TRUE(pump_until([&] { return done; }));
        settle();
    }
    // Each notification line counts once.
    int Updates() const { return count_of(observer->notifications(), "update_namespaces_notification"); }
    std::set<std::int64_t> Selected(const tree_item* row) const { return row->space->selected_services; }
    // Opens the add menu, notes its three states and chooses command.
    std::vector<bool> Add(int command) {
        std::vector<bool> states;
        page->track_menu = [&](wxMenu& menu, const wxPoint&) {
            for (int id : {CNamespacesDlg::new_bonjour_id, CNamespacesDlg::new_wide_area_id,
                           CNamespacesDlg::new_google_id})
                states.push_back(menu.IsEnabled(CMenuButton::ToolkitId(id)));
            return command;
        };
        // OnAdd calls track_menu before it returns, so states is filled by then.
        page->OnAdd();
        return states;
    }

    // Two printers in the service, one that new namespaces take and one they leave; oids holds their
    // rows by name.
    void StartWithTwoPrinters() {
        Start(false);
        if (IsSkipped() || HasFatalFailure())
            return;
        int added = -1;
        // "auto" has auto_enable and "manual" does not; new namespaces are expected to select only
        // the first.
        stub->update_services(
            {make_printer("auto", "Auto One", true, "Hall"), make_printer("manual", "Manual Two", false, "")},
            [&](int status) { added = status; });
        ASSERT_TRUE(pump_until([&] { return added != -1; }));
        ASSERT_EQ(added, 0) << service->log();
        Barrier();
        // The oids the service gave the two printers, read back from the local table that the
        // subscription filled.
        for (tavrel::service::cursor rows = tavrel::service::all(); auto one = rows.get(); rows.next())
            oids[one->name] = one->oid;
        ASSERT_EQ(oids.size(), 2u);
        // The service's own local namespace appears once its notification has arrived.
        ASSERT_TRUE(pump_until([&] { return Row("local.") != nullptr; })) << service->log();
    }
    // "-" on the set-up's local namespace, then a new Bonjour namespace from the menu: it takes the
    // auto-enable printer only.
    void RemoveLocal() {
        // x 150 lies on the row's text, away from the arrow, so the click selects the row without
        // opening it.
        ASSERT_TRUE(Click(At(Row("local."), 150, 20)));
        ASSERT_TRUE(pump_until([&] { return tree->GetSelection() == Row("local."); }));
        page->OnRemove();
        ASSERT_TRUE(pump_until([&] { return Row("local.") == nullptr; })) << service->log();
        EXPECT_TRUE(observer->wait_for("delete_namespaces_notification"));
    }
    void AddLocal() {
        Add(CNamespacesDlg::new_bonjour_id);
        ASSERT_TRUE(pump_until([&] { return Row("local.") != nullptr; })) << service->log();
        // The observer must see the new namespace's name in a notification, not just the page.
        ASSERT_TRUE(observer->wait_for("local.")) << observer->record();
    }
    void StartWithANewLocalNamespace() {
        StartWithTwoPrinters();
        if (IsSkipped() || HasFatalFailure())
            return;
        RemoveLocal();
        ASSERT_FALSE(HasFatalFailure());
        AddLocal();
    }
    // A wide-area namespace "lab" added through its dialog.
    void AddWideArea() {
        // The name "lab" is typed. OK is reported only when the dialog enables its button,
        // otherwise the answer is cancel.
        page->run_modal = [](wxDialog& dialog) {
            auto& wide = dynamic_cast<CWideAreaBonjourDlg&>(dialog);
            wide.GetNameEdit()->SetValue("lab");
            return wide.GetOkButton()->IsEnabled() ? wxID_OK : wxID_CANCEL;
        };
        Add(CNamespacesDlg::new_wide_area_id);
        ASSERT_TRUE(pump_until([&] { return Row("lab.corp.example.test.") != nullptr; })) << service->log();
        EXPECT_TRUE(observer->wait_for("lab.corp.example.test.")) << observer->record();
    }
    // The local row opened by its arrow, and its row of the manual printer.
    const tree_item* OpenLocal() {
        // The row is opened by its arrow, and the manual printer's child row is returned. The
        // result is null when no child has that oid.
        tree_item* local = Row("local.");
        EXPECT_TRUE(Click(At(local, 10, 20)));
        EXPECT_TRUE(pump_until([&] { return local->expanded; }));
        settle();
        for (const auto& child : local->children)
            if (child->printer->oid == oids["manual"])
                return child.get();
        return nullptr;
    }
    // Reads the service's state through the row's namespace, not through the check box.
    bool ManualSelected() const { return Selected(Row("local.")).count(oids.at("manual")) > 0; }

    std::map<std::string, std::int64_t> oids;
    std::unique_ptr<tavrel_test::own_host_name> name;
    tavrel::ui::runloop_bridge bridge;
    std::unique_ptr<tavrel_test::service_session> service;
    std::unique_ptr<tavrel_test::admin_observer> observer;
    smart_ref<tavrel::daemon_stub> stub;
    std::vector<int> port_53;
    // -1 means the service is not stopped, so TearDown need not resume it.
    pid_t service_stopped = -1;
};

TEST_F(NamespacesService, TheAddMenuFollowsTheNamespacesThatExist) {
    StartWithTwoPrinters();
    if (IsSkipped() || HasFatalFailure())
        return;
    // The set-up's local namespace disables position 0; "-" deletes it at once and the position comes
    // back. A new Bonjour namespace takes the auto-enable printer only.
    EXPECT_EQ(Add(0), (std::vector<bool>{false, true, true}));
    RemoveLocal();
    ASSERT_FALSE(HasFatalFailure());
    // After the removal all three items are enabled again. Choosing Bonjour recreates "local.",
    // selecting the auto printer only.
    EXPECT_EQ(Add(CNamespacesDlg::new_bonjour_id), (std::vector<bool>{true, true, true}));
    ASSERT_TRUE(pump_until([&] { return Row("local.") != nullptr; })) << service->log();
    tree_item* local = Row("local.");
    EXPECT_EQ(Selected(local), std::set<std::int64_t>{oids["auto"]});
    ASSERT_TRUE(observer->wait_for("local.")) << observer->record();
    ASSERT_EQ(local->children.size(), 2u);

    // With the local namespace: position 0 disabled. A wide-area add through the dialog.
    int dialogs = 0;
    page->run_modal = [&](wxDialog& dialog) {
        ++dialogs;
        auto& wide = dynamic_cast<CWideAreaBonjourDlg&>(dialog);
        wide.GetNameEdit()->SetValue("lab");
        return wide.GetOkButton()->IsEnabled() ? wxID_OK : wxID_CANCEL;
    };
    std::vector<wxString> errors;
    page->show_error = [&](const wxString& text) { errors.push_back(text); };
    // Even while adding the wide-area namespace, the first item stays disabled because "local."
    // exists.
    EXPECT_EQ(Add(CNamespacesDlg::new_wide_area_id), (std::vector<bool>{false, true, true}));
    ASSERT_TRUE(pump_until([&] { return Row("lab.corp.example.test.") != nullptr; })) << service->log();
    EXPECT_TRUE(observer->wait_for("lab.corp.example.test.")) << observer->record();
    // The wide-area namespace also selects only the auto printer, and no error is shown.
    EXPECT_EQ(Selected(Row("lab.corp.example.test.")), std::set<std::int64_t>{oids["auto"]});
    EXPECT_TRUE(errors.empty());

    // A Cloud Print namespace in the table disables position 2.
    auto google = rivlet::make_ref<tavrel::nomspace>(std::string("gcp://accounts.example.test"));
    // The namespace is saved straight into the local table, without the service. The menu reads
    // the table, since the Google item becomes disabled.
    ASSERT_TRUE(google->save(true));
    EXPECT_EQ(Add(0), (std::vector<bool>{false, true, false}));
    google->remove();
}

TEST_F(NamespacesService, CheckClicksToggleOnlyInsideTheBox) {
    StartWithANewLocalNamespace();
    if (IsSkipped() || HasFatalFailure())
        return;
    // The arrow opens the local row; check clicks at x 31 and 53 do nothing, at 32 and 52 toggle.
    const tree_item* local = Row("local.");
    const tree_item* manual = OpenLocal();
    ASSERT_NE(manual, nullptr);
    struct click_case {
        int x, y;
        bool toggles;
    };
    // Each pair straddles one edge of the box in row coordinates. Clicks at x 32 and 52 and y 7
    // and 30 toggle, while x 31 and 53 and y 6 and 31 do not, so the box spans 32 to 52 and 7 to
    // 30 inclusive.
    const click_case clicks[] = {{31, 15, false}, {32, 15, true}, {53, 15, false}, {52, 15, true},
                                 {40, 6, false},  {40, 7, true},  {40, 31, false}, {40, 30, true}};
    for (const auto& c : clicks) {
        const int before = Updates();
        const bool was = ManualSelected();
        // A click far away first, so that two clicks in a row never make a double click.
        ASSERT_TRUE(Click(At(local, 200, 20)));
        ASSERT_TRUE(Click(At(manual, c.x, c.y)));
        settle();
        // Any update caused by the click has reached the page before counting.
        Barrier();
        // Exactly one update notification per toggling click, and none otherwise.
        EXPECT_EQ(Updates(), before + (c.toggles ? 1 : 0)) << c.x << "," << c.y;
        EXPECT_EQ(ManualSelected(), c.toggles ? !was : was) << c.x << "," << c.y;
        // The check mark follows the service's state.
        EXPECT_EQ(manual->checked, ManualSelected());
    }
}

TEST_F(NamespacesService, WhileTheServiceIsStoppedAClickChangesNothingOnScreen) {
    StartWithANewLocalNamespace();
    if (IsSkipped() || HasFatalFailure())
        return;
    const tree_item* local = Row("local.");
    const tree_item* manual = OpenLocal();
    ASSERT_NE(manual, nullptr);
    // While the service is stopped, a click changes nothing on screen; the notification does.
    service_stopped = service_pid();
    ASSERT_GT(service_stopped, 0);
    const bool before_stop = ManualSelected();
    // The box centre is also converted to tree coordinates, so that the screenshots can be
    // compared at that pixel.
    const wxPoint box = At(manual, 43, 21);
    const wxPoint box_in_tree = tree->ScreenToClient(box);
    const auto shot_before = tavrel_test::capture("namespaces_check_before_stop", tree);
    // While the service is stopped it cannot answer, so the click can only be judged by what the
    // page does alone.
    ASSERT_EQ(::kill(service_stopped, SIGSTOP), 0);
    ASSERT_TRUE(Click(At(local, 200, 20)));
    ASSERT_TRUE(Click(At(manual, 40, 15)));
    settle();
    const auto shot_stopped = tavrel_test::capture("namespaces_check_while_stopped", tree);
    EXPECT_EQ(ManualSelected(), before_stop);
    EXPECT_TRUE(shot_stopped.at(box_in_tree.x, box_in_tree.y) ==
                shot_before.at(box_in_tree.x, box_in_tree.y));
    ASSERT_EQ(::kill(service_stopped, SIGCONT), 0);
    // Reset right away, so that TearDown does not resume the service a second time.
    service_stopped = -1;
    // Once resumed, the service's notification changes the state.
    ASSERT_TRUE(pump_until([&] { return ManualSelected() != before_stop; }));
    const auto shot_after = tavrel_test::capture("namespaces_check_after_continue", tree);
    // The same pixel differs once the state has changed.
    EXPECT_FALSE(shot_after.at(box_in_tree.x, box_in_tree.y) == shot_before.at(box_in_tree.x, box_in_tree.y));
}

TEST_F(NamespacesService, CtrlSpaceSelectsAllThenNoneOnlyWithTheFocus) {
    StartWithANewLocalNamespace();
    if (IsSkipped() || HasFatalFailure())
        return;
    tree_item* local = Row("local.");
    // Ctrl+Space: all printers, then none; not while another window has the focus.
    ASSERT_TRUE(Click(At(local, 150, 20)));
    ASSERT_TRUE(pump_until([&] { return tree->GetSelection() == local; }));
    // Ctrl+Space selects every printer unless all are selected already, and then selects none. If
    // both are selected, one press first empties the set.
    if (Selected(local).size() == 2) {
        ASSERT_TRUE(tavrel_test::ui_display()->key("ctrl+space"));
        ASSERT_TRUE(pump_until([&] { return Selected(local).empty(); }));
    }
    // From none or one of the two, the press selects both.
    ASSERT_TRUE(tavrel_test::ui_display()->key("ctrl+space"));
    ASSERT_TRUE(pump_until([&] { return Selected(local).size() == 2; })) << service->log();
    ASSERT_TRUE(tavrel_test::ui_display()->key("ctrl+space"));
    ASSERT_TRUE(pump_until([&] { return Selected(local).empty(); })) << service->log();
    // With another frame active, the key reaches neither the page nor the service: no update
    // arrives after the barrier.
    wxFrame* other = new wxFrame(nullptr, wxID_ANY, "Another window");
    ASSERT_TRUE(tavrel_test::activate(other));
    const int before = Updates();
    ASSERT_TRUE(tavrel_test::ui_display()->key("ctrl+space"));
    settle();
    Barrier();
    EXPECT_EQ(Updates(), before);
    EXPECT_TRUE(Selected(local).empty());
    other->Destroy();
    settle();
    // The page's frame is made active again for the following tests.
    ASSERT_TRUE(tavrel_test::activate(frame));
}

TEST_F(NamespacesService, DoubleClicksOpenTheDialogOfAWideAreaRowOnly) {
    StartWithANewLocalNamespace();
    if (IsSkipped() || HasFatalFailure())
        return;
    AddWideArea();
    ASSERT_FALSE(HasFatalFailure());
    tree_item* local = Row("local.");
    OpenLocal();
    // Double clicks: the local row neither opens the dialog nor collapses; the wide-area row opens it.
    int dialogs = 0;
    wxString edited_name;
    page->run_modal = [&](wxDialog& dialog) {
        ++dialogs;
        edited_name = dynamic_cast<CWideAreaBonjourDlg&>(dialog).GetNameEdit()->GetValue();
        return wxID_CANCEL;
    };
    // Two clicks 80 apart at one point, which the X server delivers as a double click.
    auto double_click = [&](const wxPoint& point) {
        return tavrel_test::ui_display()->xdotool({"mousemove", std::to_string(point.x),
                                                   std::to_string(point.y), "click", "--repeat", "2",
                                                   "--delay", "80", "1"}) == 0;
    };
    // A double click on the local row neither opens a dialog nor collapses the already open row.
    ASSERT_TRUE(double_click(At(local, 150, 20)));
    settle();
    Barrier();
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(local->expanded);
    tree_item* wide = Row("lab.corp.example.test.");
    ASSERT_TRUE(double_click(At(wide, 150, 20)));
    // The wide-area row opens its dialog prefilled with the full domain, and the row does not
    // expand.
    ASSERT_TRUE(pump_until([&] { return dialogs == 1; }));
    EXPECT_EQ(edited_name, "lab.corp.example.test.");
    EXPECT_FALSE(wide->expanded);
}

// The keyboard does on the tree what the mouse does: Space on a printer's row is a click in its check
// box, Enter a double click (which opens a wide-area row's dialog and nothing for the local row).
TEST_F(NamespacesService, SpaceChecksAPrinterAndEnterOpensAWideAreaRow) {
    StartWithANewLocalNamespace();
    if (IsSkipped() || HasFatalFailure())
        return;
    const tree_item* manual = OpenLocal();
    ASSERT_NE(manual, nullptr);
    // On the row's text, away from its box.
    ASSERT_TRUE(Click(At(manual, 150, 20)));
    ASSERT_TRUE(pump_until([&] { return tree->GetSelection() == manual; }));
    // Two rounds: Space checks the box and then unchecks it, each time through one update
    // notification.
    for (int round = 0; round < 2; ++round) {
        const int before = Updates();
        const bool was = ManualSelected();
        ASSERT_TRUE(tavrel_test::ui_display()->key("space"));
        ASSERT_TRUE(pump_until([&] { return Updates() > before; })) << service->log();
        Barrier();
        EXPECT_EQ(ManualSelected(), !was) << "round " << round;
    }

    AddWideArea();
    ASSERT_FALSE(HasFatalFailure());
    int dialogs = 0;
    wxString edited_name;
    page->run_modal = [&](wxDialog& dialog) {
        ++dialogs;
        edited_name = dynamic_cast<CWideAreaBonjourDlg&>(dialog).GetNameEdit()->GetValue();
        return wxID_CANCEL;
    };
    tree_item* local = Row("local.");
    ASSERT_TRUE(Click(At(local, 150, 20)));
    ASSERT_TRUE(pump_until([&] { return tree->GetSelection() == local; }));
    // Return on the local row opens nothing.
    ASSERT_TRUE(tavrel_test::ui_display()->key("Return"));
    settle();
    Barrier();
    EXPECT_EQ(dialogs, 0) << "the local row has no dialog";
    tree_item* wide = Row("lab.corp.example.test.");
    ASSERT_NE(wide, nullptr);
    // Away from the first click's place, so that the two make no double click.
    ASSERT_TRUE(Click(At(wide, 250, 20)));
    ASSERT_TRUE(pump_until([&] { return tree->GetSelection() == wide; }));
    // Return on the wide-area row opens the same dialog a double click does.
    ASSERT_TRUE(tavrel_test::ui_display()->key("Return"));
    ASSERT_TRUE(pump_until([&] { return dialogs == 1; }));
    EXPECT_EQ(edited_name, "lab.corp.example.test.");
}

TEST_F(NamespacesService, MinusOnAPrinterRowDeletesItsNamespace) {
    StartWithANewLocalNamespace();
    if (IsSkipped() || HasFatalFailure())
        return;
    const tree_item* manual = OpenLocal();
    ASSERT_NE(manual, nullptr);
    std::vector<wxString> errors;
    page->show_error = [&](const wxString& text) { errors.push_back(text); };
    // "-" on a printer row deletes its namespace.
    ASSERT_TRUE(Click(At(manual, 150, 20)));
    ASSERT_TRUE(pump_until([&] { return tree->GetSelection() == manual; }));
    // Removing with a printer row selected deletes the namespace that holds it.
    page->OnRemove();
    ASSERT_TRUE(pump_until([&] { return Row("local.") == nullptr; })) << service->log();
    // With "local." gone, all three add items are enabled again.
    EXPECT_EQ(Add(0), (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(NamespacesService, WideAreaAddWithoutDnsShowsTheMessage) {
    // Port 53 is held, so the service's DNS cannot start.
    Start(true);
    std::vector<wxString> errors;
    page->show_error = [&](const wxString& text) { errors.push_back(text); };
    page->run_modal = [&](wxDialog& dialog) {
        dynamic_cast<CWideAreaBonjourDlg&>(dialog).GetNameEdit()->SetValue("lab");
        return wxID_OK;
    };
    // "local." exists, so the first item is disabled.
    EXPECT_EQ(Add(CNamespacesDlg::new_wide_area_id), (std::vector<bool>{false, true, true}));
    ASSERT_TRUE(pump_until([&] { return !errors.empty(); })) << service->log();
    EXPECT_EQ(errors,
              std::vector<wxString>{"Unable to create this namespace because Tavrel DNS is not running.\n\n"
                                    "Is there another DNS server running on this machine?"});
    // A late notification would have arrived before checking that no wide-area row exists.
    Barrier();
    EXPECT_EQ(Row("lab.corp.example.test."), nullptr);
}

} // namespace
