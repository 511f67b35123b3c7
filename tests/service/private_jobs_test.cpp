// A secure printer's jobs as clients see them from the running service (a console run in this test
// program's own network namespace, with PAM checking accounts of the test's own through pam_matrix):
// ipptool without credentials, as another user and as the job's owner, in the clear and over TLS, and
// curl with a wrong password. Only the owner, proven by the password, sees a job's name and user.
#include "configuration.h"

#include "Rivlet/RVDatabase.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "service/support/local_users.h"
#include "support/loopback_peers.h"
#include "support/own_network.h"
#include "support/pam_matrix.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* private_jobs_uuid = "3d7a9c15-6e02-4b8f-a4d1-9f0c2b5e7a68";
// The jobs' names: a leak of either shows as its text in a client's output.
constexpr const char* alices_job_name = "alice-quarterly-report";
constexpr const char* bobs_job_name = "bob-salary-list";

class PrivateJobs : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = tavrel_test::local_users::cannot_run(); !why.empty())
            GTEST_SKIP() << why;
        // A first run makes the database; the secure printer goes in between the runs.
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        const smart_ref<tavrel::printer> row =
            tavrel_test::save_secure_folder_printer(private_jobs_uuid, "Ledger", folder / "ledger");
        ASSERT_TRUE(row);
        printer_oid = row->oid;
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));

        // The service program checks passwords through /etc/pam.d: here pam_matrix with the test's
        // accounts, which the password database knows too.
        users =
            std::make_unique<tavrel_test::local_users>(folder.path(),
                                                       "alice:x:64361:64361::/nonexistent:/usr/sbin/nologin\n"
                                                       "bob:x:64362:64362::/nonexistent:/usr/sbin/nologin\n",
                                                       "alice:alice-pw:tavrel\nbob:bob-pw:tavrel\n");
        ASSERT_TRUE(users->ready());

        running = tavrel_test::console_run(folder.path());
        ASSERT_EQ(tavrel_test::serves(*running), "");
        // Stored while the service runs, which ends the unfinished jobs of earlier runs at its start.
        alices = add_job(tavrel::pending, "alice", alices_job_name);
        bobs = add_job(tavrel::completed, "bob", bobs_job_name);
    }
    void TearDown() override {
        if (running)
            running->stop_with(SIGTERM);
    }

    std::int64_t add_job(std::int32_t state, const char* user, const char* name) const {
        const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
        job->set_printer_id(printer_oid);
        job->set_state(state);
        job->set_username(user);
        job->set_name(name);
        job->set_format("application/pdf");
        EXPECT_TRUE(job->save(true));
        return job->oid;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::unique_ptr<tavrel_test::local_users> users;
    std::unique_ptr<tavrel_test::service_process> running;
    std::int64_t printer_oid = 0;
    std::int64_t alices = 0;
    std::int64_t bobs = 0;
};

// What ipptool shows of a job's name or user in an answer.
std::string private_jobs_shown(const char* attribute, const std::string& value) {
    return std::string(attribute) + " (nameWithoutLanguage) = " + value;
}

