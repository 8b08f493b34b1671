// Moving a run of bytes from one place on a disk to another (the block
// move request's work), so that every block stays whole at its old or its
// new place at every moment: see block_move_commands.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct VLBlockMoveRequest {
    std::string path;              // the disk's node (or an image file)
    std::uint64_t source = 0;      // bytes
    std::uint64_t destination = 0; // bytes
    std::uint64_t total = 0;       // bytes
    std::uint64_t blockSize = 0;   // bytes of one block of the request
    std::uint64_t blocks = 0;
    // When set, nothing moves unless the disk's partition map, read under
    // the move's exclusive open, has this digest (pt_digest.h).
    std::optional<std::string> mapDigest;
};

// Moves the run, asking stopRequested between chunks and telling progress
// the blocks done after each. False, with the reason in failure, when it
// could not; a stop answers true with the rest unmoved. A map other than
// move.mapDigest answers false with *mapChanged set, nothing moved.
bool VLMoveBlocks(const VLBlockMoveRequest& move, const std::function<bool()>& stopRequested,
                  const std::function<void(std::uint64_t)>& progress, std::string* failure,
                  bool* mapChanged = nullptr);
