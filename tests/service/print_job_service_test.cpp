// Print-Job and Validate-Job of the running service (a console run in this test program's own network
// namespace) against ipptool's own tests, with the stand-in print task reporting its job's states, and
// a secure printer's answers to curl.
#include "configuration.h"
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "airprint/ipp_bytes.h"
#include "service/support/daemon_runs.h"
#include "service/support/other_connection.h"
#include "support/avahi_daemon.h"
#include "support/blocking_fs.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/pam_matrix.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* job_printer_uuid = "2b7e9c14-6f3a-4d08-9e51-c8a0d4f7b362";
constexpr const char* secure_uuid = "8d41f0a6-3c97-4b2e-a5d8-61e9c07b4f23";
constexpr const char* folder_printer_uuid = "5c0e2f7a-1b94-4d3e-8a6f-2e7d9b41c058";
constexpr const char* stock_tests_folder = "/usr/share/cups/ipptool/";

using tavrel_test::run_command;

class PrintJobService : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service's port needs this program's own network namespace";
        // A first run makes the database; the printer row and the task program go in between the runs.
        {
            tavrel_test::service_process first(folder.path(), "3");
            ASSERT_TRUE(first.started());
            ASSERT_TRUE(first.wait_for("Starting run loop")) << first.log();
            ASSERT_EQ(first.stop_with(SIGTERM), 0) << first.log();
        }
        ASSERT_TRUE(
            rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "Marnwick/Tavrel/data")));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = job_printer_uuid;
        row->name = "Hall";
        row->display_name = "Hall";
        row->media_sizes = {
            make_ref<tavrel::printer::media>("na_letter_8.5x11in", "Letter", 0,
                                             tavrel::printer::media::letter, 21590, 27940, 612, 792),
            make_ref<tavrel::printer::media>("na_index-4x6_4x6in", "4x6", 1,
                                             tavrel::printer::media::index_4x6, 10160, 15240, 288, 432)};
        row->media_sizes[1]->ready = true;
        ASSERT_TRUE(row->save(true));
        const smart_ref<tavrel::printer> secure = make_ref<tavrel::printer>();
        secure->uuid = secure_uuid;
        secure->name = "Vault";
        secure->display_name = "Vault";
        secure->secure = true;
        ASSERT_TRUE(secure->save(true));
        secure_oid = secure->oid;
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));
        document = folder / "document.pdf";
        std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::string document;
    std::int64_t secure_oid = 0;
};

TEST_F(PrintJobService, IpptoolsPrintAndValidateTestsPassAndASecurePrinterWantsCredentials) {
    tavrel_test::service_process service(
        {}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3", "TAVREL_STANDIN_STATES=2,6"});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));

    const std::string printer_uri = std::string("ipp://localhost:9631/printer/") + job_printer_uuid;
    for (const char* test :
         {"print-job.test", "print-job-media-col.test", "print-job-and-wait.test", "validate-job.test"}) {
        const auto [code, output] = run_command("ipptool -T 30 -t -f " + document + " " + printer_uri + " " +
                                                stock_tests_folder + test);
        EXPECT_EQ(code, 0) << test << "\n" << output << service.log();
        EXPECT_NE(output.find("[PASS]"), std::string::npos) << test << "\n" << output;
        EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << test << "\n" << output;
    }
    // The same printer over TLS, by the ipps URI it lists (ipptool trusts the certificate on first use,
    // as CUPS does).
    const std::string secure_printer_uri = std::string("ipps://localhost:9631/printer/") + job_printer_uuid;
    for (const char* test : {"get-printer-attributes.test", "print-job.test", "validate-job.test"}) {
        const auto [code, output] =
            run_command("HOME=" + folder.path() + " timeout 120 ipptool -T 30 -t -f " + document + " " +
                        secure_printer_uri + " " + stock_tests_folder + test);
        EXPECT_EQ(code, 0) << test << " over TLS\n" << output << service.log();
        EXPECT_NE(output.find("[PASS]"), std::string::npos) << test << "\n" << output;
        EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << test << "\n" << output;
    }

    // A secure printer over TLS: no credentials get 401 at once; credentials run the preflight as that
    // user, which fails for a user the system does not know, so the answer is 401 again. In the clear
    // both get 426: credentials are neither asked for nor checked there.
    const std::string request_file = folder / "validate.ipp";
    {
        ipp_t* message = ippNewRequest(IPP_OP_VALIDATE_JOB);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     (std::string("ipp://localhost:9631/printer/") + secure_uuid).c_str());
        std::ofstream body(request_file, std::ios::binary);
        body << tavrel_test::serialised(message);
        ippDelete(message);
    }
    for (const char* credentials : {"", "-u nosuchuser:secret "}) {
        for (const std::string scheme : {"https", "http"}) {
            const auto [code, output] =
                run_command(std::string("curl -sS -k -o /dev/null -w '%{http_code}' ") + credentials +
                            "-H 'Content-Type: application/ipp' --data-binary @" + request_file + " " +
                            scheme + "://127.0.0.1:9631/printer/" + secure_uuid);
            EXPECT_EQ(output, scheme == "https" ? "401" : "426")
                << scheme << " " << credentials << service.log();
        }
    }
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("username/password not specified for secure printer 'Vault'"),
              std::string::npos)
        << service.log();

    // Four jobs (three in the clear, one over TLS), all completed; the media-col job asked for the ready
    // 4x6 paper.
    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 4u);
    for (const smart_ref<tavrel::printer::job>& job : jobs) {
        EXPECT_EQ(job->state(), tavrel::completed);
        EXPECT_EQ(job->format(), "application/pdf");
    }
    ASSERT_TRUE(jobs[1]->media());
    EXPECT_EQ(jobs[1]->media()->name, "na_index-4x6_4x6in");
}

// A secure folder printer takes a Print-Job only from a user whose password the logon check takes:
// the others get 401 before anything is stored, so neither a row nor a file is left of their job.
TEST_F(PrintJobService, WrongCredentialsOnASecurePrinterGet401AndLeaveNoJobAndNoFile) {
    if (tavrel_test::pam_matrix_scope::module_path().empty())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    constexpr const char* job_user = "daemon"; // an account of this system, known to pam_matrix
    constexpr const char* job_password = "V4ult-j0b-pass";
    tavrel_test::administrator_mounts pam(folder / "pam", job_user, job_password);
    ASSERT_TRUE(pam.ready()) << pam.why();

    const std::string vault = folder / "vault";
    std::filesystem::create_directory(vault);
    const smart_ref<tavrel::printer> secure = tavrel::printer::find(secure_oid);
    ASSERT_TRUE(secure);
    secure->type = tavrel::printer::virtual_printer;
    secure->set<int>("virtual", tavrel::printer::keep_in_folder);
    secure->directory = vault;
    ASSERT_TRUE(secure->save(true));

    tavrel_test::service_process service(
        {}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3", "TAVREL_STANDIN_STATES=2,6"});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));

    const std::string request_file = folder / "print.ipp";
    std::ofstream(request_file, std::ios::binary)
        << tavrel_test::print_job_request(std::string("ipp://localhost:9631/printer/") + secure_uuid,
                                          "mallory", "authorized_keys", "%PDF-1.4\n%%EOF\n");
    const std::string headers = folder / "headers.txt";
    // Over TLS unless told otherwise.
    const auto post = [&](const std::string& credentials, const std::string& scheme = "https") {
        return run_command("curl -sS -k -o /dev/null -D " + headers + " -w '%{http_code}' " +
                           (credentials.empty() ? std::string() : "-u '" + credentials + "' ") +
                           "-H 'Content-Type: application/ipp' --data-binary @" + request_file + " " +
                           scheme + "://127.0.0.1:9631/printer/" + secure_uuid)
            .second;
    };

    const struct {
        const char* name;
        std::string credentials;
    } refused[] = {
        {"an unknown user", "nosuchuser:secret"},
        {"a known user with a wrong password", std::string(job_user) + ":Wr0ng-pass"},
        {"no credentials", ""},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(post(row.credentials), "401") << service.read_available();
        std::ifstream head(headers);
        const std::string answered((std::istreambuf_iterator<char>(head)), std::istreambuf_iterator<char>());
        EXPECT_NE(answered.find("WWW-Authenticate: Basic realm=\"Secure Area\""), std::string::npos)
            << answered;
        EXPECT_TRUE(tavrel_test::stored_jobs().empty());
        EXPECT_TRUE(std::filesystem::is_empty(vault));
    }

    // Even the right password is not taken in the clear: 426, and nothing stored.
    EXPECT_EQ(post(std::string(job_user) + ":" + job_password, "http"), "426") << service.read_available();
    {
        std::ifstream head(headers);
        const std::string answered((std::istreambuf_iterator<char>(head)), std::istreambuf_iterator<char>());
        EXPECT_NE(answered.find("Upgrade: TLS/1.2, HTTP/1.1"), std::string::npos) << answered;
        EXPECT_EQ(answered.find("WWW-Authenticate"), std::string::npos) << answered;
    }
    EXPECT_TRUE(tavrel_test::stored_jobs().empty());
    EXPECT_TRUE(std::filesystem::is_empty(vault));

    // The right password over TLS passes the intake: the job is stored, as that user, whatever name
    // the request states beside it.
    EXPECT_EQ(post(std::string(job_user) + ":" + job_password), "200") << service.read_available();
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 1u) << service.log();
    EXPECT_EQ(jobs[0]->username(), job_user);
    EXPECT_EQ(jobs[0]->filename().rfind(vault + "/", 0), 0u) << jobs[0]->filename();
    // Nothing of the refused requests was left in the spool folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "Marnwick/Tavrel/Spooler")) << service.log();
    for (const char* user : {"nosuchuser", job_user})
        EXPECT_NE(
            service.log().find(std::string("the logon of '") + user + "' for secure printer 'Vault' failed"),
            std::string::npos)
            << service.log();
    EXPECT_EQ(service.log().find("Wr0ng-pass"), std::string::npos);
}

