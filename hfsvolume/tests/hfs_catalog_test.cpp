// The catalog reader on volumes made by newfs_hfs, intact and with single
// bytes of the catalog damaged.
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hfsvolume/hfs_volume.h"
#include "base/byte_units.h"
#include "hfsvolume/tests/support/hfs_volume_support.h"

namespace {

using hfs_test::scratch_dir;
using hfs_volume_test::opened_volume;

using KT::kMiB;

// Each case builds its own fixture, so bytes patched into one image cannot reach the next. The
// tests assert that image is not empty before they use the offsets, because layout means something
// only after the format has worked.
struct catalog_fixture {
    scratch_dir dir;
    newfs_hfs::format_layout layout;
    std::string image;

    explicit catalog_fixture(const std::string& name = "Catalog Test", std::uint32_t block_size = 4096)
    {
        newfs_hfs::format_options options;
        options.volume_name = name;
        options.block_size = block_size;
        image = hfs_test::make_hfs_image(dir, "v.img", 8 * kMiB, options, &layout);
    }
    // The cast widens the start block before the multiplication, which keeps the byte offset in 64
    // bits.
    std::uint64_t header_node() const { return std::uint64_t{layout.catalog_start} * layout.block_size; }
    // Takes the root to be node 1, right behind the header node. That holds for these small new
    // catalogs, whose root is also the leaf with the name record.
    std::uint64_t root_node() const { return header_node() + newfs_hfs::kCatalogNodeSize; }
    void patch(std::uint64_t offset, std::vector<std::uint8_t> bytes) { hfs_test::write_bytes(image, offset, bytes); }
};

// A failed open gives a text of its own, so it cannot pass for a volume whose name reads as empty.
std::string name_of(const std::string& image, std::size_t buffer_size = 512)
{
    opened_volume v(image, O_RDONLY);
    EXPECT_EQ(v.result(), 0);
    hfs_catalog* catalog = nullptr;
    if (hfs_catalog_open(v.get(), &catalog) != 0) return "<no catalog>";
    // The X filling exposes a reader that writes no terminator: an expected empty name would come
    // back as a run of X.
    std::vector<char> name(buffer_size, 'X');
    hfs_catalog_volume_name(catalog, name.data(), name.size());
    hfs_catalog_free(catalog);
    return name.data();
}

TEST(CatalogHeader, DamageIsReportedAsInconsistent)
{
    struct damage {
        const char* label;
        std::uint64_t offset;  // from the start of the header node
        std::vector<std::uint8_t> bytes;
    };
    // Offsets past 14 fall in the header record behind the 14-byte node descriptor: 24 is 14 + 10
    // (firstLeafNode), 28 is lastLeafNode, 40 is 14 + 26 (freeNodes) and 52 is 14 + 38
    // (attributes). The value 4 there keeps variable index keys but drops the big-keys bit.
    const damage cases[] = {
        {"backward link", 4, {0, 0, 0, 7}},
        {"kind is not header", 8, {0xFF}},
        {"height", 9, {1}},
        {"more free nodes than nodes", 40, {0x7F, 0, 0, 0}},
        {"first leaf beyond the tree", 24, {0x7F, 0, 0, 0}},
        {"last leaf beyond the tree", 28, {0x7F, 0, 0, 0}},
        {"small keys", 52, {0, 0, 0, 4}},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.label);
        catalog_fixture f;
        ASSERT_FALSE(f.image.empty());
        {
            // The undamaged header has to pass first, otherwise the EINVAL below could have a
            // cause other than the patch. The scope ends this reader before the image changes.
            opened_volume v(f.image, O_RDONLY);
            hfs_catalog* catalog = nullptr;
            ASSERT_EQ(hfs_catalog_open(v.get(), &catalog), 0);
            EXPECT_EQ(hfs_catalog_check_header(catalog, nullptr), 0);
            hfs_catalog_free(catalog);
        }
        f.patch(f.header_node() + d.offset, d.bytes);
        opened_volume v(f.image, O_RDONLY);
        hfs_catalog* catalog = nullptr;
        // Opening still succeeds because none of the patches touches nodeSize at offset 32;
        // judging the other fields is left to hfs_catalog_check_header.
        ASSERT_EQ(hfs_catalog_open(v.get(), &catalog), 0);
        const char* message = nullptr;
        EXPECT_EQ(hfs_catalog_check_header(catalog, &message), EINVAL);
        EXPECT_STREQ(message, "The file system catalog structure is inconsistent.");
        hfs_catalog_free(catalog);
    }
}

