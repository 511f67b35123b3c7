// The IPP server of the running service (a console run with a printer row, in this test program's own
// network namespace) against ipptool's own tests, and the stored bound of a request's document.
#include "configuration.h"
#include "daemon_win32.h"
#include "request.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "support/loopback_peers.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <memory>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* printer_uuid = "5f0c2e7a-81d4-4b9e-a3c6-0d7e2f18b5a9";
// A folder printer as the settings window's "+" makes one: every paper loaded, colour, one side.
constexpr const char* owner_test_printer_uuid = "8c3e1f5a-92b7-4d60-b1e8-7a4f0c2d9e31";
// A printer stored with upper-case uuid text, as an older folder-printer script wrote it, with the make
// and model discovery stores for a driverless CUPS queue.
constexpr const char* upper_case_uuid = "01E7C71D-4A2B-4C3D-9E8F-A0B1C2D3E4F5";
constexpr const char* ipptool_folder = "/usr/share/cups/ipptool/";
const std::string own_ipptool_folder = std::string(TAVREL_SOURCE_DIR) + "/tests/service/ipp/";

using tavrel_test::run_command;

std::string uri_of(const std::string& uuid) {
    return "ipp://localhost:9631/printer/" + uuid;
}

// What one of this folder's ipptool files is run with: its "@KEY@" placeholders filled in (ipptool
// expands its own variables in values only, not in names, value types, STATUS or OF-TYPE), -d
// definitions, and the document of -f.
struct own_test_run {
    std::vector<std::pair<std::string, std::string>> filled;
    std::vector<std::string> definitions;
    std::string document;
};

// ipptool -t of file, filled into scratch, against uri: its exit code and output. ipptool ends with 0
// also on a file it cannot read: the caller counts the tests that passed.
std::pair<int, std::string> run_own_test(const std::string& file, const std::string& uri,
                                         const own_test_run& run, const std::string& scratch) {
    std::string text = tavrel_test::read_file(own_ipptool_folder + file);
    for (const auto& [key, value] : run.filled)
        for (std::size_t at = text.find("@" + key + "@"); at != std::string::npos;
             at = text.find("@" + key + "@", at + value.size()))
            text.replace(at, key.size() + 2, value);
    const std::string filled = scratch + "/" + file;
    std::ofstream(filled) << text;
    std::string command = "timeout 120 ipptool -T 30 -t";
    if (!run.document.empty())
        command += " -f '" + run.document + "'";
    for (const std::string& definition : run.definitions)
        command += " -d '" + definition + "'";
    return tavrel_test::run_command(command + " " + uri + " " + filled);
}

