// The volume model on small volumes that newfs_hfs formats and the
// independent checker fills: device reads, fork translation and reads,
// catalog lookups by CNID and path, paths, the extents overflow file and
// the allocation bitmap's runs.
#include "vldefrag/HFSPlus/hfsplus_hot_files.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <tuple>

using namespace defrag_test;

namespace {

// Members are destroyed in reverse order, so the volume is closed before the scratch directory
// that holds its image goes away. The constructor cannot use ASSERT, since that returns from a
// void function; a failed open leaves `volume` null and the reason in `error`, and the tests check
// the pointer first.
struct opened {
    hfs_test::scratch_dir dir;
    std::string image;
    std::unique_ptr<vldefrag::HFSPlusVolume> volume;
    vldefrag::VLDefragError error;

    // The image is 2 MiB whatever the block size, so the default 4096 gives 512 allocation blocks.
    // The volume is opened after the files are added, so it sees them from the start.
    explicit opened(std::uint32_t block_size = 4096)
    {
        newfs_hfs::format_options options;
        options.block_size = block_size;
        image = hfs_test::make_hfs_image(dir, "v.img", 2u << 20, options);
        // The order of the files fixes their CNIDs: "first" gets 16, "second" 17 and "a:b" 18,
        // which CatalogPathsAndRecords expects. At 4096 bytes a block, the 10000 bytes of "first"
        // take three blocks, one in each of its three extents.
        add_files(image, 3, {host_file(dir, "first", 10000), host_file(dir, "second", 7000)});
        add_files(image, 0, {host_file(dir, "a:b", 700)});
        volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    }
};

TEST(VolumeModel, DeviceReadsStayInsideTheDevice)
{
    opened v;
    ASSERT_TRUE(v.volume) << v.error.description();
    const std::uint64_t size = 2u << 20;
    std::uint8_t byte = 0;
    vldefrag::VLDefragError error;
    // An empty read that starts exactly at the device's end is still in range, while one byte
    // there is not. Fork reads are stricter: ForkReadsGiveTheFilesBytes expects an empty read at
    // the end to fail.
    EXPECT_TRUE(v.volume->read(&byte, 0, size, &error));
    EXPECT_FALSE(v.volume->read(&byte, 1, size, &error));
    EXPECT_EQ(error.description(), "Out of range read failed at offset 2097152 and size 1.");
    // The largest 64-bit offset plus 2 wraps round to 1, so a range check that simply added offset
    // and size would let this read through.
    EXPECT_FALSE(v.volume->read(&byte, 2, ~std::uint64_t{0}, &error));
    std::uint8_t ten[10];
    // 1031 is 7 bytes past a 512-byte boundary and 10 is no multiple of a sector, so the volume
    // has to serve reads that are not aligned.
    ASSERT_TRUE(v.volume->read(ten, sizeof ten, 1031, &error)) << error.description();
    EXPECT_EQ(std::vector<std::uint8_t>(ten, ten + 10), hfs_test::read_bytes(v.image, 1031, 10));
    EXPECT_EQ(v.volume->firstDataBlock(), 1u);
    EXPECT_FALSE(v.volume->hasMetadataZone());
}

TEST(VolumeModel, FirstDataBlockWithoutAZone)
{
    // The volume header fills bytes 1024 to 1535, and the first data block is the first one that
    // begins after it: 1536 / 512 = 3, 1536 / 1024 rounded up = 2, 1536 / 4096 rounded up = 1.
    for (auto [block_size, first] : {std::pair{512u, 3u}, {1024u, 2u}, {4096u, 1u}}) {
        opened v(block_size);
        ASSERT_TRUE(v.volume) << v.error.description();
        EXPECT_EQ(v.volume->firstDataBlock(), first) << block_size;
    }
}

TEST(VolumeModel, ForkReadsGiveTheFilesBytes)
{
    opened v;
    ASSERT_TRUE(v.volume) << v.error.description();
    vldefrag::HFSPlusCatalogRecord record;
    vldefrag::VLDefragError error;
    ASSERT_TRUE(v.volume->catalog().copyRecord(&record, "/first", &error)) << error.description();
    ASSERT_EQ(record.type, vldefrag::kFileRecord);
    const vldefrag::HFSPlusFile fork(v.volume.get(), record.file.fileID, vldefrag::kDataFork, &record.file.dataFork);
    // The host file is the reference for both readers. Comparing the checker's output with it
    // first shows that the image was filled correctly, so a later mismatch points to the volume
    // model.
    const std::vector<std::uint8_t> expected = hfs_test::read_bytes(v.dir.file("first"), 0, 10000);
    // The checker's own reader gives the same bytes.
    const hfs_test::run_result cat = hfs_test::run({hfs_test::hfsplus_check(), "cat", v.image, "first"});
    ASSERT_EQ(std::vector<std::uint8_t>(cat.out.begin(), cat.out.end()), expected);
    // With one block in each extent, a read across a block boundary also crosses an extent:
    // 4090+20 takes 6 bytes from the first and 14 from the second, and 3+8000 ends inside the
    // second. 8192+1808 is exactly the used part of the last block, and 9999+1 the last byte.
    struct row {
        std::uint64_t offset, size;
    } rows[] = {{0, 10000}, {100, 50}, {4090, 20}, {0, 4096}, {8192, 1808}, {9999, 1}, {3, 8000}};
    for (const row& r : rows) {
        std::vector<std::uint8_t> got(r.size);
        ASSERT_TRUE(fork.read(got.data(), r.size, r.offset, &error)) << error.description() << " at " << r.offset;
        EXPECT_EQ(got, std::vector<std::uint8_t>(expected.begin() + r.offset, expected.begin() + r.offset + r.size))
            << r.offset << "+" << r.size;
    }
    std::uint8_t byte;
    EXPECT_FALSE(fork.read(&byte, 0, 10000, &error));
    EXPECT_EQ(error.description(), "Read of file ID " + std::to_string(record.file.fileID) +
                                       " at offset 10000 and size 0 was out of range.");
    // One of the two bytes exists, but the read fails as a whole. The limit is the logical size of
    // 10000, not the 12288 bytes that the three blocks could hold.
    EXPECT_FALSE(fork.read(&byte, 2, 9999, &error));

    // Translation inside the last, partly used block ends at the logical size.
    std::uint64_t offset = 9000;
    // `offset` goes in as a fork offset and comes out as a volume offset; the result is the number
    // of bytes that follow in one piece. From 9000 that is 10000 - 9000 = 1000, not the 3288 bytes
    // left in the block.
    const std::uint64_t run =
        v.volume->translateOffset(&offset, record.file.fileID, vldefrag::kDataFork, record.file.dataFork, &error);
    EXPECT_EQ(run, 1000u);
    // Fork offset 9000 lies past the first two one-block extents (8192 bytes), so it falls 808
    // bytes into the third descriptor's block.
    const vldefrag::HFSPlusExtentDescriptor& last = record.file.dataFork.extents[2];
    EXPECT_EQ(offset, std::uint64_t{last.start} * 4096 + (9000 - 8192));
}

TEST(VolumeModel, CatalogPathsAndRecords)
{
    opened v;
    ASSERT_TRUE(v.volume) << v.error.description();
    vldefrag::HFSPlusCatalog& catalog = v.volume->catalog();
    vldefrag::VLDefragError error;
    std::optional<std::string> path;
    // An unknown CNID is no error: copyPath returns true and resets the path to nullopt. IDs 1 and
    // 2 give an empty string, which is a path, so a caller has to tell the two results apart.
    struct row {
        std::uint32_t cnid;
        std::optional<std::string> path;
    } rows[] = {{1, ""}, {2, ""}, {3, "(HFS+ Extents File)"}, {5, "(HFS+ Bad Block File)"},
                {8, "(HFS+ Attributes File)"}, {16, "/first"}, {17, "/second"}, {18, "/a:b"}, {999, std::nullopt}};
    for (const row& r : rows) {
        ASSERT_TRUE(catalog.copyPath(&path, r.cnid, &error)) << error.description();
        EXPECT_EQ(path, r.path) << r.cnid;
    }
    vldefrag::HFSPlusCatalogRecord record;
    ASSERT_TRUE(catalog.copyRecord(&record, 2, &error));
    EXPECT_EQ(record.type, vldefrag::kFolderRecord);
    EXPECT_EQ(record.parent_id, 1u);
    EXPECT_EQ(record.folder.folderID, 2u);
    ASSERT_TRUE(catalog.copyRecord(&record, 17, &error));
    EXPECT_EQ(record.type, vldefrag::kFileRecord);
    EXPECT_EQ(record.name, "second");
    EXPECT_EQ(record.file.dataFork.logicalSize, 7000u);
    // A lookup that finds nothing also returns true; type 0 is what marks the missing record. The
    // call has to overwrite `record`, which still holds "second" from the lookup before.
    ASSERT_TRUE(catalog.copyRecord(&record, 999, &error));
    EXPECT_EQ(record.type, 0);

    // Paths: case folded, empty components skipped, a colon also tried as a slash.
    struct lookup {
        const char* path;
        std::int16_t type;
        std::uint32_t id;
    } lookups[] = {{"/FIRST", 2, 16}, {"//second/", 2, 17}, {"/a:b", 2, 18}, {"/", 0, 0},
                   {"", 0, 0},        {"/first/x", 0, 0},   {"/nothing", 0, 0}};
    // `record` is shared by the lookups, and the rows that find nothing come after rows that find
    // a file, so a type left over from an earlier row would show up here. The ID is compared for
    // files alone, because it means nothing in an empty record.
    for (const lookup& l : lookups) {
        ASSERT_TRUE(catalog.copyRecord(&record, l.path, &error)) << error.description();
        EXPECT_EQ(record.type, l.type) << l.path;
        if (l.type == 2) {
            EXPECT_EQ(record.file.fileID, l.id) << l.path;
        }
    }
    // 255 characters is the longest name HFS+ can store, so this lookup runs and merely finds
    // nothing. One character more cannot be turned into a key, and that is reported as an error
    // instead of a missing file.
    EXPECT_TRUE(catalog.copyRecord(&record, "/" + std::string(255, 'x'), &error));
    EXPECT_FALSE(catalog.copyRecord(&record, "/" + std::string(256, 'x'), &error));
    EXPECT_EQ(error.description(),
              "Unicode path conversion failed. A path component exceeded the maximum allowed length.");
}

TEST(VolumeModel, AllocationRunsAndChunks)
{
    opened v;
    ASSERT_TRUE(v.volume) << v.error.description();
    vldefrag::HFSPlusAllocation& allocation = v.volume->allocation();
    // A chunk is 32768 bytes, but a chunk's own size is cut to what the allocation file holds:
    // chunk 0 has 4096 bytes here, and an index past the last chunk gives 0.
    EXPECT_EQ(allocation.chunkSize(), 32768u);
    EXPECT_EQ(allocation.chunkCount(), 1u);
    EXPECT_EQ(allocation.chunkSizeFromChunkIndex(0), 4096u);  // the file is one block
    EXPECT_EQ(allocation.chunkSizeFromChunkIndex(1), 0u);
    // The expected runs come from sleuthkit's view of the bitmap, one entry per block: 2 MiB /
    // 4096 = 512.
    const std::vector<bool> used = blkls_allocation(v.image);
    ASSERT_EQ(used.size(), 512u);
    vldefrag::VLDefragError error;
    // The starts include both ends of the volume. At 511 a run can be one block at most, because
    // the count passed is 512 - start; the bitmap itself goes on for 32768 bits, so the limit is
    // what keeps the run inside the volume.
    for (std::uint32_t start : {0u, 5u, 20u, 100u, 511u}) {
        std::uint32_t expected_set = 0;
        while (start + expected_set < 512 && used[start + expected_set]) ++expected_set;
        std::uint32_t expected_clear = 0;
        while (start + expected_clear < 512 && !used[start + expected_clear]) ++expected_clear;
        std::uint32_t run = 0;
        // The result tells whether the bitmap could be read, and `run` how many blocks match from
        // `start` on. For a given start, one of the two calls therefore succeeds with a run of 0.
        ASSERT_TRUE(allocation.isSet(start, 512 - start, &run, &error)) << error.description();
        EXPECT_EQ(run, expected_set) << start;
        ASSERT_TRUE(allocation.isClear(start, 512 - start, &run, &error));
        EXPECT_EQ(run, expected_clear) << start;
    }
    std::uint32_t run = 0;
    // The range is checked against the bits in the file, not the volume's 512 blocks: bit 32767
    // can be read though no such block exists. Two bits from there would end at 32767 + 2 = 32769,
    // the number in the message.
    EXPECT_TRUE(allocation.isClear(4096 * 8 - 1, 1, &run, &error));  // the file's last bit
    EXPECT_FALSE(allocation.isClear(4096 * 8 - 1, 2, &run, &error));
    EXPECT_EQ(error.description(), "Allocation block 32769 is out of range.");
}

TEST(VolumeModel, ExtentsOverflowRecords)
{
    opened v;
    // The fixture's volume was opened before these files were added, so the checks below go
    // through a second one, opened once the image is finished.
    add_files(v.image, 8, {host_file(v.dir, "big", 40000), host_file(v.dir, "other", 40000)});
    add_overflow_extents(v.image, "big", 3);
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(v.image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    vldefrag::HFSPlusCatalogRecord record;
    ASSERT_TRUE(volume->catalog().copyRecord(&record, "/big", &error));
    const std::uint32_t id = record.file.fileID;
    // The lookup needs both a block and a fork type. Block 0 lies in the extents kept in the
    // catalog record, so no overflow record covers it; block 10 with type 0xFF asks for the
    // resource fork, which has no overflow record.
    struct row {
        std::uint32_t block;
        std::uint8_t fork;
        bool found;
    } rows[] = {{10, 0, true}, {record.file.dataFork.totalBlocks - 1, 0, true}, {0, 0, false}, {10, 0xFF, false}};
    for (const row& r : rows) {
        vldefrag::HFSPlusExtentRecord2 out;
        // The marker shows that a lookup without a result clears the record; if the call left it
        // alone, 77 would still be there. Not finding a record is a success here too.
        out[0] = {77, 77};
        std::uint32_t block = r.block;
        ASSERT_TRUE(volume->extents().copyExtentRecord(out, &block, id, r.fork, &error)) << error.description();
        if (r.found) {
            // `block` comes back as the fork block at which the record found begins. Asked for the
            // last block, totalBlocks - 1, the lookup answers totalBlocks - 3, because the record
            // holds three extents of one block.
            EXPECT_EQ(block, record.file.dataFork.totalBlocks - 3);
            EXPECT_EQ(out[0].count, 1u);
            EXPECT_NE(out[0].start, 0u);
            EXPECT_EQ(out[3].start, 0u);
        } else {
            EXPECT_EQ(block, r.block);
            EXPECT_EQ(out[0].start, 0u);
            EXPECT_EQ(out[0].count, 0u);
        }
    }
    std::vector<vldefrag::HFSPlusExtentDescriptor> all;
    // The walk goes through the fork data's own eight descriptors and then the overflow record's
    // three, which makes 11. The read further down has to follow the same path to return the whole
    // file.
    ASSERT_TRUE(vldefrag::walk_fork_extents(
        volume->extents(), id, vldefrag::kDataFork, record.file.dataFork,
        [&](const vldefrag::HFSPlusExtentDescriptor& e) { all.push_back(e); }, &error));
    EXPECT_EQ(all.size(), 11u);
    const hfs_test::run_result cat = hfs_test::run({hfs_test::hfsplus_check(), "cat", v.image, "big"});
    const vldefrag::HFSPlusFile fork(volume.get(), id, vldefrag::kDataFork, &record.file.dataFork);
    std::vector<std::uint8_t> bytes(record.file.dataFork.logicalSize);
    ASSERT_TRUE(fork.read(bytes.data(), bytes.size(), 0, &error)) << error.description();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), cat.out);
}

} // namespace

