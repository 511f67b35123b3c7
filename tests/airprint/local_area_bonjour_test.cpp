// Tests of the local Bonjour publisher against real peers: our host and a peer host, each in network
// and mount namespaces of its own with its own D-Bus system bus and avahi-daemon, joined by a veth
// pair; what the peer's avahi-browse sees over multicast is what phones would see. Also the instance
// name cut, the reply reader, and the publisher without the DNS-SD library.
#include "airprint.h"
#include "local_area_bonjour.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "winapi/text.h"

#include "support/avahi_daemon.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Failure guard only.
constexpr std::uint64_t bonjour_guard_ms = 60000;
// Failure guard only: a thousand printers' registrations taken by avahi-daemon one call at a time.
constexpr std::uint64_t settle_ms = 300000;

// Runs the process-wide run loop until condition holds or guard_ms pass; the result of condition.
bool run_until(const std::function<bool()>& condition, std::uint64_t bound_ms = bonjour_guard_ms) {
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

// A manager whose publishers the test reaches; without publishing it only keeps the printers.
class test_manager : public airprint::manager {
public:
    explicit test_manager(bool publishing = true) : publishing_(publishing) {}

    airprint::local_area_bonjour* publisher(std::int64_t namespace_oid) {
        const auto found = publishers.find(namespace_oid);
        return found == publishers.end() ? nullptr
                                         : dynamic_cast<airprint::local_area_bonjour*>(found->second.get());
    }

protected:
    std::unique_ptr<publishing::nomspace> make_publisher(const tavrel::nomspace& row) override {
        return publishing_ ? airprint::manager::make_publisher(row) : nullptr;
    }

private:
    bool publishing_;
};

// One instance as the peer's avahi-browse -p reports it.
struct seen {
    std::string name;
    std::string txt; // the quoted TXT strings of a resolved entry
};

class LocalAreaBonjourTest : public ::testing::Test {
public:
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
        manager->did_initialize();
        ASSERT_NE(publisher(), nullptr);
    }
    void TearDown() override {
        manager->will_terminate();
        peer_publisher.stop();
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

    // Holds up every answer of a host's avahi-daemon while it lives (SIGCONT may end that earlier).
    struct held_daemon {
        explicit held_daemon(tavrel_test::avahi_host& host) : host(host) { host.signal_avahi(SIGSTOP); }
        ~held_daemon() { host.signal_avahi(SIGCONT); }
        tavrel_test::avahi_host& host;
    };

    // The manager's publisher of "air://local.".
    airprint::local_area_bonjour* publisher() { return manager->publisher(local->oid); }
    const std::shared_ptr<airprint::local_area_bonjour::node>& node_of(const tavrel::printer& service) {
        return publisher()->nodes.at(service.oid);
    }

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

    // Browses again and again until the names seen meet the test; false when they never did.
    bool peer_sees(const std::function<bool(const std::map<std::string, seen>&)>& test,
                   const std::vector<std::string>& options = {"-rtp"},
                   const std::string& type = "_ipp._tcp") {
        const std::int64_t deadline = rivlet::runloop::clock() + static_cast<std::int64_t>(bonjour_guard_ms);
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
    smart_ref<test_manager> manager = make_ref<test_manager>();
    std::map<std::string, seen> last_seen;
    tavrel_test::child_process peer_publisher;
};

// The quoted strings of an avahi-browse TXT field, in the order given.
std::vector<std::string> txt_entries(const std::string& field) {
    std::vector<std::string> entries;
    for (std::size_t at = field.find('"'); at != std::string::npos; at = field.find('"', at + 1)) {
        const std::size_t end = field.find('"', at + 1);
        if (end == std::string::npos)
            break;
        entries.push_back(field.substr(at + 1, end - at - 1));
        at = end;
    }
    return entries;
}

TEST_F(LocalAreaBonjourTest, EverySelectedVisiblePrinterIsSeenWithItsTxtRecordAndSubtype) {
    const smart_ref<tavrel::printer> hall = add_printer("Hall Printer", true, false);
    hall->bpp = 24;
    ASSERT_TRUE(hall->save(true));
    const smart_ref<tavrel::printer> office = add_printer("Office Printer", true, false);
    office->secure = true;
    office->duplex = true;
    office->location = "Second floor";
    ASSERT_TRUE(office->save(true));
    const smart_ref<tavrel::printer> hidden = add_printer("Hidden Printer", false, false);
    const smart_ref<tavrel::printer> unselected = add_printer("Unselected Printer", true, false);
    CaptureStderr();
    for (const auto& service : {hall, office, hidden})
        local->select_service(*service);
    ASSERT_TRUE(local->save(true));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("unable to advertise printer 'Hidden Printer': -65542"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unselected Printer"), std::string::npos) << log;

    ASSERT_TRUE(peer_sees([](const std::map<std::string, seen>& found) {
        return found.count("Hall Printer") && found.count("Office Printer") &&
               !found.at("Hall Printer").txt.empty() && !found.at("Office Printer").txt.empty();
    })) << names_seen();
    EXPECT_EQ(last_seen.count("Hidden Printer"), 0u);
    EXPECT_EQ(last_seen.count("Unselected Printer"), 0u);
    const std::string pdl = "pdl=application/pdf,image/jpeg,image/png,image/urf";
    const std::vector<std::string> hall_entries = {"txtvers=1",
                                                   "qtotal=1",
                                                   "priority=0",
                                                   "Color=T",
                                                   "Duplex=F",
                                                   "Copies=T",
                                                   "UUID=" + hall->uuid,
                                                   "qp=N",
                                                   "URF=W8,SRGB24,CP255,RS300-600",
                                                   pdl,
                                                   "rp=printer/" + hall->uuid,
                                                   "TLS=1.2"};
    const std::vector<std::string> office_entries = {"txtvers=1",
                                                     "qtotal=1",
                                                     "priority=0",
                                                     "Color=F",
                                                     "Duplex=T",
                                                     "Copies=T",
                                                     "UUID=" + office->uuid,
                                                     "qp=N",
                                                     "air=username,password",
                                                     "URF=W8,DM3,SRGB24,CP255,RS300-600",
                                                     pdl,
                                                     "rp=printer/" + office->uuid,
                                                     "TLS=1.2",
                                                     "note=Second floor"};
    // avahi-browse lists a record's entries last first.
    std::vector<std::string> hall_seen = txt_entries(last_seen.at("Hall Printer").txt);
    std::vector<std::string> office_seen = txt_entries(last_seen.at("Office Printer").txt);
    std::reverse(hall_seen.begin(), hall_seen.end());
    std::reverse(office_seen.begin(), office_seen.end());
    EXPECT_EQ(hall_seen, hall_entries);
    EXPECT_EQ(office_seen, office_entries);

    EXPECT_TRUE(peer_sees(
        [](const std::map<std::string, seen>& found) {
            return found.count("Hall Printer") && found.count("Office Printer") &&
                   !found.count("Hidden Printer");
        },
        {"-tp"}, "_universal._sub._ipp._tcp"))
        << names_seen();
    EXPECT_EQ(node_of(*hall)->name, "Hall Printer");

    // The same printers over TLS, with the same record, and with the subtype too.
    ASSERT_TRUE(peer_sees(
        [](const std::map<std::string, seen>& found) {
            return found.count("Hall Printer") && found.count("Office Printer") &&
                   !found.at("Hall Printer").txt.empty() && !found.at("Office Printer").txt.empty();
        },
        {"-rtp"}, "_ipps._tcp"))
        << names_seen();
    EXPECT_EQ(last_seen.count("Hidden Printer"), 0u);
    EXPECT_EQ(last_seen.count("Unselected Printer"), 0u);
    hall_seen = txt_entries(last_seen.at("Hall Printer").txt);
    office_seen = txt_entries(last_seen.at("Office Printer").txt);
    std::reverse(hall_seen.begin(), hall_seen.end());
    std::reverse(office_seen.begin(), office_seen.end());
    EXPECT_EQ(hall_seen, hall_entries);
    EXPECT_EQ(office_seen, office_entries);
    EXPECT_TRUE(peer_sees(
        [](const std::map<std::string, seen>& found) {
            return found.count("Hall Printer") && found.count("Office Printer") &&
                   !found.count("Hidden Printer");
        },
        {"-tp"}, "_universal._sub._ipps._tcp"))
        << names_seen();
}

// One change to a published printer and what the peer must come to see afterwards.
struct publisher_case {
    const char* label;
    std::string display_name;
    // Before the printer is published.
    std::function<void(LocalAreaBonjourTest&)> before;
    // After it was published; the log of this step is kept.
    std::function<void(LocalAreaBonjourTest&, tavrel::printer&)> act;
    std::function<void(LocalAreaBonjourTest&, tavrel::printer&, const std::string& log)> check;
};

void PrintTo(const publisher_case& each, std::ostream* out) {
    *out << each.label;
}

// Waits until the peer sees the printer under its display name.
void wait_seen(LocalAreaBonjourTest& test, const tavrel::printer& service);

// Starts our avahi-daemon again and waits until the node's retry has registered its printer.
void registered_again(LocalAreaBonjourTest& test, const airprint::local_area_bonjour::node& node) {
    ASSERT_TRUE(test.ours->start_avahi()) << test.ours->avahi_log();
    EXPECT_TRUE(run_until([&] { return node.registration != nullptr && node.retry_delay() == 0; }));
}

// The daemon's going and coming back are said once each, at the usual levels; the failed
// registrations and their retries say nothing there.
void expect_told_once_each_way(const std::string& log) {
    EXPECT_EQ(tavrel_test::count_of(log, "No Bonjour daemon (avahi-daemon) answers"), 1u) << log;
    EXPECT_EQ(tavrel_test::count_of(log, "The Bonjour daemon (avahi-daemon) answers again"), 1u) << log;
    EXPECT_EQ(log.find("the registration of printer"), std::string::npos) << log;
}

class LocalAreaBonjourCases : public LocalAreaBonjourTest,
                              public ::testing::WithParamInterface<publisher_case> {};

// 70 bytes; its 63rd byte is the first of an "é".
const std::string seventy_bytes = "Imprimante couleur du secrétariat général au 2 étage, côté cours";

const std::vector<publisher_case> publisher_cases = {
    {"Rename", "Before Rename", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         service.display_name = "After Rename";
         ASSERT_TRUE(service.save(true));
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string&) {
         EXPECT_TRUE(test.peer_sees([](const std::map<std::string, seen>& found) {
             return found.count("After Rename") && !found.count("Before Rename");
         })) << test.names_seen();
         // The TLS registration goes and comes with the plain one.
         EXPECT_TRUE(test.peer_sees(
             [](const std::map<std::string, seen>& found) {
                 return found.count("After Rename") && !found.count("Before Rename");
             },
             {"-tp"}, "_ipps._tcp"))
             << test.names_seen();
     }},
    {"DeselectThenSelectAgain", "Desk Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         test.local->selected_services.erase(service.oid);
         ASSERT_TRUE(test.local->save(true));
         EXPECT_TRUE(test.peer_misses_name("Desk Printer")) << test.names_seen();
         test.local->select_service(service);
         ASSERT_TRUE(test.local->save(true));
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string&) {
         EXPECT_TRUE(test.peer_sees_name("Desk Printer")) << test.names_seen();
     }},
    {"Hidden", "Hidden Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         service.visible = false;
         ASSERT_TRUE(service.save(true));
         ASSERT_TRUE(test.local->save(true));
     },
     [](LocalAreaBonjourTest& test, tavrel::printer& service, const std::string& log) {
         EXPECT_NE(log.find("unable to advertise printer 'Hidden Printer': -65542"), std::string::npos)
             << log;
         EXPECT_TRUE(test.peer_misses_name("Hidden Printer")) << test.names_seen();
         EXPECT_EQ(test.node_of(service)->registration, nullptr);
     }},
    {"NamespaceDeleted", "Lobby Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         test.local->remove();
         EXPECT_EQ(test.publisher(), nullptr);
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string&) {
         EXPECT_TRUE(test.peer_misses_name("Lobby Printer")) << test.names_seen();
     }},
    {"BonjourStoppedThenStarted", "Studio Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         test.ours->stop_avahi();
         test.manager->bonjour_was_changed(false);
         EXPECT_EQ(test.node_of(service)->registration, nullptr);
         EXPECT_TRUE(test.peer_misses_name("Studio Printer")) << test.names_seen();
         ASSERT_TRUE(test.ours->start_avahi()) << test.ours->avahi_log();
         test.manager->bonjour_was_changed(true);
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string&) {
         EXPECT_TRUE(test.peer_sees_name("Studio Printer")) << test.names_seen();
     }},
    {"BonjourRestartedUnseenByTheWatcher", "Annex Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         const auto& node = test.node_of(service);
         test.ours->stop_avahi();
         // The dropped registration's reply arrives and clears the node.
         EXPECT_TRUE(run_until([&] { return node->registration == nullptr; }));
         registered_again(test, *node);
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string& log) {
         expect_told_once_each_way(log);
         EXPECT_TRUE(test.peer_sees_name("Annex Printer")) << test.names_seen();
     }},
    {"BonjourDownPastTheFirstRetry", "Vault Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         const auto& node = test.node_of(service);
         test.ours->stop_avahi();
         EXPECT_TRUE(
             run_until([&] { return node->retry_delay() == airprint::local_area_bonjour::first_retry_ms; }));
         // The first retry finds no daemon and backs off further.
         EXPECT_TRUE(run_until(
             [&] { return node->retry_delay() == 2 * airprint::local_area_bonjour::first_retry_ms; }));
         registered_again(test, *node);
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string& log) {
         expect_told_once_each_way(log);
         EXPECT_TRUE(test.peer_sees_name("Vault Printer")) << test.names_seen();
     }},
    // The watcher finds the daemon gone before any registration fails: the registration is withdrawn
    // and tried again all the same, and is back once the daemon is, though no printer changed and the
    // watcher has not seen it return.
    {"BonjourStoppedSeenByTheWatcherOnly", "Attic Printer", nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         wait_seen(test, service);
         const auto& node = test.node_of(service);
         test.manager->bonjour_was_changed(false);
         test.ours->stop_avahi();
         EXPECT_EQ(node->registration, nullptr);
         EXPECT_TRUE(run_until(
             [&] { return node->retry_delay() == 2 * airprint::local_area_bonjour::first_retry_ms; }));
         registered_again(test, *node);
     },
     [](LocalAreaBonjourTest& test, tavrel::printer&, const std::string& log) {
         expect_told_once_each_way(log);
         EXPECT_TRUE(test.peer_sees_name("Attic Printer")) << test.names_seen();
     }},
    {"SeventyByteName", seventy_bytes, nullptr, nullptr,
     [](LocalAreaBonjourTest& test, tavrel::printer& service, const std::string&) {
         // The name ends before the "é" that the 63rd byte begins.
         const std::string cut = seventy_bytes.substr(0, 62);
         ASSERT_EQ(seventy_bytes.size(), 70u);
         EXPECT_TRUE(test.peer_sees_name(cut)) << test.names_seen();
         EXPECT_EQ(test.node_of(service)->name, cut);
     }},
    {"NameTakenByAnotherHost", "Shared Name",
     [](LocalAreaBonjourTest& test) {
         test.peer->spawn(test.peer_publisher, {"avahi-publish", "-s", "Shared Name", "_ipp._tcp", "631"},
                          test.folder / "publish.out");
         ASSERT_TRUE(tavrel_test::wait_until([&] {
             return tavrel_test::read_file(test.folder / "publish.out").find("Established") !=
                    std::string::npos;
         }));
     },
     [](LocalAreaBonjourTest& test, tavrel::printer& service) {
         const auto& node = test.node_of(service);
         // The reply names the instance the Bonjour service chose.
         EXPECT_TRUE(run_until([&] { return node->name != "Shared Name"; })) << node->name;
     },
     [](LocalAreaBonjourTest& test, tavrel::printer& service, const std::string&) {
         const std::string ours = test.node_of(service)->name;
         EXPECT_TRUE(test.peer_sees([&](const std::map<std::string, seen>& found) {
             return found.count("Shared Name") && found.count(ours) &&
                    found.at(ours).txt.find(service.uuid) != std::string::npos;
         })) << test.names_seen();
     }},
};

