// Tests of the IPP checks, the dispatch and the query and control operations, through the HTTP server
// on loopback with curl as the client: malformed requests, secure printers' credentials, and
// Get-Printer-Attributes, Get-Job-Attributes, Get-Jobs and Cancel-Job on jobs in every state of two
// printers.
#include "airprint.h"
#include "print_job.h"
#include "request.h"

#include "Rivlet/RVSocket.h"
#include "Rivlet/RVTLS.h"

#include "printer_fixtures.h"
#include "support/airprint_host.h"
#include "support/loopback_acceptor.h"
#include "support/loopback_peers.h"

#include "airprint/ipp_bytes.h"
#include "support/text.h"
#include <cups/cups.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace {

using tavrel_test::parsed;
using tavrel_test::serialised;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

// The bytes of a message, which is deleted.
std::string taken_bytes(ipp_t* message) {
    // The message is serialised before it is freed, so the returned bytes stay valid and the
    // caller must not use the pointer again.
    const std::string bytes = serialised(message);
    ippDelete(message);
    return bytes;
}

using tavrel_test::read_file;

// One answer as curl received it.
struct answer {
    // Taken from curl's `%{http_code}` line by atoi, so it stays 0 when curl printed nothing
    // numeric for the first transfer.
    int http_status = 0;
    std::string head;
    // Stays -1 when the answer body is not an IPP message, as with the empty bodies of the 401,
    // 413 and 426 answers below.
    int ipp_status = -1;
    std::string status_message;
    std::vector<std::string> names; // attribute names in order, "--" for a separator
    // Each attribute adds one entry under its name, so in a Get-Jobs answer a name such as job-id
    // gathers one value per listed job, in the order the jobs were sent.
    std::map<std::string, std::vector<std::string>> values;
    // True when the server closed the connection: the next request needed a new one.
    bool closed = false;
};

// Checks only the byte structure of UTF-8: the lead byte gives the sequence length and every
// following byte must be a continuation byte. For example "\xC3\xA9" has lead 0xC3, whose top
// three bits give length 2, and 0xA9 masked by 0xC0 is 0x80, so it passes. A string ending in a
// lone 0xC3 fails because the sequence would run past the end.
bool valid_utf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        // Lead bytes that fit none of the four patterns, including a stray continuation byte, get
        // length 0 and make the text invalid.
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
                return false;
        at += length;
    }
    return true;
}

// What the requests of the test's binding are served for.
tavrel_test::airprint_host operations_host;

// The fixture builds three printers from the PrinterRows helpers and starts the manager. It also
// opens a loopback acceptor whose port every curl command targets. Tests change the server's
// behaviour only through the hooks of the shared operations_host.
class IppOperations : public tavrel_test::PrinterRows {
protected:
    void SetUp() override {
        PrinterRows::SetUp();
        // The route is bound once per process, because the static is set by the first SetUp only.
        // Every test therefore reaches the same request factory, which holds operations_host, the
        // global that the tests adjust.
        static const bool bound = [] {
            http::server::bind_post("/printer/", "application/ipp",
                                    airprint::request_factory(operations_host),
                                    airprint::ipp_body_was_received, airprint::ipp_message_was_received);
            return true;
        }();
        (void)bound;
        // mono and studio are plain printers and secure is the printer that demands TLS and
        // credentials. post_bytes always sends its probe to mono.
        mono = eight_bit();
        studio = plain_photo_envelope();
        secure = colour_duplex_secure();
        // The manager is told it started only once the three printer rows exist, and TearDown
        // pairs this with will_terminate.
        manager->did_initialize();
        // If the acceptor failed to open, the test stops here and port stays 0, so no request is
        // sent to a wrong port.
        ASSERT_TRUE(server.is_open());
        port = server.port;
    }
    void TearDown() override {
        // The acceptor is closed first, and then the test waits for open connections to drain.
        // This keeps the manager from terminating and the host from being reset while a request is
        // still being served.
        server.close();
        tavrel_test::run_until([] { return http::server::connection_count() == 0; }, 100);
        manager->will_terminate();
        operations_host.reset();
    }
    std::string printer_uri(const smart_ref<tavrel::printer>& row) const {
        return "ipp://localhost:" + std::to_string(port) + "/printer/" + row->uuid;
    }

    // A job of the printer in the given state, saved.
    std::int64_t add_job(const smart_ref<tavrel::printer>& row, std::int32_t state,
                         const char* user = "alice") {
        // The job row is built and saved directly, without going through IPP, so any state can be
        // set, including final ones.
        const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
        job->set_printer_id(row->oid);
        job->set_state(state);
        job->set_username(user);
        job->set_name("job in state " + std::to_string(state));
        // Jobs past pending began processing, and finished ones ended, as the print task's reports set.
        if (state != tavrel::pending && state != tavrel::pending_held)
            job->set_processing_time(processing_began);
        // Final states get the fixed end time, which lets the cancel test tell an untouched end
        // time from a new one.
        if (tavrel::is_final_state(state))
            job->set_end_time(ended);
        // EXPECT rather than ASSERT, so a failed save is reported but the oid is still returned to
        // the caller.
        EXPECT_TRUE(job->save(true));
        return job->oid;
    }
    // The fixed times make the answers' time-at-processing and time-at-completed comparable to
    // exact numbers, and ended is later than processing_began.
    static constexpr std::int64_t processing_began = 1700000100;
    static constexpr std::int64_t ended = 1700000200;
    // Returns -1 when the row is gone, a value no stored state takes, so a deleted job fails the
    // comparisons.
    static std::int32_t stored_state(std::int64_t id) {
        const smart_ref<tavrel::printer::job> row = tavrel::printer::job::find(id);
        return row ? row->state() : -1;
    }

