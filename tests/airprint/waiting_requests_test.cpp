// Tests of what IPP requests hold of libcups's string pool while they wait, through the HTTP server on
// loopback: a secure printer's logon check and refusal, a job's print task and a preflight hold no
// parsed message and are answered with the request's own values; the pool is divided by peer.
#include "airprint.h"
#include "print_job.h"
#include "request.h"

#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include "printer_fixtures.h"
#include "support/airprint_host.h"
#include "support/loopback_acceptor.h"
#include "support/loopback_peers.h"
#include "support/text.h"

#include "airprint/ipp_bytes.h"

#include <cups/ipp.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace waiting_requests_test {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

// The requests' service, whose logon checks wait until the test answers them.
class held_logon_host : public tavrel_test::airprint_host {
public:
    void check_logon(const std::string& user, const std::string& password, const smart_ref<rivlet::endpoint>&,
                     std::function<void(airprint::logon_result result)> done) override {
        checks.push_back({user + ":" + password, std::move(done)});
    }
    void reset_checks() { checks.clear(); }

    std::vector<std::pair<std::string, std::function<void(airprint::logon_result result)>>> checks;
};

held_logon_host waiting_host;

// Bound before any test runs, ahead of the manager's binding of every path.
const bool waiting_binding_bound = [] {
    http::server::bind_post("/waiting/", "application/ipp", airprint::request_factory(waiting_host),
                            airprint::ipp_body_was_received, airprint::ipp_message_was_received);
    return true;
}();

// count job attributes whose names no other request uses, for a message that holds many texts.
void add_distinct_names(ipp_t* message, const std::string& tag, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = "x-" + tag + "-" + std::to_string(i);
        ippAddString(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, name.c_str(), nullptr, "v");
    }
}

// One answer as curl received it.
struct heard_answer {
    int http_status = 0;
    int ipp_status = -1;
    int request_id = -1;
    std::vector<std::string> job_names;
    std::string job_id;
    // "name=values" of each attribute of the unsupported-attributes group.
    std::vector<std::string> unsupported;
};

class WaitingRequests : public tavrel_test::PrinterRows {
protected:
    void SetUp() override {
        PrinterRows::SetUp();
        ASSERT_TRUE(waiting_binding_bound);
        secure = colour_duplex_secure();
        manager->did_initialize();
        std::filesystem::create_directory(folder / "spool");
        std::filesystem::create_directory(folder / "jobs");
        waiting_host.spool_file = [this] {
            std::string pattern = folder / "spool/XXXXXX";
            const int descriptor = ::mkstemp(pattern.data());
            if (descriptor < 0)
                return std::string();
            ::close(descriptor);
            return pattern;
        };
        waiting_host.job_filename = [this](const smart_ref<tavrel::printer>&,
                                           const smart_ref<tavrel::printer::job>& job,
                                           const std::string& source, const std::string& extension) {
            const std::string to = folder / ("jobs/" + std::to_string(++job_files) + extension);
            if (::rename(source.c_str(), to.c_str()) != 0)
                return false;
            job->set_filename(to);
            return true;
        };
        waiting_host.print = [this](const smart_ref<tavrel::printer>&,
                                    const smart_ref<tavrel::printer::job>& job, bool,
                                    airprint::host::state_completion completion) {
            tasks.emplace_back(job, std::move(completion));
        };
        // The answer waits for the test's report, however slow the machine.
        airprint::job_daemon::first_report_timeout_ms = 600000;
        ASSERT_TRUE(server.is_open());
        port = server.port;
    }
    void TearDown() override {
        if (curl.joinable())
            tavrel_test::run_until([this] { return curl_done.load(); }, 60000);
        if (curl.joinable())
            curl.join();
        server.close();
        tavrel_test::run_until([] { return http::server::connection_count() == 0; });
        manager->will_terminate();
        tasks.clear();
        waiting_host.reset();
        waiting_host.reset_checks();
        airprint::job_daemon::first_report_timeout_ms = airprint::default_first_report_timeout_ms;
    }
    // A request of the operation to the secure printer, with request id id.
    ipp_t* request_for(ipp_op_t operation, int id) const {
        ipp_t* message = ippNewRequest(operation);
        ippSetRequestId(message, id);
        const std::string uri = "ipp://localhost:" + std::to_string(port) + "/printer/" + secure->uuid;
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        return message;
    }
    // The bytes of message (deleted) with many texts more, which its answer does not need.
    std::string with_many_texts(ipp_t* message) const {
        add_distinct_names(message, std::to_string(ippGetRequestId(message)), texts);
        const std::string bytes = tavrel_test::serialised(message);
        ippDelete(message);
        return bytes;
    }

