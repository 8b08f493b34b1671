#pragma once

#include "vldefrag/defrag_task.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vldefrag {

// "MAP -i CNID | -p PATH ...": single catalog entries.
class HFSPlusMapTask : public VLDefragTask {
public:
    HFSPlusMapTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

private:
    bool map_record(const HFSPlusCatalogRecord& record, VLDefragError* error);
};

} // namespace vldefrag
