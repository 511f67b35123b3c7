// The threads that do file work in printers' folders off the run loop: a folder on a share that went
// away or a failing disk may hold a call for as long as it likes, and the run loop serves every door
// meanwhile. Each folder with work has a thread of its own and at most one call under way, so a folder
// that hangs holds its own thread, never another folder's; its later work waits behind it. The folders
// are the printers' (an administrator's), so their number bounds the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrel::folder_workers {

// Runs work on a thread of its own for folder, after the work the same peer (its key; empty for the
// service's own) asked for that folder before it; the peers with work there take turns, an item each.
// The work must take only what is safe to copy and destroy on another thread (texts, descriptors,
// shared pointers to such), and hands its result to the run loop itself (runloop::dispatch). False,
// with work not run, when no thread could be started for it.
bool run(const std::string& folder, std::function<void()> work, const std::string& peer = std::string());

// How long the work under way in folder has been running, in milliseconds; 0 when none runs there.
std::int64_t busy_for_ms(const std::string& folder);

// Threads doing work now, and the work that waits for one.
std::size_t running();
std::size_t waiting();

} // namespace tavrel::folder_workers
