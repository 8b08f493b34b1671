// The disk list reader: the property list of "diskutil list -plist" into
// disks, partitions, stores and volumes, and a fault number for each
// structural check.
#include <gtest/gtest.h>

#include <stdexcept>

#include "makeignivane/disks.h"
#include "systools/diskutil/diskutil.h"

namespace {

using mkiv::disks_parse_diskutil_stdout;

// Supplies the XML frame so that a test states only the entries of the top-level dictionary. The
// text goes in unescaped, which lets the cases pass broken structures and makes them write
// entities such as &amp; themselves.
std::string plist(const std::string& dict)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" + dict + "</dict></plist>\n";
}

// Puts the given items into the array under AllDisksAndPartitions, the key the reader takes disks
// from.
std::string disks(const std::string& diskDicts)
{
    return plist("<key>AllDisksAndPartitions</key><array>" + diskDicts + "</array>");
}

// One list with a partitioned drive, a container on two stores and a disk with nothing but a size.
// The keys Content, Bootable and Extra, the last with a nested dictionary, have no counterpart in
// Disk and must be passed over without upsetting the entries around them.
TEST(DiskListReader, ReadsDisksPartitionsStoresAndVolumesInOrder)
{
    const auto list = disks_parse_diskutil_stdout(disks(
        "<dict><key>DeviceIdentifier</key><string>sda</string><key>Size</key><integer> 1000 </integer>"
        "<key>Content</key><string>GUID_partition_scheme</string>"
        "<key>Partitions</key><array>"
        "<dict><key>DeviceIdentifier</key><string>sda1</string><key>Size</key><integer>400</integer>"
        "<key>VolumeName</key><string> EFI </string><key>MountPoint</key><string>/boot/efi</string>"
        "<key>Bootable</key><true/></dict>"
        "<dict><key>DeviceIdentifier</key><string>sda2</string><key>Extra</key><dict><key>x</key><data>AA==</data></dict></dict>"
        "</array></dict>"
        "<dict><key>DeviceIdentifier</key><string>dm-0</string>"
        "<key>APFSPhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>sda2</string></dict>"
        "<dict><key>DeviceIdentifier</key><string>sdb1</string></dict></array>"
        "<key>APFSVolumes</key><array><dict><key>DeviceIdentifier</key><string>dm-0</string>"
        "<key>VolumeName</key><string>root &amp; more</string><key>MountPoint</key><string>/</string></dict></array>"
        "</dict>"
        "<dict><key>Size</key><integer>5</integer></dict>"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].deviceIdentifier(), "sda");
    // The blanks around 1000 in the integer element are ignored.
    EXPECT_EQ(list[0].size(), 1000u);
    ASSERT_EQ(list[0].partitions().size(), 2u);
    EXPECT_EQ(list[0].partitions()[0].deviceIdentifier(), "sda1");
    // Unlike numbers, strings keep their blanks, since a volume name may begin or end with one.
    EXPECT_EQ(list[0].partitions()[0].volumeName(), " EFI ");
    EXPECT_EQ(list[0].partitions()[0].mountPoint(), "/boot/efi");
    EXPECT_EQ(list[0].partitions()[0].size(), 400u);
    EXPECT_EQ(list[0].partitions()[1].deviceIdentifier(), "sda2");
    // A partition without a MountPoint key reads as an empty string, which Maker takes to mean not
    // mounted.
    EXPECT_EQ(list[0].partitions()[1].mountPoint(), "");
    ASSERT_EQ(list[1].apfsPhysicalStores().size(), 2u);
    EXPECT_EQ(list[1].apfsPhysicalStores()[1].deviceIdentifier(), "sdb1");
    ASSERT_EQ(list[1].apfsVolumes().size(), 1u);
    // The entity in the XML has been decoded to a plain ampersand.
    EXPECT_EQ(list[1].apfsVolumes()[0].volumeName(), "root & more");
    EXPECT_EQ(list[1].apfsVolumes()[0].mountPoint(), "/");
    // A missing identifier is no fault and leaves the string empty; Maker::run() therefore rules
    // out an empty target before comparing identifiers.
    EXPECT_EQ(list[2].deviceIdentifier(), "");
    EXPECT_EQ(list[2].size(), 5u);
}

