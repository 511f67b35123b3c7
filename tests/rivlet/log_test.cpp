// The log: line form, level gate and cuts, source and function names, observers, and lines that
// reach syslog and standard error.
#include "Rivlet/RVLog.h"

#include "support/syslog_capture.h"
#include "support/temp_folder.h"
#include "winapi/registry.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Restores the process-wide level after each test.
class Log : public ::testing::Test {
protected:
    // Every test in this fixture ends back at info, because the observer test moves the level to
    // debug and then sql, and the gate test below asserts info before it starts.
    void TearDown() override { rivlet::log::set_level(rivlet::log::info); }
};

TEST_F(Log, LineFormatAndLevelGate) {
    // Asserted rather than set: the gate checks only mean something at info, and a leftover level
    // from another test would show up here first.
    ASSERT_EQ(rivlet::get_log_level(), rivlet::log::info);
    CaptureStderr();
    RV_LOG(rivlet::log::error, "failed: %d", 5);
    RV_LOG(rivlet::log::warning, "warned");
    RV_LOG(rivlet::log::info, "told");
    // Both lines are below info and must leave nothing; they share the word "hidden", so the last
    // find covers both at once.
    RV_LOG(rivlet::log::debug, "hidden debug");
    RV_LOG(rivlet::log::sql, "hidden sql");
    const std::string out = GetCapturedStderr();

    // pid:tid time file:line function message
    const std::regex line(R"((\d+):(\d+) \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} log_test\.cpp:\d+ )"
                          R"((\{anonymous\}::)?Log_LineFormatAndLevelGate_Test::TestBody failed: 5\n)");
    // The function part is the compiler's signature cut down by function_name, and GCC names an
    // anonymous namespace "{anonymous}", so that prefix is optional in the pattern.
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    EXPECT_NE(out.find(" warned\n"), std::string::npos);
    EXPECT_NE(out.find(" told\n"), std::string::npos);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
}

TEST_F(Log, ALineEndsAtItsFirstNewline) {
    CaptureStderr();
    // A trailing newline is dropped rather than doubled. The second message is cut at its first
    // newline, so a message cannot start a second, forged line.
    rivlet::write_log(3, "x.cpp", "f", 1, "installed service\n");
    rivlet::write_log(3, "x.cpp", "f", 2, "first\nsecond");
    const std::string out = GetCapturedStderr();
    EXPECT_NE(out.find("x.cpp:1 f installed service\n"), std::string::npos);
    EXPECT_NE(out.find("x.cpp:2 f first\n"), std::string::npos);
    EXPECT_EQ(out.find("second"), std::string::npos);
}

TEST_F(Log, LongMessagesAndLinesAreCut) {
    const std::string long_text(40000, 'm');
    CaptureStderr();
    rivlet::write_log(3, "x.cpp", "f", 1, "%s", long_text.c_str());
    const std::string message_cut = GetCapturedStderr();
    // The output ends with " " followed by the message and then "\n". find(" mmm") lands on that
    // space, and subtracting it and the newline (the 2) leaves the message length, 31999 of the
    // 40000 'm's.
    EXPECT_EQ(message_cut.size() - message_cut.find(" mmm") - 2, 31999u); // the message buffer holds 31999

    const std::string long_function(1000, 'f');
    CaptureStderr();
    rivlet::write_log(3, "x.cpp", long_function.c_str(), 1, "%s", long_text.c_str());
    const std::string line_cut = GetCapturedStderr();
    // With a 1000-character function name the line passes the line buffer's limit, so the whole
    // output is exactly 32511 characters plus the newline.
    EXPECT_EQ(line_cut.size(), 32511u + 1); // the line buffer's text, then the newline
}

TEST(LogSource, BasenameOfPaths) {
    const struct {
        const char* path;
        const char* basename;
    } cases[] = {
        {"..\\rivlet\\RVJSON.cpp", "RVJSON.cpp"},
        {"/work/main/service/daemon.cpp", "daemon.cpp"},
        {"/daemon.cpp", "/daemon.cpp"}, // a separator in the first position does not count
        {"plain.cpp", "plain.cpp"},
        {"folder/", ""},
        {"", ""},
    };
    // Paths are split on either separator, but a separator at position 0 is not taken, so
    // "/daemon.cpp" keeps its slash. A trailing separator leaves an empty name.
    for (const auto& c : cases)
        EXPECT_EQ(rivlet::source_basename(c.path), c.basename) << c.path;
}

TEST(LogSource, FunctionNamesFromSignatures) {
    EXPECT_EQ(rivlet::log::function_name("rivlet::status daemon_impl::initialize(int)"),
              "daemon_impl::initialize");
    // The comma inside the return type's template arguments does not confuse the cut. Only the
    // qualified name just before the parameter list is kept.
    EXPECT_EQ(rivlet::log::function_name("std::map<int, std::string> a::b<c>::f(const char*)"), "a::b<c>::f");
    EXPECT_EQ(rivlet::log::function_name("int main()"), "main");
}

