// The log of programs that run with their output on /dev/null (the service's tasks), for tests in a
// private mount namespace: /dev is covered by a folder that links every device of the real /dev and
// holds a /dev/log socket of the test's own, so nothing reaches the machine's log. Needs root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavrel_test {

class private_syslog {
public:
    // The real /dev stays reachable below a folder of its own, which nothing ever removes recursively.
    private_syslog() {
        if (!own_mount_namespace())
            return;
        char pattern[] = "/tmp/tavrel-devices-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0755);
        devices_ = folder_ + "/dev";
        ::mkdir(devices_.c_str(), 0755);
        if (::mount("/dev", devices_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return;
        bound_ = true;
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return;
        covered_ = true;
        if (DIR* listing = ::opendir(devices_.c_str())) {
            while (dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name != "." && name != ".." && name != "log")
                    ::symlink((devices_ + "/" + name).c_str(), ("/dev/" + name).c_str());
            }
            ::closedir(listing);
        }
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        ::chmod("/dev/log", 0666);
        timeval tick{0, 50000};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        reader_ = std::thread([this] { read(); });
        ready_ = true;
    }
    ~private_syslog() {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (socket_ >= 0)
            ::close(socket_);
        if (covered_)
            ::umount2("/dev", MNT_DETACH);
        if (bound_)
            ::umount2(devices_.c_str(), MNT_DETACH);
        if (!folder_.empty()) {
            ::rmdir(devices_.c_str());
            ::rmdir(folder_.c_str());
        }
    }
    private_syslog(const private_syslog&) = delete;
    private_syslog& operator=(const private_syslog&) = delete;

    bool ready() const { return ready_; }
    // Waits until a message holding part has been read; false after the guard.
    bool wait_for(const std::string& part, int guard_ms = 30000) {
        for (int waited = 0; waited < guard_ms; waited += 10) {
            if (text().find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the reader thread's progress
        }
        return false;
    }
    // Every message received so far, one a line.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

    // Whether this process's mounts are its own, not those of the program that started it.
    static bool own_mount_namespace() {
        char own[64] = {}, machine[64] = {};
        const ssize_t a = ::readlink("/proc/self/ns/mnt", own, sizeof own - 1);
        const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
        const ssize_t b = ::readlink(parent.c_str(), machine, sizeof machine - 1);
        return a > 0 && b > 0 && std::string(own) != std::string(machine);
    }

private:
    void read() {
        char buffer[65536];
        while (!stop_) {
            const ssize_t size = ::recv(socket_, buffer, sizeof buffer, 0);
            if (size <= 0)
                continue; // the receive timeout lets the loop see stop_
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(size));
            text_ += '\n';
        }
    }

    std::string folder_;
    std::string devices_;
    bool bound_ = false;
    bool covered_ = false;
    bool ready_ = false;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string text_;
};

} // namespace tavrel_test
