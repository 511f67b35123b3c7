// Access checks of client-named files over POSIX modes: the path is walked one folder at a time with
// descriptors that never follow a link, each folder judged for the client's uid and groups, and the
// last descriptor kept so that later opens through /proc/self/fd reach what was checked.
#include "winapi/access_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

// These are the bit values inside each three-bit group of st_mode.
constexpr unsigned may_read = 4;
constexpr unsigned may_write = 2;
constexpr unsigned may_search = 1;

// The permission bits that apply to the client, as the kernel picks them; root may do anything.
bool allows(const token& client, const struct stat& info, unsigned wanted) {
    if (client.uid == 0)
        return true;
    // The other group applies by default. The owner group wins when the file's owner is the
    // client; otherwise the group bits apply when the file's group is the client's primary gid or
    // in its list. Example: mode 0750 owned by someone else, group in the list, gives (0750 >> 3)
    // & 7 = 5.
    unsigned bits = info.st_mode & 07;
    if (info.st_uid == client.uid)
        bits = (info.st_mode >> 6) & 07;
    else if (info.st_gid == client.gid ||
             std::find(client.groups.begin(), client.groups.end(), info.st_gid) != client.groups.end())
        bits = (info.st_mode >> 3) & 07;
    // Every wanted bit must be present. Wanting write and search (3) against bits 5 fails, because
    // 5 & 3 is 1.
    return (bits & wanted) == wanted;
}

// ENOENT becomes file-not-found. A non-folder on the way, or a link refused by O_NOFOLLOW (ELOOP),
// becomes access denied. Any other error goes through error_from_errno.
error_code missing_or(int error) {
    if (error == ENOENT)
        return ERROR_FILE_NOT_FOUND;
    if (error == ENOTDIR || error == ELOOP)
        return ERROR_ACCESS_DENIED;
    return error_from_errno(error);
}

// Splits an absolute path into names, skipping the leading slash and the empty pieces from doubled
// slashes. "/a//b/" gives a and b, and "/" gives nothing.
std::vector<std::string> components(const std::string& canonical) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start < canonical.size()) {
        std::size_t end = canonical.find('/', start);
        if (end == std::string::npos)
            end = canonical.size();
        if (end > start)
            parts.push_back(canonical.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Opens the folder canonical names, one component at a time without following links, checking that
// the client may search each folder on the way, the last one included.
error_code open_folder(const token& client, const std::string& canonical, int& folder) {
    // O_PATH lets the walk fstat and openat a folder without needing read rights on it. The
    // client's rights are judged separately with allows.
    int current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0)
        return error_from_errno(errno);
    for (const std::string& part : components(canonical)) {
        struct stat info {};
        // The client must be able to search the folder being left before its child is opened.
        if (::fstat(current, &info) != 0 || !allows(client, info, may_search)) {
            ::close(current);
            return ERROR_ACCESS_DENIED;
        }
        const int next = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved before close can change it.
        const int error = errno;
        ::close(current);
        if (next < 0)
            return error == ENOENT ? ERROR_PATH_NOT_FOUND : missing_or(error);
        current = next;
    }
    struct stat info {};
    // The last folder is checked too, because the file will be reached inside it.
    if (::fstat(current, &info) != 0 || !allows(client, info, may_search)) {
        ::close(current);
        return ERROR_ACCESS_DENIED;
    }
    // The descriptor passes to the caller, who becomes responsible for closing it.
    folder = current;
    return ERROR_SUCCESS;
}

// The canonical form of path's folder and its last component, which must be a plain name.
error_code split(const std::string& path, std::string& folder, std::string& name) {
    if (path.empty() || path.front() != '/')
        return ERROR_INVALID_NAME;
    const std::size_t slash = path.find_last_of('/');
    // Only the parent is made canonical. The last component is kept as written, so a link in that
    // position is not resolved here.
    name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return ERROR_INVALID_NAME;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    char* resolved = ::realpath(parent.c_str(), nullptr);
    if (resolved == nullptr)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : missing_or(errno);
    folder = resolved;
    std::free(resolved);
    return ERROR_SUCCESS;
}

} // namespace

