// The whole road as a user runs it: a phone's documents sent with ipptool to TavrelService, printed by
// the Tavrel task through cupsd to ippeveprinters, advertised over Bonjour and wide-area DNS-SD; then
// the faults (killed tasks and service, a stopped scheduler, a restarted Bonjour daemon, many clients
// at once), each ending with no job lost and the database readable. The cases run in order on one road.
#include "support/away_scheduler.h"
#include "support/road.h"

#include "configuration.h"
#include "daemon.h"

#include "airprint/ipp_bytes.h"
#include "support/tasks.h"
#include "support/text.h"

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using tavrel_system::command_result;
using tavrel_system::pdf_facts;
using tavrel_system::pdf_info;
using tavrel_system::queue;
using tavrel_system::road;
using tavrel_system::run_command;

const std::string ipp_folder = std::string(TAVREL_SOURCE_DIR) + "/tests/system/ipp/";

road& the_road() {
    return tavrel_system::the_road();
}

// A document of the table, made with Ghostscript, and what must reach the printer.
struct document {
    const char* name;
    const char* format;
    int pages;           // of the PDF that reaches the printer
    const char* command; // gs arguments before the PostScript
};

const std::vector<document>& documents() {
    static const std::vector<document> table = {
        {"letter.pdf", "application/pdf", 2,
         "-sDEVICE=pdfwrite -c \"<</PageSize [612 792]>> setpagedevice /Helvetica findfont 24 scalefont "
         "setfont 72 700 moveto (one) show showpage 72 700 moveto (two) show showpage\""},
        {"photo.jpg", "image/jpeg", 1,
         "-sDEVICE=jpeg -r72 -g400x300 -c \"1 0 0 setrgbcolor 20 20 200 100 rectfill showpage\""},
        {"photo.png", "image/png", 1,
         "-sDEVICE=png16m -r72 -g300x400 -c \"0 0 1 setrgbcolor 20 20 100 200 rectfill showpage\""},
        {"colour.urf", "image/urf", 2,
         "-sDEVICE=urf -r150 -sPAPERSIZE=a4 -dcupsColorSpace=19 -dcupsBitsPerColor=8 -c \"1 0 0 "
         "setrgbcolor 72 72 200 200 rectfill showpage 72 400 moveto 500 700 lineto stroke showpage\""},
        {"grey.urf", "image/urf", 1,
         "-sDEVICE=urf -r150 -sPAPERSIZE=a4 -dcupsColorSpace=18 -dcupsBitsPerColor=8 -c \"0.5 setgray 72 "
         "72 300 300 rectfill showpage\""},
    };
    return table;
}

std::string document_path(const document& made) {
    return the_road().folder() + "/" + made.name;
}

bool make_documents() {
    static bool made = false;
    if (made)
        return true;
    for (const document& each : documents()) {
        if (run_command("gs -q -dNOPAUSE -dBATCH -dSAFER -sOutputFile=" + document_path(each) + " " +
                        each.command)
                .code != 0)
            return false;
    }
    made = true;
    return true;
}

std::string ipptool(const queue& printer, const std::string& test, const std::vector<std::string>& values,
                    const std::string& file = {}, const std::string& user = {}) {
    std::string command = "ipptool -T 60 -t";
    if (!file.empty())
        command += " -f " + file;
    for (const std::string& value : values)
        command += " -d '" + value + "'";
    // Credentials go over TLS: a secure printer takes them nowhere else.
    const std::string uri = user.empty() ? the_road().printer_uri(printer)
                                         : "ipps://" + user + "@localhost:9631/printer/" + printer.uuid;
    return run_command(command + " " + uri + " " + ipp_folder + test).output;
}

// The last value shown for an attribute in ipptool's output: a repeated test shows it each time.
std::string shown(const std::string& output, const std::string& name) {
    return tavrel_test::ipptool_value(output, name);
}

// Print-Job of a document; the job's id, or 0.
int submit(const queue& printer, const document& each, const std::string& job_name) {
    const std::string output =
        ipptool(printer, "submit.test", {"job_name=" + job_name, "filetype=" + std::string(each.format)},
                document_path(each));
    const std::string id = shown(output, "job-id");
    return id.empty() ? 0 : std::stoi(id);
}

// Waits for the job's end; its final job-state keyword.
std::string final_state(const queue& printer, int job_id) {
    return shown(ipptool(printer, "wait-for-end.test", {"job_id=" + std::to_string(job_id)}), "job-state");
}

// Waits until the job's state is the one named (a job keyword of Get-Job-Attributes).
bool wait_for_state(const queue& printer, int job_id, const std::string& state) {
    return tavrel_test::wait_until(
        [&] {
            return shown(ipptool(printer, "get-job.test", {"job_id=" + std::to_string(job_id)}),
                         "job-state") == state;
        },
        tavrel_system::job_guard_ms);
}

