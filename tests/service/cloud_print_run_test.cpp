// Cloud Print through the TavrelService program: an account of the database syncs with the tests' own
// HTTPS and XMPP servers, a push fetches two jobs whose documents go to the stand-in task, and the
// states reported over the service API go back to the cloud as control calls.
#include "daemon_win32.h"

#include "configuration.h"
#include "gcp.h"

#include "Rivlet/RVCodec.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"
#include "winapi/text.h"

#include "cloudprint/support/cloud_origin.h"
#include "cloudprint/support/xmpp_server.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using tavrel_test::cloud;

// Failure guard only.
constexpr std::uint64_t guard_ms = 60000;

const char* const user = "owner@example.com";
const char* const refresh_token = "1/refresh-token-of-the-run+/=";
const char* const access_token = "ya29.access-token-of-the-run";
const char* const channel = "cloudprint.push.local";
const char* const domain = "push.test";
const std::string server_header =
    "<stream:stream from=\"push.test\" id=\"s1\" version=\"1.0\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

std::string form_field(const std::string& body, const std::string& name) {
    const std::string key = name + "=";
    for (std::size_t at = 0; at <= body.size();) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        if (body.compare(at, key.size(), key) == 0)
            return rivlet::uri::unescape(body.substr(at + key.size(), end - at - key.size()));
        at = end + 1;
    }
    return std::string();
}

// A child process; the test's run loop goes on while it runs.
class child {
public:
    child(const std::vector<std::string>& words, const std::vector<std::string>& settings,
          const std::string& output) {
        std::vector<std::string> variables;
        // A setting replaces the variable of the same name.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool replaced = false;
            for (const std::string& setting : settings)
                replaced = replaced || text.rfind(setting.substr(0, setting.find('=') + 1), 0) == 0;
            if (!replaced)
                variables.push_back(text);
        }
        variables.insert(variables.end(), settings.begin(), settings.end());
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (std::string& word : copy)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~child() { finish(SIGKILL); }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    bool started() const { return pid_ > 0; }
    // Runs the test's run loop until the child has ended; its exit code, or -1.
    int wait() {
        tavrel_test::run_until([this] { return reap(false); }, guard_ms);
        return code_;
    }
    // Signals the child and waits for its end.
    int finish(int signal_number) {
        if (pid_ > 0)
            ::kill(pid_, signal_number);
        return wait();
    }

private:
    bool reap(bool block) {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_)
            return false;
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t pid_ = -1;
    int code_ = -1;
};

// What a paused stand-in task wrote about itself.
struct task_report {
    int pid = 0;
    std::string token;
    std::string job_id;
    std::string filename;
};

task_report read_report(const std::string& path) {
    task_report report;
    std::ifstream in(path);
    std::string line, previous;
    while (std::getline(in, line)) {
        if (line.rfind("pid=", 0) == 0)
            report.pid = std::stoi(line.substr(4));
        if (line.rfind("env=TAVREL_TOKEN=", 0) == 0)
            report.token = line.substr(17);
        if (previous == "arg=--id")
            report.job_id = line.substr(4);
        if (previous == "arg=--filename")
            report.filename = line.substr(4);
        previous = line;
    }
    return report;
}

// The task's side of the service API: one print_file_update per state, each waiting for its reply.
const char* const reporter_script = R"(import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:9631/jsonrpc") as ws:
        for n, state in enumerate(sys.argv[3:]):
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n + 1, "method": "print_file_update",
                                      "params": [sys.argv[1], int(sys.argv[2]), int(state), 7]}))
            while json.loads(await asyncio.wait_for(ws.recv(), 20)).get("id") != n + 1:
                pass
asyncio.run(main())
)";

class CloudPrintRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service's fixed port needs a network namespace of the test's own (root)";
        ::chmod(folder.path().c_str(), 0755);
        winapi::registry_key key;
        ASSERT_EQ(winapi::reg_create_key(winapi::registry_root::local_machine, gcp::settings::key, key), 0u);
        const std::vector<std::pair<const char*, std::string>> texts = {
            {gcp::settings::api_base_value, server.base() + "/cloudprint/"},
            {gcp::settings::token_endpoint_value, server.base() + "/o/oauth2/token"},
            {gcp::settings::push_host_value, "127.0.0.1"},
            {gcp::settings::stream_domain_value, domain},
            {gcp::settings::push_channel_value, channel},
        };
        for (const auto& text : texts)
            ASSERT_EQ(winapi::reg_set_string(key, text.first, winapi::REG_SZ, text.second), 0u);
        ASSERT_EQ(winapi::reg_set_dword(key, gcp::settings::push_port_value, xmpp.port), 0u);

        // Print tasks wait, each with a report of its own; the discovery task ends at once.
        std::ofstream(helper) << "#!/bin/sh\n"
                              << "case \"$1\" in\n"
                              << "--print-file) exec " << TAVREL_TASK_STANDIN << " \"$@\" --report "
                              << folder.path() << "/task-$$.report --pause ;;\n"
                              << "*) exec " << TAVREL_TASK_STANDIN << " \"$@\" ;;\n"
                              << "esac\n";
        ::chmod(helper.c_str(), 0755);
        std::ofstream(reporter) << reporter_script;

        cloud().routes["/o/oauth2/token"] = tavrel_test::json_route(
            200, "{\"access_token\":\"" + std::string(access_token) + "\",\"expires_in\":3600}");
        cloud().routes["/cloudprint/list"] =
            tavrel_test::json_route(200, "{\"success\":true,\"request\":{\"user\":\"" + std::string(user) +
                                             "\"},\"printers\":[{\"id\":\"cloud-p\",\"ownerId\":\"" + user +
                                             "\",\"tags\":[\"id=uuid-p\"]}]}");
        cloud().routes["/cloudprint/control"] = tavrel_test::json_route(200, "{\"success\":true}");
        cloud().routes["/cloudprint/fetch"] = tavrel_test::json_route(200, "{\"success\":true,\"jobs\":[]}");
    }

    // The service's database made by a first run, then given the printer, the account and the task.
    void prepare_database() {
        {
            child first({TAVREL_SERVICE_PROGRAM}, {"TAVREL_LOG_LEVEL=3"}, log_path);
            ASSERT_TRUE(first.started());
            ASSERT_TRUE(tavrel_test::run_until(
                [this] { return log().find("Starting run loop") != std::string::npos; }, guard_ms))
                << log();
            ASSERT_EQ(first.finish(SIGTERM), 0) << log();
        }
        open_database();
        const auto printer = make_ref<tavrel::printer>();
        printer->uuid = "uuid-p";
        printer->name = "Office";
        printer->display_name = "Office printer";
        const auto& defaults = tavrel::printer::media::defaults();
        printer->media_sizes = {defaults[0], defaults[3]};
        ASSERT_TRUE(printer->save(true));
        printer_oid = printer->oid;
        const auto row =
            make_ref<tavrel::nomspace>("gcp://accounts/?refresh_token=" + rivlet::uri::escape(refresh_token));
        row->proxy_id = "tavrel-run";
        row->enabled = true;
        row->select_service(*printer);
        ASSERT_TRUE(row->save(true));
        namespace_oid = row->oid;
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(helper);
        ASSERT_TRUE(settings->save(true));
        close_database();
    }
    void open_database() {
        ASSERT_TRUE(
            rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "Marnwick/Tavrel/data")));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
    }
    static void close_database() { rivlet::database::manager::create(u":memory:"); }

    std::string log() const { return read_file(log_path); }
    bool wait_for_log(const std::string& text, std::size_t times = 1) const {
        return tavrel_test::run_until([this, &text, times] { return count_of(log(), text) >= times; },
                                      guard_ms);
    }
    std::vector<tavrel_test::cloud_request> requests_to(const std::string& path) const {
        std::vector<tavrel_test::cloud_request> found;
        for (const auto& r : cloud().seen)
            if (r.path == path)
                found.push_back(r);
        return found;
    }
    std::vector<std::string> reports() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().extension() == ".report")
                found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Plays the push server up to the subscription, then sends a push naming printer_id.
    void push(const std::string& printer_id) {
        ASSERT_TRUE(tavrel_test::run_until([this] { return !xmpp.sessions.empty(); }, guard_ms)) << log();
        const auto s = xmpp.sessions.front();
        const auto wait = [&s](const std::string& piece, std::size_t times = 1) {
            return tavrel_test::run_until([&] { return count_of(s->received, piece) >= times; }, guard_ms);
        };
        ASSERT_TRUE(wait("<stream:stream"));
        s->send(server_header + "<stream:features><mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
                                "<mechanism>X-OAUTH2</mechanism></mechanisms></stream:features>");
        ASSERT_TRUE(wait("</auth>"));
        s->send("<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
        ASSERT_TRUE(wait("<stream:stream", 2));
        s->send(server_header + "<stream:features><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>"
                                "</stream:features>");
        ASSERT_TRUE(wait("</iq>"));
        s->send("<iq type=\"result\" id=\"0\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><jid>" +
                std::string(user) + "/r</jid></bind></iq>");
        ASSERT_TRUE(wait("</subscribe></iq>"));
        s->send("<message from=\"" + std::string(channel) + "\" to=\"" + user + "/r\"><push:push channel=\"" +
                channel + "\" xmlns:push=\"google:push\"><push:data>" + rivlet::base64::encode(printer_id) +
                "</push:data></push:push></message>");
    }

    // Sends the states as the task of the report would.
    int report_states(const task_report& task, const std::vector<int>& states) {
        std::vector<std::string> words = {"/usr/bin/python3", reporter, task.token, task.job_id};
        for (const int state : states)
            words.push_back(std::to_string(state));
        child python(words, {}, folder / "reporter.log");
        return python.wait();
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    tavrel_test::cloud_origin server{folder / "ca.pem"};
    tavrel_test::xmpp_server xmpp;
    const std::string log_path = folder / "service.log";
    const std::string helper = folder / "Tavrel";
    const std::string reporter = folder / "reporter.py";
    std::int64_t printer_oid = 0;
    std::int64_t namespace_oid = 0;
};

TEST_F(CloudPrintRun, APushPrintsTwoJobsAndTheirStatesGoBackToTheCloud) {
    prepare_database();
    if (HasFatalFailure())
        return;
    // Both documents are held until both were asked for.
    const std::string pdf_one = "%PDF-1.4\n" + std::string(96 * 1024, '1') + "\n%%EOF\n";
    const std::string pdf_two = "%PDF-1.4\n" + std::string(40 * 1024, '2') + "\n%%EOF\n";
    std::vector<std::pair<std::string, rivlet::http::connection::respond_function>> held;
    cloud().routes["/cloudprint/download"] = [&held](const auto& r, const auto& respond) {
        held.emplace_back(r->uri->query, respond);
    };
    cloud().routes["/cloudprint/ticket"] = [](const auto& r, const auto& respond) {
        const bool first = r->uri->query.find("id=j1") != std::string::npos;
        const std::string a4 = tavrel::printer::media::defaults()[3]->display_name;
        respond(tavrel_test::answer(200, first ? "{\"PageSize\":\"" + a4 + "\"}" : "{}"), false);
    };

    child service({TAVREL_SERVICE_PROGRAM},
                  {"TAVREL_LOG_LEVEL=10", "SSL_CERT_FILE=" + std::string(folder / "ca.pem")}, log_path);
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(wait_for_log("initial sync succeeded")) << log();
    EXPECT_EQ(requests_to("/cloudprint/fetch").size(), 1u);

    std::string jobs;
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
    ASSERT_TRUE(tavrel_test::run_until([&held] { return held.size() == 2; }, guard_ms)) << log();
    EXPECT_EQ(form_field(requests_to("/cloudprint/fetch").back().body, "printerid"), "cloud-p");
    for (auto& [query, respond] : held) {
        const bool first = query.find("id=j1") != std::string::npos;
        respond(tavrel_test::answer(200, first ? pdf_one : pdf_two, {{"Content-Type", "application/pdf"}}),
                false);
    }
    ASSERT_TRUE(tavrel_test::run_until([this] { return reports().size() == 2; }, guard_ms)) << log();

    std::map<std::string, task_report> tasks;
    for (const std::string& path : reports()) {
        const task_report task = read_report(path);
        EXPECT_FALSE(task.token.empty());
        tasks[read_file(task.filename) == pdf_one   ? "j1"
              : read_file(task.filename) == pdf_two ? "j2"
                                                    : "?"] = task;
    }
    ASSERT_EQ(tasks.count("j1"), 1u);
    ASSERT_EQ(tasks.count("j2"), 1u);
    EXPECT_EQ(std::filesystem::path(tasks["j1"].filename).filename(), "Title j1.pdf");
    EXPECT_EQ(std::filesystem::path(tasks["j2"].filename).filename(), "Title j2.pdf");

    EXPECT_EQ(report_states(tasks["j1"], {2, 2, 6}), 0) << read_file(folder / "reporter.log");
    EXPECT_EQ(report_states(tasks["j2"], {2, 6}), 0) << read_file(folder / "reporter.log");
    ASSERT_TRUE(
        tavrel_test::run_until([this] { return requests_to("/cloudprint/control").size() == 5; }, guard_ms));
    for (const auto& entry : tasks)
        ::kill(entry.second.pid, SIGTERM);
    std::map<std::string, std::vector<std::string>> controls;
    for (const auto& r : requests_to("/cloudprint/control"))
        controls[form_field(r.body, "jobid")].push_back(form_field(r.body, "status"));
    EXPECT_EQ(controls["j1"], (std::vector<std::string>{"IN_PROGRESS", "IN_PROGRESS", "DONE"}));
    EXPECT_EQ(controls["j2"], (std::vector<std::string>{"IN_PROGRESS", "DONE"}));

    EXPECT_EQ(service.finish(SIGTERM), 0);

    const std::string text = log();
    for (const std::string& secret :
         {std::string(refresh_token), rivlet::uri::escape(refresh_token), std::string(access_token)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // No spool file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder / "Marnwick/Tavrel/Spooler"))
        EXPECT_NE(entry.path().filename().string().rfind("X", 0), 0u) << entry.path();

    open_database();
    std::map<std::string, smart_ref<tavrel::printer::job>> rows;
    tavrel::printer::job::cursor all = tavrel::printer::job::all();
    for (smart_ref<tavrel::printer::job> job = all.get(); job; job = all.next())
        rows[job->attributes["gcp-id"]] = job;
    ASSERT_EQ(rows.size(), 2u);
    for (const char* id : {"j1", "j2"}) {
        SCOPED_TRACE(id);
        const smart_ref<tavrel::printer::job> job = rows[id];
        ASSERT_TRUE(job);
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
    close_database();
}

TEST_F(CloudPrintRun, BackupKeepsTheAccessListsAndRestoreClearsTheAccountsOfBefore) {
    prepare_database();
    if (HasFatalFailure())
        return;
    cloud().routes["/cloudprint/list"] = tavrel_test::json_route(
        200, "{\"success\":true,\"request\":{\"user\":\"" + std::string(user) +
                 "\"},\"printers\":[{\"id\":\"cloud-p\",\"ownerId\":\"" + user +
                 "\",\"tags\":[\"id=uuid-p\"]},{\"id\":\"cloud-q\",\"ownerId\":\"" + user +
                 "\",\"tags\":[]},{\"id\":\"cloud-r\",\"ownerId\":\"Owner@example.com\",\"tags\":[\"id=uuid-"
                 "p\"]}]}");
    cloud().routes["/cloudprint/printer"] = tavrel_test::json_route(
        200, "{\"success\":true,\"printers\":[{\"id\":\"cloud-p\",\"access\":[{\"scope\":\"" +
                 std::string(user) +
                 "\",\"role\":\"OWNER\"},{\"scope\":\"friend@example.com\",\"role\":\"USER\","
                 "\"name\":\"Friend\",\"type\":\"USER\",\"membership\":\"MEMBER\"}]}]}");
    cloud().routes["/cloudprint/delete"] = tavrel_test::json_route(200, "{\"success\":true}");
    const std::vector<std::string> settings = {"TAVREL_LOG_LEVEL=10",
                                               "SSL_CERT_FILE=" + std::string(folder / "ca.pem")};
    const std::string copy = folder / "backup.db";
    {
        child backup({TAVREL_SERVICE_PROGRAM, "--backup", copy}, settings, log_path);
        ASSERT_TRUE(backup.started());
        EXPECT_EQ(backup.wait(), 0) << log();
    }
    // Backup never syncs: one list, the info of the tagged printer, nothing deleted or registered.
    EXPECT_EQ(requests_to("/cloudprint/list").size(), 1u);
    EXPECT_EQ(form_field(requests_to("/cloudprint/list").front().body, "proxy"), "tavrel-run");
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
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0]->scope, "friend@example.com");
    EXPECT_EQ(shares[0]->role, "USER");
    EXPECT_EQ(shares[0]->name, "Friend");
    EXPECT_EQ(shares[0]->membership, "MEMBER");
    open_database();
    const smart_ref<tavrel::nomspace> row = tavrel::nomspace::find(namespace_oid);
    ASSERT_TRUE(row);
    row->set_proxy_id("tavrel-before");
    ASSERT_TRUE(row->save(true));
    close_database();

    cloud().seen.clear();
    {
        child restore({TAVREL_SERVICE_PROGRAM, "--restore", copy}, settings, log_path);
        ASSERT_TRUE(restore.started());
        EXPECT_EQ(restore.wait(), 0) << log();
    }
    // The accounts of the database as it was before clear the user's cloud printers, tagged or not.
    ASSERT_EQ(requests_to("/cloudprint/list").size(), 1u);
    EXPECT_EQ(form_field(requests_to("/cloudprint/list").front().body, "proxy"), "tavrel-before");
    std::vector<std::string> deleted;
    for (const auto& r : requests_to("/cloudprint/delete"))
        deleted.push_back(form_field(r.body, "printerid"));
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"cloud-p", "cloud-q"}));
    EXPECT_TRUE(xmpp.sessions.empty());
    open_database();
    EXPECT_EQ(tavrel::nomspace::find(namespace_oid)->proxy_id, "tavrel-run");
    close_database();

    const std::string text = log();
    for (const std::string& secret :
         {std::string(refresh_token), rivlet::uri::escape(refresh_token), std::string(access_token)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

} // namespace
