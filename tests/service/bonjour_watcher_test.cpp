// Tests of the Bonjour service watcher with a short poll period: a real avahi-daemon, started and
// stopped by the test in its own mount and network namespaces, is seen coming and going; a missing
// one is reported once as not running and its failed queries are logged.
#include "mDNSResponder_win32.h"

#include "Rivlet/RVRunLoop.h"

#include "support/avahi_daemon.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::uint64_t test_period_ms = 20;
// Failure guard only.
constexpr std::uint64_t guard_ms = 30000;

// Runs the run loop until stop_when holds after a call of the subscriber, or the guard fires.
class subscriber {
public:
    std::function<void(bool)> callback() {
        return [this](bool running) {
            heard.push_back(running);
            if (until && until())
                rivlet::runloop::instance()->stop();
        };
    }

    void run_until(std::function<bool()> condition) {
        until = std::move(condition);
        if (until())
            return;
        const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
        void* guard = loop->create_timer(guard_ms);
        loop->schedule(guard, [loop](void*) { loop->stop(); });
        loop->run(rivlet::runloop::until_stopped);
        loop->cancel(guard);
        until = nullptr;
    }

    std::vector<bool> heard;
    std::function<bool()> until;
};

TEST(BonjourWatcher, SeesARealAvahiDaemonStartAndStop) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/avahi-daemon"))
        GTEST_SKIP() << "needs root and avahi-daemon to run one in namespaces of its own";
    tavrel_test::temp_folder folder;
    tavrel_test::environment_scope pid_file("TAVREL_AVAHI_PID_FILE", folder / "run/pid");

    subscriber first;
    const auto watcher = mDNSResponder::on_change(first.callback(), test_period_ms);
    EXPECT_EQ(first.heard, std::vector<bool>{false}) << "told at once";

    auto avahi = std::make_unique<tavrel_test::avahi_daemon>(folder);
    first.run_until([&first] { return first.heard.size() >= 2; });
    EXPECT_EQ(first.heard, (std::vector<bool>{false, true}));

    // A watcher that starts while the service runs is told so at once, and nothing more while it keeps
    // running.
    subscriber second;
    const auto later = mDNSResponder::on_change(second.callback(), test_period_ms);
    EXPECT_EQ(second.heard, std::vector<bool>{true});

    avahi->stop();
    first.run_until([&first] { return first.heard.size() >= 3; });
    EXPECT_EQ(first.heard, (std::vector<bool>{false, true, false}));
    second.run_until([&second] { return second.heard.size() >= 2; });
    EXPECT_EQ(second.heard, (std::vector<bool>{true, false}));

    watcher->stop();
    later->stop();
    // The stopped watchers' timers fire once more and call nobody.
    const std::uint64_t polls = watcher->polls;
    rivlet::runloop::instance()->dispatch_after(test_period_ms * 3,
                                                [](void*) { rivlet::runloop::instance()->stop(); });
    rivlet::runloop::instance()->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(watcher->polls, polls);
    EXPECT_EQ(first.heard.size(), 3u);
}

TEST(BonjourWatcher, WithoutTheServiceItIsToldOnceAndEveryFailedQueryIsLogged) {
    tavrel_test::environment_scope program("TAVREL_AVAHI_PROGRAM", "/nonexistent/avahi-daemon");
    subscriber only;
    CaptureStderr();
    const auto watcher = mDNSResponder::on_change(only.callback(), test_period_ms);
    // Polls are counted as they happen; the run ends after the third.
    const std::function<void()> check = [&] {
        if (watcher->polls >= 3)
            rivlet::runloop::instance()->stop();
        else
            rivlet::runloop::instance()->dispatch_after(test_period_ms, [&check](void*) { check(); });
    };
    check();
    only.run_until([] { return false; });
    watcher->stop();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(only.heard, std::vector<bool>{false});
    EXPECT_GE(watcher->polls, 3u);
    std::size_t logged = 0;
    for (std::size_t at = log.find("OpenService() failed: 1060"); at != std::string::npos;
         at = log.find("OpenService() failed: 1060", at + 1))
        ++logged;
    EXPECT_EQ(logged, watcher->polls) << log;
}

} // namespace
