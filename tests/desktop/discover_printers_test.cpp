// The discovery task's rules as tables (state and reason bits, display names, make and model, virtual
// drivers) and its comparison of stored printers with a spooler the test describes, whose requests
// a recording service API takes.
#include "discover_printers_win32.h"

#include "Rivlet/RVDatabase.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using rivlet::smart_ref;
using tavrel::discover_printers_win32;

namespace {

// Expected: state 3 when nothing is active, 4 when busy, printing or processing, and 5 when
// paused. Printing or processing clears every reason except toner low. Waiting and warming up
// clear all reasons. Not accepting jobs is kept in every state.
TEST(DiscoverPrinters, StatusBitsGiveStateAndReasons) {
    struct row {
        std::uint32_t status;
        std::int32_t state;
        std::uint32_t reasons;
    };
    const std::vector<row> rows = {
        {0, 3, 0},
        {winapi::PRINTER_STATUS_BUSY, 4, 0},
        {winapi::PRINTER_STATUS_IO_ACTIVE, 4, 0},
        {winapi::PRINTER_STATUS_DOOR_OPEN, 3, 0x2},
        {winapi::PRINTER_STATUS_PAPER_OUT, 3, 0x80},
        {winapi::PRINTER_STATUS_PAPER_JAM, 3, 0x100},
        {winapi::PRINTER_STATUS_PAPER_PROBLEM, 3, 0x200},
        {winapi::PRINTER_STATUS_OUTPUT_BIN_FULL, 3, 0x40},
        {winapi::PRINTER_STATUS_NO_TONER, 3, 0x4000},
        {winapi::PRINTER_STATUS_TONER_LOW, 3, 0x8000},
        {winapi::PRINTER_STATUS_NOT_AVAILABLE | winapi::PRINTER_STATUS_OFFLINE, 3, 0x800},
        // Paused is stopped.
        {winapi::PRINTER_STATUS_PAUSED, 5, 0x1000},
        {winapi::PRINTER_STATUS_PRINTING | winapi::PRINTER_STATUS_PAPER_OUT, 4, 0},
        {winapi::PRINTER_STATUS_PROCESSING | winapi::PRINTER_STATUS_DOOR_OPEN, 4, 0},
        // Toner low survives printing; waiting and warming up clear everything.
        {winapi::PRINTER_STATUS_PRINTING | winapi::PRINTER_STATUS_TONER_LOW, 4, 0x8000},
        {winapi::PRINTER_STATUS_WAITING, 3, 0},
        {winapi::PRINTER_STATUS_WARMING_UP | winapi::PRINTER_STATUS_BUSY | winapi::PRINTER_STATUS_TONER_LOW,
         3, 0},
        {winapi::PRINTER_STATUS_PAUSED | winapi::PRINTER_STATUS_PAPER_JAM, 5, 0x1100},
        // A queue that refuses jobs keeps that bit, also printing, waiting or paused.
        {winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS, 3, tavrel::printer::not_accepting_jobs},
        {winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS | winapi::PRINTER_STATUS_PRINTING, 4,
         tavrel::printer::not_accepting_jobs},
        {winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS | winapi::PRINTER_STATUS_WAITING, 3,
         tavrel::printer::not_accepting_jobs},
        {winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS | winapi::PRINTER_STATUS_PAUSED, 5,
         0x1000 | tavrel::printer::not_accepting_jobs},
    };
    for (const row& each : rows) {
        tavrel::printer target;
        // A non-empty make makes update_status skip deriving make and model from the driver name,
        // so these rows test only state and reasons.
        target.make = "Kept";
        winapi::printer_info_2 info;
        info.Status = each.status;
        // Fixed at local so that only Status varies between rows.
        info.Attributes = winapi::PRINTER_ATTRIBUTE_LOCAL;
        discover_printers_win32::update_status(target, info);
        // std::hex prints the failing Status in hexadecimal, the form the winapi bits are combined
        // in.
        EXPECT_EQ(target.state, each.state) << std::hex << each.status;
        EXPECT_EQ(target.reasons, each.reasons) << std::hex << each.status;
    }
}

TEST(DiscoverPrinters, AChangeIsReportedOnlyWhenAFieldChanged) {
    tavrel::printer target;
    winapi::printer_info_2 info;
    info.Attributes = winapi::PRINTER_ATTRIBUTE_LOCAL;
    info.pDriverName = "Acme LaserJet 9";
    // The first call fills make and model from the driver name, so it reports a change.
    EXPECT_TRUE(discover_printers_win32::update_status(target, info));
    target.dirty = false;
    // The same info again, with dirty cleared, gives no change.
    EXPECT_FALSE(discover_printers_win32::update_status(target, info));
    info.Status = winapi::PRINTER_STATUS_PAPER_OUT;
    // The paper-out bit alone is enough to report a change, through reasons.
    EXPECT_TRUE(discover_printers_win32::update_status(target, info));
    EXPECT_EQ(target.reasons, 0x80u);
    target.dirty = false;
    info.Attributes = winapi::PRINTER_ATTRIBUTE_NETWORK;
    // The attributes alone switch the type from local to network and count as a change.
    EXPECT_TRUE(discover_printers_win32::update_status(target, info));
    EXPECT_EQ(target.type, tavrel::printer::network_printer);
}

TEST(DiscoverPrinters, MakeAndModelComeFromTheDriverNameOnce) {
    struct row {
        std::string make, model, driver;
        std::string expected_make, expected_model;
    };
    // The first word of the driver name becomes the make and the rest the model. A single word
    // becomes only the model. Any existing make or model stops both from being derived, so "Kept"
    // make leaves model empty. Only the first space splits, as the last row shows.
    const std::vector<row> rows = {
        {"", "", "Acme Laser Pro", "Acme", "Laser Pro"},
        {"", "", "Deskjet", "", "Deskjet"},
        {"", "", "", "", ""},
        {"Kept", "", "Acme Laser Pro", "Kept", ""},
        {"", "Kept", "Acme Laser Pro", "", "Kept"},
        {"", "", "HP LaserJet 4 - IPP Everywhere", "HP", "LaserJet 4 - IPP Everywhere"},
    };
    for (const row& each : rows) {
        tavrel::printer target;
        target.make = each.make;
        target.model = each.model;
        winapi::printer_info_2 info;
        info.pDriverName = each.driver;
        discover_printers_win32::update_status(target, info);
        EXPECT_EQ(target.make, each.expected_make) << each.driver;
        EXPECT_EQ(target.model, each.expected_model) << each.driver;
    }
}

TEST(DiscoverPrinters, DisplayNamesAreCutAtTheServer) {
    // Cuts at the first '@' and drops trailing whitespace. "Office @ print.example" becomes
    // "Office", "a@b@c" becomes "a", and "@server" becomes empty.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Office @ print.example", "Office"},
        {"q@127.0.0.1:631", "q"},
        {"Front Desk \t ", "Front Desk"},
        {"Plain", "Plain"},
        {"@server", ""},
        {"a@b@c", "a"},
    };
    for (const auto& [name, shown] : rows)
        EXPECT_EQ(discover_printers_win32::display_name_of(name), shown) << name;
}

