// Process and thread facts: ids and the program's own path.
#pragma once

#include <cstdint>
#include <string>

namespace winapi {

std::uint32_t current_process_id();
std::uint32_t current_thread_id();

// The full path of the running program (GetModuleFileName of the main module), UTF-8.
std::string module_file_name();

} // namespace winapi
