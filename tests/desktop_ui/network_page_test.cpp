// The network page against the running service: what LoadSettings shows, the edit rules, and what
// Apply sends as the administrator's observer hears it; proxies that are refused before anything is
// sent, a refusal or a lost connection that reloads the page, and no password in either log.
#include "ui/CMenuButton.h"
#include "ui/CNetworkDlg.h"
#include "ui/runloop_bridge.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"

#include "desktop_ui/support/service_session.h"
#include "desktop_ui/support/ui_session.h"
#include "support/own_host_name.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <dirent.h>
#include <fcntl.h>

namespace {

using rivlet::smart_ref;
using tavrel_test::pump_until;
using tavrel_test::settle;

// The page with its boxes recorded and the add dialog answered from a list.
class test_page : public CNetworkDlg {
public:
    // Every text the page passed to ShowError, in order; tests expect it empty after a good Apply
    // and exactly one entry after a refused or failed one.
    std::vector<std::string> boxes;
    struct added {
        std::string name, user, password;
    };
    // Answers for the add dialog, consumed from the front one per OnAddDomain; with four entries,
    // four calls use all four and a fifth call would see an empty list.
    std::vector<added> to_add;

protected:
    // Records the message instead of showing a box, so a test never waits on a modal dialog.
    void ShowError(const wxString& text) override { boxes.push_back(text.utf8_string()); }
    // Fills the three outputs from the first queued answer and drops it; an empty queue returns
    // false, as a cancelled dialog would, and leaves the outputs untouched.
    bool RunAddDialog(std::string& name, std::string& user, std::string& password) override {
        if (to_add.empty())
            return false;
        name = to_add.front().name;
        user = to_add.front().user;
        password = to_add.front().password;
        to_add.erase(to_add.begin());
        return true;
    }
};

// The service process among this program's children.
pid_t running_service_pid() {
    DIR* folder = ::opendir("/proc");
    pid_t found = -1;
    // If opendir failed, readdir is never called, the loop does not run and the result stays -1.
    while (dirent* entry = folder != nullptr ? ::readdir(folder) : nullptr) {
        // Names such as "self" give 0 from atol and are skipped; only numeric entries are
        // processes.
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The stat line reads "pid (name) state ppid ...", so the last ')' ends the name field.
        const std::size_t close = line.rfind(')');
        if (line.find("(TavrelService)") == std::string::npos || close == std::string::npos)
            continue;
        // Skipping ") " leaves the stream at the state letter, followed by the parent's pid.
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        // Only a child of this test process counts; if several match, the last one read is
        // returned.
        if (parent == ::getpid())
            found = pid;
    }
    if (folder != nullptr)
        ::closedir(folder);
    return found;
}

class NetworkPage : public ::testing::Test {
protected:
    void SetUp() override {
        // A service that is not ready skips the test only when not running as root or without the
        // PAM module; otherwise the next line turns it into a failure.
        if (!service.ready() && (::geteuid() != 0 || tavrel_test::pam_matrix_scope::module_path().empty()))
            GTEST_SKIP() << service.why();
        ASSERT_TRUE(service.ready()) << service.why();
        // Kept so TearDown can put the process's log level back after tests that change it.
        saved_level = rivlet::get_log_level();
        ASSERT_TRUE(bridge.start());
        stub = rivlet::make_ref<tavrel::daemon_stub>();
        int connected = -1;
        // connected stays -1 until the callback runs, which pump_until waits for; 0 means success.
        stub->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                      [&](rivlet::status status) { connected = status; });
        ASSERT_TRUE(pump_until([&] { return connected != -1; }));
        ASSERT_EQ(connected, 0) << service.log();
        int logged_in = -1;
        stub->login(tavrel_test::administrator, tavrel_test::administrator_password,
                    [&](int status, const std::string&) { logged_in = status; });
        ASSERT_TRUE(pump_until([&] { return logged_in != -1; }));
        ASSERT_EQ(logged_in, 0) << service.log();
        // The main window's part: the service's domains as its notifications announce them.
        int subscribed = -1;
        // Stands in for the main window: each properties notification that carries the domains key
        // replaces the fixture's list, and others leave it as it was.
        stub->on_properties_changed(
            [this](const smart_ref<rivlet::json::value>& properties) {
                if (!properties || !properties->has_key("directory-service-domains"))
                    return;
                domains.clear();
                const smart_ref<rivlet::json::value> list = (*properties)["directory-service-domains"];
                // A value that is not an array leaves the list empty rather than failing.
                for (std::size_t i = 0; list->type() == rivlet::json::array_type && i < list->size(); ++i)
                    domains.push_back(rivlet::make_ref<rivlet::ldap::domain>(*list->element(i)));
            },
            [&](int status) { subscribed = status; });
        ASSERT_TRUE(pump_until([&] { return subscribed != -1; }));
        // A second administrator client whose record is what the tests check; waiting for READY
        // means every later mark counts only notifications sent after it subscribed.
        observer = std::make_unique<tavrel_test::admin_observer>(service.folder());
        ASSERT_TRUE(observer->wait_for("READY\n")) << observer->record() << service.log();

