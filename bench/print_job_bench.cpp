// Benchmark of Print-Job spooling: ipptool sends a 100 MB PDF with Print-Job, first to our IPP intake
// and Print-Job (one run-loop thread in this process; the job file moved into a folder, the print task
// stubbed with an at-once report and the database in memory, as the output says), then to
// ippeveprinter -k keeping its files (in a network namespace of its own); prints MB/s and the ratio
// (goal: at least 1). Then curl posts a small Print-Job with "Expect: 100-continue" to both and prints
// how long each took (goal: ours at once; curl gives up waiting after a second).
#include "print_job.h"
#include "printer.h"
#include "request.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include "winapi/text.h"

#include "support/airprint_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr std::size_t document_megabytes = 100;
constexpr int rounds = 3;

smart_ref<airprint::printer> bench_printer;

// Hands Print-Job to our operation; the rest of the operation checks do not matter here.
class bench_request : public airprint::request {
public:
    using airprint::request::request;
    void process_ipp(const respond_function& respond) override {
        if (ippGetOperation(message()) == IPP_OP_PRINT_JOB)
            airprint::print_job(smart_ref<airprint::request>(this), bench_printer, respond);
        else
            airprint::request::process_ipp(respond);
    }
};

// Runs command; its exit status (0 on success) and its output.
int run_command(const std::string& command, std::string& output) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    return ::pclose(pipe);
}

// Runs command on another thread while this thread's run loop serves; seconds it took.
double serve_while(const std::string& command, bool& succeeded) {
    std::atomic<bool> done{false};
    std::string output;
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread client([&] {
        status = run_command(command, output);
        done = true;
    });
    auto loop = rivlet::runloop::instance();
    void* check = loop->create_timer(5);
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
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    succeeded = status == 0;
    if (!succeeded)
        std::fprintf(stderr, "print_job_bench: %s failed:\n%s\n", command.c_str(), output.c_str());
    return seconds;
}