// The documents in a printer's folder whose names hold the job name.
std::vector<std::string> printed(const queue& printer, const std::string& job_name) {
    // ippeveprinter names a job's file "<id>-<name>" in lower case with "." made "_"; a folder printer
    // keeps the name.
    std::string key = job_name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c == '.' ? '_' : static_cast<char>(std::tolower(c)); });
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(printer.spool))
        if (entry.path().filename().string().find(job_name) != std::string::npos ||
            entry.path().filename().string().find(key) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// Pages and the first page's size in points of a PDF, as pdfinfo and pdftoppm see it.
struct pdf_pages {
    int pages = 0;
    int rendered = 0;
    std::string size;
};

pdf_pages read_pdf(const std::string& path) {
    pdf_pages result;
    const pdf_facts facts = pdf_info(path);
    result.pages = facts.pages;
    result.size = facts.size;
    const std::string prefix = the_road().folder() + "/rendered";
    run_command("rm -f " + prefix + "* && pdftoppm -r 10 '" + path + "' " + prefix);
    for (const auto& entry : std::filesystem::directory_iterator(the_road().folder()))
        if (entry.path().filename().string().rfind("rendered", 0) == 0)
            ++result.rendered;
    return result;
}

// A printer's queue held at the scheduler (jobs wait in it) or released.
void hold_queue(const queue& printer, bool held) {
    run_command(std::string(held ? "cupsdisable" : "cupsenable") + " -h " + the_road().cups_server() + " " +
                printer.name);
}

// Waits until the job's task has told the service the spooler job its document went in as (processing
// comes before the document reaches the spooler); false after the guard.
bool wait_for_spooler_job(int id) {
    const std::string spooled = "job_id = " + std::to_string(id) + ", job_state = 2, native job id = ";
    return tavrel_test::wait_until(
        [&] {
            const std::string log = the_road().service_log();
            for (std::size_t at = log.find(spooled); at != std::string::npos; at = log.find(spooled, at + 1))
                if (std::atoi(log.c_str() + at + spooled.size()) > 0)
                    return true;
            return false;
        },
        tavrel_system::job_guard_ms);
}

// Sends the first document to the queue, which is held, and waits until the job is processing: its task
// then follows the spooler's job waiting there. The job's id, or 0 with a failure added.
int processing_in_held_queue(const queue& printer, const std::string& job_name) {
    hold_queue(printer, true);
    const int id = submit(printer, documents()[0], job_name);
    if (id == 0)
        ADD_FAILURE() << "the job " << job_name << " was not taken";
    else if (!wait_for_state(printer, id, "processing") || !wait_for_spooler_job(id))
        ADD_FAILURE() << "the job " << job_name << " is not in the spooler\n" << the_road().service_log();
    else
        return id;
    return 0;
}

// The scheduler's unfinished jobs of a queue, as lpstat lists them.
std::string spooler_jobs(const queue& printer) {
    return run_command("lpstat -h " + the_road().cups_server() + " -o " + printer.name).output;
}

// The pid of the print task of a job name, or 0.
pid_t print_task(const std::string& job_name) {
    return tavrel_test::find_task({{"--print-file", job_name}, {"--preflight"}});
}

// Every job row's state and the quick check's answer, read with the service stopped.
struct stored_jobs {
    std::map<std::int64_t, int> states;
    std::string quick_check;
};

stored_jobs read_database() {
    stored_jobs result;
    if (!the_road().open_database())
        return result;
    const auto database = rivlet::database::manager::instance();
    {
        const auto rows = database->select("SELECT oid, state FROM job");
        while (rows && rows->step())
            result.states[rows->column_int64(0)] = rows->column_int(1);
        const auto check = database->select("PRAGMA quick_check");
        if (check && check->step())
            result.quick_check = check->column_text(0);
    }
    the_road().close_database();
    return result;
}

// Stops the service, reads its database, starts it again: every job final, the file sound.
void expect_database_sound(const std::string& when) {
    SCOPED_TRACE(when);
    the_road().kill_service(SIGTERM);
    const stored_jobs stored = read_database();
    EXPECT_EQ(stored.quick_check, "ok");
    for (const auto& [oid, state] : stored.states)
        EXPECT_GE(state, 4) << "job " << oid << " is not final";
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
}

// Until the print task renders documents it is built with a stand-in that refuses them, and a spooler
// printer aborts every job: the cases that print through CUPS wait for the renderer.
bool print_task_renders() {
    static const bool renders =
        run_command(std::string("grep -c \"no renderer for '%s' yet\" ") + TAVREL_DESKTOP_PROGRAM).code != 0;
    return renders;
}

#define SKIP_WITHOUT_RENDERER()                                                                              \
    if (!print_task_renders())                                                                               \
    GTEST_SKIP() << "the print task renders no documents yet"

// Runs a change of the service's database with the service stopped, then starts the service again and
// waits for its printers: also when the change failed, so that the next cases find it running.
void with_service_stopped(const std::function<void()>& change) {
    the_road().kill_service(SIGTERM);
    const bool opened = the_road().open_database();
    if (opened) {
        change();
        the_road().close_database();
    }
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
    ASSERT_TRUE(opened) << "the service's database did not open";
}

// Marks the queue's shared printer secure or not.
void set_secure(const queue& printer, bool secure) {
    with_service_stopped([&] {
        const auto row = tavrel::printer::find_by_uuid(printer.uuid);
        ASSERT_TRUE(row);
        row->secure = secure;
        EXPECT_TRUE(row->save(true));
    });
}

// The lines of the first "```sh" block after a heading of the README.
std::string readme_block(const std::string& heading) {
    std::ifstream in(std::string(TAVREL_SOURCE_DIR) + "/README.md");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("\n" + heading + "\n");
    const std::size_t begin = text.find("```sh\n", at);
    const std::size_t end = text.find("```", begin + 6);
    if (at == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return {};
    return text.substr(begin + 6, end - begin - 6);
}

// A printer that keeps its jobs' files in a folder, made through the service API; its uuid and folder.
queue folder_printer(const std::string& name) {
    queue made;
    made.name = name;
    made.spool = the_road().folder() + "/" + name;
    const command_result added = tavrel_system::add_folder_printer(made.spool, name);
    const std::size_t at = added.output.find("/printer/");
    if (added.code == 0 && at != std::string::npos)
        made.uuid = added.output.substr(at + 9, added.output.find('\n', at) - at - 9);
    return made;
}

class Road : public tavrel_system::road_test {
protected:
    void SetUp() override {
        road_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(make_documents());
    }
};

TEST_F(Road, TheQueuesAreSharedOverBonjourAndInTheWideAreaZone) {
    for (const std::string type : {"_ipp._tcp", "_universal._sub._ipp._tcp"}) {
        SCOPED_TRACE(type);
        for (const queue& printer : the_road().queues()) {
            const auto lines = the_road().browse(type);
            const auto found = std::find_if(lines.begin(), lines.end(), [&](const auto& fields) {
                return fields.size() >= 10 && fields[3] == printer.service;
            });
            ASSERT_NE(found, lines.end()) << printer.name;
            const std::string& txt = (*found)[9];
            for (const std::string& key : std::vector<std::string>{
                     "txtvers=1", "UUID=" + printer.uuid, "rp=printer/" + printer.uuid,
                     std::string("Color=") + (printer.colour ? "T" : "F"), "URF=", "pdl="})
                EXPECT_NE(txt.find("\"" + key), std::string::npos) << key << " in " << txt;
        }
    }

    const std::string domain = tavrel_system::wide_area_domain;
    const std::string ptr = run_command("dig +short @127.0.0.1 -p 53 -t PTR _ipp._tcp." + domain).output;
    for (const queue& printer : the_road().queues()) {
        EXPECT_NE(ptr.find("._ipp._tcp." + domain), std::string::npos) << ptr;
        const std::string srv =
            run_command("dig +short @127.0.0.1 -t SRV '" + printer.service + "._ipp._tcp." + domain + "'")
                .output;
        EXPECT_NE(srv.find(" 9631 "), std::string::npos) << printer.service << ": " << srv;
        const std::string txt =
            run_command("dig +short @127.0.0.1 -t TXT '" + printer.service + "._ipp._tcp." + domain + "'")
                .output;
        EXPECT_NE(txt.find("\"UUID=" + printer.uuid + "\""), std::string::npos) << txt;
    }
    EXPECT_EQ(std::count(ptr.begin(), ptr.end(), '\n'), 2) << ptr;
}

// As a newcomer runs them, with a member of sudo as the administrator (root's password is often
// locked), answering the steps' two questions.
TEST_F(Road, TheReadmesFirstJobStepsLeaveTheFileInTheFolder) {
    const std::string steps = readme_block("### A first job");
    ASSERT_NE(steps.find("folder-printer.js"), std::string::npos) << steps;
    const std::string place = the_road().folder() + "/newcomer";
    std::filesystem::create_directories(place);
    std::filesystem::create_symlink(std::string(TAVREL_SOURCE_DIR) + "/scripts", place + "/scripts");
    std::ofstream(place + "/steps.sh") << steps;
    std::ofstream(place + "/answers") << tavrel_system::sudo_member << "\n"
                                      << tavrel_system::sudo_member_password << "\n";
    const command_result ran =
        run_command("cd " + place + " && env -u PASSWORD -u ADMIN bash -e steps.sh < answers");
    ASSERT_EQ(ran.code, 0) << ran.output << the_road().all_logs();
    EXPECT_NE(ran.output.find("[PASS]"), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find(tavrel_system::sudo_member_password), std::string::npos) << ran.output;
    ASSERT_TRUE(std::filesystem::exists(place + "/prints/untitled.pdf")) << ran.output;
    EXPECT_EQ(read_pdf(place + "/prints/untitled.pdf").pages, 1);
    // What the steps leave in the tree is what .gitignore lists.
    std::ifstream ignore(std::string(TAVREL_SOURCE_DIR) + "/.gitignore");
    const std::string ignored((std::istreambuf_iterator<char>(ignore)), std::istreambuf_iterator<char>());
    for (const std::string left : {"/prints/\n", "/first.pdf\n"})
        EXPECT_NE(ignored.find(left), std::string::npos) << left;
}

// The README's printer has every paper loaded: a phone's raster lands on the paper it asks for, by name
// or by size, and on the default paper (Letter) when it asks for none.
TEST_F(Road, TheReadmesPrinterPrintsARasterOnThePaperAsked) {
    const queue printer = folder_printer("Readme papers");
    ASSERT_FALSE(printer.uuid.empty());
    const document& raster = documents()[4]; // grey.urf, drawn on A4
    struct paper_case {
        const char* job_name;
        const char* test;
        const char* media;
        const char* size;
    };
    const paper_case cases[] = {
        {"paper-named-a4", "print-on-media.test", "iso_a4_210x297mm", "595x842"},
        {"paper-sized-a4", "phone-a4.test", "", "595x842"},
        {"paper-named-4x6", "print-on-media.test", "na_index-4x6_4x6in", "288x432"},
        {"paper-none", "print-and-wait.test", "", "612x792"},
    };
    for (const paper_case& each : cases) {
        SCOPED_TRACE(each.job_name);
        std::vector<std::string> values = {"job_name=" + std::string(each.job_name), "filetype=image/urf"};
        if (*each.media != '\0')
            values.push_back("media=" + std::string(each.media));
        const std::string output = ipptool(printer, each.test, values, document_path(raster));
        EXPECT_EQ(shown(output, "job-state"), "completed") << output << the_road().service_log();
        const std::vector<std::string> files = printed(printer, each.job_name);
        ASSERT_EQ(files.size(), 1u) << run_command("ls -la '" + printer.spool + "'").output;
        EXPECT_EQ(read_pdf(files[0]).size, each.size);
    }
}

TEST_F(Road, EveryDocumentPrintsToEachPrinterAndRendersToItsPages) {
    SKIP_WITHOUT_RENDERER();
    for (const queue& printer : the_road().queues()) {
        for (const document& each : documents()) {
            SCOPED_TRACE(printer.name + " " + each.name);
            const std::string job_name = "road-" + printer.name + "-" + each.name;
            const std::string output = ipptool(
                printer, "print-and-wait.test",
                {"job_name=" + job_name, "filetype=" + std::string(each.format)}, document_path(each));
            EXPECT_EQ(shown(output, "job-state"), "completed") << output << the_road().service_log();
            const std::vector<std::string> files = printed(printer, job_name);
            ASSERT_EQ(files.size(), 1u)
                << run_command("ls -la " + printer.spool).output << the_road().all_logs();
            const pdf_pages pages = read_pdf(files[0]);
            EXPECT_EQ(pages.pages, each.pages);
            EXPECT_EQ(pages.rendered, each.pages);
            EXPECT_FALSE(pages.size.empty());
        }
    }
}

TEST_F(Road, ACanceledHeldJobEndsCanceledAndNeverPrints) {
    const queue& printer = the_road().queues()[0];
    hold_queue(printer, true);
    const std::string job_name = "road-held";
    const int id = submit(printer, documents()[0], job_name);
    ASSERT_NE(id, 0);
    // Held at the scheduler once its task follows the spooler's job.
    ASSERT_TRUE(
        tavrel_test::wait_until([&] { return print_task(job_name) != 0; }, tavrel_system::job_guard_ms));
    const std::string cancel = ipptool(printer, "cancel.test", {"job_id=" + std::to_string(id)});
    EXPECT_NE(cancel.find("[PASS]"), std::string::npos) << cancel;
    EXPECT_EQ(final_state(printer, id), "canceled") << the_road().service_log();
    // The service deletes the spooler job, and the task ends once it sees it go: only then may the
    // queue run again.
    EXPECT_TRUE(
        tavrel_test::wait_until([&] { return print_task(job_name) == 0 && spooler_jobs(printer).empty(); },
                                tavrel_system::job_guard_ms))
        << spooler_jobs(printer) << the_road().service_log();
    hold_queue(printer, false);
    // A later job printing shows that the queue ran past where the canceled one stood.
    const int next = submit(printer, documents()[0], "road-after-held");
    EXPECT_EQ(final_state(printer, next), "completed") << the_road().service_log();
    EXPECT_TRUE(printed(printer, job_name).empty());
    expect_database_sound("after the canceled job");
}

TEST_F(Road, AKilledPrintTaskAbortsItsJobAndTheNextJobPrints) {
    const queue& printer = the_road().queues()[1];
    // Killed while it follows its document waiting in the spooler queue.
    const std::string job_name = "road-task-killed";
    const int id = processing_in_held_queue(printer, job_name);
    ASSERT_NE(id, 0);
    const pid_t task = print_task(job_name);
    ASSERT_NE(task, 0);
    ASSERT_EQ(::kill(task, SIGKILL), 0);
    EXPECT_EQ(final_state(printer, id), "aborted") << the_road().service_log();
    // The service deletes what the dead task left in the spooler: an aborted job never prints.
    EXPECT_TRUE(
        tavrel_test::wait_until([&] { return spooler_jobs(printer).empty(); }, tavrel_system::job_guard_ms))
        << spooler_jobs(printer) << the_road().service_log();
    hold_queue(printer, false);
    const int next = submit(printer, documents()[0], "road-after-task-killed");
    EXPECT_EQ(final_state(printer, next), "completed") << the_road().service_log();
    EXPECT_TRUE(printed(printer, job_name).empty());
    expect_database_sound("after the killed task");
}

TEST_F(Road, AKilledServiceWithJobsInFlightEndsEveryJobAndPrintsAgain) {
    for (const queue& printer : the_road().queues())
        hold_queue(printer, true);
    std::vector<int> ids;
    for (int n = 0; n < 20; ++n) {
        const queue& printer = the_road().queues()[n % 2];
        ids.push_back(submit(printer, documents()[n % 3], "road-in-flight-" + std::to_string(n)));
        EXPECT_NE(ids.back(), 0);
    }
    the_road().kill_service(SIGKILL);
    // Tasks of the killed service give up once it is gone, and take their documents out of the queues:
    // the service marks those jobs aborted when it starts again.
    EXPECT_TRUE(tavrel_test::wait_until([] { return print_task("road-in-flight-") == 0; },
                                        tavrel_system::job_guard_ms));
    for (const queue& printer : the_road().queues()) {
        EXPECT_TRUE(tavrel_test::wait_until([&] { return spooler_jobs(printer).empty(); },
                                            tavrel_system::job_guard_ms))
            << spooler_jobs(printer);
        hold_queue(printer, false);
    }
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
    expect_database_sound("after the killed service");
    std::size_t orphans = 0;
    for (const auto& entry : std::filesystem::directory_iterator(the_road().spool_folder()))
        orphans += entry.path().filename().string().find("road-in-flight") != std::string::npos;
    EXPECT_EQ(orphans, 0u);
    for (const queue& printer : the_road().queues()) {
        const int next = submit(printer, documents()[0], "road-after-service-killed-" + printer.name);
        EXPECT_EQ(final_state(printer, next), "completed") << the_road().service_log();
        EXPECT_TRUE(printed(printer, "road-in-flight-").empty());
    }
}

// Jobs in flight when the service ends, by kill -9 or by SIGTERM, end as the scheduler left them: a
// document it printed meanwhile is completed, one still waiting there is aborted and never prints. The
// tasks are frozen first, so that neither they nor the service tell the scheduler anything more.
TEST_F(Road, JobsInFlightWhenTheServiceEndsEndAsTheSchedulerLeftThem) {
    const queue& printing = the_road().queues()[0];
    const queue& waiting = the_road().queues()[1];
    for (const int signal_number : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal_number == SIGKILL ? "kill -9" : "SIGTERM");
        for (const queue& printer : the_road().queues())
            hold_queue(printer, true);
        const std::string prefix = "road-settle-" + std::to_string(signal_number) + "-";
        std::vector<std::pair<const queue*, int>> jobs;
        for (int n = 0; n < 4; ++n) {
            const queue& printer = n % 2 == 0 ? printing : waiting;
            const int id = submit(printer, documents()[0], prefix + std::to_string(n));
            ASSERT_NE(id, 0);
            jobs.emplace_back(&printer, id);
        }
        // Each task has told the service its scheduler job, and follows it.
        for (const auto& [printer, id] : jobs)
            ASSERT_TRUE(wait_for_spooler_job(id)) << the_road().service_log();
        std::vector<pid_t> tasks;
        for (int n = 0; n < 4; ++n) {
            const pid_t task = print_task(prefix + std::to_string(n));
            ASSERT_NE(task, 0);
            ASSERT_EQ(::kill(task, SIGSTOP), 0);
            tasks.push_back(task);
        }
        the_road().kill_service(signal_number);
        hold_queue(printing, false);
        EXPECT_TRUE(tavrel_test::wait_until([&] { return spooler_jobs(printing).empty(); },
                                            tavrel_system::job_guard_ms))
            << spooler_jobs(printing);
        for (const pid_t task : tasks)
            ::kill(task, SIGKILL);
        ASSERT_TRUE(
            tavrel_test::wait_until([&] { return print_task(prefix) == 0; }, tavrel_system::job_guard_ms));

        ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
        ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
        for (const auto& [printer, id] : jobs)
            EXPECT_EQ(final_state(*printer, id), printer == &printing ? "completed" : "aborted")
                << printer->name << " job " << id << "\n"
                << the_road().service_log();
        // What still waited was taken out of the queue: it never prints once the queue runs again.
        EXPECT_TRUE(spooler_jobs(waiting).empty()) << spooler_jobs(waiting);
        hold_queue(waiting, false);
        const int next = submit(waiting, documents()[0], prefix + "after");
        EXPECT_EQ(final_state(waiting, next), "completed") << the_road().service_log();
        EXPECT_EQ(printed(printing, prefix).size(), 2u);
        EXPECT_EQ(printed(waiting, prefix).size(), 1u); // the one sent after
    }
    expect_database_sound("after the service ended with jobs in flight");
}

// A folder job whose whole file the earlier run had moved into the folder is completed on the next
// start, as if its task had said so; one whose file is not there is aborted. The rows are put back
// to where a run killed between the move and the task's report leaves them.
TEST_F(Road, AFolderJobWhoseFileIsThereIsCompletedOnTheNextStart) {
    const queue printer = folder_printer("Settled");
    ASSERT_FALSE(printer.uuid.empty());
    std::map<std::string, int> ids;
    for (const std::string name : {"road-settled-kept", "road-settled-gone"}) {
        const std::string output =
            ipptool(printer, "print-and-wait.test", {"job_name=" + name, "filetype=application/pdf"},
                    document_path(documents()[0]));
        ASSERT_EQ(shown(output, "job-state"), "completed") << output;
        ids[name] = std::stoi(shown(output, "job-id"));
    }
    the_road().kill_service(SIGKILL);
    ASSERT_TRUE(the_road().open_database());
    for (const auto& [name, id] : ids) {
        const auto row = tavrel::printer::job::find(id);
        ASSERT_TRUE(row) << name;
        row->set_state(tavrel::processing);
        row->set_end_time(0);
        EXPECT_TRUE(row->save(true));
        if (name == "road-settled-gone")
            std::filesystem::remove(row->filename());
    }
    the_road().close_database();
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
    EXPECT_EQ(final_state(printer, ids["road-settled-kept"]), "completed") << the_road().service_log();
    EXPECT_EQ(final_state(printer, ids["road-settled-gone"]), "aborted") << the_road().service_log();
    EXPECT_EQ(printed(printer, "road-settled-kept").size(), 1u);
}

TEST_F(Road, AStoppedSchedulerEndsTheJobAndTheServiceReconnects) {
    const queue& printer = the_road().queues()[0];
    // Stopped while the task follows the job's document in the queue.
    const std::string job_name = "road-cups-stopped";
    const int id = processing_in_held_queue(printer, job_name);
    ASSERT_NE(id, 0);
    the_road().stop_cups();
    ASSERT_TRUE(the_road().start_cups());
    hold_queue(printer, false);
    // The scheduler keeps the job over its restart, and the task follows it on: it prints, and says so,
    // once (a task that gave up at the restart reported aborted, and the job printed all the same).
    const std::string state = final_state(printer, id);
    EXPECT_EQ(state, "completed") << the_road().service_log();
    EXPECT_EQ(printed(printer, job_name).size(), 1u);
    const int next = submit(printer, documents()[0], "road-after-cups-stopped");
    EXPECT_EQ(final_state(printer, next), "completed") << the_road().service_log();

    // The service follows the scheduler it lost: a queue added now is shared.
    const std::string extra = "Extra";
    ASSERT_EQ(tavrel_test::run_program({"lpadmin", "-h", the_road().cups_server(), "-p", extra, "-v",
                                        "ipp://localhost:" + std::to_string(printer.port) + "/ipp/print",
                                        "-m", "everywhere", "-E"}),
              0);
    EXPECT_TRUE(tavrel_test::wait_until(
        [&] {
            const auto lines = the_road().browse("_ipp._tcp");
            return std::any_of(lines.begin(), lines.end(), [&](const auto& fields) {
                return fields.size() >= 10 && fields[8] == "9631" && fields[3].rfind(extra, 0) == 0;
            });
        },
        tavrel_system::job_guard_ms))
        << the_road().service_log();
    EXPECT_EQ(tavrel_test::run_program({"lpadmin", "-h", the_road().cups_server(), "-x", extra}), 0);
    expect_database_sound("after the scheduler came back");
}

// Stores a value of the service's settings (empty: removes it).
void store_setting(const char* key, const std::string& value) {
    with_service_stopped([&] {
        const auto settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        if (value.empty())
            settings->attributes.erase(key);
        else
            (*settings)[key] = value;
        EXPECT_TRUE(settings->save(true));
    });
}

// The scheduler's number of the one job waiting in a queue, or 0.
int spooler_job_id(const queue& printer) {
    const std::string listed = spooler_jobs(printer);
    const std::size_t at = listed.find(printer.name + "-");
    return at == std::string::npos ? 0 : std::atoi(listed.c_str() + at + printer.name.size() + 1);
}

// A print task that stops reporting (frozen here) while its job waits in a held queue is ended once the
// job has kept still for the silence limit, set short for this case: the job is aborted with its reason
// in the log, its scheduler job deleted, and the next job prints.
TEST_F(Road, AFrozenPrintTaskIsEndedWithinItsLimitAndTheNextJobPrints) {
    ASSERT_NO_FATAL_FAILURE(store_setting(daemon_impl::silence_limit_key, "3"));
    {
        // The short limit is this case's alone, however the case ends.
        struct limit_restored {
            ~limit_restored() { store_setting(daemon_impl::silence_limit_key, ""); }
        } restored;
        const queue& printer = the_road().queues()[1];
        const std::string job_name = "road-task-frozen";
        const int id = processing_in_held_queue(printer, job_name);
        ASSERT_NE(id, 0);
        const pid_t task = print_task(job_name);
        ASSERT_NE(task, 0);
        // The task stopped here ends with the case, however it ends.
        tavrel_test::stopped_tasks stopped;
        ASSERT_TRUE(stopped.stop(task));
        EXPECT_EQ(final_state(printer, id), "aborted") << the_road().service_log();
        EXPECT_NE(the_road().service_log().find("its spooler job does not move: ending it"),
                  std::string::npos)
            << the_road().service_log();
        EXPECT_TRUE(tavrel_test::wait_until(
            [&] { return print_task(job_name) == 0 && spooler_jobs(printer).empty(); },
            tavrel_system::job_guard_ms))
            << spooler_jobs(printer) << the_road().service_log();
        hold_queue(printer, false);
        const int next = submit(printer, documents()[0], "road-after-task-frozen");
        EXPECT_EQ(final_state(printer, next), "completed") << the_road().service_log();
        EXPECT_TRUE(printed(printer, job_name).empty());
    }
    expect_database_sound("after the frozen task");
}

// The scheduler is away for longer than the thirty looks after which the print task used to give its job
// up, while the job waits in a held queue: the stand-in on the scheduler's port answers that it is
// unavailable and counts the task's looks. Nobody calls the job aborted; once the scheduler is back the
// job prints, once, and completes.
TEST_F(Road, ASchedulerAwayLongerThanTheTasksLooksPrintsTheJobOnceAndSaysSo) {
    const queue& printer = the_road().queues()[0];
    const std::string job_name = "road-cups-away";
    const int id = processing_in_held_queue(printer, job_name);
    ASSERT_NE(id, 0);
    const int spooler_id = spooler_job_id(printer);
    ASSERT_NE(spooler_id, 0) << spooler_jobs(printer);
    the_road().stop_cups();
    {
        const std::string server = the_road().cups_server();
        tavrel_system::away_scheduler away(std::atoi(server.c_str() + server.rfind(':') + 1), spooler_id);
        ASSERT_TRUE(away.ready());
        EXPECT_TRUE(tavrel_test::wait_until([&] { return away.looks() > 31; }, tavrel_system::job_guard_ms))
            << away.looks();
        EXPECT_TRUE(wait_for_state(printer, id, "processing")) << the_road().service_log();
    }
    ASSERT_TRUE(the_road().start_cups());
    hold_queue(printer, false);
    EXPECT_EQ(final_state(printer, id), "completed") << the_road().service_log();
    EXPECT_EQ(printed(printer, job_name).size(), 1u);
    expect_database_sound("after the scheduler was away");
}

TEST_F(Road, ASecurePrinterWantsCredentials) {
    const queue& printer = the_road().queues()[1];
    set_secure(printer, true);
    const std::string refused =
        ipptool(printer, "submit.test", {"job_name=road-secure-refused", "filetype=application/pdf"},
                document_path(documents()[0]));
    EXPECT_NE(refused.find("client-error-not-authenticated"), std::string::npos) << refused;
    // In the clear no credentials are asked for: an upgrade to TLS is.
    const std::string request_file = the_road().folder() + "/secure-validate.ipp";
    {
        ipp_t* message = ippNewRequest(IPP_OP_VALIDATE_JOB);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     the_road().printer_uri(printer).c_str());
        std::ofstream body(request_file, std::ios::binary);
        body << tavrel_test::serialised(message);
        ippDelete(message);
    }
    const std::string clear =
        run_command("curl -sS -D - -o /dev/null -u '" + std::string(tavrel_system::job_user) + ":" +
                    tavrel_system::job_user_password +
                    "' -H 'Content-Type: application/ipp' --data-binary @" + request_file +
                    " http://127.0.0.1:9631/printer/" + printer.uuid)
            .output;
    EXPECT_NE(clear.find("HTTP/1.1 426"), std::string::npos) << clear;
    EXPECT_NE(clear.find("Upgrade: TLS/1.2, HTTP/1.1"), std::string::npos) << clear;
    EXPECT_EQ(clear.find("WWW-Authenticate"), std::string::npos) << clear;
    if (print_task_renders()) {
        // The job user has an account here that the service's own environment knows nothing of: the
        // task runs as that user and still reaches the service's scheduler.
        const std::string output =
            ipptool(printer, "print-and-wait.test", {"job_name=road-secure", "filetype=application/pdf"},
                    document_path(documents()[0]),
                    std::string(tavrel_system::job_user) + ":" + tavrel_system::job_user_password);
        EXPECT_EQ(shown(output, "job-state"), "completed") << output << the_road().service_log();
        EXPECT_EQ(printed(printer, "road-secure").size(), 1u);
        // The scheduler's job belongs to the job user, not to the service's account.
        const std::string owners =
            run_command("lpstat -h " + the_road().cups_server() + " -W completed -o " + printer.name).output;
        EXPECT_NE(owners.find(std::string(" ") + tavrel_system::job_user + " "), std::string::npos) << owners;
    }
    set_secure(printer, false);
}

