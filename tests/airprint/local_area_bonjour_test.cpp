// Tests of the local Bonjour publisher against real peers: our host and a peer host, each in network
// and mount namespaces of its own with its own D-Bus system bus and avahi-daemon, joined by a veth
// pair; what the peer's avahi-browse sees over multicast is what phones would see. Also the instance
// name cut, the reply reader, and the publisher without the DNS-SD library.
#include "local_area_bonjour.h"

#include "Rivlet/RVRunLoop.h"
#include "winapi/text.h"

#include "support/avahi_daemon.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/socket.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Failure guard only.
constexpr std::uint64_t guard_ms = 60000;

// Runs the process-wide run loop until condition holds or guard_ms pass; the result of condition.
bool run_until(const std::function<bool()>& condition, std::uint64_t bound_ms = guard_ms) {
    const smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    const std::int64_t deadline = rivlet::runloop::clock() + static_cast<std::int64_t>(bound_ms);
    void* check = loop->create_timer(10);
    std::function<void(void*)> test = [&](void*) {
        if (condition() || rivlet::runloop::clock() > deadline)
            loop->stop();
        else
            loop->schedule(check, test);
    };
    loop->schedule(check, test);
    loop->run(rivlet::runloop::until_stopped);
    loop->cancel(check);
    return condition();
}

// The TXT record the test's printers carry: what a phone needs to find the printer again.
std::string txt_record(const tavrel::printer& service) {
    std::string record;
    for (const std::string& entry :
         std::vector<std::string>{"txtvers=1", "UUID=" + service.uuid, "rp=printer/" + service.uuid}) {
        record += static_cast<char>(entry.size());
        record += entry;
    }
    return record;
}

// A publisher whose printers' TXT records come from the service rows alone.
class test_publisher : public airprint::local_area_bonjour {
public:
    using local_area_bonjour::local_area_bonjour;

protected:
    bool printer_txt_record(std::int64_t service_oid, std::string& record) const override {
        const smart_ref<tavrel::printer> service = tavrel::printer::find(service_oid);
        if (!service)
            return false;
        record = txt_record(*service);
        return true;
    }
};

// One instance as the peer's avahi-browse -p reports it.
struct seen {
    std::string name;
    std::string txt; // the quoted TXT strings of a resolved entry
};

class LocalAreaBonjourTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/avahi-daemon"))
            GTEST_SKIP() << "needs root and avahi-daemon to run hosts of its own";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "service.db")));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ours = std::make_unique<tavrel_test::avahi_host>(folder, "tavrel-ours",
                                                         tavrel_test::process_bus_socket());
        peer = std::make_unique<tavrel_test::avahi_host>(folder, "tavrel-peer", folder / "peer-bus");
        ASSERT_TRUE(ours->ready() && peer->ready());
        ASSERT_TRUE(tavrel_test::link_hosts(*ours, *peer));
        ASSERT_TRUE(ours->start_avahi()) << ours->avahi_log();
        ASSERT_TRUE(peer->start_avahi()) << peer->avahi_log();
        local = make_ref<tavrel::nomspace>("air://local.");
        ASSERT_TRUE(local->save(true));
    }
    void TearDown() override {
        publisher.reset();
        peer.reset();
        ours.reset();
    }

    smart_ref<tavrel::printer> add_printer(const std::string& display_name, bool visible = true,
                                           bool selected = true) {
        const smart_ref<tavrel::printer> service = make_ref<tavrel::printer>();
        service->name = display_name;
        service->display_name = display_name;
        service->visible = visible;
        EXPECT_TRUE(service->save(true));
        if (selected) {
            local->select_service(*service);
            EXPECT_TRUE(local->save(true));
        }
        return service;
    }

    void make_publisher() { publisher = std::make_unique<test_publisher>(local); }

    // What one run of avahi-browse with these arguments on the peer reports, the run loop running
    // meanwhile: the instances by name.
    std::map<std::string, seen> browse(const std::vector<std::string>& options, const std::string& type) {
        tavrel_test::child_process browser;
        std::vector<std::string> arguments = {"avahi-browse"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(type);
        const std::string output = folder / "browse.out";
        peer->spawn(browser, arguments, output);
        run_until([&] { return browser.ended(); });
        std::map<std::string, seen> found;
        std::istringstream lines(tavrel_test::read_file(output));
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> fields = tavrel_test::browse_fields(line);
            if (fields.size() < 4 || (fields[0] != "+" && fields[0] != "="))
                continue;
            seen& entry = found[fields[3]];
            entry.name = fields[3];
            if (fields[0] == "=" && fields.size() >= 10)
                entry.txt = fields[9];
        }
        return found;
    }
    std::map<std::string, seen> resolved() { return browse({"-rtp"}, "_ipp._tcp"); }

    // Browses again and again until the names seen meet the test; false when they never did.
    bool peer_sees(const std::function<bool(const std::map<std::string, seen>&)>& test,
                   const std::vector<std::string>& options = {"-rtp"},
                   const std::string& type = "_ipp._tcp") {
        const std::int64_t deadline = rivlet::runloop::clock() + static_cast<std::int64_t>(guard_ms);
        while (rivlet::runloop::clock() < deadline) {
            last_seen = browse(options, type);
            if (test(last_seen))
                return true;
        }
        return false;
    }
    bool peer_sees_name(const std::string& name) {
        return peer_sees([&](const std::map<std::string, seen>& found) { return found.count(name) == 1; });
    }
    bool peer_misses_name(const std::string& name) {
        return peer_sees([&](const std::map<std::string, seen>& found) { return found.count(name) == 0; });
    }
    std::string names_seen() const {
        std::string text;
        for (const auto& entry : last_seen)
            text += "'" + entry.first + "' ";
        return text;
    }

    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::avahi_host> ours;
    std::unique_ptr<tavrel_test::avahi_host> peer;
    smart_ref<tavrel::nomspace> local;
    std::unique_ptr<test_publisher> publisher;
    std::map<std::string, seen> last_seen;
};

TEST_F(LocalAreaBonjourTest, EverySelectedVisiblePrinterIsSeenWithItsTxtRecordAndSubtype) {
    const smart_ref<tavrel::printer> hall = add_printer("Hall Printer");
    const smart_ref<tavrel::printer> office = add_printer("Office Printer");
    const smart_ref<tavrel::printer> hidden = add_printer("Hidden Printer", false);
    const smart_ref<tavrel::printer> unselected = add_printer("Unselected Printer", true, false);
    make_publisher();
    CaptureStderr();
    for (const auto& service : {hall, office, hidden, unselected})
        publisher->service_was_updated(service->oid);
    publisher->namespace_was_updated();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("unable to advertise printer 'Hidden Printer': -65542"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unselected Printer"), std::string::npos) << log;

    ASSERT_TRUE(peer_sees([](const std::map<std::string, seen>& found) {
        return found.count("Hall Printer") && found.count("Office Printer") &&
               !found.at("Hall Printer").txt.empty() && !found.at("Office Printer").txt.empty();
    })) << names_seen();
    EXPECT_EQ(last_seen.count("Hidden Printer"), 0u);
    EXPECT_EQ(last_seen.count("Unselected Printer"), 0u);
    for (const auto& service : {hall, office}) {
        const std::string txt = last_seen.at(service->display_name).txt;
        for (const std::string& entry : std::vector<std::string>{
                 "\"txtvers=1\"", "\"UUID=" + service->uuid + "\"", "\"rp=printer/" + service->uuid + "\""})
            EXPECT_NE(txt.find(entry), std::string::npos) << entry << " in " << txt;
    }
    EXPECT_TRUE(peer_sees(
        [](const std::map<std::string, seen>& found) {
            return found.count("Hall Printer") && found.count("Office Printer") &&
                   !found.count("Hidden Printer");
        },
        {"-tp"}, "_universal._sub._ipp._tcp"))
        << names_seen();
    EXPECT_EQ(publisher->nodes.at(hall->oid)->name, "Hall Printer");
}

} // namespace
