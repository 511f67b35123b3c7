// Tests of print jobs in the daemon: job files named from job names and moved without replacing
// anything, the print task's argument vector, the states the stand-in task reports reaching the job
// and its caller, and the end of a task that fails or never reports.
#include "daemon_win32.h"

#include "configuration.h"
#include "logon_checks.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "winapi/session.h"
#include "winapi/token.h"

#include "service/support/daemon_runs.h"
#include "service/support/gated_pam.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/pam_matrix.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel::printer;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using tavrel_test::the_daemon;
using tavrel_test::daemon_runs::guard;
using tavrel_test::daemon_runs::run_until;
using tavrel_test::daemon_runs::task_program;

std::vector<std::string> report_arguments(const std::string& path) {
    std::vector<std::string> arguments;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("arg=", 0) == 0)
            arguments.push_back(line.substr(4));
    return arguments;
}

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// The calls a caller's print completion received.
struct print_calls {
    std::vector<std::pair<int, int>> states;
    daemon_impl::print_completion completion() {
        return [this](int state, int native_job_id) { states.emplace_back(state, native_job_id); };
    }
};

class PrintJobs : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0755);
        CaptureStderr();
        const bool started = daemon_impl::initialize(true, true);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(started) << log;
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        settings->set_helper_path(task_program);
        ASSERT_TRUE(settings->save(true));
        ::setenv("TAVREL_STANDIN_REPORT", report.c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"TAVREL_STANDIN_REPORT", "TAVREL_STANDIN_EXIT", "TAVREL_STANDIN_PAUSE",
                                 "TAVREL_STANDIN_LOG", "TAVREL_STANDIN_SIGNAL", "TAVREL_STANDIN_ONLY"})
            ::unsetenv(name);
        winapi::set_login_records_root("/run");
    }
    // Root at the console, as logind keeps it: a program printer's task runs in that session (in its
    // environment, where the stand-in's steering variables are not).
    void seat_root_at_console() {
        winapi::set_login_records_root(folder / "run");
        std::filesystem::create_directories(folder / "run/systemd/sessions");
        std::ofstream(folder / "run/systemd/sessions/1")
            << "UID=0\nUSER=root\nSEAT=seat0\nACTIVE=1\nSTATE=active\nTYPE=x11\nDISPLAY=:1\n";
    }
    // A printer of the kind; a folder printer keeps its files in the test's folder "kept".
    smart_ref<printer> printer_of_kind(int kind) {
        const smart_ref<printer> target = make_printer(kind);
        if (kind == printer::keep_in_folder) {
            target->directory = folder / "kept";
            std::filesystem::create_directories(target->directory);
        }
        return target;
    }
    // Starts the job's task, hands the daemon the reports as the task would send them and runs the loop
    // until the task has ended: false when it has not. What the daemon logged meanwhile goes to log.
    bool run_task(const smart_ref<printer>& target, const smart_ref<printer::job>& job, print_calls& calls,
                  const std::vector<std::pair<int, int>>& reports, std::string& log) {
        CaptureStderr();
        the_daemon().print_file(target, job, false, calls.completion());
        for (const auto& [state, native] : reports)
            the_daemon().print_file_update(job->oid, state, native, nullptr);
        const bool ended = run_until([&] { return !has_entry(job); });
        log = GetCapturedStderr();
        return ended;
    }
    // Stores the task limits, in seconds, as an administrator would.
    static void store_limits(const std::string& first_report, const std::string& silence) {
        ASSERT_NO_FATAL_FAILURE(
            tavrel_test::daemon_runs::store_setting(daemon_impl::first_report_limit_key, first_report));
        ASSERT_NO_FATAL_FAILURE(
            tavrel_test::daemon_runs::store_setting(daemon_impl::silence_limit_key, silence));
    }
    // The value of a line of the stand-in's report ("pid=", "env=NAME="); empty when it has none.
    std::string reported(const std::string& prefix) const {
        std::ifstream file(report);
        for (std::string line; std::getline(file, line);)
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        return std::string();
    }

    smart_ref<printer> make_printer(int kind = printer::spooler, const std::string& name = "Office") {
        const smart_ref<printer> target = make_ref<printer>();
        target->name = name;
        target->set<int>("virtual", kind);
        return target;
    }
    smart_ref<printer::job> make_job(const std::string& name = "report") {
        const smart_ref<printer::job> job = make_ref<printer::job>();
        job->set_name(name);
        job->set_state(tavrel::pending);
        EXPECT_TRUE(job->save(true));
        return job;
    }
    // A spooled document, as the IPP server receives one.
    std::string spooled(const std::string& text = "%PDF-1.4") {
        const std::string path = the_daemon().temp_file_name();
        std::ofstream(path) << text;
        return path;
    }
    // A job whose document has its job file.
    smart_ref<printer::job> filed_job(const smart_ref<printer>& target, const std::string& name = "report") {
        const smart_ref<printer::job> job = make_job(name);
        const std::string source = spooled();
        CaptureStderr();
        const bool made = tavrel_test::made_job_file(target, job, source, ".pdf");
        const std::string log = GetCapturedStderr();
        EXPECT_TRUE(made) << log;
        return job;
    }
    static std::pair<int, int> stored(const smart_ref<printer::job>& job) {
        const smart_ref<printer::job> row = printer::job::find(job->oid);
        return row ? std::make_pair(row->state(), row->native_id()) : std::make_pair(-1, -1);
    }
    bool has_entry(const smart_ref<printer::job>& job) const {
        return the_daemon().print_callbacks.count(job->oid) != 0;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    const std::string report = folder / "task-report";
};

TEST_F(PrintJobs, AJobFileIsNamedSafelyFromTheJobName) {
    const std::string long_ascii(300, 'a');
    std::string long_utf8;
    for (int i = 0; i < 150; ++i)
        long_utf8 += "\xC3\xA9"; // é, 300 bytes
    const struct {
        std::string name;
        std::string file;
    } cases[] = {
        {"Quarterly report", "Quarterly report.pdf"},
        {"say \"hi\" --dest x", "say _hi_ --dest x.pdf"},
        {"../../etc/passwd", "_._.._etc_passwd.pdf"},
        {"a/b\\c:d*e?f<g>h|i", "a_b_c_d_e_f_g_h_i.pdf"},
        {".profile", "_profile.pdf"},
        {"..", "_..pdf"},
        {"", "untitled.pdf"},
        {std::string("tab\tnul") + '\0' + "nl\n", "tab_nul_nl_.pdf"},
        {"bad \xFF\xC0\x80 utf8 \xED\xA0\x80", "bad ___ utf8 ___.pdf"},
        // 255 bytes at most, with room for "(99)", never cut inside a character.
        {long_ascii, std::string(247, 'a') + ".pdf"},
        {long_utf8, long_utf8.substr(0, 246) + ".pdf"},
        // A job named after its file (as CUPS names one) keeps one extension.
        {"client-a4.pdf", "client-a4.pdf"},
        {"SCAN.PDF", "SCAN.pdf"},
        {"notes.pdf.txt", "notes.pdf.txt.pdf"},
    };
    const smart_ref<printer> target = make_printer();
    for (const auto& c : cases) {
        const std::string source = spooled(c.name);
        const smart_ref<printer::job> job = make_job(c.name);
        CaptureStderr();
        const bool made = tavrel_test::made_job_file(target, job, source, ".pdf");
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(made) << log;
        EXPECT_EQ(std::filesystem::path(job->filename()).parent_path(), the_daemon().spool_folder());
        EXPECT_EQ(file_name(job->filename()), c.file);
        // The row goes first, naming the file: no file stands in a folder without its job.
        EXPECT_FALSE(job->dirty);
        const smart_ref<printer::job> stored = printer::job::find(job->oid);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->filename(), job->filename());
        EXPECT_FALSE(std::filesystem::exists(source));
        std::ifstream moved(job->filename());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), c.name);
    }
}