namespace {

TEST(HotFiles, AForkQualifiesWhenItLiesInOnePieceBeforeTheFirstDataBlock)
{
    // A descriptor counts as a piece only if both its start and its count are nonzero. In the rows
    // with {0, 7} and {4, 0} that leaves {3, 4}, which ends at block 7 and so before 15.
    struct row {
        std::vector<vldefrag::HFSPlusExtentDescriptor> extents;
        bool qualifies;
    } rows[] = {
        {{}, true},
        {{{10, 5}}, true},               // ends exactly at the first data block (15)
        {{{10, 6}}, false},              // one block later
        {{{2, 3}, {8, 2}}, false},       // two pieces
        {{{0, 7}, {3, 4}}, true},        // a descriptor with start 0 is no piece
        {{{4, 0}, {3, 4}}, true},
        {{{0xFFFFFFF0u, 0x20}}, false},  // no overflow in the end
    };
    for (const row& r : rows) {
        vldefrag::HFSPlusForkData fork;
        for (std::size_t i = 0; i < r.extents.size(); ++i) fork.extents[i] = r.extents[i];
        EXPECT_EQ(vldefrag::HFSPlusHotFiles::forkQualifies(fork, 15), r.qualifies) << r.extents.size();
    }
}

// Writes `v` big-endian, as HFS+ stores its numbers, over four bytes that must already exist; the
// string does not grow. The shifts run 24, 16, 8, 0, so 512 becomes 00 00 02 00.
void put32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put16(std::string& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<char>(v >> 8);
    b[at + 1] = static_cast<char>(v);
}

// A hot-files B-tree of two 512-byte nodes: the header and one leaf with
// the records (fork type, temperature, file ID).
std::string hot_files_tree(const std::vector<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>>& records)
{
    // Everything not set below stays zero, including the links between nodes: a leaf whose forward
    // link is 0 is the last one. Offsets written as 14 + n are fields of the header record, which
    // follows the 14-byte node descriptor.
    std::string tree(1024, '\0');
    tree[8] = 1;                       // header node
    put16(tree, 10, 3);
    put16(tree, 14 + 0, 1);            // treeDepth
    put32(tree, 14 + 2, 1);            // rootNode
    put32(tree, 14 + 6, static_cast<std::uint32_t>(records.size()));
    // The tree has a single leaf, node 1, so the root, the first leaf and the last leaf are the
    // same node and the depth is 1.
    put32(tree, 14 + 10, 1);           // firstLeafNode
    put32(tree, 14 + 14, 1);           // lastLeafNode
    put16(tree, 14 + 18, 512);         // nodeSize
    put16(tree, 14 + 20, 10);          // maxKeyLength
    put32(tree, 14 + 22, 2);           // totalNodes
    put32(tree, 14 + 26, 0);           // freeNodes
    put32(tree, 14 + 38, 6);           // attributes: big keys, variable index keys
    // The map record holds one bit per node from the top bit down; 0xC0 is 11000000, so nodes 0
    // and 1 are in use, which agrees with two nodes in total and none free.
    tree[248] = static_cast<char>(0xC0);
    const std::uint16_t offsets[] = {14, 120, 248, 504};
    // A node's record offsets are stored backwards from its end: 14 at byte 510, 120 at 508, 248
    // at 506. The fourth, 504 at byte 504, is the start of free space; it equals the start of the
    // table itself, so the header node is full.
    for (int i = 0; i < 4; ++i) put16(tree, 512 - 2 * (i + 1), offsets[i]);
    const std::size_t leaf = 512;
    tree[leaf + 8] = static_cast<char>(0xFF);
    tree[leaf + 9] = 1;
    put16(tree, leaf + 10, static_cast<std::uint16_t>(records.size()));
    // The loop runs once more than there are records, because the last entry is the offset of free
    // space. With five records the entries are 14, 30, 46, 62, 78 and then 94. A 512-byte leaf has
    // room for 27 such records before they would meet this table.
    for (std::size_t i = 0; i <= records.size(); ++i)
        put16(tree, leaf + 512 - 2 * (i + 1), static_cast<std::uint16_t>(14 + 16 * i));
    // A record takes 16 bytes: a key length of 10, which does not count its own two bytes, then
    // fork type, a zero byte, temperature and file ID, then four bytes of data. Records are
    // written in the caller's order; nothing here sorts them.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::size_t at = leaf + 14 + 16 * i;
        put16(tree, at, 10);
        tree[at + 2] = static_cast<char>(std::get<0>(records[i]));
        put32(tree, at + 4, std::get<1>(records[i]));
        put32(tree, at + 8, std::get<2>(records[i]));
        put32(tree, at + 12, std::get<1>(records[i]));
    }
    return tree;
}