// A Print-Job of a document with one job name, and the answer's status (and status message) that the
// test expects; then, for a job that was taken, its end.
std::string print_job_test(const std::string& status, const std::string& message = std::string()) {
    std::string test =
        "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
        " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
        " ATTR uri printer-uri $uri\n ATTR name requesting-user-name $user\n"
        " ATTR name job-name $job_name\n ATTR mimeMediaType document-format application/pdf\n"
        " FILE $filename\n STATUS " +
        status + "\n";
    if (!message.empty())
        test += " EXPECT status-message OF-TYPE text WITH-VALUE \"" + message + "\"\n";
    if (status == "successful-ok")
        test += " EXPECT job-id\n}\n{\n NAME \"Its end\"\n OPERATION Get-Job-Attributes\n DELAY \"0,0.2\"\n"
                " GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
                " ATTR language attributes-natural-language en\n ATTR uri printer-uri $uri\n"
                " ATTR integer job-id $job-id\n ATTR name requesting-user-name $user\n STATUS successful-ok\n"
                " EXPECT job-state WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 300\n DISPLAY job-state\n";
    return test + "}\n";
}

class PrintJobLimits : public PrintJobService {
protected:
    // A printer that keeps its jobs' files in directory, stored while no service runs.
    void add_folder_printer(const std::string& directory) {
        std::filesystem::create_directories(directory);
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = folder_printer_uuid;
        row->name = "Shelf";
        row->display_name = "Shelf";
        row->type = tavrel::printer::virtual_printer;
        row->set<int>("virtual", tavrel::printer::keep_in_folder);
        row->directory = directory;
        ASSERT_TRUE(row->save(true));
        folder_printer_oid = row->oid;
    }
    // Starts the service (its database let go of here first), its stand-in tasks printing at once unless
    // steered by the settings given besides.
    void start_service(std::unique_ptr<tavrel_test::service_process>& service,
                       const std::vector<std::string>& steering = {}) {
        rivlet::database::manager::create(u":memory:");
        std::vector<std::string> settings = {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                             "TAVREL_STANDIN_STATES=2,6"};
        settings.insert(settings.end(), steering.begin(), steering.end());
        service = std::make_unique<tavrel_test::service_process>(std::vector<std::string>{}, settings);
        ASSERT_TRUE(service->wait_for("Starting run loop")) << service->log();
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
    }
    // Runs ipptool with the test text against a printer, with a job name and a document.
    std::pair<int, std::string> ipptool(const std::string& uuid, const std::string& test,
                                        const std::string& job_name, const std::string& file) {
        const std::string path = folder / ("print-" + std::to_string(++tests) + ".test");
        std::ofstream(path) << test;
        return run_command("ipptool -T 30 -t -d job_name=" + job_name + " -f " + file +
                           " ipp://localhost:9631/printer/" + uuid + " " + path);
    }

    // Clients on several threads write their test files at once: each takes its own number.
    std::atomic<int> tests{0};
    std::int64_t folder_printer_oid = 0;
};

// A task that neither reports nor ends (one that sleeps) is ended once its limit has passed, set short
// here: the Print-Job that waits for its first report hears that the job failed, the job is aborted
// with its reason in the log, and the next job prints.
TEST_F(PrintJobLimits, AHungTaskIsEndedWithinItsLimitAndTheNextJobPrints) {
    ASSERT_NO_FATAL_FAILURE(
        tavrel_test::daemon_runs::store_setting(daemon_impl::first_report_limit_key, "1"));
    const std::string report = folder / "hung-task";
    tavrel_test::service_process service({}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                              "TAVREL_STANDIN_STATES=2,6", "TAVREL_STANDIN_ONLY=hung",
                                              "TAVREL_STANDIN_PAUSE=1", "TAVREL_STANDIN_REPORT=" + report});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));

    const auto hung =
        ipptool(job_printer_uuid, print_job_test("server-error-internal-error"), "hung", document);
    EXPECT_EQ(hung.first, 0) << hung.second << service.read_available();
    const std::string facts = tavrel_test::read_file(report);
    ASSERT_EQ(facts.rfind("pid=", 0), 0u) << facts;
    const std::string pid = facts.substr(4);
    EXPECT_TRUE(tavrel_test::wait_until([&] { return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH; }))
        << "the hung task still runs";
    const auto next = ipptool(job_printer_uuid, print_job_test("successful-ok"), "next", document);
    EXPECT_EQ(next.first, 0) << next.second << service.read_available();
    EXPECT_NE(next.second.find("job-state (enum) = completed"), std::string::npos) << next.second;

    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("print task for job 1 gave no report within 1 s: ending it"), std::string::npos)
        << log;
    // One line for each finished job.
    for (const char* line : {"job 1 on printer 'Hall' from ", "job 2 on printer 'Hall' from "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find(", 15 bytes: aborted"), std::string::npos) << log;
    EXPECT_NE(log.find(", 15 bytes: completed"), std::string::npos) << log;
    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->state(), tavrel::aborted);
    EXPECT_EQ(jobs[1]->state(), tavrel::completed);
}

// A task that crashes once the document is in the folder: the job is done, as the next start would find
// it, and a client hears so and has no reason to send it again.
TEST_F(PrintJobLimits, ATaskThatCrashesAfterTheMoveLeavesAFolderJobCompleted) {
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    tavrel_test::service_process service({}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                              "TAVREL_STANDIN_STATES=2,6", "TAVREL_STANDIN_ONLY=crash",
                                              "TAVREL_STANDIN_SIGNAL=11"});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));

    const auto crashed = ipptool(folder_printer_uuid, print_job_test("successful-ok"), "crash", document);
    EXPECT_EQ(crashed.first, 0) << crashed.second << service.read_available();
    EXPECT_NE(crashed.second.find("job-state (enum) = completed"), std::string::npos) << crashed.second;
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("print task for job 1 ended with 139"), std::string::npos) << service.log();
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(shelf))
        kept.push_back(entry.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{"crash.pdf"});
    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->state(), tavrel::completed);
}

// A printer's folder on a file system without room for the document: the client hears that the folder is
// full, the log says why, and nothing of the job is left there or stored.
TEST_F(PrintJobLimits, AFullPrinterFolderIsNamedInTheAnswerAndTheLog) {
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    ASSERT_EQ(::mount("tmpfs", shelf.c_str(), "tmpfs", 0, "mode=0755,size=16k"), 0) << errno;
    struct unmounted_at_end {
        std::string path;
        ~unmounted_at_end() { ::umount2(path.c_str(), MNT_DETACH); }
    } small_folder{shelf};
    const std::string large = folder / "large.pdf";
    std::ofstream(large) << "%PDF-1.4\n%" << std::string(200 * 1024, 'x') << "\n%%EOF\n";
    tavrel_test::service_process service(
        {}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3", "TAVREL_STANDIN_STATES=2,6"});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));

    const auto full = ipptool(folder_printer_uuid,
                              print_job_test("server-error-internal-error", "the printer's folder is full"),
                              "large", large);
    EXPECT_EQ(full.first, 0) << full.second << service.read_available();
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("into " + shelf + ": the folder is full"), std::string::npos)
        << service.log();
    EXPECT_TRUE(std::filesystem::is_empty(shelf));
    EXPECT_TRUE(tavrel_test::stored_jobs().empty());
}

using database_reader = tavrel_test::other_connection;

// A Print-Job that expects to be taken in.
constexpr const char* taken_print_job_test = R"({
    NAME "Print-Job"
    OPERATION Print-Job
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name $user
    ATTR name job-name $job_name
    ATTR mimeMediaType document-format application/pdf
    FILE $filename
    STATUS successful-ok
    EXPECT job-id
}
)";

// A job's state as Get-Job-Attributes tells it.
constexpr const char* job_state_test = R"({
    NAME "Get-Job-Attributes"
    OPERATION Get-Job-Attributes
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR integer job-id $job_id
    ATTR name requesting-user-name $user
    STATUS successful-ok
    DISPLAY job-state
}
)";

