#include "hfsvolume/volume_info.h"
#include "base/byte_units.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/tests/support/hfs_volume_support.h"

namespace {

using hfs_test::checker_info;
using hfs_test::scratch_dir;

using KT::kMiB;

std::uint64_t number(const ns::Dict& info, const char* key)
{
    std::optional<std::uint64_t> v = info.uint64(key);
    EXPECT_TRUE(v.has_value()) << key;
    return v.value_or(~0ull);
}

TEST(VolumeInfo, HeaderFieldsAgreeWithTheChecker)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "Info";
    newfs_hfs::format_layout layout;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 16 * kMiB, options, &layout);
    ASSERT_FALSE(image.empty());
    auto checker = checker_info(image);

    std::optional<ns::Dict> info = VLHFSVolumeUsageInfo(image);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(number(*info, "signature"), 0x482Bu);
    EXPECT_EQ(std::to_string(number(*info, "version")), checker["version"]);
    EXPECT_EQ(std::to_string(number(*info, "attributes")), checker["attributes"]);
    EXPECT_EQ(std::to_string(number(*info, "blockSize")), checker["blockSize"]);
    EXPECT_EQ(std::to_string(number(*info, "totalBlocks")), checker["totalBlocks"]);
    EXPECT_EQ(std::to_string(number(*info, "freeBlocks")), checker["freeBlocks"]);
    EXPECT_EQ(std::to_string(number(*info, "fileCount")), checker["fileCount"]);
    EXPECT_EQ(std::to_string(number(*info, "folderCount")), checker["folderCount"]);
    EXPECT_EQ(number(*info, "finderInfo_volumeID"), std::stoull(checker["volumeID"], nullptr, 16));
    // The stamp's characters in memory order: "HFSJ" read little-endian.
    const std::string stamp = checker["lastMountedVersion"];
    ASSERT_EQ(stamp.size(), 4u);
    std::uint32_t little = 0;
    for (int i = 3; i >= 0; --i) little = little << 8 | static_cast<unsigned char>(stamp[i]);
    EXPECT_EQ(number(*info, "lastMountedVersion"), little);

    // Forks as laid out by the formatter.
    EXPECT_EQ(number(*info, "catalogFile_startBlock"), layout.catalog_start);
    EXPECT_EQ(number(*info, "catalogFile_totalBlocks"), layout.catalog_blocks);
    EXPECT_EQ(number(*info, "catalogFile_logicalSize"), std::uint64_t{layout.catalog_blocks} * layout.block_size);
    EXPECT_EQ(number(*info, "allocationFile_startBlock"), layout.allocation_start);
    EXPECT_EQ(number(*info, "attributesFile_extentsCount"), 1u);
    EXPECT_EQ(number(*info, "journalInfoBlock"), layout.journal_info_block);

    EXPECT_EQ(number(*info, "lastUsedBlock"), layout.next_free_block - 1);
    EXPECT_EQ(number(*info, "metadataZone_blockCount"), 0u);
    EXPECT_EQ(number(*info, "metadataZone_startBlock"), 0u);
    EXPECT_EQ(number(*info, "metadataZone_usedBlocks"), 0u);
    EXPECT_FALSE(info->contains("embedExtent_offset"));
    // An image file answers for a device of its own size.
    EXPECT_EQ(number(*info, "_deviceSize"), 16 * kMiB);

    std::optional<ns::Array> order = info->array("kt_sortedKeys");
    ASSERT_TRUE(order.has_value());
    ASSERT_EQ(order->size(), 46u);
    EXPECT_EQ(order->at(0).stringValue(), "signature");
    EXPECT_EQ(order->at(21).stringValue(), "finderInfo_blessedFolderID");
    EXPECT_EQ(order->at(22).stringValue(), "allocationFile_logicalSize");
    EXPECT_EQ(order->at(41).stringValue(), "attributesFile_extentsCount");
    EXPECT_EQ(order->at(45).stringValue(), "metadataZone_blockCount");
    // Every listed key but the wrapper's offset is present.
    for (const ns::Value& key : *order) {
        if (key.stringValue() == "embedExtent_offset") continue;
        EXPECT_TRUE(info->contains(key.stringValue())) << key.stringValue();
    }

    std::optional<ns::Dict> header_only = VLHFSVolumeHeaderInfo(image);
    ASSERT_TRUE(header_only.has_value());
    EXPECT_EQ(number(*header_only, "lastUsedBlock"), 0u);
    EXPECT_EQ(number(*header_only, "totalBlocks"), number(*info, "totalBlocks"));
}

