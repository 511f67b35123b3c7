// Tests of the wide-area zone through the DNS server on port 53 of the test program's own network
// namespace: dig over UDP and TCP checks every kind of answer for three selected printers, the
// host's addresses by advertising mode, the bindings that follow the namespace's domain, and replies
// reused for the same query bytes that equal the ones built afresh.
#include "airprint.h"
#include "dns.h"
#include "wide_area_bonjour.h"

#include "Rivlet/RVPlatform.h"
#include "winapi/text.h"

#include "support/loopback_peers.h"
#include "support/own_network.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

std::string dig(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"dig", "@127.0.0.1", "+norec", "+tries=1", "+time=10", "+nocookie"});
    return tavrel_test::run_tool(arguments, false);
}

// One reply as dig shows it: rcode, flags and each section's records with single blanks.
struct reply {
    std::string status;
    std::string flags;
    std::vector<std::string> question, answer, authority, additional;
};

reply parse(const std::string& output) {
    reply r;
    std::smatch found;
    if (std::regex_search(output, found, std::regex("status: ([A-Z]+)")))
        r.status = found[1];
    if (std::regex_search(output, found, std::regex(";; flags: ([a-z ]*);")))
        r.flags = " " + found[1].str() + " ";
    std::vector<std::string>* section = nullptr;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(";; QUESTION SECTION") == 0)
            section = &r.question;
        else if (line.find(";; ANSWER SECTION") == 0)
            section = &r.answer;
        else if (line.find(";; AUTHORITY SECTION") == 0)
            section = &r.authority;
        else if (line.find(";; ADDITIONAL SECTION") == 0)
            section = &r.additional;
        else if (line.empty() || line.find(";;") == 0)
            section = line.empty() ? nullptr : section;
        else if (section != nullptr) {
            std::istringstream words(line[0] == ';' ? line.substr(1) : line);
            std::string word, joined;
            while (words >> word)
                joined += (joined.empty() ? "" : " ") + word;
            section->push_back(joined);
        }
    }
    return r;
}

// A label as dig prints it: special characters escaped, other bytes outside ASCII as \DDD.
std::string shown(const std::string& label) {
    std::string text;
    for (const unsigned char c : label) {
        if (std::string(".\\\"();@$").find(static_cast<char>(c)) != std::string::npos) {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c <= 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03d", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

class WideAreaZone : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tavrel_test::in_own_network())
            GTEST_SKIP() << "needs root for a network namespace of its own";
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(folder / "service.db")));
        ASSERT_TRUE(tavrel::nomspace::create_table());
        ASSERT_TRUE(tavrel::service::create_table());
        ASSERT_TRUE(tavrel::printer::job::create_table());
        ASSERT_TRUE(dns::server::setup(53));
        row = make_ref<tavrel::nomspace>("air://example.test.");
        row->advertising_mode = tavrel::nomspace::selected_addresses_only;
        row->selected_addresses = {make_ref<rivlet::ip::address>("192.0.2.7"),
                                   make_ref<rivlet::ip::address>("2001:db8::7")};
        for (const auto& [name, visible] :
             {std::pair<std::string, bool>{"Hidden", false}, {"Dr.Who", true}, {long_name, true}}) {
            const smart_ref<tavrel::printer> printer = make_ref<tavrel::printer>();
            printer->uuid = "uuid-" + std::to_string(printers.size());
            printer->name = name;
            printer->display_name = name;
            printer->visible = visible;
            ASSERT_TRUE(printer->save(true));
            row->select_service(*printer);
            printers.push_back(printer);
        }
        ASSERT_TRUE(row->save(true));
        ASSERT_EQ(manager->did_initialize(), manager->status);
        host = host_label() + ".example.test.";
    }
    void TearDown() override {
        manager->will_terminate();
        dns::server::teardown();
        tavrel_test::drain();
    }
    static std::string host_label() {
        std::string name = rivlet::platform::host_name();
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }

    // 35 two-byte characters: 70 bytes, cut to 62 so that no character is split.
    const std::string long_name = [] {
        std::string text;
        for (int i = 0; i < 35; ++i)
            text += "\xc3\xa9";
        return text;
    }();
    tavrel_test::temp_folder folder;
    smart_ref<airprint::manager> manager = airprint::manager::instance();
    smart_ref<tavrel::nomspace> row;
    std::vector<smart_ref<tavrel::printer>> printers;
    std::string host;
};

