/*
 * Checks how drive scores in a property list turn into warnings about critical drives. The fixture
 * writes scores under each drive's persistent identifier, starts the monitor and posts the notice
 * that an analysis is complete; the monitor answers with task messages, which an observer
 * collects. The date of the last warning is kept per drive in the persisted task values, and a
 * test can reach it through a second task object for the same drive. Time comes from a field of
 * the fixture, so a day passes by assignment.
 */
#include "agent/drive_health_monitor_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "agent/system_health_analyzation_engine.h"
#include "agent/task_message_actions.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/system_health_analyzer.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::makeMedia;

// Drives of their own (each a persistent identifier of its own), scored in
// a health file of the scratch folder that VLSystemHealthAnalyzer reads.
class DriveHealthMonitor : public ::testing::Test {
protected:
    // The defaults, the support folder and the media provider are static settings shared by the
    // whole process. They have to be set before a monitor is made, and TearDown puts them back.
    void SetUp() override
    {
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.healthtest", dir.path()));
        VLSystemHealthAnalyzer::setSupportFolder(dir.path());
        VLSystemHealthAnalyzer::setMediaProvider(table);
        token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, nullptr, nullptr, [this](const ns::Notification& n) {
                // The default centre carries messages of other tasks as well; those must not enter
                // the counts.
                if (n.userInfo().string(VLTaskMessageTaskNameKey) == "VLDriveHealthMonitorTask")
                    messages.push_back(n.userInfo());
            });
    }
    void TearDown() override
    {
        // The observer's closure captures this fixture, so it must be gone before the fixture is.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        VLSystemHealthAnalyzer::setSupportFolder(std::nullopt);
        VLSystemHealthAnalyzer::setMediaProvider(nullptr);
        VLTask::setPersistenceDefaults(nullptr);
    }
    std::shared_ptr<KTMedia> drive(const std::string& bsd, bool whole = true)
    {
        auto media = makeMedia(bsd, table, [&](KTMediaFields& f) {
            // Gives each name a size of its own: "sda" gets 1000000 + 3 * 4096 + 97 = 1012385, and
            // "sdb" one byte more.
            f.e_size = 1000000 + bsd.size() * 4096 + static_cast<unsigned char>(bsd.back());
            f.e_ioregName = "Drive " + bsd;
            f.e_volName = "Volume " + bsd;
            f.set(KTMediaFlag::wholeDisk, whole);
        });
        media->persistentID();
        return media;
    }
    // Scores are filed under the persistent identifier, next to an entry for the system as a
    // whole. An ASSERT that fails in here leaves this helper, not the test that called it.
    void writeScores(const std::vector<std::pair<std::shared_ptr<KTMedia>, double>>& scores, long second)
    {
        ns::Dict root{{VLSystemHealthStoreKey, ns::Dict{{"score", 0.5}}}};
        for (const auto& [media, score] : scores) root.set(media->persistentID(), ns::Dict{{"score", score}});
        ASSERT_TRUE(ns::writePropertyListToFile(root, dir.path() + "/SystemHealth.plist", ns::PropertyListFormat::Binary));
        // Sets the file's modification time to the given second, so it does not depend on when the
        // test runs.
        const struct timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/SystemHealth.plist").c_str(), times, 0), 0);
    }
    std::shared_ptr<VLDriveHealthMonitorTask> monitor()
    {
        VLDriveHealthMonitorTask::Environment e;
        e.provider = table;
        // Reads the field at each call, so assigning clock moves the time for a monitor that is
        // already running.
        e.now = [this] { return clock; };
        e.openEventViewer = [this] { ++viewerOpened; };
        return VLDriveHealthMonitorTask::createWithEnvironment(e);
    }
    // Observers are served within the post, so the tests count messages right after this call
    // without turning a loop.
    void analysisDone()
    {
        ns::NotificationCenter::defaultCenter().post(vigilor::kVLSystemHealthAnalyzationEngineDidCompleteAnalyzation);
    }

    velmora_test::ScratchDir dir{"drive-health"};
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    ns::NotificationCenter::ObserverToken token;
    std::vector<ns::Dict> messages;
    ns::Date clock = ns::Date::fromUnixTime(1790000000);
    int viewerOpened = 0;
};

