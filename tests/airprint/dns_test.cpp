// Tests of the DNS server on port 53 of the test program's own network namespace: dig, kdig and drill
// over UDP and TCP against test bindings, a raw-socket client for what those tools never send, the
// TCP bounds, the reply sizes, the sockets of setup and teardown, and dnsperf.
#include "dns.h"

#include "Rivlet/RVLog.h"
#include "Rivlet/RVRunLoop.h"

#include "support/loopback_peers.h"
#include "support/own_network.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::smart_ref;
using tavrel_test::run_tool;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr std::uint64_t guard_ms = 60000;

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(pattern)))
        return "";
    return found[1];
}

// The rcode name a tool printed.
std::string status_of(const std::string& output) {
    const std::string status = first_match(output, "status: ([A-Z]+)");
    return status.empty() ? first_match(output, "rcode: ([A-Z]+)") : status;
}

// The header flags a tool printed, blank-separated.
std::string flags_of(const std::string& output) {
    return " " + first_match(output, ";; [Ff]lags: ([a-z ]*)") + " ";
}

bool has_flag(const std::string& output, const std::string& flag) {
    return flags_of(output).find(" " + flag + " ") != std::string::npos;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

using tavrel_test::count_of;

// A reply to the query with AA and its question; the records are the caller's.
ldns_pkt* authoritative_reply(const ldns_pkt* query) {
    ldns_pkt* reply = ldns_pkt_new();
    ldns_pkt_set_id(reply, ldns_pkt_id(query));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_aa(reply, true);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
    ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    return reply;
}

const ldns_rr* question_of(const smart_ref<dns::message>& m) {
    return ldns_rr_list_rr(ldns_pkt_question(m->query), 0);
}

// "n<size>.size.example.test.": one TXT record that makes the whole reply size bytes long once its
// owner is compressed, which a reply that would not fit otherwise is.
void answer_sized(const smart_ref<dns::message>& m) {
    const ldns_rr* question = question_of(m);
    const std::string owner = dns::rdf_to_string(ldns_rr_owner(question));
    const std::size_t size = std::stoul(owner.substr(1, owner.find('.') - 1));
    const std::size_t name = ldns_rdf_size(ldns_rr_owner(question));
    // Header, question, answer with its owner compressed to a pointer, the OPT of an EDNS reply.
    const std::size_t fixed = 12 + name + 4 + 2 + 10 + (ldns_pkt_edns(m->query) ? 11 : 0);
    ldns_pkt* reply = authoritative_reply(m->query);
    ldns_rr* txt = ldns_rr_new();
    ldns_rr_set_type(txt, LDNS_RR_TYPE_TXT);
    ldns_rr_set_class(txt, LDNS_RR_CLASS_IN);
    ldns_rr_set_owner(txt, ldns_rdf_clone(ldns_rr_owner(question)));
    ldns_rr_set_ttl(txt, 60);
    for (std::size_t left = size - fixed; left > 0;) {
        const std::size_t piece = std::min<std::size_t>(left, 256);
        std::vector<std::uint8_t> text(piece, 'x');
        text[0] = static_cast<std::uint8_t>(piece - 1);
        ldns_rr_push_rdf(txt, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, piece, text.data()));
        left -= piece;
    }
    ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, txt);
    m->reply = reply;
}

// The test zone: www answers A, quiet never answers, the names below size answer TXT of a chosen size.
class DnsServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tavrel_test::in_own_network())
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_TRUE(
            dns::server::add_binding(&www, "www.example.test.", [this](const smart_ref<dns::message>& m) {
                ++www_queries;
                if (ldns_rr_get_type(question_of(m)) != LDNS_RR_TYPE_A)
                    return;
                ldns_pkt* reply = authoritative_reply(m->query);
                ldns_rr* a = nullptr;
                ldns_rr_new_frm_str(&a, "www.example.test. 60 IN A 192.0.2.1", 0, nullptr, nullptr);
                ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, a);
                m->reply = reply;
            }));
        ASSERT_TRUE(
            dns::server::add_binding(&quiet, "quiet.example.test", [](const smart_ref<dns::message>&) {}));
        ASSERT_TRUE(dns::server::add_binding(&sized, "*.size.example.test.", answer_sized));
        // An A record with 600 bytes of additional TXT.
        ASSERT_TRUE(
            dns::server::add_binding(&extra, "extra.example.test.", [](const smart_ref<dns::message>& m) {
                ldns_pkt* reply = authoritative_reply(m->query);
                ldns_rr* a = nullptr;
                ldns_rr_new_frm_str(&a, "extra.example.test. 60 IN A 192.0.2.2", 0, nullptr, nullptr);
                ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, a);
                ldns_rr* txt = nullptr;
                const std::string text = "extra.example.test. 60 IN TXT \"" + std::string(250, 'x') +
                                         "\" \"" + std::string(250, 'y') + "\" \"" + std::string(100, 'z') +
                                         "\"";
                ldns_rr_new_frm_str(&txt, text.c_str(), 0, nullptr, nullptr);
                ldns_pkt_push_rr(reply, LDNS_SECTION_ADDITIONAL, txt);
                m->reply = reply;
            }));
        ASSERT_TRUE(dns::server::setup(53));
    }
    void TearDown() override {
        dns::server::teardown();
        dns::server::set_tcp_bounds(dns::max_tcp_connections, dns::tcp_idle_timeout_ms);
        www.reset();
        quiet.reset();
        sized.reset();
        extra.reset();
        tavrel_test::drain();
    }

    std::shared_ptr<dns::server::binding> www;
    std::shared_ptr<dns::server::binding> quiet;
    std::shared_ptr<dns::server::binding> sized;
    std::shared_ptr<dns::server::binding> extra;
    int www_queries = 0;
};

