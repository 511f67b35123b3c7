// HTTP messages and connections: header fields and their kept-in-step fields, credentials, start
// lines, default headers, wildcard patterns, redacted heads, and the parser events a connection
// hands to its handler over a scripted byte stream.
#include "Rivlet/RVHTTP.h"
#include "Rivlet/RVLog.h"
#include "Rivlet/RVProxy.h"
#include "Rivlet/RVSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

// A byte stream whose reads follow a script ("" ends it) and whose writes are recorded.
class scripted_source : public rivlet::source {
public:
    // Each script entry is delivered as exactly one read, in order. The vector is moved in, so the
    // caller's copy is left empty.
    explicit scripted_source(std::vector<std::string> script) : reads(std::move(script)) {}
    // Openness is read from the base class's closed state, so a close(...) call alone is enough to
    // make is_open() false.
    bool is_open() const override { return !is_closed(); }
    // Any connect attempt completes at once with -1 and a null result. These tests only hand an
    // already built source to run().
    void start_connect(const smart_ref<rivlet::endpoint>&, connect_completion completion) override {
        completion(-1, nullptr);
    }
    // Each send is copied into written as one entry and completes synchronously with 0. A test can
    // therefore inspect written as soon as send() returns, and count sends by counting entries.
    void start_send(const unsigned char* data, std::size_t length, send_completion completion) override {
        written.emplace_back(reinterpret_cast<const char*>(data), length);
        completion(0);
    }
    // Once the script is used up, the next read delivers one empty read when end_when_done is set,
    // and that empty read ends the stream. Otherwise the completion is never called, and the
    // connection waits forever.
    void start_recv(read_completion completion) override {
        if (taken >= reads.size() && !end_when_done)
            return; // stays silent, like a peer that keeps the connection open
        // taken is advanced before the completion runs, so a completion that starts the next read
        // from inside itself gets the following entry. The bytes live in a local string and are
        // only valid during the call, so the completion must copy what it keeps.
        const std::string next = taken < reads.size() ? reads[taken++] : std::string();
        completion(0, reinterpret_cast<const unsigned char*>(next.data()), next.size());
    }
    // The script; an empty entry ends the stream at that point, even before the script runs out.
    std::vector<std::string> reads;
    // Number of entries already delivered; tests check it to prove that reading stopped after a
    // failure.
    std::size_t taken = 0;
    bool end_when_done = true;
    // One string per start_send call, kept in call order.
    std::vector<std::string> written;
};

// The script is empty and end_when_done is false, so the connection never reads a byte or an end.
// It stays open for send() calls, and each test closes the source itself.
smart_ref<scripted_source> silent_source() {
    auto source = make_ref<scripted_source>(std::vector<std::string>{});
    source->end_when_done = false;
    return source;
}

// Records every parser event; can refuse the headers.
class recording_handler : public http::connection::handler {
public:
    void process_will_begin(const smart_ref<http::connection>&) override { events.push_back("begin-batch"); }
    // The target is cleared per message because uri_was_received may arrive in several pieces and
    // appends to it.
    void message_will_begin(const smart_ref<http::connection>&) override {
        events.push_back("message");
        target.clear();
    }
    // Appends instead of assigning, since the request target can be split across reads; returning
    // 0 lets parsing go on.
    int uri_was_received(const smart_ref<http::connection>&, const char* bytes, std::size_t length) override {
        target.append(bytes, length);
        return 0;
    }
    // Copies the map and the parsed method number at the moment the head is complete. Returning -1
    // when refuse_headers is set is expected to make parsing fail and the connection close.
    int headers_were_received(const smart_ref<http::connection>& source, const http::header_map& h) override {
        headers.push_back(h);
        methods.push_back(source->parsed_method());
        events.push_back("headers " + target);
        return refuse_headers ? -1 : 0;
    }
    // One body string is shared by all messages on the connection, and chunks from separate reads
    // are concatenated.
    int body_was_received(const smart_ref<http::connection>&, const char* bytes,
                          std::size_t length) override {
        body.append(bytes, length);
        return 0;
    }
    int message_was_received(const smart_ref<http::connection>&) override {
        events.push_back("complete");
        return 0;
    }
    void process_did_end(const smart_ref<http::connection>&) override { events.push_back("end-batch"); }
    // Counted rather than flagged, so tests can check that a close happens exactly once.
    void connection_was_closed(const smart_ref<http::connection>&) override { ++closed; }
    // Keeps the last refusal status; 0 means no refusal was reported.
    void message_was_refused(const smart_ref<http::connection>&, std::uint16_t status) override {
        refused = status;
    }

