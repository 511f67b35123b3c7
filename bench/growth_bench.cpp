// How the service grows with its printers and jobs: the real TavrelService (in network and mount
// namespaces of its own, with its own D-Bus, avahi-daemon and cupsd: the system test's road) with 1, 100
// and 1,000 folder printers made over the service API by an administrator, then 1, 1,000 and 10,000
// completed job rows. At each size: Get-Printer-Attributes requests/second on one printer beside
// ippeveprinter (wrk), the time until Print-Job of a one-page PDF is answered beside the same
// ippeveprinter, start-up time, resident memory, threads and descriptors, the time to add and to
// update one printer, the wide-area browse answer (PTR _ipp._tcp over UDP and TCP from the service's
// own DNS server), the printers seen in "local." (avahi-browse) and Get-Jobs "completed" with a limit
// of 100. Figures without a peer are printed beside their goal. Needs root.
//   growth_bench [ADD_BUDGET_SECONDS]  (adding printers stops after this many seconds; 180 if not given)
#include "support/road.h"

#include "bench_support.h"

#include "RUDaziziz.h"
#include "Rivlet/RVDatabase.h"

#include <cups/ipp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const int printer_counts[] = {1, 100, 1000};
const int job_counts[] = {1, 1000, 10000};
const int connection_counts[] = {1, 8};
constexpr int wrk_seconds = 3;
constexpr int print_job_rounds = 9;
constexpr const char* name_prefix = "Growth";

double milliseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}


// An IPP request's bytes; more adds the operation's own attributes.
std::string ipp_request(ipp_op_t operation, const std::string& printer_uri,
                        const std::function<void(ipp_t*)>& more = nullptr) {
    ipp_t* message = ippNewRequest(operation);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    if (more)
        more(message);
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

// The request both sides are asked: everything and the media database, as ipp_bench does.
std::string get_printer_attributes(const std::string& printer_uri) {
    return ipp_request(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_uri, [](ipp_t* message) {
        const char* requested[] = {"all", "media-col-database"};
        ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                      requested);
    });
}

std::string get_completed_jobs(const std::string& printer_uri) {
    return ipp_request(IPP_OP_GET_JOBS, printer_uri, [](ipp_t* message) {
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "completed");
        ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 100);
    });
}

// A one-page PDF of a few hundred bytes, its cross-reference table counted out.
std::string one_page_pdf() {
    const std::string content = "0 0 0 RG 72 72 451 698 re S\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t n = 0; n < std::size(objects); ++n) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Print-Job of the one-page PDF, its bytes.
std::string print_job(const std::string& printer_uri) {
    return ipp_request(IPP_OP_PRINT_JOB, printer_uri,
                       [](ipp_t* message) {
                           ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                                        "growth-answer");
                           ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format",
                                        nullptr, "application/pdf");
                       }) +
           one_page_pdf();
}

// The request in a file and a wrk script that posts it; the script's path.
std::string wrk_script(const fs::path& folder, const std::string& name, const std::string& request) {
    const fs::path body = folder / (name + ".ipp");
    std::ofstream(body, std::ios::binary) << request;
    const fs::path script = folder / (name + ".lua");
    std::ofstream(script) << "local file = assert(io.open(\"" << body.string() << "\", \"rb\"))\n"
                          << "wrk.method = \"POST\"\nwrk.body = file:read(\"*a\")\nfile:close()\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/ipp\"\n";
    return script.string();
}

struct wrk_result {
    double rate = 0;       // requests per second
    double latency_ms = 0; // mean
    std::string errors;    // wrk's "Socket errors" line, if any
};

