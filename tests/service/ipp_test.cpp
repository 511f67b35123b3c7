// The IPP server of the running service (a console run with a printer row, in this test program's own
// network namespace) against ipptool's own tests, and the stored bound of a request's document.
#include "configuration.h"
#include "daemon_win32.h"
#include "request.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "support/loopback_peers.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <memory>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* printer_uuid = "5f0c2e7a-81d4-4b9e-a3c6-0d7e2f18b5a9";
constexpr const char* ipptool_folder = "/usr/share/cups/ipptool/";

using tavrel_test::run_command;

class IppService : public ::testing::Test {
protected:
    void SetUp() override {
        // A first run makes the database; the printer row and the settings go in between the runs.
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        const smart_ref<tavrel::printer> row = make_ref<tavrel::printer>();
        row->uuid = printer_uuid;
        row->name = "Hall";
        row->display_name = "Hall";
        row->make = "Acme";
        row->model = "LaserWriter 9";
        ASSERT_TRUE(row->save(true));
        printer_oid = row->oid;
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        (*settings)["max-document-size"] = "100000";
        ASSERT_TRUE(settings->save(true));
    }

    // A job row of the printer, saved while the service runs (the service aborts unfinished jobs of
    // earlier runs at its start).
    std::int64_t add_job(std::int32_t state) {
        const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
        job->set_printer_id(printer_oid);
        job->set_state(state);
        job->set_name("ipptool job");
        EXPECT_TRUE(job->save(true));
        return job->oid;
    }

    // The service serving port 9631, in running.
    void StartService() {
        running = std::make_unique<tavrel_test::service_process>(folder.path(), "3");
        ASSERT_TRUE(running->started());
        ASSERT_TRUE(running->wait_for("Starting run loop")) << running->log();
        ASSERT_TRUE(tavrel_test::wait_for_port("127.0.0.1", 9631));
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::int64_t printer_oid = 0;
    std::unique_ptr<tavrel_test::service_process> running;
};

TEST_F(IppService, IpptoolTestsPassAgainstTheRunningService) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    tavrel_test::service_process& service = *running;
    const std::int64_t pending = add_job(tavrel::pending);
    const std::int64_t completed = add_job(tavrel::completed);

    const std::string printer_uri = std::string("ipp://localhost:9631/printer/") + printer_uuid;
    const struct {
        const char* test;
        std::string uri;
    } rows[] = {
        {"get-printer-attributes.test", printer_uri},
        {"get-printer-description-attributes.test", printer_uri},
        {"get-job-template-attributes.test", printer_uri},
        {"get-jobs.test", printer_uri},
        {"get-job-attributes.test", printer_uri + "/" + std::to_string(completed)},
        {"cancel-current-job.test", printer_uri},
    };
    for (const auto& row : rows) {
        const auto [code, output] =
            run_command("ipptool -T 30 -t " + row.uri + " " + ipptool_folder + row.test);
        EXPECT_EQ(code, 0) << row.test << "\n" << output;
        EXPECT_NE(output.find("[PASS]"), std::string::npos) << row.test << "\n" << output;
        EXPECT_EQ(output.find("[FAIL]"), std::string::npos) << row.test << "\n" << output;
    }
    // cancel-current-job.test canceled the one job that was not completed.
    const smart_ref<tavrel::printer::job> canceled = tavrel::printer::job::find(pending);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->state(), tavrel::canceled);
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
}

TEST_F(IppService, ADocumentOverTheStoredBoundGets413) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    tavrel_test::service_process& service = *running;

    ipp_t* message = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 (std::string("ipp://localhost:9631/printer/") + printer_uuid).c_str());
    const std::string body_file = folder / "job.bin";
    {
        std::ofstream body(body_file, std::ios::binary);
        body << tavrel_test::serialised(message);
        body << std::string(100001, 'x');
    }
    ippDelete(message);
    const auto [code, output] =
        run_command("curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/ipp' "
                    "--data-binary @" +
                    body_file + " http://127.0.0.1:9631/printer/" + printer_uuid);
    EXPECT_EQ(output, "413");
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("document larger than 100000 bytes"), std::string::npos) << service.log();
}

// Sends one POST of body to the service's port and reads until the service closes; what it answered.
// A refused request is closed before the service has read all of it: the send then ends early.
std::string post_and_read(const std::string& path, const std::string& body) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9631);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval guard{30, 0}; // failure guard only
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    std::string received;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string bytes = "POST " + path +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                  "application/ipp\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        tavrel_test::send_all(s, bytes);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(s);
    return received;
}

// One Get-Printer-Attributes whose job group holds "media-col" nested ten thousand levels deep, each
// level a member "media-col" of the one above, never closed: libcups would read one level per frame.
std::string deep_collection_request(const std::string& printer_uri) {
    const auto length = [](std::size_t value) {
        return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    };
    const auto attribute = [&length](ipp_tag_t tag, const std::string& name, const std::string& value) {
        return static_cast<char>(tag) + length(name.size()) + name + length(value.size()) + value;
    };
    std::string bytes = std::string("\x02\x00\x00\x0B\x00\x00\x00\x01", 8) + '\x01' +
                        attribute(IPP_TAG_CHARSET, "attributes-charset", "utf-8") +
                        attribute(IPP_TAG_LANGUAGE, "attributes-natural-language", "en") +
                        attribute(IPP_TAG_URI, "printer-uri", printer_uri) + '\x02' +
                        attribute(IPP_TAG_BEGIN_COLLECTION, "media-col", "");
    for (int level = 1; level < 10000; ++level)
        bytes += attribute(IPP_TAG_MEMBERNAME, "", "media-col") + attribute(IPP_TAG_BEGIN_COLLECTION, "", "");
    return bytes + '\x03';
}

TEST_F(IppService, ATenThousandLevelCollectionGets400AndTheServiceAnswersTheNextRequest) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's port needs this program's own network namespace";
    ASSERT_NO_FATAL_FAILURE(StartService());
    tavrel_test::service_process& service = *running;

    const std::string printer_uri = std::string("ipp://localhost:9631/printer/") + printer_uuid;
    const std::string deep = deep_collection_request(printer_uri);
    ASSERT_LT(deep.size(), airprint::request::max_attribute_section);
    const std::string answer = post_and_read(std::string("/printer/") + printer_uuid, deep);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer << service.read_available();

    const auto [code, output] =
        run_command("ipptool -T 30 -t " + printer_uri + " " + ipptool_folder + "get-printer-attributes.test");
    EXPECT_EQ(code, 0) << output << service.read_available();
    EXPECT_EQ(service.stop_with(SIGTERM), 0) << service.log();
    EXPECT_NE(service.log().find("IPP collections nested deeper than"), std::string::npos) << service.log();
}

} // namespace
