// AccessCheck for files a client names: what the client's token may do with a file, judged from the
// modes of the file and of every folder on the way, and the checked file held open so that the path
// cannot be swapped between the check and the use.
#pragma once

#include "winapi/errors.h"
#include "winapi/token.h"

#include <string>

namespace winapi {

// A checked file, reached through a descriptor this process holds: path() names it (or, for a file to
// be written, the name in its checked folder) below /proc/self/fd.
class checked_path {
public:
    checked_path() = default;
    ~checked_path();
    checked_path(const checked_path&) = delete;
    checked_path& operator=(const checked_path&) = delete;

    const std::string& path() const { return path_; }

    // After a write: gives the file now at the checked name to the client (owner and group, mode 0600)
    // when it is a regular file with one link that belongs to this process's user; anything else there
    // is left alone (ERROR_ACCESS_DENIED).
    error_code hand_to(const token& client) const;

private:
    friend error_code check_read_access(const token&, const std::string&, checked_path&);
    friend error_code check_write_access(const token&, const std::string&, checked_path&);
    void reset(int descriptor, std::string name);

    int descriptor_ = -1;
    std::string name_;
    std::string path_;
};

// A file for this process to read for the client: path is absolute and names a regular file the
// client may read, through folders it may search. ERROR_INVALID_NAME for a relative path,
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when missing, ERROR_ACCESS_DENIED otherwise.
error_code check_read_access(const token& client, const std::string& path, checked_path& result);

// A file for this process to create or replace for the client: its folder is one the client may
// search and write in, and a file already at that name is a regular file of the client's.
error_code check_write_access(const token& client, const std::string& path, checked_path& result);

} // namespace winapi
