#include "vldefrag/Tasks/defragment_task.h"

#include "vldefrag/HFSPlus/extent_map.h"
#include "vldefrag/HFSPlus/fork_extents.h"
#include "vldefrag/NFKit/nf_debug.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

namespace vldefrag {

namespace {

// The forks of every file record, in catalog order, with their extents.
class fork_collector : public hfsplus::catalog_file_visitor {
public:
    explicit fork_collector(hfsplus::volume& v) : volume_(v) {}
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t, std::size_t>> forks;  // cnid, fork, blocks, runs

    bool scan_file(const std::uint8_t* record, std::size_t record_size, const std::uint8_t*, std::size_t,
                   defrag_error* error) override
    {
        hfsplus::catalog_file file;
        if (!hfsplus::decode_catalog_file(record, record_size, &file))
            return fail(error, make_error("Catalog file is inconsistent."));
        for (std::uint8_t type : {hfsplus::kDataFork, hfsplus::kResourceFork}) {
            const hfsplus::fork_data& fork = type == hfsplus::kDataFork ? file.dataFork : file.resourceFork;
            if (fork.totalBlocks == 0) continue;
            std::vector<hfsplus::extent> extents;
            if (!hfsplus::walk_fork_extents(volume_.extents(), file.fileID, type, fork,
                                            [&](const hfsplus::extent& e) { extents.push_back(e); }, error))
                return false;
            forks.emplace_back(file.fileID, type, fork.totalBlocks, hfsplus::fork_extents::merged(extents).size());
        }
        return true;
    }

private:
    hfsplus::volume& volume_;
};

} // namespace

defragment_task::defragment_task(hfsplus::volume* volume, std::vector<std::string> arguments, double interval)
    : defrag_task(volume, "DEFRAG", std::move(arguments), interval), mover_(*volume)
{
    const auto& h = volume->header();
    allocated_blocks_ = h.totalBlocks.get() - h.freeBlocks.get();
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
    // A profile asks for its forks at the front of the data area, in the
    // profile's order. This run copies each fork into the largest free run
    // and never moves other data aside, so it cannot keep that order; the
    // option is refused rather than ignored.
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

bool defragment_task::find_candidates(std::vector<candidate>* out, defrag_error* error)
{
    std::set<std::pair<std::uint32_t, std::uint8_t>> immutable;
    if (!volume_->immutable_fork_ids(false, &immutable, error)) return false;
    fork_collector collector(*volume_);
    if (!volume_->scan_catalog_files(collector, &aborted_, error)) return false;
    if (aborted_) return fail(error, user_cancelled_error());
    for (const auto& [cnid, fork, blocks, runs] : collector.forks) {
        if (runs < 2 || immutable.count({cnid, fork}) != 0) continue;
        out->push_back({cnid, fork, blocks});
        progress_total_ += blocks;
    }
    return true;
}

bool defragment_task::defragment(defrag_error* error)
{
    std::vector<candidate> candidates;
    if (!find_candidates(&candidates, error)) return false;
    if (candidates.empty()) return true;

    if (!mover_.prepare(error)) return false;

    if (!begin_volume_writes(*volume_, error)) return false;
    bool consistent = true;
    bool ok = true;
    for (const candidate& c : candidates) {
        if (aborted_) {
            ok = fail(error, user_cancelled_error());
            break;
        }
        bool skipped = false;
        if (!defragment_fork(c, &skipped, &consistent, error)) {
            ok = false;
            break;
        }
        if (skipped) {
            nf::debug_log(nf::kInfo, "%s,DEBUG,File ID %u (%u blocks) stays where it is\n", name_.c_str(), c.cnid,
                          c.blocks);
            progress_total_ -= c.blocks;
        }
    }
    // Only a volume whose every record update completed is marked clean
    // again, and only once everything written is on the device.
    return end_volume_writes(*volume_, consistent, ok, error);
}

bool defragment_task::defragment_fork(const candidate& c, bool* skipped, bool* consistent, defrag_error* error)
{
    *skipped = false;
    auto fork = hfsplus::fork_extents::open(*volume_, c.cnid, c.fork, error);
    if (!fork) return false;
    const std::vector<hfsplus::extent> sources = fork->copy_extent_descriptors(0);
    // A fork with extents overflow records keeps them: each record is
    // rewritten in place to hold the stretch of the one destination run
    // that its fork blocks land on, so the fork's blocks are contiguous
    // while the B-tree keeps every key it had.
    if (hfsplus::fork_extents::merged(sources).size() < 2) {
        *skipped = true;
        return true;
    }
    const std::uint32_t total = fork->total_blocks();
    hfsplus::allocation_file& bitmap = volume_->allocation();
    auto runs = [&bitmap](bool set, std::uint32_t start, std::uint32_t count, std::uint32_t* run, defrag_error* e) {
        return set ? bitmap.is_set(start, count, run, e) : bitmap.is_clear(start, count, run, e);
    };
    // The free runs come from the bitmap on the device, which marks free
    // only blocks whose owners' records were written and flushed before:
    // no block a record still points to is ever a destination.
    hfsplus::free_map space(volume_->first_data_block(), volume_->total_blocks(), total, 16, runs, error);
    if (!space.ok()) return false;
    const hfsplus::free_map_entry* largest = space.first_entry();
    if (!largest || largest->count < total) {
        *skipped = true;
        return true;
    }
    std::uint32_t granted = total;
    const std::uint32_t destination = space.allocate(&granted, error);
    if (granted != total) return fail(error, internal_error("Tasks/HFSPlusDefragTask", 1200));

    if (!mover_.copy(sources, destination, error)) return false;
    std::uint32_t at = destination;
    for (const hfsplus::extent& e : sources) {
        if (!fork->move(e.start, at, e.count, error)) return false;
        at += e.count;
    }
    *consistent = false;
    if (!fork->update(error)) return false;
    *consistent = true;
    at = destination;
    for (const hfsplus::extent& e : sources) {
        progress_done_ += e.count;
        report_moved(verbose_, progress_done_, progress_total_, e.start, at, e.count, allocated_blocks_);
        at += e.count;
    }
    volume_->gate().yield();
    return true;
}

} // namespace vldefrag
