// The volume header, header rewrites, the allocation scan and fork reads,
// judged against the independent HFS+ checker, sleuthkit and libblkid on
// volumes made by newfs_hfs and by xorriso.
#include "hfsvolume/hfs_volume.h"
#include "base/byte_units.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/hfs_io_internal.h"
#include "hfsvolume/metadata_estimate.h"
#include "hfsvolume/tests/support/hfs_volume_support.h"

namespace {

using hfs_test::checker_info;
using hfs_test::hfsplus_check;
using hfs_test::run;
using hfs_test::scratch_dir;
using hfs_volume_test::opened_volume;

using KT::kMiB;

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7F.
std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Zero-padded lower-case hex, so 42 gives 000000000000002a and text comparisons see leading zeros;
// the buffer holds 16 digits and the terminator.
std::string hex64(std::uint64_t v)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// The name is copied into a local buffer before the catalog is freed. A failed open comes back as
// a marker string, so the caller's comparison fails with something readable instead of ending the
// test.
std::string volume_name(hfs_volume* volume)
{
    hfs_catalog* catalog = nullptr;
    if (hfs_catalog_open(volume, &catalog) != 0) return "<no catalog>";
    char name[512];
    hfs_catalog_volume_name(catalog, name, sizeof name);
    hfs_catalog_free(catalog);
    return name;
}

// Every field that the checker reports must read the same through the
// library.
void expect_same_as_checker(const std::string& image, const std::string& expected_name_nfc)
{
    auto info = checker_info(image);
    // The ASSERT_ checks here leave this helper only, not the test that called it. An empty report
    // stops the comparison early, since each later line would otherwise fail without saying why.
    ASSERT_FALSE(info.empty());
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);
    ASSERT_NE(v.get(), nullptr);
    const hfs_plus_volume_header& h = v->header;
    // The 16-bit signature is split high byte first into two characters, so 0x482B becomes "H+"
    // and 0x4858 becomes "HX", the form the checker prints.
    std::string signature{static_cast<char>(h.signature.get() >> 8), static_cast<char>(h.signature.get() & 0xFF)};
    EXPECT_EQ(signature, info["signature"]);
    EXPECT_EQ(std::to_string(h.version.get()), info["version"]);
    EXPECT_EQ(std::to_string(h.attributes.get()), info["attributes"]);
    EXPECT_EQ((h.attributes.get() & kHFSVolumeJournaledBit) != 0 ? "true" : "false", info["journaled"]);
    EXPECT_EQ(std::to_string(v->block_size), info["blockSize"]);
    EXPECT_EQ(std::to_string(v->total_blocks), info["totalBlocks"]);
    EXPECT_EQ(std::to_string(h.freeBlocks.get()), info["freeBlocks"]);
    EXPECT_EQ(std::to_string(h.fileCount.get()), info["fileCount"]);
    EXPECT_EQ(std::to_string(h.folderCount.get()), info["folderCount"]);
    EXPECT_EQ(hex64(hfs_volume_id(v.get())), lower(info["volumeID"]));
    // The field holds four characters and no terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.lastMountedVersion), 4), info["lastMountedVersion"]);
    EXPECT_EQ(std::to_string(v->device_size), info["imageSize"]);
    EXPECT_EQ(v->device_block_size, 512u);  // an image file stands in for a 512-byte-sector device
    EXPECT_EQ(v->embed_offset, 0u);

    std::uint8_t uuid[16];
    hfs_volume_uuid(v.get(), uuid);
    EXPECT_EQ(hfs_uuid_string(uuid), info["uuid"]);

    hfs_catalog* catalog = nullptr;
    ASSERT_EQ(hfs_catalog_open(v.get(), &catalog), 0);
    hfs_bt_header_rec header;
    // The header record follows the node descriptor in the B-tree's header node. It is copied out
    // with memcpy so that the read does not depend on the alignment of the node buffer.
    std::memcpy(&header, catalog->header_node + sizeof(hfs_bt_node_descriptor), sizeof header);
    EXPECT_EQ(std::to_string(header.keyCompareType), info["keyCompareType"]);
    const char* message = nullptr;
    // The library's own check of the catalog header has to accept the same volume whose fields
    // were just compared.
    EXPECT_EQ(hfs_catalog_check_header(catalog, &message), 0);
    char name[512];
    hfs_catalog_volume_name(catalog, name, sizeof name);
    // The checker shows the name as stored (decomposed); the library gives
    // it composed.
    EXPECT_EQ(std::string(name), expected_name_nfc);
    // Only EXPECT_ checks stand between the successful open and this call, so a failed comparison
    // cannot return early and leak the catalog.
    hfs_catalog_free(catalog);
}

// One volume to format and read back. The name is both the input to the formatter and the text
// expected from the catalog, so it has to be in composed form.
struct header_case {
    const char* label;
    std::uint64_t size;
    std::uint32_t block_size;
    bool journaled;
    bool case_sensitive;
    const char* name;       // as given to newfs_hfs (composed)
};

