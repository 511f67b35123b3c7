// The about page under Xvfb: the picture centred on white, "Updates..." at its corner whatever the
// page's size, and the button's check against a local HTTPS feed trusted through a test authority.
#include "ui/CAboutDlg.h"
#include "ui/runloop_bridge.h"

#include "Rivlet/RVTLS.h"

#include "desktop_ui/support/ui_session.h"
#include "support/http_origin.h"
#include "support/temp_folder.h"
#include "support/x_session.h"

#include "winapi/registry.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <wx/timer.h>

namespace {

using tavrel_test::pump_until;
using tavrel_test::settle;
using tavrel_test::ui_display;

// An about page whose message box is replaced by a record of what it would have said.
class recording_about : public CAboutDlg {
public:
    // Each outcome is kept here instead of being shown in a message box. A test can then wait for
    // the vector to fill and check that one press gave exactly one entry.
    void ShowUpdateResult(const tavrel::ui::update_result& result) override { results.push_back(result); }
    std::vector<tavrel::ui::update_result> results;
};

TEST(AboutPage, PictureCentredOnWhiteAndUpdatesButtonAtTheCorner) {
    // Two page sizes show that the button's margins and the picture's centring follow the page's
    // size rather than one fixed layout.
    for (const wxSize page_size : {wxSize(600, 560), wxSize(520, 480)}) {
        wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "About host");
        // The page is placed at (20, 20), and the client area is 40 pixels larger in each
        // direction, so a 20-pixel border surrounds the page.
        frame->SetClientSize(page_size + wxSize(40, 40));
        new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(1, 1));
        auto* page = new CAboutDlg;
        ASSERT_TRUE(page->Create(frame, 165));
        page->SetSize(20, 20, page_size.x, page_size.y);
        page->Show();
        // The frame must be active before the screenshot; otherwise the capture may not show the
        // page.
        ASSERT_TRUE(tavrel_test::activate(frame));

        ASSERT_NE(page->GetPicture(), nullptr);
        EXPECT_EQ(page->GetPicture()->GetId(), 174);
        ASSERT_NE(page->GetUpdatesButton(), nullptr);
        EXPECT_EQ(page->GetUpdatesButton()->GetId(), 1062);
        EXPECT_EQ(page->GetUpdatesButton()->GetLabel(), "Updates...");
        const wxRect button = page->GetUpdatesButton()->GetRect();
        // The button keeps 10 pixels to the page's right edge and 11 to its bottom. For 600 x 560
        // with an 80 x 24 button, it spans x 510 to 590 and y 525 to 549.
        EXPECT_EQ(page_size.x - (button.x + button.width), 10);
        EXPECT_EQ(page_size.y - (button.y + button.height), 11);
        EXPECT_EQ(button.GetSize(), wxSize(80, 24));

        const std::string name = "about_" + std::to_string(page_size.x) + "x" + std::to_string(page_size.y);
        const tavrel_test::screenshot shot = tavrel_test::capture(name, page);
        ASSERT_TRUE(shot.valid());
        const tavrel_test::screenshot::colour white{255, 255, 255};
        const tavrel_test::screenshot::colour frame_blue{0x1f, 0x4e, 0x8c};
        // The picture (430 x 401) sits centred: its dark frame starts where centring puts it, with white
        // just outside on every side.
        const int left = (page_size.x - 430) / 2;
        // For 600 x 560 the picture's corner is at (85, 79), and for 520 x 480 at (45, 39).
        // Integer division drops the odd half pixel of 159.
        const int top = (page_size.y - 401) / 2;
        // The frame colour is compared approximately with near, while the white background must
        // match exactly.
        EXPECT_TRUE(shot.at(left, top).near(frame_blue)) << shot.file;
        // Offsets 429 and 400 give the last pixel inside the 430 x 401 picture.
        EXPECT_TRUE(shot.at(left + 429, top + 400).near(frame_blue));
        EXPECT_TRUE(shot.at(left - 1, top + 200) == white);
        EXPECT_TRUE(shot.at(left + 430, top + 200) == white);
        EXPECT_TRUE(shot.at(left + 200, top - 1) == white);
        // Point (2, 2) lies in the page's corner, far from the picture, so it checks the page's
        // own background.
        EXPECT_TRUE(shot.at(2, 2) == white);
        // Each size gets a new frame, which is destroyed and settled before the next size is
        // built.
        frame->Destroy();
        settle();
    }
}

// A feed of one item.
std::string feed(const std::string& version, const std::string& link) {
    // The version appears both in the title and in sparkle:version. The enclosure's address is the
    // link followed by "/Tavrel.msi".
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><title>Tavrel</"
           "title>"
           "<item><title>Tavrel " +
           version + "</title><link>" + link + "</link><enclosure url=\"" + link +
           "/Tavrel.msi\" sparkle:version=\"" + version +
           "\" length=\"1\" type=\"application/octet-stream\"/>"
           "</item></channel></rss>";
}

