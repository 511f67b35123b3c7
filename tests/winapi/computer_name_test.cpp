// The computer's DNS domain from the canonical name the hosts file gives, read in a child process
// that has its own host name, mount namespace and hosts file (and no network, so no name leaves).
#include "winapi/computer_name.h"

#include "support/own_host_name.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The domain read under host name and hosts file, or "!" when it cannot be read; "?" when the
// namespaces cannot be had.
std::string domain_under(const std::string& host, const std::string& hosts) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return "?";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string answer = "?";
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            tavrel_test::own_host_name name(host, hosts);
            if (name.ready()) {
                std::string domain;
                answer = winapi::get_computer_dns_domain(domain) ? domain : "!";
            }
        }
        [[maybe_unused]] auto written = ::write(pipe_ends[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

TEST(WinapiComputerName, DomainOfTheCanonicalName) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "own host names need root";
    struct domain_case {
        const char* host;
        const char* hosts;
        const char* domain;
    };
    const domain_case cases[] = {
        {"printhost", "127.0.1.1 printhost.corp.example.test printhost\n127.0.0.1 localhost\n",
         "corp.example.test"},
        {"printhost", "127.0.1.1 printhost.corp.example.test. printhost\n", "corp.example.test"},
        {"printhost", "127.0.1.1 printhost\n", ""},
        {"printhost.lab.example.test", "127.0.0.1 localhost\n", "lab.example.test"},
        {"other", "127.0.0.1 localhost\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(domain_under(c.host, c.hosts), c.domain) << c.host << " with " << c.hosts;
}

TEST(WinapiComputerName, DomainPartOfNames) {
    EXPECT_EQ(winapi::dns_domain_of("a.b.c"), "b.c");
    EXPECT_EQ(winapi::dns_domain_of("a.b.c."), "b.c");
    EXPECT_EQ(winapi::dns_domain_of("a"), "");
    EXPECT_EQ(winapi::dns_domain_of(""), "");
}

} // namespace