// The rows mix block sizes from 512 to 16384 with and without journaling and case sensitivity. The
// accented name makes the library recompose what the volume stores decomposed. The last size gives
// 6145 blocks of 1 KiB, an odd count that is no multiple of 4 KiB.
const header_case kHeaderCases[] = {
    {"hfs_plus_4k", 8 * kMiB, 4096, false, false, "Plain"},
    {"journaled_512", 12 * kMiB, 512, true, false, "Small Blocks"},
    {"hfsx_journaled_16k", 40 * kMiB, 16384, true, true, "Caf\xC3\xA9 \xC3\xBCn\xC3\xAF"},
    {"hfsx_1k", 6 * kMiB + 1024, 1024, false, true, "One K"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// header_case. Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.label; }

// The parameterized tests are registered as Volumes/HeaderRead, which keeps them apart from the
// plain TEST(HeaderRead, ...) cases below, which do not use this class as their fixture.
class HeaderRead : public ::testing::TestWithParam<header_case> {};

TEST_P(HeaderRead, MatchesTheIndependentChecker)
{
    const header_case& c = GetParam();
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = c.name;
    options.block_size = c.block_size;
    options.journaled = c.journaled;
    options.case_sensitive = c.case_sensitive;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", c.size, options);
    ASSERT_FALSE(image.empty());
    expect_same_as_checker(image, c.name);
}

// The label becomes part of the test name, so labels must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, HeaderRead, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Repeats the comparison on a volume that newfs_hfs did not write, so an error shared by the
// formatter and the library cannot hide. It is skipped with the helper's reason when no image
// could be made.
TEST(HeaderRead, VolumeWrittenByXorrisoMatchesTheChecker)
{
    scratch_dir dir;
    std::string why;
    std::string image = hfs_volume_test::make_xorriso_volume(dir, "XORRISO VOL", &why);
    if (image.empty()) GTEST_SKIP() << why;
    expect_same_as_checker(image, "XORRISO VOL");
}

TEST(HeaderRead, UuidAgreesWithBlkid)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);
    std::uint8_t uuid[16];
    hfs_volume_uuid(v.get(), uuid);
    // Only the library's text is lowered, because the comparison is about the digits and not their
    // case.
    EXPECT_EQ(lower(hfs_uuid_string(uuid)), hfs_test::blkid_probe(image)["UUID"]);
}

// One valid image is reused: each case overwrites the same four bytes, so the previous bad value
// is gone and the rest of the header stays valid. The refusal can then come only from the block
// size.
TEST(HeaderRead, RefusesWhatIsNotHfsPlus)
{
    scratch_dir dir;
    std::string random = hfs_test::make_random_image(dir, "random.img", 64 * 1024);
    std::string good = hfs_test::make_hfs_image(dir, "good.img", 4 * kMiB, {});
    ASSERT_FALSE(good.empty());

    struct refusal {
        const char* label;
        std::uint32_t block_size;  // written over a good header
    };
    // Block sizes that would make later arithmetic divide by zero (8 B^2
    // wraps to 0 for B = 2^31), or walk partial sectors.
    const refusal cases[] = {{"zero", 0},
                             {"not a power of two", 3000},
                             {"below a sector", 256},
                             {"2^31, above the format's 1 GiB", 0x80000000u}};
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.label);
        std::vector<std::uint8_t> field(4);
        hfs_volume_test::put_be32(field, 0, r.block_size);
        // The volume header starts at byte 1024 and blockSize lies 40 bytes into it. The alternate
        // header near the end of the image stays intact, so this also shows that the open does not
        // fall back to it.
        hfs_test::write_bytes(good, 1024 + 40, field);
        opened_volume v(good, O_RDONLY);
        EXPECT_EQ(v.result(), EINVAL);
        EXPECT_EQ(v.get(), nullptr);
    }

    opened_volume noise(random, O_RDONLY);
    EXPECT_EQ(noise.result(), EINVAL);
    EXPECT_EQ(noise.get(), nullptr);

    // A header needs bytes 1024 to 1535, so a file of 1500 bytes ends 36 bytes too early. The test
    // asks only for some error, not for a particular one.
    std::string short_file = dir.file("short.img");
    hfs_test::make_random_image(dir, "short.img", 1500);
    int fd = ::open(short_file.c_str(), O_RDONLY);
    // The pointer starts out non-null, so finding it null afterwards proves that the failing open
    // stored the null itself.
    hfs_volume sentinel{};
    hfs_volume* volume = &sentinel;  // must come back null
    EXPECT_NE(hfs_volume_open(fd, &volume, nullptr), 0);
    EXPECT_EQ(volume, nullptr);
    ::close(fd);
}

// --- wrapped and plain HFS --------------------------------------------------------

TEST(Wrapper, EmbeddedVolumeIsReadThroughItsOffsetAndNeverRewritten)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "Inside";
    std::string inner = hfs_test::make_hfs_image(dir, "inner.img", 4 * kMiB, options);
    ASSERT_FALSE(inner.empty());
    std::string wrapped = hfs_volume_test::make_wrapped_image(dir, inner);
    auto checker = checker_info(inner);

    // The whole wrapped image is kept, wrapper included, to be compared after the volume has gone
    // out of scope.
    std::vector<std::uint8_t> before = hfs_test::read_bytes(wrapped, 0, hfs_volume_test::file_size(wrapped));
    {
        // The volume is opened for writing on purpose: the refusals further down must come from
        // the wrapper and not from a read-only descriptor.
        opened_volume v(wrapped, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        ASSERT_NE(v.get(), nullptr);
        // The caller gets the wrapper's master directory block, while the header in the volume is
        // that of the embedded HFS+ volume.
        EXPECT_EQ(v.mdb().drSigWord.get(), kHFSSigWord);
        // The start is preset to 99 so that the expected 0 must have been written by the call.
        std::uint64_t start = 99, offset = 0;
        EXPECT_EQ(hfs_volume_embed_offset(v.get(), &start, &offset), 0);
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(offset, hfs_volume_test::kWrapperEmbedOffset);
        // The header is the embedded volume's, as the checker reads it.
        EXPECT_EQ(std::to_string(v->total_blocks), checker["totalBlocks"]);
        // The checker was run on the unwrapped inner image, so agreement here means the library
        // reached the same header through the wrapper.
        EXPECT_EQ(hex64(hfs_volume_id(v.get())), lower(checker["volumeID"]));
        // Forks are found through the offset.
        EXPECT_EQ(volume_name(v.get()), "Inside");
        hfs_allocation_info usage{};
        EXPECT_EQ(hfs_scan_allocation(v.get(), &usage), 0);
        EXPECT_GT(usage.last_used_block, 0u);

        // Every route that ends in a header write is tried: setting an identifier, generating one,
        // and a plain flush.
        EXPECT_EQ(hfs_volume_set_id(v.get(), 42), ENOTSUP);
        EXPECT_EQ(hfs_volume_generate_id(v.get()), ENOTSUP);
        EXPECT_EQ(hfs_volume_flush_header(v.get()), ENOTSUP);
    }
    EXPECT_TRUE(hfs_test::read_bytes(wrapped, 0, before.size()) == before);
}

