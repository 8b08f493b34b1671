/*
 * Chooses which extents go to the front of the volume next, so that each fork is laid down in file
 * order; the copy cycle itself runs in HFSPlusDefragTask. The base class calls prepareSource and
 * startsHere before the first cycle, then asks getSourceEntry for a piece and answers it with
 * putSourceEntry or skipSourceEntry. After a cycle it calls updateSource. These calls share one
 * cursor: the current fork, its remaining extents, the pending piece and the optional profile,
 * whose first fork has to be the current one while a profile exists.
 */
#include "vldefrag/Tasks/defragment_task.h"
#include "vldefrag/Tasks/hfsplus_defrag_task.h"

#include "vldefrag/HFSPlus/hfsplus_application_profile.h"
#include "vldefrag/HFSPlus/hfsplus_boot_cache_profile.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <set>
#include <utility>

namespace vldefrag {

namespace {


} // namespace

defragment_task::defragment_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : HFSPlusDefragTask(volume, "DEFRAG", std::move(arguments), interval)
{
}

bool defragment_task::parse_options(VLDefragError* error)
{
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        if (a == "-q" || a == "--quiet") {
            verbose_ = false;
        } else if (a == "-p" || a == "--profile") {
            // The list has to be a separate argument, and the increment below consumes it so that
            // the loop does not take it for an option.
            if (i + 1 >= arguments_.size()) return fail(error, make_error("Option %1$@ requires an argument.", {a}));
            const std::string& list = arguments_[++i];
            std::size_t from = 0;
            // With "app,boot" the first turn reads "app" and sets from to 4, the second reads
            // "boot" and finds no further comma. A trailing comma yields an empty last part, which
            // is refused as an unknown profile.
            while (true) {
                const std::size_t comma = list.find(',', from);
                const std::string part =
                    trim(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (part == "app") use_app_profile_ = true;
                else if (part == "boot") use_boot_profile_ = true;
                else return fail(error, make_error("Unknown profile: %1$@", {part}));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        } else {
            return fail(error, make_error("Unknown option: %1$@", {a}));
        }
    }
    return true;
}

void defragment_task::run()
{
    reportTaskStart();
    VLDefragError error;
    bool failed = !parse_options(&error);
    // The volume checks run only when the options were good, so the first error found is the one
    // reported.
    if (!failed && volume_->isMounted()) {
        error = make_error("Volume is mounted.");
        failed = true;
    } else if (!failed && !volume_->isWritable()) {
        error = make_error("Volume is read-only.");
        failed = true;
    }
    // A failed move comes back as a return value, so the gate is opened again on both outcomes.
    if (!failed) {
        volume_->closeGate();
        failed = !moveData(&error);
        volume_->openGate();
    }
    reportTaskError(failed ? &error : nullptr);
    reportTaskDone();
}

bool defragment_task::prepareSource(VLDefragError* error)
{
    // Without a profile profile_ stays null, which makes getSourceEntry follow the order of the
    // window map.
    if (!use_boot_profile_ && !use_app_profile_) return true;
    profile_ = std::make_unique<HFSPlusFileForkSet>();
    bool ok = true;
    if (use_boot_profile_) {
        const auto built = HFSPlusBootCacheProfile::initWithVolume(*volume_, *profile_, &aborted_, error);
        // Only a failed result stops the task. A boot profile that was neither built nor failed
        // leaves the playlist alone and the run goes on.
        ok = built != profile_result::failed;
        if (built == profile_result::built) {
            // The playlist's block lists will not match the moved forks:
            // it is emptied, and the system that uses it writes a new one.
            ok = beginWrites(error);
            // A reset that fails does not end the run; it only marks the volume inconsistent,
            // which moveData hands on when it ends the writes.
            if (ok && !HFSPlusBootCacheProfile::reset(*volume_)) markInconsistent();
            // The playlist's blocks are free now: the progress reports the
            // blocks that stay allocated through the moves.
            const auto& h = volume_->volumeHeader();
            allocated_blocks_ = h.totalBlocks.get() - h.freeBlocks.get();
        }
    }
    if (ok && use_app_profile_)
        ok = HFSPlusApplicationProfile::initWithVolume(*volume_, *profile_, error) != profile_result::failed;
    if (ok) {
        // Forks that must never move are placed nowhere.
        std::set<std::pair<std::uint32_t, std::uint8_t>> fixed;
        ok = volume_->immutableForkIDs(true, &fixed, error);
        // The index advances only past a fork that is kept, because a removal brings the next fork
        // to the same index.
        for (std::size_t i = 0; ok && i < profile_->count();) {
            if (fixed.count(profile_->file(i)) != 0) profile_->removeFileForkAtIndex(i);
            else ++i;
        }
    }
    NFDebugLog(kDebug, "%s,DEBUG,%u profile forks to place\n", name_.c_str(), static_cast<unsigned>(profile_->count()));
    // A profile that exists must hold at least one fork: the other methods report an internal
    // error for an empty one, so null stands for nothing left.
    if (profile_->count() == 0) profile_.reset();
    // The sync is done even after a failure, and its own error then goes to a spare object so that
    // the first one is kept.
    VLDefragError flush_error;
    if (!volume_->sync(ok ? error : &flush_error)) ok = false;
    return ok;
}

void defragment_task::drop_profile_fork()
{
    profile_->removeFileForkAtIndex(0);
    if (profile_->count() == 0) profile_.reset();
}

bool defragment_task::startsHere(const HFSPlusExtentMapEntry* entry, bool* here, VLDefragError* error)
{
    // Forks that are contiguous from where they lie stay; the run starts at
    // the first free block or at the first fork that is not contiguous.
    // With a profile, a contiguous fork stays only when it is the
    // profile's next fork: anything else in front of the profile's forks
    // makes room for them.
    const std::uint8_t type = info_type(entry->info);
    *here = type == kExtentFree;
    if (type != kExtentAllocated) return true;
    auto fork = HFSPlusForkExtents::initWithVolume(*volume_, entry->cnid, info_fork(entry->info), error);
    if (!fork) return false;
    // Only the part of the fork from this entry on counts, since blocks behind the front are no
    // longer moved.
    const std::vector<HFSPlusExtentDescriptor> own =
        HFSPlusForkExtents::merged(withoutStays(fork->copyExtentDescriptors(entry->startBlock)));
    *here = own.size() > 1;
    // Reached with a contiguous fork only. Each turn drops a profile fork that lies behind this
    // point, or settles the answer. If the profile runs out on the way, the loop ends and the
    // entry stays.
    while (!*here && profile_) {
        if (profile_->count() == 0) return fail(error, internal_error(kDefragTaskUnit, 1713));
        const auto [file_id, fork_type] = profile_->file(0);
        auto next = HFSPlusForkExtents::initWithVolume(*volume_, file_id, fork_type, error);
        if (!next) return false;
        const std::vector<HFSPlusExtentDescriptor> wanted =
            HFSPlusForkExtents::merged(withoutStays(next->copyExtentDescriptors(entry->startBlock)));
        if (wanted.empty()) {
            // Wholly behind this point already.
            drop_profile_fork();
            continue;
        }
        // The same start and length mean the same blocks, so this entry is the profile's next fork
        // already in place. It leaves the profile and the entry is passed over.
        if (wanted.size() == 1 && own.size() == 1 && wanted[0].start == own[0].start &&
            wanted[0].count == own[0].count) {
            drop_profile_fork();
            break;
        }
        *here = true;
    }
    return true;
}

bool defragment_task::finish_fork(VLDefragError* error)
{
    if (profile_) {
        if (profile_->count() == 0) return fail(error, internal_error(kDefragTaskUnit, 748));
        if (profile_->file(0) != std::make_pair(file_id_, fork_type_))
            return fail(error, internal_error(kDefragTaskUnit, 754));
        drop_profile_fork();
    }
    // ID 0 tells getSourceEntry to choose another fork instead of reloading this one.
    file_id_ = 0;
    return true;
}

bool defragment_task::load_extents(VLDefragError* error)
{
    // A used-up window leaves the list empty and still returns true, so callers test for a front
    // first where the difference matters.
    extents_.clear();
    const HFSPlusExtentMapEntry* front = map().firstEntry(nullptr);
    if (!front) return true;
    auto fork = HFSPlusForkExtents::initWithVolume(*volume_, file_id_, fork_type_, error);
    if (!fork) return false;
    extents_ = withoutStays(fork->copyExtentDescriptors(front->startBlock));
    return true;
}

// Returns 1 with a piece, 0 when this window offers none, and -1 on error. The piece is only
// shown, not consumed: until it is put or skipped, the next call returns the same one.
int defragment_task::getSourceEntry(HFSPlusSourceEntry* out, VLDefragError* error)
{
    if (piece_.start != 0) {
        *out = piece_;
        return 1;
    }
    // After updateSource the list is empty while the fork is still current. If nothing of it is
    // left from the front on, it is finished here and the loops below choose the next one.
    if (extents_.empty() && file_id_ != 0) {
        // The rest of the fork being placed, from the new front on.
        if (profile_) {
            if (profile_->count() == 0) return fail(error, internal_error(kDefragTaskUnit, 546)), -1;
            if (profile_->file(0) != std::make_pair(file_id_, fork_type_))
                return fail(error, internal_error(kDefragTaskUnit, 552)), -1;
        }
        if (!map().firstEntry(nullptr)) return 0;
        if (!load_extents(error)) return -1;
        if (extents_.empty() && !finish_fork(error)) return -1;
    }
    // Finishing the last profile fork makes profile_ null, which ends this loop and lets the one
    // below take over.
    while (extents_.empty() && profile_) {
        // The profile's next fork; one that lies wholly behind the front
        // already leaves the profile.
        if (profile_->count() == 0) return fail(error, internal_error(kDefragTaskUnit, 571)), -1;
        file_id_ = profile_->file(0).first;
        fork_type_ = profile_->file(0).second;
        if (file_id_ == 0) return fail(error, internal_error(kDefragTaskUnit, 577)), -1;
        if (!map().firstEntry(nullptr)) return 0;
        if (!load_extents(error)) return -1;
        if (extents_.empty() && !finish_fork(error)) return -1;
    }
    while (extents_.empty()) {
        // The next fork: the owner of the first allocated extent.
        std::uint32_t length = 0;
        const HFSPlusExtentMapEntry* e = map().firstEntry(&length);
        if (!e) return 0;
        while (e && info_type(e->info) != kExtentAllocated) e = map().nextEntry(e, &length);
        if (!e) {
            if (map().endBlock() >= volume_->totalBlocks()) return 0;
            // Returning 0 makes run() build the window again from its front. Two such windows in a
            // row are accepted; the third ends the task with an error.
            if (retries_ < 2) {
                ++retries_;
                return 0;
            }
            fail(error, make_error("Volume is too congested, unable to continue."));
            return -1;
        }
        retries_ = 0;
        if (e->cnid == 0) return fail(error, internal_error(kDefragTaskUnit, 639)), -1;
        file_id_ = e->cnid;
        fork_type_ = info_fork(e->info);
        if (!load_extents(error)) return -1;
        // The owner was found through an allocated extent at or after the front, so its list
        // cannot be empty unless map and records disagree.
        if (extents_.empty()) return fail(error, internal_error(kDefragTaskUnit, 665)), -1;
    }
    piece_ = {extents_.front().start, 0, extents_.front().count, file_id_, fork_type_};
    *out = piece_;
    return 1;
}

bool defragment_task::drop_first_extent(VLDefragError* error)
{
    extents_.erase(extents_.begin());
    piece_ = {};
    return !extents_.empty() || finish_fork(error);
}

bool defragment_task::putSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error)
{
    if (piece_.start == 0) return fail(error, internal_error(kDefragTaskUnit, 724));
    if (piece.count > piece_.count) return fail(error, internal_error(kDefragTaskUnit, 725));
    if (extents_.empty()) return fail(error, internal_error(kDefragTaskUnit, 728));
    if (piece_.start != extents_.front().start) return fail(error, internal_error(kDefragTaskUnit, 726));
    // Only the offset and count change, so that start still equals the first extent's start in the
    // check above. With 30 of 100 blocks placed, the offset becomes 30 and 70 blocks remain.
    if (piece.count < piece_.count) {
        piece_.offset += piece.count;
        piece_.count -= piece.count;
        return true;
    }
    return drop_first_extent(error);
}

bool defragment_task::skipSourceEntry(const HFSPlusSourceEntry& piece, VLDefragError* error)
{
    // Covers only what is still to move: a piece at 500 with offset 30 and count 70 marks 530 to
    // 599.
    if (!markStays(piece.start + piece.offset, piece.count, piece.cnid, piece.fork, error)) return false;
    return drop_first_extent(error);
}

void defragment_task::updateSource()
{
    // The fork stays current: the next search reloads its extents from the
    // new front, behind which the ones moved in this cycle now lie.
    extents_.clear();
    // The piece has to go with the list, as getSourceEntry returns a pending piece before it looks
    // at anything else.
    piece_ = {};
}

} // namespace vldefrag
