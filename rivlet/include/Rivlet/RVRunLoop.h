// The process-wide run loop: the one thread on which every handler of the process runs. It waits on
// handle sources, fires timers, runs closures posted from other threads and, in one mode, returns when
// window messages arrive for its thread.
#pragma once

#include "Rivlet/RVObject.h"

#include "winapi/synch.h"

#include <cstdint>
#include <functional>

namespace rivlet {

class runloop : public object {
public:
    // The record behind the opaque event pointers the run loop hands out: a timer (no handle) or a
    // handle source.
    struct event {
        winapi::handle handle = winapi::INVALID_HANDLE;
        std::uint64_t interval = 0;
        std::int64_t due = 0; // run-loop clock, milliseconds
        bool scheduled = false;
        bool one_shot = false;
        bool cancelled = false;
        std::function<void(void*)> handler;
    };

    // At most this many handle sources take part in a wait.
    static constexpr std::size_t max_sources = 63;

    enum mode : int {
        until_stopped = 0,
        one_pass = 1,
        until_stopped_or_input = 2,
    };

    ~runloop() override = default;

    // The process-wide run loop, built on first use (on the main thread, before other threads use it).
    static smart_ref<runloop> instance();

    // Milliseconds of the run loop's clock, which only moves forward.
    static std::int64_t clock();

    // A timer of interval milliseconds, unscheduled.
    virtual void* create_timer(std::uint64_t interval) = 0;
    // A handle source that takes part in every wait from now on; the run loop owns the handle and
    // cancel closes it. Schedule it before control returns to the loop. Null when the wait is full.
    virtual void* create_event(winapi::handle handle) = 0;
    // Gives an unscheduled event its handler; a timer becomes due interval milliseconds from now.
    virtual void schedule(void* event, std::function<void(void*)> handler) = 0;
    // Runs handler once after interval milliseconds; the timer is freed after it fired.
    virtual void dispatch_after(std::uint64_t interval, std::function<void(void*)> handler) = 0;
    // Takes a scheduled event out of service without freeing it.
    virtual void suspend(void* event) = 0;
    // Ends an event: out of service at once, handle closed and record freed on a later drain, so a
    // handler may cancel its own event.
    virtual void cancel(void* event) = 0;
    // Runs closure on the run-loop thread. The only operation other threads may call.
    virtual void dispatch(std::function<void()> closure) = 0;
    virtual void run(int mode) = 0;
    // Ends run at the end of the pass under way; does not wake a wait.
    virtual void stop() = 0;
};

} // namespace rivlet
