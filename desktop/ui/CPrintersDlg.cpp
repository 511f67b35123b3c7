// The printers page: the hooks of the tab control, the list's clicks, sharing toggles, the
// accelerator Ctrl+Space, new and deleted virtual printers, and the services notifications.
#include "ui/CPrintersDlg.h"

#include "ui/CPrinterList.h"

#include "Rivlet/RVPlatform.h"

#include <wx/button.h>
#include <wx/sizer.h>

using rivlet::smart_ref;
using namespace_row = tavrel::nomspace;
using tavrel::printer;

namespace {

// One provider is shared by every page and lasts for the whole process. It stays empty until
// SetClientProvider is called, and while it is empty Client returns null.
CPrinterDlg::client_provider& provider() {
    static CPrinterDlg::client_provider current;
    return current;
}

} // namespace

CPrintersDlg::CPrintersDlg() = default;

CPrintersDlg::~CPrintersDlg() {
    *m_alive = false;
    if (m_top_level != nullptr)
        m_top_level->Unbind(wxEVT_CHAR_HOOK, &CPrintersDlg::OnCharHook, this);
}

void CPrintersDlg::SetClientProvider(CPrinterDlg::client_provider given) {
    provider() = std::move(given);
}

tavrel::daemon* CPrintersDlg::Client() {
    return provider() ? provider()() : nullptr;
}

// The list fills the page through the sizer. The printer dialog is created once and reused, and
// its provider calls Client on each use, so it always sees the current provider.
bool CPrintersDlg::Create(wxWindow* parent, int resource_id) {
    if (!CTabDlg::Create(parent, resource_id))
        return false;
    m_list = new CPrinterList(this, CPrinterList::control_id, wxDefaultPosition, GetClientSize());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_list, 1, wxEXPAND);
    SetSizer(sizer);
    m_list->on_selection_changed = [this] { UpdateButtons(); };
    m_list->on_click = [this](const wxPoint& point) { OnListClick(point); };
    m_list->on_double_click = [this] { OpenSelected(); };
    m_printer_dialog = new CPrinterDlg;
    m_printer_dialog->Create(this, [] { return Client(); });
    // Ctrl+Space belongs to the settings window alone, and to it only while it has the focus.
    m_top_level = wxGetTopLevelParent(this);
    if (m_top_level != nullptr)
        m_top_level->Bind(wxEVT_CHAR_HOOK, &CPrintersDlg::OnCharHook, this);
    return true;
}

// The main window's own button: a search of every descendant would first meet the printer dialog's
// Apply and Cancel, which carry the same ids.
wxWindow* CPrintersDlg::PageButton(int id) const {
    // Looks only at the top-level window's direct children and skips top-level ones, such as the
    // printer dialog.
    if (m_top_level == nullptr)
        return nullptr;
    for (wxWindow* child : m_top_level->GetChildren())
        if (child->GetId() == id && !child->IsTopLevel())
            return child;
    return nullptr;
}

void CPrintersDlg::OnPageShown() {
    // UpdateButtons does nothing without a selection; the check here just avoids the call.
    if (m_list->GetSelectedItem() >= 0)
        UpdateButtons();
    for (int id : {add_button_id, remove_button_id})
        if (wxWindow* button = PageButton(id))
            button->Show();
    m_accelerator_active = true;
}

void CPrintersDlg::OnPageHidden() {
    m_accelerator_active = false;
}

void CPrintersDlg::OnCharHook(wxKeyEvent& event) {
    // The modifiers must be exactly Ctrl, so Ctrl+Shift+Space does not match. Any other key is
    // skipped on so it reaches its usual target.
    if (m_accelerator_active && IsShown() && event.GetKeyCode() == WXK_SPACE &&
        event.GetModifiers() == wxMOD_CONTROL) {
        SelectOrDeselectAll();
        return;
    }
    event.Skip();
}

