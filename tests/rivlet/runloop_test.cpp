// The run loop: timers in due order, one-shot and repeating, dispatch from other threads, the run
// modes, handle sources and stopping.
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/process.h"
#include "winapi/synch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using steady = std::chrono::steady_clock;

// Each test leaves the process-wide loop as it found it: nothing scheduled, nothing posted.
class RunLoop : public ::testing::Test {
protected:
    // Runs every closure posted so far (among them the freeing of cancelled events).
    void drain() {
        // The stopping closure is posted last, so the pass that runs it has already run everything
        // posted before it, since closures run in posting order as the dispatch test expects; run
        // then returns.
        loop->dispatch([this] { loop->stop(); });
        loop->run(rivlet::runloop::until_stopped);
    }

    // Every fixture shares one process-wide loop, as InstanceIsOneObject checks, so anything a
    // test leaves scheduled or posted would reach the next test; each test therefore cancels its
    // events and drains.
    rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
};

TEST_F(RunLoop, InstanceIsOneObject) {
    EXPECT_EQ(rivlet::runloop::instance().get(), loop.get());
}

TEST_F(RunLoop, TimersFireInDueOrder) {
    std::vector<int> fired;
    // The later timer is created and scheduled first, so only due order, not creation or schedule
    // order, can put 30 first.
    void* late = loop->create_timer(60);
    void* early = loop->create_timer(30);
    loop->schedule(late, [&](void*) {
        fired.push_back(60);
        // Stop sits in the 60 ms handler, so run returns only once the later timer fires; an order
        // of {60, 30}, or a missing 30, fails the check below.
        loop->stop();
    });
    loop->schedule(early, [&](void*) { fired.push_back(30); });
    loop->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(fired, (std::vector<int>{30, 60}));
    // Timers stay with the loop after firing until cancelled; cancel leaves their freeing as a
    // posted closure, which drain then runs.
    loop->cancel(late);
    loop->cancel(early);
    drain();
}

