// The Apple partition map engine against maps made and read by parted and
// mmls, and against small maps laid out byte by byte from the format.
#include "daemon/partmap/apm.h"
#include "base/byte_units.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/runner/mem_buf.h"
#include "support/partmap_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using pmtest::scratch;

namespace {

using KT::kMiB;

// ---- fixtures written from the format ---------------------------------------------

void put_be(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    // Fills from the last byte backwards, so the value ends up big-endian: 0x1234 with width 2
    // puts 0x34 at at+1 and 0x12 at `at`. Bits above the width are dropped without notice, and the
    // vector must already reach at + width because nothing here grows it.
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
}

// One map entry as a test spells it. Name and type are each cut to 32 bytes when written, and one
// that fills all 32 has no terminator after it.
struct raw_entry {
    std::uint32_t start, count;
    std::string name, type;
};

// A driver descriptor for block 0, where each takes 8 bytes. It is tied to a map entry by its
// start block, not by an entry number.
struct raw_driver {
    std::uint32_t start;
    std::uint16_t size;
};

// An image with block 0 (when block_size != 0) and the entries at
// `spacing`-byte blocks from block 1 on; positions are in spacing blocks.
std::string raw_apm_image(const std::string& path, std::uint64_t bytes, std::uint16_t block_size,
                          std::uint32_t block_count, const std::vector<raw_driver>& drivers,
                          const std::vector<raw_entry>& entries, std::uint32_t spacing = 512) {
    pmtest::make_image(path, bytes);
    std::vector<std::uint8_t> b0(512, 0);
    // With block_size 0 the whole of block 0 stays zero, signature included, and block_count and
    // drivers are ignored. That gives a disk whose map entries are present but whose block 0 says
    // nothing.
    if (block_size != 0) {
        b0[0] = 'E';
        b0[1] = 'R';
        put_be(b0, 2, block_size, 2);
        put_be(b0, 4, block_count, 4);
        put_be(b0, 16, drivers.size(), 2);
        // Records start at byte 18 and are 8 bytes apart: the second one has its start at 26, its
        // size at 30 and its last field at 32. The 512-byte buffer has room for 61 of them.
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            put_be(b0, 18 + 8 * i, drivers[i].start, 4);
            put_be(b0, 22 + 8 * i, drivers[i].size, 2);
            put_be(b0, 24 + 8 * i, 1, 2);
        }
    }
    // Block 0 is written as 512 bytes even when the spacing is larger; the bytes up to the first
    // entry are left as make_image made them.
    pmtest::write_bytes(path, 0, b0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::vector<std::uint8_t> e(512, 0);
        e[0] = 'P';
        e[1] = 'M';
        // Each entry repeats the total number of entries, not its own index. The reader compares
        // these counts, so an image with a wrong one is taken as damaged.
        put_be(e, 4, entries.size(), 4);
        put_be(e, 8, entries[i].start, 4);
        put_be(e, 12, entries[i].count, 4);
        std::memcpy(&e[16], entries[i].name.data(), std::min<std::size_t>(32, entries[i].name.size()));
        std::memcpy(&e[48], entries[i].type.data(), std::min<std::size_t>(32, entries[i].type.size()));
        // The data area is given the same length as the partition itself, so the two counts agree.
        put_be(e, 84, entries[i].count, 4);
        put_be(e, 88, 0x33, 4);
        // The first entry goes to block 1, right after block 0. With a spacing of 2048 the entries
        // land at bytes 2048, 4096 and 6144.
        pmtest::write_bytes(path, (i + 1) * spacing, e);
    }
    return path;
}

// The mkpart words are appended to the same command line, so one parted run labels the disk and
// makes all partitions, and -s keeps it from asking questions. The file name is fixed, so a second
// image in the same scratch directory would take the place of the first.
std::string parted_image(const scratch& s, std::uint64_t bytes, const std::vector<std::string>& mkparts) {
    const std::string img = pmtest::make_image(s.file("disk.img"), bytes);
    std::vector<std::string> argv = {"/usr/sbin/parted", "-s", img, "mklabel", "mac"};
    argv.insert(argv.end(), mkparts.begin(), mkparts.end());
    pmtest::run_ok(argv);
    return img;
}

// Copies the rows out before the buffer is released, so the result stays valid on its own. A
// lister error is recorded as a failure without ending the test, and the rows gathered so far are
// still returned.
std::vector<pt_partition> list(apm_map* map, pt_list_form form) {
    MemBuf buf = membuf_make(pt_list_increment);
    EXPECT_EQ(apm_list_partitions(map, &buf, form), 0);
    std::vector<pt_partition> out;
    for (int i = 0; i < buf.count; ++i)
        out.push_back(*membuf_at<pt_partition>(buf, static_cast<std::size_t>(i)));
    membuf_free(&buf);
    return out;
}

