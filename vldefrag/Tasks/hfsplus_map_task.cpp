/*
 * Looks up single catalog entries by number or path and writes one line for each, with the extents
 * for a file and without them for a folder. run() takes the arguments in pairs of option and
 * value, fetches the record and hands it to map_record, which resolves the full path and writes
 * the line. The volume's gate is closed at the first lookup and opened once after the loop, so
 * each way out of the loop has to reach that point.
 */
#include "vldefrag/Tasks/hfsplus_map_task.h"

#include "vldefrag/NFKit/nf_string_utilities.h"
#include "vldefrag/Tasks/reading_task_support.h"

#include <optional>

namespace vldefrag {

HFSPlusMapTask::HFSPlusMapTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : VLDefragTask(volume, "MAP", std::move(arguments), interval)
{
}

void HFSPlusMapTask::run()
{
    reportTaskStart();
    std::optional<VLDefragError> error;
    bool closed = false;
    if (arguments_.size() <= 1) error = make_error("No options specified.");
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        const bool by_id = a == "-i" || a == "--cnid";
        const bool by_path = a == "-p" || a == "--path";
        if (!by_id && !by_path) {
            error = make_error("Unknown option: %1$@", {a});
            // An unknown option does not end the loop: later pairs are still looked up, and this
            // error is reported at the end unless a later one replaces it.
            continue;
        }
        if (i + 1 >= arguments_.size()) {
            error = make_error("Option %1$@ requires an argument.", {a});
            break;
        }
        const std::string& value = arguments_[++i];
        HFSPlusCatalogRecord record;
        VLDefragError lookup_error;
        if (by_id) {
            std::optional<long long> id = leading_integer(value);
            // The upper bound is the largest 32-bit value, so the cast to a CNID below loses
            // nothing.
            if (!id || *id < 1 || *id > 4294967295LL) {
                error = make_error("%1$@ is not a valid CNID.", {value});
                break;
            }
            if (!closed) volume_->closeGate();
            closed = true;
            const auto cnid = static_cast<std::uint32_t>(*id);
            if (!volume_->catalog().copyRecord(&record, cnid, &lookup_error)) {
                error = lookup_error;
                break;
            }
            // A lookup can succeed and still find no entry; type 0 tells that case from a failed
            // read.
            if (record.type == 0) {
                error = make_error("Lookup failed for CNID %1$u.", {std::to_string(cnid)});
                break;
            }
        } else {
            if (!closed) volume_->closeGate();
            closed = true;
            if (!volume_->catalog().copyRecord(&record, value, &lookup_error)) {
                error = lookup_error;
                break;
            }
            if (record.type == 0) {
                error = make_error("Lookup failed for path %1$@.", {value});
                break;
            }
        }
        if (!map_record(record, &lookup_error)) {
            error = lookup_error;
            break;
        }
    }
    if (closed) volume_->openGate();
    reportTaskError(error ? &*error : nullptr);
    reportTaskDone();
}

bool HFSPlusMapTask::map_record(const HFSPlusCatalogRecord& record, VLDefragError* error)
{
    const std::uint32_t id = record.type == kFileRecord ? record.file.fileID : record.folder.folderID;
    std::optional<std::string> path;
    if (!volume_->catalog().copyPath(&path, id, error)) return false;
    if (!path) return fail(error, make_error("Path lookup failed for CNID %1$lu.", {std::to_string(id)}));
    if (record.type == kFileRecord) {
        std::string line;
        const bool ok = file_line(*volume_, name_, record.parent_id, record.file, *path, &line, error);
        // The line goes out before the result is returned, so the extents gathered ahead of a
        // failure still appear.
        write_line(line, false);
        return ok;
    }
    write_line(name_ + ",DIR," + std::to_string(record.parent_id) + "," + std::to_string(id) + "," +
                   outputSafeString(*path) + "\n",
               false);
    return true;
}

} // namespace vldefrag
