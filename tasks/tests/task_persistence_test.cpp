/*
 * Checks what tasks keep in a user-defaults file between objects and processes: values, the
 * identifier of an unfinished run, the last run date and a media's last known name. The fixture
 * points VLTask at a store in a scratch directory, and storedTable() opens the same store through
 * another object, so a test can compare what a task reports with what was stored. Entries are
 * grouped by the task's persistent identifier, which comes from its paths or its media; a task
 * with neither has an empty one. The last test needs no store and checks the notifications sent by
 * postAnalyticsEvent.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crc64.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

class TaskPersistence : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.tasktest", dir_.path()));
    }
    // What another process finds in the file.
    ns::Dict storedTable()
    {
        // Domain and directory must match those in SetUp, or this would read another file. A
        // missing table, or one that is no dictionary, reads as an empty dictionary.
        return ns::UserDefaults::create("com.kestrunelabs.tasktest", dir_.path())
            ->objectForKey("TaskPersistence")
            .dict()
            .value_or(ns::Dict{});
    }
    velmora_test::ScratchDir dir_{"task-persistence"};
};

TEST_F(TaskPersistence, APathTasksIdentifierIsTheChecksumOfItsPathsInOrder)
{
    const std::vector<std::string> paths = {"/home/u/a", "/home/u/b"};
    auto task = VLTask::create<PathTask>(paths);
    // CRC-64/WE of the paths' bytes run together.
    const std::string joined = paths[0] + paths[1];
    // The identifier is the checksum in decimal text. The complement supplies the final inversion
    // of CRC-64/WE, so the helper's result is taken as the value before that step.
    EXPECT_EQ(task->persistentID(), std::to_string(~KT::crc64_ecma182(joined.data(), joined.size())));
    // The catalogue's check value of CRC-64/WE.
    auto check = VLTask::create<PathTask>(std::vector<std::string>{"123456789"});
    // This number does not pass through crc64_ecma182, so a mistake shared by the helper and the
    // task would still show here.
    EXPECT_EQ(check->persistentID(), std::to_string(0x62EC59E3F1A4F00Aull));

    task->setPersistentValue(7, "k");
    // A second object with the same paths sees the 7, because values belong to the identifier and
    // not to the task object.
    EXPECT_EQ(VLTask::create<PathTask>(paths)->persistentValueForKey("k"), ns::Value(7));
    EXPECT_TRUE(VLTask::create<PathTask>(std::vector<std::string>{paths[1], paths[0]})->persistentValueForKey("k").isNull())
        << "another order is another item";
    // The stored key names no file: only the checksum.
    for (const auto& id : storedTable().keys())
        for (const auto& p : paths) EXPECT_EQ(id.find(p), std::string::npos);
}

TEST_F(TaskPersistence, ATaskWithoutAnItemStoresNothing)
{
    auto task = VLTask::create<CommandTask>();
    EXPECT_EQ(task->persistentID(), "");
    task->setPersistentValue(1, "k");
    EXPECT_TRUE(task->persistentValueForKey("k").isNull());
    // A whole run is made because a run of a task with an item records its date. Here the
    // identifier is empty, so there is no entry to hold one.
    task->run();
    task->endAsyncCommand({});
    EXPECT_FALSE(task->lastRanDate().has_value());
    EXPECT_TRUE(storedTable().empty());
}

TEST_F(TaskPersistence, ValuesAndAnUnfinishedRunSurviveARestartOfTheProcess)
{
    const std::vector<std::string> paths = {"/srv/data"};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first process: starts a run that never terminates, stores a
        // value, and ends.
        auto task = VLTask::create<PathTask>(paths);
        task->run();
        task->setPersistentValue("kept", "note");
        // _exit runs no exit handlers or destructors, so buffered output is flushed by hand. It
        // also keeps the child's copy of the fixture from being torn down while the parent still
        // uses the directory.
        std::fflush(nullptr);
        ::_exit(task->running() && !task->instanceID().empty() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means the child's run was still going and had an identifier when the process
    // ended; 3 means it was not so.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This process reads the file afresh.
    VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.tasktest", dir_.path()));
    auto again = VLTask::create<PathTask>(paths);
    EXPECT_EQ(again->persistentValueForKey("note"), ns::Value("kept"));
    // No run() has been called on this object, so a non-empty identifier can only have come from
    // the stored run. Its 36 characters are the length of a UUID in text form.
    const std::string takenOver = again->instanceID();
    EXPECT_EQ(takenOver.size(), 36u) << "the unfinished run's identifier is taken over";
    EXPECT_EQ(storedTable().get(again->persistentID()).dict()->string("RunID-PathTask"), takenOver);
    again->terminate();
    EXPECT_FALSE(storedTable().get(again->persistentID()).dict()->contains("RunID-PathTask"))
        << "termination forgets the run";
}

TEST_F(TaskPersistence, AMediaTaskIsKeyedByTheMediasPersistentIdentifierAndRecordsItsLastRun)
{
    auto media = KTMedia::initWithDeviceName("sdz9", {});
    auto task = VLTask::create<CommandTask>(media);
    EXPECT_EQ(task->persistentID(), media->persistentID());
    EXPECT_EQ(task->persistentID().size(), 40u);
    EXPECT_EQ(task->persistentID().find("sdz9"), std::string::npos);
    EXPECT_FALSE(task->lastRanDate().has_value());
    const ns::Date before = ns::Date::now();
    task->run();
    task->endAsyncCommand({});
    ASSERT_TRUE(task->lastRanDate().has_value());
    // The second of slack tolerates a stored date that is slightly coarser than the clock reading
    // taken before the run.
    EXPECT_GE(task->lastRanDate()->timeIntervalSinceReferenceDate(), before.timeIntervalSinceReferenceDate() - 1);
    // The key ends in the task's kind, like RunID-PathTask above, inside the entry of the media's
    // identifier.
    EXPECT_TRUE(storedTable().get(media->persistentID()).dict()->contains("LastRun-CommandTask"));
}

TEST_F(TaskPersistence, AProbedMediaThatHasValuesRecordsItsLastKnownName)
{
    auto table = KTMediaTable::create();
    auto media = media_test::makeMedia("sdq1", table, [](KTMediaFields& f) {
        f.e_size = 123456;
        f.e_uuid = "5A5A-0001";
        f.e_volName = "Photos";
    });
    auto probe = [&](const std::string& newName) {
        // The name changes before the notification goes out, so observers that read the media find
        // the new one.
        media->modify([&](KTMediaFields& f) { f.e_volName = newName; });
        ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationProbed, media);
    };
    auto task = VLTask::create<CommandTask>(media);
    Recorder recorder(objectOf(task));
    // No values yet for this media: nothing is recorded.
    probe("Photos");
    EXPECT_FALSE(storedTable().contains(media->persistentID()));
    EXPECT_EQ(std::count(recorder.names.begin(), recorder.names.end(), VLTaskProgressUpdate), 1)
        << "observers hear of the change while the task does not run";

    // The run stores a last run date, which gives the media its first values; from then on a probe
    // also records the name.
    task->run();
    task->endAsyncCommand({});
    probe("Holiday Photos");
    EXPECT_EQ(storedTable().get(media->persistentID()).dict()->get("LastKnownName").stringValue(), "Holiday Photos");
    // A task made later on the same media records the name at once.
    media->modify([](KTMediaFields& f) { f.e_volName = "Archive"; });
    auto later = VLTask::create<CommandTask>(media);
    EXPECT_EQ(later->persistentValueForKey("LastKnownName").stringValue(), "Archive");
    task->terminate();
    later->terminate();
}

TEST(TaskAnalytics, EventsCarryTheToolsEventNameAndRefuseEmptyNames)
{
    std::vector<ns::Dict> seen;
    std::vector<std::string> objects;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskAnalyticsEvent, nullptr, nullptr, [&](const ns::Notification& n) {
            seen.push_back(n.userInfo());
            if (auto tool = n.objectAs<const std::string>()) objects.push_back(*tool);
        });
    struct C {
        const char* tool;
        ns::Dict info;
        ns::Dict wantParameters;
    };
    // The cases cover a known identifier replaced by its tool name, extra parameters kept beside
    // it, an unknown identifier passed through unchanged, and a caller's own "tool" entry that
    // wins over the looked-up name.
    const std::vector<C> cases = {
        {"09CF171A-391F-4DDD-BAA5-1E35737A3D1E", {}, ns::Dict{{"tool", "scan"}}},
        {"31BD4FE9-BA0E-4964-9693-58FBCF2EABE5", ns::Dict{{"n", 2}}, ns::Dict{{"tool", "free_space"}, {"n", 2}}},
        {"NOT-A-TOOL", {}, ns::Dict{{"tool", "NOT-A-TOOL"}}},
        {"22EEF053-56E8-4474-B039-7FED60E0D95B", ns::Dict{{"tool", "mine"}}, ns::Dict{{"tool", "mine"}}},
    };
    for (const auto& c : cases) {
        seen.clear();
        objects.clear();
        VLTask::postAnalyticsEvent("started", c.tool, c.info);
        ASSERT_EQ(seen.size(), 1u) << c.tool;
        EXPECT_EQ(seen[0], (ns::Dict{{VLTaskAnalyticsEventIDKey, "started"}, {VLTaskAnalyticsEventInfoKey, c.wantParameters}}));
        // The notification's object keeps the identifier as passed in, even where the parameters
        // carry the readable name.
        EXPECT_EQ(objects, std::vector<std::string>{c.tool});
    }
    EXPECT_THROW(VLTask::postAnalyticsEvent("", "X"), std::invalid_argument);
    EXPECT_THROW(VLTask::postAnalyticsEvent("e", ""), std::invalid_argument);
    // The observer's closure refers to the local vectors, so it must not stay registered after
    // they are gone.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