class IppService : public ::testing::Test {
protected:
    void SetUp() override {
        // A first run makes the database; the printer row and the settings go in between the runs.
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = printer_uuid;
        row->name = "Hall";
        row->display_name = "Hall";
        row->make = "Acme";
        row->model = "LaserWriter 9";
        ASSERT_TRUE(row->save(true));
        printer_oid = row->oid;

        const smart_ref<tavrel::printer> studio = make_ref<tavrel::printer>();
        studio->uuid = owner_test_printer_uuid;
        studio->name = "Studio";
        studio->display_name = "Studio";
        studio->type = tavrel::printer::virtual_printer;
        studio->hardware_flags = tavrel::printer::colour_capable;
        studio->bpp = 24;
        studio->copy = 99;
        studio->make = "Tavrel";
        studio->model = "Virtual Printer";
        for (const smart_ref<tavrel::printer::media>& medium : tavrel::printer::media::defaults()) {
            if (medium->type == tavrel::printer::media::photo_l)
                continue;
            const smart_ref<tavrel::printer::media> loaded = make_ref<tavrel::printer::media>(*medium);
            loaded->ready = true;
            studio->media_sizes.push_back(loaded);
        }
        studio->set<int>("virtual", tavrel::printer::keep_in_folder);
        studio->directory = folder / "prints";
        std::filesystem::create_directory(studio->directory);
        ASSERT_TRUE(studio->save(true));
        folder_printer_oid = studio->oid;

        const smart_ref<tavrel::printer> upper = make_ref<tavrel::printer>();
        upper->uuid = upper_case_uuid;
        upper->name = "Printer";
        upper->display_name = "Printer";
        upper->make = "Printer";
        upper->model = "- IPP Everywhere";
        ASSERT_TRUE(upper->save(true));
        upper_case_oid = upper->oid;

        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        (*settings)["max-document-size"] = "100000";
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));
        document = folder / "document.pdf";
        std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
    }

    // A job row of the printer, saved while the service runs (the service aborts unfinished jobs of
    // earlier runs at its start).
    std::int64_t add_job(std::int32_t state, std::int64_t printer = 0) {
        const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
        job->set_printer_id(printer != 0 ? printer : printer_oid);
        job->set_state(state);
        job->set_name("ipptool job");
        EXPECT_TRUE(job->save(true));
        return job->oid;
    }

    // The service serving port 9631, in running; settings steer its stand-in print tasks.
    void StartService(const std::vector<std::string>& settings = {}) {
        std::vector<std::string> environment = {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3"};
        environment.insert(environment.end(), settings.begin(), settings.end());
        running = std::make_unique<tavrel_test::service_process>(std::vector<std::string>{}, environment);
        ASSERT_TRUE(running->started());
        ASSERT_TRUE(running->wait_for("Starting run loop")) << running->log();
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
    }

    // Runs one of this folder's ipptool files against the printer of uuid and expects every one of its
    // tests to pass (tests skipped count as neither); the output.
    std::string passes(const std::string& file, const std::string& uuid, const own_test_run& run, int tests) {
        const auto [code, output] = run_own_test(file, uri_of(uuid), run, folder.path());
        EXPECT_EQ(code, 0) << output << (running ? running->read_available() : std::string());
        EXPECT_EQ(tavrel_test::count_of(output, "[PASS]"), static_cast<std::size_t>(tests)) << output;
        EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << output;
        return output;
    }

    // The stored jobs, oldest first.
    static std::vector<smart_ref<tavrel::printer::job>> stored_jobs() {
        std::vector<smart_ref<tavrel::printer::job>> jobs;
        for (auto cursor = tavrel::printer::job::all(); cursor.get(); cursor.next())
            jobs.push_back(cursor.get());
        return jobs;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::int64_t printer_oid = 0;
    std::int64_t folder_printer_oid = 0;
    std::int64_t upper_case_oid = 0;
    std::string document;
    std::unique_ptr<tavrel_test::service_process> running;
};

TEST_F(IppService, IpptoolTestsPassAgainstTheRunningService) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    tavrel_test::service_process& service = *running;
    const std::int64_t pending = add_job(tavrel::pending);
    const std::int64_t completed = add_job(tavrel::completed);

    const std::string printer_uri = std::string("ipp://localhost:9631/printer/") + printer_uuid;
    const struct {
        const char* test;
        std::string uri;
    } rows[] = {
        {"get-printer-attributes.test", printer_uri},
        {"get-printer-description-attributes.test", printer_uri},
        {"get-job-template-attributes.test", printer_uri},
        {"get-jobs.test", printer_uri},
        {"get-job-attributes.test", printer_uri + "/" + std::to_string(completed)},
        {"cancel-current-job.test", printer_uri},
    };
    for (const auto& row : rows) {
        const auto [code, output] =
            run_command("ipptool -T 30 -t " + row.uri + " " + ipptool_folder + row.test);
        EXPECT_EQ(code, 0) << row.test << "\n" << output;
        EXPECT_NE(output.find("[PASS]"), std::string::npos) << row.test << "\n" << output;
        EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << row.test << "\n" << output;
    }
    // cancel-current-job.test canceled the one job that was not completed.
    const smart_ref<tavrel::printer::job> canceled = tavrel::printer::job::find(pending);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->state(), tavrel::canceled);
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
}

TEST_F(IppService, ADocumentOverTheStoredBoundGets413) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    tavrel_test::service_process& service = *running;

    ipp_t* message = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 (std::string("ipp://localhost:9631/printer/") + printer_uuid).c_str());
    const std::string body_file = folder / "job.bin";
    {
        std::ofstream body(body_file, std::ios::binary);
        body << tavrel_test::serialised(message);
        body << std::string(100001, 'x');
    }
    ippDelete(message);
    const auto [code, output] =
        run_command("curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/ipp' "
                    "--data-binary @" +
                    body_file + " http://127.0.0.1:9631/printer/" + printer_uuid);
    EXPECT_EQ(output, "413");
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("document larger than 100000 bytes"), std::string::npos) << service.log();
}

