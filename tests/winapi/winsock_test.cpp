// Address texts read as Windows reads them, numeric name look-ups and their errors, and system facts.
#include "winapi/errors.h"
#include "winapi/sysinfo.h"
#include "winapi/winsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

// Each row gives the text, the family asked for, whether the text must parse, and the printed
// form. The printed forms carry no port, so a port in the text must not be kept in the result.
TEST(AddressText, ReadsWhatTheWindowsParserReads) {
    const struct {
        const char* text;
        int family;
        bool ok;
        const char* printed;
    } cases[] = {
        {"192.168.1.20", AF_INET, true, "192.168.1.20"},
        {"192.168.1.20:631", AF_INET, true, "192.168.1.20"},
        {"192.168.1.20:", AF_INET, false, ""},
        {"192.168.1", AF_INET, false, ""},
        {"::1", AF_INET, false, ""},
        {"fe80::1", AF_INET6, true, "fe80::1"},
        {"[fe80::1]", AF_INET6, true, "fe80::1"},
        {"[fe80::1]:631", AF_INET6, true, "fe80::1"},
        {"fe80::1%eth0", AF_INET6, true, "fe80::1"},
        {"[fe80::1", AF_INET6, false, ""},
        {"[fe80::1]x", AF_INET6, false, ""},
        {"1.2.3.4", AF_INET6, false, ""},
        {"1.2.3.4", AF_UNIX, false, ""},
    };
    // Failures include an empty port, a three-part IPv4 address, an unclosed bracket, trailing
    // text, and a family that does not match. A zone suffix such as %eth0 is accepted but not
    // printed.
    for (const auto& c : cases) {
        sockaddr_storage address;
        const winapi::error_code error = winapi::string_to_address(c.text, c.family, address);
        EXPECT_EQ(error == 0, c.ok) << c.text;
        if (!c.ok) {
            // Every rejected text must report WSAEINVAL, whatever the reason.
            EXPECT_EQ(error, winapi::WSAEINVAL) << c.text;
            continue;
        }
        std::string text;
        // 0 means success, and the length passed is that of the whole storage.
        ASSERT_EQ(winapi::address_to_string(reinterpret_cast<sockaddr*>(&address), sizeof address, text), 0u);
        EXPECT_EQ(text, c.printed) << c.text;
    }
}

TEST(AddressText, PortsAndBrackets) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    std::string text;
    // Without a port an IPv6 address prints bare. With a port it is put in brackets and the port
    // follows, as the next check shows.
    winapi::address_to_string(reinterpret_cast<sockaddr*>(&v6), sizeof v6, text);
    EXPECT_EQ(text, "2001:db8::1");
    v6.sin6_port = htons(631);
    winapi::address_to_string(reinterpret_cast<sockaddr*>(&v6), sizeof v6, text);
    EXPECT_EQ(text, "[2001:db8::1]:631");
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    EXPECT_EQ(winapi::address_to_string(reinterpret_cast<sockaddr*>(&v4), sizeof v4, text), 0u);
    EXPECT_EQ(text, "0.0.0.0:80");
    // A length of 4 is shorter than sockaddr_in, so the address is refused with WSAEINVAL.
    EXPECT_EQ(winapi::address_to_string(reinterpret_cast<sockaddr*>(&v4), 4, text), winapi::WSAEINVAL);
}

TEST(AddrInfo, NumericAnswersAndErrors) {
    addrinfo* result = nullptr;
    // With null hints the result is allocated and must be released with free_addr_info.
    ASSERT_EQ(winapi::get_addr_info("127.0.0.1", "0", nullptr, &result), 0u);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->ai_family, AF_INET);
    winapi::free_addr_info(result);

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    // AI_NUMERICHOST allows no name look-up, so a non-numeric host fails with host-not-found and
    // result is set back to null.
    EXPECT_EQ(winapi::get_addr_info("not-a-number", "0", &hints, &result), winapi::WSAHOST_NOT_FOUND);
    EXPECT_EQ(result, nullptr);
    hints.ai_family = 12345;
    // An unknown family number is refused with WSAEAFNOSUPPORT.
    EXPECT_EQ(winapi::get_addr_info("127.0.0.1", "0", &hints, &result), winapi::WSAEAFNOSUPPORT);
    EXPECT_FALSE(winapi::addr_info_error_text(winapi::WSAHOST_NOT_FOUND).empty());
}

TEST(SystemFacts, ArchitecturesAndVersion) {
    EXPECT_EQ(winapi::architecture_from_machine("x86_64"), winapi::PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(winapi::architecture_from_machine("i686"), winapi::PROCESSOR_ARCHITECTURE_INTEL);
    EXPECT_EQ(winapi::architecture_from_machine("aarch64"), winapi::PROCESSOR_ARCHITECTURE_ARM64);
    // A machine name not in the mapping gives the unknown architecture.
    EXPECT_EQ(winapi::architecture_from_machine("riscv64"), winapi::PROCESSOR_ARCHITECTURE_UNKNOWN);

    winapi::version_info missing;
    // A missing release file still succeeds and falls back to the product name Linux with a build
    // that is not empty.
    ASSERT_TRUE(winapi::get_version(missing, "/nonexistent/os-release"));
    EXPECT_EQ(missing.product_name, "Linux");
    EXPECT_FALSE(missing.build.empty());
}

} // namespace
