// Files and folders: private temporary files, moves that never replace, tree and file deletion,
// modes and the common folder.
#include "winapi/files.h"
#include "winapi/folders.h"

#include "support/temp_folder.h"
#include "support/text.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Writes through a temporary stream that is destroyed, and so flushed and closed, at the end of
// the statement. An existing file is truncated first.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

using tavrel_test::read_file;

// Keeps only the permission, setuid, setgid and sticky bits. lstat does not follow a final link,
// so a link reports its own mode. A result of 0 means stat failed.
unsigned mode_of(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(WinapiStorage, TempFileNamesAreNewEmptyPrivateFiles) {
    tavrel_test::temp_folder folder;
    std::set<std::string> names;
    // Makes twenty names in one folder while every earlier file still exists. The set must end
    // with twenty entries, so no name may repeat.
    for (int i = 0; i < 20; ++i) {
        std::string name;
        ASSERT_EQ(winapi::get_temp_file_name(folder.path(), "X", name), winapi::ERROR_SUCCESS);
        EXPECT_EQ(fs::path(name).parent_path(), fs::path(folder.path()));
        EXPECT_EQ(fs::path(name).filename().string().rfind("X", 0), 0u) << name;
        EXPECT_EQ(fs::path(name).extension(), ".tmp");
        EXPECT_TRUE(fs::is_regular_file(name));
        EXPECT_EQ(fs::file_size(name), 0u);
        // Only the owner may read and write, which is what makes the file private.
        EXPECT_EQ(mode_of(name), 0600u);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    std::string name;
    // A folder that does not exist makes the call fail; it is not created on the way.
    EXPECT_NE(winapi::get_temp_file_name(folder / "missing", "X", name), winapi::ERROR_SUCCESS);
}

TEST(WinapiStorage, MoveNeverReplacesAnExistingFile) {
    tavrel_test::temp_folder folder;
    write_file(folder / "a", "first");
    write_file(folder / "b", "second");
    // The refused move must leave both files as they were, and the next two reads check both
    // contents.
    EXPECT_EQ(winapi::move_file_no_replace(folder / "a", folder / "b"), winapi::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_file(folder / "b"), "second");
    EXPECT_EQ(read_file(folder / "a"), "first");
    EXPECT_EQ(winapi::move_file_no_replace(folder / "a", folder / "c"), winapi::ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_EQ(read_file(folder / "c"), "first");
    // A missing source reports not-found, which is distinct from the already-exists refusal above.
    EXPECT_EQ(winapi::move_file_no_replace(folder / "gone", folder / "d"), winapi::ERROR_FILE_NOT_FOUND);
}

TEST(WinapiStorage, DeleteTreeRemovesLinksWithoutFollowingThem) {
    tavrel_test::temp_folder folder;
    tavrel_test::temp_folder outside;
    write_file(outside / "precious", "keep");
    fs::create_directories(folder / "tree/inner");
    write_file(folder / "tree/inner/file", "x");
    // The link inside the tree points at another folder. Deleting the tree must remove the link
    // itself, and precious must survive.
    fs::create_directory_symlink(outside.path(), folder / "tree/link");
    EXPECT_EQ(winapi::delete_tree(folder / "tree"), winapi::ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(folder / "tree"));
    EXPECT_EQ(read_file(outside / "precious"), "keep");
    EXPECT_EQ(winapi::delete_tree(folder / "tree"), winapi::ERROR_SUCCESS); // already gone
}

TEST(WinapiStorage, DeleteFilesInKeepsFolders) {
    tavrel_test::temp_folder folder;
    tavrel_test::temp_folder outside;
    write_file(outside / "target", "keep");
    write_file(folder / "job.pdf", "x");
    write_file(folder / "noextension", "x");
    fs::create_directory(folder / "sub");
    write_file(folder / "sub/kept", "x");
    // The link is an entry of the folder and is removed, while its target outside keeps its
    // contents.
    fs::create_symlink(outside / "target", folder / "link");
    // Names with and without an extension are both deleted, but sub and the file inside it stay.
    winapi::delete_files_in(folder.path());
    EXPECT_FALSE(fs::exists(folder / "job.pdf"));
    EXPECT_FALSE(fs::exists(folder / "noextension"));
    EXPECT_FALSE(fs::is_symlink(folder / "link"));
    EXPECT_TRUE(fs::exists(folder / "sub/kept"));
    EXPECT_EQ(read_file(outside / "target"), "keep");
}

TEST(WinapiStorage, FoldersAndModes) {
    tavrel_test::temp_folder folder;
    // With umask 077 a plain mkdir would drop the group and other bits, so a 0755 result shows the
    // mode is applied despite the mask. The old mask is restored straight after so later tests are
    // unaffected.
    const mode_t old_mask = ::umask(077);
    EXPECT_EQ(winapi::create_folder(folder / "service", 0755), winapi::ERROR_SUCCESS);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(folder / "service"), 0755u);
    // The call without a mode must report already-exists for an existing folder, and not-found
    // when the parent is missing.
    EXPECT_EQ(winapi::create_folder(folder / "service"), winapi::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(winapi::create_folder(folder / "missing/child"), winapi::ERROR_FILE_NOT_FOUND);

    write_file(folder / "data", "x");
    EXPECT_EQ(winapi::set_file_security(folder / "data", 0600), winapi::ERROR_SUCCESS);
    EXPECT_EQ(mode_of(folder / "data"), 0600u);
    fs::create_symlink(folder / "data", folder / "link");
    // Changing modes through a link is refused, and the target keeps 0600.
    EXPECT_EQ(winapi::set_file_security(folder / "link", 0666), winapi::ERROR_ACCESS_DENIED);
    EXPECT_EQ(mode_of(folder / "data"), 0600u);
}

TEST(WinapiStorage, CommonFolderIsCreatedWhenMissing) {
    tavrel_test::temp_folder folder;
    // The scope points the common data folder at a path that does not exist yet.
    tavrel_test::program_data_scope scope(folder / "program/data");
    // The error starts as a failure code, so the call itself must write success into it.
    winapi::error_code error = winapi::ERROR_GEN_FAILURE;
    EXPECT_EQ(winapi::common_app_data_folder(error), folder / "program/data");
    EXPECT_EQ(error, winapi::ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(folder / "program/data"));
}

} // namespace
