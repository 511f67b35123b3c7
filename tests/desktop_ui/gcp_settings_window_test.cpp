// The Cloud Print sign-in from the settings window against the running service: "+", "New Google
// Namespace..." and the provider's button pressed through the X server, the token exchange with the
// tests' own provider, the new namespace as an administrator's observer hears it, the account's user
// information, the failures' messages, and the most detailed logs of both programs.
#include "ui/CGCPDlg.h"
#include "ui/CMenuButton.h"
#include "ui/CNamespacesDlg.h"
#include "ui/CServiceLogin.h"
#include "ui/CTavrelDlg.h"
#include "ui/CTavrelTabCtrl.h"
#include "ui/gcp_sign_in_settings.h"

#include "app.h"
#include "ui/CTavrelApp.h"

#include "Rivlet/RVJSON.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"

#include "desktop_ui/support/service_session.h"
#include "desktop_ui/support/ui_session.h"
#include "support/cloud_origin.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <wx/button.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/webview.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using rivlet::smart_ref;
using tavrel_test::cloud;
using tavrel_test::pump_until;

constexpr int guard_ms = 60000;
constexpr const char* client_identifier = "client-7";
constexpr const char* client_secret = "Se&cr=et-Of-The-Client";
constexpr const char* sign_in_code = "4/Co&De-Of-The-Window";
constexpr const char* refresh_token = "1//0gReFrEsH-Of_The~Window.x";
constexpr const char* sign_in_access = "ya29.AcCeSs-Of-The-Sign-In";
constexpr const char* service_access = "ya29.AcCeSs-Of-The-Service";
constexpr const char* account = "ann@example.test";

using tavrel_test::read_file;

// The form fields of a body, in order, decoded.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::stringstream text(body);
    for (std::string piece; std::getline(text, piece, '&');) {
        const auto equals = piece.find('=');
        if (equals == std::string::npos)
            fields.emplace_back(piece, "");
        else
            fields.emplace_back(piece.substr(0, equals), rivlet::uri::unescape(piece.substr(equals + 1)));
    }
    return fields;
}

std::string field(const std::string& body, const std::string& name) {
    for (const auto& [key, value] : form_fields(body))
        if (key == name)
            return value;
    return std::string();
}

std::vector<tavrel_test::cloud_request> requests_to(const std::string& path) {
    std::vector<tavrel_test::cloud_request> found;
    for (const auto& r : cloud().seen)
        if (r.path == path)
            found.push_back(r);
    return found;
}

// A step run on the toolkit's loop every few milliseconds until it returns true: the nested loops of
// a popup menu and a modal dialog turn it too, where the test's own code waits for them to end. A
// step that has not succeeded by its guard fails the test and presses Escape, so that a menu or
// dialog that never reached the state it waits for cannot hold its nested loop, and the test, for ever.
class loop_step : public wxTimer {
public:
    explicit loop_step(std::function<bool()> step, int guard = guard_ms,
                       std::function<std::string()> describe = nullptr)
        : m_step(std::move(step)), m_describe(std::move(describe)),
          m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(guard)) {
        Start(20);
    }
    ~loop_step() override { Stop(); }
    bool done() const { return m_done; }
    void Notify() override {
        if (m_done)
            return;
        if (m_step()) {
            m_done = true;
            Stop();
        } else if (std::chrono::steady_clock::now() > m_deadline) {
            Stop();
            ADD_FAILURE() << "a step on the toolkit's loop did not succeed within its guard"
                          << (m_describe ? ": " + m_describe() : std::string());
            tavrel_test::ui_display()->key("Escape");
        }
    }

private:
    std::function<bool()> m_step;
    std::function<std::string()> m_describe;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_done = false;
};

template <typename T>
T* shown_top_level() {
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* found = dynamic_cast<T*>(window);
            found != nullptr && found->IsShown() && !found->IsBeingDeleted())
            return found;
    return nullptr;
}

// Whether window is the top of the root window's stack: the menu, which no window manager places,
// is put there by the X server when it is mapped.
bool on_top(Display* display, ::Window window) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return true;
    const bool top = count > 0 && children[count - 1] == window;
    if (children != nullptr)
        XFree(children);
    return top;
}

wxPoint centre(const wxRect& area) {
    return wxPoint(area.x + area.width / 2, area.y + area.height / 2);
}

bool click(const wxPoint& point) {
    return tavrel_test::ui_display()->click(point.x, point.y);
}