TEST_F(PrintJobs, JobFilesOfTheSameNameAreNumberedAndNeverReplaceAFile) {
    const std::string directory = folder / "kept";
    std::filesystem::create_directories(directory);
    const smart_ref<printer> target = make_printer(printer::keep_in_folder);
    target->directory = directory;

    const smart_ref<printer::job> first = filed_job(target, "memo");
    const smart_ref<printer::job> second = filed_job(target, "memo");
    EXPECT_EQ(first->filename(), directory + "/memo.pdf");
    EXPECT_EQ(second->filename(), directory + "/memo(2).pdf");

    // Every name up to (99) taken: counting goes on, and nothing there is replaced.
    for (int n = 3; n <= 99; ++n)
        std::ofstream(directory + "/memo(" + std::to_string(n) + ").pdf") << n;
    const smart_ref<printer::job> third = filed_job(target, "memo");
    EXPECT_EQ(third->filename(), directory + "/memo(100).pdf");
    std::ifstream last(directory + "/memo(99).pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(last), {}), "99");
    const std::string source = spooled("third");

    // A rename onto a file that is there leaves that file and its access as they were.
    const std::string other = directory + "/memo(50).pdf";
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    CaptureStderr();
    EXPECT_FALSE(the_daemon().rename(source, other));
    GetCapturedStderr();
    struct stat info {};
    ASSERT_EQ(::stat(other.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A phone sends every job as "untitled", and a folder keeps them all: none may be refused for its name.
TEST_F(PrintJobs, OneHundredAndFiftyJobsOfOneNameEachGetTheirOwnFile) {
    const std::string directory = folder / "kept";
    std::filesystem::create_directories(directory);
    const smart_ref<printer> target = make_printer(printer::keep_in_folder);
    target->directory = directory;
    std::set<std::string> names;
    for (int n = 1; n <= 150; ++n) {
        const smart_ref<printer::job> job = make_job("");
        const std::string source = spooled("job " + std::to_string(n));
        CaptureStderr();
        const bool made = tavrel_test::made_job_file(target, job, source, ".pdf");
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(made) << n << "\n" << log;
        names.insert(job->filename());
        std::ifstream moved(job->filename());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "job " + std::to_string(n));
    }
    EXPECT_EQ(names.size(), 150u);
    EXPECT_EQ(names.count(directory + "/untitled.pdf"), 1u);
    EXPECT_EQ(names.count(directory + "/untitled(150).pdf"), 1u);

    // Past the counters a random suffix: still one file each, still within the file-name limit.
    for (int n = 151; n <= 999; ++n)
        std::ofstream(directory + "/untitled(" + std::to_string(n) + ").pdf") << n;
    const std::string long_name(300, 'z');
    std::ofstream(directory + "/" + std::string(247, 'z') + ".pdf") << "first";
    for (int n = 2; n <= 999; ++n)
        std::ofstream(directory + "/" + std::string(247, 'z') + "(" + std::to_string(n) + ").pdf") << n;
    for (const std::string& name : {std::string(), long_name}) {
        const smart_ref<printer::job> job = make_job(name);
        const std::string source = spooled("late");
        CaptureStderr();
        const bool made = tavrel_test::made_job_file(target, job, source, ".pdf");
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(made) << log;
        EXPECT_TRUE(names.insert(job->filename()).second);
        EXPECT_LE(file_name(job->filename()).size(), 255u);
        EXPECT_NE(file_name(job->filename()).find(")."), std::string::npos) << job->filename();
        std::ifstream moved(job->filename());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "late");
    }
}

// A folder on another file system than the spool folder (here a tmpfs in a private mount namespace):
// the document arrives there whole under its job name, nothing there is replaced, and the spooled copy
// goes; a folder without room keeps nothing and the spooled document stays for the job's failure.
TEST_F(PrintJobs, AFolderOnAnotherFileSystemGetsTheWholeDocument) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    const struct {
        const char* mount_options;
        std::size_t document_bytes;
        bool made;
    } cases[] = {
        {"mode=0755", 200 * 1024, true},
        {"mode=0755,size=16k", 200 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount_options);
        const std::string other = folder / "other";
        std::filesystem::create_directories(other);
        ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, c.mount_options), 0) << errno;
        struct unmounted_at_end {
            std::string path;
            ~unmounted_at_end() { ::umount2(path.c_str(), MNT_DETACH); }
        } mounted{other};
        const smart_ref<printer> target = make_printer(printer::keep_in_folder);
        target->directory = other;
        const smart_ref<printer::job> job = make_job("memo");
        std::string document(c.document_bytes, '\0');
        for (std::size_t i = 0; i < document.size(); ++i)
            document[i] = static_cast<char>('a' + i % 23);
        const std::string source = spooled(document);
        std::ofstream(other + "/memo.pdf") << "there before";
        struct stat source_info {};
        struct stat folder_info {};
        ASSERT_EQ(::stat(source.c_str(), &source_info), 0);
        ASSERT_EQ(::stat(other.c_str(), &folder_info), 0);
        ASSERT_NE(source_info.st_dev, folder_info.st_dev);

        CaptureStderr();
        const airprint::job_file_outcome outcome = tavrel_test::make_job_file(target, job, source, ".pdf");
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(outcome.result == airprint::job_file_result::made, c.made) << log;
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(other))
            entries.push_back(entry.path().filename().string());
        std::sort(entries.begin(), entries.end());
        std::ifstream before(other + "/memo.pdf");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "there before");
        if (c.made) {
            EXPECT_EQ(job->filename(), other + "/memo(2).pdf");
            std::ifstream moved(other + "/memo(2).pdf");
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(moved), {}) == document);
            EXPECT_FALSE(std::filesystem::exists(source));
            EXPECT_EQ(entries, (std::vector<std::string>{"memo(2).pdf", "memo.pdf"}));
        } else {
            EXPECT_EQ(outcome.message, "the printer's folder is full");
            EXPECT_TRUE(job->filename().empty());
            EXPECT_TRUE(std::filesystem::exists(source));
            EXPECT_EQ(entries, (std::vector<std::string>{"memo.pdf"}));
        }
        std::filesystem::remove(source);
    }
}

// A job that failed is sent again at once under the same name (a phone retrying): its task removed the
// file, the next job took the name, and the end of the first task must leave that job's file alone.
TEST_F(PrintJobs, TheEndOfATaskRemovesOnlyTheFileItWasGiven) {
    const smart_ref<printer> target = make_printer();
    const smart_ref<printer::job> first = filed_job(target, "untitled");
    const std::string name = first->filename();
    print_calls calls;
    CaptureStderr();
    the_daemon().print_file(target, first, false, calls.completion());
    the_daemon().print_file_update(first->oid, 5, 0, nullptr);
    GetCapturedStderr();
    // What the task does before it ends; nothing of its end has been handled yet (the run loop has not
    // run since).
    std::filesystem::remove(name);
    const smart_ref<printer::job> second = filed_job(target, "untitled");
    ASSERT_EQ(second->filename(), name);
    CaptureStderr();
    const bool ended = run_until([&] { return !has_entry(first); });
    GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_EQ(calls.states, (std::vector<std::pair<int, int>>{{5, 0}}));

    // Its own file, still there when the task ends, goes.
    print_calls again;
    CaptureStderr();
    the_daemon().print_file(target, second, false, again.completion());
    the_daemon().print_file_update(second->oid, 6, 0, nullptr);
    const bool second_ended = run_until([&] { return !has_entry(second); });
    GetCapturedStderr();
    ASSERT_TRUE(second_ended);
    EXPECT_FALSE(std::filesystem::exists(name));
}