// A folder printer's job that a client cancels before its task has reported (the task program is slow to
// start): the cancel is answered ok, the job reads canceled once the program has run, and no file of it
// is left in the folder.
TEST_F(PrintJobLimits, AJobCanceledBeforeItsTaskReportsStaysCanceledAndLeavesNoFile) {
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    // The task program waits until the test lets it go (a bound keeps a lost test from leaving it).
    const std::string go = folder / "go";
    const std::string slow = folder / "slow-task.sh";
    std::ofstream(slow) << "#!/bin/sh\nn=0\nwhile [ ! -e '" << go
                        << "' ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\nexec '"
                        << TAVREL_TASK_STANDIN << "' \"$@\"\n";
    ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    settings->set_helper_path(slow);
    ASSERT_TRUE(settings->save(true));
    std::unique_ptr<tavrel_test::service_process> service_run;
    ASSERT_NO_FATAL_FAILURE(start_service(service_run));
    const std::string canceled_test =
        print_job_test("successful-ok").substr(0, print_job_test("successful-ok").find("}\n") + 2) +
        "{\n NAME \"Cancel-Job\"\n OPERATION Cancel-Job\n GROUP operation-attributes-tag\n"
        " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
        " ATTR uri printer-uri $uri\n ATTR integer job-id $job-id\n ATTR name requesting-user-name $user\n"
        " STATUS successful-ok\n}\n";
    const auto canceled = ipptool(folder_printer_uuid, canceled_test, "slow", document);
    EXPECT_EQ(canceled.first, 0) << canceled.second << service_run->read_available();
    // The task that was to run goes; had it run on, the program would find its job over.
    EXPECT_TRUE(service_run->wait_for("ended task process")) << service_run->log();
    std::ofstream(go) << "";
    const std::string state_test = folder / "job-state.test";
    std::ofstream(state_test) << job_state_test;
    const auto told = run_command("ipptool -T 30 -t -d job_id=1 ipp://localhost:9631/printer/" +
                                  std::string(folder_printer_uuid) + " " + state_test);
    EXPECT_EQ(tavrel_test::ipptool_value(told.second, "job-state"), "canceled") << told.second;
    EXPECT_TRUE(std::filesystem::is_empty(shelf));
    EXPECT_EQ(service_run->stop_with(SIGTERM), 0) << service_run->log();
    const auto jobs = database_reader(folder / "Marnwick/Tavrel/data").jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second.first, tavrel::canceled);
    EXPECT_TRUE(std::filesystem::is_empty(shelf));
}

// The lock's end, as the check from outside sees it: every job the service took in is final on the
// file within this.
constexpr auto final_after_lock = std::chrono::seconds(5);

