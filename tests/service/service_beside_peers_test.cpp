// The running service (a console run) beside real peers of the test's own, as a user meets it: a cupsd
// whose queues lpadmin, cupsdisable and cupsreject change, found by the Tavrel program's discovery and
// answered through ipptool as the queue stands; a phone's URF raster kept by a folder printer on the
// paper it asked for, its shape kept; and an avahi-daemon on a D-Bus system bus of its own that goes
// away and comes back, which the service's syslog lines tell once each way.
#include "configuration.h"
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "support/avahi_daemon.h"
#include "support/cups_daemon.h"
#include "support/loopback_peers.h"
#include "support/print_peers.h"
#include "support/render_samples.h"
#include "support/service_process.h"
#include "support/syslog_lines.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/urf_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

// Failure guard only: a discovery, a state change or a registration is seen within seconds.
constexpr int beside_peers_guard_ms = 90000;

// The last value ipptool -tv shows for an attribute ("name (type) = value"); "" when it shows none.
std::string value_shown(const std::string& output, const std::string& name) {
    const std::size_t at = output.rfind(" " + name + " (");
    if (at == std::string::npos)
        return {};
    const std::size_t equals = output.find("= ", at);
    const std::size_t end = output.find('\n', equals);
    return equals == std::string::npos ? std::string() : output.substr(equals + 2, end - equals - 2);
}

// The status code of the last answer ipptool -tv shows ("status-code = name (message)").
std::string status_shown(const std::string& output) {
    const std::size_t at = output.rfind("status-code = ");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + std::strlen("status-code = ");
    return output.substr(start, output.find_first_of(" \n", start) - start);
}

// Print-Job of $filename as $filetype named $job_name, with media $media when the file asks for it.
std::string print_job_test(bool with_media) {
    return std::string("{\n\tNAME \"Print-Job\"\n\tOPERATION Print-Job\n\tGROUP operation-attributes-tag\n"
                       "\tATTR charset attributes-charset utf-8\n"
                       "\tATTR language attributes-natural-language en\n\tATTR uri printer-uri $uri\n"
                       "\tATTR name requesting-user-name $user\n\tATTR name job-name $job_name\n"
                       "\tATTR mimeMediaType document-format $filetype\n") +
           (with_media ? "\tGROUP job-attributes-tag\n\tATTR keyword media $media\n" : "") +
           "\tFILE $filename\n\tSTATUS successful-ok\n\tSTATUS server-error-not-accepting-jobs\n}\n";
}

constexpr const char* printer_state_test =
    "{\n\tNAME \"Get-Printer-Attributes\"\n\tOPERATION Get-Printer-Attributes\n"
    "\tGROUP operation-attributes-tag\n\tATTR charset attributes-charset utf-8\n"
    "\tATTR language attributes-natural-language en\n\tATTR uri printer-uri $uri\n"
    "\tATTR name requesting-user-name $user\n"
    "\tATTR keyword requested-attributes "
    "printer-state,printer-state-reasons,printer-is-accepting-jobs,media-supported,media-default\n"
    "\tSTATUS successful-ok\n}\n";

class ServiceBesidePeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !tavrel_test::have_cupsd() ||
            !std::filesystem::exists("/usr/sbin/avahi-daemon"))
            GTEST_SKIP() << "needs root, cupsd and avahi-daemon to run them in namespaces of the test's own";
        ASSERT_TRUE(log.start());
        std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_exec);
        cups = std::make_unique<tavrel_test::cups_daemon>();
        ASSERT_TRUE(cups->wait_ready());
        // Publishing on loopback, so that avahi-browse finds the service's printers as a phone would.
        bonjour = std::make_unique<tavrel_test::private_bus_and_avahi>(folder.path(), true);
        ASSERT_TRUE(bonjour->ready());
        std::ofstream(folder / "print.test") << print_job_test(false);
        std::ofstream(folder / "print-on.test") << print_job_test(true);
        std::ofstream(folder / "state.test") << printer_state_test;

        // A first run makes the database; the task program and the printers go in between the runs.
        ASSERT_TRUE(start_service()) << logged();
        ASSERT_EQ(service->stop_with(SIGTERM), 0) << logged();
        ASSERT_TRUE(
            rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "Marnwick/Tavrel/data")));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_DESKTOP_PROGRAM);
        ASSERT_TRUE(settings->save(true));
        log.take();
    }
    void TearDown() override {
        service.reset();
        bonjour.reset();
        cups.reset();
    }

    bool start_service() {
        service = std::make_unique<tavrel_test::service_process>(
            std::vector<std::string>{},
            std::vector<std::string>{"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=10",
                                     "CUPS_SERVER=" + cups->server(),
                                     "TAVREL_AVAHI_PID_FILE=" + folder / "avahi-run/pid"});
        return service->started() && service->wait_for("Starting run loop") &&
               tavrel_test::wait_for_port("127.0.0.1", 9631);
    }

    // The lines logged since the last take, or the last ones of them (for a failure's message).
    std::string logged(std::size_t last = 400) const {
        const std::vector<std::string> lines = log.lines();
        std::string text;
        for (std::size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); ++i)
            text += lines[i] + "\n";
        return text;
    }

    int lpadmin(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"lpadmin", "-h", cups->server()});
        return tavrel_test::run_program(arguments);
    }

    // The uuid of the printer that avahi-browse finds under that name, as a phone finds it; empty when
    // none is found within the guard. The service's database is not read while it runs: a reader
    // there holds up its writes.
    static std::string uuid_seen(const std::string& name) {
        std::string uuid;
        tavrel_test::wait_until(
            [&] {
                std::istringstream lines(
                    tavrel_test::run_command("timeout 10 avahi-browse -rtp _ipp._tcp").second);
                for (std::string line; std::getline(lines, line);) {
                    const std::vector<std::string> fields = tavrel_test::browse_fields(line);
                    if (fields.size() < 10 || fields[0] != "=" || fields[3] != name)
                        continue;
                    const std::size_t at = fields[9].find("\"UUID=");
                    if (at == std::string::npos)
                        continue;
                    uuid = fields[9].substr(at + 6, fields[9].find('"', at + 6) - at - 6);
                    return true;
                }
                return false;
            },
            beside_peers_guard_ms);
        return uuid;
    }

    // ipptool -tv of a test file of the folder on the printer, with -d values and a document.
    std::string ipptool(const std::string& uuid, const std::string& test,
                        const std::vector<std::string>& values = {}, const std::string& file = {}) {
        std::string command = "ipptool -T 60 -tv";
        if (!file.empty())
            command += " -f '" + file + "'";
        for (const std::string& value : values)
            command += " -d '" + value + "'";
        return tavrel_test::run_command(command + " ipp://localhost:9631/printer/" + uuid + " '" +
                                        folder / test + "'")
            .second;
    }

    // A printer that keeps each job's file in a folder of the test, added while the service does not
    // run, selected in "air://local." when asked.
    smart_ref<tavrel::printer> add_folder_printer(const std::string& name, bool selected) {
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->name = name;
        row->display_name = name;
        row->type = tavrel::printer::virtual_printer;
        row->set<int>("virtual", tavrel::printer::keep_in_folder);
        row->directory = folder / name;
        std::filesystem::create_directories(row->directory);
        row->media_sizes = {
            make_ref<tavrel::printer::media>("na_letter_8.5x11in", "Letter", 0,
                                             tavrel::printer::media::letter, 21590, 27940, 612, 792),
            make_ref<tavrel::printer::media>("iso_a4_210x297mm", "A4", 0, tavrel::printer::media::a4, 21000,
                                             29700, 595, 842)};
        for (const smart_ref<tavrel::printer::media>& paper : row->media_sizes)
            paper->ready = true;
        EXPECT_TRUE(row->save(true));
        if (selected) {
            for (tavrel::nomspace::cursor spaces = tavrel::nomspace::all(); spaces.get(); spaces.next()) {
                if (!spaces.get()->is_local())
                    continue;
                spaces.get()->select_service(*row);
                EXPECT_TRUE(spaces.get()->save(true));
            }
        }
        return row;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope data{folder.path()};
    tavrel_test::syslog_lines log;
    std::unique_ptr<tavrel_test::cups_daemon> cups;
    std::unique_ptr<tavrel_test::private_bus_and_avahi> bonjour;
    std::unique_ptr<tavrel_test::service_process> service;
};