void CPrintersDlg::UpdateButtons() {
    const smart_ref<printer> selected = m_list->GetItemData(m_list->GetSelectedItem());
    // With no selection, both buttons keep whatever state they had.
    if (!selected)
        return;
    if (wxWindow* add = PageButton(add_button_id))
        add->Enable(true);
    // Only virtual printers can be deleted; spooler printers come back with the next discovery.
    if (wxWindow* remove = PageButton(remove_button_id))
        remove->Enable(selected->virtual_kind() != printer::spooler);
}

void CPrintersDlg::OnListClick(const wxPoint& point) {
    const int index = m_list->HitTest(point);
    if (index < 0)
        return;
    // x is a client coordinate, so the mark area lies inside the 24-pixel first column. For
    // example, a click at (10, 95) with the top at 0 hits row 2, 15 pixels below its top, and
    // toggles that printer.
    const int within = point.y - m_list->GetItemRect(index).y;
    if (point.x >= CPrinterList::mark_area_left && point.x <= CPrinterList::mark_area_right &&
        within >= CPrinterList::mark_area_top && within <= CPrinterList::mark_area_bottom)
        ToggleSharing(*m_list->GetItemData(index));
}

void CPrintersDlg::OpenSelected() {
    const smart_ref<printer> selected = m_list->GetItemData(m_list->GetSelectedItem());
    if (!selected)
        return;
    // If SetPrinter leaves the dialog without a copy, nothing is shown.
    m_printer_dialog->SetPrinter(selected);
    if (!m_printer_dialog->GetPrinter())
        return;
    m_printer_dialog->SetTitle(wxString::FromUTF8(m_printer_dialog->GetPrinter()->display_name));
    m_printer_dialog->Show();
    m_printer_dialog->Raise();
}

void CPrintersDlg::ToggleSharing(const printer& shown) {
    int total = 0;
    // If every namespace selects the printer, it is removed from all of them; otherwise it is
    // added to all of them. So with 3 namespaces and 1 selecting, the printer becomes selected in
    // all 3.
    const int selecting = CPrinterList::CountSelecting(shown, &total);
    tavrel::daemon::namespace_list visited;
    for (namespace_row::cursor each = namespace_row::all(); each.get(); each.next()) {
        const smart_ref<namespace_row> one = each.get();
        if (selecting == total)
            one->selected_services.erase(shown.oid);
        else
            one->select_service(shown);
        visited.push_back(one);
    }
    // With no namespaces, nothing is sent. The namespaces are changed in memory first, and the
    // status of the update is ignored.
    if (visited.empty())
        return;
    if (tavrel::daemon* client = Client())
        client->update_namespaces(visited, [](int) {});
}

void CPrintersDlg::SelectOrDeselectAll() {
    // Selects when any namespace selects fewer services than exist; otherwise deselects. Either
    // way, every printer is then applied to every namespace.
    const int services = tavrel::count<tavrel::service>();
    tavrel::daemon::namespace_list all;
    bool select = false;
    for (namespace_row::cursor each = namespace_row::all(); each.get(); each.next()) {
        all.push_back(each.get());
        select = select || static_cast<int>(each.get()->selected_services.size()) < services;
    }
    if (all.empty())
        return;
    for (printer::cursor each = printer::all(); each.get(); each.next())
        for (const smart_ref<namespace_row>& one : all) {
            if (select)
                one->select_service(*each.get());
            else
                one->selected_services.erase(each.get()->oid);
        }
    if (tavrel::daemon* client = Client())
        client->update_namespaces(all, [](int) {});
}