    // A request of the operation with charset, language and the printer's URI.
    ipp_t* request_for(ipp_op_t operation, const smart_ref<tavrel::printer>& row) const {
        // ippNewRequest already adds attributes-charset and attributes-natural-language first.
        // That is why answers start with those two names and the tests skip two names before
        // comparing.
        ipp_t* message = ippNewRequest(operation);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     printer_uri(row).c_str());
        return message;
    }

    // Posts the bytes with curl, then a Get-Printer-Attributes on the same curl run, which needs a
    // new connection exactly when the server closed the first; takes the message.
    // Over TLS with tls set.
    answer post(ipp_t* message, const std::string& credentials = std::string(), bool tls = false) {
        const std::string bytes = serialised(message);
        ippDelete(message);
        return post_bytes(bytes, credentials, tls);
    }
    answer post_bytes(const std::string& bytes, const std::string& credentials = std::string(),
                      bool tls = false) {
        // Each call overwrites the same files in the test folder, so only one post runs at a time
        // and its results are read back from disk.
        const std::string body_file = folder / "request.bin";
        std::ofstream(body_file, std::ios::binary) << bytes;
        // The probe asks mono for printer-state only and carries no credentials. A plain printer
        // can answer it whatever happened to the first request.
        ipp_t* probe = request_for(IPP_OP_GET_PRINTER_ATTRIBUTES, mono);
        const char* state_only[] = {"printer-state"};
        ippAddStrings(probe, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                      state_only);
        const std::string probe_file = folder / "probe.bin";
        std::ofstream(probe_file, std::ios::binary) << taken_bytes(probe);
        // The URL path is only the bound prefix /printer/. The server finds the printer from
        // printer-uri or job-uri inside the body.
        const std::string url =
            (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port) + "/printer/";
        // --http1.1 keeps both transfers on one persistent connection when the server allows it,
        // and -k accepts the loopback certificate unverified when tls is set.
        const std::string common =
            std::string(" -sS --http1.1 ") + (tls ? "-k " : "") + "-H 'Content-Type: application/ipp' ";
        // Credentials go to the first transfer only. "alice:" sends user alice with an empty
        // password, and an empty string sends no Authorization at all.
        const std::string user = credentials.empty() ? std::string() : " -u '" + credentials + "'";
        // The first transfer writes its headers and body to files and prints its HTTP code. The
        // second transfer, after --next, prints how many connections it had to open: 0 when it
        // reused the first connection, 1 when the server had closed it.
        const std::string command = "curl" + common + user + " --data-binary @" + body_file + " -D " +
                                    (folder / "head.txt") + " -o " + (folder / "answer.bin") +
                                    " -w '%{http_code}\\n' " + url + " --next" + common + "--data-binary @" +
                                    probe_file + " -o /dev/null -w '%{num_connects}\\n' " + url;
        std::string output;
        std::atomic<bool> done{false};
        // curl runs on a worker thread, so the test thread waits in run_until for done, for up to
        // 60000, rather than blocking in popen.
        std::thread worker([&] {
            // stderr is joined to stdout so curl's error text lands in the output too. The parse
            // below only reads the first two lines.
            FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
            char buffer[4096];
            std::size_t n;
            while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            if (pipe != nullptr)
                ::pclose(pipe);
            done = true;
        });
        tavrel_test::run_until([&] { return done.load(); }, 60000);
        // join waits for curl to end even if run_until gave up first.
        worker.join();

        answer result;
        std::istringstream lines(output);
        std::string code;
        std::string connects;
        std::getline(lines, code);
        std::getline(lines, connects);
        result.http_status = std::atoi(code.c_str());
        // Only an exact "1" for the probe's connect count counts as closed.
        result.closed = connects == "1";
        result.head = read_file(folder / "head.txt");
        // The parsed reply is nullptr when answer.bin is empty or not IPP. The result then keeps
        // its header fields, with ipp_status -1 and no names.
        ipp_t* reply = parsed(read_file(folder / "answer.bin"));
        if (reply == nullptr)
            return result;
        result.ipp_status = ippGetStatusCode(reply);
        for (ipp_attribute_t* attribute = ippFirstAttribute(reply); attribute != nullptr;
             attribute = ippNextAttribute(reply)) {
            const char* name = ippGetName(attribute);
            // Nameless attributes are the group separators libcups records. Storing them as "--"
            // lets tests compare how a Get-Jobs answer splits its jobs.
            result.names.emplace_back(name != nullptr ? name : "--");
            if (name == nullptr)
                continue;
            std::vector<std::string>& values = result.values[name];
            values.push_back(tavrel_test::value_text(attribute));
            // Only the first value of status-message is kept, and it is kept as a plain string.
            if (std::strcmp(name, "status-message") == 0)
                result.status_message = ippGetString(attribute, 0, nullptr);
        }
        ippDelete(reply);
        return result;
    }

    smart_ref<airprint::manager> manager = airprint::manager::instance();
    smart_ref<tavrel::printer> mono;
    smart_ref<tavrel::printer> studio;
    smart_ref<tavrel::printer> secure;
    // As the service's port: a connection that opens with a TLS handshake record gets TLS.
    tavrel_test::loopback_acceptor server{true};
    std::uint16_t port = 0;
};

// Each malformed request gets its status, its message and a close where the checks say so.
TEST_F(IppOperations, MalformedRequestsGetTheirStatusMessageAndClose) {
    // Overwrites a valid request's header in place. Bytes 0 and 1 are the version, the operation
    // in bytes 2 and 3 is kept, and bytes 4 to 7 take the request id big-endian. For -1 the cast
    // gives 0xFFFFFFFF, so all four bytes become 0xFF.
    const auto with_header = [this](int major, int minor, int request_id) {
        std::string bytes = taken_bytes(request_for(IPP_OP_GET_PRINTER_ATTRIBUTES, mono));
        bytes[0] = static_cast<char>(major);
        bytes[1] = static_cast<char>(minor);
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<char>((static_cast<std::uint32_t>(request_id) >> (24 - 8 * i)) & 0xFF);
        return bytes;
    };
    const auto build = [](const std::function<void(ipp_t*)>& fill) {
        // ippNew adds no attributes of its own, so fill decides exactly which operation attributes
        // appear and in what order. This lets the rows send requests with attributes missing or in
        // the wrong order.
        ipp_t* message = ippNew();
        ippSetOperation(message, IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippSetRequestId(message, 7);
        fill(message);
        const std::string bytes = serialised(message);
        ippDelete(message);
        return bytes;
    };
    const std::string uri = printer_uri(mono);
    std::string capitals = taken_bytes(request_for(IPP_OP_GET_PRINTER_ATTRIBUTES, mono));
    // The first "utf-8" in the bytes is the charset value, which comes right after the header, so
    // only its case changes and the row expects it to be accepted.
    capitals.replace(capitals.find("utf-8"), 5, "UTF-8");
    // 0x02 0x02: libcups makes the first attribute a nameless separator.
    std::string separator_first(with_header(2, 0, 9).substr(0, 8));
    separator_first += std::string("\x02\x02", 2);
    separator_first +=
        std::string("\x47\x00\x12", 3) + "attributes-charset" + std::string("\x00\x05", 2) + "utf-8";
    separator_first +=
        std::string("\x48\x00\x1B", 3) + "attributes-natural-language" + std::string("\x00\x02", 2) + "en";
    // The URI's length is written as a zero byte and one length byte, which holds for this
    // loopback URI because it is shorter than 256 bytes.
    separator_first += std::string("\x45\x00\x0B", 3) + "printer-uri" + std::string(1, '\0') +
                       static_cast<char>(uri.size()) + uri + '\x03';

    // A request of the printer with one more operation attribute, a name or a text.
    const auto with_value = [&](ipp_tag_t tag, const char* name, const std::string& value,
                                const char* language = nullptr) {
        return build([&](ipp_t* m) {
            ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
            ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                         "en");
            ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
            ippAddString(m, IPP_TAG_OPERATION, tag, name, language, value.c_str());
        });
    };
    // A name with an escape, as a member of a collection in the job group.
    const std::string in_collection = build([&](ipp_t* m) {
        ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
        ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
        ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ipp_t* collection = ippNew();
        ippAddString(collection, IPP_TAG_ZERO, IPP_TAG_NAME, "media-source-name", nullptr, "tray \x1b[2J");
        ippAddCollection(m, IPP_TAG_JOB, "media-col", collection);
        ippDelete(collection);
    });
    struct row {
        const char* what;
        std::string bytes;
        int ipp_status;
        std::string message;
        bool closed;
    };
    // Each row gives the expected IPP status and message, and whether the server closes the
    // connection. All rows expect HTTP 200, because these failures are reported in the IPP status.
    // The rows that close are the bad versions, the bad request ids, groups out of order, an
    // unsupported charset and an unknown printer. Missing attributes and bad values keep the
    // connection.
    const std::vector<row> rows = {
        {"version 0.9", with_header(0, 9, 7), 0x0503, "Bad request version number 0.9.", true},
        {"version 3.0", with_header(3, 0, 7), 0x0503, "Bad request version number 3.0.", true},
        {"version 2.2", with_header(2, 2, 7), 0x0000, "", false},
        {"request-id 0", with_header(2, 0, 0), 0x0400, "Bad request-id 0.", true},
        {"request-id -1", with_header(2, 0, -1), 0x0400, "Bad request-id -1.", true},
        {"groups 4 then 2", build([&](ipp_t* m) {
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                          "en");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
             ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-thing", nullptr, "x");
             ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 1);
         }),
         0x0400, "Attribute groups are out of order (2 < 4).", true},
        {"a separator first", separator_first, 0x0400, "Missing required attributes.", false},
        {"charset UTF-8", capitals, 0x0000, "", false},
        {"charset latin1", build([&](ipp_t* m) {
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "latin1");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                          "en");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
         }),
         0x0400, "Unsupported character set \"latin1\".", true},
        {"language first", build([&](ipp_t* m) {
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                          "en");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
         }),
         0x0400, "Missing required attributes.", false},
        {"unknown printer", build([&](ipp_t* m) {
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                          "en");
             ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                          "ipp://localhost/printer/none");
         }),
         0x0406, "printer-uri ipp://localhost/printer/none not found.", true},
        {"operation 5", taken_bytes(request_for(static_cast<ipp_op_t>(5), mono)), 0x0501,
         "Operation not supported.", false},
        // Names and texts as cupsd takes them: UTF-8 without control characters, though a text may
        // break lines and hold tabs.
        {"a name of other scripts", with_value(IPP_TAG_NAME, "job-name", "caf\xC3\xA9 \xE6\x96\x87"), 0x0000,
         "", false},
        {"a name with an escape", with_value(IPP_TAG_NAME, "job-name", "ok \x1b[31m red"), 0x0400,
         "\"job-name\": Bad name value - control character.", false},
        {"a name with a tab", with_value(IPP_TAG_NAME, "requesting-user-name", "a\tb"), 0x0400,
         "\"requesting-user-name\": Bad name value - control character.", false},
        {"a name with C1's CSI",
         with_value(IPP_TAG_NAME, "job-name",
                    "\xC2\x9B"
                    "2J"),
         0x0400, "\"job-name\": Bad name value - control character.", false},
        {"a name with its language, cut short", with_value(IPP_TAG_NAMELANG, "job-name", "caf\xC3", "fr"),
         0x0400, "\"job-name\": Bad name value - bad UTF-8 sequence.", false},
        {"a text with lines and a tab", with_value(IPP_TAG_TEXT, "job-message", "one\r\ntwo\tthree"), 0x0000,
         "", false},
        {"a text with an escape", with_value(IPP_TAG_TEXT, "job-message", "one\x1b]0;x\x07"), 0x0400,
         "\"job-message\": Bad text value - control character.", false},
        {"a text with an overlong slash", with_value(IPP_TAG_TEXT, "job-message", "\xC0\xAF"), 0x0400,
         "\"job-message\": Bad text value - bad UTF-8 sequence.", false},
        {"a name in a collection", in_collection, 0x0400,
         "\"media-source-name\": Bad name value - control character.", false},
        {"the attribute's own name escaped", with_value(IPP_TAG_NAME, "x-\x1b[31mname", "\x1b"), 0x0400,
         "\"x-\\x1B[31mname\": Bad name value - control character.", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Requests are sent one by one, each followed by its probe, so each row's close is judged
        // on its own connection.
        const answer got = post_bytes(r.bytes);
        EXPECT_EQ(got.http_status, 200);
        EXPECT_EQ(got.ipp_status, r.ipp_status);
        EXPECT_EQ(got.status_message, r.message);
        // The close is checked two ways: by the probe needing a new connection, and by the
        // Connection: close header of the answer.
        EXPECT_EQ(got.closed, r.closed) << got.head;
        EXPECT_EQ(got.head.find("Connection: close") != std::string::npos, r.closed) << got.head;
    }
}

