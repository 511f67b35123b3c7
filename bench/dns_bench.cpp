// Benchmark of the wide-area zone: dnsperf asks PTR, SRV, TXT, A and SOA queries over UDP and over TCP
// (8 clients), first of our DNS server (one run-loop thread, in a process of this program's own), then
// of NSD (one server process, its own configuration, no rate limit) serving the same names; prints
// queries per second, the queries lost and the ratio. Two sets: 5 fixed names of 2 printers, and every
// name of a zone of 1,000 printers once (each printer's SRV and TXT under _ipp and _ipps, the four
// browse PTR sets of 1,000 names each, the host, the SOA, NS and the DNS-SD names), which no answer
// cache of a fixed size holds whole. dnsperf drops TCP answers as large as the browse PTR of 1,000
// printers, so over TCP that set leaves the PTR sets out and dig asks one of both sides apart.
// For that zone it also times, in its own process, what one UDP query costs our server's run loop
// when no kept reply answers it: a 1,000-name PTR set against one SRV record, with and without EDNS,
// and an SRV query padded to 8 KB with records that name a long chain of compression pointers.
// Then, on the 5 fixed names, a normal client beside a flood of 42,500 queries a second from forged
// loopback addresses, each name in a random mix of letter case (as resolvers that randomise case ask),
// paced evenly and in bursts, and a flood of names never asked before: the share of the client's
// queries each server answers within a second (DNS_BENCH_FLOOD_RATE sets another rate). Beside a
// flood of 50,000 malformed datagrams a second, a client asking 2,000 queries: the answers it gets and
// the lines each server wrote to its log meanwhile (ours at its level of errors, NSD at its own).
// On the same names, the attack on the TCP table: a client of 7 addresses keeping 16 silent connections
// from each and opening a new one as soon as the server closes one, beside another client's kept
// connection asking every 20 ms, alone for 3 s and then beside the attack for 8 s: how often that
// connection was found closed, and its median and worst answer time alone and beside the attack (NSD
// with the same 100 connections at most).
// Last, a zone of 1,500 printers with 60-byte names, whose browse PTR set passes what one TCP message
// holds: what dig gets over TCP from each (status, TC, names and bytes).
// Runs as root in a network namespace of its own, on port 53.
#include "airprint.h"
#include "bench_support.h"
#include "dns.h"
#include "support/own_network.h"

#include "Rivlet/RVDatabase.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVPlatform.h"
#include "Rivlet/RVRunLoop.h"
#include "winapi/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* dnsperf_arguments = "-s 127.0.0.1 -c 8 -l 5 -q 200";
constexpr const char* browse_over_tcp = "dig @127.0.0.1 +tcp +time=10 +tries=1 _ipp._tcp.example.test. PTR";

// The flood beside the normal client: queries a second, and how long the client asks meanwhile.
const int flood_rate =
    std::getenv("DNS_BENCH_FLOOD_RATE") != nullptr ? std::atoi(std::getenv("DNS_BENCH_FLOOD_RATE")) : 42500;
constexpr int client_rate = 200;
constexpr std::chrono::milliseconds client_time{5000};
constexpr std::chrono::milliseconds answer_wait{1000};
// The attack on the TCP table beside another client's kept connection: the attacking client's
// addresses and the connections it keeps from each; the kept connection's pace, and how long it asks
// alone and beside the attack.
constexpr int attack_addresses = 7;
constexpr int attack_connections_per_address = 16;
constexpr std::chrono::milliseconds victim_pace{20};
constexpr std::chrono::milliseconds victim_alone{3000};
constexpr std::chrono::milliseconds victim_attacked{8000};

// How the flood comes: its rate (0: flood_rate), the pause between its bursts, whether each query asks
// a name of its own or is no query at all, and the normal client's rate beside it.
struct flood_kind {
    const char* label;
    int rate;
    int pause_us;
    bool new_names;
    bool malformed;
    int client_rate;
};
const flood_kind flood_kinds[] = {
    {"names of the zone in random letter case, sent every 0.5 ms", 0, 500, false, false, client_rate},
    {"names of the zone in random letter case, in bursts every 10 ms", 0, 10000, false, false, client_rate},
    {"a new name each, in bursts every 10 ms", 0, 10000, true, false, client_rate},
    {"malformed datagrams, sent every 0.5 ms", 50000, 500, false, true, 400}};

