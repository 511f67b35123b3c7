// Cloud Print through the TavrelService program: an account of the database syncs with the tests' own
// HTTPS and XMPP servers, a push fetches two jobs whose documents go to the stand-in task, and the
// states reported over the service API go back to the cloud as control calls.
#include "service/support/cloud_print_run.h"
#include "service/support/other_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::smart_ref;
using tavrel_test::cloud;
using namespace tavrel_test::cloud_run;

// The tasks are stand-ins that wait, each with a report of its own; the discovery task ends at once.
class CloudPrintRun : public ::testing::Test, protected cloud_print_run {
protected:
    // Runs only as root. The base fixture's set_up builds the environment first, and a fatal
    // failure there returns before any helper script is written into a half-built folder.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service's fixed port needs a network namespace of the test's own (root)";
        set_up();
        if (HasFatalFailure())
            return;
        // The service runs this script as its helper. With --print-file it execs the task program
        // with the same arguments, plus a report path and --pause so the task waits until it is
        // killed. Any other first argument execs it plainly. Because exec keeps the shell's pid,
        // $$ names the task itself: a task with pid 4242 writes folder/task-4242.report.
        std::ofstream(helper) << "#!/bin/sh\n"
                              << "case \"$1\" in\n"
                              << "--print-file) exec " << TAVREL_TASK_STANDIN << " \"$@\" --report "
                              << folder.path() << "/task-$$.report --pause ;;\n"
                              << "*) exec " << TAVREL_TASK_STANDIN << " \"$@\" ;;\n"
                              << "esac\n";
        ::chmod(helper.c_str(), 0755);
    }
    // Hands the helper script's path to the shared preparation, so the service's tasks start
    // through the script above.
    void prepare_database() { cloud_print_run::prepare_database(helper); }

    // Built from the base's folder, which already exists because base classes are constructed
    // before this member.
    const std::string helper = folder / "Tavrel";

    // Another program holds the exclusive lock when a push comes, so that not even the printer it names
    // can be read: the push waits, and the lock ends once the log has said lets_go_after. Then the job
    // is fetched without another push, printed, and the cloud hears its true states.
    void push_under_an_exclusive_lock(const std::string& lets_go_after) {
        prepare_database();
        if (HasFatalFailure())
            return;
        // The document is the PDF header, 8192 bytes of '1' and the trailer, 9 + 8192 + 7 = 8208
        // bytes in all. The task's file must match it byte for byte.
        const std::string pdf = "%PDF-1.4\n" + std::string(8 * 1024, '1') + "\n%%EOF\n";
        // Answers each download at once with the whole document, so only the database lock can
        // hold the job back.
        cloud().routes["/cloudprint/download"] = [&pdf](const auto&, const auto& respond) {
            respond(tavrel_test::answer(200, pdf, {{"Content-Type", "application/pdf"}}), false);
        };
        // An empty ticket sets no options for the job.
        cloud().routes["/cloudprint/ticket"] = tavrel_test::json_route(200, "{}");
        // SSL_CERT_FILE points the service at the test CA, so it accepts the tests' own HTTPS
        // server.
        child service({TAVREL_SERVICE_PROGRAM},
                      {"TAVREL_LOG_LEVEL=3", "SSL_CERT_FILE=" + std::string(folder / "ca.pem")}, log_path);
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for_log("Starting run loop")) << log();
        // The startup fetch comes first. The lock is taken only after it, so any later fetch can
        // only come from the push.
        ASSERT_TRUE(
            tavrel_test::run_until([this] { return requests_to("/cloudprint/fetch").size() == 1; }, guard_ms))
            << log();

        // A second SQLite connection to the service's data file, separate from the service's own.
        tavrel_test::other_connection writer(folder / "Marnwick/Tavrel/data");
        // EXCLUSIVE keeps other connections from reading as well as writing while it is held, so
        // the push cannot even look up its printer.
        ASSERT_EQ(writer.run("BEGIN EXCLUSIVE;"), SQLITE_OK);
        // Replaces the fetch route, so the fetch that follows the push returns one job whose file
        // and ticket URLs point back at the test server.
        cloud().routes["/cloudprint/fetch"] = tavrel_test::json_route(
            200, "{\"success\":true,\"jobs\":[{\"id\":\"j1\",\"title\":\"Locked\",\"ownerId\":"
                 "\"sender@example.com\",\"fileUrl\":\"" +
                     server.base() + "/cloudprint/download?id=j1\",\"ticketUrl\":\"" + server.base() +
                     "/cloudprint/ticket?id=j1\"}]}");
        // Sends a push over XMPP naming the cloud printer cloud-p.
        push("cloud-p");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(wait_for_log(lets_go_after)) << log();
        // Still only the startup fetch: the push is waiting on the lock and has not fetched yet.
        EXPECT_EQ(requests_to("/cloudprint/fetch").size(), 1u);
        // ROLLBACK ends the lock without changing anything, and the waiting push can go on.
        ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);

        ASSERT_TRUE(tavrel_test::run_until([this] { return reports().size() == 1; }, guard_ms)) << log();
        // A single report is expected, so the first one found is this job's task.
        const task_report task = read_report(reports().front());
        EXPECT_EQ(read_file(task.filename), pdf);
        // Reports two states for the task over the service API. The controls checked below expect
        // these as IN_PROGRESS then DONE. A nonzero result means the reporter failed, and its log
        // is printed.
        EXPECT_EQ(report_states(task, {2, 6}), 0) << read_file(folder / "reporter.log");
        // Each reported state becomes one control call, so two states give two calls. The task was
        // started with --pause and is killed once they have arrived.
        ASSERT_TRUE(tavrel_test::run_until([this] { return requests_to("/cloudprint/control").size() == 2; },
                                           guard_ms));
        ::kill(task.pid, SIGTERM);
        // Joins each control call's job id and status, in the order the server received them.
        std::vector<std::string> controls;
        for (const auto& r : requests_to("/cloudprint/control"))
            controls.push_back(form_field(r.body, "jobid") + " " + form_field(r.body, "status"));
        EXPECT_EQ(controls, (std::vector<std::string>{"j1 IN_PROGRESS", "j1 DONE"}));
        // A SIGTERM must end the service with exit status 0.
        EXPECT_EQ(service.finish(SIGTERM), 0);
        const std::string text = log();
        // The wait is logged once, not on every retry, and SQLite's raw lock message never reaches
        // the log.
        EXPECT_EQ(count_of(text, "the database is busy"), 1u) << text;
        EXPECT_EQ(text.find("database is locked"), std::string::npos) << text;
        // Read through the other connection after the service has ended. Exactly one job row must
        // exist, and its state (the pair's first member) must be completed.
        const auto jobs = writer.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs.begin()->second.first, tavrel::completed);
    }
};

