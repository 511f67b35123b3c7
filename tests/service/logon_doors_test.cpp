// Password checks at both of the service's doors, the service API's login over its WebSocket and the
// Basic credentials of a secure printer over TLS, against the running service program in this test
// program's own network namespace, with PAM that holds each check at a gate: while checks wait there,
// the service answers a probe from another address over HTTP, IPP and DNS, reads nothing further of
// the connections that asked, and writes nothing of their documents. With the gate open, each check
// still leaves its line: a login counts once against its address, and a job is checked once; a
// document the system took whole during its check is read on, and one still coming when the stop ends
// leaves no spool file.
#include "configuration.h"
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "airprint/ipp_bytes.h"
#include "service/support/daemon_runs.h"
#include "service/support/first_run.h"
#include "service/support/gated_pam.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/own_network.h"
#include "support/passwd_accounts.h"
#include "support/service_process.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* doors_secure_uuid = "9b3e51c2-7d40-4f8a-b6e1-2c5d8f0a4e73";
// Failure guard only.
constexpr int doors_guard_ms = 90000;

// The doors' clients: "ws" sends three logins on one WebSocket at once and prints each reply; "rounds"
// sends, one after the other from one address, four rounds of five unknown names with the
// administrator's right password between them and then a twenty-first name, and prints each reply (a
// login the service closed its connection on before reading goes again on a new one);
// "ipp" sends two Print-Jobs with the same Basic credentials on one TLS connection at once and prints
// the status line of each answer until the service closes; "logins" sends a login on each of COUNT
// connections from one address at once and prints each reply as it comes; "burst" sends the request of
// a file with Basic credentials on each of COUNT TLS connections from one address at once and prints
// "http=" and "ipp=" of each answer as it comes; "piped" sends two requests with the same Basic
// credentials on one TLS connection in one write, prints "sent" once the system has taken every byte,
// then "http=" and "ipp=" of each answer; "half" sends a request with Basic credentials over TLS
// whose body stops halfway, prints "sent", and "closed" once the service has closed the connection.
const char* const doors_script = R"(import asyncio, base64, json, socket, ssl, sys, threading, websockets
def tls_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context
def post_head(uuid, credentials, length):
    return ("POST /printer/%s HTTP/1.1\r\nHost: 127.0.0.1:9631\r\nAuthorization: Basic %s\r\n"
            "Content-Type: application/ipp\r\nContent-Length: %d\r\n\r\n"
            % (uuid, base64.b64encode(credentials.encode()).decode(), length)).encode()
def read_answer(tls, data):
    # One answer of what the connection brings, from what came before it (data); its line and what
    # follows it.
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(65536)
        if not chunk:
            break
        data += chunk
    header, _, rest = data.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = tls.recv(65536)
        if not chunk:
            break
        rest += chunk
    status = lines[0].split(" ")[1] if lines[0].startswith("HTTP/") else "none"
    ipp = "0x%04x" % int.from_bytes(rest[2:4], "big") if len(rest) >= 4 else "none"
    return "http=%s ipp=%s" % (status, ipp), rest[length:]
if sys.argv[1] == "piped":
    first, second = open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
    uuid, credentials = sys.argv[4], sys.argv[5]
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Room for the whole of both requests while the service reads none of them.
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    raw.settimeout(90)
    raw.bind(("127.0.0.1", 0))
    raw.connect(("127.0.0.1", 9631))
    with tls_context().wrap_socket(raw) as tls:
        tls.sendall(post_head(uuid, credentials, len(first)) + first + post_head(uuid, credentials, len(second)) +
                    second)
        print("sent", flush=True)
        data = b""
        for n in range(2):
            line, data = read_answer(tls, data)
            print(line, flush=True)
elif sys.argv[1] == "half":
    body, uuid, credentials = open(sys.argv[2], "rb").read(), sys.argv[3], sys.argv[4]
    with socket.create_connection(("127.0.0.1", 9631), timeout=90, source_address=("127.0.0.1", 0)) as raw:
        with tls_context().wrap_socket(raw) as tls:
            tls.sendall(post_head(uuid, credentials, len(body)) + body[:len(body) // 2])
            print("sent", flush=True)
            try:
                while tls.recv(65536):
                    pass
            except OSError:
                pass
            print("closed", flush=True)
elif sys.argv[1] == "logins":
    count, source, user, password = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    async def main():
        sockets = [await websockets.connect("ws://127.0.0.1:9631/jsonrpc", local_addr=(source, 0))
                   for n in range(count)]
        for n, ws in enumerate(sockets, 1):
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "login",
                                      "params": [user, password]}))
        async def reply(ws):
            print(await asyncio.wait_for(ws.recv(), 90), flush=True)
        await asyncio.gather(*(reply(ws) for ws in sockets))
        for ws in sockets:
            await ws.close()
    asyncio.run(main())
