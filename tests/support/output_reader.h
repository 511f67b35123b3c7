// A child's output pipe read on a thread of its own from the start: a program that logs a lot never
// blocks on a full pipe while the test is busy elsewhere (taking screenshots, turning a toolkit loop),
// which on a loaded machine froze the program's own run loop. Waits for a text have one deadline.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel_test {

class output_reader {
public:
    // Takes over the pipe's reading end (closed when this goes).
    explicit output_reader(int output) : output_(output), wake_(::eventfd(0, EFD_CLOEXEC)) {
        if (output_ >= 0 && wake_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~output_reader() {
        stop();
        if (output_ >= 0)
            ::close(output_);
        if (wake_ >= 0)
            ::close(wake_);
    }
    output_reader(const output_reader&) = delete;
    output_reader& operator=(const output_reader&) = delete;

    // Everything read so far.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Waits until the output holds text; false at its end or after bound_ms.
    bool wait_for(const std::string& text, int bound_ms) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(bound_ms), [&] {
            return text_.find(text) != std::string::npos || ended_;
        }) && text_.find(text) != std::string::npos;
    }
    // Reads what is already in the pipe and stops reading (the pipe's end may never come while a
    // grandchild holds it open).
    void stop() {
        if (!thread_.joinable())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }

private:
    bool read_once() {
        char buffer[65536];
        const ssize_t count = ::read(output_, buffer, sizeof buffer);
        if (count <= 0)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(count));
        changed_.notify_all();
        return true;
    }
    void run() {
        for (;;) {
            pollfd waits[2] = {{output_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0)
                continue;
            if ((waits[1].revents & POLLIN) != 0) {
                // What is there now, bounded: a grandchild could keep writing.
                for (int chunks = 0; chunks < 1024; ++chunks) {
                    pollfd ready{output_, POLLIN, 0};
                    if (::poll(&ready, 1, 0) <= 0 || !read_once())
                        break;
                }
                break;
            }
            if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_once())
                break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int output_;
    int wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread thread_;
};

} // namespace tavrel_test
