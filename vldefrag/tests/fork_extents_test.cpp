// A fork's extent list: descriptors from a block on, moves that split
// descriptors, the write-back that joins them again, and the ordered set
// of (file ID, fork) pairs. The volume is one newfs_hfs formats and the
// independent checker fills; the checker reads the result back.
#include "vldefrag/HFSPlus/hfsplus_file_fork_set.h"
#include "vldefrag/HFSPlus/hfsplus_fork_extents.h"
#include "vldefrag/Tasks/block_mover.h"
#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "testing/command.h"
#include "testing/files.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace defrag_test;

namespace {

std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(
    const std::vector<vldefrag::HFSPlusExtentDescriptor>& extents)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& e : extents) out.push_back({e.start, e.count});
    return out;
}

struct fixture {
    hfs_test::scratch_dir dir;
    std::string image;
    std::unique_ptr<vldefrag::HFSPlusVolume> volume;
    std::uint32_t cnid = 0;
    vldefrag::VLDefragError error;

    fixture()
    {
        image = hfs_test::make_hfs_image(dir, "v.img", 2u << 20, {});
        // Three files of four extents each, interleaved.
        add_files(image, 4, {host_file(dir, "one", 40000), host_file(dir, "two", 40000), host_file(dir, "three", 8192)});
        volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
        vldefrag::HFSPlusCatalogRecord record;
        if (volume && volume->catalog().copyRecord(&record, "/one", &error)) cnid = record.file.fileID;
    }
};

} // namespace

TEST(ForkExtents, DescriptorsFromABlockOn)
{
    fixture f;
    ASSERT_TRUE(f.volume) << f.error.description();
    auto fork = vldefrag::HFSPlusForkExtents::initWithVolume(*f.volume, f.cnid, vldefrag::kDataFork, &f.error);
    ASSERT_TRUE(fork) << f.error.description();
    const auto all = fork->copyExtentDescriptors(0);
    ASSERT_EQ(all.size(), 4u);
    // istat sees the same blocks (adjacent runs joined).
    std::vector<extent> as_test;
    for (const auto& e : all) as_test.push_back({e.start, e.count});
    if (!velmora_test::command_output("command -v istat").empty()) {
        EXPECT_EQ(runs_of(as_test), istat_runs(f.image, f.cnid));
    }
    struct row {
        std::uint32_t block;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    };
    const auto& d = all;
    const std::vector<row> rows = {
        {0, pairs(all)},
        {d[1].start, pairs({d[1], d[2], d[3]})},
        {d[1].start + 1, pairs({{d[1].start + 1, d[1].count - 1}, d[2], d[3]})},  // inside the second
        {d[3].start + d[3].count, {}},
    };
    for (const row& r : rows) EXPECT_EQ(pairs(fork->copyExtentDescriptors(r.block)), r.want) << r.block;
}

TEST(ForkExtents, MovesSplitDescriptorsAndTheUpdateJoinsThem)
{
    fixture f;
    ASSERT_TRUE(f.volume) << f.error.description();
    auto fork = vldefrag::HFSPlusForkExtents::initWithVolume(*f.volume, f.cnid, vldefrag::kDataFork, &f.error);
    ASSERT_TRUE(fork);
    const auto d = fork->copyExtentDescriptors(0);
    ASSERT_GE(d[0].count, 2u);
    // A range that crosses a descriptor's end is refused.
    EXPECT_FALSE(fork->move(d[0].start + d[0].count - 1, 900, 2, &f.error));
    EXPECT_EQ(f.error.description().rfind("Invalid extent range with start block = " +
                                              std::to_string(d[0].start + d[0].count - 1) +
                                              " and block count = 2 encountered when processing file ID = " +
                                              std::to_string(f.cnid) + " (one).",
                                          0),
              0u)
        << f.error.description();
    // The last block of the first descriptor alone: it splits in two.
    ASSERT_TRUE(fork->move(d[0].start + d[0].count - 1, 400, 1, &f.error)) << f.error.description();
    EXPECT_EQ(pairs(fork->modifiedDescriptors()), pairs({{d[0].start, d[0].count - 1}, {400, 1}, d[1], d[2], d[3]}));
    // The rest placed in front of it and behind it: one run from 400 - (n - 1).
    const std::uint32_t base = 400 - (d[0].count - 1);
    ASSERT_TRUE(fork->move(d[0].start, base, d[0].count - 1, &f.error));
    std::uint32_t at = 401;
    for (int i = 1; i < 4; ++i) {
        ASSERT_TRUE(fork->move(d[i].start, at, d[i].count, &f.error));
        at += d[i].count;
    }
    EXPECT_EQ(pairs(vldefrag::HFSPlusForkExtents::merged(fork->modifiedDescriptors())),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{base, at - base}}));
    // The moves are in memory only: the descriptors as read are unchanged.
    EXPECT_EQ(pairs(fork->copyExtentDescriptors(0)), pairs(d));
    EXPECT_TRUE(fork->rewritableInPlace());
}