// The command line of one tool for one query over UDP or TCP.
std::vector<std::string> query_command(const std::string& tool, bool tcp, const std::string& name,
                                       const std::string& type, const std::string& klass = "IN",
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> words;
    if (tool == "drill") {
        words = {"drill"};
        if (tcp)
            words.push_back("-t");
        words.insert(words.end(), {name, "@127.0.0.1", type, klass});
    } else if (tool == "kdig") {
        words = {"kdig", "@127.0.0.1", "+retry=0", "+time=10", "-c", klass, "-t", type, name};
        if (tcp)
            words.push_back("+tcp");
    } else {
        words = {"dig", "@127.0.0.1", "+tries=1", "+time=10", "-c", klass, "-t", type, name};
        if (tcp)
            words.push_back("+tcp");
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

TEST_F(DnsServer, ToolsGetAnswersRefusalsAndErrorsOverUdpAndTcp) {
    struct row {
        const char* name;
        const char* type;
        const char* klass;
        const char* status;
        bool authoritative;
        bool answered;
    };
    const row rows[] = {
        {"WwW.ExAmple.TEST", "A", "IN", "NOERROR", true, true},
        // A binding that matched but did not answer.
        {"www.example.test", "TXT", "IN", "NXDOMAIN", false, false},
        {"quiet.example.test", "A", "IN", "NXDOMAIN", false, false},
        // No binding matches: not ours to answer.
        {"www.elsewhere.test", "A", "IN", "REFUSED", false, false},
        {"example.test", "A", "IN", "REFUSED", false, false},
        {"size.example.test", "TXT", "IN", "REFUSED", false, false},
        {"www.example.test", "TXT", "CH", "REFUSED", false, false},
    };
    for (const char* tool : {"dig", "kdig", "drill"}) {
        for (const bool tcp : {false, true}) {
            for (const row& r : rows) {
                const std::string output = run_tool(query_command(tool, tcp, r.name, r.type, r.klass));
                SCOPED_TRACE(std::string(tool) + (tcp ? " tcp " : " udp ") + r.name + " " + r.klass + " " +
                             r.type + "\n" + output);
                EXPECT_EQ(status_of(output), r.status);
                EXPECT_TRUE(has_flag(output, "qr"));
                EXPECT_EQ(has_flag(output, "aa"), r.authoritative);
                EXPECT_FALSE(has_flag(output, "tc"));
                EXPECT_EQ(output.find("192.0.2.1") != std::string::npos, r.answered);
                // The question comes back as it was asked (kdig shows every name in lower case).
                const std::string shown = std::string(tool) == "kdig" ? lower(r.name) : r.name;
                EXPECT_TRUE(std::regex_search(output, std::regex(";+ ?" + shown + "\\.\\s+" + r.klass)));
            }
        }
    }
}

TEST_F(DnsServer, OtherOpcodesAreNotImplemented) {
    for (const bool tcp : {false, true}) {
        const std::string output =
            run_tool(query_command("dig", tcp, "www.example.test", "SOA", "IN", {"+opcode=notify"}));
        EXPECT_EQ(status_of(output), "NOTIMP") << output;
        EXPECT_NE(output.find("opcode: NOTIFY"), std::string::npos) << output;
    }
    EXPECT_EQ(www_queries, 0);
}

TEST_F(DnsServer, UdpRepliesKeepToTheSizeTheClientCanTakeAndTruncateBeyond) {
    struct row {
        std::size_t size;
        std::vector<std::string> options;
        bool truncated;
    };
    const row rows[] = {
        // Without EDNS: RFC 1035's 512.
        {512, {"+noedns"}, false},
        {513, {"+noedns"}, true},
        // With EDNS: the client's size, at least 512, at most 1232.
        {700, {"+bufsize=700"}, false},
        {701, {"+bufsize=700"}, true},
        {512, {"+bufsize=100"}, false},
        {513, {"+bufsize=100"}, true},
        {1232, {"+bufsize=1232"}, false},
        {1233, {"+bufsize=1232"}, true},
        {1232, {"+bufsize=4096"}, false},
        {1233, {"+bufsize=4096"}, true},
    };
    for (const row& r : rows) {
        const std::string name = "n" + std::to_string(r.size) + ".size.example.test";
        std::vector<std::string> options = r.options;
        options.push_back("+ignore");
        const std::string output = run_tool(query_command("dig", false, name, "TXT", "IN", options));
        SCOPED_TRACE(name + " " + r.options[0] + "\n" + output);
        EXPECT_EQ(status_of(output), "NOERROR");
        EXPECT_EQ(has_flag(output, "tc"), r.truncated);
        EXPECT_TRUE(has_flag(output, "aa"));
        EXPECT_EQ(first_match(output, "ANSWER: ([0-9]+)"), r.truncated ? "0" : "1");
        EXPECT_EQ(output.find("OPT PSEUDOSECTION") != std::string::npos, r.options[0] != "+noedns");
        if (!r.truncated) {
            EXPECT_EQ(first_match(output, "MSG SIZE  rcvd: ([0-9]+)"), std::to_string(r.size));
        }
    }
    // Additional records that do not fit are left out, without TC.
    for (const char* size : {"+noedns", "+bufsize=1232"}) {
        const std::string output =
            run_tool({"dig", "@127.0.0.1", "+tries=1", "+time=10", size, "+ignore", "extra.example.test"});
        EXPECT_EQ(status_of(output), "NOERROR") << output;
        EXPECT_FALSE(has_flag(output, "tc")) << output;
        EXPECT_NE(output.find("192.0.2.2"), std::string::npos) << output;
        EXPECT_EQ(output.find("xxxx") != std::string::npos, std::string(size) != "+noedns") << output;
    }
    // Without +ignore the tools fetch the whole answer over TCP, on IPv4 and on IPv6.
    for (const char* server : {"@127.0.0.1", "@::1"}) {
        const std::string output =
            run_tool({"dig", server, "+tries=1", "+time=10", "+noedns", "TXT", "n3000.size.example.test"});
        EXPECT_NE(output.find("Truncated, retrying in TCP mode"), std::string::npos) << output;
        // Over TCP there is room enough without name compression.
        EXPECT_NE(output.find("ANSWER: 1,"), std::string::npos) << output;
        EXPECT_GE(std::stoul("0" + first_match(output, "MSG SIZE  rcvd: ([0-9]+)")), 3000u) << output;
    }
    const std::string kdig = run_tool({"kdig", "@127.0.0.1", "+retry=0", "TXT", "n2000.size.example.test"});
    EXPECT_NE(kdig.find("ANSWER: 1"), std::string::npos) << kdig;
}

TEST_F(DnsServer, ATcpConnectionAnswersQueriesOneAfterAnother) {
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    const std::string output = run_tool({"dig", "@127.0.0.1", "+tcp", "+keepopen", "+tries=1", "+time=10",
                                         "www.example.test", "A", "www.example.test", "A"});
    rivlet::log::set_level(rivlet::log::info);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(output, "status: NOERROR"), 2u) << output;
    EXPECT_EQ(count_of(log, "accepted dns/tcp connection"), 1u) << log;
    EXPECT_EQ(count_of(log, "received dns/tcp message"), 2u) << log;
}

TEST_F(DnsServer, RepliesLeaveFromTheAddressTheQueryWasSentTo) {
    ASSERT_EQ(
        std::system("ip -6 addr add fd00::1/128 dev lo nodad && ip -6 addr add fd00::2/128 dev lo nodad"), 0);
    struct row {
        const char* from;
        const char* to;
    };
    for (const row& r : {row{"127.0.0.1", "@127.0.0.2"}, row{"fd00::1", "@fd00::2"}}) {
        const std::string output =
            run_tool({"dig", "-b", r.from, r.to, "+tries=1", "+time=5", "www.example.test"});
        EXPECT_EQ(status_of(output), "NOERROR") << output;
        EXPECT_EQ(output.find("unexpected source"), std::string::npos) << output;
    }
    std::system("ip -6 addr del fd00::1/128 dev lo; ip -6 addr del fd00::2/128 dev lo");
}

// A small DNS client over plain sockets, for the datagrams and streams the tools never send.
std::vector<std::uint8_t> query_bytes(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::stringstream labels(name);
    std::string label;
    while (std::getline(labels, label, '.')) {
        bytes.push_back(static_cast<std::uint8_t>(label.size()));
        bytes.insert(bytes.end(), label.begin(), label.end());
    }
    bytes.insert(bytes.end(),
                 {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return bytes;
}

std::uint16_t id_of(const std::vector<std::uint8_t>& reply) {
    return static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
}

int rcode_of(const std::vector<std::uint8_t>& reply) {
    return reply[3] & 0x0F;
}

sockaddr_in server_address() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class raw_socket {
public:
    explicit raw_socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        if (type == SOCK_STREAM) {
            const sockaddr_in address = server_address();
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            tavrel_test::run_until([this] {
                pollfd p{fd, POLLOUT, 0};
                return ::poll(&p, 1, 0) == 1;
            });
        }
    }
    // Takes a connected (or connecting) stream socket.
    struct adopted {};
    raw_socket(adopted, int connected_stream) : fd(connected_stream) {
        tavrel_test::run_until([this] {
            pollfd p{fd, POLLOUT, 0};
            return ::poll(&p, 1, 0) == 1;
        });
    }
    ~raw_socket() { ::close(fd); }

    void send(const std::vector<std::uint8_t>& bytes) {
        const sockaddr_in address = server_address();
        ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
    }
    void send_framed(const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(bytes.size() >> 8),
                                            static_cast<std::uint8_t>(bytes.size())};
        framed.insert(framed.end(), bytes.begin(), bytes.end());
        send(framed);
    }
    // The next datagram, or the next framed message; empty when the stream ended or the guard passed.
    std::vector<std::uint8_t> receive(bool framed) {
        std::vector<std::uint8_t> got;
        // The condition is asked once more after it held: it must not take a second message.
        tavrel_test::run_until([&]() -> bool {
            if (!got.empty())
                return true;
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNREFUSED))
                ended = true;
            if (n > 0)
                input.insert(input.end(), buffer, buffer + n);
            if (!framed && !input.empty()) {
                got.swap(input);
                return true;
            }
            if (framed && input.size() >= 2 && input.size() >= 2u + (input[0] << 8 | input[1])) {
                const std::size_t size = input[0] << 8 | input[1];
                got.assign(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(size));
                input.erase(input.begin(), input.begin() + 2 + static_cast<std::ptrdiff_t>(size));
                return true;
            }
            return ended;
        });
        return got;
    }
    // True once the server closed the stream.
    bool closed_by_server() {
        receive(true);
        return ended;
    }
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    int fd;
    // The stream ended, or (for a connected datagram socket) the port refused.
    bool ended = false;
    std::vector<std::uint8_t> input;
};

