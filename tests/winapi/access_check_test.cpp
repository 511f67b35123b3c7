// Access checks of client-named files judged for another account's token, the pinned paths that
// reach what was checked, the hand-over of a written file, and the exclusive file lock.
#include "winapi/access_check.h"
#include "winapi/files.h"

#include "support/temp_folder.h"
#include "support/text.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavrel_test::read_file;

// Builds, in a temporary folder opened to 0755, files and folders of two owners, root and nobody,
// whose modes give each case below a known answer.
class WinapiAccessCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Making files of nobody's with chown needs euid 0; the skip ends SetUp before any of the
        // setup below runs.
        if (::geteuid() != 0)
            GTEST_SKIP() << "judging for another account needs files of several owners";
        // The uid and gid of this token are what the chown calls below use, so it must be filled
        // first.
        ASSERT_EQ(winapi::token_for_user("nobody", nobody), winapi::ERROR_SUCCESS);
        ::chmod(folder.path().c_str(), 0755);
        std::filesystem::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), nobody.uid, nobody.gid), 0);
        // A folder only root may search, so closed/public, though 0644 itself, is out of nobody's
        // reach.
        std::filesystem::create_directories(closed);
        ::chmod(closed.c_str(), 0700);
        write(folder / "public", "public", 0644);
        write(folder / "private", "private", 0600);
        write(closed + "/public", "hidden", 0644);
        write(own + "/mine", "mine", 0600);
        ASSERT_EQ(::chown((own + "/mine").c_str(), nobody.uid, nobody.gid), 0);
        write(own + "/foreign", "foreign", 0644);
        // A link inside nobody's own folder that leads to root's 0600 file; the checks must judge
        // where it leads, not where it sits.
        std::filesystem::create_symlink(folder / "private", own + "/link");
    }

    // The temporary stream is closed and flushed at the end of its statement, before chmod sets
    // the exact mode regardless of the umask.
    static void write(const std::string& path, const std::string& text, unsigned mode) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }

    // Members are built in declaration order, and own and closed are made from folder, so folder
    // must stay first.
    tavrel_test::temp_folder folder;
    winapi::token nobody;
    const std::string own = folder / "own";
    const std::string closed = folder / "closed";
};

// Going up through nobody's folder still reaches a readable file; a relative name is refused
// outright, before any lookup.
TEST_F(WinapiAccessCheck, ReadsAreJudgedOnTheFileAndEveryFolderOnTheWay) {
    const struct {
        std::string path;
        winapi::error_code expected;
        const char* content;
    } cases[] = {
        {folder / "public", winapi::ERROR_SUCCESS, "public"},
        {own + "/mine", winapi::ERROR_SUCCESS, "mine"},
        {own + "/../public", winapi::ERROR_SUCCESS, "public"},
        {folder / "private", winapi::ERROR_ACCESS_DENIED, nullptr},
        {own + "/link", winapi::ERROR_ACCESS_DENIED, nullptr},
        {closed + "/public", winapi::ERROR_ACCESS_DENIED, nullptr},
        {own, winapi::ERROR_ACCESS_DENIED, nullptr},
        {folder / "missing", winapi::ERROR_FILE_NOT_FOUND, nullptr},
        {"own/mine", winapi::ERROR_INVALID_NAME, nullptr},
    };
    for (const auto& c : cases) {
        winapi::checked_path checked;
        EXPECT_EQ(winapi::check_read_access(nobody, c.path, checked), c.expected) << c.path;
        // Only successful cases give content; reading through the pinned path proves that it
        // reaches the checked file.
        if (c.content != nullptr) {
            EXPECT_EQ(read_file(checked.path()), c.content) << c.path;
        }
    }
    // Root reads anything.
    winapi::token root;
    // The same folder that stopped nobody is open to a token for uid 0.
    ASSERT_EQ(winapi::token_for_uid(0, root), winapi::ERROR_SUCCESS);
    winapi::checked_path checked;
    EXPECT_EQ(winapi::check_read_access(root, closed + "/public", checked), winapi::ERROR_SUCCESS);
}

