#include "daemon/runner/trace_text.h"

#include "tlg_file.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct text_record {
    std::uint16_t subsystem, event;
    std::uint8_t level;
    std::string format;
    std::string text;
};

// The records other than the log's own name and time-zone records (level 0).
std::vector<text_record> texts_in(const fs::path& file) {
    std::vector<text_record> out;
    if (!fs::exists(file))
        return out;
    for (const auto& r : tlg_test::parse_file(file).records) {
        if (r.level == 0)
            continue;
        text_record t{r.subsystem, r.event, r.level, r.format, {}};
        if (!r.values.empty() && r.values[0].is_text)
            t.text = r.values[0].text;
        out.push_back(t);
    }
    return out;
}

class TraceText : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("trace_text_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        trace_set_diagnostic_level(0);
    }
    void TearDown() override {
        KT::trace::set_global_logger(nullptr);
        trace_set_diagnostic_level(0);
        fs::remove_all(dir_);
    }
    // Installs a global logger on log.tlg with the given threshold.
    fs::path install(std::uint8_t threshold) {
        const fs::path file = dir_ / "log.tlg";
        KT::trace::set_global_logger(KT::trace::open_logger(file.string(), 1 << 20, threshold));
        return file;
    }
    // Replacing the global logger flushes the old one to its files.
    void finish() { KT::trace::set_global_logger(nullptr); }

    fs::path dir_;
};

TEST_F(TraceText, PrintfWritesOneLevel3TextRecordOfSubsystem0) {
    const fs::path file = install(5);
    trace_printf("Adding partition name=%s, type=%s, start=%lld, size=%lld", "disk", "hfs", 40LL, 2048LL);
    trace_printf("%d%%", 50);
    finish();
    const auto got = texts_in(file);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.subsystem, 0);
        EXPECT_EQ(r.event, 0);
        EXPECT_EQ(r.level, 3);
        EXPECT_EQ(r.format, "%s");
    }
    EXPECT_EQ(got[0].text, "Adding partition name=disk, type=hfs, start=40, size=2048");
    EXPECT_EQ(got[1].text, "50%");
}

TEST_F(TraceText, VerboseTextsFollowTheDiagnosticLevel) {
    const fs::path file = install(5);
    trace_verbose_printf("hidden %d", 1);
    trace_set_diagnostic_level(1);
    trace_verbose_printf("shown %d", 2);
    trace_set_diagnostic_level(0);
    trace_verbose_printf("hidden %d", 3);
    finish();
    const auto got = texts_in(file);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "shown 2");
}

// A logger whose threshold is below 3 passes the record down its chain:
// open_logger's rejects logger takes it.
TEST_F(TraceText, WriteTextGoesToTheFirstLoggerOfTheChainThatAdmitsLevel3) {
    const fs::path file = install(2);
    trace_write_text(KT::trace::global_logger().get(), "to the chain");
    finish();
    EXPECT_TRUE(texts_in(file).empty());
    const auto rejected = texts_in(dir_ / "rejects-log.tlg");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].text, "to the chain");
}

TEST_F(TraceText, LongTextsAreCutToOneTextSlot) {
    const fs::path file = install(5);
    const std::string big(70000, 'x');
    trace_printf("%s", big.c_str());
    finish();
    const auto got = texts_in(file);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.size(), 65527u);
    EXPECT_EQ(got[0].text.find_first_not_of('x'), std::string::npos);
}

}  // namespace