TEST_F(DnsServer, MalformedDatagramsGetAnErrorOrNothingAndTheServerGoesOn) {
    raw_socket client(SOCK_DGRAM);
    // A bare header asks nothing: FORMERR.
    client.send({0x12, 0x34, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::vector<std::uint8_t> reply = client.receive(false);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(id_of(reply), 0x1234);
    EXPECT_NE(reply[2] & 0x80, 0);
    EXPECT_EQ(rcode_of(reply), LDNS_RCODE_FORMERR);

    // What must get no reply at all: each is followed by a good query, whose answer must come first.
    std::vector<std::uint8_t> response = query_bytes(0x2222, "www.example.test", LDNS_RR_TYPE_A);
    response[2] |= 0x80;
    const std::vector<std::vector<std::uint8_t>> unanswered = {
        response,
        {0xde, 0xad, 0xbe, 0xef, 0x01},
        {0x33, 0x33, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 'x'},
    };
    std::uint16_t id = 0x4000;
    for (const auto& datagram : unanswered) {
        client.send(datagram);
        client.send(query_bytes(++id, "www.example.test", LDNS_RR_TYPE_A));
        reply = client.receive(false);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(id_of(reply), id);
        EXPECT_EQ(rcode_of(reply), LDNS_RCODE_NOERROR);
    }
}

// A query with records after its question: the server reads the question and the OPT record and steps
// over the rest, names and all, without following them.
TEST_F(DnsServer, RecordsBesideTheQuestionAreSteppedOverAndOnlyTheOptRecordIsRead) {
    // A record: owner (wire form), type, class, TTL and data.
    const auto record = [](std::vector<std::uint8_t> owner, std::uint16_t type, std::uint16_t klass,
                           std::uint32_t ttl, const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> bytes = std::move(owner);
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                      static_cast<std::uint8_t>(klass >> 8), static_cast<std::uint8_t>(klass),
                      static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
                      static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl),
                      static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())});
        bytes.insert(bytes.end(), data.begin(), data.end());
        return bytes;
    };
    const std::vector<std::uint8_t> opt = record({0}, LDNS_RR_TYPE_OPT, 1232, 0, {});
    // The query with these records in its answer, authority and additional sections.
    const auto query_with = [](std::uint16_t id, const std::array<std::uint16_t, 3>& counts,
                               const std::vector<std::vector<std::uint8_t>>& records) {
        std::vector<std::uint8_t> bytes = query_bytes(id, "www.example.test", LDNS_RR_TYPE_A);
        for (int i = 0; i < 3; ++i) {
            bytes[6 + 2 * i] = static_cast<std::uint8_t>(counts[i] >> 8);
            bytes[7 + 2 * i] = static_cast<std::uint8_t>(counts[i]);
        }
        for (const auto& r : records)
            bytes.insert(bytes.end(), r.begin(), r.end());
        return bytes;
    };
    // An 8 KB query: a record whose data is a chain of 2,000 compression pointers, and 340 records
    // whose owners point at its end. Read as names, each owner would take 2,000 steps.
    std::vector<std::uint8_t> chain_data;
    std::vector<std::vector<std::uint8_t>> chained;
    {
        const std::size_t first = query_bytes(0, "www.example.test", LDNS_RR_TYPE_A).size();
        // The root name that owns the first record, then each pointer naming the one before it.
        std::size_t previous = first;
        const std::size_t data_start = first + 1 + 10;
        for (std::size_t i = 0; i < 2000; ++i) {
            chain_data.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
            chain_data.push_back(static_cast<std::uint8_t>(previous));
            previous = data_start + 2 * i;
        }
        chained.push_back(record({0}, 65280, 1, 0, chain_data));
        for (int i = 0; i < 340; ++i)
            chained.push_back(
                record({static_cast<std::uint8_t>(0xC0 | previous >> 8), static_cast<std::uint8_t>(previous)},
                       65280, 1, 0, {}));
    }
    const struct {
        const char* name;
        std::array<std::uint16_t, 3> counts;
        std::vector<std::vector<std::uint8_t>> records;
        int rcode; // -1: no reply
        bool edns;
    } rows[] = {
        {"an answer and an authority record",
         {1, 1, 0},
         {record({0xC0, 12}, LDNS_RR_TYPE_A, 1, 60, {192, 0, 2, 9}),
          record({0}, LDNS_RR_TYPE_NS, 1, 60, {0})},
         LDNS_RCODE_NOERROR,
         false},
        {"the OPT record among others",
         {0, 0, 3},
         {record({0xC0, 12}, LDNS_RR_TYPE_TXT, 1, 0, {1, 'x'}), opt, record({0}, 65280, 1, 0, {})},
         LDNS_RCODE_NOERROR,
         true},
        {"a chain of pointers named 340 times", {0, 0, 341}, chained, LDNS_RCODE_NOERROR, false},
        {"two OPT records", {0, 0, 2}, {opt, opt}, LDNS_RCODE_FORMERR, true},
        {"an OPT record not owned by the root",
         {0, 0, 1},
         {record({0xC0, 12}, LDNS_RR_TYPE_OPT, 1232, 0, {})},
         LDNS_RCODE_FORMERR,
         true},
        {"a record past the end", {0, 0, 1}, {record({0}, 65280, 1, 0, {1, 2, 3, 4})}, -1, false},
        {"fewer records than counted", {0, 0, 2}, {opt}, -1, false},
        {"a name of a label type not in use",
         {1, 0, 0},
         {{0x80, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
         -1,
         false},
    };
    raw_socket client(SOCK_DGRAM);
    std::uint16_t id = 0x5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> query = query_with(++id, row.counts, row.records);
        if (std::string(row.name) == "a record past the end")
            query.resize(query.size() - 2);
        ASSERT_LE(query.size(), dns::max_udp_query);
        client.send(query);
        // A good query behind each: its answer comes first when the other gets none.
        client.send(query_bytes(static_cast<std::uint16_t>(id + 0x1000), "www.example.test", LDNS_RR_TYPE_A));
        std::vector<std::uint8_t> reply = client.receive(false);
        ASSERT_GE(reply.size(), 12u);
        if (row.rcode < 0) {
            EXPECT_EQ(id_of(reply), id + 0x1000);
            continue;
        }
        EXPECT_EQ(id_of(reply), id);
        EXPECT_EQ(rcode_of(reply), row.rcode);
        ldns_pkt* read = nullptr;
        ASSERT_EQ(ldns_wire2pkt(&read, reply.data(), reply.size()), LDNS_STATUS_OK);
        EXPECT_EQ(ldns_pkt_edns(read), row.edns);
        EXPECT_EQ(ldns_pkt_ancount(read), row.rcode == LDNS_RCODE_NOERROR ? 1u : 0u);
        if (row.rcode == LDNS_RCODE_NOERROR) {
            EXPECT_EQ(dns::rdf_to_string(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(read), 0), 0)),
                      "192.0.2.1");
        }
        ldns_pkt_free(read);
        reply = client.receive(false);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(id_of(reply), id + 0x1000);
    }
}

