// What the Cloud Print runs of the service program share: the tests' own HTTPS and XMPP servers, the
// service's settings pointed at them, its database with one mapped printer and one account, a child
// process that keeps the test's run loop going, and the push server's side of a session.
#pragma once

#include "daemon_win32.h"

#include "configuration.h"
#include "gcp.h"

#include "Rivlet/RVBase64.h"
#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVURI.h"

#include "winapi/registry.h"
#include "winapi/text.h"

#include "cloudprint/support/xmpp_server.h"
#include "support/cloud_origin.h"
#include "support/loopback_peers.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavrel_test::cloud_run {

using rivlet::make_ref;
using rivlet::smart_ref;

// Failure guard only.
inline constexpr std::uint64_t guard_ms = 60000;

// The account the cloud's list reply names as requester and printer owner, and the bare JID in the
// bind reply that push gives, with resource "/r".
inline const char* const user = "owner@example.com";
// It holds '+', '/' and '=', so prepare_database puts it in the account row's URI through
// rivlet::uri::escape.
inline const char* const refresh_token = "1/refresh-token-of-the-run+/=";
// What the token route answers with, valid for 3600 seconds.
inline const char* const access_token = "ya29.access-token-of-the-run";
// Written to the service's settings as its push channel, and used as both sender and channel of
// every push message.
inline const char* const channel = "cloudprint.push.local";
inline const char* const domain = "push.test";
// The server's opening of a stream; push sends it twice, once before the SASL features and once
// after SASL success, before the bind features.
inline const std::string server_header =
    "<stream:stream from=\"push.test\" id=\"s1\" version=\"1.0\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\">";

using tavrel_test::read_file;

using tavrel_test::count_of;

// Scans a form-encoded body field by field between '&'s and returns the unescaped value of the
// first field named name, or empty when none is (so a missing field and an empty value look
// alike); e.g. "a=1&printerid=cloud-p" with "printerid" skips "a=1" (0 to 3), then matches at 4
// and returns "cloud-p".
inline std::string form_field(const std::string& body, const std::string& name) {
    const std::string key = name + "=";
    for (std::size_t at = 0; at <= body.size();) {
        // find gives npos for the last field, so the end is clamped to the body's size.
        const std::size_t end = std::min(body.find('&', at), body.size());
        if (body.compare(at, key.size(), key) == 0)
            return rivlet::uri::unescape(body.substr(at + key.size(), end - at - key.size()));
        // Skips the '&'; after the last field at becomes size()+1 and the loop ends.
        at = end + 1;
    }
    return std::string();
}

// A child process; the test's run loop goes on while it runs.
class child {
public:
    // started() tells whether spawn_program gave a process id; settings and output go to
    // spawn_program through its setup.
    child(const std::vector<std::string>& words, const std::vector<std::string>& settings,
          const std::string& output) {
        spawn_setup setup;
        setup.settings = settings;
        setup.output_file = output;
        pid_ = spawn_program(words, setup);
    }
    // A child still running when a failed assertion leaves the scope is killed and reaped; an
    // already reaped one is not signalled again.
    ~child() { finish(SIGKILL); }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    bool started() const { return pid_ > 0; }
    // Runs the test's run loop until the child has ended; its exit code, or -1.
    int wait() {
        // Reaps without blocking between turns of the run loop, so the test's servers keep
        // answering the child; when the guard runs out the child is left and code_ stays as it
        // was.
        run_until([this] { return reap(false); }, guard_ms);
        return code_;
    }
    // Signals the child and waits for its end.
    int finish(int signal_number) {
        // pid_ is -1 once reaped, so a second finish sends nothing.
        if (pid_ > 0)
            ::kill(pid_, signal_number);
        return wait();
    }

private:
    bool reap(bool block) {
        if (pid_ <= 0)
            return true;
        int status = 0;
        // waitpid gives 0 while the child runs and -1 on error; both count as not ended.
        if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_)
            return false;
        pid_ = -1;
        // A child ended by a signal gives -1, e.g. after SIGKILL; finish(SIGTERM) gives 0 only
        // when the program handles SIGTERM and exits with 0.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t pid_ = -1;
    int code_ = -1;
};

