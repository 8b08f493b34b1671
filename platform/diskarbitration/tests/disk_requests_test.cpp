/*
 * Pins down three helpers: the take-down order of a disk's tree, the folder name made from a
 * volume label, and the kernel file system chosen for a blkid type. Only the first reads devices,
 * from a fake sysfs in a scratch directory; the others run through tables of inputs and results.
 */
#include "platform/diskarbitration/disk_requests.h"

#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Eject walks the whole tree below a disk: partitions and what holds them,
// however deep (a LUKS mapping on a partition, LVM volumes on the mapping),
// each before what it stands on.
TEST(DiskRequestTree, DescendantsComeDeepestFirstAtAnyDepth) {
    velmora_test::ScratchDir dir("disk_tree");
    velmora_test::fake_sysfs sys(dir / "sys");
    sys.disk("sda", "8:0", 4096);
    sys.partition("sda", "sda1", "8:1", 1, 2048, 1024);
    sys.partition("sda", "sda2", "8:2", 2, 3072, 1024);
    sys.disk("dm-0", "253:0", 1000);
    sys.disk("dm-1", "253:1", 500);
    sys.disk("dm-2", "253:2", 400);
    sys.disk("md127", "9:127", 900);
    sys.holder("sda2", "dm-0");
    sys.holder("dm-0", "dm-1");
    sys.holder("dm-1", "dm-2");
    // This holder sits on the whole disk, not on a partition, so it is expected after sda2's chain
    // and just before sda.
    sys.holder("sda", "md127");
    EXPECT_EQ(diskarb::descendants_deepest_first("sda", sys.root()),
              (std::vector<std::string>{"sda1", "dm-2", "dm-1", "dm-0", "sda2", "md127", "sda"}));
    // Started in mid-chain, the walk goes only upwards: dm-0 and sda2 beneath stay out.
    EXPECT_EQ(diskarb::descendants_deepest_first("dm-1", sys.root()), (std::vector<std::string>{"dm-2", "dm-1"}));
}

// A slash becomes an underscore, so "../etc" gives the single name ".._etc"; only an empty label
// or a bare "." or ".." takes the fallback.
TEST(DiskRequestNames, MountFolderNames) {
    struct row {
        const char* label;
        const char* expected;
    } rows[] = {
        {"Photos", "Photos"}, {"My Disk", "My Disk"}, {"a/b", "a_b"}, {"..", "FALLBACK"},
        {".", "FALLBACK"},    {"", "FALLBACK"},       {"../etc", ".._etc"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(diskarb::mount_folder_name(r.label, "FALLBACK"), r.expected) << r.label;
}

TEST(DiskRequestNames, OnlyKnownFileSystemsAreMounted) {
    struct row {
        const char* blkid;
        const char* kernel;  // nullptr: not mounted
        // Not compared in rows whose kernel name is null.
        bool owner;
    } rows[] = {
        {"ext4", "ext4", false},       {"vfat", "vfat", true},  {"exfat", "exfat", true},
        {"hfsplus", "hfsplus", true},  {"ntfs", "ntfs3", true}, {"crypto_LUKS", nullptr, false},
        {"swap", nullptr, false},      {"LVM2_member", nullptr, false}, {"", nullptr, false},
    };
    for (const auto& r : rows) {
        const auto m = diskarb::mountable(r.blkid);
        // Must be fatal: going on after a mismatch could compare against a null name.
        ASSERT_EQ(m.has_value(), r.kernel != nullptr) << r.blkid;
        if (m) {
            EXPECT_STREQ(m->kernel_name, r.kernel);
            EXPECT_EQ(m->takes_owner, r.owner) << r.blkid;
        }
    }
}

}  // namespace
