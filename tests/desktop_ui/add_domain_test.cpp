// The directory-domain dialog: its name rule against the pattern it replaces, OK's enabling, and the
// check of a domain against real directory servers (slapd over StartTLS, slapd without it, one that
// never answers) while the dialog stays live; the network page adding the accepted domain.
#include "ui/CAddDSDomain.h"
#include "ui/CNetworkDlg.h"
#include "ui/ldap_check.h"
#include "ui/runloop_bridge.h"

#include "Rivlet/RVTLS.h"

#include "desktop_ui/support/directory_peers.h"
#include "desktop_ui/support/ui_session.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <regex>

namespace {

using tavrel_test::pump_until;
using tavrel_test::settle;
using tavrel_test::ui_display;

constexpr const char* pattern = R"((?=^.{1,254}$)(^(?:(?!\d+\.)[a-zA-Z0-9_\-]{1,63}\.?)+(?:[a-zA-Z]{2,})$))";

TEST(DomainNameRule, AcceptsExactlyThePatternsNamesOnAllShortStrings) {
    const std::regex reference(pattern, std::regex::ECMAScript);
    const char alphabet[] = {'a', '1', '.', '-', '_'};
    int compared = 0;
    for (std::size_t length = 0; length <= 6; ++length) {
        std::size_t count = 1;
        for (std::size_t i = 0; i < length; ++i)
            count *= 5;
        for (std::size_t n = 0; n < count; ++n) {
            std::string name;
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= 5)
                name += alphabet[rest % 5];
            ASSERT_EQ(CAddDSDomain::IsValidDomainName(name), std::regex_match(name, reference)) << name;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 19531);
}

TEST(DomainNameRule, NamedCasesAndLongNames) {
    const std::regex reference(pattern, std::regex::ECMAScript);
    struct named {
        std::string name;
        bool valid;
    };
    const named cases[] = {
        {"corp.example", true},   // two letter labels
        {"abc", true},            // one word of three letters
        {"ab", false},            // two letters
        {"12.example", false},    // first label all digits before a dot
        {"corp.example.", false}, // ending in a dot
        {"corp.examp1e", false},  // a digit in the top label
        {"corp.ex4mple", true},   // ... unless two letters follow it, as the pattern reads
        {"a1-b_c.d2.example", true},
        {"x.123.com", false},
        {"x.1a3.com", true},
        {"corp example", false},
        {"corp/example", false},
        {std::string(63, 'a') + ".com", true},
        {std::string(200, 'a') + ".com", true},
        {std::string(250, 'a') + ".com", true}, // 254 characters
        {std::string(251, 'a') + ".com", false},
    };
    for (const named& each : cases) {
        EXPECT_EQ(CAddDSDomain::IsValidDomainName(each.name), each.valid) << each.name;
        // The pattern itself only where its backtracking stays short.
        if (each.valid || each.name.size() < 20) {
            EXPECT_EQ(std::regex_match(each.name, reference), each.valid) << each.name;
        }
    }
    // A label over 63 characters must be split into chunks, and a chunk cannot start in a run of
    // digits that ends in a dot.
    EXPECT_FALSE(CAddDSDomain::IsValidDomainName("a" + std::string(70, '1') + ".com"));
    EXPECT_TRUE(CAddDSDomain::IsValidDomainName("a" + std::string(60, '1') + ".com"));
    EXPECT_TRUE(CAddDSDomain::IsValidDomainName(std::string(70, 'a') + "1.com"));
    // The pattern's worst case (letters and a digit at the end) answers at once here.
    EXPECT_FALSE(CAddDSDomain::IsValidDomainName(std::string(249, 'a') + "1"));
}

// The dialog with its failure box replaced by a record.
class recording_dialog : public CAddDSDomain {
public:
    using CAddDSDomain::CAddDSDomain;
    std::vector<std::string> boxes;

protected:
    void ShowBindFailure(const wxString& text) override { boxes.push_back(text.utf8_string()); }
};

void type_into(wxDialog* dialog, int id, const std::string& text) {
    static_cast<wxTextCtrl*>(dialog->FindWindow(id))->SetValue(wxString::FromUTF8(text));
}

TEST(AddDomainDialog, OKFollowsTheNameAndBothCredentials) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Dialog host");
    auto* dialog = new recording_dialog(frame);
    EXPECT_FALSE(dialog->GetOKButton()->IsEnabled());
    EXPECT_FALSE(dialog->GetProgress()->IsShown());
    struct typed {
        std::string name, user, password;
        bool enabled;
    };
    const typed cases[] = {
        {"corp.example", "admin", "pw", true},
        {"abc", "admin", "pw", true},
        {"ab", "admin", "pw", false},
        {"12.example", "admin", "pw", false},
        {"corp.example.", "admin", "pw", false},
        {"corp.examp1e", "admin", "pw", false},
        {std::string(255, 'a'), "admin", "pw", false},
        {std::string(249, 'a') + "1", "admin", "pw", false},
        {"corp.example", "", "pw", false},
        {"corp.example", "admin", "", false},
    };
    for (const typed& each : cases) {
        type_into(dialog, CAddDSDomain::domain_id, each.name);
        type_into(dialog, CAddDSDomain::user_id, each.user);
        type_into(dialog, CAddDSDomain::password_id, each.password);
        EXPECT_EQ(dialog->GetOKButton()->IsEnabled(), each.enabled) << each.name << "/" << each.user;
    }
    dialog->Destroy();
    frame->Destroy();
    settle();
}