TEST(InstanceLabels, AreTheDisplayNameCutOnACharacterBoundary) {
    EXPECT_EQ(airprint::instance_label("Dr.Who"), "Dr.Who");
    EXPECT_EQ(airprint::instance_label(std::string(63, 'a')), std::string(63, 'a'));
    EXPECT_EQ(airprint::instance_label(std::string(70, 'a')), std::string(63, 'a'));
    std::string two_byte;
    for (int i = 0; i < 35; ++i)
        two_byte += "\xc3\xa9";
    EXPECT_EQ(airprint::instance_label(two_byte), two_byte.substr(0, 62));
    // A three-byte character across byte 63 goes whole.
    const std::string three = std::string(62, 'a') + "\xe2\x82\xac";
    EXPECT_EQ(airprint::instance_label(three), std::string(62, 'a'));
}

TEST(WideAreaTxt, EveryEntryIsAStringAndAnEmptyRecordIsOneEmptyString) {
    ldns_rdf* owner = ldns_dname_new_frm_str("Hall._ipp._tcp.example.test.");
    struct row {
        std::vector<std::uint8_t> data;
        std::vector<std::string> strings;
    };
    const row rows[] = {
        {{}, {""}},
        {{3, 'a', '=', 'b', 9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1'}, {"a=b", "txtvers=1"}},
    };
    for (const row& r : rows) {
        ldns_rr* txt = airprint::wide_area_bonjour::txt_record(owner, r.data);
        ASSERT_NE(txt, nullptr);
        ASSERT_EQ(ldns_rr_rd_count(txt), r.strings.size());
        for (std::size_t i = 0; i < r.strings.size(); ++i) {
            const ldns_rdf* field = ldns_rr_rdf(txt, i);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ldns_rdf_data(field)) + 1,
                                  ldns_rdf_size(field) - 1),
                      r.strings[i]);
        }
        std::uint8_t* wire = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(ldns_rr2wire(&wire, txt, LDNS_SECTION_ANSWER, &size), LDNS_STATUS_OK);
        // Owner, type, class, TTL, then RDLENGTH, which is never 0.
        const std::size_t at = ldns_rdf_size(owner) + 8;
        ASSERT_GT(size, at + 1);
        EXPECT_EQ(static_cast<std::size_t>(wire[at] << 8 | wire[at + 1]),
                  r.data.empty() ? 1u : r.data.size());
        std::free(wire);
        ldns_rr_free(txt);
    }
    ldns_rdf_deep_free(owner);
}