        frame = new wxFrame(nullptr, wxID_ANY, "Network page host");
        frame->SetClientSize(wxSize(640, 600));
        new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(1, 1));
        page = new test_page;
        // Both sources are read through the fixture each time, so the page sees domains announced
        // later and the stub as it stands.
        page->SetDomainSource([this] { return domains; });
        page->SetServiceSource([this] { return stub; });
        ASSERT_TRUE(page->Create(frame, 164));
        // The page gets 300 by 260 dialog units converted to pixels for this frame's font.
        page->SetSize(0, 0, frame->ConvertDialogToPixels(wxSize(300, 260)).x,
                      frame->ConvertDialogToPixels(wxSize(300, 260)).y);
        page->Show();
        ASSERT_TRUE(tavrel_test::activate(frame));
        // Called after the frame is active, as the page would be when shown in the settings
        // window.
        page->OnPageShown();
    }
    void TearDown() override {
        // The page is a child of the frame, so destroying the frame also removes the page.
        if (frame != nullptr)
            frame->Destroy();
        observer.reset();
        // Clears the stub's close handler before releasing it, then lets pending events run before
        // the bridge stops.
        if (stub)
            stub->on_close(nullptr);
        stub.reset();
        settle();
        bridge.stop();
        settle();
        // The proxy and log level are process-wide, so each test leaves them as it found them.
        rivlet::proxy::set_current(rivlet::proxy::none());
        rivlet::log::set_level(saved_level);
    }

    // Types into one of the page's edits as the user would (a change notification follows).
    void type(int id, const std::string& text) { page->GetEdit(id)->SetValue(wxString::FromUTF8(text)); }

    // Applies and waits until the three replies are in.
    void apply() {
        // OnApply may return at once; the wait ends when the page reports it is no longer
        // applying, and settle lets the follow-up events run.
        page->OnApply();
        ASSERT_TRUE(pump_until([&] { return !page->IsApplying(); }));
        settle();
    }

    // The properties notifications heard since the mark.
    std::vector<std::string> properties_since(std::size_t mark) const {
        // Callers take mark as the notification count before an action, so only what that action
        // caused is returned.
        std::vector<std::string> heard;
        const std::vector<std::string> all = observer->notifications();
        for (std::size_t i = mark; i < all.size(); ++i)
            if (all[i].find("properties_changed_notification") != std::string::npos)
                heard.push_back(all[i]);
        return heard;
    }
    // Joined with newlines so a test can search all the notifications with one find.
    std::string all_since(std::size_t mark) const {
        std::string text;
        for (const std::string& each : properties_since(mark))
            text += each + "\n";
        return text;
    }

    // Sends a marker level straight through the stub and waits until the observer heard it: whatever
    // an earlier step sent has been heard by then.
    void wait_for_marker(int level) {
        // Sent directly rather than through the page; since the observer hears notifications in
        // order, hearing this exact level means every earlier change has been heard too.
        stub->set_log_level(level, [](int) {});
        ASSERT_TRUE(observer->wait_for("{\"log-level\":" + std::to_string(level) + "}"))
            << observer->record();
        // Also waits until this process's own level has followed the service's.
        ASSERT_TRUE(pump_until([&] { return rivlet::get_log_level() == level; }));
    }

    tavrel_test::service_session service;
    tavrel::ui::runloop_bridge bridge;
    smart_ref<tavrel::daemon_stub> stub;
    std::unique_ptr<tavrel_test::admin_observer> observer;
    tavrel::daemon::domain_list domains;
    wxFrame* frame = nullptr;
    test_page* page = nullptr;
    int saved_level = 3;
};