// What a paused stand-in task wrote about itself.
struct task_report {
    // Zero when the report has no pid line.
    int pid = 0;
    std::string token;
    std::string job_id;
    std::string filename;
};

// Reads key=value lines; a missing file gives the defaults, and a pid that is not a number makes
// std::stoi throw.
inline task_report read_report(const std::string& path) {
    task_report report;
    std::ifstream in(path);
    std::string line, previous;
    while (std::getline(in, line)) {
        // rfind from position 0 is a prefix test.
        if (line.rfind("pid=", 0) == 0)
            report.pid = std::stoi(line.substr(4));
        if (line.rfind("env=TAVREL_TOKEN=", 0) == 0)
            report.token = line.substr(17);
        // The id and filename are the argument after their flag: "arg=--id" then "arg=42" gives
        // "42", with the "arg=" cut off.
        if (previous == "arg=--id")
            report.job_id = line.substr(4);
        if (previous == "arg=--filename")
            report.filename = line.substr(4);
        previous = line;
    }
    return report;
}

// The task's side of the service API: one print_file_update per state, each waiting for its reply.
inline const char* const reporter_script = R"(import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:9631/jsonrpc") as ws:
        for n, state in enumerate(sys.argv[3:]):
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n + 1, "method": "print_file_update",
                                      "params": [sys.argv[1], int(sys.argv[2]), int(state), 7]}))
            while json.loads(await asyncio.wait_for(ws.recv(), 20)).get("id") != n + 1:
                pass
asyncio.run(main())
)";

// State shared by the tests: set_up writes the settings and routes, prepare_database the rows, and
// the push methods drive the first session of the XMPP server.
class cloud_print_run {
public:
    // Points the service's Cloud Print settings at the servers and gives the cloud its default answers.
    void set_up() {
        ::chmod(folder.path().c_str(), 0755);
        winapi::registry_key key;
        // An assertion that fails here returns from set_up, leaving the later settings unwritten.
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
        // The port goes in as a DWORD, not a string like the others.
        ASSERT_EQ(winapi::reg_set_dword(key, gcp::settings::push_port_value, xmpp.port), 0u);

        // report_states runs this script.
        std::ofstream(reporter) << reporter_script;

        cloud().routes["/o/oauth2/token"] =
            json_route(200, "{\"access_token\":\"" + std::string(access_token) + "\",\"expires_in\":3600}");
        // The listed printer's tag "id=uuid-p" matches the uuid prepare_database saves.
        cloud().routes["/cloudprint/list"] =
            json_route(200, "{\"success\":true,\"request\":{\"user\":\"" + std::string(user) +
                                "\"},\"printers\":[{\"id\":\"cloud-p\",\"ownerId\":\"" + user +
                                "\",\"tags\":[\"id=uuid-p\"]}]}");
        cloud().routes["/cloudprint/control"] = json_route(200, "{\"success\":true}");
        // No jobs by default; a test replaces the route to hand out jobs.
        cloud().routes["/cloudprint/fetch"] = json_route(200, "{\"success\":true,\"jobs\":[]}");
    }

