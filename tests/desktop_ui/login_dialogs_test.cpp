// The proxy and service login dialogs under Xvfb: their texts, Connect enabled only while both fields
// hold a character (typed through the X server), and the typed values handed over on Connect.
#include "ui/CProxyLogin.h"
#include "ui/CServiceLogin.h"

#include "desktop_ui/support/ui_session.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>

namespace {

using tavrel_test::pump_until;
using tavrel_test::ui_display;

struct dialog_case {
    std::function<CProxyLogin*()> make;
    wxString title;
    wxString message;
};

bool enabled(CProxyLogin* dialog) {
    return dialog->FindWindow(wxID_OK)->IsEnabled();
}

TEST(LoginDialogs, ConnectNeedsACharacterInBothFields) {
    const std::vector<dialog_case> cases = {
        {[] { return new CProxyLogin(nullptr); }, "HTTP Proxy Login",
         "The network proxy is requesting a username and password."},
        {[] { return new CServiceLogin(nullptr); }, "Tavrel Login",
         "Tavrel needs the user name and password of an administrator of this computer."},
    };
    for (const dialog_case& row : cases) {
        CProxyLogin* dialog = row.make();
        EXPECT_EQ(dialog->GetTitle(), row.title);
        EXPECT_EQ(static_cast<wxStaticText*>(dialog->FindWindow(CProxyLogin::message_id))->GetLabel(),
                  row.message);
        EXPECT_EQ(dialog->FindWindow(wxID_OK)->GetLabel(), "Connect");
        ASSERT_TRUE(tavrel_test::activate(dialog));
        EXPECT_FALSE(enabled(dialog));

        // The user name field has the focus.
        ASSERT_EQ(ui_display()->xdotool({"type", "u"}), 0);
        EXPECT_TRUE(pump_until([&] {
            return static_cast<wxTextCtrl*>(dialog->FindWindow(CProxyLogin::user_name_id))->GetValue() == "u";
        }));
        EXPECT_FALSE(enabled(dialog)) << row.title;
        ASSERT_TRUE(ui_display()->key("Tab"));
        ASSERT_EQ(ui_display()->xdotool({"type", "p"}), 0);
        EXPECT_TRUE(pump_until([&] { return enabled(dialog); })) << row.title;
        ASSERT_TRUE(ui_display()->key("BackSpace"));
        EXPECT_TRUE(pump_until([&] { return !enabled(dialog); })) << row.title;
        ASSERT_EQ(ui_display()->xdotool({"type", "pw"}), 0);
        EXPECT_TRUE(pump_until([&] {
            return static_cast<wxTextCtrl*>(dialog->FindWindow(CProxyLogin::password_id))->GetValue() == "pw";
        }));
        EXPECT_TRUE(enabled(dialog)) << row.title;

        // Connect hands the values over and leaves no password in the field.
        EXPECT_TRUE(static_cast<wxWindow*>(dialog)->TransferDataFromWindow());
        EXPECT_EQ(dialog->GetUserName(), "u");
        EXPECT_EQ(dialog->GetPassword(), "pw");
        EXPECT_TRUE(static_cast<wxTextCtrl*>(dialog->FindWindow(CProxyLogin::password_id))->IsEmpty());
        dialog->Destroy();
        tavrel_test::settle();
    }
}

} // namespace
