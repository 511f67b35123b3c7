// Desktop sessions from logind (and utmp where logind keeps none): the active one of a seat and its
// display.
#include "winapi/session.h"

#include "support/temp_folder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

namespace {

class WinapiSession : public ::testing::Test {
protected:
    // SetUp points the session lookups at this test's folder before any call, so systemd/sessions,
    // user and utmp are all read from there; TearDown sets them back to /run.
    void SetUp() override { winapi::set_login_records_root(root.path()); }
    void TearDown() override { winapi::set_login_records_root("/run"); }

    // Creates the missing parent folders first, because an ofstream does not create folders and
    // would otherwise fail to open. The text is written exactly as given, with no newline added.
    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
    void add_session(const std::string& id, const std::string& text) {
        write("systemd/sessions/" + id, text);
    }

    // The record starts zeroed, so fields shorter than their width are padded with NULs. Each call
    // appends one raw sizeof(utmp) record after the earlier ones, so records are read back in call
    // order.
    void add_utmp(short type, int pid, const char* line, const char* user, const char* host) {
        ::utmp record{};
        record.ut_type = type;
        record.ut_pid = pid;
        std::strncpy(record.ut_line, line, sizeof record.ut_line);
        std::strncpy(record.ut_user, user, sizeof record.ut_user);
        std::strncpy(record.ut_host, host, sizeof record.ut_host);
        std::ofstream(root / "utmp", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(&record), sizeof record);
    }

    // Each test gets a folder of its own, so no session files or utmp records carry over between
    // tests.
    tavrel_test::temp_folder root;
};

TEST_F(WinapiSession, TheForegroundSessionOfASeatIsActive) {
    add_session("1", "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nTYPE=tty\nREMOTE=1\n");
    add_session("2", "UID=1\nUSER=daemon\nSEAT=seat0\nACTIVE=0\nSTATE=online\nTYPE=x11\nDISPLAY=:1\n");
    add_session("3", "UID=65534\nUSER=nobody\nSEAT=seat0\nACTIVE=1\nSTATE=closing\nTYPE=x11\nDISPLAY=:2\n");
    add_session("4", "UID=65534\nUSER=nobody\nSEAT=seat0\nACTIVE=1\nSTATE=active\nTYPE=x11\nDISPLAY=:0\n");
    // Neither this empty file nor the one below, which has no UID line, shows up in the
    // enumeration.
    add_session("4.ref", "");
    add_session("c5", "garbage without uid\n");
    // Creates the runtime folder that the token's XDG_RUNTIME_DIR names below.
    std::filesystem::create_directories(root / "user/65534");

    std::vector<winapi::session_info> sessions;
    ASSERT_EQ(winapi::enumerate_sessions(sessions), winapi::ERROR_SUCCESS);
    std::vector<std::string> ids;
    // An active session gets a trailing '*', so one vector comparison checks both the ids and the
    // active flags.
    for (const auto& session : sessions)
        ids.push_back(session.id + (session.active ? "*" : ""));
    // A remote login is never active, a closing one is gone, and files without a uid are no sessions.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "4*"}));

    winapi::session_info active;
    // Sessions 3 and 4 both say ACTIVE=1 on seat0, but 3 is closing, which leaves 4.
    ASSERT_EQ(winapi::active_console_session(active), winapi::ERROR_SUCCESS);
    EXPECT_EQ(active.id, "4");
    EXPECT_EQ(active.uid, 65534u);
    EXPECT_EQ(active.user, "nobody");
    EXPECT_EQ(active.seat, "seat0");

    winapi::token token;
    ASSERT_EQ(winapi::query_user_token(active, token), winapi::ERROR_SUCCESS);
    EXPECT_EQ(token.uid, 65534u);
    EXPECT_EQ(token.name, "nobody");
    EXPECT_EQ(token.session_id, "4");
    // DISPLAY is taken from the session file and comes first, then the runtime folder of the
    // session's uid.
    EXPECT_EQ(token.session_environment,
              (std::vector<std::string>{"DISPLAY=:0", "XDG_RUNTIME_DIR=" + (root / "user/65534")}));
}

TEST_F(WinapiSession, WaylandSessionsNameTheirCompositorSocket) {
    // There is no DISPLAY line here. The socket file in the runtime folder becomes
    // WAYLAND_DISPLAY, listed after XDG_RUNTIME_DIR.
    add_session("7", "UID=65534\nUSER=nobody\nSEAT=seat0\nACTIVE=1\nSTATE=active\nTYPE=wayland\n");
    write("user/65534/wayland-0", "");
    winapi::session_info active;
    ASSERT_EQ(winapi::active_console_session(active), winapi::ERROR_SUCCESS);
    winapi::token token;
    ASSERT_EQ(winapi::query_user_token(active, token), winapi::ERROR_SUCCESS);
    EXPECT_EQ(token.session_environment, (std::vector<std::string>{"XDG_RUNTIME_DIR=" + (root / "user/65534"),
                                                                   "WAYLAND_DISPLAY=wayland-0"}));
}

TEST_F(WinapiSession, NoActiveSessionIsReported) {
    winapi::session_info active;
    // Neither logind's files nor utmp: nobody is logged in.
    EXPECT_EQ(winapi::active_console_session(active), winapi::ERROR_NO_SUCH_LOGON_SESSION);
    // logind's folder is authoritative even when utmp lists a login.
    std::filesystem::create_directories(root / "systemd/sessions");
    // The pid is this process's own, so the record is live, and it is still ignored.
    add_utmp(USER_PROCESS, ::getpid(), "tty1", "nobody", "");
    EXPECT_EQ(winapi::active_console_session(active), winapi::ERROR_NO_SUCH_LOGON_SESSION);
}

TEST_F(WinapiSession, UtmpServesWhenLogindKeepsNoRecords) {
    // A child that exits at once and is reaped leaves a pid that names no running process, which
    // makes the first record below stale.
    const int gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    add_utmp(USER_PROCESS, gone, ":9", "root", ":9");                    // stale: its process is gone
    add_utmp(USER_PROCESS, ::getpid(), "pts/0", "root", "198.51.100.7"); // remote
    add_utmp(DEAD_PROCESS, ::getpid(), "tty2", "root", "");
    add_utmp(USER_PROCESS, ::getpid(), "pts/1", "nobody", ":0"); // a terminal on display :0
    add_utmp(USER_PROCESS, ::getpid(), "tty1", "root", "");

    std::vector<winapi::session_info> sessions;
    ASSERT_EQ(winapi::enumerate_sessions(sessions), winapi::ERROR_SUCCESS);
    // Of the five records, the stale one and the DEAD_PROCESS one are dropped. The remote pts/0,
    // pts/1 and tty1 remain, in file order, and the remote one comes first with no seat.
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_FALSE(sessions[0].active);
    EXPECT_TRUE(sessions[0].seat.empty());

    winapi::session_info active;
    ASSERT_EQ(winapi::active_console_session(active), winapi::ERROR_SUCCESS);
    // pts/1 wins over tty1 because its host field names a display, which is copied into display.
    // utmp carries no uid, so the uid comes from the user name.
    EXPECT_EQ(active.id, "pts/1");
    EXPECT_EQ(active.user, "nobody");
    EXPECT_EQ(active.uid, 65534u);
    EXPECT_EQ(active.display, ":0");
}

} // namespace