// Datagrams no server can read as a query: too short for a header, a name cut short, a question
// without its type, a label past the end.
const std::vector<std::uint8_t> malformed_datagrams[] = {
    {0xde, 0xad, 0xbe, 0xef, 0x01},
    {0x33, 0x33, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 'x'},
    {0x33, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'x', 0x00, 0x00},
    {0x33, 0x35, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f}};

// A set of printers and the queries asked of it: with browse_only, no dnsperf and no flood, only the
// browse over TCP; name_length pads the printers' names to that many bytes.
struct query_set {
    const char* label;
    int printers;
    bool every_name;
    bool browse_only;
    std::size_t name_length;
};
const query_set sets[] = {{"5 fixed names, 2 printers", 2, false, false, 0},
                          {"every name, 1,000 printers", 1000, true, false, 0},
                          {"1,500 printers of 60-byte names", 1500, false, true, 60}};

// The four browse names whose PTR sets name every printer.
constexpr const char* browse_types[] = {"_ipp._tcp.", "_universal._sub._ipp._tcp.", "_ipps._tcp.",
                                        "_universal._sub._ipps._tcp."};

// The n-th printer's name: the first two as before, then numbered; padded to length bytes when asked.
std::string printer_name(int n, std::size_t length = 0) {
    std::string name = n == 0 ? "Hall" : n == 1 ? "Office" : "Printer-" + std::to_string(n);
    if (name.size() < length)
        name += "-" + std::string(length - name.size() - 1, 'x');
    return name;
}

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

// "lost N (P%)" and the response codes dnsperf counted.
std::string losses(const std::string& output) {
    std::smatch lost;
    std::smatch codes;
    std::string text = std::regex_search(output, lost, std::regex("Queries lost: +([0-9]+ \\([0-9.]+%\\))"))
                           ? "lost " + lost[1].str()
                           : "lost ?";
    if (std::regex_search(output, codes, std::regex("Response codes: +([^\\n]*)")))
        text += ", " + codes[1].str();
    return text;
}

std::string dnsperf(const std::string& mode, const std::string& queries) {
    return bench::output_of("dnsperf " + std::string(dnsperf_arguments) + " -m " + mode + " -d " + queries);
}

// What work gives, run on a thread of its own while our server's run loop serves on this one.
std::string beside_our_server(const std::function<std::string()>& work) {
    const rivlet::smart_ref<rivlet::runloop> loop = rivlet::runloop::instance();
    std::string output;
    std::thread client([&] {
        output = work();
        loop->dispatch([loop] { loop->stop(); });
    });
    loop->run(rivlet::runloop::until_stopped);
    client.join();
    return output;
}

std::string dnsperf_against_us(const std::string& mode, const std::string& queries) {
    return beside_our_server([&] { return dnsperf(mode, queries); });
}

// The names both flood and client ask, with their types (the 5 fixed names; HOST stands for the host).
std::vector<std::pair<std::string, std::uint16_t>> fixed_questions(const std::string& host) {
    return {{"_ipp._tcp.example.test.", 12},
            {"Hall._ipp._tcp.example.test.", 33},
            {"Hall._ipp._tcp.example.test.", 16},
            {host + ".example.test.", 1},
            {"example.test.", 6}};
}

// A query in wire form, the name's letters in random case when a generator is given.
std::vector<std::uint8_t> query_wire(std::uint16_t id, const std::string& name, std::uint16_t type,
                                     std::mt19937* mixer) {
    std::vector<std::uint8_t> wire = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = name.find('.', start);
        const std::size_t end = dot == std::string::npos ? name.size() : dot;
        wire.push_back(static_cast<std::uint8_t>(end - start));
        for (std::size_t i = start; i < end; ++i) {
            char c = name[i];
            if (mixer != nullptr && std::isalpha(static_cast<unsigned char>(c)))
                c = ((*mixer)() & 1) != 0 ? static_cast<char>(std::toupper(c))
                                          : static_cast<char>(std::tolower(c));
            wire.push_back(static_cast<std::uint8_t>(c));
        }
        start = end + 1;
    }
    wire.insert(wire.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return wire;
}

