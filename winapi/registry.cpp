// The registry kept as folders and files below $ProgramData/Registry/.
#include "winapi/registry.h"

#include "winapi/files.h"
#include "winapi/folders.h"
#include "winapi/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

// A key or value name as one file name: "/", "%" and "@" are percent-encoded, a leading "." too,
// and the default value (the empty name) is "@".
std::string encode_name(std::string_view name) {
    // The empty name maps to "@". That is why a real name "@" is escaped to "%40" below and can
    // never collide with it.
    if (name.empty())
        return "@";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A '.' is escaped only in first position, so ".a/b" becomes "%2Ea%2Fb", while "a.b" stays
        // as it is.
        if (c == '/' || c == '%' || c == '@' || (c == '.' && i == 0)) {
            char escaped[4];
            // The buffer holds "%", two hex digits and the terminator, so four bytes fit exactly.
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

error_code make_folder(const std::string& path) {
    // An existing folder counts as success, so creating a key that already exists is not an error.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return ERROR_SUCCESS;
    return error_from_errno(errno);
}

// Builds the key's folder from its backslash-separated subkey, creating the folders when asked.
error_code key_folder(registry_root root, std::string_view subkey, bool create, std::string& folder) {
    // mkdir creates one level at a time. The Registry folder must therefore exist before the root
    // folder inside it is made.
    const std::string registry = common_app_data_folder() + "/Registry";
    folder = registry_root_folder(root);
    if (create) {
        error_code error = make_folder(registry);
        if (error == ERROR_SUCCESS)
            error = make_folder(folder);
        if (error != ERROR_SUCCESS)
            return error;
    }
    std::size_t start = 0;
    // Using <= lets the last component after the final backslash be processed. With "A\\B\\" the
    // parts are "A", "B" and an empty one that is skipped, giving root/A/B. An empty subkey names
    // the root folder itself.
    while (start <= subkey.size()) {
        std::size_t end = subkey.find('\\', start);
        if (end == std::string_view::npos)
            end = subkey.size();
        const std::string_view component = subkey.substr(start, end - start);
        start = end + 1;
        if (component.empty())
            continue;
        // A "." or ".." component is refused before any folder is made for it.
        if (component == "." || component == "..")
            return ERROR_INVALID_PARAMETER;
        folder += "/" + encode_name(component);
        if (create) {
            const error_code error = make_folder(folder);
            if (error != ERROR_SUCCESS)
                return error;
        }
    }
    struct stat info;
    // The final check also covers opening without create. A missing folder returns the
    // errno-mapped error, and a plain file in its place reports ERROR_FILE_NOT_FOUND.
    if (::stat(folder.c_str(), &info) != 0)
        return error_from_errno(errno);
    return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

} // namespace

std::string registry_root_folder(registry_root root) {
    const std::string registry = common_app_data_folder() + "/Registry/";
    switch (root) {
    case registry_root::local_machine:
        return registry + "HKEY_LOCAL_MACHINE";
    case registry_root::current_user:
        return registry + "HKEY_CURRENT_USER";
    case registry_root::users:
        return registry + "HKEY_USERS";
    }
    // A root value outside the three enumerators falls back to the local machine folder.
    return registry + "HKEY_LOCAL_MACHINE";
}

error_code reg_create_key(registry_root root, std::string_view subkey, registry_key& key) {
    return key_folder(root, subkey, true, key.folder);
}

error_code reg_open_key(registry_root root, std::string_view subkey, registry_key& key) {
    return key_folder(root, subkey, false, key.folder);
}

error_code reg_set_value(const registry_key& key, std::string_view name, value_type type, const void* data,
                         std::size_t size) {
    // Each value file starts with the type as four little-endian bytes. Type 1, for example, is
    // stored as 01 00 00 00, and the raw data follows.
    const unsigned char header[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                                     static_cast<unsigned char>(type >> 16),
                                     static_cast<unsigned char>(type >> 24)};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    // A size of zero stores only the header.
    bytes.append(static_cast<const char*>(data), size);
    // Values can hold secrets (the database key): only the service's own account reads them.
    return write_file_replacing(key.folder + "/" + encode_name(name), bytes, 0600);
}

error_code reg_set_string(const registry_key& key, std::string_view name, value_type type,
                          std::string_view utf8) {
    const std::u16string wide = utf8_to_utf16(utf8);
    std::vector<char> bytes;
    // The reserve counts the two-byte terminator appended below. "A" is stored as 41 00 00 00.
    bytes.reserve((wide.size() + 1) * 2);
    for (const char16_t unit : wide) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return reg_set_value(key, name, type, bytes.data(), bytes.size());
}

error_code reg_set_dword(const registry_key& key, std::string_view name, std::uint32_t value) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    return reg_set_value(key, name, REG_DWORD, bytes, sizeof bytes);
}

error_code reg_query_value(const registry_key& key, std::string_view name, value_type& type,
                           std::string& data) {
    const std::string path = key.folder + "/" + encode_name(name);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return error_from_errno(errno);
    std::string bytes;
    char buffer[4096];
    std::size_t count;
    // The whole file is read into memory in 4096-byte chunks.
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, count);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // A file shorter than four bytes has no complete type header and is reported as a general
    // failure.
    if (failed || bytes.size() < 4)
        return ERROR_GEN_FAILURE;
    const auto byte = [&](std::size_t i) {
        return static_cast<value_type>(static_cast<unsigned char>(bytes[i]));
    };
    // This reassembles the little-endian header written by reg_set_value.
    type = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    data = bytes.substr(4);
    return ERROR_SUCCESS;
}

error_code reg_query_string(const registry_key& key, std::string_view name, std::string& utf8) {
    value_type type;
    std::string data;
    const error_code error = reg_query_value(key, name, type, data);
    if (error != ERROR_SUCCESS)
        return error;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_PARAMETER;
    std::u16string wide;
    // The loop reads code units in little-endian pairs and stops at the first zero unit. A
    // trailing odd byte is ignored.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                    static_cast<unsigned char>(data[i + 1]) << 8);
        if (unit == 0)
            break;
        wide += unit;
    }
    utf8 = utf16_to_utf8(wide);
    return ERROR_SUCCESS;
}

error_code reg_query_dword(const registry_key& key, std::string_view name, std::uint32_t& value) {
    value_type type;
    std::string data;
    const error_code error = reg_query_value(key, name, type, data);
    if (error != ERROR_SUCCESS)
        return error;
    // Only the exact four-byte payload that reg_set_dword writes is accepted.
    if (type != REG_DWORD || data.size() != 4)
        return ERROR_INVALID_PARAMETER;
    value = 0;
    // The bytes are walked from the last to the first, so stored bytes 78 56 34 12 give
    // 0x12345678.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(data[i]);
    return ERROR_SUCCESS;
}

error_code reg_delete_value(const registry_key& key, std::string_view name) {
    const std::string path = key.folder + "/" + encode_name(name);
    // Deleting a value that does not exist returns the errno-mapped unlink error.
    return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : error_from_errno(errno);
}

} // namespace winapi
