// A job's file in a printer's folder, on the folder helper's side: the folder reached and the file made
// with the folder owner's rights, so that the kernel decides what he may write; the file then reached
// only through what was held since it was made, or, by a later helper, only while its name shows the
// very file recorded with the job. Root's own power touches nothing but that file, through its
// descriptor: a secure or program printer's file is the service's until its job's account is handed it.
#include "folder_files.h"

#include "daemon.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVLogText.h"

#include "winapi/files.h"
#include "winapi/impersonation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel::folder_files {

using folder_helper::fields;

std::string file_id::text() const {
    return known() ? std::to_string(device) + ":" + std::to_string(inode) : std::string();
}

file_id file_id::parse(const std::string& text) {
    file_id id;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return id;
    id.device = std::strtoull(text.c_str(), nullptr, 10);
    id.inode = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    return id;
}

namespace {

std::uint64_t number_of(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

const char* flag(bool value) {
    return value ? "1" : "0";
}

} // namespace

fields making::encode() const {
    return {std::to_string(work), folder, source, job_name, extension, std::to_string(static_cast<int>(kept)),
            staged_name};
}

bool making::decode(const fields& asked, making& result) {
    if (asked.size() < 7)
        return false;
    result.work = number_of(asked[0]);
    result.folder = asked[1];
    result.source = asked[2];
    result.job_name = asked[3];
    result.extension = asked[4];
    const int kept = std::atoi(asked[5].c_str());
    if (kept < 0 || kept > static_cast<int>(keeping::own_folder))
        return false;
    result.kept = static_cast<keeping>(kept);
    result.staged_name = asked[6];
    // Only a hidden name of the folder itself: never a path that leads out of it.
    return result.staged_name.size() > 1 && result.staged_name[0] == '.' &&
           result.staged_name.find('/') == std::string::npos && result.staged_name != "..";
}

fields standing::encode() const {
    return {flag(failed),
            failure,
            flag(moved),
            name,
            std::to_string(bytes),
            flag(staged_named),
            id.text(),
            flag(late_file_removed)};
}

bool standing::decode(const fields& answer, standing& result) {
    if (answer.size() < 8)
        return false;
    result.failed = answer[0] == "1";
    result.failure = answer[1];
    result.moved = answer[2] == "1";
    result.name = answer[3];
    result.bytes = number_of(answer[4]);
    result.staged_named = answer[5] == "1";
    result.id = file_id::parse(answer[6]);
    result.late_file_removed = answer[7] == "1";
    return true;
}

fields reach::encode() const {
    return {std::to_string(work), folder, name, id.text()};
}

bool reach::decode(const fields& asked, std::size_t at, reach& result) {
    if (asked.size() < at + 4)
        return false;
    result.work = number_of(asked[at]);
    result.folder = asked[at + 1];
    result.name = asked[at + 2];
    result.id = file_id::parse(asked[at + 3]);
    return !result.folder.empty() && !result.name.empty() && result.name.find('/') == std::string::npos &&
           result.name != "." && result.name != "..";
}

std::string new_staged_name() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random =
            static_cast<std::uint64_t>(std::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    char text[40];
    std::snprintf(text, sizeof text, ".tavrel-%016llx.tmp", static_cast<unsigned long long>(random));
    return text;
}

namespace {

// A folder printer's file: its folder's owner reads and writes it, the folder's group reads it.
constexpr unsigned folder_file_mode = 0640;
// A job file before it is handed over: the service's alone.
constexpr unsigned private_file_mode = 0600;
// The longest file name the file systems take, in bytes.
constexpr std::size_t max_file_name_bytes = 255;
// Room kept after the name for a counter up to "(99)"; larger counters and the random suffix cut the
// name further.
constexpr std::size_t max_counter_bytes = 4;
// Counters are tried up to here; past it a random suffix: each job checks a bounded number of names,
// however many documents of one name a folder holds.
constexpr int last_counter = 999;
constexpr int random_suffix_attempts = 16;
constexpr std::size_t copy_chunk_bytes = 1 << 20;

// What a client hears.
const char* const unwritable_failure = "the printer's folder cannot be written";
const char* const full_failure = "the printer's folder is full";
const char* const rename_failure = "unable to rename job file";

// The suffix of the attempt'th name tried for a job file: none, then "(2)" to the last counter, then
// eight random hexadecimal digits.
std::string name_suffix(int attempt) {
    if (attempt <= 1)
        return std::string();
    if (attempt <= last_counter)
        return "(" + std::to_string(attempt) + ")";
    std::uint32_t random = 0;
    if (::getentropy(&random, sizeof random) != 0)
        random = static_cast<std::uint32_t>(std::time(nullptr)) ^ static_cast<std::uint32_t>(attempt);
    char text[16];
    std::snprintf(text, sizeof text, "(%08x)", random);
    return text;
}

bool is_full(int cause) {
    return cause == ENOSPC || cause == EDQUOT;
}

file_id id_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Whether name in the folder shows the file id, looked at with the folder owner's rights; info gets what
// the name shows.
bool shows(const winapi::held_folder& folder, const std::string& name, const file_id& id,
           struct stat* info = nullptr) {
    struct stat named {};
    const winapi::impersonation as_owner(folder.owner());
    if (::fstatat(folder.descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (info != nullptr)
        *info = named;
    return id.known() && id_of(named) == id;
}

// Removes name from the folder (shown: as the printer names it), with the folder owner's rights, while
// it shows the file id; whether it did. A removal the folder refuses is said in one line.
bool remove_if_shows(const winapi::held_folder& folder, const std::string& shown, const std::string& name,
                     const file_id& id) {
    if (!shows(folder, name, id))
        return false;
    const winapi::impersonation as_owner(folder.owner());
    if (::unlinkat(folder.descriptor(), name.c_str(), 0) == 0)
        return true;
    if (errno != ENOENT)
        RV_LOG_LIMITED(rivlet::log::error, "unable to remove %s from the folder %s: %s",
                       rivlet::log_text(name).c_str(), shown.c_str(), std::strerror(errno));
    return false;
}

// Root's hand on the file the service made, through its descriptor: owner, group and mode.
bool give_file(int descriptor, std::uint32_t uid, std::uint32_t gid, unsigned mode) {
    return ::fchownat(descriptor, "", uid, gid, AT_EMPTY_PATH) == 0 &&
           ::chmod(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), mode) == 0;
}

// Copies the open source into the open target from their starts; false with errno set on failure.
bool copy_into(int source, int target) {
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t copied = -1;
        if (in_kernel) {
            copied = ::copy_file_range(source, nullptr, target, nullptr, copy_chunk_bytes, 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                               errno == EPERM)) {
                in_kernel = false;
                continue;
            }
        } else {
            buffer.resize(copy_chunk_bytes);
            copied = ::read(source, buffer.data(), buffer.size());
            for (ssize_t written = 0; copied > 0 && written < copied;) {
                const ssize_t step =
                    ::write(target, buffer.data() + written, static_cast<std::size_t>(copied - written));
                if (step < 0 && errno == EINTR)
                    continue;
                if (step <= 0)
                    return false;
                written += step;
            }
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
            return false;
        if (copied == 0)
            return true;
    }
}

// A job's file as the helper made it and holds it, from one step to the next. A step runs on its folder's
// worker; between steps nothing touches it.
struct made_file {
    making asked;
    winapi::held_folder folder;
    int file = -1;         // the file made (the spooled document itself in the service's own folder)
    bool nameless = false; // made without a name (O_TMPFILE): it has none until it is moved
    standing state;
    std::map<std::size_t, std::string> bases; // by the room the suffix needs
    int attempt = 1;
    // Set once the job was told it failed: a step that has not begun by then only cleans up.
    std::atomic<bool> abandoned{false};