TEST_F(WideAreaZone, AnswersEveryNameAsAnAuthoritativeServer) {
    const std::string soa =
        "example.test. 3600 IN SOA " + host + " admin.example.test. 2 604800 2592000 604800 3600";
    const std::vector<std::string> glue = {host + " 60 IN A 192.0.2.7", host + " 60 IN AAAA 2001:db8::7"};
    const std::string dotted = "Dr\\.Who._ipp._tcp.example.test.";
    const std::string long_instance = shown(long_name.substr(0, 62)) + "._ipp._tcp.example.test.";
    const std::string upper_dotted = "DR\\.WHO._ipp._TCP.example.TEST.";
    const std::string dotted_tls = "Dr\\.Who._ipps._tcp.example.test.";
    const std::string long_instance_tls = shown(long_name.substr(0, 62)) + "._ipps._tcp.example.test.";
    const std::string upper_dotted_tls = "DR\\.WHO._IPPS._tcp.example.TEST.";
    struct row_case {
        std::string name, type, status;
        std::vector<std::string> answer, authority = {}, additional = {};
        bool answer_prefix_only = false;
    };
    // Names inside records compare without case: compression may point them at the question's letters.
    const auto lower_all = [](std::vector<std::string> records) {
        for (std::string& record : records)
            for (char& c : record)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return records;
    };
    const std::vector<row_case> rows = {
        {"example.test.", "SOA", "NOERROR", {soa}, {}, glue},
        {"_ipp._tcp.example.test.", "SOA", "NOERROR", {}, {soa}, {}},
        {"Example.Test.", "NS", "NOERROR", {"Example.Test. 5 IN NS " + host}, {}, glue},
        // NS only at the apex; names that exist but lack the type: no data, with the SOA.
        {"_ipp._tcp.example.test.", "NS", "NOERROR", {}, {soa}, {}},
        {"example.test.", "MX", "NOERROR", {}, {soa}, {}},
        {"example.test.", "DS", "NOERROR", {}, {soa}, {}},
        // ANY: one set of the name's records, the first it has (RFC 8482).
        {"example.test.", "ANY", "NOERROR", {soa}, {}, glue},
        {"Dr\\.Who._ipp._tcp.example.test.",
         "ANY",
         "NOERROR",
         {dotted + " 60 IN SRV 0 0 9631 " + host},
         {},
         glue},
        {"_tcp.example.test.", "ANY", "NOERROR", {}, {soa}, {}},
        {"example.test.", "A", "NOERROR", {}, {soa}, {}},
        {"_tcp.example.test.", "PTR", "NOERROR", {}, {soa}, {}},
        {"_sub._ipp._tcp.example.test.", "PTR", "NOERROR", {}, {soa}, {}},
        {dotted, "A", "NOERROR", {}, {soa}, {}},
        {"b._dns-sd._udp.example.test.",
         "PTR",
         "NOERROR",
         {"b._dns-sd._udp.example.test. 60 IN PTR example.test."}},
        {"db._dns-sd._udp.example.test.",
         "PTR",
         "NOERROR",
         {"db._dns-sd._udp.example.test. 60 IN PTR example.test."}},
        {"lb._dns-sd._udp.example.test.",
         "PTR",
         "NOERROR",
         {"lb._dns-sd._udp.example.test. 60 IN PTR example.test."}},
        {"_services._dns-sd._udp.example.test.",
         "PTR",
         "NOERROR",
         {"_services._dns-sd._udp.example.test. 60 IN PTR _ipp._tcp.example.test.",
          "_services._dns-sd._udp.example.test. 60 IN PTR _ipps._tcp.example.test."}},
        {"_ipp._tcp.example.test.",
         "PTR",
         "NOERROR",
         {"_ipp._tcp.example.test. 60 IN PTR " + dotted,
          "_ipp._tcp.example.test. 60 IN PTR " + long_instance},
         {},
         {dotted + " 60 IN TXT", long_instance + " 60 IN TXT"},
         true},
        {"_universal._sub._ipp._tcp.example.test.",
         "PTR",
         "NOERROR",
         {"_universal._sub._ipp._tcp.example.test. 60 IN PTR " + dotted,
          "_universal._sub._ipp._tcp.example.test. 60 IN PTR " + long_instance},
         {},
         {dotted + " 60 IN TXT", long_instance + " 60 IN TXT"},
         true},
        {upper_dotted, "SRV", "NOERROR", {upper_dotted + " 60 IN SRV 0 0 9631 " + host}, {}, glue},
        {long_instance, "SRV", "NOERROR", {long_instance + " 60 IN SRV 0 0 9631 " + host}, {}, glue},
        {"_dns-llq._udp.example.test.",
         "SRV",
         "NOERROR",
         {"_dns-llq._udp.example.test. 60 IN SRV 0 0 53 " + host},
         {},
         glue},
        {upper_dotted, "TXT", "NOERROR", {upper_dotted + " 60 IN TXT"}, {}, {}, true},
        {"Hidden._ipp._tcp.example.test.", "TXT", "NXDOMAIN", {}, {soa}, {}},
        // Each printer is advertised over TLS too, under names of their own.
        {"_ipps._tcp.example.test.",
         "PTR",
         "NOERROR",
         {"_ipps._tcp.example.test. 60 IN PTR " + dotted_tls,
          "_ipps._tcp.example.test. 60 IN PTR " + long_instance_tls},
         {},
         {dotted_tls + " 60 IN TXT", long_instance_tls + " 60 IN TXT"},
         true},
        {"_universal._sub._ipps._tcp.example.test.",
         "PTR",
         "NOERROR",
         {"_universal._sub._ipps._tcp.example.test. 60 IN PTR " + dotted_tls,
          "_universal._sub._ipps._tcp.example.test. 60 IN PTR " + long_instance_tls},
         {},
         {dotted_tls + " 60 IN TXT", long_instance_tls + " 60 IN TXT"},
         true},
        {upper_dotted_tls, "SRV", "NOERROR", {upper_dotted_tls + " 60 IN SRV 0 0 9631 " + host}, {}, glue},
        {long_instance_tls, "SRV", "NOERROR", {long_instance_tls + " 60 IN SRV 0 0 9631 " + host}, {}, glue},
        {dotted_tls, "TXT", "NOERROR", {dotted_tls + " 60 IN TXT"}, {}, {}, true},
        {"Dr\\.Who._universal._sub._ipps._tcp.example.test.",
         "SRV",
         "NOERROR",
         {"Dr\\.Who._universal._sub._ipps._tcp.example.test. 60 IN SRV 0 0 9631 " + host},
         {},
         glue},
        {"Hidden._ipps._tcp.example.test.", "SRV", "NXDOMAIN", {}, {soa}, {}},
        {"_sub._ipps._tcp.example.test.", "PTR", "NOERROR", {}, {soa}, {}},
        {"_ipps._tcp.example.test.", "SRV", "NOERROR", {}, {soa}, {}},
        {"_ipp._udp.example.test.", "PTR", "NXDOMAIN", {}, {soa}, {}},
        {"nothing.example.test.", "A", "NXDOMAIN", {}, {soa}, {}},
        {host, "A", "NOERROR", {glue[0]}, {}, {}},
        {host, "AAAA", "NOERROR", {glue[1]}, {}, {}},
        {host, "TXT", "NOERROR", {}, {soa}, {}},
    };
    for (const bool tcp : {false, true}) {
        for (const row_case& r : rows) {
            std::vector<std::string> words = {"-t", r.type, r.name};
            if (tcp)
                words.push_back("+tcp");
            const std::string output = dig(words);
            SCOPED_TRACE((tcp ? "tcp " : "udp ") + r.type + " " + r.name + "\n" + output);
            const reply got = parse(output);
            EXPECT_EQ(got.status, r.status);
            EXPECT_NE(got.flags.find(" aa "), std::string::npos);
            ASSERT_EQ(got.question.size(), 1u);
            EXPECT_EQ(got.question[0], r.name + " IN " + r.type);
            EXPECT_EQ(lower_all(got.authority), lower_all(r.authority));
            // Answers are owned by the name as asked.
            for (const std::string& record : got.answer)
                EXPECT_EQ(record.rfind(r.name + " ", 0), 0u) << record;
            if (r.answer_prefix_only) {
                ASSERT_EQ(got.answer.size(), r.answer.size());
                for (std::size_t i = 0; i < r.answer.size(); ++i)
                    EXPECT_EQ(lower_all({got.answer[i]})[0].rfind(lower_all({r.answer[i]})[0], 0), 0u)
                        << got.answer[i];
                ASSERT_EQ(got.additional.size(), r.additional.size());
                for (std::size_t i = 0; i < r.additional.size(); ++i)
                    EXPECT_EQ(lower_all({got.additional[i]})[0].rfind(lower_all({r.additional[i]})[0], 0), 0u)
                        << got.additional[i];
            } else {
                EXPECT_EQ(lower_all(got.answer), lower_all(r.answer));
                EXPECT_EQ(lower_all(got.additional), lower_all(r.additional));
            }
        }
    }
    // Each key=value of the printer's TXT record is its own string.
    const reply txt = parse(dig({"-t", "TXT", dotted}));
    ASSERT_EQ(txt.answer.size(), 1u);
    EXPECT_NE(txt.answer[0].find("\"txtvers=1\" "), std::string::npos) << txt.answer[0];
    EXPECT_NE(txt.answer[0].find(" \"rp=printer/uuid-1\""), std::string::npos) << txt.answer[0];
    // The printer's record over TLS is the same record.
    const reply tls_txt = parse(dig({"-t", "TXT", dotted_tls}));
    ASSERT_EQ(tls_txt.answer.size(), 1u);
    EXPECT_EQ(tls_txt.answer[0].substr(tls_txt.answer[0].find(" TXT ")),
              txt.answer[0].substr(txt.answer[0].find(" TXT ")));
}

