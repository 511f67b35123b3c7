// Tests of IPP requests held open while their documents arrive, through the HTTP server on loopback:
// what they keep of libcups's one string pool meanwhile, a fresh request answered beside them, the
// message a trickled request is processed with, and the bound on the texts that all requests under
// way hold together.
#include "request.h"

#include "Rivlet/RVSocket.h"

#include "support/airprint_host.h"
#include "support/loopback_peers.h"
#include "support/temp_folder.h"

#include "airprint/ipp_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// libcups's own count of the strings in its pool.
extern "C" size_t _cupsStrStatistics(size_t* alloc_bytes, size_t* total_bytes);

namespace held_intake_test {

using rivlet::make_ref;
using rivlet::smart_ref;
namespace http = rivlet::http;

tavrel_test::airprint_host held_host;
// While set, answers are kept here instead of given: their requests stay under way.
bool keep_answers = false;
std::vector<airprint::request::respond_function> kept_answers;
int processed = 0;

int attributes_of(ipp_t* message) {
    int count = 0;
    for (ipp_attribute_t* at = ippFirstAttribute(message); at != nullptr; at = ippNextAttribute(message))
        ++count;
    return count;
}

// Answers with the attributes it was processed with and the size of its document.
class counting_request : public airprint::request {
public:
    using airprint::request::request;
    void process_ipp(const respond_function& respond) override {
        ++processed;
        if (keep_answers) {
            kept_answers.push_back(respond);
            return;
        }
        respond(ipp_status_response(IPP_STATUS_OK, "%d attributes, %llu bytes", attributes_of(message()),
                                    static_cast<unsigned long long>(document_size())),
                false);
    }
};

const bool held_binding_bound = [] {
    http::server::bind_post(
        "/held-intake", "application/ipp",
        [](const smart_ref<http::connection>& source, std::int32_t method, std::uint16_t major,
           std::uint16_t minor, const smart_ref<rivlet::uri>& target) -> smart_ref<http::request> {
            return make_ref<counting_request>(method, major, minor, target, source, &held_host);
        },
        airprint::ipp_body_was_received, airprint::ipp_message_was_received);
    return true;
}();

// A request of the operation with names job attributes, each of a name no other request uses.
std::string distinct_request(ipp_op_t operation, int id, int names) {
    ipp_t* message = ippNewRequest(operation);
    ippSetRequestId(message, id);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/printer/held");
    for (int i = 0; i < names; ++i) {
        const std::string name = "x-" + std::to_string(id) + "-" + std::to_string(i);
        ippAddString(message, IPP_TAG_JOB, IPP_TAG_KEYWORD, name.c_str(), nullptr, "v");
    }
    const std::string bytes = tavrel_test::serialised(message);
    ippDelete(message);
    return bytes;
}

std::string post_head(std::size_t length) {
    return "POST /held-intake HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// The IPP status and status-message of one whole HTTP answer read from s; -1 when none came.
std::pair<int, std::string> read_answer(int s) {
    std::string received;
    char buffer[8192];
    for (;;) {
        const std::size_t end = received.find("\r\n\r\n");
        const std::size_t field = received.find("Content-Length: ");
        if (end != std::string::npos && field != std::string::npos &&
            received.size() >= end + 4 + std::stoul(received.substr(field + 16)))
            break;
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {-1, std::string()};
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ipp_t* answer = tavrel_test::parsed(received.substr(received.find("\r\n\r\n") + 4));
    if (answer == nullptr)
        return {-1, std::string()};
    ipp_attribute_t* text = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT);
    const std::pair<int, std::string> result{ippGetStatusCode(answer),
                                             text != nullptr ? ippGetString(text, 0, nullptr) : ""};
    ippDelete(answer);
    return result;
}

class HeldIntake : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(held_binding_bound);
        processed = 0;
        keep_answers = false;
        kept_answers.clear();
        spool_folder = folder / "Spooler";
        std::filesystem::create_directory(spool_folder);
        held_host.spool_file = [this] {
            std::string pattern = spool_folder + "/XXXXXX";
            const int descriptor = ::mkstemp(pattern.data());
            if (descriptor < 0)
                return std::string();
            ::close(descriptor);
            return pattern;
        };
        acceptor = make_ref<rivlet::ip::tcp::acceptor>(
            make_ref<rivlet::ip::endpoint>(make_ref<rivlet::ip::address>("127.0.0.1"), 0), AF_INET);
        ASSERT_TRUE(acceptor->is_open());
        port = static_cast<rivlet::ip::endpoint*>(acceptor->bound_endpoint().get())->port;
        accept_next();
    }
    void TearDown() override {
        kept_answers.clear();
        keep_answers = false;
        for (const int s : clients)
            ::close(s);
        acceptor->close();
        tavrel_test::run_until([] { return http::server::connection_count() == 0; });
        held_host.reset();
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
    // A client connection, complete when this returns; its reads give up after a guard.
    int connect_client() {
        const int s = tavrel_test::connect_loopback(port);
        if (s >= 0)
            clients.push_back(s);
        return s;
    }
    void serve_while(const std::function<void()>& work) { tavrel_test::serve_while(work, 60000); }
    // One whole request on a new connection, and its answer.
    std::pair<int, std::string> ask(const std::string& ipp) {
        std::pair<int, std::string> answer{-1, std::string()};
        const int s = connect_client();
        serve_while([&] {
            if (s >= 0 && tavrel_test::send_all(s, post_head(ipp.size()) + ipp))
                answer = read_answer(s);
        });
        return answer;
    }
    std::size_t spool_files() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(spool_folder))
            ++count;
        return count;
    }

    tavrel_test::temp_folder folder;
    std::string spool_folder;
    smart_ref<rivlet::ip::tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::vector<int> clients;
    int accepted = 0; // connections the service took, ever
};