    made_file() = default;
    made_file(const made_file&) = delete;
    made_file& operator=(const made_file&) = delete;
    ~made_file() {
        if (file >= 0)
            ::close(file);
    }

    // The path a person reads in the log: the folder as the printer names it.
    std::string shown(const std::string& name) const { return asked.folder + "/" + name; }
    bool private_file() const { return asked.kept == making::keeping::private_until_handed; }
};

void fail(made_file& work, const char* failure) {
    work.state.failed = true;
    work.state.failure = failure;
}

// What the making left goes: the staged name, while it shows the file; a nameless file goes with its
// descriptor.
void undo_making(made_file& work) {
    if (work.state.staged_named)
        remove_if_shows(work.folder, work.asked.folder, work.asked.staged_name, work.state.id);
    if (work.file >= 0 && work.asked.kept != making::keeping::own_folder) {
        ::close(work.file);
        work.file = -1;
    }
}

// The first name, from work.attempt on, that the folder does not hold; false when none is free.
bool find_free_name(made_file& work) {
    for (; work.attempt <= last_counter + random_suffix_attempts; ++work.attempt) {
        const std::string suffix = name_suffix(work.attempt);
        const std::size_t room = std::max(max_counter_bytes, suffix.size());
        std::string& base = work.bases[room];
        if (base.empty()) {
            const std::size_t limit = work.asked.extension.size() + room < max_file_name_bytes
                                          ? max_file_name_bytes - work.asked.extension.size() - room
                                          : 1;
            base = daemon_impl::job_file_base_name(work.asked.job_name, limit);
        }
        work.state.name = base + suffix + work.asked.extension;
        struct stat named {};
        const winapi::impersonation as_owner(work.folder.owner());
        if (::fstatat(work.folder.descriptor(), work.state.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
            return true;
    }
    return false;
}

// Makes the file in the held folder with the owner's rights: without a name where the file system can,
// else at the staged name, never over a file that is there. A private file is root's from before its
// first byte.
bool make_file(made_file& work, int source) {
    const bool private_file = work.private_file();
    // Nobody but root may open a private file: made without a single right, then root's.
    const unsigned made_mode = private_file ? 0 : private_file_mode;
    int cause = 0;
    {
        const winapi::impersonation as_owner(work.folder.owner());
        work.file = ::openat(work.folder.descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, made_mode);
        work.nameless = work.file >= 0;
        if (work.file < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
            work.file = ::openat(work.folder.descriptor(), work.asked.staged_name.c_str(),
                                 O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, made_mode);
            work.state.staged_named = work.file >= 0;
        }
        cause = errno;
    }
    if (work.file < 0) {
        const std::uint32_t owner = work.folder.owner().uid;
        RV_LOG_LIMITED(
            rivlet::log::error, "unable to make a file in the folder %s%s: %s", work.asked.folder.c_str(),
            owner == ::geteuid() ? ""
                                 : (" with the rights of its owner, user " + std::to_string(owner)).c_str(),
            std::strerror(cause));
        fail(work, is_full(cause) ? full_failure : unwritable_failure);
        return false;
    }
    struct stat made {};
    if (::fstat(work.file, &made) == 0)
        work.state.id = id_of(made);
    if (private_file) {
        // A name that others may open shows the file from its making: only one that nobody could have
        // opened (no right yet, no other name) becomes the service's.
        const bool given = ::fchown(work.file, ::geteuid(), ::getegid()) == 0;
        const bool untouched =
            ::fstat(work.file, &made) == 0 && (made.st_mode & 07777) == 0 && made.st_nlink <= 1;
        if (!given || !untouched || ::fchmod(work.file, private_file_mode) != 0) {
            RV_LOG(rivlet::log::error,
                   "the file made for job '%s' in the folder %s was changed by another before it was the "
                   "service's: the job fails",
                   rivlet::log_text(work.asked.job_name).c_str(), work.asked.folder.c_str());
            undo_making(work);
            fail(work, unwritable_failure);
            return false;
        }
    }
    // A copy onto another file system reaches the disk before it takes its name; on the spool's own it is
    // as lasting as the spooled document it copies, which is what a rename there always gave.
    struct stat document {};
    const bool elsewhere = ::fstat(source, &document) != 0 || document.st_dev != made.st_dev;
    if (!copy_into(source, work.file) || (elsewhere && ::fdatasync(work.file) != 0)) {
        cause = errno;
        if (is_full(cause))
            RV_LOG_LIMITED(rivlet::log::error, "unable to copy %s into %s: the folder is full",
                           work.asked.source.c_str(), work.asked.folder.c_str());
        else
            RV_LOG_LIMITED(rivlet::log::error, "unable to copy %s into %s: %s", work.asked.source.c_str(),
                           work.asked.folder.c_str(), std::strerror(cause));
        undo_making(work);
        fail(work, is_full(cause) ? full_failure : unwritable_failure);
        return false;
    }
    if (work.asked.kept == making::keeping::folder_owners) {
        // The folder's group reads what is printed there, as the folder's owner may let it.
        const winapi::impersonation as_owner(work.folder.owner());
        struct stat folder {};
        if (::fstat(work.folder.descriptor(), &folder) == 0 && made.st_gid != folder.st_gid)
            (void)!::fchown(work.file, static_cast<uid_t>(-1), folder.st_gid);
        if (::fchmod(work.file, folder_file_mode) != 0)
            RV_LOG(rivlet::log::error, "unable to let the group of the folder %s read %s: %s",
                   work.asked.folder.c_str(), rivlet::log_text(work.asked.job_name).c_str(),
                   std::strerror(errno));
    }
    return true;
}

// The first step: the folder reached with its owner's rights, the document made there (or, in the
// service's own folder, the spooled document itself held), and the first free name.
void prepare(made_file& work) {
    const winapi::error_code opened = winapi::open_folder_as_owner(work.asked.folder, work.folder);
    if (opened != winapi::ERROR_SUCCESS) {
        RV_LOG_LIMITED(rivlet::log::error, "unable to open the folder %s: %s", work.asked.folder.c_str(),
                       std::strerror(errno != 0 ? errno : EACCES));
        return fail(work, unwritable_failure);
    }
    const int source = ::open(work.asked.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat document {};
    if (source < 0 || ::fstat(source, &document) != 0) {
        RV_LOG(rivlet::log::error, "unable to read the spooled document %s: %s", work.asked.source.c_str(),
               std::strerror(errno));
        if (source >= 0)
            ::close(source);
        return fail(work, rename_failure);
    }
    work.state.bytes = static_cast<std::uintmax_t>(document.st_size);
    if (work.asked.kept == making::keeping::own_folder) {
        work.file = source;
        work.state.id = id_of(document);
    } else {
        const bool made = make_file(work, source);
        ::close(source);
        if (!made)
            return;
    }
    if (!find_free_name(work)) {
        RV_LOG_LIMITED(rivlet::log::error, "no free name for job '%s' in the folder %s",
                       rivlet::log_text(work.asked.job_name).c_str(), work.asked.folder.c_str());
        undo_making(work);
        fail(work, rename_failure);
    }
}

// Gives the file made its name, never over a file that is there; errno set when not.
bool name_file(made_file& work) {
    const int folder = work.folder.descriptor();
    const char* const name = work.state.name.c_str();
    if (work.asked.kept == making::keeping::own_folder) {
        // The service's own folder, where no user reaches: the spooled document moves as it is.
        const winapi::error_code moved =
            winapi::move_file_no_replace(work.asked.source, work.asked.folder + "/" + work.state.name);
        if (moved == winapi::ERROR_ALREADY_EXISTS || moved == winapi::ERROR_FILE_EXISTS)
            errno = EEXIST;
        return moved == winapi::ERROR_SUCCESS;
    }
    const winapi::impersonation as_owner(work.folder.owner());
    if (work.nameless) {
        // The owner's rights decide whether the folder takes it; a private file, root's by now, is
        // linked as its owner may link it.
        std::unique_ptr<winapi::owner_override> linking_root_file;
        if (work.private_file())
            linking_root_file = std::make_unique<winapi::owner_override>();
        return ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(work.file)).c_str(), folder, name,
                        AT_SYMLINK_FOLLOW) == 0;
    }
    // Renamed only while the staged name shows the file: what its owner swapped in stays where it is.
    if (!shows(work.folder, work.asked.staged_name, work.state.id)) {
        errno = ESTALE;
        return false;
    }
    const char* const staged = work.asked.staged_name.c_str();
    if (::renameat2(folder, staged, folder, name, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // A file system without the exchange-free rename: linked, then the staged name goes.
    if (::linkat(folder, staged, folder, name, 0) != 0)
        return false;
    if (shows(work.folder, work.asked.staged_name, work.state.id))
        ::unlinkat(folder, staged, 0);
    return true;
}

// The second step: the file takes the name found, never replacing a file. A name taken between the look
// and the move gives the next free one, which the job's row names first (moved stays false); anything
// else is a failure.
void move(made_file& work) {
    errno = 0;
    if (!name_file(work)) {
        const int cause = errno;
        if (cause == EEXIST) {
            ++work.attempt;
            if (find_free_name(work))
                return;
        }
        RV_LOG_LIMITED(rivlet::log::error, "unable to give the job's file the name %s: %s",
                       rivlet::log_text(work.shown(work.state.name)).c_str(),
                       cause == ESTALE ? "its staged copy is no longer there" : std::strerror(cause));
        undo_making(work);
        return fail(work, is_full(cause) ? full_failure : unwritable_failure);
    }
    // Named: what the folder's owner does with the name from now on is his. Every later step reaches the
    // file itself, never what the name shows by then.
    work.nameless = false;
    work.state.staged_named = false;
    work.state.moved = true;
    if (work.asked.kept != making::keeping::own_folder &&
        winapi::delete_file(work.asked.source) != winapi::ERROR_SUCCESS)
        RV_LOG(rivlet::log::error, "unable to remove the spooled document %s: %s", work.asked.source.c_str(),
               std::strerror(errno));
}

// After the job was told it failed while its folder still held a step: what the step left goes, the
// staged file or, when the file was moved after all, the file (only while its name still shows it).
void clean(made_file& work) {
    if (work.state.moved) {
        work.state.late_file_removed =
            remove_if_shows(work.folder, work.asked.folder, work.state.name, work.state.id);
        return;
    }
    undo_making(work);
}

// ---- the works as the helper keeps them

struct kept_works {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<made_file>> works;
};

kept_works& helper_works() {
    static kept_works* shared = new kept_works;
    return *shared;
}

// The work of id, made when make says so; null when there is none.
std::shared_ptr<made_file> kept_work(std::uint64_t id, bool make) {
    kept_works& shared = helper_works();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    std::shared_ptr<made_file>& work = shared.works[id];
    if (!work && make)
        work = std::make_shared<made_file>();
    if (!work)
        shared.works.erase(id);
    return work;
}

enum class step { prepare, move, clean };

// One step, on the folder's worker. A job told it failed while the step waited only cleans up.
fields run_step(step which, const fields& asked) {
    making request;
    const bool first = which == step::prepare;
    if (first && !making::decode(asked, request))
        return {};
    const std::uint64_t id = first ? request.work : (asked.empty() ? 0 : number_of(asked[0]));
    const std::shared_ptr<made_file> work = kept_work(id, first);
    if (!work)
        return {};
    if (first)
        work->asked = std::move(request);
    if (work->abandoned && which != step::clean) {
        if (which == step::move)
            clean(*work);
        work->state.failed = true;
        return work->state.encode();
    }
    switch (which) {
    case step::prepare:
        prepare(*work);
        break;
    case step::move:
        move(*work);
        break;
    case step::clean:
        clean(*work);
        break;
    }
    return work->state.encode();
}

// The file a reach names, opened (O_PATH) through the folder with its owner's rights while its name
// shows the very file recorded: -1 when it does not. held gets the work that holds it, when one does.
int reached_file(const reach& where, winapi::held_folder& folder, std::shared_ptr<made_file>& held,
                 struct stat& info) {
    held = where.work != 0 ? kept_work(where.work, false) : nullptr;
    if (held && held->state.moved && held->file >= 0) {
        if (::fstat(held->file, &info) != 0)
            return -1;
        return ::fcntl(held->file, F_DUPFD_CLOEXEC, 0);
    }
    held = nullptr;
    if (!where.id.known() || winapi::open_folder_as_owner(where.folder, folder) != winapi::ERROR_SUCCESS)
        return -1;
    const winapi::impersonation as_owner(folder.owner());
    const int file = ::openat(folder.descriptor(), where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return -1;
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || !(id_of(info) == where.id)) {
        ::close(file);
        return -1;
    }
    return file;
}

// The folder a reach names, held with its owner's rights: the held work's, else walked to.
const winapi::held_folder* reached_folder(const reach& where, winapi::held_folder& walked,
                                          std::shared_ptr<made_file>& held) {
    held = where.work != 0 ? kept_work(where.work, false) : nullptr;
    if (held && held->folder.is_open())
        return &held->folder;
    held = nullptr;
    return winapi::open_folder_as_owner(where.folder, walked) == winapi::ERROR_SUCCESS ? &walked : nullptr;
}

// Whether a file is still the service's own, as made for a secure or program printer: nobody was handed
// it.
bool still_private(const struct stat& info) {
    return info.st_uid == ::geteuid() && (info.st_mode & 07777) == private_file_mode && info.st_nlink == 1;
}

// The job's file handed to the account its task runs as: its owner, readable by it alone. Through the
// file itself, which root's hand reaches only once it is known to be the one made.
fields hand(const fields& asked) {
    reach where;
    if (asked.size() < 6 || !reach::decode(asked, 0, where))
        return {};
    winapi::held_folder folder;
    std::shared_ptr<made_file> held;
    struct stat info {};
    const int file = reached_file(where, folder, held, info);
    if (file < 0)
        return {"0", "the job's file is no longer the one made"};
    const bool given = give_file(file, static_cast<std::uint32_t>(number_of(asked[4])),
                                 static_cast<std::uint32_t>(number_of(asked[5])), private_file_mode);
    const int cause = errno;
    ::close(file);
    return given ? fields{"1"} : fields{"0", std::strerror(cause)};
}

// What remove and look reach: the folder (held, else walked to), and the file's name there and which
// file it is; null folder when it cannot be reached.
struct reached_name {
    winapi::held_folder walked;
    std::shared_ptr<made_file> held;
    const winapi::held_folder* folder = nullptr;
    std::string shown; // the folder as the printer names it
    std::string name;
    file_id id;
};

bool reach_name(const fields& asked, reached_name& found) {
    reach where;
    if (!reach::decode(asked, 0, where))
        return false;
    found.folder = reached_folder(where, found.walked, found.held);
    found.shown = where.folder;
    found.id = found.held ? found.held->state.id : where.id;
    found.name = found.held && found.held->state.moved ? found.held->state.name : where.name;
    return true;
}

fields remove(const fields& asked) {
    reached_name found;
    if (!reach_name(asked, found) || found.folder == nullptr)
        return {};
    remove_if_shows(*found.folder, found.shown, found.name, found.id);
    return {"1"};
}

fields look(const fields& asked) {
    reached_name found;
    if (!reach_name(asked, found))
        return {};
    return {flag(found.folder != nullptr && shows(*found.folder, found.name, found.id))};
}

// An earlier run's file: whether its name still shows the file made (for rows stored before files were
// recorded, any regular file), and whether its reader was handed it (it is no longer the service's own).
// It goes when asked: "1" when nobody was handed it, "2" whoever was; never a file that only looks like
// the service's.
fields settle(const fields& asked) {
    reach where;
    if (asked.size() < 6 || !reach::decode(asked, 0, where))
        return {"0", "0"};
    winapi::held_folder folder;
    if (winapi::open_folder_as_owner(where.folder, folder) != winapi::ERROR_SUCCESS)
        return {"0", "0"};
    struct stat info {};
    const bool same = shows(folder, where.name, where.id, &info);
    if (!same && (where.id.known() || !S_ISREG(info.st_mode)))
        return {"0", "0"};
    const bool handed = !still_private(info);
    const std::string& removal = asked[5];
    if (same && (removal == "2" || (removal == "1" && !handed)) &&
        remove_if_shows(folder, where.folder, where.name, where.id)) {
        RV_LOG(rivlet::log::info, "removed %s: an earlier run's job file that %s",
               rivlet::log_text(where.folder + "/" + where.name).c_str(),
               handed ? "no program was given" : "nobody was handed");
        return {"0", flag(handed)};
    }
    return {"1", flag(handed)};
}

// What a helper that ended under a step may have left. A file whose making never answered is not known
// by its inode: it goes only when it is as that making left it (a regular file of one name, the folder
// owner's or the service's, without rights beyond the service's and no larger than the document), and
// with the owner's rights, which reach nothing he could not remove himself.
fields leftover(const fields& asked) {
    reach where;
    if (asked.size() < 5 || !reach::decode(asked, 0, where))
        return {};
    winapi::held_folder folder;
    const winapi::error_code opened = winapi::open_folder_as_owner(where.folder, folder);
    if (opened == winapi::ERROR_PATH_NOT_FOUND)
        return {"1"};
    if (opened != winapi::ERROR_SUCCESS)
        return {};
    struct stat info {};
    if (shows(folder, where.name, where.id, &info)) {
        remove_if_shows(folder, where.folder, where.name, where.id);
        return {"1"};
    }
    if (where.id.known() || info.st_ino == 0)
        return {"1"};
    const bool as_made = S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                         (info.st_uid == folder.owner().uid || info.st_uid == ::geteuid()) &&
                         (info.st_mode & 07777 & ~private_file_mode) == 0 &&
                         static_cast<std::uint64_t>(info.st_size) <= number_of(asked[4]);
    if (as_made)
        remove_if_shows(folder, where.folder, where.name, id_of(info));
    return {"1"};
}

[[maybe_unused]] const bool job_file_requests_handled = [] {
    using folder_helper::handle;
    handle(kinds::prepare, [](const fields& asked) { return run_step(step::prepare, asked); });
    handle(kinds::move, [](const fields& asked) { return run_step(step::move, asked); });
    handle(kinds::clean, [](const fields& asked) { return run_step(step::clean, asked); });
    handle(kinds::forget, [](const fields& asked) {
        kept_works& shared = helper_works();
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.works.erase(asked.empty() ? 0 : number_of(asked[0]));
        return fields();
    });
    // Told at once, beside a step that may hang: the steps not begun yet only clean up.
    handle(
        kinds::abandon,
        [](const fields& asked) {
            if (const std::shared_ptr<made_file> work =
                    kept_work(asked.empty() ? 0 : number_of(asked[0]), true))
                work->abandoned = true;
            return fields();
        },
        true);
    handle(kinds::hand, hand);
    handle(kinds::remove, remove);
    handle(kinds::look, look);
    handle(kinds::settle, settle);
    handle(kinds::leftover, leftover);
    return true;
}();

} // namespace

} // namespace tavrel::folder_files
