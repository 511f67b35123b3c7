// A Cloud Print account against our own HTTPS API and XMPP push server on loopback: the sync's
// mapping, deletes and registrations from table-driven list replies, the push subscription after
// success and the retry after failure, publishing with access lists, backup and clear, held keys,
// events before and after the first list, the cached and refreshed token, the log, and late replies.
#include "account.h"
#include "cloudprint.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"
#include "winapi/text.h"

#include "cloudprint/support/cloud_values.h"
#include "support/cloud_origin.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/xmpp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::cloud;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace http = rivlet::http;

using tavrel_test::ticks_per_second;
const std::string user = "owner@example.com";
const std::string refresh_token = "1/refresh-secret-QZ7";
const std::string cached_access = "cached-access-token";

using tavrel_test::count_of;

using tavrel_test::form_field;

// A field of a multipart form.
std::string multipart_field(const std::string& body, const std::string& name) {
    // Finds the part header `name="<name>"` followed by the blank line and returns the text up to
    // the next CRLF. For example, a body holding `name="tag"\r\n\r\nid=uuid-a\r\n` gives
    // "id=uuid-a". When no such header exists the result is empty, and when no CRLF follows, the
    // rest of the body is returned.
    const std::string head = "name=\"" + name + "\"\r\n\r\n";
    const std::size_t at = body.find(head);
    if (at == std::string::npos)
        return std::string();
    const std::size_t start = at + head.size();
    return body.substr(start, body.find("\r\n", start) - start);
}

// Wraps text in quotes without escaping anything, so callers pass only text free of quotes and
// backslashes, as every caller here does.
std::string json_string(const std::string& text) {
    return "\"" + text + "\"";
}

// One cloud printer of a list reply; tags are JSON texts.
std::string cloud_printer(const std::string& id, const std::string& owner,
                          const std::vector<std::string>& tags) {
    std::string text = "{";
    if (!id.empty())
        text += "\"id\":" + json_string(id) + ",";
    text += "\"ownerId\":" + json_string(owner) + ",\"tags\":[";
    for (std::size_t i = 0; i < tags.size(); ++i)
        text += (i == 0 ? "" : ",") + tags[i];
    return text + "]}";
}

std::string list_reply(const std::vector<std::string>& printers) {
    // Every list reply names user as the request's user; the first sync's tests expect that value
    // as the namespace's name and as account.user().
    std::string text = "{\"success\":true,\"request\":{\"user\":" + json_string(user) + "},\"printers\":[";
    for (std::size_t i = 0; i < printers.size(); ++i)
        text += (i == 0 ? "" : ",") + printers[i];
    return text + "]}";
}

// Points the account at the loopback HTTPS origin and XMPP server through the registry settings,
// creates the service database with its tables, and installs a success answer for every cloud
// call, so each test replaces only the routes it is about.
class Account : public ::testing::Test {
protected:
    void SetUp() override {
        // Requests from the account go out with no proxy set, straight to the loopback servers.
        rivlet::proxy::set_current(rivlet::proxy::none());
        // The client identity is saved here and restored in TearDown, so a test that changes it
        // cannot leak the change into the next test.
        saved_identifier = rivlet::oauth::client_identifier();
        saved_secret = rivlet::oauth::client_secret();
        winapi::registry_key key;
        // The settings key must exist before the account is made, since its API base, token
        // endpoint and push host and domain are read from these values.
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, gcp::settings::key, key), 0u);
        const std::vector<std::pair<const char*, std::string>> texts = {
            {gcp::settings::api_base_value, server.base() + "/cloudprint/"},
            {gcp::settings::token_endpoint_value, server.base() + "/o/oauth2/token"},
            {gcp::settings::push_host_value, "127.0.0.1"},
            {gcp::settings::stream_domain_value, "push.test"},
        };
        for (const auto& text : texts)
            ASSERT_EQ(winapi::reg_set_string(key, text.first, winapi::REG_SZ, text.second), 0u);
        // The push port is stored as a DWORD, unlike the string values above, and holds the port
        // the local XMPP server listens on.
        ASSERT_EQ(winapi::reg_set_dword(key, gcp::settings::push_port_value, xmpp.port), 0u);

        // The database lives in the test's temporary folder; the namespace, service and share
        // tables must exist before any row is saved.
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "service.db")));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_TRUE(tavrel::share::create_table());

        // Default routes: an empty printer list and plain success for delete, update, share and
        // fetch, so calls that a test does not look at still succeed.
        route_json("/cloudprint/list", list_reply({}));
        route_json("/cloudprint/delete", "{\"success\":true}");
        route_json("/cloudprint/update", "{\"success\":true}");
        route_json("/cloudprint/share", "{\"success\":true}");
        route_json("/cloudprint/fetch", "{\"success\":true,\"jobs\":[]}");
        // A registration gets the cloud id "cloud-" and the printer's uuid.
        cloud().routes["/cloudprint/register"] = [](const auto& r, const auto& respond) {
            // The tag field has the form "id=<uuid>"; the text after its first '=' is taken. For
            // example, "id=uuid-b" becomes the cloud id "cloud-uuid-b", which the tests then
            // expect in the account's mapping.
            const std::string tag = multipart_field(r->body, "tag");
            const std::string id = "cloud-" + tag.substr(tag.find('=') + 1);
            respond(tavrel_test::answer(200,
                                        "{\"success\":true,\"printers\":[{\"id\":" + json_string(id) + "}]}"),
                    false);
        };
        // Installed last, like every route here; tests that replace it with route_json or hold
        // call route_info again to get it back.
        route_info();
    }
    void TearDown() override {
        // backup_mode and sync_retry_ms outlive a test and some tests change them, so both go back
        // to their defaults before the next test.
        backup_mode = false;
        cloudprint::account::sync_retry_ms = cloudprint::account::default_sync_retry_ms;
        rivlet::oauth::set_client_identity(saved_identifier, saved_secret);
        // Routes are cleared and the run loop drained, so that neither a route capturing this
        // fixture nor a pending callback runs into the next test.
        cloud().routes.clear();
        tavrel_test::drain();
    }

    // Info answers with the cloud printer asked for and access_list as it is then.
    void route_info() {
        // The reply is built when each request arrives, so a test that assigns access_list changes
        // later info replies without installing the route again.
        cloud().routes["/cloudprint/printer"] = [this](const auto& r, const auto& respond) {
            respond(tavrel_test::answer(200, "{\"success\":true,\"printers\":[{\"id\":" +
                                                 json_string(form_field(r->body, "printerid")) +
                                                 ",\"access\":" + access_list + "}]}"),
                    false);
        };
    }

    // The status defaults to 200; tests pass 500 to make the list or ticket call fail at the HTTP
    // level.
    static void route_json(const std::string& path, const std::string& text, std::uint16_t status = 200) {
        cloud().routes[path] = tavrel_test::json_route(status, text);
    }

    // Keeps every request of path unanswered in held.
    void hold(const std::string& path) {
        // Each request's responder is appended to held in arrival order; the test answers later by
        // calling held[i] with a reply. The path keeps holding until its route is replaced.
        cloud().routes[path] = [this](const auto&, const auto& respond) { held.push_back(respond); };
    }

    // Filters cloud().seen by path in recorded order; tests clear seen first to count only the
    // calls of one step.
    static std::vector<tavrel_test::cloud_request> requests_to(const std::string& path) {
        std::vector<tavrel_test::cloud_request> found;
        for (const auto& r : cloud().seen)
            if (r.path == path)
                found.push_back(r);
        return found;
    }

    // The form field name of every request to path, in order.
    static std::vector<std::string> fields_of(const std::string& path, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& r : requests_to(path))
            values.push_back(form_field(r.body, name));
        return values;
    }

    // Sorted: calls made one after another may arrive in another order.
    static std::vector<std::string> registered_tags() {
        // Tags come out of the multipart register bodies, for example "id=uuid-a".
        std::vector<std::string> tags;
        for (const auto& r : requests_to("/cloudprint/register"))
            tags.push_back(multipart_field(r.body, "tag"));
        std::sort(tags.begin(), tags.end());
        return tags;
    }

    // The name and display name derive from uuid, so "uuid-a" gives "queue-uuid-a" and "Printer
    // uuid-a". A printer with visible false is one that sync deletes from the cloud.
    static smart_ref<tavrel::printer> saved_printer(const std::string& uuid, bool visible = true) {
        const auto made = make_ref<tavrel::printer>();
        made->uuid = uuid;
        made->name = "queue-" + uuid;
        made->display_name = "Printer " + uuid;
        made->visible = visible;
        // EXPECT rather than ASSERT, because an ASSERT cannot stand in a function that returns a
        // value; a failed save is reported and the printer is still returned.
        EXPECT_TRUE(made->save(true));
        return made;
    }

    static smart_ref<tavrel::nomspace>
    saved_namespace(const std::vector<smart_ref<tavrel::printer>>& selected, bool cached_token = true) {
        // The refresh token travels escaped in the namespace URI; the tests then check that
        // neither its raw nor its escaped form reaches the log.
        const auto row = make_ref<tavrel::nomspace>("gcp://localhost/?refresh_token=" +
                                                    rivlet::uri::escape(refresh_token));
        // The list call sends this proxy id as its "proxy" field, and a failed list names it in
        // its log message.
        row->proxy_id = "tavrel-proxy";
        for (const auto& printer : selected)
            row->select_service(*printer);
        // The cached token is given an expire-time in seconds, one hour past now: now() is divided
        // by ticks_per_second to turn ticks into seconds.
        if (cached_token) {
            (*row)["access-token"] = cached_access;
            (*row)["expire-time"] = std::to_string(rivlet::oauth::now() / ticks_per_second + 3600);
        }
        EXPECT_TRUE(row->save(true));
        // The row is read back by oid, so callers hold what the database stored rather than the
        // object that was built.
        return tavrel::nomspace::find(row->oid);
    }

    static std::vector<smart_ref<tavrel::share>> shares_of(std::int64_t namespace_oid,
                                                           std::int64_t printer_oid) {
        std::vector<smart_ref<tavrel::share>> found;
        // The cursor yields each share of this namespace and printer through get(), then next(),
        // until a null ref ends the walk.
        tavrel::share::cursor shares = tavrel::share::of(namespace_oid, printer_oid);
        for (smart_ref<tavrel::share> s = shares.get(); s; s = shares.next())
            found.push_back(s);
        return found;
    }

    // Each share gets the role USER; the scope is the only part the tests vary.
    static smart_ref<tavrel::share> saved_share(std::int64_t namespace_oid, std::int64_t printer_oid,
                                                const std::string& scope) {
        const auto made = make_ref<tavrel::share>();
        made->namespace_id = namespace_oid;
        made->service_id = printer_oid;
        made->scope = scope;
        made->role = "USER";
        EXPECT_TRUE(made->save(true));
        return made;
    }

    // Runs do_sync and waits for its completion; its status.
    static rivlet::status synced_once(cloudprint::account& account) {
        // Shared counters keep the completion's captures alive however late it runs. status starts
        // at 1, so a completion that never comes does not read as success (0).
        auto calls = std::make_shared<int>(0);
        auto status = std::make_shared<rivlet::status>(1);
        account.do_sync([calls, status](rivlet::status result) {
            ++*calls;
            *status = result;
        });
        // The drain after the wait gives a second, unwanted call of the completion its chance to
        // show in the count check.
        EXPECT_TRUE(tavrel_test::run_until([calls] { return *calls > 0; }));
        tavrel_test::drain();
        EXPECT_EQ(*calls, 1);
        return *status;
    }

    // Member order matters: folder is made first, because program_data and server both take their
    // paths from it.
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope program_data{folder.path()};
    tavrel_test::cloud_origin server{folder / "ca.pem"};
    tavrel_test::xmpp_server xmpp;
    // A JSON array text that route_info puts into each info reply as the printer's access list.
    std::string access_list = "[]";
    // Responders of held requests; tests answer them in order and clear the vector once they are
    // used.
    std::vector<http::connection::respond_function> held;
    std::string saved_identifier;
    std::string saved_secret;
};

