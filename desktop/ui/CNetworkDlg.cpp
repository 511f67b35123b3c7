// The network page: its layout on white, the domain rows with their sort, the proxy and log-level
// menus, and Apply, which sends only a proxy it can vouch for and reloads when the service refused.
#include "ui/CNetworkDlg.h"

#include "app.h"
#include "ui/CAddDSDomain.h"
#include "ui/CMenuButton.h"
#include "ui/CTavrelDlg.h"
#include "ui/keyboard_focus.h"

#include "Rivlet/RVAddress.h"
#include "Rivlet/RVBase64.h"
#include "Rivlet/RVLog.h"
#include "winapi/computer_name.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <utility>

using rivlet::smart_ref;

namespace {

// A control's position and size in dialog units, turned into pixels by Build's at and size
// helpers.
struct placed {
    int x, y, width, height;
};

// Places in dialog units on the 300 x 260 page.
constexpr placed domains_group_place = {7, 4, 286, 100};
constexpr placed domains_place = {14, 16, 272, 64};
constexpr placed add_place = {14, 84, 50, 14};
constexpr placed remove_place = {68, 84, 50, 14};
constexpr placed proxy_group_place = {7, 108, 286, 90};
constexpr placed proxy_type_place = {14, 120, 80, 14};
constexpr placed address_label_place = {14, 142, 44, 8};
constexpr placed address_place = {60, 140, 140, 12};
constexpr placed port_label_place = {208, 142, 22, 8};
constexpr placed port_place = {232, 140, 54, 12};
constexpr placed user_label_place = {14, 160, 44, 8};
constexpr placed user_place = {60, 158, 100, 12};
constexpr placed password_label_place = {14, 178, 44, 8};
constexpr placed password_place = {60, 176, 100, 12};
constexpr placed logging_group_place = {7, 202, 286, 32};
constexpr placed level_label_place = {14, 216, 44, 8};
constexpr placed level_place = {60, 214, 80, 14};
constexpr placed apply_place = {189, 240, 50, 14};
constexpr placed cancel_place = {243, 240, 50, 14};

// Five digits are enough for the largest port, 65535.
constexpr std::size_t port_text_max = 5;

// Strings 109, 165, 166 and 167, and the schemes Apply derives from them.
constexpr const char* none_caption = "None";
struct proxy_kind {
    int command;
    const char* caption;
    const char* scheme;
};
// LoadSettings maps a proxy URI's scheme to a caption through this table, and OnApply maps the
// caption back to the scheme.
constexpr proxy_kind proxy_kinds[] = {
    {CNetworkDlg::proxy_http_id, "HTTP", "http"},
    {CNetworkDlg::proxy_socks4_id, "SOCKS4", "socks4"},
    {CNetworkDlg::proxy_socks5_id, "SOCKS5", "socks5"},
};

// Strings 109, 159, 162, 163 and 164.
struct level_kind {
    int command;
    int level;
    const char* caption;
};
// Levels 0, 1, 2, 3 and 10; a level held by the process that matches no entry has no caption and
// no marked item.
constexpr level_kind level_kinds[] = {
    {CNetworkDlg::level_none_id, 0, "None"},        {CNetworkDlg::level_error_id, 1, "Error"},
    {CNetworkDlg::level_warning_id, 2, "Warning"},  {CNetworkDlg::level_info_id, 3, "Info"},
    {CNetworkDlg::level_verbose_id, 10, "Verbose"},
};

// The decimal number a row's text begins with; 0 without one.
long leading_number(const std::string& text) {
    // Digits are read until the first non-digit, and a number past LONG_MAX saturates there;
    // "12abc" gives 12, while "abc" and "x1" both give 0.
    long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        number = number > (LONG_MAX - 9) / 10 ? LONG_MAX : number * 10 + (c - '0');
    }
    return number;
}

// Accepts only letters, digits, '-', '.' and '_', at most host_name_max characters, not beginning
// with '.' or '-' and with no empty label; "printers.lan" passes, ".lan" and "a..b" fail.
bool is_host_name(const std::string& text) {
    if (text.empty() || text.size() > CNetworkDlg::host_name_max || text.front() == '.' ||
        text.front() == '-')
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_'))
            return false;
    return text.find("..") == std::string::npos;
}

} // namespace