void wait_seen(LocalAreaBonjourTest& test, const tavrel::printer& service) {
    ASSERT_TRUE(test.peer_sees_name(service.display_name)) << test.names_seen();
}

TEST_P(LocalAreaBonjourCases, PeerSeesTheChange) {
    const publisher_case& each = GetParam();
    if (each.before)
        each.before(*this);
    smart_ref<tavrel::printer> service = add_printer(each.display_name);
    CaptureStderr();
    if (each.act)
        each.act(*this, *service);
    const std::string log = GetCapturedStderr();
    each.check(*this, *service, log);
}

INSTANTIATE_TEST_SUITE_P(Changes, LocalAreaBonjourCases, ::testing::ValuesIn(publisher_cases),
                         [](const ::testing::TestParamInfo<publisher_case>& info) {
                             return info.param.label;
                         });

TEST_F(LocalAreaBonjourTest, APrinterNamedLikeAnotherOfThisComputerTakesTheNextFreeName) {
    const smart_ref<tavrel::printer> first = add_printer("Twin Printer");
    const smart_ref<tavrel::printer> second = add_printer("Twin Printer");
    EXPECT_EQ(node_of(*first)->name, "Twin Printer");
    EXPECT_EQ(node_of(*second)->name, "Twin Printer (2)");
    EXPECT_TRUE(peer_sees([](const std::map<std::string, seen>& found) {
        return found.count("Twin Printer") && found.count("Twin Printer (2)");
    })) << names_seen();
}

