// Tests of the Cloud Print manager as a component, against our own HTTPS API on loopback: the
// accounts it keeps for "gcp" namespaces, the proxy id it gives them, the row changes it passes on,
// the clear that ends a deleted namespace's account, and the joint backup and clear of the accounts.
#include "cloudprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"
#include "winapi/text.h"

#include "cloudprint/support/cloud_values.h"
#include "support/cloud_origin.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::cloud;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace http = rivlet::http;

const std::string account_owner = "owner@example.com";

using tavrel_test::form_field;

// Collects the named form field from every request the loopback cloud recorded at this path, in
// arrival order. There is one entry per request, so the size of the result counts the calls.
std::vector<std::string> fields_of(const std::string& path, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& r : cloud().seen)
        if (r.path == path)
            values.push_back(form_field(r.body, name));
    return values;
}

// Builds an unsaved gcp row with the given oid and the proxy id "proxy", enough to construct an
// account around it.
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
    // Only a reference to heard is kept, so that vector must outlive the account.
    recording_account(std::int64_t oid, std::vector<std::string>& heard)
        : account(cloud_row(oid)), heard_(heard) {}

    // Each notice becomes one string, so a test can compare the exact sequence, e.g. "updated 7"
    // then "deleted 7" for a service of oid 7.
    void service_was_updated(std::int64_t service) override {
        heard_.push_back("updated " + std::to_string(service));
    }
    void service_was_deleted(std::int64_t service) override {
        heard_.push_back("deleted " + std::to_string(service));
    }
    void namespace_was_updated() override { heard_.push_back("namespace " + std::to_string(oid())); }
    // Neither backup nor clear does any work here: the completion is parked in pending, so the
    // test decides when each account finishes and with which status.
    void backup(std::function<void(rivlet::status)> completion) override {
        pending.push_back(std::move(completion));
    }
    void clear(std::function<void(rivlet::status)> completion) override {
        pending.push_back(std::move(completion));
    }

    // Completions from backup and clear, in call order; the test calls them and then empties the
    // vector.
    std::vector<std::function<void(rivlet::status)>> pending;

private:
    std::vector<std::string>& heard_;
};

class CloudPrintManager : public ::testing::Test {
protected:
    // Points the API base and token endpoint at the loopback server before any account exists. It
    // gives every route a successful default answer and then creates a fresh database with the
    // three tables in the temporary folder.
    void SetUp() override {
        // Accounts made here never sync by themselves.
        backup_mode = true;
        // No proxy, so every request goes straight to the loopback server.
        rivlet::proxy::set_current(rivlet::proxy::none());
        // The OAuth client identity is saved here and restored in TearDown, so a change made
        // during a test does not carry into the next one.
        saved_identifier = rivlet::oauth::client_identifier();
        saved_secret = rivlet::oauth::client_secret();
        winapi::registry_key key;
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, gcp::settings::key, key), 0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::api_base_value, winapi::REG_SZ,
                                         server.base() + "/cloudprint/"),
                  0u);
        ASSERT_EQ(winapi::reg_set_string(key, gcp::settings::token_endpoint_value, winapi::REG_SZ,
                                         server.base() + "/o/oauth2/token"),
                  0u);
        cloud().routes["/o/oauth2/token"] =
            tavrel_test::json_route(200, "{\"access_token\":\"access\",\"expires_in\":3600}");
        // By default the account lists no printers, so nothing needs deleting.
        cloud().routes["/cloudprint/list"] = tavrel_test::json_route(200, list_reply({}));
        cloud().routes["/cloudprint/delete"] = tavrel_test::json_route(200, "{\"success\":true}");
        cloud().routes["/cloudprint/printer"] =
            tavrel_test::json_route(200, "{\"success\":true,\"printers\":[{\"access\":[]}]}");

        const std::string path = folder / "service.db";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(path)));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_TRUE(tavrel::share::create_table());
    }
    // Rows that should get accounts at start must be saved before this is called; both phases must
    // report 0.
    void start() {
        ASSERT_EQ(manager->will_initialize({}), 0);
        ASSERT_EQ(manager->did_initialize(), 0);
    }
    // The manager is a shared instance, so its accounts are dropped here; otherwise they would
    // outlive this test's database and routes. Draining last lets callbacks still queued finish
    // before the next test.
    void TearDown() override {
        manager->will_terminate();
        manager->accounts.clear();
        backup_mode = false;
        rivlet::oauth::set_client_identity(saved_identifier, saved_secret);
        cloud().routes.clear();
        tavrel_test::drain();
    }

    static std::string list_reply(const std::vector<std::string>& ids,
                                  const std::string& owner = account_owner) {
        std::string printers;
        for (const std::string& id : ids)
            printers += (printers.empty() ? "" : ",") + std::string("{\"id\":\"") + id + "\",\"ownerId\":\"" +
                        owner + "\",\"tags\":[]}";
        return "{\"success\":true,\"request\":{\"user\":\"" + account_owner + "\"},\"printers\":[" +
               printers + "]}";
    }

    // Saves a new row and reads it back by oid, so the returned row shows whatever the manager
    // wrote on insert, such as a proxy id.
    smart_ref<tavrel::nomspace> saved(const std::string& uri, const std::string& proxy_id = "") {
        const smart_ref<tavrel::nomspace> row = make_ref<tavrel::nomspace>(uri);
        row->proxy_id = proxy_id;
        EXPECT_TRUE(row->save(true));
        return tavrel::nomspace::find(row->oid);
    }

    // Members are built in declaration order: the folder must exist before the program data scope
    // and the server's CA file that live in it.
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope program_data{folder.path()};
    tavrel_test::cloud_origin server{folder / "ca.pem"};
    // The shared manager instance, which is why TearDown clears its accounts.
    smart_ref<cloudprint::manager> manager = cloudprint::manager::instance();
    std::string saved_identifier;
    std::string saved_secret;
};

