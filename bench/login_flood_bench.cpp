// A flood of wrong logins at both of the service's password doors, the service API's login over its
// WebSocket and a secure printer's Basic credentials over TLS, while a probe from another address asks
// for GET /ping, a Get-Printer-Attributes and a DNS query ten times a second. The service program runs
// in network and mount namespaces of this program's own and checks passwords with the system's
// pam_unix against 200 accounts of the bench's own, whose hashes take a set time to check. Prints the
// probe's latencies and failures before and during the flood, and what the flood got. Needs root.
//
//   login_flood_bench [seconds of flood] [milliseconds PAM takes per check] [the service's log level]
//                     [connections of each door's flood; 0 leaves that door alone] [the same for Basic]
//                     [connections of a control flood of TLS handshakes without credentials]
#include "bench_support.h"

#include "configuration.h"
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "support/own_mounts.h"
#include "support/own_network.h"
#include "support/service_process.h"
#include "support/spawn.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace {

constexpr const char* vault_uuid = "3c1f7a52-9e84-4d06-b2a1-6f0e5d8c7b49";
// Accounts of the bench's own that the floods guess the passwords of, one name after the other.
constexpr int bench_accounts = 200;

// "probe SECONDS": every 100 ms from 127.0.0.200, one GET /ping, one Get-Printer-Attributes and one DNS
// query (each given 5 s), then one line per kind: count, failures, median, 99th percentile and
// largest latency in ms. "ws SECONDS N": N WebSocket connections, each from a fresh address, each
// sending logins with wrong passwords back to back, name after name; one more connection sends 300 logins at
// once, as in the report (the others keep 100 unanswered at most, so that the run ends in time). "basic
// SECONDS N": N threads, each connection from a fresh address, a Print-Job with a wrong Basic password over
// TLS, until the answer. "tls SECONDS N": the same connections without credentials, each asking GET /ping
// once a second (a control: what the TLS handshakes alone cost). Each prints what it got.
const char* const flood_script = R"(import asyncio, base64, json, socket, ssl, struct, sys, threading, time
mode, seconds = sys.argv[1], float(sys.argv[2])
deadline = time.monotonic() + seconds
uuid = sys.argv[4] if len(sys.argv) > 4 else ""
def address(group, n):
    return "127.%d.%d.%d" % (group, n // 250 % 250, n % 250 + 1)
if mode == "probe":
    gpa = open(sys.argv[3], "rb").read()
    name = b"".join(bytes([len(p)]) + p.encode() for p in "probe.tavrel.test".split(".")) + b"\0"
    def timed(ask):
        start = time.monotonic()
        try:
            ok = ask()
        except Exception:
            ok = False
        return (time.monotonic() - start) * 1000, ok
    def http(request):
        with socket.create_connection(("127.0.0.1", 9631), timeout=5, source_address=("127.0.0.200", 0)) as s:
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200")
    def ping():
        return http(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    def attributes():
        head = ("POST /printer/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                "Connection: close\r\nContent-Length: %d\r\n\r\n" % (uuid, len(gpa))).encode()
        return http(head + gpa)
    query_id = [0]
    def dns():
        query_id[0] = (query_id[0] + 1) % 65536
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.200", 0))
            s.settimeout(5)
            s.sendto(struct.pack(">HHHHHH", query_id[0], 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1),
                     ("127.0.0.1", 53))
            while True:
                reply = s.recv(4096)
                if reply[:2] == struct.pack(">H", query_id[0]):
                    return True
    results = {"ping": [], "ipp": [], "dns": []}
    while time.monotonic() < deadline:
        tick = time.monotonic()
        results["ping"].append(timed(ping))
        results["ipp"].append(timed(attributes))
        results["dns"].append(timed(dns))
        time.sleep(max(0, 0.1 - (time.monotonic() - tick)))
    for kind, rows in results.items():
        times = sorted(t for t, ok in rows)
        failed = sum(1 for t, ok in rows if not ok)
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else -1
        print("%s %d %d %.1f %.1f %.1f" % (kind, len(rows), failed, pick(0.5), pick(0.99), times[-1] if times else -1),
              flush=True)
elif mode == "ws":
    import websockets
    connections = int(sys.argv[3])
    answers = [0]
    answers_of = [0] * (connections + 1)
    async def flood(n, pipelined):
        try:
            async with websockets.connect("ws://127.0.0.1:9631/jsonrpc", local_addr=(address(10, n), 0),
                                          open_timeout=30, close_timeout=1) as ws:
                async def read():
                    async for _ in ws:
                        answers[0] += 1
                        answers_of[n] += 1
                reader = asyncio.ensure_future(read())
                sent = 0
                ahead = pipelined or 100
                while time.monotonic() < deadline and (pipelined == 0 or sent < pipelined):
                    if sent - answers_of[n] >= ahead:
                        await asyncio.sleep(0.01)
                        continue
                    message = json.dumps({"jsonrpc": "2.0", "id": sent + 1, "method": "login",
                                          "params": ["bench-%d" % ((n * 7 + sent) % 200), "guess"]})
                    await asyncio.wait_for(ws.send(message), max(0.01, deadline - time.monotonic()))
                    sent += 1
                await asyncio.sleep(max(0, deadline - time.monotonic()))
                reader.cancel()
                return sent
        except Exception:
            return 0
    async def main():
        sent = await asyncio.gather(*([flood(n, 0) for n in range(connections)] + [flood(connections, 300)]))
        print("ws %d %d" % (sum(sent), answers[0]), flush=True)
    asyncio.run(main())
else:
    body = open(sys.argv[3], "rb").read()
    threads = int(sys.argv[5])
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    counts = {"sent": 0, "401": 0, "other": 0}
    lock = threading.Lock()
    def worker(t):
        n = t
        while time.monotonic() < deadline:
            began = time.monotonic()
            credentials = base64.b64encode(("bench-%d:guess" % (n % 200)).encode()).decode()
            head = ("POST /printer/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                    "Content-Type: application/ipp\r\nContent-Length: %d\r\n\r\n" % (uuid, credentials, len(body))).encode()
            request = head + body
            if mode == "tls":
                request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            status = "other"
            try:
                with socket.create_connection(("127.0.0.1", 9631), timeout=10,
                                              source_address=(address(20, n), 0)) as raw:
                    with context.wrap_socket(raw) as tls:
                        tls.sendall(request)
                        data = tls.recv(65536)
                        status = "401" if data.startswith(b"HTTP/1.1 401") or mode == "tls" else "other"
            except Exception:
                pass
            with lock:
                counts["sent"] += 1
                counts[status] += 1
            n += threads
            if mode == "tls":
                time.sleep(max(0, 1 - (time.monotonic() - began)))
    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    print("%s %d %d %d" % (mode, counts["sent"], counts["401"], counts["other"]), flush=True)
)";

std::string ipp_request(ipp_op_t operation, const std::string& scheme) {
    ipp_t* message = ippNewRequest(operation);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 (scheme + "://127.0.0.1:9631/printer/" + vault_uuid).c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    const std::string bytes = tavrel_test::serialised(message);
    ippDelete(message);
    return bytes;
}

struct probe_row {
    std::string kind;
    int count = 0;
    int failed = 0;
    double median = 0, p99 = 0, largest = 0;
};

std::vector<probe_row> read_probe(const std::string& output) {
    std::vector<probe_row> rows;
    std::istringstream lines(output);
    probe_row row;
    while (lines >> row.kind >> row.count >> row.failed >> row.median >> row.p99 >> row.largest)
        rows.push_back(row);
    return rows;
}

void print_probe(const char* when, const std::vector<probe_row>& rows) {
    std::printf("  probe %s:\n", when);
    for (const probe_row& row : rows)
        std::printf("    %-5s %4d asked, %3d failed; median %7.1f ms, 99%% %7.1f ms, largest %7.1f ms\n",
                    row.kind.c_str(), row.count, row.failed, row.median, row.p99, row.largest);
}

// The service program among this process's children; 0 when there is none.
pid_t service_pid() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && text.substr(open + 1, close - open - 1).rfind("TavrelService", 0) == 0)
            return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int pam_ms = argc > 2 ? std::atoi(argv[2]) : 30;
    const std::string log_level = argc > 3 ? argv[3] : "3";
    const int connections = argc > 4 ? std::atoi(argv[4]) : 50;
    const int basic_connections = argc > 5 ? std::atoi(argv[5]) : connections;
    const int control_connections = argc > 6 ? std::atoi(argv[6]) : 0;
    if (::geteuid() != 0 || !tavrel_test::own_mount_namespace()) {
        std::fprintf(stderr, "login_flood_bench: needs root for network and mount namespaces of its own\n");
        return 1;
    }
    tavrel_test::enter_own_network();
    if (!tavrel_test::in_own_network()) {
        std::fprintf(stderr, "login_flood_bench: no network namespace of its own\n");
        return 1;
    }
    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope(folder.path());
    if (const std::string why = tavrel_test::open_database_of_a_first_run(folder.path()); !why.empty()) {
        std::fprintf(stderr, "login_flood_bench: %s\n", why.c_str());
        return 1;
    }
    const auto vault = rivlet::make_ref<tavrel::printer>();
    vault->uuid = vault_uuid;
    vault->name = vault->display_name = "Vault";
    vault->secure = true;
    if (!vault->save(true)) {
        std::fprintf(stderr, "login_flood_bench: cannot store the secure printer\n");
        return 1;
    }

    // PAM: the system's pam_unix against accounts of the bench's own (copies of /etc/passwd and
    // /etc/shadow mounted over the system's), whose SHA-512 hashes take about pam_ms each to check.
    const int rounds = std::max(1000, pam_ms * 2200);
    const auto hashed = tavrel_test::run_command(
        "/usr/bin/python3 -W ignore -c 'import crypt; print(crypt.crypt(\"bench-secret\", "
        "\"$6$rounds=" +
        std::to_string(rounds) + "$benchsalt$\"), end=\"\")'");
    if (hashed.first != 0 || hashed.second.rfind("$6$", 0) != 0) {
        std::fprintf(stderr, "login_flood_bench: cannot hash the accounts' password: %s\n",
                     hashed.second.c_str());
        return 1;
    }
    const std::string pam = folder / "pam.d";
    std::filesystem::create_directories(pam);
    for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d"))
        std::filesystem::copy(entry.path(), pam + "/" + entry.path().filename().string(),
                              std::filesystem::copy_options::copy_symlinks);
    std::ofstream(pam + "/tavrel", std::ios::trunc)
        << "auth required pam_unix.so\naccount required pam_unix.so\n";
    for (const char* name : {"passwd", "shadow"}) {
        std::ifstream in(std::string("/etc/") + name);
        std::ofstream out(folder / name);
        out << in.rdbuf();
        for (int n = 0; n < bench_accounts; ++n)
            out << (std::string(name) == "passwd"
                        ? "bench-" + std::to_string(n) + ":x:" + std::to_string(64100 + n) +
                              ":65534::/nonexistent:/usr/sbin/nologin\n"
                        : "bench-" + std::to_string(n) + ":" + hashed.second + ":19000:0:99999:7:::\n");
    }
    for (const auto& [from, to] : {std::pair<std::string, std::string>{pam, "/etc/pam.d"},
                                   {folder / "passwd", "/etc/passwd"},
                                   {folder / "shadow", "/etc/shadow"}})
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "login_flood_bench: cannot mount %s\n", to.c_str());
            return 1;
        }
    tavrel_test::service_process service(folder.path(), log_level);
    if (!bench::wait_for_port(9631) && !bench::wait_for_port(9631)) {
        std::fprintf(stderr, "login_flood_bench: the service does not start:\n%s\n", service.log().c_str());
        return 1;
    }

    const std::string script = folder / "flood.py";
    std::ofstream(script) << flood_script;
    const std::string attributes = folder / "attributes.ipp";
    std::ofstream(attributes, std::ios::binary) << ipp_request(IPP_OP_GET_PRINTER_ATTRIBUTES, "ipp");
    const std::string print_job = folder / "print-job.ipp";
    std::ofstream(print_job, std::ios::binary)
        << ipp_request(IPP_OP_PRINT_JOB, "ipps") << "%PDF-1.4\n%%EOF\n";
    const std::string python = "/usr/bin/python3 " + script;

    const pid_t pid = service_pid();
    const std::string process_stat = "/proc/" + std::to_string(pid) + "/stat";
    const std::string loop_stat = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
    const auto idle = tavrel_test::run_command(python + " probe 5 " + attributes + " " + vault_uuid);
    // The floods and the probe at once, each in its own process.
    const std::string flood = std::to_string(seconds);
    const double loop_before = bench::cpu_seconds(loop_stat);
    const double process_before = bench::cpu_seconds(process_stat);
    std::string floods;
    if (connections > 0)
        floods +=
            python + " ws " + flood + " " + std::to_string(connections) + " > " + (folder / "ws.out") + " & ";
    if (basic_connections > 0)
        floods += python + " basic " + flood + " " + print_job + " " + vault_uuid + " " +
                  std::to_string(basic_connections) + " > " + (folder / "basic.out") + " & ";
    if (control_connections > 0)
        floods += python + " tls " + flood + " " + print_job + " " + vault_uuid + " " +
                  std::to_string(control_connections) + " > " + (folder / "tls.out") + " & ";
    const auto during = tavrel_test::run_command("(" + floods + "sleep 1; " + python + " probe " +
                                                 std::to_string(seconds - 2) + " " + attributes + " " +
                                                 vault_uuid + "; wait)");
    const double loop_cpu = bench::cpu_seconds(loop_stat) - loop_before;
    const double process_cpu = bench::cpu_seconds(process_stat) - process_before;
    const std::string log = service.log();

    std::printf("login flood: %d s of wrong logins at both doors, PAM %d ms per check\n", seconds, pam_ms);
    print_probe("before the flood", read_probe(idle.second));
    print_probe("during the flood", read_probe(during.second));
    if (connections > 0)
        std::printf("  WebSocket: %d connections from fresh addresses and one pipelining 300 logins: %s"
                    "    (ws <logins sent> <answered>)\n",
                    connections, tavrel_test::read_file(folder / "ws.out").c_str());
    if (basic_connections > 0)
        std::printf("  Basic: %d threads, each connection from a fresh address: %s"
                    "    (basic <requests> <401> <other or failed>)\n",
                    basic_connections, tavrel_test::read_file(folder / "basic.out").c_str());
    if (control_connections > 0)
        std::printf("  control: %d threads, TLS connections without credentials, GET /ping once a second: %s"
                    "    (tls <requests> <answered> <failed>)\n",
                    control_connections, tavrel_test::read_file(folder / "tls.out").c_str());
    std::printf("  service CPU during the flood: run-loop thread %.1f s (%.0f%% of the time), the whole "
                "process %.1f s\n",
                loop_cpu, 100 * loop_cpu / seconds, process_cpu);
    std::printf(
        "  service log: %zu logins refused, %zu Basic logons refused, %zu of them as too many under way\n",
        tavrel_test::count_of(log, "login refused for"), tavrel_test::count_of(log, "was refused:"),
        tavrel_test::count_of(log, "too many logons under way"));
    service.stop_with(SIGTERM);
    for (const char* path : {"/etc/shadow", "/etc/passwd", "/etc/pam.d"})
        ::umount2(path, MNT_DETACH);
    return 0;
}
