// The agent's preference-file check: the task exists for the root volume
// only, asks velmorad to read the places under the user's XDG folders, and
// turns each damaged file into a message whose action shows the file or,
// for a hidden file no file manager can show, removes it.
#include "agent/verify_prefs_task.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/task_message_actions.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_controller.h"
#include "tasks/tool_registry.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

// Plays both ends of a check by hand. A task for a volume mounted at "/" is run, its request is
// read back from the fixture's daemon, and the test itself feeds in the daemon's reports with
// progressReport and endAsyncCommand. Messages come back as notifications, of which this struct
// keeps the parts compared, and performing a message's action string ends in the reveal or remove
// handler. Those handlers are static hooks of the task class, so the fixture sets them before each
// test and clears them afterwards.
struct PrefsMessage {
    std::string text;
    int level;
    double weight;
    std::string actionTitle;
    std::string action;
};

class VerifyPrefsTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        ::mkdir(home_.file("config").c_str(), 0700);
        ::mkdir(home_.file("data").c_str(), 0700);
        ::mkdir(home_.file("data/applications").c_str(), 0700);
        // The hook reads fileManager_ when it is called, so a test can change the answer between
        // runs without setting the hook again.
        VLVerifyPrefsTask::setFileManagerTest([this] { return fileManager_; });
        VLVerifyPrefsTask::setRevealHandler([this](const std::string& p) { revealed_.push_back(p); });
        VLVerifyPrefsTask::setRemoveHandler([this](const std::string& p) { removed_.push_back(p); });
        // Application names are looked up in the scratch folder only, so what is installed on the
        // machine cannot change a message's text.
        VLVerifyPrefsTask::setApplicationFolders(std::vector<std::string>{home_.file("data/applications")});
    }
    void TearDown() override
    {
        // The hooks are static and three of them capture this fixture, which is destroyed after
        // each test; left in place they would point at a dead object.
        VLVerifyPrefsTask::setFileManagerTest(nullptr);
        VLVerifyPrefsTask::setRevealHandler(nullptr);
        VLVerifyPrefsTask::setRemoveHandler(nullptr);
        VLVerifyPrefsTask::setApplicationFolders(std::nullopt);
        TaskTest::TearDown();
    }
    // The mount point "/" is what earns the volume a task. A null result is reported with EXPECT
    // because ASSERT cannot be used in a function that returns a value; callers then get the null
    // pointer.
    std::shared_ptr<VLVerifyPrefsTask> rootTask()
    {
        auto task = VLVerifyPrefsTask::taskWithMedia(media_test::mountedVolume("velmoratest20", kKTMediaFSTypeExt4, "ext4", "/"));
        EXPECT_TRUE(task);
        // Due whatever an earlier task of the test stored.
        if (task) task->setRunDate(VLScheduledTask::distantPast());
        return task;
    }
    // The messages of one damaged-file report during a run.
    std::vector<PrefsMessage> messagesFor(const std::string& path)
    {
        auto task = rootTask();
        std::vector<PrefsMessage> seen;
        auto token = watchMessages(task, [&](const ns::Dict& info) {
            // The fallback of -1 keeps a missing level or weight apart from a real one: a message
            // without a weight would fail the later comparison with 0.0 instead of passing as
            // zero.
            seen.push_back({info.get(VLTaskMessageKey).stringValue(),
                            static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1)),
                            info.get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1),
                            info.get(VLTaskMessageActionTitleKey).stringValue(),
                            info.get(VLTaskMessageActionKey).stringValue()});
        });
        task->run();
        EXPECT_TRUE(task->running());
        // The report has to come between run and endAsyncCommand, since one that arrives after the
        // end gives no message. Both "failed" and "fspath" are set, as for a damaged file.
        task->progressReport(ns::Dict{{"info", path + ": Unexpected end of file"}, {"failed", true}, {"fspath", path}});
        task->endAsyncCommand(ns::Dict{});
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        // Callers perform the action after this, so the action string has to work once its task
        // has been terminated.
        task->terminate();
        return seen;
    }

    // Must stay the first member: the three variables below take their paths from it, and members
    // are initialised in the order they are declared.
    velmora_test::ScratchDir home_{"verify-prefs"};
    velmora_test::ScopedEnv config_{"XDG_CONFIG_HOME", home_.file("config")};
    velmora_test::ScopedEnv data_{"XDG_DATA_HOME", home_.file("data")};
    // Names a folder that SetUp does not create, so the machine's own shared data folders stay out
    // of the test.
    velmora_test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", home_.file("none")};
    bool fileManager_ = true;
    std::vector<std::string> revealed_;
    std::vector<std::string> removed_;
};