// Sends the kind's rate of queries a second to 127.0.0.1:53 from random addresses of 127/8 and random
// ports, through a raw socket, until stop; the count sent.
long flood(const std::string& host, const flood_kind& kind, const std::atomic<bool>& stop) {
    const int rate = kind.rate != 0 ? kind.rate : flood_rate;
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0)
        return -1;
    std::mt19937 random(7);
    const auto questions = fixed_questions(host);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long sent = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> packet;
    while (!stop) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const long due = static_cast<long>(elapsed * rate); sent < due; ++sent) {
            const auto& question = questions[random() % questions.size()];
            const std::vector<std::uint8_t> query =
                kind.malformed ? malformed_datagrams[random() % std::size(malformed_datagrams)]
                : kind.new_names
                    ? query_wire(static_cast<std::uint16_t>(random()),
                                 "p" + std::to_string(random()) + "._ipp._tcp.example.test.", 33, nullptr)
                    : query_wire(static_cast<std::uint16_t>(random()), question.first, question.second,
                                 &random);
            packet.assign(sizeof(iphdr) + sizeof(udphdr), 0);
            auto* ip = reinterpret_cast<iphdr*>(packet.data());
            ip->version = 4;
            ip->ihl = 5;
            ip->ttl = 64;
            ip->protocol = IPPROTO_UDP;
            // Any address of 127/8 but the client's own.
            ip->saddr = htonl(0x7F000000u | (1u + random() % 0xFFFFFEu) | 0x010000u);
            ip->daddr = htonl(INADDR_LOOPBACK);
            auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
            udp->source = htons(static_cast<std::uint16_t>(1024 + random() % 64000));
            udp->dest = htons(53);
            udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + query.size()));
            ip->tot_len = htons(static_cast<std::uint16_t>(packet.size() + query.size()));
            packet.insert(packet.end(), query.begin(), query.end());
            ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(kind.pause_us)); // pacing the flood
    }
    ::close(raw);
    return sent;
}

// The normal client: rate queries a second from 127.0.0.1 for client_time, the names as written;
// "answered A of Q (P%)", counting answers that arrive within answer_wait with the question as asked.
std::string normal_client(const std::string& host, int rate) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const auto questions = fixed_questions(host);
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> asked;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<bool> answered;
    const auto start = clock::now();
    const int total = static_cast<int>(rate * client_time.count() / 1000);
    for (;;) {
        const auto now = clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        while (static_cast<int>(asked.size()) < total &&
               static_cast<long>(asked.size()) < elapsed.count() * rate / 1000 + 1) {
            const auto& question = questions[asked.size() % questions.size()];
            sent.push_back(query_wire(static_cast<std::uint16_t>(asked.size()), question.first,
                                      question.second, nullptr));
            ::send(s, sent.back().data(), sent.back().size(), 0);
            asked.push_back(clock::now());
            answered.push_back(false);
        }
        if (static_cast<int>(asked.size()) == total && now - asked.back() > answer_wait)
            break;
        pollfd ready{s, POLLIN, 0};
        ::poll(&ready, 1, 1);
        std::uint8_t reply[2048];
        for (ssize_t n; (n = ::recv(s, reply, sizeof reply, 0)) > 0;) {
            const std::size_t id = static_cast<std::size_t>(reply[0] << 8 | reply[1]);
            if (id >= asked.size() || clock::now() - asked[id] > answer_wait)
                continue;
            const std::vector<std::uint8_t>& query = sent[id];
            // The question must come back byte for byte.
            if (static_cast<std::size_t>(n) >= query.size() &&
                std::equal(query.begin() + 12, query.end(), reply + 12))
                answered[id] = true;
        }
    }
    ::close(s);
    const long count = std::count(answered.begin(), answered.end(), true);
    char text[96];
    std::snprintf(text, sizeof text, "answered %ld of %d (%.1f%%)", count, total, 100.0 * count / total);
    return text;
}

