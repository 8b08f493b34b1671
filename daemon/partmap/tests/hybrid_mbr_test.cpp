// The hybrid MBR kept in step with the GPT, checked through sfdisk's view of
// sector 0 (the MBR nested in the GPT), mmls -t dos and sgdisk.
#include "daemon/partmap/gpt.h"
#include "base/byte_units.h"
#include "daemon/runner/mem_buf.h"
#include "support/partmap_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace partmap;
using pmtest::scratch;

namespace {

using KT::kMiB;

std::string sgdisk_drive(const scratch& s, std::uint64_t bytes, const std::vector<std::string>& args) {
    return pmtest::sgdisk_fixture(s.file("disk.img"), bytes, args);
}

using pmtest::request;

int add(const std::string& img, const pt_partition& r) {
    const int fd = gpt_open_device(img.c_str());
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return -1;
    const int result = gpt_addpi(fd, r, nullptr);
    gpt_close_device(fd);
    return result;
}

int remove(const std::string& img, std::uint32_t index) {
    const int fd = gpt_open_device(img.c_str());
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return -1;
    const int result = gpt_remove(fd, index);
    gpt_close_device(fd);
    return result;
}

std::vector<pt_partition> gpt_rows(const std::string& img) {
    std::vector<pt_partition> out;
    const int fd = gpt_open_device_readonly(img.c_str());
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return out;
    MemBuf buf = membuf_make(pt_list_increment);
    gpt_get_partitions(fd, &buf, pt_list_form::complete);
    for (int i = 0; i < buf.count; ++i)
        out.push_back(*membuf_at<pt_partition>(buf, static_cast<std::size_t>(i)));
    membuf_free(&buf);
    gpt_close_device(fd);
    return out;
}

const std::vector<std::string> efi_and_hfs = {"-n", "1:2048:+1M", "-t", "1:EF00", "-n", "2:0:+4M", "-t", "2:AF00"};

TEST(HybridMbr, AddingAWindowsPartitionMakesTheMbrHybrid) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB, efi_and_hfs);
    ASSERT_EQ(add(img, request("MSDOS", 12288, 4096, pt_flag_bootable)), 0);

    const auto mbr = pmtest::sfdisk_read(img, true);
    EXPECT_EQ(mbr.label, "dos");
    ASSERT_EQ(mbr.parts.size(), 3u);
    // 0xEE up to the end of the EFI system partition, then the partitions
    // after it in disk order.
    EXPECT_EQ(mbr.parts[0].type, "EE");
    EXPECT_EQ(mbr.parts[0].start, 1);
    EXPECT_EQ(mbr.parts[0].size, 4095);
    EXPECT_EQ(mbr.parts[1].type, "AF");
    EXPECT_EQ(mbr.parts[1].start, 4096);
    EXPECT_EQ(mbr.parts[1].size, 8192);
    EXPECT_FALSE(mbr.parts[1].bootable);
    EXPECT_EQ(mbr.parts[2].type, "B");
    EXPECT_EQ(mbr.parts[2].start, 12288);
    EXPECT_EQ(mbr.parts[2].size, 4096);
    EXPECT_TRUE(mbr.parts[2].bootable);

    // mmls reads the same MBR, and the GPT behind it is whole.
    const auto rows = pmtest::mmls_read(img, "dos");
    int slots = 0;
    for (const auto& r : rows)
        if (r.slot.find(':') != std::string::npos)
            ++slots;
    EXPECT_EQ(slots, 3);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    EXPECT_EQ(pmtest::sgdisk_read(img).parts.size(), 3u);
    EXPECT_EQ(pmtest::sfdisk_read(img).label, "gpt");

    // The listing reports the active slot.
    const auto rows_listed = gpt_rows(img);
    ASSERT_EQ(rows_listed.size(), 3u);
    EXPECT_EQ(rows_listed[2].flags & pt_flag_bootable, pt_flag_bootable);
    EXPECT_EQ(rows_listed[1].flags & pt_flag_bootable, 0u);
}

TEST(HybridMbr, NonWindowsAddLeavesAProtectiveMbrAlone) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB, efi_and_hfs);
    const auto before = pmtest::read_bytes(img, 0, 512);
    for (const char* type : {"hfs", "ufs", "Hidden_HFS", "efi"})
        ASSERT_EQ(add(img, request(type, 0, 1000)), 0) << type;
    EXPECT_EQ(pmtest::read_bytes(img, 0, 512), before);
}