TEST(DiscoverPrinters, NewPrintersAreShownByTheQueuesDescription) {
    const struct {
        const char* name;
        const char* description;
        const char* shown;
    } rows[] = {
        {"Office_Colour", "Office Colour", "Office Colour"},
        {"Office_Colour", "", "Office_Colour"},
        {"Office_Colour", " \t", "Office_Colour"},
        {"Lobby@print.example", "Lobby printer ", "Lobby printer"},
        {"Lobby@print.example", "", "Lobby"},
    };
    for (const auto& row : rows) {
        winapi::printer_info_2 info;
        info.pPrinterName = row.name;
        info.pComment = row.description;
        EXPECT_EQ(discover_printers_win32::shown_name_of(info), row.shown)
            << row.name << "/" << row.description;
    }
}

TEST(DiscoverPrinters, VirtualDriversAreMatchedByCaseSensitiveSubstrings) {
    // The list is expected to hold 75 entries. A match needs an entry to occur inside the driver
    // name with the same case, and an empty name matches none.
    EXPECT_EQ(discover_printers_win32::virtual_drivers().size(), 75u);
    const std::vector<std::pair<std::string, bool>> rows = {
        {"Microsoft XPS Document Writer v4", true},
        {"microsoft xps document writer v4", false},
        {"HP hpfax driver", true},
        {"doPDF v7", true},
        {"doPDF", false}, // the entry ends with a space
        {"Snagit 12 Printer", true},
        {"Acme Laser Pro", false},
        {"", false},
        {"Win2PDF", true},
    };
    for (const auto& [driver, expected] : rows)
        EXPECT_EQ(discover_printers_win32::is_virtual_driver(driver), expected) << driver;
}

// ---- the comparison

// Takes every request and answers at once with status 0.
class recording_api : public tavrel::daemon {
public:
    std::vector<smart_ref<tavrel::service>> updated;
    std::vector<smart_ref<tavrel::service>> deleted;

