// Components started in order with any failure reported, one-time asynchronous status, and the door
// that skips an operation whose key is busy.
#include "Rivlet/RVComponent.h"

#include <gtest/gtest.h>

namespace {

// Every recording_component appends to this shared log, and each test clears it before the calls
// it checks.
std::vector<std::string> journal;

// A component that records its calls and can be told to fail.
struct recording_component : rivlet::component {
    recording_component(std::string name, rivlet::status failure)
        : name_(std::move(name)), failure_(failure) {}
    rivlet::status will_initialize(const std::vector<std::string>& arguments) override {
        // A component whose status is already none returns at once without logging. That is why a
        // second round logs will only for b.
        if (status == rivlet::error::none)
            return status;
        journal.push_back(name_ + ".will(" + std::to_string(arguments.size()) + ")");
        // A failing component returns its failure and leaves its status unchanged, so the next
        // round calls it again.
        if (failure_ != rivlet::error::none)
            return failure_;
        status = rivlet::error::none;
        return status;
    }
    rivlet::status did_initialize() override {
        journal.push_back(name_ + ".did");
        // did_initialize reports the failure again. It is called for every component, even those
        // that already finished.
        return failure_;
    }
    void will_terminate() override { journal.push_back(name_ + ".terminate"); }

    std::string name_;
    rivlet::status failure_;
};

TEST(Component, InitialisesAllInOrderAndReportsAnyFailure) {
    auto& registry = rivlet::component::registry();
    registry.clear();
    new recording_component("a", rivlet::error::none);
    new recording_component("b", rivlet::error::network_error);
    new recording_component("c", rivlet::error::none);
    ASSERT_EQ(registry.size(), 3u);
    // Before any round, a registered component's status is uninitialized.
    EXPECT_EQ(registry[0]->status, rivlet::error::uninitialized);

    rivlet::component::arguments = {"--x"};
    journal.clear();
    // b fails, yet c is still asked: every will call runs first, then every did call, in registry
    // order.
    EXPECT_FALSE(rivlet::component::initialize_all());
    EXPECT_EQ(journal,
              (std::vector<std::string>{"a.will(1)", "b.will(1)", "c.will(1)", "a.did", "b.did", "c.did"}));

    // A second round: every component that finished answers at once.
    journal.clear();
    EXPECT_FALSE(rivlet::component::initialize_all());
    EXPECT_EQ(journal, (std::vector<std::string>{"b.will(1)", "a.did", "b.did", "c.did"}));

    journal.clear();
    rivlet::component::terminate_all();
    EXPECT_EQ(journal, (std::vector<std::string>{"a.terminate", "b.terminate", "c.terminate"}));
    registry.clear();
    rivlet::component::arguments.clear();
}

TEST(AsyncStatus, CompletesOnceWithTheLastFailure) {
    const struct {
        std::vector<rivlet::status> reports;
        rivlet::status expected;
    } cases[] = {
        {{}, 0},
        {{-32010, 0}, -32010},
        {{-32010, -32002}, -32002},
        {{0, 0}, 0},
    };
    for (const auto& c : cases) {
        int calls = 0;
        // seen starts at 1, so a case that expects 0 shows that the handler really ran.
        rivlet::status seen = 1;
        {
            auto joined = std::make_shared<rivlet::async_status>([&](rivlet::status s) {
                ++calls;
                seen = s;
            });
            // Every holder shares one async_status. Once joined is reset, the holders are its only
            // owners.
            std::vector<std::shared_ptr<rivlet::async_status>> holders(c.reports.size(), joined);
            joined.reset();
            for (std::size_t i = 0; i < holders.size(); ++i) {
                holders[i]->set_status(c.reports[i]);
                holders[i].reset();
                // The handler runs only when the last holder lets go, never at set_status. With no
                // reports it runs when joined is reset.
                EXPECT_EQ(calls, i + 1 == holders.size() ? 1 : 0);
            }
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(Door, ABusyKeySkipsTheOperation) {
    rivlet::door door;
    std::vector<std::string> completed;
    auto first =
        door.lock("sync", [&](rivlet::status s) { completed.push_back("first " + std::to_string(s)); });
    ASSERT_TRUE(first);
    // A busy key gives an empty pointer, and its callback is never called.
    auto refused = door.lock("sync", [&](rivlet::status) { completed.push_back("refused"); });
    EXPECT_FALSE(refused);
    auto other = door.lock("print", [&](rivlet::status) { completed.push_back("other"); });
    EXPECT_TRUE(other);

    // The lock lasts while any copy lives. set_status only records the status; the key frees and
    // the callback runs when the last copy goes.
    auto copy = first;
    first->set_status(rivlet::error::not_authorized);
    first.reset();
    EXPECT_TRUE(door.is_locked("sync"));
    copy.reset();
    EXPECT_FALSE(door.is_locked("sync"));
    EXPECT_EQ(completed, (std::vector<std::string>{"first -32002"}));

    auto again = door.lock("sync", [&](rivlet::status) { completed.push_back("again"); });
    EXPECT_TRUE(again);
    again.reset();
    other.reset();
    // Callbacks run in the order their locks are released, not the order they were taken.
    EXPECT_EQ(completed, (std::vector<std::string>{"first -32002", "again", "other"}));
}

} // namespace
