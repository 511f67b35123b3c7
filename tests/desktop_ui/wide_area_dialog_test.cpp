// The "Add DNS Subdomain" dialog on a computer named printhost.corp.example.test by the test's own
// host name and hosts file: the domain, URI and host name of typed names, the names that keep OK
// disabled, and the advertised addresses of a veth pair with link-local addresses beside others.
#include "ui/CWideAreaBonjourDlg.h"

#include "Rivlet/RVURI.h"

#include "desktop_ui/support/ui_session.h"
#include "support/own_host_name.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <unistd.h>

#include <algorithm>

namespace {

using rivlet::smart_ref;
using tavrel_test::settle;

using tavrel_test::domain_hosts;
// Drives the real CWideAreaBonjourDlg on a display and reads back both its widgets and the row it
// edits. The fixture first makes the computer's host name printhost with a chosen hosts file, then
// opens the dialog on a namespace row. The name tests set the name edit and check the domain, the
// OK button, the row's URI and host, and the host name edit. The address test builds a veth pair
// with routable and link-local addresses, clicks the Selected radio button, and checks rows, check
// marks and the stored selection. In this hosts file printhost has no domain part, so the suffix
// label stays empty.
constexpr const char* plain_hosts = "127.0.0.1 localhost\n127.0.1.1 printhost\n";

class WideAreaDialog : public ::testing::Test {
protected:
    // The host name is in place before the dialog is built; edited keeps the row handed to the
    // dialog so tests can read what it writes.
    void Open(const char* hosts, const smart_ref<tavrel::nomspace>& space) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "own host names need root";
        // Held by the fixture, so the host name and hosts file stay in force until the fixture is
        // destroyed, after TearDown.
        name = std::make_unique<tavrel_test::own_host_name>("printhost", hosts);
        ASSERT_TRUE(name->ready());
        edited = space;
        dialog = new CWideAreaBonjourDlg(nullptr, edited);
        ASSERT_TRUE(tavrel_test::activate(dialog));
    }
    // Destroy, then settle, so the dialog's queued destruction runs before the next test starts.
    void TearDown() override {
        if (dialog != nullptr)
            dialog->Destroy();
        settle();
    }
    // The rows of the address list as "interface address [x]".
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        wxListCtrl* list = dialog->GetAddressList();
        // Columns 1 and 2 hold the interface and the address; column 0 is not read.
        for (long row = 0; row < list->GetItemCount(); ++row)
            rows.push_back((list->GetItemText(row, 1) + " " + list->GetItemText(row, 2) +
                            (list->IsItemChecked(row) ? " [x]" : " [ ]"))
                               .ToStdString());
        return rows;
    }
    // Reads the addresses stored on the row, not the list, so tests can compare what the dialog
    // saves with what it shows.
    std::vector<std::string> Selected() const {
        std::vector<std::string> texts;
        for (const auto& address : edited->selected_addresses)
            texts.push_back(address->to_string());
        return texts;
    }

    std::unique_ptr<tavrel_test::own_host_name> name;
    smart_ref<tavrel::nomspace> edited;
    // The address test sets this to null after destroying the dialog itself, so TearDown does not
    // destroy it a second time.
    CWideAreaBonjourDlg* dialog = nullptr;
};

