#include "vldefrag/Tasks/compact_task.h"
#include "vldefrag/Tasks/hfsplus_defrag_task.h"

#include <optional>

namespace vldefrag {

namespace {


bool allocated(const HFSPlusExtentMapEntry* e)
{
    return info_type(e->info) == kExtentAllocated;
}

} // namespace

compact_task::compact_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : HFSPlusDefragTask(volume, "COMPACT", std::move(arguments), interval)
{
}

void compact_task::run()
{
    reportTaskStart();
    std::optional<VLDefragError> error;
    for (std::size_t i = 1; i < arguments_.size() && !error; ++i) {
        if (arguments_[i] == "-q" || arguments_[i] == "--quiet") verbose_ = false;
        else error = make_error("Unknown option: %1$@", {arguments_[i]});
    }
    if (!error && volume_->isMounted()) error = make_error("Volume is mounted.");
    else if (!error && !volume_->isWritable()) error = make_error("Volume is read-only.");
    if (!error) {
        volume_->closeGate();
        VLDefragError run_error;
        if (!compact(&run_error)) error = run_error;
        volume_->openGate();
    }
    reportTaskError(error ? &*error : nullptr);
    reportTaskDone();
}

bool compact_task::startsHere(const HFSPlusExtentMapEntry* entry, bool* here, VLDefragError*)
{
    // The data already packed at the front stays: the run starts at the
    // first free block.
    *here = entry->info == kFreeInfo;
    return true;
}

int compact_task::none_in_window(VLDefragError* error)
{
    // The last window: the run ends. A window that ends early is built
    // again at its front (where the moved data has left free space that
    // takes fewer entries); when that twice finds nothing, the windows
    // cannot be widened.
    if (map().endBlock() >= volume_->totalBlocks()) return 0;
    if (retries_ < 2) {
        ++retries_;
        return 0;
    }
    fail(error, make_error("Volume is too congested, unable to continue."));
    return -1;
}

int compact_task::getSourceEntry(HFSPlusSourceEntry* out, VLDefragError* error)
{
    if (piece_.start != 0) {
        *out = piece_;
        return 1;
    }
    std::uint32_t length = 0;
    const HFSPlusExtentMapEntry* e = nullptr;
    if (start_block_ == 0) {
        e = map().firstEntry(&length);
        if (!e) return 0;
        start_block_ = e->startBlock;
        retries_ = 0;
    } else {
        e = map().findEntry(start_block_, &length);
        if (!e) {
            if (!map().firstEntry(nullptr)) return 0;
            if (start_block_ < map().startBlock()) return fail(error, internal_error(kDefragTaskUnit, 228)), -1;
            // Beyond the window's end.
            if (retries_ < 2) {
                ++retries_;
                return 0;
            }
            fail(error, make_error("Volume is too congested, unable to continue."));
            return -1;
        }
        if (allocated(e) && e->startBlock != start_block_) return fail(error, internal_error(kDefragTaskUnit, 250)), -1;
    }
    while (e && !allocated(e)) {
        e = map().nextEntry(e, &length);
        if (e) start_block_ = e->startBlock;
    }
    if (!e) return none_in_window(error);
    retries_ = 0;
    block_count_ = length;
    piece_ = {e->startBlock, 0, length, e->cnid, info_fork(e->info)};
    *out = piece_;
    return 1;
}

bool compact_task::putSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error)
{
    if (piece_.start == 0) return fail(error, internal_error(kDefragTaskUnit, 299));
    if (piece.count > piece_.count) return fail(error, internal_error(kDefragTaskUnit, 300));
    if (piece_.start != start_block_) return fail(error, internal_error(kDefragTaskUnit, 301));
    if (piece.count == piece_.count) {
        start_block_ += block_count_;
        block_count_ = 0;
        piece_ = {};
    } else {
        piece_.offset += piece.count;
        piece_.count -= piece.count;
    }
    return true;
}

bool compact_task::skipSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error)
{
    if (!markStays(piece.start + piece.offset, piece.count, piece.cnid, piece.fork, error)) return false;
    start_block_ += block_count_;
    block_count_ = 0;
    piece_ = {};
    return true;
}

void compact_task::updateSource()
{
    // The next search starts at the rest of the current extent, which the
    // map split off at exactly that block.
    start_block_ += block_count_ - piece_.count;
    block_count_ = 0;
    piece_ = {};
}

} // namespace vldefrag