TEST_F(HeldIntake, TrickledDocumentsHoldNothingOfThePoolAndAFreshRequestIsAnsweredBeside) {
    constexpr int holders = 12;
    constexpr int names = 3000;
    constexpr std::size_t document = 1000000;
    std::vector<std::string> sections;
    for (int i = 0; i < holders; ++i)
        sections.push_back(distinct_request(IPP_OP_PRINT_JOB, 100 + i, names));
    const std::string fresh = distinct_request(IPP_OP_VALIDATE_JOB, 99, names);
    // The intake reads a section again only once its body has doubled since the last try that found it
    // cut short (or at the message's end): a first piece of the document as long as the section has it
    // read, wherever the reads cut the bytes.
    std::size_t first_piece = 0;
    for (const std::string& section : sections)
        first_piece = std::max(first_piece, section.size());
    const std::string piece(first_piece, 'd');
    const std::size_t pooled_before = _cupsStrStatistics(nullptr, nullptr);

    // Each sends its head and most of its attributes, which the server reads and finds cut short; then
    // the rest of them and the first piece of its document, and waits. The server accepts meanwhile.
    std::vector<int> held(holders, -1);
    const auto cut = [&](std::size_t i) { return sections[i].size() * 7 / 10; };
    serve_while([&] {
        for (std::size_t i = 0; i < held.size(); ++i) {
            held[i] = connect_client();
            if (held[i] >= 0)
                tavrel_test::send_all(held[i], post_head(sections[i].size() + document) +
                                                   sections[i].substr(0, cut(i)));
        }
    });
    for (const int s : held)
        ASSERT_GE(s, 0);
    tavrel_test::drain();
    serve_while([&] {
        for (std::size_t i = 0; i < held.size(); ++i)
            tavrel_test::send_all(held[i], sections[i].substr(cut(i)) + piece);
    });
    // Every document has begun to be spooled: every section has been read.
    ASSERT_TRUE(tavrel_test::run_until([&] { return spool_files() == holders; }, 60000));
    const auto pooled_now = static_cast<long long>(_cupsStrStatistics(nullptr, nullptr));
    EXPECT_LT(pooled_now - static_cast<long long>(pooled_before), names);
    EXPECT_EQ(airprint::request::pooled_texts_in_all(), 0u);

    // A request of as many texts is answered, whole, while they wait.
    EXPECT_EQ(ask(fresh), std::make_pair(static_cast<int>(IPP_STATUS_OK),
                                         std::to_string(names + 3) + " attributes, 0 bytes"));
    EXPECT_EQ(processed, 1);

    // A waiting one ends its document and is processed with the message it sent at first.
    const int finishing = held.front();
    std::pair<int, std::string> finished{-1, std::string()};
    serve_while([&] {
        if (tavrel_test::send_all(finishing, std::string(document - first_piece, 'e')))
            finished = read_answer(finishing);
    });
    EXPECT_EQ(finished,
              std::make_pair(static_cast<int>(IPP_STATUS_OK), std::to_string(names + 3) + " attributes, " +
                                                                  std::to_string(document) + " bytes"));

    // The others go: their spool files with them.
    for (const int s : clients)
        ::close(s);
    clients.clear();
    EXPECT_TRUE(tavrel_test::run_until([] { return http::server::connection_count() == 0; }));
    EXPECT_TRUE(tavrel_test::run_until([&] { return spool_files() == 0; }));
    EXPECT_EQ(airprint::request::pooled_texts_in_all(), 0u);
}

