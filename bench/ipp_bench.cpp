// Benchmark of the IPP server: wrk posts a captured Get-Printer-Attributes request ("all" and
// "media-col-database") over 1 and 8 keep-alive connections, first to our server (one run-loop
// thread, in this process), then to ippeveprinter; prints requests per second and the ratio. Runs as
// root in mount and network namespaces of its own, where ippeveprinter finds the D-Bus system bus and
// avahi-daemon it needs.
#include "airprint.h"
#include "bench_support.h"
#include "support/own_network.h"
#include "support/print_peers.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include <cups/ipp.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::vector<double> measure_ours(const fs::path& folder) {
    std::vector<double> results;
    if (!rivlet::database::manager::create(u":memory:") || !tavrel::nomspace::create_table() ||
        !tavrel::service::create_table() || !tavrel::printer::job::create_table())
        return results;
    const auto row = rivlet::make_ref<tavrel::printer>();
    row->uuid = printer_uuid;
    row->name = "Bench";
    row->display_name = "Bench";
    row->make = "Acme";
    row->model = "LaserWriter 9";
    row->bpp = 24;
    row->duplex = true;
    row->save(true);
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
    std::printf("ours: %s\n", serve_while(probe((folder / "ours.ipp").string(), url)).c_str());
    for (const int connections : connection_counts) {
        const std::string output = serve_while(wrk(connections, script, url));
        std::printf("ours, %d connection(s):\n%s\n", connections, output.c_str());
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
    std::printf("ippeveprinter: %s\n", bench::output_of(probe((folder / "peer.ipp").string(), url)).c_str());
    for (const int connections : connection_counts) {
        const std::string output = bench::output_of(wrk(connections, script, url));
        std::printf("ippeveprinter, %d connection(s):\n%s\n", connections, output.c_str());
        results.push_back(requests_per_second(output));
    }
    return results;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rivlet::log::set_level(rivlet::log::error);
    char pattern[] = "/tmp/ipp_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path folder = pattern;
    if (::geteuid() != 0 || !own_namespaces(folder)) {
        std::printf("the benchmark needs root: it runs ippeveprinter, dbus-daemon and avahi-daemon in "
                    "namespaces of its own\n");
        return 1;
    }
    const std::vector<double> ours = measure_ours(folder);
    const std::vector<double> peer = measure_ippeveprinter(folder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    bool measured = ours.size() == std::size(connection_counts) && peer.size() == ours.size();
    for (std::size_t i = 0; measured && i < ours.size(); ++i) {
        std::printf(
            "Get-Printer-Attributes requests/second over %d connection(s): ours %.0f, ippeveprinter %.0f, "
            "ratio ours/ippeveprinter %.2f\n",
            connection_counts[i], ours[i], peer[i], peer[i] > 0 ? ours[i] / peer[i] : 0.0);
        measured = ours[i] > 0 && peer[i] > 0;
    }
    return measured ? 0 : 1;
}