// Both sources look things up at each call and give an empty domain list or a null service when
// the main window or application is absent.
CNetworkDlg::CNetworkDlg() {
    m_domain_source = [] {
        CTavrelDlg* window = CTavrelDlg::GetMainWindow();
        return window != nullptr ? window->GetDomains() : tavrel::daemon::domain_list();
    };
    m_service_source = [] {
        tavrel::app* application = tavrel::app::instance();
        return application != nullptr ? application->daemon() : smart_ref<tavrel::daemon_stub>();
    };
}

// Pending Apply replies check this flag and skip OnReply once the page is gone.
CNetworkDlg::~CNetworkDlg() {
    *m_alive = false;
}

bool CNetworkDlg::Create(wxWindow* parent, int resource_id) {
    if (!CTabDlg::Create(parent, resource_id))
        return false;
    Build();
    return true;
}

void CNetworkDlg::Build() {
    SetBackgroundColour(*wxWHITE);
    // Paints the page white when the event carries a device context; without one nothing is drawn.
    Bind(wxEVT_ERASE_BACKGROUND, [this](wxEraseEvent& event) {
        wxDC* dc = event.GetDC();
        if (dc == nullptr)
            return;
        dc->SetBackground(*wxWHITE_BRUSH);
        dc->Clear();
    });
    auto at = [this](const placed& place) { return ConvertDialogToPixels(wxPoint(place.x, place.y)); };
    auto size = [this](const placed& place) {
        return ConvertDialogToPixels(wxSize(place.width, place.height));
    };
    auto white = [](wxWindow* window) {
        window->SetBackgroundColour(*wxWHITE);
        return window;
    };
    white(new wxStaticBox(this, wxID_ANY, "Directory Service Domains", at(domains_group_place),
                          size(domains_group_place)));
    // A single headerless column in report mode, one selectable row at a time.
    m_domains = new wxListCtrl(this, domains_id, at(domains_place), size(domains_place),
                               wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_HEADER | wxBORDER_SUNKEN);
    m_domains->SetDoubleBuffered(true);
    m_domains->InsertColumn(0, "", wxLIST_FORMAT_LEFT, domain_column_width);
    m_add = new wxButton(this, add_id, "Add...", at(add_place), size(add_place));
    m_remove = new wxButton(this, remove_id, "Remove", at(remove_place), size(remove_place));

    white(new wxStaticBox(this, 1056, "Network Proxy", at(proxy_group_place), size(proxy_group_place)));
    m_proxy_button =
        new CMenuButton(this, proxy_type_id, none_caption, at(proxy_type_place), size(proxy_type_place));
    white(new wxStaticText(this, 1057, "Address:", at(address_label_place), size(address_label_place)));
    m_address = new wxTextCtrl(this, address_id, "", at(address_place), size(address_place));
    white(new wxStaticText(this, 1058, "Port:", at(port_label_place), size(port_label_place)));
    // The digit filter and the five-character limit set below keep the port text within what
    // ProxyURIText accepts.
    m_port = new wxTextCtrl(this, port_id, "", at(port_place), size(port_place), 0,
                            wxTextValidator(wxFILTER_DIGITS));
    white(new wxStaticText(this, 1059, "Username:", at(user_label_place), size(user_label_place)));
    m_user = new wxTextCtrl(this, user_id, "", at(user_place), size(user_place));
    white(new wxStaticText(this, 1060, "Password:", at(password_label_place), size(password_label_place)));
    m_password =
        new wxTextCtrl(this, password_id, "", at(password_place), size(password_place), wxTE_PASSWORD);
    // Two characters more than host_name_max, so a bracketed address whose inner text is
    // host_name_max characters long still fits.
    m_address->SetMaxLength(host_name_max + 2);
    m_port->SetMaxLength(port_text_max);

    white(new wxStaticBox(this, wxID_ANY, "Logging", at(logging_group_place), size(logging_group_place)));
    white(new wxStaticText(this, wxID_ANY, "Level:", at(level_label_place), size(level_label_place)));
    m_level_button = new CMenuButton(this, log_level_id, "", at(level_place), size(level_place));
    m_apply = new wxButton(this, apply_id, "Apply", at(apply_place), size(apply_place));
    m_cancel = new wxButton(this, cancel_id, "Cancel", at(cancel_place), size(cancel_place));

    m_proxy_menu = std::make_unique<wxMenu>();
    m_proxy_menu->Append(CMenuButton::ToolkitId(proxy_none_id), none_caption);
    m_proxy_menu->AppendSeparator();
    for (const proxy_kind& kind : proxy_kinds)
        m_proxy_menu->Append(CMenuButton::ToolkitId(kind.command), kind.caption);
    m_proxy_button->SetMenu(m_proxy_menu.get());
    m_level_menu = std::make_unique<wxMenu>();
    // Check items: the menu marks the level in force.
    m_level_menu->AppendCheckItem(CMenuButton::ToolkitId(level_none_id), "None");
    m_level_menu->AppendSeparator();
    // Items are added in the order error, warning, info, verbose, each caption found by its
    // command in level_kinds.
    for (const int command : {level_error_id, level_warning_id, level_info_id, level_verbose_id})
        for (const level_kind& kind : level_kinds)
            if (kind.command == command)
                m_level_menu->AppendCheckItem(CMenuButton::ToolkitId(command), kind.caption);
    m_level_button->SetMenu(m_level_menu.get());

    // The names say which control has the keyboard in the main window's trace of the focus.
    const std::pair<wxWindow*, const char*> names[] = {
        {m_domains, "domains"},    {m_add, "Add..."},  {m_remove, "Remove"}, {m_proxy_button, "proxy type"},
        {m_address, "address"},    {m_port, "port"},   {m_user, "username"}, {m_password, "password"},
        {m_level_button, "level"}, {m_apply, "Apply"}, {m_cancel, "Cancel"},
    };
    for (const auto& [control, name] : names)
        control->SetName(name);

    // Remove waits for a selectable row, Apply and Cancel for a change.
    m_remove->Disable();
    m_apply->Disable();
    m_cancel->Disable();

    // Handled on the controls themselves: the ids 1003 and 1005 are also the main window's "+" and "-".
    m_add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAddDomain(); });
    m_remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnRemoveDomain(); });
    m_apply->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnApply(); });
    m_cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); });
    // A result of 0 means the menu was closed without a choice.
    m_proxy_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (const int chosen = m_proxy_button->GetMenuResult())
            OnProxyType(chosen);
    });
    m_level_button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (const int chosen = m_level_button->GetMenuResult())
            OnLogLevel(chosen);
    });
    // Any typed change enables Apply and Cancel unless the page itself is filling the fields.
    for (wxTextCtrl* edit : {m_address, m_port, m_user, m_password})
        edit->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
            if (!m_loading)
                EnableChanges();
        });
    // The list marks its current row while it has the keyboard, and only then: the first row when
    // none is current; a row left unselected is not current once the keyboard has gone.
    m_domains->Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
        if (m_domains->GetItemCount() > 0 &&
            m_domains->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED) < 0)
            m_domains->SetItemState(0, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
        m_domains->Refresh();
        event.Skip();
    });
    m_domains->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
        const long current = m_domains->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
        if (current >= 0 && m_domains->GetItemState(current, wxLIST_STATE_SELECTED) == 0)
            m_domains->SetItemState(current, 0, wxLIST_STATE_FOCUSED);
        m_domains->Refresh();
        event.Skip();
    });
    m_domains->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { OnSelectionChanged(); });
    m_domains->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { OnSelectionChanged(); });
}