TEST_F(CloudPrintRun, APushPrintsTwoJobsAndTheirStatesGoBackToTheCloud) {
    prepare_database();
    if (HasFatalFailure())
        return;
    // Both documents are held until both were asked for.
    const std::string pdf_one = "%PDF-1.4\n" + std::string(96 * 1024, '1') + "\n%%EOF\n";
    // The two documents differ in fill byte and size, so each task's file can be matched to its
    // job by content alone.
    const std::string pdf_two = "%PDF-1.4\n" + std::string(40 * 1024, '2') + "\n%%EOF\n";
    // Each download request that has not been answered yet: its query and the callback that
    // answers it.
    std::vector<std::pair<std::string, rivlet::http::connection::respond_function>> held;
    // Stores the request without answering. Both downloads must be in flight at once before the
    // test lets either finish.
    cloud().routes["/cloudprint/download"] = [&held](const auto& r, const auto& respond) {
        held.emplace_back(r->uri->query, respond);
    };
    // The ticket for j1 names the page size of the medium at index 3 of the defaults. The ticket
    // for j2 names none, so j2 falls back to the printer's first medium.
    cloud().routes["/cloudprint/ticket"] = [](const auto& r, const auto& respond) {
        const bool first = r->uri->query.find("id=j1") != std::string::npos;
        const std::string a4 = tavrel::printer::media::defaults()[3]->display_name;
        respond(tavrel_test::answer(200, first ? "{\"PageSize\":\"" + a4 + "\"}" : "{}"), false);
    };

    // Log level 10, so the line about the initial sync appears in the log.
    child service({TAVREL_SERVICE_PROGRAM},
                  {"TAVREL_LOG_LEVEL=10", "SSL_CERT_FILE=" + std::string(folder / "ca.pem")}, log_path);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(wait_for_log("initial sync succeeded")) << log();
    // The initial sync fetches once, before any push.
    EXPECT_EQ(requests_to("/cloudprint/fetch").size(), 1u);

    std::string jobs;
    // Builds the two job objects. Each one after the first is preceded by a comma, giving ids j1
    // and j2 with titles "Title j1" and "Title j2".
    for (const char* id : {"j1", "j2"})
        jobs += std::string(jobs.empty() ? "" : ",") + "{\"id\":\"" + id + "\",\"title\":\"Title " + id +
                "\",\"ownerId\":\"sender@example.com\",\"fileUrl\":\"" + server.base() +
                "/cloudprint/download?id=" + id + "\",\"ticketUrl\":\"" + server.base() +
                "/cloudprint/ticket?id=" + id + "\"}";
    cloud().routes["/cloudprint/fetch"] =
        tavrel_test::json_route(200, "{\"success\":true,\"jobs\":[" + jobs + "]}");
    push("cloud-p");
    if (HasFatalFailure())
        return;
    // Only returns once both downloads have been requested while neither has been answered.
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 2; }, guard_ms)) << log();
    // The fetch that followed the push named the pushed printer in its form body.
    EXPECT_EQ(form_field(requests_to("/cloudprint/fetch").back().body, "printerid"), "cloud-p");
    // Answers each held request with the document its query's id selects, in the order the
    // requests arrived.
    for (auto& [query, respond] : held) {
        const bool first = query.find("id=j1") != std::string::npos;
        respond(tavrel_test::answer(200, first ? pdf_one : pdf_two, {{"Content-Type", "application/pdf"}}),
                false);
    }
    ASSERT_TRUE(tavrel_test::run_until([this] { return reports().size() == 2; }, guard_ms)) << log();

    std::map<std::string, task_report> tasks;
    // Keys each task by the job whose document its file holds. A file matching neither goes under
    // "?", which leaves j1 or j2 missing for the counts below.
    for (const std::string& path : reports()) {
        const task_report task = read_report(path);
        EXPECT_FALSE(task.token.empty());
        tasks[read_file(task.filename) == pdf_one   ? "j1"
              : read_file(task.filename) == pdf_two ? "j2"
                                                    : "?"] = task;
    }
    ASSERT_EQ(tasks.count("j1"), 1u);
    ASSERT_EQ(tasks.count("j2"), 1u);
    // Spool files are named after the job's title with a .pdf suffix.
    EXPECT_EQ(std::filesystem::path(tasks["j1"].filename).filename(), "Title j1.pdf");
    EXPECT_EQ(std::filesystem::path(tasks["j2"].filename).filename(), "Title j2.pdf");

    // j1 reports the same state twice. Each report still yields its own control call, so the cloud
    // receives 3 + 2 = 5 calls in all.
    EXPECT_EQ(report_states(tasks["j1"], {2, 2, 6}), 0) << read_file(folder / "reporter.log");
    EXPECT_EQ(report_states(tasks["j2"], {2, 6}), 0) << read_file(folder / "reporter.log");
    ASSERT_TRUE(
        tavrel_test::run_until([this] { return requests_to("/cloudprint/control").size() == 5; }, guard_ms));
    // The tasks wait because of --pause, so they are killed once their states are in.
    for (const auto& entry : tasks)
        ::kill(entry.second.pid, SIGTERM);
    // Groups the statuses by job id. The order in which the server received them is kept for each
    // job.
    std::map<std::string, std::vector<std::string>> controls;
    for (const auto& r : requests_to("/cloudprint/control"))
        controls[form_field(r.body, "jobid")].push_back(form_field(r.body, "status"));
    EXPECT_EQ(controls["j1"], (std::vector<std::string>{"IN_PROGRESS", "IN_PROGRESS", "DONE"}));
    EXPECT_EQ(controls["j2"], (std::vector<std::string>{"IN_PROGRESS", "DONE"}));

    EXPECT_EQ(service.finish(SIGTERM), 0);

    const std::string text = log();
    // Neither token, nor the URI-escaped form of the refresh token, may appear anywhere in the
    // log.
    for (const std::string& secret :
         {std::string(refresh_token), rivlet::uri::escape(refresh_token), std::string(access_token)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // No spool file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "Marnwick/Tavrel/Spooler"))
        EXPECT_NE(entry.path().filename().string().rfind("X", 0), 0u) << entry.path();

    // Opens the service's database in this process to check the stored job rows.
    open_database();
    // Keyed by the gcp-id attribute. Two rows with the same id would merge into one, and the size
    // check below would then fail.
    std::map<std::string, smart_ref<tavrel::printer::job>> rows;
    tavrel::printer::job::cursor all = tavrel::printer::job::all();
    // The cursor yields the first row with get() and each further row with next(), until a null
    // reference.
    for (smart_ref<tavrel::printer::job> job = all.get(); job; job = all.next())
        rows[job->attributes["gcp-id"]] = job;
    ASSERT_EQ(rows.size(), 2u);
    for (const char* id : {"j1", "j2"}) {
        SCOPED_TRACE(id);
        const smart_ref<tavrel::printer::job> job = rows[id];
        ASSERT_TRUE(job);
        // The namespace attribute holds the namespace's oid as decimal text.
        EXPECT_EQ(job->attributes["gcp-namespace"], std::to_string(namespace_oid));
        EXPECT_EQ(job->printer_id(), printer_oid);
        EXPECT_EQ(job->username(), "sender@example.com");
        EXPECT_EQ(job->name(), std::string("Title ") + id);
        EXPECT_EQ(job->format(), "application/pdf");
        EXPECT_EQ(job->state(), tavrel::completed);
        ASSERT_TRUE(job->media());
        // By the ticket's page size, else the printer's first medium.
        EXPECT_EQ(job->media()->display_name,
                  tavrel::printer::media::defaults()[std::string(id) == "j1" ? 3 : 0]->display_name);
    }
    // Closes the database opened above, so the fixture's teardown does not find it still open.
    close_database();
}

// Another program holds the database's write lock when a push fetches a job: the job waits for the
// lock instead of being reported failed, and once the lock ends it is stored and printed, and the
// cloud hears only its true states.
TEST_F(CloudPrintRun, AJobFetchedUnderAnotherProgramsWriteLockPrintsOnceTheLockEnds) {
    prepare_database();
    if (HasFatalFailure())
        return;
    const std::string pdf = "%PDF-1.4\n" + std::string(8 * 1024, '1') + "\n%%EOF\n";
    cloud().routes["/cloudprint/download"] = [&pdf](const auto&, const auto& respond) {
        respond(tavrel_test::answer(200, pdf, {{"Content-Type", "application/pdf"}}), false);
    };
    cloud().routes["/cloudprint/ticket"] = tavrel_test::json_route(200, "{}");
    child service({TAVREL_SERVICE_PROGRAM},
                  {"TAVREL_LOG_LEVEL=10", "SSL_CERT_FILE=" + std::string(folder / "ca.pem")}, log_path);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(wait_for_log("initial sync succeeded")) << log();

    tavrel_test::other_connection writer(folder / "Marnwick/Tavrel/data");
    // IMMEDIATE takes only the write lock: the service can still read, for instance the printer,
    // but it cannot store the job.
    ASSERT_EQ(writer.run("BEGIN IMMEDIATE;"), SQLITE_OK);
    cloud().routes["/cloudprint/fetch"] = tavrel_test::json_route(
        200,
        "{\"success\":true,\"jobs\":[{\"id\":\"j1\",\"title\":\"Locked\",\"ownerId\":\"sender@example.com\","
        "\"fileUrl\":\"" +
            server.base() + "/cloudprint/download?id=j1\",\"ticketUrl\":\"" + server.base() +
            "/cloudprint/ticket?id=j1\"}]}");
    push("cloud-p");
    if (HasFatalFailure())
        return;
    // Returns once the service has logged that the database is busy, proving the job is waiting on
    // the lock.
    ASSERT_TRUE(wait_for_log("the database is busy")) << log();
    // While the job waits, no failure or other state reaches the cloud.
    EXPECT_TRUE(requests_to("/cloudprint/control").empty());
    ASSERT_EQ(writer.run("ROLLBACK;"), SQLITE_OK);

    ASSERT_TRUE(tavrel_test::run_until([this] { return reports().size() == 1; }, guard_ms)) << log();
    const task_report task = read_report(reports().front());
    EXPECT_EQ(read_file(task.filename), pdf);
    EXPECT_EQ(report_states(task, {2, 6}), 0) << read_file(folder / "reporter.log");
    ASSERT_TRUE(
        tavrel_test::run_until([this] { return requests_to("/cloudprint/control").size() == 2; }, guard_ms));
    ::kill(task.pid, SIGTERM);
    std::vector<std::string> controls;
    for (const auto& r : requests_to("/cloudprint/control"))
        controls.push_back(form_field(r.body, "jobid") + " " + form_field(r.body, "status"));
    EXPECT_EQ(controls, (std::vector<std::string>{"j1 IN_PROGRESS", "j1 DONE"}));
    EXPECT_EQ(service.finish(SIGTERM), 0);
    const std::string text = log();
    // The job was never given up: it was stored after the lock ended, and the wait was told
    // exactly once.
    EXPECT_EQ(text.find("unable to make job file"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "the database is busy"), 1u) << text;
    // One job row, completed, read through the test's own connection after the service has ended.
    const auto jobs = writer.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->second.first, tavrel::completed);
}