// The message cut keeps whole characters.
TEST_F(IppOperations, ALongStatusMessageIsCutOnACharacterBoundary) {
    ipp_t* message = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    // The prefix is 24 bytes and each é adds 2, so the URI reaches exactly 1100 bytes. The printer
    // is then not found, and its status message would quote the whole URI.
    std::string uri = "ipp://localhost/printer/";
    while (uri.size() < 1100)
        uri += "\xC3\xA9"; // é
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    const answer got = post(message);
    EXPECT_EQ(got.ipp_status, IPP_STATUS_ERROR_NOT_FOUND);
    // In "printer-uri " plus the URI, the é characters start at byte 36, so character boundaries
    // fall at even offsets. A cut at 1023 bytes would split one é, which is why both 1022 and 1023
    // are accepted.
    EXPECT_LE(got.status_message.size(), 1023u);
    EXPECT_GE(got.status_message.size(), 1022u);
    EXPECT_TRUE(valid_utf8(got.status_message));
    // The message must still start with the field name, the prefix and a whole first é.
    EXPECT_EQ(got.status_message.rfind("printer-uri ipp://localhost/printer/\xC3\xA9", 0), 0u);
}

// Only over TLS: in the clear a secure printer asks for an upgrade instead, whatever the request
// carries, and checks nothing.
TEST_F(IppOperations, SecurePrintersAskForCredentialsOverTlsAndForTlsInTheClear) {
    // Counts every logon check, and accepts any user and password, so a nonzero count would show
    // that clear-text credentials had been checked.
    int logons = 0;
    operations_host.logon = [&logons](const std::string&, const std::string&) {
        ++logons;
        return true;
    };
    // A processing job on the secure printer, which each refused Cancel-Job must leave processing.
    const std::int64_t job = add_job(secure, tavrel::processing);
    for (const ipp_op_t operation : {IPP_OP_PRINT_JOB, IPP_OP_VALIDATE_JOB, IPP_OP_CANCEL_JOB}) {
        for (const char* credentials : {"", "alice:", "alice:secret"}) {
            SCOPED_TRACE(std::string(ippOpString(operation)) + " in the clear with '" + credentials + "'");
            ipp_t* message = request_for(operation, secure);
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
            const answer got = post(message, credentials);
            // In the clear, the secure printer answers 426 with an empty body and no
            // authentication challenge, for every operation and every form of credentials. The
            // connection stays open.
            EXPECT_EQ(got.http_status, 426);
            EXPECT_NE(got.head.find("Upgrade: TLS/1.2, HTTP/1.1"), std::string::npos) << got.head;
            EXPECT_EQ(got.head.find("WWW-Authenticate"), std::string::npos) << got.head;
            EXPECT_NE(got.head.find("Content-Length: 0"), std::string::npos) << got.head;
            EXPECT_FALSE(got.closed);
        }
    }
    // A printer that is not secure answers in the clear.
    for (const ipp_op_t operation : {IPP_OP_VALIDATE_JOB, IPP_OP_CANCEL_JOB}) {
        ipp_t* plain = request_for(operation, mono);
        ippAddInteger(plain, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 999999);
        EXPECT_EQ(post(plain).http_status, 200) << ippOpString(operation);
    }
    // No logon ran for any clear-text request, so the credentials sent in the clear were never
    // checked.
    EXPECT_EQ(logons, 0);
    EXPECT_EQ(stored_state(job), tavrel::processing);
    for (const ipp_op_t operation : {IPP_OP_PRINT_JOB, IPP_OP_VALIDATE_JOB, IPP_OP_CANCEL_JOB}) {
        // Over TLS, both no credentials and a user with an empty password are challenged with
        // Basic and the connection is closed. The job's state is checked again afterwards.
        for (const char* credentials : {"", "alice:"}) {
            SCOPED_TRACE(std::string(ippOpString(operation)) + " over TLS with '" + credentials + "'");
            ipp_t* message = request_for(operation, secure);
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
            const answer got = post(message, credentials, true);
            EXPECT_EQ(got.http_status, 401);
            EXPECT_NE(got.head.find("WWW-Authenticate: Basic realm=\"Secure Area\""), std::string::npos)
                << got.head;
            EXPECT_NE(got.head.find("Content-Length: 0"), std::string::npos) << got.head;
            EXPECT_TRUE(got.closed);
        }
    }
    EXPECT_EQ(stored_state(job), tavrel::processing);
}

TEST_F(IppOperations, OnASecurePrinterOnlyTheJobsUserWithItsPasswordCancels) {
    int logons = 0;
    // Only alice and bob with the password "secret" pass the check.
    operations_host.logon = [&logons](const std::string& user, const std::string& password) {
        ++logons;
        return (user == "alice" || user == "bob") && password == "secret";
    };
    // The job belongs to alice and is pending, so a cancel that went through would be seen as
    // canceled.
    const std::int64_t job = add_job(secure, tavrel::pending, "alice");
    const struct {
        const char* credentials;
        int http_status;
        int ipp_status;
    } rows[] = {
        {"alice:wrong", 401, -1},
        {"bob:secret", 200, IPP_STATUS_ERROR_FORBIDDEN},
        {"alice:secret", 200, IPP_STATUS_OK},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.credentials);
        ipp_t* message = request_for(IPP_OP_CANCEL_JOB, secure);
        ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job));
        const answer got = post(message, r.credentials, true);
        EXPECT_EQ(got.http_status, r.http_status);
        EXPECT_EQ(got.ipp_status, r.ipp_status);
        EXPECT_EQ(stored_state(job), r.ipp_status == IPP_STATUS_OK ? tavrel::canceled : tavrel::pending);
    }
    // Each of the three requests ran the logon check exactly once.
    EXPECT_EQ(logons, 3);
}