using tavrel_test::count_of;

// A thousand printers, far past the 256 D-Bus connections the bus gives one user, all reach the peer:
// their registrations share a few Avahi clients. One printer more registers that one alone and reads
// no other printer's row.
TEST_F(LocalAreaBonjourTest, AThousandPrintersAreAllSeenAndOneMoreRegistersOnlyItself) {
    constexpr std::size_t count = 1000;
    airprint::dns_sd::library& library = airprint::dns_sd::library::instance();
    const unsigned clients_before = library.clients_made();
    std::vector<smart_ref<tavrel::printer>> services;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Printer %04zu", i);
        services.push_back(add_printer(name, true, false));
    }
    for (const auto& service : services)
        local->select_service(*service);
    ASSERT_TRUE(local->save(true));
    // Published off the run loop: the peer's wait starts once avahi-daemon has taken them all.
    EXPECT_TRUE(run_until([&] { return library.waiting() == 0; }, settle_ms));
    ASSERT_TRUE(
        peer_sees([&](const std::map<std::string, seen>& found) { return found.size() >= count; }, {"-tp"}))
        << last_seen.size() << " seen";
    for (const auto& service : services)
        EXPECT_EQ(last_seen.count(service->display_name), 1u) << service->display_name;
    const unsigned clients = library.clients_made() - clients_before;
    // Two registrations a printer (_ipp and _ipps), 512 a client.
    EXPECT_GE(clients, 1u);
    EXPECT_LE(clients, 4u);

    std::map<std::int64_t, DNSServiceRef> registered;
    for (const auto& service : services) {
        registered[service->oid] = node_of(*service)->registration;
        ASSERT_NE(registered[service->oid], nullptr) << service->display_name;
    }
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::sql);
    CaptureStderr();
    const smart_ref<tavrel::printer> more = add_printer("One More");
    const std::string log = GetCapturedStderr();
    rivlet::log::set_level(level);
    for (const auto& service : services)
        EXPECT_EQ(node_of(*service)->registration, registered[service->oid]) << service->display_name;
    EXPECT_NE(node_of(*more)->registration, nullptr);
    // The added printer's row is read a few times; a read per printer would be a thousand.
    EXPECT_LE(count_of(log, "FROM service WHERE oid"), 10u);
    EXPECT_LE(count_of(log, "FROM namespace WHERE oid"), 3u);
    EXPECT_TRUE(peer_sees_name("One More")) << names_seen();
}

