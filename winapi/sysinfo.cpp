// Machine and user facts from the kernel, the user database and os-release.
#include "winapi/sysinfo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace winapi {

namespace {

// The value of one KEY=value line of os-release, without its quotes.
std::string os_release_value(const std::string& path, const std::string& key) {
    // A missing or unreadable file gives a stream whose first getline fails, so the result is an
    // empty string, not an error.
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // The key must be followed by '=' at the very start of the line, so "NAME" never matches a
        // "PRETTY_NAME=" line; only the first matching line is used.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes are stripped only when both ends carry the same quote character, so "\"Debian\""
        // gives Debian while a value opening with ' and closing with " is kept as written; escapes
        // inside are not interpreted.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

} // namespace

bool get_computer_name(std::string& name) {
    // The extra zeroed byte, together with passing one less than the buffer size, keeps the result
    // terminated even if gethostname truncates; an empty name counts as failure.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return false;
    name = buffer;
    return true;
}

bool get_user_name(std::string& name) {
    passwd entry{};
    passwd* found = nullptr;
    // One fixed scratch buffer holds the passwd strings; if the record needs more, getpwuid_r
    // fails and the function returns false without retrying.
    std::vector<char> buffer(16384);
    // The effective uid is used, so a setuid process reports the account it runs as; an error and
    // "no such entry" (found stays null) both give false.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    name = found->pw_name;
    return true;
}

// The uname machine string must match a table entry exactly and case-sensitively; anything else,
// such as "riscv64", gives PROCESSOR_ARCHITECTURE_UNKNOWN.
std::uint16_t architecture_from_machine(const std::string& machine) {
    static const struct {
        const char* machine;
        std::uint16_t architecture;
    } table[] = {
        {"x86_64", PROCESSOR_ARCHITECTURE_AMD64}, {"i386", PROCESSOR_ARCHITECTURE_INTEL},
        {"i486", PROCESSOR_ARCHITECTURE_INTEL},   {"i586", PROCESSOR_ARCHITECTURE_INTEL},
        {"i686", PROCESSOR_ARCHITECTURE_INTEL},   {"aarch64", PROCESSOR_ARCHITECTURE_ARM64},
        {"armv7l", PROCESSOR_ARCHITECTURE_ARM},
    };
    for (const auto& entry : table)
        if (machine == entry.machine)
            return entry.architecture;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

bool get_version(version_info& info, const std::string& os_release_path) {
    utsname names{};
    if (::uname(&names) != 0)
        return false;
    info.product_name = os_release_value(os_release_path, "PRETTY_NAME");
    // The kernel name from uname stands in when os-release is absent or has no PRETTY_NAME, so
    // only a failed uname makes this function fail.
    if (info.product_name.empty())
        info.product_name = names.sysname;
    // build is the kernel release string, not a distribution version.
    info.build = names.release;
    info.architecture = architecture_from_machine(names.machine);
    return true;
}

error_code get_adapters_info(std::vector<adapter_info>& adapters) {
    adapters.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return error_from_errno(errno);
    // The link-level entries come first, one per interface in index order.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only AF_PACKET entries carry a hardware address; the IPv4 and IPv6 entries of the same
        // interface are skipped, so each interface is reported at most once.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        if (entry->ifa_flags & IFF_LOOPBACK)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // Clamps the reported length to the size of the sll_addr array so the copy never reads
        // past it.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        std::vector<std::uint8_t> address(link->sll_addr, link->sll_addr + length);
        bool all_zero = true;
        for (std::uint8_t byte : address)
            all_zero = all_zero && byte == 0;
        // An address of length zero also leaves all_zero true, so interfaces without a hardware
        // address are skipped too.
        if (all_zero)
            continue;
        adapters.push_back(adapter_info{entry->ifa_name, std::move(address)});
    }
    ::freeifaddrs(list);
    // ERROR_NO_DATA when nothing qualified, for example a machine with only a loopback interface.
    return adapters.empty() ? ERROR_NO_DATA : ERROR_SUCCESS;
}

bool random_bytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        // getrandom may return fewer bytes than asked, so the loop advances by what it got; flags
        // 0 means it blocks until the kernel pool is ready.
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            // A signal interruption is retried; any other error returns false with the buffer
            // possibly partly filled.
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t query_performance_counter() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // One tick is one nanosecond on a monotonic clock, so values never step back with wall-clock
    // changes; 2 s and 5 ns gives 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace winapi
