// Tests of the crash-safe file operations: owner-only creation, temporary files, copies, replaces.
#include "winapi/files.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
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

} // namespace