TEST(AboutPage, UpdatesButtonReadsTheConfiguredFeedOverVerifiedHttps) {
    tavrel_test::temp_folder folder;
    ::setenv("ProgramData", folder.path().c_str(), 1);
    // The TLS layer's certificate becomes the CA file, so the local HTTPS origin verifies. The end
    // of the test swaps in another authority to show verification failing.
    FILE* file = std::fopen((folder / "ca.pem").c_str(), "w");
    ASSERT_NE(file, nullptr);
    PEM_write_X509(file, rivlet::tls_adapter::certificate());
    std::fclose(file);
    rivlet::tls_adapter::set_ca_file(folder / "ca.pem");

    // This origin serves HTTPS, which is why base starts with https and uses its port.
    tavrel_test::origin secure("127.0.0.1", true);
    auto& routes = tavrel_test::origins().routes;
    routes["/c-newer.xml"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, feed("1.6.3", "https://example.invalid/tavrel")), false);
    };
    // The test expects 1.5.482 to count as up to date, so this feed's version must not be newer
    // than the page's own.
    routes["/c-equal.xml"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, feed("1.5.482", "https://example.invalid/tavrel")), false);
    };
    // A cut-off document must give a failed outcome rather than an empty version. The
    // /c-missing.xml case has no route at all.
    routes["/c-broken.xml"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, "<rss><channel><item>"), false);
    };
    const std::string base = "https://127.0.0.1:" + std::to_string(secure.port);

    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Updates host");
    frame->SetClientSize(wxSize(640, 600));
    new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(1, 1));
    auto* page = new recording_about;
    ASSERT_TRUE(page->Create(frame, 165));
    page->SetSize(0, 0, 600, 560);
    page->Show();
    ASSERT_TRUE(tavrel_test::activate(frame));
    // The bridge is started before any press and stopped only after the last result has arrived.
    tavrel::ui::runloop_bridge bridge;
    ASSERT_TRUE(bridge.start());

    struct case_row {
        std::string address;
        tavrel::ui::update_result::kind outcome;
        std::string version;
    };
    // The plain-HTTP case uses the same port and path as the newer feed, so its failure comes from
    // the scheme alone.
    const case_row cases[] = {
        {base + "/c-newer.xml", tavrel::ui::update_result::available, "1.6.3"},
        {base + "/c-equal.xml", tavrel::ui::update_result::up_to_date, "1.5.482"},
        {base + "/c-broken.xml", tavrel::ui::update_result::failed, ""},
        {base + "/c-missing.xml", tavrel::ui::update_result::failed, ""},
        // Plain HTTP is never read.
        {"http://127.0.0.1:" + std::to_string(secure.port) + "/c-newer.xml",
         tavrel::ui::update_result::failed, ""},
    };
    for (const case_row& row : cases) {
        // The feed address is rewritten in the registry before every press, because each row names
        // a different feed.
        winapi::registry_key key;
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, tavrel::ui::appcast_key, key),
                  winapi::ERROR_SUCCESS);
        ASSERT_EQ(winapi::reg_set_string(key, tavrel::ui::appcast_value, winapi::REG_SZ, row.address),
                  winapi::ERROR_SUCCESS);
        page->results.clear();
        const wxRect button = tavrel_test::screen_rect(page->GetUpdatesButton());
        // The click goes through the X server at the button's centre in screen coordinates, so the
        // real button event runs.
        ASSERT_TRUE(ui_display()->click(button.x + button.width / 2, button.y + button.height / 2));
        ASSERT_TRUE(pump_until([&] { return !page->results.empty(); })) << row.address;
        // Settling after the first result lets a second one arrive, if there is one, before the
        // count is checked.
        settle();
        ASSERT_EQ(page->results.size(), 1u) << "one outcome per press";
        EXPECT_EQ(page->results[0].outcome, row.outcome) << row.address << ": " << page->results[0].error;
        EXPECT_EQ(page->results[0].version, row.version);
        if (row.outcome == tavrel::ui::update_result::available) {
            EXPECT_EQ(page->results[0].link, "https://example.invalid/tavrel");
            EXPECT_NE(tavrel::ui::update_message(page->results[0]).find("version 1.6.3 is available"),
                      std::string::npos);
        }
        // After every outcome, including a failure, the button must be enabled again for the next
        // press.
        EXPECT_TRUE(page->GetUpdatesButton()->IsEnabled());
    }

    // The untrusted server: without the test authority the same feed fails.
    ASSERT_EQ(tavrel_test::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        folder / "other.key", "-out", folder / "other.pem", "-subj",
                                        "/CN=another authority", "-days", "1"}),
              0);
    // A new self-signed authority replaces the test authority, so the same HTTPS feed no longer
    // verifies.
    rivlet::tls_adapter::set_ca_file(folder / "other.pem");
    page->results.clear();
    winapi::registry_key key;
    winapi::reg_create_key(winapi::registry_root::local_machine, tavrel::ui::appcast_key, key);
    winapi::reg_set_string(key, tavrel::ui::appcast_value, winapi::REG_SZ, base + "/c-newer.xml");
    // OnUpdates is called directly here, which runs the same check without a click.
    page->OnUpdates();
    ASSERT_TRUE(pump_until([&] { return !page->results.empty(); }));
    EXPECT_EQ(page->results[0].outcome, tavrel::ui::update_result::failed);

    bridge.stop();
    rivlet::tls_adapter::set_ca_file("");
    frame->Destroy();
    settle();
    // The routes belong to the shared origins() table, so they are cleared to keep them from
    // answering later tests.
    routes.clear();
}

