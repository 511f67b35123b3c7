// The key a peer's logons count under: one per IPv4 address, one per neighbour on a link, one per IPv6
// /64 beyond a router; the checks one client and one link's neighbours hold at once, and who gives way
// when a link is full. A program that ends while checks still wait in PAM: the workers finish them after
// main has returned.
#include "logon_checks.h"

#include "service/support/gated_pam.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

TEST(LogonChecksClientKey, IPv4PeersCountByAddressAndIPv6PeersByTheirSlash64) {
    const struct {
        const char* address; // null: a peer without one
        const char* key;
    } rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        // A neighbour on a link is a device of its own: link-local addresses always are.
        {"fe80::1", "fe80::1"},
        {"fe80::2", "fe80::2"},
        {nullptr, ""},
    };
    for (const auto& row : rows) {
        const rivlet::smart_ref<rivlet::endpoint> peer =
            row.address == nullptr ? nullptr
                                   : rivlet::make_ref<rivlet::ip::endpoint>(
                                         rivlet::make_ref<rivlet::ip::address>(row.address), 631);
        EXPECT_EQ(tavrel::logon_checks::client_key(peer), row.key) << (row.address ? row.address : "none");
    }
}

// Checks that hold their slots (and workers) until the test lets them go, and say when a worker has
// taken one up.
struct held_checks {
    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
    std::size_t running = 0;

    tavrel::logon_checks::check_function check() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            ++running;
            wake.notify_all();
            wake.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
            winapi::logon_outcome passed;
            passed.error = winapi::ERROR_SUCCESS;
            return passed;
        };
    }
    // Waits until every worker holds a check (a failure guard bounds it).
    bool workers_held() {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(60),
                             [this] { return running >= tavrel::logon_checks::worker_threads; });
    }
    void let_go() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        wake.notify_all();
    }
};

// A run of checks, each expected to pass or to be told busy, with the checks let go at the end; the
// first run_first of them are taken up by the workers before the others are asked.
void expect_outcomes(const std::vector<std::pair<std::string, bool>>& checks, std::size_t run_first) {
    const auto held = std::make_shared<held_checks>();
    std::vector<winapi::error_code> outcomes(checks.size(), winapi::ERROR_GEN_FAILURE);
    std::size_t done = 0;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (i == run_first) {
            ASSERT_TRUE(held->workers_held());
        }
        tavrel::logon_checks::run(
            checks[i].first, [held, check = held->check()] { return check(); },
            [&outcomes, &done, i](const winapi::logon_outcome& outcome) {
                outcomes[i] = outcome.error;
                ++done;
            });
    }
    held->let_go();
    ASSERT_TRUE(tavrel_test::run_until([&done, &checks] { return done == checks.size(); }, 60000));
    for (std::size_t i = 0; i < checks.size(); ++i)
        EXPECT_EQ(outcomes[i], checks[i].second ? winapi::ERROR_BUSY : winapi::ERROR_SUCCESS)
            << i << " " << checks[i].first;
}

// Checks of one device each of fd00:1::/64 (fd00:1::2 on), as many as take the link's checks to its
// bound beside one device's four, each to pass.
void fill_the_link(std::vector<std::pair<std::string, bool>>& checks) {
    for (std::size_t n = 2; n <= tavrel::logon_checks::max_pending_per_neighbourhood -
                                     tavrel::logon_checks::max_pending_per_client + 1;
         ++n) {
        char text[32];
        std::snprintf(text, sizeof text, "fd00:1::%zx", n);
        checks.push_back({text, false});
    }
}