// Hides the main window's "+" and "-", then reloads, so edits left unapplied on an earlier visit
// are dropped.
void CNetworkDlg::OnPageShown() {
    if (CTavrelDlg* window = CTavrelDlg::GetMainWindow()) {
        if (wxButton* add = window->GetAddButton())
            add->Hide();
        if (wxButton* remove = window->GetRemoveButton())
            remove->Hide();
    }
    LoadSettings();
}

// An empty string when the computer's DNS domain can't be read.
std::string CNetworkDlg::ComputerDNSDomain() {
    std::string domain;
    return winapi::get_computer_dns_domain(domain) ? domain : std::string();
}

// m_loading stays set while the fields are filled, so their text events do not count as edits.
void CNetworkDlg::LoadSettings() {
    m_loading = true;
    m_rows.clear();
    const std::string own = ComputerDNSDomain();
    // The first row names the computer's own domain, or local_row when it has none; its null
    // domain keeps it out of what OnApply sends.
    m_rows.push_back(row{own.empty() ? local_row : own, nullptr});
    for (const smart_ref<rivlet::ldap::domain>& domain : m_domain_source()) {
        if (!domain)
            continue;
        // Rows hold copies, so editing the list never touches the main window's domain objects.
        auto copy = rivlet::make_ref<rivlet::ldap::domain>();
        copy->name = domain->name;
        copy->admin_username = domain->admin_username;
        copy->admin_password = domain->admin_password;
        m_rows.push_back(row{copy->name, copy});
    }
    SortRows();

    const smart_ref<rivlet::proxy> proxy = rivlet::proxy::current();
    if (proxy && proxy->uri) {
        for (const proxy_kind& kind : proxy_kinds)
            if (proxy->uri->scheme == kind.scheme)
                m_proxy_caption = kind.caption;
        const std::string& host = proxy->uri->host;
        m_address->ChangeValue(wxString::FromUTF8(host));
        m_port->ChangeValue(std::to_string(proxy->uri->port));
        std::string user, password;
        // User and password are read only when the proxy carries an authorization; otherwise both
        // fields are left empty.
        if (!proxy->authorization.empty())
            proxy->credentials(user, password);
        m_user->ChangeValue(wxString::FromUTF8(user));
        m_password->ChangeValue(wxString::FromUTF8(password));
        SetProxyEditsEnabled(true, true);
    } else {
        m_proxy_caption = none_caption;
        for (wxTextCtrl* edit : {m_address, m_port, m_user, m_password})
            edit->ChangeValue("");
        SetProxyEditsEnabled(false, false);
    }
    m_proxy_button->SetLabel(m_proxy_caption);

    m_level = rivlet::get_log_level();
    m_level_button->SetLabel(GetLevelCaption());
    MarkLevel();
    // Cancel reloads the page: the clicked button hands the keyboard to the tabs.
    EnableHandingFocus(m_apply, false, GetParent());
    EnableHandingFocus(m_cancel, false, GetParent());
    m_loading = false;
    Refresh();
}