// Observers run in the order they were added, and each stays registered only while the shared_ptr
// set through its cookie pointer lives.
TEST_F(Log, ObserversSeeChangesInOrderUntilTheirCookieGoes) {
    std::vector<std::string> calls;
    std::shared_ptr<rivlet::cookie> first, second;
    rivlet::add_log_level_observer(
        &first, [&](rivlet::log::level l) { calls.push_back("first " + std::to_string(l)); });
    rivlet::add_log_level_observer(
        &second, [&](rivlet::log::level l) { calls.push_back("second " + std::to_string(l)); });

    // Setting the level it already has is not a change, so nobody is called.
    rivlet::log::set_level(rivlet::log::info); // unchanged: nobody is called
    EXPECT_TRUE(calls.empty());
    rivlet::log::set_level(rivlet::log::debug);
    // "10" is std::to_string of debug, and first is called before second.
    EXPECT_EQ(calls, (std::vector<std::string>{"first 10", "second 10"}));

    calls.clear();
    first.reset();
    rivlet::log::set_level(rivlet::log::sql);
    EXPECT_EQ(calls, (std::vector<std::string>{"second 20"}));
    // Dropping the last cookie here means the set_level in TearDown reaches no observer.
    second.reset();
}

// Runs in a child process: registers the source, logs three lines and checks what syslog got.
int init_log_reaches_syslog() {
    // Each failed check returns its own exit code, because EXPECT_EXIT sees only the child's code.
    tavrel_test::syslog_capture capture;
    if (!capture.start())
        return 2;
    rivlet::init_log("Tavrel Service");
    rivlet::write_log(1, "a.cpp", "f", 1, "an error");
    rivlet::write_log(2, "a.cpp", "f", 2, "a warning");
    rivlet::write_log(10, "a.cpp", "f", 3, "a debug line");
    // next() hands back the captured messages in the order they were written, one per call.
    const std::string error = capture.next();
    const std::string warning = capture.next();
    const std::string debug = capture.next();
    winapi::registry_key key;
    std::uint32_t types = 0;
    std::string message_file;
    // init_log must have created the event-source key, with TypesSupported equal to 31 and a
    // message file naming the test binary.
    if (winapi::reg_open_key(winapi::registry_root::local_machine,
                             "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tavrel Service",
                             key) != winapi::ERROR_SUCCESS ||
        winapi::reg_query_dword(key, "TypesSupported", types) != winapi::ERROR_SUCCESS || types != 31 ||
        winapi::reg_query_string(key, "EventMessageFile", message_file) != winapi::ERROR_SUCCESS ||
        message_file.find("tests_rivlet") == std::string::npos)
        return 3;
    // user.err, user.warning and user.info
    if (error.rfind("<11>", 0) != 0 || error.find("a.cpp:1 f an error") == std::string::npos)
        return 4;
    // A syslog priority is facility times 8 plus severity. For the user facility (1), err 3 gives
    // 11, warning 4 gives 12 and info 6 gives 14, so the debug-level line goes out at info.
    if (warning.rfind("<12>", 0) != 0 || debug.rfind("<14>", 0) != 0)
        return 5;
    return 0;
}

TEST(LogDeathTest, InitRegistersTheSourceAndWritesToSyslog) {
    if (!tavrel_test::syslog_capture::available())
        GTEST_SKIP() << "needs root for a private /dev/log";
    tavrel_test::temp_folder folder;
    // The child's program-data folder, where the registry is kept, is the temporary folder, as the
    // blocking file in the next test relies on.
    tavrel_test::program_data_scope scope(folder.path());
    // The child exits with the checker's code, so 0 means every check in init_log_reaches_syslog
    // passed.
    EXPECT_EXIT(std::exit(init_log_reaches_syslog()), ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: with no registry (a task running as a job user may not write it) the line
// still reaches syslog under the source's name, and standard error.
int log_without_registry() {
    tavrel_test::syslog_capture capture;
    if (!capture.start())
        return 2;
    rivlet::init_log("Tavrel Service");
    rivlet::write_log(1, "a.cpp", "f", 1, "still here");
    const std::string line = capture.next();
    // The syslog tag is the source's name followed by the pid in brackets, hence the "[" after the
    // name.
    return line.find("Tavrel Service[") != std::string::npos &&
                   line.find("a.cpp:1 f still here") != std::string::npos
               ? 0
               : 1;
}

TEST(LogDeathTest, WithoutAWritableRegistryLinesStillReachSyslogAndStandardError) {
    if (!tavrel_test::syslog_capture::available())
        GTEST_SKIP() << "needs root for a private /dev/log";
    tavrel_test::temp_folder folder;
    // A file where the registry folder should be: the key cannot be created.
    std::FILE* blocker = std::fopen((folder / "Registry").c_str(), "w");
    // A plain file named Registry stands where the folder must go, so creating the key fails.
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    tavrel_test::program_data_scope scope(folder.path());
    // The third argument is matched against the child's standard error, so the line must reach it
    // as well as syslog.
    EXPECT_EXIT(std::exit(log_without_registry()), ::testing::ExitedWithCode(0), "a.cpp:1 f still here");
}

} // namespace
