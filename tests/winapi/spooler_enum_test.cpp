// Discovery's spooler calls against a cupsd of the test's own whose queues lpadmin made with
// "-m everywhere" from two ippeveprinters (one two-sided), in namespaces of a child process: the
// enumeration of queues and connections, a printer's description and state, its capabilities and
// papers, and a stopped server.
#include "winapi/spooler_enum.h"
#include "winapi/spooler_notify.h"

#include "support/cups_daemon.h"
#include "support/print_peers.h"
#include "support/temp_folder.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each row pairs an IPP printer state and its reasons with the status bits expected. Reason
// suffixes such as -error, -warning and -report all count: media-empty and media-empty-error both
// give PAPER_OUT, while media-empty-soon gives nothing.
TEST(WinapiSpoolerEnum, PrinterStatesAndReasonsGiveStatusBits) {
    struct row {
        int state;
        std::vector<std::string> reasons;
        std::uint32_t status;
    };
    const std::vector<row> rows = {
        {IPP_PSTATE_IDLE, {"none"}, 0},
        {IPP_PSTATE_STOPPED, {"paused"}, winapi::PRINTER_STATUS_PAUSED},
        {IPP_PSTATE_PROCESSING, {}, winapi::PRINTER_STATUS_PRINTING},
        {IPP_PSTATE_IDLE, {"media-empty-error"}, winapi::PRINTER_STATUS_PAPER_OUT},
        {IPP_PSTATE_IDLE, {"media-empty"}, winapi::PRINTER_STATUS_PAPER_OUT},
        {IPP_PSTATE_IDLE, {"media-jam-warning"}, winapi::PRINTER_STATUS_PAPER_JAM},
        {IPP_PSTATE_IDLE, {"door-open-report"}, winapi::PRINTER_STATUS_DOOR_OPEN},
        {IPP_PSTATE_IDLE, {"toner-empty-error"}, winapi::PRINTER_STATUS_NO_TONER},
        {IPP_PSTATE_IDLE, {"toner-low-report"}, winapi::PRINTER_STATUS_TONER_LOW},
        {IPP_PSTATE_IDLE, {"offline-report"}, winapi::PRINTER_STATUS_OFFLINE},
        {IPP_PSTATE_IDLE, {"output-area-full-warning"}, winapi::PRINTER_STATUS_OUTPUT_BIN_FULL},
        {IPP_PSTATE_STOPPED,
         {"media-jam-error", "door-open-error"},
         winapi::PRINTER_STATUS_PAUSED | winapi::PRINTER_STATUS_PAPER_JAM | winapi::PRINTER_STATUS_DOOR_OPEN},
        // Only whole keywords count.
        {IPP_PSTATE_IDLE, {"media-empty-soon", "toner-lowish", "cups-missing-filter-warning"}, 0},
    };
    // Each row is checked twice: once with the default accepting argument, and once with false,
    // where NOT_ACCEPTING_JOBS must be ORed onto the row's own bits.
    for (const row& each : rows) {
        // The reasons joined by spaces, used only in failure messages.
        std::string shown;
        for (const std::string& reason : each.reasons)
            shown += reason + " ";
        EXPECT_EQ(winapi::printer_status_for_ipp(each.state, each.reasons), each.status)
            << each.state << " " << shown;
        // A queue that refuses jobs says so beside whatever else it says.
        EXPECT_EQ(winapi::printer_status_for_ipp(each.state, each.reasons, false),
                  each.status | winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS)
            << each.state << " " << shown;
    }
}

// ---- in the child process

struct discovery_setup {
    // Members are destroyed in reverse order of declaration. The scope goes first, then cupsd, the
    // printers and the bus, and the folder they all run in goes last.
    tavrel_test::temp_folder folder;
    std::unique_ptr<tavrel_test::private_bus_and_avahi> bus;
    std::unique_ptr<tavrel_test::ipp_everywhere_printer> duplex;
    std::unique_ptr<tavrel_test::peer_process> simplex;
    std::unique_ptr<tavrel_test::cups_daemon> cups;
    std::unique_ptr<tavrel_test::cups_server_scope> scope;
    // Kept so that the URI of queue "one" can be built after the printer has started.
    int simplex_port = 0;
    std::string duplex_uri;