// What one completion received and how often.
struct outcome {
    // status starts at 1 so that an outcome whose completion never ran cannot pass as 0.
    int calls = 0;
    rivlet::status status = 1;
    cloudprint::account::completion record() {
        // The lambda captures this, so the outcome must outlive every call of the completion; each
        // test keeps its outcomes in its own scope.
        return [this](rivlet::status result) {
            ++calls;
            status = result;
        };
    }
};

TEST_F(Account, SyncMapsDeletesAndRegistersByTheListReply) {
    // a and b are selected and visible; hidden is selected but not visible; unselected is saved
    // but never selected. Tags naming the last two must be deleted from the cloud.
    const auto a = saved_printer("uuid-a");
    const auto b = saved_printer("uuid-b");
    const auto hidden = saved_printer("uuid-h", false);
    const auto unselected = saved_printer("uuid-n");
    const auto row = saved_namespace({a, b, hidden});

    // One list reply and what sync must make of it: mapped pairs each printer uuid with its cloud
    // id, deleted lists cloud ids, and registered lists uuids.
    struct sync_case {
        const char* name;
        std::vector<std::string> printers;
        std::map<std::string, std::string> mapped; // uuid -> cloud id
        std::set<std::string> deleted;
        std::vector<std::string> registered; // uuids, in row order
    };
    // An owner other than user, whose cloud printers sync must never delete.
    const std::string other = "other@example.com";
    // For example, in the first case c1 and c2 both carry id=uuid-a: c1 is mapped and c2 deleted.
    // uuid-b has no cloud printer, so it is registered and mapped to cloud-uuid-b, the id the
    // register route hands out.
    const std::vector<sync_case> cases = {
        {"the first of two tagged alike is mapped, the second deleted",
         {cloud_printer("c1", user, {"\"id=uuid-a\""}), cloud_printer("c2", user, {"\"id=uuid-a\""})},
         {{"uuid-a", "c1"}, {"uuid-b", "cloud-uuid-b"}},
         {"c2"},
         {"uuid-b"}},
        {"unknown, hidden and unselected printers are deleted",
         {cloud_printer("c1", user, {"\"id=uuid-x\""}), cloud_printer("c2", user, {"\"id=uuid-h\""}),
          cloud_printer("c3", user, {"\"id=uuid-n\""})},
         {{"uuid-a", "cloud-uuid-a"}, {"uuid-b", "cloud-uuid-b"}},
         {"c1", "c2", "c3"},
         {"uuid-a", "uuid-b"}},
        {"other owners are left alone, also when only letter case differs",
         {cloud_printer("c1", other, {"\"id=uuid-x\""}),
          cloud_printer("c2", "Owner@example.com", {"\"id=uuid-a\""})},
         {{"uuid-a", "cloud-uuid-a"}, {"uuid-b", "cloud-uuid-b"}},
         {},
         {"uuid-a", "uuid-b"}},
        {"only tags that begin with id= count",
         {cloud_printer("c1", user, {"\"id=uuid-a\"", "\"x_id=1\""}),
          cloud_printer("c2", user, {"\"x_id=uuid-b\""}),
          cloud_printer("c3", user, {"\"uuid=x\"", "\"ID=uuid-b\""})},
         {{"uuid-a", "c1"}, {"uuid-b", "cloud-uuid-b"}},
         {},
         {"uuid-b"}},
        {"no id or a tag that is no string",
         {cloud_printer("", user, {"\"id=uuid-a\""}), cloud_printer("c2", user, {"5", "\"id=uuid-b\""})},
         {{"uuid-a", "cloud-uuid-a"}, {"uuid-b", "c2"}},
         {},
         {"uuid-a"}},
        {"a cloud printer is mapped by any of its tags and then never deleted",
         {cloud_printer("c1", user, {"\"id=uuid-a\"", "\"id=uuid-x\""}),
          cloud_printer("c2", user, {"\"id=uuid-x\"", "\"id=uuid-b\""})},
         {{"uuid-a", "c1"}, {"uuid-b", "c2"}},
         {},
         {}},
    };

    // Debug level lets the sync's debug lines reach stderr, where they are counted below; the old
    // level comes back once the loop ends.
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.name);
        // seen is cleared per case, so the delete, info, register and list counts belong to this
        // case alone.
        cloud().seen.clear();
        route_json("/cloudprint/list", list_reply(c.printers));
        // The session count before the case lets the wait tell the new subscription apart from
        // those of earlier cases.
        const std::size_t sessions = xmpp.sessions.size();
        CaptureStderr();
        // Constructing the account alone starts the sync here; nothing calls sync or do_sync.
        auto account = std::make_unique<cloudprint::account>(row);
        // The push subscription begins only once the sync has ended well.
        const bool subscribed =
            tavrel_test::run_until([this, sessions] { return xmpp.sessions.size() > sessions; });
        // Capture is taken before the ASSERT, so a failed wait still ends the stderr capture.
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(subscribed);
        EXPECT_TRUE(account->synced());

        std::map<std::string, std::string> mapped;
        // cloud_printer_ids is keyed by printer oid; each key is turned into its uuid so the cases
        // can name printers by uuid.
        for (const auto& entry : account->cloud_printer_ids())
            mapped[tavrel::printer::find(entry.first)->uuid] = entry.second;
        EXPECT_EQ(mapped, c.mapped);
        const std::vector<std::string> deletes = fields_of("/cloudprint/delete", "printerid");
        // The set compares which ids were deleted and the size below catches one id deleted twice.
        EXPECT_EQ(std::set<std::string>(deletes.begin(), deletes.end()), c.deleted);
        EXPECT_EQ(deletes.size(), c.deleted.size());
        // A printer deleted by sync keeps no access list, but its info is asked first.
        EXPECT_EQ(fields_of("/cloudprint/printer", "printerid").size(), c.deleted.size());
        std::vector<std::string> expected_tags;
        for (const std::string& uuid : c.registered)
            expected_tags.push_back("id=" + uuid);
        EXPECT_EQ(registered_tags(), expected_tags);
        // One such log line is expected for each registration, so the count equals the number of
        // registered uuids.
        EXPECT_EQ(count_of(log, "registering printers with gcp that aren't already there"),
                  c.registered.size());
        EXPECT_EQ(requests_to("/cloudprint/list").size(), 1u);
        EXPECT_EQ(form_field(requests_to("/cloudprint/list").front().body, "proxy"), "tavrel-proxy");
        EXPECT_EQ(count_of(log, "initial sync succeeded"), 1u);
        // The refresh token must appear in neither form, even at debug level.
        EXPECT_EQ(log.find(refresh_token), std::string::npos);
        EXPECT_EQ(log.find(rivlet::uri::escape(refresh_token)), std::string::npos);
        // Each case's account ends before the next begins, so its push session and callbacks
        // cannot mix with those of the next case.
        account.reset();
    }
    rivlet::log::set_level(level);
    (void)unselected;
}

