// Crash-safe file operations over POSIX: O_EXCL creation with mode 0600, mkstemp, fsync and rename.
#include "winapi/files.h"

#include "winapi/impersonation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

// The size of each read and write round in copy_file, 64 KiB.
constexpr std::size_t copy_buffer_size = 64 * 1024;
// Temporary files beside a target are "<target>.tmp-<pid>-XXXXXX" (mkstemp's six characters).
constexpr const char* temp_marker = ".tmp-";
// Must match the six X's that mkstemp replaces, because remove_stale_temp_files skips any suffix
// of another length.
constexpr std::size_t temp_random_length = 6;

// Gives the parent folder used by the rename sync and the stale-file sweep: "a/b" gives "a", "/b"
// gives "/" and "b" gives ".".
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A full disk and an exhausted quota both give ERROR_DISK_FULL, and other values go through
// error_from_errno; it reads errno, so it must run right after the call that failed.
error_code last_error() {
    return errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : error_from_errno(errno);
}

// The descriptor is closed even when fsync fails, and the first failure's code is the one
// returned.
error_code sync_and_close(int fd) {
    error_code result = ERROR_SUCCESS;
    if (::fsync(fd) != 0)
        result = last_error();
    if (::close(fd) != 0 && result == ERROR_SUCCESS)
        result = last_error();
    return result;
}

// Loops over short writes, moving past what each write took, and retries on EINTR; when it returns
// false, errno holds the write's cause.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

// O_EXCL makes creation fail on any existing name, a link included, which is how
// get_temp_file_name detects a taken name; the empty file is synced before the call returns.
error_code create_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? ERROR_FILE_EXISTS : last_error();
    return sync_and_close(fd);
}

// A listing error ends the scan, so a missing or unreadable folder removes nothing. Matches are
// gathered first and removed after the loop, so the folder is not changed while it is being
// walked.
void remove_stale_temp_files(const std::string& folder) {
    std::error_code failed;
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
         entry.increment(failed)) {
        const std::string name = entry->path().filename().string();
        const std::size_t mark = name.rfind(temp_marker);
        // A mark at position 0 has no target name before it, so such a name is skipped.
        if (mark == std::string::npos || mark == 0)
            continue;
        // "<name>.tmp-<pid>-XXXXXX", and SQLite's "-journal" beside a temporary database.
        std::string rest = name.substr(mark + std::strlen(temp_marker));
        const std::string journal = "-journal";
        if (rest.size() > journal.size() &&
            rest.compare(rest.size() - journal.size(), journal.size(), journal) == 0)
            rest.resize(rest.size() - journal.size());
        const std::size_t dash = rest.find('-');
        // Trace for "db.tmp-4211-Ab3xYz-journal": rest becomes "4211-Ab3xYz", the dash is at 4
        // with six characters after it, and the first non-digit is that dash, so pid 4211 is
        // tested.
        if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != temp_random_length ||
            rest.find_first_not_of("0123456789") != dash)
            continue;
        // strtol stops at the dash, so only the leading digits are read as the pid.
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        // Only the files of a process that has ended: a running one may still be writing.
        if (pid > 0 && pid <= INT32_MAX && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(entry->path());
    }
    for (const std::filesystem::path& path : stale)
        std::filesystem::remove(path, failed);
}

// The file is created under a unique name and then closed, so the caller reopens it through
// temp_path.
error_code create_temp_file_beside(const std::string& path, std::string& temp_path) {
    // A process killed while it wrote one left it behind: such files go before another is made.
    remove_stale_temp_files(folder_of(path));
    // The pid in the name lets a later sweep tell whether the writer is still alive.
    std::string pattern = path + temp_marker + std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkstemp(pattern.data()); // mode 0600
    if (fd < 0)
        return last_error();
    ::close(fd);
    temp_path = pattern;
    return ERROR_SUCCESS;
}

// An existing target is truncated, and mode 0600 applies only when the open creates it. Reads go
// on until read returns 0, and an EINTR on read is retried.
error_code copy_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return last_error();
    // A link put in the target's place (in a folder of another user) must not lead the copy elsewhere.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const error_code result = last_error();
        ::close(in);
        return result;
    }
    std::vector<char> buffer(copy_buffer_size);
    error_code result = ERROR_SUCCESS;
    int cause = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // A zero-byte read is end of file and skips the write. errno is saved at once because the
        // close calls below may overwrite it.
        if (got < 0 || (got > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(got)))) {
            cause = errno;
            result = last_error();
            break;
        }
        if (got == 0)
            break;
    }
    ::close(in);
    // The output is synced and closed even after a failed copy, and the copy's own error takes
    // precedence over the close's.
    const error_code closed = sync_and_close(out);
    if (closed != ERROR_SUCCESS && result == ERROR_SUCCESS)
        cause = errno;
    // The caller names the failure in words from errno: the first call that failed says it.
    if (cause != 0)
        errno = cause;
    // Example: a write that fails with ENOSPC followed by a clean close returns ERROR_DISK_FULL,
    // with errno set back to ENOSPC.
    return result != ERROR_SUCCESS ? result : closed;
}

