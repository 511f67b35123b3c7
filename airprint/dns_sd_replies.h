// The reader of DNS-SD replies: one worker thread polls the socket of every live registration and hands
// each one that turns readable to the run loop, whose own wait takes too few handles for one per
// printer. The reply itself is read on the run-loop thread, where its callback must run.
#pragma once

#include "Rivlet/RVRunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace airprint {
namespace dns_sd {

class reply_reader {
public:
    reply_reader();
    // Ends the worker; no handler runs afterwards.
    ~reply_reader();
    reply_reader(const reply_reader&) = delete;
    reply_reader& operator=(const reply_reader&) = delete;

    // Watches socket (a copy of it, so the owner may close its own at any time after unwatch). handler
    // runs on the run-loop thread when the socket is readable, and the socket is watched again only
    // after handler has returned. The watch's id, or 0 when the socket cannot be watched.
    std::uint64_t watch(int socket, std::function<void()> handler);
    // Ends a watch: its handler does not run afterwards. Allowed inside the handler itself.
    void unwatch(std::uint64_t id);

private:
    struct state;
    static void run(std::shared_ptr<state> shared, rivlet::smart_ref<rivlet::runloop> loop);
    static void deliver(const std::weak_ptr<state>& weak, std::uint64_t id);

    std::shared_ptr<state> state_;
    std::thread worker_;
};

} // namespace dns_sd
} // namespace airprint