TEST_F(VerifyPrefsTaskTest, OnlyTheRootVolumeGetsATaskOfTheRegisteredTool)
{
    // Same file system type as the root volume; the mount point is what differs.
    auto other = media_test::mountedVolume("velmoratest21", kKTMediaFSTypeExt4, "ext4", "/media/u/Data");
    EXPECT_EQ(VLVerifyPrefsTask::taskWithMedia(other), nullptr);
    EXPECT_EQ(VLVerifyPrefsTask::taskWithMedia(nullptr), nullptr);
    auto task = rootTask();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->runInterval(), 86400);
    EXPECT_EQ(task->toolID(), "631BEAAA-FF9A-4715-916B-D041719A92E7");
    EXPECT_EQ(task->name(), VLToolRegistry::nameOfTool("631BEAAA-FF9A-4715-916B-D041719A92E7"));
    EXPECT_FALSE(task->name().empty());
    EXPECT_TRUE(task->canRun()) << "never run: due";
    bool registered = false;
    // Being listed is not enough: the flag takes the entry's scheduled value, so the class must
    // also be registered as a scheduled task.
    for (const auto& k : VLTask::allTasks())
        if (k.className == "VLVerifyPrefsTask") registered = k.scheduled;
    EXPECT_TRUE(registered);
    task->terminate();
}

TEST_F(VerifyPrefsTaskTest, TheRequestNamesTheConfigurationFolderAndTheDesktopEntryFolders)
{
    const std::string config = home_.file("config");
    const std::string data = home_.file("data");
    {
        // The suite's defaults live inside the configuration folder: that
        // one walk reaches them.
        velmora_test::ScopedEnv defaults(ns::kUserDefaultsFolderVariable, config + "/kestrune");
        auto task = rootTask();
        task->run();
        ASSERT_EQ(daemon->starts.size(), 1u);
        EXPECT_EQ(daemon->starts[0].selector, "startVerifyPreferenceFiles:");
        // One entry is expected although there are two places to read: the defaults folder,
        // config/kestrune, lies below config and is not named a second time.
        EXPECT_EQ(daemon->starts[0].request.get("fspaths"), ns::Value(ns::Array{ns::Value(config)}));
        // SetUp makes no autostart folder, yet the request names it.
        EXPECT_EQ(daemon->starts[0].request.get("desktopPaths"),
                  ns::Value(ns::Array{ns::Value(config + "/autostart"), ns::Value(data + "/applications")}));
        EXPECT_EQ(task->statusDescription(), "Checking preference files…");
        EXPECT_EQ(task->progressDescription(), "Checking preference files…");
        task->endAsyncCommand(ns::Dict{});
        EXPECT_NE(task->progressDescription(), "Checking preference files…");
        task->terminate();
    }
    {
        // Elsewhere, they are named first.
        velmora_test::ScopedEnv defaults(ns::kUserDefaultsFolderVariable, home_.file("elsewhere"));
        auto task = rootTask();
        task->run();
        // The daemon keeps the first block's request, so this one is the second, at index 1.
        ASSERT_EQ(daemon->starts.size(), 2u);
        EXPECT_EQ(daemon->starts[1].request.get("fspaths"),
                  ns::Value(ns::Array{ns::Value(home_.file("elsewhere")), ns::Value(config)}));
        task->terminate();
    }
    // A refused request is a start that failed.
    daemon->refuse = true;
    auto refused = rootTask();
    refused->run();
    // run() returns normally when the daemon refuses; the task not running is the sign of the
    // failure.
    EXPECT_FALSE(refused->running());
    refused->terminate();
}