TEST_F(WideAreaZone, AllAddressesLeaveOutLinkLocalOnes) {
    ASSERT_EQ(
        std::system(
            "ip link add wab0 type veth peer name wab1 && ip link set wab1 up && ip link set wab0 up && "
            "ip addr add 10.1.2.3/24 dev wab0 && ip addr add 169.254.7.7/16 dev wab0 && "
            "ip -6 addr add 2001:db8::9/64 dev wab0 nodad && ip -6 addr add fe80::9/64 dev wab0 nodad"),
        0);
    row->advertising_mode = tavrel::nomspace::all_addresses;
    ASSERT_TRUE(row->save(true));
    EXPECT_EQ(parse(dig({"-t", "A", host})).answer, std::vector<std::string>{host + " 60 IN A 10.1.2.3"});
    EXPECT_EQ(parse(dig({"-t", "AAAA", host})).answer,
              std::vector<std::string>{host + " 60 IN AAAA 2001:db8::9"});
    std::system("ip link del wab0");

    // Selected addresses stay as the user chose them, link-local ones too; none chosen gives no data.
    row->advertising_mode = tavrel::nomspace::selected_addresses_only;
    row->selected_addresses = {make_ref<rivlet::ip::address>("169.254.7.7")};
    ASSERT_TRUE(row->save(true));
    EXPECT_EQ(parse(dig({"-t", "A", host})).answer, std::vector<std::string>{host + " 60 IN A 169.254.7.7"});
    const reply none = parse(dig({"-t", "AAAA", host}));
    EXPECT_EQ(none.status, "NOERROR");
    EXPECT_TRUE(none.answer.empty());
}

