// Tests of a job's file when its job cannot be kept: a document whose access cannot be set never
// arrives in the printer's folder, so no file is left there that no job names, and a copy made in a
// folder swapped for a link before the failed save goes from that folder, not from where the link leads.
#include "daemon_win32.h"

#include "configuration.h"

#include "Rivlet/RVDatabase.h"

#include "service/support/daemon_runs.h"
#include "support/own_mounts.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using tavrel_test::the_daemon;

class JobFileRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureStderr();
        const bool started = daemon_impl::initialize(true, true);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(started) << log;
    }

    smart_ref<tavrel::printer> folder_printer(const std::string& directory) {
        std::filesystem::create_directories(directory);
        const smart_ref<tavrel::printer> target = make_ref<tavrel::printer>();
        target->name = "Shelf";
        target->set<int>("virtual", tavrel::printer::keep_in_folder);
        target->directory = directory;
        return target;
    }

    static std::vector<std::string> entries_of(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
};

// A spooled document that is a link cannot be given the service's access: it is not moved into the
// folder at all, where it would stay without its job, and what it leads to is left as it was.
TEST_F(JobFileRemoval, ADocumentWhoseAccessCannotBeSetIsNotMovedAndNoJobIsLeft) {
    const std::string kept = folder / "kept";
    const smart_ref<tavrel::printer> target = folder_printer(kept);
    const std::string elsewhere = folder / "elsewhere.pdf";
    std::ofstream(elsewhere) << "someone else's";
    ::chmod(elsewhere.c_str(), 0644);
    const std::string spooled = the_daemon().temp_file_name();
    ASSERT_FALSE(spooled.empty());
    std::filesystem::remove(spooled);
    ASSERT_EQ(::symlink(elsewhere.c_str(), spooled.c_str()), 0);

    const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
    job->set_name("report");
    CaptureStderr();
    const bool made = tavrel_test::made_job_file(target, job, spooled, ".pdf");
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(made) << log;
    EXPECT_TRUE(entries_of(kept).empty()) << log;
    EXPECT_EQ(job->oid, 0);
    EXPECT_TRUE(job->filename().empty());
    EXPECT_TRUE(tavrel_test::stored_jobs().empty());
    // The spooled document stays for its caller to remove; what it leads to is untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(spooled));
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    std::filesystem::remove(spooled);
}

// The printer's folder is on another file system, so the document is copied in; its owner swaps the
// folder for a link to a folder holding a file of the job's name while the copy runs, and the job's row
// then cannot be saved (the database takes no writes). Nothing of the job stays in the folder it was
// made in, and the file the link leads to stays as it was.
TEST_F(JobFileRemoval, ACopyGoesFromItsOwnFolderWhenTheSaveFailsAfterASwap) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file system of the test's own needs root";
    ASSERT_TRUE(tavrel_test::own_mount_namespace());
    const std::string shelf = folder / "shelf";
    std::filesystem::create_directories(shelf);
    ASSERT_EQ(::mount("tmpfs", shelf.c_str(), "tmpfs", 0, "mode=0755,size=1m"), 0) << errno;
    const std::string prints = shelf + "/prints";
    const smart_ref<tavrel::printer> target = folder_printer(prints);
    const std::string victim = folder / "victim";
    std::filesystem::create_directories(victim);
    std::ofstream(victim + "/report.pdf") << "someone else's";

    // The document arrives through a pipe: the test acts while the service copies it.
    const std::string spooled = the_daemon().temp_file_name();
    ASSERT_FALSE(spooled.empty());
    std::filesystem::remove(spooled);
    ASSERT_EQ(::mkfifo(spooled.c_str(), 0600), 0) << errno;

    std::thread owner([&] {
        // Open once the copy reads; bounded, so that a copy that never starts fails the test instead
        // of hanging it.
        int pipe = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((pipe = ::open(spooled.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pipe < 0)
            pipe = ::open(spooled.c_str(), O_RDWR | O_CLOEXEC); // lets a copy still to come end
        std::filesystem::rename(prints, shelf + "/moved");
        std::filesystem::create_directory_symlink(victim, prints);
        const std::string document = "%PDF-1.4\n%%EOF\n";
        (void)!::write(pipe, document.data(), document.size());
        ::close(pipe);
    });

    const smart_ref<rivlet::database::manager> database = rivlet::database::manager::instance();
    ASSERT_EQ(database->exec("PRAGMA query_only = ON;"), 0);
    const smart_ref<tavrel::printer::job> job = make_ref<tavrel::printer::job>();
    job->set_name("report");
    CaptureStderr();
    const airprint::job_file_outcome outcome = tavrel_test::make_job_file(target, job, spooled, ".pdf");
    const std::string log = GetCapturedStderr();
    owner.join();
    database->exec("PRAGMA query_only = OFF;");

    EXPECT_EQ(outcome.result, airprint::job_file_result::failed) << log;
    EXPECT_EQ(outcome.message, "unable to save job") << log;
    EXPECT_EQ(entries_of(victim), std::vector<std::string>{"report.pdf"}) << log;
    std::ifstream kept(victim + "/report.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
    EXPECT_TRUE(entries_of(shelf + "/moved").empty()) << log;
    EXPECT_EQ(job->oid, 0);
    EXPECT_TRUE(tavrel_test::stored_jobs().empty());
    std::filesystem::remove(spooled);
    ::umount2(shelf.c_str(), MNT_DETACH);
}

} // namespace
