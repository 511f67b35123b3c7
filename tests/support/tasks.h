// The service's task processes as the tests find them (by their command lines) and stop them: a stopped
// task ends with the test however it ends, and is signalled only through a pidfd held since it was found
// running, never a pid that may have been handed to another process meanwhile.
#pragma once

#include "support/text.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavrel_test {

// Which task to look for: every text of with in its command line, none of without, and (when not 0) the
// given parent.
struct task_filter {
    std::vector<std::string> with;
    std::vector<std::string> without;
    pid_t parent = 0;
};

// The parent of process pid, or 0.
inline pid_t parent_of(const std::string& pid) {
    // "pid (name) state parent ...", the name in parentheses that may hold anything.
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const std::size_t after_name = stat.rfind(')');
    return after_name == std::string::npos || stat.size() < after_name + 4
               ? 0
               : static_cast<pid_t>(std::atoi(stat.c_str() + after_name + 4));
}

// The pid of the first process that the filter takes, or 0.
inline pid_t find_task(const task_filter& filter) {
    std::error_code listing;
    for (std::filesystem::directory_iterator entry("/proc", listing), end; !listing && entry != end;
         entry.increment(listing)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and the read: its command line then reads as empty.
        std::string line = read_file("/proc/" + name + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        const auto holds = [&](const std::string& text) { return line.find(text) != std::string::npos; };
        if (!std::all_of(filter.with.begin(), filter.with.end(), holds) ||
            std::any_of(filter.without.begin(), filter.without.end(), holds))
            continue;
        if (filter.parent == 0 || parent_of(name) == filter.parent)
            return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

// Tasks stopped (SIGSTOP) by a test; killed when this ends.
class stopped_tasks {
public:
    stopped_tasks() = default;
    stopped_tasks(const stopped_tasks&) = delete;
    stopped_tasks& operator=(const stopped_tasks&) = delete;
    ~stopped_tasks() {
        for (const auto& [pid, handle] : handles_) {
            ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
            ::close(handle);
        }
    }

    // Stops the task pid; false when it is not there (or pid is not a task's).
    bool stop(pid_t pid) {
        const int handle = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (handle >= 0 && ::syscall(SYS_pidfd_send_signal, handle, SIGSTOP, nullptr, 0) == 0) {
            handles_.emplace_back(pid, handle);
            return true;
        }
        if (handle >= 0)
            ::close(handle);
        return false;
    }

    // Lets a task stopped here go on; false when this did not stop pid or it is gone.
    bool resume(pid_t pid) {
        for (const auto& [stopped, handle] : handles_)
            if (stopped == pid)
                return ::syscall(SYS_pidfd_send_signal, handle, SIGCONT, nullptr, 0) == 0;
        return false;
    }

private:
    std::vector<std::pair<pid_t, int>> handles_;
};

} // namespace tavrel_test