// The provider's authorization page: a button over the whole view that redirects to the redirect URI
// with the query the test chose ("$STATE" standing for the state the page was given).
std::string redirect_query = "code=4%2FCo%26De-Of-The-Window&state=$STATE";

void serve_authorization_page() {
    cloud().routes["/cloudprint/auth"] = [](const smart_ref<rivlet::http::request>& r,
                                            const rivlet::http::connection::respond_function& respond) {
        auto parameters = r->uri->query_parameters();
        std::string query = redirect_query;
        if (const auto at = query.find("$STATE"); at != std::string::npos)
            query.replace(at, 6, parameters["state"]);
        const std::string target = parameters["redirect_uri"] + "?" + query;
        const std::string body = "<!DOCTYPE html><html><body style='margin:0'><button id='allow' "
                                 "style='position:fixed;left:0;top:0;width:100%;height:100%' "
                                 "onclick=\"location.href='" +
                                 target + "'\">Allow</button></body></html>";
        respond(tavrel_test::answer(200, body, {{"Content-Type", "text/html"}}), false);
    };
}

class GcpSettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || tavrel_test::pam_matrix_scope::module_path().empty())
            GTEST_SKIP() << "the service session needs root and pam_matrix";
        redirect_query = "code=4%2FCo%26De-Of-The-Window&state=$STATE";
        serve_authorization_page();
        cloud().routes["/o/oauth2/token"] = [](const auto& r, const auto& respond) {
            // The window's exchange of the code, or the service's refresh.
            const std::string reply =
                field(r->body, "grant_type") == "authorization_code"
                    ? R"({"access_token":")" + std::string(sign_in_access) + "\"" +
                          (token_reply.empty() ? "" : R"(,"refresh_token":")" + token_reply + "\"") + "}"
                    : R"({"access_token":")" + std::string(service_access) + R"(","expires_in":3600})";
            respond(tavrel_test::answer(token_status, reply, {{"Content-Type", "application/json"}}), false);
        };
        cloud().routes["/cloudprint/list"] = tavrel_test::json_route(
            200, R"({"success":true,"request":{"user":")" + std::string(account) + R"("},"printers":[]})");
        cloud().routes["/cloudprint/register"] =
            tavrel_test::json_route(200, R"({"success":true,"printers":[{"id":"cloud-1"}]})");
        // A picture on a plain-HTTP origin: it must never be asked for.
        userinfo_body = R"({"name":"Ann","picture":"http://127.0.0.1:)" + std::to_string(plain.port) +
                        R"(/cloudprint/picture"})";
        cloud().routes["/cloudprint/userinfo"] = tavrel_test::json_route(200, userinfo_body);
        cloud().routes["/cloudprint/picture"] = tavrel_test::json_route(200, "{}");

        // The embedded browser trusts the test authority for the origin; its sandbox would keep its
        // page process from the test's own X server.
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        GTlsCertificate* certificate = g_tls_certificate_new_from_file((folder / "ca.pem").c_str(), nullptr);
        ASSERT_NE(certificate, nullptr);
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), certificate,
                                                          "127.0.0.1");
        g_object_unref(certificate);

        // The service reads the test authority's file without the right to override permissions.
        ::chmod(folder.path().c_str(), 0755);
        tavrel_test::service_options options;
        options.log_level = "20";
        options.environment = {"SSL_CERT_FILE=" + std::string(folder / "ca.pem")};
        service = std::make_unique<tavrel_test::service_session>(options);
        ASSERT_TRUE(service->ready()) << service->why();
        // The service's settings, read by both programs: this process takes the service's folder.
        const char* before = std::getenv("ProgramData");
        saved_program_data = before != nullptr ? before : "";
        had_program_data = before != nullptr;
        ::setenv("ProgramData", (service->folder() / "data").c_str(), 1);
        SetSetting(tavrel::ui::gcp_sign_in_settings::authorization_endpoint_value,
                   cloud_server.base() + "/cloudprint/auth");
        SetSetting(tavrel::ui::gcp_sign_in_settings::token_endpoint_value,
                   cloud_server.base() + "/o/oauth2/token");
        SetSetting(tavrel::ui::gcp_sign_in_settings::userinfo_endpoint_value,
                   cloud_server.base() + "/cloudprint/userinfo");
        SetSetting(tavrel::ui::gcp_sign_in_settings::client_identifier_value, client_identifier);
        SetSetting(tavrel::ui::gcp_sign_in_settings::client_secret_value, client_secret);
        SetSetting("ApiBaseUri", cloud_server.base() + "/cloudprint/");
        // No push server: its connection fails on loopback and is tried again later.
        SetSetting("PushHost", "127.0.0.1");
        {
            winapi::registry_key key;
            ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine,
                                             tavrel::ui::gcp_sign_in_settings::key, key),
                      0u);
            ASSERT_EQ(winapi::reg_set_dword(key, "PushPort", tavrel_test::free_port()), 0u);
        }
        observer = std::make_unique<tavrel_test::admin_observer>(service->folder());
        ASSERT_TRUE(observer->wait_for("READY\n")) << observer->record() << service->read_log();
        if (tavrel::app::instance() == nullptr) {
            static char name[] = "Tavrel";
            static char* argv[] = {name, nullptr};
            new tavrel::app(1, argv, &tavrel::ui::create);
        }
    }

    void TearDown() override {
        StopLog();
        if (window)
            window->Destroy();
        tavrel_test::settle();
        if (tavrel::app::instance() != nullptr)
            if (const auto stub = tavrel::app::instance()->daemon())
                stub->on_close(nullptr);
        observer.reset();
        service.reset();
        if (had_program_data)
            ::setenv("ProgramData", saved_program_data.c_str(), 1);
        else
            ::unsetenv("ProgramData");
        if (const auto database = rivlet::database::manager::instance())
            for (const char* table : {"namespace", "service", "job"})
                database->exec(std::string("DELETE FROM ") + table + ";");
    }

    void SetSetting(const char* name, const std::string& value) {
        winapi::registry_key key;
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine,
                                         tavrel::ui::gcp_sign_in_settings::key, key),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, name, winapi::REG_SZ, value), 0u);
    }

    // This process's log at the most detailed level goes to a file from here on.
    void StartLog() {
        log_path = folder / "tavrel.log";
        saved_stderr = ::dup(2);
        const int file = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, 2);
        ::close(file);
        saved_level = rivlet::get_log_level();
        rivlet::log::set_level(20);
    }
    void StopLog() {
        if (saved_stderr < 0)
            return;
        rivlet::log::set_level(saved_level);
        ::dup2(saved_stderr, 2);
        ::close(saved_stderr);
        saved_stderr = -1;
    }

    // A condition waited for on the toolkit's loop while the service's log is read along.
    bool Wait(const std::function<bool()>& condition, int guard = guard_ms) {
        return pump_until(
            [&] {
                service->read_log();
                return condition();
            },
            guard);
    }

    // The settings window, logged in as the administrator through its login dialog, on the
    // namespaces page; a printer shared by the first namespace.
    void OpenSettingsWindow() {
        window = new CTavrelDlg;
        ASSERT_TRUE(window->Create(nullptr));
        bool activated = false;
        loop_step login([&] {
            auto* dialog = shown_top_level<CServiceLogin>();
            if (dialog == nullptr)
                return false;
            if (!dialog->IsActive()) {
                if (!activated)
                    tavrel_test::ui_display()->xdotool(
                        {"search", "--onlyvisible", "--name", "^Tavrel Login$", "windowactivate"});
                activated = true;
                return false;
            }
            // The user name field has the focus.
            tavrel_test::ui_display()->xdotool({"type", "--delay", "10", tavrel_test::administrator});
            tavrel_test::ui_display()->key("Tab");
            tavrel_test::ui_display()->xdotool(
                {"type", "--delay", "10", tavrel_test::administrator_password});
            tavrel_test::ui_display()->key("Return");
            return true;
        });
        window->Show();
        ASSERT_TRUE(Wait([&] { return window->GetState() == CTavrelDlg::state::connected; }))
            << service->read_log();
        ASSERT_TRUE(login.done());
        ASSERT_TRUE(tavrel_test::activate(window));
        stub = tavrel::app::instance()->daemon();

        // A printer, shared by the set-up's local namespace: the first row the new account copies.
        auto printer = rivlet::make_ref<tavrel::printer>();
        printer->name = "office";
        printer->display_name = "Office";
        int added = -1;
        stub->update_services({printer}, [&](int status) { added = status; });
        ASSERT_TRUE(Wait([&] { return added != -1; }));
        ASSERT_EQ(added, 0) << service->read_log();
        smart_ref<tavrel::service> shared;
        ASSERT_TRUE(Wait([&] {
            tavrel::service::cursor rows = tavrel::service::all();
            shared = rows.get();
            tavrel::nomspace::cursor spaces = tavrel::nomspace::all();
            return shared && spaces.get();
        })) << service->read_log();
        smart_ref<tavrel::nomspace> first = tavrel::nomspace::all().get();
        ASSERT_EQ(first->host(), "local.");
        auto changed = rivlet::make_ref<tavrel::nomspace>(*first->as_json());
        changed->select_service(*shared);
        changed->dirty = true;
        int updated = -1;
        stub->update_namespace(changed, [&](int status) { updated = status; });
        ASSERT_TRUE(Wait([&] {
            const auto now = tavrel::nomspace::find(first->oid);
            return updated != -1 && now && now->selected_services.count(shared->oid) == 1;
        })) << service->read_log();
        first_services = tavrel::nomspace::find(first->oid)->selected_services;

        // The namespaces tab, clicked.
        CTavrelTabCtrl* tabs = window->GetTabCtrl();
        const wxRect tab = tabs->GetItemRect(1);
        ASSERT_FALSE(tab.IsEmpty());
        ASSERT_TRUE(click(tabs->ClientToScreen(centre(tab))));
        ASSERT_TRUE(Wait([&] { return tabs->GetCurrentPageIndex() == 1; }));
        page = CNamespacesDlg::Instance();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->IsShown());
        // The messages would be modal boxes; the test reads them instead.
        page->show_error = [this](const wxString& text) { errors.push_back(text.ToStdString(wxConvUTF8)); };
    }

    // "+", then "New Google Namespace..." in its menu: the sign-in window with the provider's page.
    // A loaded X server sometimes leaves the menu blind to the pointer, or lets it close on Return
    // without taking the item: the test then opens it again, as a user would.
    CGCPDlg* OpenSignIn() {
        cloud().seen.clear();
        wxButton* add = window->GetAddButton();
        // The page shows "+" when it is shown; a click before the X server maps it reaches nothing.
        if (!Wait([&] { return add->IsShownOnScreen(); })) {
            ADD_FAILURE() << "+ not shown";
            return nullptr;
        }
        tavrel_test::settle();
        bool in_menu = false;
        std::string menu_results;
        auto tracked = page->track_menu;
        page->track_menu = [&](wxMenu& menu, const wxPoint& at) {
            in_menu = true;
            const int chosen = tracked(menu, at);
            in_menu = false;
            menu_results += "(" + std::to_string(chosen) + ")";
            return chosen;
        };
        int clicks = 0;
        int moves = 0;
        std::string last;
        const auto long_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
        auto clicked = long_ago;
        auto returned = long_ago;
        auto moved = long_ago;
        auto raised = long_ago;
        int raises = 0;
        CGCPDlg* dialog = nullptr;
        std::string stack;
        loop_step choose(
            [&] {
                if ((dialog = shown_top_level<CGCPDlg>()) != nullptr)
                    return true;
                const auto now = std::chrono::steady_clock::now();
                wxMenu* menu = page->GetAddMenu();
                wxMenuItem* item = menu != nullptr
                                       ? menu->FindItem(CMenuButton::ToolkitId(CNamespacesDlg::new_google_id))
                                       : nullptr;
                GtkWidget* widget = item != nullptr ? item->GetMenuItem() : nullptr;
                if (widget == nullptr || !gtk_widget_get_mapped(widget)) {
                    // No menu open (never opened, or closed without the item): "+" again. A menu on
                    // its way up is given time.
                    const auto pause = in_menu ? std::chrono::seconds(10) : std::chrono::seconds(2);
                    if (now - clicked > pause && now - returned > std::chrono::seconds(2)) {
                        ++clicks;
                        moves = 0;
                        moved = long_ago;
                        clicked = now;
                        click(centre(tavrel_test::screen_rect(add)));
                    }
                    return false;
                }
                GtkMenuShell* shell = GTK_MENU_SHELL(gtk_widget_get_parent(widget));
                GtkWidget* selected = gtk_menu_shell_get_selected_item(shell);
                gint x = 0, y = 0;
                gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
                GtkAllocation area;
                gtk_widget_get_allocation(widget, &area);
                {
                    GdkDisplay* display = gtk_widget_get_display(widget);
                    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
                    gint px = 0, py = 0;
                    gdk_device_get_position(pointer, nullptr, &px, &py);
                    GtkWidget* grab = gtk_grab_get_current();
                    last = "pointer " + std::to_string(px) + "," + std::to_string(py) + " item " +
                           std::to_string(x + area.x) + "," + std::to_string(y + area.y) + " " +
                           std::to_string(area.width) + "x" + std::to_string(area.height) + "; X grab " +
                           (gdk_display_device_is_grabbed(display, pointer) ? "held" : "none") +
                           "; toolkit grab " + (grab == nullptr ? "none" : G_OBJECT_TYPE_NAME(grab)) +
                           "; selected " +
                           (selected == nullptr  ? "none"
                            : selected == widget ? "the item"
                                                 : "another") +
                           "; " + std::to_string(moves) + " pointings, " + std::to_string(raises) +
                           " raises of the menu";
                }
                if (!gtk_widget_is_sensitive(widget)) {
                    last += "; item disabled";
                    return false;
                }
                // A loaded openbox can restack the dialog's frame over the menu after the menu was
                // mapped: the menu is then neither seen nor pointed at, and the next click on "+"
                // closes it unchosen. Put it back where the X server mapped it, on top.
                {
                    GtkWidget* top = gtk_widget_get_toplevel(gtk_widget_get_parent(widget));
                    const ::Window menu_window = gdk_x11_window_get_xid(gtk_widget_get_window(top));
                    if (!on_top(GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget)), menu_window)) {
                        if (now - raised > std::chrono::milliseconds(500)) {
                            raised = now;
                            ++raises;
                            tavrel_test::ui_display()->xdotool({"windowraise", std::to_string(menu_window)});
                        }
                        return false;
                    }
                }
                // Pointing selects the item; Enter takes it (a click this soon after the menu opened
                // counts as the release of the one that opened it). Only the menu's own selection
                // counts: a loaded toolkit can show the item lit while another one is selected, and
                // Enter then closes the menu with nothing chosen.
                if (selected == widget) {
                    if (now - returned > std::chrono::seconds(2)) {
                        returned = now;
                        tavrel_test::ui_display()->key("Return");
                    }
                    return false;
                }
                // The toolkit selects an item when the pointer crosses into it, not when it moves inside:
                // a crossing it got late or not at all (a loaded X server) is made again by
                // coming down from the item above, as a hand would. No key is pressed while the pointer's
                // events may still be on their way: a Down then lands after the selection and moves it off.
                if (now - moved < std::chrono::seconds(1))
                    return false;
                const int centre_x = x + area.x + area.width / 2;
                const int centre_y = y + area.y + area.height / 2;
                if (moves % 2 == 1)
                    tavrel_test::ui_display()->xdotool(
                        {"mousemove", std::to_string(centre_x), std::to_string(centre_y - area.height)});
                tavrel_test::ui_display()->xdotool(
                    {"mousemove", std::to_string(centre_x), std::to_string(centre_y)});
                moved = now;
                ++moves;
                if (moves == 20 && stack.empty()) {
                    GtkWidget* top = gtk_widget_get_toplevel(gtk_widget_get_parent(widget));
                    stack = "menu window " +
                            std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top))) + "\n" +
                            tavrel_test::program_output({"xwininfo", "-root", "-children"});
                    tavrel_test::ui_display()->capture("gcp-menu", 0, 0, 1280, 1024);
                }
                return false;
            },
            2 * guard_ms,
            [&] {
                std::string windows;
                for (wxWindow* top : wxTopLevelWindows)
                    if (top->IsShown()) {
                        windows += " [" + wxString(top->GetClassInfo()->GetClassName()).ToStdString() +
                                   " \"" + top->GetLabel().ToStdString() + "\"";
                        if (auto* d = dynamic_cast<wxDialog*>(top); d != nullptr && d->IsModal())
                            windows += " modal";
                        windows += "]";
                    }
                return last + "; " + std::to_string(clicks) + " clicks of +; the menu returned " +
                       menu_results + "; shown:" + windows + "\n" + stack;
            });
        const bool shown = Wait([&] { return choose.done(); }, 2 * guard_ms + 5000);
        page->track_menu = tracked;
        if (!shown || dialog == nullptr)
            return nullptr;
        if (!Wait([&] { return !requests_to("/cloudprint/auth").empty() && !dialog->Browser()->IsBusy(); })) {
            ADD_FAILURE() << "the provider's page was "
                          << (requests_to("/cloudprint/auth").empty() ? "not " : "") << "asked for; the view "
                          << (dialog->Browser()->IsBusy() ? "is still busy" : "is idle");
            return nullptr;
        }
        return dialog;
    }

    // The provider's button, pressed; what the view loaded afterwards is recorded.
    bool PressAllow(CGCPDlg* dialog) {
        loaded.clear();
        wxWebView* view = dialog->Browser();
        view->Bind(wxEVT_WEBVIEW_LOADED, [this, view](wxWebViewEvent& event) {
            event.Skip();
            // The status of the answer the view holds.
            WebKitWebResource* main =
                webkit_web_view_get_main_resource(static_cast<WebKitWebView*>(view->GetNativeBackend()));
            WebKitURIResponse* response = main != nullptr ? webkit_web_resource_get_response(main) : nullptr;
            loaded.emplace_back(event.GetURL().ToStdString(wxConvUTF8),
                                response != nullptr ? webkit_uri_response_get_status_code(response) : 0);
        });
        if (!tavrel_test::activate(dialog))
            return false;
        return click(centre(tavrel_test::screen_rect(dialog->Browser())));
    }

    // Every request the provider heard, for a failure's message.
    static std::string Seen() {
        std::string text;
        for (const auto& r : cloud().seen)
            text += r.method + " " + r.path + "?" + r.query + " " + r.header("Authorization") + "\n";
        return text;
    }

    // The authorization request's query parameter name.
    static std::string authorization_parameter(const std::string& name) {
        const auto asked = requests_to("/cloudprint/auth");
        if (asked.empty())
            return std::string();
        rivlet::uri parsed;
        parsed.query = asked.back().query;
        return parsed.query_parameters()[name];
    }

    // Every update notification of a namespace with the given URI, as the observer heard it.
    std::vector<smart_ref<tavrel::nomspace>> Announced(const std::string& uri) const {
        std::vector<smart_ref<tavrel::nomspace>> found;
        for (const std::string& line : observer->notifications()) {
            const auto parsed = rivlet::json::value::parse(line);
            if (!parsed || (*parsed)->type() != rivlet::json::object_type || !(*parsed)->has_key("method") ||
                (*(*parsed))["method"]->as_string() != "update_namespaces_notification")
                continue;
            const smart_ref<rivlet::json::value> params = (*(*parsed))["params"];
            for (std::size_t i = 0; i < params->size(); ++i) {
                const smart_ref<rivlet::json::value> list = params->element(i);
                std::vector<smart_ref<rivlet::json::value>> objects;
                if (list->type() == rivlet::json::array_type)
                    for (std::size_t j = 0; j < list->size(); ++j)
                        objects.push_back(list->element(j));
                else
                    objects.push_back(list);
                for (const auto& object : objects) {
                    if (object->type() != rivlet::json::object_type)
                        continue;
                    auto one = rivlet::make_ref<tavrel::nomspace>(*object);
                    if (one->uri_text() == uri)
                        found.push_back(one);
                }
            }
        }
        return found;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::cloud_origin cloud_server{folder / "ca.pem"};
    tavrel_test::origin plain{"127.0.0.1", false};
    std::unique_ptr<tavrel_test::service_session> service;
    std::unique_ptr<tavrel_test::admin_observer> observer;
    CTavrelDlg* window = nullptr;
    CNamespacesDlg* page = nullptr;
    smart_ref<tavrel::daemon_stub> stub;
    std::set<std::int64_t> first_services;
    std::vector<std::string> errors;
    std::vector<std::pair<std::string, unsigned>> loaded;
    std::string userinfo_body;
    static inline std::string token_reply = refresh_token;
    static inline std::uint16_t token_status = 200;
    std::string saved_program_data;
    bool had_program_data = false;
    std::string log_path;
    int saved_stderr = -1;
    int saved_level = 0;
};

