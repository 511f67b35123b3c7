// A network namespace of the test program's own with only loopback up, for tests that serve fixed
// ports (53, 9631): parallel test programs never meet on them and nothing leaves the machine.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavrel_test {

inline bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// True once this process has entered a network namespace of its own (root only).
inline bool& in_own_network() {
    static bool entered = false;
    return entered;
}

inline void enter_own_network() {
    if (in_own_network() || ::geteuid() != 0)
        return;
    in_own_network() = ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
}

// A network namespace beside the process's own, with only loopback up, held by a descriptor: the other
// side of a link the test makes (a veth pair), such as a router and the hosts behind it. Work runs in it
// on a thread of its own; the sockets that work opens stay in it wherever they are used later, and the
// programs it starts (ip) run in it too. Root only; the namespace goes with the object.
class side_network {
public:
    side_network() {
        if (::geteuid() != 0)
            return;
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) == 0 && bring_loopback_up())
                fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~side_network() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    side_network(const side_network&) = delete;
    side_network& operator=(const side_network&) = delete;

    bool made() const { return fd_ >= 0; }

    // Runs work in the namespace and returns once it has run; false (work not run) without one.
    bool run(const std::function<void()>& work) const {
        bool entered = false;
        if (fd_ < 0)
            return false;
        std::thread([this, &work, &entered] {
            entered = ::setns(fd_, CLONE_NEWNET) == 0;
            if (entered)
                work();
        }).join();
        return entered;
    }

private:
    int fd_ = -1;
};

} // namespace tavrel_test