// Sends one POST of body to the service's port and reads until the service closes; what it answered.
// A refused request is closed before the service has read all of it: the send then ends early.
std::string post_and_read(const std::string& path, const std::string& body) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9631);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval guard{30, 0}; // failure guard only
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    std::string received;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string bytes = "POST " + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "application/ipp\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        tavrel_test::send_all(s, bytes);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(s);
    return received;
}

// One Get-Printer-Attributes whose job group holds "media-col" nested ten thousand levels deep, each
// level a member "media-col" of the one above, never closed: libcups would read one level per frame.
std::string deep_collection_request(const std::string& printer_uri) {
    const auto length = [](std::size_t value) {
        return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    };
    const auto attribute = [&length](ipp_tag_t tag, const std::string& name, const std::string& value) {
        return static_cast<char>(tag) + length(name.size()) + name + length(value.size()) + value;
    };
    std::string bytes = std::string("\x02\x00\x00\x0B\x00\x00\x00\x01", 8) + '\x01' +
                        attribute(IPP_TAG_CHARSET, "attributes-charset", "utf-8") +
                        attribute(IPP_TAG_LANGUAGE, "attributes-natural-language", "en") +
                        attribute(IPP_TAG_URI, "printer-uri", printer_uri) + '\x02' +
                        attribute(IPP_TAG_BEGIN_COLLECTION, "media-col", "");
    for (int level = 1; level < 10000; ++level)
        bytes += attribute(IPP_TAG_MEMBERNAME, "", "media-col") + attribute(IPP_TAG_BEGIN_COLLECTION, "", "");
    return bytes + '\x03';
}

TEST_F(IppService, ATenThousandLevelCollectionGets400AndTheServiceAnswersTheNextRequest) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    tavrel_test::service_process& service = *running;

    const std::string printer_uri = std::string("ipp://localhost:9631/printer/") + printer_uuid;
    const std::string deep = deep_collection_request(printer_uri);
    ASSERT_LT(deep.size(), airprint::request::max_attribute_section);
    const std::string answer = post_and_read(std::string("/printer/") + printer_uuid, deep);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer << service.read_available();

    const auto [code, output] =
        run_command("ipptool -T 30 -t " + printer_uri + " " + ipptool_folder + "get-printer-attributes.test");
    EXPECT_EQ(code, 0) << output << service.read_available();
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("IPP collections nested deeper than"), std::string::npos) << service.log();
}

} // namespace

namespace {

// A job's owner is who its client says it is when no credentials came (job-originating-user-name and
// my-jobs, as ippeveprinter and cupsd have it), but that name never chooses whom its print task runs
// as: without credentials the task is the service's, even for the name of an account of this system.
TEST_F(IppService, AJobWithoutCredentialsBelongsToTheNameItsClientStatesButPrintsAsTheService) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    const std::string report = folder / "task.txt";
    ASSERT_NO_FATAL_FAILURE(StartService({"TAVREL_STANDIN_STATES=2,6", "TAVREL_STANDIN_REPORT=" + report}));
    const struct {
        const char* owner;
        const char* other; // who has no job here
    } cases[] = {
        {"alice", "bob"}, {"daemon", "carol"}, // an account of this system
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.owner);
        std::filesystem::remove(report);
        passes("owner.test", owner_test_printer_uuid,
               {{}, {std::string("owner=") + entry.owner, std::string("other=") + entry.other}, document}, 4);
        // The task wrote who it runs as before its first report, which the answer waited for.
        const std::string facts = tavrel_test::read_file(report);
        EXPECT_NE(facts.find("\nuid=0\n"), std::string::npos) << facts;
        EXPECT_EQ(facts.find(entry.owner), std::string::npos) << facts;
    }
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    const std::vector<smart_ref<tavrel::printer::job>> jobs = stored_jobs();
    ASSERT_EQ(jobs.size(), std::size(cases));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i]->username(), cases[i].owner);
        EXPECT_EQ(jobs[i]->state(), tavrel::completed);
    }
}

