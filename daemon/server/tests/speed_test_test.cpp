// The speed test's measuring pass over a scripted target whose every I/O
// reports the time it took, so that each rate and each statistic is known
// in advance; the test-size rule of the file target; and a whole run over a
// disk image, which stands in for a drive.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/byte_units.h"
#include "daemon/server/speed_test.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using KT::kMiB;
constexpr std::uint64_t GiB = 1ull << 30;

// A target whose I/O at (sweep, sample) runs at rate(sweep, sample) bytes
// a second; fail names the I/O number (counted from 0) that fails.
class ScriptedTarget : public VL::SpeedTestFile {
public:
    ScriptedTarget(std::uint64_t size, std::uint32_t block, bool file) : size_(size), block_(block), file_(file) {}
    std::uint64_t size() override { return size_; }
    std::uint32_t blockSize() override { return block_; }
    bool isFile() const override { return file_; }
    VL::SpeedTestIOResult read(void*, std::size_t length, std::uint64_t offset) override { return io(length, offset, reads); }
    VL::SpeedTestIOResult write(const void* buffer, std::size_t length, std::uint64_t offset) override
    {
        EXPECT_EQ(static_cast<const std::uint8_t*>(buffer)[0], 0x55) << "writes carry the test pattern";
        return io(length, offset, writes);
    }

    std::function<std::uint64_t(int sweep, std::uint64_t offset)> rate = [](int, std::uint64_t) { return 1000000; };
    int failAt = -1;
    std::vector<std::uint64_t> reads, writes; // offsets, in order

private:
    VL::SpeedTestIOResult io(std::size_t length, std::uint64_t offset, std::vector<std::uint64_t>& log)
    {
        VL::SpeedTestIOResult r;
        const int n = static_cast<int>(reads.size() + writes.size());
        if (offset == 0 && !log.empty()) ++sweep_;
        log.push_back(offset);
        if (n == failAt) {
            r.error = std::error_code(EIO, std::system_category());
            return r;
        }
        r.bytes = length;
        r.seconds = static_cast<double>(length) / static_cast<double>(rate(sweep_, offset));
        return r;
    }
    std::uint64_t size_;
    std::uint32_t block_;
    bool file_;
    int sweep_ = 0;
};

struct Recorded {
    std::vector<ns::Dict> reports;
    bool stopAtFirst = false;
    VLSpeedProgress block()
    {
        return [this](const ns::Dict* d) {
            EXPECT_NE(d, nullptr);
            if (d) reports.push_back(*d);
            return stopAtFirst;
        };
    }
};

TEST(SpeedTestStatistics, OutliersBeyondOneDeviationAreDropped)
{
    struct Case {
        std::vector<std::uint64_t> in, out;
    };
    for (const Case& c : {Case{{100, 100, 100, 500}, {100, 100, 100}}, Case{{7, 7, 7, 7}, {7, 7, 7, 7}},
                          Case{{1, 1000}, {1, 1000}}, Case{{}, {}}, Case{{10, 20, 30}, {20}},
                          Case{{0, 100, 100, 100, 100}, {100, 100, 100, 100}}})
        EXPECT_EQ(VLSpeedTestDropOutliers(c.in), c.out);
}