void CNetworkDlg::MarkLevel() {
    // A level without an item of its own (20) marks none.
    for (const level_kind& kind : level_kinds)
        if (wxMenuItem* item = m_level_menu->FindItem(CMenuButton::ToolkitId(kind.command)))
            item->Check(kind.level == m_level);
}

wxString CNetworkDlg::GetLevelCaption() const {
    for (const level_kind& kind : level_kinds)
        if (kind.level == m_level)
            return kind.caption;
    return wxString();
}

// Two stable passes make the leading number the main key and the case-insensitive text the
// tie-break; "b.com", "10net", "A.org", "2x" end as "A.org", "b.com", "2x", "10net".
void CNetworkDlg::SortRows() {
    // Ascending by text as the list keeps its rows, then by the number a text begins with.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const row& a, const row& b) {
        return wxString::FromUTF8(a.text).CmpNoCase(wxString::FromUTF8(b.text)) < 0;
    });
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const row& a, const row& b) {
        return leading_number(a.text) < leading_number(b.text);
    });
    ShowRows();
}

// The list is rebuilt from m_rows, so a list index is always an index into m_rows, which
// OnSelectionChanged and OnRemoveDomain rely on.
void CNetworkDlg::ShowRows() {
    m_domains->DeleteAllItems();
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        m_domains->InsertItem(static_cast<long>(i), wxString::FromUTF8(m_rows[i].text));
    OnSelectionChanged();
}