// A secure printer's document is spooled only once its logon passed: in the clear and without
// credentials nothing of it is spooled, a wrong password leaves nothing, and the right one spools the
// whole document after the check.
TEST_F(IppOperations, ASecurePrintersDocumentIsSpooledOnlyAfterItsLogonPassed) {
    // Spool files are created in this folder through the spool_file hook, so the test can count
    // them and see them removed.
    const std::string spool_folder = folder / "spool";
    std::filesystem::create_directories(spool_folder);
    const auto spooled_files = [&spool_folder] {
        const auto entries = std::filesystem::directory_iterator(spool_folder);
        return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
    };
    int made = 0;
    // Every spool file made bumps the counter, and the counter is reset before each row.
    operations_host.spool_file = [&] { return spool_folder + "/document-" + std::to_string(++made); };
    int logons = 0;
    int made_at_logon = -1;
    // made_at_logon records how many spool files existed when the check ran. A value of 0 shows
    // that nothing had been spooled before the credentials were proven.
    operations_host.logon = [&](const std::string& user, const std::string& password) {
        ++logons;
        made_at_logon = made;
        return user == "alice" && password == "secret";
    };
    std::string taken;
    // Reads back what reached the spool file, so the whole document can be compared byte for byte.
    // The hook returns false.
    operations_host.job_filename = [&taken](const smart_ref<tavrel::printer>&,
                                            const smart_ref<tavrel::printer::job>&,
                                            const std::string& source_path, const std::string&) {
        taken = read_file(source_path);
        return false;
    };
    // More than one read brings, so that the check finds part of it held and the rest still to come.
    std::string document = "%PDF-1.4\n";
    // Numbered comment lines grow the PDF past 300000 bytes, and it ends with %%EOF.
    while (document.size() < 300000)
        document += "% " + std::to_string(document.size()) + "\n";
    document += "%%EOF\n";
    ipp_t* message = request_for(IPP_OP_PRINT_JOB, secure);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    // The body is the IPP attributes followed directly by the document, as Print-Job carries it.
    const std::string bytes = taken_bytes(message) + document;

    const struct {
        const char* name;
        const char* credentials;
        bool tls;
        int http_status;
        int logons;
        bool spooled;
    } rows[] = {
        {"in the clear", "alice:secret", false, 426, 0, false},
        {"without credentials", "", true, 401, 0, false},
        {"with a wrong password", "alice:wrong", true, 401, 1, false},
        {"with the right password", "alice:secret", true, 200, 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The hooks keep their counters across rows, so each row starts from zero.
        made = 0;
        logons = 0;
        made_at_logon = -1;
        taken.clear();
        const answer got = post_bytes(bytes, r.credentials, r.tls);
        EXPECT_EQ(got.http_status, r.http_status) << got.head;
        EXPECT_EQ(logons, r.logons);
        // Nothing was spooled when the check ran.
        EXPECT_EQ(made_at_logon, r.logons > 0 ? 0 : -1);
        EXPECT_EQ(made, r.spooled ? 1 : 0);
        EXPECT_EQ(taken.size(), r.spooled ? document.size() : 0u);
        EXPECT_TRUE(taken == (r.spooled ? document : std::string())) << "the spooled document differs";
        // After each row the spool folder must empty within 5000: nothing is left behind after a
        // refusal or after the job was taken.
        EXPECT_TRUE(tavrel_test::run_until([&] { return spooled_files() == 0; }, 5000));
    }

    // The document's bound holds while the check runs: past it the answer is 413 at once. (Small
    // enough to be read whole, so that the close is not a reset that could overtake the answer.)
    operations_host.limit = 100;
    made = 0;
    logons = 0;
    ipp_t* small = request_for(IPP_OP_PRINT_JOB, secure);
    ippAddString(small, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    // The logon still runs once with valid credentials, but the oversized body gets 413 and a
    // close, and no spool file is ever made.
    const answer over = post_bytes(taken_bytes(small) + document.substr(0, 101), "alice:secret", true);
    EXPECT_EQ(over.http_status, 413) << over.head;
    EXPECT_TRUE(over.closed);
    EXPECT_EQ(logons, 1);
    EXPECT_EQ(made, 0);
}

TEST_F(IppOperations, RequestedAttributesOfAPrinter) {
    // Names are compared after the two leading charset and language attributes.
    const auto names_for = [this](std::vector<const char*> requested) {
        ipp_t* message = request_for(IPP_OP_GET_PRINTER_ATTRIBUTES, studio);
        if (!requested.empty())
            ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                          static_cast<int>(requested.size()), nullptr, requested.data());
        const answer got = post(message);
        EXPECT_EQ(got.ipp_status, IPP_STATUS_OK);
        return std::vector<std::string>(got.names.begin() + 2, got.names.end());
    };
    // With no requested-attributes, the printer answers its default set, which the other answers
    // are compared to.
    const std::vector<std::string> everything = names_for({});
    const auto has = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // media-col-database, tens of kilobytes, only when named (PWG 5100.7).
    EXPECT_FALSE(has(everything, "media-col-database"));
    EXPECT_TRUE(has(everything, "printer-state"));
    EXPECT_TRUE(has(everything, "urf-supported"));
    EXPECT_TRUE(has(everything, "printer-current-time"));
    // "all" anywhere asks for all, as ipptool's get-printer-attributes.test does; naming
    // media-col-database beside it adds that.
    const std::vector<std::string> all = names_for({"all"});
    // "all" after another name still gives the default set, so naming printer-state beside it does
    // not narrow the answer.
    const std::vector<std::string> more_and_all = names_for({"printer-state", "all"});
    // When media-col-database is named beside "all", it is expected right before
    // media-col-default, so that is where the answer places it.
    std::vector<std::string> with_database = everything;
    with_database.insert(std::find(with_database.begin(), with_database.end(), "media-col-default"),
                         "media-col-database");
    EXPECT_EQ(all, everything);
    EXPECT_EQ(more_and_all, everything);
    EXPECT_EQ(names_for({"all", "media-col-database"}), with_database);
    EXPECT_EQ(names_for({"media-col-database"}), std::vector<std::string>{"media-col-database"});
    EXPECT_EQ(names_for({"printer-state"}), std::vector<std::string>{"printer-state"});
    // The printer-description group leaves out both media-col-database and urf-supported, but
    // naming urf-supported beside the group adds it.
    const std::vector<std::string> description = names_for({"printer-description"});
    EXPECT_TRUE(has(description, "printer-make-and-model"));
    EXPECT_FALSE(has(description, "media-col-database"));
    EXPECT_FALSE(has(description, "urf-supported"));
    const std::vector<std::string> named = names_for({"printer-description", "urf-supported"});
    EXPECT_TRUE(has(named, "urf-supported"));
    // The printer-defaults group is expected to contain exactly these names, in this order.
    EXPECT_EQ(names_for({"printer-defaults"}),
              (std::vector<std::string>{
                  "copies-default", "document-format-default", "finishings-default", "job-hold-until-default",
                  "job-priority-default", "job-sheets-default", "media-col-default", "media-default",
                  "number-up-default", "orientation-requested-default", "sides-default"}));
}

// A group or a name asked for many times, as many as the attribute section holds, is answered as when
// asked once, by a printer and by its jobs: each is taken once, and the answer comes at once (the
// benchmark times it beside the single name).
TEST_F(IppOperations, ANameOrGroupAskedManyTimesIsAnsweredAsWhenAskedOnce) {
    // A completed job for Get-Job-Attributes and a pending one of bob's, so Get-Jobs with
    // which-jobs all lists more than one job.
    const std::int64_t completed = add_job(studio, tavrel::completed);
    add_job(studio, tavrel::pending, "bob");
    struct row {
        const char* what;
        ipp_op_t operation;
        std::vector<const char*> requested;
    };
    // Every row is posted twice: with each name once, and with the names repeated in turn until
    // the attribute section is nearly full. Both answers must match.
    const row rows[] = {
        {"a group", IPP_OP_GET_PRINTER_ATTRIBUTES, {"job-template"}},
        {"a name", IPP_OP_GET_PRINTER_ATTRIBUTES, {"printer-name"}},
        {"all", IPP_OP_GET_PRINTER_ATTRIBUTES, {"all"}},
        {"all and a name sent only when named", IPP_OP_GET_PRINTER_ATTRIBUTES, {"all", "media-col-database"}},
        {"groups and names in turn",
         IPP_OP_GET_PRINTER_ATTRIBUTES,
         {"printer-description", "job-template", "printer-state", "printer-defaults", "urf-supported"}},
        {"the jobs' description", IPP_OP_GET_JOBS, {"job-description"}},
        {"a job's groups and a name",
         IPP_OP_GET_JOB_ATTRIBUTES,
         {"job-description", "job-template", "job-id"}},
    };
    // Values that tell the clock, which may move between the two answers.
    const auto timeless = [](const answer& got) {
        std::map<std::string, std::vector<std::string>> values = got.values;
        for (const char* clock : {"printer-up-time", "printer-current-time", "job-printer-up-time"})
            values.erase(clock);
        return values;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Builds a request naming the row's names in turn, i % size, as many times as asked.
        // Get-Jobs adds which-jobs all, and Get-Job-Attributes adds the completed job's id.
        const auto asked = [&](std::size_t times) {
            std::vector<const char*> requested;
            for (std::size_t i = 0; i < times; ++i)
                requested.push_back(r.requested[i % r.requested.size()]);
            ipp_t* message = request_for(r.operation, studio);
            if (r.operation == IPP_OP_GET_JOBS)
                ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
            if (r.operation == IPP_OP_GET_JOB_ATTRIBUTES)
                ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                              static_cast<int>(completed));
            ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                          static_cast<int>(requested.size()), nullptr, requested.data());
            return message;
        };
        // As many times as fit below the bound of the attribute section.
        std::size_t each_time = 0;
        // Each further value of requested-attributes takes its own length plus 5 bytes: a tag
        // byte, a two-byte empty name length and a two-byte value length. For "job-template" that
        // is 12 + 5 = 17 bytes per repetition.
        for (const char* name : r.requested)
            each_time += std::strlen(name) + 5;
        // Whole rounds of the list that fit in the section bound less 1024 bytes, leaving that
        // room for the other attributes. The asserts below confirm the request lands between the
        // bound less 2048 and the bound itself.
        const std::size_t times =
            (airprint::request::max_attribute_section - 1024) / each_time * r.requested.size();
        ipp_t* many = asked(times);
        const std::string many_bytes = serialised(many);
        ippDelete(many);
        ASSERT_GT(many_bytes.size(), airprint::request::max_attribute_section - 2048);
        ASSERT_LT(many_bytes.size(), airprint::request::max_attribute_section);

        // The single request is posted first and the repeated one second, each with its own probe.
        const answer once = post(asked(r.requested.size()));
        const answer repeated = post_bytes(many_bytes);
        EXPECT_EQ(once.http_status, 200);
        EXPECT_EQ(once.ipp_status, IPP_STATUS_OK);
        EXPECT_GT(once.names.size(), 2u);
        EXPECT_EQ(repeated.http_status, 200);
        EXPECT_EQ(repeated.ipp_status, IPP_STATUS_OK);
        EXPECT_EQ(repeated.names, once.names);
        EXPECT_EQ(timeless(repeated), timeless(once));
    }
}