    void update_services(const service_list& services, status_completion callback) override {
        updated.insert(updated.end(), services.begin(), services.end());
        callback(0);
    }
    void delete_services(const service_list& services, status_completion callback) override {
        deleted.insert(deleted.end(), services.begin(), services.end());
        callback(0);
    }
    void login(const std::string&, const std::string&, text_completion) override {}
    void set_directory_services(const domain_list&, status_completion) override {}
    void set_proxy(const smart_ref<rivlet::proxy>&, status_completion) override {}
    void set_log_level(std::int32_t, status_completion) override {}
    void update_namespaces(const namespace_list&, status_completion) override {}
    void delete_namespaces(const namespace_list&, status_completion) override {}
    void refresh_services(status_completion) override {}
    void delete_jobs(const job_list&, status_completion) override {}
    void store_string_for_key(const std::string&, const std::string&, std::int32_t,
                              status_completion) override {}
    void store_integer_for_key(const std::string&, std::int32_t, std::int32_t, status_completion) override {}
    void retrieve_integer_for_key(const std::string&, integer_completion) override {}
    void retrieve_string_for_key(const std::string&, text_completion) override {}
    void delete_value_for_key(const std::string&, status_completion) override {}
    void killall(std::int32_t, status_completion) override {}
    void ping(const std::string&, const std::string&, status_completion) override {}
    void backup(const std::string&, status_completion) override {}
    void restore(const std::string&, status_completion) override {}
    void noop(status_completion) override {}
    void print_file_update(std::int64_t, std::int32_t, std::int32_t, status_completion) override {}
    void on_properties_changed(properties_callback, status_completion) override {}
    void on_namespaces_changed(update_callback<tavrel::nomspace>, delete_callback,
                               status_completion) override {}
    void on_services_changed(update_callback<tavrel::service>, delete_callback, status_completion) override {}
    void on_jobs_changed(std::uint32_t, std::int64_t, update_callback<tavrel::printer::job>, delete_callback,
                         status_completion) override {}
    void set_springboard(bool, status_completion) override {}

    // Compares by name as a set, so the order and repeats of requests do not matter to the tests.
    std::set<std::string> names(const std::vector<smart_ref<tavrel::service>>& services) const {
        std::set<std::string> found;
        for (const smart_ref<tavrel::service>& one : services)
            found.insert(one->name);
        return found;
    }
};

// A spooler the test describes: its printers by name with their Status; a name in unreadable cannot be
// opened once; listing fails while broken.
class described_spooler : public discover_printers_win32 {
public:
    // The mask chooses which stored types are compared. The tests expect the spooler to be asked
    // for flags equal to twice the mask: mask 1 gives PRINTER_ENUM_LOCAL.
    explicit described_spooler(std::int32_t mask) : discover_printers_win32(mask) {}

    std::map<std::string, std::uint32_t> printers; // name to Status
    // Printers without an entry get PRINTER_ATTRIBUTE_LOCAL.
    std::map<std::string, std::uint32_t> attributes;
    // Printers without an entry get an ipp URI that is not on port 9631, so it never points back.
    std::map<std::string, std::string> devices; // name to device URI
    // Each name fails one get_printer and is erased by that failure.
    std::set<std::string> unreadable;
    bool broken = false;
    // Records the flags of the last enum_printers call, for the masked-enumeration checks.
    std::uint32_t flags_asked = 0;
    recording_api api;

protected:
    // Lists printers in name order, as the map keeps them. With no printers the callback is
    // skipped and true is returned, which the mask test uses. While broken, it returns false
    // without listing.
    bool enum_printers(std::uint32_t flags, const printers_callback& callback) override {
        flags_asked = flags;
        if (broken)
            return false;
        std::vector<winapi::printer_info_4> listed;
        for (const auto& [name, status] : printers)
            listed.push_back(
                {name, "", attributes.count(name) ? attributes[name] : winapi::PRINTER_ATTRIBUTE_LOCAL});
        if (!listed.empty())
            callback(listed);
        return true;
    }
    bool get_printer(const std::string& name, const printer_callback& callback) override {
        // A passing failure: the next look succeeds.
        if (unreadable.erase(name) != 0 || !printers.count(name))
            return false;
        winapi::printer_info_2 info;
        info.pPrinterName = name;
        info.pDriverName = "Acme Laser";
        info.pPortName = devices.count(name) ? devices[name] : "ipp://printer.example/ipp/print";
        info.Status = printers[name];
        info.Attributes = attributes.count(name) ? attributes[name] : winapi::PRINTER_ATTRIBUTE_LOCAL;
        callback(info);
        return true;
    }
    // Builds the printer with update_status alone, with no database or spooler work. The driver
    // name "Acme Laser" then gives make and model to new printers.
    smart_ref<tavrel::printer> setup_printer(const std::string& name,
                                             const winapi::printer_info_2& info) override {
        const smart_ref<tavrel::printer> made = rivlet::make_ref<tavrel::printer>();
        made->name = name;
        update_status(*made, info);
        return made;
    }
    // Routes every request the comparison makes to the recording api.
    tavrel::daemon& service_api() override { return api; }
};

