// Tests of IPP request intake: the same message and document however the body is split, framing as
// libcups frames, the bounds of the attribute section and the document, spool files that never
// outlive their request, and real clients (libcups, curl) on loopback through the HTTP server.
#include "request.h"

#include "Rivlet/RVSocket.h"

#include "support/airprint_host.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include "airprint/ipp_bytes.h"
#include "support/text.h"
#include <cups/cups.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

using tavrel_test::parsed;
using tavrel_test::serialised;

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

// What the intake's requests are served for: the spool folder of the test that runs.
tavrel_test::airprint_host intake_host;

// A Print-Job request with a collection among its attributes.
std::string print_job_bytes() {
    ipp_t* message = ippNewRequest(IPP_OP_PRINT_JOB);
    ippSetRequestId(message, 42);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost:9631/printer/7b1c");
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "split body");
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    ipp_t* size = ippNew();
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 29700);
    ipp_t* media = ippNew();
    ippAddCollection(media, IPP_TAG_ZERO, "media-size", size);
    ippAddCollection(message, IPP_TAG_JOB, "media-col", media);
    const char* const sides[] = {"one-sided", "two-sided-long-edge"};
    ippAddStrings(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, "x-sides", 2, nullptr, sides);
    ippAddInteger(message, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
    ippDelete(size);
    ippDelete(media);
    const std::string bytes = serialised(message);
    ippDelete(message);
    return bytes;
}

