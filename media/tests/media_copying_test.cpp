/*
 * Builds two drives as linked media objects sharing one KTMediaTable, then checks which volumes
 * volumePartitionsForCopying returns for seven of those objects. Each object is filled by a
 * callback made by volume() and attached to its parent with link(). names() flattens a result to
 * one string, so the comparison covers order as well as membership.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/media.h"
#include "base/byte_units.h"
#include "media/tests/media_test_support.h"

namespace {

using media_test::link;
using media_test::makeMedia;
using Fill = std::function<void(KTMediaFields&)>;

using KT::kMiB;

Fill volume(KTMediaFSType type, const char* content, std::uint64_t size = 0,
            std::initializer_list<KTMediaFlag> set = {})
{
    // The flags are copied into a vector because an initializer_list does not own its elements and
    // the callback may outlive it. content is captured as a bare pointer, so pass a string literal
    // or something that lives as long. A null content leaves the "Content" key unset.
    return [=, set = std::vector<KTMediaFlag>(set)](KTMediaFields& f) {
        f.e_fsType = type;
        if (content) f.e_media.set("Content", content);
        f.e_size = size;
        for (auto flag : set) f.set(flag, true);
    };
}

// Joins BSD names with single spaces in list order; an empty list gives "", which the last two
// cases expect.
std::string names(const std::vector<std::shared_ptr<KTMedia>>& list)
{
    std::string out;
    for (const auto& m : list) out += (out.empty() ? "" : " ") + m->bsdName();
    return out;
}

// One GUID drive: EFI, two HFS+ volumes, a recovery partition (no file
// system the kernel mounts), and an APFS container with a data volume and its
// preboot, recovery and VM volumes; a second drive with only a volume.
TEST(VolumePartitionsForCopying, TheSupportVolumesOfTheDrivesBehindTheVolume)
{
    // Declared first, so it is destroyed after the table and all the media.
    media_test::NoHomeOrApplicationVolume noSystem;
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sdx", table, volume(kKTMediaFSTypeUnknown, "GUID_partition_scheme", 0, {KTMediaFlag::wholeDisk}));
    auto efi = makeMedia("sdx1", table, volume(kKTMediaFSTypeFAT, "EFI", 200 * kMiB));
    auto data = makeMedia("sdx2", table, volume(kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 4000 * kMiB));
    auto second = makeMedia("sdx3", table, volume(kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 4000 * kMiB));
    auto recovery = makeMedia("sdx4", table,
                              volume(kKTMediaFSTypeUnknown, "Apple_Boot", 650 * kMiB, {KTMediaFlag::notMountable}));
    auto container = makeMedia("sdx5", table, volume(kKTMediaFSTypeAPFSContainer, nullptr, 0, {KTMediaFlag::apfsContainer}));
    auto home = makeMedia("sdx5v1", table, volume(kKTMediaFSTypeAPFS, nullptr, 0, {KTMediaFlag::apfsVolume, KTMediaFlag::roleData}));
    auto preboot = makeMedia("sdx5v2", table, volume(kKTMediaFSTypeAPFS, nullptr, 0, {KTMediaFlag::apfsVolume, KTMediaFlag::rolePreBoot}));
    auto apfsRecovery = makeMedia("sdx5v3", table, volume(kKTMediaFSTypeAPFS, nullptr, 0, {KTMediaFlag::apfsVolume, KTMediaFlag::roleRecovery}));
    auto vm = makeMedia("sdx5v4", table, volume(kKTMediaFSTypeAPFS, nullptr, 0, {KTMediaFlag::apfsVolume, KTMediaFlag::roleVM}));
    // The APFS volumes hang off the container, not the disk, so sdx5v1 is two links away from sdx1
    // and sdx4.
    for (const auto& p : {efi, data, second, recovery, container}) link(disk, p);
    for (const auto& v : {home, preboot, apfsRecovery, vm}) link(container, v);
    auto stick = makeMedia("sdy", table, volume(kKTMediaFSTypeUnknown, "FDisk_partition_scheme", 0, {KTMediaFlag::wholeDisk}));
    auto fat = makeMedia("sdy1", table, volume(kKTMediaFSTypeFAT, "DOS_FAT_32", 100 * kMiB));
    link(stick, fat);

    // Expected strings are order-sensitive: EFI, the medium itself, the recovery partition, then
    // APFS volumes. For sdx2 that gives "sdx1 sdx2 sdx4", leaving out its sibling sdx3.
    struct Case {
        const char* what;
        std::shared_ptr<KTMedia> media;
        const char* expected;
    } cases[] = {
        {"an HFS+ volume takes the drive's EFI and recovery partitions", data, "sdx1 sdx2 sdx4"},
        {"so does a second volume of the drive", second, "sdx1 sdx3 sdx4"},
        {"an APFS volume adds the role volumes of its container", home, "sdx1 sdx5v1 sdx4 sdx5v2 sdx5v3 sdx5v4"},
        {"an APFS container: the drive's support volumes around it, then all its volumes", container,
         "sdx1 sdx5 sdx4 sdx5v1 sdx5v2 sdx5v3 sdx5v4"},
        {"a volume on a drive without support volumes", fat, "sdy1"},
        {"a partition that cannot be mounted", recovery, ""},
        {"a whole disk without a file system", disk, ""},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch, and c.what identifies the one that
    // failed.
    for (const auto& c : cases) EXPECT_EQ(names(c.media->volumePartitionsForCopying()), c.expected) << c.what;
}

} // namespace
