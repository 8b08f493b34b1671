#pragma once

#include "vldefrag/defrag_task.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vldefrag {

// "FRAGINFO": fragmented and counted blocks of every fork.
class HFSPlusFragInfoTask : public VLDefragTask, private HFSPlusCatalogFileScanner {
public:
    HFSPlusFragInfoTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

    // Counted blocks of an extent: its blocks from `start_block` on.
    static std::uint32_t countedBlocks(const HFSPlusExtentDescriptor& e, std::uint32_t start_block);
    // The percentage of fragmented among counted blocks, 0 when none count.
    static std::uint32_t percentage(std::uint32_t fragmented, std::uint32_t total);

private:
    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                         std::size_t key_size, VLDefragError* error) override;
    bool count_fork(std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork, VLDefragError* error);

    std::uint32_t start_block_ = 0;
    std::uint32_t total_blocks_ = 0;
    std::uint32_t fragmented_blocks_ = 0;
};

} // namespace vldefrag