// The spool folder is also where printers without a folder of their own keep their jobs' documents: a
// start removes what an earlier run left there, but never those.
TEST_F(PrintJobs, AStartKeepsTheDocumentsFolderPrintersKeepInTheSpoolFolder) {
    std::map<int, smart_ref<printer::job>> jobs;
    for (const int kind : {printer::keep_in_folder, printer::open_with_program, printer::spooler}) {
        const smart_ref<printer> target = make_printer(kind, "kind " + std::to_string(kind));
        ASSERT_TRUE(target->save(true));
        const smart_ref<printer::job> job = filed_job(target, "kept by " + std::to_string(kind));
        job->set_printer_id(target->oid);
        job->set_state(tavrel::completed);
        ASSERT_TRUE(job->save(true));
        jobs[kind] = job;
    }
    const std::string stray = spooled("left by a killed run");
    CaptureStderr();
    const bool started = daemon_impl::initialize(true, true);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(started) << log;
    EXPECT_TRUE(std::filesystem::exists(jobs[printer::keep_in_folder]->filename()));
    EXPECT_TRUE(std::filesystem::exists(jobs[printer::open_with_program]->filename()));
    EXPECT_FALSE(std::filesystem::exists(jobs[printer::spooler]->filename()));
    EXPECT_FALSE(std::filesystem::exists(stray));
}

// A start settles what an earlier run left unfinished and keeps the documents of finished jobs without
// reading every finished row: 10,000 of them hold JSON that cannot be read, which such a reader logs.
TEST_F(PrintJobs, AStartReadsOnlyTheJobRowsItSettlesOrKeeps) {
    const smart_ref<printer> folder_printer = make_printer(printer::keep_in_folder, "Folder");
    ASSERT_TRUE(folder_printer->save(true));
    const auto filed = [&](const std::string& name, std::int32_t state) {
        const smart_ref<printer::job> job = filed_job(folder_printer, name);
        job->set_printer_id(folder_printer->oid);
        job->set_state(state);
        EXPECT_TRUE(job->save(true));
        return job;
    };
    const smart_ref<printer::job> kept = filed("kept", tavrel::completed);
    ASSERT_EQ(rivlet::database::manager::instance()->exec(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                  "INSERT INTO job(printerID, state, json) SELECT ?, 4 + i % 3, 'unreadable' FROM n;",
                  rivlet::database::parameters{rivlet::database::parameter(folder_printer->oid)}),
              0);
    // Under way when the earlier run ended: one whose document had its job file, one without.
    const smart_ref<printer::job> written = filed("written", tavrel::processing);
    const smart_ref<printer::job> waiting = make_job("waiting");
    waiting->set_printer_id(folder_printer->oid);
    ASSERT_TRUE(waiting->save(true));
    const std::string stray = spooled("left by a killed run");

    CaptureStderr();
    const bool started = daemon_impl::initialize(true, true);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(started) << log;
    EXPECT_EQ(log.find("no readable JSON"), std::string::npos) << log.substr(0, 2000);
    // A folder job's file is looked for off the start: its end comes once the folder has answered.
    EXPECT_TRUE(run_until([&] { return printer::job::find(written->oid)->state() == tavrel::completed; }));
    const smart_ref<printer::job> aborted = printer::job::find(waiting->oid);
    EXPECT_EQ(aborted->state(), tavrel::aborted);
    EXPECT_NE(aborted->end_time(), 0);
    EXPECT_EQ(printer::job::find(kept->oid)->state(), tavrel::completed);
    EXPECT_TRUE(std::filesystem::exists(kept->filename()));
    EXPECT_TRUE(std::filesystem::exists(written->filename()));
    EXPECT_FALSE(std::filesystem::exists(stray));
}

// A start ends an earlier run's folder and program printer jobs by what their files are, looked at as
// the folders' links lead there now and only while the name shows the very file recorded with the job:
// a file that went to its reader completes a folder printer's job; one still the service's own (never
// handed over) aborts it and goes; a program printer's job aborts, its file gone unless its task had
// reported (a program may have it); a file that only looks like the service's, or a folder a user's link
// leads where that user may not write, keeps what it holds.
TEST_F(PrintJobs, AStartEndsAnEarlierRunsJobsByWhatTheirFilesAre) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other owners need root";
    const struct {
        const char* what;
        int kind;
        bool secure;
        bool handed;    // the file is no longer the service's own
        bool linked;    // the printer's folder is a user's link to a folder only root may write in
        bool recorded;  // the job names this very file (else another, gone since)
        int state_left; // as the earlier run left the job
        int state;
        bool stays;
    } cases[] = {
        {"a secure folder printer's file handed over", printer::keep_in_folder, true, true, false, true,
         tavrel::processing, tavrel::completed, true},
        {"a secure folder printer's file nobody was handed", printer::keep_in_folder, true, false, false,
         true, tavrel::processing, tavrel::aborted, false},
        {"a folder printer's file", printer::keep_in_folder, false, false, false, true, tavrel::processing,
         tavrel::completed, true},
        {"a program printer's file its task reported on", printer::open_with_program, false, true, false,
         true, tavrel::processing, tavrel::aborted, true},
        {"a program printer's file handed over, its task silent", printer::open_with_program, false, true,
         false, true, tavrel::pending, tavrel::aborted, false},
        {"a program printer's file nobody was handed", printer::open_with_program, false, false, false, true,
         tavrel::pending, tavrel::aborted, false},
        {"a secure folder printer's folder led elsewhere", printer::keep_in_folder, true, false, true, true,
         tavrel::processing, tavrel::aborted, true},
        {"a root file of the job's name that is not the job's", printer::keep_in_folder, true, false, false,
         false, tavrel::processing, tavrel::aborted, true},
        {"a program printer's name showing another file", printer::open_with_program, false, false, false,
         false, tavrel::pending, tavrel::aborted, true},
    };
    std::vector<std::pair<smart_ref<printer::job>, std::string>> jobs;
    int n = 0;
    for (const auto& c : cases) {
        const std::string own = folder / ("folder-" + std::to_string(++n));
        std::filesystem::create_directories(own);
        std::string directory = own;
        if (c.linked) {
            directory = folder / ("link-" + std::to_string(n));
            ASSERT_EQ(::symlink(own.c_str(), directory.c_str()), 0);
            ASSERT_EQ(::lchown(directory.c_str(), 4242, 4242), 0);
        }
        const smart_ref<printer> target = make_printer(c.kind, "P" + std::to_string(n));
        target->secure = c.secure;
        target->directory = directory;
        ASSERT_TRUE(target->save(true));
        const std::string file = own + "/job.pdf";
        // The file the job recorded; a look-alike took its name since.
        std::ofstream(file) << "%PDF-1.4";
        struct stat made {};
        ASSERT_EQ(::stat(file.c_str(), &made), 0);
        if (!c.recorded) {
            std::ofstream(own + "/other.pdf") << "%PDF-1.4";
            std::filesystem::rename(own + "/other.pdf", file);
        }
        ASSERT_EQ(
            ::chmod(file.c_str(), c.handed || (!c.secure && c.kind == printer::keep_in_folder) ? 0640 : 0600),
            0);
        if (c.handed) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        const smart_ref<printer::job> job = make_job();
        job->set_printer_id(target->oid);
        job->set_state(c.state_left);
        job->set_filename(directory + "/job.pdf");
        job->set_file_id(std::to_string(made.st_dev) + ":" + std::to_string(made.st_ino));
        ASSERT_TRUE(job->save(true));
        jobs.emplace_back(job, file);
    }
    CaptureStderr();
    const bool started = daemon_impl::initialize(true, true);
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(started) << log;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const smart_ref<printer::job>& job = jobs[i].first;
        EXPECT_TRUE(run_until([&] { return tavrel::is_final_state(printer::job::find(job->oid)->state()); }));
        EXPECT_EQ(printer::job::find(job->oid)->state(), cases[i].state);
        // A removal comes with the look, which the job's end follows.
        EXPECT_TRUE(run_until([&] { return std::filesystem::exists(jobs[i].second) == cases[i].stays; }));
    }
}

