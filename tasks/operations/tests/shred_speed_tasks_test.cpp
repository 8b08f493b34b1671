/*
 * Checks what the erase and speed test tasks ask of the daemon and what they make of its reports.
 * Each test builds a medium in memory, runs a task on it and compares the request that the
 * fixture's daemon recorded; the reports and the end of the run are then passed to the task by
 * hand. Nothing is erased or measured. Speed results outlive their task, so the cases of that test
 * build on each other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/media.h"
#include "tasks/operations/shred_task.h"
#include "tasks/operations/speed_test_task.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

// Makes a writable disk that a test can then spoil in one respect. An empty mount point leaves it
// unmounted; otherwise the flag and the path are set together.
std::shared_ptr<KTMedia> disk(const char* name, const char* mountPoint = "")
{
    auto media = KTMedia::initWithDeviceName(name, {});
    media->modify([&](KTMediaFields& f) {
        f.set(KTMediaFlag::mediaWritable, true);
        f.set(KTMediaFlag::volumeWritable, true);
        // The identifier depends only on the first letter: "vdx" ends in 01, every "sd" name in
        // 02. Media of one letter group therefore share an identifier.
        f.e_uuid = std::string("5A4D1C38-0000-4000-8000-") + "0000000000" + (name[0] == 'v' ? "01" : "02");
        if (*mountPoint) {
            f.set(KTMediaFlag::mounted, true);
            f.e_where = mountPoint;
        }
    });
    return media;
}

class ShredSpeedTest : public TaskTest {};

TEST_F(ShredSpeedTest, TheEraseRequestNamesItsTargetStrengthAndPattern)
{
    // A pattern other than 0 replaces the strength: strength 3 with 0x55 is sent as 99 passes and
    // "data" 85. With pattern 0 the strength itself is the number of passes and "data" is left
    // out. Only the mounted volume has its free space erased; paths are sent as a list instead of
    // a device.
    struct Case {
        const char* name;
        std::shared_ptr<VLShredTask> task;
        std::int32_t strength;
        std::uint64_t pattern;
        ns::Dict expected;
    } cases[] = {
        {"pattern", VLShredTask::taskWithMedia(disk("sdq")), 3, 0x55,
         ns::Dict{{"dev", "sdq"}, {"numpasses", 99}, {"freeSpace", "NO"}, {"data", 85}}},
        {"mounted volume", VLShredTask::taskWithMedia(disk("sdq1", "/srv/q")), 7, 0,
         ns::Dict{{"dev", "sdq1"}, {"numpasses", 7}, {"freeSpace", "YES"}}},
        {"paths", VLShredTask::taskWithPaths({"/srv/a", "/srv/b c"}), 35, 0,
         ns::Dict{{"fspaths", ns::Array{ns::Value("/srv/a"), ns::Value("/srv/b c")}},
                  {"numpasses", 35},
                  {"freeSpace", "NO"}}},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.task) << c.name;
        daemon->starts.clear();
        c.task->setStrength(c.strength);
        c.task->setUserPattern(c.pattern);
        c.task->run();
        ASSERT_EQ(daemon->starts.size(), 1u) << c.name;
        EXPECT_EQ(daemon->starts[0].selector, "startShred:");
        // The whole dictionary is compared, so an additional key, such as "lowpri" in an erase by
        // the application, fails the test.
        EXPECT_EQ(daemon->starts[0].request, c.expected)
            << c.name << ": " << ns::Value(daemon->starts[0].request).description();
        c.task->endAsyncCommand(ns::Dict{});
    }
}

TEST_F(ShredSpeedTest, OnlyWritableMediaThatAreNoSparseImagesAndSomePathsGetAnErase)
{
    // Each refused disk differs in a single flag from the kind accepted at the end, so that flag
    // must be the reason for the refusal.
    auto readOnly = disk("sdr");
    readOnly->modify([](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, false); });
    auto sparse = disk("sds");
    sparse->modify([](KTMediaFields& f) { f.set(KTMediaFlag::sparseBacking, true); });
    EXPECT_FALSE(VLShredTask::taskWithMedia(readOnly));
    EXPECT_FALSE(VLShredTask::taskWithMedia(sparse));
    EXPECT_FALSE(VLShredTask::taskWithPaths({}));
    EXPECT_TRUE(VLShredTask::taskWithMedia(disk("sdt")));
}

// The agent's erase: low-priority I/O for files and for a mounted volume's
// free space; no task for a volume that is not mounted, and a task whose
// volume was unmounted after it was made does not run.
TEST_F(ShredSpeedTest, TheAgentsEraseAsksForLowPriorityAndOnlyErasesMountedVolumes)
{
    // No strength is set in this test; the 3 passes are what the agent's tasks bring with them.
    struct Case {
        const char* name;
        std::shared_ptr<VLShredTask> task;
        ns::Dict expected;
    } cases[] = {
        {"mounted volume", VLShredTask::agentTaskWithMedia(disk("sdq1", "/srv/q")),
         ns::Dict{{"dev", "sdq1"}, {"numpasses", 3}, {"freeSpace", "YES"}, {"lowpri", true}}},
        {"paths", VLShredTask::agentTaskWithPaths({"/srv/a"}),
         ns::Dict{{"fspaths", ns::Array{ns::Value("/srv/a")}}, {"numpasses", 3}, {"freeSpace", "NO"}, {"lowpri", true}}},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.task) << c.name;
        EXPECT_TRUE(c.task->canRun()) << c.name;
        daemon->starts.clear();
        c.task->run();
        ASSERT_EQ(daemon->starts.size(), 1u) << c.name;
        EXPECT_EQ(daemon->starts[0].request, c.expected)
            << c.name << ": " << ns::Value(daemon->starts[0].request).description();
        c.task->endAsyncCommand(ns::Dict{});
    }
    EXPECT_FALSE(VLShredTask::agentTaskWithMedia(disk("sdu1")));
    EXPECT_FALSE(VLShredTask::agentTaskWithPaths({}));
    auto volume = disk("sdv1", "/srv/v");
    auto task = VLShredTask::agentTaskWithMedia(volume);
    ASSERT_TRUE(task);
    // The task is already made and shares this medium, so canRun must look at the state of the
    // volume at the time of the call.
    volume->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::mounted, false);
        f.e_where.clear();
    });
    EXPECT_FALSE(task->canRun());
    // The application's erase of an unmounted volume stays what it was.
    EXPECT_TRUE(VLShredTask::taskWithMedia(volume)->canRun());
}

TEST_F(ShredSpeedTest, TheEraseDescribesItsProgressAndTheFileItErases)
{
    auto task = VLShredTask::taskWithPaths({"/Users/u/notes.txt"});
    EXPECT_EQ(task->progressDescription(), "");
    task->run();
    EXPECT_EQ(task->progressDescription(), "Initializing");
    // The steps build on each other. The "flushing" report does not move the count from 500 to
    // 600, a report with only a path puts the file's name in front of the old numbers, and
    // "alloctmp" replaces the numbers, here with a total of 0, by a text of its own.
    struct Step {
        ns::Dict report;
        const char* description;
    } steps[] = {
        {{{"block", 500}, {"totalBlocks", 1000}, {"pass", 1}, {"totalpasses", 3}},
         "500 of 1,000 areas processed, pass 1 of 3"},
        {{{"block", 600}, {"totalBlocks", 1000}, {"pass", 1}, {"totalpasses", 3}, {"info", "flushing"}},
         "500 of 1,000 areas processed, pass 1 of 3"},
        {{{"fspath", "/Users/u/notes.txt"}}, "notes.txt: 500 of 1,000 areas processed, pass 1 of 3"},
        {{{"block", 0}, {"totalBlocks", 0}, {"pass", 1}, {"totalpasses", 1}, {"info", "alloctmp"}},
         "notes.txt: Preparing free space"},
    };
    for (const auto& s : steps) {
        task->progressReport(s.report);
        EXPECT_EQ(task->progressDescription(), s.description);
    }
    task->endAsyncCommand(ns::Dict{});
    // The end of the run clears the text, although the last report had left one.
    EXPECT_EQ(task->progressDescription(), "");
}

TEST_F(ShredSpeedTest, ASpeedTestKeepsItsLastSampleAndOnlyAFinishedOneWithSamplesIsStored)
{
    // A report without readings is no sample: the first case has three reports and two samples. A
    // writable mounted volume is tested through its mount path, a read-only one through its
    // device. The first case must stay first, since the two after it check that its stored result
    // survives.
    struct Case {
        const char* name;
        const char* mountPoint;
        bool writable;
        std::vector<ns::Dict> reports;
        std::uint64_t samples;
        bool stored;
        ns::Dict request;
        ns::Dict end{}; // how the daemon ends the run
    } cases[] = {
        {"volume with samples", "/srv/v", true,
         {ns::Dict{{"current", 1}, {"max", 4}, {"rraw", 10}, {"rmax", 10}, {"rmin", 10}},
          ns::Dict{{"current", 2}, {"max", 4}},
          ns::Dict{{"current", 4}, {"max", 4}, {"rraw", 30}, {"rmax", 30}, {"rmin", 10}, {"rmedian", 20},
                   {"rmean", 20}, {"rpstdd", 10}, {"wraw", 7}, {"wmax", 9}}},
         2, true, ns::Dict{{"mountpath", "/srv/v"}}},
        {"read-only volume without samples", "/srv/v", false, {ns::Dict{{"current", 1}, {"max", 4}}}, 0, false,
         ns::Dict{{"dev", "vdx"}}},
        // A run that failed half-way (a read error, the daemon lost) is no
        // result to compare the next one with.
        {"volume with samples, failed", "/srv/v", true,
         {ns::Dict{{"current", 1}, {"max", 4}, {"rraw", 1}, {"rmax", 1}, {"rmin", 1}, {"rmedian", 1}}}, 1, false,
         ns::Dict{{"mountpath", "/srv/v"}}, ns::Dict{{"error", "failed"}, {"info", "read error"}}},
    };
    for (const auto& c : cases) {
        auto media = disk("vdx", c.mountPoint);
        media->modify([&](KTMediaFields& f) { f.set(KTMediaFlag::volumeWritable, c.writable); });
        auto task = VLSpeedTestTask::taskWithMedia(media);
        // Read before the run, to compare with what is stored afterwards.
        const auto before = task->previousReadResults();
        daemon->starts.clear();
        task->run();
        ASSERT_EQ(daemon->starts.size(), 1u);
        EXPECT_EQ(daemon->starts[0].request, c.request) << c.name;
        for (const auto& r : c.reports) task->progressReport(r);
        EXPECT_EQ(task->numberOfSamples(), c.samples) << c.name;
        task->endAsyncCommand(c.end);
        // A new task reads the result, so it has to come from storage and not from the memory of
        // the task that ran.
        const auto after = VLSpeedTestTask::taskWithMedia(media)->previousReadResults();
        if (c.stored) {
            ASSERT_TRUE(after) << c.name;
            // These are the figures of the last sample (30, 20 and 10), not a mean over the
            // samples.
            EXPECT_EQ(after->max(), 30u);
            EXPECT_EQ(after->median(), 20u);
            EXPECT_EQ(after->standardDeviation(), 10u);
            // The write figures are taken from the task that ran; its last report has a maximum of
            // 9 but no median.
            EXPECT_EQ(task->writeResults().max(), 9u);
            EXPECT_EQ(task->writeResults().median(), 0u) << "a missing key reads as 0";
        } else {
            // The previous result stays.
            ASSERT_EQ(after.has_value(), before.has_value()) << c.name;
            // The check above makes sure that both exist or neither does, so after can be read
            // here. A result stored by the failed run would show a maximum of 1 instead of 30.
            if (before) { EXPECT_EQ(after->max(), before->max()) << c.name; }
        }
    }
}

} // namespace
