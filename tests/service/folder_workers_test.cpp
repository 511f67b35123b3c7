// Tests of the folder workers: work in a folder that does not come back holds that folder's thread
// alone, a folder's work runs in the order asked, peers take turns in a folder, and however many folders
// hang, another folder's work runs at once.
#include "folder_workers.h"

#include "support/avahi_daemon.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tavrel::folder_workers::busy_for_ms;
using tavrel::folder_workers::run;
using tavrel::folder_workers::running;
using tavrel::folder_workers::waiting;
using tavrel_test::wait_until;

// Work that stays in its call until the test opens the gate, as a call to a folder that hangs does, and
// the order in which work of any kind ran.
struct gated_work {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::string> ran;

    std::function<void()> waits(const std::string& name) {
        return [this, name] {
            std::unique_lock<std::mutex> lock(mutex);
            opened.wait(lock, [this] { return open; });
            ran.push_back(name);
        };
    }
    std::function<void()> at_once(const std::string& name) {
        return [this, name] {
            const std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(name);
        };
    }
    void open_gate() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    std::vector<std::string> order() {
        const std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

TEST(FolderWorkers, AFolderThatHangsHoldsOnlyItsOwnThreadAndItsLaterWork) {
    gated_work work;
    ASSERT_TRUE(run("/share/hung", work.waits("hung first")));
    ASSERT_TRUE(run("/share/hung", work.at_once("hung second")));
    ASSERT_TRUE(run("/local/other", work.at_once("other")));

    EXPECT_TRUE(wait_until([&] { return work.order() == std::vector<std::string>{"other"}; }, 20000));
    // The hung folder's call shows how long it has run; its later work waits behind it.
    EXPECT_TRUE(wait_until([] { return busy_for_ms("/share/hung") > 0; }, 20000));
    EXPECT_TRUE(wait_until([] { return running() == 1; }, 20000));
    EXPECT_EQ(busy_for_ms("/local/other"), 0);
    EXPECT_EQ(waiting(), 1u);

    work.open_gate();
    EXPECT_TRUE(wait_until([&] { return work.order().size() == 3; }, 20000));
    EXPECT_EQ(work.order(), (std::vector<std::string>{"other", "hung first", "hung second"}));
    EXPECT_TRUE(wait_until([] { return running() == 0 && busy_for_ms("/share/hung") == 0; }, 20000));
}

// A peer that queued much in a folder goes on with the rest of its work after one item of each peer
// that came later; each peer's own work keeps its order.
TEST(FolderWorkers, PeersTakeTurnsInAFolderAndEachKeepsItsOrder) {
    gated_work work;
    ASSERT_TRUE(run("/local/tray", work.waits("many 1"), "192.0.2.1"));
    ASSERT_TRUE(wait_until([] { return running() == 1; }, 20000));
    for (int n = 2; n <= 4; ++n)
        ASSERT_TRUE(run("/local/tray", work.at_once("many " + std::to_string(n)), "192.0.2.1"));
    ASSERT_TRUE(run("/local/tray", work.at_once("one 1"), "192.0.2.2"));
    ASSERT_TRUE(run("/local/tray", work.at_once("one 2"), "192.0.2.2"));
    ASSERT_TRUE(run("/local/tray", work.at_once("service"), ""));

    work.open_gate();
    EXPECT_TRUE(wait_until([&] { return work.order().size() == 7; }, 20000));
    EXPECT_EQ(work.order(), (std::vector<std::string>{"many 1", "many 2", "one 1", "service", "many 3",
                                                      "one 2", "many 4"}));
    EXPECT_TRUE(wait_until([] { return running() == 0 && waiting() == 0; }, 20000));
}

// More folders hang than any bound on threads shared by all would allow: a healthy folder's work still
// runs at once, on its own thread, and no hung folder's work is run by another's thread.
TEST(FolderWorkers, TwentyHungFoldersLeaveAnotherFoldersWorkToRunAtOnce) {
    constexpr unsigned hung = 20;
    gated_work work;
    for (unsigned n = 0; n < hung; ++n)
        ASSERT_TRUE(run("/share/" + std::to_string(n), work.waits(std::to_string(n))));
    ASSERT_TRUE(wait_until([] { return running() == hung; }, 20000));
    ASSERT_TRUE(run("/local/healthy", work.at_once("healthy")));
    EXPECT_TRUE(wait_until([&] { return work.order() == std::vector<std::string>{"healthy"}; }, 20000));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(busy_for_ms("/local/healthy"), 0);

    work.open_gate();
    EXPECT_TRUE(wait_until([&] { return work.order().size() == hung + 1; }, 20000));
    EXPECT_TRUE(wait_until([] { return running() == 0 && waiting() == 0; }, 20000));
}

} // namespace
