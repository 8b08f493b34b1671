// The agent's copy-set task on a scripted velmorad and an injected clock:
// which volumes get a task, the command it sends, the full scan on the
// first run and on the first run after midnight (and again after a full
// scan that failed), the 60-second reschedule when the usable sets change,
// the ignored stop, and a refused administrator action that runs nothing
// and posts the notification.
#include "agent/backup_set_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_alert_notification_controller.h"
#include "agent/agent_backup_set_manager.h"
#include "agent/agent_service_controller.h"
#include "agent/tests/notification_daemon.h"
#include "app/clone/copy_task.h"
#include "app/copysets/copy_set_support.h"
#include "app/tool_selection.h"
#include "backupconfig/backup_set.h"
#include "backupconfig/store.h"
#include "daemon/protocol/daemon_protocol.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/volumes/tests/volume_test_support.h"
#include "platform/volumes/volume_sources.h"
#include "tasks/tests/support/task_fixtures.h"
#include "tasks/tool_registry.h"
#include "testing/date_oracle.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"
#include "testing/stored_task_values.h"

namespace fs = kestrune::filesystem::v1;
using namespace vltest;
using namespace std::chrono_literals;

namespace {

// The same UUID stands in the mount table, in the source of each set and in the test volumes,
// which is what ties a set to its volume. One test passes it in lower case on purpose.
constexpr char kUUID[] = "3F2A9C1E-5B7D-4E11-9A0C-1D2E3F405162";

// Takes the date's seconds since 1970 as a double and casts them to the clock's own duration, so a
// fraction finer than one clock tick is cut off, not rounded.
ns::Clock::wall_time_point wall(ns::Date date)
{
    return ns::Clock::wall_time_point(std::chrono::duration_cast<ns::Clock::wall_time_point::duration>(
        std::chrono::duration<double>(date.timeIntervalSince1970())));
}

// One call of the environment's notify function, kept as it came so that a test can check both the
// words and the selection that goes with them.
struct Notice {
    std::string title;
    std::string text;
    ns::Dict info;
};

// Runs the task against a real copy-set store and manager in a scratch folder, while time, mounts,
// authorization and notifications are under the test's control. A test calls makeVolume, addSet
// and taskWithMedia, then starts runs by hand and plays the daemon's answer through
// endAsyncCommand.
class BackupSetTaskTest : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        // Both folders exist from the start. A test that wants a set with an unusable target names
        // a folder that was not created, such as "not-connected".
        std::filesystem::create_directories(dir_.file("src"));
        std::filesystem::create_directories(dir_.file("dst"));
        // 15:00 leaves nine hours to midnight: a run six hours later, at 21:00, is still on the
        // same day, and the one after that, at 03:00, is on the next.
        clock_ = ns::ManualClock::create(wall(velmora_test::localDateIn("UTC", "2026-12-17 15:00")));
        loop_ = ns::RunLoop::create(clock_);
        VLScheduledTask::setScheduleLoop(loop_);
        restart();
        // The volume's mount: src, a file system with the UUID, so that the
        // writer stores the source as a volume path and a reload finds it.
        velmora_test::writeFile(dir_.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                        "30 21 8:17 / " + dir_.file("src") + " rw - ext4 /dev/fake1 rw\n");
        mounts_ = std::make_unique<volumes::scoped_sources>(volumes::volume_sources{
            dir_.file("mountinfo"),
            std::make_shared<kt_volumes_test::table_uuids>(std::map<std::string, std::string>{{"/dev/fake1", kUUID}})});
        store_ = VL::BackupSetChangeManager::make(fs::path(dir_.file("Velmora/CopySets")));
        VLAgentBackupSetManager::Options options;
        // The manager gets a bare pointer, so store_ has to outlive manager_. TearDown resets the
        // manager first, and the order of the members gives the same result.
        options.store = store_.get();
        options.mediaCentre = &mediaCentre_;
        options.folderLatencyMs = 600000;  // the sets stay as the test registers them
        options.visibility = {dir_.file("none"), dir_.file("none"), dir_.file("none")};
        manager_ = VLAgentBackupSetManager::start(options);
        VLBackupSetTask::Environment env;
        // manager_ is dereferenced at the time of the call, not now. The environment therefore has
        // to be taken away before manager_ is reset, or a late call would go through a null
        // pointer.
        env.manager = [this]() -> VLAgentBackupSetManager& { return *manager_; };
        // Read anew at each call, so a test can switch between refusal and consent by assigning
        // authorization_ without installing another environment.
        env.authorize = [this] { return authorization_; };
        env.notify = [this](const std::string& title, const std::string& text, const ns::Dict& info) {
            notices_.push_back({title, text, info});
        };
        // Knows one volume, the last that makeVolume returned. For another name, or before the
        // first makeVolume, the answer is null.
        env.mediaNamed = [this](const std::string& name) {
            return volume_ && volume_->bsdName() == name ? volume_ : nullptr;
        };
        VLBackupSetTask::setEnvironment(env);
    }
    void TearDown() override
    {
        // The environment's closures use this fixture and its manager, and they are held in static
        // state, so they go before what they refer to. The schedule loop is static too and is put
        // back to null for the next test.
        VLBackupSetTask::setEnvironment({});
        manager_.reset();
        mounts_.reset();
        VLScheduledTask::setScheduleLoop(nullptr);
        TaskTest::TearDown();
    }
    // Makes a new defaults object over the same folder and name. A task created afterwards finds
    // what earlier tasks stored, which is how a test imitates a restart of the agent.
    void restart() { VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.bktest", dir_.path())); }
    // Sets the wall time and starts nothing: the tests call run themselves once the new time makes
    // the task due.
    void setNow(const std::string& when) { clock_->setWallNow(wall(velmora_test::localDateIn("UTC", when))); }
    // Replaces volume_, which stored() and mediaNamed go by. The type argument is independent of
    // the "ext4" name passed below, so a volume can be mounted and still have an unknown file
    // system.
    std::shared_ptr<KTMedia> makeVolume(const std::string& uuid, KTMediaFSType type = kKTMediaFSTypeExt4)
    {
        volume_ = media_test::mountedVolume("velmoratest40", type, "ext4", dir_.file("src"),
                                            [&](KTMediaFields& f) { f.e_uuid = uuid; });
        return volume_;
    }
    // A set reading from the volume, registered and written by the
    // copy-set writer.
    std::shared_ptr<KT::BackupSet> addSet(const std::string& id, const std::string& target)
    {
        VL::copysets_detail::registerNullStore();
        auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions::current());
        KT::backup::Source source;
        source.path = kestrune::u8string(dir_.file("src"));
        // The source path alone does not name the volume; this UUID matches the entry for
        // /dev/fake1, the device that the mount table shows at src.
        source.voluuid = kUUID;
        set->addSource(std::move(source));
        set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(kestrune::u8string(target)), nullptr));
        std::error_code ec;
        store_->addSet(set, store_->pathForSet(*set), ec);
        // An EXPECT, since this helper returns a value and a fatal ASSERT can stand only in
        // functions returning void. A failed write is reported and the test goes on.
        EXPECT_FALSE(ec) << ec.message();
        return set;
    }
    // Looks in the property list on disk and not at the task, so it proves that a value was really
    // saved. It needs volume_, as the values are filed under the volume's persistent identifier.
    std::optional<std::string> stored(const std::string& key)
    {
        return velmora_test::storedTaskValue(dir_.file("com.kestrunelabs.bktest.plist"), volume_->persistentID(), key);
    }
    // Runs the task once; the request it sent.
    ns::Dict runOnce(const std::shared_ptr<VLBackupSetTask>& task, const ns::Dict& end)
    {
        // Counted relative to what was sent before, so that a test can call this several times and
        // each call still demands exactly one new command.
        const std::size_t before = daemon->starts.size();
        EXPECT_TRUE(task->canRun());
        task->run();
        // The run stays open after the command has gone out; the task counts as running until
        // endAsyncCommand delivers the result.
        EXPECT_TRUE(task->running());
        EXPECT_EQ(daemon->starts.size(), before + 1);
        // The EXPECT above does not stop the function. Without this return a missing command would
        // lead on to ending a run that sent nothing, and back() on an empty list is undefined.
        if (daemon->starts.size() != before + 1) return {};
        // The dictionary plays the daemon's result. Its "fullTreeScan" and "error" entries decide
        // whether a date for the next full scan is kept.
        task->endAsyncCommand(end);
        EXPECT_FALSE(task->running());
        return daemon->starts.back().request;
    }

    velmora_test::ScratchDir dir_{"backup-set-task", {.resolveLinks = true}};
    // The task reckons midnight in local time, while the expected dates are written for UTC. With
    // another zone in the environment the two would differ.
    velmora_test::ScopedEnv zone_{"TZ", "UTC"};
    std::shared_ptr<ns::ManualClock> clock_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::unique_ptr<volumes::scoped_sources> mounts_;
    // Members are destroyed in reverse order, so manager_ goes before mediaCentre_ and store_,
    // both of which it was given as pointers. Keep them declared ahead of it.
    std::unique_ptr<VL::BackupSetChangeManager> store_;
    ns::NotificationCenter mediaCentre_;
    std::unique_ptr<VLAgentBackupSetManager> manager_;
    std::shared_ptr<KTMedia> volume_;
    // Zero means granted. A test stores one of the daemon's refusal codes here to have the next
    // run turned down.
    std::int64_t authorization_ = 0;
    std::vector<Notice> notices_;
};

