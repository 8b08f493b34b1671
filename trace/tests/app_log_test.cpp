// The applications' log call: the text is formatted before it is written,
// as one "%s" record of trace subsystem 0, at the trace level of its log level.
#include "trace/app_log.h"

#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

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

TEST(AppLog, NothingIsWrittenWithoutAGlobalLogger)
{
    // Must not crash or write anywhere.
    VLLog(1, "dropped %d", 1);
    kt_test::trace_capture capture;
    EXPECT_TRUE(capture.records(KT::trace::subsystems::text).empty());
}

}  // namespace