elif sys.argv[1] == "burst":
    count, source, uuid, credentials = int(sys.argv[2]), sys.argv[3], sys.argv[5], sys.argv[6]
    body = open(sys.argv[4], "rb").read()
    head = post_head(uuid, credentials, len(body))
    context = tls_context()
    printing = threading.Lock()
    connections = []
    for n in range(count):
        raw = socket.create_connection(("127.0.0.1", 9631), timeout=90, source_address=(source, 0))
        connections.append(context.wrap_socket(raw))
    def ask(tls):
        tls.sendall(head + body)
        line, _ = read_answer(tls, b"")
        with printing:
            print(line, flush=True)
        tls.close()
    threads = [threading.Thread(target=ask, args=(tls,)) for tls in connections]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
elif sys.argv[1] == "rounds":
    async def main():
        connect = lambda: websockets.connect("ws://127.0.0.1:9631/jsonrpc", local_addr=("127.0.0.1", 0))
        ws = await connect()
        logins = []
        for round in range(4):
            if round > 0:
                logins.append(["root", "r00t-secret"])
            logins += [["tavrel-guess-%d" % (5 * round + n), "guess"] for n in range(1, 6)]
        logins.append(["tavrel-guess-21", "guess"])
        for n, login in enumerate(logins, 1):
            message = json.dumps({"jsonrpc": "2.0", "id": n, "method": "login", "params": login})
            try:
                await ws.send(message)
                print(await asyncio.wait_for(ws.recv(), 90), flush=True)
            except websockets.ConnectionClosed as closed:
                # Past what a connection takes before a login: the next one asks again, as the
                # settings window does.
                if closed.code != 1008:
                    raise
                ws = await connect()
                await ws.send(message)
                print(await asyncio.wait_for(ws.recv(), 90), flush=True)
        await ws.close()
    asyncio.run(main())
elif sys.argv[1] == "ws":
    async def main():
        async with websockets.connect("ws://127.0.0.1:9631/jsonrpc", local_addr=("127.0.0.1", 0)) as ws:
            for n in (1, 2, 3):
                await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "login",
                                          "params": ["root", "guess-%d" % n]}))
            for n in (1, 2, 3):
                print(await asyncio.wait_for(ws.recv(), 90), flush=True)
    asyncio.run(main())
else:
    body = open(sys.argv[2], "rb").read()
    head = post_head(sys.argv[3], "root:guess", len(body))
    with socket.create_connection(("127.0.0.1", 9631), timeout=90, source_address=("127.0.0.1", 0)) as raw:
        with tls_context().wrap_socket(raw) as tls:
            tls.sendall((head + body) * 2)
            data = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                data += chunk
    for line in data.split(b"\r\n"):
        if line.startswith(b"HTTP/"):
            print(line.decode(), flush=True)
)";

std::size_t line_count_of(const std::string& path) {
    return tavrel_test::count_of(tavrel_test::read_file(path), "\n");
}

