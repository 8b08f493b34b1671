// Secure Erase and the speed test as tasks, end to end through
// velmorad_testing: the real vlse erases a loop device, files and the free
// space of a mounted volume (cmp and sha256sum say what is left), and the
// daemon's speed test measures a loop device and a memory volume.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/shred_task.h"
#include "tasks/operations/speed_test_task.h"
#include "testing/command.h"
#include "testing/file_extents.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

class EraseAndSpeedTasks : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlse"), velmora_test::readFile(VLSE_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.erase", dir_.file("defaults")));
    }
    void TearDown() override
    {
        VLTask::setPersistenceDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    static std::shared_ptr<KTMedia> mediaOf(const std::string& name, const std::string& mountPoint = {})
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([&](KTMediaFields& f) {
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::volumeWritable, true);
            f.e_uuid = "1F0E2D3C-4B5A-4968-8776-" + std::string(12 - std::min<std::size_t>(12, name.size()), '0') +
                       name.substr(0, 12);
            if (!mountPoint.empty()) {
                f.set(KTMediaFlag::mounted, true);
                f.e_where = mountPoint;
            }
        });
        return media;
    }
    // Runs the task to its end; its messages.
    static std::vector<TaskMessage> runToEnd(const std::shared_ptr<VLTask>& task)
    {
        std::vector<TaskMessage> messages;
        auto token = observeMessages(task, messages);
        task->run();
        EXPECT_TRUE(task->running()) << task->description();
        EXPECT_TRUE(runUntil([&] { return task->terminated(); }, 60000ms)) << task->description();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }
    std::string sha256(const std::string& path)
    {
        return velmora_test::command_output("sha256sum < '" + path + "'");
    }
};

TEST_F(EraseAndSpeedTasks, ADeviceFilesAndFreeSpaceAreErasedAndNothingElse)
{
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string image = dir_.file("mnt.img");
    const std::string mount = dir_.file("mnt");
    velmora_test::writeFile(mount + "/keep", randomBytes(100000, 4));
    ::mkdir((mount + "/folder").c_str(), 0755);
    velmora_test::writeFile(mount + "/folder/a", randomBytes(70000, 5));
    velmora_test::writeFile(mount + "/b", randomBytes(3000, 6));
    const std::string kept = sha256(mount + "/keep");
    startDaemon();
    ASSERT_TRUE(connectProxy());

    // Files and a folder: gone afterwards, the rest untouched.
    auto files = VLShredTask::taskWithPaths({mount + "/folder", mount + "/b"});
    files->setStrength(1);
    const auto fileMessages = runToEnd(files);
    EXPECT_FALSE(files->hasError()) << files->lastErrorInfo();
    EXPECT_TRUE(fileMessages.empty());
    struct stat st {};
    EXPECT_NE(::lstat((mount + "/b").c_str(), &st), 0);
    EXPECT_NE(::lstat((mount + "/folder").c_str(), &st), 0);

    // The mounted volume: only its free space is erased.
    auto free = VLShredTask::taskWithMedia(mediaOf(loop->name(), mount));
    free->setStrength(0);
    runToEnd(free);
    EXPECT_FALSE(free->hasError()) << free->lastErrorInfo();
    EXPECT_EQ(sha256(mount + "/keep"), kept);
    ASSERT_TRUE(loop->unmount());

    // The whole device, once it is no longer mounted: zeros everywhere.
    velmora_test::writeFile(image, randomBytes(8 << 20, 9));
    auto device = VLShredTask::taskWithMedia(mediaOf(loop->name()));
    device->setStrength(0);
    runToEnd(device);
    EXPECT_FALSE(device->hasError()) << device->lastErrorInfo();
    EXPECT_EQ(velmora_test::command_output("cmp -n " + std::to_string(8 << 20) + " '" + image +
                                           "' /dev/zero >/dev/null 2>&1 && echo same"),
              "same\n");
}