TEST_F(RunLoop, TimersWithTheSameDueFireInScheduleOrder) {
    // Scheduled back to back, most of these share a millisecond and so a due.
    constexpr int count = 50;
    std::vector<int> fired;
    std::vector<void*> timers;
    for (int i = 0; i < count; ++i) {
        // All 50 get interval 20, so timers sharing a due must fire in schedule order and fired
        // must read 0 through 49.
        timers.push_back(loop->create_timer(20));
        loop->schedule(timers.back(), [&fired, i](void*) { fired.push_back(i); });
    }
    // Due 20 ms after the others, so the stop comes only once all 50 have fired.
    void* last = loop->create_timer(40);
    loop->schedule(last, [&](void*) { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    // ASSERT rather than EXPECT so the indexing below stays in range.
    ASSERT_EQ(fired.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(fired[i], i);
    for (void* timer : timers)
        loop->cancel(timer);
    loop->cancel(last);
    drain();
}

TEST_F(RunLoop, TheClockIsMonotonic) {
    timespec monotonic{};
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Converted to milliseconds: tv_sec 5 and tv_nsec 250000000 give 5000 + 250 = 5250.
    const long long monotonic_ms = monotonic.tv_sec * 1000LL + monotonic.tv_nsec / 1000000;
    // Far from the calendar time, so a change of the system clock cannot move any due.
    EXPECT_NEAR(static_cast<double>(rivlet::runloop::clock()), static_cast<double>(monotonic_ms), 1000.0);
    // A gap of more than 1e9 ms from time(nullptr) * 1000 rules out a clock counted from the
    // epoch.
    EXPECT_GT(std::abs(static_cast<double>(rivlet::runloop::clock()) - std::time(nullptr) * 1000.0), 1e9);
}

TEST_F(RunLoop, ATimerFiresAfterItsIntervalNotAtASecondBoundary) {
    const auto scheduled = steady::now();
    steady::time_point fired;
    // dispatch_after makes a one-shot timer; the handler gets that timer as its void* argument.
    loop->dispatch_after(150, [&](void*) {
        fired = steady::now();
        loop->stop();
    });
    loop->run(rivlet::runloop::until_stopped);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(fired - scheduled).count();
    // Firing before 150 ms would mean the due was rounded, for example down to a whole second.
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 900); // failure guard only
    drain();
}

TEST_F(RunLoop, OneShotTimersFireOnceAndAreFreed) {
    // Interval 0 fires in the timer step of the first pass; 30 through the wait's timeout.
    for (std::uint64_t interval : {0u, 30u}) {
        // The token's use count shows whether the loop still holds a copy of the handler: 1 means
        // only this local is left.
        auto token = std::make_shared<int>(0);
        int calls = 0;
        loop->dispatch_after(interval, [&calls, token, this](void*) {
            ++calls;
            loop->stop();
        });
        loop->run(rivlet::runloop::until_stopped);
        // A fired one-shot is freed by a posted closure, so the handler copy is released only once
        // drain runs it; the check must come after.
        drain();
        EXPECT_EQ(calls, 1) << interval;
        EXPECT_EQ(token.use_count(), 1) << "the handler was not freed, interval " << interval;
    }
}

TEST_F(RunLoop, ARescheduledTimerRepeatsAndACancelledOneIsFreedAfterItsHandler) {
    auto token = std::make_shared<int>(0);
    int calls = 0;
    // handler reaches tick by reference, so tick can be assigned afterwards and can itself
    // schedule copies of handler.
    std::function<void(void*)> tick;
    // Each schedule replaces the running handler with a fresh copy holding the token.
    auto handler = [&tick, token](void* self) { tick(self); };
    tick = [&](void* self) {
        // Calls 1 to 3 reschedule; the fourth cancels and stops, so calls ends at 4, about 20 ms
        // after the first schedule.
        if (++calls < 4) {
            loop->schedule(self, handler);
            return;
        }
        // Cancelling from inside its own handler: freeing is deferred to a posted closure, so self
        // stays usable for the rest of this call.
        loop->cancel(self);
        loop->stop();
    };
    void* timer = loop->create_timer(5);
    loop->schedule(timer, handler);
    loop->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(calls, 4);
    drain();
    EXPECT_EQ(token.use_count(), 2); // the local handler and nothing in the loop
}

TEST_F(RunLoop, SuspendedTimersDoNotFireUntilScheduledAgain) {
    int calls = 0;
    void* timer = loop->create_timer(10);
    loop->schedule(timer, [&](void*) { ++calls; });
    // Suspend keeps the timer but keeps it from firing; the 60 ms stop timer outlasts the 10 ms
    // interval to show that.
    loop->suspend(timer);
    loop->dispatch_after(60, [&](void*) { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(calls, 0);

    // Scheduling again after suspend is allowed, unlike scheduling a timer that is still scheduled
    // (see the misuse test).
    loop->schedule(timer, [&](void*) { ++calls; });
    loop->dispatch_after(60, [&](void*) { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(calls, 1);
    loop->cancel(timer);
    drain();
}

TEST_F(RunLoop, MisuseIsLoggedAndChangesNothing) {
    int first = 0, second = 0;
    void* timer = loop->create_timer(10);
    loop->schedule(timer, [&](void*) {
        ++first;
        loop->stop();
    });
    CaptureStderr();
    // A second schedule of a scheduled timer is only logged: the first handler stays, so second
    // stays 0 after the run.
    loop->schedule(timer, [&](void*) { ++second; });
    void* idle = loop->create_timer(10);
    // Suspending a timer never scheduled is only logged.
    loop->suspend(idle);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("trying to schedule a timer event that has already been scheduled"),
              std::string::npos);
    EXPECT_NE(log.find("trying to suspend an event that has not been scheduled"), std::string::npos);

    loop->run(rivlet::runloop::until_stopped);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    loop->cancel(timer);
    loop->cancel(idle);
    drain();
}

TEST_F(RunLoop, AOneShotHandlerThatCancelsItsOwnTimerFreesItOnce) {
    int calls = 0;
    CaptureStderr();
    // The handler cancels a one-shot timer that the loop would also free after it; calls must stay
    // 1 through drain, and stderr is captured to keep any log out of the output.
    loop->dispatch_after(0, [&](void* self) {
        ++calls;
        loop->cancel(self);
        loop->stop();
    });
    loop->run(rivlet::runloop::until_stopped);
    drain();
    GetCapturedStderr();
    EXPECT_EQ(calls, 1);
}

TEST_F(RunLoop, DispatchFromAnotherThreadWakesTheLoopInPostingOrder) {
    // Taken here, on the thread that will call run.
    const std::uint32_t loop_thread = winapi::current_thread_id();
    std::vector<int> order;
    bool all_on_loop_thread = true;
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i)
            loop->dispatch([&, i] {
                order.push_back(i);
                all_on_loop_thread = all_on_loop_thread && winapi::current_thread_id() == loop_thread;
                if (i == 9)
                    loop->stop();
            });
    });
    loop->run(rivlet::runloop::until_stopped); // no timer: the wait has no time limit
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(all_on_loop_thread);
}

TEST_F(RunLoop, OnePassModeReturnsAfterOnePass) {
    int calls = 0;
    // 600000 ms lies far beyond the test, so a one_pass that waited for this timer would hang, and
    // FAIL catches it firing.
    void* far = loop->create_timer(600000);
    loop->schedule(far, [](void*) { FAIL() << "not due"; });
    loop->dispatch([&] { ++calls; });
    loop->run(rivlet::runloop::one_pass);
    EXPECT_EQ(calls, 1);
    loop->cancel(far);
    drain();
}

// Work that yields to input sees a closure posted, or a signalled handle, until a pass has handled it.
TEST_F(RunLoop, InputWaitingSeesPostedClosuresAndSignalledHandles) {
    // Starts from an empty queue so a closure left by an earlier test cannot make input_waiting
    // true.
    drain();
    EXPECT_FALSE(loop->input_waiting());
    bool ran = false;
    loop->dispatch([&ran] { ran = true; });
    EXPECT_TRUE(loop->input_waiting());
    loop->run(rivlet::runloop::one_pass);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(loop->input_waiting());

    const winapi::handle signal = winapi::create_event(false, false);
    void* source = loop->create_event(signal);
    ASSERT_NE(source, nullptr);
    int signalled = 0;
    loop->schedule(source, [&signalled](void*) { ++signalled; });
    // A scheduled handle source that is not signalled counts as no input.
    EXPECT_FALSE(loop->input_waiting());
    winapi::set_event(signal);
    EXPECT_TRUE(loop->input_waiting());
    loop->run(rivlet::runloop::one_pass);
    EXPECT_EQ(signalled, 1);
    // The pass consumed the signal along with running the handler.
    EXPECT_FALSE(loop->input_waiting());
    loop->cancel(source);
    drain();
}

TEST_F(RunLoop, InputModeReturnsWhenAMessageArrives) {
    winapi::message m;
    winapi::peek_message(m, false); // makes this thread's queue
    const std::uint32_t loop_thread = winapi::current_thread_id();
    std::thread poster([&] {
        // Posted from another thread while the loop thread waits in run.
        EXPECT_TRUE(winapi::post_thread_message(loop_thread, winapi::message{0x0400, 1, 2}));
    });
    // Nothing is scheduled and nothing calls stop, so only the arriving message can end this run.
    loop->run(rivlet::runloop::until_stopped_or_input);
    poster.join();
    // run left the message in the queue: a removing peek still finds it.
    ASSERT_TRUE(winapi::peek_message(m, true));
    EXPECT_EQ(m.id, 0x0400u);
}

TEST_F(RunLoop, HandleSourcesAreLevelTriggeredAndTheLowestIndexWins) {
    // Both handles start signalled and stay so across passes until reset_event.
    const winapi::handle first_handle = winapi::create_event(true, true);
    const winapi::handle second_handle = winapi::create_event(true, true);
    int first = 0, second = 0;
    void* first_source = loop->create_event(first_handle);
    void* second_source = loop->create_event(second_handle);
    loop->schedule(first_source, [&](void*) { ++first; });
    loop->schedule(second_source, [&](void*) { ++second; });
    // A pass runs only the first signalled source in creation order, so while the first stays
    // signalled the second starves: three passes give first 3, second 0.
    for (int pass = 0; pass < 3; ++pass)
        loop->run(rivlet::runloop::one_pass);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 0);
    winapi::reset_event(first_handle);
    // With the first reset, only the second is signalled and runs.
    loop->run(rivlet::runloop::one_pass);
    EXPECT_EQ(second, 1);

    loop->cancel(first_source);
    loop->cancel(second_source);
    drain();
    // The run loop owned the handles and closed them.
    EXPECT_EQ(::fcntl(first_handle, F_GETFD), -1);
    EXPECT_EQ(::fcntl(second_handle, F_GETFD), -1);
}

TEST_F(RunLoop, AnAutoResetSourceRunsOncePerSignal) {
    const winapi::handle event = winapi::create_event(false, false);
    int calls = 0;
    void* source = loop->create_event(event);
    loop->schedule(source, [&](void*) { ++calls; });
    winapi::set_event(event);
    loop->run(rivlet::runloop::one_pass);
    EXPECT_EQ(calls, 1);
    // This closure ends the second pass; the already consumed signal must not run the handler
    // again.
    loop->dispatch([] {});
    loop->run(rivlet::runloop::one_pass); // the posted closure, not the consumed event
    EXPECT_EQ(calls, 1);
    loop->cancel(source);
    drain();
}

TEST_F(RunLoop, StopFromAHandlerEndsRunAfterThatPass) {
    int after = 0;
    loop->dispatch([&] { loop->stop(); });
    loop->run(rivlet::runloop::until_stopped);
    loop->dispatch([&] { ++after; });
    // A stop from the earlier run does not carry over: this pass still runs the closure.
    loop->run(rivlet::runloop::one_pass);
    EXPECT_EQ(after, 1);
}

TEST_F(RunLoop, StopFromATimerReturnsWithoutWaitingForMore) {
    // Nothing else is scheduled: a wait after the timer's pass would have no end. A late wake-up
    // from another thread guards the test against hanging.
    void* timer = loop->create_timer(0);
    // Interval 0 fires in the timer step of the first pass.
    loop->schedule(timer, [&](void*) { loop->stop(); });
    bool woken = false;
    std::promise<void> returned;
    // If run has not returned within 5 s, a posted closure wakes the wait and sets woken, so the
    // test fails instead of hanging.
    std::thread guard([&, done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout)
            loop->dispatch([&] { woken = true; });
    });
    loop->run(rivlet::runloop::until_stopped);
    returned.set_value();
    guard.join();
    EXPECT_FALSE(woken);
    loop->cancel(timer);
}

} // namespace
