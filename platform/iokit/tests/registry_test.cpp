/*
 * Builds a fake sysfs tree with blkid-like tags and checks what the registry makes of it. The
 * fixture writes the tree anew for each of its tests, and the registry reads it through a root
 * path and a probe for the tags. Most of these tests look up a media entry by its kernel name and
 * climb from it with parent or ancestor: from partition to disk, to driver, to device and, for the
 * USB stick, to the USB device. Some change the tree and ask again, to see that the answers follow
 * it. The naming of contents is tested by itself, from tags alone.
 */
#include "platform/iokit/registry.h"

#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using velmora_test::fake_sysfs;

// One fake machine with a device of every kind the registry tells apart.
class Registry : public ::testing::Test {
protected:
    // Sizes and partition starts are given in sectors of 512 bytes, and the tests multiply by 512
    // to get the bytes they expect. A disk given a device path gets its device's identity from
    // files there; the disks without one are virtual.
    void SetUp() override {
        // A SATA solid-state disk with a GPT: an EFI partition and an LVM
        // physical volume under dm-0.
        std::string pg80("\0\x80\0\x0c", 4);
        // The four bytes before this are the page's header; their length is passed explicitly
        // because the first of them is zero and would end a C string. The last one, 0x0c, is 12:
        // the eleven characters of the serial and the blank that pads it. The tests expect the
        // serial without the blank, so text and length byte must change together.
        pg80 += "S3Z9NB0K123 ";
        // Vendor and model are padded with blanks as SCSI gives them, and are expected back
        // trimmed. The physical block size differs from the logical one, so that a mix-up of the
        // two shows.
        sys.disk("sda", "8:0", 1000215216, "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0")
            .device_file("vendor", "ATA     ")
            .device_file("model", "Samsung SSD 860 ")
            .device_file("rev", "RVT0")
            .device_file("vpd_pg80", pg80)
            .physical_block_size(4096)
            .solid_state();
        // The partitions fill the disk without a gap: 2048 + 1048576 = 1050624, where sda2 starts,
        // and 1050624 + 999164592 = 1000215216, the size of sda.
        sys.partition("sda", "sda1", "8:1", 1, 2048, 1048576);
        sys.partition("sda", "sda2", "8:2", 2, 1050624, 999164592);
        sys.tags("sda", {{"PTTYPE", "gpt"}, {"PTUUID", "0b5d9a1e-6c3f-4d6a-9c1e-2f1d8e2a4b11"}});
        // Type and UUID are in lower case here; the registry's answers are expected in upper case.
        // The entry's name becomes the name of the media entry.
        sys.tags("sda1", {{"PART_ENTRY_SCHEME", "gpt"},
                          {"PART_ENTRY_TYPE", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
                          {"PART_ENTRY_UUID", "5f2c0a44-1b7e-4c1f-9a35-6a0e1d2b3c4d"},
                          {"PART_ENTRY_NAME", "EFI System Partition"},
                          {"TYPE", "vfat"}});
        sys.tags("sda2", {{"PART_ENTRY_SCHEME", "gpt"},
                          {"PART_ENTRY_TYPE", "e6d6d379-f507-44c2-a23c-238f2a3df928"},
                          {"PART_ENTRY_UUID", "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                          {"TYPE", "LVM2_member"}});
        // This disk has no device path of its own. Its expected interconnect, SATA, can only come
        // from sda, by way of the holder link set next.
        sys.disk("dm-0", "253:0", 999161856).block_file("dm/name", "vg0-home").block_file("dm/uuid", "LVM-Xq1");
        // One link serves both directions: dm-0 lists sda2 as its member, and sda2 lists dm-0 as
        // its holder.
        sys.holder("sda2", "dm-0");

        // An NVMe namespace (its folder lies in the controller's folder)
        // with one APFS container partition.
        sys.disk("nvme0n1", "259:0", 1953525168, "pci0000:00/0000:00:06.0/0000:02:00.0/nvme/nvme0", false)
            .device_file("model", "Samsung SSD 970 EVO Plus 1TB")
            .device_file("serial", "S4EWNX0R123456")
            .device_file("firmware_rev", "2B2QEXM7")
            .solid_state();
        sys.partition("nvme0n1", "nvme0n1p1", "259:1", 1, 40, 1953525088);
        sys.tags("nvme0n1", {{"PTTYPE", "gpt"}});
        // Has no PART_ENTRY_NAME, unlike sda1, so the entry is expected to go by its kernel name,
        // nvme0n1p1.
        sys.tags("nvme0n1p1", {{"PART_ENTRY_SCHEME", "gpt"},
                               {"PART_ENTRY_TYPE", "7c3457ef-0000-11aa-aa11-00306543ecac"},
                               {"PART_ENTRY_UUID", "0d2f6a3c-9e71-4b55-8f20-1c3d5e7f9a0b"}});

        // A USB stick with an MBR FAT32 partition; its SCSI unit has no
        // serial page, the USB device descriptor has one. The root hub
        // above it has a descriptor too, and must not be taken.
        sys.disk("sdb", "8:16", 60063744, "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0")
            .device_file("vendor", "SanDisk ")
            .device_file("model", "Cruzer Blade    ")
            .device_file("rev", "1.00")
            .removable();
        sys.file("devices/pci0000:00/0000:00:14.0/usb2/idVendor", "1d6b");
        sys.file("devices/pci0000:00/0000:00:14.0/usb2/serial", "0000:00:14.0");
        // Lies between the root hub and the disk's SCSI unit. Its path is the id expected for the
        // USB device, and its serial is the one expected there; the disk's own characteristics
        // still show no serial.
        sys.file("devices/pci0000:00/0000:00:14.0/usb2/2-1/idVendor", "0781");
        sys.file("devices/pci0000:00/0000:00:14.0/usb2/2-1/serial", "4C530001234567");
        sys.file("devices/pci0000:00/0000:00:14.0/usb2/2-1/manufacturer", "SanDisk");
        sys.file("devices/pci0000:00/0000:00:14.0/usb2/2-1/product", "Cruzer Blade");
        sys.partition("sdb", "sdb1", "8:17", 1, 32, 60063712);
        sys.tags("sdb", {{"PTTYPE", "dos"}});
        // An MBR type is a number in text, not a GUID; 0xc is expected to come out as DOS_FAT_32.
        sys.tags("sdb1", {{"PART_ENTRY_SCHEME", "dos"},
                          {"PART_ENTRY_TYPE", "0xc"},
                          {"PART_ENTRY_UUID", "2c47035f-01"},
                          {"TYPE", "vfat"},
                          {"LABEL", "STICK"}});

        // An SD card in a reader slot and a soldered, read-only eMMC.
        sys.disk("mmcblk0", "179:0", 62333952, "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa")
            .device_file("name", "SC32G")
            .device_file("serial", "0x1234abcd")
            .device_file("type", "SD")
            .solid_state();
        // Neither card is marked removable; they differ in their type. The SD card is expected as
        // external and ejectable, the MMC one as internal and not ejectable.
        sys.disk("mmcblk1", "179:8", 30535680, "platform/fe330000.mmc/mmc_host/mmc1/mmc1:0001")
            .device_file("name", "8GTF4R")
            .device_file("serial", "0x0badf00d")
            .device_file("type", "MMC")
            .solid_state()
            .read_only();

        // A virtio disk: its "vendor" is a PCI number, its serial lies in
        // the block folder.
        sys.disk("vda", "254:0", 536870912, "pci0000:00/0000:00:02.0/virtio1")
            .device_file("vendor", "0x1af4")
            .block_file("serial", "vd-serial-1");

        // A loop device on a hidden image with one partition, a free loop
        // device, and two loop devices under an md mirror.
        sys.disk("loop0", "7:0", 16384).block_file("loop/backing_file", "/srv/images/.hidden disk.img");
        sys.partition("loop0", "loop0p1", "259:8", 1, 2048, 4096);
        sys.tags("loop0", {{"PTTYPE", "mac"}});
        sys.tags("loop0p1", {{"PART_ENTRY_SCHEME", "mac"}, {"PART_ENTRY_TYPE", "Apple_HFS"}});
        // A free loop device still has its folder in sysfs, but its size is zero and it names no
        // backing file. It must appear neither in the list of names nor as an entry.
        sys.disk("loop1", "7:1", 0).block_file("loop/backing_file", "");
        sys.disk("loop2", "7:2", 8192).block_file("loop/backing_file", "/i/a.img");
        sys.disk("loop3", "7:3", 8192).block_file("loop/backing_file", "/i/b.img");
        // The UUID has the colons of md's own notation, which the registry is expected to keep.
        sys.disk("md0", "9:0", 8064)
            .block_file("md/level", "raid1")
            .block_file("md/uuid", "1c4f2a9e:77d3b0a1:5e6f7a8b:9c0d1e2f");
        sys.holder("loop2", "md0");
        sys.holder("loop3", "md0");
        // Has no device path, backing file or members, so there is nothing to take an interconnect
        // from; only its location, RAM, is expected.
        sys.disk("zram0", "252:0", 2097152);
    }

    // The registry is pointed at the fake tree and gets its tags from the fake probe. A new one is
    // made at each call; tests that must see one object follow a change keep it in a variable.
    iokit::registry reg() const { return iokit::registry(sys.root(), sys.probe()); }

    // Must stay ahead of sys, whose folder is made from it.
    velmora_test::ScratchDir dir{"iokit_registry"};
    fake_sysfs sys{dir / "sys"};
};

TEST_F(Registry, EveryMediaInDiskOrderWithItsPartitionsAfterIt) {
    // No media sits in the free loop device.
    EXPECT_EQ(reg().bsd_names(),
              (std::vector<std::string>{"dm-0", "loop0", "loop0p1", "loop2", "loop3", "md0", "mmcblk0", "mmcblk1",
                                        "nvme0n1", "nvme0n1p1", "sda", "sda1", "sda2", "sdb", "sdb1", "vda",
                                        "zram0"}));
    const auto media = reg().media();
    // Fatal, because the next line reads the third element. Both lists are expected in the same
    // order, so index 2 is loop0p1 in each.
    ASSERT_EQ(media.size(), reg().bsd_names().size());
    EXPECT_EQ(media[2].string(iokit::kBSDNameKey), "loop0p1");
    EXPECT_FALSE(reg().media_entry("loop1").has_value());
    // The name leads back to a folder that may well exist, so a registry that merely joined it to
    // a path could find a disk. Only a plain device name counts.
    EXPECT_FALSE(reg().media_entry("../loop0").has_value());
    EXPECT_FALSE(reg().media_entry("sdz").has_value());
}

// The media dictionary and the device characteristics of each kind.
TEST_F(Registry, MediaPropertiesOfEveryKind) {
    // What is expected of one device. The fields from name to content are checked on the media
    // entry, the rest on the device above it; so a partition's row repeats the interconnect,
    // vendor, product and serial of its disk. Where a text is marked as "" for none, a missing key
    // passes as well as an empty string.
    struct row {
        const char* name;
        std::uint64_t size;
        std::uint64_t block;
        bool whole, leaf, writable, removable, ejectable;
        const char* content;
        const char* interconnect;  // "" for none
        const char* location;      // "" for none
        const char* vendor;        // "" for none
        const char* product;
        const char* serial;
        const char* medium;
    } rows[] = {
        {"sda", 1000215216ull * 512, 512, true, false, true, false, false, "GUID_partition_scheme", "SATA", "Internal",
         "ATA", "Samsung SSD 860", "S3Z9NB0K123", "Solid State"},
        {"sda1", 1048576ull * 512, 512, false, true, true, false, false, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
         "SATA", "Internal", "ATA", "Samsung SSD 860", "S3Z9NB0K123", "Solid State"},
        {"nvme0n1", 1953525168ull * 512, 512, true, false, true, false, false, "GUID_partition_scheme",
         "PCI-Express", "Internal", "", "Samsung SSD 970 EVO Plus 1TB", "S4EWNX0R123456", "Solid State"},
        {"nvme0n1p1", 1953525088ull * 512, 512, false, true, true, false, false,
         "7C3457EF-0000-11AA-AA11-00306543ECAC", "PCI-Express", "Internal", "", "Samsung SSD 970 EVO Plus 1TB",
         "S4EWNX0R123456", "Solid State"},
        {"sdb", 60063744ull * 512, 512, true, false, true, true, true, "FDisk_partition_scheme", "USB", "External",
         "SanDisk", "Cruzer Blade", "", "Rotational"},
        {"sdb1", 60063712ull * 512, 512, false, true, true, true, true, "DOS_FAT_32", "USB", "External", "SanDisk",
         "Cruzer Blade", "", "Rotational"},
        {"mmcblk0", 62333952ull * 512, 512, true, true, true, false, true, "", "Secure Digital", "External", "",
         "SC32G", "0x1234abcd", "Solid State"},
        {"mmcblk1", 30535680ull * 512, 512, true, true, false, false, false, "", "Secure Digital", "Internal", "",
         "8GTF4R", "0x0badf00d", "Solid State"},
        {"vda", 536870912ull * 512, 512, true, true, true, false, false, "", "Virtio", "Internal", "", "",
         "vd-serial-1", "Rotational"},
        {"loop0", 16384ull * 512, 512, true, false, true, false, true, "Apple_partition_scheme", "Virtual Interface",
         "File", "", "", "", "Rotational"},
        {"loop0p1", 4096ull * 512, 512, false, true, true, false, true, "Apple_HFS", "Virtual Interface", "File", "",
         "", "", "Rotational"},
        // Attached as the disk of its member is; none of that disk's
        // identity is its own.
        {"dm-0", 999161856ull * 512, 512, true, true, true, false, false, "", "SATA", "Internal", "", "",
         "", "Rotational"},
        {"md0", 8064ull * 512, 512, true, true, true, false, false, "", "RAID", "Internal", "", "", "", "Rotational"},
        {"zram0", 2097152ull * 512, 512, true, true, true, false, false, "", "", "RAM", "", "", "", "Rotational"},
    };
    // One registry serves all the rows, as nothing in the tree changes here.
    const auto r = reg();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto media = r.media_entry(row.name);
        ASSERT_TRUE(media.has_value());
        const ns::Dict& p = media->properties;
        EXPECT_EQ(media->class_name, iokit::kIOMediaClass);
        EXPECT_EQ(p.string(iokit::kBSDNameKey), row.name);
        EXPECT_EQ(p.uint64(iokit::kSizeKey), row.size);
        EXPECT_EQ(p.uint64(iokit::kPreferredBlockSizeKey), row.block);
        EXPECT_EQ(p.boolean(iokit::kWholeKey), row.whole);
        EXPECT_EQ(p.boolean(iokit::kLeafKey), row.leaf);
        EXPECT_EQ(p.boolean(iokit::kWritableKey), row.writable);
        EXPECT_EQ(p.boolean(iokit::kRemovableKey), row.removable);
        EXPECT_EQ(p.boolean(iokit::kEjectableKey), row.ejectable);
        // Compared without a default, so the key has to be there: for a disk with no known
        // content, such as vda, it holds an empty string and is not left out.
        EXPECT_EQ(p.string(iokit::kContentKey), row.content);

        // Climbs by class, so the same call works from a whole disk and from a partition, which is
        // one step further down.
        const auto device = r.ancestor(*media, iokit::kIOBlockStorageDeviceClass);
        ASSERT_TRUE(device.has_value());
        const ns::Dict& d = device->properties;
        EXPECT_EQ(d.valueAtPath({iokit::kProtocolCharacteristicsKey, iokit::kPhysicalInterconnectKey})
                      .string()
                      .value_or(""),
                  row.interconnect);
        EXPECT_EQ(d.valueAtPath({iokit::kProtocolCharacteristicsKey, iokit::kPhysicalInterconnectLocationKey})
                      .string()
                      .value_or(""),
                  row.location);
        // Turns a missing characteristic into "", the mark for none in the rows.
        auto characteristic = [&](const char* key) {
            return d.valueAtPath({iokit::kDeviceCharacteristicsKey, key}).string().value_or("");
        };
        EXPECT_EQ(characteristic(iokit::kVendorNameKey), row.vendor);
        EXPECT_EQ(characteristic(iokit::kProductNameKey), row.product);
        EXPECT_EQ(characteristic(iokit::kSerialNumberKey), row.serial);
        // Devices not set up as solid state are expected as Rotational, even the loop and zram
        // devices, which have no platters.
        EXPECT_EQ(characteristic(iokit::kMediumTypeKey), row.medium);
    }
}

TEST_F(Registry, DeviceNumbersBlockSizesAndPartitionPlaces) {
    const auto r = reg();
    const auto sda = r.media_properties("sda").value();
    EXPECT_EQ(sda.uint64(iokit::kBSDMajorKey), 8u);
    EXPECT_EQ(sda.uint64(iokit::kBSDMinorKey), 0u);
    const auto device = r.ancestor(r.media_entry("sda").value(), iokit::kIOBlockStorageDeviceClass).value();
    // The disk was set up with physical blocks of 4096 bytes over logical ones of 512, and the two
    // must not be exchanged.
    EXPECT_EQ(device.properties.valueAtPath({iokit::kDeviceCharacteristicsKey, iokit::kPhysicalBlockSizeKey}).uint64(),
              4096u);
    EXPECT_EQ(device.properties.valueAtPath({iokit::kDeviceCharacteristicsKey, iokit::kLogicalBlockSizeKey}).uint64(),
              512u);
    const auto sda2 = r.media_properties("sda2").value();
    EXPECT_EQ(sda2.uint64(iokit::kPartitionIDKey), 2u);
    // The start is a place on the disk in bytes: sector 1050624 times 512 is 537919488.
    EXPECT_EQ(sda2.uint64(iokit::kBaseKey), 1050624ull * 512);
    EXPECT_EQ(sda2.string(iokit::kUUIDKey), "8A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // The disk loop0 has major number 7, so 259 shows that a partition's numbers come from its own
    // folder and not from its disk.
    EXPECT_EQ(r.media_properties("loop0p1")->uint64(iokit::kBSDMajorKey), 259u);
}

// Walks the chain one step at a time and checks that ancestor, starting at the partition, arrives
// at the same entries by their ids.
TEST_F(Registry, PartitionsLieOnTheirDiskAndDisksOnTheirDevice) {
    const auto r = reg();
    const auto part = r.media_entry("sda1").value();
    EXPECT_EQ(part.name, "EFI System Partition");
    const auto disk = r.parent(part);
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->class_name, iokit::kIOMediaClass);
    EXPECT_EQ(disk->properties.string(iokit::kBSDNameKey), "sda");
    // A disk's name is its product, trimmed, with "Media" after it.
    EXPECT_EQ(disk->name, "Samsung SSD 860 Media");
    // The search starts above the entry it is given. The partition is itself of the media class,
    // yet the answer is its disk.
    EXPECT_EQ(r.ancestor(part, iokit::kIOMediaClass)->id, disk->id);
    const auto driver = r.parent(*disk);
    ASSERT_TRUE(driver.has_value());
    EXPECT_EQ(driver->class_name, iokit::kIOBlockStorageDriverClass);
    EXPECT_EQ(r.ancestor(part, iokit::kIOBlockStorageDriverClass)->id, driver->id);
    const auto device = r.parent(*driver);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->class_name, iokit::kIOBlockStorageDeviceClass);
    // The id is the path of the device's folder below the sysfs root, so it can be compared
    // between lookups.
    EXPECT_EQ(device->id, "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0");
    // On a SATA disk the chain ends at the device; the USB stick has one more entry above.
    EXPECT_FALSE(r.parent(*device).has_value());
    // The SATA and NVMe devices keep S.M.A.R.T. data; a USB disk, a virtio
    // disk and a loop device are not said to.
    for (const auto& [name, capable] : {std::pair<const char*, bool>{"sda", true}, {"nvme0n1", true},
                                        {"sdb", false}, {"vda", false}, {"loop0", false}}) {
        SCOPED_TRACE(name);
        const auto d = r.ancestor(r.media_entry(name).value(), iokit::kIOBlockStorageDeviceClass);
        ASSERT_TRUE(d.has_value());
        // Checks for the key itself: a device not known to be capable has no such key, rather than
        // one that says false.
        EXPECT_EQ(d->properties.contains(iokit::kSMARTCapableKey), capable);
    }
    // A partition without a name in its entry is called by its kernel name;
    // a disk without a product by its kernel name.
    EXPECT_EQ(r.media_entry("nvme0n1p1")->name, "nvme0n1p1");
    // The tree gives vda a vendor number and a serial but no model, so there is no product to name
    // it by.
    EXPECT_EQ(r.media_entry("vda")->name, "vda");
    // The other end of the rule above: over a whole disk there is no further media, so the search
    // finds nothing.
    EXPECT_FALSE(r.ancestor(disk.value(), iokit::kIOMediaClass).has_value());
}

TEST_F(Registry, DiskDriverCountsTheDisksInputAndOutput) {
    // The blanks at the start and the uneven gaps are part of the test, as the kernel pads these
    // columns. The first eight numbers are reads, merged reads, sectors read, milliseconds
    // reading, and the same four for writes.
    sys.device_file("sda", "stat", "  129090  8687  9301194  562137  726995  149831 198718080 11419699 0 423304 12780937");
    const auto r = reg();
    // Starts at a partition, but the driver sits over the whole disk, so the counts are those of
    // sda.
    const auto driver = r.ancestor(r.media_entry("sda2").value(), iokit::kIOBlockStorageDriverClass);
    ASSERT_TRUE(driver.has_value());
    const ns::Dict stats = driver->properties.dict(iokit::kStatisticsKey).value_or(ns::Dict{});
    // Compares the whole dictionary, so an extra key would fail too; merged requests and the last
    // three columns have no place in it. Sectors here are 512 bytes whatever the disk's block
    // size: 9301194 sectors are 4762211328 bytes. Times go from milliseconds to nanoseconds:
    // 562137 becomes 562137000000.
    EXPECT_EQ(stats, (ns::Dict{{iokit::kStatisticsReadOperationsKey, std::uint64_t{129090}},
                               {iokit::kStatisticsReadBytesKey, std::uint64_t{9301194} * 512},
                               {iokit::kStatisticsReadTimeKey, std::uint64_t{562137} * 1000000},
                               {iokit::kStatisticsWriteOperationsKey, std::uint64_t{726995}},
                               {iokit::kStatisticsWriteBytesKey, std::uint64_t{198718080} * 512},
                               {iokit::kStatisticsWriteTimeKey, std::uint64_t{11419699} * 1000000}}));
    // A disk whose counters cannot be read has none.
    sys.device_file("sda", "stat", "12 34");
    // Two columns are too few. The statistics dictionary has to remain, though empty, since it is
    // dereferenced here. The same registry object is asked again, so it must read the file anew.
    EXPECT_TRUE(r.ancestor(r.media_entry("sda").value(), iokit::kIOBlockStorageDriverClass)
                    ->properties.dict(iokit::kStatisticsKey)
                    ->empty());
}

TEST_F(Registry, UsbDiskHasTheUsbDeviceAboveIt) {
    const auto r = reg();
    const auto media = r.media_entry("sdb1").value();
    // Starts at the partition and passes the disk, its driver and its SCSI unit on the way up.
    const auto usb = r.ancestor(media, iokit::kIOUSBDeviceClass);
    ASSERT_TRUE(usb.has_value());
    EXPECT_EQ(usb->id, "devices/pci0000:00/0000:00:14.0/usb2/2-1");
    EXPECT_EQ(usb->properties.string(iokit::kUSBSerialNumberKey), "4C530001234567");
    EXPECT_EQ(usb->properties.string(iokit::kUSBVendorNameKey), "SanDisk");
    // The root hub has a descriptor as well, but the chain stops at the stick and does not go on
    // to the hub.
    EXPECT_FALSE(r.parent(*usb).has_value());
    // Disks on other buses have none.
    EXPECT_FALSE(r.ancestor(r.media_entry("sda").value(), iokit::kIOUSBDeviceClass).has_value());
}

TEST_F(Registry, LoopDeviceNamesItsBackingFile) {
    const auto r = reg();
    const auto device = r.ancestor(r.media_entry("loop0p1").value(), iokit::kIOBlockStorageDeviceClass).value();
    // A loop device has no folder of a physical device, so its id is made from its kernel name.
    EXPECT_EQ(device.id, "virtual:loop0");
    const auto path =
        device.properties.valueAtPath({iokit::kProtocolCharacteristicsKey, iokit::kVirtualInterfaceLocationPathKey})
            .data();
    ASSERT_TRUE(path.has_value());
    // The path is held as data, not as a string, and is compared byte for byte, with its leading
    // dot and its blank.
    EXPECT_EQ(path->view(), "/srv/images/.hidden disk.img");
}

TEST_F(Registry, MappedAndMirroredDevicesAndTheirMembers) {
    const auto r = reg();
    const auto dm = r.media_properties("dm-0").value();
    // Names the partition that was mapped, sda2, not the disk it lies on.
    EXPECT_EQ(dm.array(iokit::kMembersKey), (ns::Array{"sda2"}));
    EXPECT_EQ(dm.string(iokit::kMapperNameKey), "vg0-home");
    EXPECT_FALSE(dm.contains(iokit::kRAIDKey));
    EXPECT_EQ(r.media_properties("sda2")->array(iokit::kHoldersKey), (ns::Array{"dm-0"}));
    // A partition that nothing holds has no such key, rather than an empty list.
    EXPECT_FALSE(r.media_properties("sda1")->contains(iokit::kHoldersKey));

    const auto md = r.media_properties("md0").value();
    // The level's text, raid1, is kept under a key of its own; this one is a number that marks the
    // array, and dm-0 must not have it.
    EXPECT_EQ(md.int64(iokit::kRAIDKey), 1);
    EXPECT_EQ(md.string(iokit::kRAIDLevelKey), "raid1");
    // Kept exactly as md gives it, lower case with colons, while a GPT partition's UUID is put
    // into upper case.
    EXPECT_EQ(md.string(iokit::kUUIDKey), "1c4f2a9e:77d3b0a1:5e6f7a8b:9c0d1e2f");
    EXPECT_EQ(md.array(iokit::kMembersKey), (ns::Array{"loop2", "loop3"}));
    EXPECT_EQ(r.media_properties("loop3")->array(iokit::kHoldersKey), (ns::Array{"md0"}));
}

TEST_F(Registry, FollowsTheKernelFromOneCallToTheNext) {
    // One object is kept through all the changes below. A registry that remembered an earlier
    // answer would fail here.
    auto r = reg();
    // Only the partition is made read-only, not its disk, so the answer has to come from the
    // partition's own flag.
    sys.device_file("sda1", "ro", "1");
    sys.device_file("sdb", "size", "0");  // the card left the reader
    EXPECT_EQ(r.media_properties("sda1")->boolean(iokit::kWritableKey), false);
    EXPECT_FALSE(r.media_entry("sdb").has_value());
    // The partition's folder and size are still there; it goes because its disk has no media.
    EXPECT_FALSE(r.media_entry("sdb1").has_value());
    sys.remove("sda");
    // Removing the disk takes its partitions with it.
    EXPECT_FALSE(r.media_entry("sda2").has_value());
    // The mapped device stays in the list, at its head, though the disk under it is gone.
    EXPECT_EQ(r.bsd_names().front(), "dm-0");
}

TEST(RegistryContent, NamesOfPartitionTablesAndTypes) {
    // One call of content_name, which needs no tree. The flag whole picks the rule: a whole disk
    // goes by its table, or else by what it holds, and a partition by its entry. For example, 0x83
    // gives Linux although the tags also say ext4. A type of one byte without a name becomes upper
    // case, 0xda to 0xDA, while 0x1ff, which is more than a byte, comes back as written.
    struct row {
        ns::Dict tags;
        bool whole;
        const char* content;
    } rows[] = {
        {{{"PTTYPE", "gpt"}}, true, "GUID_partition_scheme"},
        {{{"PTTYPE", "dos"}}, true, "FDisk_partition_scheme"},
        {{{"PTTYPE", "mac"}}, true, "Apple_partition_scheme"},
        {{{"PTTYPE", "atari"}}, true, "atari"},
        // A whole disk without a table is a volume when it holds a file
        // system or an encrypted one; a table wins over a stray signature.
        {{{"TYPE", "vfat"}, {"USAGE", "filesystem"}}, true, "vfat"},
        {{{"TYPE", "ext4"}, {"USAGE", "filesystem"}}, true, "ext4"},
        {{{"TYPE", "crypto_LUKS"}, {"USAGE", "crypto"}}, true, "crypto_LUKS"},
        // An APFS container on the whole disk: the disk is the container's
        // store, named as a container partition is.
        {{{"TYPE", "apfs"}, {"USAGE", "filesystem"}}, true, "7C3457EF-0000-11AA-AA11-00306543ECAC"},
        {{{"PTTYPE", "gpt"}, {"TYPE", "vfat"}, {"USAGE", "filesystem"}}, true, "GUID_partition_scheme"},
        {{{"TYPE", "swap"}, {"USAGE", "other"}}, true, ""},
        {{{"TYPE", "LVM2_member"}, {"USAGE", "raid"}}, true, ""},
        {{{"TYPE", "vfat"}}, true, ""},
        {{}, true, ""},
        // A partition is named by its entry, never by its file system.
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x83"}, {"TYPE", "ext4"}, {"USAGE", "filesystem"}},
         false, "Linux"},
        {{{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_TYPE", "48465300-0000-11aa-aa11-00306543ecac"}}, false,
         "48465300-0000-11AA-AA11-00306543ECAC"},
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x7"}}, false, "Windows_NTFS"},
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x83"}}, false, "Linux"},
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xaf"}}, false, "Apple_HFS"},
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x5"}}, false, "DOS_Extended"},
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xda"}}, false, "0xDA"},
        {{{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x1ff"}}, false, "0x1ff"},
        {{{"PART_ENTRY_SCHEME", "mac"}, {"PART_ENTRY_TYPE", "Apple_Free"}}, false, "Apple_Free"},
        {{{"PART_ENTRY_SCHEME", "gpt"}}, false, ""},
    };
    // The expected content is printed on a failure, as the rows have no names; several expect "",
    // so the message alone does not always tell them apart.
    for (const auto& r : rows)
        EXPECT_EQ(iokit::content_name(r.tags, r.whole), r.content) << r.content;
}

}  // namespace

namespace {

// A SCSI unit whose serial page cannot be read (some USB bridges fail that
// read; here a folder stands in its place, whose read fails too): the disk
// is described all the same, without a serial.
TEST_F(Registry, ASerialPageThatCannotBeReadGivesNoSerialAndDescribesTheDisk) {
    // This has to be the device path given for sdb in SetUp, or the folder would be made beside
    // the disk and the test would pass without trying a failing read.
    const std::string page =
        sys.root() + "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/vpd_pg80";
    std::filesystem::create_directories(page);
    auto r = reg();
    const auto media = r.media_entry("sdb");
    ASSERT_TRUE(media.has_value());
    const auto device = r.ancestor(*media, iokit::kIOBlockStorageDeviceClass);
    ASSERT_TRUE(device.has_value());
    auto characteristic = [&](const char* key) {
        // The default is "?" and not "", so that a missing serial can be told from an empty one.
        return device->properties.valueAtPath({iokit::kDeviceCharacteristicsKey, key}).string().value_or("?");
    };
    // The product comes from another file of the same unit, so the failed read must cost the
    // serial alone.
    EXPECT_EQ(characteristic(iokit::kProductNameKey), "Cruzer Blade");
    EXPECT_EQ(characteristic(iokit::kSerialNumberKey), "?");
}

}  // namespace