// Waits (up to final_after_lock) until the file holds count jobs, every one completed; what it holds.
std::map<std::int64_t, std::pair<int, std::string>> wait_for_completed(database_reader& reader,
                                                                       std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + final_after_lock;
    std::map<std::int64_t, std::pair<int, std::string>> jobs;
    for (;;) {
        jobs = reader.jobs();
        const bool done = jobs.size() == count && std::all_of(jobs.begin(), jobs.end(), [](const auto& job) {
                              return job.second.first == tavrel::completed;
                          });
        if (done || std::chrono::steady_clock::now() > deadline)
            return jobs;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Another program reads the database 0.7 s of every 1.1 s while 60 jobs come: every Print-Job is taken
// in, none is answered with a failure, the log has no lock error, and within 5 s of the lock's end the
// file holds every job completed, its document in the folder.
TEST_F(PrintJobLimits, JobsTakenInWhileAReaderHoldsTheDatabaseOnAndOffAllEndStored) {
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    std::unique_ptr<tavrel_test::service_process> running;
    ASSERT_NO_FATAL_FAILURE(start_service(running));
    tavrel_test::service_process& service = *running;
    database_reader reader(folder / "Marnwick/Tavrel/data");

    constexpr int clients = 3;
    constexpr int jobs_each = 20;
    std::atomic<bool> sending{true};
    std::atomic<int> holds{0};
    std::thread holder([&] {
        while (sending) {
            if (reader.hold())
                ++holds;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            reader.let_go();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    std::vector<std::pair<int, std::string>> answers(clients * jobs_each);
    {
        std::vector<std::thread> threads;
        for (int client = 0; client < clients; ++client)
            threads.emplace_back([&, client] {
                for (int n = 0; n < jobs_each; ++n) {
                    const int job = client * jobs_each + n;
                    answers[job] = ipptool(folder_printer_uuid, taken_print_job_test,
                                           "j" + std::to_string(job), document);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
    }
    sending = false;
    holder.join();
    EXPECT_GT(holds.load(), 2);

    const auto stored = wait_for_completed(reader, answers.size());
    EXPECT_EQ(stored.size(), answers.size());
    for (const auto& [oid, job] : stored)
        EXPECT_EQ(job.first, tavrel::completed) << oid;
    for (const auto& [code, output] : answers)
        EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    std::size_t kept = 0;
    for (auto entry = std::filesystem::directory_iterator(shelf);
         entry != std::filesystem::directory_iterator(); ++entry)
        ++kept;
    EXPECT_EQ(kept, answers.size());
    const std::string log = service.log();
    EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;
    EXPECT_NE(log.find("the database is busy: another program holds its lock"), std::string::npos) << log;
}

// Held steadily: a job that ends meanwhile is told as ended (Get-Job-Attributes) while the file still
// holds it as taken in, a Print-Job that comes waits to be stored (no document reaches the folder), and
// once the lock ends both are stored and the waiting job is taken in and prints.
TEST_F(PrintJobLimits, WhileAReaderHoldsTheDatabaseAJobsEndIsToldAndANewJobWaits) {
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    // The first job's task gives no report: the service ends it at its limit, done by its file.
    ASSERT_NO_FATAL_FAILURE(
        tavrel_test::daemon_runs::store_setting(daemon_impl::first_report_limit_key, "1"));
    rivlet::database::manager::create(u":memory:");
    tavrel_test::service_process service({}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                              "TAVREL_STANDIN_STATES=2,6", "TAVREL_STANDIN_ONLY=slow",
                                              "TAVREL_STANDIN_PAUSE=1"});
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
    database_reader reader(folder / "Marnwick/Tavrel/data");

    std::pair<int, std::string> slow, waiting;
    std::thread first([&] { slow = ipptool(folder_printer_uuid, taken_print_job_test, "slow", document); });
    EXPECT_TRUE(service.wait_for("setting job filename to '" + shelf + "/slow.pdf'")) << service.log();
    ASSERT_TRUE(reader.hold());
    EXPECT_TRUE(service.wait_for("job 1 on printer 'Shelf'")) << service.log();
    first.join();
    EXPECT_EQ(slow.first, 0) << slow.second;

    const std::string state_test = folder / "job-state.test";
    std::ofstream(state_test) << job_state_test;
    const auto told = run_command("ipptool -T 30 -t -d job_id=1 ipp://localhost:9631/printer/" +
                                  std::string(folder_printer_uuid) + " " + state_test);
    EXPECT_EQ(told.first, 0) << told.second;
    EXPECT_EQ(tavrel_test::ipptool_value(told.second, "job-state"), "completed") << told.second;
    EXPECT_EQ(reader.jobs()[1].first, tavrel::pending);

    std::thread second(
        [&] { waiting = ipptool(folder_printer_uuid, taken_print_job_test, "after-lock", document); });
    EXPECT_TRUE(service.wait_for("a job waits for the busy database")) << service.log();
    EXPECT_FALSE(std::filesystem::exists(shelf + "/after-lock.pdf"));
    ASSERT_TRUE(reader.let_go());
    second.join();
    EXPECT_EQ(waiting.first, 0) << waiting.second << service.read_available();

    const auto stored = wait_for_completed(reader, 2);
    EXPECT_EQ(stored.size(), 2u);
    for (const auto& [oid, job] : stored)
        EXPECT_EQ(job.first, tavrel::completed) << oid;
    EXPECT_TRUE(std::filesystem::exists(shelf + "/after-lock.pdf"));
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_EQ(service.log().find("sqlite3_exec() failed"), std::string::npos) << service.log();
}

// Another program holds the database's write lock (BEGIN IMMEDIATE, as a backup or an indexer may) when
// a Print-Job comes, and lets go once the service has said that the database is busy: the job waits for
// the lock instead of failing, is stored and taken in, and its document is in the folder; the log says
// once that the database is busy, and no write failed.
TEST_F(PrintJobLimits, APrintJobUnderAnotherProgramsWriteLockIsStoredOnceTheLockEnds) {
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    std::unique_ptr<tavrel_test::service_process> running;
    ASSERT_NO_FATAL_FAILURE(start_service(running));
    tavrel_test::service_process& service = *running;
    database_reader writer(folder / "Marnwick/Tavrel/data");

    ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
    std::atomic<bool> answered{false};
    std::pair<int, std::string> answer;
    std::thread client([&] {
        answer = ipptool(folder_printer_uuid, print_job_test("successful-ok"), "locked", document);
        answered = true;
    });
    const bool waits = tavrel_test::wait_until([&] {
        return answered || service.read_available().find("the database is busy") != std::string::npos;
    });
    EXPECT_TRUE(waits);
    EXPECT_FALSE(answered) << answer.second << service.read_available();
    EXPECT_FALSE(std::filesystem::exists(shelf + "/locked.pdf"));
    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);
    client.join();
    EXPECT_EQ(answer.first, 0) << answer.second << service.read_available();
    EXPECT_NE(answer.second.find("job-state (enum) = completed"), std::string::npos) << answer.second;

    const auto stored = wait_for_completed(writer, 1);
    ASSERT_EQ(stored.size(), 1u) << service.read_available();
    EXPECT_EQ(stored.begin()->second.second, shelf + "/locked.pdf");
    EXPECT_TRUE(std::filesystem::exists(shelf + "/locked.pdf"));
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    EXPECT_EQ(tavrel_test::count_of(log, "the database is busy"), 1u) << log;
    EXPECT_EQ(log.find("sqlite3_exec() failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("unable to save job"), std::string::npos) << log;
}

// A printer whose folder is on a file system of the test's own, which can stop answering as a share
// that went away does; the folder's limit is stored as limit_seconds.
class HungPrinterFolder : public PrintJobLimits {
protected:
    void SetUp() override {
        PrintJobLimits::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(tavrel_test::own_mount_namespace());
        std::filesystem::create_directories(backing + "/prints");
        std::filesystem::create_directories(mount_point);
        share = std::make_unique<tavrel_test::blocking_fs>(backing, mount_point);
        ASSERT_TRUE(share->mounted()) << errno;
        add_folder_printer(mount_point + "/prints");
        ASSERT_NO_FATAL_FAILURE(tavrel_test::daemon_runs::store_setting(daemon_impl::folder_limit_key,
                                                                        std::to_string(limit_seconds)));
    }
    void TearDown() override {
        // The service goes before its folder's file system, which then ends every call still waiting.
        service.reset();
        share.reset();
    }

    // What the share's own folder holds, looked at beside the mount, never through it.
    std::vector<std::string> kept() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(backing + "/prints"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static constexpr int limit_seconds = 2;
    const std::string silent_answer =
        print_job_test("server-error-device-error", "the printer's folder does not answer");
    const std::string backing = folder / "share";
    const std::string mount_point = folder / "mounted";
    std::unique_ptr<tavrel_test::blocking_fs> share;
    std::unique_ptr<tavrel_test::service_process> service;
};

// The folder stops answering: a job for it is failed at its limit with an answer that says why, and the
// next one at once; meanwhile GET /ping, DNS and a job for another printer are answered, and a stop
// ends the service while the folder still holds the call, naming the job it could not finish. Nothing
// of the failed jobs is kept, in the folder or the database.
TEST_F(HungPrinterFolder, ItsJobsFailWithinTheLimitWhileEveryOtherDoorServes) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    share->stall();
    const auto first = ipptool(folder_printer_uuid, silent_answer, "hung", document);
    EXPECT_EQ(first.first, 0) << first.second << service->read_available();

    const auto ping = run_command("curl -sS -m 20 http://127.0.0.1:9631/ping");
    EXPECT_EQ(ping.second, "pong");
    const auto dns = run_command("dig +time=20 +tries=1 @127.0.0.1 -p 53 tavrel.test SOA");
    EXPECT_NE(dns.second.find("status:"), std::string::npos) << dns.second;
    const auto other = ipptool(job_printer_uuid, print_job_test("successful-ok"), "beside", document);
    EXPECT_EQ(other.first, 0) << other.second << service->read_available();
    EXPECT_NE(other.second.find("job-state (enum) = completed"), std::string::npos) << other.second;
    const auto second = ipptool(folder_printer_uuid, silent_answer, "hung-again", document);
    EXPECT_EQ(second.first, 0) << second.second << service->read_available();

    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    const std::string log = service->log();
    EXPECT_NE(log.find("the folder " + mount_point +
                       "/prints of printer 'Shelf' has not answered within 2 s: "
                       "job 'hung' fails"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" s: a job fails at once"), std::string::npos) << log;
    EXPECT_NE(log.find("stopping: job 'hung' of printer 'Shelf' could not be finished: its folder " +
                       mount_point + "/prints has not answered for"),
              std::string::npos)
        << log;
    share->release();
    EXPECT_TRUE(kept().empty());
    // Only the job of the other printer, done.
    const auto jobs = database_reader(folder / "Marnwick/Tavrel/data").jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second.first, tavrel::completed);
    EXPECT_EQ(jobs.begin()->second.second.rfind(folder / "Marnwick/Tavrel/Spooler/beside", 0), 0u);
}

// The folder's file system refuses the job's file (an I/O error on write, no permission to create):
// the client hears that the printer's folder cannot be written, the log names the folder and the error
// in words, and nothing of the job is left.
TEST_F(HungPrinterFolder, AFolderThatRefusesTheFileIsToldAsTheFoldersFault) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    const struct {
        const char* name;
        std::uint32_t opcode;
        int error;
        const char* line; // before the folder's path
        const char* words;
    } cases[] = {
        {"eio-on-write", FUSE_WRITE, EIO, "into ", "Input/output error"},
        {"eacces-on-create", FUSE_CREATE, EACCES, "unable to make a file in the folder ",
         "Permission denied"},
    };
    const std::string refused =
        print_job_test("server-error-internal-error", "the printer's folder cannot be written");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line is written once a second at most: jobs come until it has been, however slow they are.
        const std::string line = c.line + mount_point + "/prints: " + c.words;
        share->fail(c.opcode, c.error);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrel_test::guard_ms);
        while (service->read_available().find(line) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            const auto answer = ipptool(folder_printer_uuid, refused, c.name, document);
            EXPECT_EQ(answer.first, 0) << answer.second << service->read_available();
        }
        share->fail(c.opcode, 0);
        EXPECT_NE(service->read_available().find(line), std::string::npos) << service->read_available();
        EXPECT_TRUE(kept().empty());
    }
    EXPECT_TRUE(database_reader(folder / "Marnwick/Tavrel/data").jobs().empty());
    // The folder answers again: its next job prints.
    const auto printed = ipptool(folder_printer_uuid, print_job_test("successful-ok"), "after", document);
    EXPECT_EQ(printed.first, 0) << printed.second << service->read_available();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    EXPECT_EQ(service->log().find("unable to rename job file"), std::string::npos) << service->log();
}

// The folder answers until the move of the document to its name, then holds that call past the limit:
// the client hears that the folder does not answer and the job's row goes; when the folder answers
// again and the file appears after all, it is removed, with a line that says so.
TEST_F(HungPrinterFolder, AFileThatAppearsAfterItsJobFailedIsRemoved) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    share->hold(FUSE_RENAME2);
    const auto answer = ipptool(folder_printer_uuid, silent_answer, "late", document);
    EXPECT_EQ(answer.first, 0) << answer.second << service->read_available();
    EXPECT_TRUE(share->wait_until_held(std::chrono::seconds(0)));
    EXPECT_TRUE(service->wait_for("its file " + mount_point + "/prints/late.pdf is removed should it appear"))
        << service->log();
    database_reader reader(folder / "Marnwick/Tavrel/data");
    EXPECT_TRUE(reader.jobs().empty());

    share->release();
    EXPECT_TRUE(
        service->wait_for("the file " + mount_point +
                          "/prints/late.pdf of job 'late' of printer 'Shelf' appeared after the job had "
                          "failed: removed"))
        << service->log();
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    EXPECT_EQ(service->log().find("stopping: job"), std::string::npos) << service->log();
    EXPECT_TRUE(reader.jobs().empty());
}

// The task of a job whose file is in the folder dies once the folder has stopped answering: whether
// the file is still there is looked at off the run loop, which serves meanwhile, and the job ends
// aborted at the folder's limit, as nobody can say that it was kept.
TEST_F(HungPrinterFolder, ATaskThatDiesWhileTheFolderHangsEndsItsJobWithinTheLimit) {
    const std::string report = folder / "task-report";
    ASSERT_NO_FATAL_FAILURE(start_service(
        service, {"TAVREL_STANDIN_ONLY=dies", "TAVREL_STANDIN_PAUSE=1", "TAVREL_STANDIN_REPORT=" + report}));
    std::pair<int, std::string> answer;
    std::thread client([&] {
        answer = ipptool(folder_printer_uuid,
                         print_job_test("server-error-internal-error", "print job failed"), "dies", document);
    });
    ASSERT_TRUE(tavrel_test::wait_until([&] { return tavrel_test::read_file(report).rfind("pid=", 0) == 0; }))
        << service->read_available();
    const pid_t task = static_cast<pid_t>(std::stol(tavrel_test::read_file(report).substr(4)));
    share->stall();
    ASSERT_EQ(::kill(task, SIGKILL), 0);
    EXPECT_TRUE(service->wait_for("print task for job 1 ended with")) << service->log();
    EXPECT_EQ(run_command("curl -sS -m 20 http://127.0.0.1:9631/ping").second, "pong");
    client.join();
    EXPECT_EQ(answer.first, 0) << answer.second << service->read_available();
    EXPECT_TRUE(service->wait_for("the folder " + mount_point + "/prints has not answered within 2 s: " +
                                  mount_point + "/prints/dies.pdf is taken as not there"))
        << service->log();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    share->release();
    const auto jobs = database_reader(folder / "Marnwick/Tavrel/data").jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second.first, tavrel::aborted);
}

// A service killed while a job is taken in leaves no document in the folder without its job: with the
// database held by another program the job waits before its file is made; otherwise its row is stored
// before its file, which the next start finds done.
TEST_F(PrintJobLimits, AKilledServiceLeavesNoDocumentWithoutItsJob) {
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    rivlet::database::manager::create(u":memory:");
    const std::vector<std::string> settings = {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                               "TAVREL_STANDIN_STATES=2,6", "TAVREL_STANDIN_ONLY=killed",
                                               "TAVREL_STANDIN_PAUSE=1"};
    database_reader reader(folder / "Marnwick/Tavrel/data");
    const struct {
        bool held;
        const char* waited_for;
        std::size_t jobs;
    } cases[] = {
        {true, "a job waits for the busy database", 0},
        {false, "setting job filename to", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waited_for);
        std::filesystem::remove_all(shelf);
        std::filesystem::create_directories(shelf);
        tavrel_test::service_process service({}, settings);
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
        if (c.held) {
            ASSERT_TRUE(reader.hold());
        }
        std::thread client([&] { ipptool(folder_printer_uuid, taken_print_job_test, "killed", document); });
        EXPECT_TRUE(service.wait_for(c.waited_for)) << service.log();
        service.stop_with(SIGKILL);
        client.join();
        if (c.held) {
            ASSERT_TRUE(reader.let_go());
        }

        const auto jobs = reader.jobs();
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(shelf))
            files.push_back(entry.path().string());
        EXPECT_EQ(files.size(), c.jobs);
        EXPECT_EQ(jobs.size(), c.jobs);
        for (const std::string& file : files)
            EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [&](const auto& job) {
                return job.second.second == file;
            })) << file;
    }
    // The job whose document is there is done, as the next start finds it.
    tavrel_test::service_process again({}, settings);
    ASSERT_TRUE(again.wait_for("Starting run loop")) << again.log();
    EXPECT_TRUE(again.wait_for("of the earlier run ends completed")) << again.log();
    EXPECT_EQ(again.stop_with(SIGTERM), 0) << again.log();
}