// A job keeps when its print task first reported (processing began) and when it reached its end, and
// answers both as seconds and as dates; a job still printing has no end yet.
TEST_F(IppService, AJobTellsWhenItBeganProcessingAndWhenItEnded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    const std::string report = folder / "task.txt";
    const struct {
        const char* states; // what the stand-in print task reports
        bool pauses;        // then waits instead of ending
        const char* job_state;
        bool ended;
    } cases[] = {
        {"2,6", false, "9", true},
        // Its first report is its end: it had begun by then.
        {"6", false, "9", true},
        {"2", true, "5", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.states);
        std::filesystem::remove(report);
        std::vector<std::string> settings = {std::string("TAVREL_STANDIN_STATES=") + entry.states,
                                             "TAVREL_STANDIN_REPORT=" + report};
        if (entry.pauses)
            settings.push_back("TAVREL_STANDIN_PAUSE=1");
        ASSERT_NO_FATAL_FAILURE(StartService(settings));
        const std::string output = passes("times.test", owner_test_printer_uuid,
                                          {{}, {std::string("state=") + entry.job_state}, document}, 3);
        const auto shown = [&output](const char* name) { return tavrel_test::ipptool_value(output, name); };
        for (const char* date : {"date-time-at-creation", "date-time-at-processing"})
            EXPECT_NE(shown(date), "no-value") << date;
        EXPECT_EQ(shown("date-time-at-completed") == "no-value", !entry.ended) << output;
        EXPECT_EQ(shown("time-at-completed") == "no-value", !entry.ended) << output;
        // Created, then processing, then ended, none after the printer's clock of the answer.
        const auto number = [&shown](const char* name) {
            const std::string text = shown(name);
            return text.empty() || text == "no-value" ? -1LL : std::stoll(text);
        };
        const long long now = number("job-printer-up-time");
        EXPECT_GT(number("time-at-creation"), 0) << output;
        EXPECT_GE(number("time-at-processing"), number("time-at-creation")) << output;
        EXPECT_GE(now, number("time-at-processing")) << output;
        if (entry.ended) {
            EXPECT_GE(number("time-at-completed"), number("time-at-processing")) << output;
            EXPECT_GE(now, number("time-at-completed")) << output;
        }
        // A task that waits is ended here, as nothing else would end it.
        if (entry.pauses) {
            const std::string facts = tavrel_test::read_file(report);
            const std::size_t at = facts.find("pid=");
            ASSERT_NE(at, std::string::npos) << facts;
            EXPECT_EQ(::kill(std::stoi(facts.substr(at + 4)), SIGTERM), 0);
        }
        EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    }
}