// The row texts in the list's current order.
std::vector<std::string> CNetworkDlg::GetRowTexts() const {
    std::vector<std::string> texts;
    for (const row& each : m_rows)
        texts.push_back(each.text);
    return texts;
}

// Null for any id that is not one of the four proxy fields.
wxTextCtrl* CNetworkDlg::GetEdit(int id) const {
    switch (id) {
    case address_id:
        return m_address;
    case port_id:
        return m_port;
    case user_id:
        return m_user;
    case password_id:
        return m_password;
    default:
        return nullptr;
    }
}

void CNetworkDlg::EnableChanges() {
    m_apply->Enable();
    m_cancel->Enable();
}

void CNetworkDlg::SetProxyEditsEnabled(bool address, bool credentials) {
    m_address->Enable(address);
    m_port->Enable(address);
    m_user->Enable(credentials);
    m_password->Enable(credentials);
}

// Choosing a type keeps the address and port but clears the credentials; None clears and disables
// all four fields; either choice enables Apply.
void CNetworkDlg::OnProxyType(int command) {
    m_loading = true;
    if (command == proxy_none_id) {
        m_proxy_caption = none_caption;
        for (wxTextCtrl* edit : {m_address, m_port, m_user, m_password})
            edit->ChangeValue("");
        SetProxyEditsEnabled(false, false);
    } else {
        for (const proxy_kind& kind : proxy_kinds)
            if (kind.command == command)
                m_proxy_caption = kind.caption;
        m_user->ChangeValue("");
        m_password->ChangeValue("");
        SetProxyEditsEnabled(true, true);
    }
    m_loading = false;
    m_proxy_button->SetLabel(m_proxy_caption);
    EnableChanges();
}

// Apply and Cancel are enabled only when the chosen level differs from the one held; the label and
// the check mark follow either way.
void CNetworkDlg::OnLogLevel(int command) {
    for (const level_kind& kind : level_kinds) {
        if (kind.command != command)
            continue;
        const bool changed = kind.level != m_level;
        m_level = kind.level;
        m_level_button->SetLabel(kind.caption);
        MarkLevel();
        if (changed)
            EnableChanges();
    }
}

// Remove is enabled only for a selected row within m_rows whose text is not local_row.
void CNetworkDlg::OnSelectionChanged() {
    const long selected = m_domains->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    m_remove->Enable(selected >= 0 && static_cast<std::size_t>(selected) < m_rows.size() &&
                     m_rows[selected].text != local_row);
}

// The new domain is appended and the list re-sorted; nothing is sent until Apply.
void CNetworkDlg::OnAddDomain() {
    std::string name, user, password;
    if (!RunAddDialog(name, user, password))
        return;
    auto domain = rivlet::make_ref<rivlet::ldap::domain>();
    domain->name = name;
    domain->admin_username = user;
    domain->admin_password = password;
    m_rows.push_back(row{name, domain});
    SortRows();
    EnableChanges();
}

bool CNetworkDlg::RunAddDialog(std::string& name, std::string& user, std::string& password) {
    CAddDSDomain dialog(this);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    name = dialog.GetDomainName();
    user = dialog.GetUserName();
    password = dialog.GetPassword();
    return true;
}

// Repeats the checks behind Remove's enabled state, so nothing changes when the selection does not
// allow removal.
void CNetworkDlg::OnRemoveDomain() {
    const long selected = m_domains->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected < 0 || static_cast<std::size_t>(selected) >= m_rows.size() ||
        m_rows[selected].text == local_row)
        return;
    m_rows.erase(m_rows.begin() + selected);
    ShowRows();
    EnableChanges();
}

// Reloading from the process discards every change made on the page.
void CNetworkDlg::OnCancel() {
    LoadSettings();
}

