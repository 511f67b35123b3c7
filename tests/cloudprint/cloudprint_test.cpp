// Tests of the Cloud Print manager as a component: the proxy id its observer gives new Cloud Print
// namespaces, the row changes it passes to its accounts, and the joint backup of the accounts.
#include "cloudprint.h"

#include "Rivlet/RVPlatform.h"

#include "winapi/text.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

smart_ref<tavrel::nomspace> cloud_row(std::int64_t oid) {
    const smart_ref<tavrel::nomspace> row = make_ref<tavrel::nomspace>("gcp://localhost/?refresh_token=abc");
    row->oid = oid;
    row->proxy_id = "proxy";
    return row;
}

// An account that records what it hears and keeps its completions for the test to finish. Made in a
// backup run, it never calls the cloud by itself.
class recording_account : public cloudprint::account {
public:
    recording_account(std::int64_t oid, std::vector<std::string>& heard)
        : account(cloud_row(oid)), heard_(heard) {}

    void service_was_updated(std::int64_t service) override {
        heard_.push_back("updated " + std::to_string(service));
    }
    void service_was_deleted(std::int64_t service) override {
        heard_.push_back("deleted " + std::to_string(service));
    }
    void namespace_was_updated() override { heard_.push_back("namespace " + std::to_string(oid())); }
    void backup(std::function<void(rivlet::status)> completion) override {
        pending.push_back(std::move(completion));
    }
    void clear(std::function<void(rivlet::status)> completion) override {
        pending.push_back(std::move(completion));
    }

    std::vector<std::function<void(rivlet::status)>> pending;

private:
    std::vector<std::string>& heard_;
};

class CloudPrintManager : public ::testing::Test {
protected:
    void SetUp() override {
        backup_mode = true;
        const std::string path = folder / "service.db";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(path)));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_EQ(manager->will_initialize({}), 0);
        ASSERT_EQ(manager->did_initialize(), 0);
    }
    void TearDown() override {
        manager->will_terminate();
        manager->accounts.clear();
        backup_mode = false;
    }

    smart_ref<tavrel::nomspace> saved(const std::string& uri, const std::string& proxy_id = "") {
        const smart_ref<tavrel::nomspace> row = make_ref<tavrel::nomspace>(uri);
        row->proxy_id = proxy_id;
        EXPECT_TRUE(row->save(true));
        return tavrel::nomspace::find(row->oid);
    }

    tavrel_test::temp_folder folder;
    smart_ref<cloudprint::manager> manager = cloudprint::manager::instance();
};

TEST_F(CloudPrintManager, ACloudPrintNamespaceWithoutProxyIdGetsTheMachines) {
    const std::string machine =
        std::string(cloudprint::manager::proxy_id_prefix) + rivlet::platform::machine_id();
    EXPECT_EQ(saved("gcp://localhost/?refresh_token=abc")->proxy_id, machine);
    EXPECT_EQ(saved("gcp://localhost/?refresh_token=def", "kept")->proxy_id, "kept");
    EXPECT_EQ(saved("air://local.")->proxy_id, "");

    manager->will_terminate();
    EXPECT_EQ(saved("gcp://localhost/?refresh_token=ghi")->proxy_id, "");
}

TEST_F(CloudPrintManager, RowChangesReachTheAccountsAndADeletedNamespaceEndsItsAccount) {
    std::vector<std::string> heard;
    const smart_ref<tavrel::nomspace> cloud = saved("gcp://localhost/?refresh_token=abc");
    manager->accounts.emplace(cloud->oid, std::make_unique<recording_account>(cloud->oid, heard));

    const smart_ref<tavrel::printer> hall = make_ref<tavrel::printer>();
    ASSERT_TRUE(hall->save(true));
    hall->remove();
    cloud->enabled = false;
    ASSERT_TRUE(cloud->save(true));
    const std::string id = std::to_string(hall->oid);
    EXPECT_EQ(heard, (std::vector<std::string>{"updated " + id, "deleted " + id,
                                               "namespace " + std::to_string(cloud->oid)}));

    cloud->remove();
    EXPECT_TRUE(manager->accounts.empty());
}

TEST_F(CloudPrintManager, BackupCompletesOnceAfterTheLastAccountWithTheLastFailure) {
    int calls = 0;
    rivlet::status reported = 1;
    manager->backup([&](rivlet::status result) {
        ++calls;
        reported = result;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reported, 0);

    std::vector<std::string> heard;
    auto* first = new recording_account(1, heard);
    auto* second = new recording_account(2, heard);
    manager->accounts.emplace(1, std::unique_ptr<cloudprint::account>(first));
    manager->accounts.emplace(2, std::unique_ptr<cloudprint::account>(second));
    calls = 0;
    manager->clear([&](rivlet::status result) {
        ++calls;
        reported = result;
    });
    ASSERT_EQ(first->pending.size(), 1u);
    ASSERT_EQ(second->pending.size(), 1u);
    first->pending.front()(rivlet::error::network_error);
    first->pending.clear();
    EXPECT_EQ(calls, 0);
    second->pending.front()(rivlet::error::none);
    second->pending.clear();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reported, rivlet::error::network_error);
}

} // namespace
