// The settings window: its controls and states, the connection that logs in before anything else and
// comes back every 2000 ms, the subscriptions that alone fill the in-memory tables, the proxy login
// and the help menu.
#include "ui/CTavrelDlg.h"

#include "app.h"
#include "ui/CColorStatic.h"
#include "ui/CGdiPlusBitmap.h"
#include "ui/CMenuButton.h"
#include "ui/CNamespacesDlg.h"
#include "ui/CPrinterList.h"
#include "ui/CPrintersDlg.h"
#include "ui/CProxyLogin.h"
#include "ui/CServiceLogin.h"
#include "ui/CTavrelTabCtrl.h"
#include "ui/keyboard_focus.h"
#include "ui/update_check.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVError.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

using rivlet::smart_ref;

namespace {

CTavrelDlg* the_window = nullptr;

struct placed {
    int x, y, width, height;
};

// Size and places in dialog units.
constexpr int width_du = 431;
constexpr int height_du = 300;
constexpr placed tab_place = {117, 7, 307, 274};
constexpr placed add_place = {117, 283, 17, 14};
constexpr placed remove_place = {137, 283, 17, 14};
constexpr placed version_place = {238, 286, 186, 8};
constexpr placed help_place = {30, 264, 59, 14};
constexpr placed waiting_place = {249, 129, 69, 8};
constexpr placed picture_place = {18, 20, 20, 20};
// The still busy picture, in client pixels.
const wxPoint still_position(70, 232);
// Pixels between the waiting picture and the start of its text.
constexpr int waiting_gap = 8;

// The in-memory copy of the service's tables, emptied in this order on every loss.
const char* const mirrored_tables[] = {"namespace", "service", "job"};

smart_ref<tavrel::daemon_stub> service_client() {
    tavrel::app* application = tavrel::app::instance();
    return application != nullptr ? application->daemon() : smart_ref<tavrel::daemon_stub>();
}

void delete_rows(const char* table, const tavrel::daemon::oid_list& oids) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return;
    for (std::uint64_t oid : oids)
        database->exec(
            std::string("DELETE FROM ") + table + " WHERE oid = ?;",
            rivlet::database::parameters{rivlet::database::parameter(static_cast<std::int64_t>(oid))});
}

// Overwrites a string's bytes before it goes, so a password does not linger in freed memory.
void wipe(std::string& secret) {
    volatile char* byte = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        byte[i] = '\0';
    secret.clear();
}

} // namespace

CTavrelDlg::CTavrelDlg() : m_still(ImageEx::default_resource), m_waiting(ImageEx::default_resource) {
    the_window = this;
}

CTavrelDlg::~CTavrelDlg() {
    *m_alive = false;
    m_bridge.stop();
    rivlet::proxy::credentials_callback() = nullptr;
    if (const smart_ref<tavrel::daemon_stub> stub = service_client())
        stub->on_close(nullptr);
    ForgetCredentials();
    if (the_window == this)
        the_window = nullptr;
}

CTavrelDlg* CTavrelDlg::GetMainWindow() {
    return the_window;
}

bool CTavrelDlg::Create(wxWindow* parent) {
    if (!wxDialog::Create(parent, resource_id, "Tavrel", wxDefaultPosition, wxDefaultSize,
                          wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX))
        return false;
    OnInitDialog();
    // A place of its own before it shows: the dialogs centred on it are centred on the screen too.
    Centre(wxBOTH);
    return true;
}

// Left of the waiting text and centred on its line, whatever size dialog units have here.
wxPoint CTavrelDlg::WaitingPosition() const {
    const wxRect text = m_waiting_text->GetRect();
    return wxPoint(text.GetLeft() - waiting_gap - m_waiting.GetWidth(),
                   text.GetTop() + (text.GetHeight() - m_waiting.GetHeight()) / 2);
}