// Sweeps at 128, 128, 128 and 512 MiB/s (rates a binary fraction of a
// second gives exactly): the fast sweep is an outlier, so mean and median
// are 128 MiB/s with no deviation, while the extremes keep it; every sample is reported with the extremes of the finished sweeps.
TEST(SpeedTestPass, ADrivesReadPassReportsEverySampleAndSumsUpTheSweeps)
{
    const std::uint64_t size = 256 * kMiB;
    ScriptedTarget target(size, 512, false);
    const std::uint64_t rates[] = {1u << 27, 1u << 27, 1u << 27, 1u << 29};
    target.rate = [&](int sweep, std::uint64_t) { return rates[sweep]; };
    Recorded recorded;
    SpeedTestPhase phase{1, 1, 0};
    const ns::Dict results = VLSpeedTestMeasure(target, "disk", recorded.block(), phase, 1);

    const std::uint64_t stride = size / 128; // 2 MiB; the I/O is 1 MiB
    ASSERT_EQ(recorded.reports.size(), 4u * 128u);
    EXPECT_TRUE(target.writes.empty()) << "a drive is never written";
    std::uint64_t last = 0;
    for (std::size_t n = 0; n < recorded.reports.size(); ++n) {
        const ns::Dict& d = recorded.reports[n];
        const int sweep = static_cast<int>(n / 128);
        EXPECT_EQ(d.int64("max"), static_cast<std::int64_t>(4 * size));
        EXPECT_EQ(d.uint64("current"), sweep * size + (n % 128) * stride);
        EXPECT_GE(d.uint64("current").value_or(0), last);
        last = d.uint64("current").value_or(0);
        EXPECT_EQ(d.uint64("rraw"), rates[sweep]);
        EXPECT_EQ(d.uint64("rmin"), sweep == 0 ? 0 : 1u << 27);
        EXPECT_EQ(d.uint64("rmax"), sweep == 0 ? 0 : 1u << 27);
        EXPECT_EQ(d.uint64("wraw"), 0u);
        EXPECT_EQ(d.uint64("wmin"), 0u);
        EXPECT_EQ(d.uint64("wmax"), 0u);
    }
    EXPECT_EQ(target.reads.size(), 4u * 128u);
    EXPECT_EQ(target.reads[127], 127 * stride);
    EXPECT_EQ(results.uint64("rmean"), 1u << 27);
    EXPECT_EQ(results.uint64("rmedian"), 1u << 27);
    EXPECT_EQ(results.uint64("rpstdd"), 0u);
    EXPECT_EQ(results.uint64("rmin"), 1u << 27);
    EXPECT_EQ(results.uint64("rmax"), 1u << 29);
    EXPECT_EQ(results.int64("current"), static_cast<std::int64_t>(4 * size));
    EXPECT_FALSE(results.contains("wmean"));
}

// A target of exactly 128 strides cannot take its last sample (it would end
// at the target's end); a sample not taken is no rate of 0, and a target
// too small for 128 blocks is measured block by block.
TEST(SpeedTestPass, SamplesThatCannotBeTakenDoNotCountAsZeroRates)
{
    struct Case {
        std::uint64_t size;
        std::uint32_t block;
        std::size_t samplesPerSweep;
    };
    for (const Case c : {Case{8 * kMiB, 512, 127}, Case{128 * kMiB, 4096, 127}, Case{10 * 512, 512, 9},
                         Case{512, 512, 0}}) {
        SCOPED_TRACE(std::to_string(c.size));
        ScriptedTarget target(c.size, c.block, false);
        // The first sample of each sweep is the slow one.
        target.rate = [](int, std::uint64_t offset) { return offset == 0 ? 1u << 21 : 1u << 22; };
        Recorded recorded;
        SpeedTestPhase phase{1, 1, 0};
        const ns::Dict results = VLSpeedTestMeasure(target, "disk", recorded.block(), phase, 1);
        EXPECT_EQ(recorded.reports.size(), 4 * c.samplesPerSweep);
        if (c.samplesPerSweep == 0) {
            EXPECT_TRUE(results.empty()) << "nothing measured, nothing to report";
            continue;
        }
        EXPECT_EQ(results.uint64("rmin"), 1u << 21) << "the slowest sample taken";
        EXPECT_EQ(results.uint64("rmedian"), 1u << 22);
        EXPECT_GT(results.uint64("rmean").value_or(0), 1u << 21);
    }
}

// A volume's two passes: reads report half their position, writes the
// full one, and the reported position never goes back; a failed write ends
// the pass with "Write error." and no statistics.
TEST(SpeedTestPass, AVolumesPassesShareOneForwardPosition)
{
    const std::uint64_t size = 128 * kMiB;
    ScriptedTarget target(size, 4096, true);
    Recorded recorded;
    SpeedTestPhase phase{1, 2, 0};
    const ns::Dict reads = VLSpeedTestMeasure(target, "file", recorded.block(), phase, 1);
    EXPECT_TRUE(target.writes.empty());
    ASSERT_FALSE(recorded.reports.empty());
    EXPECT_EQ(recorded.reports.back().uint64("current"), (3 * size + 126 * kMiB) / 2);
    EXPECT_TRUE(reads.contains("rmean"));
    phase.index = 2;
    const std::size_t before = recorded.reports.size();
    const ns::Dict writes = VLSpeedTestMeasure(target, "file", recorded.block(), phase, 2);
    EXPECT_EQ(target.reads.size(), 4u * 127u) << "the write pass reads nothing";
    EXPECT_EQ(target.writes.size(), 4u * 127u);
    std::uint64_t last = 0;
    for (std::size_t n = 0; n < recorded.reports.size(); ++n) {
        EXPECT_GE(recorded.reports[n].uint64("current").value_or(0), last) << n;
        last = recorded.reports[n].uint64("current").value_or(0);
        if (n >= before) { EXPECT_EQ(recorded.reports[n].uint64("rraw"), 0u); }
    }
    EXPECT_EQ(last, 3 * size + 126 * kMiB);
    EXPECT_TRUE(writes.contains("wmean"));
    EXPECT_FALSE(writes.contains("rmean"));

    ScriptedTarget failing(size, 4096, true);
    failing.failAt = 5;
    Recorded failed;
    SpeedTestPhase again{2, 2, 0};
    EXPECT_TRUE(VLSpeedTestMeasure(failing, "file", failed.block(), again, 2).empty());
    ASSERT_FALSE(failed.reports.empty());
    EXPECT_EQ(failed.reports.back().string("error"), "failed");
    EXPECT_EQ(failed.reports.back().string("info"), "Write error.");
    EXPECT_EQ(failing.writes.size(), 6u);
}