// Registrations wait on avahi-daemon's answers, never the run loop: with the daemon held up, a
// thousand printers selected at once are all queued, the run loop goes on, and once the daemon answers
// again the peer sees them all.
TEST_F(LocalAreaBonjourTest, TheRunLoopGoesOnWhileAvahiDaemonHoldsUpAThousandRegistrations) {
    constexpr std::size_t count = 1000;
    airprint::dns_sd::library& library = airprint::dns_sd::library::instance();
    // A client that runs before the daemon is held up.
    const smart_ref<tavrel::printer> first = add_printer("First Printer");
    ASSERT_TRUE(peer_sees_name("First Printer")) << names_seen();
    std::vector<smart_ref<tavrel::printer>> services;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Held %04zu", i);
        services.push_back(add_printer(name, true, false));
    }
    const held_daemon held(*ours);
    for (const auto& service : services)
        local->select_service(*service);
    CaptureStderr();
    ASSERT_TRUE(local->save(true));
    bool turned = false;
    rivlet::runloop::instance()->dispatch([&] { turned = true; });
    EXPECT_TRUE(run_until([&] { return turned; }));
    const std::string log = GetCapturedStderr();
    // Nothing was refused or failed while the daemon could not answer, and they wait for it (one call
    // that the daemon leaves unanswered fails after D-Bus's 25 s).
    EXPECT_EQ(log.find("unable to advertise"), std::string::npos) << log;
    for (const auto& service : services)
        EXPECT_NE(node_of(*service)->registration, nullptr) << service->display_name;
    EXPECT_GT(library.waiting(), count);

    ours->signal_avahi(SIGCONT);
    EXPECT_TRUE(run_until([&] { return library.waiting() == 0; }, settle_ms));
    ASSERT_TRUE(peer_sees([&](const std::map<std::string, seen>& found) { return found.size() >= count + 1; },
                          {"-tp"}))
        << last_seen.size() << " seen";
    for (const auto& service : services)
        EXPECT_EQ(last_seen.count(service->display_name), 1u) << service->display_name;
    EXPECT_EQ(last_seen.count("First Printer"), 1u);
}