TEST_F(BackupSetTaskTest, OnlyAVolumeThatACopySetReadsFromGetsATask)
{
    // The conditions are added one at a time: no volume, no file system, no UUID, no set. Each
    // line fails for its own reason, since the later volumes meet the earlier conditions.
    EXPECT_EQ(VLBackupSetTask::taskWithMedia(nullptr), nullptr);
    EXPECT_EQ(VLBackupSetTask::taskWithMedia(makeVolume(kUUID, kKTMediaFSTypeUnknown)), nullptr) << "no file system";
    EXPECT_EQ(VLBackupSetTask::taskWithMedia(makeVolume("")), nullptr) << "no UUID";
    EXPECT_EQ(VLBackupSetTask::taskWithMedia(makeVolume(kUUID)), nullptr) << "no set";
    // The registry is asked by device name, and the volume made last is the one the environment
    // knows by it. The same question is answered with yes further down, once a set reads from the
    // volume.
    EXPECT_FALSE(VLToolRegistry::operationPredicatesPass(VLCloneToolID, volume_->bsdName()));
    EXPECT_TRUE(VLToolRegistry::operationPredicatesPass("E1DF596A-21AC-4692-B800-E3CDC9BDE195", volume_->bsdName()))
        << "other tools are not asked about copy sets";

    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("dst"));
    // The UUID is compared without regard to case.
    auto task = VLBackupSetTask::taskWithMedia(makeVolume("3f2a9c1e-5b7d-4e11-9a0c-1d2e3f405162"));
    ASSERT_TRUE(task);
    EXPECT_TRUE(VLToolRegistry::operationPredicatesPass(VLCloneToolID, volume_->bsdName()));
    EXPECT_EQ(task->toolID(), "11C93D55-906E-433B-BE54-AD7F6EF1CFDA");
    EXPECT_EQ(task->name(), VLToolRegistry::nameOfTool(VLCloneToolID));
    // 21600 seconds are six hours, the distance the other tests step the clock by to make the task
    // due again.
    EXPECT_EQ(task->runInterval(), 21600);
    EXPECT_EQ(task->activeSets().size(), 1u);
    EXPECT_FALSE(task->flags() & vltask::kMaySuspend);
    EXPECT_TRUE(task->flags() & vltask::kNoFailureMessage);
    EXPECT_EQ(task->intentDescription(), "Clone scheduled");
    bool registered = false;
    // Being listed is not enough: the flag takes the entry's scheduled value, so a class
    // registered without a schedule fails as well.
    for (const auto& k : VLTask::allTasks())
        if (k.className == "VLBackupSetTask") registered = k.scheduled;
    EXPECT_TRUE(registered);
    task->terminate();
}

