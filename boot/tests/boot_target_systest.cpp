// The boot facts of a volume read from the kernel's registry, on a loop
// device laid out as an Ignivane drive, checked against what sgdisk and
// blkid report of the same drive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>

#include "boot/next_boot.h"
#include "daemon/server/tests/support/boot_drive.h"
#include "platform/iokit/registry.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

namespace {

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(BootTarget, FactsComeFromTheVolumesDrive)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    velmora_test::ScratchDir dir("boot-target");
    std::string why;
    auto drive = velmorad_test::BootDrive::make(dir, why);
    if (!drive) GTEST_SKIP() << why;
    const iokit::registry registry;
    const auto target = VLBootTargetForVolume(registry, drive->rootName());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->disk, drive->loop().name());
    EXPECT_EQ(lower(target->rootUUID),
              velmora_test::trimmed(velmora_test::command_output("blkid -p -s UUID -o value /dev/" + drive->rootName())));
    EXPECT_EQ(target->label, "Velmora Ignivane");
    EXPECT_EQ(target->espPartition, 2);
    // sgdisk: "Partition unique GUID: 0C9E3A77-..."
    const std::string info = velmora_test::command_output("sgdisk -i 2 " + drive->loop().device());
    const auto at = info.find("Partition unique GUID: ");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(target->espPartitionUUID, lower(info.substr(at + 23, 36)));

    // The whole disk, and a name the registry does not know, are no volume
    // of a drive.
    EXPECT_FALSE(VLBootTargetForVolume(registry, drive->loop().name()));
    EXPECT_FALSE(VLBootTargetForVolume(registry, "no-such-disk"));
}

} // namespace