TEST_F(Account, TheFirstSyncNamesTheNamespaceAfterTheUser) {
    // With backup_mode set, construction starts no sync: no request goes out until synced_once
    // runs one.
    backup_mode = true;
    const auto row = saved_namespace({});
    cloudprint::account account(row);
    EXPECT_TRUE(cloud().seen.empty());
    EXPECT_EQ(synced_once(account), 0);
    // The list reply's request user becomes the namespace's name when the row has none.
    EXPECT_EQ((*tavrel::nomspace::find(row->oid))["name"], user);
    EXPECT_EQ(account.user(), user);

    // A name already there stays.
    auto renamed = tavrel::nomspace::find(row->oid);
    (*renamed)["name"] = "Mine";
    ASSERT_TRUE(renamed->save(true));
    EXPECT_EQ(synced_once(account), 0);
    EXPECT_EQ((*tavrel::nomspace::find(row->oid))["name"], "Mine");
}

TEST_F(Account, AFailedListRetriesAfterTheDelayAndTheRetryEndsWithTheAccount) {
    // A short retry delay lets the retry come within the wait; the log text still reads "30
    // seconds" and is checked as it stands.
    cloudprint::account::sync_retry_ms = 300;
    const auto row = saved_namespace({});
    // success false with an error code makes the list fail, so the sync ends badly and a retry is
    // scheduled.
    route_json("/cloudprint/list", "{\"success\":false,\"errorCode\":42}");
    CaptureStderr();
    auto account = std::make_unique<cloudprint::account>(row);
    // Two list requests mean the first try plus one retry.
    const bool retried = tavrel_test::run_until([] { return requests_to("/cloudprint/list").size() >= 2; });
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(retried);
    EXPECT_FALSE(account->synced());
    EXPECT_NE(log.find("unable to list registered printers in nomspace tavrel-proxy"), std::string::npos);
    EXPECT_NE(log.find("initial sync failed...trying again in 30 seconds"), std::string::npos);
    // A failed sync never subscribes to push.
    EXPECT_TRUE(xmpp.sessions.empty());

    // Once the list answers well again, the next retry succeeds and only then does a push session
    // appear.
    route_json("/cloudprint/list", list_reply({}));
    ASSERT_TRUE(tavrel_test::run_until([this] { return !xmpp.sessions.empty(); }));
    EXPECT_TRUE(account->synced());

    // After a failure the next retry is pending; the account takes it with it.
    route_json("/cloudprint/list", "{\"success\":false}");
    // Four lists: two failures, the success and this sync's failure; the retry after it is what
    // must die with the account.
    account->sync();
    ASSERT_TRUE(tavrel_test::run_until([] { return requests_to("/cloudprint/list").size() >= 4; }));
    tavrel_test::drain();
    const std::size_t lists = requests_to("/cloudprint/list").size();
    account.reset();
    // Waits for three retry delays and expects no further list request, since the pending retry
    // ended with the account.
    tavrel_test::run_until([] { return false; }, 3 * cloudprint::account::sync_retry_ms);
    EXPECT_EQ(requests_to("/cloudprint/list").size(), lists);
}

TEST_F(Account, HeldSyncAndClearKeys) {
    backup_mode = true;
    const auto row = saved_namespace({});
    cloudprint::account account(row);

    // A second sync while the first waits for its list does nothing, not even complete.
    hold("/cloudprint/list");
    outcome first, second;
    account.do_sync(first.record());
    account.do_sync(second.record());
    // Only one list request is held, so the second do_sync sent nothing of its own.
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));
    tavrel_test::drain();
    EXPECT_EQ(held.size(), 1u);
    // Answering with an empty list lets the first sync finish with status 0.
    held.front()(tavrel_test::answer(200, list_reply({})), false);
    held.clear();
    ASSERT_TRUE(tavrel_test::run_until([&first] { return first.calls > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(second.calls, 0);

    // A clear while another runs completes at once with 0; the first one deletes.
    outcome clearing, again;
    // The first clear sends its list request, which is still held by the list route.
    account.clear(clearing.record());
    account.clear(again.record());
    // Checked right after the call, without running the loop: the second clear completed at once.
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(again.status, 0);
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));
    EXPECT_EQ(clearing.calls, 0);
    // c1 belongs to user and has no tag, yet clear deletes it: clear takes every cloud printer of
    // the user.
    held.front()(tavrel_test::answer(200, list_reply({cloud_printer("c1", user, {})})), false);
    held.clear();
    ASSERT_TRUE(tavrel_test::run_until([&clearing] { return clearing.calls > 0; }));
    EXPECT_EQ(clearing.status, 0);
    EXPECT_EQ(fields_of("/cloudprint/delete", "printerid"), std::vector<std::string>{"c1"});
    // Two lists: the first sync's and the clear's; neither the second do_sync nor the second clear
    // sent one.
    EXPECT_EQ(requests_to("/cloudprint/list").size(), 2u);
}