TEST_F(WideAreaZone, TheBindingsFollowTheDomainAndEndWithTheRow) {
    EXPECT_EQ(parse(dig({"-t", "SOA", "example.test."})).status, "NOERROR");
    // Typed without its final dot, the domain is still absolute.
    row->set_uri("air://other.test");
    ASSERT_TRUE(row->save(true));
    const reply moved = parse(dig({"-t", "SOA", "other.test."}));
    EXPECT_EQ(moved.status, "NOERROR");
    ASSERT_EQ(moved.answer.size(), 1u);
    EXPECT_EQ(moved.answer[0].rfind("other.test. 3600 IN SOA " + host_label() + ".other.test.", 0), 0u);
    EXPECT_EQ(parse(dig({"-t", "SOA", "example.test."})).status, "REFUSED");
    row->remove();
    EXPECT_EQ(parse(dig({"-t", "SOA", "other.test."})).status, "REFUSED");
    EXPECT_EQ(parse(dig({"-t", "PTR", "_ipp._tcp.other.test."})).status, "REFUSED");
}

// Services of one display name (also in another letter case) are numbered as Bonjour numbers them,
// the base cut to leave room for the number, so each has an instance name of its own that resolves to
// its own printer.
TEST_F(WideAreaZone, PrintersOfOneNameAreNumberedAndEachResolves) {
    const std::string long_label(63, 'x');
    for (const std::string& name : {std::string("Dr.Who"), std::string("DR.WHO"), long_label, long_label}) {
        const smart_ref<tavrel::printer> printer = make_ref<tavrel::printer>();
        printer->uuid = "uuid-" + std::to_string(printers.size());
        printer->name = name;
        printer->display_name = name;
        ASSERT_TRUE(printer->save(true));
        row->select_service(*printer);
        printers.push_back(printer);
    }
    ASSERT_TRUE(row->save(true));

    const std::string zone = "._ipp._tcp.example.test.";
    const struct {
        std::string label; // as dig shows it
        std::string uuid;
    } expected[] = {
        {shown("Dr.Who"), "uuid-1"},     {shown(long_name.substr(0, 62)), "uuid-2"},
        {shown("Dr.Who (2)"), "uuid-3"}, {shown("DR.WHO (3)"), "uuid-4"},
        {long_label, "uuid-5"},          {shown(std::string(59, 'x') + " (2)"), "uuid-6"},
    };
    const reply browse = parse(dig({"-t", "PTR", "_ipp._tcp.example.test."}));
    ASSERT_EQ(browse.answer.size(), std::size(expected)) << dig({"-t", "PTR", "_ipp._tcp.example.test."});
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const std::string instance = expected[i].label + zone;
        SCOPED_TRACE(instance);
        EXPECT_EQ(browse.answer[i], "_ipp._tcp.example.test. 60 IN PTR " + instance);
        const reply srv = parse(dig({"-t", "SRV", instance}));
        EXPECT_EQ(srv.status, "NOERROR");
        EXPECT_EQ(srv.answer, std::vector<std::string>{instance + " 60 IN SRV 0 0 9631 " + host});
        const reply txt = parse(dig({"-t", "TXT", instance}));
        ASSERT_EQ(txt.answer.size(), 1u);
        EXPECT_NE(txt.answer[0].find("\"rp=printer/" + expected[i].uuid + "\""), std::string::npos)
            << txt.answer[0];
    }
}