// A computer may hold two namespace rows of "local.": each publisher registers every printer, and
// avahi-daemon takes the second registration of a name with the same records as the same service. So
// must the registrations' own check of the names they hold, also while avahi-daemon has not yet taken
// them: printers added one by one are each seen once, under their own name, never as "Name (2)".
TEST_F(LocalAreaBonjourTest, PrintersAddedOneByOneToTwoLocalNamespacesAreEachSeenOnceUnderTheirOwnName) {
    constexpr std::size_t count = 20;
    airprint::dns_sd::library& library = airprint::dns_sd::library::instance();
    const smart_ref<tavrel::nomspace> again = make_ref<tavrel::nomspace>("air://local.");
    ASSERT_TRUE(again->save(true));
    ASSERT_NE(manager->publisher(again->oid), nullptr);
    // A client that runs before the daemon is held up.
    const smart_ref<tavrel::printer> first = add_printer("First Printer");
    again->select_service(*first);
    ASSERT_TRUE(again->save(true));
    ASSERT_TRUE(peer_sees_name("First Printer")) << names_seen();
    const held_daemon held(*ours);
    // As the service's API adds a printer: its row, then every namespace's selection of it.
    std::vector<smart_ref<tavrel::printer>> services;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Added %02zu", i);
        services.push_back(add_printer(name));
        again->select_service(*services.back());
        ASSERT_TRUE(again->save(true));
    }
    EXPECT_GT(library.waiting(), 0u);
    for (const auto& service : services) {
        EXPECT_EQ(node_of(*service)->name, service->display_name);
        EXPECT_EQ(manager->publisher(again->oid)->nodes.at(service->oid)->name, service->display_name);
    }

    ours->signal_avahi(SIGCONT);
    EXPECT_TRUE(run_until([&] { return library.waiting() == 0; }, settle_ms));
    ASSERT_TRUE(peer_sees([&](const std::map<std::string, seen>& found) {
        return std::all_of(services.begin(), services.end(), [&](const smart_ref<tavrel::printer>& service) {
            return found.count(service->display_name) == 1;
        });
    })) << names_seen();
    for (const auto& entry : last_seen)
        EXPECT_EQ(entry.first.find(" ("), std::string::npos) << names_seen();
    EXPECT_EQ(last_seen.size(), count + 1) << names_seen();
    for (const auto& service : services) {
        EXPECT_EQ(node_of(*service)->name, service->display_name);
        EXPECT_EQ(manager->publisher(again->oid)->nodes.at(service->oid)->name, service->display_name);
    }
}