// The file is opened read-only only so that its data can be fsynced.
error_code flush_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    return sync_and_close(fd);
}

// rename replaces an existing target in one step. The containing folder is then fsynced so that
// the new directory entry itself survives a crash.
error_code replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return last_error();
    const int folder = ::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return last_error();
    return sync_and_close(folder);
}

// A file that is already gone counts as success, so deleting it twice succeeds.
error_code delete_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return last_error();
    return ERROR_SUCCESS;
}

} // namespace winapi

namespace winapi {

namespace {
// The number of taken names tried before get_temp_file_name gives up with ERROR_FILE_EXISTS.
constexpr int temp_name_attempts = 100;
}

error_code get_temp_file_name(const std::string& folder, const std::string& prefix, std::string& name) {
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        // 16 random bits print as at most four hex digits; for example 0x00A3 prints "A3", giving
        // "<folder>/<prefix>A3.tmp", and digits[8] holds that.
        unsigned short unique = 0;
        if (::getentropy(&unique, sizeof unique) != 0)
            return error_from_errno(errno);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%X", unique);
        const std::string candidate = folder + "/" + prefix + digits + ".tmp";
        const error_code result = create_private_file(candidate);
        if (result == ERROR_SUCCESS) {
            name = candidate;
            return ERROR_SUCCESS;
        }
        // Only a taken name leads to another try; any other creation failure is returned at once.
        if (result != ERROR_FILE_EXISTS)
            return result;
    }
    return ERROR_FILE_EXISTS;
}

// Unlike replace_file, this never overwrites an existing target.
error_code move_file_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return ERROR_SUCCESS;
    if (errno == EEXIST)
        return ERROR_ALREADY_EXISTS;
    // EINVAL or ENOSYS is treated as lack of support for the flag or the call, so the
    // link-then-unlink route is tried; any other error is final.
    if (errno != EINVAL && errno != ENOSYS)
        return last_error();
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : last_error();
    // By this point the file also has the new name, and the old name is removed last.
    if (::unlink(from.c_str()) != 0)
        return error_from_errno(errno);
    return ERROR_SUCCESS;
}

// std::filesystem::remove_all removes links themselves rather than what they point to; the error's
// value is read as an errno.
error_code delete_tree(const std::string& path) {
    std::error_code failure;
    std::filesystem::remove_all(path, failure);
    return failure ? error_from_errno(failure.value()) : ERROR_SUCCESS;
}

// is_directory follows links, so a link to a folder is still removed through the is_symlink test,
// while real subfolders stay. Each entry's errors are ignored.
void delete_files_in(const std::string& folder) {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
        std::error_code ignored;
        if (!entry.is_directory(ignored) || entry.is_symlink(ignored))
            std::filesystem::remove(entry.path(), ignored);
    }
}

// A value of -1 for owner_uid or owner_gid leaves that id unchanged; when both are -1, only the
// mode changes.
error_code set_file_security(const std::string& path, unsigned mode, long owner_uid, long owner_gid) {
    // Through a handle of the entry itself: in a folder of another user the name may be given to a link
    // between the look and the change, and a link could point anywhere.
    const int entry = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0)
        return error_from_errno(errno);
    // The entry opened with O_NOFOLLOW may itself be a link, and such an entry is refused. chmod
    // is given the descriptor's /proc/self/fd path, so the mode lands on the inode that was
    // checked.
    error_code result = ERROR_SUCCESS;
    struct stat info;
    if (::fstat(entry, &info) != 0)
        result = error_from_errno(errno);
    else if (S_ISLNK(info.st_mode))
        result = ERROR_ACCESS_DENIED;
    else if ((owner_uid != -1 || owner_gid != -1) &&
             ::fchownat(entry, "", static_cast<uid_t>(owner_uid), static_cast<gid_t>(owner_gid),
                        AT_EMPTY_PATH) != 0)
        result = error_from_errno(errno);
    else if (::chmod(("/proc/self/fd/" + std::to_string(entry)).c_str(), mode) != 0)
        result = error_from_errno(errno);
    ::close(entry);
    return result;
}