TEST_F(DnsServer, DatagramsFromPortZeroAreDropped) {
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(raw, 0);
    const std::vector<std::uint8_t> query = query_bytes(0x5555, "www.example.test", LDNS_RR_TYPE_A);
    std::vector<std::uint8_t> datagram(sizeof(udphdr));
    udphdr header{};
    header.source = 0;
    header.dest = htons(53);
    header.len = htons(static_cast<std::uint16_t>(sizeof header + query.size()));
    std::memcpy(datagram.data(), &header, sizeof header);
    datagram.insert(datagram.end(), query.begin(), query.end());
    const sockaddr_in address = server_address();
    rivlet::log::set_level(rivlet::log::debug);
    CaptureStderr();
    ASSERT_EQ(::sendto(raw, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(datagram.size()));
    // A query after it shows the server has read past it.
    raw_socket client(SOCK_DGRAM);
    client.send(query_bytes(0x5556, "www.example.test", LDNS_RR_TYPE_A));
    const std::vector<std::uint8_t> reply = client.receive(false);
    rivlet::log::set_level(rivlet::log::info);
    const std::string log = GetCapturedStderr();
    ::close(raw);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(id_of(reply), 0x5556);
    EXPECT_EQ(www_queries, 1) << log;
    EXPECT_EQ(count_of(log, "dropped a datagram from port 0"), 1u) << log;
}

// Bytes the server has not read yet on its end of the connection from client_port.
long unread_on_server(std::uint16_t client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", client_port);
    char local[] = ":0035";
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        if (local_address.find(local) == std::string::npos ||
            remote_address.compare(remote_address.size() - 5, 5, remote) != 0)
            continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

TEST_F(DnsServer, TcpFramingJoinsSplitPrefixesAndClosesOnAZeroLength) {
    raw_socket split(SOCK_STREAM);
    const std::vector<std::uint8_t> query = query_bytes(0x6001, "www.example.test", LDNS_RR_TYPE_A);
    split.send({0});
    // Only once the server has read the first byte on its own does the rest follow.
    const std::uint16_t port = split.local_port();
    ASSERT_TRUE(tavrel_test::run_until([port] { return unread_on_server(port) == 0; }));
    std::vector<std::uint8_t> rest = {static_cast<std::uint8_t>(query.size())};
    rest.insert(rest.end(), query.begin(), query.end());
    split.send(rest);
    std::vector<std::uint8_t> reply = split.receive(true);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(id_of(reply), 0x6001);
    EXPECT_EQ(rcode_of(reply), LDNS_RCODE_NOERROR);

    // Queries back to back in one send: each answered, in order.
    std::vector<std::uint8_t> three;
    for (std::uint16_t id = 0x7001; id <= 0x7003; ++id) {
        const std::vector<std::uint8_t> q = query_bytes(id, "www.example.test", LDNS_RR_TYPE_A);
        three.insert(three.end(),
                     {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())});
        three.insert(three.end(), q.begin(), q.end());
    }
    split.send(three);
    for (std::uint16_t id = 0x7001; id <= 0x7003; ++id) {
        reply = split.receive(true);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(id_of(reply), id);
    }

    // A bare header over TCP gets FORMERR too.
    split.send_framed({0x12, 0x35, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    reply = split.receive(true);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(rcode_of(reply), LDNS_RCODE_FORMERR);

    split.send({0, 0});
    EXPECT_TRUE(split.closed_by_server());
}

TEST_F(DnsServer, TcpConnectionsPastTheCapCloseTheLongestIdleAndIdleOnesAreClosed) {
    // The idle limit is long beside the busy client's pace, so a loaded machine cannot make it idle.
    dns::server::set_tcp_bounds(2, 2000);
    raw_socket first(SOCK_STREAM);
    raw_socket second(SOCK_STREAM);
    // Both are taken before the third comes; the first has been idle longer.
    for (raw_socket* client : {&first, &second}) {
        client->send_framed(query_bytes(0x8001, "www.example.test", LDNS_RR_TYPE_A));
        EXPECT_EQ(client->receive(true).size() >= 12, true);
    }
    raw_socket third(SOCK_STREAM);
    third.send_framed(query_bytes(0x8003, "www.example.test", LDNS_RR_TYPE_A));
    const std::vector<std::uint8_t> served = third.receive(true);
    ASSERT_GE(served.size(), 12u) << "a full table turns no new connection away";
    EXPECT_EQ(id_of(served), 0x8003);
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_EQ(dns::server::tcp_connection_count(), 2u);

    // The busy one outlives the idle one: it asks at least every 100 ms until the idle one is closed.
    const auto third_ended = [&third] {
        char byte = 0;
        return ::recv(third.fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    const std::int64_t guard = rivlet::runloop::clock() + 20000;
    bool third_closed = false;
    while (!third_closed && rivlet::runloop::clock() < guard) {
        second.send_framed(query_bytes(0x8002, "www.example.test", LDNS_RR_TYPE_A));
        ASSERT_GE(second.receive(true).size(), 12u);
        third_closed = tavrel_test::run_until(third_ended, 100);
    }
    EXPECT_TRUE(third_closed);
    EXPECT_FALSE(second.ended);
    EXPECT_TRUE(second.closed_by_server());
}

// A TCP connection to port 53 of ::1 from the local IPv6 address from; -1 when it cannot be made.
int connect_from_v6(const char* from) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(53);
    server.sin6_addr = in6addr_loopback;
    if (fd < 0 || ::inet_pton(AF_INET6, from, &local.sin6_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
         errno != EINPROGRESS)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Connections waiting in the accept queue of the TCP listener on port 53.
long accept_queue_of_port_53() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        if (state == "0A" && local_address.size() >= 5 &&
            local_address.compare(local_address.size() - 5, 5, ":0035") == 0)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Whether the client's query of id over its stream is answered.
bool answered(raw_socket& client, std::uint16_t id) {
    client.send_framed(query_bytes(id, "www.example.test", LDNS_RR_TYPE_A));
    const std::vector<std::uint8_t> reply = client.receive(true);
    return reply.size() >= 12 && id_of(reply) == id;
}

TEST_F(DnsServer, TheTcpShareOfOnePeerCountsAnIPv6Slash64AsOnePeer) {
    const char* const addresses[] = {"2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:3::a"};
    for (const char* address : addresses)
        ASSERT_EQ(std::system(("ip -6 addr add " + std::string(address) + "/128 dev lo nodad").c_str()), 0);
    dns::server::set_tcp_bounds(5, dns::tcp_idle_timeout_ms);
    // Two connections of one /64 from its first address and three of the next /64 fill the table.
    // One more from another address of the first /64 passes that peer's share (5 among 2 peers): it
    // takes the place of its own peer's oldest. Counted by address, it would have been a newcomer
    // under its share, and the next /64, holding most, would have given way.
    raw_socket first(raw_socket::adopted(), connect_from_v6(addresses[0]));
    raw_socket second(raw_socket::adopted(), connect_from_v6(addresses[0]));
    ASSERT_TRUE(answered(first, 1));
    ASSERT_TRUE(answered(second, 2));
    std::vector<std::unique_ptr<raw_socket>> next_slash64;
    for (std::uint16_t id = 3; id <= 5; ++id) {
        next_slash64.push_back(
            std::make_unique<raw_socket>(raw_socket::adopted(), connect_from_v6(addresses[2])));
        ASSERT_TRUE(answered(*next_slash64.back(), id));
    }
    raw_socket same_slash64(raw_socket::adopted(), connect_from_v6(addresses[1]));
    ASSERT_TRUE(answered(same_slash64, 6));
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_TRUE(answered(second, 7));
    for (const auto& client : next_slash64)
        EXPECT_TRUE(answered(*client, 8));
    EXPECT_EQ(dns::server::tcp_connection_count(), 5u);
    for (const char* address : addresses)
        std::system(("ip -6 addr del " + std::string(address) + "/128 dev lo").c_str());
}

// A TCP connection to port 53 of 127.0.0.1 from the loopback address from, connected and non-blocking;
// -1 when it cannot be made.
int connect_from_v4(const std::string& from) {
    const int fd = tavrel_test::connect_loopback(53, from.c_str());
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Whether the server has closed the connection (its end read or reset), without waiting.
bool closed_now(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A full table, peer by peer: a newcomer makes the peer holding most give way, and of that peer the
// idle connection that received least recently, not one with a query under way and not an older one
// of another peer; a peer at its share loses its own oldest; and with every holder at a share of one,
// the connection idle longest gives way to the newcomer.
TEST_F(DnsServer, WhenTheTcpTableIsFullThePeerHoldingMostGivesWay) {
    dns::server::set_tcp_bounds(5, 600000);
    const auto connect = [](const char* from) {
        auto client = std::make_unique<raw_socket>(raw_socket::adopted(), connect_from_v4(from));
        EXPECT_GE(client->fd, 0) << from;
        return client;
    };
    const auto taken = [](std::size_t count) {
        return tavrel_test::run_until([count] {
            return accept_queue_of_port_53() == 0 && dns::server::tcp_connection_count() == count;
        });
    };
    // B's two are the oldest; A's first has half a query under way.
    auto b1 = connect("127.0.0.22");
    auto b2 = connect("127.0.0.22");
    ASSERT_TRUE(taken(2));
    auto a1 = connect("127.0.0.21");
    const std::vector<std::uint8_t> query = query_bytes(0x5001, "www.example.test", LDNS_RR_TYPE_A);
    std::vector<std::uint8_t> framed = {0, static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    a1->send(std::vector<std::uint8_t>(framed.begin(), framed.begin() + 7));
    const std::uint16_t a1_port = a1->local_port();
    ASSERT_TRUE(tavrel_test::run_until([a1_port] { return unread_on_server(a1_port) == 0; }));
    auto a2 = connect("127.0.0.21");
    auto a3 = connect("127.0.0.21");
    ASSERT_TRUE(taken(5));

    auto c1 = connect("127.0.0.23");
    ASSERT_TRUE(answered(*c1, 0x5002));
    EXPECT_TRUE(a2->closed_by_server());
    a1->send(std::vector<std::uint8_t>(framed.begin() + 7, framed.end()));
    std::vector<std::uint8_t> reply = a1->receive(true);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(id_of(reply), 0x5001);

    // A holds 2, B 2, C 1: A's next passes its share of 5 among 3.
    auto a4 = connect("127.0.0.21");
    ASSERT_TRUE(answered(*a4, 0x5003));
    EXPECT_TRUE(a3->closed_by_server());
    for (auto* kept : {a1.get(), b1.get(), b2.get(), c1.get()})
        EXPECT_TRUE(answered(*kept, 0x5004));
    EXPECT_EQ(dns::server::tcp_connection_count(), 5u);

    dns::server::teardown();
    ASSERT_TRUE(dns::server::setup(53));
    dns::server::set_tcp_bounds(2, 600000);
    auto e1 = connect("127.0.0.31");
    auto f1 = connect("127.0.0.32");
    ASSERT_TRUE(taken(2));
    ASSERT_TRUE(answered(*e1, 0x5005));
    // f1 has received nothing since it came, e1 since its query: f1 is idle longest.
    auto g1 = connect("127.0.0.33");
    EXPECT_TRUE(answered(*g1, 0x5006));
    EXPECT_TRUE(f1->closed_by_server());
    EXPECT_TRUE(answered(*e1, 0x5007));
    EXPECT_EQ(dns::server::tcp_connection_count(), 2u);
}

TEST_F(DnsServer, IdleTcpConnectionsOfOneOrManyPeersLockNoOneOut) {
    struct row {
        const char* name;
        // The held connections come from 127.0.0.<first> to 127.0.0.<first + peers - 1> in turn.
        int first;
        int peers;
    };
    // The first holds from the address the fresh query also comes from.
    const row rows[] = {{"one peer", 1, 1}, {"fifty peers", 2, 50}};
    constexpr int held = 150;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int> sockets;
        for (int i = 0; i < held; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr =
                htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(r.first - 1 + i % r.peers));
            const sockaddr_in address = server_address();
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            sockets.push_back(fd);
        }
        ASSERT_TRUE(tavrel_test::run_until([] { return accept_queue_of_port_53() == 0; }));
        EXPECT_EQ(dns::server::tcp_connection_count(), dns::max_tcp_connections);

        const std::string tcp = run_tool(query_command("dig", true, "www.example.test", "A"));
        EXPECT_EQ(status_of(tcp), "NOERROR") << tcp;
        EXPECT_NE(tcp.find("192.0.2.1"), std::string::npos) << tcp;
        const std::string udp = run_tool(query_command("dig", false, "www.example.test", "A"));
        EXPECT_NE(udp.find("192.0.2.1"), std::string::npos) << udp;
        EXPECT_LE(dns::server::tcp_connection_count(), dns::max_tcp_connections);
        for (const int fd : sockets)
            ::close(fd);
        EXPECT_TRUE(tavrel_test::run_until([] { return dns::server::tcp_connection_count() == 0; }));
    }
}

// A hundred addresses each holding one idle TCP connection, and opening it again whenever the server
// closes it: the table is full and every holder within its share, and each fresh query of another
// client (dig over TCP) is still answered, an idle connection giving way to it.
TEST_F(DnsServer, AHundredAddressesHoldingOneConnectionEachLeaveFreshQueriesAnswered) {
    // An idle limit this test never reaches: only a newcomer makes a connection give way.
    dns::server::set_tcp_bounds(dns::max_tcp_connections, 600000);
    struct held_connection {
        std::string from;
        std::unique_ptr<raw_socket> client;
    };
    const auto open_from = [](const std::string& from) {
        return std::make_unique<raw_socket>(raw_socket::adopted(), connect_from_v4(from));
    };
    std::vector<held_connection> held;
    for (std::size_t address = 1; address <= dns::max_tcp_connections; ++address) {
        const std::string from = "127.0.1." + std::to_string(address);
        held.push_back({from, open_from(from)});
        ASSERT_GE(held.back().client->fd, 0);
    }
    const auto full_again = [&held, &open_from] {
        for (held_connection& c : held)
            if (closed_now(c.client->fd))
                c.client = open_from(c.from);
        return tavrel_test::run_until([] {
            return accept_queue_of_port_53() == 0 &&
                   dns::server::tcp_connection_count() == dns::max_tcp_connections;
        });
    };
    constexpr int fresh_queries = 10;
    int answered_queries = 0;
    for (int query = 0; query < fresh_queries; ++query) {
        ASSERT_TRUE(full_again()) << dns::server::tcp_connection_count();
        const std::string output = run_tool({"dig", "@127.0.0.1", "-b", "127.0.0.9", "+tcp", "+tries=1",
                                             "+time=10", "www.example.test", "A"});
        answered_queries += output.find("192.0.2.1") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(answered_queries, fresh_queries);
    // Each query took the place of one held connection, never more.
    std::size_t closed = 0;
    for (held_connection& c : held)
        closed += closed_now(c.client->fd) ? 1 : 0;
    EXPECT_LE(closed, 1u);
    EXPECT_LE(dns::server::tcp_connection_count(), dns::max_tcp_connections);
}

// A link of this machine (a veth pair to a namespace of the test's own) and a second one: a device of
// the first link with 110 link-local addresses holds a connection from each, opening it again when the
// server closes it. The device keeps to its neighbourhood's part of the table; another device of its
// link, a device of the second link and a client of the loopback are each answered over a fresh
// connection, and a kept connection of the second link's device stays open.
TEST_F(DnsServer, ADeviceOfManyLinkLocalAddressesLeavesTheOtherDevicesOfItsLinkAndAnotherAnswered) {
    tavrel_test::side_network side;
    if (!side.made())
        GTEST_SKIP() << "needs root for a namespace beside the test's own";
    dns::server::set_tcp_bounds(dns::max_tcp_connections, 600000);
    constexpr int device_addresses = 110;
    const std::string pid = std::to_string(::getpid());
    std::string batch;
    for (int n = 1; n <= device_addresses; ++n)
        batch += "addr add fe80::d1:" + std::to_string(n) + "/64 dev dnr0 nodad\n";
    batch += "addr add fe80::d2:1/64 dev dnr0 nodad\naddr add fe80::d3:1/64 dev dnr1 nodad\n";
    const tavrel_test::temp_folder folder;
    std::ofstream(folder / "device.batch") << batch;
    int made = -1;
    ASSERT_TRUE(side.run([&] {
        made = std::system(("ip link add dnr0 type veth peer name dnl0 netns " + pid +
                            " && ip link add dnr1 type veth peer name dnl1 netns " + pid +
                            " && sysctl -qw net.ipv6.conf.dnr0.accept_dad=0 net.ipv6.conf.dnr1.accept_dad=0"
                            " && ip link set dnr0 up && ip link set dnr1 up && ip -6 -batch " +
                            (folder / "device.batch"))
                               .c_str());
    }));
    ASSERT_EQ(made, 0);
    const struct link_removal {
        ~link_removal() { std::system("ip link del dnl0 2>/dev/null; ip link del dnl1 2>/dev/null"); }
    } removal;
    ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.dnl0.accept_dad=0 net.ipv6.conf.dnl1.accept_dad=0 && "
                          "ip link set dnl0 up && ip link set dnl1 up && "
                          "ip -6 addr add fe80::53:1/64 dev dnl0 nodad && "
                          "ip -6 addr add fe80::53:1/64 dev dnl1 nodad"),
              0);
    // A connection from the link-local address on the side's interface to this machine's end of it,
    // made in the side namespace; -1 when it cannot be made.
    const auto open_from = [&side](const std::string& address, const std::string& interface) {
        int fd = -1;
        side.run([&] {
            fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_scope_id = ::if_nametoindex(interface.c_str());
            sockaddr_in6 server = local;
            server.sin6_port = htons(53);
            if (fd < 0 || ::inet_pton(AF_INET6, address.c_str(), &local.sin6_addr) != 1 ||
                ::inet_pton(AF_INET6, "fe80::53:1", &server.sin6_addr) != 1 ||
                ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
                 errno != EINPROGRESS)) {
                if (fd >= 0)
                    ::close(fd);
                fd = -1;
            }
        });
        return std::make_unique<raw_socket>(raw_socket::adopted(), fd);
    };
    // Reachable once the link's addresses are ready.
    std::unique_ptr<raw_socket> kept;
    for (int tries = 0; tries < 100 && (kept == nullptr || kept->fd < 0); ++tries) {
        kept = open_from("fe80::d3:1", "dnr1");
        if (kept->fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // waiting for the link only
    }
    ASSERT_GE(kept->fd, 0);
    ASSERT_TRUE(answered(*kept, 0x6100));

    std::vector<std::pair<std::string, std::unique_ptr<raw_socket>>> device;
    for (int n = 1; n <= device_addresses; ++n) {
        const std::string from = "fe80::d1:" + std::to_string(n);
        device.emplace_back(from, open_from(from, "dnr0"));
        ASSERT_GE(device.back().second->fd, 0) << from;
    }
    const std::size_t device_part = dns::max_tcp_connections / 2;
    const auto device_open = [&device] {
        return static_cast<std::size_t>(std::count_if(
            device.begin(), device.end(), [](const auto& c) { return !closed_now(c.second->fd); }));
    };
    // Every connection still waiting to be taken counts as open: the device holds its part once all
    // are taken.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0)
            for (auto& c : device)
                if (closed_now(c.second->fd))
                    c.second = open_from(c.first, "dnr0");
        EXPECT_TRUE(tavrel_test::run_until([&] { return device_open() == device_part; }))
            << device_open() << " of the device's open";
        EXPECT_EQ(dns::server::tcp_connection_count(), device_part + 1);
    }

    auto same_link = open_from("fe80::d2:1", "dnr0");
    EXPECT_TRUE(answered(*same_link, 0x6101)) << "another device of the link";
    auto second_link = open_from("fe80::d3:1", "dnr1");
    EXPECT_TRUE(answered(*second_link, 0x6102)) << "a device of another link";
    raw_socket loopback(SOCK_STREAM);
    EXPECT_TRUE(answered(loopback, 0x6103)) << "a client of the loopback";
    EXPECT_TRUE(answered(*kept, 0x6104));
    EXPECT_FALSE(kept->ended);
    EXPECT_LE(dns::server::tcp_connection_count(), dns::max_tcp_connections);
}

// One client of seven addresses opening 16 connections from each, and opening again each one the
// server closes, beside another client's one kept connection: the kept connection stays open and
// answered, and a new client's connection (dig, two queries over it) is taken and answered too.
TEST_F(DnsServer, AClientOfSevenAddressesFillingTheTcpTableLeavesAnotherClientsKeptConnectionOpen) {
    // An idle limit this test never reaches: the kept connection stays for the table's sake alone.
    dns::server::set_tcp_bounds(dns::max_tcp_connections, 600000);
    raw_socket kept(SOCK_STREAM);
    ASSERT_TRUE(answered(kept, 0x4000));
    struct flood_connection {
        std::string from;
        std::unique_ptr<raw_socket> client;
    };
    const auto open_from = [](const std::string& from) {
        return std::make_unique<raw_socket>(raw_socket::adopted(), connect_from_v4(from));
    };
    std::vector<flood_connection> flood;
    for (int address = 0; address < 7; ++address) {
        for (int i = 0; i < 16; ++i) {
            const std::string from = "127.0.0." + std::to_string(11 + address);
            flood.push_back({from, open_from(from)});
            ASSERT_GE(flood.back().client->fd, 0);
        }
    }
    // The server holds its bound: the kept connection and the flood's others. Those it closed are
    // opened again, three times over.
    const std::size_t flood_kept = dns::max_tcp_connections - 1;
    const auto closed_of_flood = [&flood] {
        return static_cast<std::size_t>(std::count_if(
            flood.begin(), flood.end(), [](const flood_connection& c) { return closed_now(c.client->fd); }));
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_TRUE(tavrel_test::run_until([&] {
            return accept_queue_of_port_53() == 0 && closed_of_flood() == flood.size() - flood_kept;
        })) << closed_of_flood()
            << " of the flood closed";
        EXPECT_EQ(dns::server::tcp_connection_count(), dns::max_tcp_connections);
        ASSERT_TRUE(answered(kept, static_cast<std::uint16_t>(0x4001 + round)));
        for (flood_connection& c : flood) {
            if (!closed_now(c.client->fd))
                continue;
            c.client = open_from(c.from);
            ASSERT_GE(c.client->fd, 0);
        }
    }
    const std::string output =
        run_tool({"dig", "@127.0.0.1", "-b", "127.0.0.9", "+tcp", "+keepopen", "+tries=1", "+time=10",
                  "www.example.test", "A", "www.example.test", "A"});
    EXPECT_EQ(count_of(output, "192.0.2.1"), 2u) << output;
    EXPECT_TRUE(answered(kept, 0x4010));
    EXPECT_FALSE(kept.ended);
    EXPECT_LE(dns::server::tcp_connection_count(), dns::max_tcp_connections);
}

TEST_F(DnsServer, ATcpClientThatReadsNoRepliesHoldsBoundedOutputAndIsClosedOnceItStalls) {
    rivlet::source::set_send_stall_timeout(1000);
    rivlet::source::reset_largest_unsent_output();
    raw_socket deaf(SOCK_STREAM);
    const int small = 4096;
    ::setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // 200 replies of 60000 bytes, asked for at once.
    std::vector<std::uint8_t> queries;
    for (std::uint16_t id = 1; id <= 200; ++id) {
        const std::vector<std::uint8_t> q = query_bytes(id, "n60000.size.example.test", LDNS_RR_TYPE_TXT);
        queries.insert(queries.end(),
                       {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())});
        queries.insert(queries.end(), q.begin(), q.end());
    }
    deaf.send(queries);
    EXPECT_TRUE(tavrel_test::run_until(
        [] { return rivlet::source::largest_unsent_output() > dns::max_tcp_unsent_output; }));
    // A query of another client is answered meanwhile.
    raw_socket other(SOCK_STREAM);
    other.send_framed(query_bytes(0x9001, "www.example.test", LDNS_RR_TYPE_A));
    const std::vector<std::uint8_t> reply = other.receive(true);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(id_of(reply), 0x9001);

    EXPECT_TRUE(tavrel_test::run_until([] { return dns::server::tcp_connection_count() == 1; }, guard_ms))
        << "the stalled connection is closed, the other one stays";
    EXPECT_LE(rivlet::source::largest_unsent_output(), dns::max_tcp_unsent_output + 60002);
    rivlet::source::set_send_stall_timeout(rivlet::source::default_send_stall_timeout_ms);
}

TEST_F(DnsServer, OtherEdnsVersionsGetBadversAndOtherQuestionCountsFormerr) {
    struct tool_row {
        const char* option;
        const char* status;
    };
    const tool_row tool_rows[] = {
        {"+edns=0", "NOERROR"},
        {"+edns=1", "BADVERS"},
        {"+edns=255", "BADVERS"},
    };
    for (const bool tcp : {false, true}) {
        for (const tool_row& r : tool_rows) {
            const std::string output = run_tool(query_command(
                "dig", tcp, "www.example.test", "A", "IN", {r.option, "+nobadcookie", "+noednsnegotiation"}));
            SCOPED_TRACE(std::string(r.option) + (tcp ? " tcp\n" : " udp\n") + output);
            EXPECT_EQ(status_of(output), r.status);
            // The answer speaks the version this server knows.
            EXPECT_NE(output.find("EDNS: version: 0"), std::string::npos);
            EXPECT_EQ(output.find("192.0.2.1") != std::string::npos, std::string(r.status) == "NOERROR");
        }
    }

    // Raw queries with no question, or two.
    const std::vector<std::uint8_t> one = query_bytes(0xa001, "www.example.test", LDNS_RR_TYPE_A);
    std::vector<std::uint8_t> two = one;
    two.insert(two.end(), one.begin() + 12, one.end());
    two[5] = 2;
    std::vector<std::uint8_t> none(one.begin(), one.begin() + 12);
    none[5] = 0;
    struct raw_row {
        const char* name;
        std::vector<std::uint8_t> query;
        int rcode;
    };
    const raw_row raw_rows[] = {
        {"one question", one, LDNS_RCODE_NOERROR},
        {"two questions", two, LDNS_RCODE_FORMERR},
        {"no question", none, LDNS_RCODE_FORMERR},
    };
    const int before = www_queries;
    for (const bool tcp : {false, true}) {
        for (const raw_row& r : raw_rows) {
            SCOPED_TRACE(std::string(r.name) + (tcp ? " tcp" : " udp"));
            raw_socket client(tcp ? SOCK_STREAM : SOCK_DGRAM);
            if (tcp)
                client.send_framed(r.query);
            else
                client.send(r.query);
            const std::vector<std::uint8_t> reply = client.receive(tcp);
            ASSERT_GE(reply.size(), 12u);
            EXPECT_EQ(id_of(reply), 0xa001);
            EXPECT_EQ(rcode_of(reply), r.rcode);
        }
    }
    EXPECT_EQ(www_queries, before + 2) << "only the one-question queries reach a binding";
}

// Zone transfers are not offered: refused over both transports (as NSD refuses them), never an
// empty transfer that passes for one; no binding is asked.
TEST_F(DnsServer, ZoneTransfersAreRefused) {
    const int before = www_queries;
    for (const bool tcp : {false, true}) {
        for (const std::uint16_t type :
             {std::uint16_t{LDNS_RR_TYPE_AXFR}, std::uint16_t{LDNS_RR_TYPE_IXFR}}) {
            SCOPED_TRACE(dns::rr_type_to_string(type) + (tcp ? " tcp" : " udp"));
            raw_socket client(tcp ? SOCK_STREAM : SOCK_DGRAM);
            const std::vector<std::uint8_t> query = query_bytes(0xb001, "www.example.test", type);
            if (tcp)
                client.send_framed(query);
            else
                client.send(query);
            const std::vector<std::uint8_t> reply = client.receive(tcp);
            ASSERT_GE(reply.size(), 12u);
            EXPECT_EQ(id_of(reply), 0xb001);
            EXPECT_EQ(rcode_of(reply), LDNS_RCODE_REFUSED);
            EXPECT_EQ(reply[6] | reply[7] | reply[8] | reply[9] | reply[10] | reply[11], 0) << "no records";
        }
    }
    EXPECT_EQ(www_queries, before);
}

// A burst of queries that arrives while the server is busy waits in its socket: 1,000 sent before it
// reads any are all answered.
TEST_F(DnsServer, ABurstOfQueriesWaitsForTheServerInsteadOfBeingDropped) {
    raw_socket client(SOCK_DGRAM);
    const int room = 16 * 1024 * 1024;
    ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    const int burst = 1000;
    for (int i = 0; i < burst; ++i)
        client.send(query_bytes(static_cast<std::uint16_t>(i), "www.example.test", LDNS_RR_TYPE_A));
    std::vector<bool> answered(burst, false);
    int count = 0;
    tavrel_test::run_until([&] {
        std::uint8_t reply[512];
        for (ssize_t n; (n = ::recv(client.fd, reply, sizeof reply, 0)) >= 12;) {
            const std::uint16_t id = static_cast<std::uint16_t>(reply[0] << 8 | reply[1]);
            if (id < burst && !answered[id]) {
                answered[id] = true;
                ++count;
            }
        }
        return count == burst;
    });
    EXPECT_EQ(count, burst);
}

// A name asked again in other letters (as resolvers that randomise case ask, DNS 0x20) reuses the
// reply kept for the first, and gets back its own letters wherever the reply repeats the name.
TEST_F(DnsServer, AReplyIsReusedForTheNameInAnyCaseAndEchoesTheCaseAsked) {
    int built = 0;
    std::shared_ptr<dns::server::binding> kept;
    ASSERT_TRUE(
        dns::server::add_binding(&kept, "kept.example.test.", [&built](const smart_ref<dns::message>& m) {
            ++built;
            ldns_pkt* reply = authoritative_reply(m->query);
            for (const char* address : {"192.0.2.21", "192.0.2.22"}) {
                ldns_rr* a = nullptr;
                ldns_rr_new_frm_str(&a, (std::string("x 60 IN A ") + address).c_str(), 0, nullptr, nullptr);
                ldns_rdf_deep_free(ldns_rr_owner(a));
                ldns_rr_set_owner(a, ldns_rdf_clone(ldns_rr_owner(question_of(m))));
                ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, a);
            }
            m->reply = reply;
            m->reusable_until = rivlet::runloop::clock() + 3600 * 1000;
        }));
    for (const bool tcp : {false, true}) {
        built = 0;
        for (const char* name :
             {"KePt.example.TEST", "kEpT.EXAMPLE.test", "kept.example.test", "KEPT.Example.Test"}) {
            // Without a cookie, which dig makes anew for every query and which is part of the query.
            const std::string output = run_tool(query_command("dig", tcp, name, "A", "IN", {"+nocookie"}));
            SCOPED_TRACE(std::string(name) + (tcp ? " tcp\n" : " udp\n") + output);
            EXPECT_EQ(status_of(output), "NOERROR");
            EXPECT_TRUE(std::regex_search(output, std::regex(";" + std::string(name) + "\\.\\s+IN\\s+A")));
            // Both answers carry the letters asked (dig shows names as they came).
            EXPECT_EQ(count_of(output, "\n" + std::string(name) + ".\t"), 2u);
            EXPECT_NE(output.find("192.0.2.22"), std::string::npos);
        }
        EXPECT_EQ(built, 1) << (tcp ? "tcp" : "udp");
    }
}

// Sockets of port 53 in this namespace: UDP ones and listening TCP ones, over both families.
int port_53_sockets() {
    int count = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        const bool tcp = std::string(table).find("tcp") != std::string::npos;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state;
            fields >> slot >> local_address >> remote_address >> state;
            if (local_address.size() >= 5 &&
                local_address.compare(local_address.size() - 5, 5, ":0035") == 0 && (!tcp || state == "0A"))
                ++count;
        }
    }
    return count;
}

TEST_F(DnsServer, SetupKeepsOneSetOfSocketsAndTeardownLeavesNone) {
    EXPECT_EQ(port_53_sockets(), 4);
    ASSERT_TRUE(dns::server::setup(53));
    EXPECT_EQ(port_53_sockets(), 4);
    EXPECT_EQ(status_of(run_tool(query_command("dig", false, "www.example.test", "A"))), "NOERROR");
    dns::server::teardown();
    EXPECT_EQ(port_53_sockets(), 0);
    tavrel_test::drain();
    EXPECT_EQ(port_53_sockets(), 0);
}

TEST_F(DnsServer, WithUdpPortTakenSetupFailsButTcpServes) {
    dns::server::teardown();
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = server_address();
    sockaddr_in any = address;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    CaptureStderr();
    EXPECT_FALSE(dns::server::setup(53));
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("unable to bind IPv4 sock to port 53...dns over udp/4 is disabled"), std::string::npos)
        << log;
    for (const char* tool : {"dig", "kdig", "drill"}) {
        const std::string output = run_tool(query_command(tool, true, "www.example.test", "A"));
        EXPECT_EQ(status_of(output), "NOERROR") << output;
    }
    ::close(taken);
}