class DiscoverPrintersComparison : public ::testing::Test {
protected:
    // Each test starts with a new in-memory database holding only the service table.
    void SetUp() override {
        ASSERT_TRUE(rivlet::database::manager::create(u":memory:"));
        ASSERT_TRUE(tavrel::service::create_table());
    }
    void TearDown() override { rivlet::database::manager::create(u":memory:"); }

    // Stored printers already have make and model, so a listed printer with the same name and
    // Status 0 is not expected to be sent again. The uuid is set only when one is given.
    static void store(const std::string& name, std::int32_t type, const std::string& uuid = std::string()) {
        const smart_ref<tavrel::printer> stored = rivlet::make_ref<tavrel::printer>();
        if (!uuid.empty())
            stored->uuid = uuid;
        stored->name = name;
        stored->type = type;
        stored->make = "Acme";
        stored->model = "Laser";
        ASSERT_TRUE(stored->save(true));
    }
};

TEST_F(DiscoverPrintersComparison, GoneAreDeletedChangedUpdatedNewAddedAndOthersLeftAlone) {
    // A row that is not a printer comes first: the printers after it are still examined.
    ASSERT_TRUE(rivlet::make_ref<tavrel::service>("_http._tcp")->save(true));
    store("kept", tavrel::printer::local_printer);
    store("changed", tavrel::printer::local_printer);
    store("gone", tavrel::printer::local_printer);
    store("unreadable", tavrel::printer::local_printer);
    store("virtual", tavrel::printer::virtual_printer);
    store("connection@server", tavrel::printer::network_printer);
    // Expected with mask 1: "gone" is deleted because it is no longer listed. "changed" is
    // updated. "fresh" is sent as new. "kept" is left alone. "unreadable" is neither deleted nor
    // updated despite its failed read. "virtual" and "connection@server" are outside the mask. The
    // fax queue and the offline queue are not added.
    const smart_ref<described_spooler> task = rivlet::make_ref<described_spooler>(1);
    task->printers = {{"kept", 0},       {"changed", winapi::PRINTER_STATUS_PAPER_OUT},
                      {"unreadable", 0}, {"fresh", 0},
                      {"fax", 0},        {"offline", winapi::PRINTER_STATUS_OFFLINE}};
    task->attributes["fax"] = winapi::PRINTER_ATTRIBUTE_LOCAL | winapi::PRINTER_ATTRIBUTE_FAX;
    task->unreadable = {"unreadable"};
    task->discover_printers();

    EXPECT_EQ(task->flags_asked, winapi::PRINTER_ENUM_LOCAL);
    EXPECT_EQ(task->api.names(task->api.deleted), (std::set<std::string>{"gone"}));
    EXPECT_EQ(task->api.names(task->api.updated), (std::set<std::string>{"changed", "fresh"}));
    for (const smart_ref<tavrel::service>& one : task->api.updated) {
        const smart_ref<tavrel::printer> sent = tavrel::printer::from_service(one);
        ASSERT_TRUE(sent);
        if (sent->name == "changed") {
            // The changed printer is sent as its stored row, with a non-zero oid, the new
            // paper-out reason and a set last_updated. A new printer has oid 0.
            EXPECT_NE(sent->oid, 0);
            EXPECT_EQ(sent->reasons, 0x80u);
            EXPECT_GT(sent->last_updated, 0);
        } else {
            EXPECT_EQ(sent->oid, 0);
        }
    }
}