TEST_F(PrintJobs, TheTaskOptionsAreOneArgumentEach) {
    const auto media_with_id = [](const char* id) {
        const smart_ref<printer::media> media = make_ref<printer::media>();
        if (id != nullptr)
            (*media)["id"] = id;
        return media;
    };
    struct option_case {
        const char* what;
        int kind;
        std::string open_with;
        bool preflight;
        std::function<void(printer::job&)> adjust;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> tail = {"--orientation", "3", "--duplex", "0",
                                           "--copies",      "1", "--bpp",    "24"};
    const auto join = [](std::vector<std::string> head, const std::vector<std::string>& rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    // A job that came from nowhere in particular has the wildcard address as its source.
    const std::vector<std::string> named = {
        "--name",   "Q \"3\" --keep-file", "--src", "0.0.0.0", "--filename", "/spool/Q.pdf",
        "--format", "application/pdf",     "--id",  "42"};
    const option_case cases[] = {
        {"spooler printer, fit to page, source address, media 9", printer::spooler, "", false,
         [&](printer::job& job) {
             job.set_addr(make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("192.0.2.7"), 631));
             job.set_media(media_with_id("9"));
         },
         join(join({"--print-file", "--dest", "Office", "--name", "Q \"3\" --keep-file", "--src", "192.0.2.7",
                    "--filename", "/spool/Q.pdf", "--format", "application/pdf", "--id", "42",
                    "--fit-to-page"},
                   tail),
              {"--media-tag", "9", "--set-device-info"})},
        {"page range without fit to page, media ids kept to 16 bits", printer::spooler, "", false,
         [&](printer::job& job) {
             job.set_first_page(2);
             job.set_last_page(-1);
             job.set_fit_to_page(false);
             job.set_media(media_with_id("70000"));
         },
         join(join(join({"--print-file", "--dest", "Office"}, named),
                   {"--first-page", "2", "--last-page", "-1"}),
              join(tail, {"--media-tag", "4464", "--set-device-info"}))},
        {"negative media tag", printer::spooler, "", false,
         [&](printer::job& job) { job.set_media(media_with_id("40000")); },
         join(join(join({"--print-file", "--dest", "Office"}, named), {"--fit-to-page"}),
              join(tail, {"--media-tag", "-25536", "--set-device-info"}))},
        {"empty media id, media without id", printer::spooler, "", false,
         [&](printer::job& job) { job.set_media(media_with_id("")); },
         join(join(join({"--print-file", "--dest", "Office"}, named), {"--fit-to-page"}),
              join(tail, {"--media-tag", "0", "--set-device-info"}))},
        {"no media id", printer::spooler, "", false,
         [&](printer::job& job) { job.set_media(media_with_id(nullptr)); },
         join(join(join({"--print-file", "--dest", "Office"}, named), {"--fit-to-page"}),
              join(tail, {"--set-device-info"}))},
        {"open with the default program", printer::open_with_program, "", false, nullptr,
         join(join(join({"--print-file", "--keep-file", "--dest", " "}, named), {"--fit-to-page"}),
              join(tail, {"--set-device-info"}))},
        {"open with a program", printer::open_with_program, "/usr/bin/a \"b\"", false, nullptr,
         join(join(join({"--print-file", "--keep-file", "--dest", "/usr/bin/a \"b\""}, named),
                   {"--fit-to-page"}),
              join(tail, {"--set-device-info"}))},
        {"kept in a folder", printer::keep_in_folder, "", false, nullptr,
         join(join(join({"--print-file", "--keep-file"}, named), {"--fit-to-page"}),
              join(tail, {"--set-device-info"}))},
        {"preflight", printer::keep_in_folder, "", true, nullptr,
         join(join({"--print-file", "--keep-file"}, named), {"--preflight", "--keep-file"})},
        {"source without an address",
         printer::spooler,
         "",
         true,
         [&](printer::job& job) { job.set_addr(make_ref<rivlet::ip::endpoint>(AF_UNSPEC, 0)); },
         {"--print-file", "--dest", "Office", "--name", "Q \"3\" --keep-file", "--filename", "/spool/Q.pdf",
          "--format", "application/pdf", "--id", "42", "--preflight", "--keep-file"}},
        {"unknown kind", 7, "", true, nullptr,
         join({"--print-file"}, join(named, {"--preflight", "--keep-file"}))},
    };
    for (const option_case& c : cases) {
        const smart_ref<printer> target = make_printer(c.kind);
        if (!c.open_with.empty())
            (*target)["open-with"] = c.open_with;
        printer::job job;
        job.oid = 42;
        job.set_name("Q \"3\" --keep-file");
        job.set_filename("/spool/Q.pdf");
        job.set_format("application/pdf");
        if (c.adjust)
            c.adjust(job);
        EXPECT_EQ(daemon_impl::print_task_arguments(*target, job, c.preflight), c.expected) << c.what;
    }
}

TEST_F(PrintJobs, TheTaskGetsTheOptionsAndItsReportsReachTheJobAndTheCaller) {
    const smart_ref<printer> target = make_printer(printer::spooler, "Front \"desk\"");
    const smart_ref<printer::job> job = filed_job(target, "a \"b\" --dest evil");
    job->set_addr(make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("::1"), 631));
    ASSERT_TRUE(job->save(false));

    print_calls calls;
    the_daemon().print_file(target, job, false, calls.completion());
    EXPECT_TRUE(has_entry(job));
    // What the task reports through the service API, in its order.
    int replies = 0;
    for (const auto& [state, native] : {std::pair(2, 31), std::pair(3, 31), std::pair(6, 31)})
        the_daemon().print_file_update(job->oid, state, native, [&](int status) { replies += status == 0; });
    EXPECT_EQ(replies, 3);
    EXPECT_EQ(calls.states, (std::vector<std::pair<int, int>>{{2, 31}, {3, 31}, {6, 31}}));
    EXPECT_EQ(stored(job), std::make_pair(6, 31));

    ASSERT_TRUE(run_until([&] { return !has_entry(job); }));
    std::vector<std::string> expected = {task_program};
    const std::vector<std::string> options = daemon_impl::print_task_arguments(*target, *job, false);
    expected.insert(expected.end(), options.begin(), options.end());
    EXPECT_EQ(report_arguments(report), expected);
    EXPECT_EQ(calls.states.size(), 3u) << "an exit with 0 after a final state adds nothing";

    // After the task's end a late report changes nothing, and is answered that the job is over.
    int late = -1;
    the_daemon().print_file_update(job->oid, 5, 0, [&](int status) { late = status; });
    EXPECT_EQ(late, daemon_impl::job_ended);
    EXPECT_EQ(stored(job), std::make_pair(6, 31));
    EXPECT_EQ(calls.states.size(), 3u);
}