TEST(ImmutableForks, TheJournalsFilesAndHotForksInTheZone)
{
    hfs_test::scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 2u << 20, {});
    vldefrag::VLDefragError error;
    std::set<std::pair<std::uint32_t, std::uint8_t>> forks;
    {
        // The inner block closes this volume before the files are added to its image. It also
        // covers a volume with neither journal nor hot files, where even the call that includes
        // hot forks succeeds with an empty set.
        auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
        ASSERT_TRUE(volume) << error.description();
        ASSERT_TRUE(volume->immutableForkIDs(true, &forks, &error)) << error.description();
        EXPECT_TRUE(forks.empty());
    }
    // IDs in the order the files are added: 16, 17, 18, 19.
    add_files(image, 2, {host_file(dir, "spread", 9000), host_file(dir, ".journal", 9000)});
    add_files(image, 0, {host_file(dir, ".journal_info_block", 100), host_file(dir, "cold", 0)});
    velmora_test::writeFile(dir.file(".hotfiles.btree"),
                       hot_files_tree({{0x00, 5, 19}, {0x00, 7, 16}, {0xFF, 0xFFFFFFFF, 19}, {0xFF, 9, 19},
                                       {0x00, 3, 4242}}));
    // Added last, the hot-files tree gets ID 20, the one the final check uses.
    add_files(image, 0, {dir.file(".hotfiles.btree")});
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    // Without hot files the set holds just the data forks of the two journal files. ".journal" was
    // added in two extents and is still in the set, so the rule that a fork must lie in one piece
    // applies to hot forks, not to the journal.
    ASSERT_TRUE(volume->immutableForkIDs(false, &forks, &error)) << error.description();
    EXPECT_EQ(forks, (std::set<std::pair<std::uint32_t, std::uint8_t>>{{17, 0x00}, {18, 0x00}}));
    ASSERT_TRUE(volume->immutableForkIDs(true, &forks, &error)) << error.description();
    // "cold" is empty in both forks; "spread" lies in two extents; ID 4242 has no record.
    EXPECT_EQ(forks, (std::set<std::pair<std::uint32_t, std::uint8_t>>{{17, 0x00}, {18, 0x00}, {19, 0x00}, {19, 0xFF}}));
    // Reading the tree needs its fork data for a while; a null result shows that nothing is kept
    // for ID 20 once the call is over.
    EXPECT_EQ(volume->hostForkData(20), nullptr) << "the hot-files file's fork stays cached";
}

} // namespace