void CTavrelDlg::OnInitDialog() {
    SetClientSize(ConvertDialogToPixels(wxSize(width_du, height_du)));
    auto at = [this](const placed& place) { return ConvertDialogToPixels(wxPoint(place.x, place.y)); };
    auto size = [this](const placed& place) {
        return ConvertDialogToPixels(wxSize(place.width, place.height));
    };
    m_tabs = new CTavrelTabCtrl(this, tab_id, at(tab_place), size(tab_place));
    m_add = new wxButton(this, add_id, "+", at(add_place), size(add_place), wxBU_EXACTFIT);
    m_remove = new wxButton(this, remove_id, "-", at(remove_place), size(remove_place), wxBU_EXACTFIT);
    m_version = new wxStaticText(this, version_id, tavrel::ui::current_version, at(version_place),
                                 size(version_place), wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
    m_help = new CMenuButton(this, help_id, "Help...", at(help_place), size(help_place));
    m_waiting_text =
        new CColorStatic(this, waiting_id, "Waiting for service...", at(waiting_place), size(waiting_place));
    m_waiting_text->SetBkColor(*wxWHITE);
    m_waiting_text->Hide();
    {
        CGdiPlusBitmapResource icon;
        if (icon.Load(icon_resource))
            SetIcon(icon.GetIcon());
        CGdiPlusBitmapResource picture;
        picture.Load(picture_resource);
        m_picture =
            new wxStaticBitmap(this, picture_id, picture.GetBitmap(), at(picture_place), size(picture_place));
    }

    if (m_still.GetFrameCount() > 1)
        m_still.SetPause(true);
    m_add->Hide();
    m_remove->Hide();
    m_help_menu = std::make_unique<wxMenu>();
    m_help_menu->Append(online_support_id, "Online Support");
    m_help_menu->Append(user_manual_id, "User Manual");
    // The window manager keeps the title bar's menu to itself: the window's own menu carries the item.
    m_help_menu->AppendSeparator();
    m_help_menu->Append(about_command, about_text);
    m_help->SetMenu(m_help_menu.get());

    // The names say which control has the keyboard in the trace of the focus.
    m_tabs->SetName("tabs");
    m_add->SetName("+");
    m_remove->SetName("-");
    m_help->SetName("Help...");

    // Enter never closes the window: there is nothing for it to confirm, and the window has no OK
    // button; the focused control takes it (the printers list opens its printer). Esc closes the
    // window as the close box does. Tab and Shift+Tab go round the controls in reading order: the
    // current page's, "+" and "-", Help... and the tabs.
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_OK);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if (key == WXK_ESCAPE && !event.HasAnyModifiers()) {
            EndModal(wxID_CANCEL);
            return;
        }
        if (key == WXK_TAB && (event.GetModifiers() & ~wxMOD_SHIFT) == 0 &&
            MoveFocus(this, !event.ShiftDown()))
            return;
        event.Skip();
    });
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (CTabDlg* page = m_tabs->GetCurrentPage())
                page->OnAdd();
        },
        add_id);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (CTabDlg* page = m_tabs->GetCurrentPage())
                page->OnRemove();
        },
        remove_id);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (CTabDlg* page = m_tabs->GetCurrentPage())
                page->OnExtraCommand();
        },
        extra_command_id);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnHelp(); }, help_id);
    Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
        event.Skip();
        if (m_painted)
            return;
        m_painted = true;
        if (m_ask_once_painted) {
            m_ask_once_painted = false;
            m_asking = false;
            AskServiceCredentials();
        }
    });
    // The run loop turns whenever the toolkit's loop has nothing else to do, as well as on its own
    // descriptors and timers.
    Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
        m_bridge.pass();
        TraceFocus();
        event.Skip();
    });
    m_bridge.start();

    const smart_ref<tavrel::daemon_stub> stub = service_client();
    if (stub) {
        // Any signal from the service ends the settings window, whatever its number.
        // The window closes first: the process ends once the toolkit has stopped.
        std::weak_ptr<bool> alive = m_alive;
        stub->set_signal_handler([this, alive](int number) {
            RV_LOG(rivlet::log::debug, "received signal %d", number);
            const std::shared_ptr<bool> still = alive.lock();
            if (!still || !*still)
                return;
            EndModal(wxID_ABORT);
        });
        // Every loss of every connection comes here; the task runner's own handler is gone.
        stub->on_close([this, alive] {
            const std::shared_ptr<bool> still = alive.lock();
            if (still && *still)
                OnDisconnected();
        });
    }
    rivlet::proxy::credentials_callback() = [this] { return AskProxyCredentials(); };
    m_tabs->CreatePages();
    Connect();

    if (m_still.InitAnimation(this, still_position) == false && m_still.GetFrameCount() > 1)
        m_still.SetPause(true);
    m_waiting.InitAnimation(this, WaitingPosition());
    if (m_waiting.GetFrameCount() > 1)
        m_waiting.SetPause(true);
}

