// Tests of a job's file when its job cannot be kept: a document whose access cannot be set never
// arrives in the printer's folder, so no file is left there that no job names.
#include "daemon_win32.h"

#include "configuration.h"

#include "Rivlet/RVDatabase.h"

#include "service/support/daemon_runs.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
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
    const bool made = the_daemon().make_job_filename(target, job, spooled, ".pdf");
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

} // namespace
