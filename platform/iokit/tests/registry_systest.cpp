#include "platform/iokit/registry.h"

#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// lsblk reads the same sysfs facts through its own code; blkid reads the
// content with libblkid's command line. Every field the registry gives for
// `name` is held against theirs.
void expect_agrees_with_lsblk(const iokit::registry& reg, const std::string& name) {
    SCOPED_TRACE(name);
    const auto rows = velmora_test::key_value_rows(velmora_test::command_output("lsblk -P -b -d -O /dev/" + name));
    ASSERT_EQ(rows.size(), 1u);
    auto lsblk = rows[0];
    const auto media = reg.media_entry(name);
    ASSERT_TRUE(media.has_value());
    const ns::Dict& p = media->properties;
    EXPECT_EQ(std::to_string(p.uint64(iokit::kSizeKey).value_or(0)), lsblk["SIZE"]);
    EXPECT_EQ(std::to_string(p.uint64(iokit::kBSDMajorKey).value_or(0)) + ":" +
                  std::to_string(p.uint64(iokit::kBSDMinorKey).value_or(0)),
              lsblk["MAJ:MIN"]);
    EXPECT_EQ(p.boolean(iokit::kWritableKey).value_or(false), lsblk["RO"] == "0");
    EXPECT_EQ(p.boolean(iokit::kRemovableKey).value_or(true), lsblk["RM"] == "1");
    EXPECT_EQ(p.boolean(iokit::kWholeKey).value_or(false), lsblk["TYPE"] != "part");
    EXPECT_EQ(std::to_string(p.uint64(iokit::kPreferredBlockSizeKey).value_or(0)), lsblk["LOG-SEC"]);
    const auto device = reg.ancestor(*media, iokit::kIOBlockStorageDeviceClass);
    ASSERT_TRUE(device.has_value());
    const ns::Dict dc = device->properties.dict(iokit::kDeviceCharacteristicsKey).value_or(ns::Dict{});
    EXPECT_EQ(std::to_string(dc.uint64(iokit::kPhysicalBlockSizeKey).value_or(0)), lsblk["PHY-SEC"]);
    EXPECT_EQ(dc.string(iokit::kMediumTypeKey).value_or(""), lsblk["ROTA"] == "1" ? "Rotational" : "Solid State");
    if (!lsblk["MODEL"].empty()) {
        EXPECT_EQ(dc.string(iokit::kProductNameKey).value_or(""), lsblk["MODEL"]);
    }
    // The bus as lsblk names it (its transport, else the subsystems the
    // device hangs on): a virtio disk is a disk of the machine on Virtio.
    std::string bus;
    if (lsblk["TRAN"] == "sata") bus = "SATA";
    if (lsblk["TRAN"] == "usb") bus = "USB";
    if (lsblk["TRAN"] == "nvme") bus = "PCI-Express";
    if (lsblk["TRAN"].empty() && lsblk["SUBSYSTEMS"].find(":virtio:") != std::string::npos) bus = "Virtio";
    if (!bus.empty() && lsblk["TYPE"] == "disk") {
        EXPECT_EQ(device->properties.valueAtPath({iokit::kProtocolCharacteristicsKey, iokit::kPhysicalInterconnectKey})
                      .string()
                      .value_or(""),
                  bus);
    }
    if (lsblk["TYPE"] == "part") {
        const auto disk = reg.parent(*media);
        ASSERT_TRUE(disk.has_value());
        EXPECT_EQ(disk->properties.string(iokit::kBSDNameKey), lsblk["PKNAME"]);
    }
    if (lsblk["TYPE"] == "loop") {
        const auto path = device->properties.valueAtPath(
            {iokit::kProtocolCharacteristicsKey, iokit::kVirtualInterfaceLocationPathKey});
        std::string backing = velmora_test::command_output("losetup -n -O BACK-FILE /dev/" + name);
        while (!backing.empty() && (backing.back() == '\n' || backing.back() == ' '))
            backing.pop_back();
        EXPECT_EQ(path.data().value_or(ns::Data()).view(), backing);
    }
}

