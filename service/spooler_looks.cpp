// The few worker threads that look at spooler jobs for the daemon, and the queue of looks waiting for
// one.
#include "spooler_looks.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/spooler.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrel::spooler_looks {

namespace {

// One look queued for a worker: the printer name, the job's id, and the answer that is moved to
// the run loop once the spooler has replied.
struct asked {
    std::string printer;
    std::uint32_t native_id = 0;
    answer done;
};

// Never destroyed: a worker still waiting on a spooler when the program ends comes back to it.
struct pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<asked> waiting;
    // Threads started so far; it never goes down, because each worker loops for the life of the
    // process.
    unsigned workers = 0;
    std::size_t running = 0;
};

pool& shared_pool() {
    static pool* const shared = new pool;
    return *shared;
}

void work() {
    pool& shared = shared_pool();
    // The run loop lives as long as the process.
    rivlet::runloop* const loop = rivlet::runloop::instance().get();
    for (;;) {
        asked next;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            // The predicate guards against spurious wakeups and against a notify that arrives
            // before the worker waits.
            shared.wake.wait(lock, [&shared] { return !shared.waiting.empty(); });
            next = std::move(shared.waiting.front());
            shared.waiting.pop_front();
            // Counted under the same lock as the pop, so waiting() plus running() never skips a
            // look that is between the queue and the spooler.
            ++shared.running;
        }
        winapi::printer* handle = nullptr;
        winapi::job_info found;
        winapi::error_code error = winapi::open_printer(next.printer, handle);
        if (error == winapi::ERROR_SUCCESS) {
            error = winapi::get_job(handle, next.native_id, found);
            // Closed only when the open succeeded; a failed open goes straight to the answer with
            // its error.
            winapi::close_printer(handle);
        }
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.running;
        }
        // Posting to the run loop delivers done on the run-loop thread, after look() has returned.
        loop->dispatch([done = std::move(next.done), error, status = found.status] { done(error, status); });
    }
}

} // namespace

void look(const std::string& printer, std::uint32_t native_id, answer done) {
    pool& shared = shared_pool();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // Workers start lazily, one per look, until there are worker_threads of them; a failed
        // start with at least one worker alive still queues the look.
        if (shared.workers < worker_threads) {
            try {
                std::thread(work).detach();
                ++shared.workers;
            } catch (const std::system_error& failure) {
                RV_LOG(rivlet::log::error, "CreateThread() failed: %s", failure.what());
                if (shared.workers == 0) {
                    rivlet::runloop::instance()->dispatch(
                        [done = std::move(done)] { done(winapi::ERROR_NOT_ENOUGH_MEMORY, 0); });
                    return;
                }
            }
        }
        shared.waiting.push_back(asked{printer, native_id, std::move(done)});
    }
    // Notified after the lock is released, so the woken worker does not block on it.
    shared.wake.notify_one();
}

std::size_t running() {
    pool& shared = shared_pool();
    std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.running;
}

std::size_t waiting() {
    pool& shared = shared_pool();
    std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.waiting.size();
}

} // namespace tavrel::spooler_looks
