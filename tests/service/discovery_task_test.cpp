// The daemon runs the real discovery task (the Tavrel program) against a cupsd of the test's own whose
// queues lpadmin made with "-m everywhere" from two ippeveprinters (one two-sided in grey, one
// one-sided in colour with borderless photo papers); ippeveprinter needs a bus and avahi-daemon of the
// test's own, so this test takes a mount namespace too. The stored rows, and how many of them each run
// changes, are read in the daemon's own database.
#include "daemon_win32.h"

#include "configuration.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/session.h"
#include "winapi/spooler_enum.h"
#include "winapi/token.h"

#include "service/support/daemon_runs.h"
#include "support/cups_daemon.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/print_peers.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using rivlet::smart_ref;

// Failure guard only.
constexpr std::uint64_t task_guard_ms = 60000;

using tavrel_test::the_daemon;

// SetUp skips the test without root and cupsd. It then takes its own mount namespace, so the
// passwd bind mount later stays inside it. It starts bus and avahi, then both printers, then
// cupsd, and only then the daemon.
class DiscoveryTask : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !tavrel_test::have_cupsd())
            GTEST_SKIP() << "needs root and cupsd";
        ASSERT_TRUE(tavrel_test::own_mount_namespace());
        ::chmod(folder.path().c_str(), 0755);
        // Keeps the bus address, which TearDown puts back once the private bus is gone.
        if (const char* bus_address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            saved_bus = bus_address;
        bus = std::make_unique<tavrel_test::private_bus_and_avahi>(folder.path());
        // On failure, both daemons' logs are printed.
        ASSERT_TRUE(bus->ready()) << "avahi-daemon: " << tavrel_test::read_file(folder / "avahi.log")
                                  << "dbus-daemon: " << tavrel_test::read_file(folder / "dbus.log");
        const int duplex_port = tavrel_test::free_loopback_port();
        duplex = std::make_unique<tavrel_test::ipp_everywhere_printer>(folder.path(), duplex_port);
        const int simplex_port = tavrel_test::free_loopback_port();
        std::filesystem::create_directories(folder / "simplex-spool");
        // The simplex printer logs to simplex.log and spools into the folder made just above.
        simplex = std::make_unique<tavrel_test::peer_process>(
            std::vector<std::string>{"ippeveprinter", "-s", "10,5", "-r", "off", "-k", "-d",
                                     folder / "simplex-spool", "-p", std::to_string(simplex_port), "-f",
                                     "application/pdf", "-n", "localhost", "Colour Printer"},
            folder / "simplex.log");
        // Both printers must accept connections before the queues are made, since "-m everywhere"
        // has lpadmin query each printer for its attributes.
        ASSERT_TRUE(tavrel_test::wait_until([&] {
            return tavrel_test::accepts_connections(duplex_port) &&
                   tavrel_test::accepts_connections(simplex_port);
        }));
        cups = std::make_unique<tavrel_test::cups_daemon>();
        ASSERT_TRUE(cups->wait_ready());
        // This server is passed with -h to every CUPS command below.
        server = cups->server();
        scope = std::make_unique<tavrel_test::cups_server_scope>(server);
        // libcups keeps the server it first read in this thread; this test's cupsd is a new one.
        cupsSetServer(nullptr);
        // "two" is the duplex printer with location "Room 2", and -E enables it and makes it
        // accept jobs.
        ASSERT_EQ(tavrel_test::run_program({"lpadmin", "-h", server, "-p", "two", "-v", duplex->uri(), "-m",
                                            "everywhere", "-L", "Room 2", "-E"}),
                  0);
        ASSERT_EQ(tavrel_test::run_program({"lpadmin", "-h", server, "-p", "one", "-v",
                                            "ipp://localhost:" + std::to_string(simplex_port) + "/ipp/print",
                                            "-m", "everywhere", "-E"}),
                  0);
        // Discovery reads queue descriptions, so they must exist before any run.
        ASSERT_TRUE(tavrel_test::queues_described(server, {"one", "two"}))
            << "the scheduler never described its queues from their printers";

        ASSERT_TRUE(daemon_impl::initialize(true, true));
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        // The helper path is the discovery task program that the daemon runs.
        settings->set_helper_path(TAVREL_DESKTOP_PROGRAM);
        ASSERT_TRUE(settings->save(true));
        // Login records are read under the test's run folder, where the console-user test writes
        // its session. TearDown sets "/run" again.
        winapi::set_login_records_root(folder / "run");
        // Counts the oids in each service-table notification: kind 0 adds to saved, and any other
        // kind adds to deleted.
        rivlet::database::manager::instance()->observe(
            &observation, "service", [this](int kind, const std::list<unsigned long long>& oids) {
                (kind == 0 ? saved : deleted) += oids.size();
            });
        // Zeroed after start-up, so only discovery runs are counted.
        saved = deleted = 0;
    }
    void TearDown() override {
        // The observation is dropped first, so no callback reaches a fixture being torn down. The
        // wait keeps a running task from outliving the servers, which are then released in reverse
        // order of creation.
        observation.reset();
        if (daemon_impl::instance()) {
            EXPECT_TRUE(tavrel_test::run_until([] { return !the_daemon().discovering; }, task_guard_ms));
        }
        winapi::set_login_records_root("/run");
        scope.reset();
        cups.reset();
        simplex.reset();
        duplex.reset();
        bus.reset();
        if (!saved_bus.empty())
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus.c_str(), 1);
    }

    // One discovery run to its end; the task's exit code. The change counts start again.
    int discover(std::int32_t mask, bool interactive = false) {
        // Counts restart with each run, so every check after discover sees that run alone.
        saved = deleted = 0;
        // -1000 means no status yet. If the guard runs out, the expectation fails and -1000 is
        // returned.
        int result = -1000;
        the_daemon().discover_printers(mask, interactive, [&](int status) { result = status; });
        EXPECT_TRUE(tavrel_test::run_until([&] { return result != -1000; }, task_guard_ms));
        return result;
    }

    // Rows are keyed by name, so rows with the same name keep only the last one the cursor yields.
    static std::map<std::string, smart_ref<tavrel::printer>> stored() {
        std::map<std::string, smart_ref<tavrel::printer>> rows;
        for (tavrel::printer::cursor each = tavrel::printer::all(); each.get(); each.next())
            rows[each.get()->name] = each.get();
        return rows;
    }

    // The name doubles as the display name. An assertion failure ends only this helper.
    static void store(const std::string& name, std::int32_t type) {
        const smart_ref<tavrel::printer> row = rivlet::make_ref<tavrel::printer>();
        row->name = name;
        row->display_name = name;
        row->type = type;
        ASSERT_TRUE(row->save(true));
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope data{folder.path()};
    std::string saved_bus;
    std::unique_ptr<tavrel_test::private_bus_and_avahi> bus;
    std::unique_ptr<tavrel_test::ipp_everywhere_printer> duplex;
    std::unique_ptr<tavrel_test::peer_process> simplex;
    std::unique_ptr<tavrel_test::cups_daemon> cups;
    std::unique_ptr<tavrel_test::cups_server_scope> scope;
    std::string server;
    std::shared_ptr<rivlet::cookie> observation;
    std::size_t saved = 0;
    std::size_t deleted = 0;
};