// A raw queue (no driver to name its papers) becomes a printer on Letter and A4; as the queue is
// stopped, started, refuses jobs and takes them again, the printer answers its state, reasons and
// accepting flag, and Print-Job is refused while the queue refuses.
TEST_F(ServiceBesidePeers, ARawQueueBecomesAPrinterThatAnswersAsTheQueueStands) {
    ASSERT_EQ(lpadmin({"-p", "hall", "-v", "file:///dev/null", "-m", "raw", "-E"}), 0);
    ASSERT_TRUE(start_service()) << logged();
    const std::string hall = uuid_seen("hall");
    ASSERT_FALSE(hall.empty()) << logged();
    const std::string described = ipptool(hall, "state.test");
    EXPECT_EQ(value_shown(described, "media-supported"), "na_letter_8.5x11in,iso_a4_210x297mm") << described;
    EXPECT_EQ(value_shown(described, "media-default"), "na_letter_8.5x11in") << described;

    const std::string document = folder / "job.pdf";
    ASSERT_TRUE(tavrel_test::write_pdf(document, {tavrel_test::sample_page{}}));
    struct queue_case {
        const char* command; // run on the queue first; none for the queue as lpadmin left it
        const char* state;
        const char* reasons;
        const char* accepting;
        const char* print_status;
    };
    const queue_case cases[] = {
        {nullptr, "idle", "none", "true", "successful-ok"},
        {"cupsdisable", "stopped", "paused", "true", "successful-ok"},
        {"cupsenable", "idle", "none", "true", "successful-ok"},
        {"cupsreject", "idle", "none", "false", "server-error-not-accepting-jobs"},
        {"cupsaccept", "idle", "none", "true", "successful-ok"},
    };
    int jobs = 0;
    for (const queue_case& each : cases) {
        const std::string step = each.command != nullptr ? each.command : "as made";
        if (each.command != nullptr) {
            ASSERT_EQ(tavrel_test::run_program({each.command, "-h", cups->server(), "hall"}), 0) << step;
        }
        std::string answer;
        EXPECT_TRUE(tavrel_test::wait_until(
            [&] {
                answer = ipptool(hall, "state.test");
                return value_shown(answer, "printer-state") == each.state &&
                       value_shown(answer, "printer-state-reasons") == each.reasons &&
                       value_shown(answer, "printer-is-accepting-jobs") == each.accepting;
            },
            beside_peers_guard_ms))
            << step << "\n"
            << answer;
        const std::string printed =
            ipptool(hall, "print.test",
                    {"job_name=hall-" + std::to_string(++jobs), "filetype=application/pdf"}, document);
        EXPECT_EQ(status_shown(printed), each.print_status) << step << "\n" << printed;
    }
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << logged();
}