// A negative descriptor means nothing is held.
checked_path::~checked_path() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// Takes ownership of descriptor and closes any earlier one. path_ reaches it through
// /proc/self/fd, with name appended when one is given: descriptor 7 and out.pdf give
// /proc/self/fd/7/out.pdf. With an empty name, path_ is the file itself.
void checked_path::reset(int descriptor, std::string name) {
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = descriptor;
    name_ = std::move(name);
    path_ = "/proc/self/fd/" + std::to_string(descriptor);
    if (!name_.empty())
        path_ += "/" + name_;
}

// Works only for the folder-plus-name form. The named entry is opened without following a link. It
// is handed over only if it is a regular file with exactly one link, owned by this process's
// effective uid. Owner then becomes the client and mode 0600.
error_code checked_path::hand_to(const token& client) const {
    if (descriptor_ < 0 || name_.empty())
        return ERROR_INVALID_HANDLE;
    const int file = ::openat(descriptor_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return missing_or(errno);
    struct stat info {};
    error_code result = ERROR_SUCCESS;
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        info.st_uid != ::geteuid())
        result = ERROR_ACCESS_DENIED;
    else if (::fchown(file, client.uid, client.gid) != 0 || ::fchmod(file, 0600) != 0)
        result = error_from_errno(errno);
    ::close(file);
    return result;
}

error_code check_read_access(const token& client, const std::string& path, checked_path& result) {
    if (path.empty() || path.front() != '/')
        return ERROR_INVALID_NAME;
    // realpath resolves every link in the path. The walk below then reopens the resulting folders
    // without following links, checking search rights on each one.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return missing_or(errno);
    const std::string canonical = resolved;
    std::free(resolved);
    const std::size_t slash = canonical.find_last_of('/');
    const std::string name = canonical.substr(slash + 1);
    if (name.empty())
        return ERROR_ACCESS_DENIED; // the root folder
    int folder = -1;
    error_code error = open_folder(client, slash == 0 ? "/" : canonical.substr(0, slash), folder);
    if (error != ERROR_SUCCESS)
        return error;
    const int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    ::close(folder);
    if (file < 0)
        return missing_or(open_error);
    struct stat info {};
    // The file must be regular and readable by the client. Anything else is denied and the
    // descriptor is closed.
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || !allows(client, info, may_read)) {
        ::close(file);
        return ERROR_ACCESS_DENIED;
    }
    // An empty name means the held descriptor is the file itself.
    result.reset(file, std::string());
    return ERROR_SUCCESS;
}

error_code check_write_access(const token& client, const std::string& path, checked_path& result) {
    std::string canonical;
    std::string name;
    error_code error = split(path, canonical, name);
    if (error != ERROR_SUCCESS)
        return error;
    int folder = -1;
    error = open_folder(client, canonical, folder);
    if (error != ERROR_SUCCESS)
        return error;
    struct stat info {};
    // Creating or replacing an entry needs both write and search rights on the folder.
    bool allowed = ::fstat(folder, &info) == 0 && allows(client, info, may_write | may_search);
    // An existing entry must be a regular file owned by the client, unless the client is root. A
    // missing entry is allowed, and any other fstatat failure denies.
    if (allowed && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        allowed = S_ISREG(info.st_mode) && (client.uid == 0 || info.st_uid == client.uid);
    else if (allowed && errno != ENOENT)
        allowed = false;
    if (!allowed) {
        ::close(folder);
        return ERROR_ACCESS_DENIED;
    }
    // The folder descriptor and the name are kept, so a later open through path_ happens in the
    // folder that was checked.
    result.reset(folder, name);
    return ERROR_SUCCESS;
}

} // namespace winapi
