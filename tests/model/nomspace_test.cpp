// Tests of namespaces and shares: kinds of namespace by URI, selection of services, update_from,
// JSON round trips, shares of a service in a namespace, and a publisher driven by table observers.
#include "model/model_fixture.h"

#include "Rivlet/RVJSON.h"

#include "support/text.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using rivlet::json::value;
using tavrel::nomspace;
using tavrel::share;
using tavrel_test::ModelDatabase;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Parses the text and hands the value to the nomspace constructor. Both dereferences assume the
// parse succeeds, so every caller passes well-formed JSON.
smart_ref<nomspace> namespace_from(const std::string& text) {
    return make_ref<nomspace>(**value::parse(text));
}

// Only the air scheme with host "local." counts as local, with or without a trailing slash. Any
// other air host is wide-area, even "local" without its dot or "local.example.". A gcp URI or an
// empty one is neither.
TEST(Namespace, KindByUri) {
    const struct {
        const char* uri;
        bool local, wide_area;
    } cases[] = {
        {"air://local.", true, false},         {"air://local./", true, false},
        {"air://example.com.", false, true},   {"air://local", false, true},
        {"air://local.example.", false, true}, {"gcp://localhost/?refresh_token=1%2F2", false, false},
        {"gcp://local.", false, false},        {"", false, false},
    };
    for (const auto& c : cases) {
        const nomspace made(c.uri);
        EXPECT_EQ(made.is_local(), c.local) << c.uri;
        EXPECT_EQ(made.is_wide_area(), c.wide_area) << c.uri;
    }
}

