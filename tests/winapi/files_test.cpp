// Tests of the crash-safe file operations: owner-only creation, temporary files, copies, replaces.
#include "winapi/files.h"
#include "winapi/impersonation.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned file_mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(Files, PrivateFilesAreNewAndOwnerOnly) {
    tavrel_test::temp_folder folder;
    const std::string path = folder / "data";
    EXPECT_EQ(winapi::create_private_file(path), winapi::ERROR_SUCCESS);
    EXPECT_EQ(file_mode(path), 0600u);
    std::ofstream(path) << "kept";
    EXPECT_EQ(winapi::create_private_file(path), winapi::ERROR_FILE_EXISTS);
    EXPECT_EQ(contents(path), "kept");
    EXPECT_EQ(winapi::create_private_file(folder / "missing/data"), winapi::ERROR_FILE_NOT_FOUND);
}

TEST(Files, CopyAndReplace) {
    tavrel_test::temp_folder folder;
    const std::string source = folder / "source";
    const std::string big(200 * 1024 + 7, 'z'); // more than one buffer
    std::ofstream(source) << big;
    std::string temp;
    ASSERT_EQ(winapi::create_temp_file_beside(folder / "target", temp), winapi::ERROR_SUCCESS);
    EXPECT_EQ(temp.rfind(folder / "target.tmp-", 0), 0u);
    EXPECT_EQ(file_mode(temp), 0600u);
    ASSERT_EQ(winapi::copy_file(source, temp), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::flush_file(temp), winapi::ERROR_SUCCESS);
    std::ofstream(folder / "target") << "old";
    ASSERT_EQ(winapi::replace_file(temp, folder / "target"), winapi::ERROR_SUCCESS);
    EXPECT_EQ(contents(folder / "target"), big);
    EXPECT_EQ(file_mode(folder / "target"), 0600u);

    EXPECT_EQ(winapi::copy_file(folder / "missing", temp), winapi::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(winapi::delete_file(folder / "target"), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::delete_file(folder / "target"), winapi::ERROR_SUCCESS); // already gone
}

// A process killed while it wrote a temporary file beside a target (a backup) left the file and its
// SQLite journal: the next temporary file made in that folder removes them, but never those of a
// process that still runs, nor files that only look alike.
TEST(Files, TemporaryFilesOfEndedProcessesGoBeforeTheNextOne) {
    tavrel_test::temp_folder folder;
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string dead = std::to_string(ended);
    const std::string alive = std::to_string(::getppid());
    const std::vector<std::string> stale = {"backup.db.tmp-" + dead + "-a1B2c3",
                                            "backup.db.tmp-" + dead + "-a1B2c3-journal",
                                            "other.db.tmp-" + dead + "-Zz9Yy8"};
    const std::vector<std::string> kept = {
        "backup.db.tmp-" + alive + "-q1w2e3", "backup.db.tmp-" + dead + "-short",
        "backup.db.tmp-x" + dead + "-a1B2c3", "notes.tmp-" + dead + "-a1B2c3.txt", "backup.db"};
    for (const std::string& name : stale)
        std::ofstream(folder / name) << "copy";
    for (const std::string& name : kept)
        std::ofstream(folder / name) << "keep";
    std::string temp;
    ASSERT_EQ(winapi::create_temp_file_beside(folder / "backup.db", temp), winapi::ERROR_SUCCESS);
    EXPECT_EQ(temp.rfind(folder / ("backup.db.tmp-" + std::to_string(::getpid()) + "-"), 0), 0u) << temp;
    for (const std::string& name : stale)
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(temp));
}

