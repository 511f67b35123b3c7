// The wide-area Bonjour dialog: the full domain from the typed name and the computer's DNS domain,
// the namespace's URI and advertised addresses kept in step with the controls.
#include "ui/CWideAreaBonjourDlg.h"

#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVURI.h"
#include "winapi/computer_name.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

using rivlet::smart_ref;

namespace {

// Places in dialog units.
constexpr int width_du = 300;
constexpr int height_du = 200;
constexpr int edit_left_du = 60;
constexpr int right_du = 290;

} // namespace

// All controls are built here, before the caller shows the dialog. Every handler below allows a
// null namespace.
CWideAreaBonjourDlg::CWideAreaBonjourDlg(wxWindow* parent, const smart_ref<tavrel::nomspace>& edited)
    : wxDialog(parent, resource_id, "Add DNS Subdomain"), m_namespace(edited) {
    OnInitDialog();
}

// The name is compared with a trailing dot added. Example: "office.local" becomes "office.local.",
// whose last six characters are "local.", so the result is true. An empty name is false.
bool CWideAreaBonjourDlg::IsLocalDomain(const wxString& domain) {
    if (domain.empty())
        return false;
    wxString text = domain;
    if (!text.EndsWith("."))
        text += ".";
    return text.length() >= 6 && text.Right(6) == "local.";
}

// One trailing dot is dropped first. An empty label ("a..b" or a leading dot) fails, a final empty
// label fails ("a.b.." leaves "a.b."), and each label and the whole name are held to their maxima.
// Example: "printers.example.com." becomes "printers.example.com": labels of 8, 7 and 3, all
// letters, so it passes.
bool CWideAreaBonjourDlg::IsDnsName(const std::string& name) {
    std::string text = name;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.empty() || text.size() > dns_name_max)
        return false;
    std::size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed || ++label > dns_label_max)
            return false;
    }
    return label > 0;
}

bool CWideAreaBonjourDlg::IsLinkLocal(const rivlet::ip::address& address) {
    if (address.family == rivlet::ip::address::v4)
        return address.bytes[0] == 169 && address.bytes[1] == 254;
    if (address.family == rivlet::ip::address::v6)
        return address.bytes[0] == 0xFE && address.bytes[1] >= 0x80 && address.bytes[1] <= 0xBF;
    return false;
}

