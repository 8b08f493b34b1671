#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "media/media_controller.h"
#include "media/volume_group.h"
#include "media/tests/media_test_support.h"
#include "testing/apfs_image.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"
#include "testing/uevent.h"

namespace {

// A real loop device with a GPT of two partitions, the first holding an
// ext4 volume: the controller follows the kernel's own events and this
// process's mount table. It makes the device's media (the disk, then its
// partitions below it) as lsblk sees them, records a mount made in this
// process's private mount namespace, and takes the media away again,
// partitions first, when the device is detached.
TEST(MediaControllerOnThisMachine, LoopDeviceIsDiscoveredMountedAndRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    // Unsharing the mount namespace needs a process of one thread: first.
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;

    velmora_test::ScratchDir dir("media_controller_loop");
    const std::string image = dir / "disk.img";
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "VELDISK"));
    const std::string folder = dir / "mnt";
    velmora_test::writeFile(folder + "/.keep", "");

    media_test::PosterHarness h;
    std::error_code ec;
    auto controller = KTMediaController::create({}, ec);
    ASSERT_TRUE(controller) << ec.message();
    ASSERT_TRUE(h.awaitLine("InitialDiscoveryCompleted"));
    const std::size_t start = h.seen.size();

    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    const std::string disk = loop->name();
    ASSERT_TRUE(h.awaitLine("Appeared " + disk));
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(h.runUntil([&] { return h.heardSinceMark("Appeared " + parts[0]) && h.heardSinceMark("Appeared " + parts[1]); }));

    // The tree against lsblk's view of the device.
    auto diskMedia = controller->mediaWithBSDName(disk);
    ASSERT_TRUE(diskMedia);
    EXPECT_EQ(diskMedia->children(),
              (KTMediaList{controller->mediaWithBSDName(parts[0]), controller->mediaWithBSDName(parts[1])}));
    const auto rows = velmora_test::key_value_rows(velmora_test::command_output("lsblk -P -b -O " + loop->device()));
    ASSERT_EQ(rows.size(), 3u);
    for (auto row : rows) {
        SCOPED_TRACE(row["NAME"]);
        auto media = controller->mediaWithBSDName(row["NAME"]);
        ASSERT_TRUE(media);
        EXPECT_EQ(std::to_string(media->size()), row["SIZE"]);
        EXPECT_EQ(media->isWholeDisk(), row["TYPE"] != "part");
        EXPECT_EQ(media->parent() ? media->parent()->bsdName() : std::string(), row["PKNAME"]);
        EXPECT_EQ(media->isMediaWritable(), row["RO"] == "0");
        EXPECT_EQ(std::to_string(media->devBlockSize()), row["LOG-SEC"]);
        if (row["TYPE"] == "part") {
            // Its partition type, as blkid reads it from the table itself.
            auto tags =
                velmora_test::export_tags(velmora_test::command_output("blkid -p -o export /dev/" + row["NAME"]));
            EXPECT_EQ(media->snapshot().e_media.string("Content"), velmora_test::upper(tags["PART_ENTRY_TYPE"]));
        }
    }

    // A mount in this namespace is recorded on the partition's media.
    if (!loop->mount_partition_at(parts[0], folder, "ext4", why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(h.awaitLine("Mounted " + parts[0]));
    auto volume = controller->mediaWithBSDName(parts[0]);
    const std::string target = velmora_test::trimmed(velmora_test::command_output("findmnt -n -o TARGET --source /dev/" + parts[0]));
    EXPECT_EQ(volume->mountPoint(), target);
    EXPECT_EQ(target, folder);
    EXPECT_EQ(controller->mediaMountedAtPath(folder), volume);
    EXPECT_EQ(std::to_string(volume->fsBlockSize()),
              velmora_test::trimmed(velmora_test::command_output("stat -f -c %S '" + folder + "'")));
    EXPECT_EQ(std::to_string(volume->fsBlockCount()),
              velmora_test::trimmed(velmora_test::command_output("stat -f -c %b '" + folder + "'")));
    // Named as its file system is labelled.
    EXPECT_EQ(volume->displayName(),
              velmora_test::trimmed(velmora_test::command_output("findmnt -n -o LABEL --source /dev/" + parts[0])));
    EXPECT_EQ(volume->displayName(), "VELDISK");
    ASSERT_TRUE(loop->unmount());
    ASSERT_TRUE(h.awaitLine("Unmounted " + parts[0]));
    EXPECT_FALSE(volume->isMounted());
    EXPECT_EQ(volume->displayName(), "VELDISK");

    ASSERT_TRUE(loop->detach());
    ASSERT_TRUE(h.awaitLine("Disappeared " + disk));
    // The kernel hands the freed device to the next program that asks: its
    // media are gone unless another image stands behind the name already.
    const bool takenAgain = !velmora_test::trimmed(
        velmora_test::command_output("losetup -n -O BACK-FILE /dev/" + disk + " 2>/dev/null")).empty();
    if (!takenAgain) {
        for (const auto& name : {disk, parts[0], parts[1]})
            EXPECT_FALSE(controller->mediaWithBSDName(name)) << name;
    }

    // What was heard of this device, from its last appearance ahead of its
    // partitions on: another process can take the same free device a moment
    // before this test does.
    std::vector<std::string> ours;
    const auto lines = h.lines();
    for (std::size_t i = start; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const std::string name = l.substr(l.find(' ') + 1);
        if ((name == disk || name == parts[0] || name == parts[1]) && l.rfind("ChildChange", 0) != 0)
            ours.push_back(l);
    }
    const auto firstPartition = std::find(ours.begin(), ours.end(), "Appeared " + parts[0]);
    const auto lastDisk = std::find(std::make_reverse_iterator(firstPartition), ours.rend(), "Appeared " + disk);
    ASSERT_NE(lastDisk, ours.rend());
    ours.erase(ours.begin(), std::prev(lastDisk.base()));
    // ... up to its disappearance: what follows is another program's device.
    if (auto gone = std::find(ours.begin(), ours.end(), "Disappeared " + disk); gone != ours.end())
        ours.erase(std::next(gone), ours.end());
    // A disk's own change (its partitions shown) refreshes it.
    ours.erase(std::remove(ours.begin(), ours.end(), "UpdatedInfo " + disk), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"Appeared " + disk, "Appeared " + parts[0], "Appeared " + parts[1],
                                              "Mounted " + parts[0], "Unmounted " + parts[0],
                                              "Disappeared " + parts[0], "Disappeared " + parts[1],
                                              "Disappeared " + disk}));
}

