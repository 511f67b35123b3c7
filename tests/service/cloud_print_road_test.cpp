// Cloud Print down the whole road: the tests' own HTTPS and XMPP servers drive the TavrelService
// program, whose print tasks are the desktop program itself, drawing on a cupsd queue of an
// ippeveprinter that keeps what it receives; each kept document is compared with its download.
#include "service/support/cloud_print_run.h"

#include "support/render_queue.h"
#include "support/render_samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::smart_ref;
using tavrel_test::cloud;
using namespace tavrel_test::cloud_run;

std::string job_list(const std::string& base) {
    std::string jobs;
    for (const char* id : {"j1", "j2"})
        jobs += std::string(jobs.empty() ? "" : ",") + "{\"id\":\"" + id + "\",\"title\":\"Title " + id +
                "\",\"ownerId\":\"sender@example.com\",\"fileUrl\":\"" + base +
                "/cloudprint/download?id=" + id + "\",\"ticketUrl\":\"" + base +
                "/cloudprint/ticket?id=" + id + "\"}";
    return "{\"success\":true,\"jobs\":[" + jobs + "]}";
}

std::size_t done_calls(const cloud_print_run& run) {
    std::size_t done = 0;
    for (const auto& r : run.requests_to("/cloudprint/control"))
        done += form_field(r.body, "status") == "DONE" ? 1 : 0;
    return done;
}

