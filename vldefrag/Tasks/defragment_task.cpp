#include "vldefrag/Tasks/defragment_task.h"

#include "vldefrag/NFKit/nf_debug.h"

namespace vldefrag {

namespace {

constexpr const char* kTaskUnit = "Tasks/HFSPlusDefragTask";

} // namespace

defragment_task::defragment_task(hfsplus::volume* volume, std::vector<std::string> arguments, double interval)
    : moving_task(volume, "DEFRAG", std::move(arguments), interval)
{
}

bool defragment_task::parse_options(defrag_error* error)
{
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        if (a == "-q" || a == "--quiet") {
            verbose_ = false;
        } else if (a == "-p" || a == "--profile") {
            if (i + 1 >= arguments_.size()) return fail(error, make_error("Option %1$@ requires an argument.", {a}));
            const std::string& list = arguments_[++i];
            std::size_t from = 0;
            while (true) {
                const std::size_t comma = list.find(',', from);
                const std::string part = nf::trim(list.substr(from, comma == std::string::npos ? std::string::npos
                                                                                               : comma - from));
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
    report_start();
    defrag_error error;
    bool failed = !parse_options(&error);
    if (!failed && (use_app_profile_ || use_boot_profile_)) {
        error = make_error("Profiles are not supported.");
        failed = true;
    }
    if (!failed && volume_->is_mounted()) {
        error = make_error("Volume is mounted.");
        failed = true;
    } else if (!failed && !volume_->is_writable()) {
        error = make_error("Volume is read-only.");
        failed = true;
    }
    if (!failed) {
        volume_->gate().close();
        failed = !defragment(&error);
        volume_->gate().open();
    }
    report_error(failed ? &error : nullptr);
    report_done();
}

bool defragment_task::starts_here(const hfsplus::extent_map_entry* entry, bool* here, defrag_error* error)
{
    // Forks that are contiguous from where they lie stay; the run starts at
    // the first free block or at the first fork that is not contiguous.
    const std::uint8_t type = hfsplus::info_type(entry->info);
    *here = type == hfsplus::kExtentFree;
    if (type != hfsplus::kExtentAllocated) return true;
    auto fork = hfsplus::fork_extents::open(*volume_, entry->cnid, hfsplus::info_fork(entry->info), error);
    if (!fork) return false;
    *here = hfsplus::fork_extents::merged(without_stays(fork->copy_extent_descriptors(entry->startBlock))).size() > 1;
    return true;
}

bool defragment_task::load_extents(defrag_error* error)
{
    extents_.clear();
    const hfsplus::extent_map_entry* front = map().first_entry(nullptr);
    if (!front) return true;
    auto fork = hfsplus::fork_extents::open(*volume_, file_id_, fork_type_, error);
    if (!fork) return false;
    extents_ = without_stays(fork->copy_extent_descriptors(front->startBlock));
    return true;
}

int defragment_task::get_source(source_piece* out, defrag_error* error)
{
    if (piece_.start != 0) {
        *out = piece_;
        return 1;
    }
    if (extents_.empty() && file_id_ != 0) {
        // The rest of the fork being placed, from the new front on.
        if (!map().first_entry(nullptr)) return 0;
        if (!load_extents(error)) return -1;
        if (extents_.empty()) file_id_ = 0;
    }
    while (extents_.empty()) {
        // The next fork: the owner of the first allocated extent.
        std::uint32_t length = 0;
        const hfsplus::extent_map_entry* e = map().first_entry(&length);
        if (!e) return 0;
        while (e && hfsplus::info_type(e->info) != hfsplus::kExtentAllocated) e = map().next_entry(e, &length);
        if (!e) {
            if (map().end_block() >= volume_->total_blocks()) return 0;
            if (retries_ < 2) {
                ++retries_;
                return 0;
            }
            fail(error, make_error("Volume is too congested, unable to continue."));
            return -1;
        }
        retries_ = 0;
        if (e->cnid == 0) return fail(error, internal_error(kTaskUnit, 639)), -1;
        file_id_ = e->cnid;
        fork_type_ = hfsplus::info_fork(e->info);
        if (!load_extents(error)) return -1;
        if (extents_.empty()) return fail(error, internal_error(kTaskUnit, 665)), -1;
    }
    piece_ = {extents_.front().start, 0, extents_.front().count, file_id_, fork_type_};
    *out = piece_;
    return 1;
}

void defragment_task::drop_first_extent()
{
    extents_.erase(extents_.begin());
    if (extents_.empty()) file_id_ = 0;
    piece_ = {};
}

bool defragment_task::put_source(const source_piece& piece, defrag_error* error)
{
    if (piece_.start == 0) return fail(error, internal_error(kTaskUnit, 724));
    if (piece.count > piece_.count) return fail(error, internal_error(kTaskUnit, 725));
    if (extents_.empty()) return fail(error, internal_error(kTaskUnit, 728));
    if (piece_.start != extents_.front().start) return fail(error, internal_error(kTaskUnit, 726));
    if (piece.count < piece_.count) {
        piece_.offset += piece.count;
        piece_.count -= piece.count;
        return true;
    }
    drop_first_extent();
    return true;
}

bool defragment_task::skip_source(const source_piece& piece, defrag_error* error)
{
    if (!mark_stays(piece.start + piece.offset, piece.count, piece.cnid, piece.fork, error)) return false;
    drop_first_extent();
    return true;
}

void defragment_task::update_source()
{
    // The fork stays current: the next search reloads its extents from the
    // new front, behind which the ones moved in this cycle now lie.
    extents_.clear();
    piece_ = {};
}

} // namespace vldefrag