TEST_F(DnsServer, TeardownInsideAHandlerEndsEveryLoopAndSetupServesAgain) {
    std::shared_ptr<dns::server::binding> stopper;
    ASSERT_TRUE(dns::server::add_binding(&stopper, "stop.example.test.",
                                         [](const smart_ref<dns::message>&) { dns::server::teardown(); }));
    raw_socket stream(SOCK_STREAM);
    stream.send_framed(query_bytes(0x9001, "www.example.test", LDNS_RR_TYPE_A));
    ASSERT_GE(stream.receive(true).size(), 12u);
    raw_socket datagrams(SOCK_DGRAM);
    const sockaddr_in address = server_address();
    ASSERT_EQ(::connect(datagrams.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The handler that ends the server, then more queries already on their way.
    datagrams.send(query_bytes(0x9002, "stop.example.test", LDNS_RR_TYPE_A));
    datagrams.send(query_bytes(0x9003, "www.example.test", LDNS_RR_TYPE_A));
    EXPECT_TRUE(stream.closed_by_server());
    EXPECT_EQ(port_53_sockets(), 0);
    // The port is closed now: one more datagram is refused, and no reply came before that.
    datagrams.send(query_bytes(0x9004, "www.example.test", LDNS_RR_TYPE_A));
    EXPECT_TRUE(datagrams.receive(false).empty());
    EXPECT_TRUE(datagrams.ended);

    ASSERT_TRUE(dns::server::setup(53));
    stopper.reset();
    EXPECT_EQ(status_of(run_tool(query_command("dig", false, "stop.example.test", "A"))), "REFUSED");
    EXPECT_EQ(status_of(run_tool(query_command("dig", true, "www.example.test", "A"))), "NOERROR");
}

TEST(DnsBindings, NamesMatchExactlyOrStrictlyBelowAWildcard) {
    struct row {
        const char* binding;
        const char* query;
        bool matches;
    };
    const row rows[] = {
        {"www.example.test.", "www.example.test.", true},
        {"www.example.test.", "WWW.Example.Test.", true},
        {"WWW.EXAMPLE.TEST", "www.example.test.", true},
        {"www.example.test.", "example.test.", false},
        {"www.example.test.", "a.www.example.test.", false},
        {"*.example.test.", "a.example.test.", true},
        {"*.example.test.", "b.a.Example.test.", true},
        {"*.example.test.", "example.test.", false},
        {"*.example.test.", "anexample.test.", false},
        // A label whose bytes end like the wildcard's domain is not below it.
        {"*.example.test.", "x\\007example.test.", false},
        {"", "anything.test.", true},
    };
    for (const row& r : rows) {
        std::shared_ptr<dns::server::binding> b;
        ASSERT_TRUE(dns::server::add_binding(&b, r.binding, [](const smart_ref<dns::message>&) {}));
        ldns_rdf* name = ldns_dname_new_frm_str(r.query);
        ASSERT_NE(name, nullptr) << r.query;
        ldns_dname2canonical(name);
        EXPECT_EQ(b->matches(ldns_rdf_data(name), ldns_rdf_size(name)), r.matches)
            << r.binding << " " << r.query;
        ldns_rdf_deep_free(name);
    }
}

TEST(DnsBindings, NamesThatDoNotParseRegisterNothing) {
    const std::string long_label(64, 'a');
    for (const std::string& text : {std::string("a..example.test."), long_label + ".example.test."}) {
        std::shared_ptr<dns::server::binding> b = std::make_shared<dns::server::binding>();
        CaptureStderr();
        EXPECT_FALSE(dns::server::add_binding(&b, text, [](const smart_ref<dns::message>&) { FAIL(); }));
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(b, nullptr);
        EXPECT_NE(log.find("unable to parse the name"), std::string::npos) << log;
    }
}

TEST(DnsBindings, TypesHaveTheirMnemonics) {
    EXPECT_EQ(dns::rr_type_to_string(1), "A");
    EXPECT_EQ(dns::rr_type_to_string(33), "SRV");
    EXPECT_EQ(dns::rr_type_to_string(252), "AXFR");
    EXPECT_EQ(dns::rr_type_to_string(99), "99");
}

// dnsperf with four clients for ten seconds, over UDP and over TCP: every query answered.
TEST_F(DnsServer, DnsperfLosesNoQueries) {
    tavrel_test::temp_folder folder;
    std::ofstream(folder / "queries")
        << "www.example.test A\nn600.size.example.test TXT\nquiet.example.test A\n";
    for (const char* mode : {"udp", "tcp"}) {
        const std::string output = run_tool(
            {"dnsperf", "-s", "127.0.0.1", "-m", mode, "-c", "4", "-l", "10", "-d", folder / "queries"});
        SCOPED_TRACE(output);
        EXPECT_EQ(first_match(output, "Queries lost: +([0-9]+)"), "0");
        EXPECT_NE(first_match(output, "Queries completed: +([0-9]+)"), "0");
        std::printf("dnsperf -m %s, 4 clients: %s queries per second\n", mode,
                    first_match(output, "Queries per second: +([0-9.]+)").c_str());
    }
}

// Replies kept for reuse are bounded; a full store drops only the reply used least recently, and the
// others are still reused. Each built reply's TTL counts the replies built so far.
TEST(DnsReplyReuse, AFullStoreDropsOnlyTheReplyUsedLeastRecently) {
    std::uint32_t built = 0;
    std::shared_ptr<dns::server::binding> counted;
    ASSERT_TRUE(dns::server::add_binding(
        &counted, "*.reuse.example.test.", [&built](const smart_ref<dns::message>& m) {
            ldns_pkt* reply = authoritative_reply(m->query);
            ldns_rr* a = ldns_rr_new();
            ldns_rr_set_owner(a, ldns_rdf_clone(ldns_rr_owner(question_of(m))));
            ldns_rr_set_type(a, LDNS_RR_TYPE_A);
            ldns_rr_set_class(a, LDNS_RR_CLASS_IN);
            ldns_rr_set_ttl(a, ++built);
            const std::uint8_t address[4] = {192, 0, 2, 9};
            ldns_rr_push_rdf(a, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, sizeof address, address));
            ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, a);
            m->reply = reply;
            m->reusable_until = rivlet::runloop::clock() + 3600 * 1000;
        }));
    const auto connection = rivlet::make_ref<dns::connection>();
    // The TTL of the answer for "n<i>": the count of replies built when it was built; 0 for none.
    const auto built_when = [&connection](std::size_t i) -> std::uint32_t {
        const auto m = rivlet::make_ref<dns::message>();
        m->bytes = query_bytes(static_cast<std::uint16_t>(i), "n" + std::to_string(i) + ".reuse.example.test",
                               LDNS_RR_TYPE_A);
        m->length = static_cast<std::uint16_t>(m->bytes.size());
        if (connection->process(m, false) != 0)
            return 0;
        ldns_pkt* reply = nullptr;
        if (ldns_wire2pkt(&reply, m->reply_wire.data(), m->reply_wire.size()) != LDNS_STATUS_OK)
            return 0;
        const ldns_rr* answer = ldns_rr_list_rr(ldns_pkt_answer(reply), 0);
        const std::uint32_t ttl = answer != nullptr ? ldns_rr_ttl(answer) : 0;
        EXPECT_EQ(ldns_pkt_id(reply), static_cast<std::uint16_t>(i));
        ldns_pkt_free(reply);
        return ttl;
    };
    const std::uint32_t full = dns::max_reused_replies;
    for (std::uint32_t i = 0; i < full; ++i)
        ASSERT_EQ(built_when(i), i + 1);
    EXPECT_EQ(dns::server::reused_reply_count(), full);
    // n0 is reused and so used last; a new name then makes room by dropping n1 alone.
    EXPECT_EQ(built_when(0), 1u);
    EXPECT_EQ(built_when(full), full + 1);
    EXPECT_EQ(dns::server::reused_reply_count(), full);
    EXPECT_EQ(built_when(0), 1u);
    EXPECT_EQ(built_when(2), 3u);
    EXPECT_EQ(built_when(full), full + 1);
    EXPECT_EQ(built_when(1), full + 2);
    // n3, now the one used least recently, made room for n1.
    EXPECT_EQ(built_when(4), 5u);
    EXPECT_EQ(built_when(3), full + 3);
    EXPECT_EQ(dns::server::reused_reply_count(), full);
    counted.reset();
    EXPECT_EQ(dns::server::reused_reply_count(), 0u);
}