// A folder printer's folder belongs to a user, who may swap it (or a folder above it) for a link
// between jobs: a link of that user's leads the service only where the user may write; root's links are
// followed. Each job's document belongs to the owner of the folder it lands in.
TEST_F(PrintJobLimits, AFolderSwappedForALinkIsWrittenOnlyWhereTheLinksOwnerMayWrite) {
    constexpr uid_t user = 4242;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string account = folder / "users/u";
    const std::string printed = account + "/prints";
    add_folder_printer(printed);
    rivlet::database::manager::create(u":memory:");
    tavrel_test::service_process service(
        {}, {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3", "TAVREL_STANDIN_STATES=2,6"});
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));

    // A folder of the given owner, mode 0755.
    const auto folder_of = [](const std::string& path, uid_t owner) {
        std::filesystem::create_directories(path);
        return ::chown(path.c_str(), owner, owner) == 0 && ::chmod(path.c_str(), 0755) == 0;
    };
    // path made a link to target, owned by owner (the one who could have made it).
    const auto link_of = [](const std::string& path, const std::string& target, uid_t owner) {
        std::filesystem::remove_all(path);
        return ::symlink(target.c_str(), path.c_str()) == 0 && ::lchown(path.c_str(), owner, owner) == 0;
    };
    const struct {
        const char* name;
        std::function<bool()> swap;
        std::string lands; // the folder the document lands in; empty when refused
        uid_t owner;
    } cases[] = {
        {"its own folder", [&] { return folder_of(account, user) && folder_of(printed, user); }, printed,
         user},
        {"its link to a folder only root may write",
         [&] { return folder_of(folder / "root-only", 0) && link_of(printed, folder / "root-only", user); },
         "", 0},
        {"its link to another folder of its own",
         [&] { return folder_of(folder / "own", user) && link_of(printed, folder / "own", user); },
         folder / "own", user},
        {"root's link to a folder of the user's",
         [&] { return folder_of(folder / "granted", user) && link_of(printed, folder / "granted", 0); },
         folder / "granted", user},
        {"its link above the folder, to where only root may write",
         [&] {
             return folder_of(folder / "root-area/prints", 0) && link_of(account, folder / "root-area", user);
         },
         "", 0},
        {"root's link above the folder", [&] { return link_of(account, folder / "root-area", 0); },
         folder / "root-area/prints", 0},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.swap()) << errno;
        const std::string name = "swap" + std::to_string(++job);
        const auto answer = ipptool(folder_printer_uuid,
                                    c.lands.empty() ? print_job_test("server-error-internal-error",
                                                                     "the printer's folder cannot be written")
                                                    : print_job_test("successful-ok"),
                                    name, document);
        EXPECT_EQ(answer.first, 0) << answer.second << service.read_available();
        // Nowhere else, and where it lands, the owner of that folder's.
        for (const std::string& place :
             {folder / "root-only", folder / "root-area/prints", folder / "own", folder / "granted"})
            if (place != c.lands) {
                EXPECT_FALSE(std::filesystem::exists(place + "/" + name + ".pdf")) << place;
            }
        if (c.lands.empty())
            continue;
        struct stat info {};
        ASSERT_EQ(::lstat((c.lands + "/" + name + ".pdf").c_str(), &info), 0) << c.lands;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, c.owner);
    }
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    // The line names the folder and whose rights were refused (a second refusal within the second is
    // counted in the next line).
    const std::string refused = "unable to make a file in the folder " + printed +
                                " with the rights of its owner, user 4242: Permission denied";
    EXPECT_GE(tavrel_test::count_of(service.log(), refused), 1u) << service.log();
}

// What a client hears when its job's file could not be given a name.
constexpr const char* rename_failure_text = "unable to rename job file";

// The lines of a log that hold none of the routine pieces.
std::string lines_without(const std::string& log, const std::vector<std::string>& routine) {
    std::string kept;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(start, end - start);
        if (std::none_of(routine.begin(), routine.end(),
                         [&line](const std::string& piece) { return line.find(piece) != std::string::npos; }))
            kept += line;
        start = end;
    }
    return kept;
}

// Jobs of one name sent at once to a folder printer race for the same file name: a name another job
// took first is no failure, so the race writes no line, and every job gets its own file. The clients
// send from addresses of their own, as sixteen machines would, so that their jobs are taken in at once.
TEST_F(PrintJobLimits, ThreeHundredJobsOfOneNameFromSixteenClientsAddAtMostAFewLines) {
    constexpr int clients = 16;
    constexpr int jobs_each = 19;
    const std::string shelf = folder / "shelf";
    add_folder_printer(shelf);
    std::unique_ptr<tavrel_test::service_process> service;
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    const std::string printer_uri = std::string("ipp://localhost:9631/printer/") + folder_printer_uuid;
    const std::string request_file = folder / "same.ipp";
    std::ofstream(request_file, std::ios::binary)
        << tavrel_test::print_job_request(printer_uri, "tester", "same", "%PDF-1.4\n%%EOF\n");
    // Each answer in a file of its own: its IPP status, and its message when it failed.
    const std::string answers = folder / "answers";
    std::filesystem::create_directories(answers);
    std::vector<std::thread> sending;
    for (int client = 0; client < clients; ++client)
        sending.emplace_back([&, client] {
            const std::string address = "127.0.0." + std::to_string(client + 2);
            run_command("for n in $(seq " + std::to_string(jobs_each) + "); do curl -sS -m 120 -o " +
                        answers + "/" + address + "-$n --interface " + address +
                        " -H 'Content-Type: application/ipp' --data-binary @" + request_file +
                        " http://127.0.0.1:9631/printer/" + folder_printer_uuid + "; done");
        });
    for (std::thread& client : sending)
        client.join();
    // A job may still fail for want of time on a loaded machine (the folder limit), never for its name.
    std::size_t taken = 0;
    std::size_t answered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(answers)) {
        const std::string answer = tavrel_test::read_file(entry.path().string());
        ++answered;
        if (answer.size() >= 4 && answer[2] == 0 && static_cast<unsigned char>(answer[3]) < 0x80)
            ++taken;
        EXPECT_EQ(answer.find(rename_failure_text), std::string::npos) << entry.path();
    }
    const std::size_t total = static_cast<std::size_t>(clients) * jobs_each;
    EXPECT_EQ(answered, total);
    EXPECT_GT(taken, 0u);

    // A job is answered once its file has its name: each names a file of its own, and the folder holds
    // nothing else.
    std::set<std::string> named;
    for (const auto& [oid, job] : database_reader(folder / "Marnwick/Tavrel/data").jobs())
        named.insert(job.second);
    EXPECT_EQ(named.size(), taken) << lines_without(
        service->read_available(), {"setting job filename", "http connection", "print_file_update",
                                    "tell_finished", "no report on job"});
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(shelf))
        files.insert(entry.path().string());
    EXPECT_EQ(files, named);
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    const std::string log = service->log();
    EXPECT_EQ(tavrel_test::count_of(log, "unable to move"), 0u) << log;
    EXPECT_LE(tavrel_test::count_of(log, "rename("), 3u) << log;
}

