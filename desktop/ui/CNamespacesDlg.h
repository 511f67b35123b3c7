// The namespaces page, the second tab: every namespace the service publishes printers in, with a check
// box per printer; "+" adds, "-" deletes, a double click edits a wide-area namespace, Ctrl+Space
// switches all printers. Every change goes to the service; the tree changes only by notification.
#pragma once

#include "TRDaemon.h"
#include "ui/CNamespaceTree.h"
#include "ui/CTabDlg.h"

#include <wx/dialog.h>
#include <wx/menu.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class CNamespacesDlg : public CTabDlg {
public:
    static constexpr int resource_id = 162;
    static constexpr int add_menu_id = 171;
    static constexpr int new_bonjour_id = 32798;
    static constexpr int new_wide_area_id = 32799;
    static constexpr int new_google_id = 32800;
    static constexpr int select_all_id = 100;
    // Where the add menu opens, in page client pixels.
    static constexpr int add_menu_x = -25;
    static constexpr int add_menu_y = 345;
    static constexpr const char* dns_not_running_text =
        "Unable to create this namespace because Tavrel DNS is not running.\n\nIs there another DNS server "
        "running on this machine?";
    static constexpr const char* internal_error_text =
        "An internal error prevented this operation from completing.";

    CNamespacesDlg();
    ~CNamespacesDlg() override;
    bool Create(wxWindow* parent, int resource_id) override;

    // The one page of the process, or null.
    static CNamespacesDlg* Instance();

    void OnPageShown() override;
    void OnAdd() override;
    void OnRemove() override;
    void OnPageHidden() override;

    void OnNamespacesUpdated(const tavrel::daemon::namespace_list& namespaces);
    void OnNamespacesDeleted(const tavrel::daemon::oid_list& oids);
    void OnServiceUpdated(const rivlet::smart_ref<tavrel::service>& printer);
    void OnServiceDeleted(std::int64_t oid);

    CNamespaceTree* GetTree() const { return m_tree; }
    // The add menu as last opened; null before the first "+".
    wxMenu* GetAddMenu() const { return m_add_menu.get(); }
    // The user-info cache of Cloud Print namespaces, by oid.
    std::map<std::uint64_t, rivlet::smart_ref<rivlet::json::value>>& UserInfo() { return m_user_info; }

    // How the page opens its menu (items carry CMenuButton::ToolkitId of their commands; the answer is
    // the command or none), its dialog and its message boxes; replaceable so that a caller can
    // answer them without a person.
    std::function<int(wxMenu& menu, const wxPoint& screen_point)> track_menu;
    std::function<int(wxDialog& dialog)> run_modal;
    std::function<void(const wxString& text)> show_error;

private:
    void OnSelChanged();
    void OnTreeClick(const wxPoint& point);
    // Shares the row's printer in its namespace, or stops sharing it.
    void ToggleSharing(const CNamespaceTree::item& row);
    void OnTreeDblClk();
    void OnHotKey();
    void AddWideArea();
    void AddGCP();
    // A namespace with enabled set and every auto-enable service selected.
    rivlet::smart_ref<tavrel::nomspace> NewNamespace(const std::string& uri_text) const;
    void Send(const rivlet::smart_ref<tavrel::nomspace>& space, tavrel::daemon::status_completion callback);
    // A copy of space, so that the tree's own object changes only by notification.
    static rivlet::smart_ref<tavrel::nomspace> Copy(const rivlet::smart_ref<tavrel::nomspace>& space);

    CNamespaceTree* m_tree = nullptr;
    std::unique_ptr<wxMenu> m_add_menu;
    std::map<std::uint64_t, rivlet::smart_ref<rivlet::json::value>> m_user_info;
    // The user-info reply texts by oid: every later object of the namespace carries its "userinfo".
    std::map<std::int64_t, std::string> m_user_info_text;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