TEST_F(Account, ClearDeletesEveryCloudPrinterOfTheUserAndNoOther) {
    const auto a = saved_printer("uuid-a");
    const auto row = saved_namespace({a});
    // The first sync maps a to c-a through its id tag.
    route_json("/cloudprint/list", list_reply({cloud_printer("c-a", user, {"\"id=uuid-a\""})}));
    auto account = std::make_unique<cloudprint::account>(row);
    ASSERT_TRUE(tavrel_test::run_until([this] { return !xmpp.sessions.empty(); }));
    ASSERT_EQ(account->cloud_id_for_service(a), "c-a");
    cloud().seen.clear();

    // Only c-a and untagged are the user's printers with an id. theirs has another owner, cased
    // has an owner that differs from user only in letter case, and the last has no id to delete
    // by.
    route_json("/cloudprint/list",
               list_reply({cloud_printer("c-a", user, {"\"id=uuid-a\""}), cloud_printer("untagged", user, {}),
                           cloud_printer("theirs", "other@example.com", {"\"id=uuid-a\""}),
                           cloud_printer("cased", "OWNER@example.com", {}), cloud_printer("", user, {})}));
    outcome cleared;
    account->clear(cleared.record());
    // The map empties at once, before the reply.
    EXPECT_TRUE(account->cloud_printer_ids().empty());
    ASSERT_TRUE(tavrel_test::run_until([&cleared] { return cleared.calls > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(cleared.calls, 1);
    EXPECT_EQ(cleared.status, 0);
    const std::vector<std::string> deletes = fields_of("/cloudprint/delete", "printerid");
    EXPECT_EQ(std::set<std::string>(deletes.begin(), deletes.end()),
              (std::set<std::string>{"c-a", "untagged"}));
    EXPECT_EQ(deletes.size(), 2u);

    // A failing delete is the clear's status.
    route_json("/cloudprint/delete", "{\"success\":false}");
    outcome failed;
    account->clear(failed.record());
    ASSERT_TRUE(tavrel_test::run_until([&failed] { return failed.calls > 0; }));
    // A delete answered with success false is reported as network_error.
    EXPECT_EQ(failed.status, rivlet::error::network_error);
}

TEST_F(Account, ThreeShareRowsGiveThreeShareCallsAndTheCompletionAfterTheThird) {
    // backup_mode keeps construction from syncing, so advertise's register call is the first call
    // made.
    backup_mode = true;
    const auto a = saved_printer("uuid-a");
    const auto row = saved_namespace({a});
    // A share of another printer, which must not be sent when a is advertised.
    const auto other = saved_printer("uuid-o");
    for (const char* scope : {"first@example.com", "second@example.com", "third@example.com"})
        saved_share(row->oid, a->oid, scope);
    saved_share(row->oid, other->oid, "elsewhere@example.com");
    cloudprint::account account(row);

    hold("/cloudprint/share");
    outcome advertised;
    account.advertise(a, advertised.record());
    // All three share calls are out at once: they do not wait for one another.
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 3; }));
    tavrel_test::drain();
    std::vector<std::string> scopes = fields_of("/cloudprint/share", "scope");
    std::sort(scopes.begin(), scopes.end());
    EXPECT_EQ(scopes,
              (std::vector<std::string>{"first@example.com", "second@example.com", "third@example.com"}));
    // Every share call carries the cloud id the register reply gave.
    EXPECT_EQ(fields_of("/cloudprint/share", "printerid"), std::vector<std::string>(3, "cloud-uuid-a"));
    // The mapping is in place before any share call is answered.
    EXPECT_EQ(account.cloud_id_for_service(a), "cloud-uuid-a");
    EXPECT_EQ(account.service_for_cloud_id("cloud-uuid-a")->oid, a->oid);
    // Two of the three shares succeed; the completion waits for the third.
    for (std::size_t i = 0; i < 2; ++i)
        held[i](tavrel_test::answer(200, "{\"success\":true}"), false);
    tavrel_test::drain();
    EXPECT_EQ(advertised.calls, 0);
    // A second registration of the same printer meanwhile is dropped.
    outcome dropped;
    account.advertise(a, dropped.record());
    // The third share fails, and that failure becomes advertise's status, network_error.
    held[2](tavrel_test::answer(200, "{\"success\":false}"), false);
    ASSERT_TRUE(tavrel_test::run_until([&advertised] { return advertised.calls > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(advertised.calls, 1);
    EXPECT_EQ(advertised.status, rivlet::error::network_error);
    EXPECT_EQ(dropped.calls, 0);
    // The dropped second advertise sent no register call of its own.
    EXPECT_EQ(requests_to("/cloudprint/register").size(), 1u);
    // Registration reads the rows and never changes them.
    EXPECT_EQ(shares_of(row->oid, a->oid).size(), 3u);
}

TEST_F(Account, DeadvertiseStoresTheAccessListOtherThanTheOwners) {
    const auto a = saved_printer("uuid-a");
    const auto other = saved_printer("uuid-o");
    const auto row = saved_namespace({a});
    saved_share(row->oid, a->oid, "old@example.com");
    saved_share(row->oid, other->oid, "kept@example.com");
    // The account's first sync maps a to c-a.
    route_json("/cloudprint/list", list_reply({cloud_printer("c-a", user, {"\"id=uuid-a\""})}));
    auto account = std::make_unique<cloudprint::account>(row);
    ASSERT_TRUE(tavrel_test::run_until([this] { return !xmpp.sessions.empty(); }));
    ASSERT_EQ(account->cloud_id_for_service(a), "c-a");

    // An info failure changes nothing: no delete, rows and mapping as they were.
    route_json("/cloudprint/printer", "{\"success\":false}");
    outcome refused;
    account->deadvertise(a, "c-a", refused.record());
    ASSERT_TRUE(tavrel_test::run_until([&refused] { return refused.calls > 0; }));
    EXPECT_EQ(refused.status, rivlet::error::network_error);
    EXPECT_TRUE(requests_to("/cloudprint/delete").empty());
    EXPECT_EQ(account->cloud_id_for_service(a), "c-a");
    ASSERT_EQ(shares_of(row->oid, a->oid).size(), 1u);
    EXPECT_EQ(shares_of(row->oid, a->oid).front()->scope, "old@example.com");

    // route_json replaced the info route above, so the echoing route is installed again before
    // access_list is set.
    route_info();
    // The access list has the owner's own entry, a user entry, a domain entry and a bare number.
    // Only the two non-owner objects are stored, in list order, and they replace a's old share.
    access_list = "[{\"scope\":" + json_string(user) +
                  ",\"role\":\"OWNER\",\"type\":\"USER\"},"
                  "{\"scope\":\"friend@example.com\",\"role\":\"USER\",\"name\":\"Friend\",\"type\":\"USER\","
                  "\"membership\":\"MEMBER\"},"
                  "{\"scope\":\"example.org\",\"role\":\"MANAGER\",\"type\":\"DOMAIN\"}, 7]";
    outcome deleted;
    account->deadvertise(a, "c-a", deleted.record());
    ASSERT_TRUE(tavrel_test::run_until([&deleted] { return deleted.calls > 0; }));
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(fields_of("/cloudprint/delete", "printerid"), std::vector<std::string>{"c-a"});
    // After a successful delete a has no cloud id.
    EXPECT_EQ(account->cloud_id_for_service(a), "");
    const auto stored = shares_of(row->oid, a->oid);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]->scope, "friend@example.com");
    EXPECT_EQ(stored[0]->role, "USER");
    EXPECT_EQ(stored[0]->name, "Friend");
    EXPECT_EQ(stored[0]->type, "USER");
    EXPECT_EQ(stored[0]->membership, "MEMBER");
    EXPECT_EQ(stored[1]->scope, "example.org");
    EXPECT_EQ(stored[1]->role, "MANAGER");
    // The share of the other printer is untouched.
    EXPECT_EQ(shares_of(row->oid, other->oid).size(), 1u);

    // Without a printer nothing is stored and no mapping changes.
    outcome anonymous;
    account->deadvertise(nullptr, "c-x", anonymous.record());
    ASSERT_TRUE(tavrel_test::run_until([&anonymous] { return anonymous.calls > 0; }));
    EXPECT_EQ(anonymous.status, 0);
    EXPECT_EQ(shares_of(row->oid, a->oid).size(), 2u);

    // A failed delete keeps the mapping and reports the delete's status.
    route_json("/cloudprint/delete", "{\"success\":false}");
    outcome kept;
    // The advertise only restores a mapping to cloud-uuid-a; its completion is ignored.
    account->advertise(a, [](rivlet::status) {});
    ASSERT_TRUE(tavrel_test::run_until(
        [&account, &a] { return account->cloud_id_for_service(a) == "cloud-uuid-a"; }));
    account->deadvertise(a, "cloud-uuid-a", kept.record());
    ASSERT_TRUE(tavrel_test::run_until([&kept] { return kept.calls > 0; }));
    // The delete's failure is the status, and the mapping stays as it was.
    EXPECT_EQ(kept.status, rivlet::error::network_error);
    EXPECT_EQ(account->cloud_id_for_service(a), "cloud-uuid-a");
}

TEST_F(Account, EventsBeforeTheFirstListCallNothingAndAfterwardsFollowTheRows) {
    const auto a = saved_printer("uuid-a");
    const auto b = saved_printer("uuid-b");
    const auto row = saved_namespace({});
    // The list of the construction's sync stays unanswered, so every event below arrives before
    // the first list.
    hold("/cloudprint/list");
    auto account = std::make_unique<cloudprint::account>(row);
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));

    // Selection and printer changes while the list is out: nothing is sent.
    auto changed = tavrel::nomspace::find(row->oid);
    changed->select_service(*a);
    ASSERT_TRUE(changed->save(true));
    account->namespace_was_updated();
    a->location = "Hall";
    ASSERT_TRUE(a->save(true));
    account->service_was_updated(a->oid);
    account->service_was_deleted(b->oid);
    tavrel_test::drain();
    // Only the held list request has been seen; none of the events sent a call.
    EXPECT_EQ(cloud().seen.size(), 1u);
    EXPECT_FALSE(account->synced());

    // The reply, read with the row as it is now: a is registered.
    held.front()(tavrel_test::answer(200, list_reply({})), false);
    held.clear();
    ASSERT_TRUE(tavrel_test::run_until([this] { return !xmpp.sessions.empty(); }));
    // The reply is read against the row as it stands after the changes, so a, selected meanwhile,
    // is registered.
    EXPECT_EQ(registered_tags(), std::vector<std::string>{"id=uuid-a"});
    cloud().seen.clear();

    // act is one change and its event; printer_id is the id that the call must carry, or null when
    // it goes unchecked.
    struct step {
        const char* name;
        std::function<void()> act;
        const char* path; // the one call it makes, or null for none
        const char* printer_id;
    };
    // The steps run in order and build on one another: b, registered in the third step as
    // cloud-uuid-b, is hidden in the fourth, and a is deselected in the fifth.
    const std::vector<step> steps = {
        {"a mapped printer that changes is updated",
         [&] {
             a->location = "Lobby";
             ASSERT_TRUE(a->save(true));
             account->service_was_updated(a->oid);
         },
         "/cloudprint/update", "cloud-uuid-a"},
        {"an unselected printer that changes calls nothing",
         [&] {
             b->location = "Cellar";
             ASSERT_TRUE(b->save(true));
             account->service_was_updated(b->oid);
         },
         nullptr, nullptr},
        {"a newly selected printer is registered",
         [&] {
             auto more = tavrel::nomspace::find(row->oid);
             more->select_service(*b);
             ASSERT_TRUE(more->save(true));
             account->namespace_was_updated();
         },
         "/cloudprint/register", nullptr},
        {"a printer that is hidden is deleted",
         [&] {
             b->visible = false;
             ASSERT_TRUE(b->save(true));
             account->service_was_updated(b->oid);
         },
         "/cloudprint/delete", "cloud-uuid-b"},
        {"a deselected printer is deleted",
         [&] {
             auto fewer = tavrel::nomspace::find(row->oid);
             fewer->selected_services.erase(a->oid);
             ASSERT_TRUE(fewer->save(true));
             account->namespace_was_updated();
         },
         "/cloudprint/delete", "cloud-uuid-a"},
        {"a deleted printer that is not mapped calls nothing", [&] { account->service_was_deleted(a->oid); },
         nullptr, nullptr},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        cloud().seen.clear();
        s.act();
        if (s.path != nullptr) {
            // The wait ends as soon as the step's call is seen.
            ASSERT_TRUE(tavrel_test::run_until([&s] { return !requests_to(s.path).empty(); }));
            if (s.printer_id != nullptr) {
                const std::string body = requests_to(s.path).front().body;
                const std::string id = form_field(body, "printerid");
                // The id is read as a form field and, when that is empty, as a multipart field, so
                // either body encoding passes.
                EXPECT_EQ(id.empty() ? multipart_field(body, "printerid") : id, s.printer_id);
            }
        }
        // A further 100 ms lets any extra call arrive before the calls are counted.
        tavrel_test::run_until([] { return false; }, 100);
        std::size_t calls = 0;
        for (const auto& r : cloud().seen)
            calls += r.path == "/cloudprint/printer" ? 0 : 1;
        EXPECT_EQ(calls, s.path != nullptr ? 1u : 0u);
    }
    // a and b were both deleted in the steps, so nothing is mapped.
    EXPECT_TRUE(account->cloud_printer_ids().empty());

    // A deleted printer that is mapped is deleted in the cloud.
    auto again = tavrel::nomspace::find(row->oid);
    again->select_service(*a);
    ASSERT_TRUE(again->save(true));
    account->namespace_was_updated();
    // Selecting a again registers it anew as cloud-uuid-a.
    ASSERT_TRUE(tavrel_test::run_until([&] { return account->cloud_id_for_service(a) == "cloud-uuid-a"; }));
    cloud().seen.clear();
    a->remove();
    account->service_was_deleted(a->oid);
    // The mapping goes at once, before the delete call completes.
    EXPECT_TRUE(account->cloud_printer_ids().empty());
    ASSERT_TRUE(tavrel_test::run_until([] { return !requests_to("/cloudprint/delete").empty(); }));
    EXPECT_EQ(fields_of("/cloudprint/delete", "printerid"), std::vector<std::string>{"cloud-uuid-a"});
}

