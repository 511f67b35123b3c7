// The namespaces page: the add menu, deletion, the wide-area dialog, check clicks and Ctrl+Space, all
// sent to the service as namespace updates; the notification handlers that alone change the tree and
// the in-memory namespace table.
#include "ui/CNamespacesDlg.h"

#include "app.h"
#include "ui/CGCPDlg.h"
#include "ui/CMenuButton.h"
#include "ui/CTavrelDlg.h"
#include "ui/CWideAreaBonjourDlg.h"
#include "ui/gcp_userinfo.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include <wx/button.h>
#include <wx/msgdlg.h>

using rivlet::smart_ref;

namespace {

// Set by the constructor and cleared by the destructor only while it still points to that page, so
// destroying an older page never clears a newer page's registration.
CNamespacesDlg* the_page = nullptr;

// Yields a null reference when there is no application object; Send and OnRemove then send
// nothing.
smart_ref<tavrel::daemon_stub> service_client() {
    tavrel::app* application = tavrel::app::instance();
    return application != nullptr ? application->daemon() : smart_ref<tavrel::daemon_stub>();
}

// The number of rows in the service table; 0 when there is no database manager or the count query
// gives no row.
std::int64_t service_count() {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return 0;
    const smart_ref<rivlet::database::statement> row =
        database->select("SELECT COUNT(*) FROM " + tavrel::service::table() + ";");
    return row && row->step() ? row->column_int64(0) : 0;
}

// An empty string stands for a missing key, so callers need no separate presence check.
std::string attribute(const tavrel::nomspace& space, const char* key) {
    const auto found = space.attributes.find(key);
    return found != space.attributes.end() ? found->second : std::string();
}

} // namespace

// track_menu turns the chosen toolkit id back into a command through CommandOf, and converts the
// screen point to client coordinates because the popup is placed relative to this page; show_error
// parents its box to the page.
CNamespacesDlg::CNamespacesDlg() {
    the_page = this;
    track_menu = [this](wxMenu& menu, const wxPoint& screen_point) {
        return CMenuButton::CommandOf(GetPopupMenuSelectionFromUser(menu, ScreenToClient(screen_point)));
    };
    run_modal = [](wxDialog& dialog) { return dialog.ShowModal(); };
    show_error = [this](const wxString& text) { wxMessageBox(text, "Tavrel", wxOK | wxICON_ERROR, this); };
}

// Cleared before destruction so any completion that still locks its weak copy of m_alive sees
// false and leaves the page alone.
CNamespacesDlg::~CNamespacesDlg() {
    *m_alive = false;
    if (the_page == this)
        the_page = nullptr;
}

CNamespacesDlg* CNamespacesDlg::Instance() {
    return the_page;
}

// The tree's four hooks route into this page, and select_all_id is the menu command that
// OnPageShown's Ctrl+Space accelerator raises.
bool CNamespacesDlg::Create(wxWindow* parent, int id) {
    if (!CTabDlg::Create(parent, id))
        return false;
    m_tree = new CNamespaceTree(this, wxPoint(0, 0), ConvertDialogToPixels(wxSize(304, page_height_du)));
    m_tree->on_click = [this](const wxPoint& point) { OnTreeClick(point); };
    m_tree->on_double_click = [this] { OnTreeDblClk(); };
    m_tree->on_check = [this](CNamespaceTree::item* row) { ToggleSharing(*row); };
    m_tree->on_selection_changed = [this] { OnSelChanged(); };
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { OnHotKey(); }, select_all_id);
    return true;
}

void CNamespacesDlg::OnPageShown() {
    if (CTavrelDlg* window = CTavrelDlg::GetMainWindow()) {
        window->GetAddButton()->Enable();
        window->GetAddButton()->Show();
        window->GetRemoveButton()->Enable();
        window->GetRemoveButton()->Show();
    }
    // Ctrl+Space belongs to the focused window of the settings window while this page is shown.
    wxAcceleratorEntry entry(wxACCEL_CTRL, WXK_SPACE, select_all_id);
    SetAcceleratorTable(wxAcceleratorTable(1, &entry));
}

// Dropping the table means Ctrl+Space stops switching printers once another page is shown.
void CNamespacesDlg::OnPageHidden() {
    SetAcceleratorTable(wxNullAcceleratorTable);
}

// Builds a separate object from space's JSON form, so edits to the copy never reach the tree's
// object; space must be non-null.
smart_ref<tavrel::nomspace> CNamespacesDlg::Copy(const smart_ref<tavrel::nomspace>& space) {
    const smart_ref<rivlet::json::value> text = space->as_json();
    return rivlet::make_ref<tavrel::nomspace>(*text);
}