// A list without the disk key is valid and simply empty. The array under Other holds a string, yet
// raises nothing, because the contents of an unrelated key are not checked. When the disk key
// occurs twice, the second array adds to the first instead of replacing it.
TEST(DiskListReader, EmptyOrUnrelatedListsGiveNoDisksAndTwoArraysAddUp)
{
    EXPECT_TRUE(disks_parse_diskutil_stdout(plist("")).empty());
    EXPECT_TRUE(disks_parse_diskutil_stdout(plist("<key>Other</key><array><string>x</string></array>")).empty());
    const auto two = disks_parse_diskutil_stdout(
        plist("<key>AllDisksAndPartitions</key><array><dict><key>DeviceIdentifier</key><string>a</string></dict></array>"
              "<key>AllDisksAndPartitions</key><array><dict><key>DeviceIdentifier</key><string>b</string></dict></array>"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].deviceIdentifier(), "a");
    EXPECT_EQ(two[1].deviceIdentifier(), "b");
}

// Each text breaks one rule and must raise exactly the number of that check. The numbers form
// groups: 185 to 198 for the top level and the disk array, 112 to 162 for a disk, 18 to 42 for a
// partition, 56 to 65 for a store and 79 to 98 for a volume. Within a group the faults are an
// element where a key belongs (112), a key without a value (117) and a value of the wrong type
// (121). An XML comment before a key is not skipped but counts as a fault (79).
TEST(DiskListReader, EachStructuralFaultHasItsNumber)
{
    // Left open on purpose; the case that uses it adds the faulty entry and the closing tag.
    const std::string disk = "<dict><key>DeviceIdentifier</key><string>d</string>";
    struct Case {
        std::string text;
        int number;
    } cases[] = {
        {plist("<string>x</string><array/>"), 185},
        {plist("<key>AllDisksAndPartitions</key>"), 190},
        {plist("<key>AllDisksAndPartitions</key><dict/>"), 194},
        {disks("<array/>"), 198},
        {disks("<dict><string>x</string><string>y</string></dict>"), 112},
        {disks(disk + "<key>Size</key></dict>"), 117},
        {disks("<dict><key>DeviceIdentifier</key><integer>1</integer></dict>"), 121},
        {disks("<dict><key>Size</key><string>12</string></dict>"), 126},
        {disks("<dict><key>Partitions</key><dict/></dict>"), 131},
        {disks("<dict><key>Partitions</key><array><string/></array></dict>"), 136},
        {disks("<dict><key>APFSPhysicalStores</key><string/></dict>"), 144},
        {disks("<dict><key>APFSPhysicalStores</key><array><array/></array></dict>"), 149},
        {disks("<dict><key>APFSVolumes</key><true/></dict>"), 157},
        {disks("<dict><key>APFSVolumes</key><array><string/></array></dict>"), 162},
        {disks("<dict><key>Partitions</key><array><dict><true/></dict></array></dict>"), 18},
        {disks("<dict><key>Partitions</key><array><dict><key>Size</key></dict></array></dict>"), 23},
        {disks("<dict><key>Partitions</key><array><dict><key>DeviceIdentifier</key><data/></dict></array></dict>"), 27},
        {disks("<dict><key>Partitions</key><array><dict><key>Size</key><real>1</real></dict></array></dict>"), 32},
        {disks("<dict><key>Partitions</key><array><dict><key>VolumeName</key><integer>1</integer></dict></array></dict>"), 37},
        {disks("<dict><key>Partitions</key><array><dict><key>MountPoint</key><false/></dict></array></dict>"), 42},
        {disks("<dict><key>APFSPhysicalStores</key><array><dict><string/></dict></array></dict>"), 56},
        {disks("<dict><key>APFSPhysicalStores</key><array><dict><key>x</key></dict></array></dict>"), 61},
        {disks("<dict><key>APFSPhysicalStores</key><array><dict><key>DeviceIdentifier</key><dict/></dict></array></dict>"), 65},
        {disks("<dict><key>APFSVolumes</key><array><dict><!-- c --><key>x</key><true/></dict></array></dict>"), 79},
        {disks("<dict><key>APFSVolumes</key><array><dict><key>MountPoint</key></dict></array></dict>"), 84},
        {disks("<dict><key>APFSVolumes</key><array><dict><key>DeviceIdentifier</key><true/></dict></array></dict>"), 88},
        {disks("<dict><key>APFSVolumes</key><array><dict><key>VolumeName</key><true/></dict></array></dict>"), 93},
        {disks("<dict><key>APFSVolumes</key><array><dict><key>MountPoint</key><true/></dict></array></dict>"), 98},
    };
    for (const auto& c : cases) {
        try {
            disks_parse_diskutil_stdout(c.text);
            // Reached only if the reader accepted the text. The failure is recorded without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            // The whole message is compared, as a prefix test would let 18 pass for 185. Printing
            // the text on failure tells which case it was.
            EXPECT_EQ(std::string(e.what()), "DisksParser(" + std::to_string(c.number) + ")") << c.text;
        }
    }
}

