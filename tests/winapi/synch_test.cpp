// Waits on events: which handle wins, manual and auto reset, timeouts, closed handles, sets from
// other threads and message wake-ups.
#include "winapi/errors.h"
#include "winapi/process.h"
#include "winapi/synch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The arguments are read as manual-reset false and initially signalled true, so both events are
// auto-reset and already set.
TEST(Wait, TheLowestSignalledIndexWinsAndOnlyItIsConsumed) {
    const winapi::handle first = winapi::create_event(false, true);
    const winapi::handle second = winapi::create_event(false, true);
    const std::vector<winapi::handle> both{first, second};
    // With both signalled, a zero-timeout wait returns the lowest index and consumes only that
    // event. The second wait therefore returns index 1, and the third finds nothing.
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(both, 0, winapi::QS_NONE), winapi::WAIT_OBJECT_0);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(both, 0, winapi::QS_NONE),
              winapi::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(both, 0, winapi::QS_NONE), winapi::WAIT_TIMEOUT);
    winapi::close_handle(first);
    winapi::close_handle(second);
}

TEST(Wait, AManualResetEventStaysSignalledUntilReset) {
    const winapi::handle event = winapi::create_event(true, false);
    const std::vector<winapi::handle> one{event};
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(one, 0, winapi::QS_NONE), winapi::WAIT_TIMEOUT);
    // Setting twice changes nothing. Waits do not consume a manual-reset event, so both waits
    // succeed until reset_event clears it.
    winapi::set_event(event);
    winapi::set_event(event);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(one, 0, winapi::QS_NONE), winapi::WAIT_OBJECT_0);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(one, 0, winapi::QS_NONE), winapi::WAIT_OBJECT_0);
    EXPECT_TRUE(winapi::reset_event(event));
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(one, 0, winapi::QS_NONE), winapi::WAIT_TIMEOUT);
    winapi::close_handle(event);
}

TEST(Wait, ADuplicateOfAnAutoResetEventIsConsumedByItsWaitAndOutlivesTheOriginal) {
    const winapi::handle event = winapi::create_event(false, false);
    // The copy and the original name one event: a set through event is seen and consumed through
    // copy.
    const winapi::handle copy = winapi::duplicate_handle(event);
    ASSERT_NE(copy, winapi::INVALID_HANDLE);
    const std::vector<winapi::handle> through_copy{copy};
    winapi::set_event(event);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(through_copy, 0, winapi::QS_NONE),
              winapi::WAIT_OBJECT_0);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(through_copy, 0, winapi::QS_NONE),
              winapi::WAIT_TIMEOUT);
    // Closing the original keeps the event alive through copy, which can still set it and wait on
    // it.
    EXPECT_TRUE(winapi::close_handle(event));
    winapi::set_event(copy);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages(through_copy, 0, winapi::QS_NONE),
              winapi::WAIT_OBJECT_0);
    EXPECT_TRUE(winapi::close_handle(copy));
}

TEST(Wait, TimesOutAfterTheTimeout) {
    const winapi::handle event = winapi::create_event(false, false);
    const auto start = std::chrono::steady_clock::now();
    // The timeout is 50 ms, and the steady-clock time that passes must be at least that, so the
    // wait may not return early.
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages({event}, 50, winapi::QS_NONE),
              winapi::WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    winapi::close_handle(event);
}

TEST(Wait, AClosedHandleFailsTheWait) {
    const winapi::handle event = winapi::create_event(false, false);
    // The wait uses a handle that is already closed. It must fail, and last_wait_error must report
    // an invalid handle.
    winapi::close_handle(event);
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages({event}, 0, winapi::QS_NONE),
              winapi::WAIT_FAILED);
    EXPECT_EQ(winapi::last_wait_error(), winapi::ERROR_INVALID_HANDLE);
}

TEST(Wait, ASetFromAnotherThreadWakesAnEndlessWait) {
    const winapi::handle event = winapi::create_event(false, false);
    // The thread may set the event before or after the wait starts. The auto-reset event stays set
    // until a wait consumes it, so the endless wait returns index 0 in either order.
    std::thread setter([event] { winapi::set_event(event); });
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages({event}, winapi::INFINITE, winapi::QS_NONE),
              winapi::WAIT_OBJECT_0);
    // The thread is joined before the handle is closed, so it never sets a closed handle.
    setter.join();
    winapi::close_handle(event);
}

TEST(Messages, NewMessagesEndAWaitThatAsksForThem) {
    winapi::message m;
    EXPECT_FALSE(winapi::peek_message(m, false)); // makes the queue
    const std::uint32_t me = winapi::current_thread_id();
    // The test takes a thread id a million above its own to have no queue, so the post must fail.
    EXPECT_FALSE(winapi::post_thread_message(me + 1000000, winapi::message{1, 0, 0}));

    const winapi::handle event = winapi::create_event(false, false);
    // The message fields are id, wparam and lparam. lparam is signed, and -7 is read back below.
    ASSERT_TRUE(winapi::post_thread_message(me, winapi::message{0x401, 7, -7}));
    // Without the wake mask the message is not looked at.
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages({event}, 0, winapi::QS_NONE),
              winapi::WAIT_TIMEOUT);
    // With a wake mask, a queued message ends the wait with the index one past the last handle.
    // With one handle that is WAIT_OBJECT_0 + 1.
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages({event}, 0, winapi::QS_ALLEVENTS),
              winapi::WAIT_OBJECT_0 + 1);
    // Seen once: it no longer wakes a wait, though it stays queued until taken.
    EXPECT_EQ(winapi::wait_for_multiple_objects_or_messages({event}, 0, winapi::QS_ALLEVENTS),
              winapi::WAIT_TIMEOUT);
    // Taking with remove true returns the queued message, and a second take finds the queue empty.
    ASSERT_TRUE(winapi::peek_message(m, true));
    EXPECT_EQ(m.id, 0x401u);
    EXPECT_EQ(m.wparam, 7u);
    EXPECT_EQ(m.lparam, -7);
    EXPECT_FALSE(winapi::peek_message(m, true));
    winapi::close_handle(event);
}

} // namespace
