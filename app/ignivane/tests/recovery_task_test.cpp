// The bootable drive job as two chains: what each chain holds for each kind
// of target, the one copy it asks of velmorad (a scripted daemon here), and
// how a failure or a stop of one chain ends the other.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "app/clone/copy_task.h"
#include "app/ignivane/recovery_task.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/task_controller.h"
#include "tasks/task_monitor.h"
#include "tasks/tests/support/empty_machine.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/isolated_user_data.h"

using namespace vltest;

namespace {

// The tasks of these tests never reach the disks of the machine they run on.
[[maybe_unused]] const auto* const g_emptyMachine =
    ::testing::AddGlobalTestEnvironment(new vltest::EmptyMachineEnvironment);

using MediaPtr = std::shared_ptr<KTMedia>;
namespace fs = std::filesystem;

// Flattens a chain into its class names in running order, so one comparison checks both which
// steps there are and how they are ordered. The pointers are dereferenced unchecked, so a chain
// must hold no null task; an empty chain gives an empty list.
std::vector<std::string> classesOf(const std::vector<std::shared_ptr<VLTask>>& tasks)
{
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t->className());
    return out;
}

// Builds media objects by hand and mounts them on scratch folders. The job under test can then
// find marker files through mountPoint() as it would on a real drive, and the commands it sends
// are recorded in the scripted daemon's starts list.
class IgnivaneJob : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        app_ = scratch_.file("Velmora.app");
        velmora_test::writeFile(app_ + "/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>Velmora</string></dict></plist>\n");
        VLRecoveryTask::setResourceBundle(ns::Bundle::bundleWithPath(app_));
        // The same folder serves as the resource bundle and as the source of a recovery copy. That
        // is why the copy test below expects app_ under the request's "recovery" key.
        VLCopyTask::setRecoverySourceForTests(app_);
    }
    void TearDown() override
    {
        // Both settings are static and would outlive this test, still naming a folder that belongs
        // to this fixture. They are put back before the base class is torn down.
        VLRecoveryTask::setResourceBundle(nullptr);
        VLCopyTask::setRecoverySourceForTests("");
        TaskTest::TearDown();
    }

    // Makes a writable whole disk of 64000000000 bytes with no children and no mount, which is
    // what the tests use as a new drive. The solidState flag matters only to the icon test.
    MediaPtr disk(const std::string& name, bool solidState = false)
    {
        auto m = KTMedia::initWithDeviceName(name, {});
        m->modify([&](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::solidState, solidState);
            f.e_size = 64000000000;
        });
        return m;
    }
    // A mounted volume of the disk, at a folder of the test.
    MediaPtr volume(const MediaPtr& parent, const std::string& name, const char* fsName)
    {
        auto m = KTMedia::initWithDeviceName(name, {});
        m->modify([&](KTMediaFields& f) {
            // The tie has to be made in both directions: e_parent leads from the volume to its
            // disk, while addChild below lets code that starts from the disk reach the volume.
            // Jobs are given a whole disk as their target and look for the volume beneath it.
            f.e_parent = parent;
            f.e_volName = name;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_size = 32000000000;
        });
        parent->addChild(m);
        // The folder is named after the device, so "sdc2" is mounted at "mnt-sdc2". Volumes with
        // different names in one test therefore never share marker files.
        const std::string at = scratch_.file("mnt-" + name);
        fs::create_directories(at);
        KTMediaMountRecord record;
        // This records only the name of the file system. A test that needs APFS() to be true must
        // also set e_fsType itself.
        record.fsTypeName = fsName;
        record.mountPoint = at;
        m->setIsMounted(record);
        return m;
    }
    // Marks a mounted volume as an Ignivane system.
    void makeIgnivane(const MediaPtr& v)
    {
        // The path is built from mountPoint(), so the volume must already be mounted. Both files
        // are needed: the marker without etc/os-release does not count as an Ignivane system.
        velmora_test::writeFile(v->mountPoint() + "/.com.kestrunelabs.recoverydisk", "");
        velmora_test::writeFile(v->mountPoint() + "/etc/os-release", "ID=debian\n");
    }
    // The target chain is not among the alliance's own tasks; it is reached through the copy,
    // which keeps it as its targetTask(). Without a copy task the result is null, so callers
    // assert it before they use the chain.
    std::shared_ptr<VLTask> targetGroupOf(const std::shared_ptr<VLTaskAlliance>& alliance)
    {
        for (const auto& t : alliance->tasks())
            if (t->className() == "VLCopyTask") return t->targetTask();
        return nullptr;
    }

    velmora_test::ScratchDir scratch_{"ignivane-job"};
    std::string app_;
};

