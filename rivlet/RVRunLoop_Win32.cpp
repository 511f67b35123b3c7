// The run loop's one implementation: handle sources, the dispatch queue and every socket handle
// waited on in one driven completion port, and timers kept in due order on a monotonic millisecond
// clock. The socket handles themselves are in RVRunLoop_Win32_fd.cpp.
#include "RVRunLoop_Win32.h"

#include "Rivlet/RVLog.h"

#include "winapi/heap.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <limits>
#include <poll.h>

namespace rivlet {

using namespace overlapped_io;

namespace {

// The most entries one wait hands over; the rest stay queued for the same pass.
constexpr std::size_t entries_per_wait = 256;
// After this many socket handles have gone, the heap gives its free memory back once half a second
// passes in which fewer went: a compaction takes the run loop for tens of milliseconds when much is
// free, so while a crowd keeps coming and going (a flood) it waits, but at most compaction_wait_most_ms.
constexpr int handles_gone_before_compaction = 64;
constexpr std::uint64_t compaction_delay_ms = 500;
constexpr std::int64_t compaction_wait_most_ms = 30000;

// The key under which the thread's message arrivals are waited on in mode 2.
const int message_arrival_key = 0;

} // namespace

smart_ref<runloop> runloop::instance() {
    // Held for the life of the process and never destroyed.
    static smart_ref<runloop>* global = new smart_ref<runloop>(new runloop_win32);
    return *global;
}

std::int64_t runloop::clock() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void runloop_win32::init() {
    completion_port = winapi::create_driven_completion_port();
    if (completion_port == nullptr)
        RV_LOG(log::error, "CreateIoCompletionPort() failed: %d",
               static_cast<int>(winapi::wsa_get_last_error()));
    dispatch_event = winapi::create_event(false, false);
    if (dispatch_event == winapi::INVALID_HANDLE) {
        RV_LOG(log::error, "CreateEvent() failed: %d", errno);
        return;
    }
    void* drain_source = create_event(dispatch_event);
    schedule(drain_source, [this](void*) { drain(); });
}

void runloop_win32::handle_gone() {
    if (++handles_gone < handles_gone_before_compaction || compaction_scheduled)
        return;
    compaction_scheduled = true;
    compaction_asked_at = clock();
    handles_gone = 0;
    await_compaction();
}

void runloop_win32::await_compaction() {
    // Memory of many closed connections goes back to the system once they have stopped coming.
    dispatch_after(compaction_delay_ms, [this](void*) {
        const bool still_going = handles_gone >= handles_gone_before_compaction;
        handles_gone = 0;
        if (still_going && clock() - compaction_asked_at < compaction_wait_most_ms) {
            await_compaction();
            return;
        }
        compaction_scheduled = false;
        winapi::heap_compact();
    });
}

void runloop_win32::drain() {
    for (;;) {
        std::function<void()> closure;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (dispatch_queue.empty())
                return;
            closure = std::move(dispatch_queue.front());
            dispatch_queue.pop_front();
        }
        closure();
    }
}

void* runloop_win32::create_timer(std::uint64_t interval) {
    auto* timer = new event;
    timer->interval = interval;
    return timer;
}

void runloop_win32::add_source(event* e) {
    sources.push_back(e);
    if (completion_port != nullptr &&
        !winapi::associate_handle(completion_port, e->handle, reinterpret_cast<std::uintptr_t>(e)))
        RV_LOG(log::error, "unable to wait on handle %d: %d", e->handle,
               static_cast<int>(winapi::wsa_get_last_error()));
}

void runloop_win32::remove_source(event* e) {
    const auto found = std::find(sources.begin(), sources.end(), e);
    if (found == sources.end())
        return;
    sources.erase(found);
    if (completion_port != nullptr)
        winapi::dissociate_handle(completion_port, e->handle);
}

void* runloop_win32::create_event(winapi::handle handle) {
    if (sources.size() >= max_sources) {
        RV_LOG(log::error, "too many handle sources (%d)", static_cast<int>(sources.size()));
        return nullptr;
    }
    auto* source = new event;
    source->handle = handle;
    add_source(source);
    return source;
}