// Every entry of our map against mmls's rows for the same map: slot, place,
// length and type.
void expect_mmls_agrees(const std::string& img, const apm_map& map) {
    // mmls also prints rows for metadata and for unallocated stretches; these have no entry number
    // to compare and would upset the count, so they are left out.
    std::vector<pmtest::mm_row> slots;
    for (const auto& r : pmtest::mmls_read(img, "mac"))
        if (r.slot != "Meta" && r.slot != "-------")
            slots.push_back(r);
    // A fatal assertion leaves just this helper, not the calling test, which goes on with its next
    // statement.
    ASSERT_EQ(slots.size(), map.entries.size());
    for (const auto& e : map.entries) {
        // mmls counts slots from 0 and the map numbers its entries from 1, so slot "001" belongs
        // to entry 2.
        auto row = std::find_if(slots.begin(), slots.end(),
                                [&](const pmtest::mm_row& r) { return std::stoul(r.slot) + 1 == e->number; });
        ASSERT_NE(row, slots.end()) << e->number;
        EXPECT_EQ(static_cast<std::uint64_t>(row->start), e->start()) << e->number;
        EXPECT_EQ(static_cast<std::uint64_t>(row->length), e->count()) << e->number;
        EXPECT_EQ(row->description, e->type()) << e->number;
    }
}

// Our complete listing against parted's rows (parted numbers partitions in
// its own way, so rows are matched by place): size and name.
void expect_parted_agrees(const std::string& img, apm_map* map) {
    const auto parted = pmtest::parted_read(img);
    EXPECT_EQ(parted.label, "mac");
    // The complete form leaves out Apple_Free entries but keeps the map's own entry. parted lists
    // the same set, which is why the two row counts can be compared directly.
    const auto rows = list(map, pt_list_form::complete);
    ASSERT_EQ(rows.size(), parted.parts.size());
    for (const auto& row : rows) {
        // A start block identifies one partition, since partitions do not overlap, so it is enough
        // to pair the rows.
        auto p = std::find_if(parted.parts.begin(), parted.parts.end(),
                              [&](const pmtest::parted_row& r) { return r.start == row.start; });
        ASSERT_NE(p, parted.parts.end()) << row.start;
        EXPECT_EQ(row.size, p->size) << row.start;
        EXPECT_EQ(std::string(row.name), p->name) << row.start;
    }
}

// ---- reading ----------------------------------------------------------------------------

TEST(ApmRead, MapsMadeByPartedReadAsTheOraclesReadThem) {
    // The five-partition layout has gaps of free space, two partitions that touch (20000 and
    // 20001) and a last one ending at sector 196607, the final sector of 96 MiB. The empty layout
    // leaves nothing but the map's own entry to list.
    struct layout {
        const char* title;
        std::uint64_t bytes;
        std::vector<std::string> mkparts;
    } layouts[] = {
        {"hfs and fat", 64 * kMiB,
         {"mkpart", "Data", "hfs+", "1MiB", "20MiB", "mkpart", "Win", "fat32", "20MiB", "40MiB"}},
        {"five partitions", 96 * kMiB,
         {"mkpart", "a", "hfs+", "2048s", "4095s", "mkpart", "b", "hfs", "8192s", "20000s", "mkpart", "c", "hfs+",
          "20001s", "30000s", "mkpart", "d", "ext2", "40000s", "50000s", "mkpart", "e", "hfs+", "60000s", "196607s"}},
        {"empty map", 8 * kMiB, {}},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.title);
        scratch s;
        const std::string img = parted_image(s, l.bytes, l.mkparts);
        auto map = apm_open_map(img.c_str(), O_RDONLY);
        ASSERT_TRUE(map);
        EXPECT_FALSE(map->writable);
        EXPECT_EQ(map->logical_block_size, 512u);
        EXPECT_EQ(map->media_blocks, l.bytes / 512);
        expect_mmls_agrees(img, *map);
        expect_parted_agrees(img, map.get());
        // The map's own entry gives its capacity.
        EXPECT_EQ(map->capacity, static_cast<std::int64_t>(apm_find_entry(map.get(), 1)->count()));
    }
}

