// How the bootable drive job prepares its target: the name of the bootable
// volume, which new volumes are named and mounted, and the task that
// erases the target for each kind of source and target.
#include <gtest/gtest.h>

#include "app/ignivane/recovery_task.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

using namespace vltest;

namespace {

using MediaPtr = std::shared_ptr<KTMedia>;

// Builds a media object without a real device: writable, 8000000000 bytes in size, with the given
// flags on top. It is linked to its parent in both directions: e_parent lets the child find its
// parent, and addChild lets code that starts at a disk or container find its volumes.
MediaPtr media(const std::string& bsd, KTMediaFSType type, const std::string& name,
               std::initializer_list<KTMediaFlag> flags = {}, const MediaPtr& parent = nullptr)
{
    auto m = KTMedia::initWithDeviceName(bsd, {});
    m->modify([&](KTMediaFields& f) {
        f.e_fsType = type;
        f.e_volName = name;
        f.e_size = 8000000000;
        f.e_parent = parent;
        f.set(KTMediaFlag::mediaWritable, true);
        for (auto flag : flags) f.set(flag, true);
    });
    if (parent) parent->addChild(m);
    return m;
}

// Gives the recovery task a scratch application bundle. The bundle is set on the class, not on one
// task, so it would outlast a test if TearDown did not clear it.
class IgnivaneTarget : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        velmora_test::writeFile(app_.file("Velmora.app/Contents/Info.plist"),
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>Velmora</string></dict></plist>\n");
        VLRecoveryTask::setResourceBundle(ns::Bundle::bundleWithPath(app_.file("Velmora.app")));
    }
    void TearDown() override
    {
        // Cleared before app_ is destroyed, as its folder holds the files of the bundle.
        VLRecoveryTask::setResourceBundle(nullptr);
        TaskTest::TearDown();
    }
    velmora_test::ScratchDir app_{"ignivane-app"};
};

TEST_F(IgnivaneTarget, BootableVolumeIsNamedAfterTheApplication)
{
    EXPECT_EQ(VLRecoveryInitDelegate::recoveryRootName(), "Velmora Ignivane");
}

// The delegate is told the source by kernel name: sdc2v1 matches system, so that volume gets the
// new name and is mounted, while data in the same container keeps "Data" and stays unmounted.
TEST_F(IgnivaneTarget, OnlyTheCopyOfTheSourceSystemIsRenamedAndMounted)
{
    auto container = media("sdc2", kKTMediaFSTypeAPFSContainer, "", {KTMediaFlag::apfsContainer});
    auto system = media("sdc2v1", kKTMediaFSTypeAPFS, "Macintosh HD", {KTMediaFlag::apfsVolume}, container);
    auto data = media("sdc2v2", kKTMediaFSTypeAPFS, "Data", {KTMediaFlag::apfsVolume}, container);
    auto delegate = VLRecoveryInitDelegate::create();
    delegate->setSourceBSDName("sdc2v1");
    EXPECT_EQ(delegate->volumeNameForMedia(system), "Velmora Ignivane");
    EXPECT_EQ(delegate->volumeNameForMedia(data), "Data");
    EXPECT_EQ(delegate->shouldVolumeBeMounted(system), true);
    EXPECT_EQ(delegate->shouldVolumeBeMounted(data), false);
}