// A secure printer whose jobs stay in the spool folder (the folder new printers of the settings window
// get): the task runs as the job user, who may read the job file handed to it but not list the folder.
TEST_F(Road, ASecureSpoolFolderPrinterKeepsAJobUsersDocument) {
    queue printer = folder_printer("SpoolKept");
    ASSERT_FALSE(printer.uuid.empty());
    ASSERT_NO_FATAL_FAILURE(with_service_stopped([&] {
        const auto shared = tavrel::printer::find_by_uuid(printer.uuid);
        ASSERT_TRUE(shared);
        const auto row = tavrel::printer::find(shared->oid);
        ASSERT_TRUE(row);
        row->directory.clear();
        row->secure = true;
        EXPECT_TRUE(row->save(true));
    }));
    printer.spool = the_road().spool_folder();

    const std::string output =
        ipptool(printer, "print-and-wait.test", {"job_name=road-spool-kept", "filetype=application/pdf"},
                document_path(documents()[0]),
                std::string(tavrel_system::job_user) + ":" + tavrel_system::job_user_password);
    EXPECT_EQ(shown(output, "job-state"), "completed") << output << the_road().service_log();
    const std::vector<std::string> files = printed(printer, "road-spool-kept");
    ASSERT_EQ(files.size(), 1u) << run_command("ls -la " + printer.spool).output;
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, tavrel_system::job_user_id);
    EXPECT_EQ(read_pdf(files[0]).pages, documents()[0].pages);
    // A kept document, not a leftover: the next start leaves it.
    the_road().kill_service(SIGTERM);
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
    EXPECT_TRUE(std::filesystem::exists(files[0]));
}