TEST_F(IgnivaneJob, ChainsHoldTheStepsEachTargetNeeds)
{
    auto sourceDisk = disk("sda");
    auto source = volume(sourceDisk, "sda2", "ext4");
    auto fresh = disk("sdb");
    auto ignivaneDisk = disk("sdc");
    auto ignivane = volume(ignivaneDisk, "sdc2", "ext4");
    makeIgnivane(ignivane);
    auto hfsDisk = disk("sdd");
    auto hfsIgnivane = volume(hfsDisk, "sdd2", "hfsplus");
    makeIgnivane(hfsIgnivane);
    // Where no scan task can be made, taskWithMedia gives null and the job leaves the step out.
    // The expected chain for the fresh drive then has four steps instead of five.
    const bool scans = VLScanTask::taskWithMedia(fresh) != nullptr;

    // The mount step is a group: it finds the volume to copy onto once the
    // target is prepared, then mounts it.
    struct Case {
        const char* name;
        MediaPtr target;
        std::vector<std::string> targetChain;
    } cases[] = {
        {"a fresh drive is unmounted, checked, erased and mounted", fresh,
         scans ? std::vector<std::string>{"VLUnmountTask", "VLScanTask", "VLInitializeTask", "VLTaskGroup",
                                          "VLTaskSynchronization"}
               : std::vector<std::string>{"VLUnmountTask", "VLInitializeTask", "VLTaskGroup", "VLTaskSynchronization"}},
        {"an Ignivane volume is kept", ignivaneDisk, {"VLTaskGroup", "VLTaskSynchronization"}},
        {"an HFS+ Ignivane volume is checked quickly first", hfsDisk,
         {"VLVerifyTask", "VLTaskGroup", "VLTaskSynchronization"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alliance = VLRecoveryTask::beginTaskWithItem(source, c.target, nullptr);
        ASSERT_TRUE(alliance);
        EXPECT_EQ(alliance->name(), "Ignivane");
        EXPECT_EQ(alliance->toolID(), VLRecoveryTask::ToolID);
        // The alliance directly holds only the copy and its event sync. The steps on the target
        // are compared separately, through the group that hangs off the copy.
        EXPECT_EQ(classesOf(alliance->tasks()), (std::vector<std::string>{"VLCopyTask", "VLTaskEventSync"}));
        const auto group = targetGroupOf(alliance);
        ASSERT_TRUE(group);
        EXPECT_EQ(classesOf(std::static_pointer_cast<VLTaskGroup>(group)->tasks()), c.targetChain);
        for (const auto& t : alliance->tasks())
            if (auto copy = std::dynamic_pointer_cast<VLCopyTask>(t)) {
                EXPECT_TRUE(copy->onlyItemsNecessaryForSystemRecovery());
            }
        if (c.target == hfsDisk) {
            // The expected chain for this disk starts with VLVerifyTask, which is what the static
            // cast below relies on.
            auto verify = std::static_pointer_cast<VLTaskGroup>(group)->tasks().front();
            EXPECT_TRUE(std::static_pointer_cast<VLVerifyTask>(verify)->quick());
        }
        // The target's drive runs the target chain, then the remount.
        const auto queue = VLMediaTaskController::controllerForMedia(c.target)->tasks();
        // Asserted rather than expected, because the next line reads queue[0].
        ASSERT_EQ(queue.size(), 2u);
        EXPECT_EQ(queue[0], group);
        // The cases share one source, so each job is stopped before the next is built. The stop
        // travels through the main loop, and the 50 ms give it time to reach the target chain
        // before that is checked.
        alliance->terminate();
        runMainFor(std::chrono::milliseconds(50));
        EXPECT_TRUE(group->terminated()) << "a stopped job stops its target chain";
    }
}

// Whether the job erases the target, and the job itself agreeing: a target
// that is erased is unmounted and prepared first; one that is kept is not.
TEST_F(IgnivaneJob, WillEraseTargetAnswersAsTheJobIsBuilt)
{
    auto sourceDisk = disk("sda");
    auto linuxSource = volume(sourceDisk, "sda2", "ext4");
    auto apfsSourceDisk = disk("sdg");
    auto apfsSource = volume(apfsSourceDisk, "sdg2", "apfs");
    // volume() stored only the type name "apfs". APFS() depends on e_fsType, which is set here and
    // confirmed by the two assertions ahead of the table.
    apfsSource->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeAPFS; });
    auto fresh = disk("sdb");
    auto ext4Disk = disk("sdc");
    makeIgnivane(volume(ext4Disk, "sdc2", "ext4"));
    auto hfsDisk = disk("sdd");
    makeIgnivane(volume(hfsDisk, "sdd2", "hfsplus"));
    auto apfsDisk = disk("sde");
    auto apfsIgnivane = volume(apfsDisk, "sde2", "apfs");
    apfsIgnivane->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeAPFS; });
    makeIgnivane(apfsIgnivane);
    // The marker alone (no system below it) is no Ignivane drive.
    auto markedDisk = disk("sdf");
    velmora_test::writeFile(volume(markedDisk, "sdf2", "ext4")->mountPoint() + "/.com.kestrunelabs.recoverydisk", "");
    ASSERT_TRUE(apfsSource->APFS());
    ASSERT_FALSE(linuxSource->APFS());

    struct Case {
        const char* what;
        MediaPtr target, source;
        bool erased;
    } cases[] = {
        {"a new drive", fresh, linuxSource, true},
        {"a drive with the marker but no system", markedDisk, linuxSource, true},
        {"an ext4 Ignivane drive for a Linux source", ext4Disk, linuxSource, false},
        {"an HFS+ Ignivane drive for a Linux source", hfsDisk, linuxSource, false},
        {"an HFS+ Ignivane drive for an APFS source", hfsDisk, apfsSource, true},
        {"an APFS Ignivane drive for an APFS source", apfsDisk, apfsSource, false},
        {"an ext4 Ignivane drive for an APFS source", ext4Disk, apfsSource, true},
    };
    // Each case asks twice: first willEraseTarget, then the job as really built, where a
    // VLUnmountTask in the chain stands for an erase. The answer depends on the pair and not on
    // the drive alone: ext4Disk is kept for linuxSource but erased for apfsSource.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VLRecoveryTask::willEraseTarget(c.target, c.source), c.erased);
        const auto alliance = VLRecoveryTask::beginTaskWithItem(c.source, c.target, nullptr);
        ASSERT_TRUE(alliance);
        const auto group = targetGroupOf(alliance);
        ASSERT_TRUE(group);
        const auto chain = classesOf(std::static_pointer_cast<VLTaskGroup>(group)->tasks());
        EXPECT_EQ(std::find(chain.begin(), chain.end(), "VLUnmountTask") != chain.end(), c.erased);
        // ext4Disk and hfsDisk each appear in two cases, so a job must be ended before the next
        // one is built on the same drive.
        alliance->terminate();
        runMainFor(std::chrono::milliseconds(50));
    }
    // A missing target is answered with true and must not be dereferenced.
    EXPECT_TRUE(VLRecoveryTask::willEraseTarget(nullptr, linuxSource));
}