    // Starts curl posting body over TLS with credentials; what it heard is read by answer_of once it
    // has ended.
    void start_curl(const std::string& body, const std::string& credentials) {
        std::ofstream(folder / "request.bin", std::ios::binary) << body;
        std::filesystem::remove(folder / "answer.bin");
        const std::string command = "curl -sS --http1.1 -k -u '" + credentials +
                                    "' -H 'Content-Type: application/ipp' --data-binary @" +
                                    (folder / "request.bin") + " -o " + (folder / "answer.bin") +
                                    " -w '%{http_code}' https://127.0.0.1:" + std::to_string(port) +
                                    "/waiting/";
        curl_done = false;
        curl = std::thread([this, command] {
            curl_output = tavrel_test::run_command(command).second;
            curl_done = true;
        });
    }
    heard_answer answer_of() {
        heard_answer heard;
        EXPECT_TRUE(tavrel_test::run_until([this] { return curl_done.load(); }, 60000));
        curl.join();
        heard.http_status = std::atoi(curl_output.c_str());
        ipp_t* reply = tavrel_test::parsed(tavrel_test::read_file(folder / "answer.bin"));
        if (reply == nullptr)
            return heard;
        heard.ipp_status = ippGetStatusCode(reply);
        heard.request_id = ippGetRequestId(reply);
        heard.job_id = tavrel_test::find_text(reply, "job-id");
        for (ipp_attribute_t* attribute = ippFirstAttribute(reply); attribute != nullptr;
             attribute = ippNextAttribute(reply)) {
            const char* name = ippGetName(attribute);
            if (name != nullptr && std::string(name) == "job-name")
                heard.job_names.push_back(tavrel_test::value_text(attribute));
            if (ippGetGroupTag(attribute) == IPP_TAG_UNSUPPORTED_GROUP)
                heard.unsupported.push_back(std::string(name) + "=" + tavrel_test::value_text(attribute));
        }
        ippDelete(reply);
        return heard;
    }

    static constexpr int texts = 3000;
    smart_ref<airprint::manager> manager = airprint::manager::instance();
    smart_ref<tavrel::printer> secure;
    tavrel_test::loopback_acceptor server{true};
    std::uint16_t port = 0;
    int job_files = 0;
    std::vector<std::pair<smart_ref<tavrel::printer::job>, airprint::host::state_completion>> tasks;
    std::thread curl;
    std::atomic<bool> curl_done{false};
    std::string curl_output;
};