// ipptool asks about alice's job, naming alice by requesting-user-name every time: without credentials,
// in the clear or over TLS, it sees no job's name or user; with bob's, only bob's own job whole; with
// alice's, only hers.
TEST_F(PrivateJobs, OnlyTheOwnerProvenByThePasswordSeesAJobsNameAndUser) {
    const std::string test_file = std::string(TAVREL_SOURCE_DIR) + "/tests/service/ipp/private-jobs.test";
    const std::string path = std::string("127.0.0.1:9631/printer/") + private_jobs_uuid;
    const struct {
        const char* name;
        std::string uri;
        const char* me;
        std::size_t passed;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    } rows[] = {
        {"anyone in the clear",
         "ipp://" + path,
         nullptr,
         2,
         {},
         {alices_job_name, bobs_job_name, "alice", "bob"}},
        {"anyone over TLS",
         "ipps://" + path,
         nullptr,
         2,
         {},
         {alices_job_name, bobs_job_name, "alice", "bob"}},
        {"bob over TLS",
         "ipps://bob:bob-pw@" + path,
         "bob",
         3,
         {bobs_job_name, "bob"},
         {alices_job_name, "alice"}},
        {"alice over TLS",
         "ipps://alice:alice-pw@" + path,
         "alice",
         3,
         {alices_job_name, "alice"},
         {bobs_job_name, "bob"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string command = "HOME=" + folder.path() +
                              " timeout 120 ipptool -T 30 -t -v -d job=" + std::to_string(alices) +
                              " -d owner=alice -d name=" + alices_job_name;
        if (r.me != nullptr)
            command += std::string(" -d me=") + r.me;
        if (r.me != nullptr && std::string(r.me) == "alice")
            command += " -d proven=1";
        const auto [code, output] =
            tavrel_test::run_command(command + " '" + r.uri + "' " + test_file + " </dev/null");
        EXPECT_EQ(code, 0) << output << running->read_available();
        EXPECT_EQ(tavrel_test::count_of(output, "[PASS]"), r.passed) << output;
        EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << output;
        for (const std::string& text : r.shown) {
            const char* attribute = text == r.me ? "job-originating-user-name" : "job-name";
            EXPECT_NE(output.find(private_jobs_shown(attribute, text)), std::string::npos) << text << "\n"
                                                                                           << output;
        }
        for (const std::string& text : r.hidden) {
            for (const char* attribute : {"job-name", "job-originating-user-name"})
                EXPECT_EQ(output.find(private_jobs_shown(attribute, text)), std::string::npos)
                    << attribute << " " << text << "\n"
                    << output;
        }
    }
}

// The owner's name with a wrong password is challenged over TLS, as Print-Job is, and answered nothing
// of the job; the same credentials in the clear are not checked, and show nothing private either.
// Get-Jobs with my-jobs takes credentials as Print-Job does: without them it is challenged over TLS and
// asked to upgrade in the clear.
TEST_F(PrivateJobs, AWrongPasswordOrNoneIsChallengedAndShownNothing) {
    const std::string printer_uri = std::string("ipp://127.0.0.1:9631/printer/") + private_jobs_uuid;
    const auto request_file = [&](ipp_op_t operation, bool mine, const std::string& file) {
        ipp_t* message = ippNewRequest(operation);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "alice");
        if (operation == IPP_OP_GET_JOB_ATTRIBUTES)
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(alices));
        else
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        if (mine)
            ippAddBoolean(message, IPP_TAG_OPERATION, "my-jobs", 1);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
        std::ofstream(folder / file, std::ios::binary) << tavrel_test::serialised(message);
        ippDelete(message);
        return folder / file;
    };
    const std::string attributes = request_file(IPP_OP_GET_JOB_ATTRIBUTES, false, "attributes.ipp");
    const std::string jobs = request_file(IPP_OP_GET_JOBS, false, "jobs.ipp");
    const std::string mine = request_file(IPP_OP_GET_JOBS, true, "mine.ipp");
    const struct {
        const char* name;
        std::string file;
        const char* credentials;
        bool tls;
        std::string status;
    } rows[] = {
        {"Get-Job-Attributes, a wrong password over TLS", attributes, "alice:wrong", true, "401"},
        {"Get-Jobs, a wrong password over TLS", jobs, "alice:wrong", true, "401"},
        {"Get-Jobs my-jobs, a wrong password over TLS", mine, "alice:wrong", true, "401"},
        {"Get-Job-Attributes, a wrong password in the clear", attributes, "alice:wrong", false, "200"},
        {"Get-Jobs, a wrong password in the clear", jobs, "alice:wrong", false, "200"},
        {"Get-Jobs my-jobs, no credentials over TLS", mine, nullptr, true, "401"},
        {"Get-Jobs my-jobs, no credentials in the clear", mine, nullptr, false, "426"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string answer = folder / "answer.bin";
        std::filesystem::remove(answer);
        const auto [code, output] = tavrel_test::run_command(
            std::string("curl -sS -m 60 -k --http1.1 ") +
            (r.credentials != nullptr ? std::string("-u ") + r.credentials + " " : std::string()) + "-o " +
            answer + " -w '%{http_code}' -H 'Content-Type: application/ipp' --data-binary @" + r.file + " " +
            (r.tls ? "https" : "http") + "://127.0.0.1:9631/printer/" + private_jobs_uuid);
        EXPECT_EQ(output, r.status);
        const std::string body = tavrel_test::read_file(answer);
        EXPECT_EQ(body.find(alices_job_name), std::string::npos);
        EXPECT_EQ(body.find(bobs_job_name), std::string::npos);
        // The job's owner shows only where the request named her.
        EXPECT_EQ(tavrel_test::count_of(body, "alice"), 0u);
        if (r.status == "200") {
            EXPECT_NE(body.find("job-state"), std::string::npos);
        }
    }
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    const std::string log = running->log();
    running.reset();
    EXPECT_EQ(tavrel_test::count_of(log, "the logon of 'alice' from 127.0.0.1 was refused: wrong password"),
              3u)
        << log;
}

} // namespace
