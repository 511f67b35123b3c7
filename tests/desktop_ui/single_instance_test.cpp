// One settings window per user: the folder of the user's own (another owner's refused), the lock held
// by the first process, and the first instance hearing only peers of its own uid.
#include "ui/single_instance.h"

#include "Rivlet/RVRunLoop.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tavrel::settings::single_instance;

// Runs body in a child process (as uid when it is not 0) and returns its exit code.
int in_child(uid_t uid, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && ::setuid(uid) != 0)
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, FolderOfTheUsersOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another owner's folder needs root";
    tavrel_test::temp_folder runtime;
    tavrel_test::temp_folder temporary;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const std::string own = runtime.path() + "/tavrel";
    EXPECT_EQ(tavrel::settings::instance_folder(), own);
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder another user made there is not used: the temporary one of this user's own is.
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(tavrel::settings::instance_folder(),
              temporary.path() + "/tavrel-" + std::to_string(::getuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
}

TEST(SingleInstance, SecondClaimTellsTheFirstAndOtherUsersAreNotHeard) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a peer of another uid needs root";
    tavrel_test::temp_folder folder;
    const std::string place = folder.path();
    EXPECT_EQ(single_instance().claim(""), single_instance::unknown) << "no folder: run as first";

    single_instance first;
    ASSERT_EQ(first.claim(place), single_instance::first);
    std::vector<std::string> heard;
    first.listen([&heard](const std::string& message) { heard.push_back(message); });

    EXPECT_EQ(in_child(0,
                       [&] {
                           single_instance second;
                           return second.claim(place) == single_instance::second;
                       }),
              0);

    // Opened to everyone so that another uid's peer reaches the socket at all.
    ASSERT_EQ(::chmod(place.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((place + "/" + tavrel::settings::instance_name).c_str(), 0777), 0);
    EXPECT_EQ(in_child(65534, [&] { return single_instance::notify_first(place, "from another user"); }), 0);
    const std::string long_message(1000, 'x');
    EXPECT_EQ(in_child(0, [&] { return single_instance::notify_first(place, long_message); }), 0);

    // Peers are accepted in order: once this user's message is heard, the other's was dropped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heard.empty() && std::chrono::steady_clock::now() < deadline)
        rivlet::runloop::instance()->run_without_waiting();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::string(tavrel::settings::max_instance_message, 'x'));
}

} // namespace
