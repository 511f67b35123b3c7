// Facts about this machine and its user: computer and user names, the system's version, the
// hardware addresses of its network adapters, random bytes, and the file copy.
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace winapi {

// Processor architectures as Windows numbers them.
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// The computer's name; false when it cannot be read.
bool get_computer_name(std::string& name);
// The name of the account the calling thread runs as; false when it has none.
bool get_user_name(std::string& name);

struct version_info {
    // The distribution's own name of itself (PRETTY_NAME of os-release), else the kernel's name.
    std::string product_name;
    // The kernel release, which plays the part of the build number.
    std::string build;
    std::uint16_t architecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
};
// Fills info from os-release (os_release_path, normally /etc/os-release) and uname; false when
// uname fails.
bool get_version(version_info& info, const std::string& os_release_path = "/etc/os-release");
// The Windows architecture number of a uname machine text.
std::uint16_t architecture_from_machine(const std::string& machine);

struct adapter_info {
    std::string name;
    std::vector<std::uint8_t> address; // the hardware address, as long as the adapter's kind has it
};
// The adapters that have a hardware address, in interface-index order, without loopback adapters
// and without all-zero addresses. ERROR_NO_DATA when there is none.
error_code get_adapters_info(std::vector<adapter_info>& adapters);

// Fills buffer with random bytes from the kernel; false when they cannot be had.
bool random_bytes(void* buffer, std::size_t size);
// A counter that only moves forward (nanoseconds of the monotonic clock).
std::uint64_t query_performance_counter();

} // namespace winapi
