// Tests of the AirPrint manager as a component: its start without a DNS server, the table observers
// that make and feed one publisher per namespace and one printer per service row, which a backup or
// restore run leaves off, and the look-up of printers by service and by URI.
#include "airprint.h"
#include "airprint/ipp_bytes.h"

#include "winapi/text.h"

#include "support/airprint_host.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

// Every notice lands in one list shared with the manager (heard_), so a test sees the order across
// all publishers; each update or deletion also expects the manager to resolve the service to a
// printer at that moment.
class recording_publisher : public publishing::nomspace {
public:
    // heard, rows and owner are references into the recording_manager that makes this publisher,
    // so that manager must outlive it; the oid goes to nomspace, which oid() later returns.
    recording_publisher(std::int64_t oid, std::vector<std::string>& heard,
                        std::map<std::int64_t, std::string>& rows, const airprint::manager& owner)
        : nomspace(oid), heard_(heard), rows_(rows), owner_(owner) {}
    // service_row is read at notice time and its name kept per service, overwriting an earlier
    // notice, so a test can check each publisher saw its own row; a null row is stored as "(no
    // row)".
    void service_was_updated(std::int64_t service) override {
        heard_.push_back("updated " + std::to_string(service));
        EXPECT_TRUE(owner_.printer_for_service(service)) << "a publisher must find the printer it hears of";
        const smart_ref<tavrel::printer> row = owner_.service_row(service);
        rows_[service] = row ? row->name : "(no row)";
    }
    // Expecting the printer here requires the manager to send a deletion before it drops that
    // printer from its map.
    void service_was_deleted(std::int64_t service) override {
        heard_.push_back("deleted " + std::to_string(service));
        EXPECT_TRUE(owner_.printer_for_service(service)) << "a publisher must reach the printer it withdraws";
    }
    // Keyed by the publisher's own namespace oid, so a change of the namespace row reads as
    // "namespace <oid>".
    void namespace_was_updated() override { heard_.push_back("namespace " + std::to_string(oid())); }
    void mdnsresponder_was_changed(bool running) override {
        heard_.push_back(std::string("bonjour ") + (running ? "running" : "stopped"));
    }

private:
    std::vector<std::string>& heard_;
    std::map<std::int64_t, std::string>& rows_;
    const airprint::manager& owner_;
};

// A manager whose publishers record what they hear.
class recording_manager : public airprint::manager {
public:
    // "made <oid>" is recorded before the publisher exists, so in heard each creation comes ahead
    // of every notice that publisher sends.
    std::unique_ptr<publishing::nomspace> make_publisher(const tavrel::nomspace& row) override {
        heard.push_back("made " + std::to_string(row.oid));
        return std::make_unique<recording_publisher>(row.oid, heard, rows_heard, *this);
    }
    using airprint::manager::printers;
    using airprint::manager::publishers;

    // Counting calls instead of binding lets StartsWithoutADnsServerOnceAndOnlyOnce expect exactly
    // one binding after two starts.
    void bind_ipp() override { ++bindings; }

    // "made", "updated", "deleted", "namespace" and "bonjour" entries in arrival order, written by
    // this manager and by every publisher it made.
    std::vector<std::string> heard;
    // The name of the service row each publisher read for the service it heard of last.
    std::map<std::int64_t, std::string> rows_heard;
    int bindings = 0;
};

