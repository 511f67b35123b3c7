// Benchmark of the IPP server: wrk posts a captured Get-Printer-Attributes request ("all" and
// "media-col-database") over 1 and 8 keep-alive connections, first to our server (one run-loop
// thread, in a process of this program's own for each size: one printer on an in-memory database, then
// 1, 100 and 1,000 printers stored in an encrypted database file as the service keeps them, the first
// of them asked), then to ippeveprinter; prints requests per second and the ratio, and our serving
// thread's processor time per request, steadier than the rates on a loaded machine. Runs as root in
// mount and network namespaces of its own, where ippeveprinter finds the D-Bus system bus and
// avahi-daemon it needs.
#include "airprint.h"
#include "bench_support.h"
#include "daemon_win32.h"
#include "support/own_network.h"
#include "support/print_peers.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include "winapi/text.h"

#include <cups/ipp.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* printer_uuid = "3c9e1f52-7b04-4d8a-9e61-2f5a0c7d8b14";
constexpr int seconds = 5;
const int connection_counts[] = {1, 8};

// Where our side's printers are stored, and how many.
struct store {
    const char* label;
    bool in_memory;
    int printers;
};
const store stores[] = {{"in memory", true, 1}, {"file", false, 1}, {"file", false, 100}, {"file", false, 1000}};

namespace fs = std::filesystem;

bool port_is_up(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return up;
}