class LogonDoors : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !tavrel_test::in_own_network())
            GTEST_SKIP() << "the service's ports and the PAM set-up need root and a network namespace";
        if (!pam.active())
            GTEST_SKIP() << "pam_matrix is not installed";
        // A first run makes the database; the secure printer goes in between the runs.
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        // A folder printer, so that a job whose logon passed prints without a spooler.
        const smart_ref<tavrel::printer> row =
            tavrel_test::save_secure_folder_printer(doors_secure_uuid, "Vault", folder / "vault");
        ASSERT_TRUE(row);
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        configure(*settings);
        ASSERT_TRUE(settings->save(true));
        // The service program checks passwords through /etc/pam.d, here the gated set-up.
        ASSERT_TRUE(tavrel_test::own_mount_namespace());
        ASSERT_NO_FATAL_FAILURE(mount_accounts());
        std::filesystem::copy("/etc/pam.d", folder / "system-pam.d");
        for (const auto& entry : std::filesystem::directory_iterator(folder / "system-pam.d"))
            if (!std::filesystem::exists(pam.pam_d + "/" + entry.path().filename().string()))
                std::filesystem::copy(entry.path(), pam.pam_d + "/" + entry.path().filename().string());
        ASSERT_EQ(::mount(pam.pam_d.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr), 0);
        mounted = true;
        running = std::make_unique<tavrel_test::service_process>(
            std::vector<std::string>{},
            std::vector<std::string>{"ProgramData=" + folder.path(), "TAVREL_LOG_LEVEL=3",
                                     "TAVREL_STANDIN_STATES=2,6"});
        ASSERT_TRUE(running->started());
        ASSERT_TRUE(running->wait_for("Starting run loop")) << running->log();
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
        std::ofstream(folder / "doors.py") << doors_script;
    }
    // What a fixture of its own adds to the stored settings, and to the system's accounts (in the test's
    // mount namespace), before the service starts.
    virtual void configure(configuration&) {}
    virtual void mount_accounts() {}

    void TearDown() override {
        pam.open_gate();
        for (const pid_t pid : clients)
            tavrel_test::wait_child(pid, doors_guard_ms, "a door's client");
        if (running)
            running->stop_with(SIGTERM);
        if (mounted)
            ::umount2("/etc/pam.d", MNT_DETACH);
    }

    // Starts the doors' client in that mode; its output goes to the file named after the mode, or
    // output.
    void start_client(const std::vector<std::string>& arguments, const std::string& output = std::string()) {
        tavrel_test::spawn_setup setup;
        setup.output_file = folder / ((output.empty() ? arguments.front() : output) + ".out");
        std::vector<std::string> words = {"/usr/bin/python3", folder / "doors.py"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        clients.push_back(tavrel_test::spawn_program(words, setup));
        ASSERT_GT(clients.back(), 0);
    }

    // Starts curl posting the file to the secure printer over TLS with the credentials, from the
    // address from (127.0.0.1 when empty); its output ("status=" and the HTTP status, and its errors)
    // goes to the file named after the client.
    pid_t start_curl(const std::string& name, const std::string& credentials, const std::string& file,
                     const std::string& from = "127.0.0.1") {
        tavrel_test::spawn_setup setup;
        setup.output_file = folder / (name + ".out");
        clients.push_back(tavrel_test::spawn_program(
            {"curl", "-sS", "-k", "--http1.1", "--interface", from, "-o", "/dev/null", "-w",
             "status=%{http_code}\n", "-u", credentials, "-H", "Content-Type: application/ipp",
             "--data-binary", "@" + file, std::string("https://127.0.0.1:9631/printer/") + doors_secure_uuid},
            setup));
        return clients.back();
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    // carol is a user of a directory-service domain (LogonDoorsInDomains).
    tavrel_test::gated_pam pam{folder / "pam",
                               "root:r00t-secret:tavrel\ncarol@lab.example:c4rol-secret:tavrel\n"};
    bool mounted = false;
    std::unique_ptr<tavrel_test::service_process> running;
    std::vector<pid_t> clients;
};

// A Get-Printer-Attributes of the secure printer, written to path, which needs no logon.
std::string write_get_printer_attributes(const std::string& path) {
    ipp_t* message = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 (std::string("ipp://127.0.0.1:9631/printer/") + doors_secure_uuid).c_str());
    std::ofstream(path, std::ios::binary) << tavrel_test::serialised(message);
    ippDelete(message);
    return path;
}

// A Get-Jobs of the secure printer as a client of it sends one, written to path: over TLS with
// credentials its logon is checked, and a refusal is answered 401.
std::string write_get_jobs(const std::string& path) {
    ipp_t* message = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 (std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid).c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    std::ofstream(path, std::ios::binary) << tavrel_test::serialised(message);
    ippDelete(message);
    return path;
}

// A PDF of numbered lines at path, so that a piece out of place shows.
void write_numbered_document(const std::string& path, int lines) {
    std::ofstream out(path, std::ios::binary);
    out << "%PDF-1.4\n";
    for (int line = 0; line < lines; ++line)
        out << "% line " << std::setw(24) << line << "\n";
    out << "%%EOF\n";
}

