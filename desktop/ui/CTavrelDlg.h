// The settings window: the tab control with its pages, the "+" and "-" page buttons, the help menu,
// and the one connection to the service that it logs in on, subscribes on and renews every 2000 ms
// while the service cannot be reached.
#pragma once

#include "TRDaemon.h"
#include "ui/ImageEx.h"
#include "ui/runloop_bridge.h"

#include <wx/dialog.h>

#include <memory>
#include <string>

class CColorStatic;
class wxStaticBitmap;
class CMenuButton;
class CTavrelTabCtrl;
class wxButton;
class wxMenu;
class wxStaticText;

class CTavrelDlg : public wxDialog {
public:
    static constexpr int resource_id = 103;
    static constexpr int tab_id = 1000;
    static constexpr int add_id = 1003;
    static constexpr int remove_id = 1005;
    static constexpr int extra_command_id = 1006;
    static constexpr int version_id = 1015;
    static constexpr int help_id = 1016;
    static constexpr int waiting_id = 1087;
    static constexpr int picture_id = 1094;
    // Picture resources: the window icon and the product picture of control 1094.
    static constexpr int icon_resource = 106;
    static constexpr int picture_resource = 1093;
    // The window menu's "About Tavrel..." (string 102), which shows the about page.
    static constexpr int about_command = 16;
    static constexpr const char* about_text = "&About Tavrel...";
    // The help menu's commands; the toolkit takes ids below 0x7fff only.
    static constexpr int online_support_id = 22793;
    static constexpr int user_manual_id = 22794;
    // Between a failed or lost connection and the next attempt.
    static constexpr std::uint64_t reconnect_interval_ms = 2000;
    static constexpr const char* service_address = "ws://127.0.0.1:9631/jsonrpc";
    static constexpr const char* support_address = "https://www.marnwick.com/tavrel/support/";
    static constexpr const char* user_manual_address = "https://www.marnwick.com/tavrel/guide/";

    enum class state { starting, logging_in, connected, waiting };

    CTavrelDlg();
    ~CTavrelDlg() override;
    bool Create(wxWindow* parent);

    // The one window of the process, or null.
    static CTavrelDlg* GetMainWindow();

    wxButton* GetAddButton() const { return m_add; }
    wxButton* GetRemoveButton() const { return m_remove; }
    CTavrelTabCtrl* GetTabCtrl() const { return m_tabs; }
    const tavrel::daemon::domain_list& GetDomains() const { return m_domains; }
    state GetState() const { return m_state; }
    void Connect();
    void OnConnected(int status);
    void OnDisconnected();
    void OnPropertiesChanged(const rivlet::smart_ref<rivlet::json::value>& properties);
    bool AskProxyCredentials();
    void OnHelp();
    void OpenUserManual();

private:
    void OnInitDialog();
    // Logs which control has the keyboard, and where (client pixels).
    void TraceFocus();
    wxPoint WaitingPosition() const;
    void Login();
    void AskServiceCredentials();
    void OnLoggedIn();
    void Subscribe();
    void ForgetCredentials();
    // Takes every row of the lost service out of the pages, as its deletion would.
    void ForgetShownRows();

    CTavrelTabCtrl* m_tabs = nullptr;
    wxButton* m_add = nullptr;
    wxButton* m_remove = nullptr;
    wxStaticText* m_version = nullptr;
    CMenuButton* m_help = nullptr;
    CColorStatic* m_waiting_text = nullptr;
    wxStaticBitmap* m_picture = nullptr;
    std::unique_ptr<wxMenu> m_help_menu;
    ImageEx m_still;
    ImageEx m_waiting;
    tavrel::ui::runloop_bridge m_bridge;
    void* m_reconnect_timer = nullptr;
    bool m_reconnect_scheduled = false;
    tavrel::daemon::domain_list m_domains;
    state m_state = state::starting;
    bool m_asking = false;
    // Until the window manager has placed the window (its first paint), the toolkit may take it to be
    // at the screen's corner: a dialog centred on it then would land there.
    bool m_painted = false;
    bool m_ask_once_painted = false;
    // The service turned the last credentials down: the next login dialog says so.
    bool m_refused = false;
    // The window that had the keyboard when the trace last looked; compared only, never used.
    const void* m_traced_focus = nullptr;
    unsigned m_losses = 0;
    unsigned m_attempts = 0;
    // The administrator's credentials, given in this process and kept in memory only.
    std::string m_user_name;
    std::string m_password;
    // Completions of a window that has gone do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