    std::vector<std::string> events;
    std::vector<http::header_map> headers;
    std::vector<std::int32_t> methods;
    std::string target;
    std::string body;
    bool refuse_headers = false;
    int closed = 0;
    std::uint16_t refused = 0;
};

struct parsed {
    // Default member initializer, so every parse() call gets a fresh handler with empty records.
    smart_ref<recording_handler> handler = make_ref<recording_handler>();
    smart_ref<scripted_source> source;
    smart_ref<http::connection> connection;
};

// Runs a connection over the script until the stream ends.
parsed parse(std::vector<std::string> script) {
    parsed result;
    result.source = make_ref<scripted_source>(std::move(script));
    // The connection holds the handler that events are reported to; the source is only attached by
    // run().
    result.connection = make_ref<http::connection>(result.handler);
    // Tests read the handler's records right after run() returns. This relies on every scripted
    // completion running synchronously, ending with the empty read that closes the stream.
    result.connection->run(result.source);
    return result;
}

TEST(HttpMessage, KeptInStepFieldsFollowTheirHeadersWhateverTheCase) {
    struct field_case {
        const char* name;
        const char* value;
        std::int32_t length;
        const char* type;
        const char* upgrade;
        const char* key;
    };
    // Leading digits are taken from "12abc" to give 12. A value with no digits gives 0, and an
    // 11-digit value clamps to INT32_MAX. The unset type stays "text/plain", and name case never
    // matters.
    const field_case cases[] = {
        {"Content-Length", "12abc", 12, "text/plain", "", ""},
        {"Content-Length", "abc", 0, "text/plain", "", ""},
        {"content-length", "99999999999", INT32_MAX, "text/plain", "", ""},
        {"content-type", "application/ipp", 0, "application/ipp", "", ""},
        {"UPGRADE", "websocket", 0, "text/plain", "websocket", ""},
        {"Sec-WebSocket-Key", "abc==", 0, "text/plain", "", "abc=="},
    };
    for (const field_case& c : cases) {
        // A fresh response per case keeps fields set by an earlier case from leaking into the
        // next.
        auto m = make_ref<http::response>(1, 1, 200, false);
        m->set_header(c.name, c.value);
        EXPECT_EQ(m->content_length, c.length) << c.name << ": " << c.value;
        EXPECT_EQ(m->content_type, c.type) << c.name;
        EXPECT_EQ(m->upgrade, c.upgrade) << c.name;
        EXPECT_EQ(m->websocket_key, c.key) << c.name;
        // The raw string is stored unchanged, even when the typed field parsed only part of it.
        EXPECT_EQ(m->header(c.name), c.value);
    }

    auto m = make_ref<http::response>(1, 1, 200, false);
    m->set_header("content-type", "text/html");
    EXPECT_EQ(m->header("Content-Type"), "text/html") << "found whatever the case";
    m->set_header("Content-Type", "image/png");
    // The two entries are the default Date and one Content-Type; setting it again in another case
    // replaced the entry instead of adding one.
    EXPECT_EQ(m->headers.size(), 2u) << "one field per name, whatever the case (and the date)";
    EXPECT_EQ(m->headers.find("content-type")->first, "Content-Type") << "spelled as stored last";
    EXPECT_EQ(m->header("CONTENT-TYPE"), "image/png");
    // remove_header returns how many entries it dropped, so a second removal under any spelling
    // finds nothing and returns 0.
    EXPECT_EQ(m->remove_header("content-TYPE"), 1u);
    EXPECT_EQ(m->remove_header("Content-Type"), 0u);
    EXPECT_EQ(m->content_type, "image/png") << "removing leaves the field as it was";
    // The integer overload stores the decimal text and updates content_length in the same step.
    m->set_header("Content-Length", 41);
    EXPECT_EQ(m->header("Content-Length"), "41");
    EXPECT_EQ(m->content_length, 41);
}