std::string random_bytes(std::size_t count) {
    std::mt19937 generator(9631);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

using tavrel_test::read_file;

std::size_t files_in(const std::string& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// What the request's processing saw.
struct heard_request {
    std::string message;
    std::string document;
    bool spool_failed = false;
};
std::vector<heard_request> heard;

// A request whose processing records what it received and answers with the document's size.
class recording_request : public airprint::request {
public:
    using airprint::request::request;
    void process_ipp(const respond_function& respond) override {
        heard.push_back({serialised(message()),
                         spool_path().empty() ? std::string() : read_file(spool_path()), spool_failed()});
        respond(ipp_status_response(IPP_STATUS_OK, "spooled %llu bytes",
                                    static_cast<unsigned long long>(document_size())),
                false);
    }
};

class IppIntake : public ::testing::Test {
protected:
    void SetUp() override {
        heard.clear();
        spool_folder = folder / "Spooler";
        std::filesystem::create_directory(spool_folder);
        intake_host.spool_file = [this] {
            std::string pattern = spool_folder + "/XXXXXX";
            const int descriptor = ::mkstemp(pattern.data());
            if (descriptor < 0)
                return std::string();
            ::close(descriptor);
            return pattern;
        };
    }
    void TearDown() override { intake_host.reset(); }

    // What the intake answered a request of these bytes given to it in pieces of piece bytes (the last
    // one shorter): the status and close flag of each answer, and whether the parse stopped early.
    struct fed {
        std::vector<std::pair<int, bool>> answers;
        bool stopped = false;
    };
    fed feed(const std::string& ipp, std::size_t piece) {
        heard.clear();
        const auto incoming =
            make_ref<recording_request>(3, 1, 1, make_ref<rivlet::uri>("/"), nullptr, &intake_host);
        fed result;
        const airprint::request::respond_function respond = [&](const smart_ref<http::response>& made,
                                                                bool close) {
            result.answers.emplace_back(made->status, close);
        };
        for (std::size_t at = 0; at < ipp.size() && !result.stopped; at += piece)
            result.stopped =
                incoming->body_was_received(ipp.data() + at, std::min(piece, ipp.size() - at), respond);
        if (!result.stopped)
            incoming->message_was_received(respond);
        return result;
    }

    // Fed in pieces of piece bytes: refused with refused_status and nothing heard, or answered 200 with
    // the message libcups reads from ipp.
    void expect_fed(const std::string& ipp, std::size_t piece, bool refused, int refused_status) {
        const auto [answers, stopped] = feed(ipp, piece);
        ASSERT_EQ(answers.size(), 1u);
        if (refused) {
            EXPECT_EQ(answers[0].first, refused_status);
            // A stopped parse closes the connection; an answer at the end closes it itself.
            EXPECT_TRUE(stopped || answers[0].second);
            EXPECT_TRUE(heard.empty());
            return;
        }
        EXPECT_EQ(answers[0].first, 200);
        ASSERT_EQ(heard.size(), 1u);
        ipp_t* expected = parsed(ipp);
        ASSERT_NE(expected, nullptr);
        EXPECT_TRUE(heard[0].message == serialised(expected));
        ippDelete(expected);
    }

    tavrel_test::temp_folder folder;
    std::string spool_folder;
};

TEST_F(IppIntake, ABodySplitAnywhereGivesTheSameMessageAndDocument) {
    const std::string ipp = print_job_bytes();
    const std::string document = random_bytes(1024 * 1024);
    const std::string body = ipp + document;
    // Offsets in the IPP part: header 8 bytes, group tag, then "attributes-charset" (tag, two length
    // bytes, 18 name bytes, two length bytes, "utf-8").
    struct split {
        const char* name;
        std::vector<std::size_t> cuts;
    };
    std::vector<split> splits = {
        {"whole", {}},
        {"inside the name length", {11}},
        {"inside the value length", {31}},
        {"inside the name", {15}},
        {"inside the value", {34}},
        {"right before the end tag", {ipp.size() - 1}},
        {"right after the end tag", {ipp.size()}},
        {"the end tag and one document byte", {ipp.size() - 1, ipp.size() + 1}},
        {"inside the document", {ipp.size() + 5000, ipp.size() + 700000}},
    };
    for (std::size_t at = 1; at <= ipp.size() + 1; ++at)
        splits.push_back({"two pieces", {at}});
    std::vector<std::size_t> every_byte(body.size() - 1);
    for (std::size_t at = 1; at < body.size(); ++at)
        every_byte[at - 1] = at;
    splits.push_back({"one byte per chunk", every_byte});

    for (const split& row : splits) {
        SCOPED_TRACE(std::string(row.name) +
                     (row.cuts.size() == 1 ? " at " + std::to_string(row.cuts[0]) : ""));
        heard.clear();
        const auto incoming = make_ref<recording_request>(3, 1, 1, make_ref<rivlet::uri>("/printer/7b1c"),
                                                          nullptr, &intake_host);
        int answers = 0;
        const airprint::request::respond_function respond = [&](const smart_ref<http::response>&, bool) {
            ++answers;
        };
        std::size_t from = 0;
        std::vector<std::size_t> cuts = row.cuts;
        cuts.push_back(body.size());
        for (const std::size_t to : cuts) {
            ASSERT_FALSE(incoming->body_was_received(body.data() + from, to - from, respond));
            from = to;
        }
        EXPECT_EQ(answers, 0);
        incoming->message_was_received(respond);
        EXPECT_EQ(answers, 1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_TRUE(heard[0].message == ipp);
        EXPECT_EQ(heard[0].document.size(), document.size());
        EXPECT_TRUE(heard[0].document == document);
        EXPECT_FALSE(heard[0].spool_failed);
    }
    // Each request deleted the spool file that nothing took.
    EXPECT_EQ(files_in(spool_folder), 0u);
}

// Tags 0x08 to 0x0F are group delimiters to libcups: whatever follows them is framed as it is.
TEST_F(IppIntake, ReservedGroupTagsAreFramedAsLibcupsFramesThem) {
    for (const unsigned char group : {0x08, 0x0F}) {
        SCOPED_TRACE(static_cast<int>(group));
        heard.clear();
        std::string ipp("\x02\x00\x00\x0B\x00\x00\x00\x07", 8);
        ipp += '\x01';
        ipp += std::string("\x47\x00\x12", 3) + "attributes-charset" + std::string("\x00\x05", 2) + "utf-8";
        ipp += std::string("\x48\x00\x1B", 3) + "attributes-natural-language" + std::string("\x00\x05", 2) +
               "en-us";
        ipp += static_cast<char>(group);
        ipp += std::string("\x44\x00\x05", 3) + "which" + std::string("\x00\x03", 2) + "all";
        ipp += '\x03';
        ipp_t* expected = parsed(ipp);
        ASSERT_NE(expected, nullptr);
        const std::string document = random_bytes(40000);

        const auto incoming =
            make_ref<recording_request>(3, 1, 1, make_ref<rivlet::uri>("/"), nullptr, &intake_host);
        const airprint::request::respond_function respond = [](const smart_ref<http::response>&, bool) {};
        const std::string body = ipp + document;
        ASSERT_FALSE(incoming->body_was_received(body.data(), 12, respond));
        ASSERT_FALSE(incoming->body_was_received(body.data() + 12, body.size() - 12, respond));
        incoming->message_was_received(respond);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].message, serialised(expected));
        EXPECT_NE(ippFindAttribute(incoming->message(), "which", IPP_TAG_KEYWORD), nullptr);
        EXPECT_TRUE(heard[0].document == document);
        ippDelete(expected);
    }
}

// A request spools through the host it was made for and through no other; made for none, it keeps no
// document and answers that it could not spool it.
TEST_F(IppIntake, ADocumentIsSpooledByTheRequestsOwnHostOrNotAtAll) {
    tavrel_test::temp_folder other_folder;
    tavrel_test::airprint_host other_host;
    other_host.spool_file = [&other_folder] { return other_folder / "spooled"; };
    const std::string body = print_job_bytes() + random_bytes(5000);
    const struct {
        const char* name;
        airprint::host* serving;
        std::size_t in_spool_folder;
        std::size_t in_other_folder;
    } rows[] = {
        {"the intake's host", &intake_host, 1, 0},
        {"another host", &other_host, 0, 1},
        {"no host", nullptr, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        heard.clear();
        const auto incoming =
            make_ref<recording_request>(3, 1, 1, make_ref<rivlet::uri>("/"), nullptr, row.serving);
        std::vector<int> statuses;
        const airprint::request::respond_function respond = [&statuses](const smart_ref<http::response>& made,
                                                                        bool) {
            const auto* answer = dynamic_cast<const airprint::response*>(made.get());
            statuses.push_back(answer != nullptr && answer->ipp() != nullptr ? ippGetStatusCode(answer->ipp())
                                                                             : -1);
        };
        ASSERT_FALSE(incoming->body_was_received(body.data(), body.size(), respond));
        incoming->message_was_received(respond);
        EXPECT_EQ(files_in(spool_folder), row.in_spool_folder);
        EXPECT_EQ(files_in(other_folder.path()), row.in_other_folder);
        EXPECT_EQ(statuses,
                  std::vector<int>{row.serving != nullptr ? IPP_STATUS_OK : IPP_STATUS_ERROR_INTERNAL});
        ASSERT_EQ(heard.size(), row.serving != nullptr ? 1u : 0u);
        if (row.serving != nullptr) {
            EXPECT_EQ(heard[0].document, body.substr(print_job_bytes().size()));
        }
    }
}

// Bound before any test runs: the first binding that matches takes the request, and the manager's
// tests bind every path.
const bool test_binding_bound = [] {
    http::server::bind_post(
        "/ipp-intake", "application/ipp",
        [](const smart_ref<http::connection>& source, std::int32_t method, std::uint16_t major,
           std::uint16_t minor, const smart_ref<rivlet::uri>& target) -> smart_ref<http::request> {
            return make_ref<recording_request>(method, major, minor, target, source, &intake_host);
        },
        airprint::ipp_body_was_received, airprint::ipp_message_was_received);
    return true;
}();

// The server: a listener on a free loopback port whose connections the HTTP server parses, with a
// binding that makes recording requests.
class IppIntakeServer : public IppIntake {
protected:
    void SetUp() override {
        IppIntake::SetUp();
        ASSERT_TRUE(test_binding_bound);
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
    }
    void TearDown() override {
        acceptor->close();
        tavrel_test::run_until([] { return http::server::connection_count() == 0; }, 100);
        IppIntake::TearDown();
    }
    void accept_next() {
        acceptor->accept(0, [this](rivlet::status status, smart_ref<rivlet::socket> socket,
                                   const unsigned char*, unsigned long long) {
            if (status != 0 || !socket)
                return;
            ++accepted;
            http::server::make_connection()->run(socket);
            accept_next();
        });
    }

    // Runs work on another thread while the run loop serves.
    void serve_while(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        tavrel_test::run_until([&] { return done.load(); }, 60000);
        worker.join();
    }

    std::string run(const std::string& command) {
        std::string output;
        serve_while([&] {
            FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
            char buffer[4096];
            std::size_t n;
            while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                output.append(buffer, n);
            if (pipe != nullptr)
                ::pclose(pipe);
        });
        return output;
    }

    int connect_client() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval guard{30, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    // Sends a POST head announcing length body bytes and then sent, and reads until the server closes.
    struct exchange_result {
        std::string received;
        bool closed = false;
    };
    exchange_result post(std::size_t length, const std::string& sent) {
        exchange_result result;
        serve_while([&] {
            const int s = connect_client();
            if (s < 0)
                return;
            const std::string head = "POST /ipp-intake HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                     "application/ipp\r\nContent-Length: " +
                                     std::to_string(length) + "\r\n\r\n";
            const std::string bytes = head + sent;
            tavrel_test::send_all(s, bytes);
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    result.closed = n == 0 || errno == ECONNRESET;
                    break;
                }
                result.received.append(buffer, static_cast<std::size_t>(n));
                // An answer that keeps the connection ends the exchange with its IPP body.
                const std::size_t end = result.received.find("\r\n\r\n");
                const std::size_t length_at = result.received.find("Content-Length: ");
                if (end != std::string::npos && length_at != std::string::npos &&
                    result.received.find("Connection: Keep-Alive") != std::string::npos &&
                    result.received.size() >= end + 4 + std::stoul(result.received.substr(length_at + 16)))
                    break;
            }
            ::close(s);
        });
        return result;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/ipp-intake"; }

    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    int accepted = 0;
};

// The IPP status and status-message of an answer's body.
std::pair<int, std::string> ipp_answer(const std::string& body) {
    ipp_t* message = parsed(body);
    if (message == nullptr)
        return {-1, std::string()};
    ipp_attribute_t* text = ippFindAttribute(message, "status-message", IPP_TAG_TEXT);
    const std::pair<int, std::string> result{ippGetStatusCode(message),
                                             text != nullptr ? ippGetString(text, 0, nullptr) : ""};
    ippDelete(message);
    return result;
}

TEST_F(IppIntakeServer, LibcupsClientSendsChunkedAndAsksAgainOnTheSameConnection) {
    const std::string document = random_bytes(300000);
    int first_status = -1;
    int second_status = -1;
    std::string first_text;
    std::string second_text;
    serve_while([&] {
        http_t* connection =
            httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
        if (connection == nullptr)
            return;
        ipp_t* job = parsed(print_job_bytes());
        http_status_t status = cupsSendRequest(connection, job, "/ipp-intake", CUPS_LENGTH_VARIABLE);
        for (std::size_t at = 0; status == HTTP_STATUS_CONTINUE && at < document.size(); at += 7000)
            status = cupsWriteRequestData(connection, document.data() + at,
                                          std::min<std::size_t>(7000, document.size() - at));
        ipp_t* answer = cupsGetResponse(connection, "/ipp-intake");
        if (answer != nullptr) {
            first_status = ippGetStatusCode(answer);
            if (ipp_attribute_t* text = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT))
                first_text = ippGetString(text, 0, nullptr);
            ippDelete(answer);
        }
        ippDelete(job);
        ipp_t* query = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://localhost/printer/1");
        answer = cupsDoRequest(connection, query, "/ipp-intake");
        if (answer != nullptr) {
            second_status = ippGetStatusCode(answer);
            if (ipp_attribute_t* text = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT))
                second_text = ippGetString(text, 0, nullptr);
            ippDelete(answer);
        }
        httpClose(connection);
    });
    EXPECT_EQ(first_status, IPP_STATUS_OK);
    EXPECT_EQ(first_text, "spooled 300000 bytes");
    EXPECT_EQ(second_status, IPP_STATUS_OK);
    EXPECT_EQ(second_text, "spooled 0 bytes");
    EXPECT_EQ(accepted, 1);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].document == document);
    EXPECT_TRUE(heard[1].document.empty());
    tavrel_test::run_until([this] { return files_in(spool_folder) == 0; }, 5000);
    EXPECT_EQ(files_in(spool_folder), 0u);
}