// Each test gets a new database in its own temp folder with the namespace, service and printer job
// tables, and a new manager whose observers the test starts itself.
class AirPrintManager : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = folder / "service.db";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(path)));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_TRUE(tavrel::printer::job::create_table());
    }

    // The save fills the row's oid, which tests use as the service id; a failed save is only an
    // expectation failure, so the test goes on with the row.
    smart_ref<tavrel::printer> saved_printer(const std::string& uuid, const std::string& name) {
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = uuid;
        row->name = name;
        EXPECT_TRUE(row->save(true));
        return row;
    }

    // The value of one attribute a printer answers with, as text: what its last refresh serialised,
    // not a set built now from the row.
    static std::string static_value(const smart_ref<airprint::printer>& printer, const char* name) {
        std::string bytes("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
        // A false return is reported as "(not written)" and nothing is parsed.
        if (!printer->write_attributes(nullptr, "", 0, bytes))
            return "(not written)";
        // The end tag closes what write_attributes added so tavrel_test::parsed reads a whole
        // message; the value is rendered into a 1024-byte buffer and the parsed answer freed
        // before returning.
        bytes.push_back(static_cast<char>(IPP_TAG_END));
        ipp_t* const answer = tavrel_test::parsed(bytes);
        ipp_attribute_t* found = ippFindAttribute(answer, name, IPP_TAG_ZERO);
        std::string text = "(absent)";
        if (found != nullptr) {
            char value[1024];
            ippAttributeString(found, value, sizeof value);
            text = value;
        }
        ippDelete(answer);
        return text;
    }
    // Clearing both mode globals keeps a backup or restore test from reaching the next;
    // will_terminate also runs after a test stopped at an ASSERT, so its observers stop with the
    // fixture.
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
    // Two starts in a row both return 0; the DNS error must be logged once and bind_ipp run once,
    // so the second call adds nothing.
    EXPECT_EQ(manager->will_initialize({}), 0);
    EXPECT_EQ(manager->will_initialize({}), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(manager->dns_ready);
    const std::string line = "error(s) detected setting up dns server on port 53";
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching again from first + 1 finds a second copy of the line if one was logged.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(manager->bindings, 1);
    ::close(taken);
}

TEST_F(AirPrintManager, PublishersAreMadePerNamespaceAndHearOfServiceChanges) {
    const smart_ref<tavrel::nomspace> existing = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(existing->save(true));
    ASSERT_EQ(manager->did_initialize(), manager->status);
    const std::string local = std::to_string(existing->oid);
    EXPECT_EQ(manager->heard, (std::vector<std::string>{"made " + local}));

    // Saved after the start, this printer is announced as "updated"; disabling the namespace still
    // reaches its publisher as a namespace change, and removing the printer sends "deleted".
    const smart_ref<tavrel::printer> hall = make_ref<tavrel::printer>();
    ASSERT_TRUE(hall->save(true));
    existing->enabled = false;
    ASSERT_TRUE(existing->save(true));
    hall->remove();
    const std::string id = std::to_string(hall->oid);
    EXPECT_EQ(manager->heard, (std::vector<std::string>{"made " + local, "updated " + id,
                                                        "namespace " + local, "deleted " + id}));

    // Removing the namespace row drops its publisher from the map.
    existing->remove();
    EXPECT_TRUE(manager->publishers.empty());

    // After will_terminate the observers are gone: a new printer row reaches no publisher and
    // makes none.
    manager->will_terminate();
    manager->heard.clear();
    ASSERT_TRUE(make_ref<tavrel::printer>()->save(true));
    EXPECT_TRUE(manager->heard.empty());
}

// Each mode is set alone before did_initialize; saving a namespace and a printer must then make no
// publisher, no printer and no notice.
TEST_F(AirPrintManager, BackupAndRestoreRunsDoNotObserveTheTables) {
    for (bool* mode : {&backup_mode, &restore_mode}) {
        *mode = true;
        manager->did_initialize();
        ASSERT_TRUE(make_ref<tavrel::nomspace>("air://local.")->save(true));
        ASSERT_TRUE(make_ref<tavrel::printer>()->save(true));
        EXPECT_TRUE(manager->heard.empty());
        EXPECT_TRUE(manager->publishers.empty());
        EXPECT_TRUE(manager->printers.empty());
        *mode = false;
    }
}

TEST_F(AirPrintManager, BonjourChangesReachEveryPublisherUntilTerminated) {
    std::function<void(bool)> tell;
    int ended = 0;
    tavrel_test::airprint_host watcher;
    // The host hands its subscriber to the test through tell and returns an ender that counts its
    // calls, which will_terminate must call once.
    watcher.bonjour = [&](std::function<void(bool)> subscriber) -> std::function<void()> {
        tell = std::move(subscriber);
        return [&ended] { ++ended; };
    };
    manager->set_host(&watcher);
    const smart_ref<tavrel::nomspace> local = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(local->save(true));
    ASSERT_EQ(manager->did_initialize(), manager->status);
    ASSERT_TRUE(tell);
    // Dropping the "made" entry leaves only the bonjour notices to compare.
    manager->heard.clear();

    ::testing::internal::CaptureStderr();
    tell(false);
    tell(true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(manager->heard, (std::vector<std::string>{"bonjour stopped", "bonjour running"}));
    // The watcher's word is a debug line: what the user reads of it comes from the local publisher.
    EXPECT_EQ(log.find("mDNSResponder was changed"), std::string::npos) << log;

    manager->will_terminate();
    EXPECT_EQ(ended, 1);
    // watcher is a local of this test while TearDown calls will_terminate again, so the manager is
    // left without a host.
    manager->set_host(nullptr);
}

// Printers are saved before namespaces; in heard both publishers are made before any notice, then
// each printer reaches both publishers before the next printer, so its two "updated" entries are
// adjacent.
TEST_F(AirPrintManager, StartUpMakesPublishersFirstAndTellsEachOfEveryPrinter) {
    const smart_ref<tavrel::printer> first = saved_printer("11111111-2222-4333-8444-555555555555", "First");
    const smart_ref<tavrel::printer> second = saved_printer("66666666-7777-4888-9999-aaaaaaaaaaaa", "Second");
    const smart_ref<tavrel::nomspace> local = make_ref<tavrel::nomspace>("air://local.");
    const smart_ref<tavrel::nomspace> wide = make_ref<tavrel::nomspace>("air://example.com.");
    const smart_ref<tavrel::nomspace> cloud = make_ref<tavrel::nomspace>("gcp://localhost/?refresh_token=x");
    for (const auto& row : {local, wide, cloud})
        ASSERT_TRUE(row->save(true));
    ASSERT_EQ(manager->did_initialize(), manager->status);

    const std::string one = std::to_string(first->oid);
    const std::string two = std::to_string(second->oid);
    // Publishers are called in the order of their namespace oids.
    EXPECT_EQ(manager->heard, (std::vector<std::string>{
                                  "made " + std::to_string(local->oid), "made " + std::to_string(wide->oid),
                                  "updated " + one, "updated " + one, "updated " + two, "updated " + two}));
    EXPECT_EQ(manager->publishers.size(), 2u) << "a Cloud Print namespace has no publisher here";
    EXPECT_EQ(manager->printers.size(), 2u);
}

// A start with many printers reads their rows in one go: each printer, and what each publisher reads
// of it, is still its own row's, found by the table's oid even where a row's JSON names another oid,
// and a row that cannot be read still makes a printer without attributes.
TEST_F(AirPrintManager, AStartWithManyPrintersBuildsEachFromItsOwnRow) {
    const smart_ref<tavrel::nomspace> local = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(local->save(true));
    std::vector<smart_ref<tavrel::printer>> rows;
    for (int n = 0; n < 100; ++n) {
        char uuid[37];
        // "%08d" pads n to eight digits: n = 7 gives "00000007-1111-4222-8333-444444444444", 36
        // characters plus the terminator that uuid[37] holds.
        std::snprintf(uuid, sizeof uuid, "%08d-1111-4222-8333-444444444444", n);
        rows.push_back(saved_printer(uuid, "Printer " + std::to_string(n)));
    }
    const auto database = rivlet::database::manager::instance();
    // The first row's JSON claims the second row's oid; the last row's JSON cannot be read.
    ASSERT_EQ(database->exec("UPDATE service SET json = json_set(json, '$.oid', " +
                             std::to_string(rows[1]->oid) + ") WHERE oid = " + std::to_string(rows[0]->oid) +
                             ";"),
              0);
    ASSERT_EQ(database->exec("UPDATE service SET json = 'not json' WHERE oid = " +
                             std::to_string(rows.back()->oid) + ";"),
              0);
    ::testing::internal::CaptureStderr();
    // The start's stderr is captured and dropped, so what it logs about the unreadable row stays
    // out of the test output.
    ASSERT_EQ(manager->did_initialize(), manager->status);
    ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(manager->printers.size(), rows.size());
    // n + 1 < size stops before the last row, checked apart below; rows[0] must still show
    // "Printer 0" though its JSON names rows[1]'s oid.
    for (std::size_t n = 0; n + 1 < rows.size(); ++n) {
        const smart_ref<airprint::printer> made = manager->printer_for_service(rows[n]->oid);
        ASSERT_TRUE(made) << n;
        EXPECT_EQ(static_value(made, "printer-name"), rows[n]->name) << n;
        EXPECT_EQ(made->resource_path(), "/printer/" + rows[n]->uuid) << n;
        EXPECT_NE(made->txt_record_length(), 0u) << n;
        EXPECT_EQ(manager->rows_heard[rows[n]->oid], rows[n]->name) << n;
    }
    // The unreadable row still gets a printer: no static attributes, no printer-name, a resource
    // path with an empty uuid, and a publisher that found no row.
    const smart_ref<airprint::printer> unread = manager->printer_for_service(rows.back()->oid);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->static_attributes(), nullptr);
    EXPECT_EQ(static_value(unread, "printer-name"), "(absent)");
    EXPECT_EQ(unread->resource_path(), "/printer/");
    EXPECT_EQ(manager->rows_heard[rows.back()->oid], "(no row)");
}

TEST_F(AirPrintManager, ThePrinterMapFollowsTheServiceRows) {
    const smart_ref<tavrel::nomspace> local = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(local->save(true));
    ASSERT_EQ(manager->did_initialize(), manager->status);
    manager->heard.clear();

    const smart_ref<tavrel::printer> hall = saved_printer("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "Hall");
    const smart_ref<tavrel::printer> attic = saved_printer("f0e1d2c3-b4a5-4697-8877-5a4b3c2d1e0f", "Attic");
    const smart_ref<airprint::printer> hall_printer = manager->printer_for_service(hall->oid);
    ASSERT_TRUE(hall_printer);
    EXPECT_EQ(hall_printer->resource_path(), "/printer/" + hall->uuid);
    EXPECT_EQ(static_value(hall_printer, "printer-name"), "Hall");
    const smart_ref<airprint::printer> attic_printer = manager->printer_for_service(attic->oid);
    ASSERT_TRUE(attic_printer);

    // An update refreshes that printer in place and announces it again; the other stays untouched.
    hall->name = "Great Hall";
    ASSERT_TRUE(hall->save(true));
    // The smart_refs are compared, so the map keeps the very printer made at the first save
    // instead of making another.
    EXPECT_EQ(manager->printer_for_service(hall->oid), hall_printer);
    EXPECT_EQ(static_value(hall_printer, "printer-name"), "Great Hall");
    EXPECT_EQ(static_value(attic_printer, "printer-name"), "Attic");

    hall->remove();
    EXPECT_FALSE(manager->printer_for_service(hall->oid));
    EXPECT_EQ(manager->printer_for_service(attic->oid), attic_printer);
    const std::string id = std::to_string(hall->oid);
    // One notice per save and removal: hall, attic, hall again for its rename, then hall's
    // deletion.
    EXPECT_EQ(manager->heard,
              (std::vector<std::string>{"updated " + id, "updated " + std::to_string(attic->oid),
                                        "updated " + id, "deleted " + id}));

    manager->will_terminate();
    EXPECT_TRUE(manager->printers.empty());
}

TEST_F(AirPrintManager, PrinterForUriComparesThePathOnly) {
    ASSERT_EQ(manager->did_initialize(), manager->status);
    // This row's path is "/printer/", yet the case for that path below expects null, so an empty
    // uuid answers at no path.
    saved_printer("", "Without uuid");
    const smart_ref<tavrel::printer> row = saved_printer("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "Desk");
    const smart_ref<airprint::printer> desk = manager->printer_for_service(row->oid);
    ASSERT_TRUE(desk);
    const std::string path = "/printer/" + row->uuid;
    // Only the path decides: desk is found under any scheme and host, "%39" is the
    // percent-encoding of '9', the uuid's first character, so the path is decoded before
    // comparing, and anything after the uuid finds nothing.
    const struct {
        std::string uri;
        bool found;
    } cases[] = {
        {desk->printer_uri(), true},
        {"ipp://192.168.7.20:9631" + path, true},
        {"ipps://desk.local" + path, true},
        {"ipp://host:9631/printer/%39a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", true},
        {desk->printer_uri() + "/17", false},
        {"ipp://host:9631/printer/", false},
        {"ipp://host:9631" + path + "x", false},
        {"not a uri", false},
        {"", false},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(manager->printer_for_uri(entry.uri), entry.found ? desk : nullptr) << entry.uri;
}

// A row stored with upper-case uuid text answers at its stored path and at the lower-case path of its
// printer-uuid; a row whose stored path is that text answers there before it.
TEST_F(AirPrintManager, APrinterStoredInUpperCaseIsFoundByItsPrinterUuidToo) {
    ASSERT_EQ(manager->did_initialize(), manager->status);
    const smart_ref<tavrel::printer> row = saved_printer("01E7C71D-4A2B-4C3D-9E8F-A0B1C2D3E4F5", "Upper");
    const smart_ref<airprint::printer> upper = manager->printer_for_service(row->oid);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->resource_path(), "/printer/01E7C71D-4A2B-4C3D-9E8F-A0B1C2D3E4F5");
    EXPECT_EQ(upper->alias_path(), "/printer/01e7c71d-4a2b-4c3d-9e8f-a0b1c2d3e4f5");
    // The mixed-case path matches neither the stored text nor its lower-case alias, so the
    // comparison is exact, not case-blind.
    const struct {
        std::string uri;
        bool found;
    } cases[] = {
        {"ipp://host:9631/printer/01E7C71D-4A2B-4C3D-9E8F-A0B1C2D3E4F5", true},
        {"ipp://host:9631/printer/01e7c71d-4a2b-4c3d-9e8f-a0b1c2d3e4f5", true},
        {"ipp://host:9631/printer/01e7C71D-4a2b-4C3D-9e8f-A0B1c2d3e4f5", false},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(manager->printer_for_uri(entry.uri), entry.found ? upper : nullptr) << entry.uri;
    // Lower's stored path is the same text as upper's alias: the lookup returns lower's printer,
    // while upper's own stored path still finds upper.
    const smart_ref<tavrel::printer> lower = saved_printer("01e7c71d-4a2b-4c3d-9e8f-a0b1c2d3e4f5", "Lower");
    EXPECT_EQ(manager->printer_for_uri(cases[1].uri), manager->printer_for_service(lower->oid));
    EXPECT_EQ(manager->printer_for_uri(cases[0].uri), upper);
    // Once lower is gone the alias path finds upper again; once row is gone neither path finds
    // anything.
    lower->remove();
    EXPECT_EQ(manager->printer_for_uri(cases[1].uri), upper);
    row->remove();
    EXPECT_FALSE(manager->printer_for_uri(cases[1].uri));
    EXPECT_FALSE(manager->printer_for_uri(cases[0].uri));
}

// Rows that share a uuid share a path: the lowest oid answers for it while it lasts, then the next.
TEST_F(AirPrintManager, PrinterForUriFollowsRowsThatShareAPath) {
    ASSERT_EQ(manager->did_initialize(), manager->status);
    const std::string uuid = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
    const smart_ref<tavrel::printer> first = saved_printer(uuid, "First");
    const smart_ref<tavrel::printer> second = saved_printer(uuid, "Second");
    const smart_ref<tavrel::printer> other = saved_printer("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Other");
    const std::string uri = "ipp://host:9631/printer/" + uuid;
    // first was saved first and so has the lower oid; it answers until removed, then second takes
    // the path.
    EXPECT_EQ(manager->printer_for_uri(uri), manager->printer_for_service(first->oid));
    first->remove();
    EXPECT_EQ(manager->printer_for_uri(uri), manager->printer_for_service(second->oid));
    ASSERT_TRUE(manager->printer_for_uri(uri));
    // With both sharing rows removed the path finds nothing, while other's own path still answers.
    second->remove();
    EXPECT_FALSE(manager->printer_for_uri(uri));
    EXPECT_EQ(manager->printer_for_uri("ipp://host:9631/printer/" + other->uuid),
              manager->printer_for_service(other->oid));
    // A row made again under the path is found again.
    const smart_ref<tavrel::printer> again = saved_printer(uuid, "Again");
    EXPECT_EQ(manager->printer_for_uri(uri), manager->printer_for_service(again->oid));
    ASSERT_TRUE(manager->printer_for_uri(uri));
}

} // namespace
