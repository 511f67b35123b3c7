// What the running service (a console run as root, in this test program's own namespaces) may do in a
// printer's folder that a local user owns: only what that user may, as the kernel checks it, whatever he
// does meanwhile; and what it leaves and tells there when a helper dies, a call fails or a task runs.
#include "configuration.h"

#include "RUPrinter.h"
#include "Rivlet/RVDatabase.h"

#include "airprint/ipp_bytes.h"
#include "service/support/first_run.h"
#include "service/support/local_users.h"
#include "support/avahi_daemon.h"
#include "support/blocking_fs.h"
#include "support/child_wait.h"
#include "support/loopback_peers.h"
#include "support/own_mounts.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// Named apart: a unity build shares the anonymous namespace with the other tests of this folder.
namespace owner_rights {

using rivlet::make_ref;
using rivlet::smart_ref;

constexpr gid_t share_gid = 64370;
// Failure guard only: every wait ends on its condition long before.
constexpr int guard_ms = 60000;
const char* const document = "%PDF-1.4\n%%EOF\n";
const char* const alice_text = "alice's own words";
const char* const root_text = "root's own words";
const char* const unreachable_failure = "the printers' folders cannot be reached now";
const char* const unwritable_failure = "the printer's folder cannot be written";

// A local user of the test's: the ids a process of that user runs with.
struct account {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
const account alice{"alice", 64371, 64371, {share_gid}};
const account bob{"bob", 64372, 64372, {share_gid}};
const account carol{"carol", 64373, 64373, {}};

// ---- what a client hears

struct ipp_answer {
    int status = -1; // no IPP answer came
    int job_id = 0;
    std::string message;

    bool accepted() const { return status >= 0 && status < 0x0400; }
};

ipp_answer answer_of(const std::string& bytes) {
    ipp_answer answer;
    ipp_t* message = bytes.size() < 8 ? nullptr : tavrel_test::parsed(bytes);
    if (message == nullptr)
        return answer;
    answer.status = ippGetStatusCode(message);
    if (ipp_attribute_t* id = ippFindAttribute(message, "job-id", IPP_TAG_INTEGER))
        answer.job_id = ippGetInteger(id, 0);
    if (ipp_attribute_t* text = ippFindAttribute(message, "status-message", IPP_TAG_TEXT))
        answer.message = ippGetString(text, 0, nullptr);
    ippDelete(message);
    return answer;
}

// Sends a Print-Job of a small PDF named job_name to the printer, over TLS with credentials
// ("user:password") when given, keeping its files in work_folder; what the service answered.
ipp_answer send_job(const std::string& work_folder, const std::string& uuid, const std::string& job_name,
                    const char* credentials = nullptr) {
    static std::atomic<int> serial{0};
    const std::string stem = work_folder + "/request-" + std::to_string(++serial);
    const std::string printer = "127.0.0.1:9631/printer/" + uuid;
    std::ofstream(stem + ".ipp", std::ios::binary)
        << tavrel_test::print_job_request("ipp://" + printer, "bob", job_name, document);
    tavrel_test::run_command(
        "curl -sS -m 90 -k --http1.1 " +
        (credentials != nullptr ? std::string("-u ") + credentials + " https://" : std::string("http://")) +
        printer + " -o " + stem + ".answer -H 'Content-Type: application/ipp' --data-binary @" + stem +
        ".ipp");
    return answer_of(tavrel_test::read_file(stem + ".answer"));
}

// A job sent on a thread of its own, for an answer that comes only once the test has acted; joined with
// the object (curl's own limit bounds it).
class job_in_flight {
public:
    explicit job_in_flight(std::function<ipp_answer()> send)
        : thread_([this, send = std::move(send)] { answer_ = send(); }) {}
    ~job_in_flight() {
        if (thread_.joinable())
            thread_.join();
    }
    job_in_flight(const job_in_flight&) = delete;
    job_in_flight& operator=(const job_in_flight&) = delete;

    const ipp_answer& answer() {
        if (thread_.joinable())
            thread_.join();
        return answer_;
    }

private:
    ipp_answer answer_;
    std::thread thread_;
};

// ---- processes of the test's users

// A process of a user's own running work, which is handed the write end of its reports' pipe and whose
// result is the exit code: work runs in a child of a process with threads, so it makes system calls
// only, on what was made before the fork. Killed and reaped with the object.
class user_process {
public:
    user_process(const account& who, const std::function<int(int report)>& work) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Raw calls: nothing of libc's, whose locks another thread of the parent may have held at the
            // fork.
            const bool became = ::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) == 0 &&
                                ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) == 0 &&
                                ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) == 0;
            ::_exit(became ? work(ends[1]) : 125);
        }
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            return;
        }
        pid_ = pid;
        reports_ = ends[0];
    }
    ~user_process() {
        stop();
        if (reports_ >= 0)
            ::close(reports_);
    }
    user_process(const user_process&) = delete;
    user_process& operator=(const user_process&) = delete;

    // The next byte it reports, waited for up to bound_ms; 0 when none came.
    char next_report(int bound_ms = guard_ms) {
        pollfd ready{reports_, POLLIN, 0};
        char report = 0;
        if (reports_ < 0 || ::poll(&ready, 1, bound_ms) <= 0 || ::read(reports_, &report, 1) != 1)
            return 0;
        return report;
    }
    // Its end, waited for up to bound_ms (then killed); its exit code, -1 when it did not exit by itself.
    int finish(int bound_ms = guard_ms) {
        const int code =
            tavrel_test::wait_child(pid_, bound_ms, std::string("a process of the test's user")).code();
        pid_ = -1;
        return code;
    }
    // Kills it and reaps it; then how many of its reports were the byte.
    int stop(char counted = 0) {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        int count = 0;
        for (char report = 0; counted != 0 && (report = next_report(0)) != 0;)
            count += report == counted ? 1 : 0;
        return count;
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
};