TEST_F(IppIntakeServer, CurlWithExpectContinueGetsAnswersOnOneConnection) {
    const std::string request_file = folder / "request.bin";
    std::ofstream(request_file, std::ios::binary) << print_job_bytes() << random_bytes(100000);
    const std::string first = folder / "first.bin";
    const std::string second = folder / "second.bin";
    const std::string options = " -sS --http1.1 -H 'Content-Type: application/ipp' -H 'Expect: 100-continue' "
                                "--data-binary @" +
                                request_file + " -w '%{http_code} %{num_connects}\\n' ";
    const std::string output = run("curl" + options + "-o " + first + " " + url() + " --next" + options +
                                   "-o " + second + " " + url());
    EXPECT_EQ(output, "200 1\n200 0\n");
    for (const std::string& answer : {first, second}) {
        const auto [status, text] = ipp_answer(read_file(answer));
        EXPECT_EQ(status, IPP_STATUS_OK);
        EXPECT_EQ(text, "spooled 100000 bytes");
    }
    EXPECT_EQ(accepted, 1);
}

TEST_F(IppIntakeServer, AnswersCarryTheRequestsVersionIdAndLengthAndKeepTheConnection) {
    const std::string ipp = print_job_bytes();
    const exchange_result result = post(ipp.size(), ipp);
    const std::size_t end = result.received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << result.received;
    const std::string head = result.received.substr(0, end);
    const std::string body = result.received.substr(end + 4);
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/ipp"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: Keep-Alive"), std::string::npos) << head;
    ipp_t* answer = parsed(body);
    ASSERT_NE(answer, nullptr);
    int minor = 0;
    EXPECT_EQ(ippGetVersion(answer, &minor), 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(ippGetRequestId(answer), 42);
    ipp_attribute_t* first = ippFirstAttribute(answer);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(ippGetName(first), "attributes-charset");
    EXPECT_STREQ(ippGetString(first, 0, nullptr), "utf-8");
    ipp_attribute_t* second = ippNextAttribute(answer);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(ippGetName(second), "attributes-natural-language");
    // libcups writes language tags in lower case.
    EXPECT_STRCASEEQ(ippGetString(second, 0, nullptr), "en-US");
    ippDelete(answer);
    EXPECT_EQ(files_in(spool_folder), 0u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].document.empty());
}