TEST_F(WideAreaDialog, TypedNamesGiveDomainUriHostNameAndOk) {
    // domain_hosts gives printhost the domain whose suffix is expected next; the empty row keeps
    // OK disabled at first.
    Open(domain_hosts, rivlet::make_ref<tavrel::nomspace>(std::string()));
    EXPECT_EQ(dialog->GetSuffixLabel()->GetLabel(), ".corp.example.test.");
    EXPECT_FALSE(dialog->GetOkButton()->IsEnabled());
    // The name edit ends where the suffix begins.
    EXPECT_EQ(dialog->GetNameEdit()->GetRect().GetRight() + 1, dialog->GetSuffixLabel()->GetPosition().x);

    struct name_case {
        const char* typed;
        const char* domain;
        bool ok;
    };
    const name_case cases[] = {
        {"N", "N.corp.example.test.", true},
        {"printers", "printers.corp.example.test.", true},
        {"a-b_c.d", "a-b_c.d.corp.example.test.", true},
        {"whole.example.test.", "whole.example.test.", true},
        {"", "", false},
        {"mylocal.", "mylocal.", false},
        {"x.local.", "x.local.", false},
        {"a/b", "a/b.corp.example.test.", false},
        {"a?b", "a?b.corp.example.test.", false},
        {"a#b", "a#b.corp.example.test.", false},
        {"user@evil", "user@evil.corp.example.test.", false},
        {"a:80", "a:80.corp.example.test.", false},
        {"a b", "a b.corp.example.test.", false},
        {" ", " .corp.example.test.", false},
        {"a..b", "a..b.corp.example.test.", false},
        {".", ".", false},
        {"x.", "x.", true},
    };
    for (const auto& c : cases) {
        dialog->GetNameEdit()->SetValue(c.typed);
        EXPECT_EQ(dialog->GetDomain(), c.domain) << c.typed;
        EXPECT_EQ(dialog->GetOkButton()->IsEnabled(), c.ok) << c.typed;
        if (c.ok) {
            EXPECT_EQ(edited->uri_text(), std::string("air://") + c.domain) << c.typed;
            EXPECT_EQ(edited->host(), c.domain) << c.typed;
            EXPECT_EQ(dialog->GetHostNameEdit()->GetValue(), std::string("printhost.") + c.domain) << c.typed;
        }
    }
    // A long label and a long name.
    dialog->GetNameEdit()->SetValue(std::string(63, 'a') + ".");
    EXPECT_TRUE(dialog->GetOkButton()->IsEnabled());
    dialog->GetNameEdit()->SetValue(std::string(64, 'a') + ".");
    EXPECT_FALSE(dialog->GetOkButton()->IsEnabled());
    std::string long_name; // 250 bytes of ten-byte labels
    while (long_name.size() < 250)
        long_name += std::string(9, 'b') + ".";
    // long_name is 25 labels of nine b's and a dot, 250 bytes; adding "bbb." makes 254 and is
    // accepted, while "bbbb." makes 255 and is refused.
    dialog->GetNameEdit()->SetValue(long_name + "bbb.");
    EXPECT_TRUE(dialog->GetOkButton()->IsEnabled());
    dialog->GetNameEdit()->SetValue(long_name + "bbbb.");
    EXPECT_FALSE(dialog->GetOkButton()->IsEnabled());

    // Typed keys go the same way.
    dialog->GetNameEdit()->SetValue("");
    dialog->GetNameEdit()->SetFocus();
    settle();
    for (const char* key : {"l", "a", "b"})
        ASSERT_TRUE(tavrel_test::ui_display()->key(key));
    // Keys arrive through the event loop, so the test pumps until the edit shows all three before
    // checking the row.
    ASSERT_TRUE(tavrel_test::pump_until([&] { return dialog->GetNameEdit()->GetValue() == "lab"; }));
    EXPECT_EQ(edited->uri_text(), "air://lab.corp.example.test.");
    EXPECT_EQ(dialog->GetHostNameEdit()->GetValue(), "printhost.lab.corp.example.test.");
    EXPECT_TRUE(dialog->GetOkButton()->IsEnabled());
}

TEST_F(WideAreaDialog, WithoutDomainTheNameStandsAlone) {
    Open(plain_hosts, rivlet::make_ref<tavrel::nomspace>(std::string()));
    EXPECT_EQ(dialog->GetSuffixLabel()->GetLabel(), "");
    // Given zero width; once GTK has allocated the shown label (whenever the loop gets to it) it
    // reports the one pixel GTK gives every widget.
    EXPECT_LE(dialog->GetSuffixLabel()->GetSize().x, 1);
    // The name edit reaches the suffix's right edge: it ends where the empty label begins.
    EXPECT_EQ(dialog->GetNameEdit()->GetRect().GetRight() + 1, dialog->GetSuffixLabel()->GetPosition().x);
    // With no suffix the typed text is the domain unchanged, with no dot added; names ending in
    // local and the empty name still keep OK off.
    const std::pair<const char*, bool> cases[] = {{"printers.example.test", true},
                                                  {"printers", true},
                                                  {"mylocal", false},
                                                  {"x.local", false},
                                                  {"", false}};
    for (const auto& [typed, ok] : cases) {
        dialog->GetNameEdit()->SetValue(typed);
        EXPECT_EQ(dialog->GetDomain(), typed);
        EXPECT_EQ(dialog->GetOkButton()->IsEnabled(), ok) << typed;
    }
    // Here the URI and the host name carry no trailing dot, unlike the suffixed case.
    dialog->GetNameEdit()->SetValue("printers.example.test");
    EXPECT_EQ(edited->uri_text(), "air://printers.example.test");
    EXPECT_EQ(dialog->GetHostNameEdit()->GetValue(), "printhost.printers.example.test");
}

