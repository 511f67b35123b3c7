// Benchmark of the HTTP server against nginx with one worker: wrk asks for GET /ping ("pong") over
// keep-alive connections at 1, 8 and 64 connections, our server (one run-loop thread, in this
// process) and nginx taking turns for three rounds, with the CPU time its one serving thread spends
// per request beside nginx worker's; then the time one GET /ping takes whose head carries 500 or 6,000
// header fields (of as many names, or of one name repeated), beside one with a single field; then the
// memory each holds per idle keep-alive connection, and ours once those connections have closed.
// Prints both figures and the ratio.
#include "bench_support.h"

#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"
#include "Rivlet/RVSocket.h"

#include "winapi/service_control.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

void serve_until_quiet();

namespace {

constexpr int rounds = 3;
constexpr const char* duration = "3s";
constexpr int connection_counts[] = {1, 8, 64};
constexpr int idle_connections = 1000;

double requests_per_second(const std::string& wrk_output) {
    const std::size_t at = wrk_output.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(wrk_output.c_str() + at + 13);
}

// The requests wrk completed ("N requests in ...").
double requests_done(const std::string& wrk_output) {
    const std::size_t at = wrk_output.find(" requests in ");
    if (at == std::string::npos)
        return 0;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(wrk_output[start - 1])))
        --start;
    return std::atof(wrk_output.c_str() + start);
}

// CPU time (user and system) one thread has used so far, in microseconds: the same measure for our
// run-loop thread and nginx's worker, which serve on one thread each.
double thread_cpu_us(pid_t pid, pid_t tid) {
    return bench::cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat") *
           1e6;
}

// One wrk run against a server whose serving thread is pid/tid: its requests per second, and the
// microseconds of that thread's CPU per request.
struct run_result {
    double per_second = 0;
    double cpu_us_per_request = 0;
};

template <typename Run>
run_result measure(pid_t pid, pid_t tid, Run run) {
    const double cpu_before = thread_cpu_us(pid, tid);
    const std::string output = run();
    const double cpu = thread_cpu_us(pid, tid) - cpu_before;
    const double requests = requests_done(output);
    return {requests_per_second(output), requests > 0 ? cpu / requests : 0};
}

std::string wrk(std::uint16_t port, int connections) {
    const int threads = connections == 1 ? 1 : 2;
    return "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" + duration +
           " http://127.0.0.1:" + std::to_string(port) + "/ping";
}

// Our side: the service's answer to /ping, on the run loop of this thread.
std::uint16_t start_ours(rivlet::smart_ref<rivlet::ip::tcp::acceptor>& acceptor) {
    namespace http = rivlet::http;
    http::server::bind(http::method::get, "/ping", "*",
                       [](const rivlet::smart_ref<http::request>&, const auto& respond) {
                           auto answer = rivlet::make_ref<http::response>(1, 1, 200, true);
                           answer->set_header("Content-Type", "text/plain");
                           answer->set_header("Content-Length", 4);
                           answer->write("pong", 4);
                           respond(answer, false);
                           return 0;
                       });
    return bench::serve_http(acceptor);
}

double ratio(double ours, double theirs) {
    return theirs > 0 ? ours / theirs : 0.0;
}

// GET /ping with fields header fields besides Host: "hNNNN: 1" of as many names, or one name repeated.
std::string ping_with_fields(int fields, bool one_name) {
    std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    char field[32];
    for (int i = 0; i < fields; ++i) {
        std::snprintf(field, sizeof field, "h%04x: 1\r\n", one_name ? 0 : i);
        request += field;
    }
    return request + "\r\n";
}

// One request on a new connection: the milliseconds from its first byte until the whole answer came,
// and the answer's status (0: none within 30 s).
struct timed_answer {
    double ms = -1;
    int status = 0;
};

