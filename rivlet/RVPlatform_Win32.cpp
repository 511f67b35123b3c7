// The machine's names, its operating-system text and identifier, new identifiers and the file copy,
// over the platform layer.
#include "Rivlet/RVCrc32.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"

#include "winapi/files.h"
#include "winapi/sysinfo.h"

#include <cstdio>
#include <cstring>

namespace rivlet {

namespace {
// Filled on first use on the run-loop thread and kept for the life of the process.
std::string cached_host_name;
std::string cached_os_description;
std::string cached_machine_id;
} // namespace

// A failed lookup answers "localhost" without caching it, so the next call asks the system again.
std::string platform::host_name() {
    if (!cached_host_name.empty())
        return cached_host_name;
    std::string name;
    if (!winapi::get_computer_name(name))
        return "localhost";
    cached_host_name = name;
    return name;
}

// Not cached: each call asks the system, and a failed lookup gives an empty string.
std::string platform::user_name() {
    std::string name;
    return winapi::get_user_name(name) ? name : std::string();
}

std::string platform::os_description() {
    if (!cached_os_description.empty())
        return cached_os_description;
    winapi::version_info version;
    if (!winapi::get_version(version)) {
        cached_os_description = "Linux";
        return cached_os_description;
    }
    // With a product name P and build B on an AMD64 or ARM64 machine the text reads "P (build B),
    // 64-bit"; an architecture not listed in the switch adds no suffix.
    std::string text = version.product_name + " (build " + version.build + ")";
    switch (version.architecture) {
    case winapi::PROCESSOR_ARCHITECTURE_AMD64:
    case winapi::PROCESSOR_ARCHITECTURE_ARM64:
        text += ", 64-bit";
        break;
    case winapi::PROCESSOR_ARCHITECTURE_INTEL:
    case winapi::PROCESSOR_ARCHITECTURE_ARM:
        text += ", 32-bit";
        break;
    default:
        break;
    }
    cached_os_description = text;
    return text;
}

// Takes the first address of exactly six bytes and skips all others; with none it returns an empty
// string.
std::string platform::machine_id_from(const std::vector<std::vector<std::uint8_t>>& hardware_addresses) {
    for (const auto& address : hardware_addresses) {
        if (address.size() != 6)
            continue;
        // Six two-digit fields and five colons make 17 characters plus the terminator: bytes 00 1A
        // 2B 3C 4D 5E give "00:1A:2B:3C:4D:5E".
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2],
                      address[3], address[4], address[5]);
        return text;
    }
    return std::string();
}

std::string platform::machine_id() {
    if (!cached_machine_id.empty())
        return cached_machine_id;
    std::vector<winapi::adapter_info> adapters;
    const winapi::error_code error = winapi::get_adapters_info(adapters);
    if (error != winapi::ERROR_SUCCESS) {
        // No adapter with a hardware address (a container, a namespace with only loopback) is no fault.
        RV_LOG(error == winapi::ERROR_NO_DATA ? log::debug : log::error, "GetAdaptersInfo() failed: %d",
               static_cast<int>(error));
        // A random UUID takes the place of the id when adapters cannot be read, so the id then
        // stays the same only for the life of this process.
        cached_machine_id = uuid::create()->to_string();
        return cached_machine_id;
    }
    std::vector<std::vector<std::uint8_t>> addresses;
    for (const auto& adapter : adapters)
        addresses.push_back(adapter.address);
    cached_machine_id = machine_id_from(addresses);
    // An empty result leaves the cache empty, so the next call queries the adapters again.
    if (!cached_machine_id.empty())
        RV_LOG(log::info, "machine id is %s", cached_machine_id.c_str());
    return cached_machine_id;
}

bool platform::copy_file(const std::string& source, const std::string& target) {
    // True only when the copy reports ERROR_SUCCESS; any other code is reduced to false.
    return winapi::copy_file(source, target) == winapi::ERROR_SUCCESS;
}

smart_ref<uuid> uuid::create() {
    std::array<std::uint8_t, 16> bytes{};
    if (winapi::random_bytes(bytes.data(), bytes.size())) {
        // The version sits in the high nibble of the third field, which lies little-endian.
        bytes[7] = static_cast<std::uint8_t>((bytes[7] & 0x0F) | 0x40);
        // The top two bits of byte 8 become binary 10, the standard UUID variant.
        bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    } else {
        // Without random bytes only the first four bytes are filled, with the CRC-32 of the
        // counter's eight bytes written low byte first; the other twelve stay zero and no version
        // bits are set.
        const std::uint64_t counter = winapi::query_performance_counter();
        std::uint8_t counter_bytes[8];
        for (int i = 0; i < 8; ++i)
            counter_bytes[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        const std::uint32_t crc = crc32::compute(counter_bytes, sizeof counter_bytes);
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return make_ref<uuid>(bytes);
}

} // namespace rivlet
