/*
 * Parses a number from the front of a text and builds the comma-separated line for one catalog
 * file: identity, dates and Finder codes first, then the extents of the data fork followed by
 * those of the resource fork.
 */
#include "vldefrag/Tasks/reading_task_support.h"

#include "vldefrag/NFKit/nf_string_utilities.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vldefrag {

std::optional<long long> leading_integer(const std::string& text)
{
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Text after the digits is accepted: "12abc" gives 12, while "abc" leaves end at the start and
    // gives nothing.
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

namespace {

std::string hex8(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Seconds since 1970 of an HFS Plus date, in 64 bits: no date wraps.
std::string unix_date(std::uint32_t hfs_date)
{
    return std::to_string(static_cast<std::int64_t>(hfs_date) - kHFSEpochOffset);
}

} // namespace

bool file_line(HFSPlusVolume& volume, const std::string& task, std::uint32_t parent_id, const HFSPlusCatalogFile& file,
               const std::string& name, std::string* line, VLDefragError* error)
{
    *line = task + ",FILE," + std::to_string(parent_id) + "," + std::to_string(file.fileID) + "," +
            outputSafeString(name) + "," + unix_date(file.createDate) + "," + unix_date(file.contentModDate) + "," +
            unix_date(file.accessDate) + "," + hex8(file.fdType) + "," + hex8(file.fdCreator);
    auto add = [&](const HFSPlusExtentDescriptor& e) {
        *line += "," + std::to_string(e.start) + "," + std::to_string(e.count);
    };
    // A failure in the data fork skips the resource fork, but the pairs already appended stay in
    // the line.
    bool ok = walk_fork_extents(volume.extents(), file.fileID, kDataFork, file.dataFork, add, error) &&
              walk_fork_extents(volume.extents(), file.fileID, kResourceFork, file.resourceFork, add, error);
    *line += "\n";
    return ok;
}

} // namespace vldefrag