// Jobs in every state on two printers: each query sees the target printer's jobs only.
TEST_F(IppOperations, JobQueriesAndCancelOnJobsInEveryState) {
    // One job in each of the seven states on both printers. Jobs are added in this order, so ids
    // grow with the position in the list.
    const std::vector<std::int32_t> states = {
        tavrel::pending,  tavrel::pending_held, tavrel::processing, tavrel::processing_stopped,
        tavrel::canceled, tavrel::aborted,      tavrel::completed};
    std::map<std::int32_t, std::int64_t> mono_jobs;
    std::map<std::int32_t, std::int64_t> studio_jobs;
    for (const std::int32_t state : states) {
        mono_jobs[state] = add_job(mono, state);
        studio_jobs[state] = add_job(studio, state);
    }
    // What Get-Jobs lists of each job when the client names nothing (RFC 8011 4.2.6.1).
    const std::vector<std::string> summary = {"job-id", "job-uri"};
    // Every job answer without requested-attributes carries what RFC 8011 5.3 requires.
    const std::vector<std::string> required = {"job-id",
                                               "job-name",
                                               "job-originating-user-name",
                                               "job-printer-uri",
                                               "job-uri",
                                               "time-at-creation",
                                               "job-printer-up-time",
                                               "job-state-reasons",
                                               "time-at-completed",
                                               "time-at-processing"};

    for (const std::int32_t state : states) {
        SCOPED_TRACE("state " + std::to_string(state));
        const std::int64_t id = mono_jobs[state];
        const std::string job_path = "/printer/" + mono->uuid + "/" + std::to_string(id);
        // By printer-uri and job-id, all attributes: the required ones among them.
        ipp_t* by_id = request_for(IPP_OP_GET_JOB_ATTRIBUTES, mono);
        ippAddInteger(by_id, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
        const answer got = post(by_id);
        EXPECT_EQ(got.ipp_status, IPP_STATUS_OK);
        for (const std::string& name : required)
            EXPECT_EQ(got.values.count(name), 1u) << name;
        EXPECT_EQ(got.values.count("job-state"), 1u);
        EXPECT_EQ(got.values.at("job-id")[0], std::to_string(id));
        // The answer's job-state is expected to be the stored state plus 3.
        EXPECT_EQ(got.values.at("job-state")[0], std::to_string(state + 3));
        EXPECT_EQ(got.values.at("job-name")[0], "job in state " + std::to_string(state));
        EXPECT_EQ(got.values.at("job-originating-user-name")[0], "alice");
        const std::string uri = got.values.at("job-uri")[0];
        // Only the path ends of the two URIs are compared, /printer/<uuid>/<id> and
        // /printer/<uuid>, since the host in the answer is the server's own.
        EXPECT_EQ(uri.substr(uri.size() - job_path.size()), job_path);
        const std::string printer_path = "/printer/" + mono->uuid;
        const std::string owner = got.values.at("job-printer-uri")[0];
        EXPECT_EQ(owner.substr(owner.size() - printer_path.size()), printer_path);
        // The times carry the row's values in the states that have them: a canceled or aborted job
        // ended too (RFC 8011 5.3.14.3), and a job that has ended had begun processing.
        const bool began = state != tavrel::pending && state != tavrel::pending_held;
        // value_text is expected to give "no-value" where the job lacks a time. Unfinished jobs
        // lack time-at-completed, and pending or held jobs lack time-at-processing.
        EXPECT_EQ(got.values.at("time-at-completed")[0],
                  tavrel::is_final_state(state) ? std::to_string(ended) : "no-value");
        EXPECT_EQ(got.values.at("time-at-processing")[0],
                  began ? std::to_string(processing_began) : "no-value");
        // For the date-time forms only presence is checked, against the same rules as the integer
        // times.
        EXPECT_EQ(got.values.at("date-time-at-completed")[0] == "no-value", !tavrel::is_final_state(state));
        EXPECT_EQ(got.values.at("date-time-at-processing")[0] == "no-value", !began);

        // Asking for job-name gives job-name.
        ipp_t* named_only = request_for(IPP_OP_GET_JOB_ATTRIBUTES, mono);
        ippAddInteger(named_only, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
        ippAddString(named_only, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "job-name");
        const answer only_name = post(named_only);
        // Only job-name follows the two leading names, so the answer sends nothing it was not
        // asked for.
        EXPECT_EQ(std::vector<std::string>(only_name.names.begin() + 2, only_name.names.end()),
                  std::vector<std::string>{"job-name"});

        // By the job URI alone, with another host name than the answer's.
        ipp_t* by_uri = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        // The job is found through the path of job-uri alone; the host and port given here differ
        // from the server's.
        const std::string named = "ipp://printers.example:9631" + job_path;
        ippAddString(by_uri, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, named.c_str());
        const answer found = post(by_uri);
        EXPECT_EQ(found.ipp_status, IPP_STATUS_OK);
        EXPECT_EQ(found.values.count("job-id") ? found.values.at("job-id")[0] : "", std::to_string(id));

        // Through the other printer it is not found.
        ipp_t* elsewhere = request_for(IPP_OP_GET_JOB_ATTRIBUTES, studio);
        ippAddInteger(elsewhere, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
        const answer missing = post(elsewhere);
        EXPECT_EQ(missing.ipp_status, IPP_STATUS_ERROR_NOT_FOUND);
        EXPECT_EQ(missing.status_message, "job not found.");
        EXPECT_FALSE(missing.closed);
    }

    // A job path whose last part is not a number is reported as not found too.
    ipp_t* letters = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(letters, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
                 (printer_uri(mono) + "/abc").c_str());
    EXPECT_EQ(post(letters).status_message, "job not found.");

    // Get-Jobs: which-jobs picks by state, limit cuts, other printers' jobs never show; finished jobs,
    // and all jobs, come newest first.
    const struct {
        const char* which;
        int limit;
        std::vector<std::int32_t> listed;
    } lists[] = {
        {nullptr, 0, {tavrel::pending, tavrel::pending_held, tavrel::processing, tavrel::processing_stopped}},
        {"completed", 0, {tavrel::completed, tavrel::aborted, tavrel::canceled}},
        {"completed", 2, {tavrel::completed, tavrel::aborted}},
        {"all", 0, std::vector<std::int32_t>(states.rbegin(), states.rend())},
        {"all", 2, {tavrel::completed, tavrel::aborted}},
        {"aborted", 0, {tavrel::aborted}},
        {"processing-stopped", 0, {tavrel::processing_stopped}},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(std::string(list.which != nullptr ? list.which : "default") + " limit " +
                     std::to_string(list.limit));
        ipp_t* message = request_for(IPP_OP_GET_JOBS, studio);
        if (list.which != nullptr)
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, list.which);
        if (list.limit > 0)
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", list.limit);
        const answer got = post(message);
        EXPECT_EQ(got.ipp_status, IPP_STATUS_OK);
        std::vector<std::string> expected_ids;
        // Each job contributes job-id and job-uri, the summary set. A "--" separator comes between
        // jobs but not before the first, so an empty list leaves only the two leading names.
        std::vector<std::string> expected_names = {"attributes-charset", "attributes-natural-language"};
        for (const std::int32_t state : list.listed) {
            expected_ids.push_back(std::to_string(studio_jobs[state]));
            if (expected_names.size() > 2)
                expected_names.push_back("--");
            expected_names.insert(expected_names.end(), summary.begin(), summary.end());
        }
        EXPECT_EQ(got.values.count("job-id") ? got.values.at("job-id") : std::vector<std::string>(),
                  expected_ids);
        EXPECT_EQ(got.names, expected_names);
    }
    // Requested-attributes "all" lists the required attributes of each job; "my-jobs" only the jobs of
    // the requesting user, named by requesting-user-name or, when given, by the HTTP user.
    const std::int64_t bobs = add_job(studio, tavrel::pending, "bob");
    const std::int64_t nobodys = add_job(studio, tavrel::pending, "");
    const struct {
        const char* requesting_user;
        const char* http_user;
        std::vector<std::int64_t> listed;
    } mine[] = {
        {"bob", nullptr, {bobs}},        {"alice", nullptr, {studio_jobs[tavrel::pending]}},
        {"carol", nullptr, {}},          {nullptr, nullptr, {}},
        {"alice", "bob:secret", {bobs}},
    };
    for (const auto& entry : mine) {
        SCOPED_TRACE(std::string(entry.requesting_user != nullptr ? entry.requesting_user : "(none)") + " " +
                     (entry.http_user != nullptr ? entry.http_user : ""));
        ipp_t* message = request_for(IPP_OP_GET_JOBS, studio);
        if (entry.requesting_user != nullptr)
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         entry.requesting_user);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "pending");
        ippAddBoolean(message, IPP_TAG_OPERATION, "my-jobs", 1);
        const answer got = post(message, entry.http_user != nullptr ? entry.http_user : "");
        EXPECT_EQ(got.ipp_status, IPP_STATUS_OK);
        std::vector<std::string> expected_ids;
        for (const std::int64_t id : entry.listed)
            expected_ids.push_back(std::to_string(id));
        EXPECT_EQ(got.values.count("job-id") ? got.values.at("job-id") : std::vector<std::string>(),
                  expected_ids);
    }
    ipp_t* everyone = request_for(IPP_OP_GET_JOBS, studio);
    ippAddString(everyone, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "pending");
    ippAddString(everyone, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    const answer all_of_them = post(everyone);
    // The three pending jobs of studio are alice's, bob's and the one with an empty user. With
    // "all" each job carries every required attribute once, and users come in job order.
    EXPECT_EQ(all_of_them.values.count("job-id") ? all_of_them.values.at("job-id").size() : 0u, 3u);
    for (const std::string& name : required)
        EXPECT_EQ(all_of_them.values.count(name) ? all_of_them.values.at(name).size() : 0u, 3u) << name;
    EXPECT_EQ(all_of_them.values.at("job-originating-user-name"),
              (std::vector<std::string>{"alice", "bob", ""}));
    (void)nobodys;

    // An unknown which-jobs keyword is refused with attributes-or-values.
    ipp_t* unknown_which = request_for(IPP_OP_GET_JOBS, studio);
    ippAddString(unknown_which, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "fetchable");
    EXPECT_EQ(post(unknown_which).ipp_status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);

    // Cancel-Job: active jobs are canceled, with their end; finished ones, canceled ones too, cannot be
    // (RFC 8011 4.3.3); what a newly canceled job's print task gave the spooler is to go too.
    std::vector<std::int64_t> sent_to_daemon;
    // Records the ids the server hands to the cancel hook. The lambda holds a local by reference,
    // so the hook is cleared before the test returns.
    operations_host.cancel = [&](std::int64_t id) { sent_to_daemon.push_back(id); };
    for (const std::int32_t state : states) {
        SCOPED_TRACE("cancel in state " + std::to_string(state));
        // Cancelling mono's job through studio is refused as not found, with "Job not found."
        // capitalised as in this operation, and the job keeps its state.
        ipp_t* other = request_for(IPP_OP_CANCEL_JOB, studio);
        ippAddInteger(other, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                      static_cast<int>(mono_jobs[state]));
        const answer refused = post(other);
        EXPECT_EQ(refused.ipp_status, IPP_STATUS_ERROR_NOT_FOUND);
        EXPECT_EQ(refused.status_message, "Job not found.");
        EXPECT_EQ(stored_state(mono_jobs[state]), state);

        ipp_t* message = request_for(IPP_OP_CANCEL_JOB, mono);
        ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                      static_cast<int>(mono_jobs[state]));
        const answer got = post(message);
        const bool finished = tavrel::is_final_state(state);
        // Finished states, canceled included, give not-possible and keep their state and the fixed
        // end time. Active states become canceled with an end time later than the fixed one,
        // stamped at the cancel.
        EXPECT_EQ(got.ipp_status, finished ? IPP_STATUS_ERROR_NOT_POSSIBLE : IPP_STATUS_OK);
        EXPECT_EQ(stored_state(mono_jobs[state]), finished ? state : tavrel::canceled);
        const smart_ref<tavrel::printer::job> after = tavrel::printer::job::find(mono_jobs[state]);
        ASSERT_TRUE(after);
        if (finished)
            EXPECT_EQ(after->end_time(), ended);
        else
            EXPECT_GT(after->end_time(), ended);
        EXPECT_FALSE(got.closed);
        // The studio job in the same state is untouched, so a cancel acts on the addressed
        // printer's job only.
        EXPECT_EQ(stored_state(studio_jobs[state]), state);
        const bool newly = !finished;
        // Only a job newly moved to canceled is handed to the cancel hook, and it is handed over
        // exactly once.
        EXPECT_EQ(sent_to_daemon,
                  newly ? std::vector<std::int64_t>{mono_jobs[state]} : std::vector<std::int64_t>{});
        sent_to_daemon.clear();
    }
    // Cleared so the hook no longer refers to sent_to_daemon after the test returns.
    operations_host.cancel = nullptr;
}

