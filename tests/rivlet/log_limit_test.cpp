// Lines a peer can cause: the limiter that lets one through a second and counts the rest, the count
// written with the next line, and the call sites that each keep their own limit.
#include "Rivlet/RVLog.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace log_limit_test {

using tavrel_test::count_of;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(LogLimiter, LetsOneLineThroughAnIntervalAndCountsTheRest) {
    std::int64_t now = 0;
    rivlet::log::limiter limiter(1000, [&now] { return now; });
    struct step {
        std::int64_t at;
        bool admitted;
        std::uint64_t left_out;
    };
    const step steps[] = {
        {0, true, 0}, // the first line always goes
        {0, false, 0},    {1, false, 0},
        {999, false, 0},  {1000, true, 3}, // a whole interval later, with the three held back
        {1500, false, 0}, {1999, false, 0},
        {2000, true, 2}, // the interval counts from the last line written, not from the first held
        {9000, true, 0}, // a quiet spell leaves nothing to tell
        {9000, false, 0}, {10000, true, 1},
    };
    for (const step& s : steps) {
        now = s.at;
        std::uint64_t left_out = 77;
        EXPECT_EQ(limiter.admit(left_out), s.admitted) << "at " << s.at;
        EXPECT_EQ(left_out, s.left_out) << "at " << s.at;
    }
}

TEST(LogLimiter, ThreadsTogetherGetOneLineAndTheWholeCount) {
    std::atomic<std::int64_t> now{0};
    rivlet::log::limiter limiter(1000, [&now] { return now.load(); });
    constexpr int threads = 4;
    constexpr int tries = 5000;
    std::atomic<int> admitted{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < tries; ++i) {
                std::uint64_t left_out = 0;
                if (limiter.admit(left_out))
                    ++admitted;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(admitted.load(), 1);
    now = 1000;
    std::uint64_t left_out = 0;
    ASSERT_TRUE(limiter.admit(left_out));
    EXPECT_EQ(left_out, static_cast<std::uint64_t>(threads * tries - 1));
}

TEST(LogLimiter, TheCountFollowsTheLineItsText) {
    const std::string long_text(40000, 'm');
    struct row {
        const char* label;
        std::string message;
        std::uint64_t left_out;
        std::string ends_with;
    };
    const row rows[] = {
        {"nothing left out", "send failed: -1", 0, " f send failed: -1\n"},
        {"some left out", "send failed: -1", 41, " f send failed: -1 (41 more like this left out)\n"},
        {"before a newline", "first\nsecond", 5, " f first (5 more like this left out)\n"},
        {"past a cut message", long_text, 9, "mmm (9 more like this left out)\n"},
    };
    for (const row& r : rows) {
        CaptureStderr();
        rivlet::write_log_left_out(1, "x.cpp", "f", 1, r.left_out, "%s", r.message.c_str());
        const std::string out = GetCapturedStderr();
        SCOPED_TRACE(r.label);
        ASSERT_GE(out.size(), r.ends_with.size());
        EXPECT_EQ(out.substr(out.size() - r.ends_with.size()), r.ends_with);
        EXPECT_EQ(count_of(out, "\n"), 1u);
        EXPECT_EQ(out.find("second"), std::string::npos);
    }
}

// One call site, asked many times at once, writes one line; another site keeps its own allowance,
// and a level below the process's counts nothing.
void flood_site_a(int times) {
    for (int i = 0; i < times; ++i)
        RV_LOG_LIMITED(rivlet::log::error, "ldns_wire2pkt failed");
}

void site_b() {
    RV_LOG_LIMITED(rivlet::log::error, "send failed: %d", -1);
}

void hidden_site() {
    RV_LOG_LIMITED(rivlet::log::debug, "hidden line");
}

TEST(LogLimiter, EachCallSiteWritesAtMostOnceASecond) {
    const auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    flood_site_a(5000);
    site_b();
    hidden_site();
    flood_site_a(5000);
    const std::string out = GetCapturedStderr();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // One line, and one more for every second the calls took.
    const std::size_t lines = count_of(out, "ldns_wire2pkt failed");
    EXPECT_GE(lines, 1u) << out;
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2) << out;
    EXPECT_EQ(count_of(out, "send failed: -1"), 1u) << out;
    EXPECT_EQ(out.find("hidden line"), std::string::npos) << out;
}

} // namespace log_limit_test