// Each operation of a secure printer that checks a logon, with the right and a wrong password, and with
// a check that was not made (too many under way): while the check runs, after a refusal (whose answer
// waits for its schedule) and while a job's or a preflight's print task has not reported, the request
// holds nothing of the pool; the answer then carries the request's id and what its values asked for. A
// check not made is answered server-error-busy, never with the challenge that asks for the password
// again.
TEST_F(WaitingRequests, ARequestHoldsNothingOfThePoolWhileItWaitsAndIsAnsweredWithItsOwnValues) {
    const smart_ref<tavrel::printer::job> stored = make_ref<tavrel::printer::job>();
    stored->set_printer_id(secure->oid);
    stored->set_state(tavrel::completed);
    stored->set_username("alice");
    stored->set_name("alice's report");
    ASSERT_TRUE(stored->save(true));
    const std::string document = "%PDF-1.4\n%%EOF\n";
    // Get-Jobs names job-name among its texts, and the print operations a second side that the
    // printer does not honour, which the answer names.
    const auto get_jobs = [this](int id) {
        ipp_t* message = request_for(IPP_OP_GET_JOBS, id);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "completed");
        const char* const names[] = {"job-id", "job-name"};
        ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, names);
        return with_many_texts(message);
    };
    const auto print = [this, &document](ipp_op_t operation, int id) {
        ipp_t* message = request_for(operation, id);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                     "application/pdf");
        const char* const sides[] = {"one-sided", "two-sided-long-edge"};
        ippAddStrings(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", 2, nullptr, sides);
        return with_many_texts(message) + (operation == IPP_OP_PRINT_JOB ? document : "");
    };
    const std::vector<std::string> second_side = {"sides=two-sided-long-edge"};
    using result = airprint::logon_result;
    const struct {
        const char* name;
        std::string body;
        result logon;
        int request_id;
        // Whether a print task runs, and what it reports.
        bool task;
        int reported;
        int ipp_status;
        std::vector<std::string> unsupported;
    } cases[] = {
        {"Get-Jobs", get_jobs(101), result::passed, 101, false, 0, IPP_STATUS_OK, {}},
        {"Get-Jobs refused", get_jobs(102), result::refused, 102, false, 0, -1, {}},
        {"Get-Jobs not checked", get_jobs(106), result::busy, 106, false, 0, IPP_STATUS_ERROR_BUSY, {}},
        {"Print-Job", print(IPP_OP_PRINT_JOB, 103), result::passed, 103, true, tavrel::processing,
         IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, second_side},
        {"Print-Job refused", print(IPP_OP_PRINT_JOB, 104), result::refused, 104, false, 0, -1, {}},
        {"Print-Job not checked",
         print(IPP_OP_PRINT_JOB, 107),
         result::busy,
         107,
         false,
         0,
         IPP_STATUS_ERROR_BUSY,
         {}},
        {"Validate-Job's preflight", print(IPP_OP_VALIDATE_JOB, 105), result::passed, 105, true,
         tavrel::completed, IPP_STATUS_OK_IGNORED_OR_SUBSTITUTED, second_side},
        {"Validate-Job not checked",
         print(IPP_OP_VALIDATE_JOB, 108),
         result::busy,
         108,
         false,
         0,
         IPP_STATUS_ERROR_BUSY,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waiting_host.reset_checks();
        tasks.clear();
        const std::string credentials = c.logon == result::refused ? "alice:wrong" : "alice:secret";
        start_curl(c.body, credentials);
        ASSERT_TRUE(tavrel_test::run_until([] { return waiting_host.checks.size() == 1; }, 60000));
        EXPECT_EQ(waiting_host.checks[0].first, credentials);
        EXPECT_EQ(airprint::request::pooled_texts_in_all(), 0u) << "while the logon check runs";
        // The check's end, let go of as the service's check lets go of it. A large message is deleted
        // at its peer's next turn; a refusal's answer waits for its schedule, which cannot have come
        // by then.
        std::exchange(waiting_host.checks[0].second, nullptr)(c.logon);
        EXPECT_TRUE(
            tavrel_test::run_until([] { return airprint::request::pooled_texts_in_all() == 0; }, 60000))
            << "once the check has ended";
        if (c.task) {
            ASSERT_TRUE(tavrel_test::run_until([this] { return tasks.size() == 1; }, 60000));
            EXPECT_EQ(airprint::request::pooled_texts_in_all(), 0u) << "while the print task runs";
            tasks[0].first->set_state(c.reported);
            tasks[0].first->save(false);
            tasks[0].second(c.reported, 0);
        }
        const heard_answer heard = answer_of();
        if (!c.task) {
            EXPECT_TRUE(tasks.empty()) << "nothing runs for a logon that did not pass";
        }
        EXPECT_EQ(heard.http_status, c.ipp_status >= 0 ? 200 : 401) << curl_output;
        EXPECT_EQ(heard.ipp_status, c.ipp_status);
        if (c.ipp_status < 0)
            continue;
        EXPECT_EQ(heard.request_id, c.request_id);
        EXPECT_EQ(heard.unsupported, c.unsupported);
        if (std::string(c.name) == "Get-Jobs") {
            EXPECT_EQ(heard.job_names, std::vector<std::string>{"alice's report"});
        }
        if (std::string(c.name) == "Print-Job") {
            EXPECT_EQ(heard.job_id, std::to_string(tasks[0].first->oid));
        }
        EXPECT_EQ(airprint::request::pooled_texts_in_all(), 0u);
    }
}

// Requests whose answers wait with their messages (an operation that keeps them), from three peers on
// loopback addresses of their own.
int kept_processed = 0;
std::vector<airprint::request::respond_function> kept_answers;

class keeping_request : public airprint::request {
public:
    using airprint::request::request;
    void process_ipp(const respond_function& respond) override {
        ++kept_processed;
        kept_answers.push_back(respond);
    }
};

