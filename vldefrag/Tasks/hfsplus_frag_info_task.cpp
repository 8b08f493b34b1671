/*
 * Adds up the blocks of both forks of each scanned catalog file and writes one line with the
 * fragmented blocks, the counted blocks and the percentage. run() takes the first data block as
 * the lower limit, then the catalog scan calls back into scanCatalogFile, which passes the data
 * fork and then the resource fork to count_fork. Both totals live in the task, so the line is
 * written only after the scan has succeeded.
 */
#include "vldefrag/Tasks/hfsplus_frag_info_task.h"

#include "vldefrag/NFKit/nf_debug.h"

#include <optional>

namespace vldefrag {

HFSPlusFragInfoTask::HFSPlusFragInfoTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : VLDefragTask(volume, "FRAGINFO", std::move(arguments), interval)
{
}

std::uint32_t HFSPlusFragInfoTask::countedBlocks(const HFSPlusExtentDescriptor& e, std::uint32_t start_block)
{
    // The sum is taken in 64 bits, since start plus count can pass 32 bits. With start_block 100,
    // an extent of 20 blocks at 90 ends at 110 and counts 10.
    const std::uint64_t end = std::uint64_t{e.start} + e.count;
    if (end <= start_block) return 0;
    if (e.start >= start_block) return e.count;
    return static_cast<std::uint32_t>(end - start_block);
}

std::uint32_t HFSPlusFragInfoTask::percentage(std::uint32_t fragmented, std::uint32_t total)
{
    // The division rounds down: 1 of 3 gives 33.
    return static_cast<std::uint32_t>(std::uint64_t{fragmented} * 100 / (total == 0 ? 1 : total));
}

void HFSPlusFragInfoTask::run()
{
    reportTaskStart();
    std::optional<VLDefragError> error;
    if (arguments_.size() > 1) {
        error = make_error("Unknown option: %1$@", {arguments_[1]});
    } else {
        volume_->closeGate();
        start_block_ = volume_->firstDataBlock();
        NFDebugLog(kDebug, "%s,DEBUG,Starting at block %08X\n", name_.c_str(), start_block_);
        VLDefragError scan_error;
        if (volume_->scanCatalogFiles(*this, &aborted_, &scan_error)) {
            write_line(name_ + "," + std::to_string(fragmented_blocks_) + "," + std::to_string(total_blocks_) + "," +
                           std::to_string(percentage(fragmented_blocks_, total_blocks_)) + "\n",
                       false);
        } else {
            error = scan_error;
        }
        volume_->openGate();
    }
    reportTaskError(error ? &*error : nullptr);
    reportTaskDone();
}

bool HFSPlusFragInfoTask::count_fork(std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork,
                                     VLDefragError* error)
{
    std::uint64_t counted = 0;
    unsigned counted_extents = 0;
    auto add = [&](const HFSPlusExtentDescriptor& e) {
        const std::uint32_t c = countedBlocks(e, start_block_);
        counted += c;
        if (c > 0) ++counted_extents;
    };
    if (!walk_fork_extents(volume_->extents(), file_id, fork_type, fork, add, error)) return false;
    // A fork with two or more counted extents is fragmented as a whole: extents of 6 and 4 blocks
    // add 10. An extent wholly below start_block_ counts 0 and does not make its fork fragmented.
    if (counted_extents > 1) fragmented_blocks_ += static_cast<std::uint32_t>(counted);
    total_blocks_ += static_cast<std::uint32_t>(counted);
    return true;
}

bool HFSPlusFragInfoTask::scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t*,
                                          std::size_t, VLDefragError* error)
{
    HFSPlusCatalogFile file;
    if (!HFSPlusCatalogFileToHost(record, record_size, &file)) return fail(error, volume_->catalog().inconsistent());
    return count_fork(file.fileID, kDataFork, file.dataFork, error) &&
           count_fork(file.fileID, kResourceFork, file.resourceFork, error);
}

} // namespace vldefrag