// A flood of names asked once each cannot push out the replies that are asked again: those stay
// reused however many new names pass through the store.
TEST(DnsReplyReuse, NamesAskedOnceDoNotPushOutRepliesAskedAgain) {
    int built = 0;
    std::shared_ptr<dns::server::binding> counted;
    ASSERT_TRUE(dns::server::add_binding(&counted, "*.flood.example.test.",
                                         [&built](const smart_ref<dns::message>& m) {
                                             ++built;
                                             m->reply = authoritative_reply(m->query);
                                             m->reusable_until = rivlet::runloop::clock() + 3600 * 1000;
                                         }));
    const auto connection = rivlet::make_ref<dns::connection>();
    const auto ask = [&connection](const std::string& name, std::uint16_t id) {
        const auto m = rivlet::make_ref<dns::message>();
        m->bytes = query_bytes(id, name, LDNS_RR_TYPE_A);
        m->length = static_cast<std::uint16_t>(m->bytes.size());
        EXPECT_EQ(connection->process(m, false), 0) << name;
    };
    const std::size_t kept_names = dns::max_protected_replies / 2;
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < kept_names; ++i)
            ask("kept" + std::to_string(i) + ".flood.example.test", static_cast<std::uint16_t>(i));
    ASSERT_EQ(built, static_cast<int>(kept_names));
    for (std::size_t i = 0; i < 4 * dns::max_reused_replies; ++i)
        ask("once" + std::to_string(i) + ".flood.example.test", static_cast<std::uint16_t>(i));
    EXPECT_EQ(dns::server::reused_reply_count(), dns::max_reused_replies);
    built = 0;
    for (std::size_t i = 0; i < kept_names; ++i)
        ask("KEPT" + std::to_string(i) + ".flood.example.test", static_cast<std::uint16_t>(i));
    EXPECT_EQ(built, 0) << "every reply asked again was still kept";
    counted.reset();
}