// The set reads from the volume, so there is a task, but its target folder does not exist, so the
// set is not active. With no active set both canRun and start refuse, and nothing reaches the
// daemon.
TEST_F(BackupSetTaskTest, ATaskWhoseSetsCannotRunExistsButNeverRuns)
{
    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("not-connected"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->activeSets().empty());
    EXPECT_FALSE(task->canRun());
    EXPECT_FALSE(task->start()) << "no active sets";
    EXPECT_TRUE(daemon->starts.empty());
    task->terminate();
}

// Follows one volume through four runs: 17 December 15:00 full, 21:00 not full, 18 December 03:00
// full, and 09:30 not full by a new task that has only the stored date to go by.
TEST_F(BackupSetTaskTest, TheFirstRunAndTheFirstRunAfterMidnightScanTheWholeTree)
{
    const auto set = addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("dst"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->nextFullScan());

    const ns::Dict first = runOnce(task, ns::Dict{{"fullTreeScan", true}});
    EXPECT_EQ(daemon->starts.back().selector, "startBackupSet:");
    ASSERT_TRUE(first.get("fspaths").arrayPtr());
    ASSERT_EQ(first.get("fspaths").arrayPtr()->size(), 1u);
    // The command names the file in which the set is stored, not the folders that the set copies
    // from or to.
    EXPECT_EQ(first.get("fspaths").arrayPtr()->begin()->stringValue(), store_->pathForSet(*set).native().str());
    EXPECT_TRUE(first.get("lowpri").boolValue(false));
    EXPECT_TRUE(first.get("fullTreeScan").boolValue(false));
    // The next full scan: the coming midnight, kept for the volume.
    const ns::Date midnight = velmora_test::localDateIn("UTC", "2026-12-18 00:00");
    ASSERT_TRUE(task->nextFullScan());
    EXPECT_EQ(task->nextFullScan()->timeIntervalSinceReferenceDate(), midnight.timeIntervalSinceReferenceDate());
    const auto kept = stored("NextFullScan");
    ASSERT_TRUE(kept);
    // The date is stored as text holding seconds since the reference date, so it is compared with
    // a small tolerance and not for equality.
    EXPECT_NEAR(std::stod(*kept), midnight.timeIntervalSinceReferenceDate(), 0.001);
    EXPECT_FALSE(task->canRun()) << "six hours to wait";

    // Exactly six hours after the first run, so the task is due, and three hours short of the
    // stored midnight, so the scan is a partial one.
    setNow("2026-12-17 21:00");
    const ns::Dict second = runOnce(task, ns::Dict{{"fullTreeScan", false}});
    // The default is true on purpose: a request without the key would fail here. The checks for a
    // full scan use false for the same reason.
    EXPECT_FALSE(second.get("fullTreeScan").boolValue(true)) << "the same day";

    setNow("2026-12-18 03:00");
    const ns::Dict third = runOnce(task, ns::Dict{{"fullTreeScan", true}});
    EXPECT_TRUE(third.get("fullTreeScan").boolValue(false)) << "after midnight";
    EXPECT_EQ(task->nextFullScan()->timeIntervalSinceReferenceDate(),
              velmora_test::localDateIn("UTC", "2026-12-19 00:00").timeIntervalSinceReferenceDate());
    task->terminate();

    // A restart of the agent keeps the date: the next run that day is not full.
    restart();
    auto again = VLBackupSetTask::taskWithMedia(volume_);
    ASSERT_TRUE(again);
    setNow("2026-12-18 09:30");
    EXPECT_FALSE(again->fullScan());
    // Six and a half hours after the run at 03:00 the task is due, but the stored date is 19
    // December 00:00. An empty result counts as a success.
    EXPECT_FALSE(runOnce(again, ns::Dict{}).get("fullTreeScan").boolValue(true));
    again->terminate();
}