TEST(Wrapper, PlainHfsVolumeAnswersWithItsMasterDirectoryBlockOnly)
{
    scratch_dir dir;
    hfs_volume_test::plain_hfs_values values;
    std::string image = hfs_volume_test::make_plain_hfs_image(dir, values);
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    hfs_master_directory_block mdb{};
    hfs_volume* volume = nullptr;
    // For plain HFS the open succeeds and yields no volume, so a result of 0 does not promise a
    // usable pointer. Callers have to test the pointer as well.
    EXPECT_EQ(hfs_volume_open(fd, &volume, &mdb), 0);
    EXPECT_EQ(volume, nullptr);
    EXPECT_EQ(mdb.drSigWord.get(), kHFSSigWord);
    EXPECT_EQ(mdb.drAlBlkSiz.get(), values.block_size);
    EXPECT_EQ(mdb.drFilCnt.get(), values.file_count);

    // Without a place for the master directory block there is nothing the open could hand back for
    // plain HFS, so the same image is now an error.
    EXPECT_EQ(hfs_volume_open(fd, &volume, nullptr), EINVAL);
    EXPECT_EQ(volume, nullptr);
    ::close(fd);
}

// --- header rewrites ---------------------------------------------------------------

struct rewrite_case {
    const char* label;
    std::uint64_t size;
    std::uint32_t block_size;
    bool journaled;
};

void PrintTo(const rewrite_case& c, std::ostream* os) { *os << c.label; }

class HeaderRewrite : public ::testing::TestWithParam<rewrite_case> {};

// In the ragged case 2048 bytes remain after the last whole 16 KiB block. The alternate header,
// 1024 bytes before the end, then lies outside the whole blocks and must be placed by device size,
// not by block count.
const rewrite_case kRewriteCases[] = {
    {"blocks_512", 8 * kMiB, 512, false},
    {"blocks_1024_journaled", 8 * kMiB, 1024, true},
    {"blocks_4096", 8 * kMiB, 4096, false},
    {"blocks_16k_journaled_ragged", 32 * kMiB + 2048, 16384, true},
};