    // The order matters. The bus and avahi come first, then both printers. Both ports must accept
    // connections before cupsd starts, since lpadmin -m everywhere queries each printer. Any
    // failing step returns false and leaves the later members null.
    bool start() {
        bus = std::make_unique<tavrel_test::private_bus_and_avahi>(folder.path());
        if (!bus->ready())
            return false;
        const int duplex_port = tavrel_test::free_loopback_port();
        duplex = std::make_unique<tavrel_test::ipp_everywhere_printer>(folder.path(), duplex_port);
        duplex_uri = duplex->uri();
        simplex_port = tavrel_test::free_loopback_port();
        std::filesystem::create_directories(folder / "simplex-spool");
        // Started by hand rather than as an ipp_everywhere_printer, with its own spool folder and
        // log file.
        simplex = std::make_unique<tavrel_test::peer_process>(
            std::vector<std::string>{"ippeveprinter", "-r", "off", "-k", "-d", folder / "simplex-spool", "-p",
                                     std::to_string(simplex_port), "-f", "application/pdf", "-n", "localhost",
                                     "Simplex Printer"},
            folder / "simplex.log");
        if (!tavrel_test::wait_until([&] {
                return tavrel_test::accepts_connections(duplex_port) &&
                       tavrel_test::accepts_connections(simplex_port);
            }))
            return false;
        cups = std::make_unique<tavrel_test::cups_daemon>();
        if (!cups->wait_ready())
            return false;
        scope = std::make_unique<tavrel_test::cups_server_scope>(cups->server());
        // Queue "two" gets the location "Room 2", which get_printer reports later, and -E enables
        // it and lets it accept jobs. queues_described waits until cupsd has described both
        // queues.
        return tavrel_test::run_program({"lpadmin", "-h", cups->server(), "-p", "two", "-v", duplex_uri, "-m",
                                         "everywhere", "-L", "Room 2", "-E"}) == 0 &&
               tavrel_test::run_program({"lpadmin", "-h", cups->server(), "-p", "one", "-v",
                                         "ipp://localhost:" + std::to_string(simplex_port) + "/ipp/print",
                                         "-m", "everywhere", "-E"}) == 0 &&
               tavrel_test::queues_described(cups->server(), {"one", "two"});
    }
};

// Sorted, so that the checks do not depend on the order enum_printers returns.
std::vector<std::string> names_of(const std::vector<winapi::printer_info_4>& printers) {
    std::vector<std::string> names;
    for (const winapi::printer_info_4& printer : printers)
        names.push_back(printer.pPrinterName);
    std::sort(names.begin(), names.end());
    return names;
}