// A folder reached as its owner reaches it: whose it is (the user whose link leads the path, else the
// folder's owner), walked with that owner's rights, so that what he may not search stops the walk and
// what he may not write stays closed to what is made there; and what goes in later goes to the folder
// reached, whatever its path leads to by then.
TEST(Files, AFolderIsReachedWithItsOwnersRights) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of another user need root";
    constexpr uid_t user = 4242;
    tavrel_test::temp_folder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const auto made = [&](const std::string& name, uid_t owner, mode_t mode) {
        std::filesystem::create_directories(folder / name);
        return ::chown((folder / name).c_str(), owner, owner) == 0 &&
               ::chmod((folder / name).c_str(), mode) == 0;
    };
    const auto linked = [&](const std::string& name, const std::string& target, uid_t owner) {
        return ::symlink(target.c_str(), (folder / name).c_str()) == 0 &&
               ::lchown((folder / name).c_str(), owner, owner) == 0;
    };
    ASSERT_TRUE(made("root-only", 0, 0755));
    ASSERT_TRUE(made("users", 0, 0755));
    ASSERT_TRUE(made("users/own", user, 0755));
    ASSERT_TRUE(made("closed", 0, 0700));
    ASSERT_TRUE(made("closed/open", 0, 0777));
    ASSERT_TRUE(made("sticky", 0, 01777));
    ASSERT_TRUE(linked("by-root", folder / "root-only", 0));
    ASSERT_TRUE(linked("users/to-root", folder / "root-only", user));
    ASSERT_TRUE(linked("users/to-own", "own", user));
    ASSERT_TRUE(linked("users/through-closed", folder / "closed/open", user));
    ASSERT_TRUE(linked("users/up", "..", user));
    ASSERT_TRUE(linked("chain", "users/to-root", 0));
    ASSERT_TRUE(linked("loop", "loop", 0));
    // The user's link into a sticky folder that all may write, where another's link leads on: where the
    // kernel protects such links (fs.protected_symlinks) it follows that one for nobody but its owner and
    // the folder's, so not for the user whose walk it is; elsewhere it leads on.
    ASSERT_TRUE(linked("sticky/others", folder / "users/own", 4243));
    ASSERT_TRUE(linked("users/to-sticky", folder / "sticky/others", user));
    char protected_links = '0';
    std::ifstream("/proc/sys/fs/protected_symlinks") >> protected_links;
    std::ofstream(folder / "a-file") << "x";

    struct walk_case {
        std::string path;
        winapi::error_code result;
        std::uint32_t owner;
        std::string reached;  // the folder reached, when it is one
        bool owner_may_write; // whether the owner may make a file there
    };
    const walk_case cases[] = {
        {folder / "users/own", winapi::ERROR_SUCCESS, user, folder / "users/own", true},
        {folder / "root-only", winapi::ERROR_SUCCESS, 0, folder / "root-only", true},
        {folder / "by-root", winapi::ERROR_SUCCESS, 0, folder / "root-only", true},
        {folder / "users/to-root", winapi::ERROR_SUCCESS, user, folder / "root-only", false},
        {folder / "users/to-own", winapi::ERROR_SUCCESS, user, folder / "users/own", true},
        {folder / "users/to-own/", winapi::ERROR_SUCCESS, user, folder / "users/own", true},
        {folder / "users/through-closed", winapi::ERROR_ACCESS_DENIED, 0, "", false},
        {folder / "users/up/root-only", winapi::ERROR_SUCCESS, user, folder / "root-only", false},
        {folder / "users/up/users/own", winapi::ERROR_SUCCESS, user, folder / "users/own", true},
        {folder / "chain", winapi::ERROR_SUCCESS, user, folder / "root-only", false},
        protected_links != '0'
            ? walk_case{folder / "users/to-sticky", winapi::ERROR_ACCESS_DENIED, 0, "", false}
            : walk_case{folder / "users/to-sticky", winapi::ERROR_SUCCESS, user, folder / "users/own", true},
        // Its owner's own link he follows, and writes only where he may.
        {folder / "sticky/others", winapi::ERROR_SUCCESS, 4243, folder / "users/own", false},
        {folder / "loop", winapi::ERROR_ACCESS_DENIED, 0, "", false},
        {folder / "a-file", winapi::ERROR_DIRECTORY, 0, "", false},
        {folder / "missing/folder", winapi::ERROR_PATH_NOT_FOUND, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        winapi::held_folder held;
        EXPECT_EQ(winapi::open_folder_as_owner(c.path, held), c.result);
        EXPECT_EQ(held.is_open(), !c.reached.empty());
        if (c.reached.empty())
            continue;
        EXPECT_EQ(held.owner().uid, c.owner);
        EXPECT_EQ(std::filesystem::canonical(held.path()), std::filesystem::canonical(c.reached));
        int made_file = -1;
        {
            const winapi::impersonation as_owner(held.owner());
            made_file = ::openat(held.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        }
        EXPECT_EQ(made_file >= 0, c.owner_may_write);
        if (made_file >= 0)
            ::close(made_file);
    }

    // Held, the folder keeps taking what goes in even once its path is given to another folder.
    winapi::held_folder held;
    ASSERT_EQ(winapi::open_folder_as_owner(folder / "users/own", held), winapi::ERROR_SUCCESS);
    std::filesystem::rename(folder / "users/own", folder / "users/moved");
    ASSERT_TRUE(linked("users/own", folder / "root-only", 0));
    std::ofstream(held.path() + "/document") << "here";
    EXPECT_EQ(contents(folder / "users/moved/document"), "here");
    EXPECT_FALSE(std::filesystem::exists(folder / "root-only/document"));
}

// Whether a folder takes new files and a file can be opened for writing, with the system's words for
// why not.
TEST(Files, WritableFoldersAndFilesAreToldApartWithTheReason) {
    tavrel_test::temp_folder folder;
    std::ofstream(folder / "file") << "x";
    std::string cause;
    EXPECT_TRUE(winapi::may_create_files_in(folder.path(), cause));
    // The folder keeps only what was there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    EXPECT_TRUE(winapi::may_write_file(folder / "file", cause));
    const struct {
        bool folder;
        std::string path;
        std::string cause;
    } refused[] = {
        {true, folder / "missing", "No such file or directory"},
        {true, folder / "file", "Not a directory"},
        {false, folder / "missing", "No such file or directory"},
        {false, folder.path(), "Is a directory"},
    };
    for (const auto& r : refused) {
        cause.clear();
        EXPECT_FALSE(r.folder ? winapi::may_create_files_in(r.path, cause)
                              : winapi::may_write_file(r.path, cause))
            << r.path;
        EXPECT_EQ(cause, r.cause) << r.path;
    }
}

} // namespace
