// Receives what this process sends to syslog, for tests that run in a child process of their own:
// the child gets a private mount namespace with a fresh /dev on which it binds its own /dev/log,
// so nothing reaches the machine's real log. Needs root (CI runs as root).
#pragma once

#include <cerrno>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrel_test {

class syslog_capture {
public:
    // False when the namespace or the socket could not be set up.
    bool start() {
        if (::unshare(CLONE_NEWNS) != 0)
            return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return false;
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        return true;
    }

    // The next datagram; empty after the timeout.
    std::string next(int timeout_ms = 5000) {
        timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[65536];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    }

    static bool available() { return ::geteuid() == 0; }

private:
    int fd_ = -1;
};

} // namespace tavrel_test