TEST_F(Account, BackupStoresTheAccessListsOfTaggedPrintersFoundByExactUuid) {
    // backup_mode keeps the account from syncing at construction, so only the backup below touches
    // the cloud.
    backup_mode = true;
    const auto a = saved_printer("uuid-a");
    const auto b = saved_printer("uuid_b");
    // What a tag read from its fourth character on would name.
    const auto loose = saved_printer("d=9");
    const auto row = saved_namespace({});
    saved_share(row->oid, a->oid, "old@example.com");
    cloudprint::account account(row);
    EXPECT_TRUE(cloud().seen.empty());

    // c-like's tags name no printer, since "%" and "_" are matched literally. c-theirs has another
    // owner, and c-loose has only an x_id tag.
    route_json("/cloudprint/list",
               list_reply({cloud_printer("c-a", user, {"\"x_id=uuid-b\"", "\"id=UUID-A\""}),
                           // "%" and "_" are no wildcards: these name no printer.
                           cloud_printer("c-like", user, {"\"id=uuid%\"", "\"id=uuid_a\""}),
                           cloud_printer("c-theirs", "other@example.com", {"\"id=uuid_b\""}),
                           cloud_printer("c-loose", user, {"\"x_id=9\""}),
                           cloud_printer("c-b", user, {"\"id=uuid_b\"", "\"id=uuid-a\""})}));
    access_list = "[{\"scope\":" + json_string(user) +
                  ",\"role\":\"OWNER\"},{\"scope\":\"friend@example.com\","
                  "\"role\":\"USER\"}]";
    outcome saved;
    account.backup(saved.record());
    ASSERT_TRUE(tavrel_test::run_until([&saved] { return saved.calls > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(saved.calls, 1);
    EXPECT_EQ(saved.status, 0);
    EXPECT_EQ(account.user(), user);
    const std::vector<std::string> asked = fields_of("/cloudprint/printer", "printerid");
    // Info is asked for c-a and c-b alone, once each.
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{"c-a", "c-b"}));
    EXPECT_EQ(asked.size(), 2u);
    // The printer whose uuid is "d=9" must get no share from c-loose's "x_id=9".
    EXPECT_TRUE(shares_of(row->oid, loose->oid).empty());
    // Both a and b end with a single friend share, and a's old share is replaced.
    for (const auto& printer : {a, b}) {
        const auto stored = shares_of(row->oid, printer->oid);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.front()->scope, "friend@example.com");
    }
    // Backup neither maps nor deletes nor registers.
    EXPECT_TRUE(account.cloud_printer_ids().empty());
    EXPECT_TRUE(requests_to("/cloudprint/delete").empty());
    EXPECT_TRUE(requests_to("/cloudprint/register").empty());

    // A failed info call is the backup's status; a failed list too.
    route_json("/cloudprint/printer", "{\"success\":false}");
    outcome info_failed;
    account.backup(info_failed.record());
    ASSERT_TRUE(tavrel_test::run_until([&info_failed] { return info_failed.calls > 0; }));
    EXPECT_EQ(info_failed.status, rivlet::error::network_error);
    // An HTTP 500 with an empty body makes the list fail, which is reported as network_error too.
    route_json("/cloudprint/list", "", 500);
    outcome list_failed;
    account.backup(list_failed.record());
    ASSERT_TRUE(tavrel_test::run_until([&list_failed] { return list_failed.calls > 0; }));
    EXPECT_EQ(list_failed.status, rivlet::error::network_error);
}

TEST_F(Account, AGoneNamespaceEndsOperationsWithNotFoundAndTouchesNoRow) {
    backup_mode = true;
    const auto a = saved_printer("uuid-a");
    const auto row = saved_namespace({a});
    cloudprint::account account(row);
    EXPECT_EQ(synced_once(account), 0);
    // The namespace row is gone from the database while the account still holds it.
    row->remove();
    cloud().seen.clear();

    outcome sync, advertised, updated, backed_up;
    account.do_sync(sync.record());
    account.advertise(a, advertised.record());
    account.update(a, "c-a", updated.record());
    account.backup(backed_up.record());
    // Only the sync is awaited; the drain that follows lets the other three complete before the
    // loop checks them.
    ASSERT_TRUE(tavrel_test::run_until([&] { return sync.calls > 0; }));
    tavrel_test::drain();
    for (const outcome* o : {&sync, &advertised, &updated, &backed_up}) {
        EXPECT_EQ(o->calls, 1);
        // Each operation ends with not_found, and none sends a register or update.
        EXPECT_EQ(o->status, rivlet::error::not_found);
    }
    EXPECT_TRUE(requests_to("/cloudprint/register").empty());
    EXPECT_TRUE(requests_to("/cloudprint/update").empty());
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 0);
    // A token refresh for a namespace that is gone must not create a row again.
    account.token_was_refreshed(0, rivlet::oauth::token{rivlet::oauth::now(), "new", ""});
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 0);
}

TEST_F(Account, TheCachedTokenIsUsedOnlyWithBothAttributes) {
    backup_mode = true;
    // The token endpoint answers with a fresh token whenever it is asked.
    route_json("/o/oauth2/token", "{\"access_token\":\"fresh-access\",\"expires_in\":3600}");
    const auto cached = saved_namespace({});
    {
        // The block ends this account before the loop makes others.
        cloudprint::account account(cached);
        EXPECT_EQ(synced_once(account), 0);
        EXPECT_TRUE(requests_to("/o/oauth2/token").empty());
        // The cached token goes out as "OAuth <token>" with no token request.
        EXPECT_EQ(requests_to("/cloudprint/list").back().header("Authorization"), "OAuth " + cached_access);
    }
    // Removing either attribute forces a refresh.
    for (const char* left_out : {"expire-time", "access-token"}) {
        SCOPED_TRACE(left_out);
        cloud().seen.clear();
        auto partial = saved_namespace({});
        partial->erase(left_out);
        ASSERT_TRUE(partial->save(true));
        cloudprint::account account(partial);
        EXPECT_EQ(synced_once(account), 0);
        ASSERT_EQ(requests_to("/o/oauth2/token").size(), 1u);
        // The refresh sends the token unescaped, though the URI holds it escaped.
        EXPECT_EQ(form_field(requests_to("/o/oauth2/token").front().body, "refresh_token"), refresh_token);
        EXPECT_EQ(requests_to("/cloudprint/list").back().header("Authorization"), "OAuth fresh-access");
    }
}