TEST_F(CloudPrintRun, BackupKeepsTheAccessListsAndRestoreClearsTheAccountsOfBefore) {
    prepare_database();
    if (HasFatalFailure())
        return;
    // Three cloud printers: cloud-p is the user's and tagged with id=uuid-p, cloud-q is the user's
    // and untagged, and cloud-r carries the same tag but has another owner.
    cloud().routes["/cloudprint/list"] = tavrel_test::json_route(
        200, "{\"success\":true,\"request\":{\"user\":\"" + std::string(user) +
                 "\"},\"printers\":[{\"id\":\"cloud-p\",\"ownerId\":\"" + user +
                 "\",\"tags\":[\"id=uuid-p\"]},{\"id\":\"cloud-q\",\"ownerId\":\"" + user +
                 "\",\"tags\":[]},{\"id\":\"cloud-r\",\"ownerId\":\"Owner@example.com\",\"tags\":[\"id=uuid-"
                 "p\"]}]}");
    // cloud-p's access list: the user as OWNER and a friend as USER, with a name, type and
    // membership.
    cloud().routes["/cloudprint/printer"] = tavrel_test::json_route(
        200, "{\"success\":true,\"printers\":[{\"id\":\"cloud-p\",\"access\":[{\"scope\":\"" +
                 std::string(user) +
                 "\",\"role\":\"OWNER\"},{\"scope\":\"friend@example.com\",\"role\":\"USER\","
                 "\"name\":\"Friend\",\"type\":\"USER\",\"membership\":\"MEMBER\"}]}]}");
    cloud().routes["/cloudprint/delete"] = tavrel_test::json_route(200, "{\"success\":true}");
    // Both runs share these settings and write to the same log.
    const std::vector<std::string> settings = {"TAVREL_LOG_LEVEL=10",
                                               "SSL_CERT_FILE=" + std::string(folder / "ca.pem")};
    const std::string copy = folder / "backup.db";
    {
        // Scoped so the child is released before the requests it caused are inspected.
        child backup({TAVREL_SERVICE_PROGRAM, "--backup", copy}, settings, log_path);
        ASSERT_TRUE(backup.started());
        EXPECT_EQ(backup.wait(), 0) << log();
    }
    // Backup never syncs: one list, the info of the tagged printer, nothing deleted or registered.
    EXPECT_EQ(requests_to("/cloudprint/list").size(), 1u);
    // The list is asked for with the account's proxy id as the prepared database holds it.
    EXPECT_EQ(form_field(requests_to("/cloudprint/list").front().body, "proxy"), "tavrel-run");
    // Only the user's tagged printer is looked up. cloud-r carries the same tag but belongs to
    // another owner and is not.
    ASSERT_EQ(requests_to("/cloudprint/printer").size(), 1u);
    EXPECT_EQ(form_field(requests_to("/cloudprint/printer").front().body, "printerid"), "cloud-p");
    EXPECT_TRUE(requests_to("/cloudprint/delete").empty());
    EXPECT_TRUE(requests_to("/cloudprint/register").empty());
    EXPECT_TRUE(xmpp.sessions.empty());

    // The file holds the access list as share rows; the account's proxy id changes before the restore.
    ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(copy)));
    ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
    std::vector<smart_ref<tavrel::share>> shares;
    tavrel::share::cursor kept = tavrel::share::of(namespace_oid, printer_oid);
    for (smart_ref<tavrel::share> s = kept.get(); s; s = kept.next())
        shares.push_back(s);
    // The access list becomes one share row, for the friend only; the owner's own entry is not
    // stored as a share.
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0]->scope, "friend@example.com");
    EXPECT_EQ(shares[0]->role, "USER");
    EXPECT_EQ(shares[0]->name, "Friend");
    EXPECT_EQ(shares[0]->membership, "MEMBER");
    open_database();
    const smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(namespace_oid);
    ASSERT_TRUE(row);
    // Changes the proxy id in the live database, so the restore's list request shows which
    // accounts it used.
    row->set_proxy_id("tavrel-before");
    ASSERT_TRUE(row->save(true));
    close_database();

    // Forgets the backup's requests, so the checks below count only the restore's.
    cloud().seen.clear();
    {
        child restore({TAVREL_SERVICE_PROGRAM, "--restore", copy}, settings, log_path);
        ASSERT_TRUE(restore.started());
        EXPECT_EQ(restore.wait(), 0) << log();
    }
    // The accounts of the database as it was before clear the user's cloud printers, tagged or not.
    ASSERT_EQ(requests_to("/cloudprint/list").size(), 1u);
    // The restore lists with tavrel-before, the id of the database being replaced, not the copy's
    // id.
    EXPECT_EQ(form_field(requests_to("/cloudprint/list").front().body, "proxy"), "tavrel-before");
    // Deletes every printer of the user from that list, tagged or not. cloud-r, owned by someone
    // else, is kept. Sorting makes the comparison independent of request order.
    std::vector<std::string> deleted;
    for (const auto& r : requests_to("/cloudprint/delete"))
        deleted.push_back(form_field(r.body, "printerid"));
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"cloud-p", "cloud-q"}));
    EXPECT_TRUE(xmpp.sessions.empty());
    open_database();
    // After the restore the account holds the copy's proxy id again.
    EXPECT_EQ(tavrel::nomspace::find(namespace_oid)->proxy_id, "tavrel-run");
    close_database();

    const std::string text = log();
    for (const std::string& secret :
         {std::string(refresh_token), rivlet::uri::escape(refresh_token), std::string(access_token)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(CloudPrintRun, AJobPushedUnderAShortExclusiveLockPrintsOnceTheLockEnds) {
    // The lock ends as soon as the first busy line is logged.
    push_under_an_exclusive_lock("the database is busy");
}

// Held past the limit a request waits, the push goes on waiting: the cloud keeps the job meanwhile.
TEST_F(CloudPrintRun, AJobPushedUnderAnExclusiveLockPastTheLimitPrintsOnceTheLockEnds) {
    // The lock ends only after the service has logged that the database stayed busy past the
    // limit. By then the push has outlasted one request's wait.
    push_under_an_exclusive_lock("the database stayed busy for 30 s");
}

} // namespace