// The lines of a log file now.
long lines_in(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    return static_cast<long>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// The normal client while each kind of flood runs, the flood started half a second before; one line
// each, with the lines the server wrote to its log meanwhile.
std::string client_beside_flood(const std::string& host, const std::filesystem::path& log) {
    std::string lines;
    for (const flood_kind& kind : flood_kinds) {
        std::atomic<bool> stop{false};
        long flooded = 0;
        const long lines_before = lines_in(log);
        std::thread flooder([&] { flooded = flood(host, kind, stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the flood under way first
        const std::string result = normal_client(host, kind.client_rate);
        stop = true;
        flooder.join();
        lines += result + ", " + std::to_string(lines_in(log) - lines_before) + " log lines (flood " +
                 std::to_string(flooded) + ")\n";
    }
    return lines;
}

// Our server serving on this thread while the client and the flood run on others, its log (standard
// error) going to the file log meanwhile.
std::string client_beside_flood_against_us(const std::string& host, const std::filesystem::path& log) {
    std::fflush(stderr);
    const int kept_stderr = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (kept_stderr < 0 || file < 0 || ::dup2(file, 2) < 0)
        return "no log file\n";
    ::close(file);
    const std::string output = beside_our_server([&] { return client_beside_flood(host, log); });
    std::fflush(stderr);
    ::dup2(kept_stderr, 2);
    ::close(kept_stderr);
    return output;
}

// A TCP connection to 127.0.0.1:53 from the loopback address from: blocking with reads that give up
// after answer_wait, or non-blocking and under way; -1 when it cannot be made.
int tcp_from(const std::string& from, bool blocking) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (s < 0)
        return -1;
    const int on = 1;
    // The port is chosen at connect, with the server's address known: many reopened connections
    // from one address then never run out of ports.
    ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval wait{0, static_cast<suseconds_t>(answer_wait.count() * 1000)};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(s);
        return -1;
    }
    return s;
}

// The attack on the TCP table: one client from attack_addresses addresses keeping
// attack_connections_per_address connections open from each, silent, and opening a new one from
// the same address as soon as the server closes one, until stop; the connections it opened again.
long tcp_table_attack(const std::atomic<bool>& stop) {
    std::vector<pollfd> open;
    std::vector<std::string> from;
    for (int address = 0; address < attack_addresses; ++address)
        for (int i = 0; i < attack_connections_per_address; ++i) {
            from.push_back("127.0.0." + std::to_string(11 + address));
            open.push_back(pollfd{tcp_from(from.back(), false), POLLIN | POLLRDHUP, 0});
        }
    long reopened = 0;
    while (!stop) {
        if (::poll(open.data(), open.size(), 10) <= 0)
            continue;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].revents == 0)
                continue;
            char byte;
            const ssize_t n = ::recv(open[i].fd, &byte, 1, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            ::close(open[i].fd);
            open[i].fd = tcp_from(from[i], false);
            ++reopened;
        }
    }
    for (const pollfd& p : open)
        ::close(p.fd);
    return reopened;
}

// What the kept connection met while alone or beside the attack: its queries, those that found it
// closed by the server, those unanswered within answer_wait, and each answered one's milliseconds.
struct kept_connection_figures {
    int queries = 0;
    int closed = 0;
    int unanswered = 0;
    std::vector<double> ms;

    std::string text() const {
        const double worst = ms.empty() ? -1.0 : *std::max_element(ms.begin(), ms.end());
        char line[200];
        std::snprintf(line, sizeof line,
                      "closed before %d of %d queries, %d unanswered, median %.2f ms, worst %.2f ms", closed,
                      queries, unanswered, bench::median(ms), worst);
        return line;
    }
};

// Reads one framed message into reply; false when the stream ended, failed or gave up waiting (and
// then ended tells which: the server closed the connection).
bool read_framed(int s, std::vector<std::uint8_t>& reply, bool& ended) {
    std::uint8_t prefix[2];
    std::size_t have = 0;
    std::size_t size = 2;
    std::uint8_t* into = prefix;
    for (int part = 0; part < 2; ++part) {
        for (have = 0; have < size;) {
            const ssize_t n = ::recv(s, into + have, size - have, 0);
            if (n <= 0) {
                ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                return false;
            }
            have += static_cast<std::size_t>(n);
        }
        size = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
        reply.resize(size);
        into = reply.data();
    }
    return true;
}