namespace {

// Every leaf record of the catalog in node order.
std::vector<std::vector<std::uint8_t>> leaf_keys(vldefrag::HFSPlusVolume& volume)
{
    std::vector<std::vector<std::uint8_t>> keys;
    vldefrag::HFSPlusCatalog& catalog = volume.catalog();
    vldefrag::VLDefragError error;
    // The walk follows the leaf chain from the header's first leaf and ends at a forward link of
    // 0, so the index nodes are not touched. Keys are copied out with their length field, since a
    // pointer into a node would be good only while that node is held.
    std::uint32_t n = catalog.headerRecord().firstLeafNode;
    while (n != 0) {
        vldefrag::node_ref node = catalog.cachedNodeWithIndex(n, &error);
        EXPECT_TRUE(node) << error.description();
        // EXPECT records the failure but does not stop the function, and ASSERT cannot be used in
        // one that returns a value, so the loop is left by hand before the null node is used.
        if (!node) break;
        for (std::uint16_t i = 0; i < node->recordCount(); ++i) {
            const std::size_t size =
                vldefrag::HFSPlusBTreeFile::keySizeOf(node->recordDataAtIndex(i), node->recordSizeAtIndex(i));
            keys.emplace_back(node->recordDataAtIndex(i), node->recordDataAtIndex(i) + size);
        }
        n = node->fLink();
    }
    return keys;
}

TEST(NameOrder, XorrisosCatalogIsInOurFoldedOrder)
{
    hfs_test::scratch_dir dir;
    std::string why;
    // Pairs such as "Apple" and "apple2" differ in case but also in a later character, so no two
    // names are equal after folding. The mix separates the two orders: by character code "Zeta" (Z
    // is 0x5A) comes before "banana" (b is 0x62), folded it comes after.
    const std::vector<std::string> names = {
        "banana", "Apple", "apple2", "Zeta", "zeta3", "\xC3\x81" "bc", "\xC3\xA1" "bd",        // Á, á
        "\xCE\xA9mega", "\xCF\x89mega2", "\xD0\x96uk", "\xD0\xB6uk2",                       // Ω ω Ж ж
        "\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x83",                           // ＡＢ ａｃ
        "MiXeD", "mixed2", "UPPER", "lower", "_under", "0digit", "~tilde", "Sub/Child", "Sub/child2", "Sub/CHILD3"};
    const std::string image = hfs_volume_test::make_xorriso_volume(dir, "Order", &why, names);
    if (image.empty()) GTEST_SKIP() << why;
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    ASSERT_FALSE(volume->catalog().binaryOrder());
    const auto keys = leaf_keys(*volume);
    // Besides the files the catalog holds folder and thread records, so there must be more keys
    // than names. The check also keeps the loop below from passing on an empty list.
    ASSERT_GT(keys.size(), names.size());
    for (std::size_t i = 1; i < keys.size(); ++i) {
        // Strictly less, so two neighbours that compare as equal fail as well. In the message the
        // name starts 6 bytes into the key, after the key length (2) and the parent ID (4).
        EXPECT_LT(volume->catalog().compare(keys[i - 1].data(), keys[i - 1].size(), keys[i].data(), keys[i].size()), 0)
            << "records " << i - 1 << " and " << i << ": "
            << vldefrag::stringWithHFSUniStr255(keys[i - 1].data() + 6, keys[i - 1].size() - 6) << " / "
            << vldefrag::stringWithHFSUniStr255(keys[i].data() + 6, keys[i].size() - 6);
    }
}

TEST(NameOrder, CheckersHFSXCatalogIsInBinaryOrder)
{
    newfs_hfs::format_options options;
    options.case_sensitive = true;
    hfs_test::scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "x.img", 2u << 20, options);
    // "b" and "B", and "Ab" and "ab", can exist side by side only on a case-sensitive volume. A
    // folded comparison would call each of these pairs equal and fail the strict check below.
    add_files(image, 0, {host_file(dir, "b", 10), host_file(dir, "B", 10), host_file(dir, "a", 10), host_file(dir, "Ab", 10),
                         host_file(dir, "ab", 10)});
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    ASSERT_TRUE(volume->catalog().binaryOrder());
    const auto keys = leaf_keys(*volume);
    for (std::size_t i = 1; i < keys.size(); ++i) {
        EXPECT_LT(volume->catalog().compare(keys[i - 1].data(), keys[i - 1].size(), keys[i].data(), keys[i].size()), 0)
            << i;
    }
}

} // namespace

