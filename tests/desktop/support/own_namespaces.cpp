// The desktop tests run servers on the service's fixed port and mount test files over system ones:
// each test program gets a network namespace with only loopback and a private mount namespace, so
// nothing meets the machine's own port 9631, its PAM set-up or its log (root only), and a system bus that
// is not the machine's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool bring_loopback_up() {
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

class own_namespaces : public ::testing::Environment {
public:
    void SetUp() override {
        // The services these tests start never reach the machine's Bonjour daemon, which would announce
        // their printers on the machine's own network.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrel-desktop-tests/system_bus_socket",
                 1);
        if (::geteuid() != 0)
            return;
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || !bring_loopback_up() ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            std::fprintf(stderr, "desktop tests: no network and mount namespaces of their own\n");
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new own_namespaces);

} // namespace