TEST_F(GcpSettingsWindow, SignsInThroughTheNamespacesPageAndTheServiceTakesTheAccount) {
    token_reply = refresh_token;
    token_status = 200;
    StartLog();
    OpenSettingsWindow();
    if (HasFatalFailure())
        return;
    CGCPDlg* dialog = OpenSignIn();
    ASSERT_NE(dialog, nullptr) << service->read_log();
    wxWeakRef<CGCPDlg> sign_in_window(dialog);
    EXPECT_EQ(dialog->GetTitle(), "Add Google Cloud Print Account");
    const auto sign_in = dialog->SignIn();
    ASSERT_TRUE(sign_in);
    const std::string state = authorization_parameter("state");
    EXPECT_EQ(state, sign_in->state());
    const std::string redirect_uri = authorization_parameter("redirect_uri");
    const std::string port = std::to_string(sign_in->port());
    EXPECT_EQ(redirect_uri, "http://localhost:" + port + "/" + port);
    EXPECT_EQ(authorization_parameter("client_id"), client_identifier);

    ASSERT_TRUE(PressAllow(dialog));
    // The browser shows the closing page, then the window goes.
    ASSERT_TRUE(Wait([&] { return !sign_in_window; })) << service->read_log();
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.back().first.rfind(redirect_uri + "?", 0), 0u) << loaded.back().first;
    EXPECT_EQ(loaded.back().second, 200u);

    // The token endpoint got the five fields in order; the redirect URI as the page was given it.
    std::vector<tavrel_test::cloud_request> exchanges;
    ASSERT_TRUE(Wait([&] {
        exchanges.clear();
        for (const auto& r : requests_to("/o/oauth2/token"))
            if (field(r.body, "grant_type") == "authorization_code")
                exchanges.push_back(r);
        return !exchanges.empty();
    })) << Seen();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].header("Content-Type"), "application/x-www-form-urlencoded");
    const std::vector<std::pair<std::string, std::string>> expected = {{"code", sign_in_code},
                                                                       {"client_id", client_identifier},
                                                                       {"client_secret", client_secret},
                                                                       {"redirect_uri", redirect_uri},
                                                                       {"grant_type", "authorization_code"}};
    EXPECT_EQ(form_fields(exchanges[0].body), expected);

    // The observer hears the new namespace with the first namespace's services.
    const std::string uri = "gcp://localhost?refresh_token=" + std::string(refresh_token);
    ASSERT_TRUE(Wait([&] { return !Announced(uri).empty(); })) << observer->record() << service->read_log();
    const smart_ref<tavrel::nomspace> made = Announced(uri).front();
    EXPECT_TRUE(made->enabled);
    EXPECT_EQ(made->selected_services, first_services);
    EXPECT_FALSE(first_services.empty());
    EXPECT_TRUE(errors.empty()) << errors.front();

    // The service names the account; the page lists it and asks for its user information once,
    // with the service's access token in a header.
    CNamespaceTree::item* row = nullptr;
    ASSERT_TRUE(Wait([&] {
        row = page->GetTree()->FindNamespaceItem(made->oid);
        return row != nullptr && row->space->attributes.count("userinfo") != 0;
    })) << Seen()
        << (row ? row->space->as_json()->to_string() : "no row");
    EXPECT_EQ(row->text, account);
    EXPECT_EQ(row->space->attributes["userinfo"], userinfo_body);
    auto asked = requests_to("/cloudprint/userinfo");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].query, "alt=json");
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + std::string(service_access));

    // Later notifications of the account ask nothing more and keep its user information.
    auto again = rivlet::make_ref<tavrel::nomspace>(*row->space->as_json());
    again->selected_services.clear();
    again->dirty = true;
    int updated = -1;
    stub->update_namespace(again, [&](int status) { updated = status; });
    ASSERT_TRUE(Wait([&] {
        row = page->GetTree()->FindNamespaceItem(made->oid);
        return updated != -1 && row != nullptr && row->space->selected_services.empty();
    })) << service->read_log();
    EXPECT_EQ(updated, 0);
    bool round_trip = false;
    stub->noop([&](int) { round_trip = true; });
    ASSERT_TRUE(Wait([&] { return round_trip; }));
    EXPECT_EQ(requests_to("/cloudprint/userinfo").size(), 1u);
    EXPECT_EQ(row->space->attributes["userinfo"], userinfo_body);
    EXPECT_TRUE(requests_to("/cloudprint/picture").empty()) << "a plain-HTTP picture was fetched";

    // Neither program's most detailed log holds a code, a token or a secret.
    window->Destroy();
    window = nullptr;
    tavrel_test::settle();
    StopLog();
    const std::string service_log = service->stop();
    const std::string desktop_log = read_file(log_path);
    EXPECT_NE(desktop_log.find("accepted connection on port"), std::string::npos) << "the log was captured";
    EXPECT_NE(service_log.find("update_namespaces"), std::string::npos) << service_log;
    const std::vector<std::string> secrets = {sign_in_code,
                                              rivlet::uri::escape(sign_in_code),
                                              state,
                                              refresh_token,
                                              rivlet::uri::escape(refresh_token),
                                              sign_in_access,
                                              service_access,
                                              client_secret,
                                              rivlet::uri::escape(client_secret)};
    for (const std::string& secret : secrets) {
        EXPECT_EQ(desktop_log.find(secret), std::string::npos) << secret << " in the settings window's log";
        EXPECT_EQ(service_log.find(secret), std::string::npos) << secret << " in the service's log";
    }
}