// While another program holds the exclusive lock, a zone that is to be read again cannot be: the query
// is answered SERVFAIL, on which a resolver asks again, never as a zone without its printers; once the
// lock ends the zone is read whole.
TEST_F(WideAreaZone, AZoneThatALockKeepsFromBeingReadIsAnsweredServfailUntilItEnds) {
    const std::vector<std::string> browse = {"-t", "PTR", "_ipp._tcp.example.test."};
    ASSERT_EQ(parse(dig(browse)).answer.size(), 2u);
    // A change of a printer makes the zone stale: the next query reads it again.
    ASSERT_TRUE(printers[1]->save(true));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((folder / "service.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const reply refused = parse(dig(browse));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(refused.status, "SERVFAIL");
    EXPECT_TRUE(refused.answer.empty());
    const reply read = parse(dig(browse));
    EXPECT_EQ(read.status, "NOERROR");
    EXPECT_EQ(read.answer.size(), 2u);
}

std::vector<std::uint8_t> query_wire(std::uint16_t id, const char* name, ldns_rr_type type,
                                     std::uint16_t edns);

// A browse of 1,000 more printers over TCP names every one of them in one message, which fits only with
// its names compressed and its TXT additionals left out; each printer is then found by its name. Over
// UDP the browse is the part of that answer that fits, with TC: a well-formed reply whose records
// are the first of the whole answer, in order, and nothing after them.
TEST_F(WideAreaZone, ABrowseOfAThousandPrintersNamesEveryOneOverTcpAndTheFirstOverUdp) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    ASSERT_EQ(database->exec("BEGIN;"), 0);
    // The instance labels of the visible printers, as they are and as dig shows them.
    std::vector<std::string> labels = {"Dr.Who", long_name.substr(0, 62)};
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Printer on the third floor, room %04d", i);
        const smart_ref<tavrel::printer> printer = make_ref<tavrel::printer>();
        printer->uuid = "many-" + std::to_string(i);
        printer->name = name;
        printer->display_name = name;
        ASSERT_TRUE(printer->save(true));
        row->select_service(*printer);
        labels.push_back(name);
    }
    ASSERT_TRUE(row->save(true));
    ASSERT_EQ(database->exec("COMMIT;"), 0);

    for (const std::string type :
         {"_ipp._tcp.example.test.", "_ipps._tcp.example.test.", "_universal._sub._ipp._tcp.example.test.",
          "_universal._sub._ipps._tcp.example.test."}) {
        SCOPED_TRACE(type);
        const std::string output = dig({"+tcp", "-t", "PTR", type});
        const reply browse = parse(output);
        EXPECT_EQ(browse.status, "NOERROR") << output.substr(0, 2000);
        std::set<std::string> named;
        for (const std::string& record : browse.answer)
            named.insert(record);
        const std::string instance_type = type.substr(type.find("_ipp"));
        std::set<std::string> expected;
        for (const std::string& label : labels)
            expected.insert(type + " 60 IN PTR " + shown(label) + "." + instance_type);
        EXPECT_EQ(named, expected);
        std::smatch size;
        ASSERT_TRUE(std::regex_search(output, size, std::regex("MSG SIZE +rcvd: ([0-9]+)"))) << output;
        // Each record with its names written out whole would take more than a TCP message holds.
        std::size_t whole = 0;
        for (const std::string& label : labels)
            whole += type.size() + 1 + instance_type.size() + 1 + 10 + label.size() + 1;
        EXPECT_GT(whole, 65535u);
        EXPECT_LT(std::stoul(size[1]), 65536u);

        // Without EDNS (512 bytes) and with it (1232): the first records of the whole answer, TC set,
        // no additional record but the OPT.
        for (const auto& [option, limit] :
             {std::pair<const char*, std::size_t>{"+noedns", 512}, {"+bufsize=1232", 1232}}) {
            SCOPED_TRACE(option);
            const std::string udp_output = dig({"+ignore", option, "-t", "PTR", type});
            const reply part = parse(udp_output);
            EXPECT_EQ(part.status, "NOERROR") << udp_output;
            EXPECT_NE(part.flags.find(" tc "), std::string::npos) << udp_output;
            EXPECT_NE(part.flags.find(" aa "), std::string::npos) << udp_output;
            ASSERT_GE(part.answer.size(), 5u) << udp_output;
            ASSERT_LT(part.answer.size(), browse.answer.size());
            EXPECT_EQ(part.answer, std::vector<std::string>(browse.answer.begin(),
                                                            browse.answer.begin() + part.answer.size()));
            EXPECT_TRUE(part.authority.empty()) << udp_output;
            EXPECT_TRUE(part.additional.empty()) << udp_output;
            ASSERT_TRUE(std::regex_search(udp_output, size, std::regex("MSG SIZE +rcvd: ([0-9]+)")));
            EXPECT_LE(std::stoul(size[1]), limit);
            // One record more would not have fitted.
            EXPECT_GT(std::stoul(size[1]) + 2 + 10 + labels.back().size() + 1 + 2, limit);
        }
        // ldns reads the same reply whole: as many records as its header counts, and TC.
        const auto server_side = make_ref<dns::connection>();
        const auto m = make_ref<dns::message>();
        m->bytes = query_wire(7, type.c_str(), LDNS_RR_TYPE_PTR, 0);
        m->length = static_cast<std::uint16_t>(m->bytes.size());
        ASSERT_EQ(server_side->process(m, false), 0);
        ldns_pkt* read = nullptr;
        ASSERT_EQ(ldns_wire2pkt(&read, m->reply_wire.data(), m->reply_wire.size()), LDNS_STATUS_OK);
        EXPECT_TRUE(ldns_pkt_tc(read));
        EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(read)), ldns_pkt_ancount(read));
        EXPECT_GE(ldns_pkt_ancount(read), 5u);
        EXPECT_LE(m->reply_wire.size(), 512u);
        ldns_pkt_free(read);
    }
    const std::string instance = shown("Printer on the third floor, room 0999") + "._ipps._tcp.example.test.";
    const reply srv = parse(dig({"+tcp", "-t", "SRV", instance}));
    EXPECT_EQ(srv.answer, std::vector<std::string>{instance + " 60 IN SRV 0 0 9631 " + host});
}

