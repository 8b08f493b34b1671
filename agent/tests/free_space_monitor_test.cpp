// The free-space monitor's rules: the minimum of a data volume and of the
// boot volume (memory and swap injected through a fake /proc read by the
// real system-information reader), the hibernation file that the kernel's
// resume= names, the wording and level of a warning from one comparison,
// the speed test's temporary file counted as free (du as oracle), and the
// 30-minute quiet time of the boot volume on an injected clock.
#include "agent/free_space_monitor_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "appframework/power.h"
#include "appframework/system_information.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t GiB = 1073741824;

// An ofstream does not create folders, so the parents are made first. The temporary stream closes
// at the end of its statement, so the text is on disk before a reader opens the file.
void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A fake machine: MemTotal and the swap areas (sizes in bytes) as the kernel
// writes /proc/meminfo and /proc/swaps.
std::shared_ptr<KTSystemInformation> machine(const velmora_test::ScratchDir& dir, const std::string& name,
                                             std::uint64_t memory, const std::vector<std::uint64_t>& swaps)
{
    // Each name gets a root of its own under the scratch folder, so several machines can exist in
    // one test without overwriting each other's files.
    const std::string root = dir.file(name);
    // The kernel's format counts in kB, so the division drops what is left below 1024 bytes; tests
    // that compare memory or swap must round their expectation the same way.
    writeFile(root + "/proc/meminfo", "MemTotal:       " + std::to_string(memory / 1024) +
                                          " kB\nMemFree:          123456 kB\n");
    // The header line is written even without swap areas, as the kernel does, so an empty list
    // reads as a machine with no swap and not as an unreadable file.
    std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    int n = 0;
    for (auto bytes : swaps)
        text += "/dev/sdz" + std::to_string(++n) + "                               partition\t" +
                std::to_string(bytes / 1024) + "\t\t0\t\t-2\n";
    writeFile(root + "/proc/swaps", text);
    return KTSystemInformation::create(root);
}

std::string messageText(const ns::Dict& info) { return info.get(VLTaskMessageKey).stringValue(); }
long messageLevel(const ns::Dict& info) { return info.get(VLTaskMessageLevelKey).int64Value(-1); }

// Clock, schedule loop and environment are set through static functions and so outlive a single
// test. SetUp starts from the default environment and TearDown puts it back, which keeps one
// test's fake machine out of the next.
class FreeSpaceMonitorTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        clock_ = ns::ManualClock::create(ns::Clock::wall_time_point(std::chrono::seconds(1798000000)));
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        VLFreeSpaceMonitorTask::setEnvironment({});
    }
    void TearDown() override
    {
        VLFreeSpaceMonitorTask::setEnvironment({});
        VLScheduledTask::setScheduleLoop(nullptr);
        TaskTest::TearDown();
    }
    // Moving the clock fires nothing by itself; the single pass without waiting lets the loop act
    // on the new time.
    void advance(ns::Clock::duration step)
    {
        clock_->advance(step);
        loop_->runOnce(0ns);
    }
    // One check, to its end; the messages it posted.
    std::vector<ns::Dict> runCheck(const std::shared_ptr<VLFreeSpaceMonitorTask>& task)
    {
        std::vector<ns::Dict> messages;
        auto token = watchMessages(task, [&](const ns::Dict& info) { messages.push_back(info); });
        EXPECT_TRUE(task->canRun());
        task->run();
        // Still checking right after run() returns: the result arrives later through the main
        // loop. That gap is what the next line uses to show that canRun() refuses a second start.
        EXPECT_TRUE(task->checking());
        EXPECT_FALSE(task->canRun()) << "never two checks at once";
        // Both conditions are needed for the end of a check, so that the next runCheck() finds a
        // task whose canRun() is true again.
        EXPECT_TRUE(runMainUntil([&] { return !task->checking() && !task->running(); }));
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }

    velmora_test::ScratchDir dir_{"free-space"};
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
};