TEST_F(PrintJobs, ATaskThatFailsOrNeverReportsAbortsItsJob) {
    const struct {
        const char* what;
        int kind;
        const char* exit_code;
        const char* signal; // the task crashes with it
        bool file_stays;
        std::vector<std::pair<int, int>> reports;
        std::vector<std::pair<int, int>> calls;
        std::pair<int, int> stored;
    } cases[] = {
        {"fails while processing", printer::spooler, "1", nullptr, true, {{2, 8}}, {{2, 8}, {5, 0}}, {5, 0}},
        {"fails after completing", printer::spooler, "1", nullptr, true, {{6, 8}}, {{6, 8}}, {6, 8}},
        {"fails after being canceled", printer::spooler, "3", nullptr, true, {{4, 8}}, {{4, 8}}, {4, 8}},
        {"fails without a report", printer::spooler, "1", nullptr, true, {}, {{5, 0}}, {5, 0}},
        {"ends well without a report", printer::spooler, "0", nullptr, true, {}, {{5, 0}}, {5, 0}},
        {"ends well while processing", printer::spooler, "0", nullptr, true, {{2, 8}}, {{2, 8}}, {2, 8}},
        // A folder printer's job is done once its file is in the folder, as the next start would find it.
        {"crashes after the move", printer::keep_in_folder, "0", "11", true, {}, {{6, 0}}, {6, 0}},
        {"fails, reported", printer::keep_in_folder, "1", nullptr, true, {{2, 0}}, {{2, 0}, {6, 0}}, {6, 0}},
        {"ends without a report", printer::keep_in_folder, "0", nullptr, true, {}, {{6, 0}}, {6, 0}},
        {"fails, its file gone", printer::keep_in_folder, "1", nullptr, false, {}, {{5, 0}}, {5, 0}},
    };
    for (const auto& c : cases) {
        ::setenv("TAVREL_STANDIN_EXIT", c.exit_code, 1);
        if (c.signal != nullptr)
            ::setenv("TAVREL_STANDIN_SIGNAL", c.signal, 1);
        else
            ::unsetenv("TAVREL_STANDIN_SIGNAL");
        const smart_ref<printer> target = printer_of_kind(c.kind);
        const smart_ref<printer::job> job = filed_job(target);
        if (!c.file_stays)
            std::filesystem::remove(job->filename());
        print_calls calls;
        std::string log;
        ASSERT_TRUE(run_task(target, job, calls, c.reports, log)) << c.what;
        EXPECT_EQ(calls.states, c.calls) << c.what;
        EXPECT_EQ(stored(job), c.stored) << c.what;
    }
}

// A task that neither reports nor ends is ended once its limit has passed: its job ends as the service
// finds it, aborted, or completed when a folder printer's file is in its folder.
TEST_F(PrintJobs, ASilentTaskIsEndedOnceItsLimitHasPassed) {
    ::setenv("TAVREL_STANDIN_PAUSE", "1", 1);
    // A task that reports gets a first-report limit it cannot miss however slowly it starts, so that
    // only its silence after the report ends it.
    const struct {
        const char* what;
        int kind;
        const char* first_report_limit;
        std::vector<std::pair<int, int>> reports;
        std::vector<std::pair<int, int>> calls;
        const char* logged;
    } cases[] = {
        {"no first report", printer::spooler, "1", {}, {{5, 0}}, "gave no report within 1 s: ending it"},
        {"silent after a report",
         printer::spooler,
         "600",
         {{2, 0}},
         {{2, 0}, {5, 0}},
         "has not reported for 1 s: ending it"},
        {"a folder printer's file in its folder",
         printer::keep_in_folder,
         "1",
         {},
         {{6, 0}},
         "gave no report within 1 s: ending it"},
        {"a folder printer's job silent after a report",
         printer::keep_in_folder,
         "600",
         {{2, 0}},
         {{2, 0}, {6, 0}},
         "has not reported for 1 s: ending it"},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(store_limits(c.first_report_limit, "1"));
        std::filesystem::remove(report);
        const smart_ref<printer> target = printer_of_kind(c.kind);
        const smart_ref<printer::job> job = filed_job(target);
        print_calls calls;
        std::string log;
        ASSERT_TRUE(run_task(target, job, calls, c.reports, log)) << c.what << "\n" << log;
        EXPECT_EQ(calls.states, c.calls) << c.what;
        EXPECT_EQ(stored(job).first, c.calls.back().first) << c.what;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
        // The task was told how often to report, and is gone.
        EXPECT_EQ(reported("env=TAVREL_REPORT_INTERVAL_MS="), "250") << c.what;
        const std::string pid = reported("pid=");
        ASSERT_FALSE(pid.empty()) << c.what;
        EXPECT_TRUE(run_until([&] { return ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH; })) << c.what;
    }
}

// The limits are stored values in whole seconds; anything else leaves the defaults, which the task
// hears of as its report interval (a quarter of the silence limit).
TEST_F(PrintJobs, TaskLimitsThatAreNoWholeSecondsAreIgnored) {
    const struct {
        const char* silence;
        const char* interval;
    } cases[] = {{"8", "2000"},      {"0", "150000"},   {"-3", "150000"},
                 {"lots", "150000"}, {"2e3", "150000"}, {"604801", "150000"}};
    const smart_ref<printer> target = make_printer();
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(store_limits(c.silence, c.silence));
        std::filesystem::remove(report);
        const smart_ref<printer::job> job = filed_job(target);
        print_calls calls;
        std::string log;
        ASSERT_TRUE(run_task(target, job, calls, {}, log)) << c.silence;
        EXPECT_EQ(reported("env=TAVREL_REPORT_INTERVAL_MS="), c.interval) << c.silence;
        EXPECT_EQ(log.find("ignoring the stored print-task-silence-limit") != std::string::npos,
                  std::string(c.interval) == "150000")
            << c.silence << "\n"
            << log;
    }
}

// A job whose end another copy of its row stored while its task runs keeps that end whatever the task
// says: each later report is refused, and the task, told so, ends.
TEST_F(PrintJobs, ReportsNeverTakeAJobOutOfAFinalState) {
    const struct {
        const char* what;
        const char* exit_code;
        std::vector<std::pair<int, int>> reports;
        std::vector<std::pair<int, int>> calls; // what the caller hears: the stored end, or nothing
    } cases[] = {
        {"the task says it printed", "0", {{2, 8}, {6, 8}}, {{tavrel::canceled, 0}}},
        {"the task says it aborted", "0", {{5, 0}}, {{tavrel::canceled, 0}}},
        {"the task fails", "1", {{2, 8}}, {}},
        {"the task ends without a report", "0", {}, {{tavrel::canceled, 0}}},
    };
    const smart_ref<printer> target = make_printer();
    for (const auto& c : cases) {
        ::setenv("TAVREL_STANDIN_EXIT", c.exit_code, 1);
        const smart_ref<printer::job> job = filed_job(target);
        print_calls calls;
        CaptureStderr();
        the_daemon().print_file(target, job, false, calls.completion());
        const smart_ref<printer::job> canceled = printer::job::find(job->oid);
        ASSERT_TRUE(canceled);
        canceled->set_state(tavrel::canceled);
        ASSERT_TRUE(canceled->save(false));
        std::vector<int> answers;
        for (const auto& [state, native] : c.reports)
            the_daemon().print_file_update(job->oid, state, native,
                                           [&answers](int status) { answers.push_back(status); });
        const bool ended = run_until([&] { return !has_entry(job); });
        GetCapturedStderr();
        ASSERT_TRUE(ended) << c.what;
        EXPECT_EQ(answers, std::vector<int>(c.reports.size(), daemon_impl::job_ended)) << c.what;
        EXPECT_EQ(calls.states, c.calls) << c.what;
        EXPECT_EQ(stored(job).first, tavrel::canceled) << c.what;
    }
}