// Runs in the death test's child process. It returns 3 when the namespaces cannot be entered, 1
// when the peers fail to start or any expectation failed, and 0 otherwise.
int enumerate_and_describe() {
    if (!tavrel_test::enter_own_namespaces())
        return 3;
    discovery_setup setup;
    if (!setup.start()) {
        ADD_FAILURE() << "the print peers did not start";
        return 1;
    }
    // A host:port string, used to build connection names of the form queue@server.
    const std::string server = setup.cups->server();

    // Local queues, then the user's connections.
    std::vector<winapi::printer_info_4> printers;
    EXPECT_EQ(winapi::enum_printers(winapi::PRINTER_ENUM_LOCAL, printers), winapi::ERROR_SUCCESS);
    EXPECT_EQ(names_of(printers), (std::vector<std::string>{"one", "two"}));
    for (const winapi::printer_info_4& printer : printers) {
        // Local queues name no server.
        EXPECT_EQ(printer.Attributes, winapi::PRINTER_ATTRIBUTE_LOCAL);
        EXPECT_EQ(printer.pServerName, "");
    }
    // HOME is moved into the test folder, so lpoptions and client.conf are read from there. With
    // neither file present, the user has no connections.
    const std::string home = setup.folder / "home";
    std::filesystem::create_directories(home + "/.cups");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(winapi::enum_printers(winapi::PRINTER_ENUM_CONNECTIONS, printers), winapi::ERROR_SUCCESS);
    EXPECT_TRUE(printers.empty());
    // Only Dest and Default lines that carry @server become connections, so local-only is left
    // out. The Default line's /draft instance folds into two@server, which is listed once, giving
    // two names.
    std::ofstream(home + "/.cups/lpoptions") << "Dest two@" << server << " sides=one-sided\n"
                                             << "Dest local-only\n"
                                             << "Default two@" << server << "/draft\n"
                                             << "Dest one@" << server << "\n";
    EXPECT_EQ(winapi::enum_printers(winapi::PRINTER_ENUM_CONNECTIONS, printers), winapi::ERROR_SUCCESS);
    EXPECT_EQ(names_of(printers), (std::vector<std::string>{"one@" + server, "two@" + server}));
    for (const winapi::printer_info_4& printer : printers) {
        EXPECT_EQ(printer.Attributes, winapi::PRINTER_ATTRIBUTE_NETWORK);
        EXPECT_EQ(printer.pServerName, server);
    }
    // A server named by client.conf makes a plain name a connection.
    std::ofstream(home + "/.cups/client.conf") << "ServerName " << server << "\n";
    EXPECT_EQ(winapi::enum_printers(winapi::PRINTER_ENUM_LOCAL | winapi::PRINTER_ENUM_CONNECTIONS, printers),
              winapi::ERROR_SUCCESS);
    EXPECT_EQ(names_of(printers), (std::vector<std::string>{"local-only@" + server, "one", "one@" + server,
                                                            "two", "two@" + server}));

    // A queue's description, as a queue and as a connection.
    winapi::printer_info_2 info;
    EXPECT_EQ(winapi::get_printer("two", info), winapi::ERROR_SUCCESS);
    EXPECT_EQ(info.pPrinterName, "two");
    // The port name is the queue's device URI.
    EXPECT_EQ(info.pPortName, setup.duplex_uri);
    EXPECT_FALSE(info.pDriverName.empty());
    EXPECT_EQ(info.pLocation, "Room 2");
    EXPECT_EQ(info.Attributes, winapi::PRINTER_ATTRIBUTE_LOCAL);
    // An idle queue that accepts jobs has status 0.
    EXPECT_EQ(info.Status, 0u);
    EXPECT_EQ(winapi::get_printer("two@" + server, info), winapi::ERROR_SUCCESS);
    EXPECT_EQ(info.Attributes, winapi::PRINTER_ATTRIBUTE_NETWORK);
    EXPECT_EQ(info.pLocation, "Room 2");
    EXPECT_EQ(winapi::get_printer("nope", info), winapi::ERROR_INVALID_PRINTER_NAME);
    // Each state change below is undone before the next one, so every Status check sees one bit
    // alone: PAUSED after cupsdisable, NOT_ACCEPTING_JOBS after cupsreject, and 0 again after
    // cupsaccept.
    EXPECT_EQ(tavrel_test::run_program({"cupsdisable", "-h", server, "two"}), 0);
    EXPECT_EQ(winapi::get_printer("two", info), winapi::ERROR_SUCCESS);
    EXPECT_EQ(info.Status, winapi::PRINTER_STATUS_PAUSED);
    EXPECT_EQ(tavrel_test::run_program({"cupsenable", "-h", server, "two"}), 0);
    EXPECT_EQ(tavrel_test::run_program({"cupsreject", "-h", server, "two"}), 0);
    EXPECT_EQ(winapi::get_printer("two", info), winapi::ERROR_SUCCESS);
    EXPECT_EQ(info.Status, winapi::PRINTER_STATUS_NOT_ACCEPTING_JOBS);
    EXPECT_EQ(tavrel_test::run_program({"cupsaccept", "-h", server, "two"}), 0);
    EXPECT_EQ(winapi::get_printer("two", info), winapi::ERROR_SUCCESS);
    EXPECT_EQ(info.Status, 0u);

    // Capabilities: the two-sided printer and the other.
    EXPECT_EQ(winapi::device_capabilities("two", "", winapi::DC_DUPLEX, nullptr), 1);
    EXPECT_EQ(winapi::device_capabilities("one", "", winapi::DC_DUPLEX, nullptr), 0);
    EXPECT_EQ(winapi::device_capabilities("one@" + server, "", winapi::DC_DUPLEX, nullptr), 0);
    // A count query with null output comes first, then the filled vectors. papers and sizes are
    // parallel, and sizes are in tenths of a millimetre: Letter, 215.9 x 279.4 mm, gives 2159 x
    // 2794, and A4's 210 mm width gives 2100.
    const auto papers_of = [](const std::string& queue) {
        // ippeveprinter prints in grey unless told otherwise.
        EXPECT_EQ(winapi::device_capabilities(queue, "", winapi::DC_COLORDEVICE, nullptr), 0) << queue;
        EXPECT_EQ(winapi::device_capabilities(queue, "", winapi::DC_ORIENTATION, nullptr), 1) << queue;
        EXPECT_GT(winapi::device_capabilities(queue, "", winapi::DC_COPIES, nullptr), 1) << queue;
        const int count = winapi::device_capabilities(queue, "", winapi::DC_PAPERS, nullptr);
        std::vector<std::uint16_t> papers;
        std::vector<winapi::point> sizes;
        EXPECT_GT(count, 0) << queue;
        EXPECT_EQ(winapi::device_capabilities(queue, "", winapi::DC_PAPERS, papers, nullptr), count);
        EXPECT_EQ(winapi::device_capabilities(queue, "", winapi::DC_PAPERSIZE, nullptr), count);
        EXPECT_EQ(winapi::device_capabilities(queue, "", winapi::DC_PAPERSIZE, sizes, nullptr), count);
        ASSERT_EQ(papers.size(), sizes.size());
        const auto letter = std::find(papers.begin(), papers.end(), winapi::DMPAPER_LETTER);
        ASSERT_NE(letter, papers.end()) << queue;
        // The index of Letter in papers picks its size from sizes.
        const winapi::point letter_size = sizes[static_cast<std::size_t>(letter - papers.begin())];
        EXPECT_EQ(letter_size.x, 2159);
        EXPECT_EQ(letter_size.y, 2794);
        const auto a4 = std::find(papers.begin(), papers.end(), winapi::DMPAPER_A4);
        ASSERT_NE(a4, papers.end()) << queue;
        EXPECT_EQ(sizes[static_cast<std::size_t>(a4 - papers.begin())].x, 2100);
        // Paper that is not offered borderless has margins.
        int x = -1, y = -1;
        EXPECT_EQ(winapi::paper_physical_offsets(queue, winapi::DMPAPER_LETTER, x, y), winapi::ERROR_SUCCESS);
        EXPECT_GT(x, 0) << queue;
        EXPECT_GT(y, 0) << queue;
    };
    papers_of("one");
    papers_of("two");
    // An unknown queue gives -1, not a count of 0.
    EXPECT_EQ(winapi::device_capabilities("nope", "", winapi::DC_PAPERS, nullptr), -1);

    // A raw queue names no paper: it takes Letter and A4.
    EXPECT_EQ(tavrel_test::run_program(
                  {"lpadmin", "-h", server, "-p", "raw", "-v", "file:///dev/null", "-m", "raw", "-E"}),
              0);
    std::vector<std::uint16_t> raw_papers;
    std::vector<winapi::point> raw_sizes;
    // A4's height of 297 mm gives 2970. The size check on raw_sizes keeps a failed call from
    // indexing past the vector's end.
    EXPECT_EQ(winapi::device_capabilities("raw", "", winapi::DC_PAPERS, nullptr), 2);
    EXPECT_EQ(winapi::device_capabilities("raw", "", winapi::DC_PAPERS, raw_papers, nullptr), 2);
    EXPECT_EQ(winapi::device_capabilities("raw", "", winapi::DC_PAPERSIZE, raw_sizes, nullptr), 2);
    EXPECT_EQ(raw_papers, (std::vector<std::uint16_t>{winapi::DMPAPER_LETTER, winapi::DMPAPER_A4}));
    if (raw_sizes.size() == 2) {
        EXPECT_EQ(raw_sizes[0].x, 2159);
        EXPECT_EQ(raw_sizes[1].y, 2970);
    }

    // A server that does not answer is an error, not an empty list.
    setup.cups.reset();
    EXPECT_EQ(winapi::enum_printers(winapi::PRINTER_ENUM_LOCAL, printers), winapi::RPC_S_SERVER_UNAVAILABLE);
    EXPECT_TRUE(printers.empty());
    EXPECT_NE(winapi::get_printer("two", info), winapi::ERROR_SUCCESS);
    // HasFailure covers every EXPECT in this process, and the exit code carries the result to the
    // parent.
    return ::testing::Test::HasFailure() ? 1 : 0;
}

class WinapiSpoolerEnumDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Entering namespaces of its own needs root, and the peers need cupsd, so the test is
        // skipped without either.
        if (::geteuid() != 0)
            GTEST_SKIP() << "namespaces of its own need root";
        if (!tavrel_test::have_cupsd())
            GTEST_SKIP() << "cupsd is not installed";
    }
};

TEST_F(WinapiSpoolerEnumDeathTest, QueuesAndConnectionsAreListedAndDescribed) {
    // EXPECT_EXIT runs the body in a child process, so the namespaces, the setenv of HOME and the
    // stopped server leave the test runner untouched.
    EXPECT_EXIT(std::exit(enumerate_and_describe()), ::testing::ExitedWithCode(0), "");
}

} // namespace