TEST_F(Account, ARefreshSavesOnlyTheTokenOnceAndNoTokenReachesTheLog) {
    const auto a = saved_printer("uuid-a");
    // No cached token, so the account must refresh before it can list.
    const auto row = saved_namespace({}, false);
    (*row)["userinfo"] = "{\"email\":\"owner@example.com\"}";
    ASSERT_TRUE(row->save(true));
    // Holding the token call keeps the refresh in progress while the row is changed.
    hold("/o/oauth2/token");
    route_json("/cloudprint/list", list_reply({}));

    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    auto account = std::make_unique<cloudprint::account>(row);
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));

    // The row moves on while the token is out.
    auto moved = tavrel::nomspace::find(row->oid);
    moved->select_service(*a);
    (*moved)["name"] = "Kept Name";
    moved->set_proxy_id("tavrel-proxy");
    ASSERT_TRUE(moved->save(true));

    // watch keeps the observation alive; each rows_changed notice of the namespace table counts as
    // one save.
    int saves = 0;
    std::shared_ptr<rivlet::cookie> watch;
    rivlet::database::manager::instance()->observe(
        &watch, tavrel::nomspace::table(), [&saves](int kind, const std::list<unsigned long long>&) {
            saves += kind == rivlet::database::manager::rows_changed;
        });
    // Counting restarts just before the refresh is answered, so only the token's save counts.
    saves = 0;
    // A second call waits for the same refresh.
    outcome backed_up;
    // The backup waits on the same refresh rather than starting a second one.
    account->backup(backed_up.record());
    // The lower bound for the stored expiry, in seconds.
    const std::int64_t before = rivlet::oauth::now() / ticks_per_second;
    held.front()(tavrel_test::answer(200, "{\"access_token\":\"fresh-access-77\",\"expires_in\":3600}",
                                     {{"Content-Type", "application/json"}}),
                 false);
    held.clear();
    const bool subscribed = tavrel_test::run_until([this] { return !xmpp.sessions.empty(); });
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    ASSERT_TRUE(subscribed);
    ASSERT_TRUE(tavrel_test::run_until([&backed_up] { return backed_up.calls > 0; }));
    // Both waiters and the registration of a went out with the new token: one refresh, one save.
    EXPECT_EQ(requests_to("/o/oauth2/token").size(), 1u);
    // Two lists: the sync's and the backup's.
    EXPECT_EQ(requests_to("/cloudprint/list").size(), 2u);
    EXPECT_EQ(saves, 1);
    const auto stored = tavrel::nomspace::find(row->oid);
    EXPECT_EQ((*stored)["access-token"], "fresh-access-77");
    // The expiry must lie between before plus 3600 and now plus 3600, 3600 being the reply's
    // expires_in.
    const std::int64_t expiry = std::stoll((*stored)["expire-time"]);
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, rivlet::oauth::now() / ticks_per_second + 3600);
    // The save kept every change made to the row while the token was out, and the URI is
    // unchanged.
    EXPECT_EQ((*stored)["name"], "Kept Name");
    EXPECT_EQ((*stored)["userinfo"], "{\"email\":\"owner@example.com\"}");
    EXPECT_TRUE(stored->is_selected(*a));
    EXPECT_EQ(stored->proxy_id, "tavrel-proxy");
    EXPECT_EQ(stored->uri_text(), row->uri_text());

    // The URI is logged only up to its host; no token part appears.
    EXPECT_NE(log.find("uri = gcp://localhost"), std::string::npos);
    EXPECT_NE(log.find("received printer list for nomspace gcp://localhost"), std::string::npos);
    for (const std::string& secret : {refresh_token, rivlet::uri::escape(refresh_token),
                                      std::string("refresh-secret"), std::string("fresh-access-77")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find("refresh_token="), std::string::npos);
}

TEST_F(Account, AnAccountGoneWithCallsInFlightIgnoresTheirReplies) {
    const auto a = saved_printer("uuid-a");
    const auto row = saved_namespace({a});
    // Every call is held: the list of the sync, then a registration and a delete's info.
    for (const char* path : {"/cloudprint/list", "/cloudprint/register", "/cloudprint/printer"})
        hold(path);
    // The account's sync sends the first held request, the list.
    auto account = std::make_unique<cloudprint::account>(row);
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));
    outcome advertised, deleted, backed_up;
    // advertise holds a register call and deadvertise an info call, for three held requests.
    account->advertise(a, advertised.record());
    account->deadvertise(a, "c-a", deleted.record());
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 3; }));
    // The backup's list is the fourth held request.
    account->backup(backed_up.record());
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 4; }));
    // The account ends with all four requests unanswered.
    account.reset();

    // The replies come; none of them reaches the account.
    held[0](tavrel_test::answer(200, list_reply({cloud_printer("c-a", user, {"\"id=uuid-x\""})})), false);
    held[1](tavrel_test::answer(200, "{\"success\":true,\"printers\":[{\"id\":\"c-new\"}]}"), false);
    held[2](tavrel_test::answer(200, "{\"success\":true,\"printers\":[{\"id\":\"c-a\",\"access\":[]}]}"),
            false);
    held[3](tavrel_test::answer(200, list_reply({cloud_printer("c-a", user, {"\"id=uuid-a\""})})), false);
    tavrel_test::run_until([] { return false; }, 300);
    EXPECT_TRUE(requests_to("/cloudprint/delete").empty());
    EXPECT_TRUE(requests_to("/cloudprint/share").empty());
    // One info request: deadvertise's own; the backup asked for none.
    EXPECT_EQ(requests_to("/cloudprint/printer").size(), 1u);
    // The late info reply does not complete deadvertise.
    EXPECT_EQ(deleted.calls, 0);
    EXPECT_TRUE(xmpp.sessions.empty());

    // Also an account whose token refresh is out when it goes.
    const auto uncached = saved_namespace({}, false);
    hold("/o/oauth2/token");
    // The stale responders are dropped before the next account holds its token call.
    held.clear();
    auto waiting = std::make_unique<cloudprint::account>(uncached);
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));
    waiting.reset();
    held[0](tavrel_test::answer(200, "{\"access_token\":\"late\",\"expires_in\":60}"), false);
    tavrel_test::run_until([] { return false; }, 300);
    // The late token is never saved to the row.
    EXPECT_EQ((*tavrel::nomspace::find(uncached->oid)).attributes.count("access-token"), 0u);
}

// The print road of the daemon played by the test: spool files in a folder of the test's, job files
// moved beside them, and print tasks the test reports for and ends.
class AccountJobs : public Account {
protected:
    // A print task given to the road: its job and the completion the test calls with job states.
    struct task {
        smart_ref<tavrel::printer::job> job;
        cloudprint::print_road::print_completion completion;
    };

    void SetUp() override {
        Account::SetUp();
        // Nothing more is set up once the base SetUp has failed.
        if (HasFatalFailure())
            return;
        // No sync at construction, so only job calls reach the cloud.
        backup_mode = true;
        ASSERT_TRUE(tavrel::printer::job::create_table());
        std::filesystem::create_directories(spool);
        std::filesystem::create_directories(jobs);
        // The road is global; the test's road replaces it and TearDown restores the saved one.
        saved_road = cloudprint::manager::road();
        cloudprint::manager::road() = {
            [this] {
                // When make_temp_files is false, an empty name stands for a spool file that could
                // not be made.
                if (!make_temp_files)
                    return std::string();
                // mkstemp fills in the XXXXXX; the file is closed at once and only its name is
                // used.
                std::string name = spool + "/XXXXXX";
                const int file = ::mkstemp(name.data());
                ::close(file);
                return name;
            },
            [this](const smart_ref<tavrel::printer>&, const smart_ref<tavrel::printer::job>& job,
                   const std::string& path, const std::string& extension,
                   cloudprint::print_road::job_file_completion done) {
                // For example, the job "Title j1" with ".pdf" becomes jobs + "/Title j1.pdf".
                const std::string target = jobs + "/" + job->name() + extension;
                job_file_result result = job_file_answer;
                // A made answer turns into failed when moving is switched off or the rename fails.
                if (result == job_file_result::made &&
                    (!move_job_files || std::rename(path.c_str(), target.c_str()) != 0))
                    result = job_file_result::failed;
                if (result == job_file_result::made)
                    job->set_filename(target);
                // done runs later on the run loop, not inside this call, so the account sees an
                // asynchronous answer.
                rivlet::runloop::instance()->dispatch(
                    [done = std::move(done), result, message = job_file_message] { done(result, message); });
            },
            [](const smart_ref<tavrel::printer::job>& job) { std::filesystem::remove(job->filename()); },
            [this](const smart_ref<tavrel::printer>&, const smart_ref<tavrel::printer::job>& job,
                   bool preflight, cloudprint::print_road::print_completion completion) {
                // Jobs must never reach the road as a preflight.
                EXPECT_FALSE(preflight);
                // Tasks are kept; the test reports states through their completions.
                tasks.push_back({job, std::move(completion)});
            },
        };
        printer = saved_printer("uuid-p");
        const auto& defaults = tavrel::printer::media::defaults();
        // Three media sizes; ticket tests expect index 1 by page size and fall back to index 0.
        printer->media_sizes = {defaults[0], defaults[3], defaults[4]};
        ASSERT_TRUE(printer->save(true));
        // When hold_controls is set, control calls are held so the test can keep one out.
        cloud().routes["/cloudprint/control"] = [this](const auto&, const auto& respond) {
            if (hold_controls) {
                held.push_back(respond);
                return;
            }
            respond(tavrel_test::answer(200, "{\"success\":true}"), false);
        };
        // An empty ticket object by default.
        route_json("/cloudprint/ticket", "{}");
    }
    void TearDown() override {
        // Tasks are cleared before the road is restored, so no completion outlives the test.
        tasks.clear();
        cloudprint::manager::road() = saved_road;
        Account::TearDown();
    }

