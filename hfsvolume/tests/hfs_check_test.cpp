// The full check and the repair on volumes with one damage each: the
// independent checker sees the damage first, and after the repair passes
// with every file's bytes as they were; damage beyond the repair and a
// clean volume are left byte for byte.
#include "hfsvolume/hfs_check.h"
#include "base/byte_units.h"

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/tests/support/hfs_volume_support.h"

namespace {

using hfs_test::hfsplus_check;
using hfs_test::run;
using hfs_test::scratch_dir;
using hfs_volume_test::be32_at;
using hfs_volume_test::opened_volume;

using KT::kMiB;
// Header field offsets are added to this where the image is written: kHeader + 48 is freeBlocks,
// kHeader + 32 is fileCount.
constexpr std::uint64_t kHeader = 1024;

// Adds to one big-endian 32-bit field, modulo 2^32. A carry does not reach the bytes before it,
// which matters when the field is the low half of a 64-bit number.
void add_to(const std::string& image, std::size_t offset, int delta)
{
    auto field = hfs_test::read_bytes(image, offset, 4);
    hfs_volume_test::put_be32(field, 0, be32_at(field, 0) + static_cast<std::uint32_t>(delta));
    hfs_test::write_bytes(image, offset, field);
}

// Toggles the bit whatever its state, so the caller must know whether the block is in use. Block
// 10, for example, is mask 0x20 in byte 1. The bitmap is found through the allocation file's first
// extent alone (16 bytes into the fork record at 112), so the bit has to lie within that extent.
void flip_bit(const std::string& image, std::uint32_t block)
{
    const auto vh = hfs_test::read_bytes(image, kHeader, 512);
    const std::uint64_t b = be32_at(vh, 40);
    const std::uint64_t bitmap = be32_at(vh, 112 + 16) * b;
    auto byte = hfs_test::read_bytes(image, bitmap + block / 8, 1);
    byte[0] ^= static_cast<std::uint8_t>(0x80u >> (block % 8));
    hfs_test::write_bytes(image, bitmap + block / 8, byte);
}

// The byte offset of the catalog's first leaf node and the node size.
std::pair<std::uint64_t, std::uint32_t> first_leaf(const std::string& image)
{
    const auto vh = hfs_test::read_bytes(image, kHeader, 512);
    const std::uint64_t catalog = be32_at(vh, 272 + 16) * std::uint64_t{be32_at(vh, 40)};
    // Skips the 14-byte node descriptor to reach the header record, where firstLeafNode is at 10
    // and nodeSize at 18. The result is right as long as the leaf lies in the catalog's first
    // extent: node 1 with 4096-byte nodes is 4096 bytes past the catalog's start.
    const auto header = hfs_test::read_bytes(image, catalog + 14, 106);
    const std::uint32_t node_size = static_cast<std::uint32_t>(header[18] << 8 | header[19]);
    return {catalog + be32_at(header, 10) * std::uint64_t{node_size}, node_size};
}

struct Damage {
    const char* name;
    std::function<void(const std::string& image)> apply;
};

// Each entry spoils one value that the rest of the volume still determines: the counts and the
// valence follow from the catalog and the bitmap, the bitmap from the extents in use, and the
// alternate header from the primary.
std::vector<Damage> repairable()
{
    return {
        {"a wrong free count", [](const std::string& image) { add_to(image, kHeader + 48, 3); }},
        {"a wrong file count", [](const std::string& image) { add_to(image, kHeader + 32, 1); }},
        {"a used block marked free",
         [](const std::string& image) {
             const auto vh = hfs_test::read_bytes(image, kHeader, 512);
             // This block is certainly in use, so the toggle clears its bit.
             flip_bit(image, be32_at(vh, 272 + 16));  // the catalog's first block
         }},
        {"a free block marked used",
         [](const std::string& image) {
             const auto vh = hfs_test::read_bytes(image, kHeader, 512);
             flip_bit(image, be32_at(vh, 44) / 2);  // the middle of a mostly empty volume
         }},
        {"a folder valence",
         [](const std::string& image) {
             const auto [leaf, size] = first_leaf(image);
             const auto node = hfs_test::read_bytes(image, leaf, size);
             // The node's last two bytes hold the offset of record 0, which is the root folder
             // because its parent ID, 1, sorts first. The key takes 2 bytes plus keyLength, and
             // the valence follows 4 bytes into the data. For a three-letter volume name keyLength
             // is 6 + 6 = 12, so the valence is 18 bytes into the record.
             const std::uint32_t record = static_cast<std::uint32_t>(node[size - 2] << 8 | node[size - 1]);
             const std::uint32_t key = 2u + static_cast<std::uint32_t>(node[record] << 8 | node[record + 1]);
             add_to(image, leaf + record + key + 4, 2);  // the root folder's valence
         }},
        {"a broken alternate header",
         [](const std::string& image) {
             // Zeroes just the 512 bytes of the alternate header; the last 512 bytes of the image
             // stay as they are.
             hfs_test::write_bytes(image, hfs_volume_test::file_size(image) - 1024, std::vector<std::uint8_t>(512, 0));
         }},
    };
}

std::string make_volume(const scratch_dir& dir, std::vector<std::string>* contents)
{
    newfs_hfs::format_options options;
    options.journaled = true;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 8 * kMiB, options);
    const std::vector<std::string> files = {hfs_test::make_random_image(dir, "one.bin", 70000),
                                            hfs_test::make_random_image(dir, "two.bin", 300000)};
    EXPECT_EQ(run({hfsplus_check(), "addfiles", image, files[0], files[1]}).status, 0);
    // The reference contents are read back before any damage, by the same command that reads them
    // after the repair. The order matters: contents[0] is one.bin and contents[1] is two.bin.
    for (const char* name : {"one.bin", "two.bin"}) contents->push_back(run({hfsplus_check(), "cat", image, name}).out);
    return image;
}