// Two gcp rows and one air row exist before start; only the gcp rows get accounts.
TEST_F(CloudPrintManager, EveryCloudPrintRowAtStartHasItsOwnAccount) {
    const auto first = saved("gcp://localhost/?refresh_token=one", "p1");
    const auto second = saved("gcp://localhost/?refresh_token=two", "p2");
    saved("air://local.");
    start();
    ASSERT_EQ(manager->accounts.size(), 2u);
    ASSERT_EQ(manager->accounts.count(first->oid), 1u);
    ASSERT_EQ(manager->accounts.count(second->oid), 1u);
    // Different web() addresses show that each account has its own client rather than a shared
    // one.
    EXPECT_NE(&manager->accounts[first->oid]->web(), &manager->accounts[second->oid]->web());
    // No account syncs in a backup run.
    tavrel_test::drain();
    EXPECT_TRUE(cloud().seen.empty());

    // Another scheme inserted later makes none.
    saved("air://example.org");
    // The manager keeps watching inserts after start, but a non-gcp scheme still adds no account.
    EXPECT_EQ(manager->accounts.size(), 2u);
}

TEST_F(CloudPrintManager, ANewRowWithoutProxyIdIsSavedOnceWithOneAccount) {
    start();
    int writes = 0;
    std::shared_ptr<rivlet::cookie> watch;
    // Counts notifications of kind 0 on the namespace table; the test expects two: the insert and
    // the manager's proxy id save.
    rivlet::database::manager::instance()->observe(
        &watch, tavrel::nomspace::table(),
        [&writes](int kind, const std::list<unsigned long long>&) { writes += kind == 0; });
    // The level is raised to debug only while stderr is captured, then restored, so the manager's
    // debug lines land in the captured text.
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    const auto row = make_ref<tavrel::nomspace>("gcp://localhost/?refresh_token=SECRET-REFRESH");
    ASSERT_TRUE(row->save(true));
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    // The insert, then the manager's one save of the proxy id.
    EXPECT_EQ(writes, 2);
    // The expected proxy id is the manager's prefix followed directly by the machine id.
    const std::string machine =
        std::string(cloudprint::manager::proxy_id_prefix) + rivlet::platform::machine_id();
    EXPECT_EQ(tavrel::nomspace::find(row->oid)->proxy_id, machine);
    EXPECT_EQ(manager->accounts.size(), 1u);
    EXPECT_NE(log.find("setting proxy_id to " + machine), std::string::npos);
    EXPECT_NE(log.find("creating nomspace manager for gcp://localhost"), std::string::npos);
    // The URI is logged only up to its host, so the refresh token must never show.
    EXPECT_EQ(log.find("SECRET-REFRESH"), std::string::npos) << log;

    // A proxy id that is already set is kept, and an air row gets none; only the new gcp row adds
    // an account.
    EXPECT_EQ(saved("gcp://localhost/?refresh_token=def", "kept")->proxy_id, "kept");
    EXPECT_EQ(saved("air://local.")->proxy_id, "");
    EXPECT_EQ(manager->accounts.size(), 2u);

    // After will_terminate the manager no longer reacts to inserts, so the new gcp row keeps an
    // empty proxy id.
    manager->will_terminate();
    EXPECT_EQ(saved("gcp://localhost/?refresh_token=ghi")->proxy_id, "");
}