TEST(FileForkSet, KeepsFirstPositionAndTellsForksApart)
{
    vldefrag::HFSPlusFileForkSet set;
    EXPECT_TRUE(set.add(7, vldefrag::kDataFork));
    EXPECT_TRUE(set.add(9, vldefrag::kDataFork));
    EXPECT_FALSE(set.add(7, vldefrag::kDataFork));
    EXPECT_TRUE(set.add(7, vldefrag::kResourceFork));
    ASSERT_EQ(set.count(), 3u);
    EXPECT_EQ(set.file(0), std::make_pair(7u, vldefrag::kDataFork));
    EXPECT_EQ(set.file(2), std::make_pair(7u, vldefrag::kResourceFork));
    set.removeFileForkAtIndex(0);
    EXPECT_FALSE(set.contains(7, vldefrag::kDataFork));
    EXPECT_TRUE(set.contains(7, vldefrag::kResourceFork));
    EXPECT_EQ(set.file(0), std::make_pair(9u, vldefrag::kDataFork));
}

// A fork with a record in the extents overflow file: moves are written back
// only when every record keeps the fork block it begins at and its
// descriptors fit it, so the B-tree never gains or loses a record.
TEST(ForkExtents, OverflowRecordsAreRewrittenUnderTheirKeys)
{
    hfs_test::scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 2u << 20, {});
    add_files(image, 8, {host_file(dir, "many", 40000)});
    add_overflow_extents(image, "many", 3);
    const auto bytes = [&] { return hfs_test::run({hfs_test::hfsplus_check(), "cat", image, "many"}).out; };
    const std::string before = bytes();
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    vldefrag::HFSPlusCatalogRecord record;
    ASSERT_TRUE(volume->catalog().copyRecord(&record, "/many", &error)) << error.description();
    const std::uint32_t cnid = record.file.fileID;
    auto open = [&] {
        return vldefrag::HFSPlusForkExtents::initWithVolume(*volume, cnid, vldefrag::kDataFork, &error);
    };
    const auto d = open()->copyExtentDescriptors(0);
    ASSERT_EQ(d.size(), 11u);
    ASSERT_EQ(open()->recordCount(), 2u);
    std::uint32_t n0 = 0, total = 0;
    for (std::size_t i = 0; i < d.size(); ++i) (i < 8 ? n0 : total) += d[i].count;
    total += n0;
    // A free run of twice the fork with a free block in front, so that
    // nothing moved there joins a descriptor already in use.
    const std::uint32_t need = 2 * total + 2;
    std::uint32_t free_start = 0;
    for (std::uint32_t b = volume->firstDataBlock(); b + need < volume->totalBlocks(); ++b) {
        std::uint32_t run = 0;
        ASSERT_TRUE(volume->allocation().isClear(b, need, &run, &error));
        if (run >= need) {
            free_start = b + 1;
            break;
        }
    }
    ASSERT_NE(free_start, 0u);
    // Every other block of the catalog record's stretch moved to a block
    // of its own: more descriptors than a record holds.
    std::vector<std::array<std::uint32_t, 3>> scattered;
    for (std::uint32_t i = 0, fork_block = 0; i < 8; ++i)
        for (std::uint32_t b = 0; b < d[i].count; ++b, ++fork_block)
            if (fork_block % 2 == 1) scattered.push_back({d[i].start + b, free_start + 2 * fork_block, 1});

    struct row {
        const char* what;
        std::vector<std::array<std::uint32_t, 3>> moves;  // from, to, count
        bool rewritable;
    };
    std::vector<row> rows = {
        {"catalog record scattered", scattered, false},
        {"overflow record joined", {{d[8].start, free_start, 1}, {d[9].start, free_start + 1, 1},
                                    {d[10].start, free_start + 2, 1}}, true},
        {"whole fork in one run", {}, true},
    };
    for (std::uint32_t i = 0, at = free_start; i < d.size(); at += d[i].count, ++i)
        rows[2].moves.push_back({d[i].start, at, d[i].count});
    const std::string pristine = velmora_test::readFile(image);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto fork = open();
        ASSERT_TRUE(fork) << error.description();
        for (const auto& m : r.moves) ASSERT_TRUE(fork->move(m[0], m[1], m[2], &error)) << error.description();
        EXPECT_EQ(fork->rewritableInPlace(), r.rewritable);
        if (!r.rewritable) {
            EXPECT_FALSE(fork->update(&error));
            EXPECT_TRUE(velmora_test::readFile(image) == pristine);
        }
    }

    // The whole fork copied and written back: two records, one extent
    // each, the blocks one run; the checker finds the volume clean and the
    // same bytes.
    vldefrag::block_mover mover(*volume);
    ASSERT_TRUE(mover.prepare(&error) && mover.copy(d, free_start, &error)) << error.description();
    auto fork = open();
    for (const auto& m : rows[2].moves) ASSERT_TRUE(fork->move(m[0], m[1], m[2], &error));
    ASSERT_TRUE(fork->update(&error)) << error.description();
    volume.reset();
    volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    auto reread = open();
    ASSERT_TRUE(reread) << error.description();
    EXPECT_EQ(reread->recordCount(), 2u);
    EXPECT_EQ(pairs(reread->copyExtentDescriptors(0)),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{free_start, n0}, {free_start + n0, total - n0}}));
    volume.reset();
    const hfs_test::run_result check = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(bytes() == before);
    if (!velmora_test::command_output("command -v istat").empty()) {
        EXPECT_EQ(istat_runs(image, cnid), (std::vector<extent>{{free_start, total}}));
    }
}