// Once the window's events are handled, so that one key's way through several windows is one step.
void CTavrelDlg::TraceFocus() {
    const wxWindow* focus = FindFocus();
    if (focus == m_traced_focus)
        return;
    m_traced_focus = focus;
    if (focus == nullptr || wxGetTopLevelParent(const_cast<wxWindow*>(focus)) != this)
        return;
    // A compound control (a list with its rows) is named by itself, not by its inner window.
    focus = TabStopHolding(focus, this);
    const wxRect place(ScreenToClient(focus->GetScreenPosition()), focus->GetSize());
    RV_LOG(rivlet::log::debug, "settings window: focus on %s at %d,%d %dx%d",
           focus->GetName().utf8_string().c_str(), place.x, place.y, place.width, place.height);
}

void CTavrelDlg::Connect() {
    const smart_ref<tavrel::daemon_stub> stub = service_client();
    if (!stub)
        return;
    // A refused attempt is this trace alone: the waiting state says the rest once.
    RV_LOG(rivlet::log::debug, "settings window: connection attempt %u", ++m_attempts);
    std::weak_ptr<bool> alive = m_alive;
    stub->connect(rivlet::make_ref<rivlet::uri>(service_address), [this, alive](rivlet::status result) {
        const std::shared_ptr<bool> still = alive.lock();
        if (still && *still)
            OnConnected(result);
    });
}

void CTavrelDlg::OnConnected(int status) {
    if (status != 0) {
        OnDisconnected();
        return;
    }
    m_state = state::logging_in;
    Login();
}

// Every connection starts with the administrator's login: the service answers nothing else without
// its token.
void CTavrelDlg::Login() {
    if (m_user_name.empty() || m_password.empty()) {
        AskServiceCredentials();
        return;
    }
    const smart_ref<tavrel::daemon_stub> stub = service_client();
    std::weak_ptr<bool> alive = m_alive;
    stub->login(m_user_name, m_password, [this, alive, stub](int result, const std::string&) {
        const std::shared_ptr<bool> still = alive.lock();
        if (!still || !*still || m_state != state::logging_in)
            return;
        if (result == 0) {
            OnLoggedIn();
            return;
        }
        // A lost connection is the close handler's, and the next one logs in with the same
        // credentials; a refusal forgets the password and asks again.
        if (result == rivlet::error::internal_error && !stub->is_connected())
            return;
        RV_LOG(rivlet::log::warning, "the service refused the login of '%s': %d", m_user_name.c_str(),
               result);
        wipe(m_password);
        m_refused = true;
        AskServiceCredentials();
    });
}

// The dialog runs the toolkit's loop of its own: it opens from the toolkit's loop rather than from
// inside a run-loop pass, so the run loop turns while it is up.
void CTavrelDlg::AskServiceCredentials() {
    if (m_asking)
        return;
    m_asking = true;
    std::weak_ptr<bool> alive = m_alive;
    CallAfter([this, alive] {
        const std::shared_ptr<bool> still = alive.lock();
        if (!still || !*still)
            return;
        if (!m_painted) {
            m_ask_once_painted = true;
            return;
        }
        CServiceLogin login(this, m_refused);
        login.SetUserName(wxString::FromUTF8(m_user_name));
        const int answer = login.ShowModal();
        m_asking = false;
        if (answer != wxID_OK) {
            // Without an administrator the window has nothing to show.
            EndModal(wxID_CANCEL);
            return;
        }
        m_user_name = login.GetUserName().ToStdString(wxConvUTF8);
        m_password = login.GetPassword().ToStdString(wxConvUTF8);
        const smart_ref<tavrel::daemon_stub> stub = service_client();
        // Without a connection the next one logs in with these.
        if (m_state == state::logging_in && stub && stub->is_connected())
            Login();
    });
}

