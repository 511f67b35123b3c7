// What the running service (a console run as root, in this test program's own network namespace) does in
// printers' folders that a local user owns, while that user swaps each folder for a link to another user's
// folder in a loop and sends jobs named after that user's private file: the file keeps its owner and
// mode, no job's file lands in the other user's folder, and a job that aborted leaves no file.
#include "configuration.h"

#include "RUPrinter.h"
#include "Rivlet/RVDatabase.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "service/support/local_users.h"
#include "support/avahi_daemon.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/own_network.h"
#include "support/pam_matrix.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr const char* tray_uuid = "61c2a9e4-0b7d-4f35-9a8e-d4c1b7f02e93";
constexpr const char* viewer_uuid = "a93e05d7-2c61-4b8f-b0e4-7f15c8d2a6b9";
constexpr uid_t alice_uid = 64371;
constexpr uid_t bob_uid = 64372;
constexpr int jobs_sent = 40;
// The other user's private file, and the name of every job.
constexpr const char* secret_name = "secret.pdf";
constexpr const char* secret_text = "alice's own words";

// Exchanges two names in a loop, as the folder's owner may, until it goes; the names stand as they did
// at the start once it has gone.
class swapping_loop {
public:
    swapping_loop(std::string first, std::string second)
        : first_(std::move(first)), second_(std::move(second)) {
        thread_ = std::thread([this] {
            while (!stop_)
                if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0)
                    ++swaps_;
        });
    }
    ~swapping_loop() {
        stop_ = true;
        thread_.join();
        if (swaps_ % 2 != 0)
            ::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE);
    }
    swapping_loop(const swapping_loop&) = delete;
    swapping_loop& operator=(const swapping_loop&) = delete;

    long swaps() const { return swaps_; }

private:
    std::string first_;
    std::string second_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

class FolderReach : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = tavrel_test::local_users::cannot_run(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        users = std::make_unique<tavrel_test::local_users>(
            folder.path(),
            "alice:x:64371:64371::" + home("alice") + ":/usr/sbin/nologin\n" +
                "bob:x:64372:64372::" + home("bob") + ":/usr/sbin/nologin\n",
            "alice:alice-pw:tavrel\nbob:bob-pw:tavrel\n");
        ASSERT_TRUE(users->ready());

        // Alice keeps a private file in a folder others may list; bob owns the printers' folders, and a
        // link beside each to alice's folder. Both reach their homes, as users do.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
        ASSERT_TRUE(user_folder(folder / "home", 0));
        ASSERT_TRUE(user_folder(home("alice"), alice_uid));
        std::ofstream(secret()) << secret_text;
        ASSERT_EQ(::chown(secret().c_str(), alice_uid, alice_uid), 0);
        ASSERT_EQ(::chmod(secret().c_str(), 0600), 0);
        ASSERT_TRUE(user_folder(home("bob"), bob_uid));
        for (const char* name : {"prints", "viewed"}) {
            ASSERT_TRUE(user_folder(home("bob") + "/" + name, bob_uid));
            const std::string link = home("bob") + "/" + name + "-link";
            ASSERT_EQ(::symlink(home("alice").c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), bob_uid, bob_uid), 0);
        }
        // A secure printer that keeps its jobs in bob's folder, and one that opens them with a program.
        ASSERT_TRUE(tavrel_test::save_secure_folder_printer(tray_uuid, "Tray", home("bob") + "/prints"));
        const auto viewer = make_ref<tavrel::printer>();
        viewer->uuid = viewer_uuid;
        viewer->name = "Viewer";
        viewer->display_name = "Viewer";
        viewer->type = tavrel::printer::virtual_printer;
        viewer->set<int>("virtual", tavrel::printer::open_with_program);
        viewer->directory = home("bob") + "/viewed";
        ASSERT_TRUE(viewer->save(true));
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        ASSERT_TRUE(settings);
        settings->set_helper_path(TAVREL_TASK_STANDIN);
        ASSERT_TRUE(settings->save(true));

        // Bob sits at the console: a program printer's task runs in his session, as him.
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << errno;
        run_mounted = true;
        std::filesystem::create_directories("/run/systemd/sessions");
        std::ofstream("/run/systemd/sessions/1")
            << "UID=" << bob_uid << "\nUSER=bob\nSEAT=seat0\nACTIVE=1\nSTATE=active\nTYPE=x11\nDISPLAY=:1\n";

        running = tavrel_test::console_run(folder.path());
        ASSERT_EQ(tavrel_test::serves(*running), "");
    }
    void TearDown() override {
        if (running)
            running->stop_with(SIGTERM);
        if (run_mounted)
            ::umount2("/run", MNT_DETACH);
    }

    std::string home(const std::string& user) const { return folder / ("home/" + user); }
    std::string secret() const { return home("alice") + "/" + secret_name; }

    static bool user_folder(const std::string& path, uid_t owner) {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        return ::chown(path.c_str(), owner, owner) == 0 && ::chmod(path.c_str(), 0755) == 0;
    }

    // Sends jobs_sent Print-Jobs named after alice's file to the printer, over TLS with credentials when
    // given; how many were taken.
    int send_jobs(const char* uuid, const char* credentials) {
        const std::string scheme = credentials != nullptr ? "https" : "http";
        const std::string request = folder / (std::string(uuid) + ".ipp");
        std::ofstream(request, std::ios::binary) << tavrel_test::print_job_request(
            std::string("ipp://127.0.0.1:9631/printer/") + uuid, "bob", secret_name, "%PDF-1.4\n%%EOF\n");
        int taken = 0;
        for (int job = 0; job < jobs_sent; ++job) {
            const std::string answer = folder / "answer";
            std::filesystem::remove(answer);
            tavrel_test::run_command(
                std::string("curl -sS -m 60 -k --http1.1 ") +
                (credentials != nullptr ? std::string("-u ") + credentials + " " : std::string()) + "-o " +
                answer + " -H 'Content-Type: application/ipp' --data-binary @" + request + " " + scheme +
                "://127.0.0.1:9631/printer/" + uuid);
            const std::string body = tavrel_test::read_file(answer);
            if (body.size() >= 4 && body[2] == 0 && static_cast<unsigned char>(body[3]) < 0x80)
                ++taken;
        }
        return taken;
    }

    // What alice's folder holds, and whether her file is still hers alone, as she left it.
    void expect_alices_file_untouched() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home("alice")))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{secret_name});
        struct stat info {};
        ASSERT_EQ(::lstat(secret().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, alice_uid);
        EXPECT_EQ(info.st_gid, alice_uid);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(tavrel_test::read_file(secret()), secret_text);
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::unique_ptr<tavrel_test::local_users> users;
    bool run_mounted = false;
    std::unique_ptr<tavrel_test::service_process> running;
};