// After the check the name is moved away and replaced by a link to root's private file, yet the
// pinned path still reads the original "mine".
TEST_F(WinapiAccessCheck, APinnedPathKeepsReachingTheCheckedFile) {
    winapi::checked_path checked;
    ASSERT_EQ(winapi::check_read_access(nobody, own + "/mine", checked), winapi::ERROR_SUCCESS);
    // Swapped for a link to a private file after the check: the pinned path still reads the original.
    std::filesystem::rename(own + "/mine", own + "/moved");
    std::filesystem::create_symlink(folder / "private", own + "/mine");
    EXPECT_EQ(read_file(checked.path()), "mine");
}

// Writing needs nobody's own folder and either a new name or a file nobody owns; a name that goes
// up to root's folder is refused, as are a trailing slash, "..", and a relative name.
TEST_F(WinapiAccessCheck, WritesNeedTheClientsFolderAndAFileOfItsOwn) {
    const struct {
        std::string path;
        winapi::error_code expected;
    } cases[] = {
        {own + "/new", winapi::ERROR_SUCCESS},
        {own + "/mine", winapi::ERROR_SUCCESS},
        {own + "/foreign", winapi::ERROR_ACCESS_DENIED},
        {own + "/link", winapi::ERROR_ACCESS_DENIED},
        {folder / "new", winapi::ERROR_ACCESS_DENIED},
        {own + "/../new", winapi::ERROR_ACCESS_DENIED},
        {own + "/missing/new", winapi::ERROR_PATH_NOT_FOUND},
        {own + "/", winapi::ERROR_INVALID_NAME},
        {own + "/..", winapi::ERROR_INVALID_NAME},
        {"new", winapi::ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        winapi::checked_path checked;
        EXPECT_EQ(winapi::check_write_access(nobody, c.path, checked), c.expected) << c.path;
    }

    // What the service writes at the pinned name becomes the client's; anything else is left alone.
    winapi::checked_path checked;
    ASSERT_EQ(winapi::check_write_access(nobody, own + "/new", checked), winapi::ERROR_SUCCESS);
    // Root writes through the pinned path; hand_to then gives the file to nobody, and the 0600
    // mode is kept.
    write(checked.path(), "written", 0600);
    EXPECT_EQ(checked.hand_to(nobody), winapi::ERROR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(::stat((own + "/new").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody.uid);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The name now holds a hard link to root's private file, and hand_to refuses it, leaving that
    // file owned by root.
    std::filesystem::remove(own + "/new");
    std::filesystem::create_hard_link(folder / "private", own + "/new");
    EXPECT_EQ(checked.hand_to(nobody), winapi::ERROR_ACCESS_DENIED);
    ASSERT_EQ(::stat((folder / "private").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
}

// The lock file is created with mode 0600. A second lock while the first descriptor is open fails
// and leaves second at -1; once first is closed, the lock can be taken again.
TEST(WinapiFileLock, OneHolderAtATimeUntilItsDescriptorCloses) {
    tavrel_test::temp_folder folder;
    const std::string path = folder / "lock";
    int first = -1;
    ASSERT_EQ(winapi::lock_file(path, first), winapi::ERROR_SUCCESS);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    int second = -1;
    EXPECT_EQ(winapi::lock_file(path, second), winapi::ERROR_LOCK_VIOLATION);
    EXPECT_EQ(second, -1);
    ::close(first);
    EXPECT_EQ(winapi::lock_file(path, second), winapi::ERROR_SUCCESS);
    ::close(second);

    // Through a link the lock is refused, and the test accepts any error code for it.
    std::filesystem::create_symlink(path, folder / "link");
    int through_link = -1;
    EXPECT_NE(winapi::lock_file(folder / "link", through_link), winapi::ERROR_SUCCESS);
}

} // namespace