void CTavrelDlg::OnLoggedIn() {
    RV_LOG(rivlet::log::debug, "settings window: connected");
    m_state = state::connected;
    m_refused = false;
    if (m_waiting.GetFrameCount() > 1 && !m_waiting.IsPaused()) {
        m_waiting.SetPause(true);
        Refresh();
    }
    m_waiting_text->Hide();
    m_tabs->InsertTabs();
    m_add->Show();
    m_remove->Show();
    Subscribe();
}

void CTavrelDlg::Subscribe() {
    const smart_ref<tavrel::daemon_stub> stub = service_client();
    std::weak_ptr<bool> alive = m_alive;
    auto live = [alive] {
        const std::shared_ptr<bool> still = alive.lock();
        return still && *still;
    };
    stub->on_properties_changed(
        [this, live](const smart_ref<rivlet::json::value>& properties) {
            if (live())
                OnPropertiesChanged(properties);
        },
        [](int) {});
    stub->on_namespaces_changed(
        [this, live](const tavrel::daemon::namespace_list& namespaces) {
            if (!live())
                return;
            if (CNamespacesDlg* page = CNamespacesDlg::Instance())
                page->OnNamespacesUpdated(namespaces); // shows and stores them
            if (CTabDlg* printers = m_tabs->GetPage(0))
                printers->Refresh();
        },
        [this, live](const tavrel::daemon::oid_list& oids) {
            if (!live())
                return;
            delete_rows("namespace", oids);
            if (CNamespacesDlg* page = CNamespacesDlg::Instance())
                page->OnNamespacesDeleted(oids);
            if (CTabDlg* printers = m_tabs->GetPage(0))
                printers->Refresh();
        },
        [](int) {});
    // The printers page keeps the service table and its rows up to date.
    CPrintersDlg::SetClientProvider([]() -> tavrel::daemon* { return service_client().get(); });
    stub->on_services_changed(
        [this, live](const tavrel::daemon::service_list& services) {
            if (!live())
                return;
            // The printers page keeps the service table (and its rows); the namespaces page its
            // printer rows.
            if (auto* printers = dynamic_cast<CPrintersDlg*>(m_tabs->GetPage(0)))
                printers->OnServicesUpdated(services);
            else
                for (const smart_ref<tavrel::service>& one : services)
                    one->save(true);
            if (CNamespacesDlg::Instance())
                for (const smart_ref<tavrel::service>& one : services)
                    CNamespacesDlg::Instance()->OnServiceUpdated(one);
        },
        [this, live](const tavrel::daemon::oid_list& oids) {
            if (!live())
                return;
            if (auto* printers = dynamic_cast<CPrintersDlg*>(m_tabs->GetPage(0)))
                printers->OnServicesDeleted(oids);
            else
                delete_rows("service", oids);
            if (CNamespacesDlg::Instance())
                for (std::uint64_t oid : oids)
                    CNamespacesDlg::Instance()->OnServiceDeleted(static_cast<std::int64_t>(oid));
        },
        [](int) {});
}

void CTavrelDlg::OnPropertiesChanged(const smart_ref<rivlet::json::value>& properties) {
    if (!properties || properties->type() != rivlet::json::object_type ||
        !properties->has_key("directory-service-domains"))
        return;
    m_domains.clear();
    const smart_ref<rivlet::json::value> list = (*properties)["directory-service-domains"];
    if (list->type() == rivlet::json::array_type)
        for (std::size_t i = 0; i < list->size(); ++i)
            m_domains.push_back(rivlet::make_ref<rivlet::ldap::domain>(*list->element(i)));
    RV_LOG(rivlet::log::debug, "directory-service domains: %d", static_cast<int>(m_domains.size()));
}