// Bob's jobs to the secure printer, as bob with his password: each file the service made is handed to him
// at its task's start, through the file itself, never by its path through the folder he swaps.
TEST_F(FolderReach, ASwappedSecurePrintersFolderHandsOverOnlyTheJobsOwnFiles) {
    int taken = 0;
    long swaps = 0;
    {
        const swapping_loop loop(home("bob") + "/prints", home("bob") + "/prints-link");
        taken = send_jobs(tray_uuid, "bob:bob-pw");
        swaps = loop.swaps();
    }
    EXPECT_GT(swaps, 0);
    EXPECT_GT(taken, 0) << running->read_available();
    // Each job's task ends, and with it its job.
    const std::string prints = home("bob") + "/prints";
    EXPECT_TRUE(tavrel_test::wait_until([&] {
        return tavrel_test::count_of(running->read_available(), "bytes: ") >= static_cast<std::size_t>(taken);
    }));
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    expect_alices_file_untouched();
    // What bob's folder holds are the jobs' own files, each his.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(prints)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path();
        EXPECT_EQ(info.st_uid, bob_uid) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, taken);
}

// Jobs to the program printer, which bob's session takes: each file goes to bob through itself, and as the
// program never reports, each job aborts and its file goes from the folder it was made in.
TEST_F(FolderReach, ASwappedProgramPrintersFolderKeepsNothingOfAbortedJobs) {
    int taken = 0;
    long swaps = 0;
    {
        const swapping_loop loop(home("bob") + "/viewed", home("bob") + "/viewed-link");
        taken = send_jobs(viewer_uuid, nullptr);
        swaps = loop.swaps();
    }
    EXPECT_GT(swaps, 0);
    // A job whose program never reports is answered that it failed: each file made is a job taken.
    EXPECT_EQ(taken, 0);
    const std::string viewed = home("bob") + "/viewed";
    const auto empty = [&viewed] { return std::filesystem::is_empty(viewed); };
    EXPECT_TRUE(tavrel_test::wait_until(empty)) << running->read_available();
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    const std::string log = running->log();
    const std::size_t made = tavrel_test::count_of(log, "setting job filename");
    EXPECT_GT(made, 0u) << log;
    EXPECT_EQ(tavrel_test::count_of(log, ": aborted"), made) << log;
    EXPECT_EQ(log.find("could not be handed"), std::string::npos) << log;
    expect_alices_file_untouched();
    EXPECT_TRUE(empty());
}

} // namespace
