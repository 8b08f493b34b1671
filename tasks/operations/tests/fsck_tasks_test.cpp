/*
 * Tests the verify, repair and rebuild tasks with the test standing in for the checker: its
 * messages go in through progressReport and its exit status through endAsyncCommand. What comes
 * out is compared as problem counts, closing messages with their level and health weight, and the
 * error and warning states. The warning level is read from settings kept in a scratch directory,
 * which rows of a test share, so each row sets or removes the key itself. As the observer sees
 * only what is sent after it is added, record() comes before run().
 */
#include "tasks/operations/fsck_tasks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/fs_types.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

// A message as the observer received it; a level or weight of -1 means that the notification had
// none.
struct FsckMessage {
    std::string text;
    int level;
    double weight;
};

// A checker message as velmorad reports it.
ns::Dict fsck(const char* info, const char* error = nullptr, int logLevel = 0)
{
    // The "error" key is left out when there is none, which marks a plain progress line. A
    // log_level above 0 marks the debug output that the tests expect to be dropped in most places.
    ns::Dict d{{"type", "fsck"}, {"info", info}, {"log_level", logLevel}};
    if (error) d.set("error", error);
    return d;
}

// Both spellings count as warnings, and the tables below use both on purpose.
bool isWarningPrefix(const std::string& info) { return info.starts_with("warning:") || info.starts_with("Warning:"); }

class FsckTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        defaults = ns::UserDefaults::create("com.kestrunelabs.fsck", dir.path());
        VLSetOperationDefaults(defaults);
    }
    void TearDown() override
    {
        // The observer writes to the fixture's messages, so it is removed before they are
        // destroyed.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        VLSetOperationDefaults(nullptr);
        TaskTest::TearDown();
    }
    static std::shared_ptr<KTMedia> volume(KTMediaFSType type = kKTMediaFSTypeHFSPlusJ)
    {
        // A journaled, writable volume that is not mounted: the state in which every kind of task
        // here can be made and run. Tests that need another state modify the media afterwards.
        auto media = KTMedia::initWithDeviceName("velmoratest6", {});
        media->modify([&](KTMediaFields& f) {
            f.e_fsType = type;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_volCaps = 0x18;  // journaled
        });
        return media;
    }
    void record(const std::shared_ptr<VLTask>& task)
    {
        // Drops the observer of the previous task and its messages, so the list holds only what
        // the task under test sends.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        messages.clear();
        token = watchMessages(task, [this](const ns::Dict& info) {
            messages.push_back({info.get(VLTaskMessageKey).stringValue(),
                                static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(-1)),
                                info.get(VLTaskMessageSystemHealthWeightKey).doubleValue(-1)});
        });
    }

    velmora_test::ScratchDir dir{"fsck-task"};
    std::shared_ptr<ns::UserDefaults> defaults;
    ns::NotificationCenter::ObserverToken token;
    std::vector<FsckMessage> messages;
};

TEST_F(FsckTaskTest, TheWarningLevelIsTheDefaultOnlyWhenItIsTwoToFour)
{
    // Settings outside 2 to 4 fall back to 3, as does a missing one: 1 and 5 lie just beyond the
    // two ends.
    struct Case {
        std::optional<int> setting;
        int level;
    } cases[] = {{2, 2}, {3, 3}, {4, 4}, {0, 3}, {1, 3}, {5, 3}, {std::nullopt, 3}};
    // One task serves all rows, so the level has to be read from the settings at each call and not
    // kept from when the task was made.
    auto task = VLVerifyTask::taskWithMedia(volume());
    ASSERT_TRUE(task);
    for (const auto& c : cases) {
        // The rows share one store, so a row without a setting must remove the key or it would see
        // the value of the row before.
        if (c.setting)
            defaults->setObject("VerifyWarningLevel", *c.setting);
        else
            defaults->removeObjectForKey("VerifyWarningLevel");
        EXPECT_EQ(task->taskWarningLevel(), c.level) << c.setting.value_or(-1);
    }
}

