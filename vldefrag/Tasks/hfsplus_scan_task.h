/*
 * Declares a task that is its own catalog scanner: run() hands the object to the volume's scan,
 * whose callbacks share the option flags, progress counters and cached parent path kept here.
 */
#pragma once

#include "vldefrag/defrag_task.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vldefrag {

// "SCAN [-f|--full-paths] [--frag-only]": every file with its extents.
class HFSPlusScanTask : public VLDefragTask, private HFSPlusCatalogFileScanner {
public:
    HFSPlusScanTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

private:
    void scanCatalogFilesWillStart() override;
    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                         std::size_t key_size, VLDefragError* error) override;
    void scanCatalogFilesDidFinish() override;

    bool full_paths_ = false;
    bool frag_only_ = false;
    // Held as double, so that a count of 0 can be divided by without a trap.
    double file_count_ = 0;
    double file_index_ = 0;
    int progress_value_ = 0;
    std::uint32_t last_parent_id_ = 0;
    std::string last_parent_path_;
};

} // namespace vldefrag