    // One cloud job of a fetch reply, its document and ticket below our API's origin.
    std::string cloud_job(const std::string& id) const {
        // Both URLs point at the loopback origin, so downloads and tickets reach the test's
        // routes.
        return "{\"id\":" + json_string(id) + ",\"title\":\"Title " + id +
               "\",\"ownerId\":\"sender@example.com\"," +
               "\"fileUrl\":" + json_string(server.base() + "/cloudprint/download?id=" + id) +
               ",\"ticketUrl\":" + json_string(server.base() + "/cloudprint/ticket?id=" + id) + "}";
    }
    void fetch_replies(const std::vector<std::string>& ids) {
        std::string listed;
        // Jobs are joined into the fetch reply's jobs array, comma-separated.
        for (const std::string& id : ids)
            listed += (listed.empty() ? "" : ",") + cloud_job(id);
        route_json("/cloudprint/fetch", "{\"success\":true,\"jobs\":[" + listed + "]}");
    }

    // The control calls so far as "jobid status code message" lines.
    static std::vector<std::string> controls() {
        std::vector<std::string> lines;
        for (const auto& r : requests_to("/cloudprint/control")) {
            // For example, "j1 IN_PROGRESS", or with a code "j2 ERROR 0 " where the message is
            // empty and leaves a trailing space.
            std::string line = form_field(r.body, "jobid") + " " + form_field(r.body, "status");
            if (r.body.find("code=") != std::string::npos)
                line += " " + form_field(r.body, "code") + " " + form_field(r.body, "message");
            lines.push_back(line);
        }
        return lines;
    }

    std::vector<smart_ref<tavrel::printer::job>> job_rows() const {
        std::vector<smart_ref<tavrel::printer::job>> rows;
        tavrel::printer::job::cursor all = tavrel::printer::job::all();
        for (smart_ref<tavrel::printer::job> j = all.get(); j; j = all.next())
            rows.push_back(j);
        return rows;
    }

    static std::size_t files_in(const std::string& folder_path) {
        std::size_t count = 0;
        // Counts the entries of the folder, used to check that no file is left behind.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_path))
            ++count;
        return count;
    }

    // Spool files are made in spool and job files moved into jobs, both in the test's folder.
    const std::string spool = folder / "spool";
    const std::string jobs = folder / "jobs";
    cloudprint::print_road saved_road;
    std::vector<task> tasks;
    smart_ref<tavrel::printer> printer;
    using job_file_result = cloudprint::print_road::job_file_result;
    // These switches let a case make the spool file, move or job file answer fail.
    bool make_temp_files = true;
    bool move_job_files = true;
    // How the road answers for a job's file (made: when it could be moved), and with what words.
    job_file_result job_file_answer = job_file_result::made;
    std::string job_file_message;
    // When set, control calls are held instead of answered.
    bool hold_controls = false;
};

TEST_F(AccountJobs, TwoFetchedJobsDownloadAtOnceAndPrintAndTheKeyWaitsForBothTasks) {
    const auto row = saved_namespace({printer});
    cloudprint::account account(row);
    // j1 is listed twice but becomes only one job.
    fetch_replies({"j1", "j2", "j1"});
    // Downloads are held so both can be seen out at the same time.
    hold("/cloudprint/download");
    cloud().routes["/cloudprint/ticket"] = [this](const auto& r, const auto& respond) {
        // The ticket for j1 names media_sizes[1]'s display name; any other gets Tabloid, which the
        // expectation below maps to index 0.
        const bool first = r->uri->query.find("id=j1") != std::string::npos;
        EXPECT_NE(r->uri->query.find("format=ppd"), std::string::npos);
        respond(tavrel_test::answer(
                    200, first ? "{\"PageSize\":" + json_string(printer->media_sizes[1]->display_name) + "}"
                               : "{\"PageSize\":\"Tabloid\"}"),
                false);
    };

    outcome checked;
    account.check_for_jobs(printer, "cloud-p", checked.record());
    // Both documents are asked for before either answers.
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 2; }));
    EXPECT_EQ(form_field(requests_to("/cloudprint/fetch").front().body, "printerid"), "cloud-p");
    EXPECT_EQ(account.jobs_in_progress(), (std::vector<std::string>{"j1", "j2"}));
    // The two document bodies: 150 KiB and 70 KiB.
    const std::string pdf(150 * 1024, 'P'), jpeg(70 * 1024, 'J');
    for (std::size_t i = 0; i < 2; ++i) {
        // Each held download is matched to its job by the query, since both can arrive in either
        // order.
        const bool first = requests_to("/cloudprint/download")[i].query.find("id=j1") != std::string::npos;
        held[i](
            tavrel_test::answer(200, first ? pdf : jpeg,
                                {{"Content-Type", first ? "Application/PDF; charset=binary" : "image/jpg"}}),
            false);
    }
    held.clear();
    ASSERT_TRUE(tavrel_test::run_until([this] { return tasks.size() == 2; }));
    // The spool is empty: every download moved to a job file.
    EXPECT_EQ(files_in(spool), 0u);

    const auto rows = job_rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& job : rows) {
        const bool first = job->attributes.at("gcp-id") == "j1";
        SCOPED_TRACE(job->attributes.at("gcp-id"));
        EXPECT_EQ(job->attributes.at("gcp-namespace"), std::to_string(row->oid));
        EXPECT_EQ(job->printer_id(), printer->oid);
        EXPECT_EQ(job->username(), "sender@example.com");
        EXPECT_EQ(job->name(), first ? "Title j1" : "Title j2");
        // The content types "Application/PDF; charset=binary" and "image/jpg" come out as
        // application/pdf and image/jpeg, with .pdf and .jpg extensions.
        EXPECT_EQ(job->format(), first ? "application/pdf" : "image/jpeg");
        EXPECT_EQ(job->filename(), jobs + (first ? "/Title j1.pdf" : "/Title j2.jpg"));
        std::ifstream in(job->filename(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                  first ? pdf : jpeg);
        // By the ticket's page size, else the first medium.
        ASSERT_TRUE(job->media());
        EXPECT_EQ(job->media()->display_name, printer->media_sizes[first ? 1 : 0]->display_name);
        ASSERT_TRUE(job->addr());
        EXPECT_EQ(job->addr()->address->to_string(), "192.0.2.1");
        EXPECT_EQ(job->addr()->port, 80);
        EXPECT_EQ(job->state(), tavrel::pending);
        EXPECT_GT(job->start_time(), 0);
    }

    // The task of j1 reports 2, 2, 6; that of j2 reports 2, then ends aborted. Each report waits for
    // the call of the one before, so that the calls arrive in the order they were sent.
    const std::size_t one = tasks[0].job->attributes.at("gcp-id") == "j1" ? 0 : 1;
    const auto report_state = [this](std::size_t index, int state) {
        // held is counted too, so the wait also ends when the control call is held.
        const std::size_t before = requests_to("/cloudprint/control").size() + held.size();
        tasks[index].completion(state, 0);
        ASSERT_TRUE(tavrel_test::run_until(
            [this, before] { return requests_to("/cloudprint/control").size() + held.size() > before; }));
    };
    for (const int state : {2, 2, 6})
        report_state(one, state);
    report_state(1 - one, 2);
    report_state(1 - one, 5);
    // j1's task is finished; its completion is dropped.
    tasks[one].completion = nullptr;
    tavrel_test::drain();
    // The check does not complete while j2's task is still running.
    EXPECT_EQ(checked.calls, 0);
    // The last control call is still out when the second task ends: the key waits for its reply.
    hold_controls = true;
    // With controls held, the last control call stays out after the task ends.
    report_state(1 - one, 5);
    tasks[1 - one].completion = nullptr;
    ASSERT_EQ(held.size(), 1u);
    tavrel_test::drain();
    // The check still waits, for the held control reply.
    EXPECT_EQ(checked.calls, 0);
    outcome dropped;
    // A check for the same printer while one runs is dropped.
    account.check_for_jobs(printer, "cloud-p", dropped.record());
    held.front()(tavrel_test::answer(200, "{\"success\":true}"), false);
    ASSERT_TRUE(tavrel_test::run_until([&checked] { return checked.calls > 0; }));
    tavrel_test::drain();
    EXPECT_EQ(checked.calls, 1);
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(dropped.calls, 0);
    EXPECT_TRUE(account.jobs_in_progress().empty());
    // One fetch and two downloads: the duplicate j1 was not downloaded again.
    EXPECT_EQ(requests_to("/cloudprint/fetch").size(), 1u);
    EXPECT_EQ(requests_to("/cloudprint/download").size(), 2u);

    std::vector<std::string> first_job, second_job;
    for (const std::string& line : controls())
        (line.compare(0, 3, "j1 ") == 0 ? first_job : second_job).push_back(line);
    EXPECT_EQ(first_job, (std::vector<std::string>{"j1 IN_PROGRESS", "j1 IN_PROGRESS", "j1 DONE"}));
    // States 2 and 6 become IN_PROGRESS and DONE, and 5 becomes ERROR with code 0 and an empty
    // message.
    EXPECT_EQ(second_job, (std::vector<std::string>{"j2 IN_PROGRESS", "j2 ERROR 0 ", "j2 ERROR 0 "}));
}