TEST_F(BackupSetTaskTest, AFullScanThatFailedIsFollowedByAnotherFullScan)
{
    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("dst"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    // The result says both that the scan was full and that it failed. The error wins: no next date
    // is kept, neither in the task nor on disk.
    runOnce(task, ns::Dict{{"fullTreeScan", true}, {"error", "failed"}, {"info", "target full"}});
    EXPECT_FALSE(task->nextFullScan());
    EXPECT_FALSE(stored("NextFullScan"));
    // A failure does not shorten the wait. The task is due again at 21:00, on the same day, so the
    // full scan there can come only from the failure.
    EXPECT_FALSE(task->canRun());
    setNow("2026-12-17 21:00");
    EXPECT_TRUE(runOnce(task, ns::Dict{{"fullTreeScan", true}}).get("fullTreeScan").boolValue(false));
    EXPECT_TRUE(task->nextFullScan());
    task->terminate();
}

TEST_F(BackupSetTaskTest, ANewCountOfUsableSetsBringsAnIdleRunAheadAndLeavesARunningOne)
{
    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("dst"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    runOnce(task, ns::Dict{});
    // A copy, since runDate changes when the sets do and the old value is needed for the
    // comparison below.
    const ns::Date later = *task->runDate();
    EXPECT_NEAR(later.timeIntervalSince(VLScheduledTask::now()), 21600, 0.001);

    // The same count: nothing moves.
    task->setsChanged();
    EXPECT_EQ(*task->runDate(), later);
    // A second set: the run comes 60 s from now.
    addSet("99887766-5544-3322-1100-ffeeddccbbaa", dir_.file("dst"));
    // addSet changes the store; this call, made by hand here, has the task count again. Going from
    // one set to two pulls the run from 21600 seconds away to 60.
    task->setsChanged();
    EXPECT_EQ(task->activeSets().size(), 2u);
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 60, 0.001);

    // While a run goes on only the sets are replaced.
    clock_->advance(60s);
    // The clock has moved by the same 60 seconds, so the run starts at its planned time. No result
    // is given yet, which keeps the task running for the next steps.
    task->run();
    ASSERT_TRUE(task->running());
    const ns::Date during = *task->runDate();
    addSet("77665544-3322-1100-ffee-ddccbbaa9988", dir_.file("dst"));
    task->setsChanged();
    EXPECT_EQ(task->activeSets().size(), 3u);
    EXPECT_EQ(*task->runDate(), during);
    // A stop is ignored: nothing is aborted and the copy goes on.
    task->stop();
    EXPECT_TRUE(daemon->aborts.empty());
    EXPECT_TRUE(task->running());
    EXPECT_EQ(task->statusDescription(), "Cloning\u2026");
    // Ends the run left open above, so that the task is idle when it is terminated.
    task->endAsyncCommand(ns::Dict{});
    task->terminate();
}

TEST_F(BackupSetTaskTest, AReloadOfTheCopySetsReachesTheTaskOnTheMainThread)
{
    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("not-connected"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->activeSets().empty());
    // The target drive appears and the folder is read again.
    std::filesystem::create_directories(dir_.file("not-connected"));
    // The set on disk is unchanged; what differs is that its target folder now exists. Reading the
    // folder again finds the set usable, and the count goes from none to one.
    ASSERT_TRUE(manager_->reloadAndPost());
    // The news comes through the main queue and not within the reload call, so the test has to
    // turn the main loop until it arrives.
    ASSERT_TRUE(runMainUntil([&] { return !task->activeSets().empty(); }));
    EXPECT_NEAR(task->runDate()->timeIntervalSince(VLScheduledTask::now()), 60, 0.001);
    task->terminate();
}

TEST_F(BackupSetTaskTest, ARefusedAdministratorActionRunsNothingAndPostsTheNotification)
{
    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("dst"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    // Denied and cancelled by the user are treated alike. The list of sent commands is not cleared
    // between the two, so it must stay empty throughout.
    for (const std::int64_t refusal : {vld::kAuthorizationDenied, vld::kAuthorizationCanceled}) {
        SCOPED_TRACE(refusal);
        authorization_ = refusal;
        notices_.clear();
        // The first refusal moves the next try a run interval ahead, so the task is made due again
        // before the second.
        task->setRunDate(VLScheduledTask::distantPast());
        ASSERT_TRUE(task->canRun());
        task->run();
        EXPECT_FALSE(task->running());
        EXPECT_TRUE(daemon->starts.empty());
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_EQ(notices_[0].title, "Copy Set Needs an Administrator");
        EXPECT_NE(notices_[0].text.find(volume_->displayName()), std::string::npos) << notices_[0].text;
        const auto selection = notices_[0].info.dict(vigilor::kVLServiceToolSelectionKey);
        ASSERT_TRUE(selection);
        EXPECT_EQ(selection->string(velmora::kVLSelectionToolKey), VLCloneToolID);
        // A missing key passes here as well. The desktop test further down reads the same key with
        // true as its default and so needs it to be there.
        EXPECT_FALSE(selection->get(velmora::kVLSelectionAutoRunKey).boolValue(false));
        // Not asked again at every offer: the next try is a run interval away.
        EXPECT_FALSE(task->canRun());
        // A refused run is no scan: no date is kept, and the first run that is allowed will still
        // be a full one.
        EXPECT_FALSE(task->nextFullScan());
    }
    // Granted: the command goes.
    authorization_ = 0;
    task->setRunDate(VLScheduledTask::distantPast());
    runOnce(task, ns::Dict{{"fullTreeScan", true}});
    task->terminate();
}

// The refusal's notification through the agent's notification controller
// to python3-dbusmock's notification daemon: the daemon records what was
// sent, and its click opens the main application on the Clone tool for the
// volume; velmorad was never asked to copy.
TEST_F(BackupSetTaskTest, TheRefusalsNotificationReachesTheDesktopAndItsClickOpensTheCloneTool)
{
    // Where no notification daemon can be started, the test is skipped with the reason, not
    // failed.
    agent_test::NotificationDaemon desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    vigilor::VLAgentAlertNotificationController notes;
    notes.setConnection(desktop.connection());
    std::vector<ns::Dict> opened;
    notes.setSelectionOpener([&](const ns::Dict& selection) { opened.push_back(selection); });
    VLBackupSetTask::Environment env;
    env.manager = [this]() -> VLAgentBackupSetManager& { return *manager_; };
    env.authorize = [] { return vld::kAuthorizationDenied; };
    // Holds notes by reference, while the environment stays installed until TearDown. No task may
    // run once this body has returned, so the task is terminated at its end.
    env.notify = [&](const std::string& title, const std::string& text, const ns::Dict& info) {
        notes.deliverNotification({title, text, info});
    };
    VLBackupSetTask::setEnvironment(env);

    addSet("0a1b2c3d-1111-2222-3333-444455556666", dir_.file("dst"));
    auto task = VLBackupSetTask::taskWithMedia(makeVolume(kUUID));
    ASSERT_TRUE(task);
    task->run();
    EXPECT_FALSE(task->running());
    EXPECT_TRUE(daemon->starts.empty());
    // Delivery is finished on the main loop some time after run returns, so what the daemon
    // recorded is read only after the count has reached one.
    ASSERT_TRUE(runMainUntil([&] { return notes.deliveredCount() == 1; }));
    const auto sent = desktop.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "Copy Set Needs an Administrator|The copy sets of \u201c" + volume_->displayName() +
                           "\u201d were not run. Click to open Velmora, where you can run them as an administrator.");
    // "default" is the action that the desktop notification protocol uses for a click on the
    // notification itself; 1 is the identifier of the first one sent.
    ASSERT_TRUE(desktop.invokeAction(1, "default")) << desktop.why();
    ASSERT_TRUE(runMainUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].string(velmora::kVLSelectionToolKey), VLCloneToolID);
    EXPECT_EQ(opened[0].get(velmora::kVLSelectionAutoRunKey).boolValue(true), false);
    task->terminate();
}

} // namespace
