// The proxy login dialog's layout (shared with the service login) and the rule that keeps Connect
// disabled until both fields hold at least one character.
#include "ui/CProxyLogin.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

// A control's rectangle in dialog units; Build turns it into pixels, so the layout follows the
// dialog font's size.
struct placed {
    int x, y, width, height;
};

// Places in dialog units.
constexpr placed message_place = {36, 8, 202, 18};
constexpr placed user_label_place = {36, 34, 50, 8};
constexpr placed user_edit_place = {90, 32, 148, 14};
constexpr placed password_label_place = {36, 54, 50, 8};
constexpr placed password_edit_place = {90, 52, 148, 14};
// Both buttons end where the edits and the message end: Cancel at 188 + 50 = 238, as 90 + 148 and
// 36 + 202 do, with a 4-unit gap after Connect (134 + 50 = 184).
constexpr placed connect_place = {134, 84, 50, 14};
constexpr placed cancel_place = {188, 84, 50, 14};

} // namespace

CProxyLogin::CProxyLogin(wxWindow* parent)
    : CProxyLogin(parent, "HTTP Proxy Login", "The network proxy is requesting a username and password.") {}

// The protected form lets the service login reuse this layout with its own title and message.
CProxyLogin::CProxyLogin(wxWindow* parent, const wxString& title, const wxString& message)
    : wxDialog(parent, resource_id, title, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU) {
    Build(message);
}

void CProxyLogin::Build(const wxString& message) {
    SetClientSize(ConvertDialogToPixels(wxSize(width_du, height_du)));
    auto at = [this](const placed& place) { return ConvertDialogToPixels(wxPoint(place.x, place.y)); };
    auto size = [this](const placed& place) {
        return ConvertDialogToPixels(wxSize(place.width, place.height));
    };
    new wxStaticText(this, message_id, message, at(message_place), size(message_place));
    new wxStaticText(this, wxID_ANY, "Username:", at(user_label_place), size(user_label_place));
    m_user_edit =
        new wxTextCtrl(this, user_name_id, wxEmptyString, at(user_edit_place), size(user_edit_place));
    new wxStaticText(this, wxID_ANY, "Password:", at(password_label_place), size(password_label_place));
    m_password_edit = new wxTextCtrl(this, password_id, wxEmptyString, at(password_edit_place),
                                     size(password_edit_place), wxTE_PASSWORD);
    // Only Connect is kept: OnChange enables and disables it.
    m_connect = new wxButton(this, wxID_OK, "Connect", at(connect_place), size(connect_place));
    new wxButton(this, wxID_CANCEL, "Cancel", at(cancel_place), size(cancel_place));
    // Connect answers Enter but starts disabled, so an empty form cannot be confirmed.
    m_connect->SetDefault();
    m_connect->Disable();
    m_user_edit->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnChange(); });
    m_password_edit->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnChange(); });
    m_user_edit->SetFocus();
    CentreOnParent();
}

void CProxyLogin::SetUserName(const wxString& user_name) {
    // ChangeValue sends no text event, so OnChange is called by hand to bring Connect up to date.
    m_user_edit->ChangeValue(user_name);
    OnChange();
    // With the name filled in, the password is the field left to type.
    if (!user_name.empty())
        m_password_edit->SetFocus();
}

void CProxyLogin::OnChange() {
    m_connect->Enable(!m_user_edit->GetValue().empty() && !m_password_edit->GetValue().empty());
}

// The dialog calls this on OK; the values are copied before the password edit is emptied, and true
// lets the dialog close.
bool CProxyLogin::TransferDataFromWindow() {
    m_user_name = m_user_edit->GetValue();
    m_password = m_password_edit->GetValue();
    // The typed password lives on in the caller's memory only, not in the edit.
    m_password_edit->ChangeValue(wxEmptyString);
    return true;
}