// A namespace built from a URI starts clean and enabled with oid 0. Its JSON names every member in
// sorted key order, with the slashes of the URI escaped.
TEST(Namespace, NewNamespaceDefaultsAndJson) {
    nomspace made("air://local.");
    EXPECT_FALSE(made.dirty);
    EXPECT_EQ(made.as_json()->to_string(),
              R"({"___attrs":null,"advertising-mode":0,"enabled":true,"oid":0,"proxy-id":"","state":0,)"
              R"("uri":"air:\/\/local."})");

    // Every member is set away from its default so the round trip below covers each one. Comparing
    // the two texts shows that writing a read namespace gives back the same bytes.
    made["access-token"] = "t";
    made.state = 2;
    // Given as 9 then 3, but the member is a set, so it reads back as {3, 9}.
    made.selected_services = {9, 3};
    made.advertising_mode = nomspace::selected_addresses_only;
    made.selected_addresses = {rivlet::make_ref<rivlet::ip::address>("192.0.2.1"),
                               rivlet::make_ref<rivlet::ip::address>("2001:db8::1")};
    made.set_proxy_id("tavrel-00:11:22:33:44:55");
    const std::string text = made.as_json()->to_string();
    const smart_ref<nomspace> read = namespace_from(text);
    EXPECT_EQ(read->as_json()->to_string(), text);
    EXPECT_EQ(read->selected_services, (std::set<std::int64_t>{3, 9}));
    EXPECT_EQ(read->address_texts(), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    // A namespace read from JSON starts clean, like one built from a URI.
    EXPECT_FALSE(read->dirty);
}

// Rows are written in ascending order, but one written otherwise (by hand, or an older writer) reads
// as the same selection.
TEST(Namespace, SelectedServicesReadTheSameInAnyStoredOrder) {
    const std::set<std::int64_t> expected{2, 4, 7, 11};
    // The third text repeats 7 and 2. The set keeps each once, so it still equals the four
    // expected oids.
    for (const char* stored : {"[2,4,7,11]", "[11,7,4,2]", "[7,2,11,4,7,2]", "[4,11,2,7]"}) {
        const smart_ref<nomspace> read =
            namespace_from(std::string(R"({"selected-services":)") + stored + "}");
        EXPECT_EQ(read->selected_services, expected) << stored;
    }
}

TEST(Namespace, MissingMembersReadAsEmpty) {
    // The array member "x" is not a number and reads as 0, so the selection is {0, 5}. With no
    // "enabled" member the flag reads false, unlike the true given to a namespace built from a
    // URI.
    const smart_ref<nomspace> read = namespace_from(R"({"selected-services":[5,"x"]})");
    // An empty URI still writes its separators, as every URI does.
    EXPECT_EQ(read->uri_text(), "://");
    EXPECT_EQ(read->host(), "");
    EXPECT_FALSE(read->enabled);
    EXPECT_EQ(read->selected_services, (std::set<std::int64_t>{0, 5}));
    // An empty selection or address list is left out of the JSON altogether rather than written as
    // an empty array.
    EXPECT_TRUE(namespace_from("{}")->selected_services.empty());
    EXPECT_FALSE(namespace_from("{}")->as_json()->has_key("selected-services"));
    EXPECT_FALSE(namespace_from("{}")->as_json()->has_key("selected-addresses"));
}

TEST(Namespace, SelectingAndSetting) {
    tavrel::printer chosen;
    chosen.oid = 12;
    nomspace made("air://local.");
    // select_service marks the namespace dirty only when the oid was not yet selected. A second
    // call for oid 12 finds it already there and leaves dirty false.
    EXPECT_FALSE(made.is_selected(chosen));
    made.select_service(chosen);
    EXPECT_TRUE(made.is_selected(chosen));
    EXPECT_TRUE(made.dirty);
    made.dirty = false;
    made.select_service(chosen);
    EXPECT_FALSE(made.dirty);

    // The proxy id is already empty, as the default JSON shows, so setting it to the same text
    // changes nothing.
    made.set_proxy_id("");
    EXPECT_FALSE(made.dirty);
    made.set_uri("air://local."); // the same text still counts as a new URI
    EXPECT_TRUE(made.dirty);
}

// Only a wide-area stored URI takes the fresh one. A local or gcp URI stays as stored, and the gcp
// text comes back without its "/" path. Every other member is taken from fresh in each case.
TEST(Namespace, UpdateFrom) {
    const struct {
        const char* stored_uri;
        const char* fresh_uri;
        const char* uri_after;
    } cases[] = {
        {"air://example.com.", "air://example.org.", "air://example.org."},
        {"air://local.", "air://example.org.", "air://local."},
        {"gcp://localhost/?refresh_token=a", "gcp://localhost/?refresh_token=b",
         "gcp://localhost?refresh_token=a"}, // a path of "/" writes nothing
    };
    for (const auto& c : cases) {
        nomspace stored(c.stored_uri);
        nomspace fresh(c.fresh_uri);
        fresh["expire-time"] = "100";
        fresh.enabled = false;
        fresh.state = 1;
        fresh.selected_services = {4};
        fresh.advertising_mode = 2;
        fresh.selected_addresses = {rivlet::make_ref<rivlet::ip::address>("192.0.2.9")};
        fresh.proxy_id = "p";
        stored.update_from(fresh);
        EXPECT_EQ(stored.uri_text(), c.uri_after) << c.stored_uri;
        EXPECT_EQ(stored["expire-time"], "100");
        EXPECT_FALSE(stored.enabled);
        EXPECT_EQ(stored.state, 1);
        EXPECT_EQ(stored.selected_services, fresh.selected_services);
        EXPECT_EQ(stored.advertising_mode, 2);
        EXPECT_EQ(stored.address_texts(), fresh.address_texts());
        EXPECT_EQ(stored.proxy_id, "p");
        EXPECT_TRUE(stored.dirty);
    }

    // With nothing differing, the update still leaves the namespace dirty.
    nomspace stored("air://local.");
    const nomspace same("air://local.");
    stored.update_from(same);
    EXPECT_TRUE(stored.dirty); // the selection is always taken
}

TEST_F(ModelDatabase, NamespacesAreWalkedAndDamagedRowsPassedOverInOneLine) {
    // save(true) writes the clean new namespace as row 1. The raw insert with a NULL id takes
    // rowid 2, and the next save takes row 3. Row 4 is written by hand with JSON that does not
    // parse.
    ASSERT_TRUE(make_ref<nomspace>("air://local.")->save(true));
    ASSERT_EQ(db->exec("INSERT INTO namespace VALUES(NULL, 'garbage');"), 0);
    ASSERT_TRUE(make_ref<nomspace>("air://example.com.")->save(true));
    ASSERT_EQ(
        db->exec(
            R"(INSERT INTO namespace VALUES(4, '{"oid":4,"uri":"air:\/\/wXde.example.",Xnabled":true}');)"),
        0);
    // Stderr is captured before the walk and the look-up, since each logs any damaged row it
    // meets.
    CaptureStderr();
    std::vector<std::string> uris;
    // get() turns null once the rows run out. The damaged rows 2 and 4 are skipped rather than
    // ending the walk.
    for (auto cursor = nomspace::all(); cursor.get(); cursor.next())
        uris.push_back(std::to_string(cursor.get()->oid) + " " + cursor.get()->uri_text());
    // Looking up the damaged row gives null rather than a half-read namespace.
    EXPECT_FALSE(nomspace::find(2));
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(uris, (std::vector<std::string>{"1 air://local.", "3 air://example.com."}));
    for (const char* line : {"namespace row 2 holds JSON that does not parse: passed over as damaged",
                             "namespace row 4 holds JSON that does not parse: passed over as damaged"})
        EXPECT_NE(log.find(line), std::string::npos) << log;
    // The walk and the look-up each meet row 2: it is told once all the same.
    EXPECT_EQ(tavrel_test::count_of(log, "\n"), 2u) << log;
}

// Of the four saved shares, only the first and the last have namespace 1 and service 2. share::of
// must return exactly those, in the order saved, and must keep an empty scope as a row of its own.
TEST_F(ModelDatabase, SharesOfAServiceInANamespace) {
    const struct {
        std::int64_t namespace_id, service_id;
        const char* scope;
    } stored[] = {
        {1, 2, "ann@example.com"}, {1, 3, "bob@example.com"}, {2, 2, "eve@example.com"}, {1, 2, ""}};
    for (const auto& row : stored) {
        auto made = make_ref<share>();
        made->namespace_id = row.namespace_id;
        made->service_id = row.service_id;
        made->role = "USER";
        made->scope = row.scope;
        made->name = "N";
        made->type = "user";
        made->membership = "MEMBER";
        ASSERT_TRUE(made->save(true));
    }
    std::vector<std::string> found;
    for (auto cursor = share::of(1, 2); cursor.get(); cursor.next()) {
        const share& row = *cursor.get();
        EXPECT_EQ(row.namespace_id, 1);
        EXPECT_EQ(row.service_id, 2);
        EXPECT_EQ(row.role, "USER");
        EXPECT_EQ(row.name, "N");
        EXPECT_EQ(row.type, "user");
        EXPECT_EQ(row.membership, "MEMBER");
        found.push_back(row.scope);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"ann@example.com", ""}));
    // No share has namespace 3, so the cursor is empty from the start.
    EXPECT_FALSE(share::of(3, 2).get());
}