// The processes a process started, as the kernel lists them.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ignored)) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid = 0; list >> pid;)
            found.push_back(pid);
    }
    return found;
}

// Printers' folders on the share beside a printer on a local folder. A call the share holds holds the
// service's folder helper: a stop leaves that helper behind, and it ends once the share answers. This
// process takes the helpers the stopped runs leave behind (a subreaper while the test runs) and reaps
// them, also when the test fails.
class HungFolders : public HungPrinterFolder {
protected:
    void SetUp() override {
        HungPrinterFolder::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        subreaper = true;
        ASSERT_NO_FATAL_FAILURE(add_printer(healthy_uuid, "Desk", healthy));
    }
    void TearDown() override {
        HungPrinterFolder::TearDown();
        EXPECT_TRUE(reap_helpers());
        if (subreaper)
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    void add_printer(const std::string& uuid, const std::string& name, const std::string& directory) {
        std::filesystem::create_directories(directory);
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = uuid;
        row->name = name;
        row->display_name = name;
        row->type = tavrel::printer::virtual_printer;
        row->set<int>("virtual", tavrel::printer::keep_in_folder);
        row->directory = directory;
        ASSERT_TRUE(row->save(true));
    }
    // Waits for the folder helper of the service now running, other than those given: it bears its
    // name once its program has started. -1 when none came within the guard.
    pid_t helper_of_service(const std::set<pid_t>& besides = {}) {
        pid_t found = -1;
        tavrel_test::wait_until(
            [&] {
                for (const pid_t child : children_of(service->pid()))
                    if (besides.count(child) == 0 && tavrel_test::read_file("/proc/" + std::to_string(child) +
                                                                            "/comm") == "tavrel-folders\n")
                        found = child;
                return found > 0;
            },
            tavrel_test::guard_ms);
        return found;
    }
    // Notes the folder helper of the service now running.
    void note_helper() {
        const pid_t helper = helper_of_service();
        EXPECT_GT(helper, 0) << service->read_available();
        if (helper > 0)
            helpers.push_back(helper);
    }
    // Waits for every helper noted to end and reaps it; false when one did not end within the guard.
    bool reap_helpers() {
        bool all = true;
        for (const pid_t helper : helpers)
            all = tavrel_test::wait_until(
                      [helper] {
                          const pid_t reaped = ::waitpid(helper, nullptr, WNOHANG);
                          return reaped == helper || (reaped < 0 && errno == ECHILD);
                      },
                      tavrel_test::guard_ms) &&
                  all;
        helpers.clear();
        return all;
    }
    // Sends a job to the printer on the local folder; the milliseconds until it was answered completed.
    long long print_to_healthy_folder(const std::string& job_name) {
        const auto began = std::chrono::steady_clock::now();
        const auto answer = ipptool(healthy_uuid, print_job_test("successful-ok"), job_name, document);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                .count();
        EXPECT_EQ(answer.first, 0) << answer.second << service->read_available();
        EXPECT_NE(answer.second.find("job-state (enum) = completed"), std::string::npos) << answer.second;
        EXPECT_TRUE(std::filesystem::exists(healthy + "/" + job_name + ".pdf")) << service->read_available();
        return took;
    }
    // A figure for the record of the run (never a condition of the test).
    void note_figure(const std::string& what, long long milliseconds) {
        RecordProperty(what, std::to_string(milliseconds));
        std::printf("[ figure   ] %s: %lld ms\n", what.c_str(), milliseconds);
    }

    const std::string healthy_uuid = "9a3f6c21-7e58-4b0d-92c4-d51e8a0b7f36";
    const std::string healthy = folder / "desk";
    std::vector<pid_t> helpers;
    bool subreaper = false;
};

// A call on the hung printer's folder is held when the service is told to stop: the stop names the job it
// could not finish and the process ends (its pid gone), and a new start on the same data serves and
// prints to the printer on a healthy folder while the call is still held. The stop and the start take
// their figures with the call held and without.
TEST_F(HungFolders, AStopWhileACallIsHeldEndsTheProcessAndANewStartPrints) {
    const auto stop = [&](const std::string& when) {
        note_helper();
        const pid_t pid = service->pid();
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
        note_figure("stop " + when, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - began)
                                        .count());
        EXPECT_NE(::kill(pid, 0), 0) << when;
        return service->log();
    };
    const auto start = [&](const std::string& when) {
        const auto began = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(start_service(service));
        ASSERT_TRUE(tavrel_test::wait_for_pong());
        note_figure("start " + when, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count());
    };
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    print_to_healthy_folder("before");
    stop("without a held call");
    ASSERT_NO_FATAL_FAILURE(start("without a held call"));

    share->hold(0);
    const auto hung = ipptool(folder_printer_uuid, silent_answer, "hung", document);
    EXPECT_EQ(hung.first, 0) << hung.second << service->read_available();
    ASSERT_TRUE(share->wait_until_held(std::chrono::seconds(0)));
    const std::string log = stop("with a held call");
    EXPECT_NE(log.find("stopping: job 'hung' of printer 'Shelf' could not be finished: its folder " +
                       mount_point + "/prints has not answered for"),
              std::string::npos)
        << log;

    ASSERT_NO_FATAL_FAILURE(start("with a held call"));
    print_to_healthy_folder("after");
    EXPECT_TRUE(share->wait_until_held(std::chrono::seconds(0)));
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    // The helper the stopped run left behind ends once the share answers its call.
    share->release();
    EXPECT_TRUE(reap_helpers());
}

// A Print-Job still waits on the held call when the stop comes (the folder limit at its default): the
// stop answers it, names it and ends the process within its limit, and a new start prints.
TEST_F(HungFolders, AStopWhileAJobWaitsOnAHeldCallAnswersItAndEndsTheProcess) {
    ASSERT_NO_FATAL_FAILURE(tavrel_test::daemon_runs::store_setting(
        daemon_impl::folder_limit_key, std::to_string(daemon_impl::default_folder_limit_seconds)));
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    note_helper();
    share->hold(0);
    std::pair<int, std::string> answer;
    std::thread client([&] {
        answer = ipptool(folder_printer_uuid,
                         print_job_test("server-error-device-error",
                                        "the service is stopping, and the printer's folder does not answer"),
                         "waiting", document);
    });
    const bool held = share->wait_until_held(std::chrono::milliseconds(tavrel_test::guard_ms));
    const pid_t pid = service->pid();
    const auto began = std::chrono::steady_clock::now();
    const int code = service->stop_with(SIGTERM);
    note_figure(
        "stop with a job waiting on a held call",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count());
    client.join();
    ASSERT_TRUE(held) << service->log();
    EXPECT_EQ(code, 0) << service->log();
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(answer.first, 0) << answer.second << service->log();
    EXPECT_NE(service->log().find("stopping: job 'waiting' of printer 'Shelf' could not be finished"),
              std::string::npos)
        << service->log();

    ASSERT_NO_FATAL_FAILURE(start_service(service));
    print_to_healthy_folder("after");
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    share->release();
    EXPECT_TRUE(reap_helpers());
}

// Twenty printers' folders hang at once (one share holds them all): a job to the printer on a local
// folder prints as it does alone, and no line names that folder.
TEST_F(HungFolders, TwentyHungFoldersLeaveAHealthyFoldersJobPrinting) {
    constexpr int hung_folders = 20;
    std::vector<std::string> uuids;
    for (int n = 0; n < hung_folders; ++n) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "5c0e2f7a-1b94-4d3e-8a6f-2e7d9b41c1%02d", n);
        uuids.emplace_back(uuid);
        std::filesystem::create_directories(backing + "/prints-" + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(
            add_printer(uuid, "Shelf " + std::to_string(n), mount_point + "/prints-" + std::to_string(n)));
    }
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    note_helper();
    note_figure("a healthy folder's job alone", print_to_healthy_folder("alone"));

    share->hold(0);
    std::vector<std::pair<int, std::string>> answers(hung_folders);
    std::vector<std::thread> clients;
    for (int n = 0; n < hung_folders; ++n)
        clients.emplace_back(
            [&, n] { answers[n] = ipptool(uuids[n], silent_answer, "hung-" + std::to_string(n), document); });
    for (std::thread& client : clients)
        client.join();
    for (const auto& answer : answers)
        EXPECT_EQ(answer.first, 0) << answer.second << service->read_available();
    ASSERT_TRUE(share->wait_until_held(std::chrono::seconds(0)));

    note_figure("a healthy folder's job beside 20 hung folders", print_to_healthy_folder("beside"));
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    EXPECT_EQ(service->log().find("the folder " + healthy), std::string::npos) << service->log();
    share->release();
}