wrk_result run_wrk(int connections, const std::string& script, const std::string& url) {
    const int threads = connections < 4 ? connections : 4;
    const std::string output = bench::output_of(
        "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
        std::to_string(wrk_seconds) + "s --timeout 30s -s " + script + " " + url);
    wrk_result result;
    const std::size_t errors_at = output.find("Socket errors:");
    if (errors_at != std::string::npos)
        result.errors = output.substr(errors_at, output.find('\n', errors_at) - errors_at);
    const std::size_t rate_at = output.find("Requests/sec:");
    if (rate_at != std::string::npos)
        result.rate = std::atof(output.c_str() + rate_at + 13);
    // "    Latency   123.45us ..." in us, ms or s.
    const std::size_t latency_at = output.find("Latency");
    if (latency_at != std::string::npos) {
        char* end = nullptr;
        const double value = std::strtod(output.c_str() + latency_at + 7, &end);
        const std::string unit(end, std::min<std::size_t>(2, std::strlen(end)));
        result.latency_ms = unit == "us" ? value / 1000 : unit == "ms" ? value : unit[0] == 's' ? value * 1000 : 0;
    }
    return result;
}

// One IPP answer read back: its HTTP and IPP status and how many attributes of a name it holds.
struct ipp_answer {
    double took_ms = -1; // curl's own clock, from connecting to the last byte of the answer
    int http = 0;
    int status = -1;
    int named = 0;
    std::size_t bytes = 0;
};

ipp_answer post(const fs::path& folder, const std::string& url, const std::string& request,
                const char* counted = "") {
    const fs::path body = folder / "probe.ipp";
    const fs::path answer_file = folder / "answer.ipp";
    std::ofstream(body, std::ios::binary) << request;
    ipp_answer answer;
    std::istringstream written(bench::output_of("curl -sS -m 120 -o " + answer_file.string() +
                                                " -w '%{http_code} %{time_total}' -H 'Content-Type: "
                                                "application/ipp' --data-binary @" +
                                                body.string() + " " + url));
    double seconds = -1;
    written >> answer.http >> seconds;
    answer.took_ms = seconds >= 0 ? seconds * 1000 : -1;
    std::ifstream in(answer_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    answer.bytes = bytes.size();
    std::pair<std::string*, std::size_t> source(&bytes, 0);
    ipp_t* message = ippNew();
    const ipp_state_t read = ippReadIO(
        &source,
        [](void* context, ipp_uchar_t* data, size_t wanted) -> ssize_t {
            auto* from = static_cast<std::pair<std::string*, std::size_t>*>(context);
            const std::size_t n = std::min(wanted, from->first->size() - from->second);
            std::memcpy(data, from->first->data() + from->second, n);
            from->second += n;
            return static_cast<ssize_t>(n);
        },
        1, nullptr, message);
    if (read == IPP_STATE_DATA) {
        answer.status = ippGetStatusCode(message);
        for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute != nullptr;
             attribute = ippNextAttribute(message))
            if (ippGetName(attribute) != nullptr && std::strcmp(ippGetName(attribute), counted) == 0)
                ++answer.named;
    }
    ippDelete(message);
    return answer;
}

// Resident memory, threads and open descriptors of a process.
struct process_facts {
    long rss_kb = 0;
    int threads = 0;
    int descriptors = 0;
};

process_facts facts_of(pid_t pid) {
    process_facts facts;
    facts.rss_kb = bench::rss_kb(pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            facts.threads = std::atoi(line.c_str() + 8);
    std::error_code ignored;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ignored), end; it != end;
         it.increment(ignored))
        ++facts.descriptors;
    return facts;
}

// The PTR _ipp._tcp answer of the wide-area zone from the service's DNS server.
struct browse_answer {
    std::string status; // NOERROR, SERVFAIL, ... or "none"
    int names = 0;
    bool truncated = false;
    int bytes = 0;
};

browse_answer browse_zone(bool tcp) {
    const std::string output = bench::output_of(
        std::string("dig @127.0.0.1 -p 53 +time=10 +tries=1 ") + (tcp ? "+tcp" : "+notcp +ignore") +
        " -t PTR _ipp._tcp." + tavrel_system::wide_area_domain);
    browse_answer answer;
    const std::size_t status_at = output.find("status: ");
    answer.status = status_at == std::string::npos
                        ? "none"
                        : output.substr(status_at + 8, output.find(',', status_at) - status_at - 8);
    const std::size_t flags_at = output.find("flags:");
    if (flags_at != std::string::npos)
        answer.truncated = output.substr(flags_at, output.find(';', flags_at) - flags_at).find(" tc") !=
                           std::string::npos;
    const std::size_t size_at = output.find("MSG SIZE  rcvd:");
    if (size_at != std::string::npos)
        answer.bytes = std::atoi(output.c_str() + size_at + 15);
    // Answer records: "name. TTL IN PTR target." lines of the answer section.
    std::istringstream lines(output);
    bool in_answer = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(";; ANSWER SECTION", 0) == 0) {
            in_answer = true;
            continue;
        }
        if (in_answer && (line.empty() || line[0] == ';'))
            in_answer = false;
        if (in_answer && line.find("\tPTR\t") != std::string::npos)
            ++answer.names;
    }
    return answer;
}

