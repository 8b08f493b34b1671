/*
 * Builds small trees of media records, asks VLMakeClonePlan for the copy plan from a source to a
 * target item and compares the text VLDescribeClonePlan gives for it with the expected steps. A
 * tree grows from the top down, because each partition or volume is added with its parent record.
 * The mounted state given to a source decides much of the outcome: mounted volumes are planned
 * file by file, unmounted ones outside an APFS container block by block. In the expected texts a
 * bracketed list is one group member of the plan, and semicolons separate the members.
 */
#include "app/clone/clone_plans.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/media.h"
#include "app/clone/tests/support/clone_media.h"

namespace {

using clone_test::MediaSpec;
using clone_test::MiB;
using MediaPtr = std::shared_ptr<KTMedia>;
using Spec = MediaSpec;

// Small drives made of media records, as the disk model would describe
// them: GUID drives with an EFI partition, HFS+ volumes and a recovery
// partition; APFS containers with named volumes.
class ClonePlans : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so names such as sda can be used again from test to
    // test.
    clone_test::MediaRecords records;

    MediaPtr add(const std::string& bsd, const MediaPtr& parent, Spec s) { return records.add(bsd, parent, s); }
    MediaPtr drive(const std::string& bsd, const char* scheme = "GUID_partition_scheme")
    {
        // The fields are filled by position. The size is a round figure that partition sizes need
        // not add up to; only the sizes of the volumes are set to steer a plan.
        return add(bsd, nullptr, {kKTMediaFSTypeUnknown, scheme, 100000 * MiB, "", false, {KTMediaFlag::wholeDisk}});
    }
    MediaPtr efi(const std::string& bsd, const MediaPtr& disk)
    {
        // No mounted value is passed here. The expected plans mount the EFI partition privately
        // before copying it, and unmount it afterwards.
        return add(bsd, disk, {kKTMediaFSTypeFAT, "EFI", 200 * MiB, "EFI"});
    }
    MediaPtr hfs(const std::string& bsd, const MediaPtr& disk, const std::string& name, std::uint64_t size,
                 bool mounted)
    {
        // For a source, mounted picks the kind of plan: true leads to the file-level copy, false
        // to the block copy.
        return add(bsd, disk, {kKTMediaFSTypeHFSPlusJ, "Apple_HFS", size, name, mounted});
    }
    MediaPtr recovery(const std::string& bsd, const MediaPtr& disk)
    {
        // The type is left unknown, so a plan that remakes the partition must choose a type
        // itself. Although the record is flagged as not mountable, the plans expected below still
        // mount it privately for the copy.
        return add(bsd, disk, {kKTMediaFSTypeUnknown, "Apple_Boot", 650 * MiB, "Recovery HD", false,
                               {KTMediaFlag::notMountable}});
    }
    MediaPtr container(const std::string& bsd, const MediaPtr& disk)
    {
        // APFS volumes hang below this record and not below the drive, so a test passes the
        // container as the parent to apfs().
        return add(bsd, disk, {kKTMediaFSTypeAPFSContainer, "Apple_APFS", 50000 * MiB, "", false,
                               {KTMediaFlag::apfsContainer}});
    }
    MediaPtr apfs(const std::string& bsd, const MediaPtr& c, const std::string& name, bool mounted,
                  std::vector<KTMediaFlag> roles = {})
    {
        // roles is a copy, so the volume flag can be added to whatever role the caller gave. A
        // volume without a role counts as a user volume, to be paired by name.
        roles.push_back(KTMediaFlag::apfsVolume);
        return add(bsd, c, {kKTMediaFSTypeAPFS, nullptr, 0, name, mounted, roles});
    }
    static std::string plan(const MediaPtr& source, VLCloneTargetItem target)
    {
        return VLDescribeClonePlan(VLMakeClonePlan(source, target));
    }
};