// Get-Jobs among 10,000 finished jobs of one printer answers from the rows it lists: the 9,900 oldest
// finished rows (and every row of another printer) hold JSON that cannot be read, which a reader of
// every row would log, and which a listed row would show as a job without a name.
TEST_F(IppOperations, GetJobsReadsOnlyTheRowsItLists) {
    const std::vector<std::int32_t> finished = {tavrel::canceled, tavrel::aborted, tavrel::completed};
    const std::vector<std::int32_t> active = {tavrel::pending, tavrel::processing, tavrel::pending_held,
                                              tavrel::processing_stopped, tavrel::pending};
    // Rows are inserted with SQL so that their JSON holds the text 'unreadable', which the job
    // reader cannot decode.
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    // Every row of another printer, in every state, unreadable.
    ASSERT_EQ(database->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                             "INSERT INTO job(printerID, state, json) SELECT ?, i % 7, 'unreadable' FROM n;",
                             rivlet::database::parameters{rivlet::database::parameter(mono->oid)}),
              0);
    std::vector<std::int64_t> not_completed;
    // The first three active jobs are added before the mass of unreadable rows, so they are older
    // than it.
    for (std::size_t i = 0; i < 3; ++i)
        not_completed.push_back(add_job(studio, active[i]));
    // Then 9,900 unreadable rows on studio, in the states 4 + i % 3.
    ASSERT_EQ(
        database->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9900) "
                       "INSERT INTO job(printerID, state, json) SELECT ?, 4 + i % 3, 'unreadable' FROM n;",
                       rivlet::database::parameters{rivlet::database::parameter(studio->oid)}),
        0);
    // The 100 newest finished jobs, by state and by user in turn, oldest first.
    struct stored {
        std::int64_t id;
        std::int32_t state;
        std::string user;
    };
    std::vector<stored> readable;
    // 100 readable jobs follow, newer than every unreadable row. Their states cycle through
    // canceled, aborted and completed, and their users alternate, alice for even i and bob for
    // odd.
    for (int i = 0; i < 100; ++i) {
        const std::int32_t state = finished[static_cast<std::size_t>(i) % finished.size()];
        const char* user = i % 2 == 0 ? "alice" : "bob";
        readable.push_back({add_job(studio, state, user), state, user});
    }
    // The last two active jobs, processing_stopped and pending, are added last and are studio's
    // newest rows.
    for (std::size_t i = 3; i < active.size(); ++i)
        not_completed.push_back(add_job(studio, active[i]));

    // The readable finished jobs, newest first, that pass the test, at most limit of them.
    const auto newest = [&](const std::function<bool(const stored&)>& passes, std::size_t limit) {
        std::vector<std::string> ids;
        for (auto it = readable.rbegin(); it != readable.rend() && ids.size() < limit; ++it)
            if (passes(*it))
                ids.push_back(std::to_string(it->id));
        return ids;
    };
    const auto as_text = [](const std::vector<std::int64_t>& ids) {
        std::vector<std::string> text;
        for (const std::int64_t id : ids)
            text.push_back(std::to_string(id));
        return text;
    };
    const auto any = [](const stored&) { return true; };
    const struct {
        const char* which;
        int limit;
        const char* requesting_user;
        std::vector<std::string> listed;
    } lists[] = {
        {"completed", 100, nullptr, newest(any, 100)},
        {"completed", 7, nullptr, newest(any, 7)},
        {"completed", 10, "bob", newest([](const stored& s) { return s.user == "bob"; }, 10)},
        {"canceled", 5, nullptr, newest([](const stored& s) { return s.state == tavrel::canceled; }, 5)},
        {"aborted", 3, "alice",
         newest([](const stored& s) { return s.state == tavrel::aborted && s.user == "alice"; }, 3)},
        {"not-completed", 0, nullptr, as_text(not_completed)},
        {"not-completed", 2, nullptr, as_text({not_completed[0], not_completed[1]})},
        {"pending", 0, nullptr, as_text({not_completed[0], not_completed[4]})},
        {"all", 3, nullptr, as_text({not_completed[4], not_completed[3], readable.back().id})},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(std::string(list.which) + " limit " + std::to_string(list.limit) + " " +
                     (list.requesting_user != nullptr ? list.requesting_user : "everyone"));
        ipp_t* message = request_for(IPP_OP_GET_JOBS, studio);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, list.which);
        if (list.limit > 0)
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", list.limit);
        if (list.requesting_user != nullptr) {
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         list.requesting_user);
            ippAddBoolean(message, IPP_TAG_OPERATION, "my-jobs", 1);
        }
        // job-name and job-originating-user-name are asked for so the test can see that each
        // listed job was read from its JSON.
        const char* wanted[] = {"job-id", "job-name", "job-originating-user-name", "job-state"};
        ippAddStrings(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                      wanted);
        // The server runs in this process, so its log to stderr is captured here. If an unreadable
        // row had been read, the log would contain "passed over as damaged".
        CaptureStderr();
        const answer got = post(message);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(got.ipp_status, IPP_STATUS_OK);
        EXPECT_EQ(got.values.count("job-id") ? got.values.at("job-id") : std::vector<std::string>(),
                  list.listed);
        // Each listed job is a readable one, with its name and user.
        const std::size_t count = list.listed.size();
        const std::vector<std::string> names =
            got.values.count("job-name") ? got.values.at("job-name") : std::vector<std::string>();
        EXPECT_EQ(names.size(), count);
        for (const std::string& name : names)
            EXPECT_EQ(name.rfind("job in state ", 0), 0u) << name;
        if (list.requesting_user != nullptr && count > 0) {
            EXPECT_EQ(got.values.at("job-originating-user-name"),
                      std::vector<std::string>(count, list.requesting_user));
        }
        EXPECT_EQ(log.find("passed over as damaged"), std::string::npos) << log.substr(0, 2000);
    }
}

