// The watcher of the Bonjour service: tells its subscriber on the run loop whether the mDNS responder
// runs, once at once and then after every change it sees when it polls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace mDNSResponder {

// How often the state is polled, in milliseconds.
constexpr std::uint64_t default_poll_interval = 60000;

class notifier {
public:
    explicit notifier(std::function<void(bool running)> subscriber);

    // Queries the service's state; true when it differs from the one last seen, which it then keeps.
    // A failed query is logged and counts as no change.
    bool update_state();
    bool running() const;
    // Ends the polling; the subscriber is not called again.
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

    std::uint32_t service_state = 0;
    std::function<void(bool running)> callback;
    // Queries made so far.
    std::uint64_t polls = 0;

private:
    bool stopped_ = false;
};

// Calls callback with the state at once, then polls every interval on the run loop and calls it again
// whenever the state changed. The polling lasts until the returned watcher is stopped, whether or not
// the caller keeps it.
std::shared_ptr<notifier> on_change(std::function<void(bool running)> callback,
                                    std::uint64_t interval = default_poll_interval);

} // namespace mDNSResponder
