// What this test process and the programs it starts send to syslog, read as it comes: the process gets
// a /dev of its own with a /dev/log socket (syslog_capture), read by a thread (a sender blocks when a
// few lines wait), and the device nodes that it and its programs open. Each line keeps its priority
// ("<11>..." for an error of LOG_USER, "<12>" a warning, "<14>" information).
#pragma once

#include "support/syslog_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <thread>
#include <vector>

namespace tavrel_test {

class syslog_lines {
public:
    // False when the capture or the device nodes could not be set up.
    bool start() {
        if (!capture_.start())
            return false;
        // Made afresh on the new /dev: a bind of the old one would expose the machine's /dev to the
        // removal of a test folder.
        const struct {
            const char* path;
            unsigned minor;
        } nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/random", 8}, {"/dev/urandom", 9}};
        for (const auto& node : nodes)
            if (::mknod(node.path, S_IFCHR | 0666, makedev(1, node.minor)) != 0 ||
                ::chmod(node.path, 0666) != 0)
                return false;
        reader_ = std::thread([this] {
            while (!stopping_) {
                std::string line = capture_.next(100);
                if (line.empty())
                    continue;
                const std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(line));
            }
        });
        return true;
    }
    ~syslog_lines() {
        stopping_ = true;
        if (reader_.joinable())
            reader_.join();
    }

    // Every line received so far.
    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Every line logged so far, and from then on nothing, as one text.
    std::string take() {
        // A line of ours goes last: once it is read, so are all the lines sent before it.
        const std::string marker = "syslog-lines-marker-" + std::to_string(++markers_);
        ::syslog(LOG_INFO, "%s", marker.c_str());
        std::string taken;
        wait_for_line([&](const std::string& line) { return line.find(marker) != std::string::npos; });
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_)
            taken += line + "\n";
        lines_.clear();
        return taken;
    }

    // Waits until a line received meets the test, at most bound_ms; whether one did.
    bool wait_for_line(const std::function<bool(const std::string&)>& test, int bound_ms = 60000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (std::any_of(lines_.begin(), lines_.end(), test))
                    return true;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    syslog_capture capture_;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int markers_ = 0;
};

} // namespace tavrel_test