void expect_agrees_with_blkid(const iokit::registry& reg, const std::string& name) {
    SCOPED_TRACE(name);
    auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export /dev/" + name));
    const ns::Dict p = reg.media_properties(name).value_or(ns::Dict{});
    if (!tags["PART_ENTRY_TYPE"].empty()) {
        // GPT partitions: the type and the unique GUID, upper case.
        EXPECT_EQ(p.string(iokit::kContentKey), upper(tags["PART_ENTRY_TYPE"]));
        EXPECT_EQ(p.string(iokit::kUUIDKey), upper(tags["PART_ENTRY_UUID"]));
        EXPECT_EQ(p.uint64(iokit::kPartitionIDKey).value_or(0), std::stoull(tags["PART_ENTRY_NUMBER"]));
        EXPECT_EQ(p.uint64(iokit::kBaseKey).value_or(0), std::stoull(tags["PART_ENTRY_OFFSET"]) * 512);
    } else {
        EXPECT_EQ(tags["PTTYPE"], "gpt");
        EXPECT_EQ(p.string(iokit::kContentKey), "GUID_partition_scheme");
    }
}

TEST(RegistryOnThisMachine, EveryBlockDeviceAgreesWithLsblk) {
    if (::access("/usr/bin/lsblk", X_OK) != 0)
        GTEST_SKIP() << "lsblk is not installed";
    // The machine's own disks are only read from sysfs, never opened.
    iokit::registry reg("/sys", [](const std::string&) { return ns::Dict{}; });
    const auto names = reg.bsd_names();
    if (names.empty())
        GTEST_SKIP() << "this machine shows no block device with media";
    for (const auto& name : names) {
        // Other tests attach and detach loop devices meanwhile.
        if (name.rfind("loop", 0) == 0)
            continue;
        expect_agrees_with_lsblk(reg, name);
    }
}

TEST(RegistryOnThisMachine, AttachedLoopDeviceWithPartitions) {
    velmora_test::ScratchDir dir("iokit_registry_loop");
    const std::string image = dir / "disk.img";
    velmora_test::writeFile(image, std::string());
    ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
    const std::string make = "sgdisk -n1:2048:+2M -t1:EF00 -c1:Boot -n2:0:0 -t2:AF00 '" + image + "' >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);

    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    iokit::registry reg;
    expect_agrees_with_lsblk(reg, loop->name());
    expect_agrees_with_blkid(reg, loop->name());
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& part : parts) {
        expect_agrees_with_lsblk(reg, part);
        expect_agrees_with_blkid(reg, part);
    }
    EXPECT_EQ(reg.media_properties(parts[1])->string(iokit::kContentKey), "48465300-0000-11AA-AA11-00306543ECAC");
    EXPECT_EQ(reg.media_entry(parts[0])->name, "Boot");
    EXPECT_EQ(reg.media_properties(loop->name())->boolean(iokit::kLeafKey), false);

    // Reads through the device count in its driver's statistics.
    auto read_bytes = [&] {
        const auto driver = reg.ancestor(reg.media_entry(parts[1]).value(), iokit::kIOBlockStorageDriverClass);
        return driver.value().properties.valueAtPath({iokit::kStatisticsKey, iokit::kStatisticsReadBytesKey}).uint64();
    };
    const auto before = read_bytes();
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(std::system(("dd if=" + loop->device() + " of=/dev/null bs=4096 count=16 iflag=direct 2>/dev/null").c_str()),
              0);
    EXPECT_GE(read_bytes().value_or(0), *before + 16 * 4096);

    const std::string name = loop->name();
    const std::string first_part = parts[0];
    ASSERT_TRUE(loop->detach());
    // While another program still has the device open (a probe of another
    // test), the kernel finishes the detach at its last close: the entries
    // go then. The kernel hands a freed loop device to the next program
    // that asks, and other programs on this machine attach images too: the
    // name's entry is ours to check for only while no other image stands
    // behind it.
    bool gone = false, partition_gone = false;
    std::string backing;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        gone = !reg.media_entry(name).has_value();
        partition_gone = !reg.media_entry(first_part).has_value();
        backing = velmora_test::trimmed(
            velmora_test::command_output("losetup -n -O BACK-FILE /dev/" + name + " 2>/dev/null"));
        if (!backing.empty() && backing != image)
            GTEST_SKIP() << "another program attached " << backing << " as " << name << " at once";
        if (gone && partition_gone)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(partition_gone);
}

}  // namespace