TEST_F(Road, WithoutSchedulerAndBonjourTheConsoleRunSaysSoOnceAndKeepsServing) {
    the_road().kill_service(SIGTERM);
    the_road().stop_cups();
    the_road().stop_avahi();
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    const std::string scheduler = "No CUPS scheduler answers";
    const std::string bonjour = "No Bonjour daemon (avahi-daemon) answers";
    EXPECT_TRUE(tavrel_test::wait_until(
        [&] {
            const std::string log = the_road().service_log();
            return log.find(scheduler) != std::string::npos && log.find(bonjour) != std::string::npos;
        },
        tavrel_system::start_guard_ms))
        << the_road().service_log();
    // Still serving: a job to a folder printer completes, and the retries said nothing more.
    const queue printer = folder_printer("Alone");
    ASSERT_FALSE(printer.uuid.empty());
    const std::string output =
        ipptool(printer, "print-and-wait.test", {"job_name=road-alone", "filetype=application/pdf"},
                document_path(documents()[0]));
    EXPECT_EQ(shown(output, "job-state"), "completed") << output;
    EXPECT_EQ(printed(printer, "road-alone").size(), 1u);
    const std::string log = the_road().service_log();
    EXPECT_EQ(log.find(scheduler), log.rfind(scheduler)) << log;
    EXPECT_EQ(log.find(bonjour), log.rfind(bonjour)) << log;
    // With the DNS-SD library but no daemon, Avahi refuses each registration with -65537, the code the
    // README names, which the debug level shows: its retries say nothing at the console's level.
    EXPECT_EQ(log.find("the registration of printer 'Alone'"), std::string::npos) << log;
    EXPECT_EQ(log.find("-65563"), std::string::npos) << log;

    the_road().kill_service(SIGTERM);
    ASSERT_TRUE(the_road().start_cups());
    ASSERT_TRUE(the_road().restart_avahi());
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
}

