// The disk tool's command line: every argument is judged before anything
// is written, and the map tools get the volumes at 1 MiB boundaries.
#include <gtest/gtest.h>

#include <algorithm>

#include "systools/diskutil/diskutil.h"

namespace {

using diskutil::parse_partition_disk;

TEST(DiskutilArguments, AreAllJudgedBeforeAnythingIsWritten)
{
    // The error text does double duty: empty means a plan must come back, anything else means no
    // plan and exactly this message.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string error; // empty: accepted
    };
    // Messages are compared whole, so a change of wording in the parser has to be made here too.
    // In the case where the count differs, the count says 2 but the three arguments after the
    // scheme make one triple.
    const std::vector<Case> cases = {
        {"two volumes", {"loop3", "2", "GPTFormat", "JHFS+", "Data", "4194304B", "%FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF%", "%noformat%", "R"}, ""},
        {"mbr", {"loop3", "1", "MBRFormat", "MS-DOS FAT32", "STICK", "R"}, ""},
        {"apm", {"loop3", "1", "APMFormat", "Journaled HFS+", "Old", "100%"}, ""},
        {"unknown scheme", {"loop3", "1", "ZFSFormat", "JHFS+", "A", "R"}, "unknown partition scheme ZFSFormat"},
        {"unknown type", {"loop3", "1", "GPTFormat", "ZFS", "A", "R"}, "unknown file system or partition type ZFS"},
        {"two rests", {"loop3", "2", "GPTFormat", "JHFS+", "A", "R", "ExFAT", "B", "R"}, "A volume was already specified to take all space."},
        {"size without unit", {"loop3", "1", "GPTFormat", "JHFS+", "A", "4096"}, "the size 4096 is not a number of bytes"},
        {"negative size", {"loop3", "1", "GPTFormat", "JHFS+", "A", "-5B"}, "the size -5B is not a number of bytes"},
        {"count and triples differ", {"loop3", "2", "GPTFormat", "JHFS+", "A", "R"}, "the count says 2 volumes, the arguments give another number"},
        {"count zero", {"loop3", "0", "GPTFormat"}, "the partition count is not a number from 1 to 64: 0"},
        {"a GUID on a master boot record", {"loop3", "1", "MBRFormat", "%FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF%", "%noformat%", "R"}, "the type %FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF% needs a GUID partition map"},
        {"a bootable Linux disk", {"loop3", "3", "GPTFormat", "%21686148-6449-6E6F-744E-656564454649%", "%noformat%", "1048576B", "EFI", "EFI", "104857600B", "ext4", "Ignivane", "R"}, ""},
        {"ext4 on a master boot record", {"loop3", "1", "MBRFormat", "ext4", "root", "R"}, ""},
        {"an EFI system partition on a master boot record", {"loop3", "1", "MBRFormat", "EFI", "EFI", "R"}, "the type EFI needs a GUID partition map"},
        {"a bad GUID", {"loop3", "1", "GPTFormat", "%FFFFFFFF-FFFF%", "%noformat%", "R"}, "unknown file system or partition type %FFFFFFFF-FFFF%"},
    };
    for (const Case& c : cases) {
        // Declared afresh for each case, so that a message from a refused case cannot show up in
        // the check of an accepted one.
        std::string error;
        auto plan = parse_partition_disk(c.args, error);
        EXPECT_EQ(plan.has_value(), c.error.empty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    std::string error;
    // Taken by index, so the "two volumes" case has to stay first in the table for the checks
    // below to hold.
    auto plan = parse_partition_disk(cases[0].args, error);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->device, "/dev/loop3");
    ASSERT_EQ(plan->volumes.size(), 2u);
    EXPECT_EQ(plan->volumes[0].size, 4194304u);
    // The percent signs only mark the word as a GUID; the type code is kept without them.
    EXPECT_EQ(plan->volumes[1].kind.gpt_type, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    // "R" is held as an absent size, not as zero.
    EXPECT_FALSE(plan->volumes[1].size);
}

TEST(DiskutilArguments, VolumesThatDoNotFitAreRefused)
{
    std::string error;
    // Parsing is given no disk size, so this plan is accepted whatever the disk; the fit is judged
    // only when map_commands_for gets the sector count.
    auto plan = parse_partition_disk({"/dev/loop3", "2", "GPTFormat", "JHFS+", "A", "8388608B", "ExFAT", "B", "R"}, error);
    ASSERT_TRUE(plan) << error;
    // 16 MiB: 1 MiB before the first volume, 8 MiB, the rest.
    auto fits = diskutil::map_commands_for(*plan, 32768, error);
    ASSERT_TRUE(fits) << error;
    // The partition options are looked for in the last command vector, so a command added after it
    // would break these checks.
    const auto& sgdisk = fits->commands.back();
    // The end sector is inclusive: 8388608 bytes are 16384 sectors, and 2048 + 16384 - 1 = 18431.
    EXPECT_NE(std::find(sgdisk.begin(), sgdisk.end(), "--new=1:2048:18431"), sgdisk.end());
    // The second volume starts right after, at 18432, itself a multiple of 2048. Its end leaves
    // sector 30720, the 15 MiB mark, as the first one unused.
    EXPECT_NE(std::find(sgdisk.begin(), sgdisk.end(), "--new=2:18432:30719"), sgdisk.end()) << "to the last 1 MiB boundary before the backup map";
    // 16384 sectors are 8 MiB, which the first volume would fill alone, with no room for the 1 MiB
    // before it.
    EXPECT_FALSE(diskutil::map_commands_for(*plan, 16384, error));
    EXPECT_EQ(error, "the volumes do not fit on the disk");
}

} // namespace
