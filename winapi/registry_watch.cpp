// Registry change notifications over inotify: one thread per pending request, ended by the first
// matching change, by the deletion of the key or by closing the key.
#include "winapi/registry_watch.h"

#include "winapi/profile.h"
#include "winapi/token.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace winapi {

namespace {

// A subtree watch covers at most this many folders; a registry key has far fewer subkeys.
constexpr std::size_t max_watched_folders = 4096;
// mkstemp's suffix on the temporary file that a value is written to before it is renamed into place.
constexpr std::size_t temporary_suffix_size = 7;

struct request {
    std::string folder;
    int inotify_fd = -1;
    int event_fd = -1;
    int cancel_fd = -1;
    std::uint32_t filter = 0;
    int root_watch = -1;

    ~request() {
        for (const int fd : {inotify_fd, event_fd, cancel_fd})
            if (fd >= 0)
                ::close(fd);
    }
};

std::mutex home_folders_mutex;
std::string home_folders_root;

struct pending_state {
    std::mutex mutex;
    std::vector<std::shared_ptr<request>> requests;
};

// Never destroyed: a watching thread is detached and may still end while the exit runs destructors.
pending_state& pending() {
    static auto* shared = new pending_state;
    return *shared;
}

bool looks_temporary(const char* name) {
    const std::size_t length = std::strlen(name);
    return length > temporary_suffix_size && name[length - temporary_suffix_size] == '.';
}

bool matches(const request& watched, const inotify_event& event) {
    if (event.wd == watched.root_watch && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)
        return true;
    const bool folder = (event.mask & IN_ISDIR) != 0;
    if (folder)
        return (watched.filter & REG_NOTIFY_CHANGE_NAME) != 0 &&
               (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
    if ((watched.filter & REG_NOTIFY_CHANGE_LAST_SET) == 0)
        return false;
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0)
        return !(event.len > 0 && looks_temporary(event.name) && (event.mask & IN_DELETE) != 0);
    // A file written in place; the registry's own temporary files are renamed, which counts above.
    return (event.mask & IN_CLOSE_WRITE) != 0 && event.len > 0 && !looks_temporary(event.name);
}

error_code add_watches(request& watched, const std::string& folder, bool subtree, std::size_t& count) {
    const std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int watch = ::inotify_add_watch(watched.inotify_fd, folder.c_str(), mask);
    if (watch < 0)
        return error_from_errno(errno);
    if (watched.root_watch < 0)
        watched.root_watch = watch;
    if (!subtree)
        return ERROR_SUCCESS;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr)
        return ERROR_SUCCESS; // gone already: the deletion has been seen
    error_code error = ERROR_SUCCESS;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 ||
            std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (++count > max_watched_folders) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        error = add_watches(watched, folder + "/" + entry->d_name, true, count);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
            break;
        error = ERROR_SUCCESS;
    }
    ::closedir(listing);
    return error;
}

// Waits for the first matching change or the cancellation; signals the event only for a change.
void wait_for_change(std::shared_ptr<request> watched) {
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    bool changed = false;
    bool cancelled = false;
    while (!changed && !cancelled) {
        pollfd waiters[2] = {{watched->cancel_fd, POLLIN, 0}, {watched->inotify_fd, POLLIN, 0}};
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A cancellation wins over a change that arrived with it: closing the key came first.
        if (waiters[0].revents != 0) {
            cancelled = true;
            break;
        }
        const ssize_t got = ::read(watched->inotify_fd, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        for (ssize_t at = 0; at < got && !changed;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            changed = matches(*watched, *event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    std::lock_guard<std::mutex> lock(pending().mutex);
    uint64_t cancel = 0;
    if (changed && ::read(watched->cancel_fd, &cancel, sizeof cancel) < 0)
        ::eventfd_write(watched->event_fd, 1);
    auto& requests = pending().requests;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (*it == watched) {
            requests.erase(it);
            break;
        }
    }
}

} // namespace

error_code reg_notify_change_key_value(const registry_key& key, bool watch_subtree, std::uint32_t filter,
                                       int event, bool asynchronous) {
    filter &= ~REG_NOTIFY_THREAD_AGNOSTIC;
    if (!asynchronous || event < 0 || key.folder.empty() ||
        (filter & (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET)) == 0)
        return ERROR_INVALID_PARAMETER;
    auto watched = std::make_shared<request>();
    watched->folder = key.folder;
    watched->filter = filter;
    watched->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watched->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Our own reference to the event: the caller may close its descriptor while we wait.
    watched->event_fd = ::fcntl(event, F_DUPFD_CLOEXEC, 0);
    if (watched->inotify_fd < 0 || watched->cancel_fd < 0 || watched->event_fd < 0)
        return error_from_errno(errno);
    std::size_t count = 1;
    const error_code error = add_watches(*watched, key.folder, watch_subtree, count);
    if (error != ERROR_SUCCESS)
        return error;
    std::lock_guard<std::mutex> lock(pending().mutex);
    pending().requests.push_back(watched);
    std::thread(wait_for_change, watched).detach();
    return ERROR_SUCCESS;
}

void reg_close_key(registry_key& key) {
    {
        std::lock_guard<std::mutex> lock(pending().mutex);
        for (const auto& watched : pending().requests)
            if (watched->folder == key.folder)
                ::eventfd_write(watched->cancel_fd, 1);
    }
    key.folder.clear();
}

std::string printer_connections_folder(const std::string& home) {
    return home + "/.cups";
}

void set_home_folders_root(const std::string& folder) {
    std::lock_guard<std::mutex> lock(home_folders_mutex);
    home_folders_root = folder;
}

error_code open_printer_connections_key(const std::string& sid, registry_key& key) {
    std::uint32_t uid = 0;
    if (uid_for_sid(sid, uid) != ERROR_SUCCESS)
        return ERROR_INVALID_SID;
    token account;
    if (token_for_uid(uid, account) != ERROR_SUCCESS)
        return ERROR_NONE_MAPPED;
    std::string home;
    {
        std::lock_guard<std::mutex> lock(home_folders_mutex);
        if (!home_folders_root.empty())
            home = home_folders_root + "/" + account.name;
    }
    if (home.empty()) {
        user_profile_info profile;
        if (load_user_profile(account.name, profile) != ERROR_SUCCESS)
            return ERROR_NONE_MAPPED;
        home = profile.home_folder;
    }
    if (home.empty() || home[0] != '/')
        return ERROR_FILE_NOT_FOUND;
    const std::string folder = printer_connections_folder(home);
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return ERROR_FILE_NOT_FOUND;
    key.folder = folder;
    return ERROR_SUCCESS;
}

} // namespace winapi
