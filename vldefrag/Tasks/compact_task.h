// "COMPACT [-q|--quiet]": slides the volume's movable data down into the
// free space in front of it, so that the free space ends up after the data.
//
// Each step takes the first free run F above the first data block and the
// first movable extent X above it, and moves the first min(|F|, |X|, buffer)
// blocks of X, no further than the end of the fork's descriptor X starts
// in, to the start of F: the data is copied and flushed, then the
// fork's records are switched (fork_extents::update: new blocks marked in
// use, records, old blocks marked free). Source and destination never
// overlap, so no block that a record still points to is overwritten, and
// the freed blocks become a destination only once their records are on
// the device. A fork's records keep their keys: a piece whose move would
// leave a record (the catalog record or an extents overflow record) with
// more extents than it holds stays where it is, as does every immutable
// area (special files, journal, blocks no file owns); data above them
// moves into the free space around them.
#pragma once

#include "vldefrag/Tasks/block_mover.h"
#include "vldefrag/Tasks/defrag_task.h"

#include <cstdint>

namespace vldefrag {

class compact_task : public defrag_task {
public:
    compact_task(hfsplus::volume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

    // The task body without its start and done lines and without the gate.
    bool compact(defrag_error* error);

private:

    bool verbose_ = true;
    std::uint32_t allocated_blocks_ = 0;
    std::uint64_t progress_total_ = 0;
    std::uint64_t progress_done_ = 0;
    block_mover mover_;
};

} // namespace vldefrag