// A cancel ends a job only while its document has gone nowhere a cancel cannot reach, and tells what
// became of it: before the task was let hand the document over, the job ends canceled at once and the
// task's reports are refused from then on; a spooler job's document is deleted there by the cancel task,
// as the print task's account, and the cancel waits for the spooler's word; a document a program was
// handed comes too late; a job that ended stays as it ended.
TEST_F(PrintJobs, ACancelEndsAJobOnlyWhereItsDocumentHasGoneNowhere) {
    using airprint::cancel_result;
    const struct {
        const char* what;
        int kind;
        const char* exit_code;
        std::vector<std::pair<int, int>> before; // the task's reports before the cancel
        std::vector<std::pair<int, int>> after;  // and after it
        cancel_result result;
        int stored;
        const char* deleted; // the spooler job the cancel task is given, or null when none runs
    } cases[] = {
        {"before the task reported",
         printer::spooler,
         "0",
         {},
         {{2, 0}, {2, 9}},
         cancel_result::canceled,
         tavrel::canceled,
         nullptr},
        {"before a task that fails reported",
         printer::spooler,
         "1",
         {},
         {},
         cancel_result::canceled,
         tavrel::canceled,
         nullptr},
        {"a folder printer's job before its task reported",
         printer::keep_in_folder,
         "0",
         {},
         {{6, 0}},
         cancel_result::canceled,
         tavrel::canceled,
         nullptr},
        {"a program printer's job before its program has it",
         printer::open_with_program,
         "0",
         {},
         {{2, 0}},
         cancel_result::canceled,
         tavrel::canceled,
         nullptr},
        // Its task may end meanwhile: the job keeps the state it told.
        {"a program printer's job once its program has it",
         printer::open_with_program,
         "0",
         {{2, 0}},
         {},
         cancel_result::too_late,
         tavrel::processing,
         nullptr},
        {"a job that completed",
         printer::spooler,
         "0",
         {{2, 7}, {6, 7}},
         {},
         cancel_result::too_late,
         tavrel::completed,
         nullptr},
        // No spooler answers here: the deletion is asked for, and the spooler's word never comes.
        {"while the spooler has its document",
         printer::spooler,
         "0",
         {{2, 0}, {2, 8}},
         {},
         cancel_result::not_confirmed,
         tavrel::processing,
         "8"},
    };
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::info);
    const std::string tasks = folder / "tasks";
    const auto started = [&tasks] { return tavrel_test::read_file(tasks); };
    ::setenv("TAVREL_STANDIN_LOG", tasks.c_str(), 1);
    // The print tasks wait; the cancel tasks end at once.
    ::setenv("TAVREL_STANDIN_PAUSE", "1", 1);
    ::setenv("TAVREL_STANDIN_ONLY", "report", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(tasks);
        std::filesystem::remove(report);
        // A program printer's task runs in the console session; the others here need none (a folder
        // printer's then runs as the service, steered).
        if (c.kind == printer::open_with_program)
            seat_root_at_console();
        else
            winapi::set_login_records_root(folder / "nobody");
        ::setenv("TAVREL_STANDIN_EXIT", c.exit_code, 1);
        const smart_ref<printer> target = printer_of_kind(c.kind);
        const smart_ref<printer::job> job = filed_job(target);
        const std::string file = job->filename();
        print_calls calls;
        CaptureStderr();
        the_daemon().print_file(target, job, false, calls.completion());
        for (const auto& [state, native] : c.before)
            the_daemon().print_file_update(job->oid, state, native, nullptr);
        // The paused print task, to let go once the test is done with it (a cancel task reports too).
        const bool steered = c.kind != printer::open_with_program;
        EXPECT_TRUE(!steered || run_until([&] { return !has_entry(job) || !reported("pid=").empty(); }));
        const pid_t paused = steered ? static_cast<pid_t>(std::atoi(reported("pid=").c_str())) : 0;
        std::optional<std::pair<cancel_result, int>> outcome;
        the_daemon().cancel_job(job->oid, tavrel::canceled, [&outcome](cancel_result result, int state) {
            outcome.emplace(result, state);
        });
        const bool told = run_until([&] { return outcome.has_value(); });
        std::vector<int> answers;
        for (const auto& [state, native] : c.after)
            the_daemon().print_file_update(job->oid, state, native,
                                           [&answers](int status) { answers.push_back(status); });
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(told) << log;
        EXPECT_EQ(outcome->first, c.result) << log;
        EXPECT_EQ(stored(job).first, c.stored) << log;
        if (c.result == cancel_result::canceled) {
            // The task hears that its job is over, and the job's file is gone.
            EXPECT_EQ(answers, std::vector<int>(c.after.size(), daemon_impl::job_ended));
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_FALSE(calls.states.empty());
            if (!calls.states.empty()) {
                EXPECT_EQ(calls.states.back().first, tavrel::canceled);
            }
        }
        if (c.deleted == nullptr) {
            EXPECT_EQ(log.find("canceling spooler job "), std::string::npos) << log;
        } else {
            const std::string line =
                "--cancel-job --dest Office --native-id " + std::string(c.deleted) + "\n";
            EXPECT_TRUE(run_until([&] { return started().find(line) != std::string::npos; })) << started();
        }
        // A program printer's task runs in the console session's environment, unsteered, and ends by
        // itself.
        if (has_entry(job) && paused > 0)
            ::kill(paused, SIGTERM);
        EXPECT_TRUE(run_until([&] { return !has_entry(job); }));
    }
    rivlet::log::set_level(level);
}

// An administrator's update_jobs that ends a job goes the way of a cancel: the job ends so, its task's
// reports are refused and its file goes; an end once told stays whatever a later update asks; and a job
// whose task prints is not told completed by a caller.
TEST_F(PrintJobs, AnAdministratorsEndOfAJobGoesTheWayOfACancel) {
    ::setenv("TAVREL_STANDIN_PAUSE", "1", 1);
    const smart_ref<printer> target = printer_of_kind(printer::keep_in_folder);
    const auto update = [](const smart_ref<printer::job>& job, int state) {
        const smart_ref<rivlet::json::value> json = rivlet::json::make_object();
        printer::job::find(job->oid)->to_json(*json);
        const smart_ref<printer::job> asked = make_ref<printer::job>(*json);
        asked->set_state(state);
        std::optional<int> status;
        the_daemon().update_jobs({asked}, [&status](int told) { status = told; });
        EXPECT_TRUE(run_until([&] { return status.has_value(); }));
        return status.value_or(-1);
    };
    const smart_ref<printer::job> job = filed_job(target);
    const std::string file = job->filename();
    print_calls calls;
    CaptureStderr();
    the_daemon().print_file(target, job, false, calls.completion());
    EXPECT_EQ(update(job, tavrel::completed), rivlet::error::permission_denied);
    EXPECT_EQ(stored(job).first, tavrel::pending);
    EXPECT_EQ(update(job, tavrel::canceled), rivlet::error::none);
    EXPECT_EQ(stored(job).first, tavrel::canceled);
    EXPECT_FALSE(std::filesystem::exists(file));
    int report = 0;
    the_daemon().print_file_update(job->oid, tavrel::completed, 0,
                                   [&report](int status) { report = status; });
    EXPECT_EQ(report, daemon_impl::job_ended);
    EXPECT_TRUE(run_until([&] { return !has_entry(job); }));
    EXPECT_EQ(update(job, tavrel::completed), rivlet::error::permission_denied);
    EXPECT_EQ(stored(job).first, tavrel::canceled);
    GetCapturedStderr();
    EXPECT_EQ(calls.states, (std::vector<std::pair<int, int>>{{tavrel::canceled, 0}}));
}