// The lock does not block: when another holder has it, the call returns ERROR_LOCK_VIOLATION at
// once. On success the caller owns descriptor, and the lock lasts until that descriptor is closed.
error_code lock_file(const std::string& path, int& descriptor) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return last_error();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : error_from_errno(error);
    }
    descriptor = fd;
    return ERROR_SUCCESS;
}

} // namespace winapi

namespace winapi {

// Bytes go to a mkstemp sibling "<path>.XXXXXX", get the mode, and are renamed over path only if
// every step succeeded; otherwise the temporary file is unlinked, so readers see either the old
// file or the whole new one.
error_code write_file_replacing(const std::string& path, const std::string& bytes, unsigned mode) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return error_from_errno(errno);
    error_code error = write_all(fd, bytes.data(), bytes.size()) ? ERROR_SUCCESS : error_from_errno(errno);
    if (error == ERROR_SUCCESS && ::fchmod(fd, mode) != 0)
        error = error_from_errno(errno);
    if (::close(fd) != 0 && error == ERROR_SUCCESS)
        error = error_from_errno(errno);
    if (error == ERROR_SUCCESS && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = error_from_errno(errno);
    if (error != ERROR_SUCCESS)
        ::unlink(temporary.c_str());
    return error;
}

} // namespace winapi

namespace winapi {

namespace {

// As the kernel's path walk bounds it.
constexpr int max_links_followed = 40;
// A path that leads elsewhere each time its owner is asked (it changes meanwhile) is given up after this
// many walks.
constexpr int max_owner_walks = 3;

// Splits on '/' and drops empty pieces, so "/a//b/" gives "a" and "b". Whether the path is
// absolute is checked from its first character elsewhere, and ".." stays as a component.
std::deque<std::string> components_of(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Whether the kernel follows a link in a sticky folder that others may write only for the link's owner
// or that folder's (fs.protected_symlinks).
bool links_protected() {
    // Read once per process and kept. A setting that is missing or unreadable counts as '0',
    // meaning not protected.
    static const bool protected_links = [] {
        char value = '0';
        const int file = ::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            (void)!::read(file, &value, 1);
            ::close(file);
        }
        return value != '0';
    }();
    return protected_links;
}

// What one walk of a path found: the folder reached (held open), and the owner of the first link on the
// way that root does not own.
struct walk_end {
    // An O_PATH handle to the folder reached, which the caller owns on success; -1 on failure.
    int descriptor = -1;
    error_code error = ERROR_SUCCESS;
    // led tells whether a link not owned by root was met. leader is that link's owner, or else the
    // reached folder's owner.
    bool led = false;
    std::uint32_t leader = 0;
};

// Walks path a component at a time with this thread's rights (walker: its fsuid), reading each link
// itself so that the links' owners are known; a link the kernel would not follow for walker is not.
walk_end walk(const std::string& path, std::uint32_t walker) {
    walk_end result;
    // fail closes the current handle, maps ENOENT to ERROR_PATH_NOT_FOUND and ELOOP to
    // ERROR_ACCESS_DENIED, and leaves the raw cause in errno for the caller's message.
    const auto fail = [&result](int current, int cause) {
        if (current >= 0)
            ::close(current);
        result.error = cause == ENOENT  ? ERROR_PATH_NOT_FOUND
                       : cause == ELOOP ? ERROR_ACCESS_DENIED
                                        : error_from_errno(cause);
        errno = cause;
        return result;
    };
    // path.front() needs a non-empty path; open_folder_as_owner turns empty paths away before any
    // walk.
    int current = ::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0)
        return fail(-1, errno);
    std::deque<std::string> parts = components_of(path);
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        // "." is skipped, but ".." is opened like any other name, so it climbs from the current
        // handle.
        if (name == ".")
            continue;
        // O_NOFOLLOW opens a link as the link itself, so its owner can be read before it is
        // followed.
        const int next = ::openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (next < 0 || ::fstat(next, &info) != 0) {
            const int cause = errno;
            if (next >= 0)
                ::close(next);
            return fail(current, cause);
        }
        // Each component that is not a link replaces the current handle, and the old handle is
        // closed so that only one stays open.
        if (!S_ISLNK(info.st_mode)) {
            ::close(current);
            current = next;
            continue;
        }
        struct stat holder {};
        // Root's walk only finds whose the path is: the owner's own walk meets the protection.
        const bool refused = (walker != 0 || !can_impersonate()) && links_protected() &&
                             ::fstat(current, &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 &&
                             (holder.st_mode & S_IWOTH) != 0 && info.st_uid != walker &&
                             info.st_uid != holder.st_uid;
        std::string target(PATH_MAX, '\0');
        // More than 40 links in one walk is treated as a loop, and a refused link never reaches
        // readlinkat.
        const ssize_t length = refused || ++links > max_links_followed
                                   ? -1
                                   : ::readlinkat(next, "", target.data(), target.size());
        ::close(next);
        // An empty target, or one that fills the whole buffer and may be cut short, is rejected; a
        // refusal reports EACCES and the other cases ELOOP.
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            return fail(current, refused ? EACCES : ELOOP);
        target.resize(static_cast<std::size_t>(length));
        // Only the first link not owned by root is recorded; later links leave leader unchanged.
        if (info.st_uid != 0 && !result.led) {
            result.led = true;
            result.leader = info.st_uid;
        }
        const std::deque<std::string> leads = components_of(target);
        // The target's components go in front of what remains, so a relative target resolves from
        // the link's folder and the rest of the path follows it.
        parts.insert(parts.begin(), leads.begin(), leads.end());
        // An absolute target restarts the walk from "/".
        if (target.front() == '/') {
            ::close(current);
            current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (current < 0)
                return fail(-1, errno);
        }
    }
    struct stat reached {};
    // The path must end at a folder; ending anywhere else gives ERROR_DIRECTORY with errno
    // ENOTDIR.
    if (::fstat(current, &reached) != 0 || !S_ISDIR(reached.st_mode)) {
        ::close(current);
        result.error = ERROR_DIRECTORY;
        errno = ENOTDIR;
        return result;
    }
    // When no such link was met, the reached folder's owner counts as whose the path is.
    if (!result.led)
        result.leader = reached.st_uid;
    result.descriptor = current;
    return result;
}

} // namespace