TEST_F(IgnivaneJob, IconStepOnlyWithTheDrivesImage)
{
    // Only the solid-state image is put into the bundle, so the second case has no image to find
    // and must get no icon step.
    velmora_test::writeFile(app_ + "/Contents/Resources/recovery_ssd.icns", "icns");
    auto source = volume(disk("sda"), "sda2", "ext4");
    const struct {
        const char* name;
        bool solidState;
        bool icon;
    } cases[] = {{"a solid-state drive gets its image", true, true}, {"no image for a hard drive", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = disk(c.solidState ? "sde" : "sdf", c.solidState);
        // Marking the volume keeps the target from being erased, which leaves the short chain of a
        // kept drive, with the icon step as the only possible addition.
        makeIgnivane(volume(target, target->bsdName() + "2", "ext4"));
        const auto alliance = VLRecoveryTask::beginTaskWithItem(source, target, nullptr);
        const auto tasks = std::static_pointer_cast<VLTaskGroup>(targetGroupOf(alliance))->tasks();
        // Without an icon the chain ends in VLTaskSynchronization. The icon step is a VLTaskGroup
        // placed after it, so the class of the last task tells whether the step was added.
        EXPECT_EQ(tasks.back()->className() == "VLTaskGroup", c.icon);
        alliance->terminate();
        runMainFor(std::chrono::milliseconds(50));
    }
}

TEST_F(IgnivaneJob, CopyRunsOnceTheTargetIsReadyAndEndsTheJob)
{
    auto source = volume(disk("sda"), "sda2", "ext4");
    auto target = disk("sdg");
    auto targetVolume = volume(target, "sdg2", "ext4");
    makeIgnivane(targetVolume);
    const auto alliance = VLRecoveryTask::beginTaskWithItem(source, target, nullptr);
    const auto group = targetGroupOf(alliance);
    // A kept and already mounted target needs no command from velmorad, so the first start to
    // arrive is the copy itself, and it must be the only one.
    ASSERT_TRUE(runMainUntil([&] { return !daemon->starts.empty(); }));
    ASSERT_EQ(daemon->starts.size(), 1u);
    const auto& start = daemon->starts[0];
    EXPECT_EQ(start.selector, "startDuplicateDisk:");
    EXPECT_EQ(start.request.get("dev").stringValue(), source->mountPoint());
    EXPECT_EQ(start.request.get("destdev").stringValue(), targetVolume->mountPoint());
    EXPECT_EQ(start.request.get("recovery").stringValue(), app_) << "only what a recovery system needs";
    // The recorded delegate is a weak reference, so it has to be locked and checked. From here the
    // test plays velmorad's part by calling the task's callbacks itself.
    auto copy = std::static_pointer_cast<VLTask>(start.delegate.lock());
    ASSERT_TRUE(copy);
    // The "$uid$" entry carries the ID of the task the report is meant for. 50 of 100 gives the
    // 0.5 expected of the whole job, so the target chain adds no share of its own.
    copy->progressReport(ns::Dict{{"current", 50}, {"max", 100}, {"$uid$", copy->instanceID()}});
    runMainFor(std::chrono::milliseconds(20));
    EXPECT_NEAR(alliance->progress(), 0.5, 0.01) << "the job's progress is the copy's";
    // An end message without an "error" entry means success; the failure test below adds one.
    copy->endAsyncCommand(ns::Dict{{"$uid$", copy->instanceID()}});
    ASSERT_TRUE(runMainUntil([&] { return alliance->terminated(); }));
    EXPECT_FALSE(alliance->hasError()) << alliance->lastErrorInfo();
    EXPECT_TRUE(group->terminated());
    EXPECT_FALSE(group->hasError()) << group->lastErrorInfo();
}

TEST_F(IgnivaneJob, TargetChainFailureEndsTheJobWithItsError)
{
    // The target cannot be prepared: velmorad fails its erase.
    auto source = volume(disk("sda"), "sda2", "ext4");
    // A drive with no volumes has to be erased first, which puts startInitializeDisk: into the
    // chain for the loop below to fail.
    auto target = disk("sdh");
    const auto alliance = VLRecoveryTask::beginTaskWithItem(source, target, nullptr);
    std::vector<ns::Dict> messages;
    // The watcher is set up before the main loop runs, so no message is missed. It holds a
    // reference to the local list, hence the removal of the token before the test ends.
    auto token = watchMessages(alliance, [&](const ns::Dict& info) { messages.push_back(info); });
    std::size_t answered = 0;
    bool erased = false;
    // Every command of the target chain is answered as it comes: the
    // erase with a failure, the others with success.
    ASSERT_TRUE(runMainUntil([&] {
        // Answering one command can make the chain send the next, so the size is read again on
        // each turn, and answered marks how far the list has been handled.
        while (answered < daemon->starts.size()) {
            // Taken as a copy because endAsyncCommand can add to starts, and a reference into the
            // growing list should not be held across that call.
            const auto start = daemon->starts[answered++];
            auto task = std::static_pointer_cast<VLTask>(start.delegate.lock());
            // A task that is already gone needs no answer; it still counts as handled, so the loop
            // moves on.
            if (!task) continue;
            ns::Dict end{{"$uid$", task->instanceID()}};
            if (start.selector == "startInitializeDisk:") {
                erased = true;
                end.set("error", "failed");
                end.set("info", "The disk could not be erased.");
            }
            task->endAsyncCommand(end);
        }
        return alliance->terminated();
    }));
    // Shows that the job ended through the refused erase and not for some reason before it.
    EXPECT_TRUE(erased);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    bool posted = false;
    // Other messages may arrive as well, so it is enough that one has both level 4 and the erase's
    // text. A message without a level reads as 0 and does not match.
    for (const auto& m : messages)
        posted = posted || (m.get(VLTaskMessageLevelKey).int64Value(0) == 4 &&
                            m.get(VLTaskMessageKey).stringValue() == "The disk could not be erased.");
    EXPECT_TRUE(posted) << "the target's error reaches the job";
    // The copy waits for the target chain, so an erase that fails must leave no copy command in
    // the list at all.
    for (const auto& s : daemon->starts) EXPECT_NE(s.selector, "startDuplicateDisk:") << "nothing was copied";
}

} // namespace