// A file system made on a partition that held none (mkfs, which the kernel
// announces with no event): the partition's media learns it, as blkid reads
// it, once mkfs has closed the device, and may be mounted from then on.
TEST(MediaControllerOnThisMachine, AFileSystemMadeOnAnEmptyPartitionIsLearned)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    std::string why;
    velmora_test::ScratchDir dir("media_controller_mkfs");
    const std::string image = dir / "disk.img";
    if (!velmora_test::make_gpt_image(image, 16, "-n1:2048:0 -t1:8300"))
        GTEST_SKIP() << "no sgdisk";

    // The volume probe the application runs: this build's.
    const std::string previous = KTMedia::probeToolPath();
    KTMedia::setProbeToolPath(VLPROBE_PROGRAM);
    struct Restore {
        std::string tool;
        ~Restore() { KTMedia::setProbeToolPath(tool); }
    } restore{previous};
    media_test::PosterHarness h;
    std::error_code ec;
    auto controller = KTMediaController::create({}, ec);
    ASSERT_TRUE(controller) << ec.message();
    ASSERT_TRUE(h.awaitLine("InitialDiscoveryCompleted"));
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    KTMediaRef media;
    ASSERT_TRUE(h.runUntil([&] {
        media = controller->mediaWithBSDName(part);
        return media && media->size() > 0;
    }));
    EXPECT_FALSE(media->hasFileSystem());

    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -L MADE /dev/" + part + " >/dev/null 2>&1").c_str()), 0);
    auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export /dev/" + part));
    ASSERT_EQ(tags["TYPE"], "ext4");
    EXPECT_TRUE(h.runUntil([&] {
        media = controller->mediaWithBSDName(part);
        return media && media->hasFileSystem() && media->volumeName() == "MADE";
    })) << "the model never learned the new file system";
    ASSERT_TRUE(media);
    EXPECT_EQ(media->volumeName(), tags["LABEL"]);
    EXPECT_EQ(media->snapshot().e_probedAttributes.string("uuid").value_or(""), velmora_test::upper(tags["UUID"]));
    EXPECT_TRUE(media->canMount());
    EXPECT_TRUE(loop->detach());
}

