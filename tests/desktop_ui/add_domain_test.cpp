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

    int check(const std::string& domain, const std::string& user, const std::string& password) {
        int result = -1;
        int calls = 0;
        tavrel::ui::check_directory_domain(domain, user, password, [&](int status) {
            result = status;
            ++calls;
        });
        EXPECT_TRUE(pump_until([&] { return calls > 0; }, 60000));
        settle();
        EXPECT_EQ(calls, 1);
        return result;
    }

    tavrel_test::directory_peers peers;
    tavrel::ui::runloop_bridge bridge;
};

TEST_F(DirectoryCheck, BindsOnlyOverVerifiedTLSWithTheRightCredentials) {
    using namespace tavrel_test;
    EXPECT_EQ(check(directory_domain, directory_admin, directory_password), 0);
    EXPECT_NE(check(directory_domain, directory_admin, "wrong"), 0);
    EXPECT_NE(check(directory_domain, "cn=nobody,dc=corp,dc=example,dc=test", directory_password), 0);
    // The right credentials, but a server that is not on the certificate's name, one without StartTLS
    // (a clear bind there would succeed), and one outside the trusted authority.
    EXPECT_NE(check(directory_other_name, directory_admin, directory_password), 0);
    EXPECT_NE(check(directory_plain_name, directory_admin, directory_password), 0);
    rivlet::tls_adapter::set_ca_file("");
    EXPECT_NE(check(directory_domain, directory_admin, directory_password), 0);
    rivlet::tls_adapter::set_ca_file(peers.ca_file());
    // No empty password: a simple bind without one is an anonymous bind that always passes.
    EXPECT_NE(check(directory_domain, directory_admin, ""), 0);
}

TEST_F(DirectoryCheck, DialogAcceptsRightCredentialsAndShowsTheDomainOnWrongOnes) {
    using namespace tavrel_test;
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Dialog host");
    for (const char* domain : {directory_domain, directory_plain_name}) {
        auto* dialog = new recording_dialog(frame);
        dialog->Show();
        type_into(dialog, CAddDSDomain::domain_id, domain);
        type_into(dialog, CAddDSDomain::user_id, directory_admin);
        type_into(dialog, CAddDSDomain::password_id, "wrong");
        dialog->OnOK();
        EXPECT_TRUE(dialog->IsChecking());
        EXPECT_FALSE(dialog->GetOKButton()->IsEnabled());
        EXPECT_TRUE(dialog->GetProgress()->IsShown());
        ASSERT_TRUE(pump_until([&] { return !dialog->IsChecking(); }, 60000));
        ASSERT_EQ(dialog->boxes.size(), 1u);
        EXPECT_EQ(dialog->boxes[0], std::string("Unable to connect to domain ") + domain +
                                        ". Please check the username and password.");
        EXPECT_TRUE(dialog->IsShown());
        EXPECT_TRUE(dialog->GetOKButton()->IsEnabled());
        EXPECT_FALSE(dialog->GetProgress()->IsShown());
        EXPECT_EQ(dialog->GetDomainName(), domain);

        // Right credentials: only the secure server lets the dialog end with OK.
        type_into(dialog, CAddDSDomain::password_id, directory_password);
        dialog->OnOK();
        ASSERT_TRUE(pump_until([&] { return !dialog->IsChecking(); }, 60000));
        if (std::string(domain) == directory_domain) {
            EXPECT_EQ(dialog->boxes.size(), 1u);
            EXPECT_FALSE(dialog->IsShown());
            EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
        } else {
            EXPECT_EQ(dialog->boxes.size(), 2u);
            EXPECT_TRUE(dialog->IsShown());
        }
        dialog->Destroy();
    }
    frame->Destroy();
    settle();
}

TEST_F(DirectoryCheck, StalledServerLeavesTheWindowLiveAndCancelDropsTheLateResult) {
    using namespace tavrel_test;
    // The check ends only when the test lets the server go, whatever the machine's load.
    tavrel::ui::set_directory_check_time_limit(120000);
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Dialog host");
    auto* dialog = new recording_dialog(frame);
    ASSERT_TRUE(tavrel_test::activate(dialog));
    type_into(dialog, CAddDSDomain::domain_id, directory_stalled_name);
    type_into(dialog, CAddDSDomain::user_id, directory_admin);
    type_into(dialog, CAddDSDomain::password_id, directory_password);
    dialog->OnOK();
    // The marquee moves while the server is asked: its pixels change between two screenshots.
    const wxRect bar = tavrel_test::screen_rect(dialog->GetProgress());
    const screenshot first =
        ui_display()->capture("add_domain_marquee_1", bar.x, bar.y, bar.width, bar.height);
    int shots = 1;
    ASSERT_TRUE(pump_until(
        [&] {
            const screenshot next = ui_display()->capture(
                "add_domain_marquee_" + std::to_string(++shots % 2 + 1), bar.x, bar.y, bar.width, bar.height);
            return next.valid() && first.valid() && next.rgb != first.rgb;
        },
        30000));
    EXPECT_TRUE(dialog->IsChecking());
    tavrel_test::capture("add_domain_checking", dialog);
    // Cancel with the mouse while the check still waits.
    wxWindow* cancel = dialog->FindWindow(wxID_CANCEL);
    const wxRect at = tavrel_test::screen_rect(cancel);
    ASSERT_TRUE(ui_display()->click(at.x + at.width / 2, at.y + at.height / 2));
    ASSERT_TRUE(pump_until([&] { return !dialog->IsShown(); }));
    EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
    EXPECT_EQ(tavrel::ui::directory_checks_running(), 1);
    peers.release_stalled();
    ASSERT_TRUE(pump_until([] { return tavrel::ui::directory_checks_running() == 0; }, 60000));
    settle();
    EXPECT_TRUE(dialog->boxes.empty()) << "the late refusal reached the dialog";
    EXPECT_EQ(dialog->GetReturnCode(), wxID_CANCEL);
    dialog->Destroy();
    frame->Destroy();
    settle();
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

    // The real modal dialog, filled and confirmed with the mouse from inside its own loop.
    bool clicked = false;
    wxTimer fill;
    fill.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        CAddDSDomain* dialog = nullptr;
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* found = dynamic_cast<CAddDSDomain*>(window); found != nullptr && found->IsShown())
                dialog = found;
        if (dialog == nullptr || clicked)
            return;
        type_into(dialog, CAddDSDomain::domain_id, directory_domain);
        type_into(dialog, CAddDSDomain::user_id, directory_admin);
        type_into(dialog, CAddDSDomain::password_id, directory_password);
        const wxRect ok = tavrel_test::screen_rect(dialog->GetOKButton());
        clicked = ui_display()->click(ok.x + ok.width / 2, ok.y + ok.height / 2);
    });
    fill.Start(100);
    page->OnAddDomain();
    fill.Stop();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(page->GetRowTexts(), (std::vector<std::string>{directory_domain, "local"}));
    EXPECT_TRUE(page->GetApplyButton()->IsEnabled());
    EXPECT_TRUE(page->GetCancelButton()->IsEnabled());
    frame->Destroy();
    settle();
}

} // namespace
