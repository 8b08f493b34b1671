#include "platform/iokit/volume_group.h"

#include "platform/iokit/registry.h"
#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using velmora_test::fake_sysfs;

constexpr char kVG[] = "Xq1f3aB2c3D4e5F6g7H8i9J0k1L2m3N4";
constexpr char kVGText[] = "Xq1f3a-B2c3-D4e5-F6g7-H8i9-J0k1-L2m3N4";
constexpr char kOtherVG[] = "ZZZZZZyyyyxxxxwwwwvvvvuuuu000001";
std::string lv(const std::string& vg, char fill) { return "LVM-" + vg + std::string(32, fill); }

// One machine with two volume groups, LVM's helper devices, a LUKS mapping
// and an md set: only the plain logical volumes belong to a group.
TEST(VolumeGroupOf, LogicalVolumesShareTheirGroupAndItsContainer)
{
    velmora_test::ScratchDir dir("vg");
    fake_sysfs sys(dir.path());
    sys.disk("sda", "8:0", 1 << 20);
    sys.partition("sda", "sda2", "8:2", 2, 2048, 1 << 18);
    sys.partition("sda", "sda3", "8:3", 3, 264192, 1 << 18);
    sys.disk("sdb", "8:16", 1 << 20);
    sys.partition("sdb", "sdb1", "8:17", 1, 2048, 1 << 19);
    sys.disk("sdc", "8:32", 1 << 20);
    sys.partition("sdc", "sdc1", "8:33", 1, 2048, 1 << 19);
    sys.disk("sdd", "8:48", 1 << 20);
    sys.disk("loop2", "7:2", 1 << 12);
    sys.disk("loop3", "7:3", 1 << 12);
    // vg "kVG": root on sdb1; home over sda2 and sdb1; a snapshot origin
    // whose real device (an LVM helper) lies on sdc1.
    sys.disk("dm-0", "253:0", 1 << 18).block_file("dm/uuid", lv(kVG, 'a'));
    sys.holder("sdb1", "dm-0");
    sys.disk("dm-1", "253:1", 1 << 18).block_file("dm/uuid", lv(kVG, 'b'));
    sys.holder("sdb1", "dm-1");
    sys.holder("sda2", "dm-1");
    sys.disk("dm-3", "253:3", 1 << 18).block_file("dm/uuid", lv(kVG, 'c') + "-real");
    sys.holder("sdc1", "dm-3");
    sys.disk("dm-2", "253:2", 1 << 18).block_file("dm/uuid", lv(kVG, 'c'));
    sys.holder("dm-3", "dm-2");
    // A LUKS mapping on sda3, an LV of another group on sdd, a uuid too
    // short for LVM's, and an md set.
    sys.disk("dm-4", "253:4", 1 << 18).block_file("dm/uuid", "CRYPT-LUKS2-0b5d9a1e6c3f4d6a9c1e2f1d8e2a4b11-secret");
    sys.holder("sda3", "dm-4");
    sys.disk("dm-5", "253:5", 1 << 18).block_file("dm/uuid", lv(kOtherVG, 'd'));
    sys.holder("sdd", "dm-5");
    sys.disk("dm-6", "253:6", 1 << 18).block_file("dm/uuid", "LVM-short");
    sys.holder("sdd", "dm-6");
    sys.disk("md0", "9:0", 1 << 12).block_file("md/level", "raid1");
    sys.holder("loop2", "md0");
    sys.holder("loop3", "md0");

    struct row {
        const char* name;
        std::optional<iokit::volume_group_identity> group;
    };
    const iokit::volume_group_identity first{kVGText, "sda2"};
    const iokit::volume_group_identity second{"ZZZZZZ-yyyy-xxxx-wwww-vvvv-uuuu-000001", "sdd"};
    const row rows[] = {
        {"dm-0", first}, {"dm-1", first}, {"dm-2", first},   {"dm-3", std::nullopt}, {"dm-4", std::nullopt},
        {"dm-5", second}, {"dm-6", std::nullopt}, {"md0", std::nullopt}, {"sda2", std::nullopt},
        {"sdb1", std::nullopt}, {"nosuch", std::nullopt}, {"../block/dm-0", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = iokit::volume_group_of(sys.root(), r.name);
        ASSERT_EQ(got.has_value(), r.group.has_value());
        if (got) {
            EXPECT_EQ(got->uuid, r.group->uuid);
            EXPECT_EQ(got->container, r.group->container);
        }
    }

    // The registry names the LVM group on each logical volume; every dm
    // device is a logical volume; none is a member of a volume group of the
    // disk model, which groups an APFS system with its data volume only.
    const iokit::registry reg(sys.root(), [](const std::string&) { return ns::Dict{}; });
    const auto home = reg.media_properties("dm-1").value();
    EXPECT_EQ(home.string(iokit::kLogicalVolumeGroupUUIDKey), kVGText);
    EXPECT_EQ(home.boolean(iokit::kLogicalVolumeKey), true);
    for (const char* name : {"dm-0", "dm-1", "dm-2", "dm-4", "dm-5"}) {
        SCOPED_TRACE(name);
        const auto p = reg.media_properties(name).value();
        EXPECT_FALSE(p.contains(iokit::kVolGroupUUIDKey));
        EXPECT_EQ(p.boolean(iokit::kLogicalVolumeKey), true);
    }
    EXPECT_FALSE(reg.media_properties("dm-4")->contains(iokit::kLogicalVolumeGroupUUIDKey));
    EXPECT_EQ(reg.media_properties("dm-5")->string(iokit::kLogicalVolumeGroupUUIDKey),
              "ZZZZZZ-yyyy-xxxx-wwww-vvvv-uuuu-000001");
    EXPECT_FALSE(reg.media_properties("md0")->contains(iokit::kLogicalVolumeKey));
    EXPECT_FALSE(reg.media_properties("sdb1")->contains(iokit::kLogicalVolumeKey));
}

TEST(VolumeGroupOf, LVMUUIDText)
{
    EXPECT_EQ(iokit::lvm_uuid_text(kVG), std::string(kVGText));
    for (const char* bad : {"", "short", "Xq1f3aB2c3D4e5F6g7H8i9J0k1L2m3N", "Xq1f3aB2c3D4e5F6g7H8i9J0k1L2m3N45",
                            "Xq1f3a-2c3D4e5F6g7H8i9J0k1L2m3N4"})
        EXPECT_FALSE(iokit::lvm_uuid_text(bad).has_value()) << bad;
}

}  // namespace