TEST_F(VerifyPrefsTaskTest, EachDamagedFileGetsAMessageWhoseActionShowsOrRemovesIt)
{
    const std::string config = home_.file("config");
    // The file name without its ending matches the preference file org.example.Editor.plist, which
    // is how the application is found. The name is written with the escape \s, expected back as a
    // space, and the German name must not be picked: the message says "Example Editor".
    velmora_test::writeFile(home_.file("data/applications/org.example.Editor.desktop"),
                            "[Desktop Entry]\nType=Application\nName=Example\\sEditor\nName[de]=Beispiel\nExec=ed\n");
    // None of the damaged files is created; the messages are built from the path in the report.
    const std::string named = config + "/org.example.Editor.plist";
    const std::string plain = config + "/kestrune/com.kestrunelabs.Something.plist";
    const std::string hidden = config + "/.settings.plist";
    const std::string entry = config + "/autostart/broken.desktop";
    // Only a hidden file without a file manager is offered for removal, after a level 2 message
    // that explains why it cannot be shown. The autostart entry also runs without a file manager
    // and is still shown, because its name does not start with a dot.
    struct Case {
        std::string path;
        bool fileManager;
        std::vector<std::pair<std::string, int>> messages;  // text, level
        std::string actionTitle;                            // of the last message
        bool removes;                                       // else shows
    } cases[] = {
        {named, true,
         {{"The preference file at '" + named + "' may be corrupted. This file may cause Example Editor to crash and "
           "should be moved to the Trash.",
           3}},
         "Show in file manager", false},
        {plain, true,
         {{"The preference file at '" + plain + "' may be corrupted. Corrupted files can cause application crashes "
           "and should be moved to the Trash.",
           3}},
         "Show in file manager", false},
        {entry, false,
         {{"The preference file at '" + entry + "' may be corrupted. Corrupted files can cause application crashes "
           "and should be moved to the Trash.",
           3}},
         "Show in file manager", false},
        {hidden, true,
         {{"The preference file at '" + hidden + "' may be corrupted. Corrupted files can cause application crashes "
           "and should be moved to the Trash.",
           3}},
         "Show in file manager", false},
        {hidden, false,
         {{"The preference file at '" + hidden + "' is hidden and cannot be shown in the file manager.", 2},
          {"The preference file at '" + hidden + "' may be corrupted. Corrupted files can cause application crashes "
           "and should be removed.",
           3}},
         "Remove", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.fileManager ? " with a file manager" : " without a file manager"));
        // Has to be set before messagesFor, because the task asks for it through the hook when it
        // deals with the report.
        fileManager_ = c.fileManager;
        // The handlers append to these lists, so without clearing them a case would see the paths
        // of the case before it.
        revealed_.clear();
        removed_.clear();
        const auto seen = messagesFor(c.path);
        // Stops the test on a wrong count, since the loop indexes the expected messages by
        // position and back() below needs at least one message.
        ASSERT_EQ(seen.size(), c.messages.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].text, c.messages[i].first);
            EXPECT_EQ(seen[i].level, c.messages[i].second);
            EXPECT_EQ(seen[i].weight, 0.0) << "damaged preference files never lower a drive's health";
        }
        EXPECT_EQ(seen.back().actionTitle, c.actionTitle);
        EXPECT_TRUE(revealed_.empty() && removed_.empty()) << "nothing happens before the user chooses";
        ASSERT_TRUE(VLTaskMessageActionPerform(seen.back().action));
        // Both lists are compared in full, so the action must call the right handler once with
        // this path and leave the other alone.
        EXPECT_EQ(removed_, c.removes ? std::vector<std::string>{c.path} : std::vector<std::string>{});
        EXPECT_EQ(revealed_, c.removes ? std::vector<std::string>{} : std::vector<std::string>{c.path});
    }
    // Good files, empty infos and other runs' reports say nothing.
    auto task = rootTask();
    std::size_t count = 0;
    auto token = watchMessages(task, [&](const ns::Dict&) { ++count; });
    task->run();
    // Four reports that must stay silent: one without "failed", one that failed but has empty
    // text, one for a file too large to check, and, after endAsyncCommand, one just like those
    // that gave messages above. The last is silent only because the run is over.
    task->progressReport(ns::Dict{{"info", plain + ": OK"}});
    task->progressReport(ns::Dict{{"info", ""}, {"failed", true}, {"fspath", plain}});
    task->progressReport(ns::Dict{{"info", plain + ": too large to check"}, {"tooLarge", true}});
    task->endAsyncCommand(ns::Dict{});
    task->progressReport(ns::Dict{{"info", plain + ": bad"}, {"failed", true}, {"fspath", plain}});
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(count, 0u);
    task->terminate();
}