TEST(HFSCheck, EachCommonDamageIsFoundAndRepairedWithEveryFileIntact)
{
    for (const auto& damage : repairable()) {
        scratch_dir dir;
        std::vector<std::string> contents;
        const std::string image = make_volume(dir, &contents);
        damage.apply(image);
        // If the independent checker did not see the damage, its approval after the repair would
        // prove nothing.
        ASSERT_NE(run({hfsplus_check(), "check", image}).status, 0) << damage.name << ": the oracle saw no damage";
        // Opened only after the damage, so the header record in memory holds the damaged values
        // too.
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0) << damage.name;
        hfs_check_result found;
        // Verify returns 0 even when it finds damage; the findings are in the result, and
        // structural tells damage the repair refuses from damage it takes on.
        ASSERT_EQ(hfs_volume_verify(v.get(), &found), 0);
        EXPECT_FALSE(found.problems.empty()) << damage.name << " was not found";
        EXPECT_FALSE(found.structural) << damage.name;
        hfs_check_result after;
        EXPECT_EQ(hfs_volume_repair(v.get(), &after), 0) << damage.name << ": " << ::testing::PrintToString(after.problems);
        // The volume is still open here, so the repair must have put its changes into the image
        // before it returned.
        const auto check = run({hfsplus_check(), "check", image});
        EXPECT_EQ(check.status, 0) << damage.name << ":\n" << check.out;
        EXPECT_EQ(run({hfsplus_check(), "cat", image, "one.bin"}).out, contents[0]) << damage.name;
        EXPECT_EQ(run({hfsplus_check(), "cat", image, "two.bin"}).out, contents[1]) << damage.name;
    }
}

TEST(HFSCheck, ACleanVolumeAndDamageBeyondTheRepairAreLeftByteForByte)
{
    const std::vector<Damage> cases = {
        {"no damage", [](const std::string&) {}},
        {"a scribbled catalog node",
         [](const std::string& image) {
             const auto [leaf, size] = first_leaf(image);
             std::vector<std::uint8_t> noise(size);
             // A fixed seed gives the same noise in every run, so a failure can be repeated. The
             // unsigned arithmetic wraps modulo 2^32, and bits 16 to 23 become the byte.
             std::uint32_t x = 12345;
             for (auto& byte : noise) byte = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
             hfs_test::write_bytes(image, leaf, noise);
         }},
        {"a journal with a transaction",
         [](const std::string& image) {
             const auto vh = hfs_test::read_bytes(image, kHeader, 512);
             const std::uint64_t b = be32_at(vh, 40);
             // Header field 12 is the journal info block's number. At byte 36 that block holds the
             // journal's 64-bit offset, read here as two big-endian halves.
             const auto info = hfs_test::read_bytes(image, be32_at(vh, 12) * b, 52);
             std::uint64_t offset = std::uint64_t{be32_at(info, 36)} << 32 | be32_at(info, 40);
             // A journal is empty when its start and end are equal; moving the end on by 512 bytes
             // makes it look as if a transaction were waiting to be replayed.
             add_to(image, offset + 20, 512);  // the journal's end, low word
         }},
        {"a block count far beyond the device",
         [](const std::string& image) {
             std::vector<std::uint8_t> field(4);
             // With 4096-byte blocks this claims almost 16 TiB in an 8 MiB image. The volume must
             // still open, so that verify is what meets the impossible count.
             hfs_volume_test::put_be32(field, 0, 0xFFFFFFFF);
             hfs_test::write_bytes(image, kHeader + 44, field);  // totalBlocks
         }},
    };
    for (const auto& damage : cases) {
        scratch_dir dir;
        std::vector<std::string> contents;
        const std::string image = make_volume(dir, &contents);
        damage.apply(image);
        // The name selects the expected outcome as well as labelling messages, so this text has to
        // match the entry in the table.
        const bool clean = std::string(damage.name) == "no damage";
        EXPECT_EQ(run({hfsplus_check(), "check", image}).status == 0, clean) << damage.name;
        // Taken after the damage and before the open, so the comparison at the end covers the
        // open, the verify and the repair together.
        const auto before = hfs_volume_test::file_bytes(image);
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        hfs_check_result found;
        ASSERT_EQ(hfs_volume_verify(v.get(), &found), 0);
        EXPECT_EQ(found.problems.empty(), clean) << damage.name;
        EXPECT_EQ(found.structural, !clean) << damage.name;
        hfs_check_result after;
        // A clean volume gives 0 with nothing to do; structural damage gives EINVAL, and neither
        // may write.
        EXPECT_EQ(hfs_volume_repair(v.get(), &after), clean ? 0 : EINVAL) << damage.name;
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two
        // images of 8 MiB.
        EXPECT_TRUE(hfs_volume_test::file_bytes(image) == before) << damage.name << ": the volume was written";
    }
}

} // namespace