TEST(LocalAreaBonjourLibrary, WithoutTheLibraryEveryAttemptLogsServiceNotRunning) {
    tavrel_test::temp_folder folder;
    ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "service.db")));
    ASSERT_TRUE(tavrel::nomspace::create_table());
    ASSERT_TRUE(tavrel::service::create_table());
    const smart_ref<tavrel::nomspace> local = make_ref<tavrel::nomspace>("air://local.");
    const smart_ref<tavrel::printer> service = make_ref<tavrel::printer>();
    service->display_name = "Lonely Printer";
    ASSERT_TRUE(service->save(true));
    local->select_service(*service);
    ASSERT_TRUE(local->save(true));

    // The manager keeps the printers; the publisher under test is the only one.
    const smart_ref<test_manager> manager = make_ref<test_manager>(false);
    manager->did_initialize();
    CaptureStderr();
    airprint::dns_sd::library missing("libdns_sd-missing.so.1");
    EXPECT_FALSE(missing.loaded());
    airprint::local_area_bonjour publisher(*local, *manager, missing);
    publisher.service_was_updated(service->oid);
    publisher.service_was_updated(service->oid);
    publisher.namespace_was_updated();
    publisher.mdnsresponder_was_changed(true);
    const std::string log = GetCapturedStderr();
    std::size_t updated = 0;
    for (std::size_t at = log.find("unable to advertise (-65563) printer 'Lonely Printer'");
         at != std::string::npos; at = log.find("unable to advertise (-65563) printer", at + 1))
        ++updated;
    EXPECT_EQ(updated, 2u) << log;
    EXPECT_NE(log.find("unable to advertise printer 'Lonely Printer': -65563"), std::string::npos) << log;
    EXPECT_EQ(publisher.nodes.at(service->oid)->registration, nullptr);
    // The calls that return nothing do nothing.
    EXPECT_EQ(missing.DNSServiceRefSockFD(nullptr), -1);
    EXPECT_EQ(missing.DNSServiceProcessResult(nullptr), airprint::kDNSServiceErr_ServiceNotRunning);
    TXTRecordRef record;
    missing.TXTRecordCreate(&record, 0, nullptr);
    EXPECT_EQ(missing.TXTRecordSetValue(&record, "txtvers", 1, "1"),
              airprint::kDNSServiceErr_ServiceNotRunning);
    EXPECT_EQ(missing.TXTRecordGetLength(&record), 0);
    missing.TXTRecordDeallocate(&record);
    manager->will_terminate();
}