// Every service whose auto_enable is set starts out selected in the new namespace.
smart_ref<tavrel::nomspace> CNamespacesDlg::NewNamespace(const std::string& uri_text) const {
    auto space = rivlet::make_ref<tavrel::nomspace>(uri_text);
    space->enabled = true;
    for (tavrel::service::cursor rows = tavrel::service::all(); smart_ref<tavrel::service> one = rows.get();
         rows.next())
        if (one->auto_enable)
            space->select_service(*one);
    return space;
}

// With no service client the request is not sent and callback is never called.
void CNamespacesDlg::Send(const smart_ref<tavrel::nomspace>& space,
                          tavrel::daemon::status_completion callback) {
    if (const smart_ref<tavrel::daemon_stub> stub = service_client())
        stub->update_namespace(space, std::move(callback));
}

// The menu is built on the first "+" and kept; only the enabled states change at later openings.
void CNamespacesDlg::OnAdd() {
    if (!m_add_menu) {
        m_add_menu = std::make_unique<wxMenu>("Namespace");
        m_add_menu->Append(CMenuButton::ToolkitId(new_bonjour_id), "New Bonjour Namespace");
        m_add_menu->Append(CMenuButton::ToolkitId(new_wide_area_id), "New Wide-Area Bonjour Namespace...");
        m_add_menu->Append(CMenuButton::ToolkitId(new_google_id), "New Google Namespace...");
    }
    // The states are set anew at each opening, so a position comes back after its namespace went.
    bool local = false;
    bool google = false;
    for (tavrel::nomspace::cursor rows = tavrel::nomspace::all();
         smart_ref<tavrel::nomspace> one = rows.get(); rows.next()) {
        if (one->host() == "local.")
            local = true;
        else if (one->scheme() == "gcp")
            google = true;
    }
    m_add_menu->Enable(CMenuButton::ToolkitId(new_bonjour_id), !local);
    m_add_menu->Enable(CMenuButton::ToolkitId(new_wide_area_id), true);
    m_add_menu->Enable(CMenuButton::ToolkitId(new_google_id), !google);
    // The menu is opened at a fixed place in page coordinates; a dismissed menu yields no command,
    // so none of the branches below runs.
    const int chosen = track_menu(*m_add_menu, ClientToScreen(wxPoint(add_menu_x, add_menu_y)));
    if (chosen == new_bonjour_id)
        Send(NewNamespace("air://local."), [](int) {});
    else if (chosen == new_wide_area_id)
        AddWideArea();
    else if (chosen == new_google_id)
        AddGCP();
}

void CNamespacesDlg::AddWideArea() {
    auto edited = rivlet::make_ref<tavrel::nomspace>(std::string());
    wxString domain;
    {
        CWideAreaBonjourDlg dialog(this, edited);
        if (run_modal(dialog) != wxID_OK)
            return;
        domain = dialog.GetDomain();
    }
    const smart_ref<tavrel::nomspace> space = NewNamespace("air://" + domain.ToStdString(wxConvUTF8));
    std::weak_ptr<bool> alive = m_alive;
    Send(space, [this, alive](int status) {
        const std::shared_ptr<bool> still = alive.lock();
        // Only status -32012 gets a message here; other failures stay silent, and nothing is shown
        // once the page is gone.
        if (still && *still && status == -32012)
            show_error(dns_not_running_text);
    });
}

// Supplies the sign-in with three hooks: failures show a message while the page lives, namespaces
// go out through Send, and first_services gives the selected services of the first stored
// namespace, or an empty set when there is none.
void CNamespacesDlg::AddGCP() {
    std::weak_ptr<bool> alive = m_alive;
    tavrel::ui::gcp_sign_in::hooks calls;
    calls.fail = [this, alive](const std::string& text) {
        const std::shared_ptr<bool> still = alive.lock();
        if (still && *still)
            show_error(wxString::FromUTF8(text));
    };
    calls.send = [this](const smart_ref<tavrel::nomspace>& space, std::function<void(int)> done) {
        Send(space, std::move(done));
    };
    calls.first_services = [] {
        tavrel::nomspace::cursor rows = tavrel::nomspace::all();
        const smart_ref<tavrel::nomspace> first = rows.get();
        return first ? first->selected_services : std::set<std::int64_t>();
    };
    CGCPDlg::Start(this, tavrel::ui::gcp_sign_in_settings::read(), std::move(calls));
}

// Sends only the deletion request; the row itself goes when OnNamespacesDeleted arrives.
void CNamespacesDlg::OnRemove() {
    const smart_ref<tavrel::nomspace> space = m_tree->SelectedNamespace();
    if (!space)
        return;
    if (const smart_ref<tavrel::daemon_stub> stub = service_client())
        stub->delete_namespace(space, [](int) {});
}

