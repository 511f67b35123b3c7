// Process and thread facts from the kernel.
#include "winapi/process.h"

#include <filesystem>
#include <system_error>
#include <sys/syscall.h>
#include <unistd.h>

namespace winapi {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// gettid is the kernel's thread id, which matches the process id only on the main thread.
std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Reads the /proc/self/exe link. Any failure gives an empty string.
std::string module_file_name() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace winapi
