// A file system whose calls a test can make block: a FUSE file system, served on a thread of this
// process straight from /dev/fuse, that passes every call through to a folder of the test's own, as a
// network share or a USB disk would keep the files, until the test stalls it.
#pragma once

#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel_test {

// Mounts a FUSE file system at mount_point that keeps its files in backing (both folders must exist);
// the mount is made in the calling thread's mount namespace (see own_mounts.h), and goes when the
// object does. A test looks at backing, never through the mount, while the file system is stalled.
//   stall():     no call is taken any more: each waits in the kernel's queue, where a process's end
//                still ends it (as the calls to a network share that went away wait).
//   hold(code):  the next call of that FUSE opcode (0: any) is taken and left unanswered, and no other
//                is taken meanwhile: a call the file system has taken ends only with its answer.
//   release():   the held call is answered and every call is taken again.
//   fail(code, error): every later call of that FUSE opcode is answered with the errno value error, and
//                not made, until fail(code, 0): a disk that answers EIO to writes, say.
class blocking_fs {
public:
    // Any failure on the way leaves mounted() false and starts no thread, so the destructor closes
    // only what was opened. The serving thread starts only after mount() succeeded; the kernel
    // then queues its first call, FUSE_INIT, on the device.
    blocking_fs(const std::string& backing, const std::string& mount_point) : mount_point_(mount_point) {
        // Every path the file system touches is resolved relative to this descriptor; O_PATH is
        // enough for the *at calls, and full() reaches it through /proc for calls that have no *at
        // form.
        backing_ = ::open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (backing_ < 0 || device_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        // The kernel names the root node FUSE_ROOT_ID; it maps to the backing folder itself, and
        // child() turns "." plus a name into the bare name.
        paths_[FUSE_ROOT_ID] = ".";
        // The device descriptor is handed to the kernel by its number; rootmode is the root's file
        // type in octal (a directory), allow_other lets processes other than the mounting user in,
        // and default_permissions has the kernel check modes against the attributes answered here.
        const std::string options = "fd=" + std::to_string(device_) +
                                    ",rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions";
        if (::mount("tavrel-blocking", mount_point.c_str(), "fuse.tavrel-blocking", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
            return;
        // Set only once the mount exists, so the destructor unmounts only what this object
        // mounted.
        mounted_ = true;
        serving_ = std::thread([this] { serve(); });
    }
    // ending_ is set under the lock and the pipe poked, so serve() sees it on its next pass even
    // while blocked in poll(). The thread is joined before any descriptor it uses is closed, and
    // the maps it owns are walked only after that.
    ~blocking_fs() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        poke();
        if (serving_.joinable())
            serving_.join();
        // Closing the device ends every call still waiting, with an error, before the mount goes.
        if (device_ >= 0)
            ::close(device_);
        // MNT_DETACH takes the mount out of the tree at once, even while a process still has
        // something open in it.
        if (mounted_)
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        // Directories and files the kernel never released are closed here.
        for (const auto& [handle, directory] : directories_)
            ::closedir(directory);
        for (const int descriptor : files_)
            ::close(descriptor);
        for (const int end : wake_)
            if (end >= 0)
                ::close(end);
        if (backing_ >= 0)
            ::close(backing_);
    }
    // The serving thread holds this pointer and the object owns its descriptors, so it is neither
    // copied nor assigned.
    blocking_fs(const blocking_fs&) = delete;
    blocking_fs& operator=(const blocking_fs&) = delete;

    // False when opening the backing folder, the device or the pipe failed, or when mount() did.
    bool mounted() const { return mounted_; }

    // Only sets the flag: serve() stops watching the device on its next pass, which poke() starts
    // at once. A call already being answered still gets its answer.
    void stall() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stalled_ = true;
        }
        poke();
    }
    // Opcode 0 catches the next call of any opcode except FUSE_INTERRUPT and the forgets. Calls of
    // other opcodes read before the match are still answered, and a later hold() replaces one not
    // yet caught.
    void hold(std::uint32_t opcode) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            hold_opcode_ = opcode;
            holding_ = true;
        }
        poke();
    }
    // Also drops a hold not yet caught. release_ asks serve() to answer the held request; when
    // nothing is held, serve() just clears release_ on its next pass.
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stalled_ = false;
            holding_ = false;
            release_ = true;
        }
        poke();
    }
    // No poke is needed, since answer() looks up failing_ for each call it answers; a call already
    // held is answered with the error when released.
    void fail(std::uint32_t opcode, int error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (error == 0)
            failing_.erase(opcode);
        else
            failing_[opcode] = error;
    }
    // Waits up to timeout for a call to be held; false when none was.
    bool wait_until_held(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // held_ stays true until serve() answers the held call, so a hold caught before this wait
        // began also gives true at once.
        return changed_.wait_for(lock, timeout, [this] { return held_; });
    }
    // The calls of each FUSE opcode answered so far.
    std::size_t answered(std::uint32_t opcode) {
        // Every reply written counts, errors included; forgets and interrupts are never replied
        // to, so they never count.
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = answered_.find(opcode);
        return found == answered_.end() ? 0 : found->second;
    }