// The wire of a query: its id, name and type, with an OPT record of the given size or none.
std::vector<std::uint8_t> query_wire(std::uint16_t id, const char* name, ldns_rr_type type,
                                     std::uint16_t edns) {
    ldns_pkt* query = nullptr;
    if (ldns_pkt_query_new_frm_str(&query, name, type, LDNS_RR_CLASS_IN, 0) != LDNS_STATUS_OK)
        return {};
    ldns_pkt_set_id(query, id);
    ldns_pkt_set_edns_udp_size(query, edns);
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    std::vector<std::uint8_t> bytes;
    if (ldns_pkt2wire(&wire, query, &size) == LDNS_STATUS_OK)
        bytes.assign(wire, wire + size);
    std::free(wire);
    ldns_pkt_free(query);
    return bytes;
}

TEST_F(WideAreaZone, RepliesReusedForTheSameQueryBytesAreTheOnesBuiltAfresh) {
    const auto connection = make_ref<dns::connection>();
    // The reply wire to bytes, over UDP or TCP; empty when none is sent.
    const auto answer = [&](const std::vector<std::uint8_t>& bytes, bool over_tcp) {
        const auto m = make_ref<dns::message>();
        m->bytes = bytes;
        m->length = static_cast<std::uint16_t>(bytes.size());
        return connection->process(m, over_tcp) == 0 ? m->reply_wire : std::vector<std::uint8_t>();
    };
    const struct {
        const char* name;
        ldns_rr_type type;
        std::uint16_t edns;
    } queries[] = {
        {"example.test.", LDNS_RR_TYPE_SOA, 0},
        {"Example.Test.", LDNS_RR_TYPE_NS, 1232},
        {"_ipp._tcp.example.test.", LDNS_RR_TYPE_PTR, 0},
        {"_IPP._tcp.example.test.", LDNS_RR_TYPE_PTR, 4096},
        {"Dr\\.Who._ipp._tcp.example.test.", LDNS_RR_TYPE_SRV, 0},
        {"Dr\\.Who._ipp._tcp.example.test.", LDNS_RR_TYPE_TXT, 512},
        {"nothing.example.test.", LDNS_RR_TYPE_A, 0},
    };
    for (const auto& entry : queries) {
        for (const bool over_tcp : {false, true}) {
            const std::vector<std::uint8_t> first = query_wire(0x1234, entry.name, entry.type, entry.edns);
            const std::vector<std::uint8_t> second = query_wire(0xbeef, entry.name, entry.type, entry.edns);
            ASSERT_FALSE(first.empty());
            dns::server::forget_replies();
            const std::vector<std::uint8_t> fresh = answer(second, over_tcp);
            ASSERT_GE(fresh.size(), 12u) << entry.name;
            // Built for one id, then reused for another: the bytes of a fresh reply, with the new id.
            std::vector<std::uint8_t> built = answer(first, over_tcp);
            ASSERT_GE(built.size(), 12u) << entry.name;
            EXPECT_EQ(built[0], 0x12);
            EXPECT_EQ(built[1], 0x34);
            EXPECT_EQ(answer(second, over_tcp), fresh) << entry.name << " " << over_tcp;
            built[0] = 0xbe;
            built[1] = 0xef;
            EXPECT_EQ(built, fresh) << entry.name << " " << over_tcp;
            // The same name in other letters (as resolvers that randomise case ask): the reply kept for
            // the first case is reused, and is byte for byte the one built for this case.
            std::string flipped = entry.name;
            for (std::size_t i = 0; i < flipped.size(); i += 2)
                flipped[i] = static_cast<char>(std::isupper(static_cast<unsigned char>(flipped[i]))
                                                   ? std::tolower(static_cast<unsigned char>(flipped[i]))
                                                   : std::toupper(static_cast<unsigned char>(flipped[i])));
            const std::vector<std::uint8_t> other =
                query_wire(0xbeef, flipped.c_str(), entry.type, entry.edns);
            dns::server::forget_replies();
            const std::vector<std::uint8_t> other_fresh = answer(other, over_tcp);
            dns::server::forget_replies();
            ASSERT_GE(answer(first, over_tcp).size(), 12u);
            const std::size_t kept = dns::server::reused_reply_count();
            EXPECT_EQ(kept, 1u) << entry.name;
            EXPECT_EQ(answer(other, over_tcp), other_fresh) << flipped << " " << over_tcp;
            EXPECT_EQ(dns::server::reused_reply_count(), kept) << flipped << ": reused, not kept anew";
        }
    }

    // A change of the zone is answered at once: a printer hidden leaves the browse answer.
    const std::vector<std::uint8_t> browse = query_wire(7, "_ipp._tcp.example.test.", LDNS_RR_TYPE_PTR, 0);
    const std::vector<std::uint8_t> before = answer(browse, false);
    EXPECT_EQ(answer(browse, false), before);
    printers[1]->visible = false;
    ASSERT_TRUE(printers[1]->save(true));
    const std::vector<std::uint8_t> after = answer(browse, false);
    ASSERT_GE(after.size(), 12u);
    EXPECT_NE(after, before);
    EXPECT_EQ(after[7], 1) << "one PTR answer left";
    dns::server::forget_replies();
    EXPECT_EQ(answer(browse, false), after);
}