// A killed run left jobs of the hung printer under way, one whose whole file is in the folder and one
// whose file is not: a start serves at once (the folder limit at its default) and leaves them as they
// are while the folder holds the look; once it answers, each ends as it truly did.
TEST_F(HungFolders, AStartBesideAHungFolderServesAtOnceAndEndsEarlierJobsOnceItAnswers) {
    ASSERT_NO_FATAL_FAILURE(tavrel_test::daemon_runs::store_setting(
        daemon_impl::folder_limit_key, std::to_string(daemon_impl::default_folder_limit_seconds)));
    std::ofstream(backing + "/prints/kept.pdf") << "%PDF-1.4\n%%EOF\n";
    std::map<std::string, std::int64_t> oids;
    for (const std::string name : {"kept", "gone"}) {
        const smart_ref<tavrel::printer::job> row = make_ref<tavrel::printer::job>();
        row->set_name(name);
        row->set_state(tavrel::processing);
        row->set_printer_id(folder_printer_oid);
        row->set_filename(mount_point + "/prints/" + name + ".pdf");
        ASSERT_TRUE(row->save(true));
        oids[name] = row->oid;
    }
    share->hold(0);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    ASSERT_TRUE(tavrel_test::wait_for_pong());
    note_figure("ready beside a hung folder", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - began)
                                                  .count());
    note_helper();
    ASSERT_TRUE(share->wait_until_held(std::chrono::milliseconds(tavrel_test::guard_ms)));
    database_reader reader(folder / "Marnwick/Tavrel/data");
    EXPECT_EQ(reader.job_states(), (std::map<std::int64_t, int>{{oids["kept"], tavrel::processing},
                                                                {oids["gone"], tavrel::processing}}));

    share->release();
    const std::map<std::int64_t, int> ended{{oids["kept"], tavrel::completed},
                                            {oids["gone"], tavrel::aborted}};
    EXPECT_TRUE(tavrel_test::wait_until([&] { return reader.job_states() == ended; }, tavrel_test::guard_ms))
        << service->read_available();
    for (const auto& [name, state] :
         {std::pair<std::string, const char*>{"kept", "completed"}, {"gone", "aborted"}})
        EXPECT_TRUE(
            service->wait_for("job " + std::to_string(oids[name]) + " of the earlier run ends " + state))
            << service->log();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
}

// What a process holds, as the kernel lists it: each descriptor and what it leads to.
std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> found;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
        found[std::stoi(entry.path().filename().string())] =
            std::filesystem::read_symlink(entry.path(), ignored);
    return found;
}

// The local sockets of the process's network namespace, as "socket:[inode]".
std::set<std::string> local_sockets_of(pid_t pid) {
    std::set<std::string> found;
    std::istringstream lines(tavrel_test::read_file("/proc/" + std::to_string(pid) + "/net/unix"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        std::vector<std::string> columns;
        while (words >> word)
            columns.push_back(word);
        if (columns.size() >= 7)
            found.insert("socket:[" + columns[6] + "]");
    }
    return found;
}

// The service's folder helper ended by a signal, the way the kernel short of memory or an administrator
// who takes it for a stuck process ends it. The helper is found by its name among the service's
// children.
class KilledFolderHelper : public HungFolders {
protected:
    // What the helper holds beyond its channel and its log's socket (descriptors 3 and 2, local
    // sockets, so no port) and /dev/null for its standard input and output, or the command line of a
    // copy of the service rather than the program afresh; empty when nothing.
    std::string what_helper_holds(pid_t helper) {
        std::string held;
        const std::set<std::string> local = local_sockets_of(helper);
        for (const auto& [descriptor, target] : descriptors_of(helper)) {
            const bool expected =
                descriptor <= 1 ? target == "/dev/null" : descriptor <= 3 && local.count(target) != 0;
            if (!expected)
                held += " " + std::to_string(descriptor) + "->" + target;
        }
        const std::string command_line =
            tavrel_test::read_file("/proc/" + std::to_string(helper) + "/cmdline");
        if (command_line != std::string("tavrel-folders\0", 15))
            held += " command line " + command_line;
        // Nothing of the data folder (the database) is mapped.
        const std::string maps = tavrel_test::read_file("/proc/" + std::to_string(helper) + "/maps");
        if (maps.find(folder.path()) != std::string::npos)
            held += " maps the data folder";
        return held;
    }
    static bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
    // The line the service writes when a helper ended, and when it starts the next.
    static std::string end_line(pid_t helper, const std::string& how, const std::string& when) {
        return "the process that makes the calls on printers' folders (pid " + std::to_string(helper) +
               ") has ended" + how +
               ": the printers' folders cannot be reached until a new one serves, started " + when;
    }
    static std::string serves_line(pid_t helper) {
        return "a new process makes the calls on printers' folders (pid " + std::to_string(helper) + ")";
    }
};

// The helper is killed: the service reaps it (its pid leaves the process table, no zombie is left),
// says so once, and makes a new one as it made the first, the program afresh holding nothing of the
// service's; a folder printer's job prints through it.
TEST_F(KilledFolderHelper, ANewHelperHoldingNothingOfTheServicePrintsAndTheOldOneIsReaped) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    const pid_t first = helper_of_service();
    ASSERT_GT(first, 0) << service->read_available();
    // The way of looking sees what the service itself holds: its database.
    bool service_holds_database = false;
    for (const auto& [descriptor, target] : descriptors_of(service->pid()))
        service_holds_database =
            service_holds_database || target.rfind(folder / "Marnwick/Tavrel/data", 0) == 0;
    EXPECT_TRUE(service_holds_database);
    EXPECT_EQ(what_helper_holds(first), "");
    print_to_healthy_folder("before");

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(service->wait_for(end_line(first, ", killed by signal 9", "at once"))) << service->log();
    const pid_t second = helper_of_service({first});
    ASSERT_GT(second, 0) << service->read_available();
    EXPECT_TRUE(service->wait_for(serves_line(second))) << service->log();
    EXPECT_TRUE(tavrel_test::wait_until([&] { return gone(first); }, tavrel_test::guard_ms));
    EXPECT_EQ(what_helper_holds(second), "");
    print_to_healthy_folder("after");
    // The folder printer on the share too.
    const auto shelf = ipptool(folder_printer_uuid, print_job_test("successful-ok"), "shelf", document);
    EXPECT_EQ(shelf.first, 0) << shelf.second << service->read_available();
    EXPECT_EQ(kept(), std::vector<std::string>{"shelf.pdf"});

    note_helper();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    // One line for the end and one for the new helper, none per job.
    const std::string log = service->log();
    EXPECT_EQ(tavrel_test::count_of(log, "has ended"), 1u) << log;
    EXPECT_EQ(tavrel_test::count_of(log, "a new process makes the calls"), 1u) << log;
    EXPECT_TRUE(gone(second)) << log;
}

// Helpers that keep ending are made again ever less often: at once, then after 1, 2 and 4 s, each
// wait named in the line of the end before it, and no new helper comes before its wait has passed.
TEST_F(KilledFolderHelper, HelpersThatKeepEndingAreMadeAgainLessAndLessOften) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    std::set<pid_t> seen;
    pid_t helper = helper_of_service();
    ASSERT_GT(helper, 0) << service->read_available();
    const struct {
        const char* when;
        int seconds;
    } waits[] = {{"at once", 0}, {"in 1 s", 1}, {"in 2 s", 2}, {"in 4 s", 4}};
    for (const auto& wait : waits) {
        SCOPED_TRACE(wait.when);
        seen.insert(helper);
        const auto killed = std::chrono::steady_clock::now();
        const std::string serving = "a new process makes the calls on printers' folders";
        const std::size_t served_before = tavrel_test::count_of(service->read_available(), serving);
        ASSERT_EQ(::kill(helper, SIGKILL), 0);
        EXPECT_TRUE(service->wait_for(end_line(helper, ", killed by signal 9", wait.when))) << service->log();
        // Meanwhile a folder job is told to try again, in words that say why; one taken after the new
        // helper serves prints.
        if (wait.seconds > 0) {
            const std::string request = folder / "meanwhile.ipp";
            std::ofstream(request, std::ios::binary) << tavrel_test::print_job_request(
                "ipp://127.0.0.1:9631/printer/" + healthy_uuid, "tester", "meanwhile", "%PDF-1.4\n%%EOF\n");
            const auto answer =
                run_command("curl -sS -m 60 -H 'Content-Type: application/ipp' --data-binary @" + request +
                            " http://127.0.0.1:9631/printer/" + healthy_uuid);
            const bool busy =
                answer.second.size() >= 4 && answer.second[2] == 0x05 && answer.second[3] == 0x07;
            const bool served = tavrel_test::count_of(service->read_available(), serving) > served_before;
            EXPECT_TRUE(busy || served) << tavrel_test::hex(answer.second.substr(0, 4));
            if (busy) {
                EXPECT_NE(answer.second.find("the printers' folders cannot be reached now"),
                          std::string::npos);
            }
        }
        helper = helper_of_service(seen);
        ASSERT_GT(helper, 0) << service->read_available();
        EXPECT_GE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(wait.seconds));
        EXPECT_TRUE(service->wait_for(serves_line(helper))) << service->log();
    }
    print_to_healthy_folder("after");
    for (const pid_t old : seen)
        EXPECT_TRUE(tavrel_test::wait_until([&] { return gone(old); }, tavrel_test::guard_ms)) << old;
    note_helper();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
}

