// The folder workers: one queue of work per folder, a thread for each folder with work, and how long the
// work under way in a folder has been running. A thread whose call hangs never comes back: a bound on
// threads shared by all folders would let a few hung folders stop every other's work. In a folder the
// peers take turns: one that queues much waits behind one item of each other peer, never the others
// behind all of its own.
#include "folder_workers.h"

#include "Rivlet/RVLog.h"

#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavrel::folder_workers {

namespace {

using steady = std::chrono::steady_clock;

struct folder_queue {
    std::map<std::string, std::deque<std::function<void()>>> work; // by peer, each in its order
    std::deque<std::string> turns;                                 // the peers with work, next first
    bool taken = false;                                            // a thread serves the folder
    bool busy = false;                                             // work of the folder runs now
    steady::time_point since{};
};

// Never destroyed: a thread whose call still hangs when the program ends comes back to it.
struct pool {
    pid_t owner = ::getpid();
    std::mutex mutex;
    std::map<std::string, folder_queue> folders;
    std::size_t running = 0;
    std::size_t queued = 0;
};

pool& shared_pool() {
    static pool* shared = new pool;
    // A process forked from this one has none of its threads, and their lock may look held there: it
    // starts a pool of its own.
    if (shared->owner != ::getpid())
        shared = new pool;
    return *shared;
}

void serve(pool& shared, std::string folder) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    for (;;) {
        folder_queue& queue = shared.folders[folder];
        if (queue.turns.empty()) {
            shared.folders.erase(folder);
            return;
        }
        const std::string peer = std::move(queue.turns.front());
        queue.turns.pop_front();
        const auto line = queue.work.find(peer);
        std::function<void()> next = std::move(line->second.front());
        line->second.pop_front();
        if (line->second.empty())
            queue.work.erase(line);
        else
            queue.turns.push_back(peer);
        --shared.queued;
        ++shared.running;
        queue.busy = true;
        queue.since = steady::now();
        lock.unlock();
        try {
            next();
        } catch (const std::exception& failure) {
            RV_LOG(rivlet::log::error, "file work in %s failed: %s", folder.c_str(), failure.what());
        }
        next = nullptr;
        lock.lock();
        --shared.running;
        shared.folders[folder].busy = false;
    }
}

} // namespace

bool run(const std::string& folder, std::function<void()> work, const std::string& peer) {
    pool& shared = shared_pool();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    folder_queue& queue = shared.folders[folder];
    std::deque<std::function<void()>>& line = queue.work[peer];
    if (line.empty())
        queue.turns.push_back(peer);
    line.push_back(std::move(work));
    ++shared.queued;
    if (queue.taken)
        return true;
    queue.taken = true;
    try {
        std::thread(serve, std::ref(shared), folder).detach();
        return true;
    } catch (const std::system_error& failure) {
        RV_LOG(rivlet::log::error, "unable to start a folder worker: %s", failure.what());
    }
    // Nothing else waits for this folder: it had no work before this.
    shared.folders.erase(folder);
    --shared.queued;
    return false;
}

std::int64_t busy_for_ms(const std::string& folder) {
    pool& shared = shared_pool();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    const auto found = shared.folders.find(folder);
    if (found == shared.folders.end() || !found->second.busy)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - found->second.since).count();
}

std::size_t running() {
    pool& shared = shared_pool();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.running;
}

std::size_t waiting() {
    pool& shared = shared_pool();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.queued;
}

} // namespace tavrel::folder_workers