// Random bytes are planted around both header copies, one identifier is set, and then the headers
// and the planted bytes are read back. The checker has to accept the result too.
TEST_P(HeaderRewrite, KeepsBothCopiesConsistentAndTouchesNothingElse)
{
    const rewrite_case& c = GetParam();
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.block_size = c.block_size;
    options.journaled = c.journaled;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", c.size, options);
    ASSERT_FALSE(image.empty());

    // Boot blocks, the rest of block 0 after the header, and the last 512
    // bytes of the device (vlfs's tag) get contents of their own.
    const std::uint64_t size = c.size;
    // The random image helper serves here as a source of bytes: a small side file is made in the
    // scratch directory and read back.
    std::vector<std::uint8_t> boot = hfs_test::read_bytes(hfs_test::make_random_image(dir, "b", 1024), 0, 1024);
    std::vector<std::uint8_t> tag = hfs_test::read_bytes(hfs_test::make_random_image(dir, "t", 512), 0, 512);
    hfs_test::write_bytes(image, 0, boot);
    hfs_test::write_bytes(image, size - 512, tag);
    std::vector<std::uint8_t> block0_rest;
    // The header ends at byte 1536. With 4096-byte blocks, 2560 bytes of block 0 follow it. With
    // blocks of 512 or 1024 bytes nothing does, and the guard also keeps the unsigned subtraction
    // from wrapping.
    if (c.block_size > 1536) {
        block0_rest = hfs_test::read_bytes(hfs_test::make_random_image(dir, "r", c.block_size - 1536), 0,
                                           c.block_size - 1536);
        hfs_test::write_bytes(image, 1536, block0_rest);
    }
    // Byte 68 of the header is writeCount, stored big-endian. It has to be read before the
    // rewrite, as the later check compares against it.
    const std::uint32_t write_count = hfs_volume_test::be32_at(hfs_test::read_bytes(image, 1024, 512), 68);

    {
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        // All eight bytes of this identifier differ, so swapped halves or a wrong byte order would
        // show, and its leading zero tests the padding.
        ASSERT_EQ(hfs_volume_set_id(v.get(), 0x0123456789ABCDEFull), 0);
    }

    hfs_test::run_result check = run({hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    auto info = checker_info(image);
    EXPECT_EQ(lower(info["volumeID"]), "0123456789abcdef");
    // A rewrite stamps the header with the library's own four-character mark, replacing whatever
    // the formatter put there.
    EXPECT_EQ(info["lastMountedVersion"], "Vlmr");

    std::vector<std::uint8_t> primary = hfs_test::read_bytes(image, 1024, 512);
    std::vector<std::uint8_t> alternate = hfs_test::read_bytes(image, size - 1024, 512);
    EXPECT_TRUE(primary == alternate);
    // Setting an identifier counts as exactly one write, although two copies of the header reach
    // the disk.
    EXPECT_EQ(hfs_volume_test::be32_at(primary, 68), write_count + 1);

    EXPECT_TRUE(hfs_test::read_bytes(image, 0, 1024) == boot);
    // The alternate header occupies the 512 bytes directly before this area, so a write of 1024
    // bytes there instead of 512 would destroy the tag.
    EXPECT_TRUE(hfs_test::read_bytes(image, size - 512, 512) == tag);
    if (!block0_rest.empty()) {
        EXPECT_TRUE(hfs_test::read_bytes(image, 1536, block0_rest.size()) == block0_rest);
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, HeaderRewrite, ::testing::ValuesIn(kRewriteCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HeaderRewrite, GeneratedIdentifiersAreFreshAndNonZero)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    // Starts with the identifier given at format time, so the first generated one is compared with
    // that as well.
    std::vector<std::uint64_t> seen;
    {
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        seen.push_back(hfs_volume_id(v.get()));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(hfs_volume_generate_id(v.get()), 0);
            std::uint64_t id = hfs_volume_id(v.get());
            // Both 32-bit halves are checked separately, because a test of the whole value would
            // accept an identifier with one half zero.
            EXPECT_NE(id >> 32, 0u);
            EXPECT_NE(id & 0xFFFFFFFFu, 0u);
            for (std::uint64_t earlier : seen) EXPECT_NE(id, earlier);
            seen.push_back(id);
        }
    }
    auto info = checker_info(image);
    // The last identifier must be the one on disk, which shows that generating an identifier also
    // writes the header and does not only change the record in memory.
    EXPECT_EQ(lower(info["volumeID"]), hex64(seen.back()));
    EXPECT_EQ(run({hfsplus_check(), "check", image}).status, 0);
}

TEST(HeaderRewrite, ExtraAlternateEndsWhereAsked)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    // The position names the end of a 1024-byte tail, as the device size does for the regular
    // alternate. Here the end is 4128768, so the extra header copy starts at 4127744.
    const std::int64_t extra_end = 4 * kMiB - 64 * 1024;  // inside the free space
    {
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        ASSERT_EQ(hfs_volume_write_header(v.get(), extra_end), 0);
    }
    EXPECT_TRUE(hfs_test::read_bytes(image, static_cast<std::uint64_t>(extra_end) - 1024, 512) ==
                hfs_test::read_bytes(image, 1024, 512));
}

TEST(HeaderRewrite, RefusalsLeaveTheDiskAlone)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    std::vector<std::uint8_t> before = hfs_test::read_bytes(image, 0, 4 * kMiB);
    {
        // Not a device: nothing written, nothing stamped.
        opened_volume v(image, O_RDWR);
        ASSERT_EQ(v.result(), 0);
        // The copy shares the descriptor but has its own header record, so v keeps the old write
        // count for the comparison below.
        hfs_volume copy = *v.get();
        copy.device_block_size = 0;
        // The refusal has to come before the stamp and the count are changed, unlike the failed
        // write in the next block, which leaves both changed in memory.
        EXPECT_EQ(hfs_volume_write_header(&copy, -1), ENODEV);
        EXPECT_EQ(copy.header.writeCount.get(), v->header.writeCount.get());
    }
    {
        // A descriptor opened read-only: the write fails with its errno; the
        // record keeps the stamp and the raised count.
        opened_volume v(image, O_RDONLY);
        ASSERT_EQ(v.result(), 0);
        std::uint32_t count = v->header.writeCount.get();
        EXPECT_EQ(hfs_volume_write_header(v.get(), -1), EBADF);
        EXPECT_EQ(v->header.writeCount.get(), count + 1);
        EXPECT_EQ(std::memcmp(v->header.lastMountedVersion, "Vlmr", 4), 0);
    }
    EXPECT_TRUE(hfs_test::read_bytes(image, 0, 4 * kMiB) == before);
}

// --- metadata zone and allocation scan ---------------------------------------------

TEST(MetadataZone, OnlyJournaledVolumesOfTenGibibytesHaveOne)
{
    // The small image only supplies a valid volume record. Size, block size and journaling are
    // then changed in memory, so no case needs a disk of many gigabytes.
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);

    struct zone_case {
        const char* label;
        std::uint32_t block_size;
        std::uint32_t total_blocks;
        bool journaled;
        std::uint32_t expected_count;
    };
    // 2621440 blocks of 4096 bytes are exactly 10 GiB, and the expected 65536 blocks are 256 MiB.
    // At 150 GiB the zone is 425984 blocks, or 1664 MiB. The last row is a journaled 16 GiB, large
    // enough by size, so only its block size can be the reason for the zero.
    const zone_case cases[] = {
        {"journaled, exactly 10 GiB", 4096, 2621440, true, 65536},
        {"journaled, one block short", 4096, 2621439, true, 0},
        {"not journaled, 10 GiB", 4096, 2621440, false, 0},
        {"journaled, 150 GiB", 4096, 39321600, true, 425984},
        {"journaled, blocks of 2^31 (no HFS+ block size)", 0x80000000u, 8, true, 0},
    };
    for (const zone_case& c : cases) {
        SCOPED_TRACE(c.label);
        hfs_volume copy = *v.get();
        // Only the header fields are changed; copy.block_size keeps the image's value. The
        // expected counts therefore hold only if the zone is worked out from the header.
        copy.header.blockSize.set(c.block_size);
        copy.header.totalBlocks.set(c.total_blocks);
        // The journaled bit is cleared first, so the case alone decides it, whatever the formatted
        // image had.
        std::uint32_t attributes = copy.header.attributes.get() & ~kHFSVolumeJournaledBit;
        copy.header.attributes.set(attributes | (c.journaled ? kHFSVolumeJournaledBit : 0));
        hfs_metadata_zone_info zone{};
        ASSERT_EQ(hfs_metadata_zone(&copy, &zone), 0);
        // The start is 1 even when the volume has no zone, so callers must look at the count to
        // tell whether there is one.
        EXPECT_EQ(zone.start_block, 1u);
        EXPECT_EQ(zone.block_count, c.expected_count);
    }
}

