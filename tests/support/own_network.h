// A network namespace of the test program's own with only loopback up, for tests that serve fixed
// ports (53, 9631): parallel test programs never meet on them and nothing leaves the machine.
#pragma once

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

} // namespace tavrel_test