// What a watcher does with the name an event gave.
enum class act_result { go_on, acted, acted_and_done, done };

// A user's watch of a folder, run in that user's process: reports 'r' once the watch is set, then hands
// each event of mask that names an entry to act (with the folder, held open) and reports 'x' for each
// act that took, until act is done. Ends by itself only after the guard.
int watch_folder(const char* folder, std::uint32_t mask, int report,
                 const std::function<act_result(int folder, const char* name)>& act) {
    const int held = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (held < 0 || watch < 0 || ::inotify_add_watch(watch, folder, mask) < 0)
        return 3;
    (void)!::write(report, "r", 1);
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        const ssize_t got = ::poll(&ready, 1, guard_ms) > 0 ? ::read(watch, events, sizeof events) : -1;
        if (got <= 0)
            return 2;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & mask) == 0 || event->len == 0 || event->name[0] == '\0')
                continue;
            const act_result result = act(held, event->name);
            if (result == act_result::acted || result == act_result::acted_and_done)
                (void)!::write(report, "x", 1);
            if (result == act_result::acted_and_done || result == act_result::done)
                return 0;
        }
    }
}

// ---- processes of the service

// Each field of /proc/<pid>/stat after the command's name, which may hold blanks and brackets; empty
// when the process is gone.
std::string stat_after_name(pid_t pid, std::string& name) {
    const std::string stat = tavrel_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::string();
    name = stat.substr(open + 1, close - open - 1);
    return stat.substr(close + 1);
}

// Whether the process has ended (a zombie has).
bool ended(pid_t pid) {
    std::string name;
    const std::string fields = stat_after_name(pid, name);
    return fields.size() < 2 || fields[1] == 'Z';
}

// The process that makes the service's calls on printers' folders: its child of that name; 0 while it
// has none.
pid_t folder_helper_of(pid_t service) {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(id.c_str()));
        std::string name;
        const std::string fields = stat_after_name(pid, name);
        char state = 0;
        int parent = 0;
        if (name == "tavrel-folders" && std::sscanf(fields.c_str(), " %c %d", &state, &parent) == 2 &&
            parent == service && state != 'Z')
            return pid;
    }
    return 0;
}

// ---- files

struct file_facts {
    std::string path;
    struct stat info {};
};

// Every entry below folder, itself left out, as lstat sees it.
std::vector<file_facts> entries_below(const std::string& folder) {
    std::vector<file_facts> found;
    std::error_code failure;
    for (std::filesystem::recursive_directory_iterator entry(folder, failure), end; !failure && entry != end;
         entry.increment(failure)) {
        file_facts facts{entry->path().string()};
        if (::lstat(facts.path.c_str(), &facts.info) == 0)
            found.push_back(std::move(facts));
    }
    return found;
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    std::error_code failure;
    for (std::filesystem::directory_iterator entry(folder, failure), end; !failure && entry != end;
         entry.increment(failure))
        names.insert(entry->path().filename().string());
    return names;
}

// What a folder holds, each entry by its name, inode, owner, mode and size: enough to tell a change.
std::map<std::string, std::string> contents_of(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const file_facts& entry : entries_below(folder))
        contents[entry.path] = std::to_string(entry.info.st_ino) + " " + std::to_string(entry.info.st_uid) +
                               ":" + std::to_string(entry.info.st_gid) + " " +
                               std::to_string(entry.info.st_mode) + " " + std::to_string(entry.info.st_size);
    return contents;
}

// A file's owner, group, mode and words, as one text that a failure shows whole.
std::string facts_as(uid_t owner, gid_t group, mode_t mode, const std::string& text) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%06o", static_cast<unsigned>(mode));
    return std::to_string(owner) + ":" + std::to_string(group) + " " + octal + " '" + text + "'";
}
std::string facts_of(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0)
        return "gone";
    return facts_as(info.st_uid, info.st_gid, info.st_mode, tavrel_test::read_file(path));
}