TEST(SpeedTestPass, AStopOrAReadErrorEndsThePassWithoutStatistics)
{
    ScriptedTarget stopped(64 * kMiB, 512, false);
    Recorded recorded;
    recorded.stopAtFirst = true;
    SpeedTestPhase phase{1, 1, 0};
    EXPECT_TRUE(VLSpeedTestMeasure(stopped, "disk", recorded.block(), phase, 1).empty());
    EXPECT_EQ(recorded.reports.size(), 1u);
    EXPECT_EQ(stopped.reads.size(), 1u);

    ScriptedTarget failing(64 * kMiB, 512, false);
    failing.failAt = 200;
    Recorded failed;
    SpeedTestPhase phase2{1, 1, 0};
    EXPECT_TRUE(VLSpeedTestMeasure(failing, "disk", failed.block(), phase2, 1).empty());
    ASSERT_EQ(failed.reports.size(), 201u);
    EXPECT_EQ(failed.reports.back().string("info"), "Read error.");
}

TEST(SpeedTestFileSize, TheTestSizeFollowsTheFreeSpace)
{
    struct Case {
        std::uint64_t available, maximum;
        bool sparse, zeroRuns;
        std::uint64_t size;
    };
    const std::uint64_t big = ~0ull >> 1;
    for (const Case c : {Case{3 * GiB / 2, big, true, false, 768 * kMiB}, Case{3 * GiB / 2, 500 * kMiB, true, false, 500 * kMiB},
                         Case{100 * GiB, big, false, false, 5 * GiB}, Case{100 * GiB, big, false, true, 10 * GiB},
                         Case{100 * GiB, big, true, false, 98 * GiB}, Case{100 * GiB, 4 * GiB, true, false, 4 * GiB},
                         Case{150 * kMiB, big, true, false, 75 * kMiB}, Case{100 * GiB, 0, true, false, 0}})
        EXPECT_EQ(SpeedTestFile::testSizeFor(c.available, c.maximum, c.sparse, c.zeroRuns), c.size)
            << c.available << " " << c.maximum;
}

// A whole run over a disk image: one read pass, the read statistics, and
// the final null last; a path that names nothing fails to prepare.
TEST(SpeedTestRun, AnImageIsMeasuredAsADrive)
{
    velmora_test::ScratchDir dir("speedtest");
    const std::string image = dir.file("disk.img");
    velmora_test::writeFile(image, std::string(kMiB, 'x'));
    struct Case {
        std::string path;
        bool measured;
    };
    for (const Case& c : {Case{image, true}, Case{"", false}, Case{dir.file("missing"), false}}) {
        std::vector<std::optional<ns::Dict>> calls;
        VLSpeedTest::runSpeedTestNow(c.path, [&](const ns::Dict* d) {
            calls.push_back(d ? std::optional<ns::Dict>(*d) : std::nullopt);
            return false;
        });
        ASSERT_GE(calls.size(), 2u);
        EXPECT_FALSE(calls.back().has_value()) << "null comes last";
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_TRUE(calls[i].has_value()) << "null only once";
        const ns::Dict& outcome = *calls[calls.size() - 2];
        if (!c.measured) {
            EXPECT_EQ(calls.size(), 2u);
            EXPECT_EQ(outcome.string("info"), "Could not prepare drive for test.");
            continue;
        }
        EXPECT_EQ(calls.size(), 4u * 127u + 2u);
        EXPECT_EQ(outcome.int64("max"), static_cast<std::int64_t>(4 * kMiB));
        EXPECT_GT(outcome.uint64("rmin").value_or(0), 0u);
        EXPECT_GE(outcome.uint64("rmax").value_or(0), outcome.uint64("rmin").value_or(0));
        EXPECT_FALSE(outcome.contains("wmean"));
    }
}

} // namespace