// Covers the first row, the page colours, the protected "local" row, row order and what Apply
// sends.
TEST_F(NetworkPage, LoadsOnWhiteWithTheLocalRowThatIsNeverRemovedOrSent) {
    // A computer with a DNS domain shows it as the first row, without a domain object.
    {
        // With "pc.branch.example.test" as the host's full name, the part after the first dot
        // becomes the first row.
        tavrel_test::own_host_name host("pc", "127.0.0.1 localhost\n127.0.0.1 pc.branch.example.test pc\n");
        ASSERT_TRUE(host.ready());
        page->LoadSettings();
        EXPECT_EQ(page->GetRowTexts(), std::vector<std::string>{"branch.example.test"});
    }
    // A host with no dotted name gives an empty DNS domain, so the first row reads "local".
    tavrel_test::own_host_name host("tavrel-test", "127.0.0.1 localhost tavrel-test\n");
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(CNetworkDlg::ComputerDNSDomain(), "");
    page->LoadSettings();
    EXPECT_EQ(page->GetRowTexts(), std::vector<std::string>{"local"});
    EXPECT_EQ(page->GetProxyCaption(), "None");
    EXPECT_EQ(page->GetLevelCaption(), "Info");
    EXPECT_EQ(page->GetProxyButton()->GetLabel(), "None");
    EXPECT_EQ(page->GetLevelButton()->GetLabel(), "Info");
    // With no proxy, all four proxy edits are disabled.
    for (int id :
         {CNetworkDlg::address_id, CNetworkDlg::port_id, CNetworkDlg::user_id, CNetworkDlg::password_id})
        EXPECT_FALSE(page->GetEdit(id)->IsEnabled()) << id;
    EXPECT_FALSE(page->GetApplyButton()->IsEnabled());
    EXPECT_FALSE(page->GetCancelButton()->IsEnabled());

    const tavrel_test::screenshot shot = tavrel_test::capture("network_page", page);
    ASSERT_TRUE(shot.valid());
    // The page's corners and the space between the groups are white.
    const tavrel_test::screenshot::colour white{255, 255, 255};
    EXPECT_TRUE(shot.at(2, 2).near(white));
    EXPECT_TRUE(shot.at(shot.width - 3, shot.height - 3).near(white));
    // A point between the groups, given in dialog units so it holds at any font size.
    const wxPoint between = page->ConvertDialogToPixels(wxPoint(150, 106));
    EXPECT_TRUE(shot.at(between.x, between.y).near(white));

    // "local" selected: Remove stays disabled and refuses.
    page->GetDomainList()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    settle();
    EXPECT_FALSE(page->GetRemoveButton()->IsEnabled());
    page->OnRemoveDomain();
    EXPECT_EQ(page->GetRowTexts(), std::vector<std::string>{"local"});

    // Rows sort by text, then by the number a name begins with; Apply sends every row but "local".
    page->to_add = {{"b.example", "admin-b", "b-secret"},
                    {"10abc.example", "admin-10", "ten-secret"},
                    {"9x.example", "admin-9", "nine-secret"},
                    {"a.example", "admin-a", "a-secret"}};
    for (int i = 0; i < 4; ++i)
        page->OnAddDomain();
    EXPECT_EQ(page->GetRowTexts(),
              (std::vector<std::string>{"a.example", "b.example", "local", "9x.example", "10abc.example"}));
    // Row 1 is "b.example", which is removed before Apply, so it must never reach the service.
    page->GetDomainList()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    settle();
    EXPECT_TRUE(page->GetRemoveButton()->IsEnabled());
    page->OnRemoveDomain();
    const std::size_t mark = observer->notifications().size();
    apply();
    EXPECT_TRUE(page->boxes.empty());
    // Waits until the notification carrying this name has arrived before searching everything
    // heard since the mark.
    ASSERT_TRUE(observer->wait_for("10abc.example")) << observer->record();
    const std::string heard = all_since(mark);
    EXPECT_NE(heard.find("\"name\":\"a.example\""), std::string::npos) << heard;
    EXPECT_NE(heard.find("\"name\":\"9x.example\""), std::string::npos) << heard;
    EXPECT_NE(heard.find("\"admin-username\":\"admin-10\""), std::string::npos) << heard;
    EXPECT_EQ(heard.find("b.example"), std::string::npos) << heard;
    // The quote before "local" stops a match inside another word, so this checks no domain named
    // "local..." was sent.
    EXPECT_EQ(heard.find("\"local"), std::string::npos) << heard;
    // The page reads the announced domains back.
    ASSERT_TRUE(pump_until([&] { return domains.size() == 3; }));
    page->LoadSettings();
    EXPECT_EQ(page->GetRowTexts(),
              (std::vector<std::string>{"a.example", "local", "9x.example", "10abc.example"}));
}