TEST_F(LogonDoors, ChecksWaitingInPamHoldOnlyTheirOwnConnections) {
    const std::string print_job = folder / "print-job.ipp";
    std::ofstream(print_job, std::ios::binary) << tavrel_test::print_job_request(
        std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid, "root", "", "%PDF-1.4\n%%EOF\n");
    const std::string get_attributes = write_get_printer_attributes(folder / "get-printer-attributes.ipp");
    start_client({"ws"});
    start_client({"ipp", print_job, doors_secure_uuid});
    // One check of each door waits in PAM.
    ASSERT_EQ(tavrel_test::wait_for_lines(pam.started, 2), 2u) << running->log();

    // Meanwhile a client at another address is answered at every door it knocks on.
    const std::string probe = " -sS -m 20 --interface 127.0.0.2 ";
    const auto ping = tavrel_test::run_command("curl" + probe + "http://127.0.0.1:9631/ping");
    EXPECT_EQ(ping.second, "pong");
    const auto attributes = tavrel_test::run_command(
        "curl" + probe + "-o /dev/null -w '%{http_code}' -H 'Content-Type: application/ipp' --data-binary @" +
        get_attributes + " http://127.0.0.1:9631/printer/" + doors_secure_uuid);
    EXPECT_EQ(attributes.second, "200");
    const auto dns =
        tavrel_test::run_command("dig +time=20 +tries=1 -b 127.0.0.2 @127.0.0.1 -p 53 tavrel.test SOA");
    EXPECT_NE(dns.second.find("status:"), std::string::npos) << dns.second;
    // The connections that asked were read no further: still one check each.
    EXPECT_EQ(line_count_of(pam.started), 2u);

    pam.open_gate();
    for (const pid_t pid : clients)
        EXPECT_EQ(tavrel_test::wait_child(pid, doors_guard_ms, "a door's client").code(), 0);
    clients.clear();
    const std::string refused = "{\"error\":{\"code\":-32002,\"message\":\"Not Authorized\"},\"id\":";
    const std::string ws = tavrel_test::read_file(folder / "ws.out");
    for (int id = 1; id <= 3; ++id)
        EXPECT_NE(ws.find(refused + std::to_string(id) + ","), std::string::npos) << ws;
    // The refusal closes the TLS connection: the Print-Job behind it is never read.
    const std::string ipp = tavrel_test::read_file(folder / "ipp.out");
    EXPECT_EQ(ipp.rfind("HTTP/1.1 401 ", 0), 0u) << ipp;
    EXPECT_EQ(tavrel_test::count_of(ipp, "HTTP/"), 1u) << ipp;
    EXPECT_EQ(line_count_of(pam.started), 4u);
    const std::string log = running->log();
    EXPECT_EQ(tavrel_test::count_of(log, "login refused for 'root' from 127.0.0.1: wrong password"), 3u)
        << log;
    EXPECT_NE(log.find("the logon of 'root' from 127.0.0.1 was refused: wrong password"), std::string::npos)
        << log;
}

// The entries of a folder, which must be there: a folder never made is no empty one.
std::size_t files_in_folder(const std::string& path) {
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path << " is no folder";
    std::error_code ignored;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry(path, ignored), end; entry != end;
         entry.increment(ignored))
        ++count;
    return count;
}

// Waits until done says so, a minute at most (a failure guard); what done says then.
bool wait_until(const std::function<bool()>& done) {
    for (int tries = 0; tries < 6000 && !done(); ++tries) {
        const timespec pause = {0, 10 * 1000 * 1000}; // the service's log and files: polled
        ::nanosleep(&pause, nullptr);
    }
    return done();
}