    // The service's database made by a first run, then given the printer, the account and the task
    // program; adjust changes the printer before it is saved.
    void prepare_database(const std::string& helper,
                          const std::function<void(tavrel::printer&)>& adjust = {}) {
        {
            // The first run makes the database; its block ends before the database is opened here,
            // so the program has ended by then.
            child first({TAVREL_SERVICE_PROGRAM}, {"TAVREL_LOG_LEVEL=3"}, log_path);
            ASSERT_TRUE(first.started());
            ASSERT_TRUE(
                run_until([this] { return log().find("Starting run loop") != std::string::npos; }, guard_ms))
                << log();
            // The service must end with 0 on SIGTERM.
            ASSERT_EQ(first.finish(SIGTERM), 0) << log();
        }
        open_database();
        const auto printer = make_ref<tavrel::printer>();
        printer->uuid = "uuid-p";
        printer->name = "Office";
        printer->display_name = "Office printer";
        const auto& defaults = tavrel::printer::media::defaults();
        printer->media_sizes = {defaults[0], defaults[3]};
        // adjust sees the printer before its first save.
        if (adjust)
            adjust(*printer);
        ASSERT_TRUE(printer->save(true));
        printer_oid = printer->oid;
        // The account row's URI carries the escaped refresh token, and select_service ties it to
        // the saved printer.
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
        // Replaces the service's database with an in-memory one as the open database.
        close_database();
    }
    void open_database() {
        ASSERT_TRUE(
            rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "Marnwick/Tavrel/data")));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
    }
    static void close_database() { rivlet::database::manager::create(u":memory:"); }

    std::string log() const { return read_file(log_path); }
    // Counts occurrences in the whole log, so times 2 waits for a second one.
    bool wait_for_log(const std::string& text, std::size_t times = 1) const {
        return run_until([this, &text, times] { return count_of(log(), text) >= times; }, guard_ms);
    }
    // Matches the path exactly.
    std::vector<cloud_request> requests_to(const std::string& path) const {
        std::vector<cloud_request> found;
        for (const auto& r : cloud().seen)
            if (r.path == path)
                found.push_back(r);
        return found;
    }
    // Sorted by path, so the order does not depend on the directory's.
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
        ASSERT_TRUE(run_until([this] { return !xmpp.sessions.empty(); }, guard_ms)) << log();
        const auto s = xmpp.sessions.front();
        // Counts in everything the session has received so far, which is why the second stream
        // opening waits for a count of 2.
        const auto wait = [&s](const std::string& piece, std::size_t times = 1) {
            return run_until([&] { return count_of(s->received, piece) >= times; }, guard_ms);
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
        // Everything the service sends up to its subscription has arrived before the push goes
        // out.
        ASSERT_TRUE(wait("</subscribe></iq>"));
        send_push(printer_id);
    }

    // A further push on the subscribed session.
    void send_push(const std::string& printer_id) {
        // Needs push to have run first: it writes on the first session without any handshake.
        const auto s = xmpp.sessions.front();
        // The push data is the printer id in base64.
        s->send("<message from=\"" + std::string(channel) + "\" to=\"" + user + "/r\"><push:push channel=\"" +
                channel + "\" xmlns:push=\"google:push\"><push:data>" + rivlet::base64::encode(printer_id) +
                "</push:data></push:push></message>");
    }

    // Sends the states as the task of the report would.
    int report_states(const task_report& task, const std::vector<int>& states) {
        // The script reads the token as argv[1] and passes argv[2] through int(), so the job id
        // must be a number; each state is sent in turn and waits for its reply.
        std::vector<std::string> words = {"/usr/bin/python3", reporter, task.token, task.job_id};
        for (const int state : states)
            words.push_back(std::to_string(state));
        child python(words, {}, folder / "reporter.log");
        // The script's exit code, or -1 when it was killed or did not end within the guard.
        return python.wait();
    }

    // Members initialise in declaration order, so folder must come before those built from its
    // path.
    temp_folder folder;
    program_data_scope scope{folder.path()};
    cloud_origin server{folder / "ca.pem"};
    xmpp_server xmpp;
    const std::string log_path = folder / "service.log";
    const std::string reporter = folder / "reporter.py";
    // Set by prepare_database; zero until it has run.
    std::int64_t printer_oid = 0;
    std::int64_t namespace_oid = 0;
};

} // namespace tavrel_test::cloud_run