// Covers the proxy URI, the log level and when an authorization is sent.
TEST_F(NetworkPage, ApplySendsTheProxyTheLevelAndCredentialsOnlyWithBoth) {
    page->OnProxyType(CNetworkDlg::proxy_socks5_id);
    EXPECT_EQ(page->GetProxyButton()->GetLabel(), "SOCKS5");
    EXPECT_TRUE(page->GetApplyButton()->IsEnabled());
    type(CNetworkDlg::address_id, "proxy.example.test");
    type(CNetworkDlg::port_id, "1080");
    type(CNetworkDlg::user_id, "proxy-user");
    type(CNetworkDlg::password_id, "proxy-secret");
    page->OnLogLevel(CNetworkDlg::level_verbose_id);
    EXPECT_EQ(page->GetLevelButton()->GetLabel(), "Verbose");
    std::size_t mark = observer->notifications().size();
    apply();
    EXPECT_FALSE(page->GetApplyButton()->IsEnabled());
    EXPECT_FALSE(page->GetCancelButton()->IsEnabled());
    EXPECT_TRUE(page->boxes.empty());
    // The authorization expected is "user:password" in base64.
    const std::string authorization = rivlet::base64::encode_unbroken("proxy-user:proxy-secret");
    // 10 is the level the Verbose entry chose two steps earlier.
    ASSERT_TRUE(observer->wait_for("\"log-level\":10")) << observer->record();
    // The service's JSON escapes each slash as "\/".
    ASSERT_TRUE(observer->wait_for("\"uri\":\"socks5:\\/\\/proxy.example.test:1080\"")) << observer->record();
    EXPECT_NE(all_since(mark).find("\"authorization\":\"" + authorization + "\""), std::string::npos)
        << all_since(mark);
    // The process's own level follows what was applied.
    EXPECT_EQ(rivlet::get_log_level(), 10);
    // The page keeps showing what it sent; shown again it reads the same back.
    page->LoadSettings();
    EXPECT_EQ(page->GetProxyCaption(), "SOCKS5");
    EXPECT_EQ(page->GetEdit(CNetworkDlg::address_id)->GetValue(), "proxy.example.test");
    EXPECT_EQ(page->GetEdit(CNetworkDlg::port_id)->GetValue(), "1080");
    EXPECT_EQ(page->GetEdit(CNetworkDlg::user_id)->GetValue(), "proxy-user");
    EXPECT_EQ(page->GetEdit(CNetworkDlg::password_id)->GetValue(), "proxy-secret");

    // A user name without a password: no authorization. An IPv6 literal goes in brackets.
    page->OnProxyType(CNetworkDlg::proxy_http_id);
    // Changing the proxy type clears the user edit.
    EXPECT_EQ(page->GetEdit(CNetworkDlg::user_id)->GetValue(), "");
    // An IPv6 literal typed without brackets gets them in the URI.
    type(CNetworkDlg::address_id, "::1");
    type(CNetworkDlg::port_id, "3128");
    type(CNetworkDlg::user_id, "only-user");
    mark = observer->notifications().size();
    apply();
    ASSERT_TRUE(observer->wait_for("\"uri\":\"http:\\/\\/[::1]:3128\"")) << observer->record();
    // A user name without a password sends an empty authorization rather than a partial one.
    EXPECT_NE(all_since(mark).find("\"authorization\":\"\""), std::string::npos) << all_since(mark);

    // "None" empties and disables the four edits and sends the empty proxy.
    page->OnProxyType(CNetworkDlg::proxy_none_id);
    for (int id :
         {CNetworkDlg::address_id, CNetworkDlg::port_id, CNetworkDlg::user_id, CNetworkDlg::password_id}) {
        EXPECT_FALSE(page->GetEdit(id)->IsEnabled()) << id;
        EXPECT_EQ(page->GetEdit(id)->GetValue(), "") << id;
    }
    mark = observer->notifications().size();
    apply();
    // The process's own proxy ends with no URI once the empty proxy is applied.
    ASSERT_TRUE(pump_until([&] { return !rivlet::proxy::current() || !rivlet::proxy::current()->uri; }));
    // The empty proxy is sent as an object holding only an empty authorization.
    ASSERT_TRUE(observer->wait_for("\"proxy\":{\"authorization\":\"\"}")) << observer->record();
}

