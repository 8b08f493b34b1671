// Moving a run of bytes from one place on a disk to another (the block
// move request's work), so that every block stays whole at its old or its
// new place at every moment: see block_move_commands.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct VLBlockMoveRequest {
    std::string path;              // the disk's node (or an image file)
    std::uint64_t source = 0;      // bytes
    std::uint64_t destination = 0; // bytes
    std::uint64_t total = 0;       // bytes
    std::uint64_t blockSize = 0;   // bytes of one block of the request
    std::uint64_t blocks = 0;
};

// Moves the run, asking stopRequested between chunks and telling progress
// the blocks done after each. False, with the reason in failure, when it
// could not; a stop answers true with the rest unmoved.
bool VLMoveBlocks(const VLBlockMoveRequest& move, const std::function<bool()>& stopRequested,
                  const std::function<void(std::uint64_t)>& progress, std::string* failure);