// Whether name ends in " (N)": the name Bonjour gives a second registration of a name already held.
bool numbered(const std::string& name) {
    if (name.size() < 4 || name.back() != ')')
        return false;
    const std::size_t open = name.rfind(" (");
    if (open == std::string::npos || open + 3 > name.size() - 1)
        return false;
    return std::all_of(name.begin() + static_cast<long>(open) + 2, name.end() - 1,
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The printers of ours that avahi-browse lists (failure: what it said when it listed nothing) in "local.",
// each name once: waits until all made are seen, or no more appear for a while (at most a minute in
// all). Names numbered as a second registration of one are not counted but kept in doubled.
int advertised_in_local(int made, std::string& failure, std::set<std::string>& doubled) {
    int seen = 0;
    int unchanged_rounds = 0;
    const auto start = clock_type::now();
    while (seen < made && unchanged_rounds < 4 && milliseconds_since(start) < 60000) {
        const std::string output = bench::output_of("timeout 20 avahi-browse -tp _ipp._tcp");
        // A browser that cannot reach the bus or the daemon says so instead of listing.
        failure = output.find("+;") == std::string::npos ? output.substr(0, output.find('\n')) : "";
        // By name: a printer registered again while the browser runs is listed twice.
        std::set<std::string> names;
        doubled.clear();
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> fields = tavrel_test::browse_fields(line);
            if (fields.size() < 4 || fields[0] != "+" || fields[3].rfind(std::string(name_prefix) + "-", 0) != 0)
                continue;
            (numbered(fields[3]) ? doubled : names).insert(fields[3]);
        }
        const int count = static_cast<int>(names.size());
        unchanged_rounds = count == seen ? unchanged_rounds + 1 : 0;
        seen = count;
    }
    return seen;
}

// Processor time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int n = 1; n <= 13 && fields >> field; ++n)
        if (n >= 12)
            ticks += std::atol(field.c_str());
    return ticks;
}

// Milliseconds until the process has used less than a tenth of a processor over half a second (30 s
// at most): the work a start leaves behind (registrations, say) is done before anything is
// measured.
double wait_until_idle(pid_t pid) {
    const auto start = clock_type::now();
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    long before = cpu_ticks(pid);
    while (milliseconds_since(start) < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // sampling the processor time
        const long now = cpu_ticks(pid);
        if ((now - before) * 10 < ticks_per_second / 2)
            break;
        before = now;
    }
    return milliseconds_since(start);
}

// The service stopped and started again; milliseconds until a Get-Printer-Attributes on the printer at
// url is answered with successful-ok (-1 when it is not).
double restart(tavrel_system::road& road, const fs::path& folder, const std::string& url,
               const std::string& request) {
    road.kill_service(SIGTERM);
    const auto start = clock_type::now();
    if (!road.start_service())
        return -1;
    const bool answered = tavrel_test::wait_until(
        [&] {
            const ipp_answer answer = post(folder, url, request);
            return answer.http == 200 && answer.status == IPP_STATUS_OK;
        },
        120000);
    return answered ? milliseconds_since(start) : -1;
}