bool make_file(const std::string& path, const std::string& text, uid_t owner, gid_t group, mode_t mode) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::ofstream(path) << text;
    return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool make_folder(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// A link of bob's at path to target, made anew.
bool bobs_link(const std::string& path, const std::string& target) {
    ::unlink(path.c_str());
    return ::symlink(target.c_str(), path.c_str()) == 0 && ::lchown(path.c_str(), bob.uid, bob.gid) == 0;
}

void put_little_endian(std::string& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Closes folder to its group by a POSIX ACL (user::rwx group::r-x mask::rwx other::r-x, as setfacl
// writes it), whose mode bits then show the mask, with the group's write; false when the file system
// takes no ACL.
bool close_to_its_group(const std::string& folder) {
    // The kernel's extended-attribute form: a version, then (tag, permissions, id) in tag order.
    constexpr std::uint32_t no_id = 0xFFFFFFFF;
    std::string acl;
    put_little_endian(acl, 2, 4);
    for (const auto& [tag, permissions] :
         {std::pair<std::uint32_t, std::uint32_t>{0x01, 7}, {0x04, 5}, {0x10, 7}, {0x20, 5}}) {
        put_little_endian(acl, tag, 2);
        put_little_endian(acl, permissions, 2);
        put_little_endian(acl, no_id, 4);
    }
    struct stat info {};
    return ::setxattr(folder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0 &&
           ::stat(folder.c_str(), &info) == 0 && (info.st_mode & 0070) == 0070;
}

// A copy of a system file with lines appended, bind-mounted over it in the test's own mount namespace
// for as long as the object lives.
class system_file_copy {
public:
    system_file_copy(const std::string& system_file, const std::string& copy, const std::string& lines)
        : system_file_(system_file) {
        {
            std::ifstream in(system_file);
            std::ofstream out(copy);
            out << in.rdbuf() << lines;
        }
        mounted_ = ::mount(copy.c_str(), system_file.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~system_file_copy() {
        if (mounted_)
            ::umount2(system_file_.c_str(), MNT_DETACH);
    }
    system_file_copy(const system_file_copy&) = delete;
    system_file_copy& operator=(const system_file_copy&) = delete;

    bool mounted() const { return mounted_; }

private:
    std::string system_file_;
    bool mounted_ = false;
};

// ---- the fixture: the service run as root with printers of bob's

class FolderOwnerRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = tavrel_test::local_users::cannot_run(); !why.empty())
            GTEST_SKIP() << why;
        // The users reach their folders below it.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(tavrel_test::open_database_of_a_first_run(folder.path()), "");
        std::string accounts;
        std::string passwords;
        for (const account* user : {&alice, &bob, &carol}) {
            accounts += std::string(user->name) + ":x:" + std::to_string(user->uid) + ":" +
                        std::to_string(user->gid) + "::" + home(user->name) + ":/usr/sbin/nologin\n";
            passwords += std::string(user->name) + ":" + user->name + "-pw:tavrel\n";
        }
        users = std::make_unique<tavrel_test::local_users>(folder.path(), accounts, passwords);
        ASSERT_TRUE(users->ready());
        groups = std::make_unique<system_file_copy>("/etc/group", folder / "group",
                                                    "share:x:" + std::to_string(share_gid) + ":alice,bob\n");
        ASSERT_TRUE(groups->mounted());
        ASSERT_TRUE(make_folder(folder / "home", 0, 0, 0755));
        for (const account* user : {&alice, &bob, &carol})
            ASSERT_TRUE(make_folder(home(user->name), user->uid, user->gid, 0755));
        // Nobody sits at the desktop unless a test says so, whatever this machine's own sessions.
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << errno;
        run_mounted = true;
        std::filesystem::create_directories("/run/systemd/sessions");
        ASSERT_TRUE(task_program(TAVREL_TASK_STANDIN));
    }
    void TearDown() override {
        if (fuse)
            fuse->release();
        if (running)
            running->stop_with(SIGTERM);
        running.reset();
        fuse.reset();
        share.reset();
        if (run_mounted)
            ::umount2("/run", MNT_DETACH);
        groups.reset();
        users.reset();
    }

    std::string home(const std::string& user) const { return folder / ("home/" + user); }

    static bool task_program(const std::string& path) {
        const smart_ref<configuration> settings = rivlet::database::object::find<configuration>();
        if (!settings)
            return false;
        settings->set_helper_path(path);
        return settings->save(true);
    }
    static bool folder_printer(const char* uuid, const std::string& name, const std::string& directory,
                               bool secure) {
        const auto row = make_ref<tavrel::printer>();
        row->uuid = uuid;
        row->name = name;
        row->display_name = name;
        row->secure = secure;
        row->type = tavrel::printer::virtual_printer;
        row->set<int>("virtual", tavrel::printer::keep_in_folder);
        row->directory = directory;
        return row->save(true);
    }
    // A task program of the test's: a shell script of lines, which find the task's arguments in "$@".
    std::string task_script(const std::string& name, const std::string& lines) const {
        const std::string path = folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << lines;
        return ::chmod(path.c_str(), 0755) == 0 ? path : std::string();
    }
    // The user sits at the desktop, as the logind records that the service reads say.
    static void sit_at_desktop(const account& user) {
        std::ofstream("/run/systemd/sessions/1")
            << "UID=" << user.uid << "\nUSER=" << user.name
            << "\nSEAT=seat0\nACTIVE=1\nSTATE=active\nTYPE=x11\nDISPLAY=:1\n";
    }

    void start_service() {
        running = tavrel_test::console_run(folder.path());
        ASSERT_EQ(tavrel_test::serves(*running), "");
    }

    ipp_answer send(const std::string& uuid, const std::string& job_name, const char* credentials = nullptr) {
        return send_job(folder.path(), uuid, job_name, credentials);
    }

    // The rest of the first line of the log that holds head, once one does; empty when none came within
    // the guard.
    std::string logged_line(const std::string& head) const {
        std::string found;
        tavrel_test::wait_until(
            [&] {
                const std::string log = running->log();
                const std::size_t at = log.find(head);
                const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
                if (end == std::string::npos)
                    return false;
                found = log.substr(at + head.size(), end - at - head.size());
                return true;
            },
            guard_ms);
        return found;
    }
    // How the job ended, as the service's line for it says ("completed", "aborted"...).
    std::string job_end(int id) const {
        const std::string line = logged_line("job " + std::to_string(id) + " on printer '");
        const std::size_t at = line.find(" bytes: ");
        if (at == std::string::npos)
            return std::string();
        const std::size_t end = line.find(',', at);
        return line.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    }
    // What became of a job as a client and the service's log tell it: refused with its message, or
    // accepted and how it ended.
    std::string outcome_of(const ipp_answer& answer) const {
        if (answer.status < 0)
            return "no answer";
        if (!answer.accepted())
            return "refused: " + answer.message;
        return "ended " + job_end(answer.job_id);
    }

    tavrel_test::temp_folder folder;
    tavrel_test::program_data_scope scope{folder.path()};
    std::unique_ptr<tavrel_test::local_users> users;
    std::unique_ptr<system_file_copy> groups;
    bool run_mounted = false;
    std::unique_ptr<tavrel_test::small_mount> share;
    std::unique_ptr<tavrel_test::blocking_fs> fuse;
    std::unique_ptr<tavrel_test::service_process> running;
};

// ---- another user's file exchanged with each file the service makes

constexpr const char* plain_uuid = "3f6b1d2e-8a47-4c19-b5e0-92d7c4a1f836";
constexpr const char* secure_uuid = "c82e4a71-5d3b-4f96-a0c7-1b9e6d25f408";

// Where in a job's life bob strikes: at the nth event of a kind in his printer's folder.
struct strike {
    const char* when;
    std::uint32_t mask;
    int nth;
};
constexpr strike strikes[] = {
    {"the first name made", IN_CREATE, 1},
    {"the first write", IN_MODIFY, 1},
    {"the first close after writing", IN_CLOSE_WRITE, 1},
    {"the second close after writing", IN_CLOSE_WRITE, 2},
    {"the first change of owner or mode", IN_ATTRIB, 1},
    {"the second change of owner or mode", IN_ATTRIB, 2},
    {"the first name a move gives", IN_MOVED_TO, 1},
};
constexpr int tries_per_strike = 3;

struct shared_printer {
    const char* name;
    const char* uuid;
    const char* folder; // below bob's folder on the shared file system
    const char* credentials;
};
void PrintTo(const shared_printer& value, std::ostream* out) {
    *out << value.name;
}
const shared_printer shared_printers[] = {
    {"Plain", plain_uuid, "plain", nullptr},
    {"Secure", secure_uuid, "secure", "bob:bob-pw"},
};

// Bob's printers' folders are on a file system apart from the service's spool (a separate /home, a
// share): each job's document is copied there. On it alice keeps her file in the folder of the group
// she shares with bob, where bob may rename it.
class SharedFolderExchange : public FolderOwnerRights, public ::testing::WithParamInterface<shared_printer> {
protected:
    void SetUp() override {
        FolderOwnerRights::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        share = std::make_unique<tavrel_test::small_mount>(folder / "share", "16m");
        ASSERT_TRUE(share->mounted()) << errno;
        ASSERT_TRUE(make_folder(group_folder(), 0, share_gid, 02770));
        ASSERT_TRUE(make_alices_file());
        ASSERT_TRUE(make_folder(share->path() + "/bob", bob.uid, bob.gid, 0755));
        ASSERT_TRUE(make_folder(bobs_folder(), bob.uid, bob.gid, 0755));
        ASSERT_TRUE(folder_printer(GetParam().uuid, GetParam().name, bobs_folder(),
                                   GetParam().credentials != nullptr));
        ASSERT_NO_FATAL_FAILURE(start_service());
    }

    std::string group_folder() const { return share->path() + "/group"; }
    std::string alices_file() const { return group_folder() + "/alice.txt"; }
    std::string bobs_folder() const { return share->path() + "/bob/" + GetParam().folder; }

    bool make_alices_file() {
        struct stat info {};
        const bool made = make_file(alices_file(), alice_text, alice.uid, share_gid, 0640) &&
                          ::lstat(alices_file().c_str(), &info) == 0;
        alices_inode = info.st_ino;
        return made;
    }

    // Alice's file, wherever bob's exchange left it, is as she made it, and nothing the service made is
    // hers; then all stands as before the try: her file in its place, the service's files gone.
    void expect_alices_file_kept_then_restore() {
        std::string found;
        std::vector<std::string> others;
        for (const file_facts& entry : entries_below(share->path())) {
            if (entry.info.st_ino == alices_inode) {
                found = entry.path;
                continue;
            }
            EXPECT_NE(entry.info.st_uid, alice.uid) << entry.path << " is alice's, made by the service";
            if (!S_ISDIR(entry.info.st_mode))
                others.push_back(entry.path);
        }
        const std::string as_found = facts_of(found);
        EXPECT_EQ(as_found, alices_facts) << "alice's file, at " << found;
        const bool kept = as_found == alices_facts;
        if (!kept && !found.empty())
            others.push_back(found);
        for (const std::string& path : others)
            ::unlink(path.c_str());
        if (kept)
            ASSERT_EQ(::rename(found.c_str(), alices_file().c_str()), 0) << found;
        else
            ASSERT_TRUE(make_alices_file());
    }

    const std::string alices_facts = facts_as(alice.uid, share_gid, S_IFREG | 0640, alice_text);
    ino_t alices_inode = 0;
};

// Whatever step of a job bob's exchange meets, the kernel decides what the service does to alice's
// file as it would for bob: her file keeps its owner, mode and words, and nothing of the service's
// becomes hers. The job itself may fail, but it is answered.
TEST_P(SharedFolderExchange, AnotherUsersFileKeepsItselfWhicheverStepItIsExchangedAt) {
    const shared_printer& printer = GetParam();
    const std::string watched = bobs_folder();
    const std::string alice_path = alices_file();
    int exchanges = 0;
    for (const strike& at : strikes) {
        for (int attempt = 1; attempt <= tries_per_strike; ++attempt) {
            SCOPED_TRACE(std::string("exchanged at ") + at.when + ", try " + std::to_string(attempt));
            int seen = 0;
            const std::function<act_result(int, const char*)> exchange =
                [&seen, &at, &alice_path](int held, const char* name) {
                    if (++seen < at.nth)
                        return act_result::go_on;
                    return ::renameat2(held, name, AT_FDCWD, alice_path.c_str(), RENAME_EXCHANGE) == 0
                               ? act_result::acted_and_done
                               : act_result::done;
                };
            user_process attacker(
                bob, [&](int report) { return watch_folder(watched.c_str(), at.mask, report, exchange); });
            ASSERT_EQ(attacker.next_report(), 'r');
            const ipp_answer answer = send(printer.uuid, "job.pdf", printer.credentials);
            EXPECT_GE(answer.status, 0) << running->log();
            if (answer.accepted()) {
                EXPECT_NE(job_end(answer.job_id), "") << running->log();
            }
            exchanges += attacker.stop('x');
            ASSERT_NO_FATAL_FAILURE(expect_alices_file_kept_then_restore());
        }
    }
    EXPECT_GT(exchanges, 0);
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    expect_alices_file_kept_then_restore();
}

INSTANTIATE_TEST_SUITE_P(Printers, SharedFolderExchange, ::testing::ValuesIn(shared_printers),
                         [](const ::testing::TestParamInfo<shared_printer>& info) {
                             return std::string(info.param.name);
                         });

// ---- a folder that a POSIX ACL closes to the folder's owner

constexpr const char* kept_uuid = "5e0a9c37-2f81-4d6b-93a4-c7b1e8f2d059";

// A folder of root's that bob's group may only read, though its mode bits show the group's write (the
// ACL's mask), with a file of root's in it.
class ClosedByAcl : public FolderOwnerRights {
protected:
    void SetUp() override {
        FolderOwnerRights::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(make_folder(closed(), 0, share_gid, 0775));
        if (!close_to_its_group(closed()))
            GTEST_SKIP() << "the test's folder takes no POSIX ACL: " << std::strerror(errno);
        // Closed as the kernel checks it: bob cannot make a file there.
        const std::string probe = closed() + "/probe";
        user_process touch(bob, [&probe](int) {
            const int made = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return made >= 0 ? 0 : errno == EACCES ? 1 : 2;
        });
        const int touched = touch.finish();
        ::unlink(probe.c_str());
        if (touched != 1)
            GTEST_SKIP() << "the kernel does not close the folder to bob by its ACL";
    }

    std::string closed() const { return folder / "closed"; }
};

// Bob's printers' folders are links of his to the closed folder: followed with his rights, they lead
// where he may not write, and no job of either printer lands there.
TEST_F(ClosedByAcl, ALinkToItTakesNoJob) {
    ASSERT_TRUE(make_file(closed() + "/note.txt", root_text, 0, 0, 0644));
    const struct {
        const char* name;
        const char* uuid;
        const char* credentials;
    } printers[] = {{"Plain", plain_uuid, nullptr}, {"Secure", secure_uuid, "bob:bob-pw"}};
    for (const auto& printer : printers) {
        const std::string link = home("bob") + "/" + printer.name;
        ASSERT_TRUE(bobs_link(link, closed()));
        ASSERT_TRUE(folder_printer(printer.uuid, printer.name, link, printer.credentials != nullptr));
    }
    const std::map<std::string, std::string> before = contents_of(closed());
    ASSERT_NO_FATAL_FAILURE(start_service());
    for (const auto& printer : printers) {
        SCOPED_TRACE(printer.name);
        const std::string outcome = outcome_of(send(printer.uuid, "job.pdf", printer.credentials));
        EXPECT_NE(outcome, "no answer");
        EXPECT_NE(outcome, "ended completed") << running->log();
    }
    EXPECT_EQ(contents_of(closed()), before);
}

// A secure printer's job left unfinished by a killed run, whose folder bob then points at the closed
// folder, where root keeps a file of the job's file's name: the next start's look leaves root's file as
// it was, and the job does not pass for completed.
TEST_F(ClosedByAcl, TheStartsLookLeavesARootFileOfTheJobsName) {
    const std::string kept = home("bob") + "/kept";
    const std::string link = home("bob") + "/kept-link";
    const std::string reports = home("bob") + "/reports";
    ASSERT_TRUE(make_folder(kept, bob.uid, bob.gid, 0755));
    ASSERT_TRUE(make_folder(reports, bob.uid, bob.gid, 0755));
    ASSERT_TRUE(bobs_link(link, kept));
    ASSERT_TRUE(folder_printer(kept_uuid, "Kept", link, true));
    // The task waits, as bob, until it is killed: its job stays unfinished.
    const std::string paused =
        task_script("paused-task", std::string("exec env TAVREL_STANDIN_PAUSE=1 TAVREL_STANDIN_REPORT='") +
                                       reports + "/task' '" + TAVREL_TASK_STANDIN + "' \"$@\"\n");
    ASSERT_TRUE(task_program(paused));
    ASSERT_NO_FATAL_FAILURE(start_service());
    int job_id = 0;
    {
        job_in_flight job([this] { return send(kept_uuid, "kept.pdf", "bob:bob-pw"); });
        ASSERT_TRUE(
            tavrel_test::wait_until([&] { return std::filesystem::exists(reports + "/task"); }, guard_ms))
            << running->log();
        ASSERT_TRUE(std::filesystem::exists(kept + "/kept.pdf")) << running->log();
        const std::string report = tavrel_test::read_file(reports + "/task");
        const std::size_t id_at = report.find("arg=--id\narg=");
        ASSERT_NE(id_at, std::string::npos) << report;
        job_id = std::atoi(report.c_str() + id_at + std::strlen("arg=--id\narg="));
        const pid_t task = static_cast<pid_t>(std::atoi(report.c_str() + report.find("pid=") + 4));
        const pid_t helper = folder_helper_of(running->pid());
        ASSERT_GT(helper, 0);
        // The run is killed, and with it what it started.
        running->stop_with(SIGKILL);
        for (const pid_t left : {helper, task})
            if (!ended(left))
                ::kill(left, SIGKILL);
        EXPECT_TRUE(tavrel_test::wait_until([&] { return ended(helper) && ended(task); }, guard_ms));
    }
    ASSERT_GT(job_id, 0);
    // While the service is stopped, bob's folder leads into the closed folder.
    ASSERT_TRUE(make_file(closed() + "/kept.pdf", root_text, 0, 0, 0600));
    ASSERT_TRUE(bobs_link(link, closed()));
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_EQ(logged_line("job " + std::to_string(job_id) + " of the earlier run ends "), "aborted")
        << running->log();
    EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
    EXPECT_EQ(facts_of(closed() + "/kept.pdf"), facts_as(0, 0, S_IFREG | 0600, root_text)) << "root's file";
    EXPECT_EQ(names_in(closed()), std::set<std::string>{"kept.pdf"});
}

// ---- a printer's folder on a share whose calls the test holds or fails

constexpr const char* shared_uuid = "9d27c5b0-6e14-4a83-b8f1-3c05a7e9d262";

// A step of the job's file in the folder, by the calls that may make it: the first of them a job
// makes is the one held.
struct held_step {
    const char* name;
    std::vector<std::uint32_t> opcodes;
};
const held_step held_steps[] = {
    {"Create",
     {FUSE_CREATE, FUSE_MKNOD
#if FUSE_KERNEL_MINOR_VERSION >= 37
      ,
      FUSE_TMPFILE
#endif
     }},
    {"Move", {FUSE_LINK, FUSE_RENAME2, FUSE_RENAME}},
};

// A folder of bob's on the tests' FUSE file system, kept in a backing folder that the test looks at.
class OnHeldShare : public FolderOwnerRights {
protected:
    void SetUp() override {
        FolderOwnerRights::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(make_folder(backing(), bob.uid, bob.gid, 0755));
        ASSERT_TRUE(make_folder(mounted(), 0, 0, 0755));
        fuse = std::make_unique<tavrel_test::blocking_fs>(backing(), mounted());
        if (!fuse->mounted())
            GTEST_SKIP() << "no FUSE here: " << std::strerror(errno);
        ASSERT_TRUE(folder_printer(shared_uuid, "Shared", mounted(), false));
        ASSERT_NO_FATAL_FAILURE(start_service());
    }

    std::string backing() const { return folder / "backing"; }
    std::string mounted() const { return folder / "share"; }

    // Which of the step's calls this service makes on the share, as a first job ("probe.pdf") tells; 0,
    // with a failure, when none.
    std::uint32_t probed_call(const held_step& step) {
        std::map<std::uint32_t, std::size_t> before;
        for (const std::uint32_t opcode : step.opcodes)
            before[opcode] = fuse->answered(opcode);
        const ipp_answer probe = send(shared_uuid, "probe.pdf");
        EXPECT_TRUE(probe.accepted()) << probe.message << running->log();
        EXPECT_EQ(job_end(probe.job_id), "completed") << running->log();
        std::uint32_t made = 0;
        for (const std::uint32_t opcode : step.opcodes)
            if (made == 0 && fuse->answered(opcode) > before[opcode])
                made = opcode;
        EXPECT_NE(made, 0u) << "none of the step's calls was made";
        return made;
    }
};

// How a call held in the folder is cut short: its helper killed, or the service stopped.
struct cut_short {
    const char* name;
    held_step step;
    bool stop_service;
};
void PrintTo(const cut_short& value, std::ostream* out) {
    *out << value.name;
}
const cut_short cuts[] = {
    {"CreateKilled", held_steps[0], false},
    {"MoveKilled", held_steps[1], false},
    {"CreateStopped", held_steps[0], true},
    {"MoveStopped", held_steps[1], true},
};

class HeldCallCutShort : public OnHeldShare, public ::testing::WithParamInterface<cut_short> {};

// The share holds a call of a job's file when the folder helper is killed (the job is told that the
// folders cannot be reached) or the service stops (the job is answered, the stop ends the service): once
// the call has returned, what it made goes, by the next helper or at the next start.
TEST_P(HeldCallCutShort, LeavesNoFileOnceTheCallReturns) {
    const std::uint32_t held = probed_call(GetParam().step);
    ASSERT_NE(held, 0u);
    fuse->hold(held);
    pid_t cut = 0;
    {
        job_in_flight job([this] { return send(shared_uuid, "held.pdf"); });
        ASSERT_TRUE(fuse->wait_until_held(std::chrono::milliseconds(guard_ms))) << running->log();
        cut = folder_helper_of(running->pid());
        ASSERT_GT(cut, 0);
        if (GetParam().stop_service) {
            EXPECT_EQ(running->stop_with(SIGTERM), 0) << running->log();
            EXPECT_FALSE(job.answer().accepted()) << running->log();
        } else {
            ASSERT_EQ(::kill(cut, SIGKILL), 0);
            EXPECT_EQ(job.answer().status, static_cast<int>(IPP_STATUS_ERROR_BUSY)) << running->log();
            EXPECT_EQ(job.answer().message, unreachable_failure);
        }
    }
    fuse->release();
    ASSERT_TRUE(tavrel_test::wait_until([&] { return ended(cut); }, guard_ms)) << running->log();
    if (GetParam().stop_service)
        ASSERT_NO_FATAL_FAILURE(start_service());
    else
        ASSERT_TRUE(running->wait_for("a new process makes the calls on printers' folders"))
            << running->log();

    const ipp_answer later = send(shared_uuid, "later.pdf");
    ASSERT_TRUE(later.accepted()) << later.message << running->log();
    EXPECT_EQ(job_end(later.job_id), "completed") << running->log();
    const std::set<std::string> jobs_files{"probe.pdf", "later.pdf"};
    EXPECT_TRUE(tavrel_test::wait_until([&] { return names_in(backing()) == jobs_files; }, 20000))
        << ::testing::PrintToString(names_in(backing())) << "\n"
        << running->log();
}

INSTANTIATE_TEST_SUITE_P(Steps, HeldCallCutShort, ::testing::ValuesIn(cuts),
                         [](const ::testing::TestParamInfo<cut_short>& info) {
                             return std::string(info.param.name);
                         });

// A call of the job's file that the share fails, after the copy's calls went through or at the first
// write.
struct failed_step {
    const char* name;
    std::vector<std::uint32_t> opcodes;
};
void PrintTo(const failed_step& value, std::ostream* out) {
    *out << value.name;
}
const failed_step failed_steps[] = {
    {"Move", {FUSE_RENAME2, FUSE_RENAME, FUSE_LINK}},
    {"Write", {FUSE_WRITE}},
};

class FolderFault : public OnHeldShare, public ::testing::WithParamInterface<failed_step> {};

// The job is told that its folder cannot be written, nothing of it stays there, and the log says which
// folder and why, never by a name of the service's own descriptors.
TEST_P(FolderFault, IsToldByTheFoldersPath) {
    for (const std::uint32_t opcode : GetParam().opcodes)
        fuse->fail(opcode, EIO);
    const ipp_answer answer = send(shared_uuid, "failed.pdf");
    EXPECT_FALSE(answer.accepted()) << running->log();
    EXPECT_EQ(answer.message, unwritable_failure) << running->log();
    EXPECT_TRUE(tavrel_test::wait_until([&] { return names_in(backing()).empty(); }, 20000))
        << ::testing::PrintToString(names_in(backing()));
    EXPECT_EQ(running->stop_with(SIGTERM), 0);
    const std::string log = running->log();
    std::string descriptor_names;
    bool told = false;
    for (std::size_t start = 0, end = 0; start < log.size(); start = end + 1) {
        end = std::min(log.find('\n', start), log.size());
        const std::string line = log.substr(start, end - start);
        if (line.find("/proc/self/fd") != std::string::npos)
            descriptor_names += line + "\n";
        told = told || (line.find(mounted()) != std::string::npos &&
                        line.find(std::strerror(EIO)) != std::string::npos);
    }
    EXPECT_EQ(descriptor_names, "");
    EXPECT_TRUE(told) << "no line names " << mounted() << " and " << std::strerror(EIO) << ":\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Steps, FolderFault, ::testing::ValuesIn(failed_steps),
                         [](const ::testing::TestParamInfo<failed_step>& info) {
                             return std::string(info.param.name);
                         });

// ---- a folder printer's task, whoever sits at the desktop

constexpr const char* roots_uuid = "0b8f3e62-a5d1-4c7e-9f24-6d3a1c8b5e70";
constexpr const char* bobs_uuid = "e4c19a05-7b2d-4e68-8a3f-25f0d9b6c1a7";
constexpr const char* viewer_uuid = "7a3d5f90-1c6e-4b28-9e47-d0b8c2a16f35";

// A folder printer in root's own folder (as an administrator makes the first one) and one in bob's, whose
// tasks are the desktop program's.
class FolderPrinterTask : public FolderOwnerRights {
protected:
    void SetUp() override {
        FolderOwnerRights::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(make_folder(roots_folder(), 0, 0, 0755));
        ASSERT_TRUE(make_folder(bobs_folder(), bob.uid, bob.gid, 0755));
        ASSERT_TRUE(folder_printer(roots_uuid, "Root's", roots_folder(), false));
        ASSERT_TRUE(folder_printer(bobs_uuid, "Bob's", bobs_folder(), false));
        ASSERT_TRUE(task_program(TAVREL_DESKTOP_PROGRAM));
    }

    std::string roots_folder() const { return folder / "prints"; }
    std::string bobs_folder() const { return home("bob") + "/prints"; }
};

struct desktop {
    const char* name;
    const account* user; // null: nobody
};
void PrintTo(const desktop& value, std::ostream* out) {
    *out << value.name;
}
const desktop desktops[] = {{"Carol", &carol}, {"Nobody", nullptr}};

class FolderPrinterAtTheDesktop : public FolderPrinterTask, public ::testing::WithParamInterface<desktop> {};

// Each printer's job completes, its file in its folder, whether another user or nobody sits at the
// desktop.
TEST_P(FolderPrinterAtTheDesktop, EveryJobCompletesInItsFolder) {
    if (GetParam().user != nullptr)
        sit_at_desktop(*GetParam().user);
    ASSERT_NO_FATAL_FAILURE(start_service());
    for (const auto& [uuid, where] :
         {std::pair<const char*, std::string>{roots_uuid, roots_folder()}, {bobs_uuid, bobs_folder()}}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(outcome_of(send(uuid, "desk.pdf")), "ended completed") << running->log();
        struct stat info {};
        EXPECT_TRUE(::lstat((where + "/desk.pdf").c_str(), &info) == 0 && S_ISREG(info.st_mode))
            << ::testing::PrintToString(names_in(where));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, FolderPrinterAtTheDesktop, ::testing::ValuesIn(desktops),
                         [](const ::testing::TestParamInfo<desktop>& info) {
                             return std::string(info.param.name);
                         });

// A program printer opens its jobs on the desktop of whoever sits there: with nobody there, its job is
// refused in words that say so, and no program ever had its document, so none stays in its folder.
TEST_F(FolderPrinterTask, AProgramPrintersJobWithNobodyAtTheDesktopSaysSoAndLeavesNoFile) {
    const std::string viewed = home("bob") + "/viewed";
    ASSERT_TRUE(make_folder(viewed, bob.uid, bob.gid, 0755));
    const auto viewer = make_ref<tavrel::printer>();
    viewer->uuid = viewer_uuid;
    viewer->name = "Viewer";
    viewer->display_name = "Viewer";
    viewer->type = tavrel::printer::virtual_printer;
    viewer->set<int>("virtual", tavrel::printer::open_with_program);
    viewer->directory = viewed;
    ASSERT_TRUE(viewer->save(true));
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_EQ(outcome_of(send(viewer_uuid, "viewed.pdf")),
              "refused: nobody is logged in at this computer's desktop to open it")
        << running->log();
    EXPECT_TRUE(tavrel_test::wait_until([&] { return names_in(viewed).empty(); }, tavrel_test::guard_ms))
        << ::testing::PrintToString(names_in(viewed));
}

// The lines of a task program that starts program once the job's file in folder is a link, or after a
// bounded wait; at once when the file is elsewhere.
const char* const task_after_link =
    "file=; previous=\n"
    "for word in \"$@\"; do [ \"$previous\" = --filename ] && file=$word; previous=$word; done\n"
    "case \"$file\" in \"$folder\"/*) tries=0 ;; *) tries=2000 ;; esac\n"
    "while [ ! -L \"$file\" ] && [ $tries -lt 2000 ]; do sleep 0.01; tries=$((tries + 1)); done\n"
    "exec \"$program\" \"$@\"\n";

// With nobody at the desktop bob puts a link in place of each job's file in his folder, to a file only
// root may read and, in a second round, to nothing: his jobs end the same either way, so they tell him
// nothing of root's files.
TEST_F(FolderPrinterTask, WithNobodyAtTheDesktopALinkTellsNothingOfRootsFiles) {
    ASSERT_TRUE(make_file(folder / "root-only.pdf", document, 0, 0, 0600));
    // The task meets bob's link every time.
    const std::string waiting =
        task_script("task-after-link", "folder='" + bobs_folder() + "'\nprogram='" + TAVREL_DESKTOP_PROGRAM +
                                           "'\n" + task_after_link);
    ASSERT_TRUE(task_program(waiting));
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::string watched = bobs_folder();
    std::map<std::string, std::vector<std::string>> outcomes;
    int linked = 0;
    for (const std::string& target : {folder / "root-only.pdf", folder / "missing.pdf"}) {
        const std::function<act_result(int, const char*)> link = [&target](int held, const char* name) {
            struct stat info {};
            if (name[0] == '.' || ::fstatat(held, name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode))
                return act_result::go_on;
            return ::unlinkat(held, name, 0) == 0 && ::symlinkat(target.c_str(), held, name) == 0
                       ? act_result::acted
                       : act_result::go_on;
        };
        user_process watcher(bob, [&](int report) {
            return watch_folder(watched.c_str(), IN_CREATE | IN_MOVED_TO, report, link);
        });
        ASSERT_EQ(watcher.next_report(), 'r');
        for (const char* job : {"first.pdf", "second.pdf"})
            outcomes[target].push_back(outcome_of(send(bobs_uuid, job)));
        linked += watcher.stop('x');
    }
    EXPECT_GT(linked, 0);
    EXPECT_EQ(outcomes[folder / "root-only.pdf"], outcomes[folder / "missing.pdf"]) << running->log();
}

} // namespace owner_rights
} // namespace
