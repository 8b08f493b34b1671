// On-disk records, the field decoder, GPT's CRC-32, GUID byte orders and
// CHS values, each checked against values fixed by the formats themselves.
#include "daemon/partmap/apm.h"
#include "daemon/partmap/endian_fields.h"
#include "daemon/partmap/gpt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <zlib.h>

using namespace partmap;

namespace {

TEST(EndianFields, BytesOnDiskForEachWidthAndOrder) {
    be16 a{};
    a.set(0x4552);
    EXPECT_EQ(std::memcmp(a.bytes, "ER", 2), 0);
    be32 b{};
    b.set(0x4000037F);
    const std::uint8_t b_bytes[] = {0x40, 0x00, 0x03, 0x7F};
    EXPECT_EQ(std::memcmp(b.bytes, b_bytes, 4), 0);
    le32 c{};
    c.set(0x00010000);
    const std::uint8_t c_bytes[] = {0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(c.bytes, c_bytes, 4), 0);
    le64 d{};
    d.set(0x0123456789ABCDEFull);
    const std::uint8_t d_bytes[] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(std::memcmp(d.bytes, d_bytes, 8), 0);
    EXPECT_EQ(d.get(), 0x0123456789ABCDEFull);
    EXPECT_EQ(b.get(), 0x4000037Fu);
}

TEST(EndianFields, LoadRecordRefusesShortBuffers) {
    apm_entry_record r{};
    std::uint8_t buf[512] = {'P', 'M'};
    EXPECT_FALSE(load_record(r, buf, 511));
    EXPECT_FALSE(load_record(r, nullptr, 512));
    ASSERT_TRUE(load_record(r, buf, 512));
    EXPECT_EQ(r.signature.get(), apm_entry_signature);
}

// Field offsets of the records as the formats publish them.
TEST(Records, FieldOffsets) {
    EXPECT_EQ(offsetof(apm_block0, driver_count), 16u);
    EXPECT_EQ(offsetof(apm_block0, drivers), 18u);
    EXPECT_EQ(offsetof(apm_entry_record, start), 8u);
    EXPECT_EQ(offsetof(apm_entry_record, type), 48u);
    EXPECT_EQ(offsetof(apm_entry_record, status), 88u);
    EXPECT_EQ(offsetof(gpt_header_record, my_lba), 24u);
    EXPECT_EQ(offsetof(gpt_header_record, disk_guid), 56u);
    EXPECT_EQ(offsetof(gpt_header_record, table_crc), 88u);
    EXPECT_EQ(offsetof(gpt_entry_record, first_lba), 32u);
    EXPECT_EQ(offsetof(gpt_entry_record, name), 56u);
    EXPECT_EQ(offsetof(mbr_sector, disk_signature), 440u);
    EXPECT_EQ(offsetof(mbr_sector, slots), 446u);
    EXPECT_EQ(offsetof(mbr_sector, signature), 510u);
    EXPECT_EQ(offsetof(mbr_slot, start_lba), 8u);
}

TEST(GptCrc32, AgreesWithZlib) {
    // The standard check value, then buffers of several sizes against zlib.
    EXPECT_EQ(gpt_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(gpt_crc32("", 0), 0u);
    std::string data;
    for (int i = 0; i < 16384; ++i)
        data += static_cast<char>((i * 131) ^ (i >> 3));
    for (std::size_t n : {1u, 92u, 128u, 16384u}) {
        const auto expect = ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
        EXPECT_EQ(gpt_crc32(data.data(), n), expect) << n;
    }
}

TEST(Guids, StoredOrderAndText) {
    // The EFI system partition type as the UEFI specification shows it on disk.
    const std::uint8_t stored[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                     0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    std::uint8_t uuid[16];
    gpt_guid_to_uuid(stored, uuid);
    EXPECT_EQ(uuid_text(uuid), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    std::uint8_t parsed[16];
    ASSERT_TRUE(uuid_parse("c12a7328-f81f-11d2-ba4b-00a0c93ec93b", parsed));
    EXPECT_EQ(std::memcmp(parsed, uuid, 16), 0);
    std::uint8_t back[16];
    uuid_to_gpt_guid(parsed, back);
    EXPECT_EQ(std::memcmp(back, stored, 16), 0);
    for (const char* bad : {"", "C12A7328F81F11D2BA4B00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93",
                            "G12A7328-F81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B0"})
        EXPECT_FALSE(uuid_parse(bad, parsed)) << bad;
}

TEST(MbrChs, HeadSectorCylinderBytes) {
    struct row {
        std::uint64_t lba;
        std::uint8_t head, sector_byte, cylinder_low;
    } rows[] = {
        {0, 0, 1, 0},             // C0 H0 S1
        {1, 0, 2, 0},             // C0 H0 S2
        {62, 0, 63, 0},           // last sector of the first track
        {63, 1, 1, 0},            // next head
        {16064, 254, 63, 0},      // last sector of cylinder 0
        {16065, 0, 1, 1},         // cylinder 1
        {16065 * 256, 0, 1 | 0x40, 0},      // cylinder 256: bit 8 goes to the sector byte
        {16065 * 1023 + 16064, 254, 63 | 0xC0, 0xFF},
        {16450560, 254, 0xFF, 0xFF},        // beyond CHS: 1023/254/63
        {0xFFFFFFFFull, 254, 0xFF, 0xFF},
    };
    for (const auto& r : rows) {
        const auto chs = mbr_chs(r.lba);
        EXPECT_EQ(chs[0], r.head) << r.lba;
        EXPECT_EQ(chs[1], r.sector_byte) << r.lba;
        EXPECT_EQ(chs[2], r.cylinder_low) << r.lba;
    }
}

}  // namespace