// The scan is checked twice for each block size: on the fresh volume against the formatter's
// layout, and after a file was added against the last block that sleuthkit reports for that file.
TEST(AllocationScan, FindsTheLastUsedBlockBeforeTheAlternateHeader)
{
    const std::uint32_t block_sizes[] = {512, 4096};
    for (std::uint32_t block_size : block_sizes) {
        SCOPED_TRACE(block_size);
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.block_size = block_size;
        newfs_hfs::format_layout layout;
        std::string image = hfs_test::make_hfs_image(dir, "v.img", 6 * kMiB, options, &layout);
        ASSERT_FALSE(image.empty());
        {
            opened_volume v(image, O_RDONLY);
            ASSERT_EQ(v.result(), 0);
            hfs_allocation_info usage{};
            ASSERT_EQ(hfs_scan_allocation(v.get(), &usage), 0);
            // The tail blocks are marked used, but hold the alternate header.
            EXPECT_EQ(usage.last_used_block, layout.next_free_block - 1);
            EXPECT_EQ(usage.metadata_zone_count, 0u);
            EXPECT_EQ(usage.metadata_zone_used, 0u);
            std::uint8_t uuid[16];
            hfs_volume_uuid(v.get(), uuid);
            EXPECT_EQ(std::memcmp(usage.uuid, uuid, 16), 0);
        }

        // 200000 bytes take 391 blocks of 512 bytes or 49 of 4096, so the last used block moves
        // well past the metadata in both runs.
        std::string file = hfs_test::make_random_image(dir, "data.bin", 200000);
        ASSERT_EQ(run({hfsplus_check(), "addfiles", image, file}).status, 0);
        hfs_test::run_result fls = run({"fls", image});
        std::size_t at = fls.out.find(":\tdata.bin");
        ASSERT_NE(at, std::string::npos) << fls.out;
        // In a line such as "r/r 17:" followed by a tab and the name, the number lies between the
        // last space and the colon. Searching backwards from the colon finds that space, and the
        // substring gives "17".
        std::size_t space = fls.out.rfind(' ', at);
        std::uint32_t last = hfs_volume_test::istat_last_block(image, fls.out.substr(space + 1, at - space - 1));

        // The volume is opened again because the header and the allocation file were changed by
        // another program since the first open.
        opened_volume v(image, O_RDONLY);
        ASSERT_EQ(v.result(), 0);
        hfs_allocation_info usage{};
        ASSERT_EQ(hfs_scan_allocation(v.get(), &usage), 0);
        EXPECT_EQ(usage.last_used_block, last);
    }
}

TEST(AllocationScan, CountsUsedBlocksInTheMetadataZoneOfALargeJournaledVolume)
{
    scratch_dir dir;
    // A sparse 10 GiB image: only the metadata is ever written.
    std::string image = dir.file("big.img");
    {
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Setting the length allocates no data, so the image takes little real space. The ll
        // suffix is needed because 10 << 30 does not fit a 32-bit int.
        ASSERT_EQ(::ftruncate(fd, 10ll << 30), 0);
        ::close(fd);
    }
    newfs_hfs::format_options options;
    options.journaled = true;
    newfs_hfs::format_layout layout;
    std::string error;
    ASSERT_EQ(newfs_hfs::format_path(image, options, &layout, &error), 0) << error;

    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);
    hfs_allocation_info usage{};
    ASSERT_EQ(hfs_scan_allocation(v.get(), &usage), 0);
    EXPECT_EQ(usage.metadata_zone_start, 1u);
    EXPECT_EQ(usage.metadata_zone_count, 65536u);
    // Blocks 1 .. next free - 1 hold the metadata; block 0 is not counted.
    EXPECT_EQ(usage.metadata_zone_used, layout.next_free_block - 1);
    EXPECT_EQ(usage.last_used_block, layout.next_free_block - 1);
}

// Each case edits a copy of the volume record in memory; the image stays valid and is not written.
TEST(AllocationScan, RefusesAnAllocationFileThatDoesNotAddUp)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);
    hfs_allocation_info usage{};

    hfs_volume longer = *v.get();  // claims more blocks than its extents hold
    longer.header.allocationFile.totalBlocks.set(longer.header.allocationFile.totalBlocks.get() + 1);
    EXPECT_EQ(hfs_scan_allocation(&longer, &usage), EFBIG);

    hfs_volume empty = *v.get();
    empty.header.allocationFile.totalBlocks.set(0);
    // An empty allocation file is an error and must not pass for a volume with no used blocks.
    EXPECT_EQ(hfs_scan_allocation(&empty, &usage), EINVAL);

    // 64 MiB of allocation file on a 4 MiB device: refused before its size
    // is allocated, by the scan and by the bitmap.
    hfs_volume larger = *v.get();
    // The size is turned into blocks of this volume; with 4096-byte blocks, for example, 64 MiB is
    // 16384 blocks.
    larger.header.allocationFile.totalBlocks.set(static_cast<std::uint32_t>((64 * kMiB) / larger.block_size));
    EXPECT_EQ(hfs_scan_allocation(&larger, &usage), EINVAL);
    EXPECT_EQ(hfs_bitmap_new(&larger), nullptr);
}

