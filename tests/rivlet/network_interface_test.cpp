// The network interfaces as `ip` lists them, edge cases in a network namespace of the test's own,
// and the JSON forms of interfaces and directory domains.
#include "Rivlet/RVNetworkInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sched.h>
#include <unistd.h>

namespace {

// The command's whole standard output is read until EOF, and pclose is the deleter. If popen fails
// the result is empty, which the caller then fails to parse.
std::string command_output(const char* command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), ::pclose);
    if (!pipe)
        return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        output.append(buffer, got);
    return output;
}

// Linear search of a JSON array of strings, such as ip's flag list.
bool has_text(rivlet::json::value& list, const std::string& text) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list.element(i)->as_string() == text)
            return true;
    return false;
}

// Compares the interface list with what ip reports; an empty text when they agree.
std::string compare_with_ip() {
    // ip -j addr prints a JSON array with one object per link.
    auto parsed = rivlet::json::value::parse(command_output("ip -j addr"));
    if (!parsed.has_value() || parsed.value()->type() != rivlet::json::array_type)
        return "ip -j addr gave no list";
    rivlet::json::value& links = *parsed.value();
    const auto interfaces = rivlet::nic::instances();
    // The links are compared by index, so instances() must list the interfaces in the same order
    // as ip.
    if (interfaces.size() != links.size())
        return "interface count " + std::to_string(interfaces.size()) + " != " + std::to_string(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto link = links.element(i);
        const rivlet::nic& nic = *interfaces[i];
        const std::string name = link.at_key("ifname")->as_string();
        if (nic.name != name || nic.display_name != name)
            return "name " + nic.name + " != " + name;
        auto flags = link.at_key("flags");
        const std::string operstate = link.at_key("operstate")->as_string();
        // An interface counts as up when it is administratively UP and its operstate is UP or
        // UNKNOWN.
        const bool up = has_text(*flags, "UP") && (operstate == "UP" || operstate == "UNKNOWN");
        if (((nic.flags & rivlet::nic::up) != 0) != up)
            return name + ": up flag";
        if (((nic.flags & rivlet::nic::loopback) != 0) != has_text(*flags, "LOOPBACK"))
            return name + ": loopback flag";
        if (((nic.flags & rivlet::nic::multicast) != 0) != has_text(*flags, "MULTICAST"))
            return name + ": multicast flag";
        // Any flag bit outside the mask 0xB fails the comparison.
        if ((nic.flags & ~0xBu) != 0)
            return name + ": other flags";
        std::vector<std::string> expected;
        auto addresses = link.at_key("addr_info");
        for (std::size_t j = 0; j < addresses->size(); ++j)
            expected.push_back(
                rivlet::ip::address((*addresses->element(j))["local"]->as_string()).to_string());
        std::vector<std::string> listed;
        for (const auto& address : nic.addresses)
            listed.push_back(address->to_string());
        std::sort(expected.begin(), expected.end());
        std::sort(listed.begin(), listed.end());
        if (listed != expected)
            return name + ": addresses differ";
    }
    return std::string();
}

TEST(NetworkInterface, TheListMatchesIp) {
    EXPECT_EQ(compare_with_ip(), "");
}

// A namespace of our own with a loopback that is down, a link-local-only interface and one without
// addresses.
int check_isolated_interfaces() {
    // A fresh network namespace starts with only a loopback, and it is down.
    if (::unshare(CLONE_NEWNET) != 0)
        return 2;
    // addrgenmode none stops the kernel from giving the veth pair link-local addresses, so v1 has
    // none and v0 has only fe80::1. nodad makes that address usable at once.
    const char* setup = "ip link add v0 type veth peer name v1 && "
                        "ip link set v0 addrgenmode none && ip link set v1 addrgenmode none && "
                        "ip link set v0 up && ip link set v1 up && ip addr add fe80::1/64 dev v0 nodad";
    if (std::system(setup) != 0)
        return 3;
    // compare_with_ip is called again only to print the mismatch text.
    if (!compare_with_ip().empty()) {
        std::fprintf(stderr, "%s\n", compare_with_ip().c_str());
        return 4;
    }
    for (const auto& nic : rivlet::nic::instances()) {
        auto json = nic->as_json();
        // lo must carry the loopback flag without the up flag.
        if (nic->name == "lo" &&
            (nic->flags & (rivlet::nic::loopback | rivlet::nic::up)) != rivlet::nic::loopback)
            return 5;
        // v0's single address serialises as an object holding only a null ___attrs.
        if (nic->name == "v0" &&
            (nic->addresses.size() != 1 ||
             json->to_string().find(R"("address":[{"___attrs":null}])") == std::string::npos))
            return 6;
        // With no addresses the address key is left out entirely.
        if (nic->name == "v1" && (json->has_key("address") || !nic->dns_suffix.empty()))
            return 7;
    }
    return 0;
}

TEST(NetworkInterfaceDeathTest, EdgeInterfacesInANamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for its own namespace";
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(std::exit(check_isolated_interfaces()), ::testing::ExitedWithCode(0), "");
}

TEST(NetworkInterface, JsonFormAndEquality) {
    rivlet::nic nic;
    nic.name = "eth0";
    nic.display_name = "Ethernet";
    nic.flags = rivlet::nic::up | rivlet::nic::multicast;
    // Keys come out sorted, flags 9 is up | multicast, and there is no address key while the list
    // is empty.
    EXPECT_EQ(nic.as_json()->to_string(),
              R"({"___attrs":null,"display-name":"Ethernet","dns-suffix":"","flags":9,"name":"eth0"})");
    nic.addresses.push_back(rivlet::make_ref<rivlet::ip::address>("10.0.0.5"));
    EXPECT_EQ(nic.as_json()->to_string(),
              R"({"___attrs":null,"address":[{"___attrs":null}],"display-name":"Ethernet","dns-suffix":"",)"
              R"("flags":9,"name":"eth0"})");

    rivlet::nic same;
    same.name = "eth0";
    rivlet::nic other;
    other.name = "eth1";
    // Only the name is compared: display name, flags and addresses differ from same, yet they are
    // equal. An address object is never equal to an interface.
    EXPECT_TRUE(nic.equals(same));
    EXPECT_FALSE(nic.equals(other));
    EXPECT_FALSE(nic.equals(*nic.addresses.front()));
}

TEST(DirectoryDomain, JsonFormAndEquality) {
    auto empty = rivlet::json::value::parse("{}").value();
    rivlet::ldap::domain blank(*empty);
    EXPECT_EQ(blank.name, "");
    EXPECT_EQ(blank.admin_username, "");
    EXPECT_EQ(blank.admin_password, "");
    // An empty object gives empty strings for all three fields.
    EXPECT_EQ(blank.as_json()->to_string(),
              R"({"___attrs":null,"admin-password":"","admin-username":"","name":""})");

    auto source =
        rivlet::json::value::parse(
            R"({"___attrs":{"k":"v"},"name":"corp.example","admin-username":"admin","admin-password":7})")
            .value();
    rivlet::ldap::domain read(*source);
    EXPECT_EQ(read.name, "corp.example");
    EXPECT_EQ(read.admin_username, "admin");
    // A password that is not a string reads as empty, and the ___attrs object fills attributes.
    EXPECT_EQ(read.admin_password, "");
    EXPECT_EQ(read.attributes.at("k"), "v");

    rivlet::ldap::domain a, b, c;
    a.name = b.name = "corp.example";
    a.admin_password = "one";
    b.admin_password = "two";
    c.name = "Corp.example";
    // The password is ignored, but the name comparison is case-sensitive.
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
}

} // namespace