// A refused request leaves nothing in the spool folder, and its connection closes.
TEST_F(IppIntakeServer, OversizeSectionsAndDocumentsGet413AndLeaveNoFile) {
    const std::string ipp = print_job_bytes();
    intake_host.limit = 64 * 1024;
    // Attributes that never end, more than the section may hold.
    std::string endless = ipp.substr(0, ipp.size() - 1);
    while (endless.size() <= airprint::request::max_attribute_section)
        endless += std::string("\x44\x00\x01", 3) + "x" + std::string("\x00\x01", 2) + "a";
    // The bound itself is sent and no more: bytes the server never reads would turn its close into a
    // reset that could overtake the answer.
    endless.resize(airprint::request::max_attribute_section);
    struct row {
        const char* name;
        std::size_t announced;
        std::string sent;
    };
    const std::vector<row> rows = {
        {"section", endless.size() + 100, endless},
        {"document", ipp.size() + 200000, ipp + random_bytes(64 * 1024 + 1)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const exchange_result result = post(r.announced, r.sent);
        EXPECT_EQ(result.received.rfind("HTTP/1.1 413", 0), 0u) << result.received;
        EXPECT_NE(result.received.find("Content-Length: 0\r\n"), std::string::npos) << result.received;
        EXPECT_TRUE(result.closed);
        tavrel_test::run_until([this] { return files_in(spool_folder) == 0; }, 5000);
        EXPECT_EQ(files_in(spool_folder), 0u);
    }
    EXPECT_TRUE(heard.empty());
}

TEST_F(IppIntakeServer, AClientGoneMidDocumentLeavesNoFile) {
    const std::string ipp = print_job_bytes();
    const int s = connect_client();
    ASSERT_GE(s, 0);
    const std::string bytes = "POST /ipp-intake HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: 9000000\r\n\r\n" +
                              ipp + random_bytes(100000);
    std::thread sender([&] { ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    tavrel_test::run_until([this] { return files_in(spool_folder) == 1; });
    sender.join();
    EXPECT_EQ(files_in(spool_folder), 1u);
    // Killed: a reset rather than an orderly close.
    linger abort_close{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(s);
    EXPECT_TRUE(tavrel_test::run_until([this] { return files_in(spool_folder) == 0; }));
    EXPECT_TRUE(tavrel_test::run_until([] { return http::server::connection_count() == 0; }));
    EXPECT_TRUE(heard.empty());
}

TEST_F(IppIntakeServer, ADocumentThatCannotBeSpooledIsAnInternalError) {
    intake_host.spool_file = [this] { return spool_folder + "/gone/X123"; };
    const std::string ipp = print_job_bytes();
    const std::string body = ipp + random_bytes(5000);
    const exchange_result result = post(body.size(), body);
    const std::size_t end = result.received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << result.received;
    const auto [status, text] = ipp_answer(result.received.substr(end + 4));
    EXPECT_EQ(status, IPP_STATUS_ERROR_INTERNAL);
    EXPECT_EQ(text, "Unable to spool the document.");
    EXPECT_FALSE(result.closed);
    EXPECT_TRUE(heard.empty());
}

TEST_F(IppIntakeServer, ATruncatedSectionIsProcessedAndAnUnparsableOneGetsABare400) {
    const std::string ipp = print_job_bytes();
    const exchange_result truncated = post(40, ipp.substr(0, 40));
    EXPECT_EQ(truncated.received.rfind("HTTP/1.1 200", 0), 0u) << truncated.received;
    ASSERT_EQ(heard.size(), 1u);
    ipp_t* empty = parsed(heard[0].message);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ippFirstAttribute(empty), nullptr);
    ippDelete(empty);

    // Group tag 0 is no group to libcups.
    std::string unparsable = ipp.substr(0, 9) + std::string("\x00\x47\x00\x01", 4) + std::string(200, 'n');
    const exchange_result refused = post(unparsable.size(), unparsable);
    EXPECT_EQ(refused.received.rfind("HTTP/1.1 400", 0), 0u) << refused.received;
    EXPECT_NE(refused.received.find("Content-Length: 0\r\n"), std::string::npos) << refused.received;
    EXPECT_TRUE(refused.received.find("\r\n\r\n") + 4 == refused.received.size()) << refused.received;
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(heard.size(), 1u);
}

// Raw IPP framing, for shapes libcups does not write itself.
namespace raw {

std::string length(std::size_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}
std::string attribute(unsigned char tag, const std::string& name, const std::string& value) {
    return static_cast<char>(tag) + length(name.size()) + name + length(value.size()) + value;
}
// A begCollection: with a name a new attribute, without one a member's value.
std::string open(const std::string& name = "") {
    return attribute(IPP_TAG_BEGIN_COLLECTION, name, "");
}
// The same behind the extension tag.
std::string open_extended(const std::string& name = "") {
    return std::string("\x7F\x00\x00\x00\x34", 5) + length(name.size()) + name + length(0);
}
std::string member(const std::string& name) {
    return attribute(IPP_TAG_MEMBERNAME, "", name);
}
std::string close() {
    return attribute(IPP_TAG_END_COLLECTION, "", "");
}
// A Get-Printer-Attributes header and operation attributes; the job group has begun.
std::string head() {
    return std::string("\x02\x00\x00\x0B\x00\x00\x00\x07\x01", 9) +
           attribute(IPP_TAG_CHARSET, "attributes-charset", "utf-8") +
           attribute(IPP_TAG_LANGUAGE, "attributes-natural-language", "en") +
           attribute(IPP_TAG_URI, "printer-uri", "ipp://localhost/printer/1") + '\x02';
}
// "media-col" opened levels deep, each level a member "media-col" of the one above.
std::string opened(std::size_t levels) {
    std::string bytes = open("media-col");
    for (std::size_t level = 1; level < levels; ++level)
        bytes += member("media-col") + open();
    return bytes;
}
std::string closed(std::size_t levels) {
    std::string bytes;
    for (std::size_t level = 0; level < levels; ++level)
        bytes += close();
    return bytes;
}
const std::string end(1, '\x03');

} // namespace raw

// How deep the collections of a parsed message go.
int collection_depth_of(ipp_t* message) {
    int deepest = 0;
    for (ipp_attribute_t* attribute = ippFirstAttribute(message); attribute != nullptr;
         attribute = ippNextAttribute(message)) {
        if ((ippGetValueTag(attribute) & IPP_TAG_CUPS_MASK) != IPP_TAG_BEGIN_COLLECTION)
            continue;
        for (int index = 0; index < ippGetCount(attribute); ++index)
            deepest = std::max(deepest, 1 + collection_depth_of(ippGetCollection(attribute, index)));
    }
    return deepest;
}

// libcups reads a collection with one more frame of recursion per level: a request nested past the
// bound is refused before libcups sees it, whatever framing hides its depth, and one at the bound is
// read as libcups reads it.
TEST_F(IppIntake, CollectionsNestedPastTheBoundAreRefusedBeforeLibcupsReadsThem) {
    constexpr std::size_t bound = airprint::request::max_collection_depth;
    std::string side_by_side;
    for (int i = 0; i < 1000; ++i)
        side_by_side += raw::opened(2) + raw::closed(2);
    struct shape {
        const char* name;
        std::string attributes;
        bool refused;
        // libcups reads it in this test, confirming the depth: not the ten-thousand-level shapes,
        // which would exhaust this test's stack, nor the extension tag, which this version refuses.
        bool readable;
    };
    const shape shapes[] = {
        {"at the bound", raw::opened(bound) + raw::closed(bound), false, true},
        {"one past the bound", raw::opened(bound + 1) + raw::closed(bound + 1), true, true},
        {"ten thousand deep, never closed", raw::opened(10000), true, false},
        {"ten thousand deep, closed", raw::opened(10000) + raw::closed(10000), true, false},
        {"a thousand shallow ones side by side", side_by_side, false, true},
        {"end tags closing collections, twice to the bound",
         raw::opened(bound) + std::string(bound, '\x03') + raw::opened(bound) + std::string(bound, '\x03'),
         false, true},
        {"an end tag inside a collection ends only that one",
         raw::opened(bound) + raw::end + raw::member("media-col") + raw::open() + raw::member("media-col") +
             raw::open() + raw::closed(bound + 1),
         true, true},
        // Some libcups versions read the 32-bit tag behind 0x7F, this one reads 0x7F as a value tag.
        {"begCollection behind the extension tag",
         raw::open("media-col") + raw::member("media-col") + raw::open_extended() + raw::closed(2), true,
         false},
        {"more values of one attribute, one of them deep",
         raw::open("media-col") + raw::close() + raw::open() + raw::close() + raw::open() +
             raw::opened(bound).substr(raw::open("media-col").size()) + raw::closed(bound),
         false, true},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::string ipp = raw::head() + s.attributes + raw::end;
        if (s.readable) {
            ipp_t* read = parsed(ipp);
            ASSERT_NE(read, nullptr) << "libcups reads the shape";
            EXPECT_EQ(collection_depth_of(read) > static_cast<int>(bound), s.refused);
            ippDelete(read);
        }
        // Whole, and in pieces of 100 bytes, which the intake parses as they add up.
        for (const std::size_t piece : {ipp.size(), std::size_t{100}})
            expect_fed(ipp, piece, s.refused, 400);
    }
}

// libcups keeps every name and string value in one sorted pool, in time that grows with the square of
// how many differ: a section with more different texts than the bound is refused with 413 before
// libcups reads it, wherever they are (values, attribute names, member names), and one text repeated
// as often as the section holds is read.
TEST_F(IppIntake, MoreDifferentTextsThanTheBoundAreRefusedAndOneRepeatedIsRead) {
    constexpr std::size_t bound = airprint::request::max_distinct_texts;
    // raw::head() holds three names and their three values.
    constexpr std::size_t in_head = 6;
    const auto text = [](std::size_t n) { return "t-" + std::to_string(100000 + n); };
    // One attribute with count different values; its name is one text more.
    const auto values = [&](std::size_t count) {
        std::string bytes = raw::attribute(IPP_TAG_KEYWORD, "requested-attributes", text(0));
        for (std::size_t n = 1; n < count; ++n)
            bytes += raw::attribute(IPP_TAG_KEYWORD, "", text(n));
        return bytes;
    };
    // count attributes of different names, all of the value "v".
    const auto names = [&](std::size_t count) {
        std::string bytes;
        for (std::size_t n = 0; n < count; ++n)
            bytes += raw::attribute(IPP_TAG_KEYWORD, text(n), "v");
        return bytes;
    };
    // "media-col" with count members of different names, each an integer.
    const auto members = [&](std::size_t count) {
        std::string bytes = raw::open("media-col");
        for (std::size_t n = 0; n < count; ++n)
            bytes += raw::member(text(n)) + raw::attribute(IPP_TAG_INTEGER, "", std::string(4, '\0'));
        return bytes + raw::close();
    };
    std::string repeated = raw::attribute(IPP_TAG_KEYWORD, "requested-attributes", "job-template");
    while (repeated.size() < airprint::request::max_attribute_section - 1024)
        repeated += raw::attribute(IPP_TAG_KEYWORD, "", "job-template");
    struct shape {
        const char* name;
        std::string attributes;
        bool refused;
    };
    const shape shapes[] = {
        {"different values to the bound", values(bound - in_head - 1), false},
        {"different values one past the bound", values(bound - in_head), true},
        {"different attribute names to the bound", names(bound - in_head - 1), false},
        {"different attribute names one past the bound", names(bound - in_head), true},
        {"different member names one past the bound", members(bound - in_head), true},
        {"one value repeated", repeated, false},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::string ipp = raw::head() + s.attributes + raw::end;
        ASSERT_LT(ipp.size(), airprint::request::max_attribute_section);
        // Whole, and in pieces of 1000 bytes, which the intake parses as they add up.
        for (const std::size_t piece : {ipp.size(), std::size_t{1000}})
            expect_fed(ipp, piece, s.refused, 413);
    }
}

// The bound holds for a whole section that arrives in one piece or with its end past the bound: one
// at the bound is read, one a byte longer is refused with 413.
TEST_F(IppIntake, ASectionLongerThanTheBoundIsRefusedHoweverItArrives) {
    constexpr std::size_t bound = airprint::request::max_attribute_section;
    // A whole section of exactly size bytes: one attribute of many values, the last one filling up.
    const auto section = [](std::size_t size) {
        std::string bytes =
            raw::head() + raw::attribute(IPP_TAG_KEYWORD, "requested-attributes", "job-template");
        const std::string value = raw::attribute(IPP_TAG_KEYWORD, "", "job-template");
        while (bytes.size() + value.size() + 1000 < size)
            bytes += value;
        bytes += raw::attribute(IPP_TAG_KEYWORD, "", std::string(size - bytes.size() - 5 - 1, 'a'));
        return bytes + raw::end;
    };
    for (const std::size_t size : {bound, bound + 1}) {
        const std::string ipp = section(size);
        ASSERT_EQ(ipp.size(), size);
        for (const std::size_t piece : {ipp.size(), std::size_t{64 * 1024}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            const fed result = feed(ipp, piece);
            ASSERT_EQ(result.answers.size(), 1u);
            EXPECT_EQ(result.answers[0].first, size > bound ? 413 : 200);
            EXPECT_EQ(heard.size(), size > bound ? 0u : 1u);
        }
    }
}

// The request that crashed the service: a collection nested ten thousand levels deep, then a good
// request on the next connection.
TEST_F(IppIntakeServer, ATenThousandLevelCollectionGets400AndTheServerAnswersTheNext) {
    const std::string deep = raw::head() + raw::opened(10000) + raw::end;
    const exchange_result refused = post(deep.size(), deep);
    EXPECT_EQ(refused.received.rfind("HTTP/1.1 400", 0), 0u) << refused.received;
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(heard.empty());
    const std::string ipp = print_job_bytes();
    const exchange_result next = post(ipp.size(), ipp);
    EXPECT_EQ(next.received.rfind("HTTP/1.1 200", 0), 0u) << next.received;
    EXPECT_EQ(heard.size(), 1u);
}

} // namespace