// --- forks and the bitmap ------------------------------------------------------------

TEST(ForkRead, SpecialFilesReadAsSleuthkitReadsThem)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.journaled = true;
    options.block_size = 2048;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 8 * kMiB, options);
    ASSERT_FALSE(image.empty());
    // sleuthkit refuses the special files of an empty volume ("Metadata
    // address too large for image"), so the volume gets a file first.
    std::string file = hfs_test::make_random_image(dir, "data.bin", 10000);
    ASSERT_EQ(run({hfsplus_check(), "addfiles", image, file}).status, 0);
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);

    struct special {
        const char* label;
        int inode;
        const hfs_fork_data* fork;
    };
    // 3, 4 and 8 are the catalog node numbers that HFS+ reserves for these files, and sleuthkit
    // takes them as inode numbers. The allocation file, read further down, is number 6.
    const special files[] = {
        {"extents", 3, &v->header.extentsFile},
        {"catalog", 4, &v->header.catalogFile},
        {"attributes", 8, &v->header.attributesFile},
    };
    for (const special& f : files) {
        SCOPED_TRACE(f.label);
        std::string expected = hfs_volume_test::icat(image, f.inode);
        std::uint32_t blocks = f.fork->totalBlocks.get();
        // The count is widened to size_t before the multiplication, so the product is not cut to
        // 32 bits.
        std::vector<std::uint8_t> bytes(std::size_t{blocks} * v->block_size);
        ASSERT_EQ(hfs_read_fork_blocks(v.get(), f.fork, bytes.data(), 0, blocks), 0);
        // Comparing whole strings also compares lengths, so sleuthkit must see a file that fills
        // all of its allocated blocks.
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == expected);
    }

    std::unique_ptr<hfs_bitmap> bitmap = hfs_bitmap_new(v.get());
    ASSERT_NE(bitmap, nullptr);
    // hfs_bitmap_new provides the memory and its length; the bits must be read in by this call
    // before they mean anything.
    ASSERT_EQ(hfs_read_allocation_file(v.get(), bitmap.get()), 0);
    std::string expected = hfs_volume_test::icat(image, 6);
    EXPECT_TRUE(std::string(bitmap->bytes, bitmap->bytes + bitmap->length) == expected);
}

TEST(ForkRead, WalksTheExtentsInForkOrder)
{
    // An image of 64 sectors, sector n filled with the byte n.
    scratch_dir dir;
    std::vector<std::uint8_t> pattern(64 * 512);
    // The highest sector number is 63, so it fits a byte, and each byte read back tells which
    // sector it came from.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i / 512);
    std::string image = dir.file("pattern.img");
    hfs_test::make_random_image(dir, "pattern.img", pattern.size());
    hfs_test::write_bytes(image, 0, pattern);
    int fd = hfs_open_device(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    hfs_fork_data fork{};
    // Pairs of start block and length, deliberately not in disk order. Fork blocks 0 to 8 lie in
    // volume blocks 10, 11, 12, 40, 41, 5, 6, 7, 8.
    const std::uint32_t extents[][2] = {{10, 3}, {40, 2}, {5, 4}};
    std::vector<std::uint8_t> fork_order;  // volume blocks in fork order
    for (int i = 0; i < 3; ++i) {
        fork.extents[i].startBlock.set(extents[i][0]);
        fork.extents[i].blockCount.set(extents[i][1]);
        for (std::uint32_t b = 0; b < extents[i][1]; ++b) fork_order.push_back(static_cast<std::uint8_t>(extents[i][0] + b));
    }

    struct read_case {
        std::uint32_t first;
        std::uint32_t count;
        std::uint64_t embed_offset;
        int result;
    };
    // Blocks 2 to 4 cross from the first extent to the second and must read 12, 40, 41. An embed
    // offset of 1024 moves each read by two sectors, so fork block 1 yields 13 instead of 11. The
    // fork has nine blocks: a request reaching block 9 fails with EFBIG, and an empty request
    // succeeds.
    const read_case cases[] = {
        {0, 9, 0, 0}, {2, 3, 0, 0}, {4, 2, 0, 0}, {8, 1, 0, 0}, {1, 7, 1024, 0},
        {8, 2, 0, EFBIG}, {9, 1, 0, EFBIG}, {0, 0, 0, 0},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "first " << c.first << " count " << c.count << " embed " << c.embed_offset);
        // A record built by hand with just a descriptor, block size and embed offset is enough for
        // a fork read; no volume header is needed.
        hfs_volume volume{};
        volume.descriptor = fd;
        volume.block_size = 512;
        volume.embed_offset = c.embed_offset;
        // The extra last byte is a guard. 0xEE is above any sector number in the pattern, so stray
        // data could not be mistaken for it.
        std::vector<std::uint8_t> out(std::size_t{c.count} * 512 + 1, 0xEE);
        ASSERT_EQ(hfs_read_fork_blocks(&volume, &fork, out.data(), c.first, c.count), c.result);
        if (c.result != 0) continue;
        for (std::uint32_t i = 0; i < c.count; ++i) {
            std::uint8_t expected = static_cast<std::uint8_t>(fork_order[c.first + i] + c.embed_offset / 512);
            // The first and last byte of each block are checked, which catches a block that is
            // shifted or only partly read.
            EXPECT_EQ(out[std::size_t{i} * 512], expected) << "block " << i;
            EXPECT_EQ(out[std::size_t{i} * 512 + 511], expected) << "block " << i;
        }
        EXPECT_EQ(out.back(), 0xEE);  // nothing written past the request
    }
    ::close(fd);
}