// Remove is enabled exactly when SelectedNamespace returns a namespace.
void CNamespacesDlg::OnSelChanged() {
    if (CTavrelDlg* window = CTavrelDlg::GetMainWindow())
        window->GetRemoveButton()->Enable(static_cast<bool>(m_tree->SelectedNamespace()));
    Refresh();
}

// x is in client pixels and y is made relative to the row's top; for example, a click at x 40, 10
// pixels below a printer row's top, lands in its check box and toggles sharing.
void CNamespacesDlg::OnTreeClick(const wxPoint& point) {
    CNamespaceTree::item* row = m_tree->HitTest(point);
    if (row == nullptr)
        return;
    const int top = m_tree->GetItemRect(row).y;
    const int y = point.y - top;
    if (row->parent != nullptr) {
        if (point.x >= 32 && point.x <= 52 && y >= 7 && y <= 30)
            ToggleSharing(*row);
    } else if (point.x >= 5 && point.x <= 18 && y >= 12 && y <= 30) {
        m_tree->Toggle(row);
    }
}

void CNamespacesDlg::ToggleSharing(const CNamespaceTree::item& row) {
    // Only printer rows whose parent carries a namespace object can be toggled.
    if (row.parent == nullptr || !row.printer || !row.parent->space)
        return;
    // A copy goes out: the row shows the service's answer, never a change the service refused.
    const smart_ref<tavrel::nomspace> space = Copy(row.parent->space);
    // erase returns 0 when the printer was not selected, so it is selected instead; with oid 7 in
    // the set, 7 is removed, otherwise it is added.
    if (space->selected_services.erase(row.printer->oid) == 0)
        space->select_service(*row.printer);
    space->dirty = true;
    Send(space, [](int) {});
}

// Only wide-area namespaces, those with scheme "air" and a host other than "local.", open the edit
// dialog; cancelling discards the copy untouched.
void CNamespacesDlg::OnTreeDblClk() {
    const smart_ref<tavrel::nomspace> selected = m_tree->SelectedNamespace();
    if (!selected || selected->scheme() != "air" || selected->host() == "local.")
        return;
    const smart_ref<tavrel::nomspace> space = Copy(selected);
    {
        CWideAreaBonjourDlg dialog(this, space);
        if (run_modal(dialog) != wxID_OK)
            return;
    }
    std::weak_ptr<bool> alive = m_alive;
    Send(space, [this, alive](int status) {
        const std::shared_ptr<bool> still = alive.lock();
        if (!still || !*still || status == 0)
            return;
        show_error(status == -32012 ? dns_not_running_text : internal_error_text);
    });
}

void CNamespacesDlg::OnHotKey() {
    CNamespaceTree::item* row = m_tree->GetSelection();
    if (row == nullptr)
        return;
    // Works on the namespace whether its own row or one of its printers is selected.
    CNamespaceTree::item* owner = row->parent != nullptr ? row->parent : row;
    if (!owner->space)
        return;
    const smart_ref<tavrel::nomspace> space = Copy(owner->space);
    // Selects when fewer services are selected than exist in the service table, otherwise clears;
    // with 3 services and 2 selected every printer is selected, and with 3 of 3 every printer is
    // cleared.
    const bool select = static_cast<std::int64_t>(space->selected_services.size()) < service_count();
    for (const auto& child : owner->children) {
        if (!child->printer)
            continue;
        RV_LOG(rivlet::log::debug, "looking at printer %s", child->printer->name.c_str());
        if (select)
            space->select_service(*child->printer);
        else
            space->selected_services.erase(child->printer->oid);
    }
    space->dirty = true;
    Send(space, [](int) {});
}