// Completed job rows of the printer added straight to the database (the service stopped) until it
// holds count of them.
bool store_jobs(tavrel_system::road& road, const std::string& printer_uuid, int have, int count) {
    if (!road.open_database())
        return false;
    bool stored = false;
    if (const rivlet::smart_ref<tavrel::service> printer = tavrel::service::find_by_uuid(printer_uuid)) {
        const auto database = rivlet::database::manager::instance();
        stored = database->exec("BEGIN") == 0;
        const std::int64_t now = std::time(nullptr);
        for (int n = have; stored && n < count; ++n) {
            const auto job = rivlet::make_ref<tavrel::printer::job>();
            job->set_printer_id(printer->oid);
            job->set_name("growth-" + std::to_string(n));
            job->set_username("bench");
            job->set_format("application/pdf");
            job->set_state(tavrel::completed);
            job->set_start_time(now - 2 * (count - n));
            job->set_end_time(now - 2 * (count - n) + 1);
            stored = job->save(true);
        }
        stored = database->exec(stored ? "COMMIT" : "ROLLBACK") == 0 && stored;
    }
    road.close_database();
    return stored;
}

std::string figure(double value, const char* format = "%.1f") {
    if (value < 0)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double add_budget_ms = (argc > 1 ? std::atof(argv[1]) : 180.0) * 1000;
    const auto bench_start = clock_type::now();
    tavrel_system::road road(tavrel_system::printing::at_once);
    if (!road.ready()) {
        std::fprintf(stderr, "growth_bench: %s\n%s\n", road.why().c_str(), road.all_logs().c_str());
        return 1;
    }
    std::printf("growth: the service in its own namespaces (Release build: %s), its two CUPS queues shared "
                "besides the folder printers made here; the machine's load makes every figure noisy\n",
                TAVREL_SERVICE_PROGRAM);
    const fs::path folder = fs::path(road.folder()) / "growth";
    const fs::path printers_folder = folder / "printers";
    fs::create_directories(printers_folder);
    ::chmod(printers_folder.c_str(), 0777);

    // The peer: an ippeveprinter of its own as ipp_bench starts it (the road's printers serve cupsd and
    // stall some keep-alive connections under wrk), asked the same request.
    const int peer_port = tavrel_test::free_loopback_port();
    const fs::path peer_spool = folder / "peer-spool";
    fs::create_directories(peer_spool);
    const fs::path peer_log = folder / "peer.log";
    std::unique_ptr<tavrel_test::peer_process> peer_printer;
    const auto start_peer = [&] {
        peer_printer.reset();
        peer_printer = std::make_unique<tavrel_test::peer_process>(
            std::vector<std::string>{"ippeveprinter", "-d", peer_spool.string(), "-p", std::to_string(peer_port),
                                     "-f", "application/pdf,image/jpeg,image/png,image/urf", "-n", "localhost",
                                     // Each job ends at once (it would sleep 5 to 15 s and answer the next
                                     // Print-Job "busy").
                                     "-c", "/bin/true", "growth-peer"},
            peer_log.string());
        return tavrel_test::wait_until([peer_port] { return tavrel_test::accepts_connections(peer_port); });
    };
    // ippeveprinter has been seen to end between sizes: started again, so that each size has its figure.
    const auto keep_peer = [&] {
        if (peer_printer->running() && tavrel_test::accepts_connections(peer_port))
            return;
        std::ifstream log(peer_log);
        std::string line, last;
        while (std::getline(log, line))
            if (!line.empty())
                last = line;
        std::printf("(ippeveprinter ended; its log's last line: %s; started again)\n", last.c_str());
        if (!start_peer())
            std::fprintf(stderr, "growth_bench: ippeveprinter does not start again\n");
    };
    if (!start_peer()) {
        std::fprintf(stderr, "growth_bench: ippeveprinter does not start\n");
        return 1;
    }
    const std::string peer_uri = "ipp://localhost:" + std::to_string(peer_port) + "/ipp/print";
    const std::string peer_url = "http://localhost:" + std::to_string(peer_port) + "/ipp/print";
    const std::string peer_script = wrk_script(folder, "peer", get_printer_attributes(peer_uri));
    const ipp_answer peer_probe = post(folder, peer_url, get_printer_attributes(peer_uri));
    std::printf("ippeveprinter answers Get-Printer-Attributes: HTTP %d, status 0x%04x, %zu bytes\n",
                peer_probe.http, peer_probe.status, peer_probe.bytes);

    // The API client: logged in once per run of the service (a restart ends its connection).
    std::unique_ptr<bench::helper> client;
    const auto connect = [&client, &road] {
        ::setenv("PASSWORD", tavrel_system::administrator_password, 1);
        client = std::make_unique<bench::helper>(std::vector<std::string>{
            "node", std::string(TAVREL_SOURCE_DIR) + "/bench/growth_client.js", tavrel_system::administrator});
        ::unsetenv("PASSWORD");
        const std::string hello = client->read_line();
        if (hello != "ready")
            std::fprintf(stderr, "growth_bench: the API client says '%s'\n%s\n", hello.c_str(),
                         road.service_log().c_str());
        return hello == "ready";
    };
    const auto command = [&client](const std::string& line) {
        const std::string text = line + "\n";
        if (::write(client->input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string("error the client is gone");
        return client->read_line();
    };

    struct printer_row {
        int made = 0;
        double add_reply_ms = -1, add_settled_ms = -1, update_reply_ms = -1, update_settled_ms = -1;
        double startup_ms = -1;
        double busy_ms = -1; // after start-up, until the service's processor use settles
        std::vector<wrk_result> ours;
        process_facts facts;
        browse_answer udp, tcp;
        int local = 0;
        std::string local_failure;
        std::set<std::string> local_doubled; // ours also listed under a numbered name
        std::vector<wrk_result> peer;
        double print_job_ms = -1, peer_print_job_ms = -1; // medians
        std::string print_job_failure;
    };
    std::vector<printer_row> printer_rows;
    int made = 0;
    std::string first_uuid, last_uuid;
    bool complete = true;
    double add_spent_ms = 0;
    for (const int count : printer_counts) {
        printer_row row;
        if (!connect()) {
            complete = false;
            break;
        }
        std::istringstream added(command("add " + std::to_string(count - made) + " " +
                                         printers_folder.string() + " " + name_prefix + " " +
                                         std::to_string(made + 1) + " " +
                                         std::to_string(std::max(0.0, add_budget_ms - add_spent_ms))));
        std::string word, first, last;
        int batch = 0;
        double total_ms = 0;
        added >> word >> batch >> total_ms >> row.add_reply_ms >> row.add_settled_ms >> first >> last;
        if (word != "added") {
            std::fprintf(stderr, "growth_bench: adding printers failed: %s\n", added.str().c_str());
            complete = false;
            break;
        }
        add_spent_ms += total_ms;
        made += batch;
        if (first_uuid.empty())
            first_uuid = first;
        if (!last.empty())
            last_uuid = last;
        row.made = made;
        std::printf("%d printer(s) made over the API (%d now, %.1f s for this batch)%s\n", count, made,
                    total_ms / 1000, made < count ? ": the add budget ran out" : "");
        if (made < count)
            complete = false;

        std::istringstream updated(command("update " + last_uuid));
        updated >> word >> row.update_reply_ms >> row.update_settled_ms;
        if (word != "updated")
            std::fprintf(stderr, "growth_bench: update failed: %s\n", updated.str().c_str());

        row.local = advertised_in_local(made, row.local_failure, row.local_doubled);
        std::printf("%d of %d seen in \"local.\"%s%s\n", row.local, made,
                    row.local_doubled.empty() ? "" : "; also under a numbered name: ",
                    row.local_doubled.empty() ? "" : row.local_doubled.begin()->c_str());
        std::fflush(stdout);
        row.udp = browse_zone(false);
        row.tcp = browse_zone(true);

        const std::string our_uri = "ipp://localhost:9631/printer/" + first_uuid;
        const std::string our_url = "http://localhost:9631/printer/" + first_uuid;
        const std::string request = get_printer_attributes(our_uri);
        client.reset();
        row.startup_ms = restart(road, folder, our_url, request);
        row.busy_ms = wait_until_idle(road.service_pid());
        const ipp_answer probe = post(folder, our_url, request);
        std::printf("ours answers Get-Printer-Attributes: HTTP %d, status 0x%04x, %zu bytes\n", probe.http,
                    probe.status, probe.bytes);
        const std::string script = wrk_script(folder, "ours", request);
        // The peer right after ours, so that both meet the same load of the machine.
        for (const int connections : connection_counts) {
            row.ours.push_back(run_wrk(connections, script, our_url));
            keep_peer();
            row.peer.push_back(run_wrk(connections, peer_script, peer_url));
        }
        // Print-Job answered: the same one-page PDF to our folder printer and to the peer, in turns.
        {
            std::vector<double> ours_ms, peer_ms;
            const std::string our_job = print_job(our_uri), peer_job = print_job(peer_uri);
            keep_peer();
            for (int n = 0; n < print_job_rounds; ++n) {
                const ipp_answer mine = post(folder, our_url, our_job);
                if (mine.http != 200 || mine.status != IPP_STATUS_OK) {
                    char failure[96];
                    std::snprintf(failure, sizeof failure, "Print-Job: ours HTTP %d status 0x%04x", mine.http,
                                  mine.status);
                    row.print_job_failure = failure;
                    break;
                }
                ours_ms.push_back(mine.took_ms);
                // ippeveprinter takes one job at a time: "busy" while its last one ends.
                ipp_answer theirs;
                tavrel_test::wait_until(
                    [&] {
                        theirs = post(folder, peer_url, peer_job);
                        if (theirs.http == 0)
                            keep_peer();
                        return theirs.http != 0 && theirs.status != IPP_STATUS_ERROR_BUSY;
                    },
                    30000);
                if (theirs.http == 200 && theirs.status == IPP_STATUS_OK)
                    peer_ms.push_back(theirs.took_ms);
            }
            if (row.print_job_failure.empty()) {
                row.print_job_ms = bench::median(ours_ms);
                row.peer_print_job_ms = peer_ms.empty() ? -1 : bench::median(peer_ms);
            }
        }
        row.facts = facts_of(road.service_pid());
        printer_rows.push_back(row);
        if (made < count)
            break;
    }

    struct job_row {
        int jobs = 0;
        double startup_ms = -1;
        wrk_result get_jobs;
        int returned = 0;
        process_facts facts;
    };
    std::vector<job_row> job_rows;
    int jobs = 0;
    for (const int count : job_counts) {
        if (first_uuid.empty())
            break;
        job_row row;
        road.kill_service(SIGTERM);
        if (!store_jobs(road, first_uuid, jobs, count)) {
            std::fprintf(stderr, "growth_bench: cannot store %d job rows\n", count);
            complete = false;
            break;
        }
        jobs = row.jobs = count;
        const std::string our_uri = "ipp://localhost:9631/printer/" + first_uuid;
        const std::string our_url = "http://localhost:9631/printer/" + first_uuid;
        row.startup_ms = restart(road, folder, our_url, get_printer_attributes(our_uri));
        wait_until_idle(road.service_pid());
        const std::string request = get_completed_jobs(our_uri);
        const ipp_answer probe = post(folder, our_url, request, "job-id");
        row.returned = probe.named;
        row.get_jobs = run_wrk(1, wrk_script(folder, "jobs", request), our_url);
        row.facts = facts_of(road.service_pid());
        job_rows.push_back(row);
    }

    std::printf("\nGet-Printer-Attributes (\"all\", \"media-col-database\") on one printer, requests/second "
                "(goal: flat within 10%%)\n");
    for (const printer_row& row : printer_rows)
        for (std::size_t i = 0; i < row.ours.size(); ++i)
            std::printf("  %4d printers, %d connection(s): ours %.0f, ippeveprinter %.0f, ratio %s%s%s%s%s\n",
                        row.made, connection_counts[i], row.ours[i].rate, row.peer[i].rate,
                        // No ratio to a peer that answered nothing.
                        figure(row.peer[i].rate > 0 ? row.ours[i].rate / row.peer[i].rate : -1, "%.2f").c_str(),
                        row.ours[i].errors.empty() ? "" : "; ours: ", row.ours[i].errors.c_str(),
                        row.peer[i].errors.empty() ? "" : "; ippeveprinter: ", row.peer[i].errors.c_str());
    std::printf("\nPrint-Job of a one-page PDF answered, median of %d (goal: ours <= 50 ms): a folder printer of "
                "ours and the ippeveprinter\n",
                print_job_rounds);
    for (const printer_row& row : printer_rows)
        if (row.print_job_failure.empty())
            std::printf("  %4d printers: ours %.1f ms, ippeveprinter %s ms, ratio ippeveprinter / ours %s\n",
                        row.made, row.print_job_ms, figure(row.peer_print_job_ms, "%.1f").c_str(),
                        figure(row.print_job_ms > 0 && row.peer_print_job_ms > 0
                                   ? row.peer_print_job_ms / row.print_job_ms
                                   : -1,
                               "%.2f").c_str());
        else
            std::printf("  %4d printers: %s\n", row.made, row.print_job_failure.c_str());
    std::printf("\nthe service with N printers (goals: start-up < 1 s at 1,000, RSS <= 32 kB per printer, add "
                "< 20 ms and flat, all advertised, the browse answer whole over TCP)\n");
    std::printf("  %9s %10s %8s %9s %7s %5s %14s %14s %10s %25s %22s\n", "printers", "start-up", "busy", "RSS",
                "threads",
                "fds", "add ms", "update ms", "local.", "PTR over UDP", "PTR over TCP");
    for (const printer_row& row : printer_rows) {
        std::printf("  %9d %8s s %6s s %6.1f MB %7d %5d %6s/%-7s %6s/%-7s %4d/%-5d %9s%3s %3d names %4d B %9s %3d "
                    "names %5d B\n",
                    row.made, figure(row.startup_ms / 1000, "%.2f").c_str(), figure(row.busy_ms / 1000).c_str(),
                    row.facts.rss_kb / 1024.0,
                    row.facts.threads, row.facts.descriptors, figure(row.add_reply_ms).c_str(),
                    figure(row.add_settled_ms).c_str(), figure(row.update_reply_ms).c_str(),
                    figure(row.update_settled_ms).c_str(), row.local, row.made, row.udp.status.c_str(),
                    row.udp.truncated ? " TC" : "", row.udp.names, row.udp.bytes, row.tcp.status.c_str(), row.tcp.names, row.tcp.bytes);
    }
    std::printf("  (start-up: until Get-Printer-Attributes is answered; busy: then until the service's processor "
                "use settles, before anything else is measured)\n");
    std::printf("  (add and update: until the reply / until the service answers again; \"local.\": ours seen "
                "by avahi-browse of those made; TC: the UDP answer truncated)\n");
    for (const printer_row& row : printer_rows)
        if (!row.local_failure.empty())
            std::printf("  at %d printers avahi-browse listed nothing: %s\n", row.made, row.local_failure.c_str());
    for (const printer_row& row : printer_rows)
        if (!row.local_doubled.empty())
            std::printf("  at %d printers %zu were also listed under a numbered name, such as '%s'\n", row.made,
                        row.local_doubled.size(), row.local_doubled.begin()->c_str());
    if (printer_rows.size() >= 2 && printer_rows.front().made != printer_rows.back().made) {
        const printer_row& small = printer_rows.front();
        const printer_row& large = printer_rows.back();
        const double per_printer_kb =
            static_cast<double>(large.facts.rss_kb - small.facts.rss_kb) / (large.made - small.made);
        const double startup_per_printer_ms = (large.startup_ms - small.startup_ms) / (large.made - small.made);
        std::printf("  per printer from %d to %d: RSS %.1f kB (goal <= 32), start-up %.2f ms\n", small.made,
                    large.made, per_printer_kb, startup_per_printer_ms);
    }
    std::printf("\nGet-Jobs \"completed\" limit 100 on one printer, %d printers (goal < 20 ms)\n", made);
    std::printf("  %9s %10s %12s %9s %9s\n", "job rows", "start-up", "Get-Jobs", "returned", "RSS");
    for (const job_row& row : job_rows)
        std::printf("  %9d %8s s %9s ms %9d %6.1f MB\n", row.jobs, figure(row.startup_ms / 1000, "%.2f").c_str(),
                    figure(row.get_jobs.latency_ms, "%.2f").c_str(), row.returned, row.facts.rss_kb / 1024.0);
    std::printf("\ngrowth_bench took %.0f s\n", milliseconds_since(bench_start) / 1000);
    return complete && job_rows.size() == std::size(job_counts) ? 0 : 1;
}
