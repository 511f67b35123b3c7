// The DNS-SD reply reader: a worker thread in poll(2) over copies of the registrations' sockets and an
// eventfd that wakes it when the set changes; readable sockets go to the run loop one at a time.
#include "dns_sd_replies.h"

#include "Rivlet/RVLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace airprint {
namespace dns_sd {

struct reply_reader::state {
    struct entry {
        int socket;
        // Polled only while armed: a readable socket stays readable until the run loop has read it.
        bool armed;
        std::function<void()> handler;
    };

    void wake_worker() {
        const std::uint64_t one = 1;
        if (::write(wake, &one, sizeof one) < 0 && errno != EAGAIN)
            RV_LOG(rivlet::log::error, "unable to wake the DNS-SD reply reader: %s", std::strerror(errno));
    }

    std::mutex lock;
    std::map<std::uint64_t, entry> entries;
    // Copies of ended watches, closed by the worker so that none is closed while it polls it.
    std::vector<int> ended;
    std::uint64_t next_id = 1;
    bool stopping = false;
    int wake = -1;
};

reply_reader::reply_reader() : state_(std::make_shared<state>()) {
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake < 0) {
        RV_LOG(rivlet::log::error, "eventfd() failed: %s", std::strerror(errno));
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
        state_->wake_worker();
        worker_.join();
    }
    for (const auto& entry : state_->entries)
        ::close(entry.second.socket);
    for (const int socket : state_->ended)
        ::close(socket);
    state_->entries.clear();
    state_->ended.clear();
    if (state_->wake >= 0)
        ::close(state_->wake);
}

std::uint64_t reply_reader::watch(int socket, std::function<void()> handler) {
    if (!worker_.joinable() || socket < 0)
        return 0;
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        RV_LOG(rivlet::log::error, "unable to watch a DNS-SD socket: %s", std::strerror(errno));
        return 0;
    }
    std::uint64_t id = 0;
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        id = state_->next_id++;
        state_->entries.emplace(id, state::entry{copy, true, std::move(handler)});
    }
    state_->wake_worker();
    return id;
}

void reply_reader::unwatch(std::uint64_t id) {
    if (id == 0)
        return;
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        const auto found = state_->entries.find(id);
        if (found == state_->entries.end())
            return;
        state_->ended.push_back(found->second.socket);
        state_->entries.erase(found);
    }
    state_->wake_worker();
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
    {
        const std::lock_guard<std::mutex> hold(shared->lock);
        const auto found = shared->entries.find(id);
        if (found == shared->entries.end())
            return;
        found->second.armed = true;
    }
    shared->wake_worker();
}

void reply_reader::run(std::shared_ptr<state> shared, rivlet::smart_ref<rivlet::runloop> loop) {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> ids;
    for (;;) {
        polled.assign(1, pollfd{shared->wake, POLLIN, 0});
        ids.assign(1, 0);
        {
            const std::lock_guard<std::mutex> hold(shared->lock);
            if (shared->stopping)
                return;
            for (const int socket : shared->ended)
                ::close(socket);
            shared->ended.clear();
            for (const auto& entry : shared->entries) {
                if (!entry.second.armed)
                    continue;
                polled.push_back(pollfd{entry.second.socket, POLLIN, 0});
                ids.push_back(entry.first);
            }
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            RV_LOG(rivlet::log::error, "poll() of DNS-SD sockets failed: %s", std::strerror(errno));
            return;
        }
        if (polled[0].revents != 0) {
            std::uint64_t count = 0;
            while (::read(shared->wake, &count, sizeof count) > 0) {
            }
        }
        std::vector<std::uint64_t> ready;
        {
            const std::lock_guard<std::mutex> hold(shared->lock);
            for (std::size_t at = 1; at < polled.size(); ++at) {
                if (polled[at].revents == 0)
                    continue;
                const auto found = shared->entries.find(ids[at]);
                if (found == shared->entries.end() || !found->second.armed)
                    continue;
                found->second.armed = false;
                ready.push_back(ids[at]);
            }
        }
        const std::weak_ptr<state> weak = shared;
        for (const std::uint64_t id : ready)
            loop->dispatch([weak, id] { deliver(weak, id); });
    }
}

} // namespace dns_sd
} // namespace airprint