// Polls condition every 20 ms for up to timeout_ms.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Mount and network namespaces of this process's own, with loopback up and private /run/dbus and
// /run/avahi-daemon folders below folder.
bool own_namespaces(const fs::path& folder) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* name : {"dbus", "avahi-daemon"}) {
        const fs::path own = folder / name;
        const fs::path run = fs::path("/run") / name;
        std::error_code ignored;
        fs::create_directories(own, ignored);
        fs::create_directories(run, ignored);
        if (::mount(own.c_str(), run.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return tavrel_test::bring_loopback_up();
}

// The captured request: Get-Printer-Attributes for everything and the media database.
std::string capture_request(const std::string& printer_uri) {
    ipp_t* message = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    const char* requested[] = {"all", "media-col-database"};
    ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, requested);
    std::string bytes;
    ippWriteIO(
        &bytes,
        [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
            static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
            return static_cast<ssize_t>(length);
        },
        1, nullptr, message);
    ippDelete(message);
    return bytes;
}

// A wrk script that posts the request in file.
std::string write_script(const fs::path& folder, const std::string& name, const std::string& request) {
    const fs::path body = folder / (name + ".ipp");
    std::ofstream(body, std::ios::binary) << request;
    const fs::path script = folder / (name + ".lua");
    std::ofstream(script) << "local file = assert(io.open(\"" << body.string() << "\", \"rb\"))\n"
                          << "wrk.method = \"POST\"\nwrk.body = file:read(\"*a\")\nfile:close()\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/ipp\"\n";
    return script.string();
}

std::string wrk(int connections, const std::string& script, const std::string& url) {
    const int threads = connections < 4 ? connections : 4;
    return "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
           std::to_string(seconds) + "s -s " + script + " " + url;
}

double requests_per_second(const std::string& wrk_output) {
    const std::size_t at = wrk_output.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(wrk_output.c_str() + at + 13);
}

// How many requests wrk completed: its "N requests in" line.
double requests_done(const std::string& wrk_output) {
    const std::size_t at = wrk_output.find(" requests in ");
    if (at == std::string::npos)
        return 0;
    const std::size_t start = wrk_output.find_last_of(" \n", at - 1);
    return std::atof(wrk_output.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// The processor time this thread has used, in microseconds: the serving thread's cost, which the
// machine's load does not change as much as it changes requests per second.
double thread_cpu_us() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A curl command that posts the request once and prints the answer's status and length: a check that
// both peers answer it.
std::string probe(const std::string& body_file, const std::string& url) {
    return "curl -sS -m 30 -o /dev/null -w '%{http_code} %{size_download} bytes' -H 'Content-Type: "
           "application/ipp' --data-binary @" +
           body_file + " " + url;
}

// Runs wrk on another thread while this thread's run loop serves.
std::string serve_while(const std::string& command) {
    std::atomic<bool> done{false};
    std::string output;
    std::thread client([&] {
        output = bench::output_of(command);
        done = true;
    });
    const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    void* check = loop->create_timer(20);
    std::function<void(void*)> watch = [&](void*) {
        if (done)
            loop->stop();
        else
            loop->schedule(check, watch);
    };
    loop->schedule(check, watch);
    loop->run(rivlet::runloop::until_stopped);
    loop->cancel(check);
    client.join();
    return output;
}

// What each side answered to the probe: "HTTP-status size bytes".
std::string peer_answer;
std::string our_answer;

// A printer row like the bench printer; its uuid made from n for the others.
bool save_printer(int n) {
    const auto row = rivlet::make_ref<tavrel::printer>();
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "7d1c0a2e-5b3f-4c8d-9e6a-%012d", n);
    row->uuid = n == 0 ? printer_uuid : uuid;
    row->name = n == 0 ? "Bench" : "Bench " + std::to_string(n);
    row->display_name = row->name;
    row->make = "Acme";
    row->model = "LaserWriter 9";
    row->bpp = 24;
    row->duplex = true;
    return row->save(true);
}

// Our side's serving thread's processor time per request, per connection count, as measure_ours last
// measured it.
std::vector<double> cpu_per_request;

// Our side, in this process: count printers stored in memory or in an encrypted file below folder (keyed
// as the service keys its own), the first one asked.
std::vector<double> measure_ours(const fs::path& folder, const store& where) {
    std::vector<double> results;
    const std::string path = where.in_memory ? ":memory:" : (folder / "ours.db").string();
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(path)))
        return results;
    const auto database = rivlet::database::manager::instance();
    if (!where.in_memory && database->exec(tavrel::daemon_win32::key_statement(), true) != 0)
        return results;
    if (!tavrel::nomspace::create_table() || !tavrel::service::create_table() ||
        !tavrel::printer::job::create_table())
        return results;
    bool saved = database->exec("BEGIN") == 0;
    for (int n = 0; saved && n < where.printers; ++n)
        saved = save_printer(n);
    if (database->exec(saved ? "COMMIT" : "ROLLBACK") != 0 || !saved)
        return results;
    const rivlet::smart_ref<airprint::manager> manager = airprint::manager::instance();
    manager->will_initialize({});
    manager->did_initialize();

    const auto acceptor = rivlet::make_ref<rivlet::ip::tcp::acceptor>(
        rivlet::make_ref<rivlet::ip::endpoint>(rivlet::make_ref<rivlet::ip::address>("127.0.0.1"), 0),
        AF_INET);
    if (!acceptor->is_open())
        return results;
    const auto port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
    std::function<void()> accept_next = [&] {
        acceptor->accept(0, [&](rivlet::status status, rivlet::smart_ref<rivlet::socket> socket,
                                const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            rivlet::http::server::make_connection()->run(socket);
            accept_next();
        });
    };
    accept_next();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/printer/" + printer_uuid;
    const std::string request =
        capture_request("ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + printer_uuid);
    const std::string script = write_script(folder, "ours", request);
    const std::string answer = serve_while(probe((folder / "ours.ipp").string(), url));
    std::printf("ours, %d printer(s) %s: %s\n", where.printers, where.label, answer.c_str());
    // The answers' sizes differ (ours carries the whole media database): the summary shows both.
    std::printf("answer %s\n", answer.c_str());
    for (const int connections : connection_counts) {
        const double cpu_before = thread_cpu_us();
        const std::string output = serve_while(wrk(connections, script, url));
        const double cpu_spent = thread_cpu_us() - cpu_before;
        const double done = requests_done(output);
        cpu_per_request.push_back(done > 0 ? cpu_spent / done : 0);
        std::printf("ours, %d printer(s) %s, %d connection(s): serving thread %.1f us per request\n%s\n",
                    where.printers, where.label, connections, cpu_per_request.back(), output.c_str());
        results.push_back(requests_per_second(output));
    }
    acceptor->close();
    manager->will_terminate();
    return results;
}

std::vector<double> measure_ippeveprinter(const fs::path& folder) {
    std::vector<double> results;
    const std::string log = (folder / "peers.log").string();
    const fs::path avahi_conf = folder / "avahi-daemon.conf";
    std::ofstream(avahi_conf)
        << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nallow-interfaces=lo\n";
    tavrel_test::peer_process bus({"dbus-daemon", "--system", "--nofork", "--nopidfile"}, log);
    if (!wait_until([] { return fs::exists("/run/dbus/system_bus_socket"); })) {
        std::printf("dbus-daemon did not start (%s)\n", log.c_str());
        return results;
    }
    tavrel_test::peer_process avahi(
        {"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", avahi_conf.string()}, log);
    if (!wait_until([] { return fs::exists("/run/avahi-daemon/socket"); })) {
        std::printf("avahi-daemon did not start (%s)\n", log.c_str());
        return results;
    }
    const std::uint16_t port = bench::free_port();
    const fs::path spool = folder / "ippeveprinter";
    fs::create_directories(spool);
    tavrel_test::peer_process printer({"ippeveprinter", "-d", spool.string(), "-p", std::to_string(port),
                                       "-f", "application/pdf,image/jpeg,image/png,image/urf", "-n",
                                       "localhost", "bench-peer"},
                                      log);
    if (!wait_until([port] { return port_is_up(port); })) {
        std::printf("ippeveprinter did not start (%s)\n", log.c_str());
        return results;
    }
    const std::string url = "http://localhost:" + std::to_string(port) + "/ipp/print";
    const std::string request = capture_request("ipp://localhost:" + std::to_string(port) + "/ipp/print");
    const std::string script = write_script(folder, "peer", request);
    const std::string answer = bench::output_of(probe((folder / "peer.ipp").string(), url));
    std::printf("ippeveprinter: %s\n", answer.c_str());
    peer_answer = answer;
    for (const int connections : connection_counts) {
        const std::string output = bench::output_of(wrk(connections, script, url));
        std::printf("ippeveprinter, %d connection(s):\n%s\n", connections, output.c_str());
        results.push_back(requests_per_second(output));
    }
    return results;
}

// Numbers that follow word on the last line that holds it, one per connection count.
std::vector<double> figures_after(const std::string& output, const char* word) {
    std::vector<double> figures;
    const std::size_t at = output.rfind(word);
    if (at == std::string::npos)
        return figures;
    const char* next = output.c_str() + at + std::strlen(word);
    for (std::size_t i = 0; i < std::size(connection_counts); ++i) {
        char* end = nullptr;
        const double figure = std::strtod(next, &end);
        if (end == next)
            break;
        figures.push_back(figure);
        next = end;
    }
    return figures;
}

// Our side's processor time per request of each store, per connection count.
std::vector<std::vector<double>> our_cpu;

// Our side for one store, run as a process of its own (a fresh manager and database each time): its
// output, whose last lines are "cpu" and "rates", each with a figure per connection count.
std::vector<double> measure_ours_apart(const fs::path& folder, std::size_t store_index) {
    const fs::path own = folder / ("ours-" + std::to_string(store_index));
    fs::create_directories(own);
    const std::string output =
        bench::output_of("/proc/" + std::to_string(::getpid()) + "/exe --ours " + std::to_string(store_index) +
                         " " + own.string());
    std::fputs(output.c_str(), stdout);
    const std::size_t answer_at = output.find("answer ");
    if (answer_at != std::string::npos && our_answer.empty())
        our_answer = output.substr(answer_at + 7, output.find('\n', answer_at) - answer_at - 7);
    our_cpu.push_back(figures_after(output, "\ncpu"));
    return figures_after(output, "\nrates");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rivlet::log::set_level(rivlet::log::error);
    if (argc == 4 && std::string(argv[1]) == "--ours") {
        const std::size_t index = std::strtoul(argv[2], nullptr, 10);
        if (index >= std::size(stores))
            return 1;
        // The key comes from the registry kept below ProgramData: the bench's own folder, so the service's
        // own pass phrase rule applies without touching the machine's.
        ::setenv("ProgramData", argv[3], 1);
        std::string line = "rates";
        for (const double rate : measure_ours(argv[3], stores[index]))
            line += " " + std::to_string(rate);
        std::string cpu = "cpu";
        for (const double us : cpu_per_request)
            cpu += " " + std::to_string(us);
        std::printf("%s\n%s\n", cpu.c_str(), line.c_str());
        return 0;
    }
    char pattern[] = "/tmp/ipp_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path folder = pattern;
    if (::geteuid() != 0 || !own_namespaces(folder)) {
        std::printf("the benchmark needs root: it runs ippeveprinter, dbus-daemon and avahi-daemon in "
                    "namespaces of its own\n");
        return 1;
    }
    std::vector<std::vector<double>> ours;
    for (std::size_t i = 0; i < std::size(stores); ++i)
        ours.push_back(measure_ours_apart(folder, i));
    const std::vector<double> peer = measure_ippeveprinter(folder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    bool measured = peer.size() == std::size(connection_counts);
    for (std::size_t s = 0; s < ours.size(); ++s) {
        measured = measured && ours[s].size() == peer.size();
        for (std::size_t i = 0; measured && i < ours[s].size(); ++i) {
            std::printf("Get-Printer-Attributes requests/second, %4d printer(s) %-9s, %d connection(s): ours "
                        "%.0f, ippeveprinter %.0f, ratio ours/ippeveprinter %.2f\n",
                        stores[s].printers, stores[s].label, connection_counts[i], ours[s][i], peer[i],
                        peer[i] > 0 ? ours[s][i] / peer[i] : 0.0);
            measured = ours[s][i] > 0 && peer[i] > 0;
        }
    }
    for (std::size_t s = 0; s < our_cpu.size(); ++s)
        for (std::size_t i = 0; i < our_cpu[s].size(); ++i)
            std::printf(
                "our serving thread's processor time per request, %4d printer(s) %-9s, %d connection(s): "
                "%.1f us\n",
                stores[s].printers, stores[s].label, connection_counts[i], our_cpu[s][i]);
    std::printf("the answers (HTTP status, size): ours %s, ippeveprinter %s\n", our_answer.c_str(),
                peer_answer.c_str());
    // Growth on the file store: from 1 to 1,000 printers (goal: flat within 10%).
    for (std::size_t i = 0; measured && i < peer.size(); ++i)
        std::printf("  %d connection(s): 1,000 printers / 1 printer on file %.2f (goal >= 0.90)\n",
                    connection_counts[i], ours[1][i] > 0 ? ours[3][i] / ours[1][i] : 0.0);
    const bool timed = our_cpu.size() == std::size(stores);
    for (std::size_t i = 0; timed && i < our_cpu[1].size() && i < our_cpu[3].size(); ++i)
        std::printf(
            "  %d connection(s): processor time per request, 1,000 printers / 1 printer on file %.2f\n",
            connection_counts[i], our_cpu[1][i] > 0 ? our_cpu[3][i] / our_cpu[1][i] : 0.0);
    return measured ? 0 : 1;
}