// A client has four checks; the neighbours of one link (each its own client) sixteen together; a
// device new to the full link is refused while the one that holds most has all its checks running
// (none can give way) and the others hold no more than it would. Another link, a peer beyond a router
// or an IPv4 address still gets one.
TEST(LogonChecksPending, ANeighbourhoodHoldsAtMostItsShareWhateverAddressesItsDevicesTake) {
    std::vector<std::pair<std::string, bool>> checks(tavrel::logon_checks::max_pending_per_client,
                                                     {"fd00:1::1", false});
    checks.push_back({"fd00:1::1", true});
    fill_the_link(checks);
    for (const auto& [client, refused] :
         std::initializer_list<std::pair<const char*, bool>>{{"fd00:1::ffff", true},
                                                             {"fe80::1%2", false},
                                                             {"fe80::1%3", false},
                                                             {"fd00:2::1", false},
                                                             {"2001:db8:1:2::/64", false},
                                                             {"192.0.2.7", false}})
        checks.push_back({client, refused});
    ASSERT_LE(checks.size(), tavrel::logon_checks::max_pending);
    // fd00:1::1's four run, and hold every worker.
    expect_outcomes(checks, tavrel::logon_checks::worker_threads);
}

// A full link's device that holds most gives way by its newest check still waiting, for devices that
// hold none, until it holds no more than they would; then a newcomer is told busy. A check that gave
// way is told busy too.
TEST(LogonChecksPending, WhenALinkIsFullTheDeviceHoldingMostGivesWayByAWaitingCheck) {
    std::vector<std::pair<std::string, bool>> checks;
    // Four IPv4 clients hold the workers: every check of the link waits.
    for (int n = 1; n <= static_cast<int>(tavrel::logon_checks::worker_threads); ++n)
        checks.push_back({"10.9.0." + std::to_string(n), false});
    // fd00:1::1 holds four; its three newest will give way.
    for (std::size_t n = 0; n < tavrel::logon_checks::max_pending_per_client; ++n)
        checks.push_back({"fd00:1::1", n != 0});
    fill_the_link(checks);
    for (const char* newcomer : {"fd00:1::ff01", "fd00:1::ff02", "fd00:1::ff03"})
        checks.push_back({newcomer, false});
    // Every device holds one now: no one holds more than the next newcomer would.
    checks.push_back({"fd00:1::ff04", true});
    expect_outcomes(checks, tavrel::logon_checks::worker_threads);
}

// The end of a program whose checks wait at the PAM gate: made before every other static of the
// program, it is destroyed after all of them; only then does it open the gate, and it waits until the
// checks have run, on whatever outlived the statics.
struct gate_at_exit {
    std::string gate;
    std::string finished;
    std::size_t checks = 0;
    ~gate_at_exit() {
        if (gate.empty())
            return;
        ::close(::open(gate.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (tavrel_test::wait_for_lines(finished, checks) < checks)
            std::_Exit(2);
    }
};
gate_at_exit program_end __attribute__((init_priority(101)));

TEST(LogonChecksDeathTest, ChecksStillInPamWhenTheProgramEndsFinishAfterMain) {
    tavrel_test::temp_folder folder;
    tavrel_test::gated_pam pam(folder / "pam", "nobody:secret:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix is not installed";
    const std::string finished = folder / "finished";
    const std::size_t checks = tavrel::logon_checks::worker_threads + 1;
    EXPECT_EXIT(
        {
            pam.use_in_this_process();
            // Failures the throttle keeps, for the checks to count beside.
            for (int i = 0; i < 3; ++i)
                winapi::process_logon_throttle().failed("tavrel-ghost-" + std::to_string(i), "10.0.1.1");
            // Every worker waits in PAM, and one more check waits for a worker.
            for (std::size_t i = 0; i < checks; ++i) {
                const std::string client = "10.0.0." + std::to_string(i + 1);
                tavrel::logon_checks::run(
                    client,
                    [client, finished] {
                        const winapi::logon_outcome outcome =
                            winapi::logon_from(client, "nobody", "wrong", winapi::logon_kind::interactive);
                        const int file =
                            ::open(finished.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
                        const bool written = file >= 0 && ::write(file, "checked\n", 8) == 8;
                        if (file >= 0)
                            ::close(file);
                        if (!written)
                            std::_Exit(3);
                        return outcome;
                    },
                    [](const winapi::logon_outcome&) {});
            }
            if (tavrel_test::wait_for_lines(pam.started, tavrel::logon_checks::worker_threads) <
                tavrel::logon_checks::worker_threads)
                std::_Exit(4);
            program_end.gate = pam.gate;
            program_end.finished = finished;
            program_end.checks = checks;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
