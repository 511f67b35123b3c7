// The pool of texts that parsed requests hold, shared by many addresses: the running service (in this
// test program's own network namespace) takes Print-Jobs of as many different texts as one may carry
// from sixteen loopback addresses at once, and another address's ordinary requests are served beside
// them, never told busy.
#include "configuration.h"
#include "request.h"

#include "Rivlet/RVDatabase.h"

#include "service/support/first_run.h"
#include "support/loopback_peers.h"
#include "support/own_network.h"
#include "support/service_process.h"
#include "support/temp_folder.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace text_pool_peers_test {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* folder_uuid = "c4d1a7e2-6b39-4f05-8e2a-91f3b0d6c758";
constexpr int attacking_addresses = 16;
constexpr int connections_per_address = 8;
// Failure guard only: a healthy answer comes within a second or two.
constexpr int answer_guard_s = 60;

const std::string small_pdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

// One attribute as it goes on the wire: its tag, its name and its value, each with its length.
void add_attribute(std::string& bytes, ipp_tag_t tag, const std::string& name, const std::string& value) {
    bytes += static_cast<char>(tag);
    bytes += static_cast<char>(name.size() >> 8);
    bytes += static_cast<char>(name.size() & 0xff);
    bytes += name;
    bytes += static_cast<char>(value.size() >> 8);
    bytes += static_cast<char>(value.size() & 0xff);
    bytes += value;
}

// A request of the operation to the folder printer with job attributes of the names given (the value
// "v" each), then document, behind its POST head. Written here rather than by libcups, whose one
// string pool would hold every name of every connection while the requests are made.
std::string post_of(ipp_op_t operation, const std::vector<std::string>& job_attributes = {},
                    const std::string& document = std::string()) {
    std::string body = {2, 0, 0, static_cast<char>(operation), 0, 0, 0, 1};
    body += static_cast<char>(IPP_TAG_OPERATION);
    add_attribute(body, IPP_TAG_CHARSET, "attributes-charset", "utf-8");
    add_attribute(body, IPP_TAG_LANGUAGE, "attributes-natural-language", "en");
    add_attribute(body, IPP_TAG_URI, "printer-uri",
                  std::string("ipp://127.0.0.1:9631/printer/") + folder_uuid);
    add_attribute(body, IPP_TAG_NAME, "requesting-user-name", "phone");
    if (operation == IPP_OP_PRINT_JOB)
        add_attribute(body, IPP_TAG_MIMETYPE, "document-format", "application/pdf");
    if (!job_attributes.empty())
        body += static_cast<char>(IPP_TAG_JOB);
    for (const std::string& name : job_attributes)
        add_attribute(body, IPP_TAG_KEYWORD, name, "v");
    body += static_cast<char>(IPP_TAG_END);
    return std::string("POST /printer/") + folder_uuid +
           " HTTP/1.1\r\nHost: 127.0.0.1:9631\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(body.size() + document.size()) + "\r\n\r\n" + body + document;
}

// A Print-Job of the most different texts a request may carry: job attributes of names no other
// connection's requests use.
std::string largest_print_job(int connection) {
    // Besides the job attributes' names: the operation attributes' names and values, and "v".
    constexpr int fixed = 11;
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(airprint::request::max_distinct_texts) - fixed; ++i)
        names.push_back("x-" + std::to_string(connection) + "-" + std::to_string(i));
    return post_of(IPP_OP_PRINT_JOB, names, small_pdf);
}

// Where a flood's connection keeps its socket while it waits for its answer, so that the flood's end
// can cut the wait short.
struct open_socket {
    std::mutex lock;
    int fd = -1;
    bool ended = false;
};

// The IPP status of the answer to request, sent on a new connection from the loopback address from
// (its socket kept in slot meanwhile, when given); -1 when no whole answer came.
int status_of_exchange(const std::string& from, const std::string& request, open_socket* slot = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (slot != nullptr) {
        const std::lock_guard<std::mutex> hold(slot->lock);
        if (slot->ended) {
            ::close(fd);
            return -1;
        }
        slot->fd = fd;
    }
    timeval guard{answer_guard_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(9631);
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0 &&
        tavrel_test::send_all(fd, request)) {
        std::size_t whole = std::string::npos;
        char buffer[16384];
        while (whole == std::string::npos || answer.size() < whole) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = answer.find("\r\n\r\n");
            const std::size_t field = answer.find("Content-Length: ");
            if (end != std::string::npos && field != std::string::npos && field < end)
                whole = end + 4 + std::strtoul(answer.c_str() + field + 16, nullptr, 10);
        }
    }
    if (slot != nullptr) {
        const std::lock_guard<std::mutex> hold(slot->lock);
        slot->fd = -1;
    }
    ::close(fd);
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos || answer.size() < end + 12 || answer.compare(0, 12, "HTTP/1.1 200") != 0)
        return -1;
    return static_cast<unsigned char>(answer[end + 6]) << 8 | static_cast<unsigned char>(answer[end + 7]);
}