// Two default shares are equal, so the first update marks nothing. Once namespace_id and
// membership differ, both are taken, the share turns dirty, and its JSON then matches the fresh
// one.
TEST(Share, UpdateFromTakesEachDifferingMember) {
    share stored;
    share fresh;
    stored.update_from(fresh);
    EXPECT_FALSE(stored.dirty);
    fresh.namespace_id = 1;
    fresh.membership = "MANAGER";
    stored.update_from(fresh);
    EXPECT_TRUE(stored.dirty);
    EXPECT_EQ(stored.as_json()->to_string(), fresh.as_json()->to_string());
}

// A publisher that records what it was told.
class recording_publisher : public publishing::nomspace {
public:
    using publishing::nomspace::nomspace;
    // Each override appends a line naming what it heard, so the test can compare the whole order
    // of notices at once.
    void service_was_updated(std::int64_t service_oid) override {
        calls.push_back("updated " + std::to_string(service_oid));
    }
    void service_was_deleted(std::int64_t service_oid) override {
        calls.push_back("deleted " + std::to_string(service_oid));
    }
    void namespace_was_updated() override {
        // Reads the namespace row by the publisher's own oid at the moment of the notice. The line
        // shows the URI as stored then, or "gone" when no row is found.
        const auto row = tavrel::nomspace::find(oid());
        calls.push_back("namespace " + (row ? row->uri_text() : std::string("gone")));
    }
    std::vector<std::string> calls;
};

TEST_F(ModelDatabase, PublishersHearOfEachRowChangeOnce) {
    auto local = make_ref<nomspace>("air://local.");
    ASSERT_TRUE(local->save(true)); // a new object is clean: only force writes it
    // Publishers are kept by namespace oid so that the namespace observer can pick the one whose
    // row changed.
    std::map<std::int64_t, std::unique_ptr<publishing::nomspace>> publishers;
    auto made = std::make_unique<recording_publisher>(local->oid);
    recording_publisher& publisher = *made;
    publishers[local->oid] = std::move(made);

    std::shared_ptr<rivlet::cookie> service_registration, namespace_registration;
    // Each changed service row is told to every publisher. A rows_deleted kind becomes a delete
    // notice and any other kind an update notice.
    db->observe(&service_registration, "service", [&](int kind, const std::list<unsigned long long>& oids) {
        for (const auto& [oid, target] : publishers)
            for (unsigned long long service_oid : oids) {
                // The database reports unsigned oids, and the publisher interface takes signed
                // ones.
                const auto signed_oid = static_cast<std::int64_t>(service_oid);
                kind == rivlet::database::manager::rows_deleted ? target->service_was_deleted(signed_oid)
                                                                : target->service_was_updated(signed_oid);
            }
    });
    // A namespace change reaches only the publisher of that namespace. Oids with no publisher are
    // ignored.
    db->observe(&namespace_registration, "namespace", [&](int, const std::list<unsigned long long>& oids) {
        for (unsigned long long namespace_oid : oids)
            if (const auto found = publishers.find(static_cast<std::int64_t>(namespace_oid));
                found != publishers.end())
                found->second->namespace_was_updated();
    });
    publisher.calls.clear(); // the existing namespace row, reported on registration

    // The printer is marked dirty so save(false) writes it, giving one update notice. Selecting it
    // in the namespace and saving gives the namespace notice, and remove gives the delete: three
    // notices in all, each heard once.
    auto shared = make_ref<tavrel::printer>();
    shared->dirty = true;
    ASSERT_TRUE(shared->save(false));
    local->select_service(*shared);
    ASSERT_TRUE(local->save(false));
    shared->remove();
    publisher.mdnsresponder_was_changed(true); // the interface's default does nothing
    // The oid assigned by the save is read after remove to build the expected lines.
    const std::string oid = std::to_string(shared->oid);
    EXPECT_EQ(publisher.calls,
              (std::vector<std::string>{"updated " + oid, "namespace air://local.", "deleted " + oid}));
}

} // namespace