using tavrel::ui::directory_check_result;

// Message boxes of the code under test, answered OK unseen and their texts kept.
class box_record : public wxModalDialogHook {
public:
    box_record() { Register(); }
    std::vector<std::string> texts;

protected:
    int Enter(wxDialog* dialog) override {
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        if (box == nullptr)
            return wxID_NONE;
        texts.push_back(box->GetMessage().utf8_string());
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

class DirectoryCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peers.ready() && ::geteuid() != 0)
            GTEST_SKIP() << peers.why();
        ASSERT_TRUE(peers.ready()) << peers.why();
        rivlet::tls_adapter::set_ca_file(peers.ca_file());
        ASSERT_TRUE(bridge.start());
    }
    void TearDown() override {
        // Every check's thread has ended and its result has been handed over (or dropped).
        EXPECT_TRUE(pump_until([] { return tavrel::ui::directory_checks_running() == 0; }, 60000));
        settle();
        bridge.stop();
        tavrel::ui::set_directory_check_time_limit(0);
        rivlet::tls_adapter::set_ca_file("");
    }

    directory_check_result check(const std::string& domain, const std::string& user,
                                 const std::string& password) {
        directory_check_result result = directory_check_result::cancelled;
        int calls = 0;
        tavrel::ui::check_directory_domain(domain, user, password, [&](directory_check_result status) {
            result = status;
            ++calls;
        });
        EXPECT_TRUE(pump_until([&] { return calls > 0; }, 60000));
        settle();
        EXPECT_EQ(calls, 1);
        return result;
    }

    // Clicks into an edit of the dialog and types text there through the X server.
    static void type_through_keyboard(wxDialog* dialog, int id, const std::string& text) {
        auto* edit = static_cast<wxTextCtrl*>(dialog->FindWindow(id));
        const wxRect at = tavrel_test::screen_rect(edit);
        ASSERT_TRUE(ui_display()->click(at.x + at.width / 2, at.y + at.height / 2));
        ASSERT_TRUE(pump_until([&] { return edit->HasFocus(); })) << id;
        ASSERT_EQ(ui_display()->xdotool({"type", "--delay", "5", text}), 0);
        ASSERT_TRUE(pump_until([&] { return edit->GetValue().utf8_string() == text; }))
            << id << ": " << edit->GetValue().utf8_string();
    }
    // A new dialog, filled in and its OK clicked through the X server: the check is under way.
    static void fill_and_press_ok(recording_dialog* dialog, const std::string& domain,
                                  const std::string& user, const std::string& password) {
        ASSERT_TRUE(tavrel_test::activate(dialog));
        type_through_keyboard(dialog, CAddDSDomain::domain_id, domain);
        type_through_keyboard(dialog, CAddDSDomain::user_id, user);
        type_through_keyboard(dialog, CAddDSDomain::password_id, password);
        ASSERT_TRUE(dialog->GetOKButton()->IsEnabled());
        const wxRect ok = tavrel_test::screen_rect(dialog->GetOKButton());
        ASSERT_TRUE(ui_display()->click(ok.x + ok.width / 2, ok.y + ok.height / 2));
        ASSERT_TRUE(pump_until([&] { return dialog->IsChecking(); }));
        EXPECT_FALSE(dialog->GetOKButton()->IsEnabled());
        EXPECT_TRUE(dialog->GetProgress()->IsShown());
    }

    // A dialog whose check waits on the stalled server, with a limit far beyond the test's guards: only
    // Cancel can end the check in time.
    recording_dialog* start_stalled_check(wxFrame*& frame) {
        tavrel::ui::set_directory_check_time_limit(600000);
        frame = new wxFrame(nullptr, wxID_ANY, "Dialog host");
        auto* dialog = new recording_dialog(frame);
        fill_and_press_ok(dialog, tavrel_test::directory_stalled_name, tavrel_test::directory_admin,
                          tavrel_test::directory_password);
        return dialog;
    }
    static void click_cancel(wxDialog* dialog) {
        const wxRect at = tavrel_test::screen_rect(dialog->FindWindow(wxID_CANCEL));
        ASSERT_TRUE(tavrel_test::ui_display()->click(at.x + at.width / 2, at.y + at.height / 2));
    }
    // The check's thread ends long before its limit, and its refusal never reaches the dialog.
    static void end_stalled_check(recording_dialog* dialog, wxFrame* frame) {
        ASSERT_TRUE(
            tavrel_test::pump_until([] { return tavrel::ui::directory_checks_running() == 0; }, 60000));
        tavrel_test::settle();
        EXPECT_TRUE(dialog->boxes.empty()) << "the late refusal reached the dialog";
        EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
        dialog->Destroy();
        frame->Destroy();
        tavrel_test::settle();
    }

    tavrel_test::directory_peers peers;
    tavrel::ui::runloop_bridge bridge;
};