// Nothing of a secure printer's document is written before its logon passed: while the checks of three
// large Print-Jobs wait in PAM, the spool folder stays empty. The wrong password is refused and leaves
// nothing; the right one prints the whole document; a client gone during its check leaves neither a
// job nor a file.
TEST_F(LogonDoors, ASecurePrintersDocumentIsWrittenOnlyOnceItsLogonPassed) {
    const std::string document = folder / "large.pdf";
    // Far more than the sockets' buffers hold.
    write_numbered_document(document, 512 * 1024);
    const std::string request = folder / "large-print-job.ipp";
    std::ofstream(request, std::ios::binary)
        << tavrel_test::print_job_request(std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid,
                                          "root", "large", tavrel_test::read_file(document));
    start_curl("wrong", "root:guess", request);
    start_curl("right", "root:r00t-secret", request);
    const pid_t gone = start_curl("gone", "root:r00t-secret", request);
    ASSERT_EQ(tavrel_test::wait_for_lines(pam.started, 3), 3u) << running->log();

    const std::string spooler = folder / "Marnwick/Tavrel/Spooler";
    EXPECT_EQ(files_in_folder(spooler), 0u);
    tavrel_test::stop_child(gone, SIGKILL, doors_guard_ms, "the client that goes");
    clients.erase(std::find(clients.begin(), clients.end(), gone));
    pam.open_gate();
    for (const pid_t pid : clients)
        tavrel_test::wait_child(pid, doors_guard_ms, "a door's client");
    clients.clear();
    const std::string wrong = tavrel_test::read_file(folder / "wrong.out");
    EXPECT_NE(wrong.find("status=401"), std::string::npos) << wrong;
    const std::string right = tavrel_test::read_file(folder / "right.out");
    EXPECT_NE(right.find("status=200"), std::string::npos) << right << running->log();
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    running.reset();

    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->username(), "root");
    EXPECT_EQ(files_in_folder(folder / "vault"), 1u);
    const std::string printed = tavrel_test::read_file(jobs[0]->filename());
    EXPECT_EQ(printed.size(), std::filesystem::file_size(document));
    EXPECT_TRUE(printed == tavrel_test::read_file(document))
        << "the printed document differs from the one sent";
    EXPECT_EQ(files_in_folder(spooler), 0u);
}

// A Print-Job pipelined behind a Get-Jobs on one TLS connection, all of whose bytes the system has
// taken while the Get-Jobs's check waits in PAM: no byte comes after the checks, and once the
// Print-Job's passes, the service reads the rest of its body itself, answers both requests and prints
// the whole document.
TEST_F(LogonDoors, ADocumentWhollySentDuringItsCheckIsReadOnOnceItPasses) {
    const std::string get_jobs = write_get_jobs(folder / "get-jobs.ipp");
    const std::string document = folder / "piped.pdf";
    // More than two reads of the service take, less than the sockets' buffers hold.
    write_numbered_document(document, 8 * 1024);
    const std::string print_job = folder / "piped-print-job.ipp";
    std::ofstream(print_job, std::ios::binary)
        << tavrel_test::print_job_request(std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid,
                                          "root", "piped", tavrel_test::read_file(document));
    start_client({"piped", get_jobs, print_job, doors_secure_uuid, "root:r00t-secret"});
    const std::string output = folder / "piped.out";
    ASSERT_EQ(tavrel_test::wait_for_lines(output, 1), 1u) << running->log();
    ASSERT_EQ(tavrel_test::wait_for_lines(pam.started, 1), 1u) << running->log();
    EXPECT_EQ(tavrel_test::read_file(output), "sent\n");

    pam.open_gate();
    EXPECT_EQ(tavrel_test::wait_child(clients.back(), doors_guard_ms, "the piped client").code(), 0);
    clients.clear();
    EXPECT_EQ(tavrel_test::read_file(output), "sent\nhttp=200 ipp=0x0000\nhttp=200 ipp=0x0000\n")
        << running->log();
    EXPECT_EQ(tavrel_test::lines_in(pam.started), 2u);
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    running.reset();

    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->name(), "piped");
    EXPECT_TRUE(tavrel_test::read_file(jobs[0]->filename()) == tavrel_test::read_file(document))
        << "the printed document differs from the one sent";
    EXPECT_EQ(files_in_folder(folder / "Marnwick/Tavrel/Spooler"), 0u);
}