// The minimum is the capacity divided by 1000, rounded to the nearest byte and capped at 1 GiB.
// For 1 TiB the division gives 1099511628, more than 1073741824, so the cap applies; for 1 TB it
// gives 1000000000, which stays.
TEST(FreeSpaceMinimum, DataVolumesNeedATenthOfAPercentUpToOneGiB)
{
    const struct {
        std::uint64_t capacity, minimum;
    } cases[] = {
        {1099511627776ull, GiB},           // 1 TiB: the cap
        {1000000000000ull, 1000000000ull}, // 1 TB: 1 GB, under the cap
        {100000000000ull, 100000000ull},   // 100 GB: 100 MB
        {1073741824000ull, GiB},           // exactly at the cap
        {2000000000000ull, GiB},
        {1000500ull, 1001ull},             // 1000.5 rounds up
        {1000499ull, 1000ull},
        {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLFreeSpaceMonitorTask::volumeMinimum(c.capacity), c.minimum) << c.capacity;
}

// The sum has three parts: the swap called for less the swap there is, the memory less the
// hibernation file if there is one, and a fixed 2 GiB. The swap called for is twice the memory
// below 16 GiB, the memory itself below 32 GiB, and half of it from there on. The first two parts
// stop at 0 each, so surplus swap cannot make up for a small hibernation file.
TEST(FreeSpaceMinimum, BootVolumeFromMemorySwapAndHibernationFile)
{
    const struct {
        std::uint64_t memory, swap;
        std::optional<std::uint64_t> sleepImage;
        std::uint64_t minimum;
    } cases[] = {
        {8 * GiB, 1 * GiB, std::nullopt, 17 * GiB},     // 2 × 8 − 1 + 2
        {8 * GiB, 1 * GiB, 8 * GiB, 17 * GiB},          // the file already holds all memory
        {8 * GiB, 1 * GiB, 2 * GiB, 23 * GiB},          // 15 + (8 − 2) + 2
        {8 * GiB, 20 * GiB, std::nullopt, 2 * GiB},     // more swap than called for
        {8 * GiB, 20 * GiB, 1 * GiB, 9 * GiB},          // 0 + 7 + 2
        {16 * GiB - 1024, 0, std::nullopt, 34 * GiB - 2048},
        {16 * GiB, 0, std::nullopt, 18 * GiB},          // M from 16 GiB on
        {32 * GiB - 1024, 4 * GiB, std::nullopt, 30 * GiB - 1024},
        {32 * GiB, 4 * GiB, std::nullopt, 14 * GiB},    // M / 2 from 32 GiB on
        {64 * GiB, 40 * GiB, 70 * GiB, 2 * GiB},        // a file larger than memory: at least 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLFreeSpaceMonitorTask::bootVolumeMinimum(c.memory, c.swap, c.sleepImage), c.minimum)
            << c.memory << " " << c.swap;
}

// The same formula, but fed through the files and settings the task really reads. With 8 GiB of
// memory, 1 GiB of swap and a 3 GiB image it is 15 + 5 + 2 = 22 GiB; with 48 GiB and no swap it is
// 24 + 2 = 26 GiB.
TEST_F(FreeSpaceMonitorTest, BootVolumeMinimumReadsMemoryAndSwapOfTheMachine)
{
    auto root = media_test::mountedVolume("sdz9", kKTMediaFSTypeExt4, "ext4", "/",
                                          [](KTMediaFields& f) { f.e_uuid = "5A5A-F5F5-0001"; });
    const struct {
        std::uint64_t memory;
        std::vector<std::uint64_t> swaps;
        bool hibernates;
        std::uint64_t imageSize;
        std::uint64_t minimum;
    } cases[] = {
        {8 * GiB, {1 * GiB}, false, 0, 17 * GiB},
        {8 * GiB, {512ull << 20, 512ull << 20}, false, 0, 17 * GiB}, // two areas add up
        {8 * GiB, {}, false, 0, 18 * GiB},
        {8 * GiB, {1 * GiB}, true, 8 * GiB, 17 * GiB},
        {8 * GiB, {1 * GiB}, true, 3 * GiB, 22 * GiB},
        {48 * GiB, {}, false, 0, 26 * GiB},
    };
    int row = 0;
    for (const auto& c : cases) {
        VLFreeSpaceMonitorTask::Environment env;
        // A new root per row, m1, m2 and so on, and the environment is set before the task is made
        // and measured.
        env.system = machine(dir_, "m" + std::to_string(++row), c.memory, c.swaps);
        VLFreeSpaceMonitorTask::setEnvironment(env);
        auto task = VLFreeSpaceMonitorTask::taskWithMedia(root);
        ASSERT_TRUE(task);
        // Setting a configuration while that reading is still under way could see it replaced by
        // the machine's real one, so the row's own settings come only after the wait.
        VLFreeSpaceMonitorTask::waitForPowerConfig(); // the first reading, made as the first task is
        if (c.hibernates) {
            const std::string image = dir_.file("image" + std::to_string(row));
            std::ofstream(image).close();
            // resize_file needs an existing file, hence the empty one before it. Growing it this
            // way leaves a hole, so an image of 8 GiB takes up next to no room on the scratch
            // volume.
            std::filesystem::resize_file(image, c.imageSize);
            VLFreeSpaceMonitorTask::setPowerConfig(
                ns::Dict{{"sleep", 1}, {"hibernatemode", 1}, {"hibernatefile", image}});
        } else {
            VLFreeSpaceMonitorTask::setPowerConfig(ns::Dict{{"sleep", 0}, {"hibernatemode", 0}});
        }
        const auto figures = task->measure();
        ASSERT_TRUE(figures) << "the root volume is mounted";
        EXPECT_EQ(figures->minFree, c.minimum) << "row " << row;
        // Memory went through /proc/meminfo in kB, so the expectation is cut to whole kB as well.
        EXPECT_EQ(figures->sysmem, c.memory / 1024 * 1024);
        std::uint64_t swapTotal = 0;
        // Each area is rounded on its own because each has its own line in /proc/swaps; two areas
        // of 512 MiB add up to 1 GiB.
        for (auto s : c.swaps) swapTotal += s / 1024 * 1024;
        EXPECT_EQ(figures->vmreserved, swapTotal);
        // The size comes from the file named by hibernatefile. Without hibernation the figure is
        // 0, and the minimum then holds no share for an image, as if it had been left out.
        EXPECT_EQ(figures->sleepimage, c.hibernates ? c.imageSize : 0);
        task->terminate();
    }
}

TEST_F(FreeSpaceMonitorTest, HibernationFileIsTheResumeSwapFileOnTheVolume)
{
    const std::string volume = dir_.file("volume");
    std::filesystem::create_directories(volume);
    const std::string swapfile = volume + "/swapfile";
    std::ofstream(swapfile) << std::string(8192, '\0');
    struct stat st {};
    ASSERT_EQ(::stat(volume.c_str(), &st), 0);
    // The kernel's resume= may name a device as major:minor. Taking the numbers from stat makes
    // the row match whatever device the scratch folder lies on.
    const std::string here = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const std::string swapsText = "Filename\tType\tSize\tUsed\tPriority\n" + swapfile + "  file\t8\t0\t-2\n";
    // The first two rows are the two accepted forms: the device together with an offset into it,
    // or the path of the swap file. Each later row spoils one condition: no resume=, no offset, a
    // foreign device, a swap file not listed as in use, or a volume root that lies on another
    // device.
    const struct {
        const char* name;
        std::string cmdline;
        std::string swaps;
        std::string volumeRoot;
        bool found;
    } cases[] = {
        {"device and offset", "BOOT_IMAGE=/vmlinuz ro resume=" + here + " resume_offset=34816 quiet\n", swapsText,
         volume, true},
        {"the file itself", "ro resume=" + swapfile + "\n", swapsText, volume, true},
        {"no resume", "BOOT_IMAGE=/vmlinuz ro quiet\n", swapsText, volume, false},
        {"a device without offset is a swap partition", "resume=" + here + "\n", swapsText, volume, false},
        {"another device", "resume=259:77 resume_offset=34816\n", swapsText, volume, false},
        {"the swap file not in use", "resume=" + here + " resume_offset=34816\n",
         "Filename\tType\tSize\tUsed\tPriority\n", volume, false},
        {"on another volume", "resume=" + here + " resume_offset=34816\n", swapsText, "/proc", false},
    };
    int row = 0;
    for (const auto& c : cases) {
        const std::string proc = dir_.file("proc" + std::to_string(++row));
        writeFile(proc + "/cmdline", c.cmdline);
        writeFile(proc + "/swaps", c.swaps);
        const auto file = VLFreeSpaceMonitorTask::hibernationFile(proc, c.volumeRoot);
        EXPECT_EQ(file.has_value(), c.found) << c.name;
        // EXPECT_EQ above does not stop the test, so the second condition keeps an empty optional
        // from being read when a row fails.
        if (c.found && file) { EXPECT_EQ(*file, swapfile) << c.name; }
    }
    // The configuration built from it counts as hibernation.
    const std::string proc = dir_.file("proc1");
    // A proc folder that does not exist must give a configuration without hibernation, not an
    // error.
    EXPECT_FALSE(VLFreeSpaceMonitorTask::hibernationEnabled(VLFreeSpaceMonitorTask::readPowerConfig(dir_.file("none"))));
    // Sleep has to be on before anything else counts: standby with sleep 1 is hibernation,
    // hibernatemode 3 with sleep 0 is not, and sleep 10 with hibernatemode 0 is not either.
    EXPECT_TRUE(VLFreeSpaceMonitorTask::hibernationEnabled(ns::Dict{{"sleep", 1}, {"standby", 1}}));
    EXPECT_FALSE(VLFreeSpaceMonitorTask::hibernationEnabled(ns::Dict{{"sleep", 0}, {"hibernatemode", 3}}));
    EXPECT_FALSE(VLFreeSpaceMonitorTask::hibernationEnabled(ns::Dict{{"sleep", 10}, {"hibernatemode", 0}}));
}

// Both functions must call a volume critical when what is available is at most half the minimum.
// At 500 of 1000 the text turns critical and the level becomes 10, at 501 neither does. Only the
// level takes the user's absence into account, so 500 with an idle user keeps the critical words
// at level 3.
TEST_F(FreeSpaceMonitorTest, WordingAndLevelUseTheSameComparison)
{
    auto volume = media_test::mountedVolume("sdz2", kKTMediaFSTypeExt4, "ext4", dir_.path(),
                                            [](KTMediaFields& f) { f.e_volName = "Data"; });
    auto task = VLFreeSpaceMonitorTask::taskWithMedia(volume);
    ASSERT_TRUE(task);
    const std::string critical = "System stability is at risk; ";
    const struct {
        std::uint64_t available, minimum;
        bool idle;
        bool critical;
        int level;
    } cases[] = {
        {999, 1000, false, false, 3},
        {501, 1000, false, false, 3},
        {500, 1000, false, true, 10}, // exactly half: critical in words and level
        {500, 1000, true, true, 3},   // the user away: a warning
        {499, 1000, false, true, 10},
        {1, 3, false, true, 10},      // 1 ≤ 1.5
        {2, 3, false, false, 3},      // 2 > 1.5
        {0, 1000, false, true, 10},
    };
    for (const auto& c : cases) {
        const std::string text = task->freeSpaceWarning(c.available, c.minimum);
        EXPECT_EQ(text.rfind(critical, 0) == 0, c.critical) << c.available << "/" << c.minimum << ": " << text;
        EXPECT_EQ(VLFreeSpaceMonitorTask::warningLevel(c.available, c.minimum, c.idle), c.level)
            << c.available << "/" << c.minimum;
        // Level 10 only ever with the critical words.
        if (VLFreeSpaceMonitorTask::warningLevel(c.available, c.minimum, false) == 10) {
            EXPECT_EQ(text.rfind(critical, 0), 0u);
        }
    }
    // The text must name the volume, or a user with several drives could not tell which one is
    // meant.
    EXPECT_NE(task->freeSpaceWarning(1000000, 5000000).find("Data"), std::string::npos);
    task->terminate();
}

// Both volumes have the same file system and mount point, so the transport alone can account for
// the different advice: moving files off the one, duplicating the other to a larger drive.
TEST_F(FreeSpaceMonitorTest, SecondaryMessageByTransport)
{
    auto internal = media_test::mountedVolume("sdz3", kKTMediaFSTypeExt4, "ext4", dir_.path(),
                                              [](KTMediaFields& f) { f.e_volName = "Inner"; });
    internal->setIOTransport(1);
    auto external = media_test::mountedVolume("sdz4", kKTMediaFSTypeExt4, "ext4", dir_.path(),
                                              [](KTMediaFields& f) { f.e_volName = "Outer"; });
    external->setIOTransport(2);
    auto a = VLFreeSpaceMonitorTask::taskWithMedia(internal);
    auto b = VLFreeSpaceMonitorTask::taskWithMedia(external);
    EXPECT_EQ(a->secondaryFreeSpaceWarningMessage(),
              "If Velmora is unable to free sufficient space, you can permanently move large files (such as movies, "
              "music, or pictures) on Inner to a large external drive.");
    EXPECT_EQ(b->secondaryFreeSpaceWarningMessage(),
              "If Velmora is unable to free sufficient space, you can duplicate Outer to a new larger capacity drive.");
    a->terminate();
    b->terminate();
}

TEST_F(FreeSpaceMonitorTest, OnlyWritableVolumesWithAFileSystemAndNoDiskImage)
{
    auto plain = media_test::mountedVolume("sdz5", kKTMediaFSTypeExt4, "ext4", dir_.path());
    auto readOnly = media_test::mountedVolume("sdz6", kKTMediaFSTypeExt4, "ext4", dir_.path(),
                                              [](KTMediaFields& f) { f.set(KTMediaFlag::volumeWritable, false); });
    // The media itself is writable here, so it can only be the absent file system that makes
    // taskWithMedia refuse it.
    auto noFileSystem = media_test::makeMedia("sdz7", nullptr, [](KTMediaFields& f) {
        f.set(KTMediaFlag::mediaWritable, true);
    });
    EXPECT_TRUE(VLFreeSpaceMonitorTask::taskWithMedia(plain));
    EXPECT_FALSE(VLFreeSpaceMonitorTask::taskWithMedia(readOnly));
    EXPECT_FALSE(VLFreeSpaceMonitorTask::taskWithMedia(noFileSystem));
    auto task = VLFreeSpaceMonitorTask::taskWithMedia(plain);
    EXPECT_TRUE(task->isLowImpact());
    EXPECT_EQ(task->runInterval(), 60);
    // Not mounted any longer: no check.
    plain->setIsMounted(std::nullopt);
    // The task was made while the volume was mounted and shares the media object with the test, so
    // canRun() has to look at the current state and not at what held when the task was created.
    EXPECT_FALSE(task->canRun());
    task->terminate();
}

// The bytes of all matching files are added up, across every folder of the test at the top of the
// volume. What counts is allocated space, as du reports it: on 4096-byte blocks 300000 bytes take
// 74 blocks, or 303104 bytes.
TEST_F(FreeSpaceMonitorTest, SpeedTestFileCountsAsAvailable)
{
    const std::string root = dir_.file("vol");
    std::filesystem::create_directories(root + "/.vlspeedtest-Ab12Cd");
    std::filesystem::create_directories(root + "/.vlspeedtest-Zz99Yy");
    std::filesystem::create_directories(root + "/other");
    const std::string first = root + "/.vlspeedtest-Ab12Cd/D2140C50D7FD4618A416AB59C3E2F899";
    const std::string second = root + "/.vlspeedtest-Zz99Yy/D2140C50D7FD4618A416AB59C3E2F899";
    // Random data cannot be compressed away or stored as holes, so the file really occupies its
    // blocks on whatever file system the scratch folder uses.
    velmora_test::command_output("head -c 300000 /dev/urandom > '" + first + "'");
    velmora_test::command_output("head -c 70000 /dev/urandom > '" + second + "'");
    // Neither a file of another name nor one outside the test's folders.
    velmora_test::command_output("head -c 50000 /dev/urandom > '" + root + "/other/D2140C50D7FD4618A416AB59C3E2F899'");
    // Right folder, wrong file name: the folder's prefix alone must not make a file count. The
    // link made below leads to a file with the right name, so following it would add 50000 bytes
    // too many.
    velmora_test::command_output("head -c 50000 /dev/urandom > '" + root + "/.vlspeedtest-Ab12Cd/other'");
    // A link in place of a folder is not followed.
    std::filesystem::create_directory_symlink(root + "/other", root + "/.vlspeedtest-link");
    const std::uint64_t expected =
        std::stoull(velmora_test::command_output("du -B1 '" + first + "' | cut -f1")) +
        std::stoull(velmora_test::command_output("du -B1 '" + second + "' | cut -f1"));
    const auto bytes = VLFreeSpaceMonitorTask::speedTestBytes(root);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    // A root that cannot be read gives no value, which callers can tell apart from a volume that
    // holds no test file and counts 0.
    EXPECT_FALSE(VLFreeSpaceMonitorTask::speedTestBytes(dir_.file("missing")));
}

TEST_F(FreeSpaceMonitorTest, BootVolumeWarnsAgainOnlyAfterThirtyMinutesAndNotDuringAnErase)
{
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    const std::uint64_t unit = st.f_frsize;
    // f_bavail leaves out the blocks reserved for root, and the block counts are in units of
    // f_frsize, not of f_bsize.
    const std::uint64_t capacity = st.f_blocks * unit, available = st.f_bavail * unit;
    // A minimum above what is available but below twice that (not
    // critical) and below the capacity: a machine with much memory and the
    // swap that leaves the wanted reserve.
    const std::uint64_t target = available + std::min(available, capacity - available) / 2;
    // The formula never gives less than its fixed 2 GiB, so a smaller target could not be reached
    // with any amount of swap.
    if (target < 3 * GiB) GTEST_SKIP() << "the root volume is too small to place a minimum on it";
    std::uint64_t memory = 64 * GiB;
    while (memory / 2 + 2 * GiB < target) memory *= 2;
    // The boot volume formula solved for swap. For a target of 60 GiB memory doubles once to 128
    // GiB, and 64 + 2 - 60 leaves 6 GiB of swap; the task then computes 64 - 6 + 2 = 60. Rounding
    // to kB can raise the result by less than 1024 bytes.
    const std::uint64_t swap = memory / 2 + 2 * GiB - target;
    bool erasing = false;
    bool idle = false;
    VLFreeSpaceMonitorTask::Environment env;
    env.system = machine(dir_, "big", memory, {swap});
    // Both flags are captured by reference, so changing the local variable takes effect at the
    // next check without a new environment.
    env.eraseRunning = [&] { return erasing; };
    env.userIdle = [&](double) { return idle; };
    VLFreeSpaceMonitorTask::setEnvironment(env);
    auto root = media_test::mountedVolume("sdz8", kKTMediaFSTypeExt4, "ext4", "/",
                                          [](KTMediaFields& f) { f.e_uuid = "5A5A-F5F5-0002"; });
    auto task = VLFreeSpaceMonitorTask::taskWithMedia(root);
    ASSERT_TRUE(task);
    VLFreeSpaceMonitorTask::waitForPowerConfig();
    // With sleep off there is no hibernation file in the sum, so the minimum stays at the target
    // worked out above.
    VLFreeSpaceMonitorTask::setPowerConfig(ns::Dict{{"sleep", 0}});

    erasing = true;
    EXPECT_TRUE(runCheck(task).empty()) << "an erase of free space runs";
    // The silent check must not store a time; otherwise the warning expected a minute later would
    // be held back as a repeat.
    EXPECT_TRUE(task->persistentValueForKey(VLFreeSpaceLastLowKey).isNull());
    erasing = false;

    advance(60s);
    auto first = runCheck(task);
    ASSERT_EQ(first.size(), 1u);
    // The target is at most one and a half times what was available, so at least two thirds of the
    // minimum are there and the level stays 3 for a user at work.
    EXPECT_EQ(messageLevel(first[0]), 3) << "low, not at most half";
    EXPECT_EQ(first[0].get("VLTaskMessageMoreInformation").stringValue(), task->secondaryFreeSpaceWarningMessage());
    EXPECT_DOUBLE_EQ(first[0].get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1), 0.1);
    EXPECT_NE(messageText(first[0]).find(" is low on free space."), std::string::npos) << messageText(first[0]);
    const auto stored = task->persistentValueForKey(VLFreeSpaceLastLowKey).date();
    ASSERT_TRUE(stored);
    // Equality is exact because the injected clock does not move while the check runs.
    EXPECT_EQ(*stored, VLScheduledTask::now());

    // The 29 silent checks must leave the stored time alone. The quiet time counts from the last
    // warning given, not from the last low reading, and ends at exactly 30 minutes.
    for (int minute = 1; minute < 30; ++minute) {
        advance(60s);
        EXPECT_TRUE(runCheck(task).empty()) << "minute " << minute;
    }
    advance(60s); // 30 minutes after the first
    EXPECT_EQ(runCheck(task).size(), 1u) << "warned again after 30 minutes";
    task->terminate();
}

// The volume is mounted at the scratch folder and not at "/", so the plain rule for data volumes
// applies. Its size depends on the machine, hence the comparison with volumeMinimum() of the
// measured capacity and not with a constant.
TEST_F(FreeSpaceMonitorTest, DataVolumeMinimumLeavesMemoryOut)
{
    auto volume = media_test::mountedVolume("sdz1", kKTMediaFSTypeExt4, "ext4", dir_.path(),
                                            [](KTMediaFields& f) { f.e_uuid = "5A5A-F5F5-0003"; });
    auto task = VLFreeSpaceMonitorTask::taskWithMedia(volume);
    ASSERT_TRUE(task);
    const auto figures = task->measure();
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->minFree, VLFreeSpaceMonitorTask::volumeMinimum(figures->capacity));
    EXPECT_EQ(figures->sysmem, 0u) << "memory plays no part for a data volume";
    task->terminate();
}

} // namespace