std::string CNetworkDlg::ProxyURIText(const std::string& scheme, const std::string& address,
                                      const std::string& port) {
    if (scheme.empty() || port.empty() || port.size() > port_text_max ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string();
    // At most five digits, so stol can't overflow here; 0 and anything above 65535 are refused.
    const long number = std::stol(port);
    if (number < 1 || number > 65535)
        return std::string();
    std::string host = address;
    // Brackets around an address are stripped before checking, and a size above 2 means something
    // must lie between them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1)
        host = "[" + host + "]";
    else if (!is_host_name(host))
        return std::string();
    return scheme + "://" + host + ":" + std::to_string(number);
}

void CNetworkDlg::OnApply() {
    const smart_ref<tavrel::daemon_stub> service = m_service_source();
    // Nothing is sent without a service, or while replies from an earlier Apply are still pending.
    if (!service || m_pending > 0)
        return;
    smart_ref<rivlet::proxy> proxy = rivlet::proxy::none();
    if (m_proxy_caption != none_caption) {
        std::string scheme;
        for (const proxy_kind& kind : proxy_kinds)
            if (m_proxy_caption == kind.caption)
                scheme = kind.scheme;
        const std::string text =
            ProxyURIText(scheme, m_address->GetValue().utf8_string(), m_port->GetValue().utf8_string());
        // A proxy that fails the checks sends nothing: the message is shown and the page keeps its
        // edits.
        if (text.empty()) {
            ShowError(bad_proxy_text);
            return;
        }
        proxy = rivlet::make_ref<rivlet::proxy>(rivlet::make_ref<rivlet::uri>(text));
        const std::string user = m_user->GetValue().utf8_string();
        const std::string password = m_password->GetValue().utf8_string();
        // Unbroken: a line break inside would end the proxy's header line.
        if (!user.empty() && !password.empty())
            proxy->authorization = rivlet::base64::encode_unbroken(user + ":" + password);
    }
    EnableHandingFocus(m_apply, false, GetParent());
    EnableHandingFocus(m_cancel, false, GetParent());

    // Only rows with a domain are sent, each as a fresh copy.
    tavrel::daemon::domain_list domains;
    for (const row& each : m_rows) {
        if (!each.domain)
            continue;
        auto copy = rivlet::make_ref<rivlet::ldap::domain>();
        copy->name = each.domain->name;
        copy->admin_username = each.domain->admin_username;
        copy->admin_password = each.domain->admin_password;
        domains.push_back(copy);
    }
    // The values the process held before; a refused request puts its own back.
    const smart_ref<rivlet::proxy> previous_proxy = rivlet::proxy::current();
    const int previous_level = rivlet::get_log_level();
    // One count per request sent below; m_failed collects whether any of them was refused.
    m_pending = 3;
    m_failed = false;
    std::weak_ptr<bool> alive = m_alive;
    // Wraps each request's completion: a refused request runs its own undo, and the reply is
    // counted only while the page is alive.
    auto reply = [this, alive](std::function<void()> undo) {
        return [this, alive, undo](int status) {
            // The undo runs before the alive check, so the process's values are put back even
            // after the page is gone.
            if (status != 0)
                undo();
            const std::shared_ptr<bool> still = alive.lock();
            if (still && *still)
                OnReply(status);
        };
    };
    // The process takes the values first, so that a refusal's undo always comes after.
    rivlet::proxy::set_current(proxy);
    rivlet::log::set_level(m_level);
    // The domain list has no undo here; its refusal only marks the Apply as failed.
    service->set_directory_services(domains, reply([] {}));
    service->set_proxy(proxy, reply([previous_proxy] { rivlet::proxy::set_current(previous_proxy); }));
    service->set_log_level(m_level, reply([previous_level] { rivlet::log::set_level(previous_level); }));
}

void CNetworkDlg::OnReply(int status) {
    if (status != 0)
        m_failed = true;
    // Counting stops at zero, so an extra reply can't start Finish twice.
    if (m_pending > 0 && --m_pending == 0)
        Finish();
}

// Runs after the third reply, when every refused request has already run its undo, so LoadSettings
// reads the values the process holds again; success leaves the page as it is.
void CNetworkDlg::Finish() {
    if (!m_failed)
        return;
    ShowError(failed_text);
    LoadSettings();
}

void CNetworkDlg::ShowError(const wxString& text) {
    wxMessageBox(text, "Tavrel", wxOK | wxICON_ERROR, this);
}
