// The proxy login dialog: a user name and a password for a proxy that asked for credentials, with
// Connect enabled only while both fields hold something. The service login shares its layout.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

class wxButton;
class wxTextCtrl;

class CProxyLogin : public wxDialog {
public:
    static constexpr int resource_id = 195;
    static constexpr int user_name_id = 1077;
    static constexpr int password_id = 1078;
    static constexpr int message_id = 1079;
    // Size in dialog units.
    static constexpr int width_du = 245;
    static constexpr int height_du = 105;

    explicit CProxyLogin(wxWindow* parent);

    // The fields as the user left them (after ShowModal).
    const wxString& GetUserName() const { return m_user_name; }
    const wxString& GetPassword() const { return m_password; }
    // Fills the user name before the dialog is shown.
    void SetUserName(const wxString& user_name);

protected:
    CProxyLogin(wxWindow* parent, const wxString& title, const wxString& message);

private:
    void Build(const wxString& message);
    void OnChange();
    bool TransferDataFromWindow() override;

    wxTextCtrl* m_user_edit = nullptr;
    wxTextCtrl* m_password_edit = nullptr;
    wxButton* m_connect = nullptr;
    wxString m_user_name;
    wxString m_password;
};