namespace {

TEST_F(FreeSpaceMonitorTest, PowerConfigurationIsReadAgainWhenThePowerSourceChanges)
{
    auto volume = media_test::mountedVolume("sdz0", kKTMediaFSTypeExt4, "ext4", dir_.path());
    auto task = VLFreeSpaceMonitorTask::taskWithMedia(volume);
    ASSERT_TRUE(task);
    // The first reading is finished before the environment changes, so it cannot be mistaken for
    // the one the notification causes.
    VLFreeSpaceMonitorTask::waitForPowerConfig();
    struct stat here {}, root {};
    ASSERT_EQ(::stat(dir_.path().c_str(), &here), 0);
    ASSERT_EQ(::stat("/", &root), 0);
    // A hibernation file counts only if it lies on the volume asked about, here the root volume.
    // On a machine whose scratch folder is a separate mount the fake swap file could not be found,
    // so the test is skipped.
    if (here.st_dev != root.st_dev) GTEST_SKIP() << "the scratch folder is not on the root volume";
    const std::string swapfile = dir_.file("swapfile");
    std::ofstream(swapfile) << std::string(4096, '\0');
    const std::string proc = dir_.file("proc");
    writeFile(proc + "/cmdline", "ro resume=" + swapfile + "\n");
    writeFile(proc + "/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + swapfile + " file\t4\t0\t-2\n");
    VLFreeSpaceMonitorTask::Environment env;
    env.procRoot = proc;
    VLFreeSpaceMonitorTask::setEnvironment(env);
    // Starting from an empty configuration proves that the values checked below come from the new
    // reading. procRoot is already set by then, so that reading sees the fake files.
    VLFreeSpaceMonitorTask::setPowerConfig(ns::Dict{});
    ns::NotificationCenter::defaultCenter().post(KTPowerSourceDidChangeNotification,
                                                 std::make_shared<const std::string>(KTPowerSourceAC));
    // The notification only starts the reading; without this wait powerConfig() could still return
    // the empty configuration.
    VLFreeSpaceMonitorTask::waitForPowerConfig();
    const ns::Dict config = VLFreeSpaceMonitorTask::powerConfig();
    EXPECT_EQ(config.get("hibernatefile").stringValue(), swapfile);
    EXPECT_TRUE(VLFreeSpaceMonitorTask::hibernationEnabled(config));
    task->terminate();
}

} // namespace

namespace {

// A mock message must look like a real one, so every text is compared with what freeSpaceWarning()
// itself produces, while the synthesized and force entries mark where it came from.
TEST_F(FreeSpaceMonitorTest, MockWarningIsOneOfTheRealWarnings)
{
    auto volume = media_test::mountedVolume("sdzm", kKTMediaFSTypeExt4, "ext4", dir_.path(),
                                            [](KTMediaFields& f) { f.e_volName = "Mocked"; });
    auto task = VLFreeSpaceMonitorTask::taskWithMedia(volume);
    ASSERT_TRUE(task);
    std::set<std::string> possible;
    // Builds the texts for 1 to n GiB available out of a minimum of n GiB, with n up to 10. Both
    // ordinary and critical wordings are among them, for example 1 of 10 GiB.
    for (std::uint64_t n = 1; n <= 10; ++n)
        for (std::uint64_t k = 0; k < n; ++k) possible.insert(task->freeSpaceWarning((n - k) * GiB, n * GiB));
    std::vector<ns::Dict> messages;
    auto token = watchMessages(task, [&](const ns::Dict& info) { messages.push_back(info); });
    // Repeated because one call shows only one text. The messages are counted with no turn of the
    // main loop in between, so mockError() has to post before it returns.
    for (int i = 0; i < 20; ++i) task->mockError();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(messages.size(), 20u);
    for (const auto& m : messages) {
        EXPECT_TRUE(possible.count(messageText(m))) << messageText(m);
        // The level stays 3 even where the text is one of the critical ones.
        EXPECT_EQ(messageLevel(m), 3);
        EXPECT_EQ(m.get("VLTaskMessageSynthesized").stringValue(), "mockFreeSpace");
        EXPECT_TRUE(m.get("force").boolValue(false));
        EXPECT_EQ(m.get("VLTaskMessageMoreInformation").stringValue(), task->secondaryFreeSpaceWarningMessage());
    }
    task->terminate();
}

} // namespace

namespace {

// The agent's task controller offers every media the scheduled classes
// that entered themselves; the two monitors are among them and make their
// tasks only where they serve.
TEST_F(FreeSpaceMonitorTest, BothMonitorsAreOfferedToTheTaskController)
{
    auto ext4 = media_test::mountedVolume("sdzr", kKTMediaFSTypeExt4, "ext4", dir_.path());
    std::map<std::string, VLTaskClass> scheduled;
    for (const auto& c : VLTask::allTasks())
        if (c.scheduled) scheduled[c.className] = c;
    // These two assertions come before the uses of operator[] below, which would quietly insert an
    // empty class for a missing name.
    ASSERT_TRUE(scheduled.count("VLFreeSpaceMonitorTask"));
    ASSERT_TRUE(scheduled.count("VLAgentFragStatusTask"));
    EXPECT_EQ(scheduled["VLFreeSpaceMonitorTask"].name, "Free Space Monitor");
    EXPECT_EQ(scheduled["VLAgentFragStatusTask"].name, "Fragmentation Status");
    // The task is made through the registered entry and not through the class's own static
    // function, the way a controller that knows only the list would do it.
    auto task = scheduled["VLFreeSpaceMonitorTask"].taskWithMedia(ext4);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->className(), "VLFreeSpaceMonitorTask");
    EXPECT_FALSE(scheduled["VLAgentFragStatusTask"].taskWithMedia(ext4)) << "no defragmenting of ext4";
    task->terminate();
}

} // namespace