TEST_F(FsckTaskTest, OnlyWritableCheckableVolumesGetTasks)
{
    // Rebuilding is offered only for the journaled HFS+ type, and an encrypted APFS volume can be
    // verified but not repaired. The last row differs from the first only in being read-only, and
    // that alone refuses all three.
    struct Case {
        KTMediaFSType type;
        bool writable, encrypted;
        bool verify, repair, rebuild;
    } cases[] = {
        {kKTMediaFSTypeHFSPlusJ, true, false, true, true, true},
        {kKTMediaFSTypeHFS, true, false, true, true, false},
        {kKTMediaFSTypeExFAT, true, false, true, true, false},
        {kKTMediaFSTypeAPFS, true, true, true, false, false},
        {kKTMediaFSTypeFAT, true, false, false, false, false},
        {kKTMediaFSTypeExt4, true, false, false, false, false},
        {kKTMediaFSTypeHFSPlusJ, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto media = volume(c.type);
        media->modify([&](KTMediaFields& f) {
            f.set(KTMediaFlag::mediaWritable, c.writable);
            f.set(KTMediaFlag::encrypted, c.encrypted);
        });
        const std::string label = std::to_string(c.type) + (c.writable ? "" : " read-only");
        // The factories answer with null for a volume they refuse, so callers have to test the
        // result before using it.
        EXPECT_EQ(VLVerifyTask::taskWithMedia(media) != nullptr, c.verify) << label;
        EXPECT_EQ(VLRepairTask::taskWithMedia(media) != nullptr, c.repair) << label;
        EXPECT_EQ(VLRebuildHFSCatalogTask::taskWithMedia(media) != nullptr, c.rebuild) << label;
    }
}

TEST_F(FsckTaskTest, AMountedJournaledVolumeIsCheckedInFullAndAnUnjournaledOneQuicklyUnlessRestricted)
{
    // The quick check is expected only for a mounted, unrestricted volume that is either
    // unjournaled or holds a backup folder. Taking away any of these conditions gives the full
    // check, as the restricted and the unmounted rows show.
    struct Case {
        const char* name;
        bool mounted, journaled, timeMachine, restricted;
        bool quick;
    } cases[] = {
        {"mounted journaled", true, true, false, false, false},
        {"mounted unjournaled", true, false, false, false, true},
        {"mounted journaled backup volume", true, true, true, false, true},
        {"unjournaled restricted", true, false, false, true, false},
        {"unmounted unjournaled", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        daemon->starts.clear();
        // Each row has a directory of its own, so the backup folder made for one row cannot be
        // found by another.
        const std::string mountPoint = dir.file(std::string("mnt-") + c.name);
        ::mkdir(mountPoint.c_str(), 0755);
        // A real folder on disk is what makes the volume count as a backup volume; no media field
        // is set for it.
        if (c.timeMachine) ::mkdir((mountPoint + "/Backups.backupdb").c_str(), 0755);
        auto media = volume();
        media->modify([&](KTMediaFields& f) {
            f.e_volCaps = c.journaled ? 0x18 : 0x8;
            f.set(KTMediaFlag::restricted, c.restricted);
            if (c.mounted) {
                f.set(KTMediaFlag::mounted, true);
                f.e_where = mountPoint;
            }
        });
        auto task = VLVerifyTask::taskWithMedia(media);
        ASSERT_TRUE(task) << c.name;
        task->run();
        ASSERT_EQ(daemon->starts.size(), 1u) << c.name;
        EXPECT_EQ(daemon->starts[0].selector, "startFsckCheck:");
        // The default is the opposite of the expected value, so a request that lacks the key fails
        // the check.
        EXPECT_EQ(daemon->starts[0].request.get("minimalCheck").boolValue(!c.quick), c.quick) << c.name;
        EXPECT_EQ(daemon->starts[0].request.get("type").int64Value(-1), kKTMediaFSTypeHFSPlusJ);
        EXPECT_EQ(daemon->starts[0].request.get("dev").stringValue(), "velmoratest6");
        EXPECT_EQ(task->quick(), c.quick) << c.name;
        task->endAsyncCommand(ns::Dict{});
    }
}

TEST_F(FsckTaskTest, TheCheckCountsItsProblemsAndEndsWithAVerdictThatNeverPassesAFailure)
{
    const std::string errorsText =
        "velmoratest6 has consistency errors; it should be repaired as soon as possible.";
    const std::string warningsText = "velmoratest6 has consistency warnings.";
    const ns::Dict failed8{{"error", "failed"}, {"errCode", 8}};
    // Warnings are included in the error count: two errors and one warning give 3 and 1. The
    // verdict speaks of errors when errors exceed warnings, of warnings when the two are equal and
    // above zero, and is absent when nothing was counted. A failed end still leaves the task in
    // error without any verdict, and the warning state is expected at level 3 but not at level 2.
    struct Case {
        const char* name;
        std::optional<int> warningLevel;
        bool quick;
        std::vector<ns::Dict> reports;
        ns::Dict end;
        std::uint64_t errors, warnings;
        std::optional<FsckMessage> verdict;
        bool error, warning;
    } cases[] = {
        {"errors and a warning", std::nullopt, false,
         {fsck("Invalid key length", "fsck_err"), fsck("Invalid node structure", "fsck_err"),
          fsck("Warning: orphaned file", "fsck_err")},
         failed8, 3, 1, FsckMessage{errorsText, 4, 0.8}, true, false},
        {"only warnings", std::nullopt, false,
         {fsck("warning: link count", "fsck_err"), fsck("Checking catalog"), fsck("Warning: bitmap", "fsck_err")},
         ns::Dict{}, 2, 2, FsckMessage{warningsText, 3, 0.0}, false, true},
        {"only warnings, agent level", 2, false, {fsck("warning: link count", "fsck_err")}, ns::Dict{}, 1, 1,
         FsckMessage{warningsText, 2, 0.0}, false, false},
        {"only warnings, a failed checker", std::nullopt, false, {fsck("warning: link count", "fsck_err")}, failed8,
         1, 1, FsckMessage{warningsText, 3, 0.0}, true, true},
        {"first failure report dropped", std::nullopt, false,
         {fsck("The volume could not be verified completely.", "fsck_fail")}, failed8, 0, 0, std::nullopt, true,
         false},
        {"failure counted after a bad node size", std::nullopt, false,
         {fsck("Invalid B-tree node size", "fsck_err", 1),
          fsck("The volume could not be verified completely.", "fsck_fail")},
         failed8, 1, 0, FsckMessage{errorsText, 4, 0.8}, true, false},
        {"debug error dropped", std::nullopt, false, {fsck("Checking extent 7", "fsck_err", 2)}, ns::Dict{}, 0, 0,
         std::nullopt, false, false},
        {"quick check failed with nothing counted", std::nullopt, true, {}, ns::Dict{{"error", "failed"}, {"errCode", 1}},
         0, 0, std::nullopt, true, false},
        {"clean", std::nullopt, false, {fsck("Checking catalog")}, ns::Dict{}, 0, 0, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // Set before the task is made and run; otherwise the setting of the agent level row would
        // carry over into the rows after it.
        if (c.warningLevel)
            defaults->setObject("VerifyWarningLevel", *c.warningLevel);
        else
            defaults->removeObjectForKey("VerifyWarningLevel");
        auto task = VLVerifyTask::taskWithMedia(volume());
        task->setQuick(c.quick);
        record(task);
        std::vector<ns::Dict> handedOn;
        // A second observer collects the reports that the task passes on to its listeners. It
        // writes to a local of this pass, so it is removed by its token as soon as the task has
        // ended.
        auto progress = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskProgressUpdate, task.get(), nullptr,
            [&](const ns::Notification& n) { handedOn.push_back(n.userInfo()); });
        task->run();
        // The task must be running before reports are fed in, since they stand for output of a
        // checker already started.
        ASSERT_TRUE(task->running()) << c.name;
        for (const auto& r : c.reports) task->progressReport(r);
        task->endAsyncCommand(c.end);
        ns::NotificationCenter::defaultCenter().removeObserver(progress);
        EXPECT_EQ(task->errors(), c.errors) << c.name;
        EXPECT_EQ(task->warnings(), c.warnings) << c.name;
        if (c.verdict) {
            ASSERT_EQ(messages.size(), 1u) << c.name;
            EXPECT_EQ(messages[0].text, c.verdict->text) << c.name;
            EXPECT_EQ(messages[0].level, c.verdict->level) << c.name;
            EXPECT_EQ(messages[0].weight, c.verdict->weight) << c.name;
        } else {
            EXPECT_TRUE(messages.empty()) << c.name;
        }
        EXPECT_EQ(task->hasError(), c.error) << c.name;
        EXPECT_EQ(task->hasWarning(), c.warning) << c.name;
        // Warnings are handed on at the warning level.
        for (const auto& d : handedOn) {
            // Only a prefixed message with an error key is a warning to check. Its level must be
            // the setting where there is one, 2 in the agent level row, and 3 elsewhere.
            if (isWarningPrefix(d.get("info").stringValue()) && d.contains("error")) {
                EXPECT_EQ(d.get(VLTaskMessageLevelKey).int64Value(-1), c.warningLevel.value_or(3)) << c.name;
            }
        }
    }
}

TEST_F(FsckTaskTest, ACheckThatCouldNotOpenItsDeviceIsAWarningNotAPass)
{
    auto task = VLVerifyTask::taskWithMedia(volume());
    task->setQuick(true);
    record(task);
    task->run();
    // The not_started flag is what tells this apart from a failed check: the volume was never
    // examined, so nothing is counted and the closing failure becomes a warning. The error code
    // ends up in brackets in the message.
    task->progressReport(ns::Dict{{"error", "failed"}, {"info", "cannot open"}, {"errCode", 1}, {"not_started", true}});
    task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"errCode", 1}});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "velmoratest6 could not be opened. (1)");
    EXPECT_EQ(messages[0].level, 3);
    EXPECT_EQ(messages[0].weight, 0.0);
    EXPECT_EQ(task->errors(), 0u);
    EXPECT_TRUE(task->hasWarning());
    EXPECT_FALSE(task->hasError());
}