// The failures of the table, each through the window; the service's refusal of a new account is
// left to the flow's own test, as the running service takes every Cloud Print namespace.
TEST_F(GcpSettingsWindow, FailuresEndInTheirMessagesOrKeepWaiting) {
    OpenSettingsWindow();
    if (HasFatalFailure())
        return;
    const std::string token_endpoint = cloud_server.base() + "/o/oauth2/token";
    const std::string down =
        "https://127.0.0.1:" + std::to_string(tavrel_test::free_port()) + "/o/oauth2/token";
    const std::string with_state = "code=4%2Fc&state=$STATE";
    struct row {
        const char* name;
        std::string query;
        std::string endpoint;
        std::uint16_t status;
        std::string token;
        // Empty: the redirect is refused (400) and the sign-in keeps waiting.
        std::string message;
    };
    const row rows[] = {
        {"consent refused", "error=access_denied&state=$STATE", token_endpoint, 200, refresh_token,
         "An internal error prevented this operation from completing."},
        {"wrong state", "code=4%2Fc&state=" + std::string(32, '0'), token_endpoint, 200, refresh_token, ""},
        {"missing state", "code=4%2Fc", token_endpoint, 200, refresh_token, ""},
        {"token endpoint down", with_state, down, 200, refresh_token, "No response from 127.0.0.1"},
        {"status 500", with_state, token_endpoint, 500, refresh_token,
         "Received a 500 error code from 127.0.0.1"},
        {"no refresh token", with_state, token_endpoint, 200, "",
         "Bad refresh token received from 127.0.0.1"},
        {"token with &", with_state, token_endpoint, 200, "a&b", "Bad refresh token received from 127.0.0.1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        redirect_query = r.query;
        token_status = r.status;
        token_reply = r.token;
        SetSetting(tavrel::ui::gcp_sign_in_settings::token_endpoint_value, r.endpoint);
        errors.clear();
        CGCPDlg* dialog = OpenSignIn();
        ASSERT_NE(dialog, nullptr) << service->read_log();
        wxWeakRef<CGCPDlg> sign_in_window(dialog);
        const auto sign_in = dialog->SignIn();
        ASSERT_TRUE(PressAllow(dialog));
        if (r.message.empty()) {
            ASSERT_TRUE(Wait([&] { return !loaded.empty(); }));
            EXPECT_EQ(loaded.back().first.rfind(sign_in->redirect_uri() + "?", 0), 0u) << loaded.back().first;
            EXPECT_EQ(loaded.back().second, 400u);
            EXPECT_TRUE(sign_in->running());
            ASSERT_TRUE(sign_in_window);
            EXPECT_TRUE(dialog->IsShown());
            EXPECT_TRUE(requests_to("/o/oauth2/token").empty());
            // The close box ends it.
            dialog->Close();
            EXPECT_FALSE(dialog->IsShown());
            EXPECT_FALSE(sign_in->running());
            dialog->Destroy();
            tavrel_test::settle();
        } else {
            ASSERT_TRUE(Wait([&] { return !sign_in_window && !errors.empty(); })) << service->read_log();
            EXPECT_EQ(errors, std::vector<std::string>{r.message});
            EXPECT_FALSE(sign_in->running());
        }
        EXPECT_TRUE(errors.empty() == r.message.empty());
    }
    SetSetting(tavrel::ui::gcp_sign_in_settings::token_endpoint_value, token_endpoint);
    bool round_trip = false;
    stub->noop([&](int) { round_trip = true; });
    ASSERT_TRUE(Wait([&] { return round_trip; }));
    EXPECT_EQ(observer->record().find("gcp://"), std::string::npos) << "no account was made";
}

} // namespace
