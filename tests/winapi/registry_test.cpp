// The registry kept in folders and value files: round trips, the file format, names that stay
// inside their key, and what is missing.
#include "winapi/registry.h"

#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Each test gets its own folder. scope is declared after folder, so it is built from a path that
// already exists and is undone before the folder goes away. While it lives, the tests find the
// registry under folder/Registry.
class WinapiRegistry : public ::testing::Test {
protected:
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
};

TEST_F(WinapiRegistry, KeysAreFoldersAndValuesRoundTrip) {
    winapi::registry_key key;
    ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, "SOFTWARE\\Marnwick\\Tavrel", key),
              winapi::ERROR_SUCCESS);
    // Each backslash-separated part of the key path becomes one nested folder under the root's
    // folder.
    EXPECT_TRUE(
        std::filesystem::is_directory(folder / "Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Marnwick/Tavrel"));

    // A value holding escaped bytes must read back byte for byte.
    ASSERT_EQ(winapi::reg_set_string(key, "Path", winapi::REG_EXPAND_SZ, "C:/\xC3\xA9t\xC3\xA9"),
              winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::reg_set_dword(key, "TypesSupported", 31), winapi::ERROR_SUCCESS);
    // The empty name is the key's default value and is stored beside the named ones.
    ASSERT_EQ(winapi::reg_set_string(key, "", winapi::REG_SZ, "default"), winapi::ERROR_SUCCESS);

    // Reading through a second handle, opened afresh, shows the values were kept in the files.
    winapi::registry_key opened;
    ASSERT_EQ(
        winapi::reg_open_key(winapi::registry_root::local_machine, "SOFTWARE\\Marnwick\\Tavrel", opened),
        winapi::ERROR_SUCCESS);
    std::string text;
    EXPECT_EQ(winapi::reg_query_string(opened, "Path", text), winapi::ERROR_SUCCESS);
    EXPECT_EQ(text, "C:/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(winapi::reg_query_string(opened, "", text), winapi::ERROR_SUCCESS);
    EXPECT_EQ(text, "default");
    std::uint32_t number = 0;
    EXPECT_EQ(winapi::reg_query_dword(opened, "TypesSupported", number), winapi::ERROR_SUCCESS);
    EXPECT_EQ(number, 31u);
    // The wrong type is refused rather than misread.
    EXPECT_EQ(winapi::reg_query_dword(opened, "Path", number), winapi::ERROR_INVALID_PARAMETER);
}

TEST_F(WinapiRegistry, ValueFileHoldsTypeThenWindowsBytes) {
    winapi::registry_key key;
    ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, "K", key), winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::reg_set_string(key, "S", winapi::REG_SZ, "ab"), winapi::ERROR_SUCCESS);
    struct stat info;
    // A value file is readable and writable by its owner only: mode bits 0600, nothing for group
    // or others.
    ASSERT_EQ(::stat((folder / "Registry/HKEY_LOCAL_MACHINE/K/S").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(folder / "Registry/HKEY_LOCAL_MACHINE/K/S", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is 4 bytes of type 1 (REG_SZ) in little-endian order, then "ab" and its terminator
    // as UTF-16LE units of 2 bytes each: 4 + 3 × 2 = 10. The length is passed because the embedded
    // zero bytes would otherwise end the string at the first one.
    EXPECT_EQ(bytes, std::string("\x01\x00\x00\x00"
                                 "a\x00"
                                 "b\x00"
                                 "\x00\x00",
                                 10));
}

TEST_F(WinapiRegistry, NamesCannotLeaveTheirKey) {
    winapi::registry_key key;
    // A key path whose ".." parts would climb above the root is refused outright.
    EXPECT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, "A\\..\\..\\B", key),
              winapi::ERROR_INVALID_PARAMETER);
    ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, "A", key), winapi::ERROR_SUCCESS);
    // Value names with slashes and dots are accepted but kept inside the key's folder: nothing
    // appears beside it, and each name reads back its own number.
    ASSERT_EQ(winapi::reg_set_dword(key, "../escape", 1), winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::reg_set_dword(key, "..", 2), winapi::ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(folder / "Registry/HKEY_LOCAL_MACHINE/escape"));
    std::uint32_t value = 0;
    EXPECT_EQ(winapi::reg_query_dword(key, "../escape", value), winapi::ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(winapi::reg_query_dword(key, "..", value), winapi::ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
}

TEST_F(WinapiRegistry, MissingKeysAndValuesAreReported) {
    winapi::registry_key key;
    EXPECT_EQ(winapi::reg_open_key(winapi::registry_root::local_machine, "Nowhere", key),
              winapi::ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::users, "S-1-5-18", key), winapi::ERROR_SUCCESS);
    std::string text;
    // An absent value in an existing key is reported with the same not-found code as an absent
    // key, for both reading and deleting.
    EXPECT_EQ(winapi::reg_query_string(key, "absent", text), winapi::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(winapi::reg_delete_value(key, "absent"), winapi::ERROR_FILE_NOT_FOUND);
}

} // namespace