// Values the printer does not honour are named in the unsupported-attributes group of a successful
// answer (RFC 8011 4.1.7), the job printing as the printer can; with ipp-attribute-fidelity the job is
// refused instead, unless only its paper is not there. A compressed document is refused for its
// compression.
TEST_F(IppService, ValuesThePrinterCannotHonourAreNamedAsUnsupported) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService({"TAVREL_STANDIN_STATES=2,6"}));
    const char* const ignored = "successful-ok-ignored-or-substituted-attributes";
    const char* const refused = "client-error-attributes-or-values-not-supported";
    const struct {
        const char* printer; // the folder printer (one-sided, colour, every paper) or the spooler's
        const char* type;
        const char* name;
        const char* value;
        const char* status;
        bool fidelity;
    } cases[] = {
        {owner_test_printer_uuid, "keyword", "sides", "two-sided-long-edge", ignored, false},
        {owner_test_printer_uuid, "keyword", "sides", "one-sided", "successful-ok", false},
        {owner_test_printer_uuid, "keyword", "media", "iso_a0_841x1189mm", ignored, false},
        {owner_test_printer_uuid, "keyword", "media", "iso_a4_210x297mm", "successful-ok", false},
        {owner_test_printer_uuid, "enum", "finishings", "4", ignored, false},
        {owner_test_printer_uuid, "enum", "finishings", "3", "successful-ok", false},
        {owner_test_printer_uuid, "keyword", "job-hold-until", "indefinite", ignored, false},
        {owner_test_printer_uuid, "keyword", "job-hold-until", "no-hold", "successful-ok", false},
        {owner_test_printer_uuid, "keyword", "print-color-mode", "color", "successful-ok", false},
        // A folder keeps the whole document; a spooler printer's task prints the pages asked for.
        {owner_test_printer_uuid, "rangeOfInteger", "page-ranges", "1-1", ignored, false},
        {printer_uuid, "rangeOfInteger", "page-ranges", "1-1", "successful-ok", false},
        {owner_test_printer_uuid, "keyword", "sides", "two-sided-long-edge", refused, true},
        // The default paper in place of one asked for is no failure, with fidelity too.
        {owner_test_printer_uuid, "keyword", "media", "iso_a0_841x1189mm", ignored, true},
    };
    std::size_t printed = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.name) + "=" + entry.value + (entry.fidelity ? " with fidelity" : ""));
        own_test_run run{{{"TYPE", entry.type},
                          {"NAME", entry.name},
                          {"VALUE", entry.value},
                          {"STATUS", entry.status},
                          {"FIDELITY", entry.fidelity ? "true" : "false"}},
                         {},
                         document};
        if (std::string(entry.status) != "successful-ok")
            run.definitions.push_back("refused=1");
        if (std::string(entry.status) != refused) {
            run.definitions.push_back("printed=1");
            ++printed;
        }
        passes("unsupported.test", entry.printer, run, 2);
    }
    for (const char* compression : {"gzip", "deflate"}) {
        SCOPED_TRACE(compression);
        passes("compression.test", owner_test_printer_uuid,
               {{}, {std::string("compression=") + compression}, document}, 2);
    }
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    // A job for each Print-Job taken, none for the refused ones; each printed what it could: one side,
    // and Letter, the first paper, where another was asked for and is not there.
    const std::vector<smart_ref<tavrel::printer::job>> jobs = stored_jobs();
    EXPECT_EQ(jobs.size(), printed);
    for (const smart_ref<tavrel::printer::job>& job : jobs) {
        SCOPED_TRACE(job->name());
        EXPECT_EQ(job->state(), tavrel::completed);
        EXPECT_EQ(job->duplex(), 0);
        ASSERT_TRUE(job->media());
        EXPECT_EQ(job->media()->name,
                  job->name() == "media=iso_a4_210x297mm" ? "iso_a4_210x297mm" : "na_letter_8.5x11in");
        EXPECT_EQ(job->first_page(),
                  job->name() == "page-ranges=1-1" && job->printer_id() == printer_oid ? 1 : 0);
    }
}

// Sends message (deleted) to the service's printer path of uuid with curl; the answer's IPP status, or -1
// without an IPP answer.
int ipp_status_of_post(ipp_t* message, const std::string& uuid, const std::string& scratch) {
    const std::string body_file = scratch + "/post.bin";
    const std::string answer_file = scratch + "/answer.bin";
    std::ofstream(body_file, std::ios::binary) << tavrel_test::serialised(message);
    ippDelete(message);
    std::filesystem::remove(answer_file);
    run_command("curl -sS -o " + answer_file + " -H 'Content-Type: application/ipp' --data-binary @" +
                body_file + " http://127.0.0.1:9631/printer/" + uuid);
    ipp_t* answer = tavrel_test::parsed(tavrel_test::read_file(answer_file));
    const int status = answer != nullptr ? ippGetStatusCode(answer) : -1;
    ippDelete(answer);
    return status;
}