TEST_F(HeldIntake, RequestsUnderWayHoldBoundedTextsTogetherAndOneBeyondIsBusy) {
    constexpr int names = 3500;
    keep_answers = true;
    // Requests whose answers wait (as a job's waits for its conversion) hold their messages.
    std::size_t each = 0;
    std::pair<int, std::string> refused{-1, std::string()};
    int taken = 0;
    for (int i = 0; i < 10 && refused.first < 0; ++i) {
        const std::string ipp = distinct_request(IPP_OP_VALIDATE_JOB, 200 + i, names);
        const int s = connect_client();
        ASSERT_GE(s, 0);
        const int before = processed;
        serve_while([&] { tavrel_test::send_all(s, post_head(ipp.size()) + ipp); });
        // Either it is processed and its answer kept, or it is refused at once.
        tavrel_test::run_until([&]() -> bool {
            if (processed > before)
                return true;
            pollfd ready{s, POLLIN, 0};
            return ::poll(&ready, 1, 0) > 0;
        });
        if (processed > before) {
            ++taken;
            if (each == 0)
                each = airprint::request::pooled_texts_in_all();
            continue;
        }
        serve_while([&] { refused = read_answer(s); });
    }
    ASSERT_GT(each, static_cast<std::size_t>(names));
    EXPECT_EQ(refused.first, IPP_STATUS_ERROR_BUSY);
    EXPECT_EQ(refused.second, "Too many requests under way; try again later.");
    // One peer holds at most the pool divided between it and one newcomer.
    EXPECT_EQ(static_cast<std::size_t>(taken), airprint::request::max_pooled_texts_in_all / 2 / each);
    EXPECT_LE(airprint::request::pooled_texts_in_all(), airprint::request::max_pooled_texts_in_all);

    // Once they are answered, their texts are given back and the next is taken.
    keep_answers = false;
    for (const auto& respond : kept_answers)
        respond(nullptr, true);
    kept_answers.clear();
    EXPECT_TRUE(tavrel_test::run_until([] { return airprint::request::pooled_texts_in_all() == 0; }));
    EXPECT_EQ(
        ask(distinct_request(IPP_OP_VALIDATE_JOB, 300, names)),
        std::make_pair(static_cast<int>(IPP_STATUS_OK), std::to_string(names + 3) + " attributes, 0 bytes"));
}

// A large section is read off the run loop: a client that leaves meanwhile leaves no text counted
// and no connection behind, and the next one is answered whole.
TEST_F(HeldIntake, ALargeSectionWhoseClientLeftWhileItWasReadLeavesNothingBehind) {
    constexpr int names = 3000;
    for (int i = 0; i < 3; ++i) {
        const std::string ipp = distinct_request(IPP_OP_VALIDATE_JOB, 400 + i, names);
        const int before = accepted;
        const int s = connect_client();
        ASSERT_GE(s, 0);
        ASSERT_TRUE(tavrel_test::send_all(s, post_head(ipp.size()) + ipp));
        ::close(s);
        clients.erase(std::find(clients.begin(), clients.end(), s));
        // Nothing is left only once the service has taken the connection: before, nothing is yet.
        EXPECT_TRUE(tavrel_test::run_until([&] {
            return accepted > before && http::server::connection_count() == 0 &&
                   airprint::request::pooled_texts_in_all() == 0;
        }));
    }
    EXPECT_EQ(
        ask(distinct_request(IPP_OP_VALIDATE_JOB, 410, names)),
        std::make_pair(static_cast<int>(IPP_STATUS_OK), std::to_string(names + 3) + " attributes, 0 bytes"));
    EXPECT_EQ(airprint::request::pooled_texts_in_all(), 0u);
}

} // namespace held_intake_test