// The real page: the outcome in a message box, and Yes opening an https page through xdg-open (a
// recording stub first in PATH); a page of another scheme never reaches it.
TEST(AboutPage, YesOpensOnlyAnHttpsPageWithXdgOpen) {
    tavrel_test::temp_folder folder;
    ::setenv("ProgramData", folder.path().c_str(), 1);
    FILE* file = std::fopen((folder / "ca.pem").c_str(), "w");
    ASSERT_NE(file, nullptr);
    PEM_write_X509(file, rivlet::tls_adapter::certificate());
    std::fclose(file);
    rivlet::tls_adapter::set_ca_file(folder / "ca.pem");
    // The stub appends each argument it receives as one line in this file. It is put first in
    // PATH, so the page runs it instead of the real xdg-open.
    const std::string record = folder / "opened";
    {
        std::ofstream stub(folder / "xdg-open");
        stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n";
    }
    ::chmod((folder / "xdg-open").c_str(), 0755);
    // An unset PATH is kept as an empty string and restored after the loop.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (folder.path() + ":" + old_path).c_str(), 1);

    tavrel_test::origin secure("127.0.0.1", true);
    auto& routes = tavrel_test::origins().routes;
    routes["/c-secure.xml"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, feed("2.0.1", "https://example.invalid/new")), false);
    };
    routes["/c-local.xml"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, feed("2.0.2", "file:///etc/passwd")), false);
    };
    const std::string base = "https://127.0.0.1:" + std::to_string(secure.port);

    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Updates box host");
    frame->SetClientSize(wxSize(640, 600));
    new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(1, 1));
    auto* page = new CAboutDlg;
    ASSERT_TRUE(page->Create(frame, 165));
    page->SetSize(0, 0, 600, 560);
    page->Show();
    ASSERT_TRUE(tavrel_test::activate(frame));
    tavrel::ui::runloop_bridge bridge;
    ASSERT_TRUE(bridge.start());

    // If the stub never ran, the file does not exist and the result is empty.
    const auto read_record = [&] {
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // The local link is tried first while the record is still empty. After the secure route, the
    // record then holds exactly one line.
    for (const char* route : {"/c-local.xml", "/c-secure.xml"}) {
        winapi::registry_key key;
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, tavrel::ui::appcast_key, key),
                  winapi::ERROR_SUCCESS);
        ASSERT_EQ(winapi::reg_set_string(key, tavrel::ui::appcast_value, winapi::REG_SZ, base + route),
                  winapi::ERROR_SUCCESS);
        // Yes is the box's default button: Return answers it, asked again until the box has gone.
        bool shot_taken = false;
        wxTimer answer;
        // Every 100 ms the box is searched by its title. While no such window exists, xdotool
        // fails and the tick does nothing.
        answer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (ui_display()->xdotool({"search", "--name", "^Tavrel Updates$", "windowactivate"}) != 0)
                return;
            if (!shot_taken) {
                shot_taken = true;
                // route[3] is 'l' for "/c-local.xml" and 's' for "/c-secure.xml", which picks the
                // screenshot's name.
                ui_display()->capture(std::string("updates_box") + (route[3] == 'l' ? "_local" : "_secure"),
                                      0, 0, 1280, 1024);
            }
            // Return is sent on every tick until the box has gone, in case one keypress arrives
            // before the box takes it.
            ui_display()->key("Return");
        });
        answer.Start(100);
        page->OnUpdates();
        // The loop waits both for the box to have been seen and for the button to be enabled
        // again, so the whole exchange has ended.
        ASSERT_TRUE(pump_until([&] { return shot_taken && page->GetUpdatesButton()->IsEnabled(); }));
        answer.Stop();
        if (route[3] == 'l') {
            settle();
            EXPECT_EQ(read_record(), "") << "a file link never reaches xdg-open";
        } else {
            // The stub runs as a process of its own, so its line may appear only after the box has
            // closed.
            ASSERT_TRUE(pump_until([&] { return !read_record().empty(); }));
            EXPECT_EQ(read_record(), "https://example.invalid/new\n");
        }
    }
    bridge.stop();
    ::setenv("PATH", old_path.c_str(), 1);
    rivlet::tls_adapter::set_ca_file("");
    frame->Destroy();
    settle();
    routes.clear();
}

} // namespace