// Goes through pairs of target and source, checks which task class is chosen and, where a request
// is expected, compares the last start that the fixture's daemon recorded.
TEST_F(IgnivaneTarget, TargetIsErasedTheWayTheSourceNeeds)
{
    auto linuxDisk = media("sda", kKTMediaFSTypeUnknown, "", {KTMediaFlag::wholeDisk});
    auto linuxRoot = media("sda2", kKTMediaFSTypeExt4, "root", {}, linuxDisk);
    auto exfatDisk = media("sdd", kKTMediaFSTypeUnknown, "", {KTMediaFlag::wholeDisk});
    auto exfat = media("sdd1", kKTMediaFSTypeExFAT, "Stick", {}, exfatDisk);
    auto targetDisk = media("sdb", kKTMediaFSTypeUnknown, "", {KTMediaFlag::wholeDisk});
    auto targetVolume = media("sde1", kKTMediaFSTypeFAT, "OLD", {}, media("sde", kKTMediaFSTypeUnknown, "",
                                                                          {KTMediaFlag::wholeDisk}));
    auto apfsDisk = media("sdc", kKTMediaFSTypeUnknown, "", {KTMediaFlag::wholeDisk});
    auto container = media("sdc2", kKTMediaFSTypeAPFSContainer, "", {KTMediaFlag::apfsContainer}, apfsDisk);
    auto system = media("sdc2v1", kKTMediaFSTypeAPFS, "Macintosh HD", {KTMediaFlag::apfsVolume}, container);
    // Not used in the table, but media() adds it to container, so the source's layout includes it
    // and the request must mention Preboot.
    auto preboot = media("sdc2v2", kKTMediaFSTypeAPFS, "Preboot", {KTMediaFlag::apfsVolume, KTMediaFlag::rolePreBoot},
                         container);

    // Sizes are in bytes: 1048576 is 1 MiB, or 2048 sectors of 512 bytes, and 104857600 is 100
    // MiB. The ext4 entry has no size, and a request that gave it one would fail, because the
    // whole array is compared.
    const ns::Value linuxLayout(ns::Array{
        ns::Value(ns::Dict{{"type", "%21686148-6449-6E6F-744E-656564454649%"}, {"size", 1048576}}),
        ns::Value(ns::Dict{{"type", "EFI"}, {"name", "EFI"}, {"size", 104857600}}),
        ns::Value(ns::Dict{{"type", "ext4"}, {"name", "Velmora Ignivane"}}),
    });
    // An empty selector means that only the class is checked and the task is never run. The
    // request lists just the keys to compare, so an empty one checks nothing beyond dev.
    struct Case {
        const char* name;
        MediaPtr target, source;
        const char* className;
        const char* selector;
        ns::Dict request;
    } cases[] = {
        {"a Linux system onto a whole drive: BIOS boot, EFI and root partitions", targetDisk, linuxRoot,
         "VLInitializeTask", "startInitializeDisk:",
         ns::Dict{{"table_type", 2}, {"volumes", linuxLayout}}},
        {"an APFS system onto a whole drive: the source container's layout", targetDisk, system, "VLInitializeTask",
         "startInitializeDisk:", ns::Dict{}},
        {"a single volume reformatted in place with the source's file system", targetVolume, exfat,
         "VLInitializeVolumeTask", "", ns::Dict{}},
        {"a volume that cannot take the source's file system stops the job", targetVolume, linuxRoot, "VLBlockTask",
         "", ns::Dict{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto task = VLRecoveryTask::initTaskForTarget(c.target, c.source);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->className(), c.className);
        if (!*c.selector) continue;
        // Starts from earlier cases are dropped, so the assertion below proves that this run asked
        // for something.
        daemon->starts.clear();
        task->run();
        ASSERT_FALSE(daemon->starts.empty());
        EXPECT_EQ(daemon->starts.back().selector, c.selector);
        const ns::Dict& sent = daemon->starts.back().request;
        EXPECT_EQ(sent.get("dev").stringValue(), c.target->bsdName());
        // Keys in sent that the table does not list are ignored. For the APFS case this loop has
        // no entries, which is why the text of the request is searched below.
        for (const auto& [key, value] : c.request.entries())
            EXPECT_EQ(sent.get(key), value) << key << ": " << sent.get(key).description();
        if (c.source == system) {
            // One APFS container with the system, named after Ignivane and
            // mounted, and the Preboot volume under its own name, not mounted.
            const std::string text = ns::Value(sent).description();
            EXPECT_NE(text.find("Velmora Ignivane"), std::string::npos) << text;
            EXPECT_NE(text.find("Preboot"), std::string::npos) << text;
        }
        task->terminate();
    }
    (void)exfatDisk;
    (void)preboot;
}

// A FAT volume with an ext4 source still yields a task. The refusal comes only when it runs, as
// ENOTSUP and with no start recorded by the daemon.
TEST_F(IgnivaneTarget, UnformattableVolumeFailsBeforeAnyCopy)
{
    auto targetVolume = media("sde1", kKTMediaFSTypeFAT, "OLD", {}, media("sde", kKTMediaFSTypeUnknown, "",
                                                                          {KTMediaFlag::wholeDisk}));
    auto linuxRoot = media("sda2", kKTMediaFSTypeExt4, "root");
    const auto task = VLRecoveryTask::initTaskForTarget(targetVolume, linuxRoot);
    task->run();
    // Termination is awaited on the main loop, so the error is read only once the task has
    // settled.
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }));
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastErrorCode(), ENOTSUP);
    EXPECT_TRUE(daemon->starts.empty()) << "nothing was asked of the daemon";
}

TEST_F(IgnivaneTarget, VolumesCopiedAlongWithAVolume)
{
    auto disk = media("sdf", kKTMediaFSTypeUnknown, "", {KTMediaFlag::wholeDisk});
    auto efi = media("sdf1", kKTMediaFSTypeFAT, "EFI", {}, disk);
    // The helper leaves Content unset, so the partition's EFI type has to be added separately.
    efi->modify([](KTMediaFields& f) { f.e_media.set("Content", "EFI"); });
    auto root = media("sdf2", kKTMediaFSTypeExt4, "root", {}, disk);
    auto container = media("sdg2", kKTMediaFSTypeAPFSContainer, "", {KTMediaFlag::apfsContainer, KTMediaFlag::notMountable});
    auto system = media("sdg2v1", kKTMediaFSTypeAPFS, "HD", {KTMediaFlag::apfsVolume, KTMediaFlag::roleSystem},
                        container);
    auto preboot = media("sdg2v2", kKTMediaFSTypeAPFS, "Preboot", {KTMediaFlag::apfsVolume, KTMediaFlag::rolePreBoot},
                         container);
    auto vm = media("sdg2v3", kKTMediaFSTypeAPFS, "VM", {KTMediaFlag::apfsVolume, KTMediaFlag::roleVM}, container);
    auto data = media("sdg2v4", kKTMediaFSTypeAPFS, "Data", {KTMediaFlag::apfsVolume, KTMediaFlag::roleData},
                      container);
    // It shares sdf with the EFI partition, yet its expected list is empty: the EFI partition is
    // not brought along when there is no file system to copy.
    auto unformatted = media("sdf3", kKTMediaFSTypeUnknown, "", {}, disk);

    // The vectors compare by pointer and in order, so efi must come before root, and system before
    // preboot and vm. The data volume sits beside system but is expected only when the container
    // itself is asked, and sdf3 stays out of root's list.
    const struct {
        const char* name;
        MediaPtr media;
        std::vector<MediaPtr> expected;
    } cases[] = {
        {"a volume takes its drive's EFI partition along", root, {efi, root}},
        {"an APFS volume also its container's preboot and VM volumes", system, {system, preboot, vm}},
        {"a container all its volumes", container, {system, preboot, vm, data}},
        {"a partition without a file system nothing", unformatted, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.media->volumePartitionsForCopying(), c.expected) << c.name;
}

} // namespace