// Queues whose device is one of this service's printers are never shared (their jobs would go round);
// one stored before goes. Other devices, also on port 9631, are queues like any other.
TEST_F(DiscoverPrintersComparison, QueuesThatLeadBackToThisServiceAreNotShared) {
    // Stored as the uuid of this service's own printers. The test expects them to be found by
    // device URIs in several forms.
    const std::string own = "6a1b9f0e-33c1-4d52-8e0f-5b7a2c9d4e10";
    // Stored in a different layout from the uuid in "Older over DNS-SD", yet the test expects both
    // to name the same printer.
    const std::string older = "3B5DD224-9BD5EE47-A8628BAE-56405545";
    store("Folder", tavrel::printer::virtual_printer, own);
    store("Older", tavrel::printer::virtual_printer, older);
    store("Looped before", tavrel::printer::local_printer);
    // Expected to point back: any host on port 9631 under /printer/ with a stored uuid, in any
    // case and with or without a trailing slash, and a DNS-SD URI whose uuid query names a stored
    // one. Port 631, an unknown uuid, or another path does not point back.
    const std::map<std::string, std::string> devices = {
        {"Looped before", "ipp://localhost:9631/printer/" + own},
        {"By host name", "ipp://this-host.local:9631/printer/" + own + "/"},
        {"Upper case", "ipps://127.0.0.1:9631/printer/6A1B9F0E-33C1-4D52-8E0F-5B7A2C9D4E10"},
        {"Older form", "ipp://localhost:9631/printer/" + older},
        {"Over DNS-SD", "dnssd://Folder._ipp._tcp.local/?uuid=" + own},
        {"Older over DNS-SD", "dnssd://Older._ipp._tcp.local/?uuid=24d25d3b-d59b-47ee-a862-8bae56405545"},
        {"Other port", "ipp://localhost:631/printer/" + own},
        {"Unknown uuid", "ipp://localhost:9631/printer/0c4f7d2a-9e81-4b36-a5c2-7d1e0f3b8a64"},
        {"Other instance", "dnssd://Elsewhere._ipp._tcp.local/?uuid=0c4f7d2a-9e81-4b36-a5c2-7d1e0f3b8a64"},
        {"Other path", "ipp://localhost:9631/ipp/print"},
    };
    const smart_ref<described_spooler> task = rivlet::make_ref<described_spooler>(1);
    for (const auto& [name, uri] : devices) {
        task->printers[name] = 0;
        task->devices[name] = uri;
    }
    task->discover_printers();
    EXPECT_EQ(task->api.names(task->api.deleted), (std::set<std::string>{"Looped before"}));
    EXPECT_EQ(task->api.names(task->api.updated),
              (std::set<std::string>{"Other port", "Unknown uuid", "Other instance", "Other path"}));
    // points_back is static, yet its answers here depend on which uuids were stored above.
    for (const auto& [name, uri] : devices)
        EXPECT_EQ(discover_printers_win32::points_back(uri), name != "Other port" && name != "Unknown uuid" &&
                                                                 name != "Other instance" &&
                                                                 name != "Other path")
            << uri;
}

// The spooler lists nothing, so every stored printer of a masked type is deleted. The virtual
// printer is never touched, and mask 3 asks for both local and connection queues.
TEST_F(DiscoverPrintersComparison, MasksTouchOnlyTheirTypes) {
    store("local", tavrel::printer::local_printer);
    store("connection@server", tavrel::printer::network_printer);
    store("virtual", tavrel::printer::virtual_printer);
    const std::vector<std::pair<std::int32_t, std::set<std::string>>> rows = {
        {1, {"local"}},
        {2, {"connection@server"}},
        {3, {"local", "connection@server"}},
    };
    for (const auto& [mask, deleted] : rows) {
        const smart_ref<described_spooler> task = rivlet::make_ref<described_spooler>(mask);
        task->discover_printers();
        EXPECT_EQ(task->flags_asked, static_cast<std::uint32_t>(mask * 2)) << mask;
        EXPECT_EQ(task->api.names(task->api.deleted), deleted) << mask;
        EXPECT_TRUE(task->api.updated.empty()) << mask;
    }
}

// A failed listing is not taken as an empty spooler. The stored "local" survives, and the listed
// "fresh" is never added.
TEST_F(DiscoverPrintersComparison, ASpoolerThatCannotBeReadChangesNothing) {
    store("local", tavrel::printer::local_printer);
    const smart_ref<described_spooler> task = rivlet::make_ref<described_spooler>(1);
    task->printers = {{"fresh", 0}};
    task->broken = true;
    task->discover_printers();
    EXPECT_TRUE(task->api.deleted.empty());
    EXPECT_TRUE(task->api.updated.empty());
}

// A stored printer that the spooler still lists unchanged produces no request in either direction.
TEST_F(DiscoverPrintersComparison, AnUnchangedSpoolerSendsNothing) {
    store("kept", tavrel::printer::local_printer);
    const smart_ref<described_spooler> task = rivlet::make_ref<described_spooler>(1);
    task->printers = {{"kept", 0}};
    task->discover_printers();
    EXPECT_TRUE(task->api.deleted.empty());
    EXPECT_TRUE(task->api.updated.empty());
}

} // namespace