void CWideAreaBonjourDlg::OnInitDialog() {
    SetClientSize(ConvertDialogToPixels(wxSize(width_du, height_du)));
    auto at = [this](int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); };
    auto size = [this](int width, int height) { return ConvertDialogToPixels(wxSize(width, height)); };
    new wxStaticText(this, wxID_ANY, "Name:", at(7, 9), size(50, 8));
    m_name =
        new wxTextCtrl(this, name_id, wxEmptyString, at(edit_left_du, 7), size(right_du - edit_left_du, 12));
    m_suffix = new wxStaticText(this, suffix_id, ".example.com.", at(200, 9), size(right_du - 200, 8),
                                wxST_NO_AUTORESIZE);
    new wxStaticText(this, wxID_ANY, "Hostname:", at(7, 27), size(50, 8));
    m_host_name = new wxTextCtrl(this, host_name_id, wxEmptyString, at(edit_left_du, 25),
                                 size(right_du - edit_left_du, 12), wxTE_READONLY);
    new wxStaticText(this, wxID_ANY, "Addresses:", at(7, 45), size(50, 8));
    // wxRB_GROUP starts the group, so the two radio buttons exclude each other.
    m_all = new wxRadioButton(this, all_addresses_id, "Advertise all addresses (recommended)",
                              at(edit_left_du, 44), size(right_du - edit_left_du, 10), wxRB_GROUP);
    m_selected = new wxRadioButton(this, selected_addresses_id, "Advertise selected addresses",
                                   at(edit_left_du, 56), size(right_du - edit_left_du, 10));
    m_list = new wxListCtrl(this, address_list_id, at(edit_left_du, 69), size(right_du - edit_left_du, 100),
                            wxLC_REPORT | wxLC_SINGLE_SEL);
    auto* progress = new wxGauge(this, progress_id, 100, at(7, 180), size(100, 10));
    m_ok = new wxButton(this, wxID_OK, "OK", at(184, 178), size(50, 14));
    new wxButton(this, wxID_CANCEL, "Cancel", at(240, 178), size(50, 14));
    m_ok->SetDefault();

    // 1. The progress bar is never used; OK waits for a usable name.
    progress->Hide();
    // OnNameChanged is the only place that turns OK on again.
    m_ok->Disable();

    // 2. Interfaces that are up and not loopback.
    for (const smart_ref<rivlet::nic>& one : rivlet::nic::instances())
        if ((one->flags & rivlet::nic::up) != 0 && (one->flags & rivlet::nic::loopback) == 0)
            m_interfaces.push_back(one);

    // 3. The suffix from the computer's DNS domain keeps the label's right edge.
    std::string domain;
    // The suffix label is widened leftwards from its own right edge. Its text width plus 5 pixels
    // becomes its width, and the label moves left by that much. Without a usable domain (none,
    // empty, or one ending in local.) the label is emptied and shrunk to zero width at that edge.
    const wxRect label = m_suffix->GetRect();
    const int right_edge = label.GetRight() + 1;
    if (winapi::get_computer_dns_domain(domain) && !domain.empty() &&
        !IsLocalDomain(wxString::FromUTF8(domain))) {
        m_suffix_text = wxString::FromUTF8(domain);
        if (!m_suffix_text.StartsWith("."))
            m_suffix_text = "." + m_suffix_text;
        if (!m_suffix_text.EndsWith("."))
            m_suffix_text += ".";
        const int width = m_suffix->GetTextExtent(m_suffix_text).GetWidth() + 5;
        m_suffix->SetLabel(m_suffix_text);
        m_suffix->SetSize(right_edge - width, label.y, width, label.height);
    } else {
        m_suffix->SetLabel(wxEmptyString);
        m_suffix->SetSize(right_edge, label.y, 0, label.height);
    }
    const wxRect name = m_name->GetRect();
    // The name field then ends where the suffix begins, so the two read as one name.
    m_name->SetSize(name.x, name.y, m_suffix->GetPosition().x - name.x, name.height);

    // 4. The address list with its check boxes and three columns.
    m_list->EnableCheckBoxes(true);
    // Column 0 is left empty and narrow for the check box.
    m_list->InsertColumn(0, wxEmptyString, wxLIST_FORMAT_LEFT, 24);
    m_list->InsertColumn(1, "Interface", wxLIST_FORMAT_LEFT, 150);
    m_list->InsertColumn(2, "Address", wxLIST_FORMAT_LEFT, 150);

    // The handlers are bound only now, so the setup above fires none of them. SetValue in step 5
    // sends a text event, so OnNameChanged fills the host name and sets OK for an existing
    // namespace.
    m_name->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { OnNameChanged(); });
    m_all->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnAllAddresses(); });
    m_selected->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnSelectedAddresses(); });
    m_list->Bind(wxEVT_LIST_ITEM_CHECKED, &CWideAreaBonjourDlg::OnAddressChecked, this);
    m_list->Bind(wxEVT_LIST_ITEM_UNCHECKED, &CWideAreaBonjourDlg::OnAddressChecked, this);

    // 5. An existing namespace's host.
    if (m_namespace && m_namespace->uri && !m_namespace->uri->host.empty())
        m_name->SetValue(wxString::FromUTF8(m_namespace->uri->host));

    // 6. The advertising mode.
    if (m_namespace && m_namespace->advertising_mode == tavrel::nomspace::selected_addresses_only) {
        // SetValue on a radio button sends no event, so the list is filled here directly.
        m_selected->SetValue(true);
        FillAddressList();
    } else {
        m_all->SetValue(true);
        m_list->DeleteAllItems();
        m_list->Disable();
    }
}

