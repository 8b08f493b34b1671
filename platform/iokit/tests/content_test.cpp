/*
 * Checks how a block device is described by tags from two sources: a direct probe, compared with
 * the blkid command on images made on the spot, and the records udev keeps, read through the probe
 * and also parsed straight from text. The probe is built over three folders, for device nodes,
 * sysfs and udev records, and all three lie in a scratch folder, so no real disk is touched. The
 * comparison skips itself when its formatting tools fail; the udev tests need only plain files.
 */
#include "platform/iokit/content.h"

#include "testing/command.h"
#include "testing/fake_sysfs.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// libblkid through the probe against blkid's own command line, on image
// files standing where device nodes would be: every tag blkid prints is
// answered alike.
TEST(BlkidProbe, AgreesWithBlkidOnImageFiles) {
    velmora_test::ScratchDir dir("iokit_probe");
    velmora_test::writeFile(dir / "dev/gpt", "");
    velmora_test::writeFile(dir / "dev/ext", "");
    velmora_test::writeFile(dir / "dev/empty", std::string(64 * 1024, '\0'));
    // 4 MiB leaves room for the partition, which starts at sector 2048 (1 MiB) and is 1 MiB long,
    // and for the backup table at the end.
    ASSERT_EQ(::truncate((dir / "dev/gpt").c_str(), 4 << 20), 0);
    ASSERT_EQ(::truncate((dir / "dev/ext").c_str(), 2 << 20), 0);
    if (std::system(("sgdisk -n1:2048:+1M -t1:EF00 '" + dir / "dev/gpt" + "' >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mkfs.ext4 -q -F -L 'My Disk' '" + dir / "dev/ext" + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "sgdisk or mkfs.ext4 is not installed";
    auto probe = iokit::make_blkid_probe(dir / "dev", dir / "sys", dir / "udev");
    for (const char* name : {"gpt", "ext", "empty"}) {
        SCOPED_TRACE(name);
        auto expected = velmora_test::export_tags(
            velmora_test::command_output("blkid -p -o export '" + dir / "dev" + "/" + name + "'"));
        // DEVNAME only repeats the path that blkid was given.
        expected.erase("DEVNAME");
        const ns::Dict tags = probe(name);
        // Equal sizes rule out tags that only the probe reports; the loop finds missing or
        // different ones.
        EXPECT_EQ(tags.size(), expected.size());
        for (const auto& [key, value] : expected)
            EXPECT_EQ(tags.string(key), value) << key;
    }
    EXPECT_EQ(probe("ext").string("LABEL"), "My Disk");
    EXPECT_EQ(probe("gpt").string("PTTYPE"), "gpt");
    // The path leads to an image that exists, so the empty answer shows that a name with a slash
    // is refused.
    EXPECT_TRUE(probe("../dev/ext").empty());
}

// A device that cannot be opened is described by what udev recorded for its
// device number.
TEST(BlkidProbe, UnopenableDeviceTakesWhatUdevRecorded) {
    velmora_test::ScratchDir dir("iokit_probe_udev");
    velmora_test::fake_sysfs sys(dir / "sys");
    sys.disk("sdq", "65:0", 1000);
    sys.partition("sdq", "sdq1", "65:1", 1, 34, 900);
    // The record is found by number: sysfs gives 65:1 for sdq1, and "b" before it makes the file
    // name. No node exists below dev, so opening must fail.
    velmora_test::writeFile(dir / "udev/b65:1",
                            "S:disk/by-partlabel/EFI\\x20System\n"
                            "I:123456\n"
                            "E:ID_PART_ENTRY_SCHEME=gpt\n"
                            "E:ID_PART_ENTRY_TYPE=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n"
                            "E:ID_PART_ENTRY_NAME=EFI\\x20System\n"
                            "E:ID_PART_ENTRY_UUID=5f2c0a44-1b7e-4c1f-9a35-6a0e1d2b3c4d\n"
                            "E:ID_FS_TYPE=vfat\n"
                            "E:ID_FS_USAGE=filesystem\n"
                            "E:ID_FS_LABEL=My_Stick\n"
                            "E:ID_FS_LABEL_ENC=My\\x20Stick\n"
                            "E:ID_FS_UUID=1A2B-3C4D\n"
                            "E:ID_FS_UUID_ENC=1A2B-3C4D\n"
                            "E:ID_MODEL=Whatever\n");
    auto probe = iokit::make_blkid_probe(dir / "dev", sys.root(), dir / "udev");
    const ns::Dict tags = probe("sdq1");
    // LABEL comes from the _ENC line, which keeps the blank that the plain line turned into "_".
    // ID_MODEL describes no content and is dropped.
    const ns::Dict expected{{"PART_ENTRY_SCHEME", "gpt"},
                            {"PART_ENTRY_TYPE", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
                            {"PART_ENTRY_NAME", "EFI System"},
                            {"PART_ENTRY_UUID", "5f2c0a44-1b7e-4c1f-9a35-6a0e1d2b3c4d"},
                            {"TYPE", "vfat"},
                            {"USAGE", "filesystem"},
                            {"LABEL", "My Stick"},
                            {"UUID", "1A2B-3C4D"}};
    EXPECT_EQ(tags, expected);
    EXPECT_EQ(iokit::content_name(tags, false), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    // Nothing recorded for the disk, and no such device at all.
    EXPECT_TRUE(probe("sdq").empty());
    EXPECT_TRUE(probe("sdz").empty());
}

TEST(UdevTags, EscapesAndForeignLines) {
    // \x2f and \x5c decode to "/" and a backslash, while the cut-off \x2 stays as written. The
    // empty type and the N: line give no tag, and the last line counts without a line end.
    EXPECT_EQ(iokit::udev_tags("E:ID_FS_LABEL_ENC=a\\x2fb\\x5cc\\x2\nE:ID_FS_TYPE=\nN:sda\nE:ID_PART_TABLE_TYPE=dos"),
              (ns::Dict{{"LABEL", "a/b\\c\\x2"}, {"PTTYPE", "dos"}}));
    EXPECT_TRUE(iokit::udev_tags("").empty());
}

}  // namespace