// Another client's kept connection from 127.0.0.1 asking the host's A record every victim_pace: alone
// for victim_alone, then beside the attack for victim_attacked. A connection the server closed, or one
// that gave no answer in time, is opened anew for the next query.
std::string kept_connection_beside_attack(const std::string& host) {
    std::vector<std::uint8_t> framed = query_wire(0, host + ".example.test.", 1, nullptr);
    framed.insert(framed.begin(),
                  {static_cast<std::uint8_t>(framed.size() >> 8), static_cast<std::uint8_t>(framed.size())});
    kept_connection_figures alone;
    kept_connection_figures attacked;
    std::atomic<bool> stop{false};
    long reopened = 0;
    std::thread attack;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int s = -1;
    std::vector<std::uint8_t> reply;
    for (std::uint16_t id = 1;; ++id) {
        const auto asked = clock::now();
        const bool under_attack = asked - start >= victim_alone;
        if (asked - start >= victim_alone + victim_attacked)
            break;
        if (under_attack && !attack.joinable())
            attack = std::thread([&] { reopened = tcp_table_attack(stop); });
        kept_connection_figures& figures = under_attack ? attacked : alone;
        if (s < 0)
            s = tcp_from("127.0.0.1", true);
        framed[2] = static_cast<std::uint8_t>(id >> 8);
        framed[3] = static_cast<std::uint8_t>(id);
        bool ended = false;
        const bool answered =
            ::send(s, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size()) &&
            read_framed(s, reply, ended) && reply.size() >= 12 && reply[0] == framed[2] &&
            reply[1] == framed[3];
        ++figures.queries;
        if (answered) {
            figures.ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - asked).count());
        } else {
            ++(ended ? figures.closed : figures.unanswered);
            ::close(s);
            s = -1;
        }
        std::this_thread::sleep_until(asked + victim_pace); // the client's pace
    }
    stop = true;
    if (attack.joinable())
        attack.join();
    if (s >= 0)
        ::close(s);
    return "alone: " + alone.text() + "; beside the attack: " + attacked.text() + " (the attack opened " +
           std::to_string(reopened) + " connections again)";
}