void print_from_the_cloud(tavrel_test::render_queue& queue) {
    cloud_print_run run;
    run.set_up();
    if (::testing::Test::HasFatalFailure())
        return;
    // The mapped printer is the queue; the first job asks for A4 by its ticket, the second gets the
    // printer's first medium, A4 too: the queue's paper.
    run.prepare_database(TAVREL_DESKTOP_PROGRAM, [](tavrel::printer& printer) {
        printer.name = "q";
        printer.set<int>("virtual", tavrel::printer::spooler);
        printer.media_sizes = {tavrel::printer::media::defaults()[3], tavrel::printer::media::defaults()[0]};
    });
    if (::testing::Test::HasFatalFailure())
        return;
    const auto& defaults = tavrel::printer::media::defaults();
    const std::string samples = queue.folder / "samples";
    std::filesystem::create_directories(samples);
    const std::map<std::string, std::string> sources = {{"j1", samples + "/one.pdf"},
                                                        {"j2", samples + "/two.pdf"}};
    ASSERT_TRUE(tavrel_test::write_pdf(sources.at("j1"), std::vector<tavrel_test::sample_page>(2)));
    ASSERT_TRUE(tavrel_test::write_pdf(sources.at("j2"), std::vector<tavrel_test::sample_page>(3)));

    // Both documents are held until both were asked for; the last DONE's reply is held too.
    std::vector<std::pair<std::string, rivlet::http::connection::respond_function>> held;
    cloud().routes["/cloudprint/download"] = [&held](const auto& r, const auto& respond) {
        held.emplace_back(r->uri->query, respond);
    };
    cloud().routes["/cloudprint/ticket"] = [&defaults](const auto& r, const auto& respond) {
        const bool first = r->uri->query.find("id=j1") != std::string::npos;
        respond(
            tavrel_test::answer(200, first ? "{\"PageSize\":\"" + defaults[3]->display_name + "\"}" : "{}"),
            false);
    };
    rivlet::http::connection::respond_function last_reply;
    cloud().routes["/cloudprint/control"] = [&run, &last_reply](const auto& r, const auto& respond) {
        if (form_field(r->body, "status") == "DONE" && done_calls(run) == 2)
            last_reply = respond;
        else
            respond(tavrel_test::answer(200, "{\"success\":true}", {{"Content-Type", "application/json"}}),
                    false);
    };

    child service({TAVREL_SERVICE_PROGRAM},
                  {"TAVREL_LOG_LEVEL=10", "SSL_CERT_FILE=" + std::string(run.folder / "ca.pem")},
                  run.log_path);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(run.wait_for_log("initial sync succeeded")) << run.log();
    cloud().routes["/cloudprint/fetch"] = tavrel_test::json_route(200, job_list(run.server.base()));
    run.push("cloud-p");
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 2; }, guard_ms)) << run.log();
    for (auto& [query, respond] : held) {
        const std::string id = query.find("id=j1") != std::string::npos ? "j1" : "j2";
        respond(tavrel_test::answer(200, tavrel_test::read_file_text(sources.at(id)),
                                    {{"Content-Type", "application/pdf"}}),
                false);
    }
    ASSERT_TRUE(tavrel_test::run_until([&last_reply] { return static_cast<bool>(last_reply); }, guard_ms))
        << run.log();

    // A push while the last reply is outstanding finds the key held; once it came, a push fetches again.
    const std::string dropped = "failed to lock the door with key check_for_jobs-uuid-p";
    cloud().routes["/cloudprint/fetch"] = tavrel_test::json_route(200, "{\"success\":true,\"jobs\":[]}");
    run.send_push("cloud-p");
    ASSERT_TRUE(run.wait_for_log(dropped)) << run.log();
    EXPECT_EQ(run.requests_to("/cloudprint/fetch").size(), 2u);
    last_reply(tavrel_test::answer(200, "{\"success\":true}", {{"Content-Type", "application/json"}}), false);
    // The reply reaches the service some time after: each push is either dropped or fetches.
    for (std::size_t drops = 1; run.requests_to("/cloudprint/fetch").size() == 2; ++drops) {
        run.send_push("cloud-p");
        ASSERT_TRUE(tavrel_test::run_until(
            [&] {
                return run.requests_to("/cloudprint/fetch").size() > 2 ||
                       count_of(run.log(), dropped) > drops;
            },
            guard_ms))
            << run.log();
    }

    std::map<std::string, std::vector<std::string>> controls;
    for (const auto& r : run.requests_to("/cloudprint/control"))
        controls[form_field(r.body, "jobid")].push_back(form_field(r.body, "status"));
    for (const char* id : {"j1", "j2"}) {
        SCOPED_TRACE(id);
        const std::vector<std::string>& states = controls[id];
        // The task reports changes from printing: a queue that finishes at once gives DONE alone.
        ASSERT_GE(states.size(), 1u);
        EXPECT_EQ(states.back(), "DONE");
        for (std::size_t n = 0; n + 1 < states.size(); ++n)
            EXPECT_EQ(states[n], "IN_PROGRESS");
    }
    EXPECT_EQ(service.finish(SIGTERM), 0);

    // Each kept document is its download, page for page: told apart by their number of pages.
    std::map<std::string, std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(queue.spool))
        if (entry.path().extension() == ".pdf") {
            const std::string pages = tavrel_test::pdfinfo_field(
                tavrel_test::read_command("pdfinfo '" + entry.path().string() + "' 2>&1"), "Pages");
            kept[pages == "2" ? "j1" : pages == "3" ? "j2" : entry.path().string()] = entry.path();
        }
    ASSERT_EQ(kept.size(), 2u);
    const std::string scratch = samples + "/page";
    for (const auto& [id, source] : sources) {
        SCOPED_TRACE(id);
        ASSERT_EQ(kept.count(id), 1u);
        for (int page = 1; page <= (id == "j1" ? 2 : 3); ++page)
            EXPECT_LT(tavrel_test::render_page(kept[id], page, 36, scratch)
                          .difference(tavrel_test::render_page(source, page, 36, scratch)),
                      0.1)
                << "page " << page;
    }

    const std::string text = run.log();
    for (const std::string& secret :
         {std::string(refresh_token), rivlet::uri::escape(refresh_token), std::string(access_token)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // No spool file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(run.folder / "Marnwick/Tavrel/Spooler"))
        EXPECT_NE(entry.path().filename().string().rfind("X", 0), 0u) << entry.path();

    run.open_database();
    std::map<std::string, smart_ref<tavrel::printer::job>> rows;
    tavrel::printer::job::cursor all = tavrel::printer::job::all();
    for (smart_ref<tavrel::printer::job> job = all.get(); job; job = all.next())
        rows[job->attributes["gcp-id"]] = job;
    ASSERT_EQ(rows.size(), 2u);
    for (const char* id : {"j1", "j2"}) {
        SCOPED_TRACE(id);
        const smart_ref<tavrel::printer::job> job = rows[id];
        ASSERT_TRUE(job);
        EXPECT_EQ(job->attributes["gcp-namespace"], std::to_string(run.namespace_oid));
        EXPECT_EQ(job->printer_id(), run.printer_oid);
        EXPECT_EQ(job->username(), "sender@example.com");
        EXPECT_EQ(job->name(), std::string("Title ") + id);
        EXPECT_EQ(job->format(), "application/pdf");
        EXPECT_EQ(job->state(), tavrel::completed);
        ASSERT_TRUE(job->media());
        EXPECT_EQ(job->media()->display_name, defaults[3]->display_name);
    }
    run.close_database();
}

int run_the_road() {
    tavrel_test::render_queue queue;
    if (queue.start())
        print_from_the_cloud(queue);
    else
        ADD_FAILURE() << "the print peers did not start";
    return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(CloudPrintRoadDeathTest, APushPrintsTwoJobsThroughTheDesktopTaskOnAQueue) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the print peers and the service's port need namespaces of their own (root)";
    // The print peers take the process into namespaces of their own, where the servers must live too:
    // a child process of the test program does it.
    EXPECT_EXIT(
        {
            const int result = run_the_road();
            std::fflush(nullptr);
            ::_exit(result);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