TEST_F(DirectoryCheck, BindsOnlyOverVerifiedTLSWithTheRightCredentialsAndTellsEachFailureApart) {
    using namespace tavrel_test;
    struct asked {
        const char* what;
        std::string domain, user, password;
        bool trusted; // the test authority is the TLS layer's CA file
        int limit_ms; // 0: the default
        directory_check_result expected;
    };
    const asked cases[] = {
        {"right credentials", directory_domain, directory_admin, directory_password, true, 0,
         directory_check_result::accepted},
        {"wrong password", directory_domain, directory_admin, "wrong", true, 0,
         directory_check_result::credentials_refused},
        {"unknown user", directory_domain, "cn=nobody,dc=corp,dc=example,dc=test", directory_password, true,
         0, directory_check_result::credentials_refused},
        // The right credentials, but a server that is not on the certificate's name, one without StartTLS
        // (a clear bind there would succeed), and one outside the trusted authority.
        {"name not on the certificate", directory_other_name, directory_admin, directory_password, true, 0,
         directory_check_result::secure_connection_refused},
        {"no StartTLS", directory_plain_name, directory_admin, directory_password, true, 0,
         directory_check_result::secure_connection_refused},
        {"untrusted authority", directory_domain, directory_admin, directory_password, false, 0,
         directory_check_result::secure_connection_refused},
        {"nothing listens", directory_closed_name, directory_admin, directory_password, true, 0,
         directory_check_result::unreachable},
        {"name not resolved", directory_unknown_name, directory_admin, directory_password, true, 0,
         directory_check_result::unreachable},
        // The server never answers StartTLS: the check's own limit ends the wait, whatever the load.
        {"no answer within the limit", directory_stalled_name, directory_admin, directory_password, true,
         1000, directory_check_result::unreachable},
        // No empty password: a simple bind without one is an anonymous bind that always passes.
        {"empty password", directory_domain, directory_admin, "", true, 0,
         directory_check_result::not_checked},
        {"not a host name", "corp.example.test/x?", directory_admin, directory_password, true, 0,
         directory_check_result::not_checked},
    };
    for (const asked& each : cases) {
        rivlet::tls_adapter::set_ca_file(each.trusted ? peers.ca_file() : "");
        tavrel::ui::set_directory_check_time_limit(each.limit_ms);
        EXPECT_EQ(check(each.domain, each.user, each.password), each.expected) << each.what;
    }
}