void CNamespacesDlg::OnNamespacesUpdated(const tavrel::daemon::namespace_list& namespaces) {
    Freeze();
    for (const smart_ref<tavrel::nomspace>& space : namespaces) {
        if (!space)
            continue;
        // The reply may come before the namespace has a row, and each notification brings a new
        // object: the tree's object always gets the text.
        if (const auto known = m_user_info_text.find(space->oid);
            known != m_user_info_text.end() && space->attributes.count("userinfo") == 0)
            (*space)["userinfo"] = known->second;
        // Marking the oid in m_user_info before asking means each namespace with an access token
        // is asked about once, however many notifications follow.
        if (space->attributes.count("access-token") > 0 && m_user_info.count(space->oid) == 0) {
            m_user_info[space->oid] = rivlet::json::make_value();
            // Constructed once, with the sign-in settings read at that first use, and shared by
            // every later request.
            static tavrel::ui::gcp_userinfo asker(tavrel::ui::gcp_sign_in_settings::read());
            std::weak_ptr<bool> alive = m_alive;
            const std::int64_t oid = space->oid;
            asker.request(oid, attribute(*space, "access-token"),
                          [this, alive, oid](const std::string& body) {
                              const std::shared_ptr<bool> still = alive.lock();
                              if (!still || !*still)
                                  return;
                              // The reply goes into the text cache for later objects, into the
                              // row's current object if a row exists by now, and, when the asker
                              // can parse it, into m_user_info as a copy.
                              m_user_info_text[oid] = body;
                              if (CNamespaceTree::item* row = m_tree->FindNamespaceItem(oid))
                                  (*row->space)["userinfo"] = body;
                              if (const rivlet::json::value* info = asker.info(oid))
                                  m_user_info[oid] = rivlet::make_ref<rivlet::json::value>(*info);
                          });
        }
        const std::string scheme = space->scheme();
        // A Cloud Print namespace without a "name" attribute gets no row and is not saved until a
        // later notification brings the name.
        if (scheme == "gcp" && space->attributes.count("name") == 0)
            continue;
        // The row text is the "name" attribute for gcp, the host for air, and empty for any other
        // scheme.
        const wxString text = wxString::FromUTF8(scheme == "gcp"   ? attribute(*space, "name")
                                                 : scheme == "air" ? space->host()
                                                                   : std::string());
        // A known namespace keeps its row and takes the new object; a new one gets a row with one
        // printer row per stored service, sorted by name.
        if (CNamespaceTree::item* row = m_tree->FindNamespaceItem(space->oid)) {
            row->space = space;
            m_tree->SetItemText(row, text);
        } else {
            CNamespaceTree::item* added = m_tree->AppendNamespace(text, space);
            for (tavrel::service::cursor rows = tavrel::service::all();
                 smart_ref<tavrel::service> one = rows.get(); rows.next())
                m_tree->AppendPrinter(added, wxString::FromUTF8(one->display_name), one);
            added->child_count = static_cast<int>(added->children.size());
            m_tree->SortChildren(added);
        }
        space->save(true);
    }
    // Top-level rows are sorted once all changes are in, and the first is selected when nothing
    // is.
    m_tree->SortChildren(nullptr);
    if (m_tree->GetSelection() == nullptr && !m_tree->RootItems().empty())
        m_tree->SelectItem(m_tree->RootItems().front().get());
    Thaw();
    m_tree->Refresh();
}

// Each deleted oid loses its tree row and, if it is still stored, its row in the namespace table;
// an oid with neither is skipped.
void CNamespacesDlg::OnNamespacesDeleted(const tavrel::daemon::oid_list& oids) {
    Freeze();
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    for (std::uint64_t oid : oids) {
        if (CNamespaceTree::item* row = m_tree->FindNamespaceItem(static_cast<std::int64_t>(oid)))
            m_tree->DeleteItem(row);
        if (database && tavrel::nomspace::find(static_cast<std::int64_t>(oid)))
            database->exec(
                "DELETE FROM " + tavrel::nomspace::table() + " WHERE oid = ?;",
                rivlet::database::parameters{rivlet::database::parameter(static_cast<std::int64_t>(oid))});
    }
    Thaw();
    m_tree->Refresh();
}

// A printer no row shows yet is added under every namespace row, and each of those rows takes the
// stored service count as its child_count.
void CNamespacesDlg::OnServiceUpdated(const smart_ref<tavrel::service>& printer) {
    if (!printer)
        return;
    const wxString text = wxString::FromUTF8(printer->display_name);
    const std::vector<CNamespaceTree::item*> found = m_tree->ServiceItems(printer->oid);
    if (found.empty()) {
        const int count = static_cast<int>(service_count());
        for (CNamespaceTree::item* row : m_tree->NamespaceItems()) {
            m_tree->AppendPrinter(row, text, printer);
            row->child_count = count;
            m_tree->SortChildren(row);
        }
        return;
    }
    // A known printer's rows take the new object and text, and their siblings are re-sorted
    // because the new name may move the row.
    for (CNamespaceTree::item* row : found) {
        row->printer = printer;
        m_tree->SetItemText(row, text);
        m_tree->SortChildren(row->parent);
    }
}

// Removes the printer's row from every namespace, then sets every namespace's child_count to the
// stored service count.
void CNamespacesDlg::OnServiceDeleted(std::int64_t oid) {
    for (CNamespaceTree::item* row : m_tree->ServiceItems(oid))
        m_tree->DeleteItem(row);
    const int count = static_cast<int>(service_count());
    for (CNamespaceTree::item* row : m_tree->NamespaceItems())
        row->child_count = count;
}