// avahi-daemon with wide-area browsing in this network namespace, on a bus of its own, with our
// server as its name server: a mount namespace of its own gives it that resolv.conf.
TEST_F(WideAreaZone, AvahiBrowsesAndResolvesTheVisiblePrinters) {
    const std::string dir = folder.path();
    std::filesystem::create_directories(folder / "run");
    std::filesystem::create_directories("/run/avahi-daemon");
    std::ofstream(folder / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << dir
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow "
           "receive_sender=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder / "avahi-daemon.conf")
        << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nallow-interfaces=lo\n"
           "browse-domains=example.test\n[wide-area]\nenable-wide-area=yes\n[publish]\ndisable-publishing="
           "yes\n";
    const std::string script =
        "mount --bind \"$1/resolv.conf\" /etc/resolv.conf && mount --bind \"$1/run\" /run/avahi-daemon || "
        "exit 1\n"
        "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$1/bus\n"
        "dbus-daemon --config-file=\"$1/bus.conf\" --nofork --nopidfile >/dev/null 2>&1 & bus=$!\n"
        // The socket is there a moment before the bus listens: avahi-daemon would be refused and end.
        "for i in $(seq 200); do\n"
        "  dbus-send --bus=\"$DBUS_SYSTEM_BUS_ADDRESS\" --dest=org.freedesktop.DBus --print-reply / \\\n"
        "    org.freedesktop.DBus.GetId >/dev/null 2>&1 && break\n"
        "  sleep 0.05\n"
        "done\n"
        "avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$1/avahi-daemon.conf\" >/dev/null 2>&1 & "
        "avahi=$!\n"
        "for i in $(seq 200); do\n"
        "  avahi-browse -d example.test -rtpk _ipp._tcp > \"$1/browse\" 2>/dev/null\n"
        "  grep -q '^=.*Dr' \"$1/browse\" && [ $(grep -c '^+' \"$1/browse\") -ge 2 ] && break\n"
        "  sleep 0.1\n"
        "done\n"
        "cat \"$1/browse\"\n"
        "kill $avahi; wait $avahi; kill $bus; wait $bus\n";
    const std::string output =
        tavrel_test::run_tool({"unshare", "--mount", "sh", "-c", script, "sh", dir}, false);
    std::vector<std::string> browsed, resolved;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("+;", 0) == 0)
            browsed.push_back(line);
        if (line.rfind("=;", 0) == 0)
            resolved.push_back(line);
    }
    // Both visible printers are found, the hidden one is not.
    ASSERT_EQ(browsed.size(), 2u) << output;
    EXPECT_NE(output.find(";" + shown(long_name.substr(0, 62)) + ";_ipp._tcp;example.test"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Hidden"), std::string::npos) << output;
    // avahi-daemon reads a reply's question into 256 bytes of escaped text, which the 62-byte label of
    // two-byte characters (31 times "\195\169") overflows: it drops those replies (dig reads them).
    // The other printer resolves to the host, its address, the port and the TXT entries.
    ASSERT_FALSE(resolved.empty()) << output;
    const std::string& entry = resolved.front();
    EXPECT_EQ(entry.rfind("=;n/a;n/a;Dr\\.Who;_ipp._tcp;example.test;" + host_label() +
                              ".example.test;192.0.2.7;9631;",
                          0),
              0u)
        << entry;
    EXPECT_NE(entry.find("\"txtvers=1\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"rp=printer/uuid-1\""), std::string::npos) << entry;
}

} // namespace