// A name with a control character or bytes that are no UTF-8 is refused as a bad request naming the
// attribute, as cupsd refuses it, and makes no job: ipptool's stock get-completed-jobs.test then reads
// every job, one stored with such a name before names were checked too, whose name it is shown with
// U+FFFD in their place. What a client sent reaches the log escaped, never as a terminal's escape or a
// line of its own.
TEST_F(IppService, NamesWithControlCharactersOrBadUtf8AreRefusedAndReachNoLogLineAsSent) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService({"TAVREL_STANDIN_STATES=2,6"}));
    const smart_ref<tavrel::printer::job> stored_before = make_ref<tavrel::printer::job>();
    stored_before->set_printer_id(folder_printer_oid);
    stored_before->set_state(tavrel::completed);
    stored_before->set_name("old \x1b job\n");
    stored_before->set_username("eve\xC3");
    ASSERT_TRUE(stored_before->save(true));

    // As ipptool shows them, with the quotes escaped.
    const std::string bad_name_message = R"(\"job-name\": Bad name value - control character.)";
    const struct {
        const char* what;
        std::string job_name;
        std::string owner;
        std::string message;
    } cases[] = {
        {"an escape and a line end in job-name", "ok \x1b[31m red\nfake log line", "alice", bad_name_message},
        {"escapes and a line end in requesting-user-name", "ok", "bob\x1b[2J\x1b[H\n",
         R"(\"requesting-user-name\": Bad name value - control character.)"},
        {"C1's control sequence introducer in job-name",
         "ok \xC2\x9B"
         "31m",
         "alice", bad_name_message},
        {"a cut UTF-8 sequence in job-name", "caf\xC3", "alice",
         R"(\"job-name\": Bad name value - bad UTF-8 sequence.)"},
        {"an overlong slash in requesting-user-name", "ok", "\xC0\xAF",
         R"(\"requesting-user-name\": Bad name value - bad UTF-8 sequence.)"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const std::string output =
            passes("bad-names.test", owner_test_printer_uuid,
                   {{}, {"job_name=" + entry.job_name, "owner=" + entry.owner}, document}, 2);
        EXPECT_EQ(tavrel_test::ipptool_value(output, "status-message"), entry.message) << output;
    }
    EXPECT_EQ(stored_jobs().size(), 1u);

    const auto [code, output] = run_command("ipptool -T 30 -t " + uri_of(owner_test_printer_uuid) + " " +
                                            ipptool_folder + "get-completed-jobs.test");
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(tavrel_test::count_of(output, "[PASS]"), 1u) << output;
    EXPECT_EQ(tavrel_test::ipptool_value(output, "job-name"), "old \xEF\xBF\xBD job\xEF\xBF\xBD") << output;
    EXPECT_EQ(tavrel_test::ipptool_value(output, "job-originating-user-name"), "eve\xEF\xBF\xBD") << output;

    // Values the log tells of: a paper the printer does not know, a format it does not take.
    ipp_t* paper = ippNewRequest(IPP_OP_VALIDATE_JOB);
    ippAddString(paper, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri_of(owner_test_printer_uuid).c_str());
    ippAddString(paper, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, "iso_a4\x1b[31m\nfake log line");
    EXPECT_EQ(ipp_status_of_post(paper, owner_test_printer_uuid, folder.path()),
              IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED);
    ipp_t* format = ippNewRequest(IPP_OP_VALIDATE_JOB);
    ippAddString(format, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 uri_of(owner_test_printer_uuid).c_str());
    ippAddString(format, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/\x1b]0;owned\x07pdf");
    EXPECT_EQ(ipp_status_of_post(format, owner_test_printer_uuid, folder.path()),
              IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);

    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    const std::string log = running->log();
    EXPECT_NE(log.find("unable to match media 'iso_a4\\x1B[31m\\x0Afake log line'"), std::string::npos)
        << log;
    EXPECT_NE(log.find("document-format application/\\x1B]0;owned\\x07pdf is not supported"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("\nfake log line"), std::string::npos) << log;
}

// A canceled job cannot be canceled again (as cupsd answers), and tells when it was canceled;
// media-col-database, tens of kilobytes, comes only when named; the printer describes itself as IPP/2.0
// asks, and no more than it does: page ranges only where its task prints them.
TEST_F(IppService, CancelTwiceMediaColDatabaseAndThePrinterDescription) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::int64_t pending = add_job(tavrel::pending, folder_printer_oid);
    passes("cancel-twice.test", owner_test_printer_uuid, {{}, {"job_id=" + std::to_string(pending)}, ""}, 3);

    const struct {
        const char* requested;
        bool named;
        bool all;
    } requests[] = {
        {"all", false, true},
        {"all,media-col-database", true, true},
        {"media-col-database", true, false},
        {"printer-description,job-template", false, false},
    };
    for (const auto& entry : requests) {
        SCOPED_TRACE(entry.requested);
        own_test_run run{{{"REQUESTED", entry.requested}}, {}, ""};
        if (entry.named)
            run.definitions.push_back("named=1");
        if (entry.all)
            run.definitions.push_back("all=1");
        passes("media-col-database.test", owner_test_printer_uuid, run, 2);
    }

    const std::string commands = ";CMD:PDF,JPEG,PNG,URF;";
    const struct {
        const char* uuid;
        bool page_ranges;
        std::string device_id;
        std::string printer_uuid;
    } printers[] = {
        {printer_uuid, true, "MFG:Acme;MDL:LaserWriter 9" + commands,
         std::string("urn:uuid:") + printer_uuid},
        {owner_test_printer_uuid, false, "MFG:Tavrel;MDL:Virtual Printer" + commands,
         std::string("urn:uuid:") + owner_test_printer_uuid},
        // A driverless CUPS queue's make and model, without the driver's note.
        {upper_case_uuid, true, "MFG:Printer;MDL:Printer" + commands,
         "urn:uuid:01e7c71d-4a2b-4c3d-9e8f-a0b1c2d3e4f5"},
    };
    for (const auto& entry : printers) {
        SCOPED_TRACE(entry.uuid);
        const std::string output =
            passes("description.test", entry.uuid,
                   {{{"PAGE_RANGES", entry.page_ranges ? "true" : "false"}}, {}, ""}, 1);
        EXPECT_EQ(tavrel_test::ipptool_value(output, "printer-device-id"), entry.device_id);
        EXPECT_EQ(tavrel_test::ipptool_value(output, "printer-uuid"), entry.printer_uuid);
        const std::string creation =
            "," + tavrel_test::ipptool_value(output, "job-creation-attributes-supported") + ",";
        EXPECT_NE(creation.find(",copies,"), std::string::npos) << creation;
        EXPECT_EQ(creation.find(",page-ranges,") != std::string::npos, entry.page_ranges) << creation;
        const auto number = [&output](const char* name) {
            const std::string text = tavrel_test::ipptool_value(output, name);
            return text.empty() ? -1LL : std::stoll(text);
        };
        EXPECT_LE(number("printer-state-change-time"), number("printer-up-time")) << output;
        EXPECT_LE(number("printer-config-change-time"), number("printer-up-time")) << output;
    }
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
}