// A task that dies leaves its document in the spooler queue: the cancel task deletes the spooler job the
// task reported, once, as the print task's account; never when there is none.
TEST_F(PrintJobs, ADeadTasksSpoolerJobIsDeleted) {
    const struct {
        const char* what;
        const char* exit_code;
        std::vector<std::pair<int, int>> reports;
        const char* deleted; // the spooler job the cancel task is given, or null when none runs
    } cases[] = {
        {"the task dies while following it", "1", {{2, 7}}, "7"},
        {"the task dies after it completed", "1", {{6, 7}}, nullptr},
    };
    const int level = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::info);
    const std::string tasks = folder / "tasks";
    const auto started = [&tasks] { return tavrel_test::read_file(tasks); };
    ::setenv("TAVREL_STANDIN_LOG", tasks.c_str(), 1);
    for (const auto& c : cases) {
        std::filesystem::remove(tasks);
        ::setenv("TAVREL_STANDIN_EXIT", c.exit_code, 1);
        const smart_ref<printer> target = make_printer();
        const smart_ref<printer::job> job = filed_job(target);
        print_calls calls;
        CaptureStderr();
        the_daemon().print_file(target, job, false, calls.completion());
        for (const auto& [state, native] : c.reports)
            the_daemon().print_file_update(job->oid, state, native, nullptr);
        const bool ended = run_until([&] { return !has_entry(job); });
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(ended) << c.what;
        const std::string wanted = "canceling spooler job ";
        if (c.deleted == nullptr) {
            EXPECT_EQ(log.find(wanted), std::string::npos) << c.what << "\n" << log;
            continue;
        }
        EXPECT_EQ(log.find(wanted), log.rfind(wanted)) << c.what << ": once\n" << log;
        const std::string line = "--cancel-job --dest Office --native-id " + std::string(c.deleted) + "\n";
        EXPECT_TRUE(run_until([&] { return started().find(line) != std::string::npos; })) << c.what << "\n"
                                                                                          << started();
    }
    rivlet::log::set_level(level);
}

TEST_F(PrintJobs, ATaskThatCannotStartAbortsItsJobAtOnce) {
    const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    settings->set_helper_path(folder / "missing");
    ASSERT_TRUE(settings->save(true));
    const smart_ref<printer> target = make_printer();
    const smart_ref<printer::job> job = filed_job(target);
    print_calls calls;
    CaptureStderr();
    the_daemon().print_file(target, job, false, calls.completion());
    GetCapturedStderr();
    EXPECT_EQ(calls.states, (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_EQ(stored(job), std::make_pair(5, 0));
    EXPECT_FALSE(has_entry(job));
}

// A job user's task cannot remove its file from the spool folder: the service does, for spooler jobs
// only, once the task has ended; folders, programs and preflights keep it.
TEST_F(PrintJobs, TheServiceRemovesASpoolerJobsFileOnceItsTaskEnded) {
    const struct {
        int kind;
        bool preflight;
        bool stays;
    } cases[] = {
        {printer::spooler, false, false},
        {printer::spooler, true, true},
        {printer::keep_in_folder, false, true},
        {printer::open_with_program, false, true},
    };
    seat_root_at_console();
    for (const auto& c : cases) {
        const smart_ref<printer> target = make_printer(c.kind);
        const smart_ref<printer::job> job = filed_job(target);
        ASSERT_TRUE(std::filesystem::exists(job->filename()));
        print_calls calls;
        CaptureStderr();
        the_daemon().print_file(target, job, c.preflight, calls.completion());
        the_daemon().print_file_update(job->oid, 6, 0, nullptr);
        const bool ended = run_until([&] { return !has_entry(job); });
        GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_EQ(std::filesystem::exists(job->filename()), c.stays) << c.kind << " " << c.preflight;
        std::filesystem::remove(job->filename());
    }
}

TEST_F(PrintJobs, TheEndOfAReplacedTaskLeavesTheJobsNewTaskAlone) {
    const smart_ref<printer> target = make_printer();
    const smart_ref<printer::job> job = filed_job(target);
    print_calls first;
    print_calls second;
    the_daemon().print_file(target, job, false, first.completion());
    the_daemon().print_file_update(job->oid, 2, 1, nullptr);
    // The first task's report is in before it goes, so that the report read below is the second's; the
    // run loop does not run meanwhile, so the first task's end is handled only after the second starts.
    const auto report_deadline = std::chrono::steady_clock::now() + guard;
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < report_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(report));
    // The job printed again while its first task still runs; that one waits for a signal.
    ::setenv("TAVREL_STANDIN_PAUSE", "1", 1);
    std::filesystem::remove(report);
    the_daemon().print_file(target, job, false, second.completion());
    ::unsetenv("TAVREL_STANDIN_PAUSE");

    // The first task's end has been handled once nothing holds the job for it any more: the test,
    // the entry and the second task's exit handler remain.
    ASSERT_TRUE(run_until([&] { return job->reference_count() == 3; })) << job->reference_count();
    EXPECT_TRUE(has_entry(job));
    the_daemon().print_file_update(job->oid, 3, 2, nullptr);
    EXPECT_EQ(second.states, (std::vector<std::pair<int, int>>{{3, 2}}));

    ASSERT_TRUE(run_until([&] { return std::filesystem::exists(report); }));
    std::ifstream facts(report);
    std::string line;
    std::getline(facts, line);
    ASSERT_EQ(line.rfind("pid=", 0), 0u);
    ASSERT_EQ(::kill(std::stoi(line.substr(4)), SIGTERM), 0);
    ASSERT_TRUE(run_until([&] { return !has_entry(job); }));
    EXPECT_EQ(first.states, (std::vector<std::pair<int, int>>{{2, 1}}));
    EXPECT_EQ(second.states, (std::vector<std::pair<int, int>>{{3, 2}, {5, 0}}));
    EXPECT_EQ(stored(job), std::make_pair(5, 0));
}

} // namespace

namespace {

// As root the service is the local system account, whose interactive tasks need a console user.
class PrintJobsAsRoot : public PrintJobs {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching accounts needs root";
        PrintJobs::SetUp();
        // Nobody at the console.
        winapi::set_login_records_root(folder / "run");
    }
    void TearDown() override {
        winapi::set_login_records_root("/run");
        PrintJobs::TearDown();
    }
};