namespace {

// `files` and `folders` keep their own order and `all` the order in which the two kinds arrive
// mixed, which is what a directory listing can be compared with.
struct children {
    std::vector<std::string> files, folders, all;
    int starts = 0, finishes = 0;
};

// Appends to `out`, so a caller passes a fresh one for each folder. The callbacks refer to this
// function's own parameter and must not be used after it returns.
bool list_children(vldefrag::HFSPlusVolume& volume, std::uint32_t folder, children* out, vldefrag::VLDefragError* error)
{
    vldefrag::HFSPlusCatalog::FolderDelegate visitor;
    visitor.iterateFolderWillStart = [&] { ++out->starts; };
    visitor.iterateFolderDidFinish = [&] { ++out->finishes; };
    visitor.iterateFolderFile = [&](const std::uint8_t*, std::size_t, const std::uint8_t* key, std::size_t key_size,
                                    vldefrag::VLDefragError*) {
        // The name comes from the record's key, not its data: it follows the 2-byte key length and
        // the 4-byte parent ID.
        out->files.push_back(vldefrag::stringWithHFSUniStr255(key + 6, key_size - 6));
        out->all.push_back(out->files.back());
        return true;
    };
    visitor.iterateFolderFolder = [&](const std::uint8_t*, std::size_t, const std::uint8_t* key, std::size_t key_size,
                                      vldefrag::VLDefragError*) {
        out->folders.push_back(vldefrag::stringWithHFSUniStr255(key + 6, key_size - 6));
        out->all.push_back(out->folders.back());
        return true;
    };
    return volume.catalog().iterateFolderID(folder, visitor, error);
}

TEST(FolderIteration, ChildrenInCatalogOrderAsSleuthkitListsThem)
{
    hfs_test::scratch_dir dir;
    std::string why;
    const std::string image = hfs_volume_test::make_xorriso_volume(
        dir, "Tree", &why, {"b-file", "A-file", "Sub/one", "Sub/Two", "Sub/Deeper/leaf", "Empty/.keep", "zz"});
    if (image.empty()) GTEST_SKIP() << why;
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();

    // fls lists the root folder in catalog order: "d/d 17:\tSub" lines.
    std::vector<std::string> listed;
    std::istringstream fls(velmora_test::command_output("fls -f hfs '" + image + "'"));
    for (std::string line; std::getline(fls, line);) {
        // In "d/d 17:\tSub" the colon is at 6 and the tab at 7, so the ID is the two characters
        // from position 4 and the name starts at 8. IDs below 16 are reserved by HFS+ for the
        // volume's own files.
        const std::size_t tab = line.find('\t');
        const std::size_t colon = line.find(':');
        if (tab == std::string::npos || colon == std::string::npos) continue;
        if (std::stoul(line.substr(4, colon - 4)) < 16) continue;  // the special files
        listed.push_back(line.substr(tab + 1));
    }
    children root;
    ASSERT_TRUE(list_children(*volume, 2, &root, &error)) << error.description();
    EXPECT_EQ(root.all, listed);
    EXPECT_EQ(root.folders, (std::vector<std::string>{"Empty", "Sub"}));
    EXPECT_EQ(root.starts, 1);
    EXPECT_EQ(root.finishes, 1);

    vldefrag::HFSPlusCatalogRecord sub;
    ASSERT_TRUE(volume->catalog().copyRecord(&sub, "/Sub", &error));
    children in_sub;
    ASSERT_TRUE(list_children(*volume, sub.folder.folderID, &in_sub, &error)) << error.description();
    // "one" before "Two" is the folded order; by character code the capital T would come first.
    // "leaf" is missing because the iteration covers direct children and does not go down into
    // "Deeper".
    EXPECT_EQ(in_sub.files, (std::vector<std::string>{"one", "Two"}));
    EXPECT_EQ(in_sub.folders, (std::vector<std::string>{"Deeper"}));

    // A file's CNID and an unknown one iterate nothing, with both messages sent.
    vldefrag::HFSPlusCatalogRecord file;
    ASSERT_TRUE(volume->catalog().copyRecord(&file, "/zz", &error));
    for (std::uint32_t id : {file.file.fileID, 9999u}) {
        children none;
        ASSERT_TRUE(list_children(*volume, id, &none, &error)) << error.description();
        EXPECT_TRUE(none.all.empty());
        EXPECT_EQ(none.starts + none.finishes, 2);
    }
}

TEST(FolderIteration, ChildrenThatEndTheCatalogAreAllListed)
{
    hfs_test::scratch_dir dir;
    std::string why;
    const std::string image = hfs_volume_test::make_xorriso_volume(dir, "Last", &why, {"Sub/one", "Sub/two", "top"});
    if (image.empty()) GTEST_SKIP() << why;
    std::uint32_t sub_id = 0;
    {
        // The block ends before the image is edited, so no open volume holds nodes from before the
        // cut; just the folder's ID is carried over.
        vldefrag::VLDefragError error;
        auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
        ASSERT_TRUE(volume) << error.description();
        vldefrag::HFSPlusCatalogRecord sub;
        ASSERT_TRUE(volume->catalog().copyRecord(&sub, "/Sub", &error));
        sub_id = sub.folder.folderID;
    }
    // Cut the single leaf's records after Sub's last child, as on a volume
    // whose newest folder holds only older items (their threads sort
    // before it): Sub's children are then the catalog's last records.
    std::vector<std::uint8_t> img = hfs_test::read_bytes(image, 0, hfs_volume_test::file_size(image));
    // Offsets in the volume header at byte 1024: the block size at 40 and the catalog's fork data
    // at 272, whose first extent starts 16 bytes in. Nodes are then found by plain multiplication,
    // which works as long as the leaf lies in that first extent.
    const std::uint32_t bs = hfs_volume_test::be32_at(img, 1024 + 40);
    const std::size_t catalog = std::size_t{hfs_volume_test::be32_at(img, 1024 + 272 + 16)} * bs;
    const std::size_t node_size = img[catalog + 14 + 18] << 8 | img[catalog + 14 + 19];
    const std::uint32_t first_leaf = hfs_volume_test::be32_at(img, catalog + 14 + 10);
    const std::size_t leaf = catalog + first_leaf * node_size;
    ASSERT_EQ(hfs_volume_test::be32_at(img, leaf), 0u) << "the fixture's catalog has one leaf";
    const std::size_t count = img[leaf + 10] << 8 | img[leaf + 11];
    std::size_t keep = 0;
    // The loop does not stop at the first match, so `keep` ends one past the last record whose key
    // has Sub as its parent. Sub's own thread record has such a key too and sorts before the
    // children.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = leaf + (img[leaf + node_size - 2 * (i + 1)] << 8 | img[leaf + node_size - 2 * (i + 1) + 1]);
        if (hfs_volume_test::be32_at(img, at + 2) == sub_id) keep = i + 1;
    }
    ASSERT_LT(keep, count);
    // Only the leaf's record count changes. The cut records' bytes stay, and the offset entry of
    // the first of them now takes the place of the free-space offset, so the node remains well
    // formed. The count of leaf records in the tree's header is not adjusted.
    hfs_test::write_bytes(image, leaf + 10, {static_cast<std::uint8_t>(keep >> 8), static_cast<std::uint8_t>(keep)});

    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    children in_sub;
    ASSERT_TRUE(list_children(*volume, sub_id, &in_sub, &error)) << error.description();
    EXPECT_EQ(in_sub.files, (std::vector<std::string>{"one", "two"}));
}

} // namespace

