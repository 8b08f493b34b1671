/*
 * Relocates whole data forks on a volume image by driving the defragmenter's own volume, block
 * mover and fork classes. Both entry points share one routine that opens the volume, prepares a
 * single mover and shifts forks one at a time, special files by ID and root files by name. For
 * each fork the blocks are copied first, then the extents are re-pointed, and the fork is written
 * back last. Problems end the current function through gtest's fatal assertions.
 */
#include "vldefrag/tests/support/fork_movers.h"

#include "vldefrag/HFSPlus/hfsplus_extent_map.h"
#include "vldefrag/HFSPlus/hfsplus_free_map.h"
#include "vldefrag/HFSPlus/hfsplus_fork_extents.h"
#include "vldefrag/Tasks/block_mover.h"

#include <gtest/gtest.h>

namespace defrag_test {

namespace {

// Moves one data fork whole, in one run, to the end of the largest free run.
void move_fork_to_end(vldefrag::HFSPlusVolume& volume, vldefrag::block_mover& mover, std::uint32_t file_id)
{
    vldefrag::VLDefragError error;
    auto fork = vldefrag::HFSPlusForkExtents::initWithVolume(volume, file_id, vldefrag::kDataFork, &error);
    ASSERT_TRUE(fork) << error.description();
    const std::vector<vldefrag::HFSPlusExtentDescriptor> sources = fork->copyExtentDescriptors(0);
    vldefrag::HFSPlusAllocation& bitmap = volume.allocation();
    // Built afresh for each fork, because the move before it changed which blocks are free.
    vldefrag::HFSPlusFreeMap space(
        volume.firstDataBlock(), volume.totalBlocks(), volume.totalBlocks(), 0,
        [&](bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run, vldefrag::VLDefragError* e) {
            return set ? bitmap.isSet(start, count, run, e) : bitmap.isClear(start, count, run, e);
        },
        &error);
    ASSERT_TRUE(space.ok()) << error.description();
    const vldefrag::HFSPlusFreeMapEntry* largest = space.firstEntry();
    ASSERT_TRUE(largest && largest->count >= fork->totalBlocks()) << file_id;
    // Aligns the fork's last block with the run's last block: a free run of 50 blocks at 100 and a
    // fork of 12 give 138, so blocks 138 to 149 are filled.
    std::uint32_t at = largest->start + largest->count - fork->totalBlocks();
    ASSERT_TRUE(mover.copy(sources, at, &error)) << error.description();
    // Follows the order in which the copy laid the extents down: lengths 4, 2 and 6 from 138 land
    // at 138, 142 and 144.
    for (const vldefrag::HFSPlusExtentDescriptor& e : sources) {
        ASSERT_TRUE(fork->move(e.start, at, e.count, &error)) << error.description();
        at += e.count;
    }
    ASSERT_TRUE(fork->update(&error)) << error.description();
}

void move_forks_to_end(const std::string& image, const std::vector<std::string>& names,
                       const std::vector<std::uint32_t>& special_ids)
{
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    ASSERT_TRUE(volume) << error.description();
    vldefrag::block_mover mover(*volume);
    ASSERT_TRUE(mover.prepare(&error)) << error.description();
    for (const std::uint32_t id : special_ids) {
        move_fork_to_end(*volume, mover, id);
        // A fatal assertion returns only from the helper it stands in; without this check the loop
        // would go on to the next fork after a failure.
        if (testing::Test::HasFatalFailure()) return;
    }
    for (const std::string& name : names) {
        vldefrag::HFSPlusCatalogRecord record;
        ASSERT_TRUE(volume->catalog().copyRecord(&record, "/" + name, &error)) << error.description();
        ASSERT_EQ(record.type, vldefrag::kFileRecord) << name;
        move_fork_to_end(*volume, mover, record.file.fileID);
        if (testing::Test::HasFatalFailure()) return;
    }
}

} // namespace

void move_to_end(const std::string& image, const std::vector<std::string>& names)
{
    move_forks_to_end(image, names, {});
}

void move_special_files_to_end(const std::string& image, const std::vector<std::uint32_t>& file_ids)
{
    move_forks_to_end(image, {}, file_ids);
}

} // namespace defrag_test
