// "DEFRAG [-q|--quiet] [-p|--profile LIST]": makes each fragmented fork of
// the volume contiguous by copying it whole into the largest free run that
// holds it.
//
// For each fork, in catalog order: the data is copied into free blocks
// (nothing points there yet), flushed, and the fork's records are switched
// over by fork_extents::update (new blocks marked in use, records written,
// old blocks marked free, each step flushed). The volume header's
// cleanly-unmounted bit is cleared before the first write and set again
// after the last flush; a run that fails in the middle of a record update
// leaves it clear, so that the volume is checked before it is used.
//
// If the process stops at any point, every file still reads the bytes it
// had: its records point either to the old blocks or to the new ones,
// which hold the same data. What may be left is the cleared bit and, for
// the one fork being switched, blocks marked in use that no file owns.
#pragma once

#include "vldefrag/Tasks/block_mover.h"
#include "vldefrag/Tasks/defrag_task.h"

#include <cstdint>
#include <vector>

namespace vldefrag {

class defragment_task : public defrag_task {
public:
    defragment_task(hfsplus::volume* volume, std::vector<std::string> arguments, double interval);
    void run() override;

    // The task body without its start and done lines and without the gate:
    // for tests that run it in a process of their own.
    bool defragment(defrag_error* error);

private:
    struct candidate {
        std::uint32_t cnid;
        std::uint8_t fork;
        std::uint32_t blocks;
    };
    bool parse_options(defrag_error* error);
    bool find_candidates(std::vector<candidate>* out, defrag_error* error);
    // Copies one fork into one free run and switches its records; *skipped
    // when no free run holds it.
    bool defragment_fork(const candidate& c, bool* skipped, bool* consistent, defrag_error* error);

    bool verbose_ = true;
    bool use_app_profile_ = false;
    bool use_boot_profile_ = false;
    std::uint32_t allocated_blocks_ = 0;
    std::uint64_t progress_total_ = 0;
    std::uint64_t progress_done_ = 0;
    block_mover mover_;
};

} // namespace vldefrag