TEST_F(NetworkPage, LevelTwentyShowsNoCaptionAndGoesBackUnchanged) {
    // Level 20 matches no entry in the level menu, so caption and button stay blank.
    wait_for_marker(20);
    page->LoadSettings();
    EXPECT_EQ(page->GetLevelCaption(), "");
    EXPECT_EQ(page->GetLevelButton()->GetLabel(), "");
    // Another change; the level goes back as it was.
    page->OnProxyType(CNetworkDlg::proxy_http_id);
    type(CNetworkDlg::address_id, "10.1.2.3");
    type(CNetworkDlg::port_id, "8080");
    // The page changed only the proxy, so the level goes back as 20, as the fresh observer
    // confirms.
    apply();
    EXPECT_TRUE(page->boxes.empty());
    // A new subscriber hears the service's whole state first: the level is still 20.
    tavrel_test::temp_folder fresh_folder;
    // A new observer in its own folder hears the whole state as its first notification.
    tavrel_test::admin_observer fresh(fresh_folder);
    ASSERT_TRUE(fresh.wait_for("READY\n")) << fresh.record();
    ASSERT_FALSE(fresh.notifications().empty());
    EXPECT_NE(fresh.notifications().front().find("\"log-level\":20"), std::string::npos) << fresh.record();
    EXPECT_NE(fresh.notifications().front().find("10.1.2.3:8080"), std::string::npos) << fresh.record();
    // Choosing the level shown leaves Apply as it was; another level enables it.
    wait_for_marker(3);
    page->LoadSettings();
    page->OnLogLevel(CNetworkDlg::level_info_id);
    EXPECT_FALSE(page->GetApplyButton()->IsEnabled());
    page->OnLogLevel(CNetworkDlg::level_warning_id);
    EXPECT_TRUE(page->GetApplyButton()->IsEnabled());
    // Warning is level 2.
    EXPECT_EQ(page->GetLogLevel(), 2);
}