void CPrintersDlg::OnAdd() {
    // The new printer is only in memory and marked dirty. It reaches the service only when the
    // user applies it in the dialog.
    const smart_ref<printer> created = rivlet::make_ref<printer>();
    created->name = "new_printer";
    created->type = printer::virtual_printer;
    created->display_name = "New Printer";
    created->location = "Tavrel @ " + rivlet::platform::host_name();
    created->hardware_flags = printer::colour_capable;
    created->bpp = 24;
    created->copy = 99;
    created->duplex = false;
    created->landscape = false;
    created->make = "Tavrel";
    created->model = "Virtual Printer";
    // Every default size but "L (Photo)", loaded; Letter first, the default paper.
    for (const smart_ref<printer::media>& medium : printer::media::defaults()) {
        if (medium->type == printer::media::photo_l)
            continue;
        smart_ref<printer::media> copy = rivlet::make_ref<printer::media>(*medium);
        copy->ready = true;
        created->media_sizes.push_back(copy);
    }
    created->set<int>("virtual", printer::keep_in_folder);
    created->dirty = true;
    m_printer_dialog->SetPrinter(created);
    if (!m_printer_dialog->GetPrinter())
        return;
    m_printer_dialog->SetTitle(wxString::FromUTF8(created->display_name));
    m_printer_dialog->Show();
    m_printer_dialog->Raise();
}

void CPrintersDlg::OnRemove() {
    const smart_ref<printer> selected = m_list->GetItemData(m_list->GetSelectedItem());
    // A spooler printer is the spooler's: "-" is off for it, and a stale press deletes nothing.
    if (!selected || selected->virtual_kind() == printer::spooler)
        return;
    tavrel::daemon* client = Client();
    CPrinterDlg* dialog = m_printer_dialog;
    const std::shared_ptr<bool> alive = m_alive;
    // Failures are reported through the dialog's replaceable ask. The shared flag stops the report
    // once this page has been destroyed.
    const auto failed = [this, alive, dialog] {
        if (*alive)
            dialog->ask(CPrinterDlg::failed_text, wxOK | wxICON_EXCLAMATION, this);
    };
    if (client == nullptr) {
        failed();
        return;
    }
    // Any nonzero status is reported as a failure.
    client->delete_services({selected}, [failed](int status) {
        if (status != 0)
            failed();
    });
}

void CPrintersDlg::OnServicesUpdated(const tavrel::daemon::service_list& services) {
    // Freeze and Thaw group the repainting. New rows go in at the top, are sorted once at the end,
    // and then row 0 is selected if nothing is. Services that do not convert to printers are
    // skipped.
    m_list->Freeze();
    for (const smart_ref<tavrel::service>& each : services) {
        const smart_ref<printer> shown = printer::from_service(each);
        if (!shown)
            continue;
        const int row = m_list->FindOid(shown->oid);
        if (row >= 0) {
            m_list->SetItemData(row, shown);
        } else {
            m_list->InsertItem(0, shown);
            m_list->SetColumnWidths();
        }
        shown->save(true);
        if (on_service_updated)
            on_service_updated(shown->oid);
    }
    m_list->SortByDisplayName();
    if (m_list->GetSelectedItem() < 0 && m_list->GetItemCount() > 0)
        m_list->SelectItem(0);
    m_list->Thaw();
}

void CPrintersDlg::OnServicesDeleted(const tavrel::daemon::oid_list& oids) {
    m_list->Freeze();
    for (const std::uint64_t oid : oids) {
        // After the selected row is deleted, the selection moves to the row that took its place,
        // or to the last row: deleting the selected row 4 of 5 selects row 3.
        const int row = m_list->FindOid(static_cast<std::int64_t>(oid));
        if (row >= 0) {
            m_list->DeleteItem(row);
            const int count = m_list->GetItemCount();
            if (m_list->GetSelectedItem() < 0 && count > 0)
                m_list->SelectItem(row < count ? row : count - 1);
        }
        // The stored service is removed even when no row showed it.
        if (const smart_ref<tavrel::service> stored = tavrel::service::find(static_cast<std::int64_t>(oid)))
            stored->remove();
        if (on_service_deleted)
            on_service_deleted(static_cast<std::int64_t>(oid));
    }
    m_list->Thaw();
}
