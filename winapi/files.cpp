// Crash-safe file operations over POSIX: O_EXCL creation with mode 0600, mkstemp, fsync and rename.
#include "winapi/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

constexpr std::size_t copy_buffer_size = 64 * 1024;

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

error_code last_error() {
    return error_from_errno(errno);
}

error_code sync_and_close(int fd) {
    error_code result = ERROR_SUCCESS;
    if (::fsync(fd) != 0)
        result = last_error();
    if (::close(fd) != 0 && result == ERROR_SUCCESS)
        result = last_error();
    return result;
}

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

error_code create_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? ERROR_FILE_EXISTS : last_error();
    return sync_and_close(fd);
}

error_code create_temp_file_beside(const std::string& path, std::string& temp_path) {
    std::string pattern = path + ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data()); // mode 0600
    if (fd < 0)
        return last_error();
    ::close(fd);
    temp_path = pattern;
    return ERROR_SUCCESS;
}

error_code copy_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return last_error();
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        const error_code result = last_error();
        ::close(in);
        return result;
    }
    std::vector<char> buffer(copy_buffer_size);
    error_code result = ERROR_SUCCESS;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || (got > 0 && !write_all(out, buffer.data(), static_cast<std::size_t>(got)))) {
            result = last_error();
            break;
        }
        if (got == 0)
            break;
    }
    ::close(in);
    const error_code closed = sync_and_close(out);
    return result != ERROR_SUCCESS ? result : closed;
}

error_code flush_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    return sync_and_close(fd);
}

error_code replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return last_error();
    const int folder = ::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return last_error();
    return sync_and_close(folder);
}

error_code delete_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return last_error();
    return ERROR_SUCCESS;
}

} // namespace winapi