TEST_F(WideAreaDialog, SelectedAddressesLeaveLinkLocalOutAndKeepOneChecked) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "interfaces need root";
    // wad0 gets routable and link-local IPv4 and IPv6 addresses, added with nodad so they need no
    // duplicate detection first; wad1 gets one IPv4 address.
    ASSERT_EQ(tavrel_test::run_program({"sh", "-c",
                                        "ip link add wad0 type veth peer name wad1 && ip link set wad0 up && "
                                        "ip link set wad1 up && ip addr add 192.0.2.10/24 dev wad0 && "
                                        "ip addr add 169.254.3.4/16 dev wad0 && "
                                        "ip -6 addr add 2001:db8::10/64 dev wad0 nodad && "
                                        "ip -6 addr add fe80::1234/64 dev wad0 nodad && "
                                        "ip -6 addr add febf::1/64 dev wad0 nodad && "
                                        "ip -6 addr add fec0::1/64 dev wad0 nodad && "
                                        "ip addr add 198.51.100.7/24 dev wad1"}),
              0);
    // The row already has a domain, so the name edit shows it with its trailing dot; the dialog
    // starts in all-addresses mode with the list empty and disabled.
    auto space = rivlet::make_ref<tavrel::nomspace>(std::string("air://lab.corp.example.test."));
    Open(domain_hosts, space);
    EXPECT_EQ(dialog->GetNameEdit()->GetValue(), "lab.corp.example.test.");
    EXPECT_TRUE(dialog->GetAllButton()->GetValue());
    EXPECT_FALSE(dialog->GetAddressList()->IsEnabled());
    EXPECT_EQ(dialog->GetAddressList()->GetItemCount(), 0);

    // The real radio button, clicked.
    const wxRect button = tavrel_test::screen_rect(dialog->GetSelectedButton());
    // A real click eight pixels in from the button's left edge, at mid-height, rather than a
    // synthesized event.
    ASSERT_TRUE(tavrel_test::ui_display()->click(button.x + 8, button.y + button.height / 2));
    ASSERT_TRUE(tavrel_test::pump_until([&] { return dialog->GetAddressList()->GetItemCount() > 0; }));
    EXPECT_EQ(edited->advertising_mode, tavrel::nomspace::selected_addresses_only);
    std::vector<std::string> ours;
    // The machine's other interfaces appear too, so only wad rows are kept; sorting makes the
    // comparison independent of list order.
    for (const std::string& row : Rows())
        if (row.rfind("wad", 0) == 0)
            ours.push_back(row);
    // wad1's IPv6 link-local address is the kernel's own; it is left out too.
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"wad0 192.0.2.10 [x]", "wad0 2001:db8::10 [x]",
                                              "wad0 fec0::1 [x]", "wad1 198.51.100.7 [x]"}));
    const std::vector<std::string> gathered = Selected();
    // The stored selection must leave them out as well, not only the list.
    for (const char* left_out : {"169.254.3.4", "fe80::1234", "febf::1"})
        EXPECT_EQ(std::count(gathered.begin(), gathered.end(), left_out), 0) << left_out;
    EXPECT_TRUE(dialog->GetAddressList()->IsEnabled());

    // Unchecking every row: the last uncheck checks the first row again.
    wxListCtrl* list = dialog->GetAddressList();
    // After every row has been unchecked in turn, row 0 is checked again, so at least one address
    // stays selected and the stored selection is row 0's address alone.
    for (long row = 0; row < list->GetItemCount(); ++row)
        list->CheckItem(row, false);
    EXPECT_TRUE(list->IsItemChecked(0));
    EXPECT_EQ(Selected(), std::vector<std::string>{list->GetItemText(0, 2).ToStdString()});

    // "All" empties the list and keeps the addresses; "selected" again shows them as stored.
    const std::vector<std::string> kept = Selected();
    // Setting a radio button's value raises no event, so the handler is reached by sending the
    // event by hand.
    dialog->GetAllButton()->SetValue(true);
    wxCommandEvent all(wxEVT_RADIOBUTTON, CWideAreaBonjourDlg::all_addresses_id);
    all.SetEventObject(dialog->GetAllButton());
    dialog->GetAllButton()->GetEventHandler()->ProcessEvent(all);
    EXPECT_EQ(edited->advertising_mode, tavrel::nomspace::all_addresses);
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_FALSE(list->IsEnabled());
    // Switching to all keeps the stored selection, so switching back can show it again.
    EXPECT_EQ(Selected(), kept);
    // Destroyed and nulled here, so a new dialog can open on the same row and TearDown does not
    // destroy this one again.
    dialog->Destroy();
    dialog = nullptr;

    // An existing namespace in mode 1 shows its stored addresses checked.
    space->advertising_mode = tavrel::nomspace::selected_addresses_only;
    space->selected_addresses = {rivlet::make_ref<rivlet::ip::address>("198.51.100.7")};
    dialog = new CWideAreaBonjourDlg(nullptr, space);
    ASSERT_TRUE(tavrel_test::activate(dialog));
    EXPECT_TRUE(dialog->GetSelectedButton()->GetValue());
    std::vector<std::string> checked;
    for (const std::string& row : Rows())
        if (row.find("[x]") != std::string::npos)
            checked.push_back(row);
    EXPECT_EQ(checked, std::vector<std::string>{"wad1 198.51.100.7 [x]"});
    // Deleting wad0 also removes its peer wad1.
    tavrel_test::run_program({"ip", "link", "del", "wad0"});
}

} // namespace