TEST_F(NetworkPage, CancelRestoresTheProcessValues) {
    page->OnProxyType(CNetworkDlg::proxy_socks4_id);
    type(CNetworkDlg::address_id, "edited.example.test");
    type(CNetworkDlg::port_id, "1081");
    page->OnLogLevel(CNetworkDlg::level_error_id);
    page->to_add = {{"x.example", "admin", "pw"}};
    page->OnAddDomain();
    EXPECT_TRUE(page->GetCancelButton()->IsEnabled());
    // Cancel undoes the proxy, port, level and added domain in one step.
    page->OnCancel();
    EXPECT_EQ(page->GetRowTexts(), std::vector<std::string>{"local"});
    EXPECT_EQ(page->GetProxyCaption(), "None");
    EXPECT_EQ(page->GetEdit(CNetworkDlg::address_id)->GetValue(), "");
    EXPECT_FALSE(page->GetEdit(CNetworkDlg::address_id)->IsEnabled());
    EXPECT_EQ(page->GetLevelCaption(), "Info");
    EXPECT_FALSE(page->GetApplyButton()->IsEnabled());
    EXPECT_FALSE(page->GetCancelButton()->IsEnabled());
}

TEST_F(NetworkPage, AProxyOtherThanTheOneShownIsNeverSent) {
    struct typed {
        const char* address;
        const char* port;
    };
    // Each is refused: empty, zero, over 65535 or non-digit ports; addresses with path, user,
    // query or space characters; an empty address; a leading space; an unclosed bracket; a host
    // with a port in it.
    const typed refused[] = {
        {"proxy.example.test", ""},
        {"proxy.example.test", "0"},
        {"proxy.example.test", "65536"},
        {"proxy.example.test", "99999"},
        {"proxy.example.test", "8o"},
        {"a/b", "1080"},
        {"u@h", "1080"},
        {"h?x=1", "1080"},
        {"proxy example", "1080"},
        {"", "1080"},
        {" proxy.example.test", "1080"},
        {"[::1", "1080"},
        {"h:1", "1080"},
    };
    page->OnProxyType(CNetworkDlg::proxy_socks5_id);
    for (const typed& each : refused) {
        type(CNetworkDlg::address_id, each.address);
        type(CNetworkDlg::port_id, each.port);
        // The refusal happens inside OnApply, so no request is pending afterwards and Apply stays
        // enabled for another try.
        page->OnApply();
        EXPECT_FALSE(page->IsApplying()) << each.address << ":" << each.port;
        ASSERT_EQ(page->boxes.size(), 1u) << each.address << ":" << each.port;
        EXPECT_EQ(page->boxes[0], CNetworkDlg::bad_proxy_text);
        page->boxes.clear();
        EXPECT_TRUE(page->GetApplyButton()->IsEnabled());
    }
    const std::size_t mark = observer->notifications().size();
    // Hearing this marker proves no refused attempt sent anything before it, as notifications
    // arrive in order.
    wait_for_marker(2);
    EXPECT_EQ(all_since(mark).find("proxy"), std::string::npos) << all_since(mark);
    // The process's own proxy was not set either.
    EXPECT_FALSE(rivlet::proxy::current() && rivlet::proxy::current()->uri);

    struct built {
        const char* address;
        const char* port;
        const char* uri;
    };
    // The accepted ends of the port range are 1 and 65535, an already bracketed IPv6 address is
    // kept, and a leading zero is dropped: "01080" becomes port 1080.
    const built accepted[] = {
        {"proxy.example.test", "1080", "socks5://proxy.example.test:1080"},
        {"10.0.0.1", "65535", "socks5://10.0.0.1:65535"},
        {"::1", "1", "socks5://[::1]:1"},
        {"[fe80::1]", "1080", "socks5://[fe80::1]:1080"},
        {"proxy", "01080", "socks5://proxy:1080"},
    };
    for (const built& each : accepted)
        EXPECT_EQ(CNetworkDlg::ProxyURIText("socks5", each.address, each.port), each.uri);
}