void runloop_win32::schedule(void* opaque, std::function<void(void*)> handler) {
    event* e = as_event(opaque);
    assert(e && "s");
    if (e == nullptr) {
        RV_LOG(log::error, "schedule() called with null event");
        return;
    }
    if (e->scheduled) {
        if (e->handle == winapi::INVALID_HANDLE)
            RV_LOG(log::error, "trying to schedule a timer event that has already been scheduled");
        else
            RV_LOG(log::error, "trying to schedule an event that has already been scheduled with handle %d",
                   e->handle);
        return;
    }
    if (e->cancelled) {
        RV_LOG(log::error, "trying to schedule an event that has been cancelled");
        return;
    }
    if (e->handle != winapi::INVALID_HANDLE) {
        // A source that suspend took out goes back at the end of the wait's list.
        if (std::find(sources.begin(), sources.end(), e) == sources.end()) {
            if (sources.size() >= max_sources) {
                RV_LOG(log::error, "too many handle sources (%d)", static_cast<int>(sources.size()));
                return;
            }
            add_source(e);
        }
        e->scheduled = true;
        e->handler = std::move(handler);
        return;
    }
    // The clock counts whole milliseconds, so "now" may already be most of one millisecond old: one
    // more keeps a timer from firing before its interval has passed.
    const std::int64_t now = clock() + (e->interval > 0 ? 1 : 0);
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    e->due = e->interval > room ? std::numeric_limits<std::int64_t>::max()
                                : now + static_cast<std::int64_t>(e->interval);
    e->scheduled = true;
    e->handler = std::move(handler);
    // After every timer of the same due: equal dues fire in the order they were scheduled.
    e->order = ++timers_scheduled;
    timers.emplace(std::make_pair(e->due, e->order), e);
}

void runloop_win32::dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) {
    void* timer = create_timer(interval);
    as_event(timer)->one_shot = true;
    schedule(timer, std::move(handler));
}

void runloop_win32::take_out_of_service(event* e) {
    if (e->handle == winapi::INVALID_HANDLE)
        timers.erase(std::make_pair(e->due, e->order));
    else
        remove_source(e);
    e->scheduled = false;
}

void runloop_win32::suspend(void* opaque) {
    event* e = as_event(opaque);
    assert(e && "e");
    if (e == nullptr) {
        RV_LOG(log::error, "null event");
        return;
    }
    if (!e->scheduled) {
        RV_LOG(log::warning, "trying to suspend an event that has not been scheduled");
        return;
    }
    take_out_of_service(e);
}

void runloop_win32::cancel(void* opaque) {
    event* e = as_event(opaque);
    assert(e && "e");
    if (e == nullptr) {
        RV_LOG(log::error, "null event");
        return;
    }
    // A second cancel would free the record twice.
    if (e->cancelled) {
        RV_LOG(log::error, "trying to cancel an event that has already been cancelled");
        return;
    }
    e->cancelled = true;
    if (e->scheduled)
        take_out_of_service(e);
    if (e->handle != winapi::INVALID_HANDLE)
        remove_source(e);
    dispatch([e] {
        if (e->handle != winapi::INVALID_HANDLE)
            winapi::close_handle(e->handle);
        delete e;
    });
}

void runloop_win32::dispatch(std::function<void()> closure) {
    bool signal;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // A queue that was not empty is signalled already or being drained: the drain runs until empty.
        signal = dispatch_queue.empty();
        dispatch_queue.push_back(std::move(closure));
    }
    if (signal)
        winapi::set_event(dispatch_event);
}

void runloop_win32::defer(std::function<void()> closure) {
    deferred.push_back(std::move(closure));
}

void runloop_win32::fire(event* timer) {
    call_handler(timer);
    if (timer->one_shot && !timer->cancelled)
        cancel(timer);
}

void runloop_win32::complete(const winapi::OVERLAPPED_ENTRY& entry) {
    const bool succeeded = entry.error == winapi::ERROR_SUCCESS;
    // A refused connect is its caller's to report: a client that retries would log it at every try.
    if (!succeeded && entry.error != winapi::ERROR_NETNAME_DELETED &&
        entry.error != winapi::ERROR_OPERATION_ABORTED && entry.error != winapi::ERROR_CONNECTION_ABORTED &&
        entry.error != winapi::ERROR_CONNECTION_REFUSED)
        RV_LOG(log::error, "GetQueuedCompletionStatus failed: %d", static_cast<int>(entry.error));
    if (entry.key == 0 || entry.overlapped == nullptr)
        return;
    auto* handle = reinterpret_cast<fd_win32*>(entry.key);
    const int status = succeeded ? 0 : -1;
    const std::uint32_t transferred = succeeded ? entry.bytes : 0;
    io_context* io = as_io_context(entry.overlapped);
    switch (io->kind) {
    case connect_kind:
        handle->handle_connect(status);
        break;
    case accept_kind:
        handle->handle_accept(status);
        break;
    case send_kind:
        handle->handle_send(io->context, status);
        break;
    case recv_kind:
        handle->handle_recv(transferred);
        break;
    case recvfrom_kind:
        handle->handle_recvfrom(transferred);
        break;
    default:
        break;
    }
}