// A repair that stays after its end so that it can run again, as a page
// that offers the repair once more does.
class RepeatedRepairTask : public VLRepairTask {
protected:
    // Friendship is not inherited, so VLTask has to be named again for VLTask::create to reach the
    // protected members of this class.
    friend class VLTask;
    using VLRepairTask::VLRepairTask;
    void commonInit() override
    {
        // The base goes first, so that its own setup cannot put back the flag cleared on the next
        // line.
        VLRepairTask::commonInit();
        setFlags(0, vltask::kTerminateWhenFinished);
    }
};

TEST_F(FsckTaskTest, ARepairOrRebuildThatFailedNeverEndsAsASuccessAndCountsOnlyItsOwnRun)
{
    const std::string repairText = "velmoratest6 could not be repaired. You can clone to another drive, then "
                                   "Initialize this drive and finally restore from the clone to fix the issue.";
    const std::string rebuildText = "velmoratest6 could not be rebuilt.";
    // The two tasks count differently: a rebuild counts warnings and debug errors that a repair
    // leaves out, hence the separate columns. Whether the run failed follows from the end status
    // and not from the counts: an error followed by status 0 is no failure, and a lone warning
    // with status 8 is one.
    struct Case {
        const char* name;
        std::vector<ns::Dict> reports;
        ns::Dict end;
        std::uint32_t repairErrors, rebuildErrors;
        bool failed;
    } cases[] = {
        {"errors and status 8", {fsck("Invalid key length", "fsck_err")}, ns::Dict{{"error", "failed"}, {"errCode", 8}},
         1, 1, true},
        {"status 0 after errors", {fsck("Invalid key length", "fsck_err"), fsck("Repaired")}, ns::Dict{}, 1, 1, false},
        {"only warnings and status 8", {fsck("warning: link count", "fsck_err")},
         ns::Dict{{"error", "failed"}, {"errCode", 8}}, 0, 1, true},
        {"debug error dropped", {fsck("Looking at node 3", "fsck_err", 1)}, ns::Dict{}, 0, 1, false},
        {"clean", {fsck("Checking catalog")}, ns::Dict{}, 0, 0, false},
    };
    // Made once outside the loop, so it goes through every row. If its count were carried over,
    // the second row would show 2 errors and not 1, and the third would not show 0.
    auto repeated = VLTask::create<RepeatedRepairTask>(volume());
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<VLFsckChangeTask>> tasks = {VLRepairTask::taskWithMedia(volume()),
                                                                 VLRebuildHFSCatalogTask::taskWithMedia(volume()),
                                                                 repeated};
        for (const auto& task : tasks) {
            const bool rebuild = task->className() == "VLRebuildHFSCatalogTask";
            const std::string label = std::string(c.name) + " " + task->className();
            record(task);
            // Cleared for each task, so that exactly one command has to come from this run.
            daemon->starts.clear();
            // For the repeated task this also shows that a failed run does not bar the next one.
            ASSERT_TRUE(task->canRun()) << label;
            task->run();
            ASSERT_EQ(daemon->starts.size(), 1u) << label;
            EXPECT_EQ(daemon->starts[0].selector, rebuild ? "startFsckRebuild:" : "startFsckRepair:");
            for (const auto& r : c.reports) task->progressReport(r);
            EXPECT_EQ(task->errors(), rebuild ? c.rebuildErrors : c.repairErrors) << label;
            // The end comes after the counts are checked, so those reflect the reports alone and
            // not the exit status.
            task->endAsyncCommand(c.end);
            EXPECT_EQ(task->hasError(), c.failed) << label;
            std::vector<FsckMessage> closing;
            // Level 10 singles out the closing failure message; messages at other levels may come
            // as well and are not judged here.
            for (const auto& m : messages)
                if (m.level == 10) closing.push_back(m);
            if (c.failed) {
                ASSERT_EQ(closing.size(), 1u) << label;
                EXPECT_EQ(closing[0].text, rebuild ? rebuildText : repairText);
                // The text shown to the user and the one kept on the task have to be the same.
                EXPECT_EQ(task->lastErrorInfo(), closing[0].text);
            } else {
                EXPECT_TRUE(closing.empty()) << label;
            }
        }
    }
}

TEST_F(FsckTaskTest, AMountedVolumeIsRepairedOnlyWhenItIsTheReadOnlyRootAndNeverRebuilt)
{
    // An unmounted volume allows both tasks. Once mounted, only a repair of "/" is allowed, and
    // only while that volume is read-only; the same path with a writable volume is refused.
    struct Case {
        const char* where;
        bool volumeWritable;
        bool repair, rebuild;
    } cases[] = {{"", true, true, true}, {"/srv/volume", true, false, false}, {"/", false, true, false},
                 {"/", true, false, false}};
    for (const auto& c : cases) {
        auto media = volume();
        media->modify([&](KTMediaFields& f) {
            f.e_where = c.where;
            f.set(KTMediaFlag::mounted, *c.where != '\0');
            // This is separate from the mediaWritable flag, which volume() leaves on. The
            // factories therefore return a task in each row, and only canRun tells the rows apart.
            f.set(KTMediaFlag::volumeWritable, c.volumeWritable);
        });
        EXPECT_EQ(VLRepairTask::taskWithMedia(media)->canRun(), c.repair) << c.where;
        EXPECT_EQ(VLRebuildHFSCatalogTask::taskWithMedia(media)->canRun(), c.rebuild) << c.where;
    }
}

} // namespace