// The query of the name and type with an OPT record asking for 1232 bytes.
std::vector<std::uint8_t> with_edns(std::vector<std::uint8_t> query) {
    query[11] = 1; // ARCOUNT
    query.insert(query.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    return query;
}

// An 8 KB query of the name and type whose additional section holds a record with a chain of 2,000
// compression pointers as its data and 340 records owned by a pointer to the chain's end: a reader
// that follows every name takes 2,000 steps for each owner.
std::vector<std::uint8_t> pointer_chain_query(const std::string& name, std::uint16_t type) {
    std::vector<std::uint8_t> query = query_wire(1, name, type, nullptr);
    constexpr std::size_t links = 2000;
    constexpr std::size_t owners = 340;
    query[10] = static_cast<std::uint8_t>((owners + 1) >> 8);
    query[11] = static_cast<std::uint8_t>(owners + 1);
    std::size_t previous = query.size();
    const std::size_t data_start = previous + 1 + 10;
    query.insert(query.end(), {0, 0xFF, 0x00, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(2 * links >> 8),
                               static_cast<std::uint8_t>(2 * links)});
    for (std::size_t i = 0; i < links; ++i) {
        query.insert(query.end(),
                     {static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous)});
        previous = data_start + 2 * i;
    }
    for (std::size_t i = 0; i < owners; ++i)
        query.insert(query.end(), {static_cast<std::uint8_t>(0xC0 | previous >> 8),
                                   static_cast<std::uint8_t>(previous), 0xFF, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
    return query;
}

// Microseconds that one UDP query costs our server when it is answered anew (no reply kept for reuse),
// the mean of rounds queries answered one after the other on this thread.
double microseconds_per_query(const std::vector<std::uint8_t>& query, int rounds) {
    const auto server_side = rivlet::make_ref<dns::connection>();
    const auto m = rivlet::make_ref<dns::message>();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        dns::server::forget_replies();
        m->reset();
        m->bytes = query;
        m->length = static_cast<std::uint16_t>(query.size());
        if (server_side->process(m, false) != 0 || m->reply_wire.size() < 12)
            return -1;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           rounds;
}

// The cost of a browse PTR set of every printer against that of one printer's SRV record, one line
// without EDNS (a reply of 512 bytes at most) and one with it; then the SRV query padded with records
// that name a chain of pointers against the plain one.
std::string query_costs() {
    std::string lines;
    const std::string instance = "Printer-7._ipp._tcp.example.test.";
    for (const bool edns : {false, true}) {
        const auto asked = [edns](const std::string& name, std::uint16_t type) {
            const std::vector<std::uint8_t> plain = query_wire(1, name, type, nullptr);
            return edns ? with_edns(plain) : plain;
        };
        // Warmed up first: the zone is read from the rows by the first query.
        microseconds_per_query(asked(instance, 33), 100);
        const double srv = microseconds_per_query(asked(instance, 33), 20000);
        const double ptr = microseconds_per_query(asked("_ipp._tcp.example.test.", 12), 2000);
        char line[200];
        std::snprintf(line, sizeof line,
                      "query over UDP%s, no kept reply: PTR _ipp._tcp of 1,000 names %.1f us, SRV of one "
                      "printer %.1f us, ratio %.1f\n",
                      edns ? " with EDNS (1232 bytes)" : " without EDNS (512 bytes)", ptr, srv,
                      srv > 0 ? ptr / srv : 0.0);
        lines += line;
    }
    const double srv = microseconds_per_query(query_wire(1, instance, 33, nullptr), 20000);
    const double chained = microseconds_per_query(pointer_chain_query(instance, 33), 200);
    char line[200];
    std::snprintf(line, sizeof line,
                  "query over UDP, no kept reply: SRV of one printer in an 8 KB query with 340 records "
                  "naming a chain of 2,000 pointers %.1f us, plain %.1f us, ratio %.1f\n",
                  chained, srv, srv > 0 ? chained / srv : 0.0);
    return lines + line;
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

// Our side for one set, run in a process of its own (the manager and the server are one per process):
// writes the zone NSD serves from the same rows and the query file, and prints dnsperf's outputs.
int measure_ours(const query_set& set, const std::filesystem::path& folder) {
    rivlet::log::set_level(rivlet::log::error);
    rivlet::database::manager::create(winapi::utf8_to_utf16((folder / "service.db").string()));
    tavrel::nomspace::create_table();
    tavrel::service::create_table();
    tavrel::printer::job::create_table();
    const auto row = rivlet::make_ref<tavrel::nomspace>("air://example.test.");
    row->advertising_mode = tavrel::nomspace::selected_addresses_only;
    row->selected_addresses = {rivlet::make_ref<rivlet::ip::address>("192.0.2.7"),
                               rivlet::make_ref<rivlet::ip::address>("2001:db8::7")};
    std::vector<rivlet::smart_ref<tavrel::printer>> printers;
    const auto database = rivlet::database::manager::instance();
    database->exec("BEGIN");
    for (int n = 0; n < set.printers; ++n) {
        const auto printer = rivlet::make_ref<tavrel::printer>();
        printer->uuid = "uuid-" + printer_name(n);
        printer->name = printer_name(n, set.name_length);
        printer->display_name = printer->name;
        printer->save(true);
        row->select_service(*printer);
        printers.push_back(printer);
    }
    row->save(true);
    database->exec("COMMIT");
    const rivlet::smart_ref<airprint::manager> manager = airprint::manager::instance();
    manager->did_initialize();
    if (!dns::server::setup(53)) {
        std::printf("dns_bench: our server did not start\n");
        return 1;
    }

    std::string host;
    for (const char c : rivlet::platform::host_name())
        host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::ofstream queries(folder / "queries");
    std::ofstream tcp_queries(folder / "queries-tcp");
    if (!set.every_name) {
        queries << "_ipp._tcp.example.test. PTR\nHall._ipp._tcp.example.test. SRV\n"
                   "Hall._ipp._tcp.example.test. TXT\n"
                << host << ".example.test. A\nexample.test. SOA\n";
        tcp_queries << "_ipp._tcp.example.test. PTR\nHall._ipp._tcp.example.test. SRV\n"
                       "Hall._ipp._tcp.example.test. TXT\n"
                    << host << ".example.test. A\nexample.test. SOA\n";
    } else {
        // Every name of the zone once, with the types it has records of: what a client that browses
        // and resolves every printer, over both service types, asks.
        const std::string zone_name = "example.test.";
        for (std::ofstream* file : {&queries, &tcp_queries})
            *file << zone_name << " SOA\n"
                  << zone_name << " NS\n"
                  << host << "." << zone_name << " A\n"
                  << host << "." << zone_name << " AAAA\n"
                  << "_dns-llq._udp." << zone_name << " SRV\n"
                  << "b._dns-sd._udp." << zone_name << " PTR\n"
                  << "db._dns-sd._udp." << zone_name << " PTR\n"
                  << "lb._dns-sd._udp." << zone_name << " PTR\n"
                  << "_services._dns-sd._udp." << zone_name << " PTR\n";
        for (const char* type : browse_types)
            queries << type << zone_name << " PTR\n";
        for (const auto& printer : printers)
            for (const char* type : {"._ipp._tcp.", "._ipps._tcp."})
                for (std::ofstream* file : {&queries, &tcp_queries})
                    *file << printer->display_name << type << zone_name << " SRV\n"
                          << printer->display_name << type << zone_name << " TXT\n";
    }
    queries.close();
    tcp_queries.close();

    // The same names for NSD, from the same rows.
    std::ofstream zone(folder / "example.test.zone");
    zone << "$ORIGIN example.test.\n"
         << "@ 3600 IN SOA " << host << ".example.test. admin.example.test. 2 604800 2592000 604800 3600\n"
         << "@ 5 IN NS " << host << ".example.test.\n"
         << host << " 60 IN A 192.0.2.7\n"
         << host << " 60 IN AAAA 2001:db8::7\n"
         << "b._dns-sd._udp 60 IN PTR @\ndb._dns-sd._udp 60 IN PTR @\nlb._dns-sd._udp 60 IN PTR @\n"
         << "_services._dns-sd._udp 60 IN PTR _ipp._tcp\n_services._dns-sd._udp 60 IN PTR _ipps._tcp\n"
         << "_dns-llq._udp 60 IN SRV 0 0 53 " << host << "\n";
    for (const auto& printer : printers) {
        const auto ipp = manager->printer_for_service(printer->oid);
        const std::string name = printer->display_name;
        for (const char* type : {"_ipp._tcp", "_ipps._tcp"})
            zone << type << " 60 IN PTR " << name << "." << type << "\n"
                 << "_universal._sub." << type << " 60 IN PTR " << name << "." << type << "\n"
                 << name << "." << type << " 60 IN SRV 0 0 9631 " << host << "\n"
                 << name << "." << type << " 60 IN TXT"
                 << (ipp ? quoted_txt(ipp->txt_record(), ipp->txt_record_length()) : " \"\"") << "\n";
    }
    zone.close();

    if (set.every_name)
        std::printf("==== ours cost\n%s", query_costs().c_str());
    if (!set.browse_only) {
        std::printf("==== ours udp\n%s\n", dnsperf_against_us("udp", (folder / "queries").string()).c_str());
        std::printf("==== ours tcp\n%s\n",
                    dnsperf_against_us("tcp", (folder / "queries-tcp").string()).c_str());
    }
    std::printf("==== ours browse\n%s\n", bench::run_beside(browse_over_tcp).c_str());
    if (!set.every_name && !set.browse_only)
        std::printf("==== ours flood\n%s==== ours tcp table\n%s\n==== end\n",
                    client_beside_flood_against_us(host, folder / "ours.log").c_str(),
                    beside_our_server([&] { return kept_connection_beside_attack(host); }).c_str());
    dns::server::teardown();
    manager->will_terminate();
    return 0;
}

// The browse answer over TCP as dig sees it: status, TC, answer count and size.
std::string browse_summary(const std::string& output) {
    std::smatch status;
    std::smatch flags;
    std::smatch answers;
    std::smatch size;
    const bool truncated = std::regex_search(output, flags, std::regex(";; flags: ([a-z ]*)")) &&
                           (" " + flags[1].str() + " ").find(" tc ") != std::string::npos;
    return (std::regex_search(output, status, std::regex("status: ([A-Z]+)")) ? status[1].str()
                                                                              : "no answer") +
           (truncated ? ", TC" : "") + ", " +
           (std::regex_search(output, answers, std::regex("ANSWER: ([0-9]+)")) ? answers[1].str() : "0") +
           " names, " +
           (std::regex_search(output, size, std::regex("MSG SIZE +rcvd: ([0-9]+)")) ? size[1].str() : "0") +
           " bytes";
}

// One section of the output of measure_ours.
std::string section(const std::string& output, const std::string& name) {
    const std::size_t at = output.find("==== " + name + "\n");
    if (at == std::string::npos)
        return std::string();
    const std::size_t from = at + name.size() + 6;
    return output.substr(from, output.find("==== ", from) - from);
}

// What NSD gave: dnsperf's outputs over UDP and TCP, dig's browse over TCP, the normal client beside
// each flood and the kept connection beside the attack on the TCP table.
struct nsd_outputs {
    std::string udp;
    std::string tcp;
    std::string browse;
    std::string flood;
    std::string tcp_table;
};

// NSD serving the zone in folder (at most 100 TCP connections, as ours): dnsperf over UDP and TCP
// unless browse_only, the browse over TCP and, with a host, the flood and the attack on the TCP table.
nsd_outputs measure_nsd(const std::filesystem::path& folder, const std::string& host, bool browse_only) {
    std::ofstream(folder / "nsd.conf")
        << "server:\n  server-count: 1\n  rrl-ratelimit: 0\n  tcp-count: " << dns::max_tcp_connections
        << "\n  ip-address: 127.0.0.1\n"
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
        return {};
    }
    // Ready once it answers the SOA.
    for (int i = 0; i < 200; ++i) {
        if (bench::output_of("dig @127.0.0.1 +short +tries=1 +time=1 example.test. SOA").find("admin") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling for readiness only
    }
    nsd_outputs outputs;
    if (!browse_only) {
        outputs.udp = dnsperf("udp", (folder / "queries").string());
        outputs.tcp = dnsperf("tcp", (folder / "queries-tcp").string());
    }
    outputs.browse = bench::output_of(browse_over_tcp);
    if (!host.empty()) {
        outputs.flood = client_beside_flood(host, folder / "nsd.log");
        outputs.tcp_table = kept_connection_beside_attack(host);
    }
    ::kill(nsd, SIGTERM);
    ::waitpid(nsd, nullptr, 0);
    return outputs;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::string(argv[1]) == "--ours") {
        const std::size_t index = std::strtoul(argv[2], nullptr, 10);
        return index < std::size(sets) ? measure_ours(sets[index], argv[3]) : 1;
    }
    if (::geteuid() != 0 || !own_network()) {
        std::printf("dns_bench: needs root for a network namespace of its own\n");
        return 0;
    }
    const std::filesystem::path top =
        std::filesystem::temp_directory_path() / ("dns_bench." + std::to_string(::getpid()));
    int status = 0;
    for (std::size_t index = 0; index < std::size(sets); ++index) {
        const std::filesystem::path folder = top / std::to_string(index);
        std::filesystem::create_directories(folder);
        const std::string ours = bench::output_of("/proc/" + std::to_string(::getpid()) + "/exe --ours " +
                                                  std::to_string(index) + " " + folder.string());
        std::string host;
        for (const char c : rivlet::platform::host_name())
            host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool browse_only = sets[index].browse_only;
        const nsd_outputs nsd =
            measure_nsd(folder, sets[index].every_name || browse_only ? std::string() : host, browse_only);
        for (const auto& [mode, mine, theirs] : {std::tuple<const char*, std::string, const std::string&>{
                                                     "udp", section(ours, "ours udp"), nsd.udp},
                                                 {"tcp", section(ours, "ours tcp"), nsd.tcp}}) {
            if (browse_only)
                break;
            const double us = queries_per_second(mine);
            const double them = queries_per_second(theirs);
            std::printf(
                "%s, dnsperf %s -m %s: ours %.0f queries/s (%s), nsd %.0f queries/s (%s), ratio %.2f\n",
                sets[index].label, dnsperf_arguments, mode, us, losses(mine).c_str(), them,
                losses(theirs).c_str(), them > 0 ? us / them : 0.0);
            if (us == 0 || them == 0) {
                std::printf("%s\n%s\n", ours.c_str(), theirs.c_str());
                status = 1;
            }
        }
        std::istringstream costs(section(ours, "ours cost"));
        for (std::string line; std::getline(costs, line);)
            std::printf("%s, our run loop per %s\n", sets[index].label, line.c_str());
        std::printf("%s, PTR _ipp._tcp over TCP (dig): ours %s; nsd %s\n", sets[index].label,
                    browse_summary(section(ours, "ours browse")).c_str(), browse_summary(nsd.browse).c_str());
        if (!sets[index].every_name && !browse_only) {
            std::istringstream mine(section(ours, "ours flood"));
            std::istringstream theirs(nsd.flood);
            for (const flood_kind& kind : flood_kinds) {
                std::string us, them;
                std::getline(mine, us);
                std::getline(theirs, them);
                std::printf(
                    "%s, a normal client asking %d queries/s beside %d spoofed queries/s, %s: ours %s; "
                    "nsd %s\n",
                    sets[index].label, kind.client_rate, kind.rate != 0 ? kind.rate : flood_rate, kind.label,
                    us.c_str(), them.c_str());
            }
            std::string mine_tcp_table = section(ours, "ours tcp table");
            while (!mine_tcp_table.empty() && mine_tcp_table.back() == '\n')
                mine_tcp_table.pop_back();
            std::printf("%s, TCP: a client's kept connection asking every %d ms, beside %d addresses x %d "
                        "connections of another client reopening each one closed:\n  ours %s\n  nsd %s\n",
                        sets[index].label, static_cast<int>(victim_pace.count()), attack_addresses,
                        attack_connections_per_address, mine_tcp_table.c_str(), nsd.tcp_table.c_str());
        }
    }
    std::filesystem::remove_all(top);
    return status;
}
