// Tests of the AirPrint manager as a component: its start without a DNS server, and the table
// observers that make and feed one publisher per namespace, which a backup or restore run leaves off.
#include "airprint.h"

#include "winapi/text.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

class recording_publisher : public ::nomspace {
public:
    recording_publisher(std::int64_t oid, std::vector<std::string>& heard) : nomspace(oid), heard_(heard) {}
    void service_was_updated(std::int64_t service) override {
        heard_.push_back("updated " + std::to_string(service));
    }
    void service_was_deleted(std::int64_t service) override {
        heard_.push_back("deleted " + std::to_string(service));
    }
    void namespace_was_updated() override { heard_.push_back("namespace " + std::to_string(oid())); }
    void mdnsresponder_was_changed(bool running) override {
        heard_.push_back(std::string("bonjour ") + (running ? "running" : "stopped"));
    }

private:
    std::vector<std::string>& heard_;
};

// A manager whose publishers record what they hear.
class recording_manager : public airprint::manager {
public:
    std::unique_ptr<::nomspace> make_publisher(const tavrel::nomspace& row) override {
        heard.push_back("made " + std::to_string(row.oid));
        return std::make_unique<recording_publisher>(row.oid, heard);
    }
    using airprint::manager::publishers;

    std::vector<std::string> heard;
};

class AirPrintManager : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = folder / "service.db";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(path)));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
    }
    void TearDown() override {
        backup_mode = false;
        restore_mode = false;
        manager->will_terminate();
    }

    tavrel_test::temp_folder folder;
    smart_ref<recording_manager> manager = make_ref<recording_manager>();
};

TEST_F(AirPrintManager, StartsWithoutADnsServerOnceAndOnlyOnce) {
    // Port 53 is taken, so the DNS server cannot start.
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in port53{};
    port53.sin_family = AF_INET;
    port53.sin_port = htons(53);
    ::bind(taken, reinterpret_cast<sockaddr*>(&port53), sizeof port53);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(manager->will_initialize({}), 0);
    EXPECT_EQ(manager->will_initialize({}), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(manager->dns_ready);
    const std::string line = "error(s) detected setting up dns server on port 53";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    ::close(taken);
}

TEST_F(AirPrintManager, PublishersAreMadePerNamespaceAndHearOfServiceChanges) {
    const smart_ref<tavrel::nomspace> existing = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(existing->save(true));
    ASSERT_EQ(manager->did_initialize(), manager->status);
    const std::string local = std::to_string(existing->oid);
    EXPECT_EQ(manager->heard, (std::vector<std::string>{"made " + local}));

    const smart_ref<tavrel::printer> hall = make_ref<tavrel::printer>();
    ASSERT_TRUE(hall->save(true));
    existing->enabled = false;
    ASSERT_TRUE(existing->save(true));
    hall->remove();
    const std::string id = std::to_string(hall->oid);
    EXPECT_EQ(manager->heard, (std::vector<std::string>{"made " + local, "updated " + id,
                                                        "namespace " + local, "deleted " + id}));

    existing->remove();
    EXPECT_TRUE(manager->publishers.empty());

    manager->will_terminate();
    manager->heard.clear();
    ASSERT_TRUE(make_ref<tavrel::printer>()->save(true));
    EXPECT_TRUE(manager->heard.empty());
}

TEST_F(AirPrintManager, BackupAndRestoreRunsDoNotObserveTheTables) {
    for (bool* mode : {&backup_mode, &restore_mode}) {
        *mode = true;
        manager->did_initialize();
        ASSERT_TRUE(make_ref<tavrel::nomspace>("air://local.")->save(true));
        EXPECT_TRUE(manager->heard.empty());
        *mode = false;
    }
}

TEST_F(AirPrintManager, BonjourChangesReachEveryPublisherUntilTerminated) {
    std::function<void(bool)> tell;
    int ended = 0;
    airprint::manager::watch_bonjour = [&](std::function<void(bool)> subscriber) -> std::function<void()> {
        tell = std::move(subscriber);
        return [&ended] { ++ended; };
    };
    const smart_ref<tavrel::nomspace> local = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(local->save(true));
    ASSERT_EQ(manager->did_initialize(), manager->status);
    ASSERT_TRUE(tell);
    manager->heard.clear();

    ::testing::internal::CaptureStderr();
    tell(false);
    tell(true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(manager->heard, (std::vector<std::string>{"bonjour stopped", "bonjour running"}));
    EXPECT_NE(log.find("mDNSResponder was changed( running = false )"), std::string::npos) << log;

    manager->will_terminate();
    EXPECT_EQ(ended, 1);
    airprint::manager::watch_bonjour = nullptr;
}

} // namespace
