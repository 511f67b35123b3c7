// The service tests run the daemon, which listens on its fixed port: each test program gets a network
// namespace of its own with only loopback, so parallel tests never meet on that port and nothing
// leaves the machine. Without root the tests run in the machine's namespace. The daemon's printers are
// registered over D-Bus, which crosses namespaces: the system bus is pointed where no bus is.
#include "support/own_network.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class own_network : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrel-service-tests/system_bus_socket",
                 1);
        tavrel_test::enter_own_network();
        if (::geteuid() == 0 && !tavrel_test::in_own_network())
            std::fprintf(stderr, "service tests: no network namespace of their own\n");
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new own_network);

} // namespace
