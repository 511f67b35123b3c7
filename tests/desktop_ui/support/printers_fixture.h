// The printers page's test fixture: the service program in a console run of its own (its PAM and
// group files bound over the system's in a mount namespace of the child alone), the page and its "+"
// and "-" buttons in a host dialog connected to it as an administrator, and an observer connection
// that makes printers and namespaces. Notifications reach the process's newest client alone: the
// host's connection is made last, subscribes, and records what it hears.
#pragma once

#include "TRDaemon.h"
#include "ui/CPrinterList.h"
#include "ui/CPrintersDlg.h"
#include "ui/runloop_bridge.h"

#include "desktop_ui/support/ui_session.h"
#include "support/loopback_peers.h"
#include "support/pam_matrix.h"
#include "support/temp_folder.h"

#include "Rivlet/RVDatabase.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_test {

// The application's client, which also writes down the changes it asks of the service.
class recording_stub : public tavrel::daemon_stub {
public:
    // One recorded call: the method name and its list argument written as JSON array text.
    struct request {
        std::string method;
        std::string params;
    };
    std::vector<request> requests;

    // Each override records the call first and then forwards the same arguments to daemon_stub, so
    // the request still reaches the service and requests keeps the calling order.
    void update_namespaces(const namespace_list& namespaces, status_completion callback) override {
        requests.push_back({"update_namespaces", list_text(namespaces)});
        daemon_stub::update_namespaces(namespaces, std::move(callback));
    }
    void update_services(const service_list& services, status_completion callback) override {
        requests.push_back({"update_services", list_text(services)});
        daemon_stub::update_services(services, std::move(callback));
    }
    void delete_services(const service_list& services, status_completion callback) override {
        requests.push_back({"delete_services", list_text(services)});
        daemon_stub::delete_services(services, std::move(callback));
    }
    // Counts the recorded calls with exactly this method name; zero when there are none.
    std::size_t count(const std::string& method) const {
        std::size_t found = 0;
        for (const request& each : requests)
            found += each.method == method ? 1 : 0;
        return found;
    }

private:
    // Serializes each element with its own to_json into a fresh object and appends it to one
    // array. The result compares requests by their text rather than by object identity.
    template <class List>
    static std::string list_text(const List& list) {
        const rivlet::smart_ref<rivlet::json::value> array = rivlet::json::make_array();
        for (const auto& each : list) {
            const rivlet::smart_ref<rivlet::json::value> one = rivlet::json::make_object();
            each->to_json(*one);
            array->push_back(one);
        }
        return array->to_string();
    }
};

class PrintersPage : public ::testing::Test {
protected:
    // Upper bound in milliseconds for every pump in this fixture: connecting, logging in, replies
    // and listing.
    static constexpr int guard_ms = 30000;
    // These must match the passdb entry SetUp writes and the adm membership it adds to the copied
    // group file.
    static constexpr const char* admin = "daemon";
    static constexpr const char* admin_password = "d-secret";

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service's own PAM files need root";
        const std::string module = pam_matrix_scope::module_path();
        if (module.empty())
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
        ASSERT_NE(ui_display(), nullptr);
        const std::filesystem::path base = folder.path();
        // The service reads these files only through the bind mounts made in start_service, so the
        // system's own PAM and group files are never touched.
        std::filesystem::create_directories(base / "pam.d");
        std::filesystem::create_directories(base / "data");
        std::ofstream(base / "passdb") << "daemon:d-secret:tavrel\n";
        std::ofstream(base / "pam.d" / "tavrel")
            << "auth required " << module << " passdb=" << (base / "passdb").string() << "\n"
            << "account required " << module << " passdb=" << (base / "passdb").string() << "\n";
        {
            // Copies /etc/group line by line and adds daemon to adm. "adm:x:4:" becomes
            // "adm:x:4:daemon", and "adm:x:4:syslog" becomes "adm:x:4:syslog,daemon". The prefix
            // test guarantees the line is not empty before back() is read.
            std::ifstream groups_in("/etc/group");
            std::ofstream groups_out(base / "group");
            std::string line;
            while (std::getline(groups_in, line)) {
                if (line.rfind("adm:", 0) == 0)
                    line += line.back() == ':' ? "daemon" : ",daemon";
                groups_out << line << "\n";
            }
        }
        start_service();

