// The service tests run the daemon, which listens on its fixed port: each test program gets a network
// namespace of its own with only loopback, so parallel tests never meet on that port and nothing
// leaves the machine. Without root the tests run in the machine's namespace. The daemon's printers are
// registered over D-Bus, which crosses namespaces: the system bus is pointed where no bus is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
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

class own_network : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrel-service-tests/system_bus_socket",
                 1);
        if (::geteuid() != 0)
            return;
        if (::unshare(CLONE_NEWNET) != 0 || !bring_loopback_up())
            std::fprintf(stderr, "service tests: no network namespace of their own\n");
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new own_network);

} // namespace