// The agent's erase (low-priority I/O) of files and of a volume's free
// space: the files are gone and the blocks they held (filefrag before)
// hold the erase's zeros; the other file of the volume is untouched.
TEST_F(EraseAndSpeedTasks, TheAgentsEraseLeavesItsPatternWhereTheFilesLay)
{
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    velmora_test::writeFile(mount + "/keep", randomBytes(50000, 11));
    ::mkdir((mount + "/folder").c_str(), 0755);
    velmora_test::writeFile(mount + "/folder/a", randomBytes(90000, 12));
    velmora_test::writeFile(mount + "/b", randomBytes(20000, 13));
    const std::string kept = sha256(mount + "/keep");
    auto extents = velmora_test::file_extents(mount + "/folder/a");
    const auto more = velmora_test::file_extents(mount + "/b");
    extents.insert(extents.end(), more.begin(), more.end());
    ASSERT_GE(extents.size(), 2u) << "filefrag reports no extents";
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto files = VLShredTask::agentTaskWithPaths({mount + "/folder", mount + "/b"});
    ASSERT_TRUE(files);
    files->setStrength(0);
    runToEnd(files);
    EXPECT_FALSE(files->hasError()) << files->lastErrorInfo();
    struct stat st {};
    EXPECT_NE(::lstat((mount + "/folder").c_str(), &st), 0);
    EXPECT_NE(::lstat((mount + "/b").c_str(), &st), 0);
    auto free = VLShredTask::agentTaskWithMedia(mediaOf(loop->name(), mount));
    ASSERT_TRUE(free);
    free->setStrength(0);
    runToEnd(free);
    EXPECT_FALSE(free->hasError()) << free->lastErrorInfo();
    EXPECT_EQ(sha256(mount + "/keep"), kept);
    ::sync();
    std::ifstream image(dir_.file("mnt.img"), std::ios::binary);
    for (const auto& e : extents) {
        std::string bytes(e.length, '\x01');
        image.seekg(static_cast<std::streamoff>(e.offset));
        image.read(bytes.data(), static_cast<std::streamsize>(e.length));
        const auto first = bytes.find_first_not_of('\0');
        EXPECT_EQ(first, std::string::npos) << "the extent at " << e.offset << " (" << e.length
                                            << " bytes) keeps data from byte " << first;
    }
}

// An erase velmorad refuses (here an item that is not there) erases
// nothing and fails; the agent's says so at the level the agent shows to
// the user, who confirmed it in the agent's alert and has no window on it,
// the application's at the log's level, beside the page that shows it.
TEST_F(EraseAndSpeedTasks, ARefusedEraseOfTheAgentIsShownToTheUser)
{
    velmora_test::writeFile(dir_.file("kept"), "kept");
    startDaemon();
    ASSERT_TRUE(connectProxy());
    struct Case {
        const char* name;
        std::shared_ptr<VLShredTask> task;
        int level;
    } cases[] = {
        {"the agent's", VLShredTask::agentTaskWithPaths({dir_.file("kept"), dir_.file("missing")}), 3},
        {"the application's", VLShredTask::taskWithPaths({dir_.file("kept"), dir_.file("missing")}), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.task);
        c.task->setStrength(0);
        std::vector<TaskMessage> messages;
        auto token = observeMessages(c.task, messages);
        c.task->run();
        EXPECT_TRUE(runUntil([&] { return c.task->terminated() || c.task->hasError(); }, 60000ms));
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_TRUE(c.task->hasError());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].level, c.level);
        EXPECT_EQ(messages[0].text.rfind("Secure Erase did not complete successfully for ", 0), 0u) << messages[0].text;
        EXPECT_EQ(velmora_test::readFile(dir_.file("kept")), "kept");
    }
}

TEST_F(EraseAndSpeedTasks, ASpeedTestMeasuresAndKeepsItsResultForTheNextRun)
{
    const std::string image = dir_.file("disk.img");
    velmora_test::writeFile(image, std::string(2 << 20, 'd'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string volume = mountMemoryVolume("vol", 240, false, why);
    if (volume.empty()) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    struct Case {
        std::shared_ptr<KTMedia> media;
        bool writes;
    } cases[] = {{mediaOf(loop->name()), false}, {mediaOf("velmoravol", volume), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media->bsdName());
        auto task = VLSpeedTestTask::taskWithMedia(c.media);
        EXPECT_FALSE(task->previousReadResults());
        runToEnd(task);
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
        EXPECT_GT(task->numberOfSamples(), 0u);
        const auto read = task->readResults();
        EXPECT_GT(read.min(), 0u);
        EXPECT_GE(read.max(), read.mean());
        EXPECT_GE(read.mean(), read.min());
        EXPECT_EQ(task->writeResults().max() > 0, c.writes);
        // The next task on the media sees the same numbers.
        auto next = VLSpeedTestTask::taskWithMedia(c.media);
        const auto previous = next->previousReadResults();
        ASSERT_TRUE(previous);
        EXPECT_EQ(previous->max(), read.max());
        EXPECT_EQ(previous->median(), read.median());
    }
}

} // namespace