// A TCP reply whose additional records would pass 65535 bytes carries those that fit, in their order, and
// no TC: additionals are a courtesy (RFC 2181 section 9).
TEST_F(DnsServer, ATcpReplyTooLongForAllItsAdditionalsCarriesThoseThatFit) {
    std::shared_ptr<dns::server::binding> bulky;
    ASSERT_TRUE(dns::server::add_binding(&bulky, "bulky.example.test.", [](const smart_ref<dns::message>& m) {
        ldns_pkt* reply = authoritative_reply(m->query);
        ldns_rr* a = nullptr;
        ldns_rr_new_frm_str(&a, "bulky.example.test. 60 IN A 192.0.2.3", 0, nullptr, nullptr);
        ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, a);
        // 300 records of 250 bytes of text each: about 75,000 bytes.
        for (int i = 0; i < 300; ++i) {
            ldns_rr* txt = nullptr;
            const std::string text =
                "t" + std::to_string(i) + ".bulky.example.test. 60 IN TXT \"" + std::string(250, 'x') + "\"";
            ldns_rr_new_frm_str(&txt, text.c_str(), 0, nullptr, nullptr);
            ldns_pkt_push_rr(reply, LDNS_SECTION_ADDITIONAL, txt);
        }
        m->reply = reply;
    }));
    const std::string output = run_tool(query_command("dig", true, "bulky.example.test", "A"));
    EXPECT_EQ(status_of(output), "NOERROR") << output;
    EXPECT_NE(output.find("ANSWER: 1,"), std::string::npos) << output;
    EXPECT_NE(output.find("192.0.2.3"), std::string::npos) << output;
    EXPECT_FALSE(has_flag(output, "tc")) << output;
    // The additionals that fit, in their order, each whole; dig's query has EDNS, so the OPT record
    // counts among them.
    const std::string additionals = first_match(output, "ADDITIONAL: ([0-9]+)");
    ASSERT_FALSE(additionals.empty()) << output;
    const std::size_t count = std::stoul(additionals) - 1;
    EXPECT_GT(count, 200u) << output.substr(0, 2000);
    EXPECT_LT(count, 300u) << output.substr(0, 2000);
    // dig lines up its columns with tabs and blanks: one blank stands for each run of them.
    std::string records;
    for (const char c : output)
        if (!(c == ' ' || c == '\t') || records.empty() || records.back() != ' ')
            records += c == '\t' ? ' ' : c;
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_NE(records.find("t" + std::to_string(i) + ".bulky.example.test. 60 IN TXT \"" +
                               std::string(250, 'x') + "\""),
                  std::string::npos)
            << i;
    EXPECT_EQ(output.find("t" + std::to_string(count) + ".bulky"), std::string::npos);
}