TEST(Bitmap, SetRunMatchesABitByBitReference)
{
    struct run_case {
        std::uint32_t first;
        std::uint32_t count;
        bool set;
    };
    // The runs cover a single bit, bits inside a byte, a byte edge, whole bytes only, the full map
    // and an empty run. 5+30 has all three parts: bits 5 to 7 of byte 0, bytes 1 to 3 whole, and
    // blocks 32 to 34 in byte 4.
    const run_case cases[] = {{0, 1, true}, {3, 2, true}, {7, 2, true}, {5, 30, true},
                              {8, 16, true}, {0, 256, true}, {13, 100, false}, {200, 0, true}};
    // Each run is applied to an empty and to a full map, so neighbours wrongly set and neighbours
    // wrongly cleared both show up.
    for (bool start_full : {false, true}) {
        for (const run_case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.first << "+" << c.count << (c.set ? " set" : " clear"));
            std::vector<std::uint8_t> bytes(32, start_full ? 0xFF : 0x00);
            std::vector<bool> reference(256, start_full);
            hfs_bitmap_set_run(bytes.data(), c.first, c.count, c.set);
            for (std::uint32_t b = c.first; b < c.first + c.count; ++b) reference[b] = c.set;
            for (std::uint32_t b = 0; b < 256; ++b) {
                // Block 0 is the highest bit of byte 0, so block 9 is tested as bit 6 of byte 1,
                // the mask 0x40.
                bool bit = (bytes[b / 8] >> (7 - b % 8)) & 1;
                ASSERT_EQ(bit, reference[b]) << "block " << b;
            }
        }
    }
}

TEST(Bitmap, CheckedRunStaysInsideTheBitmap)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);
    std::unique_ptr<hfs_bitmap> bitmap = hfs_bitmap_new(v.get());
    ASSERT_NE(bitmap, nullptr);
    // The bitmap covers whole blocks of the allocation file, so it can hold more bits than the
    // volume has blocks. The limit tested below is its length, not the block count.
    ASSERT_EQ(bitmap->length, v->header.allocationFile.totalBlocks.get() * v->block_size);
    std::memset(bitmap->bytes, 0, bitmap->length);
    const std::uint32_t bits = bitmap->length * 8;
    // The run ends exactly on the last bit and must be accepted; the same start with one block
    // more is refused below.
    EXPECT_EQ(hfs_bitmap_set_run(bitmap.get(), bits - 4, 4, true), 0);
    EXPECT_TRUE(hfs_bitmap_test(bitmap.get(), bits - 1));
    EXPECT_FALSE(hfs_bitmap_test(bitmap.get(), bits - 5));
    EXPECT_EQ(hfs_bitmap_set_run(bitmap.get(), bits - 4, 5, true), EINVAL);
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, so a bounds check on the plain sum would let
    // this run through.
    EXPECT_EQ(hfs_bitmap_set_run(bitmap.get(), 0xFFFFFFF0u, 0x20, true), EINVAL);
    // The first bit past the end answers false instead of being looked up outside the buffer.
    EXPECT_FALSE(hfs_bitmap_test(bitmap.get(), bits));
}

// --- raw I/O -----------------------------------------------------------------------------

