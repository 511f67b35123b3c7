// The DNS-SD reply reader: a worker thread in epoll_wait(2) over copies of the registrations' sockets
// and an eventfd that wakes it to stop; readable sockets go to the run loop one at a time. Each copy is
// armed once (EPOLLONESHOT) and armed again after its handler: a watch, an end or a reply costs one
// call, never a walk over every printer's socket.
#include "dns_sd_replies.h"

#include "Rivlet/RVLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace airprint {
namespace dns_sd {

namespace {

// The event data of the wake descriptor; watches count from 1.
constexpr std::uint64_t wake_id = 0;
constexpr std::uint32_t armed_events = EPOLLIN | EPOLLONESHOT;

} // namespace

struct reply_reader::state {
    struct entry {
        int socket;
        std::function<void()> handler;
    };

    // Arms (op EPOLL_CTL_ADD) or re-arms (EPOLL_CTL_MOD) the watch's copy for one readiness.
    bool arm(int op, int socket, std::uint64_t id) const {
        epoll_event event{};
        event.events = armed_events;
        event.data.u64 = id;
        return ::epoll_ctl(poller, op, socket, &event) == 0;
    }

    std::mutex lock;
    std::unordered_map<std::uint64_t, entry> entries;
    std::uint64_t next_id = 1;
    bool stopping = false;
    int wake = -1;
    int poller = -1;
};

reply_reader::reply_reader() : state_(std::make_shared<state>()) {
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wake_id;
    if (state_->wake < 0 || state_->poller < 0 ||
        ::epoll_ctl(state_->poller, EPOLL_CTL_ADD, state_->wake, &event) != 0) {
        RV_LOG(rivlet::log::error, "the DNS-SD reply reader cannot wait: %s", std::strerror(errno));
        return;
    }
    worker_ = std::thread(&reply_reader::run, state_, rivlet::runloop::instance());
}

reply_reader::~reply_reader() {
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        state_->stopping = true;
    }
    if (worker_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(state_->wake, &one, sizeof one) < 0 && errno != EAGAIN)
            RV_LOG(rivlet::log::error, "unable to wake the DNS-SD reply reader: %s", std::strerror(errno));
        worker_.join();
    }
    for (const auto& entry : state_->entries)
        ::close(entry.second.socket);
    state_->entries.clear();
    for (const int descriptor : {state_->wake, state_->poller})
        if (descriptor >= 0)
            ::close(descriptor);
}

std::uint64_t reply_reader::watch(int socket, std::function<void()> handler) {
    if (!worker_.joinable() || socket < 0)
        return 0;
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        RV_LOG(rivlet::log::error, "unable to watch a DNS-SD socket: %s", std::strerror(errno));
        return 0;
    }
    const std::lock_guard<std::mutex> hold(state_->lock);
    const std::uint64_t id = state_->next_id++;
    state_->entries.emplace(id, state::entry{copy, std::move(handler)});
    if (!state_->arm(EPOLL_CTL_ADD, copy, id)) {
        RV_LOG(rivlet::log::error, "unable to watch a DNS-SD socket: %s", std::strerror(errno));
        state_->entries.erase(id);
        ::close(copy);
        return 0;
    }
    return id;
}

void reply_reader::unwatch(std::uint64_t id) {
    if (id == 0)
        return;
    const std::lock_guard<std::mutex> hold(state_->lock);
    const auto found = state_->entries.find(id);
    if (found == state_->entries.end())
        return;
    // Out of the set before it is closed; an event of it already taken finds no entry.
    ::epoll_ctl(state_->poller, EPOLL_CTL_DEL, found->second.socket, nullptr);
    ::close(found->second.socket);
    state_->entries.erase(found);
}

void reply_reader::deliver(const std::weak_ptr<state>& weak, std::uint64_t id) {
    const std::shared_ptr<state> shared = weak.lock();
    if (!shared)
        return;
    std::function<void()> handler;
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        const auto found = shared->entries.find(id);
        if (found == shared->entries.end())
            return;
        handler = found->second.handler;
    }
    handler();
    const std::lock_guard<std::mutex> hold(shared->lock);
    const auto found = shared->entries.find(id);
    if (found != shared->entries.end() && !shared->arm(EPOLL_CTL_MOD, found->second.socket, id))
        RV_LOG(rivlet::log::error, "unable to watch a DNS-SD socket again: %s", std::strerror(errno));
}

void reply_reader::run(std::shared_ptr<state> shared, rivlet::smart_ref<rivlet::runloop> loop) {
    std::vector<epoll_event> events(64);
    for (;;) {
        const int count = ::epoll_wait(shared->poller, events.data(), static_cast<int>(events.size()), -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            RV_LOG(rivlet::log::error, "waiting for DNS-SD sockets failed: %s", std::strerror(errno));
            return;
        }
        std::vector<std::uint64_t> ready;
        {
            const std::lock_guard<std::mutex> hold(shared->lock);
            if (shared->stopping)
                return;
            for (int at = 0; at < count; ++at) {
                const std::uint64_t id = events[at].data.u64;
                if (id == wake_id) {
                    std::uint64_t drained = 0;
                    while (::read(shared->wake, &drained, sizeof drained) > 0) {
                    }
                    continue;
                }
                if (shared->entries.count(id) != 0)
                    ready.push_back(id);
            }
        }
        const std::weak_ptr<state> weak = shared;
        for (const std::uint64_t id : ready)
            loop->dispatch([weak, id] { deliver(weak, id); });
    }
}

} // namespace dns_sd
} // namespace airprint