const bool keeping_binding_bound = [] {
    http::server::bind_post(
        "/keeping", "application/ipp",
        [](const smart_ref<http::connection>& source, std::int32_t method, std::uint16_t major,
           std::uint16_t minor, const smart_ref<rivlet::uri>& target) -> smart_ref<http::request> {
            return make_ref<keeping_request>(method, major, minor, target, source, &waiting_host);
        },
        airprint::ipp_body_was_received, airprint::ipp_message_was_received);
    return true;
}();

class DividedPool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keeping_binding_bound);
        kept_processed = 0;
        kept_answers.clear();
        ASSERT_TRUE(server.is_open());
        port = server.port;
    }
    void TearDown() override {
        kept_answers.clear();
        for (const int s : clients)
            ::close(s);
        server.close();
        tavrel_test::run_until([] { return http::server::connection_count() == 0; });
    }

    // One request of names different texts from the address from, on a new connection: true when it
    // is processed (and its answer kept), false when it is answered server-error-busy at once.
    bool taken_from(const char* from, int names) {
        ipp_t* message = ippNewRequest(IPP_OP_VALIDATE_JOB);
        ippSetRequestId(message, ++sent);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://localhost/printer/keeping");
        add_distinct_names(message, std::to_string(sent), names);
        const std::string ipp = tavrel_test::serialised(message);
        ippDelete(message);
        const int s = tavrel_test::connect_loopback(port, from);
        EXPECT_GE(s, 0);
        if (s < 0)
            return false;
        clients.push_back(s);
        const std::string head =
            "POST /keeping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
            "Content-Length: " +
            std::to_string(ipp.size()) + "\r\n\r\n";
        const int before = kept_processed;
        tavrel_test::serve_while([&] { tavrel_test::send_all(s, head + ipp); });
        EXPECT_TRUE(tavrel_test::run_until([&]() -> bool {
            pollfd ready{s, POLLIN, 0};
            return kept_processed > before || ::poll(&ready, 1, 0) > 0;
        }));
        if (kept_processed > before)
            return true;
        std::string received;
        tavrel_test::serve_while([&] {
            char buffer[4096];
            for (ssize_t n; received.find("\r\n\r\n") == std::string::npos &&
                            (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
                received.append(buffer, static_cast<std::size_t>(n));
            // The IPP header behind the HTTP head: version, status, request id.
            while (received.size() < received.find("\r\n\r\n") + 12) {
                const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
        });
        const std::size_t body = received.find("\r\n\r\n");
        EXPECT_NE(body, std::string::npos);
        if (body == std::string::npos || received.size() < body + 12)
            return false;
        const int status = static_cast<unsigned char>(received[body + 6]) << 8 |
                           static_cast<unsigned char>(received[body + 7]);
        EXPECT_EQ(status, IPP_STATUS_ERROR_BUSY);
        return false;
    }

    tavrel_test::loopback_acceptor server;
    std::uint16_t port = 0;
    std::vector<int> clients;
    int sent = 0;
};

// One peer whose requests under way keep their texts takes no more than the pool divided between it
// and one newcomer, then is told busy; another peer holding none is served beside it, and a third
// too, while the first is still told busy.
TEST_F(DividedPool, ThePeerHoldingMostIsToldBusyWhileAPeerUnderItsShareIsServed) {
    constexpr int names = 3500;
    constexpr std::size_t bound = airprint::request::max_pooled_texts_in_all;
    int taken = 0;
    while (taken < 10 && taken_from("127.0.0.2", names))
        ++taken;
    const std::size_t each = airprint::request::pooled_texts_in_all() / static_cast<std::size_t>(taken);
    ASSERT_GT(each, static_cast<std::size_t>(names));
    EXPECT_EQ(static_cast<std::size_t>(taken), bound / 2 / each);
    EXPECT_TRUE(taken_from("127.0.0.3", names)) << "a peer holding none";
    EXPECT_FALSE(taken_from("127.0.0.2", names)) << "the peer holding most";
    EXPECT_TRUE(taken_from("127.0.0.4", names)) << "a third peer holding none";
    EXPECT_LE(airprint::request::pooled_texts_in_all(), bound);

    // Once its answers are given, the first peer is served again.
    // An answer function holds its request: each goes once it has answered.
    for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i)
        std::exchange(kept_answers[i], nullptr)(nullptr, true);
    EXPECT_TRUE(tavrel_test::run_until([&] { return airprint::request::pooled_texts_in_all() == 2 * each; }));
    EXPECT_TRUE(taken_from("127.0.0.2", names));
}

} // namespace waiting_requests_test