// A printer stored with upper-case uuid text answers at that path, which clients and queues already
// use, and at the path of its printer-uuid, which is lower case as RFC 4122 writes it (and as its
// Bonjour TXT "UUID" is); its jobs are found by job URIs under either.
TEST_F(IppService, APrinterStoredWithAnUpperCaseUuidAnswersAtBothSpellings) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::int64_t completed = add_job(tavrel::completed, upper_case_oid);
    std::string lower = upper_case_uuid;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& spelling : {std::string(upper_case_uuid), lower}) {
        SCOPED_TRACE(spelling);
        const auto [code, output] = run_command("ipptool -T 30 -tv " + uri_of(spelling) + " " +
                                                ipptool_folder + "get-printer-attributes.test");
        EXPECT_EQ(code, 0) << output;
        EXPECT_EQ(tavrel_test::count_of(output, "[PASS]"), 1u) << output;
        EXPECT_EQ(tavrel_test::ipptool_value(output, "printer-uuid"), "urn:uuid:" + lower) << output;
        EXPECT_EQ(tavrel_test::ipptool_value(output, "printer-name"), "Printer") << output;
        const auto [job_code, job_output] =
            run_command("ipptool -T 30 -tv " + uri_of(spelling) + "/" + std::to_string(completed) + " " +
                        ipptool_folder + "get-job-attributes.test");
        EXPECT_EQ(job_code, 0) << job_output;
        EXPECT_EQ(tavrel_test::count_of(job_output, "[PASS]"), 1u) << job_output;
        EXPECT_EQ(tavrel_test::ipptool_value(job_output, "job-id"), std::to_string(completed)) << job_output;
    }
    // Another spelling of the same text is another path.
    const auto [code, output] =
        run_command("ipptool -T 30 -t " + uri_of("01e7C71D-4a2b-4C3D-9e8f-A0B1c2d3e4f5") + " " +
                    ipptool_folder + "get-printer-attributes.test");
    EXPECT_NE(code, 0) << output;
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
}

} // namespace