// Unless the typed name already ends in a dot, the computer's suffix is appended. Example:
// "printers" plus ".example.com." gives "printers.example.com.". The host field then reads host +
// "." + domain, e.g. "pc1.printers.example.com.". The namespace's URI is rewritten on every
// change, including names that leave OK disabled.
void CWideAreaBonjourDlg::OnNameChanged() {
    const wxString name = m_name->GetValue();
    m_domain = name;
    if (!name.empty() && !name.EndsWith("."))
        m_domain += m_suffix_text;
    // Only ASCII capitals are lowered; other characters pass unchanged.
    wxString host = wxString::FromUTF8(rivlet::platform::host_name());
    for (auto it = host.begin(); it != host.end(); ++it)
        if (*it >= 'A' && *it <= 'Z')
            *it = wxUniChar(static_cast<char>(*it) - 'A' + 'a');
    const std::string domain = m_domain.ToStdString(wxConvUTF8);
    if (m_namespace)
        m_namespace->set_uri(rivlet::make_ref<rivlet::uri>("air://" + domain));
    // ChangeValue sends no text event, unlike SetValue.
    m_host_name->ChangeValue(host + "." + m_domain);
    // The domain becomes the URI's host as it stands, so it must be a DNS name and nothing more.
    m_ok->Enable(!name.empty() && !IsLocalDomain(m_domain) && IsDnsName(domain));
}

// The namespace is marked dirty only when the mode actually changes. The list is emptied in either
// case, and the row-to-address table with it.
void CWideAreaBonjourDlg::OnAllAddresses() {
    if (m_namespace && m_namespace->advertising_mode != tavrel::nomspace::all_addresses) {
        m_namespace->advertising_mode = tavrel::nomspace::all_addresses;
        m_namespace->dirty = true;
    }
    m_list->DeleteAllItems();
    m_row_addresses.clear();
    m_list->Disable();
}

// With no namespace nothing changes and the list stays disabled. On the first switch to selected
// mode, every non-link-local address of the gathered interfaces is chosen, so all rows come up
// checked. When the mode was already selected, the earlier choice is kept.
void CWideAreaBonjourDlg::OnSelectedAddresses() {
    if (!m_namespace)
        return;
    if (m_namespace->advertising_mode != tavrel::nomspace::selected_addresses_only) {
        std::vector<smart_ref<rivlet::ip::address>> gathered;
        for (const smart_ref<rivlet::nic>& one : m_interfaces)
            for (const smart_ref<rivlet::ip::address>& address : one->addresses)
                if (address && !IsLinkLocal(*address))
                    gathered.push_back(address);
        m_namespace->advertising_mode = tavrel::nomspace::selected_addresses_only;
        m_namespace->selected_addresses = gathered;
        m_namespace->dirty = true;
    }
    FillAddressList();
}

// m_filling keeps OnAddressChecked from rewriting the selection while rows are checked here.
// m_row_addresses[row] is the address shown in list row row, which OnAddressChecked depends on. A
// row is checked when any selected address equals its address.
void CWideAreaBonjourDlg::FillAddressList() {
    m_filling = true;
    m_list->DeleteAllItems();
    m_row_addresses.clear();
    for (const smart_ref<rivlet::nic>& one : m_interfaces)
        for (const smart_ref<rivlet::ip::address>& address : one->addresses) {
            if (!address || IsLinkLocal(*address))
                continue;
            const long row = m_list->InsertItem(m_list->GetItemCount(), wxEmptyString);
            m_list->SetItem(row, 1, wxString::FromUTF8(one->display_name));
            m_list->SetItem(row, 2, wxString::FromUTF8(address->to_string()));
            m_row_addresses.push_back(address);
            bool chosen = false;
            if (m_namespace)
                for (const smart_ref<rivlet::ip::address>& selected : m_namespace->selected_addresses)
                    chosen = chosen || (selected && selected->equals(*address));
            m_list->CheckItem(row, chosen);
        }
    m_list->Enable();
    m_filling = false;
}

// The selection is rebuilt from every checked row rather than from the one that changed. Rows
// without a matching table entry are skipped.
void CWideAreaBonjourDlg::OnAddressChecked(wxListEvent&) {
    if (m_filling || !m_namespace)
        return;
    std::vector<smart_ref<rivlet::ip::address>> checked;
    for (long row = 0; row < m_list->GetItemCount(); ++row)
        if (m_list->IsItemChecked(row) && static_cast<std::size_t>(row) < m_row_addresses.size())
            checked.push_back(m_row_addresses[row]);
    m_namespace->selected_addresses = checked;
    m_namespace->dirty = true;
    // An empty selection re-checks the first row, so at least one address stays chosen whenever
    // the list has rows.
    if (checked.empty() && m_list->GetItemCount() > 0)
        m_list->CheckItem(0, true);
}