// The eight entries tile all 65536 blocks, and the list expected below shows which of them the
// display form hides and which types it renames.
TEST(ApmRead, DisplayListingShowsFreeSpaceAndFileSystems) {
    scratch s;
    // Block 0 names a driver at 64..95; the driver entry is small and hidden.
    const std::string img = raw_apm_image(s.file("disk.img"), 32 * kMiB, 512, 65536, {{64, 32}},
                                          {{1, 63, "Apple", "Apple_partition_map"},
                                           {64, 32, "Macintosh", "Apple_Driver43"},
                                           {96, 100, "Small", "Apple_HFS"},
                                           {196, 20000, "Big", "Apple_Scratch"},
                                           {20196, 5000, "Fat", "DOS_FAT_32"},
                                           {25196, 5000, "Ntfs", "Windows_NTFS"},
                                           {30196, 9000, "Other", "Apple_Bootstrap"},
                                           {39196, 65536 - 39196, "Extra", "Apple_Free"}});
    auto map = apm_open_map(img.c_str(), O_RDONLY);
    ASSERT_TRUE(map);
    // The descriptor starts at block 64, which lies in entry 2 (64..95). Entry 3 begins at 96,
    // just past it, and must not be marked.
    EXPECT_TRUE(apm_find_entry(map.get(), 2)->holds_driver);
    EXPECT_FALSE(apm_find_entry(map.get(), 3)->holds_driver);
    expect_mmls_agrees(img, *map);

    const auto shown = list(map.get(), pt_list_form::display);
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& r : shown)
        got.emplace_back(r.index, r.type);
    // Entries 1, 2 and 7 are missing: the map itself, the driver and Apple_Bootstrap, although the
    // last has 9000 blocks. Entry 3 is shown with just 100 blocks, so a small size alone does not
    // hide an entry. DOS_FAT_32 and Windows_NTFS appear as MSDOS and NTFS, and free space is
    // listed too.
    const std::vector<std::pair<std::uint32_t, std::string>> expect = {
        {3, "Apple_HFS"}, {4, "Apple_Scratch"}, {5, "MSDOS"}, {6, "NTFS"}, {8, "Apple_Free"}};
    EXPECT_EQ(got, expect);
    const auto complete = list(map.get(), pt_list_form::complete);
    // Seven of the eight: the complete form drops the free entry but keeps the map, the driver and
    // the bootstrap partition.
    EXPECT_EQ(complete.size(), 7u);
    EXPECT_STREQ(complete[1].name, "Macintosh");
}

// Block 0 is all zeros here, yet the entries from block 1 on are sound. The map still opens, with
// its in-memory block 0 filled in: a signature, 512-byte blocks and a size of 4 MiB / 512 = 8192
// blocks.
TEST(ApmRead, BlockZeroWithoutSignatureTakesTheDeviceBlockSize) {
    scratch s;
    const std::string img = raw_apm_image(s.file("disk.img"), 4 * kMiB, 0, 0, {},
                                          {{1, 63, "Apple", "Apple_partition_map"},
                                           {64, 8192 - 64, "Extra", "Apple_Free"}});
    auto map = apm_open_map(img.c_str(), O_RDONLY);
    ASSERT_TRUE(map);
    ASSERT_TRUE(map->block0);
    EXPECT_EQ(map->block0->signature.get(), partmap::apm_block0_signature);
    EXPECT_EQ(map->block0->block_size.get(), 512);
    EXPECT_EQ(map->physical_block_size, 512u);
    EXPECT_EQ(map->media_blocks, 8192u);  // from the image's size
    EXPECT_EQ(map->entry_count(), 2u);
}

TEST(ApmRead, EntriesAtLargerSpacingSetTheLogicalBlockSize) {
    scratch s;
    // 2048-byte blocks: block 0 says so, entries sit every 2048 bytes and
    // count in 2048-byte blocks.
    const std::string img = raw_apm_image(s.file("disk.img"), 8 * kMiB, 2048, 4096, {},
                                          {{1, 10, "Apple", "Apple_partition_map"},
                                           {11, 1000, "Disc", "Apple_HFS"},
                                           {1011, 4096 - 1011, "Extra", "Apple_Free"}},
                                          2048);
    auto map = apm_open_map(img.c_str(), O_RDONLY);
    ASSERT_TRUE(map);
    // The second entry lies at byte 4096, not at 1024, so the distance between entries is 2048
    // bytes, and 8 MiB make 4096 such blocks.
    EXPECT_EQ(map->logical_block_size, 2048u);
    EXPECT_EQ(map->physical_block_size, 2048u);
    EXPECT_EQ(map->media_blocks, 4096u);
    const auto rows = list(map.get(), pt_list_form::complete);
    ASSERT_EQ(rows.size(), 2u);
    // The engine lists in map blocks and does not convert: the partition is at 11, not at 44, its
    // place in 512-byte units. Callers that speak 512-byte units convert the rows themselves
    // (pt_blocks_to_units).
    EXPECT_EQ(rows[1].start, 11);
    EXPECT_EQ(rows[1].size, 1000);
}