TEST(RawIo, UnalignedTransfersOnADirectDescriptor)
{
    scratch_dir dir;
    // 13824 bytes are 27 sectors of 512 but only three and three eighths pages, so the file's tail
    // cannot be transferred as a whole 4096-byte page.
    const std::size_t size = 3 * 4096 + 1536;  // not a whole number of pages
    std::string image = hfs_test::make_random_image(dir, "raw.img", size);
    std::vector<std::uint8_t> content = hfs_test::read_bytes(image, 0, size);
    int fd = hfs_open_device(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Whether direct I/O is in force depends on the file system. The test must pass either way, so
    // the mode is only recorded, and compared again after the writes.
    const bool direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
    RecordProperty("direct", direct ? "yes" : "no (refused by the file system)");

    struct span {
        std::uint64_t offset;
        std::size_t length;
    };
    // The spans run from fully aligned to aligned in neither offset nor length. 4000+5000 crosses
    // two page edges, and the last asks for 500 bytes where 100 are left.
    const span reads[] = {{0, 4096}, {1024, 512}, {1, 100}, {4000, 5000}, {size - 700, 700}, {size - 100, 500}};
    for (const span& s : reads) {
        SCOPED_TRACE(::testing::Message() << "read " << s.offset << "+" << s.length);
        std::vector<std::uint8_t> buffer(s.length + 3);
        ssize_t n = hfs_pread(fd, buffer.data() + 3, s.length, s.offset);  // an unaligned buffer
        // A read across the end of the file returns what is there: min(500, 100) makes the last
        // span expect 100 bytes and no error.
        std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(s.length, size - s.offset));
        ASSERT_EQ(n, static_cast<ssize_t>(expected));
        EXPECT_TRUE(std::equal(buffer.begin() + 3, buffer.begin() + 3 + expected, content.begin() + s.offset));
    }

    std::vector<std::uint8_t> patch(512);
    for (std::size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<std::uint8_t>(i * 7);
    // The second offset lies in the partial last page. The write at 3 covers only parts of the
    // first two sectors, so the bytes around it must survive.
    const std::uint64_t writes[] = {1024, size - 1024, 3};
    for (std::uint64_t offset : writes) {
        SCOPED_TRACE(::testing::Message() << "write at " << offset);
        ASSERT_EQ(hfs_pwrite(fd, patch.data(), patch.size(), offset), 512);
        // The same patch is applied to the copy in memory, so the final comparison of the whole
        // file also shows any byte changed outside the three writes.
        std::copy(patch.begin(), patch.end(), content.begin() + offset);
    }
    EXPECT_EQ((::fcntl(fd, F_GETFL) & O_DIRECT) != 0, direct);  // the mode is given back
    ::close(fd);
    // Padding the tail write to a full page would have grown the file to 16384 bytes.
    EXPECT_EQ(hfs_volume_test::file_size(image), size);
    EXPECT_TRUE(hfs_test::read_bytes(image, 0, size) == content);
}

TEST(RawIo, OpensWhereTheFileSystemRefusesDirectIo)
{
    // tmpfs refused O_DIRECT before Linux 6.6; either way the open succeeds.
    const char* path = "/dev/shm";
    if (::access(path, W_OK) != 0) GTEST_SKIP() << path << " is not writable here";
    // The process id keeps test runs that go on at the same time from sharing one file.
    std::string file = std::string(path) + "/hfs-direct-" + std::to_string(::getpid());
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> bytes(8192, 0x5A);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 8192);
        ::close(fd);
    }
    int fd = hfs_open_device(file.c_str(), O_RDONLY);
    // EXPECT_ is used so that a failed open still reaches the unlink at the end.
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        std::uint8_t buffer[100];
        // Neither the offset, the length nor the stack buffer is sector-aligned, so the read has
        // to work without any help from the caller.
        EXPECT_EQ(hfs_pread(fd, buffer, sizeof buffer, 1001), 100);
        EXPECT_EQ(buffer[99], 0x5A);
        ::close(fd);
    }
    ::unlink(file.c_str());
}

TEST(RawIo, GeometryOfImagesAndOtherFiles)
{
    scratch_dir dir;
    // The length is no multiple of 512, so the reported size must be the exact file length and not
    // one rounded to sectors.
    std::string image = hfs_test::make_random_image(dir, "g.img", 12345);
    int fd = ::open(image.c_str(), O_RDONLY);
    std::uint32_t sector = 0;
    std::uint64_t size = 0;
    EXPECT_EQ(hfs_device_geometry(fd, &sector, &size), 0);
    EXPECT_EQ(sector, 512u);
    EXPECT_EQ(size, 12345u);
    ::close(fd);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe is neither a block device nor a regular file. The outputs still hold 512 and 12345
    // from the first call, so the zeros below prove that a failure clears them.
    EXPECT_EQ(hfs_device_geometry(pipe_fds[0], &sector, &size), ENOTBLK);
    EXPECT_EQ(sector, 0u);
    EXPECT_EQ(size, 0u);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

} // namespace

// --- bitmap searches ------------------------------------------------------------------

// The last used block and the count of used blocks, against a plain walk over
// every bit: set bits at byte edges, in the first byte, in a long clear run.
TEST(AllocationBitmap, SearchesAgreeWithAWalkOverEveryBit)
{
    // 32768 bits, a bitmap of 4096 bytes, which leaves room for clear runs many bytes long.
    const std::uint64_t kBits = 8 * 4096;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> set;
    } cases[] = {
        {"nothing used", {}},
        {"only block 0, which never counts", {0}},
        {"block 1", {1}},
        {"the last bit of the first byte", {7}},
        {"the first bit of the second byte", {8}},
        {"both sides of a byte edge", {15, 16}},
        {"one block after a long clear run", {3, kBits - 9}},
        {"the very last bit", {kBits - 1}},
        {"a dense run", {100, 101, 102, 103, 104, 105, 106, 107, 108}},
        {"the edges of an eight-byte word, far below", {64 * 5 - 1, 64 * 5}},
        {"the first bit of a word, far below", {64 * 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bitmap(kBits / 8, 0);
        // Highest bit first, as in the allocation file: block 15 is mask 0x01 of byte 1, and block
        // 16 is mask 0x80 of byte 2.
        for (std::uint64_t b : c.set) bitmap[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
        // The same number is an inclusive start for the downward search and an exclusive end for
        // the count. With only the last bit set, starting at kBits - 1 finds that block, yet the
        // count up to there is 0.
        for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{8},
                                   std::uint64_t{16}, std::uint64_t{104}, kBits - 9, kBits - 1}) {
            std::uint64_t walked = 0;
            // The walk stops at block 1, which keeps the unsigned counter from wrapping and leaves
            // block 0 out. A result of 0 therefore means that no used block was found. With blocks
            // 3 and 32759 set, starting at 104 gives 3.
            for (std::uint64_t b = from; b >= 1; --b) {
                if (hfs_internal::bit_set(bitmap.data(), b)) {
                    walked = b;
                    break;
                }
            }
            EXPECT_EQ(hfs_internal::last_set_block(bitmap.data(), from), walked) << "from " << from;
            std::uint64_t counted = 0;
            // The range is 1 up to but not including from, so a start of 0 or 1 gives an empty
            // range and a count of 0.
            for (std::uint64_t b = 1; b < from; ++b) counted += hfs_internal::bit_set(bitmap.data(), b) ? 1 : 0;
            EXPECT_EQ(hfs_internal::count_set_blocks(bitmap.data(), from), counted) << "end " << from;
        }
    }
}