// Without a CA file of the TLS layer's (the settings window never sets one), a check trusts the
// authorities the directory library trusts, the system's: here a private trust store holding the test
// authority, named by the library's own setting (LDAPTLS_CACERT, read when it first starts). The server
// must still prove the domain's name.
TEST_F(DirectoryCheck, WithoutACAFileOfItsOwnACheckTrustsTheSystemsAuthorities) {
    using namespace tavrel_test;
    rivlet::tls_adapter::set_ca_file("");
    ::setenv("LDAPTLS_CACERT", peers.ca_file().c_str(), 1);
    EXPECT_EQ(check(directory_domain, directory_admin, directory_password), directory_check_result::accepted);
    EXPECT_EQ(check(directory_domain, directory_admin, "wrong"), directory_check_result::credentials_refused);
    EXPECT_EQ(check(directory_other_name, directory_admin, directory_password),
              directory_check_result::secure_connection_refused);
    ::unsetenv("LDAPTLS_CACERT");
}

TEST_F(DirectoryCheck, DialogNamesTheCauseOfEachRefusalAndEndsWithOKOnlyWhenAccepted) {
    using namespace tavrel_test;
    const std::string credentials = CAddDSDomain::bind_failed_text;
    const std::string unreachable = CAddDSDomain::unreachable_text;
    const std::string insecure = CAddDSDomain::insecure_text;
    struct typed {
        const char* domain;
        const char* password;
        std::string message; // empty: accepted
        int focused;         // after a refusal: the field to type over
    };
    const typed cases[] = {
        {directory_domain, "wrong", credentials, CAddDSDomain::password_id},
        {directory_plain_name, directory_password, insecure, CAddDSDomain::domain_id},
        {directory_other_name, directory_password, insecure, CAddDSDomain::domain_id},
        {directory_closed_name, directory_password, unreachable, CAddDSDomain::domain_id},
        {directory_domain, directory_password, "", 0},
    };
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Dialog host");
    for (const typed& each : cases) {
        auto* dialog = new recording_dialog(frame);
        fill_and_press_ok(dialog, each.domain, directory_admin, each.password);
        if (HasFatalFailure()) {
            dialog->Destroy();
            break;
        }
        ASSERT_TRUE(pump_until([&] { return !dialog->IsChecking(); }, 60000));
        EXPECT_FALSE(dialog->GetProgress()->IsShown());
        if (each.message.empty()) {
            EXPECT_TRUE(dialog->boxes.empty()) << dialog->boxes.front();
            EXPECT_FALSE(dialog->IsShown());
            EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
        } else {
            std::string expected = each.message;
            expected.replace(expected.find("%1"), 2, each.domain);
            ASSERT_EQ(dialog->boxes.size(), 1u) << each.domain;
            EXPECT_EQ(dialog->boxes[0], expected);
            // The dialog stays with its texts, ready for another try.
            EXPECT_TRUE(dialog->IsShown());
            EXPECT_TRUE(dialog->GetOKButton()->IsEnabled());
            EXPECT_EQ(dialog->GetDomainName(), each.domain);
            EXPECT_EQ(dialog->GetPassword(), each.password);
            // The keyboard reaches the dialog again: the field takes the focus, and Escape cancels.
            EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() == dialog->FindWindow(each.focused); }))
                << each.domain;
            ASSERT_TRUE(ui_display()->key("Escape"));
            ASSERT_TRUE(pump_until([&] { return !dialog->IsShown(); })) << each.domain;
            EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
        }
        dialog->Destroy();
        settle();
    }
    frame->Destroy();
    settle();
}

TEST_F(DirectoryCheck, StalledServerLeavesTheWindowLiveAndCancelEndsTheWait) {
    using namespace tavrel_test;
    wxFrame* frame = nullptr;
    recording_dialog* dialog = start_stalled_check(frame);
    ASSERT_FALSE(HasFatalFailure());
    // The marquee moves while the server is asked: its pixels change between two screenshots.
    const wxRect bar = tavrel_test::screen_rect(dialog->GetProgress());
    const screenshot first = capture("add_domain_marquee_1", dialog->GetProgress());
    int shots = 1;
    int turns = 0;
    ASSERT_TRUE(pump_until(
        [&] {
            // The loop turns between two screenshots, so that the marquee's timer and painting run.
            if (++turns % 50 != 0)
                return false;
            const screenshot next = ui_display()->capture(
                "add_domain_marquee_" + std::to_string(++shots % 2 + 1), bar.x, bar.y, bar.width, bar.height);
            return next.valid() && first.valid() && next.rgb != first.rgb;
        },
        30000));
    EXPECT_TRUE(dialog->IsChecking());
    EXPECT_EQ(tavrel::ui::directory_checks_running(), 1);
    tavrel_test::capture("add_domain_checking", dialog);
    // Cancel with the mouse while the check still waits.
    click_cancel(dialog);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pump_until([&] { return !dialog->IsShown(); }));
    EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
    end_stalled_check(dialog, frame);
}