namespace {

// The Preboot set-up of an APFS source: only for a whole drive, and it
// stops with ENODEV where the target is not an APFS container's mounted
// volume.
TEST_F(IgnivaneJob, PrebootSetUpOnlyForAnAPFSSourceOnAMountedAPFSTarget)
{
    auto apfsDisk = disk("sdj");
    // The container is built by hand because volume() would mount it. The result has three levels:
    // sdj, the container sdj2, and the mounted volume sdj2v1 inside it.
    auto container = KTMedia::initWithDeviceName("sdj2", {});
    container->modify([&](KTMediaFields& f) {
        f.e_parent = apfsDisk;
        f.set(KTMediaFlag::apfsContainer, true);
    });
    apfsDisk->addChild(container);
    auto system = volume(container, "sdj2v1", "apfs");
    system->modify([](KTMediaFields& f) { f.set(KTMediaFlag::apfsVolume, true); });
    auto linuxSource = volume(disk("sda"), "sda2", "ext4");
    auto target = disk("sdk");
    // An ext4 volume makes the target mounted but not APFS, which is the condition that must end
    // the set-up with ENODEV.
    volume(target, "sdk1", "ext4");
    auto targetVolume = target->children().front();

    // An unsuitable source or a volume as target is refused at once with a null task. A whole
    // drive with the wrong format still gets a task, and the error appears only when that runs.
    EXPECT_FALSE(VLRecoveryTask::apfsPrebootSetupTaskForTarget(target, linuxSource)) << "a Linux source has none";
    EXPECT_FALSE(VLRecoveryTask::apfsPrebootSetupTaskForTarget(targetVolume, system)) << "nor a volume target";

    const auto group = VLRecoveryTask::apfsPrebootSetupTaskForTarget(target, system);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->toolID(), VLRecoveryTask::CloneToolID);
    EXPECT_TRUE(group->supportTask());
    // The group is run on its own here, without an alliance around it.
    group->run();
    ASSERT_TRUE(runMainUntil([&] { return group->terminated(); }));
    EXPECT_TRUE(group->hasUnderlyingError()) << "a support group keeps its failure below it";
    EXPECT_EQ(group->lastErrorCode(), ENODEV);
    EXPECT_EQ(group->lastErrorInfo(), "The target drive was not formatted properly.");
    // The target is checked before anything is sent, so velmorad receives no command.
    EXPECT_TRUE(daemon->starts.empty());
}

} // namespace
