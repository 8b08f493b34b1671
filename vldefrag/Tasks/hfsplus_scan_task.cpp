/*
 * Writes a line with the extents of each file in the catalog, or with --frag-only just of files
 * with a fork that its first extent does not cover. run() reads the options and starts the
 * volume's scan with the gate closed; the scan calls back for its start, for each file record and
 * for its end. The callbacks share the progress counters and the path of the last parent folder,
 * which saves a lookup for neighbours in the same folder.
 */
#include "vldefrag/Tasks/hfsplus_scan_task.h"

#include "vldefrag/NFKit/nf_string_utilities.h"
#include "vldefrag/Tasks/reading_task_support.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vldefrag {

HFSPlusScanTask::HFSPlusScanTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : VLDefragTask(volume, "SCAN", std::move(arguments), interval)
{
}

void HFSPlusScanTask::run()
{
    reportTaskStart();
    std::optional<VLDefragError> error;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        if (a == "-f" || a == "--full-paths") {
            full_paths_ = true;
        } else if (a == "--frag-only") {
            frag_only_ = true;
        } else {
            // The scan still runs after an unknown option, and the error is reported at the end; a
            // scan error replaces it.
            error = make_error("Unknown option: %1$@", {a});
        }
    }
    volume_->closeGate();
    VLDefragError scan_error;
    if (!volume_->scanCatalogFiles(*this, &aborted_, &scan_error)) error = scan_error;
    volume_->openGate();
    reportTaskError(error ? &*error : nullptr);
    reportTaskDone();
}

void HFSPlusScanTask::scanCatalogFilesWillStart()
{
    file_count_ = volume_->volumeHeader().fileCount.get();
    file_index_ = 0;
    progress_value_ = 0;
    last_parent_id_ = 0;
    last_parent_path_.clear();
    updateTaskProgress(0);
}

bool HFSPlusScanTask::scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                                      std::size_t key_size, VLDefragError* error)
{
    HFSPlusCatalogFile file;
    if (!HFSPlusCatalogFileToHost(record, record_size, &file)) return fail(error, volume_->catalog().inconsistent());
    if (frag_only_) {
        const bool empty = file.dataFork.totalBlocks == 0 && file.resourceFork.totalBlocks == 0;
        // The catalog record is enough for this test: a data fork of 10 blocks with 10 in its
        // first extent is whole, one with 6 there is not.
        const bool whole = file.dataFork.extents[0].count == file.dataFork.totalBlocks &&
                           file.resourceFork.extents[0].count == file.resourceFork.totalBlocks;
        if (empty || whole) return true;
    }
    const std::uint32_t parent =
        key_size >= 6
            ? (std::uint32_t{key[2]} << 24 | std::uint32_t{key[3]} << 16 | std::uint32_t{key[4]} << 8 | key[5])
            : 0;
    std::string name = key_size >= 8 ? stringWithHFSUniStr255(key + 6, key_size - 6) : std::string();
    if (full_paths_) {
        if (parent != last_parent_id_) {
            // The cache is emptied before the lookup, so that a failure leaves no path that
            // belongs to another folder.
            last_parent_id_ = 0;
            last_parent_path_.clear();
            std::optional<std::string> path;
            if (!volume_->catalog().copyPath(&path, parent, error)) return false;
            if (!path)
                return fail(error, make_error("Path lookup failed for file ID %1$u.", {std::to_string(file.fileID)}));
            last_parent_path_ = *path;
            last_parent_id_ = parent;
        }
        name = last_parent_path_ + "/" + name;
    }
    std::string line;
    const bool ok = file_line(*volume_, name_, parent, file, name, &line, error);
    write_line(line, false);
    if (!ok) return false;
    file_index_ += 1;
    double quotient = file_index_ / file_count_ * 100;
    // A file count of 0 makes the quotient infinite, and casting that to int would be undefined,
    // so it becomes 0.
    int p = std::isfinite(quotient) ? static_cast<int>(std::min(100.0, std::max(0.0, quotient))) : 0;
    if (p != progress_value_) {
        progress_value_ = p;
        updateTaskProgress(p);
    }
    return true;
}

void HFSPlusScanTask::scanCatalogFilesDidFinish()
{
    if (progress_value_ < 100) updateTaskProgress(100);
    last_parent_path_.clear();
}

} // namespace vldefrag
