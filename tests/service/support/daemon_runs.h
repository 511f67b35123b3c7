// The service's daemon as the tests that drive it in this process see it, and how they run it.
#pragma once

#include "daemon_win32.h"

#include "support/loopback_peers.h"

#include <chrono>
#include <functional>

namespace tavrel_test {

inline tavrel::daemon_win32& the_daemon() {
    return static_cast<tavrel::daemon_win32&>(*daemon_impl::instance());
}

namespace daemon_runs {

inline constexpr const char* task_program = TAVREL_TASK_STANDIN;
// Failure guard only.
inline constexpr auto guard = std::chrono::seconds(20);

// Runs the run loop until done holds or the guard runs out; what done says then.
inline bool run_until(const std::function<bool()>& done) {
    return tavrel_test::run_until(done, std::chrono::duration_cast<std::chrono::milliseconds>(guard).count());
}

} // namespace daemon_runs
} // namespace tavrel_test