// A registration that avahi-daemon never took (none answers on the bus) is still the caller's: the
// library's end leaves it to be let go later, through the library that outlives it.
TEST(LocalAreaBonjourLibrary, ARegistrationRefusedForWantOfADaemonOutlivesItsLibrary) {
    // The process's own bus, on which no daemon is started here.
    tavrel_test::process_bus_socket();
    airprint::dns_sd::library kept(airprint::dns_sd::library_name);
    ASSERT_TRUE(kept.loaded());
    DNSServiceErrorType replied = kDNSServiceErr_NoError;
    const DNSServiceRegisterReply heard = [](DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                             const char*, const char*, const char*, void* context) {
        *static_cast<DNSServiceErrorType*>(context) = error;
    };
    DNSServiceRef reference = nullptr;
    {
        airprint::dns_sd::library gone(airprint::dns_sd::library_name);
        ASSERT_EQ(gone.DNSServiceRegister(&reference, 0, 0, "Orphan Printer", "_ipp._tcp", nullptr, nullptr,
                                          htons(631), 0, nullptr, heard, &replied),
                  kDNSServiceErr_NoError);
        pollfd readable{gone.DNSServiceRefSockFD(reference), POLLIN, 0};
        ASSERT_GE(readable.fd, 0);
        ASSERT_EQ(::poll(&readable, 1, static_cast<int>(bonjour_guard_ms)), 1);
        EXPECT_EQ(gone.DNSServiceProcessResult(reference), kDNSServiceErr_NoError);
        EXPECT_EQ(replied, kDNSServiceErr_Unknown);
    }
    kept.DNSServiceRefDeallocate(reference);
}