// The lines a peer can cause, counted in a log: each text at most once for every second the peer took,
// and one more (the first).
void expect_lines_bounded(const std::string& log, const std::vector<const char*>& texts,
                          std::chrono::steady_clock::time_point since) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
    for (const char* text : texts)
        EXPECT_LE(count_of(log, text), static_cast<std::size_t>(seconds) + 2) << text << "\n" << log;
}

TEST_F(DnsServer, AFloodOfMalformedDatagramsWritesAFewLinesAndEveryGoodQueryIsAnswered) {
    // Each is unreadable as a query: too short for a header, a name cut short, a question without its
    // type, a label length past the datagram.
    const std::vector<std::vector<std::uint8_t>> malformed = {
        {0xde, 0xad, 0xbe, 0xef, 0x01},
        {0x33, 0x33, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 'x'},
        {0x33, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'x', 0x00, 0x00},
        {0x33, 0x35, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f},
    };
    raw_socket flood(SOCK_DGRAM);
    raw_socket client(SOCK_DGRAM);
    const auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    std::uint16_t id = 0x5000;
    std::size_t answered = 0;
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        // A batch the socket's buffer holds whole, so that what goes unanswered is the server's doing.
        for (int i = 0; i < 200; ++i)
            flood.send(malformed[static_cast<std::size_t>(i) % malformed.size()]);
        client.send(query_bytes(++id, "www.example.test", LDNS_RR_TYPE_A));
        const std::vector<std::uint8_t> reply = client.receive(false);
        if (reply.size() >= 12 && id_of(reply) == id && rcode_of(reply) == LDNS_RCODE_NOERROR)
            ++answered;
    }
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(answered, static_cast<std::size_t>(rounds));
    EXPECT_GE(count_of(log, "ldns_wire2pkt failed"), 1u) << log;
    expect_lines_bounded(log, {"ldns_wire2pkt failed"}, start);
    // Every line the flood caused is that one, with the count of those left out after the first.
    EXPECT_LE(count_of(log, "\n"), count_of(log, "ldns_wire2pkt failed")) << log;
    if (count_of(log, "ldns_wire2pkt failed") > 1) {
        EXPECT_NE(log.find("ldns_wire2pkt failed ("), std::string::npos) << log;
    }
}

TEST_F(DnsServer, TcpPeersThatMisbehaveOrGoAwayWriteAFewLinesWithTheRealError) {
    const std::vector<std::uint8_t> good = query_bytes(0x6100, "www.example.test", LDNS_RR_TYPE_A);
    std::vector<std::uint8_t> two_queries;
    for (int i = 0; i < 2; ++i) {
        two_queries.insert(two_queries.end(), {static_cast<std::uint8_t>(good.size() >> 8),
                                               static_cast<std::uint8_t>(good.size())});
        two_queries.insert(two_queries.end(), good.begin(), good.end());
    }
    struct row {
        const char* label;
        std::vector<std::uint8_t> bytes;
        // Whether the client resets the connection at once instead of waiting for the server to close.
        bool reset;
    };
    const row rows[] = {
        {"a malformed query", {0, 5, 0xde, 0xad, 0xbe, 0xef, 0x01}, false},
        {"a zero length", {0, 0}, false},
        {"queries and a reset before reading the answers", two_queries, true},
    };
    const auto start = std::chrono::steady_clock::now();
    CaptureStderr();
    for (const row& r : rows) {
        for (int i = 0; i < 60; ++i) {
            raw_socket peer(SOCK_STREAM);
            peer.send(r.bytes);
            if (r.reset) {
                const linger abort_at_close{1, 0};
                ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
            } else {
                EXPECT_TRUE(peer.closed_by_server()) << r.label;
            }
        }
        EXPECT_TRUE(tavrel_test::run_until([] { return dns::server::tcp_connection_count() == 0; }))
            << r.label;
    }
    const std::string served = run_tool(query_command("dig", true, "www.example.test", "A"));
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(status_of(served), "NOERROR") << served;
    expect_lines_bounded(log,
                         {"ldns_wire2pkt failed", "process() failed", "tcp message length is zero",
                          "send failed", "send returned", "WSASend failed", "read returned"},
                         start);
    EXPECT_GE(count_of(log, "tcp message length is zero"), 1u) << log;
    // A send to a peer that went away tells the error it met (the peer's reset), not what the thread
    // did afterwards (an operation under way elsewhere).
    EXPECT_GE(count_of(log, "send returned"), 1u) << log;
    EXPECT_EQ(log.find("send returned 997"), std::string::npos) << log;
}

// A browse answer of 1,500 printers with 60-byte names: far more than one TCP message holds.
void answer_long_browse(const smart_ref<dns::message>& m) {
    ldns_pkt* reply = authoritative_reply(m->query);
    for (int i = 0; i < 1500; ++i) {
        std::string label = "Printer-" + std::to_string(i) + "-";
        label += std::string(60 - label.size(), 'x');
        ldns_rr* ptr = nullptr;
        ldns_rr_new_frm_str(
            &ptr,
            ("_ipp._tcp.browse.example.test. 60 IN PTR " + label + "._ipp._tcp.browse.example.test.").c_str(),
            0, nullptr, nullptr);
        ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, ptr);
    }
    m->reply = reply;
}

TEST_F(DnsServer, ATcpAnswerPastOneMessageSendsTheRecordsThatFitWithTc) {
    std::shared_ptr<dns::server::binding> browse;
    ASSERT_TRUE(dns::server::add_binding(&browse, "_ipp._tcp.browse.example.test.", answer_long_browse));

    raw_socket client(SOCK_STREAM);
    client.send_framed(query_bytes(0x6200, "_ipp._tcp.browse.example.test", LDNS_RR_TYPE_PTR));
    const std::vector<std::uint8_t> reply = client.receive(true);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(id_of(reply), 0x6200);
    EXPECT_EQ(rcode_of(reply), LDNS_RCODE_NOERROR);
    EXPECT_NE(reply[2] & 0x02, 0) << "TC";
    // A well-formed prefix: every record whole, in the handler's order, and close to the limit.
    ldns_pkt* read = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&read, reply.data(), reply.size()), LDNS_STATUS_OK);
    const ldns_rr_list* answers = ldns_pkt_answer(read);
    const std::size_t count = ldns_rr_list_rr_count(answers);
    EXPECT_GT(count, 500u);
    EXPECT_LT(count, 1500u);
    EXPECT_GT(reply.size(), 65535u - 80);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string target = dns::rdf_to_string(ldns_rr_rdf(ldns_rr_list_rr(answers, i), 0));
        EXPECT_EQ(target.rfind("Printer-" + std::to_string(i) + "-", 0), 0u) << i << " " << target;
    }
    ldns_pkt_free(read);

    // dig over TCP takes the same prefix and says so.
    const std::string output = run_tool(query_command("dig", true, "_ipp._tcp.browse.example.test", "PTR"));
    EXPECT_EQ(status_of(output), "NOERROR") << output.substr(0, 2000);
    EXPECT_TRUE(has_flag(output, "tc")) << output.substr(0, 2000);
    EXPECT_EQ(first_match(output, "ANSWER: ([0-9]+)"), std::to_string(count)) << output.substr(0, 2000);
    EXPECT_LE(std::stoul("0" + first_match(output, "MSG SIZE  rcvd: ([0-9]+)")), 65535u);
}

} // namespace