TEST_F(VerifyPrefsTaskTest, RemoveQueuesTheSpaceReclaimersRemovalOfThatOneFile)
{
    // Takes away the recording handler from SetUp, so the action runs the task's own removal.
    VLVerifyPrefsTask::setRemoveHandler(nullptr);
    fileManager_ = false;
    const std::string hidden = home_.file("config/.damaged.plist");
    velmora_test::writeFile(hidden, "<plist><dict>");
    const auto seen = messagesFor(hidden);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen.back().actionTitle, "Remove");
    // The controller is static and may still hold tasks from earlier, so the test compares with
    // the count before the action instead of expecting exactly one.
    const auto before = VLVerifyPrefsTask::removalController()->tasks().size();
    ASSERT_TRUE(VLTaskMessageActionPerform(seen.back().action));
    const auto queued = VLVerifyPrefsTask::removalController()->tasks();
    ASSERT_EQ(queued.size(), before + 1);
    EXPECT_EQ(queued.back()->className(), "VLThinmoorTask");
    // The whole list is compared: the removal must name the damaged file and no other path.
    EXPECT_EQ(queued.back()->paths(), std::vector<std::string>{hidden});
    // The queue outlives this test, so no task is left active in it.
    for (const auto& t : queued) t->terminate();
}

TEST_F(VerifyPrefsTaskTest, TheMockErrorShowsTheRemoveMessage)
{
    auto task = rootTask();
    std::vector<ns::Dict> infos;
    auto token = watchMessages(task, [&](const ns::Dict& info) { infos.push_back(info); });
    // Called without run(): the message appears with no request to the daemon and no report from
    // it.
    task->mockError();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].get(VLTaskMessageKey).stringValue(),
              "The preference file at 'MOCK' may be corrupted. Corrupted files can cause application crashes and "
              "should be removed.");
    EXPECT_EQ(infos[0].get(VLTaskMessageLevelKey).int64Value(-1), 3);
    EXPECT_EQ(infos[0].get("VLTaskMessageSynthesized").stringValue(), "mockVerifyPrefs");
    // "Remove" is offered even though fileManager_ is true here and 'MOCK' is not a hidden name,
    // so the mock does not follow the choice made for real reports.
    EXPECT_EQ(infos[0].get(VLTaskMessageActionTitleKey).stringValue(), "Remove");
    EXPECT_EQ(infos[0].get("force"), ns::Value(true));
    // The action counts as performed, yet the remove handler is not called: the made-up path must
    // never reach a removal.
    EXPECT_TRUE(VLTaskMessageActionPerform(infos[0].get(VLTaskMessageActionKey).stringValue()));
    EXPECT_TRUE(removed_.empty());
    task->terminate();
}

} // namespace