// A fork emptied: its record loses its extents and length first, then its
// blocks are freed and the header's free count rises by as many; the
// checker finds the volume clean (the header's clean bit aside, which the
// caller keeps) and the other files unchanged. A fork with an extents
// overflow record is refused untouched: the record would have to leave the
// B-tree.
TEST(ForkExtents, DeletedForksGiveTheirBlocksBack)
{
    fixture f;
    ASSERT_TRUE(f.volume) << f.error.description();
    const auto free_blocks = [&] { return std::stoul(hfs_test::checker_info(f.image).at("freeBlocks")); };
    const std::string others = hfs_test::run({hfs_test::hfsplus_check(), "cat", f.image, "two"}).out;
    const unsigned long free_before = free_blocks();
    auto fork = vldefrag::HFSPlusForkExtents::initWithVolume(*f.volume, f.cnid, vldefrag::kDataFork, &f.error);
    ASSERT_TRUE(fork) << f.error.description();
    std::uint32_t blocks = 0;
    for (const auto& e : fork->copyExtentDescriptors(0)) blocks += e.count;
    ASSERT_GT(blocks, 0u);
    fork->deleteAllExtents();
    EXPECT_TRUE(fork->rewritableInPlace());
    ASSERT_TRUE(fork->update(&f.error)) << f.error.description();
    EXPECT_TRUE(fork->copyExtentDescriptors(0).empty());
    f.volume.reset();

    const hfs_test::run_result check = hfs_test::run({hfs_test::hfsplus_check(), "check", f.image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(free_blocks(), free_before + blocks);
    EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", f.image, "one"}).out, "");
    EXPECT_TRUE(hfs_test::run({hfs_test::hfsplus_check(), "cat", f.image, "two"}).out == others);

    hfs_test::scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 2u << 20, {});
    add_files(image, 8, {host_file(dir, "many", 40000)});
    add_overflow_extents(image, "many", 3);
    const std::string pristine = velmora_test::readFile(image);
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    vldefrag::HFSPlusCatalogRecord record;
    ASSERT_TRUE(volume->catalog().copyRecord(&record, "/many", &error)) << error.description();
    auto many = vldefrag::HFSPlusForkExtents::initWithVolume(*volume, record.file.fileID, vldefrag::kDataFork, &error);
    ASSERT_TRUE(many) << error.description();
    many->deleteAllExtents();
    EXPECT_FALSE(many->rewritableInPlace());
    EXPECT_FALSE(many->update(&error));
    volume.reset();
    EXPECT_TRUE(velmora_test::readFile(image) == pristine);
}
