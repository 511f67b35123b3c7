// Tests of TavrelService run in a console on a fresh application-data folder: it starts, says where it
// serves, runs until SIGINT or SIGTERM, terminates every component and ends with 0; a second start
// upgrades nothing; a stop lets the jobs taken in answer, takes no more and is bounded; what is normal
// on this platform is not logged as a fault; a port another program holds is told plainly.
#include "configuration.h"
#include "daemon_win32.h"
#include "service_entry.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "support/loopback_peers.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

TEST(ConsoleRun, RunsUntilASignalStopsItAndASecondStartUpgradesNothing) {
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope(folder.path());
    const struct {
        int signal_number;
        const char* log_level;
        bool upgrades;
    } runs[] = {
        {SIGINT, "3", true},
        {SIGTERM, "10", false},
    };
    for (const auto& run : runs) {
        tavrel_test::service_process service(folder.path(), run.log_level);
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
        // The AirPrint manager watches the Bonjour service through the daemon's watcher: the hook
        // must survive the order in which the process's statics are made (its word is a debug line).
        if (std::string(run.log_level) == "10") {
            EXPECT_TRUE(service.wait_for("mDNSResponder was changed( running = ")) << service.log();
        }
        EXPECT_EQ(service.stop_with(run.signal_number), 0) << service.log();
        const std::string& log = service.log();
        EXPECT_NE(log.find("Finished run loop"), std::string::npos) << log;
        EXPECT_EQ(log.find("upgrading database") != std::string::npos, run.upgrades) << log;
        // will_terminate ran on the daemon: its line is a debug one.
        EXPECT_EQ(log.find("daemon_impl::will_terminate") != std::string::npos,
                  std::string(run.log_level) == "10")
            << log;
    }

    // The file the two runs shared holds the schema and the one default namespace.
    const std::string database = folder / "Marnwick/Tavrel/data";
    ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(database)));
    const rivlet::smart_ref<rivlet::database::manager> db = rivlet::database::manager::instance();
    ASSERT_EQ(db->exec(tavrel::daemon_win32::key_statement()), 0);
    EXPECT_EQ(*db->user_version(), daemon_impl::schema_version);
    EXPECT_EQ(tavrel::count<tavrel::nomspace>(), 1);
}

// ---- what the log says at start

// Set up as a user does, the service starts in this namespace (only loopback, no hardware address, no
// printer connections of root's own): the machine identifier falls back and the connections key is
// missing, both normal here, and neither shows among the warnings and errors. The ready line says where
// the service listens.
TEST(ConsoleRun, SaysWhereItListensAndLogsWhatIsNormalHereBelowTheDefault) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's ports need this program's own network namespace";
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope(folder.path());
    const std::vector<std::string> quiet = {"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=2"};

    // The set-up makes the database, and with it the machine identifier.
    tavrel_test::service_process setup({"--setup", TAVREL_DESKTOP_PROGRAM, folder / "root"}, quiet);
    ASSERT_EQ(setup.finish(), 0) << setup.log();
    EXPECT_EQ(setup.log().find("GetAdaptersInfo() failed"), std::string::npos) << setup.log();

    {
        tavrel_test::service_process service({}, quiet);
        ASSERT_TRUE(tavrel_test::wait_for_pong()) << service.log();
        ASSERT_EQ(service.stop_with(SIGTERM), 0) << service.log();
        const std::string log = service.log();
        EXPECT_EQ(log.find("RegOpenKey() failed"), std::string::npos) << log;
        // Info lines stay out from the first line on, not only once the daemon has read its settings.
        EXPECT_EQ(log.find("setting up dns on port"), std::string::npos) << log;
        EXPECT_EQ(log.find("ready:"), std::string::npos) << log;
    }

    tavrel_test::service_process service(folder.path(), "10");
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    ASSERT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    const std::string log = service.log();
    const std::string ready =
        "ready: port 9631 on every interface (IPP, IPP over TLS, the service API), port 53 on "
        "every interface (DNS)";
    EXPECT_EQ(tavrel_test::count_of(log, ready), 1u) << log;
    EXPECT_LT(log.find(ready), log.find("Starting run loop")) << log;
    // Still there for whoever looks closer, in the system's own words.
    std::error_code ignored;
    if (!std::filesystem::exists("/root/.cups", ignored)) {
        EXPECT_NE(log.find("RegOpenKey() failed: 2"), std::string::npos) << log;
    }
}