// Connections of many addresses, each sending its Print-Job again once it is answered, until stopped.
class flood {
public:
    flood(int addresses, int per_address) {
        for (int connection = 0; connection < addresses * per_address; ++connection)
            sockets_.push_back(std::make_unique<open_socket>());
        for (int address = 0; address < addresses; ++address)
            for (int i = 0; i < per_address; ++i)
                threads_.emplace_back([this, address, i, per_address] {
                    run("127.0.1." + std::to_string(address + 1), address * per_address + i);
                });
    }
    // Ends the waits under way rather than waiting for their answers.
    ~flood() {
        stopping_ = true;
        for (const auto& slot : sockets_) {
            const std::lock_guard<std::mutex> hold(slot->lock);
            slot->ended = true;
            if (slot->fd >= 0)
                ::shutdown(slot->fd, SHUT_RDWR);
        }
        for (std::thread& thread : threads_)
            thread.join();
    }
    flood(const flood&) = delete;
    flood& operator=(const flood&) = delete;

    int busy() const { return busy_; }
    int served() const { return served_; }

private:
    void run(const std::string& from, int connection) {
        const std::string request = largest_print_job(connection);
        while (!stopping_) {
            const int status =
                status_of_exchange(from, request, sockets_[static_cast<std::size_t>(connection)].get());
            if (status == IPP_STATUS_ERROR_BUSY)
                ++busy_;
            else if (status >= 0 && status < 0x100)
                ++served_;
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> busy_{0};
    std::atomic<int> served_{0};
    std::vector<std::unique_ptr<open_socket>> sockets_;
    std::vector<std::thread> threads_;
};

class TextPoolPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !tavrel_test::in_own_network())
            GTEST_SKIP() << "the service's port and loopback addresses need root and a network namespace";
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = folder_uuid;
        row->name = row->display_name = "Tray";
        row->type = tavrel::printer::virtual_printer;
        row->set<int>("virtual", tavrel::printer::keep_in_folder);
        row->directory = folder / "tray";
        std::filesystem::create_directory(row->directory);
        ASSERT_TRUE(row->save(true));
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));
        running = tavrel_test::console_run(folder.path());
        ASSERT_EQ(tavrel_test::serves(*running), "");
    }
    void TearDown() override {
        if (running)
            running->stop_with(SIGTERM);
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::unique_ptr<tavrel_test::service_process> running;
};

// Sixteen addresses of eight connections each send Print-Jobs of the most texts one may carry, more
// than the pool holds together; another address asks Get-Printer-Attributes and a small Print-Job in
// turn meanwhile: each is answered, none told busy.
TEST_F(TextPoolPeers, SixteenAddressesOfLargeRequestsLeaveAnotherAddressOrdinaryOnesServed) {
    const std::string attributes = post_of(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string print = post_of(IPP_OP_PRINT_JOB, {}, small_pdf);
    ASSERT_EQ(status_of_exchange("127.0.2.1", attributes), IPP_STATUS_OK) << running->log();

    auto attack = std::make_unique<flood>(attacking_addresses, connections_per_address);
    // Under way once the pool has turned some of the flood away and served some (a failure guard
    // bounds the wait).
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((attack->busy() == 0 || attack->served() == 0) && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling other threads' counts
    ASSERT_GT(attack->busy(), 0) << running->log();
    ASSERT_GT(attack->served(), 0);

    constexpr int rounds = 10;
    std::vector<int> statuses;
    for (int round = 0; round < rounds; ++round) {
        statuses.push_back(status_of_exchange("127.0.2.1", attributes));
        statuses.push_back(status_of_exchange("127.0.2.1", print));
    }
    // The flood's waits are cut short before the checks, which may end the test.
    attack.reset();
    for (std::size_t i = 0; i < statuses.size(); ++i)
        EXPECT_TRUE(statuses[i] >= 0 && statuses[i] < 0x100)
            << (i % 2 == 0 ? "Get-Printer-Attributes " : "Print-Job ") << i / 2 << ": " << statuses[i];
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), static_cast<int>(IPP_STATUS_ERROR_BUSY)), 0);
}

} // namespace text_pool_peers_test