TEST(HybridMbr, LinuxBytesAndBootableFlagFollowTheRequest) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB, efi_and_hfs);
    ASSERT_EQ(add(img, request("NTFS", 12288, 1024, pt_flag_bootable)), 0);  // makes the MBR hybrid
    // A later add that is not bootable keeps the existing slot's type byte
    // and active flag.
    ASSERT_EQ(add(img, request("hfs", 13312, 1024)), 0);
    auto mbr = pmtest::sfdisk_read(img, true);
    ASSERT_EQ(mbr.parts.size(), 4u);
    EXPECT_EQ(mbr.parts[2].type, "7");
    EXPECT_TRUE(mbr.parts[2].bootable);
    EXPECT_EQ(mbr.parts[3].type, "AF");
    ASSERT_EQ(remove(img, 4), 0);
    // A bootable add takes the active flag: one active slot at a time.
    ASSERT_EQ(add(img, request("linux", 14336, 2048, pt_flag_bootable)), 0);
    mbr = pmtest::sfdisk_read(img, true);
    ASSERT_EQ(mbr.parts.size(), 4u);
    EXPECT_EQ(mbr.parts[2].type, "7");
    EXPECT_FALSE(mbr.parts[2].bootable);
    EXPECT_EQ(mbr.parts[3].type, "83");
    EXPECT_TRUE(mbr.parts[3].bootable);
    // The listing names basic-data partitions after their slot's type.
    const auto rows = gpt_rows(img);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_STREQ(rows[2].type, "NTFS");
    EXPECT_STREQ(rows[3].type, "linux");
}

TEST(HybridMbr, ListingNamesWithoutASlot) {
    scratch s;
    // Basic data without a hybrid MBR: "MSDOS".
    const std::string img = sgdisk_drive(s, 16 * kMiB, {"-n", "1:2048:+1M", "-t", "1:0700"});
    const auto rows = gpt_rows(img);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].type, "MSDOS");
    EXPECT_EQ(rows[0].flags, 0u);
}

TEST(HybridMbr, RemovingTheLastWindowsPartitionRestoresAProtectiveMbr) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB, efi_and_hfs);
    ASSERT_EQ(add(img, request("MSDOS", 12288, 4096)), 0);
    ASSERT_EQ(pmtest::sfdisk_read(img, true).parts.size(), 3u);
    ASSERT_EQ(remove(img, 3), 0);
    const auto mbr = pmtest::sfdisk_read(img, true);
    ASSERT_EQ(mbr.parts.size(), 1u);
    EXPECT_EQ(mbr.parts[0].type, "EE");
    EXPECT_EQ(mbr.parts[0].start, 1);
    EXPECT_EQ(mbr.parts[0].size, static_cast<std::int64_t>(16 * kMiB / 512) - 1);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
}

TEST(HybridMbr, RemovingOneOfTwoWindowsPartitionsRebuildsTheSlots) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB, efi_and_hfs);
    ASSERT_EQ(add(img, request("MSDOS", 12288, 2048)), 0);
    ASSERT_EQ(add(img, request("MSDOS", 14336, 2048)), 0);
    ASSERT_EQ(remove(img, 3), 0);
    const auto mbr = pmtest::sfdisk_read(img, true);
    ASSERT_EQ(mbr.parts.size(), 3u);
    EXPECT_EQ(mbr.parts[1].type, "AF");
    EXPECT_EQ(mbr.parts[2].type, "B");
    EXPECT_EQ(mbr.parts[2].start, 14336);
}

TEST(HybridMbr, EfiPartitionInTheThirdEntryIsRefused) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB,
                                         {"-n", "1:2048:+1M", "-t", "1:AF00", "-n", "2:0:+1M", "-t", "2:AF00",
                                          "-n", "3:0:+1M", "-t", "3:EF00"});
    const auto before = pmtest::read_bytes(img, 0, 512);
    pmtest::trace_capture trace;
    // The add itself succeeds; only the MBR step is refused.
    ASSERT_EQ(add(img, request("MSDOS", 8192, 2048)), 0);
    EXPECT_TRUE(trace.contains("gpt_efi: invalid EFI partition"));
    EXPECT_EQ(pmtest::read_bytes(img, 0, 512), before);
    EXPECT_EQ(pmtest::sgdisk_read(img).parts.size(), 4u);
}

