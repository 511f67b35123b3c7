// Platform facts: safe file names, machine and fresh identifiers, names of this machine and user,
// wide text, file copies and repeated initialisation.
#include "Rivlet/RVComponent.h"
#include "Rivlet/RVPlatform.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The ten characters are newline, double quote, star, slash, colon, both angle brackets, question
// mark, backslash and bar; each becomes one underscore, while the tab, spaces and dots pass
// through unchanged.
TEST(Platform, SafeFileNameReplacesTheTenCharacters) {
    EXPECT_EQ(rivlet::platform::safe_file_name("a\n\"*/:<>?\\|b\tc"), "a__________b\tc");
    EXPECT_EQ(rivlet::platform::safe_file_name("report 2024.pdf"), "report 2024.pdf");
}

// The first address of exactly six bytes decides the identifier, written as upper-case hex pairs
// joined by colons. The eight-byte address is skipped, and a list with no six-byte address gives
// empty text.
TEST(Platform, MachineIdFromHardwareAddresses) {
    using list = std::vector<std::vector<std::uint8_t>>;
    const struct {
        list addresses;
        const char* id;
    } cases[] = {
        {{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, "00:1A:2B:3C:4D:5E"},
        {{{1, 2, 3, 4, 5, 6, 7, 8}, {0xAA, 0xBB, 0xCC, 0x0D, 0x0E, 0x0F}}, "AA:BB:CC:0D:0E:0F"},
        {{{1, 2, 3, 4}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rivlet::platform::machine_id_from(c.addresses), c.id);
}

// Runs inside a death-test child, so the network namespace made by unshare never reaches the test
// process itself; each failing step returns its own exit code, which the expectation then reports.
int check_machine_id_in_namespace() {
    if (::unshare(CLONE_NEWNET) != 0)
        return 2;
    // Only loopback: no adapter list, so a random identifier that then stays.
    const std::string random_id = rivlet::platform::machine_id();
    if (!rivlet::uuid::from_string(random_id))
        return 3;
    // A second call must return the same text, so the random identifier is drawn once and kept,
    // not made again on each call.
    if (rivlet::platform::machine_id() != random_id)
        return 4;
    return 0;
}

// Both ends of a veth pair get fixed indexes and addresses. v1 has index 10 and so decides the
// identifier, and its address, given in lower case, must come back in upper case.
int check_machine_id_from_veth() {
    if (::unshare(CLONE_NEWNET) != 0)
        return 2;
    // The adapter with the lower index comes first.
    if (std::system("ip link add v0 index 20 address 02:00:00:00:00:01 type veth "
                    "peer name v1 index 10 address 00:1a:2b:3c:4d:5e") != 0)
        return 3;
    return rivlet::platform::machine_id() == "00:1A:2B:3C:4D:5E" ? 0 : 4;
}

// unshare and ip link need root. The threadsafe style starts each child as a fresh run of the test
// binary instead of a bare fork, and std::exit hands the helper's result to ExitedWithCode.
TEST(PlatformDeathTest, MachineIdFromTheAdaptersOrRandom) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for its own namespace";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(check_machine_id_in_namespace()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::exit(check_machine_id_from_veth()), ::testing::ExitedWithCode(0), "");
}

TEST(Platform, NamesOfThisMachineAndUser) {
    // The zeroed buffer and the length one short of its size keep the name terminated even if
    // gethostname has to cut it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(rivlet::platform::host_name(), host);
    EXPECT_EQ(rivlet::platform::user_name(), ::getpwuid(::geteuid())->pw_name);

    utsname names{};
    ::uname(&names);
    const std::string os = rivlet::platform::os_description();
    // Only the build part and, on x86_64, the 64-bit ending are checked, since the rest of the
    // text differs by system; the last check asks that a second call give the same text.
    EXPECT_NE(os.find(std::string(" (build ") + names.release + ")"), std::string::npos) << os;
    if (std::string(names.machine) == "x86_64") {
        EXPECT_EQ(os.substr(os.size() - 8), ", 64-bit") << os;
    }
    EXPECT_EQ(rivlet::platform::os_description(), os);
}

TEST(Platform, NewIdentifiersAreRandomVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = rivlet::uuid::create();
        // The high nibble of byte 7 holds the version, 4, and the top two bits of byte 8 hold the
        // variant, binary 10; all 100 texts must also differ.
        EXPECT_EQ(id->bytes[7] >> 4, 4);
        EXPECT_EQ(id->bytes[8] >> 6, 2);
        seen.insert(id->to_string());
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Platform, IdentifierTextIsRfc4122AndReadsBack) {
    const std::regex rfc_text("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 20; ++i) {
        const auto id = rivlet::uuid::create();
        const std::string text = id->to_string();
        EXPECT_TRUE(std::regex_match(text, rfc_text)) << text;
        const auto read = rivlet::uuid::from_string(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->bytes, id->bytes);
    }
    // Bytes below 0x10 keep their leading zero.
    rivlet::uuid small({1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 0});
    // The first three groups print their bytes in reverse: bytes 1 2 3 4 become 04030201, bytes 5
    // 6 become 0605, bytes 7 and 0x47 become 0847. From byte 8 on they print in order,
    // 890a0b0c....
    EXPECT_EQ(small.to_string(), "04030201-0605-0847-890a-0b0c0d0e0f00");
    // Reading accepts upper-case hex digits and gives back the same bytes.
    const auto upper = rivlet::uuid::from_string("04030201-0605-0847-890A-0B0C0D0E0F00");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->bytes, small.bytes);

    // Rejected: empty text, one digit short, one digit over, a hyphen in the wrong place, a
    // non-hex digit, another grouping and surrounding braces.
    for (const char* text :
         {"", "04030201-0605-4708-890a-0b0c0d0e0f0", "04030201-0605-4708-890a-0b0c0d0e0f000",
          "04030201-06054-708-890a-0b0c0d0e0f00", "0403020g-0605-4708-890a-0b0c0d0e0f00",
          "3B5DD224-9BD5EE47-A8628BAE-56405545", "{04030201-0605-4708-890a-0b0c0d0e0f0}"})
        EXPECT_FALSE(rivlet::uuid::from_string(text)) << text;

    // Name-based: the same name gives the same version-5 identifier, another name another.
    const std::regex version_five("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string named = rivlet::uuid::from_name("CC7C5C8-853FA249-8E31569C-D9E8BF")->to_string();
    EXPECT_TRUE(std::regex_match(named, version_five)) << named;
    EXPECT_EQ(rivlet::uuid::from_name("CC7C5C8-853FA249-8E31569C-D9E8BF")->to_string(), named);
    EXPECT_NE(rivlet::uuid::from_name("CC7C5C8-853FA249-8E31569C-D9E8B")->to_string(), named);
}

TEST(Platform, WideTextConversions) {
    // utf8_from_wide stops at the first zero unit, so the array gives "ab". The u16string of
    // length 4 holds that zero too and also gives only "ab", and wstring_from_utf8 likewise stops
    // at the zero byte.
    EXPECT_EQ(rivlet::utf8_from_wide(u""), "");
    const char16_t embedded[] = {u'a', u'b', 0, u'c', 0};
    EXPECT_EQ(rivlet::utf8_from_wide(embedded), "ab");
    EXPECT_EQ(rivlet::utf8_from_wstring(std::u16string(embedded, 4)), "ab");
    // U+1F5A8 lies outside the 16-bit range, so it travels as a surrogate pair on the wide side
    // and as four bytes on the UTF-8 side, both ways round.
    EXPECT_EQ(rivlet::utf8_from_wstring(u"Drucker \u00e4\U0001F5A8"), "Drucker \u00e4\U0001F5A8");
    EXPECT_EQ(rivlet::wstring_from_utf8("Drucker \u00e4\U0001F5A8"), u"Drucker \u00e4\U0001F5A8");
    EXPECT_EQ(rivlet::wstring_from_utf8(std::string("x\0y", 3)), u"x");
    EXPECT_EQ(rivlet::wide_from_utf8(""), u"");
}

TEST(Platform, CopyFileReplacesTheTarget) {
    tavrel_test::temp_folder folder;
    std::ofstream(folder / "source") << "new";
    std::ofstream(folder / "target") << "old and longer";
    // The shorter source must replace the longer target entirely, with no tail of the old text
    // left; a missing source gives false.
    ASSERT_TRUE(rivlet::platform::copy_file(folder / "source", folder / "target"));
    std::ifstream copied(folder / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "new");
    EXPECT_FALSE(rivlet::platform::copy_file(folder / "missing", folder / "target"));
}

TEST(Platform, InitializeTwiceKeepsTheRegistries) {
    // A second initialize must leave the component registry at the same address.
    rivlet::platform::initialize();
    auto* registry = &rivlet::component::registry();
    rivlet::platform::initialize();
    EXPECT_EQ(&rivlet::component::registry(), registry);
}

} // namespace
