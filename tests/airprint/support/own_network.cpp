// The AirPrint tests serve the fixed ports of the DNS and IPP servers: the program runs in a network
// namespace of its own. Without root the tests that need it skip.
#include "support/own_network.h"

#include <gtest/gtest.h>

namespace {

class own_network : public ::testing::Environment {
public:
    void SetUp() override { tavrel_test::enter_own_network(); }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new own_network);

} // namespace
