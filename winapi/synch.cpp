// Events as eventfds, the wait over several handles with poll, and the per-thread message queues.
#include "winapi/synch.h"

#include "winapi/errors.h"
#include "winapi/process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace winapi {

namespace {

// Which descriptors are auto-reset events, so that the wait knows to consume them.
struct event_table {
    std::mutex mutex;
    // Holds the descriptor numbers of events created as auto-reset; any handle not in this set,
    // whether a manual-reset event or another descriptor, is left signalled when a wait returns
    // for it.
    std::unordered_set<handle> auto_reset;
};

event_table& events() {
    // The table is allocated once and never destroyed, so it stays usable from thread-exit and
    // static destructors that run late.
    static event_table* table = new event_table;
    return *table;
}

bool is_auto_reset(handle h) {
    event_table& table = events();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.auto_reset.count(h) != 0;
}

// Drains an eventfd; false when it was not signalled (another waiter took it first).
bool consume(handle h) {
    std::uint64_t count = 0;
    // A read of a non-semaphore eventfd returns the whole counter and sets it to zero; on a zero
    // counter the nonblocking descriptor fails with EAGAIN, which reset_event tells apart from
    // real errors.
    return ::read(h, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

struct message_queue {
    std::mutex mutex;
    std::deque<message> messages;
    // Readable while messages arrived that no wait or peek has seen yet.
    handle arrival = INVALID_HANDLE;
};

struct queue_table {
    std::mutex mutex;
    // Queues are found by thread id. The shared_ptr lets a poster keep hold of a queue after it
    // releases the table lock.
    std::unordered_map<std::uint32_t, std::shared_ptr<message_queue>> queues;
};

queue_table& queues() {
    static queue_table* table = new queue_table;
    return *table;
}

// The calling thread's queue, made on first use and unregistered when the thread ends.
struct thread_queue_holder {
    std::shared_ptr<message_queue> queue;
    std::uint32_t thread_id = 0;
    ~thread_queue_holder() {
        if (!queue)
            return;
        {
            std::lock_guard<std::mutex> lock(queues().mutex);
            queues().queues.erase(thread_id);
        }
        ::close(queue->arrival);
    }
};

message_queue* own_queue() {
    thread_local thread_queue_holder holder;
    // If eventfd fails, the holder stays empty, so this call returns nullptr and the next call
    // tries again.
    if (!holder.queue) {
        auto queue = std::make_shared<message_queue>();
        queue->arrival = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (queue->arrival < 0)
            return nullptr;
        holder.thread_id = current_thread_id();
        holder.queue = queue;
        std::lock_guard<std::mutex> lock(queues().mutex);
        queues().queues[holder.thread_id] = queue;
    }
    return holder.queue.get();
}

// Per thread, so last_wait_error reports only this thread's last failed wait. Only the WAIT_FAILED
// paths write it.
thread_local std::uint32_t wait_error = ERROR_SUCCESS;

} // namespace

handle create_event(bool manual_reset, bool initially_signalled) {
    // An initially signalled event starts with a counter of 1. Manual-reset events are not
    // recorded, so waits never consume them.
    const handle h = ::eventfd(initially_signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (h < 0 || manual_reset)
        return h;
    event_table& table = events();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.auto_reset.insert(h);
    return h;
}

bool set_event(handle event) {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is at its maximum, so the event is already signalled and the call
    // counts as success.
    return ::write(event, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN;
}

bool reset_event(handle event) {
    if (consume(event))
        return true;
    // EAGAIN means the counter was already zero: resetting an unsignalled event succeeds.
    return errno == EAGAIN;
}

bool close_handle(handle h) {
    if (h < 0)
        return false;
    {
        event_table& table = events();
        std::lock_guard<std::mutex> lock(table.mutex);
        // The handle leaves the set before it is closed, so a later eventfd that reuses the number
        // does not inherit the auto-reset flag.
        table.auto_reset.erase(h);
    }
    return ::close(h) == 0;
}

handle duplicate_handle(handle h) {
    // The copy shares the eventfd counter and gets the original's auto-reset flag, so a wait on
    // either descriptor consumes the signal.
    const handle copy = ::fcntl(h, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || !is_auto_reset(h))
        return copy;
    event_table& table = events();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.auto_reset.insert(copy);
    return copy;
}

std::uint32_t wait_for_multiple_objects_or_messages(const std::vector<handle>& handles,
                                                    std::uint32_t timeout_ms, std::uint32_t wake_mask) {
    using clock = std::chrono::steady_clock;
    message_queue* queue = wake_mask != QS_NONE ? own_queue() : nullptr;
    std::vector<pollfd> polled(handles.size() + (queue != nullptr ? 1 : 0));
    for (std::size_t i = 0; i < handles.size(); ++i)
        polled[i] = pollfd{handles[i], POLLIN, 0};
    if (queue != nullptr)
        polled.back() = pollfd{queue->arrival, POLLIN, 0};

    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int remaining = -1;
        if (timeout_ms != INFINITE) {
            // The time left is rounded up, so poll does not wake just short of the deadline, then
            // clamped to 0..INT_MAX. For example, 1.2 ms left becomes 2 and a passed deadline
            // becomes 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            remaining = static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
        }
        const int ready = ::poll(polled.data(), polled.size(), remaining);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            wait_error = error_from_errno(errno);
            return WAIT_FAILED;
        }
        if (ready == 0) {
            // poll can time out before the deadline when the wait was clamped to INT_MAX, so the
            // deadline is checked again.
            if (timeout_ms != INFINITE && clock::now() >= deadline)
                return WAIT_TIMEOUT;
            continue;
        }
        bool taken_by_another = false;
        // Entries are scanned in order, so the lowest ready index wins.
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            if (polled[i].revents & POLLNVAL) {
                wait_error = ERROR_INVALID_HANDLE;
                return WAIT_FAILED;
            }
            if (i == handles.size()) {
                // Draining the arrival signal means the next wait wakes only for messages posted
                // later.
                consume(queue->arrival);
                return WAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
            }
            // Another waiter drained this auto-reset event between poll and read, so the wait
            // polls again.
            if (is_auto_reset(handles[i]) && !consume(handles[i])) {
                taken_by_another = true;
                break;
            }
            return WAIT_OBJECT_0 + static_cast<std::uint32_t>(i);
        }
        if (!taken_by_another) {
            wait_error = ERROR_GEN_FAILURE;
            return WAIT_FAILED;
        }
    }
}

std::uint32_t last_wait_error() {
    return wait_error;
}

handle thread_message_event() {
    message_queue* queue = own_queue();
    return queue == nullptr ? INVALID_HANDLE : queue->arrival;
}

bool post_thread_message(std::uint32_t thread_id, const message& m) {
    std::shared_ptr<message_queue> queue;
    {
        std::lock_guard<std::mutex> lock(queues().mutex);
        const auto found = queues().queues.find(thread_id);
        // A thread gets a queue only on its first peek, thread_message_event or wait with a wake
        // mask. Until then, posts to it fail.
        if (found == queues().queues.end())
            return false;
        queue = found->second;
    }
    // The message is queued and signalled under the queue's lock. A peek drains the arrival signal
    // under the same lock, so it cannot consume the signal before the message is in the queue.
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->messages.push_back(m);
    return set_event(queue->arrival);
}

bool peek_message(message& m, bool remove) {
    message_queue* queue = own_queue();
    if (queue == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(queue->mutex);
    // What a peek has seen no longer counts as a new arrival for the next wait.
    consume(queue->arrival);
    if (queue->messages.empty())
        return false;
    m = queue->messages.front();
    // Without remove, the message stays at the front. Its arrival signal was still drained, so a
    // later wait does not wake for it.
    if (remove)
        queue->messages.pop_front();
    return true;
}

} // namespace winapi
