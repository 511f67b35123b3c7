// The network page, the third tab ("Advanced"): the directory-service domains, the network proxy and
// the log level, loaded from the settings process and sent to the service by Apply.
#pragma once

#include "TRDaemon.h"
#include "ui/CTabDlg.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CMenuButton;
class wxButton;
class wxListCtrl;
class wxListEvent;
class wxMenu;
class wxTextCtrl;

class CNetworkDlg : public CTabDlg {
public:
    static constexpr int domains_id = 1070;
    static constexpr int add_id = 1005;
    static constexpr int remove_id = 1089;
    static constexpr int proxy_type_id = 1026;
    static constexpr int address_id = 1051;
    static constexpr int port_id = 1052;
    static constexpr int user_id = 1054;
    static constexpr int password_id = 1055;
    static constexpr int log_level_id = 1085;
    static constexpr int apply_id = 1003;
    static constexpr int cancel_id = 1004;
    // Proxy menu (160) and log-level menu (161) items.
    static constexpr int proxy_none_id = 32787;
    static constexpr int proxy_http_id = 32788;
    static constexpr int proxy_socks4_id = 32789;
    static constexpr int proxy_socks5_id = 32790;
    static constexpr int level_error_id = 32782;
    static constexpr int level_warning_id = 32783;
    static constexpr int level_info_id = 32784;
    static constexpr int level_none_id = 32785;
    static constexpr int level_verbose_id = 32786;
    static constexpr int domain_column_width = 370;
    static constexpr std::size_t host_name_max = 253;
    // The row that stands for the computer's domain when it has none of its own.
    static constexpr const char* local_row = "local";
    // String 136.
    static constexpr const char* failed_text = "The operation failed to complete due to an internal error.";
    static constexpr const char* bad_proxy_text =
        "The proxy address must be a host name or an IP address, and its port a number from 1 to 65535.";

    using domain_source = std::function<tavrel::daemon::domain_list()>;
    using service_source = std::function<rivlet::smart_ref<tavrel::daemon_stub>()>;

    CNetworkDlg();
    ~CNetworkDlg() override;
    bool Create(wxWindow* parent, int resource_id) override;

    void OnPageShown() override;

    // Fills the page from the settings process: the main window's domains, the current proxy and log
    // level; Apply and Cancel end disabled.
    void LoadSettings();
    void OnApply();
    void OnCancel();
    void OnAddDomain();
    void OnRemoveDomain();
    // A choice of the proxy menu or the log-level menu, by its command number.
    void OnProxyType(int command);
    void OnLogLevel(int command);

    // Where the domains and the service come from; by default the main window and the application's
    // service client.
    void SetDomainSource(domain_source source) { m_domain_source = std::move(source); }
    void SetServiceSource(service_source source) { m_service_source = std::move(source); }

    // The proxy's URI text for an address and port as typed, or empty when they are not a host name or
    // IP literal and a port 1-65535; an IPv6 literal goes in square brackets.
    static std::string ProxyURIText(const std::string& scheme, const std::string& address,
                                    const std::string& port);
    // The computer's DNS domain name, empty when it has none.
    static std::string ComputerDNSDomain();

    // The page's state, for the window's readers.
    wxListCtrl* GetDomainList() const { return m_domains; }
    std::vector<std::string> GetRowTexts() const;
    const wxString& GetProxyCaption() const { return m_proxy_caption; }
    wxString GetLevelCaption() const;
    int GetLogLevel() const { return m_level; }
    wxButton* GetApplyButton() const { return m_apply; }
    wxButton* GetCancelButton() const { return m_cancel; }
    wxButton* GetRemoveButton() const { return m_remove; }
    wxTextCtrl* GetEdit(int id) const;
    CMenuButton* GetProxyButton() const { return m_proxy_button; }
    CMenuButton* GetLevelButton() const { return m_level_button; }
    // True while Apply waits for replies.
    bool IsApplying() const { return m_pending > 0; }

protected:
    // The error boxes; tests replace them with a record.
    virtual void ShowError(const wxString& text);
    // Runs the add dialog; OK gives its three texts.
    virtual bool RunAddDialog(std::string& name, std::string& user, std::string& password);

private:
    // Checks the level menu's item of the page's level alone.
    void MarkLevel();
    struct row {
        std::string text;
        // Null for the computer's own domain.
        rivlet::smart_ref<rivlet::ldap::domain> domain;
    };

    void Build();
    void ShowRows();
    void SortRows();
    void EnableChanges();
    void SetProxyEditsEnabled(bool address, bool credentials);
    void OnSelectionChanged();
    void OnReply(int status);
    void Finish();

    wxListCtrl* m_domains = nullptr;
    wxButton* m_add = nullptr;
    wxButton* m_remove = nullptr;
    CMenuButton* m_proxy_button = nullptr;
    CMenuButton* m_level_button = nullptr;
    wxTextCtrl* m_address = nullptr;
    wxTextCtrl* m_port = nullptr;
    wxTextCtrl* m_user = nullptr;
    wxTextCtrl* m_password = nullptr;
    wxButton* m_apply = nullptr;
    wxButton* m_cancel = nullptr;
    std::unique_ptr<wxMenu> m_proxy_menu;
    std::unique_ptr<wxMenu> m_level_menu;
    std::vector<row> m_rows;
    wxString m_proxy_caption;
    int m_level = 0;
    // Filling the edits is not an edit of the user.
    bool m_loading = false;
    // Replies still awaited of the last Apply, and whether one of them failed.
    int m_pending = 0;
    bool m_failed = false;
    domain_source m_domain_source;
    service_source m_service_source;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