// OK greys itself once clicked; Escape still reaches the dialog and ends the wait as Cancel does.
TEST_F(DirectoryCheck, EscapeEndsAStalledCheckLikeCancel) {
    using namespace tavrel_test;
    wxFrame* frame = nullptr;
    recording_dialog* dialog = start_stalled_check(frame);
    ASSERT_FALSE(HasFatalFailure());
    settle();
    ASSERT_TRUE(dialog->IsChecking());
    ASSERT_TRUE(ui_display()->key("Escape"));
    EXPECT_TRUE(pump_until([&] { return !dialog->IsShown(); })) << "Escape reached nothing";
    EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
    if (dialog->IsShown())
        click_cancel(dialog); // so that the check's thread does not outlive the test
    end_stalled_check(dialog, frame);
}

TEST_F(DirectoryCheck, NetworkPageAddsTheAcceptedDomainAsASortedRow) {
    using namespace tavrel_test;
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Page host");
    frame->SetClientSize(wxSize(640, 600));
    new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(1, 1));
    auto* page = new CNetworkDlg;
    page->SetDomainSource([] { return tavrel::daemon::domain_list(); });
    ASSERT_TRUE(page->Create(frame, 164));
    page->SetSize(0, 0, 620, 580);
    page->Show();
    ASSERT_TRUE(tavrel_test::activate(frame));
    page->LoadSettings();
    ASSERT_EQ(page->GetRowTexts(), std::vector<std::string>{"local"});

    // A loaded machine must not turn the check into a refusal: the short limit has its own test.
    tavrel::ui::set_directory_check_time_limit(120000);
    // The real modal dialog, filled and confirmed with the mouse from inside its own loop. A click that
    // lands before the window manager has placed the dialog is lost, so OK is clicked again until a check
    // runs; a refusal's box, or no progress at all, ends the dialog with Escape so the test cannot hang.
    constexpr int tick_ms = 100;
    constexpr int retry_ticks = 30;
    constexpr int give_up_ticks = 1500;
    int ticks = 0;
    int since_click = 0;
    int clicks = 0;
    bool refused = false;
    bool gave_up = false;
    box_record boxes;
    wxTimer fill;
    fill.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++ticks;
        CAddDSDomain* dialog = nullptr;
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* found = dynamic_cast<CAddDSDomain*>(window); found != nullptr && found->IsShown())
                dialog = found;
        if (dialog == nullptr)
            return;
        if (ticks > give_up_ticks)
            gave_up = true;
        refused = !boxes.texts.empty();
        if (refused || gave_up) {
            // The refused dialog is left as a person would leave it; one that hears nothing is ended.
            ui_display()->key("Escape");
            if (gave_up && ticks > give_up_ticks + retry_ticks)
                dialog->EndModal(wxID_CANCEL);
            return;
        }
        if (dialog->IsChecking()) {
            since_click = 0;
            return;
        }
        if (clicks > 0 && ++since_click < retry_ticks)
            return;
        if (!dialog->IsActive()) {
            ui_display()->xdotool({"search", "--name", "^Add Directory Service Domain$", "windowactivate"});
            return;
        }
        type_into(dialog, CAddDSDomain::domain_id, directory_domain);
        type_into(dialog, CAddDSDomain::user_id, directory_admin);
        type_into(dialog, CAddDSDomain::password_id, directory_password);
        const wxRect ok = tavrel_test::screen_rect(dialog->GetOKButton());
        if (ui_display()->click(ok.x + ok.width / 2, ok.y + ok.height / 2))
            ++clicks;
        since_click = 0;
    });
    fill.Start(tick_ms);
    page->OnAddDomain();
    fill.Stop();
    ASSERT_FALSE(gave_up) << "the dialog neither checked nor closed after " << clicks << " clicks";
    ASSERT_FALSE(refused) << boxes.texts.front();
    EXPECT_GE(clicks, 1);
    EXPECT_EQ(page->GetRowTexts(), (std::vector<std::string>{directory_domain, "local"}));
    EXPECT_TRUE(page->GetApplyButton()->IsEnabled());
    EXPECT_TRUE(page->GetCancelButton()->IsEnabled());
    frame->Destroy();
    settle();
}

} // namespace