TEST_F(CloudPrintManager, RowChangesReachTheAccounts) {
    start();
    std::vector<std::string> heard;
    const smart_ref<tavrel::nomspace> cloud_namespace = saved("gcp://localhost/?refresh_token=abc");
    // Replaces the manager's real account for this row with a recording one, so the notices below
    // are captured in order.
    manager->accounts[cloud_namespace->oid] =
        std::make_shared<recording_account>(cloud_namespace->oid, heard);

    // The printer's oid is the service number that the account hears about.
    const smart_ref<tavrel::printer> hall = make_ref<tavrel::printer>();
    ASSERT_TRUE(hall->save(true));
    hall->remove();
    cloud_namespace->enabled = false;
    ASSERT_TRUE(cloud_namespace->save(true));
    const std::string id = std::to_string(hall->oid);
    EXPECT_EQ(heard, (std::vector<std::string>{"updated " + id, "deleted " + id,
                                               "namespace " + std::to_string(cloud_namespace->oid)}));
}

// The account leaves the map as soon as the row is deleted, but stays alive until the deletes of
// its own printers have replied. Only printers whose owner is the account's user are deleted:
// "theirs" is listed but kept.
TEST_F(CloudPrintManager, ADeletedNamespaceClearsItsCloudPrintersThenEndsItsAccount) {
    start();
    const auto row = saved("gcp://localhost/?refresh_token=abc", "p-deleted");
    ASSERT_EQ(manager->accounts.count(row->oid), 1u);
    const std::weak_ptr<cloudprint::account> account = manager->accounts[row->oid];
    std::vector<http::connection::respond_function> held;
    cloud().routes["/cloudprint/list"] = tavrel_test::json_route(
        200,
        "{\"success\":true,\"request\":{\"user\":\"owner@example.com\"},\"printers\":["
        "{\"id\":\"c1\",\"ownerId\":\"owner@example.com\"},{\"id\":\"c2\",\"ownerId\":\"owner@example.com\"},"
        "{\"id\":\"theirs\",\"ownerId\":\"other@example.com\"}]}");
    // Delete requests are held unanswered, so the test can check that the account survives while
    // they are pending.
    cloud().routes["/cloudprint/delete"] = [&held](const auto&, const auto& respond) {
        held.push_back(respond);
    };

    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    row->remove();
    EXPECT_TRUE(manager->accounts.empty());
    // Waits until both deletes have arrived, one for each printer owned by the user.
    const bool deleting = tavrel_test::run_until([&held] { return held.size() == 2; });
    // Alive until its deletes have replied.
    const bool alive_meanwhile = !account.expired();
    // Answers every held delete with success, which should let the account end.
    for (const auto& respond : held)
        respond(tavrel_test::answer(200, "{\"success\":true}"), false);
    const bool ended = tavrel_test::run_until([&account] { return account.expired(); });
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    ASSERT_TRUE(deleting);
    EXPECT_TRUE(alive_meanwhile);
    EXPECT_TRUE(ended);
    // Exactly one list call, made with the deleted row's proxy id.
    EXPECT_EQ(fields_of("/cloudprint/list", "proxy"), std::vector<std::string>{"p-deleted"});
    const std::vector<std::string> deletes = fields_of("/cloudprint/delete", "printerid");
    // The delete order is not fixed, so a set is compared; the size check then rules out a printer
    // deleted twice.
    EXPECT_EQ(std::set<std::string>(deletes.begin(), deletes.end()), (std::set<std::string>{"c1", "c2"}));
    EXPECT_EQ(deletes.size(), 2u);
    EXPECT_NE(log.find("deadvertised all printers..."), std::string::npos);
}

