// Benchmark of the wide-area zone: dnsperf asks a mix of PTR, SRV, TXT, A and SOA queries over UDP
// and over TCP (8 clients), first of our DNS server (one run-loop thread, in this process), then of
// NSD (one server process, its own configuration, no rate limit) serving the same names; prints
// queries per second and the ratio. Runs as root in a network namespace of its own, on port 53.
#include "airprint.h"
#include "bench_support.h"
#include "dns.h"
#include "support/own_network.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"
#include "winapi/text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* dnsperf_arguments = "-s 127.0.0.1 -c 8 -l 5 -q 200";
const char* const printer_names[] = {"Hall", "Office"};

bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    return tavrel_test::bring_loopback_up();
}

double queries_per_second(const std::string& output) {
    std::smatch found;
    if (!std::regex_search(output, found, std::regex("Queries per second: +([0-9.]+)")))
        return 0;
    return std::stod(found[1]);
}

std::string dnsperf(const std::string& mode, const std::string& queries) {
    return bench::output_of("dnsperf " + std::string(dnsperf_arguments) + " -m " + mode + " -d " + queries);
}

// dnsperf on a thread of its own while the run loop serves on this one.
std::string dnsperf_against_us(const std::string& mode, const std::string& queries) {
    const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    std::string output;
    std::thread client([&] {
        output = dnsperf(mode, queries);
        loop->dispatch([loop] { loop->stop(); });
    });
    loop->run(rivlet::runloop::until_stopped);
    client.join();
    return output;
}

std::string quoted_txt(const std::uint8_t* data, std::size_t length) {
    std::string text;
    for (std::size_t at = 0; at < length;) {
        const std::size_t size = data[at];
        text += " \"";
        for (std::size_t i = at + 1; i < at + 1 + size && i < length; ++i) {
            const char c = static_cast<char>(data[i]);
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
        at += 1 + size;
    }
    return text;
}

} // namespace

int main() {
    if (::geteuid() != 0 || !own_network()) {
        std::printf("dns_bench: needs root for a network namespace of its own\n");
        return 0;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("dns_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    rivlet::database::manager::create(winapi::utf8_to_utf16((folder / "service.db").string()));
    tavrel::nomspace::create_table();
    tavrel::service::create_table();
    tavrel::printer::job::create_table();
    const auto row = rivlet::make_ref<tavrel::nomspace>("air://example.test.");
    row->advertising_mode = tavrel::nomspace::selected_addresses_only;
    row->selected_addresses = {rivlet::make_ref<rivlet::ip::address>("192.0.2.7"),
                               rivlet::make_ref<rivlet::ip::address>("2001:db8::7")};
    std::vector<rivlet::smart_ref<tavrel::printer>> printers;
    for (const char* name : printer_names) {
        const auto printer = rivlet::make_ref<tavrel::printer>();
        printer->uuid = std::string("uuid-") + name;
        printer->name = name;
        printer->display_name = name;
        printer->save(true);
        row->select_service(*printer);
        printers.push_back(printer);
    }
    row->save(true);
    const rivlet::smart_ref<airprint::manager> manager = airprint::manager::instance();
    manager->did_initialize();
    if (!dns::server::setup(53)) {
        std::printf("dns_bench: our server did not start\n");
        return 1;
    }

    std::string host;
    for (const char c : rivlet::platform::host_name())
        host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string queries = (folder / "queries").string();
    std::ofstream(queries) << "_ipp._tcp.example.test. PTR\nHall._ipp._tcp.example.test. SRV\n"
                              "Hall._ipp._tcp.example.test. TXT\n"
                           << host << ".example.test. A\nexample.test. SOA\n";

    const std::string ours_udp = dnsperf_against_us("udp", queries);
    const std::string ours_tcp = dnsperf_against_us("tcp", queries);
    dns::server::teardown();

    // The same names for NSD, from the same rows.
    std::ofstream zone(folder / "example.test.zone");
    zone << "$ORIGIN example.test.\n"
         << "@ 3600 IN SOA " << host << ".example.test. admin.example.test. 2 604800 2592000 604800 3600\n"
         << "@ 5 IN NS " << host << ".example.test.\n"
         << host << " 60 IN A 192.0.2.7\n"
         << host << " 60 IN AAAA 2001:db8::7\n"
         << "b._dns-sd._udp 60 IN PTR @\ndb._dns-sd._udp 60 IN PTR @\nlb._dns-sd._udp 60 IN PTR @\n"
         << "_services._dns-sd._udp 60 IN PTR _ipp._tcp\n"
         << "_dns-llq._udp 60 IN SRV 0 0 53 " << host << "\n";
    for (const auto& printer : printers) {
        const auto ipp = manager->printer_for_service(printer->oid);
        const std::string name = printer->display_name;
        zone << "_ipp._tcp 60 IN PTR " << name << "._ipp._tcp\n"
             << "_universal._sub._ipp._tcp 60 IN PTR " << name << "._ipp._tcp\n"
             << name << "._ipp._tcp 60 IN SRV 0 0 9631 " << host << "\n"
             << name << "._ipp._tcp 60 IN TXT"
             << (ipp ? quoted_txt(ipp->txt_record(), ipp->txt_record_length()) : " \"\"") << "\n";
    }
    zone.close();
    std::ofstream(folder / "nsd.conf")
        << "server:\n  server-count: 1\n  rrl-ratelimit: 0\n  ip-address: 127.0.0.1\n"
           "  port: 53\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \""
        << folder.string() << "\"\n  pidfile: \"" << (folder / "nsd.pid").string() << "\"\n  xfrdfile: \""
        << (folder / "xfrd.state").string() << "\"\n  zonelistfile: \"" << (folder / "zone.list").string()
        << "\"\n  logfile: \"" << (folder / "nsd.log").string()
        << "\"\nremote-control:\n  control-enable: no\n"
           "zone:\n  name: example.test\n  zonefile: example.test.zone\n";
    const std::string config = (folder / "nsd.conf").string();
    std::vector<std::string> words = {"nsd", "-d", "-c", config};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t nsd = 0;
    if (::posix_spawnp(&nsd, "nsd", nullptr, nullptr, argv.data(), environ) != 0) {
        std::printf("dns_bench: nsd did not start\n");
        return 1;
    }
    // Ready once it answers the SOA.
    for (int i = 0; i < 200; ++i) {
        if (bench::output_of("dig @127.0.0.1 +short +tries=1 +time=1 example.test. SOA").find("admin") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling for readiness only
    }
    const std::string nsd_udp = dnsperf("udp", queries);
    const std::string nsd_tcp = dnsperf("tcp", queries);
    ::kill(nsd, SIGTERM);
    ::waitpid(nsd, nullptr, 0);
    std::filesystem::remove_all(folder);

    for (const auto& [mode, ours, theirs] :
         {std::tuple<const char*, const std::string&, const std::string&>{"udp", ours_udp, nsd_udp},
          {"tcp", ours_tcp, nsd_tcp}}) {
        const double us = queries_per_second(ours);
        const double them = queries_per_second(theirs);
        std::printf("dnsperf %s -m %s: ours %.0f queries/s, nsd %.0f queries/s, ratio %.2f\n",
                    dnsperf_arguments, mode, us, them, them > 0 ? us / them : 0.0);
        if (us == 0 || them == 0)
            std::printf("%s\n%s\n", ours.c_str(), theirs.c_str());
    }
    manager->will_terminate();
    return 0;
}