held_folder::~held_folder() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// Takes ownership of descriptor and closes any earlier one; path_ holds the /proc/self/fd form for
// calls that take a name.
void held_folder::reset(int descriptor, const file_identity& owner) {
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = descriptor;
    owner_ = owner;
    path_ = descriptor >= 0 ? "/proc/self/fd/" + std::to_string(descriptor) : std::string();
}

error_code held_folder::delete_file(const std::string& name) const {
    if (descriptor_ < 0)
        return ERROR_INVALID_HANDLE;
    // Only a single plain name inside the held folder is accepted, so nothing outside that folder
    // can be reached.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return ERROR_INVALID_PARAMETER;
    // The unlink runs under the folder owner's identity while this scope lasts.
    const impersonation as_owner(owner_);
    // An O_PATH descriptor names its folder for unlinkat as any other does.
    if (::unlinkat(descriptor_, name.c_str(), 0) != 0 && errno != ENOENT)
        return error_from_errno(errno);
    return ERROR_SUCCESS;
}

// A path with no slash uses ".", and "/x" uses "/". A folder that is missing counts as success,
// just as ENOENT does in held_folder::delete_file.
error_code delete_file_through_links(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    held_folder folder;
    const error_code opened = open_folder_as_owner(slash == std::string::npos ? "."
                                                   : slash == 0               ? "/"
                                                                              : path.substr(0, slash),
                                                   folder);
    if (opened != ERROR_SUCCESS)
        return opened == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : opened;
    return folder.delete_file(name);
}

// Example: tried starts as this process's effective ids. If that walk first meets a link owned by
// uid 1000, the next walk runs as uid 1000, and once a walk's leader equals the uid tried, that
// handle is kept.
error_code open_folder_as_owner(const std::string& path, held_folder& folder) {
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    // Root's walk first: it finds whose the path is, whose own walk then decides.
    file_identity tried;
    tried.uid = ::geteuid();
    tried.gid = ::getegid();
    for (int walks = 0; walks < max_owner_walks; ++walks) {
        walk_end reached;
        {
            const impersonation as_tried(tried);
            reached = walk(path, tried.uid);
        }
        if (reached.error != ERROR_SUCCESS)
            return reached.error;
        // When switching identity is not possible, the first walk's result is taken as it is.
        if (reached.leader == tried.uid || !can_impersonate()) {
            folder.reset(reached.descriptor, tried);
            return ERROR_SUCCESS;
        }
        ::close(reached.descriptor);
        tried = file_identity_of(reached.leader);
    }
    // Reached when every one of the three walks pointed to yet another owner; the caller gets
    // ERROR_ACCESS_DENIED with errno EAGAIN.
    errno = EAGAIN;
    return ERROR_ACCESS_DENIED;
}

} // namespace winapi

namespace winapi {

// Tests creation by actually making a uniquely named file and then removing it; on failure, cause
// holds strerror's text.
bool may_create_files_in(const std::string& folder, std::string& cause) {
    std::string probe = folder + "/.write-check-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        cause = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool may_write_file(const std::string& path, std::string& cause) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no reader, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Only the open is tested; nothing is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        cause = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace winapi