// Runs command while nothing of ours serves; seconds it took.
double time_command(const std::string& command, bool& succeeded) {
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    succeeded = run_command(command, output) == 0;
    if (!succeeded)
        std::fprintf(stderr, "print_job_bench: %s failed:\n%s\n", command.c_str(), output.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits until the printer at uri, asked through prefix (a command that enters its namespace), is idle.
void wait_until_idle(const std::string& prefix, const std::string& uri) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        std::string output;
        run_command(prefix + "ipptool -tv " + uri + " /usr/share/cups/ipptool/get-printer-attributes.test",
                    output);
        if (output.find("printer-state (enum) = idle") != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string ipptool(const std::string& uri, const std::string& document) {
    return "ipptool -T 600 -f " + document + " " + uri + " /usr/share/cups/ipptool/print-job.test";
}

// A small Print-Job body (the IPP part and a short PDF) for curl.
std::string write_small_request(const std::string& folder, const std::string& uri) {
    ipp_t* message = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    std::string bytes;
    ippWriteIO(
        &bytes,
        [](void* context, ipp_uchar_t* data, std::size_t length) -> ssize_t {
            static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
            return static_cast<ssize_t>(length);
        },
        1, nullptr, message);
    ippDelete(message);
    const std::string path = folder + "/small-" + std::to_string(std::hash<std::string>()(uri)) + ".ipp";
    std::ofstream(path, std::ios::binary) << bytes << "%PDF-1.4\n%%EOF\n";
    return path;
}

std::string curl_expect(const std::string& url, const std::string& body) {
    return "curl -sS -f -o /dev/null -H 'Content-Type: application/ipp' -H 'Expect: 100-continue' "
           "--data-binary @" +
           body + " " + url;
}

} // namespace

int main() {
    rivlet::log::set_level(rivlet::log::error);
    const std::string folder = (std::filesystem::temp_directory_path() / "tavrel-print-job-bench").string();
    std::filesystem::remove_all(folder);
    for (const char* name : {"spool", "jobs", "peer"})
        std::filesystem::create_directories(folder + "/" + name);

    // A PDF head over pseudo-random bytes: nothing compresses or shortcuts it.
    const std::string document = folder + "/document.pdf";
    {
        std::ofstream out(document, std::ios::binary);
        out << "%PDF-1.4\n";
        std::mt19937_64 random(42);
        std::string block(1024 * 1024, '\0');
        for (std::size_t megabyte = 0; megabyte < document_megabytes; ++megabyte) {
            for (std::size_t at = 0; at + 8 <= block.size(); at += 8) {
                const std::uint64_t value = random();
                std::memcpy(&block[at], &value, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    // Ours: a database in memory, one printer, the daemon's job calls standing in.
    if (!rivlet::database::manager::create(winapi::utf8_to_utf16(":memory:")) ||
        !tavrel::service::create_table() || !tavrel::printer::job::create_table()) {
        std::fprintf(stderr, "print_job_bench: no database\n");
        return 1;
    }
    const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
    row->uuid = "5e0d4c1b-8a7f-4e92-b3d6-1f2a9c8e7b40";
    row->name = "Bench";
    row->save(true);
    bench_printer = make_ref<airprint::printer>(static_cast<std::uint64_t>(row->oid));
    tavrel_test::airprint_host bench_host;
    bench_host.spool_file = [&folder] {
        std::string pattern = folder + "/spool/XXXXXX";
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0)
            return std::string();
        ::close(descriptor);
        return pattern;
    };
    int jobs = 0;
    bench_host.job_filename = [&](const smart_ref<tavrel::printer>&,
                                  const smart_ref<tavrel::printer::job>& job, const std::string& source,
                                  const std::string& extension) {
        const std::string to = folder + "/jobs/" + std::to_string(++jobs) + extension;
        if (::rename(source.c_str(), to.c_str()) != 0)
            return false;
        job->set_filename(to);
        return true;
    };
    bench_host.print = [](const smart_ref<tavrel::printer>&, const smart_ref<tavrel::printer::job>& job, bool,
                          airprint::host::state_completion completion) {
        rivlet::runloop::instance()->dispatch([job, completion] {
            job->set_state(tavrel::processing);
            job->save(false);
            completion(tavrel::processing, 0);
        });
    };
    rivlet::http::server::bind_post(
        "/printer/bench", "application/ipp",
        [&bench_host](const smart_ref<rivlet::http::connection>& source, std::int32_t method,
                      std::uint16_t major, std::uint16_t minor,
                      const smart_ref<rivlet::uri>& target) -> smart_ref<rivlet::http::request> {
            return make_ref<bench_request>(method, major, minor, target, source, &bench_host);
        },
        airprint::ipp_body_was_received, airprint::ipp_message_was_received);
    auto acceptor = make_ref<rivlet::ip::tcp::acceptor>(
        make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
    if (!acceptor->is_open())
        return 1;
    const auto port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
    std::function<void()> accept_next = [&] {
        acceptor->accept(0, [&](rivlet::status status, smart_ref<rivlet::socket> socket, const unsigned char*,
                                unsigned long long) {
            if (status != 0 || !socket)
                return;
            rivlet::http::server::make_connection()->run(socket);
            accept_next();
        });
    };
    accept_next();
    const std::string our_uri = "ipp://127.0.0.1:" + std::to_string(port) + "/printer/bench";

    // The peer in a network namespace of its own (it listens on its host name's IPv4 and IPv6 addresses,
    // which getaddrinfo gives only with an IPv6 address configured), with a private
    // system bus for its DNS-SD client, on which no Bonjour daemon runs: it registers nothing.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto spawn = [&quiet](std::vector<std::string> arguments, char** environment) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        return ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environment) == 0 ? pid : 0;
    };
    const pid_t holder = spawn({"unshare", "-n", "sh", "-c",
                                "ip link set lo up && ip addr add fd00::1/128 dev lo && exec sleep 100000"},
                               environ);
    const std::string enter = "nsenter -t " + std::to_string(holder) + " -n ";
    const std::string holder_text = std::to_string(holder);
    const std::string bus = folder + "/bus";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t bus_daemon = spawn({"nsenter", "-t", holder_text, "-n", "dbus-daemon", "--session",
                                    "--nofork", "--address=unix:path=" + bus},
                                   environ);
    for (int waited = 0; waited < 10000 && !std::filesystem::exists(bus); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string peer_port_text = "8631";
    const std::string peer_folder = folder + "/peer";
    std::vector<std::string> peer_environment_text = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus};
    for (char** entry = environ; *entry != nullptr; ++entry)
        peer_environment_text.emplace_back(*entry);
    std::vector<char*> peer_environment;
    for (std::string& entry : peer_environment_text)
        peer_environment.push_back(entry.data());
    peer_environment.push_back(nullptr);
    const pid_t peer =
        spawn({"nsenter", "-t", holder_text, "-n", "ippeveprinter", "-k", "-r", "off", "-n", "localhost",
               "-p", peer_port_text, "-d", peer_folder, "-f", "application/pdf", "BenchPeer"},
              peer_environment.data());
    posix_spawn_file_actions_destroy(&quiet);
    const auto stop_peers = [&] {
        for (const pid_t pid : {peer, bus_daemon, holder}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    };
    std::string probe_output;
    bool peer_up = false;
    for (int attempt = 0; attempt < 100 && !peer_up; ++attempt) {
        probe_output.clear();
        peer_up = run_command(enter + "ipptool -T 2 ipp://127.0.0.1:" + peer_port_text +
                                  "/ipp/print /usr/share/cups/ipptool/get-printer-attributes.test",
                              probe_output) == 0;
        if (!peer_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (holder == 0 || bus_daemon == 0 || peer == 0 || !peer_up) {
        std::fprintf(stderr, "print_job_bench: ippeveprinter did not start\n%s\n", probe_output.c_str());
        stop_peers();
        return 1;
    }
    const std::string peer_uri = "ipp://127.0.0.1:" + peer_port_text + "/ipp/print";

    bool ours_ok = true;
    bool theirs_ok = true;
    double ours = 1e9;
    double theirs = 1e9;
    for (int round = 0; round < rounds && ours_ok && theirs_ok; ++round) {
        bool succeeded = false;
        ours = std::min(ours, serve_while(ipptool(our_uri, document), succeeded));
        ours_ok = ours_ok && succeeded;
        // The peer takes one job at a time and "prints" it for a while.
        wait_until_idle(enter, peer_uri);
        theirs = std::min(theirs, time_command(enter + ipptool(peer_uri, document), succeeded));
        theirs_ok = theirs_ok && succeeded;
        // Only the last round's files stay: the disk is not the measure.
        for (const char* name : {"jobs", "peer"})
            for (const auto& entry : std::filesystem::directory_iterator(folder + "/" + name))
                if (entry.is_regular_file())
                    std::filesystem::remove(entry.path());
    }
    const double our_rate = document_megabytes / ours;
    const double peer_rate = document_megabytes / theirs;
    // The two sides do not do the same work after the bytes are in: the figures compare spooling only.
    std::printf("ours: the IPP intake in this process, the print task stubbed (no task process starts; the "
                "job reports itself processing at once) and the database in memory; ippeveprinter -k keeps "
                "its files and starts no process either. The service's whole road is road_bench's.\n");
    // A side whose job failed has no figure, and then there is no ratio.
    const auto shown = [](bool succeeded, double value, const char* format) {
        char text[32] = "failed";
        if (succeeded)
            std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    std::printf("Print-Job of %zu MB (stubbed task, in-memory database): ours %s MB/s, ippeveprinter -k "
                "%s MB/s, ratio %s (goal >= 1)\n",
                document_megabytes, shown(ours_ok, our_rate, "%.1f").c_str(),
                shown(theirs_ok, peer_rate, "%.1f").c_str(),
                shown(ours_ok && theirs_ok, our_rate / peer_rate, "%.2f").c_str());

    bool expect_ok = false;
    const double our_expect =
        serve_while(curl_expect("http://127.0.0.1:" + std::to_string(port) + "/printer/bench",
                                write_small_request(folder, our_uri)),
                    expect_ok);
    wait_until_idle(enter, peer_uri);
    bool peer_expect_ok = false;
    const double peer_expect =
        time_command(enter + curl_expect("http://127.0.0.1:" + peer_port_text + "/ipp/print",
                                         write_small_request(folder, peer_uri)),
                     peer_expect_ok);
    std::printf("small Print-Job with Expect: 100-continue (stubbed task, in-memory database): ours %s s, "
                "ippeveprinter %s s, ratio ippeveprinter / ours %s\n",
                shown(expect_ok, our_expect, "%.3f").c_str(), shown(peer_expect_ok, peer_expect, "%.3f").c_str(),
                shown(expect_ok && peer_expect_ok, peer_expect / our_expect, "%.2f").c_str());

    stop_peers();
    acceptor->close();
    std::filesystem::remove_all(folder);
    return ours_ok && theirs_ok && expect_ok && peer_expect_ok ? 0 : 1;
}