// A loop device detached and attached at once to another image, of the
// same size and as empty as the first, under the same name: the disk model
// reads the kernel's events only after both (they come through a socket of
// the test's own that stands in for the kernel's, as a busy machine reads
// them late). The device then rests on the volume holding its new image, as
// losetup and findmnt say, and no longer on the one that held the first.
TEST(MediaControllerOnThisMachine, LoopDeviceAttachedAnewRestsOnItsNewImage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices and mounts need root";
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    velmora_test::ScratchDir dir("media_controller_reattach");
    // Two ext4 volumes on loop devices, one image on each.
    std::vector<std::unique_ptr<velmora_test::loop_device>> volumes;
    std::vector<std::string> images;
    for (const std::string name : {"first", "second"}) {
        const std::string volume = dir / (name + ".ext4"), folder = dir / name;
        ASSERT_EQ(std::system(("truncate -s 16M " + velmora_test::shell_quote(volume) + " && mkfs.ext4 -q -F " +
                               velmora_test::shell_quote(volume) + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        std::filesystem::create_directories(folder);
        auto loop = velmora_test::loop_device::attach(volume, why);
        if (!loop)
            GTEST_SKIP() << why;
        if (!loop->mount_at(folder, "ext4", why))
            GTEST_SKIP() << why;
        images.push_back(folder + "/disk.img");
        ASSERT_EQ(std::system(("truncate -s 4M " + velmora_test::shell_quote(images.back())).c_str()), 0);
        volumes.push_back(std::move(loop));
    }

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    struct Close {
        int* fds;
        ~Close() { ::close(fds[0]), ::close(fds[1]); }
    } closing{pair};
    auto kernelSays = [&](const std::string& disk) {
        const std::string message = velmora_test::block_uevent("change", "/devices/virtual/block/" + disk, disk, "disk");
        ASSERT_EQ(::send(pair[0], message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    };

    media_test::PosterHarness h;
    KTMediaControllerOptions options;
    options.ueventFd = pair[1];
    std::error_code ec;
    auto controller = KTMediaController::create(options, ec);
    ASSERT_TRUE(controller) << ec.message();
    ASSERT_TRUE(h.runUntil([&] {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), "InitialDiscoveryCompleted") != lines.end();
    }));

    // What the device rests on, as the model has it and as losetup and
    // findmnt say.
    auto restsOn = [&](const std::string& disk) {
        std::vector<std::string> names;
        if (auto media = controller->mediaWithBSDName(disk); media && media->snapshot().e_backingStore)
            for (const auto& store : media->physicalBackingStore())
                names.push_back(store->bsdName());
        return names;
    };
    auto oracle = [](const std::string& device) {
        return std::vector<std::string>{velmora_test::device_holding(velmora_test::loop_back_file(device))};
    };

    auto loop = velmora_test::loop_device::attach(images[0], why);
    if (!loop)
        GTEST_SKIP() << why;
    const std::string device = loop->device(), disk = loop->name();
    ASSERT_EQ(oracle(device), std::vector<std::string>{volumes[0]->name()}) << "the fixture itself";
    kernelSays(disk);
    ASSERT_TRUE(h.runUntil([&] { return restsOn(disk) == oracle(device); })) << testing::PrintToString(restsOn(disk));

    ASSERT_TRUE(loop->detach());
    loop = velmora_test::loop_device::attach(images[1], why, {.device = device});
    if (!loop)
        GTEST_SKIP() << "another program took " << device << " first: " << why;
    ASSERT_EQ(oracle(device), std::vector<std::string>{volumes[1]->name()}) << "the fixture itself";
    // The kernel's events of the detach and the attach, read now.
    for (int i = 0; i < 3; ++i)
        kernelSays(disk);
    EXPECT_TRUE(h.runUntil([&] { return restsOn(disk) == oracle(device); }, std::chrono::seconds(10)))
        << "rests on " << testing::PrintToString(restsOn(disk)) << ", losetup and findmnt say "
        << testing::PrintToString(oracle(device));
    // What follows from it: the volume of the second image is among the
    // device's ancestors, the first one's is not.
    auto now = controller->mediaWithBSDName(disk);
    ASSERT_TRUE(now);
    const auto ancestors = now->ancestors();
    auto among = [&](const std::string& name) {
        return std::any_of(ancestors.begin(), ancestors.end(), [&](const KTMediaRef& m) { return m->bsdName() == name; });
    };
    EXPECT_FALSE(among(volumes[0]->name()));
    EXPECT_TRUE(among(volumes[1]->name()));
}

}  // namespace

namespace {

// Requests through the request service of this process (root): a mount of
// the ext4 partition appears at the media root as findmnt sees it and is
// recorded; while the disk is claimed another program's mount is refused;
// unmount with eject unmounts the partition and lets the loop device go.
// A loop device of an APFS container with a system and a data volume of
// one group: the controller makes a media for each volume below the device
// and groups the two; the volumes go with the device.
TEST(MediaControllerOnThisMachine, VolumesOfAnAPFSContainerFormTheirGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    velmora_test::ScratchDir dir("media_controller_apfs");
    const std::string image = dir / "apfs.img";
    const velmora_test::apfs_image::uuid group = {0x47, 0x52, 0x4F, 0x55, 0x50, 0x00, 0x40, 0x00,
                                                  0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A};
    std::string why;
    ASSERT_TRUE(velmora_test::apfs_image::make_system_and_data(image, "Macintosh HD", group, why)) << why;

    media_test::PosterHarness h;
    auto seen = [&](const std::string& line) {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    KTMediaControllerOptions options;
    options.useVolumeGroups = true;
    std::error_code ec;
    auto controller = KTMediaController::create(options, ec);
    ASSERT_TRUE(controller) << ec.message();
    ASSERT_TRUE(h.runUntil([&] { return seen("InitialDiscoveryCompleted"); }));

    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    const std::string disk = loop->name();
    ASSERT_TRUE(h.runUntil([&] { return seen("Appeared " + disk + "v1") && seen("Appeared " + disk + "v2"); }));
    controller->waitForProcessor();

    auto system = controller->mediaWithBSDName(disk + "v1");
    auto data = controller->mediaWithBSDName(disk + "v2");
    ASSERT_TRUE(system && data);
    EXPECT_EQ(system->parent(), controller->mediaWithBSDName(disk));
    EXPECT_EQ(system->APFSRoles(), KTMediaAPFSRoleSystem);
    EXPECT_EQ(data->APFSRoles(), KTMediaAPFSRoleData);
    auto vg = system->getVolumeGroup();
    ASSERT_TRUE(vg);
    EXPECT_EQ(vg->uuid(), "47524F55-5000-4000-8000-00000000002A");
    EXPECT_EQ(vg->members(), (KTMediaList{system, data}));
    EXPECT_EQ(vg->mediaProxy(), data);
    EXPECT_EQ(controller->volumeGroups()->volumeGroupCount(), 1u);

    // The device is the container's one physical store and stands for the
    // container: it names itself as the container it backs, and the
    // container's volumes are its logical volumes.
    auto store = controller->mediaWithBSDName(disk);
    ASSERT_TRUE(h.runUntil([&] { return store->snapshot().e_backingStore.has_value(); }));
    EXPECT_EQ(store->valueForKey(kKTMediaAPFSRefContainerKey).stringValue(), disk);
    EXPECT_EQ(store->physicalBackingStore(), KTMediaList{store});
    EXPECT_EQ(store->logicalVolumes(), (KTMediaList{system, data}));
    EXPECT_EQ(system->valueForKey(kKTMediaAPFSRefContainerKey).stringValue(), "") << "a volume backs nothing";

    ASSERT_TRUE(loop->detach());
    // The group goes with its container, the device, which may be heard
    // after its volumes.
    ASSERT_TRUE(h.runUntil([&] {
        return seen("Disappeared " + disk + "v1") && seen("Disappeared " + disk + "v2") && seen("Disappeared " + disk);
    }));
    controller->waitForProcessor();
    EXPECT_FALSE(controller->mediaWithBSDName(disk + "v1"));
    EXPECT_EQ(controller->volumeGroups()->volumeGroupCount(), 0u);
}

TEST(MediaControllerOnThisMachine, MountClaimAndEjectThroughTheRequestService)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    velmora_test::ScratchDir dir("media_requests_loop");
    const std::string image = dir / "disk.img";
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "VELREQ"));
    velmora_test::writeFile(dir / "other/.keep", "");

    media_test::PosterHarness h;
    diskarb::request_places places;
    places.media_root = dir / "media";
    places.private_root = dir / "private";
    KTMediaControllerOptions options;
    options.requests = diskarb::make_local_request_client(places, 0);
    std::error_code ec;
    auto controller = KTMediaController::create(options, ec);
    ASSERT_TRUE(controller) << ec.message();
    ASSERT_TRUE(h.awaitLine("InitialDiscoveryCompleted"));

    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    ASSERT_TRUE(h.awaitLine("Appeared " + part));
    auto volume = controller->mediaWithBSDName(part);
    auto disk = controller->mediaWithBSDName(loop->name());
    ASSERT_TRUE(volume && disk);

    int result = -1;
    h.loop->post([&] { result = controller->mount(volume, std::nullopt, 0); });
    ASSERT_TRUE(h.awaitLine("Mounted " + part));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("findmnt -n -o TARGET --source /dev/" + part)),
              places.media_root + "/root/VELREQ");
    EXPECT_EQ(volume->mountPoint(), places.media_root + "/root/VELREQ");
    EXPECT_FALSE(controller->isPendingMount(part));

    // Unmounted, then claimed: another program cannot mount it.
    h.loop->post([&] { result = controller->unmount(volume, false, false); });
    ASSERT_TRUE(h.awaitLine("Unmounted " + part));
    controller->claimMedia(disk);
    ASSERT_TRUE(h.awaitLine("ClaimRequestDidComplete " + loop->name()));
    EXPECT_TRUE(disk->claimedByApplication());
    const std::string otherMount = "mount /dev/" + part + " " + (dir / "other") + " 2>/dev/null";
    EXPECT_NE(std::system(otherMount.c_str()), 0);
    controller->releaseClaimOnMedia(disk);
    EXPECT_EQ(std::system(otherMount.c_str()), 0);
    ASSERT_TRUE(h.runUntil([&] { return volume->isMounted(); }));

    // Eject: every volume of the disk unmounted (the other program's mount
    // too), then the loop device detached once its last user lets go.
    h.loop->post([&] { result = controller->unmount(volume, false, true); });
    h.drain();
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(h.runUntil([&] { return !volume->isMounted(); }));
    ASSERT_TRUE(h.runUntil([&] {
        return velmora_test::trimmed(velmora_test::command_output("(losetup -n -O AUTOCLEAR " + loop->device() +
                                                                  " 2>/dev/null || echo 1) | tr -d ' '")) == "1";
    }));
    EXPECT_EQ(velmora_test::command_output("findmnt -n --source /dev/" + part), "");
}

}  // namespace