TEST_F(Road, ARestartedBonjourDaemonGetsBothPrintersAgain) {
    ASSERT_TRUE(the_road().restart_avahi());
    for (queue& printer : the_road().queues())
        printer.uuid.clear();
    EXPECT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
}

// Temporary copies named after a backup file in its folder.
std::vector<std::string> leftovers(const std::string& folder, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(name + ".tmp-", 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

// Runs "TavrelService --backup target" and kills it once its temporary copy is there; false when
// every run ended before one was seen.
bool kill_backup_midway(const std::string& target, const std::string& name) {
    const std::string folder = std::filesystem::path(target).parent_path();
    for (int attempt = 0; attempt < 50; ++attempt) {
        tavrel_test::child_process backup({TAVREL_SERVICE_PROGRAM, "--backup", target}, 0, {},
                                          the_road().folder() + "/backup.log");
        bool killed = false;
        const auto guard =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrel_system::start_guard_ms);
        while (!killed && !backup.ended() && std::chrono::steady_clock::now() < guard) {
            if (!leftovers(folder, name).empty()) {
                ::kill(backup.pid(), SIGKILL);
                killed = true;
            }
        }
        backup.wait();
        if (killed && !leftovers(folder, name).empty())
            return true;
        std::filesystem::remove(target);
    }
    return false;
}

TEST_F(Road, AKilledBackupLeavesNothingAfterTheNextBackupOrStartAndTheDatabaseIsUntouched) {
    the_road().kill_service(SIGTERM);
    const stored_jobs before = read_database();
    ASSERT_EQ(before.quick_check, "ok");

    // Into a folder of its own: the next backup to that folder removes what the killed one left.
    const std::string folder = the_road().folder() + "/backups";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(kill_backup_midway(folder + "/first.db", "first.db"));
    EXPECT_EQ(tavrel_test::run_program({TAVREL_SERVICE_PROGRAM, "--backup", folder + "/second.db"}), 0);
    EXPECT_TRUE(leftovers(folder, "first.db").empty());
    EXPECT_TRUE(leftovers(folder, "second.db").empty());

    // Beside the live database: the next start removes it.
    const std::string data = std::filesystem::path(the_road().database_path()).parent_path();
    ASSERT_TRUE(kill_backup_midway(data + "/copy.db", "copy.db"));
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    EXPECT_TRUE(leftovers(data, "copy.db").empty());
    EXPECT_TRUE(leftovers(data, "data").empty());
    the_road().kill_service(SIGTERM);

    const stored_jobs after = read_database();
    EXPECT_EQ(after.quick_check, "ok");
    EXPECT_EQ(after.states, before.states);
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
}

// The commands of the README's overview, as written, at the top of a tree whose build/ is this build
// and whose data/ is a copy of the road's: the ping and the help while the service runs; then, stopped,
// a backup and a clean-up that says what it removed.
TEST_F(Road, TheReadmesOverviewCommandsDoWhatTheySay) {
    const std::string block = readme_block("## At a glance");
    const std::size_t stopped_at = block.find("# with the service stopped");
    ASSERT_NE(stopped_at, std::string::npos) << block;
    const std::string place = the_road().folder() + "/overview";
    std::filesystem::create_directories(place);
    const std::filesystem::path program(TAVREL_SERVICE_PROGRAM);
    std::filesystem::create_symlink(program.parent_path().parent_path(), place + "/build");
    std::ofstream(place + "/running.sh") << block.substr(0, stopped_at);
    std::ofstream(place + "/stopped.sh") << block.substr(stopped_at);

    const command_result running = run_command("cd " + place + " && bash -e running.sh");
    ASSERT_EQ(running.code, 0) << running.output;
    EXPECT_NE(running.output.find("pong"), std::string::npos) << running.output;
    EXPECT_NE(running.output.find("usage: TavrelService"), std::string::npos) << running.output;

    the_road().kill_service(SIGTERM);
    std::filesystem::copy(the_road().program_data(), place + "/data",
                          std::filesystem::copy_options::recursive);
    const command_result stopped = run_command("cd " + place + " && bash -e stopped.sh");
    EXPECT_EQ(stopped.code, 0) << stopped.output;
    EXPECT_GT(std::filesystem::file_size(place + "/tavrel.db"), 0u) << stopped.output;
    EXPECT_NE(stopped.output.find("removed " + place + "/data/Marnwick/Tavrel with what it held: "),
              std::string::npos)
        << stopped.output;
    EXPECT_FALSE(std::filesystem::exists(place + "/data/Marnwick/Tavrel"));
    ASSERT_TRUE(the_road().start_service()) << the_road().all_logs();
    ASSERT_TRUE(the_road().wait_for_shared_printers()) << the_road().all_logs();
}

TEST_F(Road, ManyClientsAtOnceGetEveryJobPrintedOnce) {
    constexpr int clients = 8;
    constexpr int jobs_per_client = 25;
    const queue printer = folder_printer("Crowd");
    ASSERT_FALSE(printer.uuid.empty());
    std::vector<std::vector<int>> ids(clients);
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([client, &ids, &printer] {
            for (int n = 0; n < jobs_per_client; ++n)
                ids[client].push_back(
                    submit(printer, documents()[0],
                           "road-many-" + std::to_string(client) + "-" + std::to_string(n) + "-"));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int client = 0; client < clients; ++client) {
        for (int n = 0; n < jobs_per_client; ++n) {
            EXPECT_EQ(final_state(printer, ids[client][n]), "completed")
                << ipptool(printer, "wait-for-end.test", {"job_id=" + std::to_string(ids[client][n])});
            EXPECT_EQ(printed(printer, "road-many-" + std::to_string(client) + "-" + std::to_string(n) + "-")
                          .size(),
                      1u);
        }
    }
    std::set<int> unique;
    for (const auto& each : ids)
        unique.insert(each.begin(), each.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(clients * jobs_per_client));
    EXPECT_EQ(unique.count(0), 0u);
    expect_database_sound("after many clients");
}

} // namespace