timed_answer answer_once(std::uint16_t port, const std::string& request) {
    timed_answer result;
    const auto start = std::chrono::steady_clock::now();
    const int s = bench::connect_loopback(port, 30);
    if (s < 0)
        return result;
    bench::send_all(s, request);
    // The whole answer: "pong" after the head, or the close that ends a refusal.
    std::string answer;
    char buffer[4096];
    for (ssize_t n;
         answer.find("\r\n\r\npong") == std::string::npos && (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(s);
    if (answer.rfind("HTTP/1.1 ", 0) == 0) {
        result.status = std::atoi(answer.c_str() + 9);
        result.ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    return result;
}

// The median of count answers to request; its status is the last one's.
timed_answer answer_median(std::uint16_t port, const std::string& request, int count) {
    std::vector<double> times;
    timed_answer last;
    for (int i = 0; i < count; ++i) {
        last = answer_once(port, request);
        times.push_back(last.ms);
    }
    last.ms = bench::median(times);
    return last;
}

// answer_median against our server, served by this thread's run loop meanwhile.
timed_answer answer_median_of_ours(std::uint16_t port, const std::string& request, int count) {
    std::atomic<bool> done{false};
    timed_answer answer;
    std::thread client([&] {
        answer = answer_median(port, request, count);
        done = true;
    });
    bench::serve_until([&] { return done.load(); });
    client.join();
    return answer;
}

// "0.12 ms", or why there is no time.
std::string shown(const timed_answer& answer) {
    char text[48];
    if (answer.status == 200)
        std::snprintf(text, sizeof text, "%.2f ms", answer.ms);
    else if (answer.status != 0)
        std::snprintf(text, sizeof text, "refused (%d)", answer.status);
    else
        std::snprintf(text, sizeof text, "no answer");
    return text;
}

// Resident memory per idle keep-alive connection of the process pid (0: this one), in bytes.
double bytes_per_idle_connection(std::uint16_t port, pid_t pid, long& held_kb) {
    serve_until_quiet();
    const long before = bench::rss_kb(pid);
    bench::helper clients(bench::idle_clients(port, idle_connections, "/ping"));
    std::atomic<bool> ready{false};
    std::thread reader([&] { ready = clients.read_line() == "ready"; });
    bench::serve_until([&] { return ready.load(); });
    reader.join();
    held_kb = bench::rss_kb(pid);
    clients.close_input();
    clients.wait();
    return (held_kb - before) * 1024.0 / idle_connections;
}

} // namespace

// Lets closed connections go and the heap give back what it can.
void serve_until_quiet() {
    const std::int64_t until = rivlet::runloop::clock() + 1500;
    bench::serve_until(
        [&] { return rivlet::http::server::connection_count() == 0 && rivlet::runloop::clock() >= until; });
}

int main() {
    rivlet::log::set_level(rivlet::log::error);
    winapi::raise_open_file_limit();
    rivlet::smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    const std::uint16_t ours_port = start_ours(acceptor);
    bench::nginx_server nginx(bench::free_port());
    if (ours_port == 0 || !nginx.running) {
        std::printf("a server could not be started (ours %d, nginx %d)\n", ours_port != 0, nginx.running);
        return 1;
    }

    const pid_t self = ::getpid();
    const auto serving_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    // The worker is forked once the master listens: looked for until it shows (five seconds at most).
    pid_t worker_process = bench::first_child(nginx.pid);
    for (int waited = 0; worker_process <= 0 && waited < 5000; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        worker_process = bench::first_child(nginx.pid);
    }
    std::printf(
        "GET /ping, wrk for %s per run, best of %d rounds taken in turns; CPU of the serving thread\n",
        duration, rounds);
    std::printf("%-12s %12s %12s %6s %14s %14s %6s\n", "connections", "ours req/s", "nginx req/s", "ratio",
                "ours us/req", "nginx us/req", "ratio");
    bool all = true;
    for (int connections : connection_counts) {
        run_result ours, theirs;
        for (int round = 0; round < rounds; ++round) {
            const run_result our_round =
                measure(self, serving_thread, [&] { return bench::run_beside(wrk(ours_port, connections)); });
            const run_result their_round = measure(worker_process, worker_process, [&] {
                return bench::output_of(wrk(nginx.port, connections));
            });
            if (our_round.per_second > ours.per_second)
                ours.per_second = our_round.per_second;
            if (their_round.per_second > theirs.per_second)
                theirs.per_second = their_round.per_second;
            if (ours.cpu_us_per_request == 0 || our_round.cpu_us_per_request < ours.cpu_us_per_request)
                ours.cpu_us_per_request = our_round.cpu_us_per_request;
            if (theirs.cpu_us_per_request == 0 || their_round.cpu_us_per_request < theirs.cpu_us_per_request)
                theirs.cpu_us_per_request = their_round.cpu_us_per_request;
        }
        all = all && ours.per_second > 0 && theirs.per_second > 0;
        std::printf("%-12d %12.0f %12.0f %6.2f %14.2f %14.2f %6.2f\n", connections, ours.per_second,
                    theirs.per_second, ratio(ours.per_second, theirs.per_second), ours.cpu_us_per_request,
                    theirs.cpu_us_per_request, ratio(ours.cpu_us_per_request, theirs.cpu_us_per_request));
        std::fflush(stdout);
    }

    // A head of many fields costs a look-up each, however many came before: the time grows with the
    // head. nginx refuses heads of more than some hundreds of lines (400), so 500 are asked of both
    // and 6,000 (what our 64 KiB head bound lets through) of ours beside its goal.
    std::printf("GET /ping with many header fields, new connection each, median of 9: the whole answer\n");
    std::printf("%-30s %14s %14s %s\n", "head", "ours", "nginx", "ratio");
    const struct {
        const char* label;
        int fields;
        bool one_name;
    } heads[] = {{"1 field", 1, false},
                 {"500 fields of 500 names", 500, false},
                 {"500 fields of one name", 500, true},
                 {"6,000 fields of 6,000 names", 6000, false},
                 {"6,000 fields of one name", 6000, true}};
    double ours_500 = 0;
    for (const auto& head : heads) {
        const std::string request = ping_with_fields(head.fields, head.one_name);
        const timed_answer ours = answer_median_of_ours(ours_port, request, 9);
        const timed_answer theirs = answer_median(nginx.port, request, 9);
        all = all && ours.status == 200;
        if (head.fields == 500 && !head.one_name)
            ours_500 = ours.ms;
        if (theirs.status == 200)
            std::printf("%-30s %14s %14s %.2f\n", head.label, shown(ours).c_str(), shown(theirs).c_str(),
                        ratio(ours.ms, theirs.ms));
        else
            std::printf("%-30s %14s %14s goal <= %.2f ms (24 x 500 fields: twice the head's growth)\n",
                        head.label, shown(ours).c_str(), shown(theirs).c_str(), 24 * ours_500);
        std::fflush(stdout);
    }

    serve_until_quiet();
    const long idle_kb = bench::rss_kb(0);
    long ours_held = 0, nginx_held = 0;
    const double ours_bytes = bytes_per_idle_connection(ours_port, 0, ours_held);
    const double nginx_bytes = bytes_per_idle_connection(nginx.port, worker_process, nginx_held);
    serve_until_quiet();
    const long after_kb = bench::rss_kb(0);
    std::printf("memory per idle keep-alive connection (%d held): ours %.0f B, nginx %.0f B, ratio %.2f\n",
                idle_connections, ours_bytes, nginx_bytes, ratio(ours_bytes, nginx_bytes));
    std::printf("our RSS: idle %.1f MB, with the connections %.1f MB, after they closed %.1f MB (%+.1f MB)\n",
                idle_kb / 1024.0, ours_held / 1024.0, after_kb / 1024.0, (after_kb - idle_kb) / 1024.0);
    acceptor->close();
    return all ? 0 : 1;
}