        // Creates the in-memory database and its tables once per process; later tests reuse it,
        // and TearDown only empties the tables.
        database();
        // The bridge runs before any connection is made, because connect() waits for its replies
        // with pump_until.
        bridge = std::make_unique<tavrel::ui::runloop_bridge>();
        ASSERT_TRUE(bridge->start());
        // The stub made last is the one that hears the process's notifications.
        observer = connect();
        ASSERT_TRUE(observer);
        client = connect();
        ASSERT_TRUE(client);
        // The page obtains its daemon from this provider, so it talks through the host's stub;
        // TearDown clears the provider again.
        CPrintersDlg::SetClientProvider([this]() -> tavrel::daemon* { return client.get(); });

        // Sizes and positions are in dialog units and converted to pixels, so the layout scales
        // with the dialog font.
        host = new wxDialog(nullptr, wxID_ANY, "Printers host", wxDefaultPosition, wxDefaultSize,
                            wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
        host->SetClientSize(host->ConvertDialogToPixels(wxSize(320, 300)));
        page = new CPrintersDlg;
        ASSERT_TRUE(page->Create(host, 107));
        page->SetSize(
            host->ConvertDialogToPixels(wxPoint(7, 7)).x, host->ConvertDialogToPixels(wxPoint(7, 7)).y,
            host->ConvertDialogToPixels(wxSize(300, 260)).x, host->ConvertDialogToPixels(wxSize(300, 260)).y);
        // The buttons carry the page's own ids but are bound straight to OnAdd and OnRemove, so a
        // click reaches the page without relying on event propagation.
        add =
            new wxButton(host, CPrintersDlg::add_button_id, "+", host->ConvertDialogToPixels(wxPoint(7, 280)),
                         host->ConvertDialogToPixels(wxSize(17, 14)));
        remove = new wxButton(host, CPrintersDlg::remove_button_id, "-",
                              host->ConvertDialogToPixels(wxPoint(27, 280)),
                              host->ConvertDialogToPixels(wxSize(17, 14)));
        add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { page->OnAdd(); });
        remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { page->OnRemove(); });
        page->Show();
        // Called after Show, standing in for the host telling the page it has become visible.
        page->OnPageShown();
        // The main window's part: the namespace rows mirrored, the services handed to the page.
        bool subscribed = false;
        // Updated namespaces are saved into the in-memory table and removed ones are deleted by
        // oid. The page null checks keep late notifications away from a page that TearDown is
        // about to destroy.
        client->on_namespaces_changed(
            [this](const tavrel::daemon::namespace_list& namespaces) {
                for (const rivlet::smart_ref<tavrel::nomspace>& one : namespaces)
                    one->save(true);
                if (page != nullptr)
                    page->GetList()->Refresh();
            },
            [this](const tavrel::daemon::oid_list& oids) {
                for (std::uint64_t oid : oids)
                    if (const auto found = tavrel::nomspace::find(static_cast<std::int64_t>(oid)))
                        found->remove();
                if (page != nullptr)
                    page->GetList()->Refresh();
            },
            [](int) {});
        // Every service and deleted oid heard is kept in the order it arrived, for the tests'
        // checks and failure messages, and is then passed on to the page.
        client->on_services_changed(
            [this](const tavrel::daemon::service_list& services) {
                service_notes.insert(service_notes.end(), services.begin(), services.end());
                if (page != nullptr)
                    page->OnServicesUpdated(services);
            },
            [this](const tavrel::daemon::oid_list& oids) {
                deleted_notes.insert(deleted_notes.end(), oids.begin(), oids.end());
                if (page != nullptr)
                    page->OnServicesDeleted(oids);
            },
            [&subscribed](int) { subscribed = true; });
        // Only the completion of the services subscription is awaited; the namespaces
        // subscription's completion is ignored.
        ASSERT_TRUE(pump_until([&] { return subscribed; }, guard_ms));
        ASSERT_TRUE(activate(host));
    }

    // The order matters. The page pointer is nulled before the host is destroyed so handlers skip
    // it; connections are closed while the bridge can still run their closes; the bridge stops
    // before the service process is ended.
    void TearDown() override {
        if (host != nullptr) {
            page = nullptr;
            host->Destroy();
            settle();
        }
        CPrintersDlg::SetClientProvider(nullptr);
        for (auto* stub : {client.get(), observer.get()})
            if (stub != nullptr && stub->is_connected())
                stub->rpc()->disconnect();
        if (bridge)
            settle(); // lets the closes run on the loop
        client = nullptr;
        observer = nullptr;
        if (bridge)
            bridge->stop();
        bridge.reset();
        service.reset();
        // Only rows are deleted; the tables stay for the next test, because database() returns
        // early once the manager exists.
        if (rivlet::database::manager::instance()) {
            rivlet::database::manager::instance()->exec("DELETE FROM service;");
            rivlet::database::manager::instance()->exec("DELETE FROM namespace;");
        }
    }

    // The service's child alone sees the bound PAM and group files, since the mount namespace is
    // private. ProgramData points the service's data at the test folder.
    void start_service() {
        const std::filesystem::path base = folder.path();
        const std::string script = "mount --bind " + (base / "pam.d").string() +
                                   " /etc/pam.d && mount --bind " + (base / "group").string() +
                                   " /etc/group && ProgramData=" + (base / "data").string() +
                                   " TAVREL_LOG_LEVEL=3 exec " TAVREL_SERVICE_PROGRAM;
        // unshare and sh exec the service in their place: it ends with the test however the test ends.
        service = std::make_unique<program>(
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
            (base / "service.log").string(), program::ends::with_caller);
        ASSERT_TRUE(service->started());
        // The service counts as up once its JSON-RPC port accepts connections; on timeout the
        // assertion prints the service log.
        ASSERT_TRUE(wait_for_port("127.0.0.1", 9631, guard_ms)) << service_log();
    }

    // Returns the whole service log as text, or an empty string if the file does not exist yet.
    std::string service_log() const {
        std::ifstream in(std::filesystem::path(folder.path()) / "service.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void database() {
        if (rivlet::database::manager::instance())
            return;
        ASSERT_TRUE(rivlet::database::manager::create(u":memory:"));
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_TRUE(tavrel::nomspace::create_table());
    }

    // 99 means "no answer yet". The function returns null if connecting or logging in gets no
    // answer within guard_ms or answers with a non-zero status.
    rivlet::smart_ref<recording_stub> connect() {
        rivlet::smart_ref<recording_stub> stub = rivlet::make_ref<recording_stub>();
        int connected = 99;
        stub->connect(rivlet::make_ref<rivlet::uri>("ws://127.0.0.1:9631/jsonrpc"),
                      [&connected](int status) { connected = status; });
        if (!pump_until([&] { return connected != 99; }, guard_ms) || connected != 0)
            return nullptr;
        int logged_in = 99;
        stub->login(admin, admin_password,
                    [&logged_in](int status, const std::string&) { logged_in = status; });
        if (!pump_until([&] { return logged_in != 99; }, guard_ms) || logged_in != 0)
            return nullptr;
        return stub;
    }

    // Waits for the reply of one call made by the observer.
    int call(const std::function<void(tavrel::daemon::status_completion)>& request) {
        int status = 99;
        request([&status](int result) { status = result; });
        pump_until([&] { return status != 99; }, guard_ms);
        return status;
    }

    // A printer of the service, made by the observer; its oid once the page lists it.
    std::int64_t make_printer(const std::string& display_name, const std::string& location, bool secure,
                              int kind = -1, const std::string& open_with = "", std::uint8_t flags = 0,
                              int bpp = 8) {
        // The name and the display name are the same. The virtual kind and the open-with attribute
        // are set only when they are given: kind >= 0 and open_with not empty.
        const rivlet::smart_ref<tavrel::printer> made = rivlet::make_ref<tavrel::printer>();
        made->name = display_name;
        made->display_name = display_name;
        made->location = location;
        made->secure = secure;
        made->auto_enable = false;
        made->hardware_flags = flags;
        made->bpp = bpp;
        if (kind >= 0)
            made->set<int>("virtual", kind);
        if (!open_with.empty())
            made->attributes["open-with"] = open_with;
        // The uuid is read before sending, because the oid is only known once the service's copy
        // appears in the in-memory table under that uuid.
        const std::string uuid = made->uuid;
        EXPECT_EQ(call([&](auto done) { observer->update_service(made, done); }), 0);
        std::int64_t oid = 0;
        pump_until(
            [&] {
                const auto found = tavrel::service::find_by_uuid(uuid);
                oid = found ? found->oid : 0;
                // The printer counts as made only when it both has an oid and is a row in the
                // page's list. Otherwise the failure is reported here and 0 or the unlisted oid is
                // returned.
                return oid != 0 && page->GetList()->FindOid(oid) >= 0;
            },
            guard_ms);
        if (oid == 0 || page->GetList()->FindOid(oid) < 0)
            ADD_FAILURE() << "printer " << display_name << " not listed (oid " << oid << ", rows "
                          << page->GetList()->GetItemCount() << ", notes " << service_notes.size() << ")\n"
                          << service_log();
        return oid;
    }

    // A namespace of the service; the namespaces in the in-memory table once it is mirrored.
    std::int64_t make_namespace(const std::string& uri, const std::vector<std::int64_t>& selected) {
        const rivlet::smart_ref<tavrel::nomspace> made = rivlet::make_ref<tavrel::nomspace>(uri);
        made->enabled = true;
        made->selected_services.insert(selected.begin(), selected.end());
        // Waits until the table holds more namespaces than before. Then the oid is looked up by
        // URI text: the last match wins, and 0 is returned if none matches.
        const int before = tavrel::count<tavrel::nomspace>();
        EXPECT_EQ(call([&](auto done) { observer->update_namespace(made, done); }), 0) << service_log();
        pump_until([&] { return tavrel::count<tavrel::nomspace>() > before; }, guard_ms);
        std::int64_t oid = 0;
        for (auto each = tavrel::nomspace::all(); each.get(); each.next())
            if (each.get()->uri_text() == uri)
                oid = each.get()->oid;
        return oid;
    }

    // Sets the selection of an existing namespace through the observer and waits for the mirror.
    void select_in(std::int64_t namespace_oid, const std::vector<std::int64_t>& selected) {
        const auto found = tavrel::nomspace::find(namespace_oid);
        ASSERT_TRUE(found);
        // The existing row is changed and marked dirty before sending. The wait then compares the
        // mirrored selection as a set, so duplicate oids in selected collapse.
        found->selected_services = std::set<std::int64_t>(selected.begin(), selected.end());
        found->dirty = true;
        ASSERT_EQ(call([&](auto done) { observer->update_namespace(found, done); }), 0);
        const std::set<std::int64_t> wanted(selected.begin(), selected.end());
        ASSERT_TRUE(pump_until(
            [&] {
                const auto now = tavrel::nomspace::find(namespace_oid);
                return now && now->selected_services == wanted;
            },
            guard_ms));
    }

    // Returns the oid of the first local namespace in the table, or 0 when there is none.
    std::int64_t local_namespace() {
        for (auto each = tavrel::nomspace::all(); each.get(); each.next())
            if (each.get()->is_local())
                return each.get()->oid;
        return 0;
    }

    // A click at a point of the list's client area.
    void click_list(int x, int y) {
        // The point is converted to screen coordinates for the display's click. Settling first
        // lets pending layout and paint finish; the click's result is not checked.
        const wxPoint at = page->GetList()->ClientToScreen(wxPoint(x, y));
        settle();
        ui_display()->click(at.x, at.y);
    }

    temp_folder folder;
    std::unique_ptr<program> service;
    std::unique_ptr<tavrel::ui::runloop_bridge> bridge;
    // The stub created last, so per the overview it is the one that hears notifications; the page
    // uses it through the provider.
    rivlet::smart_ref<recording_stub> client;
    rivlet::smart_ref<recording_stub> observer;
    wxDialog* host = nullptr;
    CPrintersDlg* page = nullptr;
    wxButton* add = nullptr;
    wxButton* remove = nullptr;
    // Every service heard through notifications, in arrival order, across the whole test.
    std::vector<rivlet::smart_ref<tavrel::service>> service_notes;
    std::vector<std::uint64_t> deleted_notes;
};

} // namespace tavrel_test
