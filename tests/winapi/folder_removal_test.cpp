// Tests of removing a file from a folder whose owner may swap it for a link: through the folder held
// open, and through the folder its path leads to as the links' owners may reach it.
#include "winapi/files.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t removal_test_user = 4243;

bool removal_test_exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// A folder of the owner, mode 0755.
bool removal_test_folder(const std::string& path, uid_t owner) {
    std::filesystem::create_directories(path);
    return ::chown(path.c_str(), owner, owner) == 0 && ::chmod(path.c_str(), 0755) == 0;
}

// path made a link to target, owned by owner (the one who could have made it).
bool removal_test_link(const std::string& path, const std::string& target, uid_t owner) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    return ::symlink(target.c_str(), path.c_str()) == 0 && ::lchown(path.c_str(), owner, owner) == 0;
}

// The held folder's file goes, whatever its path leads to by then: the folder swapped for a link to
// another that holds a file of the same name leaves that file alone.
TEST(FolderRemoval, AHeldFolderRemovesItsOwnFileAfterItsPathWasSwappedForALink) {
    tavrel_test::temp_folder folder;
    const std::string prints = folder / "prints";
    const std::string elsewhere = folder / "elsewhere";
    std::filesystem::create_directories(prints);
    std::filesystem::create_directories(elsewhere);
    std::ofstream(prints + "/report.pdf") << "the job's";
    std::ofstream(elsewhere + "/report.pdf") << "someone else's";

    winapi::held_folder held;
    ASSERT_EQ(winapi::open_folder_as_owner(prints, held), winapi::ERROR_SUCCESS);
    std::filesystem::rename(prints, folder / "moved");
    ASSERT_EQ(::symlink(elsewhere.c_str(), prints.c_str()), 0);

    EXPECT_EQ(held.delete_file("report.pdf"), winapi::ERROR_SUCCESS);
    EXPECT_FALSE(removal_test_exists(folder / "moved/report.pdf"));
    EXPECT_TRUE(removal_test_exists(elsewhere + "/report.pdf"));
    // Gone already: nothing to do.
    EXPECT_EQ(held.delete_file("report.pdf"), winapi::ERROR_SUCCESS);

    // Only a name of the folder itself: nothing above it or below a folder in it.
    std::filesystem::create_directories(folder / "moved/sub");
    std::ofstream(folder / "moved/sub/kept") << "x";
    std::ofstream(folder / "kept") << "x";
    for (const std::string name : {"sub/kept", "../kept", "..", ".", ""})
        EXPECT_EQ(held.delete_file(name), winapi::ERROR_INVALID_PARAMETER) << name;
    EXPECT_TRUE(removal_test_exists(folder / "moved/sub/kept"));
    EXPECT_TRUE(removal_test_exists(folder / "kept"));

    // A link of that name goes itself, not what it leads to.
    ASSERT_EQ(::symlink((elsewhere + "/report.pdf").c_str(), (folder / "moved/link.pdf").c_str()), 0);
    EXPECT_EQ(held.delete_file("link.pdf"), winapi::ERROR_SUCCESS);
    EXPECT_FALSE(removal_test_exists(folder / "moved/link.pdf"));
    EXPECT_TRUE(removal_test_exists(elsewhere + "/report.pdf"));

    winapi::held_folder never_opened;
    EXPECT_EQ(never_opened.delete_file("report.pdf"), winapi::ERROR_INVALID_HANDLE);
}

// A file named by its path goes only where the owner of the links on the way may remove it himself: a
// user who swapped a printer's folder for a link to a folder only root may write makes nothing go there.
TEST(FolderRemoval, ARemovalByPathFollowsALinkOnlyWhereItsOwnerMayWrite) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of another user need root";
    tavrel_test::temp_folder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string account = folder / "users/u";
    const std::string prints = account + "/prints";
    const std::string name = "/report.pdf";
    const struct {
        const char* what;
        std::function<bool()> swap;
        winapi::error_code result;
        std::string removed; // the folder whose file goes; empty when none does
    } cases[] = {
        {"its own folder", [&] { return removal_test_folder(prints, removal_test_user); },
         winapi::ERROR_SUCCESS, prints},
        {"its link to a folder only root may write",
         [&] {
             return removal_test_folder(folder / "root-only", 0) &&
                    removal_test_link(prints, folder / "root-only", removal_test_user);
         },
         winapi::ERROR_ACCESS_DENIED, ""},
        {"its link to another folder of its own",
         [&] {
             return removal_test_folder(folder / "own", removal_test_user) &&
                    removal_test_link(prints, folder / "own", removal_test_user);
         },
         winapi::ERROR_SUCCESS, folder / "own"},
        {"its link above the folder, to where only root may write",
         [&] {
             return removal_test_folder(folder / "root-area/prints", 0) &&
                    removal_test_link(account, folder / "root-area", removal_test_user);
         },
         winapi::ERROR_ACCESS_DENIED, ""},
        {"root's link above the folder", [&] { return removal_test_link(account, folder / "root-area", 0); },
         winapi::ERROR_SUCCESS, folder / "root-area/prints"},
    };
    ASSERT_TRUE(removal_test_folder(account, removal_test_user));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.swap()) << errno;
        for (const std::string& place :
             {prints, folder / "root-only", folder / "own", folder / "root-area/prints"})
            if (std::filesystem::is_directory(place))
                std::ofstream(place + name) << "x";
        EXPECT_EQ(winapi::delete_file_through_links(prints + name), c.result);
        for (const std::string& place : {folder / "root-only", folder / "own", folder / "root-area/prints"})
            if (std::filesystem::is_directory(place)) {
                EXPECT_EQ(removal_test_exists(place + name), place != c.removed) << place;
            }
        if (c.removed == prints) {
            EXPECT_FALSE(removal_test_exists(prints + name));
        }
    }
    // Nothing there, or no folder at all: nothing to do.
    EXPECT_EQ(winapi::delete_file_through_links(folder / "own/missing.pdf"), winapi::ERROR_SUCCESS);
    EXPECT_EQ(winapi::delete_file_through_links(folder / "missing/report.pdf"), winapi::ERROR_SUCCESS);
}

} // namespace