// Covers faults outside the numbered checks: an unclosed document, a root element without a
// dictionary, a number with a trailing letter and a lone minus sign. The last two show that a size
// must be a number as a whole, so 12x is not read as 12.
TEST(DiskListReader, MalformedTextAndBadNumbersFailWithTheReadersOwnErrors)
{
    for (const std::string& text : {std::string("<plist><dict>"), std::string("<other/>"),
                                   disks("<dict><key>Size</key><integer>12x</integer></dict>"),
                                   disks("<dict><key>Size</key><integer>-</integer></dict>")}) {
        try {
            disks_parse_diskutil_stdout(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::exception& e) {
            // rfind() with position 0 returns 0 only when the message starts with the prefix; any
            // other result means the error did not come from a numbered check. The catch takes
            // std::exception because just the message matters here.
            EXPECT_NE(std::string(e.what()).rfind("DisksParser(", 0), 0u) << text;
        }
    }
}

// The diskutil tool writes its list through libplist; this reader is a
// different XML reader: the two must agree on every field.
TEST(DiskListReader, ReadsWhatTheDiskToolWrites)
{
    // Three shapes of disk that Maker::run() tells apart: a partitioned drive, a container with
    // stores, and a disk that holds its file system itself.
    std::vector<diskutil::listed_disk> written(3);
    written[0].identifier = "loop3";
    written[0].size = 314572800;
    // The awkward values are deliberate. Angle brackets and an ampersand in a name need escaping
    // by the writer and decoding by the reader, the mount point has a blank inside, and the last
    // size is 2^64 - 1, which a signed 64-bit number could not hold.
    written[0].partitions = {{"loop3p1", "", "", 1048576}, {"loop3p2", "EFI <&>", "/boot/efi", 104857600},
                             {"loop3p3", "Ignivane", "/run/x y", 18446744073709551615ull}};
    written[1].identifier = "dm-0";
    written[1].size = 7;
    written[1].stores = {"sda2", "sdb1"};
    written[1].volumes = {{"dm-0", "root", "/", 0}};
    written[2].identifier = "vda";
    written[2].volumes = {{"vda", "", "/", 0}};
    // The writer is called as a function, so the test needs no child process and no real disks.
    const auto read = disks_parse_diskutil_stdout(diskutil::plist_listing(written));
    // The size checks are ASSERTs because the loops index both sides; going on after a mismatch
    // could read past the end of the shorter one.
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].deviceIdentifier(), written[i].identifier);
        EXPECT_EQ(read[i].size(), written[i].size);
        ASSERT_EQ(read[i].partitions().size(), written[i].partitions.size());
        for (std::size_t j = 0; j < read[i].partitions().size(); ++j) {
            EXPECT_EQ(read[i].partitions()[j].deviceIdentifier(), written[i].partitions[j].identifier);
            EXPECT_EQ(read[i].partitions()[j].volumeName(), written[i].partitions[j].name);
            EXPECT_EQ(read[i].partitions()[j].mountPoint(), written[i].partitions[j].mount_point);
            EXPECT_EQ(read[i].partitions()[j].size(), written[i].partitions[j].size);
        }
        ASSERT_EQ(read[i].apfsPhysicalStores().size(), written[i].stores.size());
        for (std::size_t j = 0; j < written[i].stores.size(); ++j)
            EXPECT_EQ(read[i].apfsPhysicalStores()[j].deviceIdentifier(), written[i].stores[j]);
        // Volumes are compared by identifier, name and mount point only: APFSVolume has no size to
        // hold against the fourth value given above.
        ASSERT_EQ(read[i].apfsVolumes().size(), written[i].volumes.size());
        for (std::size_t j = 0; j < written[i].volumes.size(); ++j) {
            EXPECT_EQ(read[i].apfsVolumes()[j].deviceIdentifier(), written[i].volumes[j].identifier);
            EXPECT_EQ(read[i].apfsVolumes()[j].volumeName(), written[i].volumes[j].name);
            EXPECT_EQ(read[i].apfsVolumes()[j].mountPoint(), written[i].volumes[j].mount_point);
        }
    }
}

} // namespace
