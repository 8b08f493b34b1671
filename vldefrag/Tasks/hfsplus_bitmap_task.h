#pragma once

#include "vldefrag/defrag_task.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vldefrag {

// "BITMAP [-m] SCALE": the allocation bitmap, one bit per SCALE blocks.
class HFSPlusBitmapTask : public VLDefragTask {
public:
    HFSPlusBitmapTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

private:
    bool write_scaled_bitmap(std::uint32_t scale, VLDefragError* error);
    bool mask_metadata_ = false;
};

} // namespace vldefrag
