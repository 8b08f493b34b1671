// Diagnostic dumps of a file record: its extents, the volume bytes of a
// fork that needs overflow records, and its path checked both ways. Each
// dump builds its lines first and writes them to the debug log only when
// the whole dump succeeded.
#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <cstdio>

namespace vldefrag {

namespace {

template <typename... Args>
void append(std::string& out, const char* format, Args... args)
{
    char text[160];
    const int n = std::snprintf(text, sizeof text, format, args...);
    if (n > 0) out.append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

void write_debug(const std::string& text)
{
    if (!text.empty()) NFDebugLog(kDebug, "%s", text.c_str());
}

} // namespace

bool HFSPlusVolume::dumpFileExtents(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error)
{
    std::string line;
    const auto add = [&](const HFSPlusExtentDescriptor& e) {
        append(line, "%s%u, %u", line.empty() ? "" : ", ", static_cast<unsigned>(e.start),
               static_cast<unsigned>(e.count));
    };
    if (!walk_fork_extents(*extents_, file.fileID, kDataFork, file.dataFork, add, error)) return false;
    if (!walk_fork_extents(*extents_, file.fileID, kResourceFork, file.resourceFork, add, error)) return false;
    if (!line.empty()) line += '\n';
    write_debug(line);
    return true;
}

bool HFSPlusVolume::dumpFileExtentsOverflows(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error)
{
    std::uint64_t in_record = 0;
    for (const HFSPlusExtentDescriptor& e : file.dataFork.extents) in_record += e.count;
    if (file.dataFork.totalBlocks <= in_record) return true;

    std::vector<HFSPlusExtentDescriptor> extents;
    if (!walk_fork_extents(
            *extents_, file.fileID, kDataFork, file.dataFork,
            [&](const HFSPlusExtentDescriptor& e) { extents.push_back(e); }, error)) {
        return false;
    }
    std::optional<std::string> path;
    if (!catalog_->copyPath(&path, file.fileID, error)) return false;
    std::string text;
    append(text, "%08lX ", static_cast<unsigned long>(file.fileID));
    text += outputSafeString(path.value_or(std::string()));
    text += '\n';

    // Each extent's bytes as the fork's own translation places them: the
    // first block's volume offset, through the last byte of the extent
    // that the fork's logical size still covers.
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const HFSPlusExtentDescriptor& e = extents[i];
        std::uint64_t offset = block * block_size_;
        std::uint64_t run = 0;
        if (offset < file.dataFork.logicalSize) {
            run = translateOffset(&offset, file.fileID, kDataFork, file.dataFork, error);
            if (run == 0) return false;
        } else {
            // Blocks allocated beyond the logical size hold none of the
            // file's bytes; their own place is shown.
            offset = std::uint64_t{e.start} * block_size_;
            run = std::uint64_t{e.count} * block_size_;
        }
        append(text, "         %08lX %08lX:  %016llX - %016llX\n", static_cast<unsigned long>(e.start),
               static_cast<unsigned long>(e.count), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(offset + run - 1));
        if (i % kHFSPlusExtentDensity == kHFSPlusExtentDensity - 1) text += '\n';
        block += e.count;
    }
    write_debug(text);
    return true;
}

bool HFSPlusVolume::file_path_line(const vldefrag::HFSPlusCatalogFile& file, bool verify, std::string* line,
                                   VLDefragError* error)
{
    std::optional<std::string> path;
    if (!catalog_->copyPath(&path, file.fileID, error)) return false;
    if (!path) {
        return fail(error, make_error("Path lookup failed for CNID %1$lu.", {std::to_string(file.fileID)}));
    }
    const std::string safe = outputSafeString(*path);
    if (verify) {
        HFSPlusCatalogRecord found;
        if (!catalog_->copyRecord(&found, *path, error)) return false;
        if (found.type != kFileRecord) return fail(error, make_error("File lookup failed for %1$@.", {safe}));
        if (found.file.fileID != file.fileID) {
            return fail(error, make_error("CNID %1$lu -> %2$@ -> CNID %3$lu.",
                                          {std::to_string(file.fileID), safe, std::to_string(found.file.fileID)}));
        }
    }
    line->clear();
    append(*line, "%08lX ", static_cast<unsigned long>(file.fileID));
    *line += safe;
    *line += '\n';
    return true;
}

bool HFSPlusVolume::dumpFilePath(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error)
{
    std::string line;
    if (!file_path_line(file, false, &line, error)) return false;
    write_debug(line);
    return true;
}

bool HFSPlusVolume::dumpFilePathFull(const vldefrag::HFSPlusCatalogFile& file, VLDefragError* error)
{
    std::string line;
    if (!file_path_line(file, true, &line, error)) return false;
    write_debug(line);
    return true;
}

} // namespace vldefrag