TEST_F(NetworkPage, NoPasswordInEitherLogAtLevelTwenty) {
    wait_for_marker(20);
    page->LoadSettings();
    // The settings process's log goes to its standard error: kept in a file meanwhile.
    const std::string log_file = service.folder() / "desktop.log";
    // Standard error is redirected to this file until the domain and proxy have both been applied,
    // then restored from the saved descriptor.
    const int file = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    page->to_add = {{"corp.example.test", "admin-user", "admin-secret-1"}};
    page->OnAddDomain();
    page->OnProxyType(CNetworkDlg::proxy_http_id);
    type(CNetworkDlg::address_id, "proxy.example.test");
    type(CNetworkDlg::port_id, "3128");
    type(CNetworkDlg::user_id, "proxy-user");
    type(CNetworkDlg::password_id, "proxy-secret-2");
    apply();
    ASSERT_TRUE(observer->wait_for("proxy.example.test:3128")) << observer->record();
    // The domain announcement is awaited too, so the domain's logging is in the file before it is
    // closed.
    ASSERT_TRUE(pump_until([&] { return domains.size() == 1; }));
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    std::ifstream in(log_file);
    std::stringstream desktop_log;
    desktop_log << in.rdbuf();
    // The base64 form is checked as well as the plain passwords.
    const std::string encoded = rivlet::base64::encode_unbroken("proxy-user:proxy-secret-2");
    EXPECT_NE(desktop_log.str().find("set_proxy"), std::string::npos) << "nothing logged at level 20";
    // Both the desktop log and the service's log must lack all three secrets.
    for (const std::string& log : {desktop_log.str(), service.log()})
        for (const std::string& secret :
             {std::string("admin-secret-1"), std::string("proxy-secret-2"), encoded})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

// A refused Apply and one whose connection is lost: string 136 and the page back on the service's
// values, the process's own proxy and level restored.
TEST_F(NetworkPage, LostConnectionDuringApplyShowsTheFailureAndReloads) {
    // Needed to freeze and then kill the service from this process.
    const pid_t pid = running_service_pid();
    ASSERT_GT(pid, 0);
    page->OnProxyType(CNetworkDlg::proxy_http_id);
    type(CNetworkDlg::address_id, "proxy.example.test");
    type(CNetworkDlg::port_id, "3128");
    page->OnLogLevel(CNetworkDlg::level_verbose_id);
    // With the service stopped, the Apply requests get no replies, so the page is still applying
    // afterwards.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    page->OnApply();
    EXPECT_TRUE(page->IsApplying());
    settle();
    // Killing the stopped service drops the connection while the Apply is pending.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A longer limit than usual, as noticing the lost connection may take longer than a normal
    // reply.
    ASSERT_TRUE(pump_until([&] { return !page->IsApplying(); }, 30000));
    settle();
    ASSERT_EQ(page->boxes.size(), 1u);
    EXPECT_EQ(page->boxes[0], CNetworkDlg::failed_text);
    // The page is back on the values it showed before: no proxy, Info, and this process's own
    // level 3 with no proxy URI.
    EXPECT_EQ(page->GetProxyCaption(), "None");
    EXPECT_EQ(page->GetLevelCaption(), "Info");
    EXPECT_EQ(rivlet::get_log_level(), 3);
    EXPECT_FALSE(rivlet::proxy::current() && rivlet::proxy::current()->uri);
    // Reloading leaves nothing to apply, so Apply is disabled.
    EXPECT_FALSE(page->GetApplyButton()->IsEnabled());
}

} // namespace
