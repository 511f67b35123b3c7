// A data folder whose service has one printer, "Shelf", that keeps each job's file in a folder of the
// test's own and whose task is the stand-in, and an ipptool client for it: the running service's
// storage tests start from it, with their storage on a disk of their own when they need one.
#pragma once

#include "RUPrinter.h"
#include "configuration.h"
#include "daemon_win32.h"

#include "Rivlet/RVDatabase.h"

#include "winapi/text.h"

#include "support/blocking_fs.h"
#include "support/own_mounts.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

namespace tavrel_test {

constexpr const char* shelf_uuid = "4b1d7c93-2e6f-4a08-9d35-c7e8a0f16b52";

constexpr const char* shelf_print_job_text = R"({
    NAME "Print-Job"
    OPERATION Print-Job
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR language attributes-natural-language en
    ATTR uri printer-uri $uri
    ATTR name requesting-user-name tester
    ATTR name job-name $job_name
    ATTR mimeMediaType document-format application/pdf
    FILE $filename
    STATUS @status@
    DISPLAY status-message
}
)";

class shelf_service : public ::testing::Test {
protected:
    // client_wait_s: how long ipptool waits for an answer.
    explicit shelf_service(int client_wait_s = 30) : client_wait_s_(client_wait_s) {}

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service's port needs this program's own network namespace";
        {
            service_process first(folder.path(), "3");
            ASSERT_TRUE(first.started());
            ASSERT_TRUE(first.wait_for("Starting run loop")) << first.log();
            ASSERT_EQ(first.stop_with(SIGTERM), 0) << first.log();
        }
        ASSERT_TRUE(rivlet::database::manager::create(winapi::utf8_to_utf16(database())));
        ASSERT_EQ(rivlet::database::manager::instance()->exec(tavrel::daemon_win32::key_statement()), 0);
        std::filesystem::create_directories(shelf);
        const rivlet::smart_ref<tavrel::printer> row = rivlet::make_ref<tavrel::printer>();
        row->uuid = shelf_uuid;
        row->name = row->display_name = "Shelf";
        row->type = tavrel::printer::virtual_printer;
        row->set<int>("virtual", tavrel::printer::keep_in_folder);
        row->directory = shelf;
        ASSERT_TRUE(row->save(true));
        const rivlet::smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));
        rivlet::database::manager::create(u":memory:");
        document = folder / "document.pdf";
        std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
    }

    std::string database() const { return folder / "Marnwick/Tavrel/data"; }
    std::string spool_folder() const { return folder / "Marnwick/Tavrel/Spooler"; }

    // Runs an ipptool test text against the shelf with the given variables and expected status.
    std::pair<int, std::string> ipptool(std::string text, const std::string& variables,
                                        const std::string& status = "successful-ok") {
        const std::size_t at = text.find("@status@");
        if (at != std::string::npos)
            text.replace(at, 8, status);
        const std::string path = folder / ("request-" + std::to_string(++requests) + ".test");
        std::ofstream(path) << text;
        return run_command("ipptool -T " + std::to_string(client_wait_s_) + " -t " + variables +
                           " ipp://localhost:9631/printer/" + shelf_uuid + " " + path);
    }
    std::pair<int, std::string> print_job(const std::string& name, const std::string& status) {
        return ipptool(shelf_print_job_text, "-d job_name=" + name + " -f " + document, status);
    }

    temp_folder folder;
    program_data_scope scope{folder.path()};
    std::string shelf = folder / "shelf";
    std::string document;
    // Clients on several threads name their test files by it.
    std::atomic<int> requests{0};

private:
    int client_wait_s_;
};

// A storage test (Base, a shelf_service) whose service keeps its storage (the data folder's "Marnwick")
// on a small file system that the test fills, mounted before the first start.
template <class Base>
class on_small_disk : public Base {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a small file system of the test's own needs root";
        ASSERT_TRUE(disk.emplace(this->folder / "Marnwick", "4m").mounted()) << errno;
        Base::SetUp();
    }

    std::optional<small_mount> disk;
};

// The same with the storage behind a file system whose calls the test makes fail (blocking_fs).
template <class Base>
class on_failing_disk : public Base {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a file system of the test's own needs root";
        ASSERT_TRUE(own_mount_namespace());
        std::filesystem::create_directories(this->folder / "disk");
        std::filesystem::create_directories(this->folder / "Marnwick");
        ASSERT_TRUE(disk.emplace(this->folder / "disk", this->folder / "Marnwick").mounted()) << errno;
        Base::SetUp();
    }

    std::optional<blocking_fs> disk;
};

} // namespace tavrel_test