// Three accounts back up at once: "good" lists nothing, "list-fails" gets a 500 list, and
// "info-fails" lists a printer tagged with the saved printer's uuid, which leads to a printer info
// call. The single report must carry the status of whichever failure finishes last.
TEST_F(CloudPrintManager, BackupWithTwoFailingAccountsReportsTheLastFailure) {
    start();
    const auto tagged = make_ref<tavrel::printer>();
    tagged->uuid = "uuid-t";
    ASSERT_TRUE(tagged->save(true));
    saved("gcp://localhost/?refresh_token=a", "good");
    saved("gcp://localhost/?refresh_token=b", "list-fails");
    saved("gcp://localhost/?refresh_token=c", "info-fails");
    ASSERT_EQ(manager->accounts.size(), 3u);

    // The list of "list-fails" and the info call of "info-fails" are held, to be answered in a set order.
    std::map<std::string, http::connection::respond_function> held;
    // Answers by the request's proxy field, so each account gets its own list.
    cloud().routes["/cloudprint/list"] = [&held](const auto& r, const auto& respond) {
        const std::string proxy = form_field(r->body, "proxy");
        if (proxy == "list-fails") {
            held[proxy] = respond;
            return;
        }
        // Only "info-fails" lists a printer whose tag matches uuid-t, so that account goes on to
        // the printer call held under "info".
        const std::string printers =
            proxy == "info-fails" ? "[{\"id\":\"c-t\",\"ownerId\":\"" + account_owner + "\",\"tags\":[\"id=uuid-t\"]}]"
                                  : "[]";
        respond(tavrel_test::answer(200, "{\"success\":true,\"request\":{\"user\":\"" + account_owner +
                                             "\"},\"printers\":" + printers + "}"),
                false);
    };
    cloud().routes["/cloudprint/printer"] = [&held](const auto&, const auto& respond) {
        held["info"] = respond;
    };

    // Both orders are run, so the report is shown to follow the finishing order and not which
    // account failed.
    for (const bool info_last : {true, false}) {
        SCOPED_TRACE(info_last ? "the info failure ends last" : "the list failure ends last");
        held.clear();
        int calls = 0;
        rivlet::status reported = 1;
        manager->backup([&](rivlet::status result) {
            ++calls;
            reported = result;
        });
        // Both failures must be pending before either is answered.
        ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 2; }));
        const char* order[2] = {"list-fails", "info"};
        if (!info_last)
            std::swap(order[0], order[1]);
        // The info call gets HTTP 200 with success false and errorCode 111, while the list gets
        // HTTP 500.
        held[order[0]](tavrel_test::answer(order[0] == std::string("info") ? 200 : 500,
                                           "{\"success\":false,\"errorCode\":111}"),
                       false);
        // With one failure still held, 100 ms pass and the completion must not have been called.
        tavrel_test::run_until([] { return false; }, 100);
        EXPECT_EQ(calls, 0);
        held[order[1]](tavrel_test::answer(order[1] == std::string("info") ? 200 : 500,
                                           "{\"success\":false,\"errorCode\":111}"),
                       false);
        ASSERT_TRUE(tavrel_test::run_until([&calls] { return calls > 0; }));
        // Draining after the first report would expose a second, duplicate call.
        tavrel_test::drain();
        EXPECT_EQ(calls, 1);
        // An info call answered "not found" gives that status, a failed list a network error.
        EXPECT_EQ(reported, info_last ? rivlet::error::not_found : rivlet::error::network_error);
    }
}

// With no accounts, backup completes at once, inside the call, with status 0.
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
    // The map takes ownership; first and second stay usable as long as the map holds them, and
    // TearDown clears the map.
    manager->accounts.emplace(1, std::unique_ptr<cloudprint::account>(first));
    manager->accounts.emplace(2, std::unique_ptr<cloudprint::account>(second));
    calls = 0;
    // clear is passed on to every account, and each account parks exactly one completion.
    manager->clear([&](rivlet::status result) {
        ++calls;
        reported = result;
    });
    ASSERT_EQ(first->pending.size(), 1u);
    ASSERT_EQ(second->pending.size(), 1u);
    // The first account fails while the second is still pending, so no report is made yet.
    first->pending.front()(rivlet::error::network_error);
    first->pending.clear();
    EXPECT_EQ(calls, 0);
    // The last account to finish succeeds, yet the report carries the earlier failure: the result
    // is the last failure, not the last status.
    second->pending.front()(rivlet::error::none);
    second->pending.clear();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reported, rivlet::error::network_error);
}

} // namespace