// A Print-Job whose check passed while its document stopped coming halfway, its client still there:
// the spool file holds what came, and a stop that waits for the request no longer (a second signal)
// ends it with its spool file, and no job is stored.
TEST_F(LogonDoors, ADocumentStillComingWhenTheStopEndsLeavesNoSpoolFile) {
    const std::string document = folder / "half.pdf";
    write_numbered_document(document, 8 * 1024);
    const std::string print_job = folder / "half-print-job.ipp";
    std::ofstream(print_job, std::ios::binary)
        << tavrel_test::print_job_request(std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid,
                                          "root", "half", tavrel_test::read_file(document));
    start_client({"half", print_job, doors_secure_uuid, "root:r00t-secret"});
    const std::string output = folder / "half.out";
    ASSERT_EQ(tavrel_test::wait_for_lines(output, 1), 1u) << running->log();
    ASSERT_EQ(tavrel_test::wait_for_lines(pam.started, 1), 1u) << running->log();
    const std::string spooler = folder / "Marnwick/Tavrel/Spooler";
    EXPECT_EQ(files_in_folder(spooler), 0u);

    pam.open_gate();
    ASSERT_TRUE(wait_until([&] { return files_in_folder(spooler) == 1; })) << running->log();
    ASSERT_TRUE(running->send_signal(SIGTERM));
    EXPECT_TRUE(running->wait_for("waiting up to 10000 ms for 1 under way")) << running->log();
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    running.reset();

    EXPECT_EQ(files_in_folder(spooler), 0u);
    EXPECT_TRUE(tavrel_test::stored_jobs().empty());
    EXPECT_EQ(tavrel_test::wait_child(clients.back(), doors_guard_ms, "the client that stops").code(), 0);
    clients.clear();
    EXPECT_EQ(tavrel_test::read_file(output), "sent\nclosed\n");
}

// One address guesses name after name through the service API, with an administrator's right password
// between the rounds: the right password clears nothing of the guesses, and the twenty-first is refused
// as locked, unchecked.
TEST_F(LogonDoors, GuessingRoundsBetweenRightLoginsEndLocked) {
    pam.open_gate();
    start_client({"rounds"});
    EXPECT_EQ(tavrel_test::wait_child(clients.back(), doors_guard_ms, "the guessing client").code(), 0);
    clients.clear();
    const std::string replies = tavrel_test::read_file(folder / "rounds.out");
    EXPECT_EQ(tavrel_test::count_of(replies, "\n"), 24u) << replies;
    EXPECT_NE(replies.find("{\"error\":{\"code\":-32002,\"message\":\"Not Authorized\"},\"id\":24,"),
              std::string::npos)
        << replies;
    const std::string log = running->log();
    EXPECT_NE(log.find("login refused for 'tavrel-guess-21' from 127.0.0.1: locked after repeated failures"),
              std::string::npos)
        << log;
    // The first right password came before the address was past its bound, and passed.
    EXPECT_NE(replies.find("\"id\":6,\"jsonrpc\":\"2.0\",\"result\":[\""), std::string::npos) << replies;
}

// Four other addresses each send a wrong password for the administrator's name at once, round after
// round, until the name is locked for a fifth address. This machine's own program, the settings
// window's login from 127.0.0.1, is checked all the same: it reaches PAM (waiting at the closed gate)
// while the fifth address is refused the name unchecked, and passes.
TEST_F(LogonDoors, OtherAddressesGuessesNeverLockThisMachinesOwnLoginOut) {
    const std::string get_jobs = write_get_jobs(folder / "get-jobs.ipp");
    const std::string locked =
        "the logon of 'root' from 127.0.0.6 was refused: locked after repeated failures";
    bool locked_meanwhile = false;
    // Each address's first four failures count towards the name's lock, whose window doubles with each
    // of them past the tenth: a few rounds find it locked however slow the machine.
    for (int round = 1; round <= 6 && !locked_meanwhile; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pam.open_gate();
        std::vector<pid_t> guesses;
        for (int address = 2; address <= 5; ++address)
            guesses.push_back(start_curl("guess-" + std::to_string(address), "root:guess", get_jobs,
                                         "127.0.0." + std::to_string(address)));
        for (const pid_t pid : guesses)
            EXPECT_EQ(tavrel_test::wait_child(pid, doors_guard_ms, "a guessing client").code(), 0);
        clients.clear();

        // Closed, the gate holds every check that is made; a lock refuses without one.
        std::filesystem::remove(pam.gate);
        const std::size_t checks = tavrel_test::lines_in(pam.started);
        const std::string login = "login-" + std::to_string(round);
        start_client({"logins", "1", "127.0.0.1", "root", "r00t-secret"}, login);
        ASSERT_TRUE(wait_until([&] {
            return tavrel_test::lines_in(pam.started) > checks ||
                   tavrel_test::lines_in(folder / (login + ".out")) > 0;
        }));
        ASSERT_EQ(tavrel_test::lines_in(pam.started), checks + 1)
            << "the login from this machine was not checked: "
            << tavrel_test::read_file(folder / (login + ".out")) << running->log();
        // While that check waits, a fifth address with the right password: refused unchecked while the
        // name is locked, else checked at the gate. No failure counts meanwhile, so a lock now was a lock
        // when the login was let through.
        const std::size_t lockouts = tavrel_test::count_of(running->log(), locked);
        start_curl("probe-" + std::to_string(round), "root:r00t-secret", get_jobs, "127.0.0.6");
        ASSERT_TRUE(wait_until([&] {
            return tavrel_test::count_of(running->log(), locked) > lockouts ||
                   tavrel_test::lines_in(pam.started) > checks + 1;
        }));
        locked_meanwhile = tavrel_test::count_of(running->log(), locked) > lockouts;

        pam.open_gate();
        for (const pid_t pid : clients)
            EXPECT_EQ(tavrel_test::wait_child(pid, doors_guard_ms, "a client").code(), 0);
        clients.clear();
        const std::string reply = tavrel_test::read_file(folder / (login + ".out"));
        EXPECT_NE(reply.find("\"id\":1,\"jsonrpc\":\"2.0\",\"result\":[\""), std::string::npos) << reply;
        const std::string probe =
            tavrel_test::read_file(folder / ("probe-" + std::to_string(round) + ".out"));
        EXPECT_NE(probe.find(locked_meanwhile ? "status=401" : "status=200"), std::string::npos) << probe;
    }
    const std::string log = running->log();
    EXPECT_TRUE(locked_meanwhile) << "the guesses never locked the name for another address\n" << log;
    EXPECT_EQ(tavrel_test::count_of(log, "login refused for 'root' from 127.0.0.1"), 0u) << log;
}