// Get-Jobs among 1,300 readable jobs of one printer, stored behind 700 older rows that cannot be read,
// lists at most job::most_listed jobs: the newest of those it selects, in the order of its which-jobs. A
// smaller limit cuts that list and a larger one does not lift the bound; no older row is read, which
// would log it as damaged.
TEST_F(IppOperations, GetJobsListsTheNewestJobsUpToItsBound) {
    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    // Inserts rows for studio that alternate between stored states 0 and 6 by i % 2. The
    // expectations below treat those two states as pending and completed.
    const auto insert_rows = [this, &database](int rows, const char* json) {
        return database->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                              "INSERT INTO job(printerID, state, json) SELECT ?, "
                              "CASE i % 2 WHEN 0 THEN 0 ELSE 6 END, ? FROM n;",
                              rivlet::database::parameters{rivlet::database::parameter(std::int64_t{rows}),
                                                           rivlet::database::parameter(studio->oid),
                                                           rivlet::database::parameter(std::string(json))});
    };
    // The 700 unreadable rows are inserted first, so they are older than every readable one.
    ASSERT_EQ(insert_rows(700, "unreadable"), 0);
    ASSERT_EQ(insert_rows(1300, "readable"), 0);
    // Turns the 1300 rows marked 'readable' into JSON objects carrying their own oid, printer,
    // state, a name and the user alice.
    ASSERT_EQ(
        database->exec("UPDATE job SET json = json_object('oid', oid, 'printer_id', printerID, 'state', "
                       "state, 'name', 'bulk job ' || oid, 'username', 'alice') WHERE json = 'readable';"),
        0);
    struct bulk_job {
        std::int64_t id;
        std::int32_t state;
    };
    std::vector<bulk_job> readable; // oldest first
    // Reads back the readable ids and states oldest first, to build every expectation from what is
    // stored.
    const smart_ref<rivlet::database::statement> rows =
        database->select("SELECT oid, state FROM job WHERE json != 'unreadable' ORDER BY oid;");
    while (rows->step())
        readable.push_back({rows->column_int64(0), static_cast<std::int32_t>(rows->column_int64(1))});
    ASSERT_EQ(readable.size(), 1300u);
    const std::size_t bound = static_cast<std::size_t>(airprint::job::most_listed);
    // Each state holds 650 readable jobs. With the bound below 650, every list is long enough to
    // be cut by the bound rather than run out.
    ASSERT_LT(bound, readable.size() / 2) << "every list below is to meet the bound";

    // The newest bound jobs in the states, in the order asked, cut at limit (0 for none).
    const auto expected = [&](const std::vector<std::int32_t>& in, bool newest_first, std::size_t limit) {
        std::vector<std::int64_t> kept;
        for (auto it = readable.rbegin(); it != readable.rend() && kept.size() < bound; ++it)
            if (std::find(in.begin(), in.end(), it->state) != in.end())
                kept.push_back(it->id);
        if (!newest_first)
            std::reverse(kept.begin(), kept.end());
        if (limit > 0 && kept.size() > limit)
            kept.resize(limit);
        std::vector<std::string> ids;
        for (const std::int64_t id : kept)
            ids.push_back(std::to_string(id));
        return ids;
    };
    const std::vector<std::int32_t> both = {tavrel::pending, tavrel::completed};
    const struct {
        const char* which;
        int limit;
        std::vector<std::string> listed;
    } lists[] = {
        {"all", 0, expected(both, true, 0)},
        {"all", 3, expected(both, true, 3)},
        {"all", 1000, expected(both, true, 0)},
        {"completed", 0, expected({tavrel::completed}, true, 0)},
        {"not-completed", 0, expected({tavrel::pending}, false, 0)},
        {"not-completed", 2, expected({tavrel::pending}, false, 2)},
        {"pending", 501, expected({tavrel::pending}, false, 0)},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(std::string(list.which) + " limit " + std::to_string(list.limit));
        ipp_t* message = request_for(IPP_OP_GET_JOBS, studio);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, list.which);
        if (list.limit > 0)
            ippAddInteger(message, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", list.limit);
        ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
        CaptureStderr();
        const answer got = post(message);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(got.ipp_status, IPP_STATUS_OK);
        const std::vector<std::string> ids =
            got.values.count("job-id") ? got.values.at("job-id") : std::vector<std::string>();
        // Whatever the limit asked, no answer may list more jobs than the bound.
        EXPECT_LE(ids.size(), bound);
        EXPECT_TRUE(ids == list.listed) << ids.size() << " listed, " << list.listed.size() << " expected";
        EXPECT_EQ(log.find("passed over as damaged"), std::string::npos) << log.substr(0, 2000);
    }
}