namespace {

std::vector<std::uint8_t> whole_image(const std::string& image)
{
    return hfs_test::read_bytes(image, 0, static_cast<std::size_t>(hfs_volume_test::file_size(image)));
}

// A volume with fragmented files, a file of eleven extents (three in an
// overflow record) and names that need escaping in an output line.
struct dump_volume {
    // The debug log reads its level once: it must be set before the volume
    // writes its first line.
    velmora_test::ScopedEnv level{"NFDebugLevel", "debug"};
    opened v;
    // Separate from `v.volume`, which was opened before the constructor below added its files. The
    // tests use this one, and it is declared after `v` so that it closes before the scratch
    // directory is removed.
    std::unique_ptr<vldefrag::HFSPlusVolume> volume;
    std::vector<std::uint8_t> intact;

    dump_volume()
    {
        add_files(v.image, 8, {host_file(v.dir, "big", 40000), host_file(v.dir, "other", 40000)});
        add_files(v.image, 0, {host_file(v.dir, "c,d", 300)});
        add_overflow_extents(v.image, "big", 3);
        // Taken once the image is complete, overflow extents included, so that restore() leads
        // back to this state and not to the bare fixture.
        intact = whole_image(v.image);
        reopen();
    }
    // Puts back the image as built, before the next damage.
    void restore()
    {
        hfs_test::write_bytes(v.image, 0, intact);
        reopen();
    }
    // Needed after any direct write to the image, as an open volume may still hold what it read
    // before. The new volume is opened first, and the assignment then closes the old one.
    void reopen()
    {
        vldefrag::VLDefragError error;
        volume = vldefrag::VLDefragVolume::initWithDevice(v.image, false, &error);
        ASSERT_TRUE(volume) << error.description();
    }
    // Returns a copy, which stays usable after a reopen or restore;
    // AThreadRecordNamingAnotherFileFailsTheFullPathCheck fetches its file before it damages the
    // image and dumps it afterwards. A path that leads to a folder or to nothing fails the type
    // check.
    vldefrag::HFSPlusCatalogFile file(const std::string& path)
    {
        vldefrag::HFSPlusCatalogRecord record;
        vldefrag::VLDefragError error;
        EXPECT_TRUE(volume->catalog().copyRecord(&record, path, &error)) << error.description();
        EXPECT_EQ(record.type, vldefrag::kFileRecord) << path;
        return record.file;
    }
};

// The lines a dump writes to the debug log, without their heads (time,
// program and process); *ok is the dump's result.
std::vector<std::string> debug_lines(const std::function<bool()>& dump, bool* ok)
{
    // googletest allows one stderr capture at a time, so `dump` must not start its own. Everything
    // written to stderr between the two calls counts as output of the dump.
    testing::internal::CaptureStderr();
    *ok = dump();
    const std::string text = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(text)) {
        // The head ends at the first "]: ", three characters that go with it. A blank line in a
        // dump thus becomes an empty string, which the overflow test uses to find the gap between
        // records; a line without a head is kept whole.
        const std::size_t head = line.find("]: ");
        lines.push_back(head == std::string::npos ? line : line.substr(head + 3));
    }
    return lines;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. It belongs after the dump_volume is built: that sets the level in the environment and
// then opens the volume that first reads it.
#define SKIP_UNLESS_DEBUG_LOG()                                                                                        \
    do {                                                                                                               \
        if (!vldefrag::NFDebugLevelEnabled(vldefrag::kDebug))                                                          \
            GTEST_SKIP() << "the debug log's level was fixed by an earlier test of this process; run it on its own";   \
    } while (false)

using dump_call = bool (vldefrag::HFSPlusVolume::*)(const vldefrag::HFSPlusCatalogFile&, vldefrag::VLDefragError*);

// The dump fails with `message` and writes nothing.
void expect_dump_fails(vldefrag::HFSPlusVolume& volume, dump_call dump, const vldefrag::HFSPlusCatalogFile& file,
                       const std::string& message)
{
    bool ok = true;
    vldefrag::VLDefragError error;
    const auto lines = debug_lines([&] { return (volume.*dump)(file, &error); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.description(), message);
    // A failed dump leaves no partial output, even when the failure comes late: for "big" with a
    // raised block count, eleven extents can be read before the missing one is noticed.
    EXPECT_TRUE(lines.empty());
}

// Eight uppercase digits with leading zeros, the form in which the dumps print a CNID: 16 becomes
// 00000010 and 999 becomes 000003E7.
std::string hex8(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

TEST(DiagnosticDumps, ExtentPairsAreTheBlocksSleuthkitAndTheCheckerFind)
{
    dump_volume d;
    SKIP_UNLESS_DEBUG_LOG();
    // Counted before the resource fork is written, so the numbers stand for data extents alone;
    // below they mark where a line's data pairs end and its resource pairs begin.
    const std::map<std::string, int> counts = checker_extent_counts(d.v.image);
    // "c,d" gets a resource fork of two extents, listed after its data fork.
    const std::uint64_t record = file_record_offset(d.v.image, "c,d");
    ASSERT_NE(record, 0u);
    // The fork data is 80 bytes: logical size at 0, total blocks at 12 and eight descriptors of 8
    // bytes from 16 on. 9000 bytes need three blocks, here 2 + 1. The second extent lies before
    // the first on disk, so a dump sorted by block would be noticed.
    std::vector<std::uint8_t> resource(80, 0);
    hfs_volume_test::put_be64(resource, 0, 9000);
    hfs_volume_test::put_be32(resource, 12, 3);
    for (auto [i, start, count] : {std::tuple{0, 500u, 2u}, {1, 300u, 1u}}) {
        hfs_volume_test::put_be32(resource, 16 + 8 * i, start);
        hfs_volume_test::put_be32(resource, 20 + 8 * i, count);
    }
    // The data fork starts 88 bytes into a catalog file record and is 80 bytes long, which puts
    // the resource fork at 168. The volume is reopened because the write went past it, straight to
    // the image.
    hfs_test::write_bytes(d.v.image, record + 168, resource);
    d.reopen();
    for (const std::string name : {"first", "second", "a:b", "big", "other", "c,d"}) {
        SCOPED_TRACE(name);
        const vldefrag::HFSPlusCatalogFile file = d.file("/" + name);
        bool ok = false;
        vldefrag::VLDefragError error;
        const auto lines = debug_lines([&] { return d.volume->dumpFileExtents(file, &error); }, &ok);
        ASSERT_TRUE(ok) << error.description();
        ASSERT_EQ(lines.size(), 1u);
        std::vector<extent> pairs;
        std::istringstream in(lines[0]);
        // Takes the line as start,count,start,count and so on, two fields per round. For "c,d" the
        // line has to end in the resource pairs 500,2 and 300,1.
        for (std::string start, count; std::getline(in, start, ',') && std::getline(in, count, ',');)
            pairs.push_back({static_cast<std::uint32_t>(std::stoul(start)), static_cast<std::uint32_t>(std::stoul(count))});
        const std::vector<extent> resource_runs = istat_runs(d.v.image, file.fileID, "Resource");
        EXPECT_EQ(resource_runs.empty(), name != "c,d");
        // Has to be an ASSERT: with fewer pairs than expected, the iterator on the next line would
        // point past the end of the vector.
        ASSERT_GE(pairs.size(), static_cast<std::size_t>(counts.at(name))) << lines[0];
        const auto split = pairs.begin() + counts.at(name);
        // The dump lists descriptors as stored, while istat shows blocks, where neighbouring
        // extents cannot be told apart; runs_of joins them so that both sides have the same form.
        EXPECT_EQ(runs_of({pairs.begin(), split}), istat_runs(d.v.image, file.fileID)) << lines[0];
        EXPECT_EQ(runs_of({split, pairs.end()}), resource_runs) << lines[0];
    }
}

TEST(DiagnosticDumps, OverflowDumpShowsTheVolumeBytesOfEveryExtent)
{
    dump_volume d;
    SKIP_UNLESS_DEBUG_LOG();
    const std::uint64_t B = d.volume->blockSize();
    const vldefrag::HFSPlusCatalogFile big = d.file("/big");
    bool ok = false;
    vldefrag::VLDefragError error;
    const auto lines = debug_lines([&] { return d.volume->dumpFileExtentsOverflows(big, &error); }, &ok);
    ASSERT_TRUE(ok) << error.description();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], hex8(big.fileID) + " /big");

    // The bytes the dump names, read from the image in order, are the file
    // as the checker reads it; the extents are the blocks sleuthkit finds.
    std::vector<extent> pairs;
    std::string bytes;
    std::vector<std::size_t> blank_after;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Notes how many extents came before the blank line instead of its line number. The single
        // expected value, 8, puts the gap between the catalog record's descriptors and those of
        // the overflow record.
        if (lines[i].empty()) {
            blank_after.push_back(pairs.size());
            continue;
        }
        unsigned start = 0, count = 0;
        unsigned long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), " %8X %8X:  %16llX - %16llX", &start, &count, &first, &last), 4)
            << lines[i];
        pairs.push_back({start, count});
        // The start is widened to 64 bits before it is multiplied, as a byte offset can exceed 32
        // bits. `last` is the last byte itself, not one past it, hence the + 1 below; the length
        // may be less than the extent's blocks, since the file can end inside one.
        EXPECT_EQ(first, std::uint64_t{start} * B) << lines[i];
        ASSERT_LT(first, last);
        EXPECT_LE(last - first + 1, std::uint64_t{count} * B) << lines[i];
        const auto run = hfs_test::read_bytes(d.v.image, first, static_cast<std::size_t>(last - first + 1));
        bytes.append(run.begin(), run.end());
    }
    EXPECT_EQ(static_cast<int>(pairs.size()), checker_extent_counts(d.v.image).at("big"));
    EXPECT_EQ(runs_of(pairs), istat_runs(d.v.image, big.fileID));
    EXPECT_EQ(blank_after, std::vector<std::size_t>{8});
    const hfs_test::run_result cat = hfs_test::run({hfs_test::hfsplus_check(), "cat", d.v.image, "big"});
    EXPECT_EQ(bytes, cat.out);

    // A file that its eight extents hold writes nothing.
    const vldefrag::HFSPlusCatalogFile first = d.file("/first");
    const auto none = debug_lines([&] { return d.volume->dumpFileExtentsOverflows(first, &error); }, &ok);
    EXPECT_TRUE(ok) << error.description();
    EXPECT_TRUE(none.empty());
}