TEST_F(ClonePlans, AMountedVolumeIsCopiedFileByFileAfterItsSupportVolumes)
{
    auto a = drive("sda");
    efi("sda1", a);
    // The partition between the two support volumes is the one being cloned. Its copy still comes
    // last in the expected plan, after both support pairs are copied and unmounted.
    auto mac = hfs("sda2", a, "Mac", 40000 * MiB, true);
    recovery("sda3", a);
    auto b = drive("sdb");
    efi("sdb1", b);
    hfs("sdb2", b, "Old", 60000 * MiB, true);
    recovery("sdb3", b);
    // With one volume and nothing else on the drive, sda1 and sda3 find no partner, which leaves
    // the single copy step.
    auto bare = drive("sdc");
    hfs("sdc1", bare, "Bare", 60000 * MiB, true);
    auto fat = add("sdd1", drive("sdd", "FDisk_partition_scheme"), {kKTMediaFSTypeFAT, "DOS_FAT_32", 900 * MiB, "STICK", true});
    auto fatTarget = add("sde1", drive("sde", "FDisk_partition_scheme"), {kKTMediaFSTypeFAT, "DOS_FAT_32", 900 * MiB, "T", true});

    struct Case {
        const char* what;
        MediaPtr source;
        VLCloneTargetItem target;
        const char* expected;
    } cases[] = {
        {"EFI and recovery go to their counterparts first; the recovery is made anew and gets the boot list",
         mac, {b, {}},
         "[mount sda1 private ro, mount sdb1 private, copy sda1->sdb1]; unmount sda1; unmount sdb1; "
         "[init sdb3, mount sda3 private ro, mount sdb3 private, copy sda3->sdb3 boot]; unmount sda3; unmount sdb3; "
         "copy sda2->sdb2"},
        {"the drive as source names the same volume", a, {b, {}},
         "[mount sda1 private ro, mount sdb1 private, copy sda1->sdb1]; unmount sda1; unmount sdb1; "
         "[init sdb3, mount sda3 private ro, mount sdb3 private, copy sda3->sdb3 boot]; unmount sda3; unmount sdb3; "
         "copy sda2->sdb2"},
        {"a target without EFI or recovery partition: the support volumes are skipped", mac, {bare, {}},
         "copy sda2->sdc1"},
        {"a volume without support volumes", fat, {fatTarget, {}}, "copy sdd1->sde1"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(c.source, c.target), c.expected) << c.what;

    // The same plan is made again to check what its text does not show: the kind, the volume pair
    // and the byte total.
    const auto p = VLMakeClonePlan(mac, {b, {}});
    EXPECT_EQ(p.kind, VLClonePlan::Kind::fileLevel);
    // Stops the test here if no pair exists, since the next lines read element 0.
    ASSERT_EQ(p.volumePairs.size(), 1u);
    EXPECT_EQ(p.volumePairs[0].first, mac);
    EXPECT_EQ(p.volumePairs[0].second->bsdName(), "sdb2");
    // The total is 40000 + 200 + 650 = 40850 MiB, the sizes on the source side. The 60000 MiB of
    // sdb2 play no part.
    EXPECT_DOUBLE_EQ(p.totalBytes, double((40000 + 200 + 650) * MiB)) << "the volume and both support volumes";
    // The recovery partition keeps no readable file-system type: it is made
    // journaled HFS+ with its own name.
    const auto& group = std::get<VLCloneGroup>(p.members[3]);
    // Member 0 is the EFI group and members 1 and 2 are its unmounts, so member 3 is the recovery
    // group and its step 0 the init of sdb3.
    EXPECT_EQ(group.steps[0].fsType, kKTMediaFSTypeHFSPlusJ);
    EXPECT_EQ(group.steps[0].name, "Recovery HD");
}

// A partition cloned onto another partition of its own drive shares the EFI
// and recovery partitions with it: they are neither copied onto themselves
// nor erased.
TEST_F(ClonePlans, SupportVolumesSharedWithTheTargetAreLeftAlone)
{
    auto a = drive("sda");
    efi("sda1", a);
    auto mac = hfs("sda2", a, "Mac", 40000 * MiB, true);
    recovery("sda3", a);
    // The target has the same parent drive as the source, so a search for a partner of sda1 or
    // sda3 on the target's drive can only lead back to the same partition.
    auto spare = hfs("sda4", a, "Spare", 40000 * MiB, true);
    EXPECT_EQ(plan(mac, {spare, {}}), "copy sda2->sda4");
}

// Two recovery volumes behind one APFS volume (the container's recovery
// volume and the drive's recovery partition) and one recovery volume on the
// target: the second copy would erase the first, so only the first is made.
TEST_F(ClonePlans, ATargetVolumeReceivesOneCopyOnly)
{
    auto a = drive("sda");
    efi("sda1", a);
    recovery("sda2", a);
    auto c = container("sda3", a);
    auto system = apfs("sda3v1", c, "Mac", true);
    // This volume competes with the partition sda2 for sdb1. The expected plan copies sda2, so
    // sda3v2 appears nowhere in it.
    apfs("sda3v2", c, "Recovery", false, {KTMediaFlag::roleRecovery});
    auto b = drive("sdb");
    recovery("sdb1", b);
    // The drive has no EFI partition, so sda1 is left out as well. The target is an HFS+ volume
    // although the source is APFS: a file-level copy does not need equal types.
    auto target = hfs("sdb2", b, "Target", 60000 * MiB, true);
    EXPECT_EQ(plan(system, {target, {}}),
              "[init sdb1, mount sda2 private ro, mount sdb1 private, copy sda2->sdb1 boot]; unmount sda2; unmount sdb1; "
              "copy sda3v1->sdb2");
}

TEST_F(ClonePlans, AnAPFSContainerIsCopiedVolumeByVolumeIntoTheSameNamedVolumes)
{
    auto a = drive("sda");
    auto c = container("sda2", a);
    apfs("sda2v1", c, "Mac", true);
    apfs("sda2v2", c, "Data", false);
    apfs("sda2v3", c, "Preboot", false, {KTMediaFlag::rolePreBoot});
    auto b = drive("sdb");
    auto t = container("sdb2", b);
    // The volumes stand in another order than on the source. Pairing by position would give
    // sda2v1->sdb2v1 and put Mac into Data; by name it is sda2v1->sdb2v2.
    apfs("sdb2v1", t, "Data", true);
    apfs("sdb2v2", t, "Mac", false);
    apfs("sdb2v3", t, "Preboot", false, {KTMediaFlag::rolePreBoot});

    auto twins = drive("sdc");
    auto tc = container("sdc2", twins);
    apfs("sdc2v1", tc, "Data", false);
    apfs("sdc2v2", tc, "Data", false);
    // Both volumes are named Data and only the first is mounted. Each gets a mount step, but only
    // the unmounted sdd2v2 gets an unmount at the end.
    auto d = drive("sdd");
    auto dc = container("sdd2", d);
    apfs("sdd2v1", dc, "Data", true);
    apfs("sdd2v2", dc, "Data", false);
    // One volume named Data is too few for the two in sdd2: the first takes sde2v1 and the second
    // finds nothing. The source sda2 fails here on Mac.
    auto e = drive("sde");
    auto ec = container("sde2", e);
    apfs("sde2v1", ec, "Data", false);
    apfs("sde2v2", ec, "Other", false);

    struct Case {
        const char* what;
        MediaPtr source;
        MediaPtr target;
        const char* expected; // empty: nothing to copy
    } cases[] = {
        {"paired by name whatever the order; an unmounted source is unmounted again", c, t,
         "[mount sda2v3 private ro, mount sdb2v3 private, copy sda2v3->sdb2v3 boot]; unmount sda2v3; unmount sdb2v3; "
         "mount sda2v1 ro; mount sdb2v2; copy sda2v1->sdb2v2; "
         "mount sda2v2 ro; mount sdb2v1; copy sda2v2->sdb2v1; unmount sda2v2"},
        {"two volumes of one name find two targets of that name", dc, tc,
         "mount sdd2v1 ro; mount sdc2v1; copy sdd2v1->sdc2v1; mount sdd2v2 ro; mount sdc2v2; copy sdd2v2->sdc2v2; "
         "unmount sdd2v2"},
        {"a target volume serves one source volume only", dc, ec, ""},
        {"a source volume without a counterpart stops the plan", c, ec, ""},
    };
    for (const auto& c : cases) {
        const auto p = VLMakeClonePlan(c.source, {c.target, {}});
        EXPECT_EQ(VLDescribeClonePlan(p), c.expected) << c.what;
        // An empty expected text doubles as the mark of a plan that stopped. With sdd2 onto sde2
        // one pair could be made, yet the description stays empty: no partial copy is planned.
        EXPECT_EQ(p.noCounterpart, std::string(c.expected).empty()) << c.what;
        if (!p.noCounterpart) { EXPECT_EQ(p.kind, VLClonePlan::Kind::apfsContainer) << c.what; }
    }
}

TEST_F(ClonePlans, AnUnmountedSourceIsCopiedBlockByBlock)
{
    auto a = drive("sda");
    // Not mounted, which is what leads to the block copy. The 40000 MiB are the measure for the
    // targets below.
    auto mac = hfs("sda1", a, "Mac", 40000 * MiB, false);
    auto larger = drive("sdb");
    auto big = hfs("sdb1", larger, "Big", 60000 * MiB, true);
    // 20000 MiB cannot hold the 40000 MiB volume, so the copy goes from drive to drive, sda->sdc.
    auto smaller = drive("sdc");
    hfs("sdc1", smaller, "Small", 20000 * MiB, false);
    // Either volume would have room, but with two of them there is no single target volume, and
    // the whole drive is copied.
    auto two = drive("sdd");
    hfs("sdd1", two, "One", 60000 * MiB, false);
    hfs("sdd2", two, "Two", 60000 * MiB, false);
    auto ext = add("sde1", drive("sde"), {kKTMediaFSTypeExt4, "Linux", 1000 * MiB, "root"});
    auto extTarget = add("sdf1", drive("sdf"), {kKTMediaFSTypeUnknown, "Linux", 2000 * MiB});

    struct Case {
        const char* what;
        MediaPtr source;
        VLCloneTargetItem target;
        const char* expected;
    } cases[] = {
        {"single HFS volumes with room: volume to volume, the follow-up acts on the target volume", a, {larger, {}},
         "copy sda1->sdb1 verify; [fit sda1->sdb1, newid sdb1]"},
        {"a smaller target volume: the whole drive", a, {smaller, {}}, "copy sda->sdc verify; [fit sda1->sdc, newid sdc]"},
        {"a target with two volumes: the whole drive", a, {two, {}}, "copy sda->sdd verify; [fit sda1->sdd, newid sdd]"},
        {"a partition onto a partition", mac, {big, {}}, "copy sda1->sdb1 verify; [fit sda1->sdb1, newid sdb1]"},
        {"a partition that is no HFS volume", ext, {extTarget, {}}, "copy sde1->sdf1 verify; [fit sde1->sdf1, newid sdf1]"},
        {"into a disk-image file: no follow-up", a, {nullptr, std::string("/home/u/mac.img")},
         "copy sda->/home/u/mac.img verify"},
    };
    // In each follow-up, fit starts from the source volume even when the whole drive was copied,
    // while its second name is the copy's target: sda->sdc is followed by fit sda1->sdc.
    for (const auto& c : cases) {
        const auto p = VLMakeClonePlan(c.source, c.target);
        EXPECT_EQ(VLDescribeClonePlan(p), c.expected) << c.what;
        EXPECT_EQ(p.kind, VLClonePlan::Kind::block) << c.what;
    }
}

TEST_F(ClonePlans, AFileLevelCopyIntoADiskImageFindsNoVolume)
{
    auto a = drive("sda");
    auto mac = hfs("sda1", a, "Mac", 40000 * MiB, true);
    // The same kind of target works for the unmounted drive above. Here the mounted source asks
    // for a file-level copy, which needs a target volume, and an image path offers none.
    const auto p = VLMakeClonePlan(mac, {nullptr, std::string("/home/u/mac.img")});
    EXPECT_TRUE(p.noCounterpart);
    EXPECT_TRUE(p.members.empty());
}

} // namespace