TEST_F(AccountJobs, FailedJobsReportOnceAndLeaveNoFile) {
    const auto row = saved_namespace({printer});
    cloudprint::account account(row);
    fetch_replies({"j1"});
    // A 300 KiB body, so the 404 reply arrives in several pieces.
    const std::string several_pieces(300 * 1024, 'x');

    struct failure_case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> controls;
    };
    // Each case gives one control line: the job's ERROR with a code and a message.
    const std::vector<failure_case> cases = {
        {"a 404 in several pieces",
         [&] { route_json("/cloudprint/download", several_pieces, 404); },
         {"j1 ERROR 404 unable to download file"}},
        {"no answer to the download",
         [] { cloud().routes["/cloudprint/download"] = tavrel_test::hang_up_route(); },
         {"j1 ERROR -1 no response while trying to download file"}},
        {"a ticket that is no JSON",
         [] { route_json("/cloudprint/ticket", "<html>no</html>"); },
         {"j1 ERROR 200 unable to download job description"}},
        {"a failed ticket",
         [] { route_json("/cloudprint/ticket", "", 500); },
         {"j1 ERROR -1 no response while trying to download job description"}},
        {"no job file",
         [this] { move_job_files = false; },
         {"j1 ERROR -1 An internal error prevented this operation from completing (500)"}},
        {"no spool file", [this] { make_temp_files = false; }, {"j1 ERROR -1 unable to open file"}},
        {"a printer's folder that does not answer",
         [this] {
             job_file_answer = job_file_result::folder_silent;
             job_file_message = "the printer's folder does not answer";
         },
         {"j1 ERROR -1 the printer's folder does not answer"}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud().seen.clear();
        // Each case starts from a working download, ticket and road, then arrange breaks one part.
        route_json("/cloudprint/download", "%PDF-1.4", 200);
        route_json("/cloudprint/ticket", "{}");
        make_temp_files = true;
        move_job_files = true;
        job_file_answer = job_file_result::made;
        job_file_message.clear();
        c.arrange();
        outcome checked;
        account.check_for_jobs(printer, "cloud-p", checked.record());
        ASSERT_TRUE(tavrel_test::run_until([&checked] { return checked.calls > 0; }));
        tavrel_test::drain();
        EXPECT_EQ(checked.calls, 1);
        // The cloud accepted the error report: the job has ended well.
        EXPECT_EQ(checked.status, 0);
        EXPECT_EQ(controls(), c.controls);
        // Nothing of a failed job is left: no spool or job file, no task, no row.
        EXPECT_EQ(files_in(spool), 0u);
        EXPECT_EQ(files_in(jobs), 0u);
        EXPECT_TRUE(tasks.empty());
        EXPECT_TRUE(job_rows().empty());
    }
}

// Another program held the service's storage for as long as a job waits: the job is not the cloud's
// failure, so no control call tells one; it stays with the cloud, nothing of it is kept here, and once
// the check has ended it is fetched again and prints.
TEST_F(AccountJobs, AJobWhoseStorageStaysBusyStaysWithTheCloudAndIsFetchedAgain) {
    // Shortened so that the second fetch, awaited below, comes within the wait.
    cloudprint::account::sync_retry_ms = 200;
    const auto row = saved_namespace({printer});
    cloudprint::account account(row);
    fetch_replies({"j1"});
    route_json("/cloudprint/download", "%PDF-1.4", 200);
    // The road answers storage_busy; the job must stay with the cloud.
    job_file_answer = job_file_result::storage_busy;
    job_file_message = "the service's storage is busy";

    outcome checked;
    CaptureStderr();
    account.check_for_jobs(printer, "cloud-p", checked.record());
    const bool ended = tavrel_test::run_until([&checked] { return checked.calls > 0; });
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(ended);
    // The check ends with a non-zero status, yet no control call is sent.
    EXPECT_NE(checked.status, 0);
    EXPECT_NE(log.find("cloud job j1 stays with the cloud: the service's storage is busy"), std::string::npos)
        << log;
    EXPECT_TRUE(controls().empty());
    EXPECT_TRUE(account.jobs_in_progress().empty());
    EXPECT_EQ(files_in(spool), 0u);
    EXPECT_TRUE(job_rows().empty());
    EXPECT_TRUE(tasks.empty());

    // With the road answering made again, the job is fetched once more and handed to a task.
    job_file_answer = job_file_result::made;
    ASSERT_TRUE(tavrel_test::run_until([this] { return tasks.size() == 1; }));
    EXPECT_EQ(requests_to("/cloudprint/fetch").size(), 2u);
    EXPECT_EQ(tasks[0].job->attributes.at("gcp-id"), "j1");
    EXPECT_EQ(job_rows().size(), 1u);
    // The completed state becomes the control line "j1 DONE".
    tasks[0].completion(tavrel::completed, 0);
    tasks[0].completion = nullptr;
    ASSERT_TRUE(tavrel_test::run_until([] { return !requests_to("/cloudprint/control").empty(); }));
    EXPECT_EQ(controls(), (std::vector<std::string>{"j1 DONE"}));
}

TEST_F(AccountJobs, AnUnknownTypeStillBecomesAJobThatTheTaskRefuses) {
    const auto row = saved_namespace({printer});
    cloudprint::account account(row);
    fetch_replies({"j1"});
    route_json("/cloudprint/download", "plain words");
    // This route replaces the one set just above, so the download is answered as text/plain.
    cloud().routes["/cloudprint/download"] = [](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, "plain words", {{"Content-Type", "text/plain"}}), false);
    };
    CaptureStderr();
    outcome checked;
    account.check_for_jobs(printer, "cloud-p", checked.record());
    const bool started = tavrel_test::run_until([this] { return tasks.size() == 1; });
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(started);
    // The unknown type is logged, yet the job is still made.
    EXPECT_NE(log.find("invalid mimetype for cloudprint job!"), std::string::npos);
    EXPECT_EQ(tasks[0].job->format(), "text/plain");
    // The job file gets no extension.
    EXPECT_EQ(tasks[0].job->filename(), jobs + "/Title j1");
    // The task takes the job, then fails on it.
    tasks[0].completion(2, 0);
    ASSERT_TRUE(tavrel_test::run_until([] { return !requests_to("/cloudprint/control").empty(); }));
    tasks[0].completion(5, 0);
    tasks[0].completion = nullptr;
    ASSERT_TRUE(tavrel_test::run_until([&checked] { return checked.calls > 0; }));
    EXPECT_EQ(controls(), (std::vector<std::string>{"j1 IN_PROGRESS", "j1 ERROR 0 "}));
}

TEST_F(AccountJobs, APushForAMappedPrinterChecksItsJobsUnlessACheckRuns) {
    const auto row = saved_namespace({printer});
    cloudprint::account account(row);
    // The sync maps the printer to cloud-p, so pushes can name it.
    route_json("/cloudprint/list", list_reply({cloud_printer("cloud-p", user, {"\"id=uuid-p\""})}));
    EXPECT_EQ(synced_once(account), 0);
    ASSERT_EQ(account.cloud_id_for_service(printer), "cloud-p");
    cloud().seen.clear();

    // A push with false, and a push for an unknown cloud id, send nothing.
    account.push_received(false, "cloud-p");
    account.push_received(true, "cloud-unknown");
    tavrel_test::drain();
    EXPECT_TRUE(cloud().seen.empty());

    hold("/cloudprint/fetch");
    // A true push for the mapped id starts a check with a fetch.
    account.push_received(true, "cloud-p");
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));
    // A second notice while the first check runs is dropped.
    account.push_received(true, "cloud-p");
    tavrel_test::drain();
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(form_field(requests_to("/cloudprint/fetch").front().body, "printerid"), "cloud-p");
    // The fetch fails with 413; the check ends, and the next push starts a new one.
    held.front()(tavrel_test::answer(200, "{\"success\":false,\"errorCode\":413}"), false);
    held.clear();
    tavrel_test::drain();
    account.push_received(true, "cloud-p");
    ASSERT_TRUE(tavrel_test::run_until([this] { return held.size() == 1; }));
    // The last fetch is answered, so no request is left held when the test ends.
    held.front()(tavrel_test::answer(200, "{\"success\":true,\"jobs\":[]}"), false);
    held.clear();
}

} // namespace