TEST(DiagnosticDumps, AMissingOverflowRecordFailsBothExtentDumps)
{
    // The fork's block count raised beyond what its extents and overflow
    // records hold: for "big" the record found is the one already used, for
    // "first" there is none.
    struct row {
        const char* name;
        std::uint32_t extra;
    } rows[] = {{"big", 1}, {"first", 1000}};
    dump_volume d;
    SKIP_UNLESS_DEBUG_LOG();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Without this, the second row would run on an image in which the block count of "big" is
        // still raised.
        d.restore();
        const std::uint64_t record = file_record_offset(d.v.image, r.name);
        ASSERT_NE(record, 0u);
        // 88 is the data fork's place in the file record and 12 that of its total block count. For
        // "first" the count goes from 3 to 1003 while its extents still cover three blocks, so the
        // dumps look for an overflow record that does not exist.
        auto total = hfs_test::read_bytes(d.v.image, record + 88 + 12, 4);
        hfs_volume_test::put_be32(total, 0, hfs_volume_test::be32_at(total, 0) + r.extra);
        hfs_test::write_bytes(d.v.image, record + 88 + 12, total);
        d.reopen();
        const vldefrag::HFSPlusCatalogFile file = d.file(std::string("/") + r.name);
        for (auto dump :
             {&vldefrag::HFSPlusVolume::dumpFileExtents, &vldefrag::HFSPlusVolume::dumpFileExtentsOverflows})
            expect_dump_fails(*d.volume, dump, file, "Overflow extent record missing.");
    }
}

