// File operations that keep data safe across a crash: owner-only new files, temporary files beside
// a target, copies that reach the disk, and renames that replace a file in one step.
#pragma once

#include "winapi/errors.h"
#include "winapi/impersonation.h"

#include <cstdint>
#include <string>

namespace winapi {

constexpr error_code ERROR_LOCK_VIOLATION = 33;
// What the operations below return when the file system has no room left (or the user's quota is used).
constexpr error_code ERROR_DISK_FULL = 112;
// What stands at a folder's path is no folder.
constexpr error_code ERROR_DIRECTORY = 267;

// Creates path as an empty file that only its owner may read and write. ERROR_FILE_EXISTS when a
// file of that name is already there (it is left as it is).
error_code create_private_file(const std::string& path);

// Creates a new empty owner-only file in the folder of path, named after it and this process
// ("<path>.tmp-<pid>-XXXXXX"), and stores its name in temp_path. The stale temporary files of the folder
// go first (remove_stale_temp_files).
error_code create_temp_file_beside(const std::string& path, std::string& temp_path);

// Removes the temporary files (and their SQLite journals) that create_temp_file_beside made in folder
// for processes that no longer run: what a killed backup or restore left.
void remove_stale_temp_files(const std::string& folder);

// Copies the bytes of from over to (which must exist or is created owner-only) and flushes them to
// the disk. On failure errno holds the cause.
error_code copy_file(const std::string& from, const std::string& to);

// Flushes a file's data to the disk.
error_code flush_file(const std::string& path);

// Renames from to to in one step, replacing to, and flushes the folder so that the rename lasts.
error_code replace_file(const std::string& from, const std::string& to);

// Replaces path whole with bytes and the given mode: written to a temporary file beside it, then
// renamed over it, so a reader never sees it half-written.
error_code write_file_replacing(const std::string& path, const std::string& bytes, unsigned mode);

// Removes a file; a missing file is not an error.
error_code delete_file(const std::string& path);

// GetTempFileName: creates a new empty owner-only file in folder named prefix, hexadecimal digits and
// ".tmp", and stores its path in name.
error_code get_temp_file_name(const std::string& folder, const std::string& prefix, std::string& name);

// Renames from to to, never replacing an existing to (ERROR_ALREADY_EXISTS then).
error_code move_file_no_replace(const std::string& from, const std::string& to);

// Removes a folder with everything in it; symbolic links are removed, never followed. A missing
// folder is not an error.
error_code delete_tree(const std::string& path);

// Removes every file directly in folder; folders and entries that cannot be removed stay.
void delete_files_in(const std::string& folder);

// The POSIX stand-in for an access list: the mode, and the owner when owner_uid is not -1.
error_code set_file_security(const std::string& path, unsigned mode, long owner_uid = -1,
                             long owner_gid = -1);

// A folder held open, so that what goes into it goes there even when its path leads elsewhere later, with
// the identity of whose folder it is (open_folder_as_owner): what is done in it is done with that
// owner's rights (impersonation.h).
class held_folder {
public:
    held_folder() = default;
    ~held_folder();
    held_folder(const held_folder&) = delete;
    held_folder& operator=(const held_folder&) = delete;

    bool is_open() const { return descriptor_ >= 0; }
    // The folder's descriptor (O_PATH), for the *at calls; -1 when not open.
    int descriptor() const { return descriptor_; }
    // Whose rights reach the folder.
    const file_identity& owner() const { return owner_; }
    // Reaches the folder (through /proc/self/fd) for as long as it is held; never a name for people.
    const std::string& path() const { return path_; }
    // Removes the file (or link) of that name in the held folder itself, wherever its path leads by now,
    // with the owner's rights; success when there is none. A name with a slash is refused.
    error_code delete_file(const std::string& name) const;

private:
    friend error_code open_folder_as_owner(const std::string&, held_folder&);
    void reset(int descriptor, const file_identity& owner);

    int descriptor_ = -1;
    file_identity owner_;
    std::string path_;
};

// Opens the folder at path as whoever owns it reaches it, and holds it with that owner: the user whose
// link (the first on the way that root does not own) leads the path, or else the folder's owner. The walk
// runs with the owner's rights (impersonation.h), so the kernel decides what he may search, and a link
// in a sticky folder that others may write is followed only as the kernel's protected links allow;
// what is then made in the folder is checked as his too (ACLs, read-only mounts). A path that leads
// elsewhere for the owner found than it did before (it changed meanwhile) is walked again, three times
// at most (ERROR_ACCESS_DENIED after). ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY or the error of the walk
// otherwise, with errno set. At most 40 links are followed.
error_code open_folder_as_owner(const std::string& path, held_folder& folder);

// Removes the file at path from the folder that open_folder_as_owner reaches, with its owner's rights:
// a folder its owner swapped for a link leads the removal only where he could remove it himself.
// Success when the file is not there; the error of the open when the folder cannot be reached.
error_code delete_file_through_links(const std::string& path);

// Whether this process may create files in folder: one is made there and removed at once. When not,
// cause holds the system's words for why ("Read-only file system").
bool may_create_files_in(const std::string& folder, std::string& cause);
// Whether this process may open the existing file at path for writing; cause as above.
bool may_write_file(const std::string& path, std::string& cause);

// LockFileEx, exclusive and failing at once, over a file created owner-only when missing. The lock
// lasts while descriptor stays open and ends with the process. ERROR_LOCK_VIOLATION when another open
// of the file holds it.
error_code lock_file(const std::string& path, int& descriptor);

} // namespace winapi
