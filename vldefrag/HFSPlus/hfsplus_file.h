// A fork of the volume read and written as a file.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_format.h"
#include "vldefrag/defrag_error.h"

#include <cstdint>

namespace vldefrag {

class HFSPlusVolume;

// One fork of the volume read as a file, by logical byte offset.
class HFSPlusFile {
public:
    HFSPlusFile(HFSPlusVolume* owner, std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData* fork)
        : volume_(owner), file_id_(file_id), fork_type_(fork_type), fork_(fork)
    {
    }

    std::uint32_t fileID() const { return file_id_; }
    std::uint64_t logicalSize() const { return fork_->logicalSize; }
    std::uint32_t totalBlocks() const { return fork_->totalBlocks; }
    const HFSPlusForkData& hostForkData() const { return *fork_; }

    bool read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const;
    // Writes whole allocation blocks of the fork (offset and size multiples
    // of the block size) where its extents put them.
    bool write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error);

protected:
    HFSPlusVolume* volume_;
    std::uint32_t file_id_;
    std::uint8_t fork_type_;
    const HFSPlusForkData* fork_;
};

} // namespace vldefrag