// Eight, then twenty, requests at once from one address, each on a connection of its own with the
// administrator's right password: four checks are made (one address's bound) and wait at the gate, and
// every other request is answered server-error-busy at once, never 401, which would ask for the
// password again; once the gate opens the four print.
TEST_F(LogonDoors, ChecksNotMadeAreAnsweredBusyNeverAsAWrongPassword) {
    const std::string print_job = folder / "print-job.ipp";
    std::ofstream(print_job, std::ios::binary) << tavrel_test::print_job_request(
        std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid, "root", "", "%PDF-1.4\n%%EOF\n");
    std::size_t printed = 0;
    for (const std::size_t count : {std::size_t{8}, std::size_t{20}}) {
        SCOPED_TRACE(std::to_string(count) + " at once");
        std::filesystem::remove(pam.gate);
        const std::size_t checks = tavrel_test::lines_in(pam.started);
        const std::string output = "burst-" + std::to_string(count);
        start_client(
            {"burst", std::to_string(count), "127.0.0.2", print_job, doors_secure_uuid, "root:r00t-secret"},
            output);
        ASSERT_EQ(tavrel_test::wait_for_lines(pam.started, checks + 4), checks + 4) << running->log();
        // The others are answered while the four still wait.
        ASSERT_EQ(tavrel_test::wait_for_lines(folder / (output + ".out"), count - 4), count - 4)
            << running->log();
        EXPECT_EQ(tavrel_test::lines_in(pam.started), checks + 4);
        const std::string busy = tavrel_test::read_file(folder / (output + ".out"));
        EXPECT_EQ(tavrel_test::count_of(busy, "http=200 ipp=0x0507\n"), count - 4) << busy;

        pam.open_gate();
        EXPECT_EQ(tavrel_test::wait_child(clients.back(), doors_guard_ms, "the burst").code(), 0);
        clients.clear();
        const std::string answers = tavrel_test::read_file(folder / (output + ".out"));
        EXPECT_EQ(tavrel_test::count_of(answers, "http=200 ipp=0x0507\n"), count - 4) << answers;
        EXPECT_EQ(tavrel_test::count_of(answers, "http=200 ipp=0x0000\n"), 4u) << answers;
        EXPECT_EQ(tavrel_test::count_of(answers, "http=401"), 0u) << answers;
        EXPECT_EQ(tavrel_test::lines_in(pam.started), checks + 4);
        printed += 4;
    }
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    const std::string log = running->log();
    running.reset();
    EXPECT_NE(log.find("the logon of 'root' from 127.0.0.2 was not checked: too many logons under way"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("was refused: too many logons under way"), std::string::npos) << log;
    EXPECT_EQ(tavrel_test::stored_jobs().size(), printed);
}

// Five logins at once from this machine with the right password, each on a connection of its own: four
// checks are made and wait at the gate; the fifth is told at once that too many are under way
// (exceeded_limit), never "Not Authorized"; the four then pass.
TEST_F(LogonDoors, ALoginNotCheckedIsToldBusyNeverRefused) {
    start_client({"logins", "5", "127.0.0.1", "root", "r00t-secret"});
    ASSERT_EQ(tavrel_test::wait_for_lines(pam.started, 4), 4u) << running->log();
    ASSERT_EQ(tavrel_test::wait_for_lines(folder / "logins.out", 1), 1u) << running->log();
    EXPECT_EQ(tavrel_test::lines_in(pam.started), 4u);
    const std::string busy = "{\"error\":{\"code\":-32009,\"message\":\"Exceeded Limit\"},\"id\":";
    const std::string first = tavrel_test::read_file(folder / "logins.out");
    EXPECT_NE(first.find(busy), std::string::npos) << first;

    pam.open_gate();
    EXPECT_EQ(tavrel_test::wait_child(clients.back(), doors_guard_ms, "the logins").code(), 0);
    clients.clear();
    const std::string replies = tavrel_test::read_file(folder / "logins.out");
    EXPECT_EQ(tavrel_test::count_of(replies, busy), 1u) << replies;
    EXPECT_EQ(tavrel_test::count_of(replies, "\"result\":[\""), 4u) << replies;
    EXPECT_EQ(tavrel_test::count_of(replies, "Not Authorized"), 0u) << replies;
    EXPECT_EQ(tavrel_test::lines_in(pam.started), 4u);
}

// Three directory-service domains, of which the second has carol: her bare name is her account there.
class LogonDoorsInDomains : public LogonDoors {
protected:
    void configure(configuration& settings) override {
        configuration::domain_list domains;
        for (const char* name : {"corp.example", "lab.example", "dev.example"}) {
            domains.push_back(make_ref<rivlet::ldap::domain>());
            domains.back()->name = name;
        }
        settings.set_domains(domains);
    }
    void mount_accounts() override {
        accounts = std::make_unique<tavrel_test::passwd_accounts>(
            folder / "passwd", "carol@lab.example:x:64341:64341::/nonexistent:/usr/sbin/nologin\n");
        ASSERT_TRUE(accounts->mounted());
    }

    std::unique_ptr<tavrel_test::passwd_accounts> accounts;
};

// Each mistyped password of a directory user is one check of her domain's account and one failure of
// the address: after three, the administrator's right password from the same address prints, and its
// job is checked once, for its intake and its task alike.
TEST_F(LogonDoorsInDomains, AMistypedPasswordCountsOnceAndAJobIsCheckedOnce) {
    pam.open_gate();
    const std::string request = folder / "print-job.ipp";
    std::ofstream(request, std::ios::binary) << tavrel_test::print_job_request(
        std::string("ipps://127.0.0.1:9631/printer/") + doors_secure_uuid, "root", "", "%PDF-1.4\n%%EOF\n");
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "carol-" + std::to_string(i);
        const pid_t curl = start_curl(name, "carol:guess-" + std::to_string(i), request);
        EXPECT_EQ(tavrel_test::wait_child(curl, doors_guard_ms, "curl").code(), 0);
        const std::string answer = tavrel_test::read_file(folder / (name + ".out"));
        EXPECT_NE(answer.find("status=401"), std::string::npos) << answer;
    }
    const pid_t curl = start_curl("root", "root:r00t-secret", request);
    EXPECT_EQ(tavrel_test::wait_child(curl, doors_guard_ms, "curl").code(), 0);
    clients.clear();
    const std::string answer = tavrel_test::read_file(folder / "root.out");
    EXPECT_NE(answer.find("status=200"), std::string::npos) << answer << running->log();
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    const std::string log = running->log();
    running.reset();

    EXPECT_EQ(tavrel_test::read_file(pam.started),
              "carol@lab.example\ncarol@lab.example\ncarol@lab.example\nroot\n");
    EXPECT_EQ(tavrel_test::count_of(
                  log, "the logon of 'carol' (carol@lab.example) from 127.0.0.1 was refused: wrong password"),
              3u)
        << log;
    const std::vector<smart_ref<tavrel::printer::job>> jobs = tavrel_test::stored_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->username(), "root");
    EXPECT_EQ(files_in_folder(folder / "vault"), 1u);
}

} // namespace