void CTavrelDlg::OnDisconnected() {
    if (m_state != state::waiting)
        RV_LOG(rivlet::log::debug, "settings window: waiting for service, loss %u", ++m_losses);
    m_state = state::waiting;
    // The current page hears that it stops being current before its tab goes.
    if (m_tabs->GetItemCount() > 0)
        if (CTabDlg* page = m_tabs->GetCurrentPage())
            page->OnPageHidden();
    while (m_tabs->GetItemCount() > 0)
        m_tabs->DeleteItem(0);
    for (int i = 0; i < m_tabs->GetPageCount(); ++i)
        if (CTabDlg* page = m_tabs->GetPage(i))
            page->Hide();
    m_add->Hide();
    m_remove->Hide();
    if (!m_waiting.IsAnimating())
        m_waiting.InitAnimation(this, WaitingPosition());
    else
        m_waiting.SetPause(false);
    m_waiting_text->Raise();
    m_waiting_text->Show();

    ForgetShownRows();
    if (const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance())
        for (const char* table : mirrored_tables)
            database->exec(std::string("DELETE FROM ") + table + ";");

    if (m_reconnect_scheduled)
        return;
    m_reconnect_scheduled = true;
    std::weak_ptr<bool> alive = m_alive;
    rivlet::runloop::instance()->dispatch_after(reconnect_interval_ms, [this, alive](void*) {
        const std::shared_ptr<bool> still = alive.lock();
        if (!still || !*still)
            return;
        m_reconnect_scheduled = false;
        Connect();
    });
}

// The pages keep rows of their own, which the next service's notifications only add to or change: a
// printer or namespace that the next service lacks would stay on show.
void CTavrelDlg::ForgetShownRows() {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    if (!database)
        return;
    auto oids_in = [&database](const char* table) {
        tavrel::daemon::oid_list oids;
        if (const smart_ref<rivlet::database::statement> rows =
                database->select(std::string("SELECT oid FROM ") + table + ";"))
            while (rows->step())
                oids.push_back(static_cast<std::uint64_t>(rows->column_int64(0)));
        return oids;
    };
    const tavrel::daemon::oid_list services = oids_in("service");
    const tavrel::daemon::oid_list namespaces = oids_in("namespace");
    auto* printers = dynamic_cast<CPrintersDlg*>(m_tabs->GetPage(0));
    if (printers != nullptr) {
        printers->OnServicesDeleted(services);
        printers->GetList()->DeleteAllItems();
    }
    if (CNamespacesDlg* page = CNamespacesDlg::Instance()) {
        for (std::uint64_t oid : services)
            page->OnServiceDeleted(static_cast<std::int64_t>(oid));
        page->OnNamespacesDeleted(namespaces);
    }
}

// The typed credentials are used by the proxy's next attempt, in this process's memory only; the
// service's proxy setting keeps its own.
bool CTavrelDlg::AskProxyCredentials() {
    CProxyLogin login(this);
    if (login.ShowModal() != wxID_OK)
        return false;
    const smart_ref<rivlet::proxy> current = rivlet::proxy::current();
    if (current) {
        std::string pair =
            login.GetUserName().ToStdString(wxConvUTF8) + ":" + login.GetPassword().ToStdString(wxConvUTF8);
        current->authorization = rivlet::base64::encode_unbroken(pair);
        wipe(pair);
    }
    return true;
}

void CTavrelDlg::OnHelp() {
    switch (m_help->GetMenuResult()) {
    case online_support_id:
        tavrel::ui::open_link(support_address);
        break;
    case user_manual_id:
        OpenUserManual();
        break;
    case about_command:
        // The about page is the last tab; without the service there are no tabs to show.
        m_tabs->SelectPage(CTavrelTabCtrl::page_count_max - 1);
        break;
    default:
        break;
    }
}

void CTavrelDlg::OpenUserManual() {
    tavrel::ui::open_link(user_manual_address);
}

void CTavrelDlg::ForgetCredentials() {
    wipe(m_user_name);
    wipe(m_password);
}
