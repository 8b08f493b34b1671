#include "base/text_log.h"
#include "base/utilities.h"
#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A logger that keeps what it was given.
class recording_logger : public KT::log::logger {
public:
    struct message {
        int level;
        std::string format;
        std::string text;
    };
    void write(int level, const char* format, const KT::format_arg* args, std::size_t count) override {
        std::ostringstream os;
        KT::ostream_format(os, format, args, count);
        messages.push_back({level, format, os.str()});
    }
    void set_level(int level) override { levels.push_back(level); }

    std::vector<message> messages;
    std::vector<int> levels;
};

// Every test starts and ends with the console logger and the level 4.
class TextLog : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        KT::log::remove_logger();
        KT::log::set_level(KT::log::default_level);
    }
};

TEST_F(TextLog, ConsoleLoggerWritesOneLinePerMessage) {
    std::ostringstream out;
    KT::log::console_logger console(out);
    const int count = 3;
    const KT::format_arg args[] = {KT::make_format_arg("sda"), KT::make_format_arg(count)};
    console.write(2, "%s: %d bad blocks", args, 2);
    console.write(1, "plain", nullptr, 0);
    EXPECT_EQ(out.str(), "[2] sda: 3 bad blocks\n[1] plain\n");
}

TEST_F(TextLog, ConsoleLoggerIgnoresTheStreamsFormatState) {
    std::ostringstream out;
    out << std::hex << std::showpos;
    out.width(9);
    KT::log::console_logger console(out);
    const int v = 10;
    const KT::format_arg arg = KT::make_format_arg(v);
    console.write(3, "v=%d", &arg, 1);
    EXPECT_EQ(out.str(), "[3] v=10\n");
}

TEST_F(TextLog, WithoutAnInstalledLoggerMessagesGoToStandardOutput) {
    EXPECT_EQ(KT::log::installed_logger(), nullptr);
    ::testing::internal::CaptureStdout();
    KT::log::write(KT::log::level_error, "disk %s failed: %d", "sdb", 5);
    KT::log::write(KT::log::level_debug, "dropped at level 4");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[1] disk sdb failed: 5\n");
}

TEST_F(TextLog, LevelDecidesWhatIsWritten) {
    struct row {
        int text_level;
        int message_level;
        bool written;
    };
    const row rows[] = {
        {4, 1, true}, {4, 2, true}, {4, 3, true}, {4, 6, false}, {1, 1, true},
        {1, 2, false}, {7, 6, true}, {0, 1, false}, {6, 6, true},
    };
    auto rec = std::make_shared<recording_logger>();
    KT::log::set_logger(rec);
    for (const auto& r : rows) {
        rec->messages.clear();
        KT::log::set_level(r.text_level);
        EXPECT_EQ(KT::log::level(), r.text_level);
        KT::log::write(r.message_level, "m");
        EXPECT_EQ(rec->messages.size(), r.written ? 1u : 0u)
            << "level " << r.text_level << ", message " << r.message_level;
    }
}

TEST_F(TextLog, SetLevelReachesTheInstalledLogger) {
    auto rec = std::make_shared<recording_logger>();
    KT::log::set_logger(rec);
    KT::log::set_level(7);
    KT::log::set_level(2);
    EXPECT_EQ(rec->levels, (std::vector<int>{7, 2}));
}

TEST_F(TextLog, EmptyLoggerIsRefusedAndTheInstalledOneStays) {
    auto rec = std::make_shared<recording_logger>();
    KT::log::set_logger(rec);
    try {
        KT::log::set_logger(nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "init null logger!");
    }
    EXPECT_EQ(KT::log::installed_logger(), rec);
    KT::log::write(KT::log::level_error, "still here");
    ASSERT_EQ(rec->messages.size(), 1u);
    EXPECT_EQ(rec->messages[0].text, "still here");
}

TEST_F(TextLog, ReplacingALoggerReleasesTheOldOne) {
    auto first = std::make_shared<recording_logger>();
    std::weak_ptr<recording_logger> watch = first;
    KT::log::set_logger(std::move(first));
    KT::log::set_logger(std::make_shared<recording_logger>());
    EXPECT_TRUE(watch.expired());
}

// The library's logging calls: printf formatting, then one "%s" message of
// the function's level.
TEST_F(TextLog, LibraryLogCallsPassTheirTextAsOneArgument) {
    auto rec = std::make_shared<recording_logger>();
    KT::log::set_logger(rec);
    KT::log::set_level(7);
    KTLogError("e %d", 1);
    KTLogWarning("w %s", "two");
    KTLogInfo("i %.1f", 3.0);
    KTLogDebug("d %05d", 4);
    KTLogError("%s", "100% sure");
    ASSERT_EQ(rec->messages.size(), 5u);
    const std::pair<int, const char*> expected[] = {
        {1, "e 1"}, {2, "w two"}, {3, "i 3.0"}, {6, "d 00004"}, {1, "100% sure"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rec->messages[i].level, expected[i].first);
        EXPECT_EQ(rec->messages[i].format, "%s");
        EXPECT_EQ(rec->messages[i].text, expected[i].second);
    }
}

TEST_F(TextLog, LibraryDebugMessagesAreDroppedAtTheDefaultLevel) {
    ::testing::internal::CaptureStdout();
    KTLogDebug("not shown %d", 1);
    KTLogInfo("shown %d", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[3] shown 2\n");
}

// The two sinks into the trace log, side by side: the same levels differ
// only where the applications' sink refuses a level.
TEST(TraceSinks, EachTextLevelBecomesItsTraceLevel) {
    struct Case {
        int level;
        int application; // -1: refused
        int daemon;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4},
                          {5, 5, 5}, {6, 6, 6}, {7, 7, 7}, {8, -1, 6}, {40, -1, 6}};
    kt_test::trace_capture capture;
    VL::log_sink application;
    KT::log::kttracelog_sink daemon;
    int refused = 0;
    for (const auto& c : cases) {
        const int value = c.level;
        const KT::format_arg arg = KT::make_format_arg(value);
        if (c.application < 0) {
            try {
                application.write(c.level, "app %d", &arg, 1);
                ADD_FAILURE() << "level " << c.level << " was taken";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "invalid log level");
                ++refused;
            }
        } else {
            application.write(c.level, "app %d", &arg, 1);
        }
        daemon.write(c.level, "daemon %d", &arg, 1);
    }
    EXPECT_EQ(refused, 2);
    const auto records = capture.records(KT::trace::subsystems::text);
    std::vector<std::string> got;
    for (const auto& r : records) {
        ASSERT_EQ(r.format, "%s");
        ASSERT_EQ(r.texts.size(), 1u);
        got.push_back(r.texts[0] + "@" + std::to_string(r.level));
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        if (c.application >= 0)
            expected.push_back("app " + std::to_string(c.level) + "@" + std::to_string(c.application));
        expected.push_back("daemon " + std::to_string(c.level) + "@" + std::to_string(c.daemon));
    }
    EXPECT_EQ(got, expected);
}

TEST(TraceSinks, InstalledAsTheTextLoggerTheyTakeTheLibrarysMessages) {
    kt_test::trace_capture capture;
    KT::log::set_logger(std::make_shared<VL::log_sink>());
    KT::log::set_level(7);
    KTLogError("cannot read %s", "/dev/sdz");
    KTLogDebug("debug %d", 6);
    KT::log::remove_logger();
    KT::log::set_level(KT::log::default_level);
    const auto records = capture.records(KT::trace::subsystems::text);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].texts, std::vector<std::string>{"cannot read /dev/sdz"});
    EXPECT_EQ(records[1].level, 6);
}

} // namespace