// A phone's A4 raster with a square drawn on it, sent on each paper of a folder printer: the job keeps
// the paper asked for (the default when none is), the page has that paper's size, and the square is
// still square where the raster does not fit the paper's shape.
TEST_F(ServiceBesidePeers, AUrfRasterKeepsItsShapeOnThePaperAsked) {
    const smart_ref<tavrel::printer> shelf = add_folder_printer("shelf", false);
    // A4 at 72 dpi, a square of 100 pixels 50 in from the top left corner.
    const std::string raster = folder / "a4.urf";
    {
        const tavrel_test::urf_bytes bytes =
            tavrel_test::urf_document({{8, 595, 842, tavrel_test::urf_square_body(595, 842, 50, 50, 100)}});
        std::ofstream(raster, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(start_service()) << logged();
    struct paper_case {
        const char* asked; // none: no media attribute
        const char* stored;
        const char* page_size;
        double width;
        double height;
    };
    const paper_case cases[] = {
        {"iso_a4_210x297mm", "iso_a4_210x297mm", "595.276 x 841.89 pts (A4)", 595.276, 841.89},
        {"na_letter_8.5x11in", "na_letter_8.5x11in", "612 x 792 pts (letter)", 612, 792},
        {nullptr, "na_letter_8.5x11in", "612 x 792 pts (letter)", 612, 792},
    };
    int jobs = 0;
    for (const paper_case& each : cases) {
        const std::string step = each.asked != nullptr ? each.asked : "no media";
        const std::string job_name = "shape-" + std::to_string(++jobs);
        std::vector<std::string> values = {"job_name=" + job_name, "filetype=image/urf"};
        if (each.asked != nullptr)
            values.push_back(std::string("media=") + each.asked);
        const std::string printed =
            ipptool(shelf->uuid, each.asked != nullptr ? "print-on.test" : "print.test", values, raster);
        ASSERT_EQ(status_shown(printed), "successful-ok") << step << "\n" << printed << logged();
        const std::string kept = shelf->directory + "/" + job_name + ".pdf";
        ASSERT_TRUE(
            tavrel_test::wait_until([&] { return std::filesystem::exists(kept); }, beside_peers_guard_ms))
            << step << "\n"
            << logged();
        const std::string info = tavrel_test::read_command("pdfinfo '" + kept + "'");
        EXPECT_EQ(tavrel_test::pdfinfo_field(info, "Page size"), each.page_size) << step;

        // At 72 dpi a point is a pixel: the square is drawn 100 x scale wide and high, the raster as
        // large as the page takes it and centred.
        const tavrel_test::grey_image page = tavrel_test::render_page(kept, 1, 72, folder / "page");
        ASSERT_GT(page.width, 0) << step;
        const std::vector<int> box = page.dark_box();
        const double scale = std::min(each.width / 595, each.height / 842);
        EXPECT_NEAR(box[2] - box[0], 100 * scale, 1.5) << step;
        EXPECT_NEAR(box[3] - box[1], 100 * scale, 1.5) << step;
        EXPECT_NEAR(box[0], (each.width - 595 * scale) / 2 + 50 * scale, 1.5) << step;
        EXPECT_NEAR(box[1], (each.height - 842 * scale) / 2 + 50 * scale, 1.5) << step;
    }
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << logged();

    // The paper each job keeps, read once the service has let its database go.
    std::map<std::string, std::string> stored;
    for (tavrel::printer::job::cursor rows = tavrel::printer::job::all(); rows.get(); rows.next())
        stored[rows.get()->name()] = rows.get()->media() ? rows.get()->media()->name : "(none)";
    jobs = 0;
    for (const paper_case& each : cases)
        EXPECT_EQ(stored["shape-" + std::to_string(++jobs)], each.stored)
            << (each.asked ? each.asked : "no media");
}

constexpr const char* bonjour_gone = "No Bonjour daemon (avahi-daemon) answers";
constexpr const char* bonjour_back = "The Bonjour daemon (avahi-daemon) answers again";

// The pauses the service's lines give before each printer's next registration, by printer.
std::map<std::string, std::vector<long>> retry_pauses(const std::string& text) {
    static const std::regex retry(
        "the registration of printer '([^']*)' failed \\(-65537\\); trying again in "
        "([0-9]+) ms");
    std::map<std::string, std::vector<long>> pauses;
    for (std::sregex_iterator at(text.begin(), text.end(), retry), end; at != end; ++at)
        pauses[(*at)[1]].push_back(std::stol((*at)[2]));
    return pauses;
}

// One line when the daemon goes, one when it is back, at the warning priority; each printer's retries
// at the information priority only (debug lines, so none at the usual levels), their pauses doubling
// from 1 s to at most 60 s (or from 1 s again after a change of the printer).
void expect_told_once_each_way(const std::string& text, const std::vector<std::string>& printers) {
    EXPECT_EQ(tavrel_test::count_of(text, bonjour_gone), 1u) << text;
    EXPECT_EQ(tavrel_test::count_of(text, bonjour_back), 1u) << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const bool told =
            line.find(bonjour_gone) != std::string::npos || line.find(bonjour_back) != std::string::npos;
        const bool retry = line.find("the registration of printer") != std::string::npos;
        EXPECT_TRUE(!told || line.rfind("<12>", 0) == 0) << line;
        EXPECT_TRUE(!retry || line.rfind("<14>", 0) == 0) << line;
    }
    const std::map<std::string, std::vector<long>> pauses = retry_pauses(text);
    for (const std::string& printer : printers) {
        const auto found = pauses.find(printer);
        ASSERT_NE(found, pauses.end()) << printer << " was not tried again\n" << text;
        // The watcher's word withdraws a registration and takes the first pause without a line.
        static const std::vector<long> steps = {1000, 2000, 4000, 8000, 16000, 32000, 60000};
        long before = 0;
        for (const long pause : found->second) {
            const bool next = pause == 1000 || (before > 0 && pause == std::min(before * 2, 60000L)) ||
                              (before == 0 && std::count(steps.begin(), steps.end(), pause) == 1);
            EXPECT_TRUE(next) << printer << ": " << pause << " after " << before;
            before = pause;
        }
    }
}

// Without avahi-daemon the console says so once and once again when it is back, whether the printers
// changed meanwhile or the service started without it; the registrations are tried again meanwhile,
// saying nothing at the usual levels, and all three printers are registered again.
TEST_F(ServiceBesidePeers, WithoutAvahiDaemonTheServiceSaysSoOnceEachWayAndRetriesQuietly) {
    ASSERT_EQ(lpadmin({"-p", "hall", "-v", "file:///dev/null", "-m", "raw", "-E"}), 0);
    add_folder_printer("desk", true);
    add_folder_printer("lobby", true);
    const std::vector<std::string> printers = {"hall", "desk", "lobby"};
    const auto registered = [&] {
        for (const std::string& printer : printers)
            if (!log.wait_for_line([&](const std::string& line) {
                    return line.find("printer '" + printer + "' is registered") != std::string::npos;
                }))
                return false;
        return true;
    };
    // Each printer's registration tried again after at least the given pause.
    const auto retried_after = [&](long pause) {
        return tavrel_test::wait_until(
            [&] {
                const std::map<std::string, std::vector<long>> pauses = retry_pauses(logged(SIZE_MAX));
                for (const std::string& printer : printers) {
                    const auto found = pauses.find(printer);
                    if (found == pauses.end() || std::none_of(found->second.begin(), found->second.end(),
                                                              [&](long each) { return each >= pause; }))
                        return false;
                }
                return true;
            },
            beside_peers_guard_ms);
    };
    // The daemon started again: every printer is registered again, and the lines since the last take
    // tell it once each way.
    const auto back_and_told = [&](const char* after) {
        SCOPED_TRACE(after);
        ASSERT_TRUE(bonjour->restart_avahi());
        ASSERT_TRUE(registered()) << logged();
        ASSERT_TRUE(log.wait_for_line(
            [](const std::string& line) { return line.find(bonjour_back) != std::string::npos; }));
        expect_told_once_each_way(log.take(), printers);
    };
    ASSERT_TRUE(start_service()) << logged();
    ASSERT_TRUE(registered()) << logged();
    const std::string hall = uuid_seen("hall");
    ASSERT_FALSE(hall.empty());
    const std::string text = log.take();
    EXPECT_EQ(text.find(bonjour_gone), std::string::npos) << text;

    // The daemon goes while the service runs, and a printer changes meanwhile (its queue stopped).
    bonjour->stop_avahi();
    ASSERT_TRUE(log.wait_for_line([](const std::string& line) {
        return line.find(bonjour_gone) != std::string::npos;
    })) << logged();
    ASSERT_EQ(tavrel_test::run_program({"cupsdisable", "-h", cups->server(), "hall"}), 0);
    ASSERT_TRUE(tavrel_test::wait_until(
        [&] { return value_shown(ipptool(hall, "state.test"), "printer-state") == "stopped"; },
        beside_peers_guard_ms));
    ASSERT_TRUE(retried_after(4000)) << logged();
    back_and_told("after a change");

    // The service starts again without the daemon, nothing changed.
    ASSERT_EQ(service->stop_with(SIGTERM), 0) << logged();
    bonjour->stop_avahi();
    log.take();
    ASSERT_TRUE(start_service()) << logged();
    ASSERT_TRUE(log.wait_for_line([](const std::string& line) {
        return line.find(bonjour_gone) != std::string::npos;
    })) << logged();
    ASSERT_TRUE(retried_after(2000)) << logged();
    back_and_told("after a start without the daemon");
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << logged();
}

} // namespace
