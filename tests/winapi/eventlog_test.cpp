// Event log entries mapped to syslog priorities and sent under their source name.
#include "winapi/eventlog.h"

#include "support/syslog_capture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <syslog.h>

namespace {

TEST(WinapiEventLog, EventTypesMapToSyslogPriorities) {
    EXPECT_EQ(winapi::syslog_priority(winapi::EVENTLOG_ERROR_TYPE), LOG_ERR);
    EXPECT_EQ(winapi::syslog_priority(winapi::EVENTLOG_WARNING_TYPE), LOG_WARNING);
    EXPECT_EQ(winapi::syslog_priority(winapi::EVENTLOG_INFORMATION_TYPE), LOG_INFO);
}

// Runs in a child process with its own /dev/log.
int report_reaches_syslog() {
    tavrel_test::syslog_capture capture;
    if (!capture.start())
        return 2;
    winapi::event_source* source = winapi::register_event_source("Tavrel Service");
    winapi::report_event(source, winapi::EVENTLOG_WARNING_TYPE, 0, 1, "disk almost full");
    const std::string line = capture.next();
    // <12> is user.warning; the ident and pid come before the text.
    if (line.rfind("<12>", 0) != 0 || line.find("Tavrel Service[") == std::string::npos)
        return 1;
    return line.find("disk almost full") != std::string::npos ? 0 : 1;
}

TEST(WinapiEventLogDeathTest, EntriesReachSyslogUnderTheSourceName) {
    if (!tavrel_test::syslog_capture::available())
        GTEST_SKIP() << "needs root for a private /dev/log";
    EXPECT_EXIT(std::exit(report_reaches_syslog()), ::testing::ExitedWithCode(0), "");
}

} // namespace