TEST(CatalogHeader, LogicalSizeMustHoldWholeNodes)
{
    catalog_fixture f;
    ASSERT_FALSE(f.image.empty());
    opened_volume v(f.image, O_RDONLY);
    hfs_catalog* catalog = nullptr;
    ASSERT_EQ(hfs_catalog_open(v.get(), &catalog), 0);
    // Only the reader's copy of the fork record changes, not the image. Taking 512 bytes off a
    // whole number of nodes leaves the last node incomplete.
    catalog->fork.logicalSize.set(catalog->fork.logicalSize.get() - 512);
    EXPECT_EQ(hfs_catalog_check_header(catalog, nullptr), EINVAL);
    hfs_catalog_free(catalog);
}

TEST(CatalogOpen, RefusesNodeSizesItCannotRead)
{
    // 512 is a power of two but too small, 6144 lies between 4096 and 8192 and is no power of two,
    // and the last one, 36864, is above 32768.
    const std::uint16_t sizes[] = {0, 512, 6144, 0x8000 + 4096};
    for (std::uint16_t size : sizes) {
        SCOPED_TRACE(size);
        catalog_fixture f;
        ASSERT_FALSE(f.image.empty());
        // nodeSize is at 14 + 18 = 32, high byte first: 6144 is 0x1800 and is written as 0x18,
        // 0x00.
        f.patch(f.header_node() + 32, {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        opened_volume v(f.image, O_RDONLY);
        // Starting from a non-null pointer gives the null check its meaning; a pointer that began
        // as null would pass even if the open never wrote to it.
        hfs_catalog sentinel;
        hfs_catalog* catalog = &sentinel;  // must come back null
        EXPECT_EQ(hfs_catalog_open(v.get(), &catalog), EINVAL);
        EXPECT_EQ(catalog, nullptr);
    }
}

TEST(CatalogOpen, ExtentsThatDoNotReach)
{
    catalog_fixture f;
    ASSERT_FALSE(f.image.empty());
    opened_volume v(f.image, O_RDONLY);
    // The copy shares the descriptor of v, so v has to stay open while it is used. With all eight
    // extents at zero blocks, even the first block of the catalog lies beyond them, hence EFBIG.
    hfs_volume copy = *v.get();
    std::memset(copy.header.catalogFile.extents, 0, sizeof copy.header.catalogFile.extents);
    hfs_catalog* catalog = nullptr;
    EXPECT_EQ(hfs_catalog_open(&copy, &catalog), EFBIG);
    EXPECT_EQ(catalog, nullptr);
}

TEST(CatalogName, NamesComeBackAsComposedUtf8)
{
    struct name_case {
        const char* label;
        std::string given;
        std::uint32_t block_size;
    };
    // The names are given composed and must come back so, although the accents are stored as
    // separate marks. The four-byte character takes two UTF-16 units on disk. 255 units is the
    // longest name HFS+ allows and still fits the default 512-byte buffer with its terminator.
    const name_case cases[] = {
        {"ascii", "Archive 2024", 4096},
        {"accents, stored decomposed", "Caf\xC3\xA9 \xC3\xBCn\xC3\xAF", 4096},
        {"outside the BMP", "Disk \xF0\x9F\x98\x80", 512},
        // Blocks larger than the catalog's nodes: the root node starts
        // inside the catalog's first block.
        {"blocks larger than nodes", "Big Blocks", 32768},
        {"255 units", std::string(255, 'n'), 4096},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.label);
        catalog_fixture f(c.given, c.block_size);
        ASSERT_FALSE(f.image.empty());
        EXPECT_EQ(name_of(f.image), c.given);
    }
}

TEST(CatalogName, CutToTheBufferAtACharacterBoundary)
{
    // The name takes six bytes, since é is two. A buffer of 6 leaves five for text and loses the
    // s; a buffer of 5 leaves four, which would split é, so the cut moves back to three.
    catalog_fixture f("Caf\xC3\xA9s");
    ASSERT_FALSE(f.image.empty());
    EXPECT_EQ(name_of(f.image, 6), "Caf\xC3\xA9");  // five bytes fit
    EXPECT_EQ(name_of(f.image, 5), "Caf");         // é would not fit whole
    EXPECT_EQ(name_of(f.image, 1), "");
}

// The report callback is a plain function pointer and cannot carry a capture, so the lines are
// gathered in a global.
std::vector<std::string> g_reports;
void collect_report(const char* text) { g_reports.emplace_back(text); }

TEST(CatalogName, BadRecordOffsetIsReportedAndSkipped)
{
    catalog_fixture f;
    ASSERT_FALSE(f.image.empty());
    // Record offsets are stored backwards from the node's end, two bytes each, so record 0 has the
    // last two. In a 4096-byte node the patch writes 4094, or 0x0FFE.
    const std::uint32_t node = newfs_hfs::kCatalogNodeSize;
    // Record 0 (the root folder) claims to start inside the offset table.
    f.patch(f.root_node() + node - 2, {static_cast<std::uint8_t>((node - 2) >> 8), static_cast<std::uint8_t>(node - 2)});
    g_reports.clear();
    hfs_set_report_callback(&collect_report);
    std::string name = name_of(f.image);
    // The callback is process-wide; left in place, it would go on collecting lines from later
    // tests.
    hfs_set_report_callback(nullptr);
    EXPECT_EQ(name, "");
    // Exactly one line shows that the walk reports the bad record once and has no complaint about
    // the others.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "HFS catalog corruption: invalid key offset " + std::to_string(node - 2) + " for record 0");
}

TEST(CatalogName, DamagedNames)
{
    struct damage {
        const char* label;
        std::uint64_t offset;  // from the root node's start
        std::vector<std::uint8_t> bytes;
        const char* name;      // what the reader still gives
    };
    // The name length is at 14 + 2 + 4 = 20 and the first character at 22. A length of 0x00F0 =
    // 240 is within the 255 limit but needs a key of 6 + 480 bytes, while the twelve-unit name has
    // one of 30. 0xD800 opens a surrogate pair that the next letter does not complete.
    const damage cases[] = {
        // The first key starts at 14: keyLength, parentID, name length.
        {"name length of 256", 14 + 6, {0x01, 0x00}, ""},
        {"name length beyond the key", 14 + 6, {0x00, 0xF0}, ""},
        {"unpaired surrogate", 14 + 8, {0xD8, 0x00}, ""},
        // The walk stays inside the node whatever the count says.
        {"more records than fit the node", 10, {0xFF, 0xFF}, "Catalog Test"},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.label);
        catalog_fixture f;
        ASSERT_FALSE(f.image.empty());
        f.patch(f.root_node() + d.offset, d.bytes);
        hfs_set_report_callback([](const char*) {});
        EXPECT_EQ(name_of(f.image), d.name);
        hfs_set_report_callback(nullptr);
    }
}

TEST(CatalogName, EmptyTreeHasNoName)
{
    catalog_fixture f;
    ASSERT_FALSE(f.image.empty());
    // rootNode is at 14 + 2 = 16. Node 0 is the header node, so zero stands for a tree without
    // records; the catalog still opens, and only the name is empty.
    f.patch(f.header_node() + 16, {0, 0, 0, 0});  // rootNode 0
    EXPECT_EQ(name_of(f.image), "");
}

} // namespace
