#include "vldefrag/Tasks/compact_task.h"

#include "vldefrag/HFSPlus/extent_map.h"
#include "vldefrag/HFSPlus/fork_extents.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/Tasks/volume_map.h"

#include <algorithm>
#include <cstdio>

namespace vldefrag {

compact_task::compact_task(hfsplus::volume* volume, std::vector<std::string> arguments, double interval)
    : defrag_task(volume, "COMPACT", std::move(arguments), interval), mover_(*volume)
{
    const auto& h = volume->header();
    allocated_blocks_ = h.totalBlocks.get() - h.freeBlocks.get();
}

void compact_task::run()
{
    report_start();
    std::optional<defrag_error> error;
    for (std::size_t i = 1; i < arguments_.size() && !error; ++i) {
        if (arguments_[i] == "-q" || arguments_[i] == "--quiet") verbose_ = false;
        else error = make_error("Unknown option: %1$@", {arguments_[i]});
    }
    if (!error && volume_->is_mounted()) error = make_error("Volume is mounted.");
    else if (!error && !volume_->is_writable()) error = make_error("Volume is read-only.");
    if (!error) {
        volume_->gate().close();
        defrag_error run_error;
        if (!compact(&run_error)) error = run_error;
        volume_->gate().open();
    }
    report_error(error ? &*error : nullptr);
    report_done();
}

bool compact_task::compact(defrag_error* error)
{
    std::unique_ptr<hfsplus::extent_map> map = build_volume_map(*volume_, &aborted_, error);
    if (!map) return false;
    const std::uint32_t front = volume_->first_data_block();
    if (!map->remove_to_block(front, error)) return false;

    // Movable blocks above the first free run: what the run may move.
    const hfsplus::extent_map_entry* first_free = nullptr;
    std::uint32_t length = 0;
    for (const auto* e = map->first_entry(&length); e; e = map->next_entry(e, &length)) {
        if (!first_free && e->info == hfsplus::kFreeInfo) first_free = e;
        if (first_free && hfsplus::info_type(e->info) == hfsplus::kExtentAllocated) progress_total_ += length;
    }
    if (progress_total_ == 0) return true;
    if (!mover_.prepare(error) || !begin_volume_writes(*volume_, error)) return false;

    bool consistent = true;
    bool ok = true;
    while (true) {
        if (aborted_) {
            ok = fail(error, user_cancelled_error());
            break;
        }
        // F: the first free run; X: the first movable extent after it.
        std::uint32_t free_length = 0, source_length = 0;
        const hfsplus::extent_map_entry* f = map->first_entry(&free_length);
        while (f && f->info != hfsplus::kFreeInfo) f = map->next_entry(f, &free_length);
        if (!f) break;
        const hfsplus::extent_map_entry* x = map->next_entry(f, &source_length);
        while (x && hfsplus::info_type(x->info) != hfsplus::kExtentAllocated) x = map->next_entry(x, &source_length);
        if (!x) break;
        const hfsplus::extent_map_entry source = *x;
        const std::uint32_t destination = f->startBlock;
        std::uint32_t count = std::min({free_length, source_length, mover_.buffer_blocks()});

        auto fork = hfsplus::fork_extents::open(*volume_, source.cnid, hfsplus::info_fork(source.info), error);
        if (!fork) {
            ok = false;
            break;
        }
        // A map entry may join adjacent descriptors of the fork (in two
        // records of a fork with overflow records, say); one move stays
        // inside the descriptor it starts in.
        for (const hfsplus::extent& d : fork->modified_descriptors()) {
            if (source.startBlock >= d.start && source.startBlock - d.start < d.count) {
                count = std::min(count, d.count - (source.startBlock - d.start));
                break;
            }
        }
        defrag_error not_movable;
        bool movable = fork->move(source.startBlock, destination, count, &not_movable) &&
                       fork->rewritable_in_place();
        if (!movable) {
            // This extent stays: it becomes immutable in the map, and the
            // data above it moves into the free space around it.
            nf::debug_log(nf::kInfo, "%s,DEBUG,Extent %08X+%u of file ID %u stays where it is\n", name_.c_str(),
                          source.startBlock, source_length, source.cnid);
            progress_total_ -= std::min<std::uint64_t>(progress_total_ - progress_done_, source_length);
            if (!map->remove_range(source.startBlock, source_length, error) ||
                !map->insert(source.startBlock, source_length, source.cnid,
                             hfsplus::extent_info(hfsplus::kExtentImmutable, hfsplus::info_fork(source.info)), error)) {
                ok = false;
                break;
            }
            continue;
        }
        if (!mover_.copy({{source.startBlock, count}}, destination, error)) {
            ok = false;
            break;
        }
        consistent = false;
        if (!fork->update(error)) {
            ok = false;
            break;
        }
        consistent = true;
        if (!map->remove_range(source.startBlock, count, error) ||
            !map->insert(destination, count, source.cnid, source.info, error)) {
            ok = false;
            break;
        }
        progress_done_ += count;
        report_moved(verbose_, progress_done_, progress_total_, source.startBlock, destination, count, allocated_blocks_);
        volume_->gate().yield();
    }
    return end_volume_writes(*volume_, consistent, ok, error);
}

} // namespace vldefrag