private:
    // Room for the largest write the kernel sends (max_write below) and its headers.
    static constexpr std::size_t buffer_bytes = 256 * 1024;
    // Given to the kernel in the FUSE_INIT answer, so no write request carries more than this;
    // buffer_bytes is twice it, leaving room for the headers.
    static constexpr std::uint32_t max_write = 128 * 1024;

    // One byte on the nonblocking pipe wakes serve()'s poll(). When the pipe is full the write
    // simply fails, which does no harm since the read end is already readable.
    void poke() {
        if (wake_[1] >= 0)
            (void)!::write(wake_[1], "x", 1);
    }

    // Whether the device is read now; the stall and the hold keep it unread.
    bool taking() {
        // Read under the lock, as stall() and hold() change these flags from the test's thread.
        const std::lock_guard<std::mutex> lock(mutex_);
        return !stalled_ && !held_;
    }

    // Each pass first settles a release, then polls the wake pipe and, only while taking, the
    // device. A call never read stays in the kernel's queue, so it waits there.
    void serve() {
        std::vector<char> buffer(buffer_bytes);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (ending_)
                    return;
                // The held request is answered with the lock dropped, as reply() and the failing_
                // check take it again.
                if (release_ && held_) {
                    release_ = false;
                    held_ = false;
                    lock.unlock();
                    answer(held_request_.data(), held_request_.size());
                    continue;
                }
                // A release with nothing held is dropped here, so it cannot answer a hold caught
                // later.
                release_ = false;
            }
            pollfd ready[2] = {{wake_[0], POLLIN, 0}, {device_, POLLIN, 0}};
            // While stalled or holding, only the wake pipe is watched, so calls pile up unread in
            // the kernel's queue.
            const nfds_t watched = taking() ? 2 : 1;
            // A timeout of -1: only a poke or a call wakes the thread. After EINTR the revents
            // stay zero and the pass just loops.
            if (::poll(ready, watched, -1) < 0 && errno != EINTR)
                return;
            if ((ready[0].revents & POLLIN) != 0) {
                char drained[64];
                // Every pending poke is drained so the next poll() blocks again; the pipe is
                // nonblocking, so the loop ends when it is empty.
                while (::read(wake_[0], drained, sizeof drained) > 0) {
                }
            }
            // A stall or a hold asked for during the wait comes first.
            if (watched < 2 || (ready[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0 || !taking())
                continue;
            // Each read of the FUSE device yields one whole request, header first.
            const ssize_t got = ::read(device_, buffer.data(), buffer.size());
            // These errors are retried instead of ending the thread.
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
                continue;
            // Any other failure, or less than a header, ends the serving thread for good.
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
                return; // unmounted
            const auto* header = reinterpret_cast<const fuse_in_header*>(buffer.data());
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Forgets and interrupts are never held: they get no answer, so holding one would
                // leave no call waiting while held_ claimed one.
                if (holding_ && header->opcode != FUSE_INTERRUPT && header->opcode != FUSE_FORGET &&
                    header->opcode != FUSE_BATCH_FORGET &&
                    (hold_opcode_ == 0 || hold_opcode_ == header->opcode)) {
                    holding_ = false;
                    held_ = true;
                    // A copy, since the buffer is reused by the next read.
                    held_request_.assign(buffer.data(), buffer.data() + got);
                    // Wakes wait_until_held().
                    changed_.notify_all();
                    continue;
                }
            }
            answer(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    // The header carries a negated errno, and a body only on success: error ENOENT gives len =
    // sizeof(fuse_out_header) and error = -ENOENT, with any body dropped. unique ties the answer
    // to its request. The count is bumped after the write.
    void reply(const fuse_in_header& header, int error, const void* body = nullptr, std::size_t length = 0) {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? length : 0));
        out.error = -error;
        out.unique = header.unique;
        std::vector<char> bytes(out.len);
        std::memcpy(bytes.data(), &out, sizeof out);
        if (error == 0 && length != 0)
            std::memcpy(bytes.data() + sizeof out, body, length);
        (void)!::write(device_, bytes.data(), bytes.size());
        const std::lock_guard<std::mutex> lock(mutex_);
        ++answered_[header.opcode];
    }

    // Builds a backing path from a parent node and a name: root (".") and "a" give "a"; a node
    // known as "a" and "b" give "a/b". An unknown node counts as the root.
    std::string child(std::uint64_t node, const char* name) const {
        const auto found = paths_.find(node);
        const std::string parent = found == paths_.end() ? "." : found->second;
        return parent == "." ? std::string(name) : parent + "/" + name;
    }
    // An unknown node reads as the root, ".".
    std::string path_of(std::uint64_t node) const {
        const auto found = paths_.find(node);
        return found == paths_.end() ? "." : found->second;
    }
    // The linear search keeps one node id per path, so a path looked up twice gets the same id;
    // new ids start next to the root. Entries are never removed, as forgets are ignored.
    std::uint64_t node_of(const std::string& path) {
        for (const auto& [node, known] : paths_)
            if (known == path)
                return node;
        const std::uint64_t node = next_node_++;
        paths_[node] = path;
        return node;
    }
    // What was at from is at to now, and so is everything below it.
    void moved(const std::string& from, const std::string& to) {
        // Moving "a" to "c" turns "a" into "c" and "a/b" into "c/b"; "ab" is kept, since the
        // prefix checked is "a/".
        for (auto& [node, known] : paths_) {
            if (known == from)
                known = to;
            else if (known.compare(0, from.size() + 1, from + "/") == 0)
                known = to + known.substr(from.size());
        }
    }

    // Copies a stat of the backing entry into the kernel's attribute form; ino is the backing
    // inode, not the node id.
    static void fill(fuse_attr& attr, const struct stat& info) {
        attr.ino = info.st_ino;
        attr.size = static_cast<std::uint64_t>(info.st_size);
        attr.blocks = static_cast<std::uint64_t>(info.st_blocks);
        attr.atime = static_cast<std::uint64_t>(info.st_atim.tv_sec);
        attr.mtime = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
        attr.ctime = static_cast<std::uint64_t>(info.st_ctim.tv_sec);
        attr.atimensec = static_cast<std::uint32_t>(info.st_atim.tv_nsec);
        attr.mtimensec = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
        attr.ctimensec = static_cast<std::uint32_t>(info.st_ctim.tv_nsec);
        attr.mode = info.st_mode;
        attr.nlink = static_cast<std::uint32_t>(info.st_nlink);
        attr.uid = info.st_uid;
        attr.gid = info.st_gid;
        attr.rdev = static_cast<std::uint32_t>(info.st_rdev);
        attr.blksize = static_cast<std::uint32_t>(info.st_blksize);
    }

    // Answers an entry for path (no caching: every look-up comes here), or the error of its look.
    void reply_entry(const fuse_in_header& header, const std::string& path,
                     const fuse_open_out* opened = nullptr) {
        // AT_SYMLINK_NOFOLLOW describes a symbolic link itself. entry_valid and attr_valid stay
        // zero, so the kernel keeps nothing and asks again.
        struct stat info {};
        if (::fstatat(backing_, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return reply(header, errno);
        // FUSE_CREATE answers an entry followed by the open result; other calls answer the entry
        // alone, chosen by the size passed.
        struct {
            fuse_entry_out entry;
            fuse_open_out open;
        } out{};
        // The node id is the one for this path, so the kernel gets the same id for a path it asks
        // about again.
        out.entry.nodeid = node_of(path);
        fill(out.entry.attr, info);
        if (opened != nullptr)
            out.open = *opened;
        reply(header, 0, &out, opened != nullptr ? sizeof out : sizeof out.entry);
    }
    void reply_attr(const fuse_in_header& header, const std::string& path) {
        // attr_valid stays zero here too, so every stat comes back to this file system.
        struct stat info {};
        if (::fstatat(backing_, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return reply(header, errno);
        fuse_attr_out out{};
        fill(out.attr, info);
        reply(header, 0, &out, sizeof out);
    }
    // A new entry belongs to whoever made it, as on a file system of the kernel's own.
    void give_to_caller(const fuse_in_header& header, const std::string& path) {
        (void)::fchownat(backing_, path.c_str(), header.uid, header.gid, AT_SYMLINK_NOFOLLOW);
    }
    // truncate has no *at form, so the O_PATH descriptor is reached through /proc: descriptor 5
    // and path "a/b" give "/proc/self/fd/5/a/b".
    std::string full(const std::string& path) const {
        return "/proc/self/fd/" + std::to_string(backing_) + "/" + path;
    }

    // Runs only on the serving thread, which uses paths_, directories_ and files_ without the
    // lock.
    void answer(const char* request, std::size_t length) {
        const auto& header = *reinterpret_cast<const fuse_in_header*>(request);
        const char* body = request + sizeof header;
        const char* end = request + length;
        // A name that would start past the request's end reads as the empty string instead of past
        // the buffer.
        const auto name_at = [end](const char* at) { return at < end ? at : ""; };
        int failing = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto found = failing_.find(header.opcode);
            if (found != failing_.end())
                failing = found->second;
        }
        // A failing opcode is answered with its error before anything is done to the backing
        // folder.
        if (failing != 0)
            return reply(header, failing);
        switch (header.opcode) {
        // Agrees on the lower of the two minor versions and keeps at most three of the flags the
        // kernel offered; time_gran 1 says timestamps keep nanoseconds.
        case FUSE_INIT: {
            const auto& in = *reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = in.max_readahead;
            out.flags = in.flags & (FUSE_ASYNC_READ | FUSE_BIG_WRITES | FUSE_ATOMIC_O_TRUNC);
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = max_write;
            out.time_gran = 1;
            return reply(header, 0, &out, sizeof out);
        }
        case FUSE_LOOKUP:
            return reply_entry(header, child(header.nodeid, name_at(body)));
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return; // no answer is awaited
        case FUSE_GETATTR:
            return reply_attr(header, path_of(header.nodeid));
        // valid says which fields to set. They are applied in the order mode, owner, size, times;
        // the first failure stops the rest and is answered, otherwise the fresh attributes are.
        case FUSE_SETATTR: {
            const auto& in = *reinterpret_cast<const fuse_setattr_in*>(body);
            const std::string path = path_of(header.nodeid);
            int failed = 0;
            if ((in.valid & FATTR_MODE) != 0 && ::fchmodat(backing_, path.c_str(), in.mode & 07777, 0) != 0)
                failed = errno;
            // An id of -1 leaves that id as it is, so only the ids the kernel named change.
            if (failed == 0 && (in.valid & (FATTR_UID | FATTR_GID)) != 0 &&
                ::fchownat(
                    backing_, path.c_str(), (in.valid & FATTR_UID) != 0 ? in.uid : static_cast<uid_t>(-1),
                    (in.valid & FATTR_GID) != 0 ? in.gid : static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
                failed = errno;
            if (failed == 0 && (in.valid & FATTR_SIZE) != 0 &&
                ::truncate(full(path).c_str(), static_cast<off_t>(in.size)) != 0)
                failed = errno;
            if (failed == 0 && (in.valid & (FATTR_ATIME | FATTR_MTIME)) != 0) {
                // UTIME_OMIT leaves a time as it was, and UTIME_NOW takes the current time.
                timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
                if ((in.valid & FATTR_ATIME) != 0)
                    times[0] = (in.valid & FATTR_ATIME_NOW) != 0
                                   ? timespec{0, UTIME_NOW}
                                   : timespec{static_cast<time_t>(in.atime), static_cast<long>(in.atimensec)};
                if ((in.valid & FATTR_MTIME) != 0)
                    times[1] = (in.valid & FATTR_MTIME_NOW) != 0
                                   ? timespec{0, UTIME_NOW}
                                   : timespec{static_cast<time_t>(in.mtime), static_cast<long>(in.mtimensec)};
                if (::utimensat(backing_, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                    failed = errno;
            }
            if (failed != 0)
                return reply(header, failed);
            return reply_attr(header, path);
        }
        case FUSE_READLINK: {
            // readlinkat adds no terminating NUL; the answer carries exactly the bytes read.
            char target[4096];
            const ssize_t got = ::readlinkat(backing_, path_of(header.nodeid).c_str(), target, sizeof target);
            if (got < 0)
                return reply(header, errno);
            return reply(header, 0, target, static_cast<std::size_t>(got));
        }
        case FUSE_SYMLINK: {
            const char* name = name_at(body);
            // The body holds the new name and then the link's target, each ending in a NUL, so the
            // target starts one past the name's end.
            const char* target = name_at(body + std::strlen(name) + 1);
            const std::string path = child(header.nodeid, name);
            if (::symlinkat(target, backing_, path.c_str()) != 0)
                return reply(header, errno);
            give_to_caller(header, path);
            return reply_entry(header, path);
        }
        case FUSE_MKNOD: {
            const auto& in = *reinterpret_cast<const fuse_mknod_in*>(body);
            const std::string path = child(header.nodeid, name_at(body + sizeof in));
            // mknod keeps the file type bits of mode and only takes off the umask.
            if (::mknodat(backing_, path.c_str(), in.mode & ~in.umask, in.rdev) != 0)
                return reply(header, errno);
            give_to_caller(header, path);
            return reply_entry(header, path);
        }
        case FUSE_MKDIR: {
            const auto& in = *reinterpret_cast<const fuse_mkdir_in*>(body);
            const std::string path = child(header.nodeid, name_at(body + sizeof in));
            // mkdir keeps only the permission bits left after the umask.
            if (::mkdirat(backing_, path.c_str(), in.mode & ~in.umask & 07777) != 0)
                return reply(header, errno);
            give_to_caller(header, path);
            return reply_entry(header, path);
        }
        case FUSE_UNLINK:
        case FUSE_RMDIR: {
            // Both remove an entry by name; AT_REMOVEDIR makes unlinkat act as rmdir.
            const int flags = header.opcode == FUSE_RMDIR ? AT_REMOVEDIR : 0;
            if (::unlinkat(backing_, child(header.nodeid, name_at(body)).c_str(), flags) != 0)
                return reply(header, errno);
            return reply(header, 0);
        }
        case FUSE_RENAME:
        case FUSE_RENAME2: {
            std::uint64_t target_folder = 0;
            unsigned flags = 0;
            const char* names = body;
            // FUSE_RENAME2 adds flags, which renameat2 takes as they are; a plain FUSE_RENAME is
            // renameat2 with flags 0. The two names follow the fixed part.
            if (header.opcode == FUSE_RENAME2) {
                const auto& in = *reinterpret_cast<const fuse_rename2_in*>(body);
                target_folder = in.newdir;
                flags = in.flags;
                names += sizeof in;
            } else {
                target_folder = reinterpret_cast<const fuse_rename_in*>(body)->newdir;
                names += sizeof(fuse_rename_in);
            }
            const char* from_name = name_at(names);
            const char* to_name = name_at(names + std::strlen(from_name) + 1);
            const std::string from = child(header.nodeid, from_name);
            const std::string to = child(target_folder, to_name);
            if (::renameat2(backing_, from.c_str(), backing_, to.c_str(), flags) != 0)
                return reply(header, errno);
            // Paths move only after the backing rename succeeded, so node ids the kernel holds for
            // the entry and anything below it keep naming the same files.
            moved(from, to);
            return reply(header, 0);
        }
        case FUSE_LINK: {
            const auto& in = *reinterpret_cast<const fuse_link_in*>(body);
            const std::string path = child(header.nodeid, name_at(body + sizeof in));
            if (::linkat(backing_, path_of(in.oldnodeid).c_str(), backing_, path.c_str(), 0) != 0)
                return reply(header, errno);
            // The new name gets a node id of its own, though it names the same backing inode as
            // oldnodeid.
            return reply_entry(header, path);
        }
        case FUSE_OPEN:
        case FUSE_CREATE: {
            std::string path = path_of(header.nodeid);
            std::uint32_t flags = 0;
            mode_t mode = 0;
            if (header.opcode == FUSE_CREATE) {
                const auto& in = *reinterpret_cast<const fuse_create_in*>(body);
                path = child(header.nodeid, name_at(body + sizeof in));
                flags = in.flags;
                mode = in.mode & ~in.umask & 07777;
            } else {
                flags = reinterpret_cast<const fuse_open_in*>(body)->flags;
            }
            // The kernel's open flags go to openat as they are, plus O_NOFOLLOW and O_CLOEXEC;
            // mode counts only when a file is created.
            const int descriptor =
                ::openat(backing_, path.c_str(), static_cast<int>(flags) | O_CLOEXEC | O_NOFOLLOW, mode);
            if (descriptor < 0)
                return reply(header, errno);
            files_.push_back(descriptor);
            fuse_open_out opened{};
            // The backing descriptor itself is the file handle, so READ, WRITE, FSYNC and RELEASE
            // use fh directly; files_ keeps it for the destructor when it is never released.
            opened.fh = static_cast<std::uint64_t>(descriptor);
            if (header.opcode == FUSE_OPEN)
                return reply(header, 0, &opened, sizeof opened);
            // Owned before reply_entry looks, so the answered attributes show the new owner.
            give_to_caller(header, path);
            return reply_entry(header, path, &opened);
        }
        case FUSE_READ: {
            const auto& in = *reinterpret_cast<const fuse_read_in*>(body);
            std::vector<char> data(in.size);
            const ssize_t got =
                ::pread(static_cast<int>(in.fh), data.data(), data.size(), static_cast<off_t>(in.offset));
            if (got < 0)
                return reply(header, errno);
            // Only the bytes read are answered: fewer than in.size near the end of the file.
            return reply(header, 0, data.data(), static_cast<std::size_t>(got));
        }
        case FUSE_WRITE: {
            const auto& in = *reinterpret_cast<const fuse_write_in*>(body);
            const ssize_t put =
                ::pwrite(static_cast<int>(in.fh), body + sizeof in, in.size, static_cast<off_t>(in.offset));
            if (put < 0)
                return reply(header, errno);
            fuse_write_out out{};
            out.size = static_cast<std::uint32_t>(put);
            return reply(header, 0, &out, sizeof out);
        }
        case FUSE_STATFS: {
            struct statvfs info {};
            // The figures are those of the file system holding the backing folder.
            if (::fstatvfs(backing_, &info) != 0)
                return reply(header, errno);
            fuse_statfs_out out{};
            out.st.blocks = info.f_blocks;
            out.st.bfree = info.f_bfree;
            out.st.bavail = info.f_bavail;
            out.st.files = info.f_files;
            out.st.ffree = info.f_ffree;
            out.st.bsize = static_cast<std::uint32_t>(info.f_bsize);
            out.st.namelen = static_cast<std::uint32_t>(info.f_namemax);
            out.st.frsize = static_cast<std::uint32_t>(info.f_frsize);
            return reply(header, 0, &out, sizeof out);
        }
        case FUSE_RELEASE: {
            const int descriptor = static_cast<int>(reinterpret_cast<const fuse_release_in*>(body)->fh);
            // Closes the descriptor given out as fh and drops it from files_.
            forget_file(descriptor);
            return reply(header, 0);
        }
        case FUSE_FSYNC: {
            const int descriptor = static_cast<int>(reinterpret_cast<const fuse_fsync_in*>(body)->fh);
            return reply(header, ::fsync(descriptor) == 0 ? 0 : errno);
        }
        // Both succeed without doing anything.
        case FUSE_FLUSH:
        case FUSE_FSYNCDIR:
            return reply(header, 0);
        case FUSE_ACCESS: {
            const auto& in = *reinterpret_cast<const fuse_access_in*>(body);
            return reply(header, ::faccessat(backing_, path_of(header.nodeid).c_str(),
                                             static_cast<int>(in.mask), 0) == 0
                                     ? 0
                                     : errno);
        }
        case FUSE_OPENDIR: {
            const int descriptor =
                ::openat(backing_, path_of(header.nodeid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* directory = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
            if (directory == nullptr) {
                // errno is saved before close(), which could change it.
                const int error = errno;
                if (descriptor >= 0)
                    ::close(descriptor);
                return reply(header, error);
            }
            // Directory handles come from their own counter and are found only in directories_,
            // apart from file descriptors.
            const std::uint64_t handle = next_directory_++;
            directories_[handle] = directory;
            fuse_open_out opened{};
            opened.fh = handle;
            return reply(header, 0, &opened, sizeof opened);
        }
        case FUSE_READDIR: {
            const auto& in = *reinterpret_cast<const fuse_read_in*>(body);
            const auto found = directories_.find(in.fh);
            if (found == directories_.end())
                return reply(header, EBADF);
            DIR* directory = found->second;
            ::rewinddir(directory);
            std::vector<char> out;
            std::uint64_t index = 0;
            while (dirent* entry = ::readdir(directory)) {
                if (++index <= in.offset)
                    continue;
                const std::size_t name_length = std::strlen(entry->d_name);
                // Records start 8-byte aligned: a 4-byte name after the 24-byte fixed part takes
                // 28 bytes, padded to 32 with zeros.
                const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name_length);
                // An entry that does not fit is left for the next call, which starts after the
                // last index sent.
                if (out.size() + size > in.size)
                    break;
                const std::size_t at = out.size();
                out.resize(at + size, 0);
                auto* record = reinterpret_cast<fuse_dirent*>(out.data() + at);
                record->ino = entry->d_ino;
                record->off = index;
                record->namelen = static_cast<std::uint32_t>(name_length);
                record->type = entry->d_type;
                std::memcpy(out.data() + at + FUSE_NAME_OFFSET, entry->d_name, name_length);
            }
            return reply(header, 0, out.data(), out.size());
        }
        // An unknown handle is answered with success all the same.
        case FUSE_RELEASEDIR: {
            const auto found = directories_.find(reinterpret_cast<const fuse_release_in*>(body)->fh);
            if (found != directories_.end()) {
                ::closedir(found->second);
                directories_.erase(found);
            }
            return reply(header, 0);
        }
        case FUSE_DESTROY:
            return reply(header, 0);
        // Other opcodes get ENOSYS.
        default:
            // Extended attributes, locks, lseek and the rest: the kernel does without them.
            return reply(header, ENOSYS);
        }
    }

    // Only a descriptor recorded in files_ is closed, so an fh not given out here is ignored.
    void forget_file(int descriptor) {
        for (auto at = files_.begin(); at != files_.end(); ++at)
            if (*at == descriptor) {
                files_.erase(at);
                ::close(descriptor);
                return;
            }
    }

    // Kept for the unmount in the destructor.
    std::string mount_point_;
    int backing_ = -1;
    int device_ = -1;
    // The pipe serve() polls: [0] is read there, [1] written by poke().
    int wake_[2] = {-1, -1};
    bool mounted_ = false;
    std::thread serving_;
    // The serving thread's own.
    std::map<std::uint64_t, std::string> paths_;
    std::uint64_t next_node_ = FUSE_ROOT_ID + 1;
    // Open directory streams by the handle given out in FUSE_OPENDIR.
    std::map<std::uint64_t, DIR*> directories_;
    std::uint64_t next_directory_ = 1;
    // Backing descriptors given out as file handles and not yet released.
    std::vector<int> files_;
    // Shared with the test.
    std::mutex mutex_;
    // Notified when a call is caught, for wait_until_held().
    std::condition_variable changed_;
    bool ending_ = false;
    bool stalled_ = false;
    // A hold was asked for and no call has been caught yet.
    bool holding_ = false;
    std::uint32_t hold_opcode_ = 0;
    // A call has been caught and is waiting in held_request_; the device is left unread meanwhile.
    bool held_ = false;
    // Set by release(), cleared by serve() whether or not a call was held.
    bool release_ = false;
    std::vector<char> held_request_;
    std::map<std::uint32_t, std::size_t> answered_;
    // Opcode to the errno every call of it is answered with.
    std::map<std::uint32_t, int> failing_;
};

} // namespace tavrel_test