TEST_F(PrintJobsAsRoot, OnlyTasksThatOpenTheDocumentRunInTheConsoleSession) {
    const struct {
        int kind;
        bool preflight;
        bool interactive;
    } cases[] = {
        {printer::spooler, false, false},
        {printer::spooler, true, false},
        {printer::open_with_program, false, true},
        {printer::keep_in_folder, true, false},
        {7, false, false},
        // A folder printer's task only reports, as the service, whoever sits at the console.
        {printer::keep_in_folder, false, false},
    };
    for (const auto& c : cases) {
        const smart_ref<printer> target = make_printer(c.kind);
        const smart_ref<printer::job> job = filed_job(target);
        print_calls calls;
        CaptureStderr();
        the_daemon().print_file(target, job, c.preflight, calls.completion());
        // An interactive task with nobody at the console is refused before it starts.
        EXPECT_EQ(calls.states.size(), c.interactive ? 1u : 0u) << c.kind << c.preflight;
        if (!c.interactive)
            the_daemon().print_file_update(job->oid, 6, 1, nullptr);
        EXPECT_TRUE(run_until([&] { return !has_entry(job); }));
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(log.find("unable to find token from active session") != std::string::npos, c.interactive)
            << log;
    }
}

TEST_F(PrintJobsAsRoot, AJobUsersTaskIsHandedTheJobFile) {
    tavrel_test::pam_matrix_scope pam(folder / "pam", "nobody:c0rrect-h0rse:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    winapi::token nobody;
    ASSERT_EQ(winapi::token_for_user("nobody", nobody), winapi::ERROR_SUCCESS);
    const smart_ref<printer> target = make_printer();
    const smart_ref<printer::job> job = filed_job(target);
    job->set_username("nobody");
    job->set_password("c0rrect-h0rse");
    print_calls calls;
    CaptureStderr();
    // No intake check passed these credentials: the task starts once they have passed off the run loop.
    the_daemon().print_file(target, job, false, calls.completion());
    ASSERT_TRUE(run_until([&] { return !has_entry(job); }));
    // The stand-in ends with 66 when it cannot read its job file; it read it and ended silently.
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("ended without reporting"), std::string::npos) << log;
    EXPECT_EQ(calls.states, (std::vector<std::pair<int, int>>{{5, 0}}));
}

// Credentials that no intake check passed and PAM refuses start nothing: the job is aborted, and the
// log says why, counted against the address the job came from.
TEST_F(PrintJobsAsRoot, AJobUsersWrongPasswordStartsNoTask) {
    tavrel_test::pam_matrix_scope pam(folder / "pam", "nobody:c0rrect-h0rse:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    const smart_ref<printer> target = make_printer();
    const smart_ref<printer::job> job = filed_job(target);
    job->set_username("nobody");
    job->set_password("wr0ng-h0rse");
    job->set_addr(make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("192.0.2.8"), 631));
    const std::string launches = folder / "launches";
    ::setenv("TAVREL_STANDIN_LOG", launches.c_str(), 1);
    print_calls calls;
    CaptureStderr();
    the_daemon().print_file(target, job, false, calls.completion());
    const bool ended = run_until([&] { return !has_entry(job); });
    ::unsetenv("TAVREL_STANDIN_LOG");
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(ended) << log;
    EXPECT_EQ(calls.states, (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_NE(log.find("the logon of job user 'nobody' of job " + std::to_string(job->oid) +
                       " from 192.0.2.8 was refused: wrong password"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("h0rse"), std::string::npos) << "a password is never logged";
    EXPECT_FALSE(std::filesystem::exists(launches)) << "a task started";
}

// A job whose credentials passed its intake check starts its task as that account at once: PAM, whose
// every check waits at a closed gate here, is not asked again. The check served that one job: the next
// with the same credentials is checked for itself.
TEST_F(PrintJobsAsRoot, AJobLetInByItsIntakeCheckStartsAsThatAccountWithoutAnotherCheck) {
    tavrel_test::gated_pam pam(folder / "pam", "nobody:c0rrect-h0rse:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    pam.use_in_this_process();
    winapi::logon_outcome passed;
    passed.error = winapi::ERROR_SUCCESS;
    passed.name = "nobody";
    passed.known_account = true;
    ASSERT_EQ(winapi::token_for_user("nobody", passed.account), winapi::ERROR_SUCCESS);
    tavrel::logon_checks::grant("nobody", "c0rrect-h0rse", passed);

    const smart_ref<printer> target = make_printer();
    std::vector<smart_ref<printer::job>> jobs;
    for (int i = 0; i < 2; ++i) {
        jobs.push_back(filed_job(target));
        jobs.back()->set_username("nobody");
        jobs.back()->set_password("c0rrect-h0rse");
    }
    print_calls calls;
    CaptureStderr();
    the_daemon().print_file(target, jobs[0], false, calls.completion());
    struct stat info {};
    const bool handed = ::lstat(jobs[0]->filename().c_str(), &info) == 0;
    const bool first_ended = run_until([&] { return !has_entry(jobs[0]); });
    const std::size_t checks_of_first = tavrel_test::lines_in(pam.started);
    the_daemon().print_file(target, jobs[1], false, calls.completion());
    const bool second_checked = run_until([&] { return tavrel_test::lines_in(pam.started) == 1; });
    const bool second_waits = has_entry(jobs[1]);
    pam.open_gate();
    const bool second_ended = run_until([&] { return !has_entry(jobs[1]); });
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(handed) << log;
    EXPECT_EQ(info.st_uid, passed.account.uid);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(first_ended) << log;
    EXPECT_EQ(checks_of_first, 0u);
    EXPECT_TRUE(second_checked) << log;
    EXPECT_TRUE(second_waits);
    EXPECT_TRUE(second_ended) << log;
    EXPECT_EQ(tavrel_test::count_of(log, "ended without reporting"), 2u) << log;
}

// Whether the account can open the file for reading, tried by a child that becomes it.
bool readable_by(const winapi::token& account, const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool opened = ::setgroups(0, nullptr) == 0 && ::setgid(account.gid) == 0 &&
                            ::setuid(account.uid) == 0 && ::access(path.c_str(), R_OK) == 0;
        ::_exit(opened ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// What a folder printer keeps is for its folder's owner to read, with nobody at the console; a secure
// printer's file is its job user's alone.
TEST_F(PrintJobsAsRoot, AFolderPrintersFileIsForItsFoldersOwnerToRead) {
    tavrel_test::pam_matrix_scope pam(folder / "pam", "nobody:c0rrect-h0rse:tavrel\n");
    if (!pam.active())
        GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
    winapi::token owner;
    winapi::token job_user;
    ASSERT_EQ(winapi::token_for_user("daemon", owner), winapi::ERROR_SUCCESS);
    ASSERT_EQ(winapi::token_for_user("nobody", job_user), winapi::ERROR_SUCCESS);
    const std::string kept = folder / "kept";
    std::filesystem::create_directories(kept);
    ASSERT_EQ(::chown(kept.c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0750), 0);
    const struct {
        bool secure;
        unsigned uid, gid, mode;
        bool owner_reads;
    } cases[] = {
        {false, owner.uid, owner.gid, 0640, true},
        {true, job_user.uid, job_user.gid, 0600, false},
    };
    for (const auto& c : cases) {
        const smart_ref<printer> target = make_printer(printer::keep_in_folder);
        target->directory = kept;
        target->secure = c.secure;
        const smart_ref<printer::job> job = filed_job(target);
        if (c.secure) {
            job->set_username("nobody");
            job->set_password("c0rrect-h0rse");
        }
        print_calls calls;
        std::string log;
        ASSERT_TRUE(run_task(target, job, calls, {{6, 0}}, log)) << log;
        struct stat info {};
        ASSERT_EQ(::lstat(job->filename().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.uid) << c.secure;
        EXPECT_EQ(info.st_gid, c.gid) << c.secure;
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.secure;
        EXPECT_EQ(readable_by(owner, job->filename()), c.owner_reads) << c.secure;
    }
}

} // namespace