void runloop_win32::run(int mode) {
    running = true;
    // In mode 2 the thread's message arrivals take part in the wait.
    winapi::handle messages = winapi::INVALID_HANDLE;
    if (mode == until_stopped_or_input && completion_port != nullptr) {
        messages = winapi::thread_message_event();
        if (messages != winapi::INVALID_HANDLE &&
            !winapi::associate_handle(completion_port, messages,
                                      reinterpret_cast<std::uintptr_t>(&message_arrival_key)))
            messages = winapi::INVALID_HANDLE;
    }
    // Per run: a handler may run the loop again inside this one.
    std::vector<winapi::OVERLAPPED_ENTRY> entries(entries_per_wait);
    for (;;) {
        std::uint32_t timeout = winapi::INFINITE;
        if (!timers.empty()) {
            const std::int64_t now = clock();
            while (!timers.empty()) {
                event* first = timers.begin()->second;
                if (now < first->due) {
                    const std::int64_t wait = std::min<std::int64_t>(first->due - now, winapi::INFINITE - 1);
                    timeout = static_cast<std::uint32_t>(wait);
                    break;
                }
                timers.erase(timers.begin());
                first->scheduled = false;
                fire(first);
            }
        }
        // A timer handler that stopped the loop must not leave it waiting for an event that may never
        // come: with no timer left the wait would have no end.
        if (!running)
            break;
        if (never_wait || !deferred.empty())
            timeout = 0;
        if (completion_port == nullptr) {
            RV_LOG(log::error, "WaitForMultipleObjects() returned error: %d",
                   static_cast<int>(winapi::ERROR_INVALID_HANDLE));
            break;
        }

        const std::size_t count =
            winapi::get_queued_completion_status_ex(completion_port, entries.data(), entries.size(), timeout);
        // The handle sources that are signalled: the lowest position wins.
        event* winner = nullptr;
        std::size_t winner_index = sources.size();
        bool input_arrived = false;
        for (std::size_t i = 0; i < count; ++i) {
            const winapi::OVERLAPPED_ENTRY& entry = entries[i];
            if (entry.overlapped != nullptr)
                continue;
            if (entry.key == reinterpret_cast<std::uintptr_t>(&message_arrival_key)) {
                input_arrived = true;
                continue;
            }
            const auto found = std::find(sources.begin(), sources.end(), reinterpret_cast<event*>(entry.key));
            const auto index = static_cast<std::size_t>(found - sources.begin());
            if (found != sources.end() && index < winner_index) {
                winner_index = index;
                winner = *found;
            }
        }
        // The sockets' completions, then those their handlers caused: all in this pass.
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].overlapped != nullptr)
                complete(entries[i]);
        for (;;) {
            const std::size_t more =
                winapi::take_queued_completions(completion_port, entries.data(), entries.size());
            if (more == 0)
                break;
            for (std::size_t i = 0; i < more; ++i)
                complete(entries[i]);
        }
        if (input_arrived) {
            // Seen: consumed as a wait on the messages alone would.
            winapi::wait_for_multiple_objects_or_messages({}, 0, winapi::QS_ALLEVENTS);
        }
        // A handler above may have ended the winner.
        if (winner != nullptr && std::find(sources.begin(), sources.end(), winner) != sources.end()) {
            if (winner->handle == dispatch_event) {
                winapi::reset_event(dispatch_event);
                call_handler(winner);
            } else if (winapi::wait_for_multiple_objects_or_messages({winner->handle}, 0, winapi::QS_NONE) ==
                       winapi::WAIT_OBJECT_0) {
                // Consumes an auto-reset event, unless another waiter took it first.
                call_handler(winner);
            }
        } else if (count == 0 && timeout != winapi::INFINITE && !timers.empty() &&
                   clock() >= timers.begin()->second->due) {
            // The wait measures the same clock, so the first timer is due; a timer that a long
            // interval had to cut short waits for its next pass.
            event* first = timers.begin()->second;
            timers.erase(timers.begin());
            first->scheduled = false;
            fire(first);
        }
        // After the sockets' completions; what these defer runs on the next pass, after its own.
        if (!deferred.empty()) {
            std::vector<std::function<void()>> batch;
            batch.swap(deferred);
            for (std::function<void()>& closure : batch)
                closure();
        }

        if (mode == one_pass || input_arrived) {
            running = false;
            break;
        }
        if (!running)
            break;
    }
    if (messages != winapi::INVALID_HANDLE)
        winapi::dissociate_handle(completion_port, messages);
}

void runloop_win32::stop() {
    RV_LOG(log::debug, "%s", "");
    running = false;
}

std::vector<int> runloop_win32::wait_handles() {
    if (completion_port == nullptr)
        return {};
    return {winapi::wait_descriptor(completion_port)};
}

std::int64_t runloop_win32::next_timeout() {
    if (!deferred.empty() || (completion_port != nullptr && winapi::has_queued_work(completion_port)))
        return 0;
    if (timers.empty())
        return -1;
    return std::max<std::int64_t>(0, timers.begin()->second->due - clock());
}

bool runloop_win32::input_waiting() {
    if (completion_port == nullptr)
        return false;
    if (winapi::has_queued_work(completion_port))
        return true;
    pollfd ready{winapi::wait_descriptor(completion_port), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

void runloop_win32::run_without_waiting() {
    const bool outer = never_wait;
    never_wait = true;
    run(one_pass);
    never_wait = outer;
}

} // namespace rivlet