TEST(LocalAreaBonjourLibrary, TheLibraryLoadsWithoutItsCompatibilityWarning) {
    CaptureStderr();
    airprint::dns_sd::library& library = airprint::dns_sd::library::instance();
    ASSERT_TRUE(library.loaded());
    // Any call would warn without AVAHI_COMPAT_NOWARN; this one needs no daemon.
    char buffer[64];
    TXTRecordRef record;
    library.TXTRecordCreate(&record, sizeof buffer, buffer);
    EXPECT_EQ(library.TXTRecordSetValue(&record, "txtvers", 1, "1"), kDNSServiceErr_NoError);
    EXPECT_EQ(library.TXTRecordGetLength(&record), 10);
    EXPECT_EQ(std::string(buffer, 10), "\x09txtvers=1");
    library.TXTRecordDeallocate(&record);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

struct name_case {
    std::string display_name;
    unsigned number;
    std::string instance;
};

TEST(LocalAreaBonjourNames, DisplayNamesAreCutToOneLabelOnACharacterBoundary) {
    const std::string sixty_three(63, 'a');
    // "é" is two bytes, "€" three.
    const std::vector<name_case> cases = {
        {"Hall", 1, "Hall"},
        {"Hall", 2, "Hall (2)"},
        {sixty_three, 1, sixty_three},
        {sixty_three + "b", 1, sixty_three},
        {std::string(62, 'a') + "é", 1, std::string(62, 'a')},
        {std::string(61, 'a') + "é", 1, std::string(61, 'a') + "é"},
        {std::string(61, 'a') + "€", 1, std::string(61, 'a')},
        {std::string(60, 'a') + "€", 1, std::string(60, 'a') + "€"},
        {sixty_three, 2, std::string(59, 'a') + " (2)"},
        {std::string(57, 'a') + "€€", 12, std::string(57, 'a') + " (12)"},
        {"", 1, ""},
    };
    for (const name_case& each : cases) {
        SCOPED_TRACE(each.display_name + " " + std::to_string(each.number));
        const std::string made = airprint::dns_sd::numbered_name(each.display_name, each.number);
        EXPECT_EQ(made, each.instance);
        EXPECT_LE(made.size(), airprint::dns_sd::max_instance_name);
    }
    EXPECT_EQ(airprint::dns_sd::instance_name(std::string(62, 'a') + "é"), std::string(62, 'a'));
}

TEST(LocalAreaBonjourReplies, AReadableSocketIsHandedToTheRunLoopUntilItsWatchEnds) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto reader = std::make_unique<airprint::dns_sd::reply_reader>();
    const std::thread::id loop_thread = std::this_thread::get_id();
    int handled = 0;
    bool on_loop_thread = true;
    std::uint64_t id = 0;
    id = reader->watch(pair[0], [&] {
        on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
        char byte = 0;
        // Reading one byte per call: a second byte waiting calls the handler again.
        EXPECT_EQ(::read(pair[0], &byte, 1), 1);
        ++handled;
    });
    ASSERT_NE(id, 0u);
    ASSERT_EQ(::write(pair[1], "ab", 2), 2);
    EXPECT_TRUE(run_until([&] { return handled == 2; }, 10000));
    EXPECT_TRUE(on_loop_thread);

    // The owner closes its socket after the watch ends; the reader's copy is its own.
    reader->unwatch(id);
    ASSERT_EQ(::send(pair[1], "c", 1, MSG_NOSIGNAL), 1);
    ::close(pair[0]);
    int other_handled = 0;
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    const std::uint64_t second = reader->watch(other[0], [&] {
        char byte = 0;
        EXPECT_EQ(::read(other[0], &byte, 1), 1);
        ++other_handled;
    });
    ASSERT_EQ(::write(other[1], "d", 1), 1);
    EXPECT_TRUE(run_until([&] { return other_handled == 1; }, 10000));
    EXPECT_EQ(handled, 2);

    // A handler that unwatches itself runs once; a reader that goes leaves no handler to run.
    reader->unwatch(second);
    std::uint64_t self = 0;
    int self_handled = 0;
    self = reader->watch(other[0], [&] {
        ++self_handled;
        reader->unwatch(self);
    });
    ASSERT_EQ(::write(other[1], "e", 1), 1);
    EXPECT_TRUE(run_until([&] { return self_handled == 1; }, 10000));
    EXPECT_FALSE(run_until([&] { return self_handled > 1; }, 200));
    reader->watch(other[0], [&] { ADD_FAILURE() << "handler of a reader that is gone"; });
    reader.reset();
    run_until([] { return false; }, 100);
    for (const int fd : {pair[1], other[0], other[1]})
        ::close(fd);
}

} // namespace