TEST(HybridMbr, UnknownTypesGetDaAndAWarning) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB,
                                         {"-n", "1:2048:+1M", "-t", "1:EF00", "-n", "2:0:+1M", "-t", "2:8300"});
    pmtest::trace_capture trace(0);  // the warning is written at every level
    ASSERT_EQ(add(img, request("MSDOS", 8192, 2048)), 0);
    const auto mbr = pmtest::sfdisk_read(img, true);
    ASSERT_EQ(mbr.parts.size(), 3u);
    EXPECT_EQ(mbr.parts[1].type, "DA");
    EXPECT_EQ(mbr.parts[1].start, 4096);
    EXPECT_TRUE(trace.contains("GPT Warning: (" + img +
                               ") part at index 2 with type 0FC63DAF-8483-4772-8E79-3D69D8477DE4 added to MBR as an "
                               "unknown type"));
}

TEST(HybridMbr, OnlyThreePartitionsFitBehindTheProtectiveSlot) {
    scratch s;
    const std::string img = sgdisk_drive(s, 32 * kMiB,
                                         {"-n", "1:2048:+1M", "-t", "1:EF00", "-n", "2:0:+1M", "-t", "2:AF00",
                                          "-n", "3:0:+1M", "-t", "3:AF00", "-n", "4:0:+1M", "-t", "4:AF00"});
    ASSERT_EQ(add(img, request("MSDOS", 20480, 2048)), 0);
    const auto mbr = pmtest::sfdisk_read(img, true);
    ASSERT_EQ(mbr.parts.size(), 4u);
    EXPECT_EQ(mbr.parts[3].start, 8192);  // the new partition found no slot
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
}

TEST(HybridMbr, SavedSectorComesBackWhole) {
    scratch s;
    const std::string img = sgdisk_drive(s, 16 * kMiB, efi_and_hfs);
    ASSERT_EQ(add(img, request("MSDOS", 12288, 4096, pt_flag_bootable)), 0);
    // Some boot code and a disk signature, to see that all of sector 0 returns.
    std::vector<std::uint8_t> boot(440);
    for (std::size_t i = 0; i < boot.size(); ++i)
        boot[i] = static_cast<std::uint8_t>(i * 7);
    pmtest::write_bytes(img, 0, boot);
    pmtest::write_bytes(img, 440, {0x12, 0x34, 0x56, 0x78});
    const auto hybrid = pmtest::read_bytes(img, 0, 512);

    std::uint8_t saved[512];
    int fd = gpt_open_device(img.c_str());
    ASSERT_GE(fd, 0);
    gpt_save_mbr(fd, saved);
    EXPECT_EQ(std::vector<std::uint8_t>(saved, saved + 512), hybrid);
    ASSERT_EQ(gpt_create(fd, 128), 0);
    gpt_close_device(fd);
    EXPECT_NE(pmtest::read_bytes(img, 0, 512), hybrid);

    fd = gpt_open_device(img.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(gpt_setmbr(fd, saved), 0);
    gpt_close_device(fd);
    EXPECT_EQ(pmtest::read_bytes(img, 0, 512), hybrid);

    // A protective-only sector is not written back, and saving from a
    // protective MBR gives zeros.
    std::uint8_t protective[512] = {};
    std::memcpy(protective, hybrid.data(), 512);
    std::memset(protective + 446 + 16, 0, 48);
    fd = gpt_open_device(img.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gpt_setmbr(fd, protective), 0);
    gpt_close_device(fd);
    EXPECT_EQ(pmtest::read_bytes(img, 0, 512), hybrid);

    scratch t;
    const std::string plain = sgdisk_drive(t, 8 * kMiB, {"-n", "1:0:+1M"});
    fd = gpt_open_device_readonly(plain.c_str());
    ASSERT_GE(fd, 0);
    std::memset(saved, 0xAB, sizeof saved);
    gpt_save_mbr(fd, saved);
    gpt_close_device(fd);
    EXPECT_TRUE(std::all_of(saved, saved + 512, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