TEST_F(DiscoveryTask, QueuesBecomePrintersAndChangesAreFollowed) {
    // Rows that are no printers, stored before any printer: one that cannot be read and a service of
    // another kind (no type); and a virtual printer that no spooler lists.
    ASSERT_EQ(rivlet::database::manager::instance()->exec(
                  "INSERT INTO service VALUES(NULL, '_ipp._tcp', 'u', 'broken', 'not json');"),
              0);
    ASSERT_TRUE(rivlet::make_ref<tavrel::service>("_http._tcp")->save(true));
    store("kept in a folder", tavrel::printer::virtual_printer);

    // Mask 1 covers local queues, as the mask test below shows.
    ASSERT_EQ(discover(1), 0);
    auto rows = stored();
    // Four rows are expected: the name-less other service, "one", "two" and the virtual printer.
    // The row that cannot be read is not among them.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.count(""), 1u) << "the other service";
    ASSERT_TRUE(rows.count("one") && rows.count("two"));
    winapi::printer_info_2 description;
    ASSERT_EQ(winapi::get_printer("two", description), winapi::ERROR_SUCCESS);
    // The spooler's driver name for "two" should equal make and model joined by one space.
    const std::string driver = description.pDriverName;
    // Media as name/paper id/margin on all four sides, Letter first and ready. A colour printer
    // (ippeveprinter with a colour speed) offers photo papers borderless, but not A5.
    struct expected_row {
        int flags;
        int bpp;
        const char* media;
    };
    const std::map<std::string, expected_row> expected = {
        {"one",
         {5, 24,
          "na_letter_8.5x11in/1/635/ready oe_photo-l_3.5x5in/256/0 na_index-4x6_4x6in/258/0 "
          "na_5x7_5x7in/259/0 "
          "iso_a4_210x297mm/9/635 iso_a5_148x210mm/11/635 iso_a6_105x148mm/70/0 "
          "na_number-10_4.125x9.5in/20/635 iso_dl_110x220mm/27/635 na_legal_8.5x14in/5/635 "}},
        {"two",
         {3, 8,
          "na_letter_8.5x11in/1/635/ready iso_a4_210x297mm/9/635 na_number-10_4.125x9.5in/20/635 "
          "iso_dl_110x220mm/27/635 na_legal_8.5x14in/5/635 "}},
    };
    for (const auto& [name, want] : expected) {
        const smart_ref<tavrel::printer> row = rows[name];
        EXPECT_EQ(row->display_name, name);
        EXPECT_EQ(row->type, tavrel::printer::local_printer);
        EXPECT_EQ(row->hardware_flags, want.flags) << name;
        EXPECT_EQ(row->duplex, name == "two");
        EXPECT_TRUE(row->landscape);
        EXPECT_EQ(row->bpp, want.bpp) << name;
        EXPECT_EQ(row->copy, 99);
        EXPECT_TRUE(row->persistent);
        EXPECT_TRUE(row->auto_enable);
        EXPECT_EQ(row->state, 3);
        EXPECT_EQ(row->reasons, 0u);
        EXPECT_EQ(row->make + " " + row->model, driver) << name;
        EXPECT_EQ(row->make.find(' '), std::string::npos);
        EXPECT_FALSE(row->make.empty());
        std::string media;
        for (const smart_ref<tavrel::printer::media>& medium : row->media_sizes) {
            // Each medium carries exactly one margin set, with the same value on all four sides.
            ASSERT_EQ(medium->margins.size(), 1u) << medium->name;
            const tavrel::printer::media::margin_set margins = medium->margins[0];
            EXPECT_TRUE(margins.top == margins.left && margins.right == margins.left &&
                        margins.bottom == margins.left)
                << medium->name;
            // The space-ended list also checks the order of media_sizes, with "/ready" only on the
            // loaded medium.
            media += medium->name + "/" + medium->attributes["id"] + "/" + std::to_string(margins.left) +
                     (medium->ready ? "/ready" : "") + " ";
        }
        EXPECT_EQ(media, want.media) << name;
    }
    EXPECT_EQ(rows["two"]->location, "Room 2");
    EXPECT_EQ(rows["one"]->location, "");

    // Nothing changed: nothing is sent, nothing is added.
    ASSERT_EQ(discover(1), 0);
    EXPECT_EQ(saved, 0u);
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(stored().size(), 4u);

    // A paused queue is stopped; a queue that refuses jobs says so beside its other reasons; then a
    // removed one.
    ASSERT_EQ(tavrel_test::run_program({"cupsdisable", "-h", server, "two"}), 0);
    // Only the paused queue's row is saved again, and only its last_updated becomes non-zero.
    ASSERT_EQ(discover(1), 0);
    EXPECT_EQ(saved, 1u);
    EXPECT_EQ(deleted, 0u);
    rows = stored();
    EXPECT_EQ(rows["two"]->state, tavrel::printer::state_stopped);
    EXPECT_EQ(rows["two"]->reasons, 0x1000u);
    EXPECT_GT(rows["two"]->last_updated, 0);
    EXPECT_EQ(rows["one"]->last_updated, 0);
    ASSERT_EQ(tavrel_test::run_program({"cupsreject", "-h", server, "two"}), 0);
    ASSERT_EQ(discover(1), 0);
    EXPECT_EQ(saved, 1u);
    // Refusing jobs adds the not_accepting_jobs bit to the reason already set.
    EXPECT_EQ(stored()["two"]->reasons, 0x1000u | tavrel::printer::not_accepting_jobs);
    ASSERT_EQ(tavrel_test::run_program({"cupsenable", "-h", server, "two"}), 0);
    ASSERT_EQ(tavrel_test::run_program({"cupsaccept", "-h", server, "two"}), 0);
    ASSERT_EQ(discover(1), 0);
    EXPECT_EQ(stored()["two"]->state, tavrel::printer::state_idle);
    EXPECT_EQ(stored()["two"]->reasons, 0u);
    ASSERT_EQ(tavrel_test::run_program({"lpadmin", "-h", server, "-x", "one"}), 0);
    // Mask 3 covers both kinds, so the removed queue's row is deleted.
    ASSERT_EQ(discover(3), 0);
    EXPECT_EQ(deleted, 1u);
    rows = stored();
    EXPECT_EQ(rows.count("one"), 0u);
    EXPECT_EQ(rows.count("two"), 1u);
    EXPECT_EQ(rows.count("kept in a folder"), 1u) << "virtual printers are never touched";

    // A spooler that cannot be read deletes nothing.
    cups.reset();
    // With cupsd stopped, the task still exits 0 and saves and deletes nothing.
    ASSERT_EQ(discover(1), 0);
    EXPECT_EQ(deleted, 0u);
    EXPECT_EQ(saved, 0u);
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(DiscoveryTask, MasksTouchOnlyTheirTypes) {
    store("gone-local", tavrel::printer::local_printer);
    store("gone@" + server, tavrel::printer::network_printer);
    store("kept in a folder", tavrel::printer::virtual_printer);
    // The service's account has no connections: mask 2 only deletes the stored ones.
    ::setenv("HOME", (folder / "service-home").c_str(), 1);
    // Mask 2 deletes only the stored network row. The local row stays and no queue is added.
    ASSERT_EQ(discover(2), 0);
    auto rows = stored();
    EXPECT_EQ(rows.count("gone@" + server), 0u);
    EXPECT_EQ(rows.count("gone-local"), 1u);
    EXPECT_EQ(rows.count("one"), 0u);
    // Mask 1 then deletes the stale local row and adds the real queue "one", while the virtual row
    // stays.
    ASSERT_EQ(discover(1), 0);
    rows = stored();
    EXPECT_EQ(rows.count("gone-local"), 0u);
    EXPECT_EQ(rows.count("one"), 1u);
    EXPECT_EQ(rows.count("kept in a folder"), 1u);
    ::unsetenv("HOME");
}

// The console user's connection, found by a discovery that runs as that user.
TEST_F(DiscoveryTask, TheConsoleUsersConnectionsAreFoundAsThatUser) {
    winapi::token user;
    ASSERT_EQ(winapi::token_for_user("daemon", user), winapi::ERROR_SUCCESS);
    // That account's home is a folder of the test: a password file of the test's own says so.
    const std::string home = folder / "daemon-home";
    std::filesystem::create_directories(home + "/.cups");
    // The lpoptions Dest line makes "two@server" this account's default destination.
    std::ofstream(home + "/.cups/lpoptions") << "Dest two@" << server << "\n";
    {
        std::ifstream in("/etc/passwd");
        std::ofstream out(folder / "passwd");
        for (std::string line; std::getline(in, line);) {
            // Only the daemon account's line is rewritten, and every other line is copied as it
            // is.
            if (line.rfind("daemon:", 0) == 0) {
                // name:password:uid:gid:gecos:home:shell
                std::vector<std::string> fields;
                std::size_t start = 0;
                // Splits on ':'. The field after the last colon is added after the loop.
                for (std::size_t at; (at = line.find(':', start)) != std::string::npos; start = at + 1)
                    fields.push_back(line.substr(start, at - start));
                fields.push_back(line.substr(start));
                ASSERT_EQ(fields.size(), 7u);
                fields[5] = home;
                line = fields[0];
                for (std::size_t i = 1; i < fields.size(); ++i)
                    line += ":" + fields[i];
            }
            out << line << "\n";
        }
    }
    // The bind mount lives in the test's own mount namespace, so the host's /etc/passwd is
    // unchanged.
    ASSERT_EQ(::mount((folder / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    std::filesystem::create_directories(folder / "run/systemd/sessions");
    // An active x11 session on seat0 for this account's uid marks it as the console user.
    std::ofstream(folder / "run/systemd/sessions/1")
        << "UID=" << user.uid << "\nUSER=daemon\nSEAT=seat0\nACTIVE=1"
        << "\nSTATE=active\nTYPE=x11\nDISPLAY=:1\n";
    // A stored local row shows that mask 2 leaves local printers alone.
    store("one", tavrel::printer::local_printer);
    const int result = discover(2, true);
    ::umount2("/etc/passwd", MNT_DETACH);
    ASSERT_EQ(result, 0);
    const auto rows = stored();
    const std::string connection = "two@" + server;
    ASSERT_EQ(rows.count(connection), 1u);
    EXPECT_EQ(rows.at(connection)->type, tavrel::printer::network_printer);
    EXPECT_EQ(rows.at(connection)->display_name, "two");
    EXPECT_EQ(rows.at(connection)->location, "Room 2");
    // The flags match the duplex queue's flags seen through the spooler.
    EXPECT_EQ(rows.at(connection)->hardware_flags, 3);
    EXPECT_EQ(rows.count("one"), 1u) << "local printers are not this run's";
}

} // namespace