TEST(VolumeInfo, ExtentsCountShowsAForkThatContinuesInTheOverflowFile)
{
    struct fork_case {
        const char* label;
        int extents;
        std::uint64_t logical_blocks;  // logical size in blocks
        std::string expected;          // "" for the number of extents
    };
    const fork_case cases[] = {
        {"eight extents, longer fork", 8, 20, "8+"},
        {"eight extents covering it", 8, 8, ""},
        {"seven extents", 7, 20, ""},
    };
    for (const fork_case& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
        ASSERT_FALSE(image.empty());
        // Rewrite the catalog fork record in the primary header only: the
        // header-only dictionary reads nothing else.
        std::vector<std::uint8_t> fork(80, 0);
        hfs_volume_test::put_be64(fork, 0, c.logical_blocks * 4096);
        for (int i = 0; i < c.extents; ++i) {
            hfs_volume_test::put_be32(fork, 16 + 8 * i, 100 + 10 * i);
            hfs_volume_test::put_be32(fork, 20 + 8 * i, 1);
        }
        hfs_test::write_bytes(image, 1024 + 272, fork);
        std::optional<ns::Dict> info = VLHFSVolumeHeaderInfo(image);
        ASSERT_TRUE(info.has_value());
        if (c.expected.empty()) {
            EXPECT_EQ(info->uint64("catalogFile_extentsCount"), std::uint64_t(c.extents));
        } else {
            EXPECT_EQ(info->string("catalogFile_extentsCount"), c.expected);
        }
    }
}

TEST(VolumeInfo, WrappedVolumeCarriesItsEmbedOffset)
{
    scratch_dir dir;
    std::string inner = hfs_test::make_hfs_image(dir, "inner.img", 4 * kMiB, {});
    ASSERT_FALSE(inner.empty());
    std::string wrapped = hfs_volume_test::make_wrapped_image(dir, inner);
    std::optional<ns::Dict> info = VLHFSVolumeUsageInfo(wrapped);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->uint64("embedExtent_offset"), hfs_volume_test::kWrapperEmbedOffset);
    EXPECT_EQ(info->uint64("totalBlocks"), std::uint64_t{4 * kMiB / 4096});
    EXPECT_GT(number(*info, "lastUsedBlock"), 0u);
}

TEST(VolumeInfo, PlainHfsVolumeGivesTheMasterDirectoryBlockFields)
{
    scratch_dir dir;
    hfs_volume_test::plain_hfs_values v;
    std::string image = hfs_volume_test::make_plain_hfs_image(dir, v);
    std::optional<ns::Dict> info = VLHFSVolumeUsageInfo(image);
    ASSERT_TRUE(info.has_value());
    const std::pair<const char*, std::uint64_t> expected[] = {
        {"signature", 0x4244},
        {"createDate", v.create_date},
        {"modifyDate", v.modify_date},
        {"attributes", v.attributes},
        {"nextCatalogID", v.next_catalog_id},
        {"blockSize", v.block_size},
        {"totalBlocks", v.allocation_blocks},
        {"freeBlocks", v.free_blocks},
        {"writeCount", v.write_count},
        {"fileCount", v.file_count},
        {"folderCount", v.folder_count},
        {"_deviceSize", hfs_volume_test::file_size(image)},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(info->uint64(key), value) << key;
    EXPECT_TRUE(info->contains("kt_sortedKeys"));
    EXPECT_EQ(info->size(), 13u);
}

TEST(VolumeInfo, NothingForMissingPathsAndForeignData)
{
    scratch_dir dir;
    EXPECT_FALSE(VLHFSVolumeHeaderInfo(dir.file("absent")).has_value());
    EXPECT_FALSE(VLHFSVolumeHeaderInfo("").has_value());
    std::string noise = hfs_test::make_random_image(dir, "noise.img", 1 * kMiB);
    EXPECT_FALSE(VLHFSVolumeUsageInfo(noise).has_value());
}

} // namespace
