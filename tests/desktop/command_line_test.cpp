// The desktop program's command line: which task each line selects, what the option pass reads, and
// that every task ends with exit code 0 at once when no service is running (the test's own network
// has nothing on the service's port).
#include "app.h"
#include "support/desktop_peers.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct command_case {
    std::vector<std::string> arguments;
    std::string task;                 // as the debug log names it
    std::vector<std::string> options; // texts the options line must hold
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string line_with(const std::string& log, const std::string& mark) {
    const std::size_t at = log.find(mark);
    if (at == std::string::npos)
        return std::string();
    const std::size_t end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(CommandLine, SelectsTheTaskAndReadsTheOptions) {
    tavrel_test::temp_folder folder;
    const std::string pdf = "application/pdf";
    const std::vector<command_case> cases = {
        {{}, "settings", {}},
        {{"--print-file", "--format", pdf}, "print-file", {"format='application/pdf'"}},
        {{"--PRINT-FILE", "--Format", pdf}, "print-file", {}},
        {{"/print-file", "/format", "image/png"}, "print-file", {"format='image/png'"}},
        {{"--print-file", "--format", "IMAGE/PNG"}, "none", {"format='IMAGE/PNG'"}},
        {{"--print-file", "--format", "text/plain"}, "none", {}},
        {{"--print-file", "--format", pdf, "--ping"}, "ping", {}},
        {{"--ping", "--print-file", "--format", pdf}, "print-file", {}},
        // A value is never read as a task: a job name from the network must not choose the task.
        {{"--print-file", "--format", pdf, "--name", "--ping"}, "print-file", {"name='--ping'"}},
        {{"--name", "--ping"}, "none", {"name='--ping'"}},
        {{"--ping", "--username", "--pong"}, "ping", {"username='--pong'"}},
        {{"--dest", "--cancel-job", "--pong"}, "pong", {"dest='--cancel-job'"}},
        {{"--keep-file"}, "none", {"keep-file=1"}},
        {{"--discover-printers", "1"}, "discover-printers", {}},
        {{"--discover-printers", "3", "--print-file", "--format", pdf}, "print-file", {}},
        {{"--cancel-job"}, "cancel-job", {}},
        {{"--pong"}, "pong", {}},
        {{"--killall", "--ping"}, "none", {}},
        {{"--killall", "9", "--ping"}, "ping", {}},
        {{"--ping", "--copies", "many"}, "ping", {"copies=0"}},
        {{"--ping", "--copies", "2", "--copies", "5"}, "ping", {"copies=5"}},
        {{"--ping", "--copies", " -7x"}, "ping", {"copies=-7"}},
        {{"--ping", "--copies", "99999999999"}, "ping", {"copies=2147483647"}},
        {{"--ping", "--first-page", "-99999999999"}, "ping", {"first-page=-2147483648"}},
        {{"--ping", "--id", "123456789012"}, "ping", {"id=123456789012"}},
        {{"--ping", "--id", "99999999999999999999"}, "ping", {"id=9223372036854775807"}},
        {{"--ping", "--dest", "Office Printer"}, "ping", {"dest='Office Printer'"}},
        {{"--pong", "--orientation", "4", "--duplex", "1", "--bpp", "8", "--media-tag", "9", "--last-page",
          "3"},
         "pong",
         {"orientation=4", "duplex=1", "bpp=8", "media-tag=9", "last-page=3"}},
        {{"--pong", "--fit-to-page", "--set-device-info", "--preflight", "--src", "ipp://peer", "--filename",
          "/f", "--media", "iso_a4_210x297mm"},
         "pong",
         {"fit-to-page=1", "set-device-info=1", "preflight=1", "src='ipp://peer'", "filename='/f'",
          "media='iso_a4_210x297mm'"}},
    };
    for (const command_case& row : cases) {
        std::string shown;
        for (const std::string& argument : row.arguments)
            shown += "[" + argument + "]";
        tavrel_test::tavrel_run run(folder.path(), row.arguments, "10");
        const int code = run.finish();
        // The settings window has no display here: a failed start, not a user's end.
        EXPECT_EQ(code, row.task == "settings" ? tavrel::app::startup_failure : 0) << shown << "\n"
                                                                                   << run.log();
        EXPECT_NE(run.log().find("selected task '" + row.task + "'"), std::string::npos) << shown << "\n"
                                                                                         << run.log();
        const std::string options = line_with(run.log(), "options: ");
        for (const std::string& expected : row.options)
            EXPECT_NE(options.find(expected), std::string::npos) << shown << " " << expected << "\n"
                                                                 << options;
        // A selected task met no service and ended at once; without a task nothing connects.
        const bool connects = row.task != "none" && row.task != "settings";
        EXPECT_EQ(run.log().find("unable to connect to service") != std::string::npos, connects)
            << shown << "\n"
            << run.log();
    }
}

// Help and a command line the program does not know both show the usage; only help ends well. Neither
// starts anything or writes the log's registry key.
TEST(CommandLine, HelpAndUnknownOptionsShowTheUsageAndTouchNothing) {
    const std::string pdf = "application/pdf";
    const struct {
        std::vector<std::string> arguments;
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{"-h"}, 0},
        {{"/HELP"}, 0},
        {{"--print-file", "--format", pdf, "--help"}, 0},
        {{"-print-file", "--format", pdf}, 2},
        {{"--print-file=1", "--format", pdf}, 2},
        {{"/tmp/job file.pdf"}, 2},
        {{"--print-file", "--format", pdf, "stray"}, 2},
        {{"--discover-printers"}, 2},
        {{"--killall"}, 2},
        {{"--ping", "--copies"}, 2},
        {{"--no-such-option"}, 2},
    };
    for (const auto& row : cases) {
        tavrel_test::temp_folder folder;
        std::string shown;
        for (const std::string& argument : row.arguments)
            shown += "[" + argument + "]";
        // Output and error apart: help goes to the output, a bad line's usage to the error.
        const std::string out = folder / "out";
        const std::string err = folder / "err";
        std::string command = std::string("cd '") + folder.path() + "' && ProgramData='" + folder.path() +
                              "' TAVREL_LOG_LEVEL=10 '" + TAVREL_DESKTOP_PROGRAM + "'";
        for (const std::string& argument : row.arguments)
            command += " '" + argument + "'";
        const int status = std::system((command + " >out 2>err").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << shown;
        EXPECT_EQ(WEXITSTATUS(status), row.code) << shown;
        const std::string shown_usage = read_text(row.code == 0 ? out : err);
        const std::string other = read_text(row.code == 0 ? err : out);
        EXPECT_EQ(shown_usage.rfind("usage: Tavrel ", 0), 0u) << shown << "\n" << shown_usage;
        EXPECT_NE(shown_usage.find("--print-file"), std::string::npos) << shown;
        EXPECT_EQ(other, "") << shown;
        EXPECT_FALSE(std::filesystem::exists(folder / "Registry")) << shown;
    }
    // A command line it knows sets up the log, which is what left the key behind.
    tavrel_test::temp_folder folder;
    tavrel_test::tavrel_run run(folder.path(), {"--ping"}, "1");
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(std::filesystem::exists(folder / "Registry"));
}

TEST(CommandLine, TheEnvironmentSetsTheLevelAndLosesLeftOverCredentials) {
    tavrel_test::temp_folder folder;
    {
        // No digits: level 0, so not even errors are logged.
        tavrel_test::tavrel_run run(folder.path(), {"--ping"}, "none");
        EXPECT_EQ(run.finish(), 0);
        EXPECT_EQ(run.log(), "");
    }
    {
        tavrel_test::tavrel_run run(folder.path(), {"--ping"}, "2",
                                    {"TAVREL_USERNAME=someone", "TAVREL_PASSWORD=pw-secret"});
        EXPECT_EQ(run.finish(), 0);
        EXPECT_NE(run.log().find("ignoring TAVREL_USERNAME and TAVREL_PASSWORD"), std::string::npos)
            << run.log();
        EXPECT_EQ(run.log().find("pw-secret"), std::string::npos) << run.log();
    }
}

} // namespace