// The helper is killed while a job's call waits in the share's queue, past the folder's limit: the call
// is answered at its end, so the folder no longer counts as silent, and once the share answers again a
// job to it prints through the new helper rather than failing at once.
TEST_F(KilledFolderHelper, ACallWaitingAtItsEndIsAnsweredAndLeavesItsFolderNotSilent) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    const pid_t first = helper_of_service();
    ASSERT_GT(first, 0) << service->read_available();
    share->stall();
    const auto hung = ipptool(folder_printer_uuid, silent_answer, "hung", document);
    EXPECT_EQ(hung.first, 0) << hung.second << service->read_available();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(service->wait_for(end_line(first, ", killed by signal 9", "at once"))) << service->log();
    const pid_t second = helper_of_service({first});
    ASSERT_GT(second, 0) << service->read_available();
    EXPECT_TRUE(service->wait_for(serves_line(second))) << service->log();
    share->release();
    const auto after = ipptool(folder_printer_uuid, print_job_test("successful-ok"), "after", document);
    EXPECT_EQ(after.first, 0) << after.second << service->read_available();
    EXPECT_EQ(kept(), std::vector<std::string>{"after.pdf"});
    EXPECT_TRUE(tavrel_test::wait_until([&] { return gone(first); }, tavrel_test::guard_ms));
    note_helper();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
}

// The helper is killed while the share holds a call it took, which no signal ends: the process stays
// until the call is answered. The service finds it killed, makes a new helper beside it, and a healthy
// folder's job prints; once the share answers, the old process ends and the service reaps it.
TEST_F(KilledFolderHelper, AHelperThatAHeldCallKeepsIsReplacedAndReapedOnceTheCallEnds) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    const pid_t first = helper_of_service();
    ASSERT_GT(first, 0) << service->read_available();
    // Reaped here should the test end before the service reaps it.
    helpers.push_back(first);
    share->hold(0);
    const auto hung = ipptool(folder_printer_uuid, silent_answer, "hung", document);
    EXPECT_EQ(hung.first, 0) << hung.second << service->read_available();
    ASSERT_TRUE(share->wait_until_held(std::chrono::seconds(0)));

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(
        service->wait_for(end_line(first, ", but a call that no signal ends still holds it", "at once")))
        << service->log();
    const pid_t second = helper_of_service({first});
    ASSERT_GT(second, 0) << service->read_available();
    EXPECT_TRUE(service->wait_for(serves_line(second))) << service->log();
    print_to_healthy_folder("beside");
    EXPECT_FALSE(gone(first));

    share->release();
    EXPECT_TRUE(tavrel_test::wait_until([&] { return gone(first); }, tavrel_test::guard_ms));
    note_helper();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
}

// The helper is stopped (SIGSTOP), its folders healthy: a folder printer's job waits the folder's limit
// and is told that the service cannot reach the folders now, the service's fault, not the folder's; once
// the helper goes on, the next job prints and the stopped one left nothing.
TEST_F(KilledFolderHelper, AStoppedHelperIsToldAsTheServicesFaultNotTheFolders) {
    ASSERT_NO_FATAL_FAILURE(start_service(service));
    const pid_t helper = helper_of_service();
    ASSERT_GT(helper, 0) << service->read_available();
    print_to_healthy_folder("before");
    ASSERT_EQ(::kill(helper, SIGSTOP), 0);
    const auto stopped = ipptool(
        healthy_uuid, print_job_test("server-error-busy", "the printers' folders cannot be reached now"),
        "stopped", document);
    ::kill(helper, SIGCONT);
    EXPECT_EQ(stopped.first, 0) << stopped.second << service->read_available();
    EXPECT_TRUE(
        service->wait_for("the process that makes the calls on printers' folders has not answered for"))
        << service->log();
    print_to_healthy_folder("after");
    EXPECT_TRUE(tavrel_test::wait_until([&] { return !std::filesystem::exists(healthy + "/stopped.pdf"); },
                                        tavrel_test::guard_ms));
    note_helper();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    EXPECT_EQ(service->log().find("the printer's folder does not answer"), std::string::npos)
        << service->log();
}

// The helper is stopped while a folder printer's job waits for its task, which then ends without
// reporting: the look for the job's file in its folder meets the stopped helper, and the line that takes
// the file as not there blames the service's helper, not the folder; the job ends aborted.
TEST_F(KilledFolderHelper, AStoppedHelperUnderTheLookForAJobsFileIsTheServicesFaultToo) {
    const std::string report = folder / "look-task";
    ASSERT_NO_FATAL_FAILURE(start_service(
        service, {"TAVREL_STANDIN_ONLY=look", "TAVREL_STANDIN_PAUSE=1", "TAVREL_STANDIN_REPORT=" + report}));
    const pid_t helper = helper_of_service();
    ASSERT_GT(helper, 0) << service->read_available();
    std::pair<int, std::string> answer;
    // Its answer is whichever comes first, the stored state or the end: only that it comes counts.
    std::thread client([&] {
        answer = ipptool(healthy_uuid, print_job_test("server-error-internal-error"), "look", document);
    });
    const bool running = tavrel_test::wait_until(
        [&] { return tavrel_test::read_file(report).rfind("pid=", 0) == 0; }, tavrel_test::guard_ms);
    if (running) {
        EXPECT_EQ(::kill(helper, SIGSTOP), 0);
        EXPECT_EQ(::kill(std::stoi(tavrel_test::read_file(report).substr(4)), SIGKILL), 0);
        EXPECT_TRUE(
            service->wait_for("the process that makes the calls on printers' folders has not answered "
                              "for"))
            << service->log();
        ::kill(helper, SIGCONT);
    }
    client.join();
    ASSERT_TRUE(running) << service->log();
    EXPECT_NE(answer.second.find("Print-Job"), std::string::npos) << answer.second;
    EXPECT_TRUE(service->wait_for("bytes: aborted")) << service->log();
    print_to_healthy_folder("after");
    note_helper();
    EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
    const std::string log = service->log();
    EXPECT_NE(log.find("look.pdf is taken as not there"), std::string::npos) << log;
    EXPECT_EQ(log.find("the folder " + healthy + " has not answered"), std::string::npos) << log;
}

// A new helper logs at the service's level, as the first did: with the service's lines left out (level
// 0) the new helper's error on the healthy printer's folder, made a file, is left out too; with errors
// logged (level 1), it is there.
TEST_F(KilledFolderHelper, ANewHelperLogsAtTheServicesLevel) {
    std::filesystem::remove_all(healthy);
    std::ofstream(healthy) << "not a folder";
    const struct {
        const char* level;
        bool logged;
    } levels[] = {{"0", false}, {"1", true}};
    for (const auto& row : levels) {
        SCOPED_TRACE(row.level);
        rivlet::database::manager::create(u":memory:");
        // No line says the run loop started at these levels: the port answers.
        service = std::make_unique<tavrel_test::service_process>(
            std::vector<std::string>{}, std::vector<std::string>{"ProgramData=" + folder.path(),
                                                                 std::string("TAVREL_LOG_LEVEL=") + row.level,
                                                                 "TAVREL_STANDIN_STATES=2,6"});
        ASSERT_TRUE(tavrel_test::wait_for_pong()) << service->read_available();
        const pid_t first = helper_of_service();
        ASSERT_GT(first, 0) << service->read_available();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        const pid_t second = helper_of_service({first});
        ASSERT_GT(second, 0) << service->read_available();
        ipptool(healthy_uuid, print_job_test("server-error-internal-error"), "refused", document);
        note_helper();
        EXPECT_EQ(service->stop_with(SIGTERM), 0) << service->log();
        EXPECT_EQ(service->log().find("unable to open the folder " + healthy) != std::string::npos,
                  row.logged)
            << service->log();
    }
}

// The program started by hand under the helper's name, without the channel the service makes, does
// nothing: it ends at once with an exit code of its own, says nothing and writes nothing.
TEST(FolderHelperByHand, EndsAtOnceWithoutItsChannel) {
    tavrel_test::temp_folder data;
    const struct {
        const char* name;
        const char* descriptor_3;
    } cases[] = {{"no descriptor 3", ""}, {"a file", "3</dev/null"}, {"a pipe", "3< <(:)"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto [code, output] =
            run_command("cd " + data.path() + " && ProgramData=" + data.path() +
                        " timeout -k 5 10 bash -c 'exec -a tavrel-folders " TAVREL_SERVICE_PROGRAM " " +
                        row.descriptor_3 + "'");
        EXPECT_EQ(code, 1);
        EXPECT_EQ(output, "");
        EXPECT_TRUE(std::filesystem::is_empty(data.path()));
    }
}

} // namespace