// On a secure printer a job's name and user are shown only to its owner, proven by the logon check of
// the credentials sent over TLS: without them, with them in the clear (where they are not checked), as
// another user, or by requesting-user-name alone, a job shows its id, URIs, state and reasons only. A
// wrong password is challenged; "my-jobs" takes the credentials as Print-Job does.
TEST_F(IppOperations, OnASecurePrinterOnlyAJobsProvenOwnerSeesWhoseItIs) {
    int logons = 0;
    // Only alice and bob with the password "secret" pass the logon check.
    operations_host.logon = [&logons](const std::string& user, const std::string& password) {
        ++logons;
        return (user == "alice" || user == "bob") && password == "secret";
    };
    // alice's pending job is older than bob's completed one, so a newest-first Get-Jobs lists
    // bob's job first.
    const std::int64_t alices = add_job(secure, tavrel::pending, "alice");
    const std::int64_t bobs = add_job(secure, tavrel::completed, "bob");
    const std::string alices_name = "job in state " + std::to_string(tavrel::pending);
    const std::string bobs_name = "job in state " + std::to_string(tavrel::completed);
    // What a job shows to someone not proven as its owner: its id, both URIs, its state and its
    // reasons, in this order.
    const std::vector<std::string> others_view = {"job-id", "job-printer-uri", "job-uri", "job-state",
                                                  "job-state-reasons"};
    const auto values_of = [](const answer& got, const char* name) {
        return got.values.count(name) ? got.values.at(name) : std::vector<std::string>();
    };
    const auto ids = [](std::vector<std::int64_t> listed) {
        std::vector<std::string> text;
        for (const std::int64_t id : listed)
            text.push_back(std::to_string(id));
        return text;
    };
    const struct {
        const char* name;
        const char* credentials;
        bool tls;
        // Get-Job-Attributes of alice's job.
        int attributes_status;
        bool alices_shown;
        // Get-Jobs of all jobs: the users shown.
        std::vector<std::string> users_listed;
        // Get-Jobs with my-jobs: the status and the jobs listed.
        int mine_status;
        std::vector<std::string> mine;
    } rows[] = {
        {"no credentials in the clear", "", false, 200, false, {}, 426, {}},
        {"no credentials over TLS", "", true, 200, false, {}, 401, {}},
        {"the owner's credentials in the clear", "alice:secret", false, 200, false, {}, 426, {}},
        {"the owner's name with a wrong password", "alice:wrong", true, 401, false, {}, 401, {}},
        {"another user's credentials", "bob:secret", true, 200, false, {"bob"}, 200, ids({bobs})},
        {"the owner's credentials", "alice:secret", true, 200, true, {"alice"}, 200, ids({alices})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Reset for each row, since the count checked at the end covers this row's three requests
        // only.
        logons = 0;
        // Every request names alice, which proves nothing.
        const auto named_alice = [this](ipp_op_t operation) {
            ipp_t* message = request_for(operation, secure);
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "alice");
            ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
            return message;
        };
        ipp_t* attributes = named_alice(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddInteger(attributes, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(alices));
        const answer job = post(attributes, r.credentials, r.tls);
        EXPECT_EQ(job.http_status, r.attributes_status) << job.head;
        if (r.attributes_status == 200) {
            EXPECT_EQ(job.ipp_status, IPP_STATUS_OK);
            if (r.alices_shown) {
                EXPECT_EQ(values_of(job, "job-name"), std::vector<std::string>{alices_name});
                EXPECT_EQ(values_of(job, "job-originating-user-name"), std::vector<std::string>{"alice"});
                EXPECT_EQ(values_of(job, "time-at-creation").size(), 1u);
            } else {
                // Starts after the two leading names, or at the end of an empty list, so that an
                // answer with no attributes compares as empty rather than reading past it.
                EXPECT_EQ(
                    std::vector<std::string>(job.names.begin() + std::min<std::size_t>(2, job.names.size()),
                                             job.names.end()),
                    others_view);
                EXPECT_EQ(values_of(job, "job-id"), ids({alices}));
            }
        }

        ipp_t* everyone = named_alice(IPP_OP_GET_JOBS);
        ippAddString(everyone, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        const answer all = post(everyone, r.credentials, r.tls);
        EXPECT_EQ(all.http_status, r.attributes_status) << all.head;
        if (r.attributes_status == 200) {
            // Both jobs are always listed, newest first. Only the job of the proven user carries
            // its user and name.
            EXPECT_EQ(values_of(all, "job-id"), ids({bobs, alices}));
            EXPECT_EQ(values_of(all, "job-originating-user-name"), r.users_listed);
            std::vector<std::string> names;
            for (const std::string& user : r.users_listed)
                names.push_back(user == "alice" ? alices_name : bobs_name);
            EXPECT_EQ(values_of(all, "job-name"), names);
            EXPECT_EQ(values_of(all, "job-state").size(), 2u);
        }

        ipp_t* mine = named_alice(IPP_OP_GET_JOBS);
        ippAddString(mine, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddBoolean(mine, IPP_TAG_OPERATION, "my-jobs", 1);
        const answer own = post(mine, r.credentials, r.tls);
        EXPECT_EQ(own.http_status, r.mine_status) << own.head;
        // With my-jobs the credentials decide the user: bob sees only his job and alice only hers.
        // Refused requests list nothing.
        EXPECT_EQ(values_of(own, "job-id"), r.mine);
        EXPECT_EQ(values_of(own, "job-originating-user-name").size(), r.mine.size());
        if (r.mine_status == 401) {
            EXPECT_NE(own.head.find("WWW-Authenticate: Basic"), std::string::npos) << own.head;
        }
        if (r.mine_status == 426) {
            EXPECT_NE(own.head.find("Upgrade: TLS/1.2, HTTP/1.1"), std::string::npos) << own.head;
        }
        // Each request with credentials over TLS is checked once; none in the clear.
        EXPECT_EQ(logons, r.tls && std::strchr(r.credentials, ':') != nullptr ? 3 : 0);
    }
}

} // namespace
