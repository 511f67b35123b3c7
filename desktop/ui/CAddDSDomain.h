// The "Add Directory Service Domain" dialog: a domain name and its administrator's credentials,
// accepted only once the domain's directory has bound them, with a marquee while it is asked.
#pragma once

#include "ui/ldap_check.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <string>

class wxButton;
class wxGauge;
class wxTextCtrl;

class CAddDSDomain : public wxDialog {
public:
    static constexpr int resource_id = 166;
    static constexpr int domain_id = 1051;
    static constexpr int user_id = 1052;
    static constexpr int password_id = 1054;
    static constexpr int progress_id = 1090;
    static constexpr std::size_t domain_name_max = 254;
    static constexpr int marquee_interval_ms = 50;
    // String 126, for refused credentials; "%1" stands for the domain name in each text.
    static constexpr const char* bind_failed_text =
        "Unable to connect to domain %1. Please check the username and password.";
    static constexpr const char* unreachable_text =
        "Unable to connect to domain %1. Its directory server cannot be reached or did not answer in time.";
    static constexpr const char* insecure_text =
        "Unable to connect to domain %1 securely. Its directory server refused StartTLS or its certificate "
        "could not be verified for that name.";

    explicit CAddDSDomain(wxWindow* parent);
    ~CAddDSDomain() override;

    // True for the names the domain edit accepts: at most 254 characters, labels of letters, digits,
    // "_" and "-" joined by dots, no label of digits alone before a dot, ending in two or more
    // letters. Linear in the name's length.
    static bool IsValidDomainName(const std::string& name);

    // The three texts, UTF-8; after the dialog ended with OK they are the accepted ones.
    std::string GetDomainName() const;
    std::string GetUserName() const;
    std::string GetPassword() const;

    wxButton* GetOKButton() const { return m_ok; }
    wxGauge* GetProgress() const { return m_progress; }
    bool IsChecking() const { return m_checking; }

    // OK: starts the check of the domain and its credentials; the dialog ends with OK once it passed.
    void OnOK();

protected:
    // The failure box; tests replace it with a record.
    virtual void ShowBindFailure(const wxString& text);

private:
    void OnTextChanged();
    void OnCancel();
    void OnChecked(tavrel::ui::directory_check_result result);
    void StopMarquee();

    wxTextCtrl* m_domain = nullptr;
    wxTextCtrl* m_user = nullptr;
    wxTextCtrl* m_password = nullptr;
    wxButton* m_ok = nullptr;
    wxGauge* m_progress = nullptr;
    wxTimer m_marquee;
    bool m_checking = false;
    std::shared_ptr<tavrel::ui::directory_check> m_check;
    // A check's result that comes after the dialog gave it up is dropped.
    std::shared_ptr<int> m_generation = std::make_shared<int>(0);
};
