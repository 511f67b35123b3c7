// Waitable handles and the wait on several of them. A handle is a file descriptor that is
// "signalled" while it is readable; events are eventfds, and an auto-reset event is consumed by the
// wait that it wakes. Each thread also has a message queue whose new arrivals can end a wait.
#pragma once

#include <cstdint>
#include <vector>

namespace winapi {

using handle = int;
constexpr handle INVALID_HANDLE = -1;

constexpr std::uint32_t INFINITE = 0xFFFFFFFF;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_IO_COMPLETION = 0xC0;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFF;

// Wake masks of wait_for_multiple_objects_or_messages.
constexpr std::uint32_t QS_NONE = 0;
constexpr std::uint32_t QS_ALLEVENTS = 0x04BF;

// A new event; INVALID_HANDLE on failure (the error is in errno).
handle create_event(bool manual_reset, bool initially_signalled);
bool set_event(handle event);
bool reset_event(handle event);
bool close_handle(handle h);
// DuplicateHandle: a second handle of the same object, to be closed on its own; an auto-reset event
// stays one through either handle. INVALID_HANDLE on failure (the error is in errno).
handle duplicate_handle(handle h);

// Waits until one of handles is signalled, until new messages arrive for the calling thread (only
// when wake_mask is not QS_NONE), or until timeout_ms passes (INFINITE waits for ever).
// Returns WAIT_OBJECT_0 + the lowest signalled index, WAIT_OBJECT_0 + handles.size() for messages,
// WAIT_TIMEOUT, or WAIT_FAILED (the Windows error is then in last_wait_error()). Only the winning
// handle is consumed when it is an auto-reset event.
std::uint32_t wait_for_multiple_objects_or_messages(const std::vector<handle>& handles,
                                                    std::uint32_t timeout_ms, std::uint32_t wake_mask);
std::uint32_t last_wait_error();
// The calling thread's message-arrival handle (its queue is made on first use): signalled while
// messages arrived that no wait or peek has seen, for waits that watch it among other descriptors.
// A wait with a wake mask and no handles consumes it. INVALID_HANDLE when no queue can be made.
handle thread_message_event();

// One message of a thread's queue.
struct message {
    std::uint32_t id = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

// Appends a message to the queue of the thread with that id (winapi::current_thread_id) and wakes
// its waits; false when that thread never asked for a queue.
bool post_thread_message(std::uint32_t thread_id, const message& m);
// Takes (remove) or reads the calling thread's oldest message; false when there is none.
bool peek_message(message& m, bool remove);

} // namespace winapi