// ---- the graceful stop

constexpr const char* console_printer_uuid = "6c1e0f52-93d4-4a7b-b8e2-5f0d7a9c3e14";

// Print-Job of one document under the job name given with -d jobname=...
constexpr const char* console_print_job_test = R"({
    NAME "Print-Job $jobname"
    OPERATION Print-Job
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR naturalLanguage attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name $user
    ATTR name job-name $jobname
    ATTR mimeMediaType document-format application/pdf
    FILE $filename
    STATUS successful-ok
}
)";

// Waits (in short sleeps, up to a failure guard) for condition; its last result.
bool console_wait(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrel_test::guard_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A connection to the service's port; -1 when none.
int console_connect() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(daemon_impl::service_port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// What the peer sends until text has come, it closes, or the guard passes.
std::string console_read_until(int s, const std::string& text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavrel_test::guard_ms);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{s, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[1024];
        const ssize_t n = ::read(s, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A Print-Job whose head has been taken in (the service said 100 Continue) and whose body never comes.
int console_unfinished_request() {
    const int s = console_connect();
    if (s < 0)
        return -1;
    const std::string head = std::string("POST /printer/") + console_printer_uuid +
                             " HTTP/1.1\r\nHost: localhost:9631\r\nContent-Type: application/ipp\r\n"
                             "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
    if (!tavrel_test::send_all(s, head) ||
        console_read_until(s, "\r\n\r\n").find(" 100 ") == std::string::npos) {
        ::close(s);
        return -1;
    }
    return s;
}

// The service's first run made the database; a folder printer keeping its jobs' documents in kept is
// added, whose print task is the program at helper.
void console_add_folder_printer(const std::string& program_data, const std::string& kept,
                                const std::string& helper) {
    ASSERT_TRUE(
        rivlet::database::manager::create(winapi::utf8_to_utf16(program_data + "/Marnwick/Tavrel/data")));
    ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
    const rivlet::smart_ref<tavrel::printer> row = rivlet::make_ref<tavrel::printer>();
    row->uuid = console_printer_uuid;
    row->name = "Burst";
    row->display_name = "Burst";
    row->set<int>("virtual", tavrel::printer::keep_in_folder);
    row->directory = kept;
    row->media_sizes = {rivlet::make_ref<tavrel::printer::media>(
        "na_letter_8.5x11in", "Letter", 0, tavrel::printer::media::letter, 21590, 27940, 612, 792)};
    row->media_sizes[0]->ready = true;
    ASSERT_TRUE(row->save(true));
    const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
    ASSERT_TRUE(settings);
    settings->set_helper_path(helper);
    ASSERT_TRUE(settings->save(true));
    rivlet::database::manager::create(u":memory:");
}

class ConsoleStop : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service's port needs this program's own network namespace";
        {
            tavrel_test::service_process first(folder.path(), "3");
            ASSERT_TRUE(first.wait_for("Starting run loop")) << first.log();
            ASSERT_EQ(first.stop_with(SIGTERM), 0) << first.log();
        }
        std::filesystem::create_directories(kept);
        // The real print task, held back until the test opens the gate, so that every job is taken in
        // and still waits for its task when the stop comes. The hold has its own bound: a task never
        // outlives the test by much.
        std::ofstream(helper) << "#!/bin/sh\nn=0\nwhile [ ! -e '" << gate
                              << "' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n + 1)); done\nexec '"
                              << TAVREL_DESKTOP_PROGRAM << "' \"$@\"\n";
        ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
        console_add_folder_printer(folder.path(), kept, helper);
        std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
        std::ofstream(test_file) << console_print_job_test;
    }
    void TearDown() override { std::ofstream{gate}; }

    std::pair<int, std::string> print(const std::string& name) const {
        return tavrel_test::run_command("ipptool -T 60 -t -d jobname=" + name + " -f " + document +
                                        " ipp://localhost:9631/printer/" + console_printer_uuid + " " +
                                        test_file);
    }
    std::size_t documents_kept() const {
        std::size_t count = 0;
        std::error_code ignored;
        for (std::filesystem::directory_iterator entry(kept, ignored), end; !ignored && entry != end;
             entry.increment(ignored))
            ++count;
        return count;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    const std::string kept = folder / "kept";
    const std::string gate = folder / "gate";
    const std::string helper = folder / "task.sh";
    const std::string document = folder / "document.pdf";
    const std::string test_file = folder / "print-job.test";
};

// SIGTERM during a burst of Print-Jobs: every job taken in (its document already in the folder) gets
// its real answer; a request that comes during the stop is refused and leaves nothing; a request that
// never ends holds the stop no longer than its limit.
TEST_F(ConsoleStop, ASigtermLetsEveryJobTakenInAnswerTakesNoMoreAndIsBounded) {
    tavrel_test::service_process service(folder.path(), "3");
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();

    constexpr std::size_t clients = 6;
    std::vector<std::pair<int, std::string>> answers(clients);
    {
        // However the checks below end, the gate opens and every client is waited for.
        struct clients_end {
            std::vector<std::thread> threads;
            std::string gate;
            ~clients_end() {
                std::ofstream{gate};
                for (std::thread& thread : threads)
                    thread.join();
            }
        } burst{{}, gate};
        for (std::size_t i = 0; i < clients; ++i)
            burst.threads.emplace_back(
                [this, &answers, i] { answers[i] = print("burst-" + std::to_string(i)); });
        const int unfinished = console_unfinished_request();
        EXPECT_GE(unfinished, 0) << service.log();
        // Every job is taken in: its document is in the folder and its task waits at the gate.
        EXPECT_TRUE(console_wait([this] { return documents_kept() == clients; })) << service.log();

        EXPECT_TRUE(service.send_signal(SIGTERM));
        EXPECT_TRUE(service.wait_for("stopping: no new requests are taken")) << service.log();
        const int late = console_connect();
        EXPECT_GE(late, 0) << service.log();
        if (late >= 0) {
            EXPECT_TRUE(tavrel_test::send_all(late, "GET /ping HTTP/1.1\r\nHost: localhost:9631\r\n\r\n"));
            EXPECT_EQ(console_read_until(late, "\r\n\r\n").substr(0, 12), "HTTP/1.1 503") << service.log();
            ::close(late);
        }
        std::ofstream{gate};
        EXPECT_EQ(service.finish(), 0) << service.log();
        if (unfinished >= 0)
            ::close(unfinished);
    }
    const std::string log = service.log();
    for (std::size_t i = 0; i < clients; ++i) {
        EXPECT_EQ(answers[i].first, 0) << answers[i].second << log;
        EXPECT_EQ(answers[i].second.find("service-unavailable"), std::string::npos) << answers[i].second;
        EXPECT_TRUE(std::filesystem::exists(kept + "/burst-" + std::to_string(i) + ".pdf")) << i;
    }
    EXPECT_EQ(documents_kept(), clients);
    EXPECT_NE(log.find("refusing a request: the server is stopping"), std::string::npos) << log;
    // The request whose body never came held the stop until its limit, not longer.
    EXPECT_NE(log.find("stopping with 1 requests unanswered after 10000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("Finished run loop"), std::string::npos) << log;
}

// A second signal does not wait for the requests under way.
TEST_F(ConsoleStop, ASecondSignalStopsAtOnce) {
    tavrel_test::service_process service(folder.path(), "3");
    ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
    const int unfinished = console_unfinished_request();
    ASSERT_GE(unfinished, 0) << service.log();
    ASSERT_TRUE(service.send_signal(SIGINT));
    EXPECT_TRUE(service.wait_for("waiting up to 10000 ms for 1 under way")) << service.log();
    EXPECT_EQ(service.stop_with(SIGINT), 0) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("asked again to stop: stopping at once"), std::string::npos) << log;
    EXPECT_EQ(log.find("requests unanswered"), std::string::npos) << log;
    ::close(unfinished);
}

} // namespace

namespace {

// A socket of another program's bound to a port of this namespace on every address of one family (TCP
// listening, or UDP); -1 when it cannot be had.
int hold_port(int family, int type, int port) {
    const int s = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const int on = 1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof v4;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (type == SOCK_STREAM && ::listen(s, 4) != 0)) {
        ::close(s);
        return -1;
    }
    return s;
}

// The sockets a test holds, closed when it ends.
struct held_ports {
    std::vector<int> sockets;
    ~held_ports() {
        for (const int s : sockets)
            ::close(s);
    }
};

// A start whose port another program holds: on one family it serves on the other and its ready line
// says so; on both it makes nothing (no database, no key, no certificate), says so in one line and
// exits 1. Another program on port 53 is told in the same words, and the service runs without DNS.
TEST(ConsoleRun, APortOfAnotherProgramIsToldInPlainWordsAndTheReadyLineSaysWhatServes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's ports need this program's own network namespace";
    const std::string serves = "(IPP, IPP over TLS, the service API";
    const struct {
        const char* name;
        std::vector<std::tuple<int, int, int>> held; // family, type, port
        int exit_code;
        std::vector<std::string> said;
    } cases[] = {
        {"IPv4 taken",
         {{AF_INET, SOCK_STREAM, 9631}},
         0,
         {"port 9631 on IPv4 is in use by another program: serving on IPv6 only",
          "ready: port 9631 on IPv6 only " + serves +
              "; IPv4 is in use by another program), port 53 on every interface (DNS)"}},
        {"both taken",
         {{AF_INET, SOCK_STREAM, 9631}, {AF_INET6, SOCK_STREAM, 9631}},
         tavrel::failed_exit_code,
         {"port 9631 is in use by another program: the service does not start"}},
        {"DNS over UDP taken",
         {{AF_INET, SOCK_DGRAM, 53}},
         0,
         {"port 53 is in use by another program",
          "ready: port 9631 on every interface " + serves +
              "), port 53 over TCP/IPv4, TCP/IPv6, UDP/IPv6 only (DNS; UDP/IPv4 is in use by another "
              "program)"}},
        {"DNS taken",
         {{AF_INET, SOCK_STREAM, 53},
          {AF_INET6, SOCK_STREAM, 53},
          {AF_INET, SOCK_DGRAM, 53},
          {AF_INET6, SOCK_DGRAM, 53}},
         0,
         {"port 53 is in use by another program\n",
          "ready: port 9631 on every interface " + serves +
              "), no DNS server (port 53 is in use by another program)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrel_test::temp_folder folder;
        held_ports held;
        for (const auto& [family, type, port] : c.held) {
            held.sockets.push_back(hold_port(family, type, port));
            ASSERT_GE(held.sockets.back(), 0) << errno;
        }
        tavrel_test::service_process service(folder.path(), "3");
        if (c.exit_code == 0) {
            ASSERT_TRUE(service.wait_for("Starting run loop")) << service.log();
            EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
        } else {
            EXPECT_EQ(service.finish(), c.exit_code) << service.log();
            for (const char* made : {"data", "tls-certificate.pem", "tls-key.pem", "Spooler"})
                EXPECT_FALSE(std::filesystem::exists(folder / ("Marnwick/Tavrel/" + std::string(made))))
                    << made;
            EXPECT_EQ(service.log().find("ready:"), std::string::npos) << service.log();
        }
        const std::string log = service.log();
        for (const std::string& line : c.said)
            EXPECT_EQ(tavrel_test::count_of(log, line), 1u) << line << "\n" << log;
        // Never the bind's error number, nor a socket that could not be made.
        EXPECT_EQ(log.find("bind() failed"), std::string::npos) << log;
        EXPECT_EQ(log.find("server socket"), std::string::npos) << log;
    }
}

} // namespace