TEST_F(DriveHealthMonitor, ACriticalDriveIsReportedOnceADay)
{
    auto sda = drive("sda");
    // 0.6 is still critical; the next test shows that 0.61 is not.
    writeScores({{sda, 0.6}}, 1000);
    auto task = monitor();
    task->run();
    EXPECT_TRUE(task->running());
    struct Step {
        double hoursLater;
        std::size_t messagesAfter;
    };
    // 0 h: the first; 23 h: none; 24 h: the next; 47.9 h: none.
    const std::vector<Step> steps = {{0, 1}, {1, 1}, {23, 1}, {24, 2}, {47.9, 2}, {48, 3}};
    const ns::Date start = clock;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.hoursLater);
        // Each step is measured from the start, not from the step before. The warning at 24 hours
        // begins a new day: 47.9 is only 23.9 hours after it, and 48 is a full day.
        clock = start.addingTimeInterval(s.hoursLater * 3600);
        analysisDone();
        EXPECT_EQ(messages.size(), s.messagesAfter);
    }
    // A clock set back before the last warning does not silence the drive.
    clock = start.addingTimeInterval(-10 * 86400);
    analysisDone();
    EXPECT_EQ(messages.size(), 4u);
    // The warning just given has stored the earlier time, so the daily limit holds again from
    // there.
    analysisDone();
    EXPECT_EQ(messages.size(), 4u);

    ASSERT_FALSE(messages.empty());
    const ns::Dict& m = messages.front();
    EXPECT_EQ(m.get(VLTaskMessageLevelKey).int64Value(), 10);
    EXPECT_EQ(m.string(VLTaskMessageKey).value_or(""),
              "Volume sda appears to be in critical condition. In the recent past this drive has had one or more "
              "issues. These issues should be reviewed using the Vigilor Event Viewer as soon as possible.");
    // The default of -1 tells a stored weight of zero from a missing one.
    EXPECT_EQ(m.get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1), 0.0);
    EXPECT_EQ(m.string(VLTaskMessageActionTitleKey), "Review Issues");
    EXPECT_EQ(m.string(VLTaskMessageToolIDKey), VLDriveHealthMonitorTask::kToolID);
    // Performing the action text from the message has to lead back to the environment's
    // openEventViewer, which the counter shows.
    EXPECT_TRUE(VLTaskMessageActionPerform(m.string(VLTaskMessageActionKey).value_or("")));
    EXPECT_EQ(viewerOpened, 1);
    // The monitor held the drive only for the step.
    EXPECT_EQ(task->media(), nullptr);
}

// Three ways to stay silent: sdb lies just above the limit, sdc has no score in the file, and sdd1
// has a critical score but is not a whole disk.
TEST_F(DriveHealthMonitor, LevelsUpToPoorAndUnknownDrivesRaiseNothing)
{
    auto poor = drive("sdb");
    auto unknown = drive("sdc");
    auto partition = drive("sdd1", false);
    writeScores({{poor, 0.61}, {partition, 0.1}}, 1000);
    auto task = monitor();
    task->run();
    analysisDone();
    EXPECT_TRUE(messages.empty());
}

TEST_F(DriveHealthMonitor, TwoCriticalDrivesKeepTwoDates)
{
    auto sda = drive("sda");
    auto sdb = drive("sdb");
    writeScores({{sda, 0.2}, {sdb, 0.0}}, 1000);
    auto task = monitor();
    task->run();
    analysisDone();
    ASSERT_EQ(messages.size(), 2u);
    std::set<std::string> texts;
    for (const auto& m : messages) texts.insert(m.string(VLTaskMessageKey).value_or(""));
    EXPECT_EQ(texts.size(), 2u);

    // The second drive's date is older than a day, the first's not.
    auto reader = VLDriveHealthMonitorTask::taskWithMedia(sdb);
    // A separate task object for sdb reads and writes the same stored date as the monitor, since
    // both go by the drive's identifier.
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->persistentValueForKey(VLDriveHealthMonitorTask::kLastWarnKey).date(), clock);
    reader->setPersistentValue(clock.addingTimeInterval(-86400), VLDriveHealthMonitorTask::kLastWarnKey);
    // One hour on, sda was warned about an hour ago and sdb, by its altered date, 25 hours ago, so
    // only sdb is due.
    clock = clock.addingTimeInterval(3600);
    analysisDone();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages.back().string(VLTaskMessageKey)->find("Volume sdb"), std::string::npos);
    EXPECT_EQ(reader->persistentValueForKey(VLDriveHealthMonitorTask::kLastWarnKey).date(), clock);
    auto first = VLDriveHealthMonitorTask::taskWithMedia(sda);
    EXPECT_EQ(first->persistentValueForKey(VLDriveHealthMonitorTask::kLastWarnKey).date(),
              clock.addingTimeInterval(-3600));
}

TEST_F(DriveHealthMonitor, TheTestMessageIsAForcedWarning)
{
    // No drive and no score file are set up: the message is made without either, at level 3 where
    // a real critical warning has level 10.
    auto task = monitor();
    task->mockError();
    ASSERT_EQ(messages.size(), 1u);
    const ns::Dict& m = messages.front();
    EXPECT_EQ(m.get(VLTaskMessageLevelKey).int64Value(), 3);
    EXPECT_TRUE(m.get("force").boolValue());
    EXPECT_EQ(m.string("VLTaskMessageSynthesized"), "mockHealthMonitor");
    EXPECT_EQ(m.string(VLTaskMessageMoreInformationKey), "");
    EXPECT_EQ(m.string(VLTaskMessageKey), "MOCK appears to be in degraded condition. In the recent past this drive "
                                          "has had one or more issues.");
}

TEST_F(DriveHealthMonitor, TasksAreMadeForWholeDisksOnly)
{
    EXPECT_TRUE(VLDriveHealthMonitorTask::taskWithMedia(drive("sda")));
    // Same kind of media with the whole-disk flag off, which alone makes the difference.
    EXPECT_FALSE(VLDriveHealthMonitorTask::taskWithMedia(drive("sda1", false)));
    EXPECT_FALSE(VLDriveHealthMonitorTask::taskWithMedia(nullptr));
    auto task = monitor();
    EXPECT_TRUE(task->isLowImpact());
    EXPECT_EQ(task->classTitle(), "Drive Health Monitor");
}

} // namespace
