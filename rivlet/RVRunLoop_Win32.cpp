// The run loop's one implementation: handle sources and the dispatch queue waited on together,
// timers kept in due order on a monotonic millisecond clock.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/synch.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <vector>

namespace rivlet {

namespace {

runloop::event* as_event(void* opaque) {
    return static_cast<runloop::event*>(opaque);
}

} // namespace

class runloop_win32 : public runloop {
public:
    runloop_win32() { init(); }
    ~runloop_win32() override = default;

    void* create_timer(std::uint64_t interval) override;
    void* create_event(winapi::handle handle) override;
    void schedule(void* event, std::function<void(void*)> handler) override;
    void dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) override;
    void suspend(void* event) override;
    void cancel(void* event) override;
    void dispatch(std::function<void()> closure) override;
    void run(int mode) override;
    void stop() override;

private:
    void init();
    void drain();
    // Calls a timer that has left the timer list; a one-shot timer is ended afterwards.
    void fire(event* timer);
    void take_out_of_service(event* e);
    // A handler may schedule its own event with a new handler while it runs: call a copy.
    static void call_handler(event* e) {
        const std::function<void(void*)> handler = e->handler;
        handler(e);
    }

    std::vector<event*> sources;
    std::list<event*> timers;
    // Written by stop, which another thread may call; it then takes effect when the wait returns.
    std::atomic<bool> running{false};
    winapi::handle dispatch_event = winapi::INVALID_HANDLE;
    std::deque<std::function<void()>> dispatch_queue;
    std::mutex queue_mutex;
};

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
    dispatch_event = winapi::create_event(false, false);
    if (dispatch_event == winapi::INVALID_HANDLE) {
        RV_LOG(log::error, "CreateEvent() failed: %d", errno);
        return;
    }
    void* drain_source = create_event(dispatch_event);
    schedule(drain_source, [this](void*) { drain(); });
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

void* runloop_win32::create_event(winapi::handle handle) {
    if (sources.size() >= max_sources) {
        RV_LOG(log::error, "too many handle sources (%d)", static_cast<int>(sources.size()));
        return nullptr;
    }
    auto* source = new event;
    source->handle = handle;
    sources.push_back(source);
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
            sources.push_back(e);
        }
        e->scheduled = true;
        e->handler = std::move(handler);
        return;
    }
    const std::int64_t now = clock();
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now);
    e->due = e->interval > room ? std::numeric_limits<std::int64_t>::max()
                                : now + static_cast<std::int64_t>(e->interval);
    e->scheduled = true;
    e->handler = std::move(handler);
    // After every timer of the same due: equal dues fire in the order they were scheduled.
    auto place = std::find_if(timers.begin(), timers.end(), [e](const event* t) { return t->due > e->due; });
    timers.insert(place, e);
}

void runloop_win32::dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) {
    void* timer = create_timer(interval);
    as_event(timer)->one_shot = true;
    schedule(timer, std::move(handler));
}

void runloop_win32::take_out_of_service(event* e) {
    if (e->handle == winapi::INVALID_HANDLE)
        timers.remove(e);
    else
        sources.erase(std::remove(sources.begin(), sources.end(), e), sources.end());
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
    sources.erase(std::remove(sources.begin(), sources.end(), e), sources.end());
    dispatch([e] {
        if (e->handle != winapi::INVALID_HANDLE)
            winapi::close_handle(e->handle);
        delete e;
    });
}

void runloop_win32::dispatch(std::function<void()> closure) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        dispatch_queue.push_back(std::move(closure));
    }
    winapi::set_event(dispatch_event);
}

void runloop_win32::fire(event* timer) {
    call_handler(timer);
    if (timer->one_shot && !timer->cancelled)
        cancel(timer);
}

void runloop_win32::run(int mode) {
    running = true;
    for (;;) {
        std::uint32_t timeout = winapi::INFINITE;
        if (!timers.empty()) {
            const std::int64_t now = clock();
            while (!timers.empty()) {
                event* first = timers.front();
                if (now < first->due) {
                    const std::int64_t wait = std::min<std::int64_t>(first->due - now, winapi::INFINITE - 1);
                    timeout = static_cast<std::uint32_t>(wait);
                    break;
                }
                timers.pop_front();
                first->scheduled = false;
                fire(first);
            }
        }

        const std::vector<event*> waited = sources;
        std::vector<winapi::handle> handles;
        handles.reserve(waited.size());
        for (const event* source : waited)
            handles.push_back(source->handle);
        std::uint32_t result = winapi::wait_for_multiple_objects_or_messages(
            handles, timeout, mode == until_stopped_or_input ? winapi::QS_ALLEVENTS : winapi::QS_NONE);

        bool input_arrived = false;
        if (result == winapi::WAIT_FAILED && winapi::last_wait_error() != 0) {
            RV_LOG(log::error, "WaitForMultipleObjects() returned error: %d",
                   static_cast<int>(winapi::last_wait_error()));
        } else if (result != winapi::WAIT_FAILED && result < waited.size()) {
            call_handler(waited[result]);
        } else if (result == waited.size() && mode == until_stopped_or_input) {
            input_arrived = true;
        } else if (result == winapi::WAIT_TIMEOUT) {
            // The wait measures the same clock, so the first timer is due; a timer that a long
            // interval had to cut short waits for its next pass.
            if (!timers.empty() && clock() >= timers.front()->due) {
                event* first = timers.front();
                timers.pop_front();
                first->scheduled = false;
                fire(first);
            }
        } else if (result == winapi::WAIT_IO_COMPLETION) {
        } else {
            RV_LOG(log::error, "waitItemIndex (%d) is >= numSources (%d)", static_cast<int>(result),
                   static_cast<int>(waited.size()));
        }

        if (mode == one_pass || input_arrived) {
            running = false;
            return;
        }
        if (!running)
            return;
    }
}

void runloop_win32::stop() {
    RV_LOG(log::debug, "%s", "");
    running = false;
}

} // namespace rivlet