// Offset of a file thread record whose parent is the root folder and whose
// name is `name` (ASCII): record type 4, reserved, parent 2, the name.
std::uint64_t thread_record_offset(const std::string& image, const std::string& name)
{
    // Because the name's length is part of the pattern, "first" cannot match the start of a longer
    // name. The length's high byte is fixed at 0, so names must stay under 256 characters. The
    // name begins at byte 10 of the record: 2 + 2 + 4 + 2.
    std::vector<std::uint8_t> pattern = {0, 4, 0, 0, 0, 0, 0, 2, 0, static_cast<std::uint8_t>(name.size())};
    for (char c : name) pattern.insert(pattern.end(), {0, static_cast<std::uint8_t>(c)});
    const auto bytes = whole_image(image);
    const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    // 0 can stand for "not found", since the first 1024 bytes of an HFS+ volume lie before its
    // header and hold no catalog records.
    return at == bytes.end() ? 0 : static_cast<std::uint64_t>(at - bytes.begin());
}

TEST(DiagnosticDumps, PathsAsSleuthkitNamesThemAndCheckedBackToTheirFile)
{
    dump_volume d;
    SKIP_UNLESS_DEBUG_LOG();
    const std::map<std::uint32_t, std::string> fls = fls_files(d.v.image);
    struct row {
        const char* path;
        const char* shown;  // as written in an output line
    } rows[] = {{"/first", "/first"}, {"/a:b", "/a:b"}, {"/c,d", "/c\\,d"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const vldefrag::HFSPlusCatalogFile file = d.file(r.path);
        ASSERT_EQ("/" + fls.at(file.fileID), r.path);
        for (auto dump : {&vldefrag::HFSPlusVolume::dumpFilePath, &vldefrag::HFSPlusVolume::dumpFilePathFull}) {
            bool ok = false;
            vldefrag::VLDefragError error;
            // The raw pointer is needed because unique_ptr has no ->* operator for calls through a
            // member pointer.
            const auto lines = debug_lines([&] { return (d.volume.get()->*dump)(file, &error); }, &ok);
            EXPECT_TRUE(ok) << error.description();
            EXPECT_EQ(lines, std::vector<std::string>{hex8(file.fileID) + " " + r.shown});
        }
    }

    // A record whose ID has no thread record has no path.
    vldefrag::HFSPlusCatalogFile lost = d.file("/second");
    // Changes the copy alone, not the image. The path is looked up by the ID in the record passed
    // in, so an ID without a thread record is enough to make both dumps fail.
    lost.fileID = 999;
    for (auto dump : {&vldefrag::HFSPlusVolume::dumpFilePath, &vldefrag::HFSPlusVolume::dumpFilePathFull})
        expect_dump_fails(*d.volume, dump, lost, "Path lookup failed for CNID 999.");
}

TEST(DiagnosticDumps, AThreadRecordNamingAnotherFileFailsTheFullPathCheck)
{
    // The thread record of "first" renamed in place: to a file that exists
    // (the path leads to another ID) or to a name that does not.
    struct row {
        const char* renamed;
        bool exists;
    } rows[] = {{"/other", true}, {"/zzzzz", false}};
    dump_volume d;
    SKIP_UNLESS_DEBUG_LOG();
    for (const row& r : rows) {
        SCOPED_TRACE(r.renamed);
        d.restore();
        // Both IDs are read while the image is intact, so the expected message does not depend on
        // how lookups behave after the damage.
        const vldefrag::HFSPlusCatalogFile first = d.file("/first");
        const std::uint32_t other_id = d.file("/other").fileID;
        const std::uint64_t thread = thread_record_offset(d.v.image, "first");
        ASSERT_NE(thread, 0u);
        std::vector<std::uint8_t> name;
        for (const char* c = r.renamed + 1; *c; ++c) name.insert(name.end(), {0, static_cast<std::uint8_t>(*c)});
        // Goes past the record type, the reserved field, the parent ID and the name length, 10
        // bytes together. The file's own record keeps its key, so "/first" still exists while the
        // thread gives another name.
        hfs_test::write_bytes(d.v.image, thread + 10, name);
        d.reopen();

        bool ok = false;
        vldefrag::VLDefragError error;
        // The plain dump trusts the thread record and prints the changed name without looking it
        // up, so it succeeds in both rows. The full dump looks the path up again and compares IDs:
        // "/other" exists but has another CNID, and "/zzzzz" is not found at all.
        const auto lines = debug_lines([&] { return d.volume->dumpFilePath(first, &error); }, &ok);
        EXPECT_TRUE(ok) << error.description();
        EXPECT_EQ(lines, std::vector<std::string>{hex8(first.fileID) + " " + r.renamed});

        const std::string expected = r.exists ? "CNID " + std::to_string(first.fileID) + " -> " + r.renamed +
                                                    " -> CNID " + std::to_string(other_id) + "."
                                              : std::string("File lookup failed for ") + r.renamed + ".";
        expect_dump_fails(*d.volume, &vldefrag::HFSPlusVolume::dumpFilePathFull, first, expected);
    }
}

} // namespace
