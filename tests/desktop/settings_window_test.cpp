// The settings window as a program on an X server of the test's own, against the recording server on
// the service's port: the waiting state, the administrator login asked again after a refusal, the
// subscriptions in order, reconnection without asking again, one instance per user, and how the
// window ends (a service signal, Esc, Enter). And the programs the window tests start end with the
// test however it ends.
#include "support/service_process.h"
#include "support/settings_window.h"

#include "Rivlet/RVJSON.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using rivlet::smart_ref;
using rivlet::json::value;
using tavrel_test::ended;
using tavrel_test::eventually;

namespace {

constexpr const char* good_password = "Adm1n-secret";
constexpr const char* bad_password = "wrong-guess";
constexpr const char* refused_login =
    R"({"reply": {"error": {"code": -32002, "message": "Not Authorized"}}})";
constexpr const char* accepted_login = R"({"reply": {"result": ["session-token-77"]}})";

std::string method_of(const std::string& message) {
    const auto parsed = value::parse(message);
    if (!parsed || (*parsed)->type() != rivlet::json::object_type || !(*parsed)->has_key("method"))
        return std::string();
    return (*(*parsed))["method"]->as_string();
}

std::vector<std::string> methods_of(const tavrel_test::recording_server& server) {
    std::vector<std::string> methods;
    for (const std::string& message : server.messages())
        methods.push_back(method_of(message));
    return methods;
}

std::string notification(const std::string& method, const std::string& params) {
    std::string text = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
    // As a JSON string inside the script.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

class SettingsWindow : public tavrel_test::settings_window_test {};

TEST_F(SettingsWindow, WaitsThenLogsInAndReconnectsWithoutAskingAgain) {
    window = start_window();
    ASSERT_TRUE(window->wait_for("settings window: waiting for service, loss 1")) << window->log();
    ASSERT_TRUE(eventually([&] { return shown("Tavrel"); })) << window->log();
    EXPECT_TRUE(capture("settings_waiting").valid());
    EXPECT_FALSE(shown("Tavrel Login")) << "no login without a service";

    // The first login is refused: the dialog asks again and nothing else goes to the service.
    const std::string first = folder.path() + "/first";
    std::filesystem::create_directories(first);
    auto server = std::make_unique<tavrel_test::recording_server>(
        first, std::string(R"({"login": [)") + refused_login + "," + accepted_login + "]}");
    ASSERT_TRUE(server->ready());
    log_in("daemon", bad_password);
    ASSERT_TRUE(eventually([&] { return server->messages().size() >= 1; }));
    log_in("daemon", good_password, true);
    const std::vector<std::string> expected = {"login", "login", "on_properties_changed",
                                               "on_namespaces_changed", "on_services_changed"};
    ASSERT_TRUE(eventually([&] { return server->messages().size() >= expected.size(); })) << window->log();
    EXPECT_EQ(methods_of(*server), expected);
    const std::vector<std::string> messages = server->messages();
    EXPECT_NE(messages[0].find(bad_password), std::string::npos);
    EXPECT_NE(messages[1].find(good_password), std::string::npos);
    EXPECT_NE(messages[2].find("session-token-77"), std::string::npos) << "the token comes first";
    ASSERT_TRUE(window->wait_for("settings window: connected"));
    EXPECT_TRUE(capture("settings_connected").valid());

    // Stopped and started twice: the waiting state each time, then the same credentials again.
    for (int round = 0; round < 2; ++round) {
        server->stop();
        ASSERT_TRUE(
            window->wait_for("settings window: waiting for service, loss " + std::to_string(round + 2)))
            << window->log();
        const std::string again = folder.path() + "/again" + std::to_string(round);
        std::filesystem::create_directories(again);
        server = std::make_unique<tavrel_test::recording_server>(
            again, R"({"login": [)" + std::string(accepted_login) + "]}");
        ASSERT_TRUE(server->ready());
        ASSERT_TRUE(eventually([&] { return server->messages().size() >= 4; })) << window->log();
        EXPECT_EQ(methods_of(*server), std::vector<std::string>(expected.begin() + 1, expected.end()));
        EXPECT_NE(server->messages()[0].find(good_password), std::string::npos);
        EXPECT_FALSE(shown("Tavrel Login")) << "the credentials of this process are used again";
    }

    // A second start: no window, exit 0; the first, minimised, comes back active.
    const std::string main_id = shown_window("Tavrel");
    ASSERT_FALSE(main_id.empty()) << "the main window is not shown; " << window->log();
    ASSERT_EQ(display->xdotool({"windowminimize", "--sync", main_id}), 0);
    {
        tavrel_test::tavrel_run second(folder.path(), {}, "20",
                                       {"DISPLAY=" + display->display(), "XDG_RUNTIME_DIR=" + runtime,
                                        "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita"});
        EXPECT_EQ(second.finish(), 0) << second.log();
        EXPECT_EQ(second.log().find("update check"), std::string::npos) << second.log();
    }
    EXPECT_TRUE(eventually([&] { return active_window() == main_id; })) << active_window() << " " << main_id;
    EXPECT_EQ(windows_named("Tavrel").size(), 1u);

    // Enter does nothing; Esc ends the window with 0.
    ASSERT_EQ(display->xdotool({"windowactivate", "--sync", main_id}), 0);
    display->xdotool({"key", "Return"});
    display->xdotool({"key", "Escape"});
    ASSERT_TRUE(eventually([&] { return ended(*window); })) << "Esc closes the window";
    EXPECT_EQ(window->finish(), 0) << window->log();
    EXPECT_EQ(window->log().find("received signal"), std::string::npos) << "Enter did not end it";
    EXPECT_EQ(window->log().find(good_password), std::string::npos);
    EXPECT_EQ(window->log().find(bad_password), std::string::npos);
    EXPECT_EQ(window->log().find("session-token-77"), std::string::npos);
}

TEST_F(SettingsWindow, AnySignalEndsItWithZeroAndDomainsChangeOnlyWhenAnnounced) {
    const std::string domains = R"({"directory-service-domains": [{"name": "a.test"}, {"name": "b.test"}]})";
    const std::string script =
        std::string(R"({"login": [)") + accepted_login + R"(], "on_properties_changed": [{"after": [)" +
        notification("properties_changed_notification", "[" + domains + "]") + "," +
        notification("properties_changed_notification", R"([{"other-setting": 3}])") + "," +
        notification("properties_changed_notification", R"([{"directory-service-domains": []}])") +
        R"(]}], "on_services_changed": [{"after": [)" + notification("signal", "[3]") + "]}]}";
    tavrel_test::recording_server server(folder.path(), script);
    ASSERT_TRUE(server.ready());
    window = start_window();
    log_in("daemon", good_password);
    ASSERT_TRUE(eventually([&] { return ended(*window); })) << "a signal closes the window";
    EXPECT_EQ(window->finish(), 0) << window->log();
    const std::string& log = window->log();
    const std::size_t two = log.find("directory-service domains: 2");
    const std::size_t none = log.find("directory-service domains: 0");
    EXPECT_NE(two, std::string::npos) << log;
    EXPECT_NE(none, std::string::npos) << log;
    EXPECT_LT(two, none);
    EXPECT_EQ(log.find("directory-service domains:", two + 1), none) << "a list without the member keeps it";
    EXPECT_NE(log.find("received signal 3"), std::string::npos) << log;
}

// A test that dies at once (a sanitizer's halt, a crash, the driver's timeout) takes the programs it
// started along: the settings window's and the service's stand-ins here, and X with its session.
TEST(SettingsWindowPeersDeathTest, TheProgramsATestStartedEndWhenItDies) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service runs in a network namespace of the test's own";
    tavrel_test::temp_folder folder;
    const std::string pids = folder.path() + "/pids";
    // The child forks from here, with the folder already made: this process runs no other thread yet.
    // The style is this case's alone: the rest of the program's death tests keep theirs.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            // The programs must not keep the death test's own pipe open, or its end would wait for them.
            for (int descriptor = 3; descriptor < 1024; ++descriptor)
                ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
            tavrel_test::program_run sleeper("/bin/sleep", {"600"});
            tavrel_test::service_process service(folder.path() + "/data", "3");
            if (sleeper.running() && service.wait_for("Starting run loop"))
                std::ofstream(pids) << sleeper.pid() << " " << service.pid() << "\n";
            // No destructor runs, as after a sanitizer's report.
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    GTEST_FLAG_SET(death_test_style, style);
    std::ifstream written(pids);
    pid_t sleeper = 0, service = 0;
    written >> sleeper >> service;
    ASSERT_GT(sleeper, 0) << "the programs did not start";
    ASSERT_GT(service, 0) << "the programs did not start";
    // Gone, or a zombie that nobody has reaped yet: either way it runs no more.
    const auto runs = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state;
        stat >> number >> name >> state;
        return !state.empty() && state != "Z" && state != "X";
    };
    EXPECT_TRUE(eventually([&] { return !runs(sleeper); })) << "a program outlived its test";
    EXPECT_TRUE(eventually([&] { return !runs(service); })) << "the service outlived its test";
}

} // namespace
