#pragma once

#include "vldefrag/HFSPlus/hfsplus_btree_file.h"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

namespace vldefrag {

// The hot-files B-tree "/.hotfiles.btree": the forks that hot-file
// clustering placed in the metadata zone, which must stay where they are.
class HFSPlusHotFiles : public HFSPlusBTreeFile {
public:
    // The volume's hot-files file; null with true when it has none.
    static bool initWithVolume(HFSPlusVolume& owner, std::unique_ptr<HFSPlusHotFiles>* out, VLDefragError* error);
    ~HFSPlusHotFiles() override;
    int compare(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) const override;

    // Adds (file ID, fork type) of every hot fork that lies in one piece
    // before the first data block (or is empty).
    bool mergeFileIDs(std::set<std::pair<std::uint32_t, std::uint8_t>>& forks, VLDefragError* error);

    // Whether a fork lies in at most one extent that ends at or before
    // `first_data_block`.
    static bool forkQualifies(const HFSPlusForkData& fork, std::uint32_t first_data_block);

private:
    HFSPlusHotFiles(HFSPlusVolume* owner, std::uint32_t file_id, const HFSPlusForkData* fork);
};

} // namespace vldefrag