TEST(HttpMessage, BasicCredentialsSplitAtTheFirstColon) {
    // The test expects keep_alive to be set when the third constructor argument is 1, and clear
    // when it is 0 (as checked below).
    auto r = make_ref<http::request>(1, 1, 1, make_ref<rivlet::uri>("http://h/"));
    r->set_header("Authorization", "Basic " + std::string("dXNlcjpwYTpzcw==")); // user:pa:ss
    EXPECT_EQ(r->user, "user");
    EXPECT_EQ(r->password, "pa:ss");
    // When the decoded text has no colon, authorization still takes the new value but user and
    // password keep the earlier split.
    r->set_header("authorization", "Basic bm9jb2xvbg=="); // nocolon
    EXPECT_EQ(r->authorization, "Basic bm9jb2xvbg==");
    EXPECT_EQ(r->user, "user") << "no colon leaves the credentials as they were";
    r->set_header("expect", "100-continue");
    r->set_header("HOST", "example");
    EXPECT_EQ(r->expect, "100-continue");
    EXPECT_EQ(r->host, "example");
    EXPECT_TRUE(r->keep_alive);
    EXPECT_FALSE(make_ref<http::request>(1, 1, 0, nullptr)->keep_alive);
}

TEST(HttpMessage, StatusTextsAndMethodNames) {
    // Codes without their own text, here 407 and 599, fall back to "Error"; 401 maps to
    // "Authorization Required".
    const std::pair<std::uint16_t, const char*> statuses[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {205, "Reset Content"},
        {401, "Authorization Required"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {407, "Error"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {505, "HTTP Version Not Supported"},
        {599, "Error"},
    };
    for (const auto& s : statuses)
        EXPECT_EQ(http::status_text(s.first), s.second) << s.first;
    // Method names are looked up by number from 0 to 25. Any number outside that range, including
    // -1, gives "<unknown>".
    const std::pair<std::int32_t, const char*> methods[] = {
        {0, "DELETE"},    {1, "GET"},    {6, "OPTIONS"},    {15, "UNLOCK"},    {16, "REPORT"},
        {20, "M-SEARCH"}, {25, "PURGE"}, {26, "<unknown>"}, {-1, "<unknown>"},
    };
    for (const auto& m : methods) {
        EXPECT_EQ(http::method_name(m.first), m.second) << m.first;
        // The round trip is only checked inside the table, because "<unknown>" has no number to
        // map back to.
        if (m.first >= 0 && m.first <= 25) {
            EXPECT_EQ(http::method_number(m.second), m.first);
        }
    }
}

TEST(HttpMessage, ResponsesCarryTheirDefaultHeadersInNameOrder) {
    auto plain = make_ref<http::response>(1, 1, 500, false);
    ASSERT_EQ(plain->headers.size(), 1u);
    EXPECT_EQ(plain->headers.begin()->first, "Date");
    // 29 characters is the fixed width of the HTTP-date form that ends in " GMT", for example
    // "Sun, 06 Nov 1994 08:49:37 GMT".
    EXPECT_EQ(plain->header("Date").size(), 29u) << plain->header("Date");
    EXPECT_NE(plain->header("Date").find(" GMT"), std::string::npos);

    // HTTP/1.0 with keep-alive on is expected to add Connection: Keep-Alive and Keep-Alive:
    // timeout=10 next to Date.
    auto kept = make_ref<http::response>(1, 0, 401, true);
    auto source = silent_source();
    auto connection = make_ref<http::connection>(make_ref<recording_handler>());
    connection->run(source);
    connection->send(kept);
    ASSERT_EQ(source->written.size(), 1u) << "an empty body adds no send";
    const std::string& head = source->written[0];
    // rfind with position 0 returning 0 is a starts-with check. Connection is expected before Date
    // because fields go out sorted by name.
    EXPECT_EQ(head.rfind("HTTP/1.0 401 Authorization Required\r\nConnection: Keep-Alive\r\nDate: ", 0), 0u)
        << head;
    EXPECT_NE(head.find("\r\nKeep-Alive: timeout=10\r\n\r\n"), std::string::npos) << head;

    auto with_body = make_ref<http::response>(1, 1, 500, false);
    with_body->write("oops", 4);
    connection->send(with_body);
    // The second entry in written holds head and body as one write, not two.
    ASSERT_EQ(source->written.size(), 2u) << "head and body leave together";
    EXPECT_EQ(source->written[1].rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
    // The last 8 bytes are the blank line that ends the head (4 bytes, \r\n\r\n) followed by the 4
    // body bytes.
    EXPECT_EQ(source->written[1].substr(source->written[1].size() - 8), "\r\n\r\noops");
    source->close(true);
}

// The whole head as it goes on the wire, byte for byte; the date is the only part that varies.
TEST(HttpMessage, AnswersAreWrittenByteForByte) {
    struct head_case {
        std::uint16_t major, minor, status;
        bool keep_alive;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
        std::string expected; // with "<date>" for the Date value
    };
    // The cases check these points: sorted names (Connection, Content-Length, Content-Type, Date,
    // Keep-Alive); an explicit Connection: Close; an empty value written as "X-Empty: "; a head
    // with Date alone; versions and statuses printed as plain numbers, with unknown 65535 written
    // as "Error"; and a 300-character value kept whole.
    const std::vector<head_case> cases = {
        {1,
         1,
         200,
         true,
         {{"Content-Type", "text/plain"}, {"Content-Length", "4"}},
         "pong",
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n"
         "Date: <date>\r\nKeep-Alive: timeout=10\r\n\r\npong"},
        {1,
         0,
         404,
         false,
         {{"Connection", "Close"}, {"X-Empty", ""}},
         "",
         "HTTP/1.0 404 Not Found\r\nConnection: Close\r\nDate: <date>\r\nX-Empty: \r\n\r\n"},
        {1, 1, 100, false, {}, "", "HTTP/1.1 100 Continue\r\nDate: <date>\r\n\r\n"},
        {2,
         10,
         65535,
         false,
         {{"A", std::string(300, 'v')}},
         "x",
         "HTTP/2.10 65535 Error\r\nA: " + std::string(300, 'v') + "\r\nDate: <date>\r\n\r\nx"},
    };
    auto source = silent_source();
    auto connection = make_ref<http::connection>(make_ref<recording_handler>());
    connection->run(source);
    for (const head_case& c : cases) {
        auto answer = make_ref<http::response>(c.major, c.minor, c.status, c.keep_alive);
        for (const auto& field : c.fields)
            answer->set_header(field.first, field.second);
        answer->write(c.body.data(), c.body.size());
        // Cleared per case so index 0 is this answer's complete write.
        source->written.clear();
        connection->send(answer);
        ASSERT_EQ(source->written.size(), 1u) << c.expected;
        std::string expected = c.expected;
        // The real Date value is read back from the answer and replaces the 6-character
        // placeholder, so the date is the only part that is not fixed.
        expected.replace(expected.find("<date>"), 6, answer->header("Date"));
        EXPECT_EQ(source->written[0], expected);
    }
    source->close(true);
}

TEST(HttpMessage, RequestTargetDependsOnTheCurrentProxy) {
    struct target_case {
        const char* proxy;
        const char* uri;
        const char* line;
    };
    // No proxy gives the origin form. An http proxy with an http URI gives the absolute form, port
    // included. An http proxy with an https URI, or a socks5 proxy, gives the origin form again.
    const target_case cases[] = {
        {"", "http://example.org/p?q=1", "GET /p?q=1 HTTP/1.1\r\n"},
        {"http://proxy:3128", "http://example.org:8080/p?q=1",
         "GET http://example.org:8080/p?q=1 HTTP/1.1\r\n"},
        {"http://proxy:3128", "https://example.org/p?q=1", "GET /p?q=1 HTTP/1.1\r\n"},
        {"socks5://proxy:1080", "http://example.org/p", "GET /p HTTP/1.1\r\n"},
    };
    auto connection = make_ref<http::connection>(make_ref<recording_handler>());
    for (const target_case& c : cases) {
        // An empty proxy string selects proxy::none().
        rivlet::proxy::set_current(*c.proxy ? make_ref<rivlet::proxy>(make_ref<rivlet::uri>(c.proxy))
                                            : rivlet::proxy::none());
        auto r = make_ref<http::request>(1, 1, 0, make_ref<rivlet::uri>(c.uri));
        // write_start_line appends to the connection's output buffer without any source attached,
        // so the buffer is cleared to compare only this start line.
        connection->output.clear();
        r->write_start_line(*connection);
        EXPECT_EQ(connection->output, c.line) << c.proxy << " " << c.uri;
    }
    // The current proxy is global, so it is reset here to keep it from changing later tests.
    rivlet::proxy::set_current(rivlet::proxy::none());
}

TEST(HttpPatterns, WildcardsAreSearchedAnywhere) {
    struct pattern_case {
        const char* pattern;
        const char* text;
        bool found;
    };
    // Matches are unanchored. '?' stands for exactly one character and '*' for any run, including
    // an empty one, so "*" matches empty text. Every other character is literal, including '.',
    // parentheses, '[' and backslash.
    const pattern_case cases[] = {
        {"/jsonrpc", "/ping/jsonrpc", true},
        {"/ping", "/pingpong", true},
        {"/ping", "/pin", false},
        {"/jsonrpc", "/jsonrpc?encoding=text", true},
        {"*", "", true},
        {"application/ipp", "application/ipp; charset=utf-8", true},
        {"application/ipp", "", false},
        {"/p?ng", "/pong", true},
        {"/p?ng", "/png", false},
        {"a.c", "abc", false},
        {"a.c", "xa.cx", true},
        {"/a*c", "/abbbc", true},
        {"/a*c", "/abbb", false},
        {"(x)", "(x)", true},
        {"[", "a[b", true},
        {"\\", "a\\b", true},
    };
    for (const pattern_case& c : cases)
        EXPECT_EQ(http::wildcard_search(c.pattern, c.text), c.found) << c.pattern << " in " << c.text;

    // A long target with many stars neither recurses nor takes long.
    const std::string target(1 << 20, 'a');
    EXPECT_FALSE(http::wildcard_search("a*a*a*a*b", target));
    EXPECT_TRUE(http::wildcard_search("a*a*a*a", target));
}

TEST(HttpPatterns, CredentialFieldsAreRedactedInLoggedHeads) {
    // Values of Authorization, Cookie and Proxy-Authorization are replaced whatever the name's
    // case. The start line, other fields and every CRLF are kept as they were.
    const std::string head = "GET / HTTP/1.1\r\nauthorization: Basic dXNlcjpwYXNz\r\nCookie: sid=42\r\n"
                             "Proxy-Authorization: Basic eA==\r\nHost: h\r\n\r\n";
    const std::string shown = http::redacted_head(head);
    EXPECT_EQ(shown, "GET / HTTP/1.1\r\nauthorization: <redacted>\r\nCookie: <redacted>\r\n"
                     "Proxy-Authorization: <redacted>\r\nHost: h\r\n\r\n");

    auto connection = make_ref<http::connection>(make_ref<recording_handler>());
    auto source = silent_source();
    connection->run(source);
    auto answer = make_ref<http::response>(1, 1, 200, false);
    answer->set_header("Set-Cookie", "token=s3cr3t");
    // The level is saved and restored so other tests keep theirs. Debug is needed for the sent
    // head to be logged at all.
    const int saved = rivlet::get_log_level();
    rivlet::log::set_level(rivlet::log::debug);
    ::testing::internal::CaptureStderr();
    connection->send(answer);
    const std::string log = ::testing::internal::GetCapturedStderr();
    rivlet::log::set_level(saved);
    EXPECT_NE(log.find("sending msg: HTTP/1.1 200 OK"), std::string::npos) << log;
    // The Set-Cookie value is also expected to be hidden when a head is logged on send.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    source->close(true);
}

TEST(HttpConnection, HeadersAreGatheredAcrossBatches) {
    // The reads split a name ("Ho" and "st"), a value ("ab" and "cd") and the body ("hel" and
    // "lo"), so the connection must gather all of them across reads.
    auto p = parse({"POST /up HTTP/1.1\r\nHo", "st: h\r\nX-Empty:\r\nX-Twice: 1\r\nx-long: ab",
                    "cd\r\nX-Twice: 2\r\ncontent-type: text/x\r\nContent-Length: 5\r\n\r\nhel", "lo"});
    ASSERT_EQ(p.handler->headers.size(), 1u);
    const http::header_map& h = p.handler->headers[0];
    EXPECT_EQ(h.at("Host"), "h");
    EXPECT_EQ(h.count("X-Empty"), 0u) << "an empty value is not stored";
    EXPECT_EQ(h.at("X-Twice"), "2");
    EXPECT_EQ(h.at("x-long"), "abcd");
    EXPECT_EQ(h.at("content-type"), "text/x") << "the sender's spelling is kept";
    EXPECT_EQ(p.handler->body, "hello");
    EXPECT_EQ(p.handler->methods[0], static_cast<std::int32_t>(http::method::post));
    // The one empty read at the end of the script is expected to cause a single close.
    EXPECT_EQ(p.handler->closed, 1) << "the end of the stream disconnects once";

    auto r = make_ref<http::request>(3, 1, 1, nullptr);
    // set_headers copies a parsed map into a message and updates the kept-in-step fields, and
    // lookups then ignore name case.
    r->set_headers(h);
    EXPECT_EQ(r->content_type, "text/x");
    EXPECT_EQ(r->header("Content-Type"), "text/x");
}

TEST(HttpConnection, AFieldRepeatedInAnyCaseKeepsItsLastValueBesideThousandsOfOthers) {
    std::string head = "GET /many HTTP/1.1\r\nHost: h\r\nX-Again: 1\r\n";
    for (int i = 0; i < 5000; ++i)
        head += "h" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    head += "x-again: 2\r\nX-AGAIN: 3\r\n\r\n";
    auto p = parse({head});
    ASSERT_EQ(p.handler->headers.size(), 1u);
    const http::header_map& h = p.handler->headers[0];
    // The 5002 entries are Host, one entry for the three spellings of X-Again, and the 5000 fields
    // h0 to h4999.
    EXPECT_EQ(h.size(), 5002u);
    // find_header looks a name up without regard to case and returns an iterator, or end() when
    // the name is absent.
    const auto again = http::find_header(h, "X-Again");
    ASSERT_NE(again, h.end());
    EXPECT_EQ(again->first, "X-AGAIN") << "spelled as it came last";
    EXPECT_EQ(again->second, "3");

    auto r = make_ref<http::request>(1, 1, 1, nullptr);
    r->set_headers(h);
    EXPECT_EQ(r->headers.size(), 5002u);
    EXPECT_EQ(r->header("x-again"), "3");
    // The stored name is "h4999", so this lookup only succeeds because name case is ignored.
    EXPECT_EQ(r->header("H4999"), "4999");
    EXPECT_EQ(r->host, "h");
}

TEST(HttpConnection, SeveralMessagesInOneBatchEachBeginAnew) {
    // One read holds two messages. A single begin-batch/end-batch pair is expected around both,
    // with message, headers and complete events for each.
    auto p = parse({"GET /a HTTP/1.1\r\nA: 1\r\n\r\nREPORT /b HTTP/1.1\r\nB: 2\r\n\r\n"});
    const std::vector<std::string> expected = {"begin-batch", "message",    "headers /a", "complete",
                                               "message",     "headers /b", "complete",   "end-batch"};
    EXPECT_EQ(p.handler->events, expected);
    ASSERT_EQ(p.handler->headers.size(), 2u);
    // The second message's map starts empty and does not carry the first message's field.
    EXPECT_EQ(p.handler->headers[1].count("A"), 0u);
    EXPECT_EQ(p.handler->methods[1], 16) << "REPORT in our own numbering";
}

TEST(HttpConnection, ARefusalOrBadBytesEndTheConnection) {
    auto refused = make_ref<recording_handler>();
    refused->refuse_headers = true;
    // The first read is 18 bytes (3 for GET, 1 for "/", 2 spaces, 8 for HTTP/1.1, and 4 for two
    // CRLFs). That count appears in the logged failure; the processed count is not checked.
    auto source = make_ref<scripted_source>(std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n", "GET /"});
    auto connection = make_ref<http::connection>(refused);
    const int saved = rivlet::get_log_level();
    // Error level is enough for the parse failure to reach stderr.
    rivlet::log::set_level(rivlet::log::error);
    ::testing::internal::CaptureStderr();
    connection->run(source);
    const std::string log = ::testing::internal::GetCapturedStderr();
    rivlet::log::set_level(saved);
    EXPECT_NE(log.find("http_parser_execute() failed: bytes read = 18, processed = "), std::string::npos)
        << log;
    EXPECT_EQ(refused->closed, 1);
    EXPECT_TRUE(source->is_closed());
    // The second script entry is never requested once the handler refuses the head.
    EXPECT_EQ(source->taken, 1u) << "nothing is read after the failure";

    // Bytes that cannot start a request line are expected to fail parsing and close the connection
    // once.
    auto garbage = parse({"\x01\x02 nonsense\r\n\r\n"});
    EXPECT_EQ(garbage.handler->closed, 1);
    EXPECT_TRUE(garbage.source->is_closed());
}

TEST(HttpConnection, AnOversizedHeadIsRefusedWithItsStatus) {
    const std::string big(http::connection::max_head_size + 10, 'x');
    // The head exceeds max_head_size by 10 bytes and arrives over two reads, split 4000 characters
    // into the value. The limit is expected to count across reads, and the 431 is reported before
    // any headers event.
    auto p = parse({"GET / HTTP/1.1\r\nX-Big: " + big.substr(0, 4000), big.substr(4000) + "\r\n\r\n"});
    EXPECT_EQ(p.handler->refused, 431);
    EXPECT_TRUE(p.handler->headers.empty());
    EXPECT_TRUE(p.source->is_closed());

    // A request line alone that is over the limit is refused the same way.
    auto long_target = parse({"GET /" + big + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(long_target.handler->refused, 431);
}

// Upper-cases what it decodes; sends unchanged.
class upper_adapter : public rivlet::source::adapter {
public:
    // Passes the data to the next adapter and upper-cases what comes back into a local string,
    // which is valid only during the completion. The incoming flag is ignored, and false is passed
    // on.
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override {
        next->recv(data, length,
                   [completion](rivlet::status s, const unsigned char* bytes, std::size_t n, bool) {
                       std::string text(reinterpret_cast<const char*>(bytes), n);
                       for (char& c : text)
                           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       completion(s, reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
                   });
    }
};

// Prefixes what it decodes with '<'; stands for a layer that was there before the switch.
class marking_adapter : public rivlet::source::adapter {
public:
    // Same shape as upper_adapter, but it prepends '<' to the decoded bytes instead of changing
    // their case.
    void recv(const unsigned char* data, std::size_t length, recv_completion completion) override {
        next->recv(data, length,
                   [completion](rivlet::status s, const unsigned char* bytes, std::size_t n, bool) {
                       const std::string text = "<" + std::string(reinterpret_cast<const char*>(bytes), n);
                       completion(s, reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
                   });
    }
};

TEST(HttpConnection, BytesBehindASwitchPassOnlyThroughTheNewAdapters) {
    auto source = make_ref<scripted_source>(std::vector<std::string>{"later"});
    source->add(new marking_adapter);
    // before is the marking adapter, captured while it is still the head, so that receive_from can
    // inject bytes below the adapter added next.
    rivlet::source::adapter* before = source->head();
    source->add(new upper_adapter);
    const std::string rest = "frame";
    // "frame" stands for bytes already decoded by the marking layer, so they are expected to pass
    // through upper_adapter only and never gain a '<'.
    source->receive_from(before, reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
    std::vector<std::string> reads;
    // The first recv is expected to return the injected bytes, and the second the scripted "later"
    // passed through both adapters.
    for (int i = 0; i < 2; ++i)
        source->recv([&](rivlet::status, const unsigned char* data, unsigned long long length) {
            reads.emplace_back(reinterpret_cast<const char*>(data), length);
        });
    const std::vector<std::string> expected = {"FRAME", "<LATER"};
    EXPECT_EQ(reads, expected) << "the rest comes first and is not decoded twice";
    // After the injected bytes are consumed, the marking adapter's previous is expected to point
    // to the current head again.
    EXPECT_EQ(before->previous, source->head()) << "the chain is whole again";
    source->close(false);
}

} // namespace
