// The session behind every settings window test: namespaces, X server, window manager and toolkit,
// started once before the first test and ended after the last.
#include "desktop_ui/support/ui_session.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <memory>

// GTK, fontconfig and GLib keep caches for the life of the process; the sanitizer's leak check is
// about our code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libgio-2.0\nleak:libatk\nleak:libharfbuzz\nleak:libX11\n"
           "leak:libdbus\nleak:libwx_gtk3u_core\nleak:libwx_baseu\nleak:libgdk_pixbuf\nleak:libatk-bridge\n"
           "leak:libepoxy\nleak:libxkbcommon\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\n";
}

namespace tavrel_test {

namespace {

std::unique_ptr<x_session> session;
std::unique_ptr<wxEventLoopBase> main_loop;

class ui_environment : public ::testing::Environment {
public:
    void SetUp() override {
        // Fixed ports (the service's 9631) and the X server's abstract socket stay inside.
        // A private mount namespace too, made while the program has one thread: the service tests
        // mount their PAM and group files over the system's.
        if (::geteuid() == 0 && ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
            run_program({"ip", "link", "set", "lo", "up"});
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        }
        session = std::make_unique<x_session>();
        ASSERT_TRUE(session->running()) << "Xvfb and openbox";
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_THEME", "Adwaita", 1);
        static int argc = 1;
        static char name[] = "tests_desktop_ui";
        static char* argv[] = {name, nullptr};
        // A failed toolkit assertion fails the test instead of opening a dialog nobody closes.
        wxSetAssertHandler([](const wxString& file, int line, const wxString& function,
                              const wxString& condition, const wxString& message) {
            ADD_FAILURE() << "toolkit assertion " << condition << " in " << function << " (" << file << ":"
                          << line << "): " << message;
        });
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
        main_loop.reset(wxTheApp->GetTraits()->CreateEventLoop());
        wxEventLoopBase::SetActive(main_loop.get());
    }
    void TearDown() override {
        settle();
        wxEventLoopBase::SetActive(nullptr);
        main_loop.reset();
        wxTheApp->OnExit();
        wxEntryCleanup();
        session.reset();
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ui_environment);

} // namespace

x_session* ui_display() {
    return session.get();
}

bool pump_until(const std::function<bool()>& condition, int guard_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop->Pending())
            loop->Dispatch();
        else
            loop->DispatchTimeout(5);
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }
    return true;
}

void settle() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop == nullptr)
        return;
    // Two quiet turns in a row: paint events that the first turn caused have run too.
    int quiet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
        wxTheApp->ProcessPendingEvents();
        if (loop->Pending()) {
            loop->Dispatch();
            quiet = 0;
            continue;
        }
        const bool dispatched = loop->DispatchTimeout(20) > 0;
        wxTheApp->ProcessIdle();
        quiet = dispatched ? 0 : quiet + 1;
    }
}

bool activate(wxWindow* top_level) {
    top_level->Show();
    top_level->Raise();
    if (!pump_until([top_level] { return top_level->IsShownOnScreen(); }))
        return false;
    settle();
    // The window manager activates it; the loop must turn meanwhile, so xdotool does not wait.
    const std::string title = top_level->GetLabel().ToStdString();
    session->xdotool({"search", "--name", "^" + title + "$", "windowactivate"});
    auto* frame = dynamic_cast<wxTopLevelWindow*>(top_level);
    const bool active = pump_until([frame] { return frame == nullptr || frame->IsActive(); });
    settle();
    return active;
}

wxRect screen_rect(const wxWindow* window) {
    return wxRect(window->GetScreenPosition(), window->GetSize());
}

screenshot capture(const std::string& name, const wxWindow* window) {
    settle();
    const wxRect area = screen_rect(window);
    return session->capture(name, area.x, area.y, area.width, area.height);
}

} // namespace tavrel_test