// Each image starts out well formed and is then spoiled in one place, so a row tests one check of
// the reader. The first row has nothing to spoil: block 0 carries its signature, but no entry
// follows it.
TEST(ApmRead, DamagedMapsGiveNoMap) {
    struct row {
        const char* title;
        std::uint64_t bytes;
        std::vector<raw_entry> entries;
        std::function<void(const std::string&)> spoil;
    } rows[] = {
        {"no map at all", 1 * kMiB, {}, nullptr},
        {"second entry lost its signature",
         1 * kMiB,
         {{1, 3, "Apple", "Apple_partition_map"}, {4, 10, "x", "Apple_HFS"}, {14, 100, "Extra", "Apple_Free"}},
         [](const std::string& img) { pmtest::write_bytes(img, 2 * 512, {0, 0}); }},
        {"entries disagree on the count",
         1 * kMiB,
         {{1, 3, "Apple", "Apple_partition_map"}, {4, 10, "x", "Apple_HFS"}, {14, 100, "Extra", "Apple_Free"}},
         [](const std::string& img) { pmtest::write_bytes(img, 3 * 512 + 4, {0, 0, 0, 9}); }},
        {"count beyond the disk",
         64 * 1024,
         {{1, 3, "Apple", "Apple_partition_map"}},
         [](const std::string& img) { pmtest::write_bytes(img, 512 + 4, {0xFF, 0xFF, 0xFF, 0xFF}); }},
        {"map cut off by the end of the image", 4 * 512, {{1, 3, "a", "Apple_partition_map"}, {4, 1, "b", "Apple_HFS"},
                                                          {5, 1, "c", "Apple_HFS"}, {6, 1, "d", "Apple_HFS"},
                                                          {7, 1, "e", "Apple_HFS"}},
         [](const std::string& img) { std::filesystem::resize_file(img, 4 * 512); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        scratch s;
        const std::string img = raw_apm_image(s.file("disk.img"), r.bytes, 512, 0, {}, r.entries);
        // Spoiling must come after the image is written. In the last row each entry claims five in
        // all, and the cut to 4 * 512 bytes leaves blocks 0 to 3, which hold three of them.
        if (r.spoil)
            r.spoil(img);
        EXPECT_FALSE(apm_open_map(img.c_str(), O_RDONLY));
    }
    scratch s;
    // A path that cannot be opened gives the same empty result as a damaged map.
    EXPECT_FALSE(apm_open_map(s.file("missing.img").c_str(), O_RDONLY));
}

// ---- changing ----------------------------------------------------------------------------

// Adds cut the request out of a free entry in four ways; each map is
// written and read back by mmls, parted and the engine itself.
TEST(ApmAdd, CutsOutOfFreeEntries) {
    // The place of the request inside the free entry decides the growth: taking it whole replaces
    // it, a cut at one end adds one block, and a cut in the middle adds two. For 50000..50999 out
    // of 40960..131071, free space remains at 40960..49999 and at 51000..131071.
    struct row {
        const char* title;
        std::uint32_t start, length;
        std::size_t entries_after;         // the map grows by 0, 1 or 2 blocks
        std::vector<std::string> order;    // types in map order after the add
    } rows[] = {
        // parted's map: 1 Apple map (1..63), 2 Data (2048..40959), 3 free
        // (64..2047), 4 free (40960..end).
        {"whole free entry", 64, 2048 - 64, 4, {"Apple_partition_map", "Apple_HFS", "Apple_UFS", "Apple_Free"}},
        {"start of a free entry", 40960, 1000, 5,
         {"Apple_partition_map", "Apple_HFS", "Apple_Free", "Apple_UFS", "Apple_Free"}},
        {"end of a free entry", 100000, 131072 - 100000, 5,
         {"Apple_partition_map", "Apple_HFS", "Apple_Free", "Apple_UFS", "Apple_Free"}},
        {"middle of a free entry", 50000, 1000, 6,
         {"Apple_partition_map", "Apple_HFS", "Apple_Free", "Apple_Free", "Apple_UFS", "Apple_Free"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        scratch s;
        const std::string img = parted_image(s, 64 * kMiB, {"mkpart", "Data", "hfs+", "1MiB", "20MiB"});
        auto map = apm_open_map(img.c_str(), O_RDWR);
        ASSERT_TRUE(map);
        ASSERT_TRUE(map->writable);
        ASSERT_EQ(map->entry_count(), 4u);
        std::uint32_t number = 0;
        // Success is 1 here and a refusal is 0, unlike the delete, move and write calls, which
        // answer 0 for success. The number is fetched from the call because the new entry's
        // position depends on how the free entry was cut.
        ASSERT_EQ(apm_add_partition("New", "Apple_UFS", r.start, r.length, map.get(), &number), 1);
        EXPECT_EQ(map->entry_count(), r.entries_after);
        ASSERT_NE(apm_find_entry(map.get(), number), nullptr);
        EXPECT_EQ(apm_find_entry(map.get(), number)->start(), r.start);
        EXPECT_EQ(apm_find_entry(map.get(), number)->type(), "Apple_UFS");
        std::vector<std::string> order;
        for (const auto& e : map->entries)
            order.push_back(e->type());
        EXPECT_EQ(order, r.order);
        // The free entries still tile the disk with the partitions.
        std::uint64_t covered = 0;
        // by_start holds the entries of map->entries in disk order. Block 0 belongs to no entry,
        // so the sum is one less than the disk's 131072 blocks.
        for (const auto* e : map->by_start)
            covered += e->count();
        EXPECT_EQ(covered, 131072u - 1);

        ASSERT_EQ(apm_write_map(map.get()), 0);
        expect_mmls_agrees(img, *map);
        expect_parted_agrees(img, map.get());
        auto again = apm_open_map(img.c_str(), O_RDONLY);
        ASSERT_TRUE(again);
        // Fatal on purpose: the loop below indexes both lists with the same i and would run past
        // the shorter one. The records are compared as whole 512-byte blocks, so fields that no
        // accessor shows are covered as well.
        ASSERT_EQ(again->entry_count(), map->entry_count());
        for (std::size_t i = 0; i < map->entries.size(); ++i)
            EXPECT_EQ(std::memcmp(&again->entries[i]->record, &map->entries[i]->record, 512), 0) << i;
    }
}

TEST(ApmAdd, RequestsOutsideFreeSpaceAreRefused) {
    scratch s;
    const std::string img = parted_image(s, 64 * kMiB, {"mkpart", "Data", "hfs+", "1MiB", "20MiB"});
    auto map = apm_open_map(img.c_str(), O_RDWR);
    ASSERT_TRUE(map);
    pmtest::trace_capture trace;
    // In order: inside Data; from free space into Data (2000..2099 crosses 2048); past the end at
    // 131072; over block 0; an empty length; and a sum that overflows. 0xFFFFFF00 + 0x200 wraps to
    // 0x100 in 32 bits, which would look like an end inside the disk, so the end needs wider
    // arithmetic.
    struct row {
        std::uint32_t start, length;
    } rows[] = {{3000, 10}, {2000, 100}, {131000, 100}, {0, 10}, {40000, 0}, {0xFFFFFF00u, 0x200}};
    for (const auto& r : rows) {
        const std::size_t before = map->entry_count();
        // The number pointer may be null when the caller does not need it.
        EXPECT_EQ(apm_add_partition("x", "Apple_HFS", r.start, r.length, map.get(), nullptr), 0) << r.start;
        EXPECT_EQ(map->entry_count(), before);
    }
    EXPECT_TRUE(trace.contains("requested base and length is not within an existing free partition\n"));
}

// The 63 blocks of the map hold one entry each, counting the map's own entry and the free one.
// From 2 entries the loop makes 61 one-block partitions at 64..124, which leaves the last free
// entry starting at 125.
TEST(ApmAdd, AFullMapTakesOnlyWholeFreeEntries) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 8 * kMiB);
    auto map = apm_create_map(img.c_str(), nullptr);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->capacity, 63);
    // Each cut at the start of the free entry needs one more map block.
    for (std::uint32_t i = 0; map->entry_count() < 63; ++i)
        ASSERT_EQ(apm_add_partition("p", "Apple_HFS", 64 + i, 1, map.get(), nullptr), 1) << i;
    pmtest::trace_capture trace;
    // Block 200 lies in the middle of the free entry, so the space is there but the cut would need
    // two more map blocks. The refusal must therefore name the map's size, not the requested
    // range.
    EXPECT_EQ(apm_add_partition("p", "Apple_HFS", 200, 1, map.get(), nullptr), 0);
    EXPECT_TRUE(trace.contains("the map is not big enough\n"));
    // The whole free entry needs no block.
    const apm_entry* last = map->by_start.back();
    ASSERT_EQ(last->type(), "Apple_Free");
    // Taking exactly the free entry's start and count turns one entry into another, so the count
    // stays at 63 and the full map still accepts it.
    EXPECT_EQ(apm_add_partition("rest", "Apple_HFS", static_cast<std::uint32_t>(last->start()),
                                static_cast<std::uint32_t>(last->count()), map.get(), nullptr),
              1);
    EXPECT_EQ(map->entry_count(), 63u);
    ASSERT_EQ(apm_write_map(map.get()), 0);
    expect_mmls_agrees(img, *map);
}

// HFS types get their own status value, and the lower-case "apple_hfsx" shows that neither case
// nor the suffix matters; other types get apm_status_new. The three adds go up the disk, so later
// entries are inserted behind earlier ones and the numbers a and b still fit when they are looked
// up at the end.
TEST(ApmAdd, StatusBitsOfNewEntries) {
    scratch s;
    const std::string img = parted_image(s, 16 * kMiB, {});
    auto map = apm_open_map(img.c_str(), O_RDWR);
    ASSERT_TRUE(map);
    std::uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(apm_add_partition("a", "Apple_HFS", 100, 100, map.get(), &a), 1);
    ASSERT_EQ(apm_add_partition("b", "apple_hfsx", 300, 100, map.get(), &b), 1);
    ASSERT_EQ(apm_add_partition("c", "DOS_FAT_32", 500, 100, map.get(), &c), 1);
    EXPECT_EQ(apm_find_entry(map.get(), a)->record.status.get(), partmap::apm_status_hfs);
    EXPECT_EQ(apm_find_entry(map.get(), b)->record.status.get(), partmap::apm_status_hfs);
    EXPECT_EQ(apm_find_entry(map.get(), c)->record.status.get(), partmap::apm_status_new);
    EXPECT_EQ(apm_find_entry(map.get(), c)->record.data_count.get(), 100u);
}

// Traces one merge after another: adding Mid takes the map from 4 entries to 6, deleting it
// returns to 4, and deleting Data leaves 2.
TEST(ApmDelete, FreeNeighboursMergeAndTheMapEntryStays) {
    scratch s;
    const std::string img = parted_image(s, 64 * kMiB, {"mkpart", "Data", "hfs+", "1MiB", "20MiB"});
    auto map = apm_open_map(img.c_str(), O_RDWR);
    ASSERT_TRUE(map);
    const std::size_t entries = map->entry_count();
    std::uint32_t number = 0;
    ASSERT_EQ(apm_add_partition("Mid", "Apple_HFS", 60000, 1000, map.get(), &number), 1);
    ASSERT_EQ(map->entry_count(), entries + 2);
    // Between two free entries: one free entry over all three.
    ASSERT_EQ(apm_delete_partition(apm_find_entry(map.get(), number)), 0);
    EXPECT_EQ(map->entry_count(), entries);
    const apm_entry* last = map->by_start.back();
    EXPECT_EQ(last->type(), "Apple_Free");
    EXPECT_EQ(last->start(), 40960u);
    // end() is one past the last block, so it equals the disk's block count for an entry that
    // reaches the end.
    EXPECT_EQ(last->end(), 131072u);

    // The map's own entry is refused with -1 and stays as it was; without it the map would not
    // describe the blocks it occupies.
    EXPECT_EQ(apm_delete_partition(apm_find_entry(map.get(), 1)), -1);  // the map itself
    EXPECT_EQ(apm_find_entry(map.get(), 1)->type(), "Apple_partition_map");

    // Deleting Data merges it with the free space on both sides.
    apm_entry* data = nullptr;
    // Mid is gone by now, so Data is the one Apple_HFS entry left and its type is enough to find
    // it.
    for (auto& e : map->entries)
        if (e->type() == "Apple_HFS")
            data = e.get();
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(apm_delete_partition(data), 0);
    ASSERT_EQ(map->entry_count(), 2u);
    // The free entries 64..2047 and 40960..131071 join with Data's blocks into one, which
    // therefore starts at 64.
    EXPECT_EQ(map->by_start.back()->start(), 64u);
    EXPECT_EQ(map->by_start.back()->end(), 131072u);
    ASSERT_EQ(apm_write_map(map.get()), 0);
    expect_mmls_agrees(img, *map);
    expect_parted_agrees(img, map.get());
    // The blocks of the entries that went are cleared.
    EXPECT_EQ(pmtest::read_bytes(img, 3 * 512, 2), (std::vector<std::uint8_t>{0, 0}));
}

// The second descriptor starts at 100, inside entry 3 (96..195) but not at its first block, and
// still marks that entry as holding a driver. Deleting entry 2 must remove the descriptor for
// block 64 and leave the other.
TEST(ApmDelete, ADriverEntryTakesItsDescriptorAlong) {
    scratch s;
    const std::string img = raw_apm_image(s.file("disk.img"), 8 * kMiB, 512, 16384, {{64, 32}, {100, 16}},
                                          {{1, 63, "Apple", "Apple_partition_map"},
                                           {64, 32, "Macintosh", "Apple_Driver43"},
                                           {96, 100, "Other", "Apple_Driver_ATAPI"},
                                           {196, 8000, "Disk", "Apple_HFS"},
                                           {8196, 16384 - 8196, "Extra", "Apple_Free"}});
    auto map = apm_open_map(img.c_str(), O_RDWR);
    ASSERT_TRUE(map);
    ASSERT_TRUE(apm_find_entry(map.get(), 2)->holds_driver);
    ASSERT_TRUE(apm_find_entry(map.get(), 3)->holds_driver);
    ASSERT_EQ(apm_delete_partition(apm_find_entry(map.get(), 2)), 0);
    ASSERT_EQ(apm_write_map(map.get()), 0);
    // Bytes 16 and 17 are the driver count, 18 to 25 the first record and 26 to 33 the second.
    // Byte 21 is the low byte of the first record's start, so 100 there means the list was closed
    // up, with the freed record zeroed.
    const auto b0 = pmtest::read_bytes(img, 0, 40);
    EXPECT_EQ(b0[16], 0);
    EXPECT_EQ(b0[17], 1);  // one driver left...
    EXPECT_EQ(b0[21], 100);  // ...the second one, moved to the first place
    EXPECT_EQ(std::vector<std::uint8_t>(b0.begin() + 26, b0.begin() + 34), std::vector<std::uint8_t>(8, 0));
    expect_mmls_agrees(img, *map);
}

// ---- new maps -------------------------------------------------------------------------------

// An entry moved or resized takes only its own blocks and its free
// neighbours'; the free entries follow, the written map reads in mmls as
// ours, and what would reach into another entry, the map's own entry or
// past the disk changes nothing.
TEST(ApmMove, AnEntryTakesItsFreeNeighboursBlocksOnly) {
    // The cases share one image and depend on their order: each successful move is written, and
    // the next case opens that result. Data starts at 2048..40959 with Two at 81920. The fourth
    // case leaves it at 4096..24095, and the fifth moves the start back to 2048 with 22048 blocks,
    // so the end stays at 24096.
    struct Case {
        const char* what;
        std::uint64_t start, count;  // blocks; relative to nothing, as written
        bool moved;
    } cases[] = {
        {"grow into the free space after", 2048, 40000, true},
        {"shrink from the right", 2048, 20000, true},
        {"move right inside the free space", 30000, 20000, true},
        {"move back left", 4096, 20000, true},
        {"grow left over the gap before the entry", 2048, 22048, true},
        {"over the map's own entry", 1, 20000, false},
        {"over the second partition", 2048, 100000, false},
        {"past the disk's end", 2048, 200000, false},
        {"nothing", 2048, 0, false},
    };
    scratch s;
    const std::string img =
        parted_image(s, 64 * kMiB, {"mkpart", "Data", "hfs+", "1MiB", "20MiB", "mkpart", "Two", "hfs+", "40MiB", "50MiB"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto map = apm_open_map(img.c_str(), O_RDWR);
        ASSERT_TRUE(map);
        apm_entry* data = nullptr;
        // Data is looked up by name because Two has the same type, and again for each case because
        // every case opens a new map.
        for (auto& e : map->entries)
            if (e->name() == "Data")
                data = e.get();
        ASSERT_NE(data, nullptr);
        const std::uint64_t old_start = data->start(), old_count = data->count();
        const std::size_t before = map->entry_count();
        EXPECT_EQ(apm_move_entry(data, c.start, c.count) == 0, c.moved);
        // A refused move must leave the entry and the entry count untouched in memory. Nothing is
        // written here, so the next case finds the disk as the last successful move left it.
        if (!c.moved) {
            EXPECT_EQ(data->start(), old_start);
            EXPECT_EQ(data->count(), old_count);
            EXPECT_EQ(map->entry_count(), before);
            continue;
        }
        EXPECT_EQ(data->start(), c.start);
        EXPECT_EQ(data->count(), c.count);
        // The entries cover the disk in disk order, without gap or overlap.
        for (std::size_t i = 1; i < map->by_start.size(); ++i)
            EXPECT_EQ(map->by_start[i]->start(), map->by_start[i - 1]->end()) << i;
        ASSERT_EQ(apm_write_map(map.get()), 0);
        expect_mmls_agrees(img, *map);
    }
}

// The sizes straddle the limit for small disks: up to 128 blocks the map gets 2 blocks, just
// enough for its two entries, and from 129 on it gets 63. With 129 blocks the free entry starts at
// 64 and has 129 - 1 - 63 = 65 blocks.
TEST(ApmCreate, NewMapsForPartedAndMmls) {
    struct row {
        std::uint64_t bytes;
        std::uint32_t map_blocks;
    } rows[] = {{8 * kMiB, 63}, {100 * 512, 2}, {128 * 512, 2}, {129 * 512, 63}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        scratch s;
        const std::string img = pmtest::make_image(s.file("disk.img"), r.bytes);
        auto map = apm_create_map(img.c_str(), nullptr);
        ASSERT_TRUE(map);
        ASSERT_EQ(map->entry_count(), 2u);
        ASSERT_EQ(apm_write_map(map.get()), 0);
        const std::uint64_t blocks = r.bytes / 512;
        const auto b0 = pmtest::read_bytes(img, 0, 8);
        // The signature, the block size 0x0200 = 512 and the block count, all big-endian: 8 MiB is
        // 16384 blocks, stored as 00 00 40 00.
        EXPECT_EQ(b0, (std::vector<std::uint8_t>{'E', 'R', 0x02, 0x00, static_cast<std::uint8_t>(blocks >> 24),
                                                 static_cast<std::uint8_t>(blocks >> 16),
                                                 static_cast<std::uint8_t>(blocks >> 8),
                                                 static_cast<std::uint8_t>(blocks)}));
        const auto mm = pmtest::mmls_read(img, "mac");
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> got;
        for (const auto& m : mm)
            if (m.slot != "Meta" && m.slot != "-------")
                got.emplace_back(m.start, m.length, m.description);
        const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> expect = {
            {1, r.map_blocks, "Apple_partition_map"},
            {1 + r.map_blocks, static_cast<std::int64_t>(blocks) - 1 - r.map_blocks, "Apple_Free"}};
        EXPECT_EQ(got, expect);
        // parted reads just the 8 MiB image here; the other three are under 1 MiB. It reports one
        // partition, the map itself, since the free entry does not count as one.
        if (r.bytes >= kMiB) {
            const auto parted = pmtest::parted_read(img);
            EXPECT_EQ(parted.label, "mac");
            ASSERT_EQ(parted.parts.size(), 1u);
            EXPECT_EQ(parted.parts[0].name, "Apple");
        }
    }
}

// The old map's entry covers 20 blocks instead of the 63 a new map of this size would get, so the
// result shows whether the size was taken over.
TEST(ApmCreate, ReinitKeepsTheGeometryAndDropsDrivers) {
    scratch s;
    const std::string img = raw_apm_image(s.file("disk.img"), 8 * kMiB, 512, 16384, {{64, 32}},
                                          {{1, 20, "Apple", "Apple_partition_map"},
                                           {64, 32, "Macintosh", "Apple_Driver43"},
                                           {96, 8000, "Disk", "Apple_HFS"},
                                           {8096, 16384 - 8096, "Extra", "Apple_Free"}});
    auto old_map = apm_open_map(img.c_str(), O_RDWR);
    ASSERT_TRUE(old_map);
    // The old map is handed over and old_map is empty afterwards; what follows has to use the
    // returned map.
    auto map = apm_reinit_map(img.c_str(), std::move(old_map));
    ASSERT_TRUE(map);
    ASSERT_EQ(apm_write_map(map.get()), 0);
    auto again = apm_open_map(img.c_str(), O_RDONLY);
    ASSERT_TRUE(again);
    // Checked on a fresh read, so these values come from the disk: the driver and the HFS
    // partition are gone, and the descriptor list is empty.
    ASSERT_EQ(again->entry_count(), 2u);
    EXPECT_EQ(apm_find_entry(again.get(), 1)->count(), 20u);  // the old map's size
    EXPECT_EQ(again->block0->driver_count.get(), 0);
    EXPECT_EQ(again->media_blocks, 16384u);
    expect_mmls_agrees(img, *again);
}

// The typed add takes type names as the listing gives them. NTFS and ExFAT share one map type, so
// ExFAT does not come back from the map under its own name, while a type the map already knows is
// stored as it is.
TEST(ApmTyped, RebuildNamesBecomeMapTypes) {
    scratch s;
    const std::string img = parted_image(s, 16 * kMiB, {});
    auto map = apm_open_map(img.c_str(), O_RDWR);
    ASSERT_TRUE(map);
    struct row {
        const char* type;
        const char* stored;
    } rows[] = {{"MSDOS", "DOS_FAT_32"}, {"NTFS", "Windows_NTFS"}, {"ExFAT", "Windows_NTFS"}, {"Apple_HFS", "Apple_HFS"}};
    std::int64_t start = 1000;
    for (const auto& r : rows) {
        pt_partition p;
        // Clearing the struct first leaves zeros in the fields the test does not set, so no stray
        // value reaches the add.
        std::memset(&p, 0, sizeof p);
        std::strcpy(p.type, r.type);
        std::strcpy(p.name, "n");
        p.start = start;
        p.size = 500;
        // Success is 0 here, not 1 as with apm_add_partition, and no entry number is returned, so
        // the new entry is found by its start block.
        ASSERT_EQ(apm_add_partition_typed(map.get(), p), 0) << r.type;
        const apm_entry* added = nullptr;
        for (const auto& e : map->entries)
            if (static_cast<std::int64_t>(e->start()) == start)
                added = e.get();
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->type(), r.stored);
        // Each request is 500 blocks long and starts 1000 after the last, so it falls into free
        // space and no two requests share a start.
        start += 1000;
    }
}

// ---- writing -------------------------------------------------------------------------------

TEST(ApmWrite, EveryBlockIsTriedAndAFailureReported) {
    scratch s;
    const std::string img = parted_image(s, 16 * kMiB, {});
    const std::string before = pmtest::sha256(img);
    pt_device_hooks hooks;
    // Turns any open into a read-only one but keeps the other flags. The engine asks for O_RDWR
    // and gets a descriptor, so the failure shows up at the first write and not at the open.
    hooks.open = [](const char* path, int flags, mode_t mode) {
        return ::open(path, (flags & ~O_ACCMODE) | O_RDONLY, mode);
    };
    const pt_device_hooks previous = pt_set_hooks(hooks);
    auto map = apm_open_map(img.c_str(), O_RDWR);
    // The hooks go back before the assertion, since a fatal failure would otherwise leave them in
    // place for later tests. The map keeps the read-only descriptor it was opened with.
    pt_set_hooks(previous);
    ASSERT_TRUE(map);
    // The add succeeds because it changes the map in memory; the disk is not touched until
    // apm_write_map.
    ASSERT_EQ(apm_add_partition("x", "Apple_HFS", 100, 100, map.get(), nullptr), 1);
    pmtest::trace_capture trace;
    EXPECT_EQ(apm_write_map(map.get()), -1);
    const auto texts = trace.texts();
    int failures = 0;
    for (const auto& t : texts)
        if (t == "Unable to write block zero" || t.rfind("Unable to write block ", 0) == 0)
            ++failures;
    // One message for block 0 and one for each entry: the write goes on after a failure instead of
    // stopping at the first, and still answers -1 at the end.
    EXPECT_EQ(failures, 1 + static_cast<int>(map->entry_count()));
    EXPECT_EQ(pmtest::sha256(img), before);
}

}  // namespace
