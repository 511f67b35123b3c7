// The registry as files: a key is a folder below $ProgramData/Registry/<root>/, a value is a file in
// it holding the 32-bit value type (little-endian) followed by the value's bytes as Windows stores
// them (REG_SZ as UTF-16LE with its terminating zero, REG_DWORD as 4 little-endian bytes).
#pragma once

#include "winapi/errors.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace winapi {

enum class registry_root { local_machine, current_user, users };

using value_type = std::uint32_t;
constexpr value_type REG_SZ = 1;
constexpr value_type REG_EXPAND_SZ = 2;
constexpr value_type REG_BINARY = 3;
constexpr value_type REG_DWORD = 4;

// An open key: the folder that holds its values.
struct registry_key {
    std::string folder;
};

// The folder of a root below the registry folder.
std::string registry_root_folder(registry_root root);

// Creates the key (and its parents) or opens it. Subkey components are separated by backslashes;
// "." and ".." are refused with ERROR_INVALID_PARAMETER.
error_code reg_create_key(registry_root root, std::string_view subkey, registry_key& key);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
error_code reg_open_key(registry_root root, std::string_view subkey, registry_key& key);

// Writes a value; the file is replaced whole, never left half-written.
error_code reg_set_value(const registry_key& key, std::string_view name, value_type type, const void* data,
                         std::size_t size);
error_code reg_set_string(const registry_key& key, std::string_view name, value_type type,
                          std::string_view utf8);
error_code reg_set_dword(const registry_key& key, std::string_view name, std::uint32_t value);

// Reads a value's type and bytes.
error_code reg_query_value(const registry_key& key, std::string_view name, value_type& type, std::string& data);
error_code reg_query_string(const registry_key& key, std::string_view name, std::string& utf8);
error_code reg_query_dword(const registry_key& key, std::string_view name, std::uint32_t& value);

error_code reg_delete_value(const registry_key& key, std::string_view name);

} // namespace winapi
