// The applications' log call: the text is formatted before it is written,
// as one "%s" record of trace subsystem 0, at the trace level of its log level.
#include "trace/app_log.h"

#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(AppLog, EachLogLevelIsWrittenAtItsTraceLevel)
{
    struct Case {
        int logLevel;
        std::uint8_t traceLevel;
    };
    const Case cases[] = {{0, 1},  {1, 1},  {2, 2},  {3, 3}, {4, 4}, {10, 5}, {15, 6},
                          {16, 7}, {5, 3},  {9, 3},  {11, 3}, {17, 3}, {-1, 3}, {255, 3}};
    kt_test::trace_capture capture;
    for (const auto& c : cases)
        VLLog(c.logLevel, "level %d", c.logLevel);
    const auto records = capture.records(KT::trace::subsystems::text);
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].logLevel);
        EXPECT_EQ(records[i].event, 0);
        EXPECT_EQ(records[i].level, cases[i].traceLevel);
        EXPECT_EQ(records[i].format, "%s");
        ASSERT_EQ(records[i].texts.size(), 1u);
        EXPECT_EQ(records[i].texts[0], "level " + std::to_string(cases[i].logLevel));
    }
}

TEST(AppLog, InfoFormatsTheWholeTextIntoOneRecord)
{
    kt_test::trace_capture capture;
    const std::string longLine(5000, 'x');
    VLLogInfo("%s|%u|%s", "== STATE ==\nmedia = {\n}", 42u, longLine.c_str());
    const auto records = capture.records(KT::trace::subsystems::text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    ASSERT_EQ(records[0].texts.size(), 1u);
    EXPECT_EQ(records[0].texts[0], "== STATE ==\nmedia = {\n}|42|" + longLine);
}

void viaList(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VLLogv(level, format, arguments);
    va_end(arguments);
}

TEST(AppLog, TheListAndLevelFormsWriteWhatVLLogWrites)
{
    kt_test::trace_capture capture;
    viaList(10, "%s has %d volumes", "sdb", 3);
    VLLogLevel(15, "%s", "debug line");
    VLLogLevel(12, "unassigned");
    const auto records = capture.records(KT::trace::subsystems::text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[0].texts, std::vector<std::string>{"sdb has 3 volumes"});
    EXPECT_EQ(records[1].level, 6);
    EXPECT_EQ(records[2].level, 3);
}

TEST(AppLog, SyslogPrioritiesFollowTheLogLevels)
{
    const std::pair<int, int> cases[] = {{0, 2}, {1, 3}, {2, 4}, {3, 6}, {4, 5}, {7, 6}, {10, 7}, {16, 7}, {-3, 6}};
    for (auto [level, priority] : cases)
        EXPECT_EQ(KT::trace::syslog_priority_of_log_level(level), priority) << level;
}

// Standard error of the calling process, captured into a file while the
// object lives.
class StderrCapture {
public:
    StderrCapture()
    {
        char name[] = "/tmp/vl-stderr-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string text()
    {
        restore();
        std::string out;
        char buffer[4096];
        ssize_t n;
        ::lseek(fd_, 0, SEEK_SET);
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

bool journalRuns()
{
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0;
}

TEST(AppLog, TheConsoleFormAlsoReachesTheSystemLog)
{
    KT::trace::set_console_identifier("velmora-app-log-test");
    const std::string marker = "console line " + std::to_string(::getpid());
    std::string err;
    {
        kt_test::trace_capture capture;
        StderrCapture captured;
        VLLogConsole(1, "%s: %d", marker.c_str(), 22);
        err = captured.text();
        const auto records = capture.records(KT::trace::subsystems::text);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 1);
        EXPECT_EQ(records[0].texts, std::vector<std::string>{marker + ": 22"});
    }
    if (journalRuns()) {
        // The journal took it: journalctl reads it back, and standard error
        // stays quiet.
        EXPECT_EQ(err, "");
        std::string read;
        for (int attempt = 0; attempt < 50 && read.find(marker) == std::string::npos; ++attempt) {
            std::FILE* p = ::popen("journalctl -q -o cat -t velmora-app-log-test -n 20 2>/dev/null", "r");
            char buffer[4096];
            std::size_t n;
            read.clear();
            while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) read.append(buffer, n);
            if (p) ::pclose(p);
            if (read.find(marker) == std::string::npos) ::usleep(100000);
        }
        EXPECT_NE(read.find(marker + ": 22"), std::string::npos) << read;
    } else {
        EXPECT_EQ(err, "velmora-app-log-test: " + marker + ": 22\n");
    }
    KT::trace::set_console_identifier("Velmora");
}

TEST(AppLog, AProgramLogNamesItsSubsystemsInOrderThenTheMainEvent)
{
    kt_test::trace_capture capture;
    VLDeclareProgramTraceNames();
    const auto records = capture.records(KT::trace::subsystems::extend);
    const std::vector<std::string> expected = {"1001=swupdate", "1002=buildinfo", "1003=clone", "1004=daemon",
                                               "1005=msgsvc",   "1006=malware",   "1007=launch", "1008=fsck",
                                               "1010=vpref",    "1014=treg",      "1015=bkset",  "1016=taskc",
                                               "1017=bktask"};
    ASSERT_EQ(records.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].event, 1);
        EXPECT_EQ(records[i].level, 0);
        ASSERT_EQ(records[i].numbers.size(), 1u);
        ASSERT_EQ(records[i].texts.size(), 1u);
        EXPECT_EQ(std::to_string(records[i].numbers[0]) + "=" + records[i].texts[0], expected[i]);
    }
    EXPECT_EQ(records.back().event, 2);
    ASSERT_EQ(records.back().numbers.size(), 1u);
    EXPECT_EQ(records.back().numbers[0], (std::uint64_t{2} << 32) | (5u << 16) | 1004u);
    EXPECT_EQ(records.back().texts, std::vector<std::string>{"main"});
}

TEST(AppLog, NothingIsWrittenWithoutAGlobalLogger)
{
    // Must not crash or write anywhere.
    VLLog(1, "dropped %d", 1);
    kt_test::trace_capture capture;
    EXPECT_TRUE(capture.records(KT::trace::subsystems::text).empty());
}

}  // namespace
