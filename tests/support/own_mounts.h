// A mount namespace of the calling thread's own, for tests that mount over the system's files, and small
// file systems mounted there that a test fills and frees.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel_test {

// This thread's mounts become its own (the tests of a program share the machine's mount namespace);
// programs started from here inherit them. True once done.
inline bool own_mount_namespace() {
    static bool done = false;
    if (!done)
        done =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done;
}

// An empty tmpfs of size (mount's notation: "96k") at path, made anew, with room for as many files as
// inodes says (0: tmpfs's own bound); false, errno set, when it cannot. Mount it in a namespace of the
// test's own (own_mount_namespace).
inline bool small_file_system(const std::string& path, const char* size, unsigned inodes = 0) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path, ignored);
    std::string options = std::string("mode=0755,size=") + size;
    if (inodes != 0)
        options += ",nr_inodes=" + std::to_string(inodes);
    return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// A small file system (small_file_system) at path, in this thread's own mount namespace, for as long as
// it lives.
class small_mount {
public:
    small_mount(std::string path, const char* size, unsigned inodes = 0)
        : path_(std::move(path)), mounted_(own_mount_namespace() && small_file_system(path_, size, inodes)) {}
    ~small_mount() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    small_mount(const small_mount&) = delete;
    small_mount& operator=(const small_mount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool mounted_;
};

// Takes every free byte of the file system that holds folder into the file folder/filler: nothing more
// can be written there until it shrinks or goes. Its path; "" when the file system did not fill.
inline std::string fill_file_system(const std::string& folder) {
    const std::string path = folder + "/filler";
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return std::string();
    static const char block[4096] = {};
    ssize_t written = 0;
    while ((written = ::write(descriptor, block, sizeof block)) > 0) {
    }
    bool full = written < 0 && errno == ENOSPC;
    // What is left of the last block.
    while (full && (written = ::write(descriptor, block, 1)) > 0) {
    }
    full = full && written < 0 && errno == ENOSPC;
    ::close(descriptor);
    return full ? path : std::string();
}

// Takes every free inode of the file system that holds folder with empty files folder/inode-<n>: no file
// can be made there until they go. Their paths; none when the file system did not run out of inodes
// within limit files.
inline std::vector<std::string> fill_inodes(const std::string& folder, unsigned limit = 4096) {
    std::vector<std::string> made;
    for (unsigned n = 0; n < limit; ++n) {
        const std::string path = folder + "/inode-" + std::to_string(n);
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0)
            return errno == ENOSPC ? made : std::vector<std::string>();
        ::close(descriptor);
        made.push_back(path);
    }
    return std::vector<std::string>();
}

} // namespace tavrel_test
