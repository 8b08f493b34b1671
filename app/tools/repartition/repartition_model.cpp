/*
 * Works out which edits a partition map row allows and what each edit would produce, without
 * writing anything to the drive. Small predicates classify a row by its type text, with its media
 * as a second source where there is one. The model then places the row between its neighbours as a
 * move set, and the edit state, move target, add placement and resize limits are all derived from
 * that set. Starts and sizes in rows count blocks of kBlockBytes, while limits and requests are in
 * bytes. For a resize, the file system summary feeds the bounds, and their maximum is what a
 * request is fitted to.
 */
#include "app/tools/repartition/repartition_model.h"

#include <QAction>
#include <QString>
#include <QVariant>

#include <algorithm>

#include "media/fs_types.h"
#include "media/media.h"
#include "tasks/helper_proxy.h"
#include "tasks/task_text.h"

using namespace vlrepart;

namespace {

std::string typeOf(const VLRepartRow& row) { return row.row.get("type").stringValue(); }
std::int64_t startOf(const VLRepartRow& row) { return row.row.get("start").int64Value(0); }
// A negative size counts as zero, so the unsigned conversion in VLRepartByteSize cannot turn it
// into an enormous one.
std::int64_t sizeOf(const VLRepartRow& row) { return std::max<std::int64_t>(0, row.row.get("size").int64Value(0)); }

// Rounds down to a multiple of the alignment; with an alignment of 8, 17 blocks become 16 here and
// 24 in ceilAligned.
std::int64_t floorAligned(std::int64_t blocks) { return blocks - blocks % kAlignmentBlocks; }
std::int64_t ceilAligned(std::int64_t blocks)
{
    return (blocks + kAlignmentBlocks - 1) / kAlignmentBlocks * kAlignmentBlocks;
}

// Stops at zero instead of wrapping, so space no larger than the gap counts as no space at all.
std::uint64_t minusGap(std::uint64_t bytes) { return bytes > kGapBytes ? bytes - kGapBytes : 0; }

bool sameRow(const VLRepartRow& a, const VLRepartRow& b) { return a.media == b.media && a.row == b.row; }

} // namespace

// Stands for "no row": callers recognise it by its empty type, and its zero size keeps size
// arithmetic harmless where a neighbour is absent.
VLRepartRow VLRepartEmptyRow()
{
    return VLRepartRow{ns::Dict{{"name", ""}, {"type", ""}, {"display_name", ""}, {"size", 0}}, nullptr};
}

std::uint64_t VLRepartByteSize(const VLRepartRow& row) { return static_cast<std::uint64_t>(sizeOf(row)) * kBlockBytes; }

bool VLRepartIsFreeRow(const VLRepartRow& row) { return typeOf(row) == VLRepartFreeType; }

bool VLRepartIsReservedRow(const VLRepartRow& row)
{
    const std::string type = typeOf(row);
    if (type == VLRepartEFIType || type == VLRepartBIOSBootType) return true;
    if (!row.media) return false;
    // The disk model names a partition by its own type: "EFI" for the EFI
    // system partition on either map, the GUID for the BIOS boot partition.
    const QString content = QString::fromStdString(row.media->content());
    return content == QLatin1String("EFI") || content.compare(QLatin1String(VLRepartBIOSBootGUID), Qt::CaseInsensitive) == 0;
}

bool VLRepartIsPartitionRow(const VLRepartRow& row)
{
    // Excluding free and reserved rows here keeps them from being removed, moved or hidden, since
    // those checks all go through this predicate.
    return !typeOf(row).empty() && !VLRepartIsFreeRow(row) && !VLRepartIsReservedRow(row);
}

bool VLRepartIsQualifyingFreeNeighbour(const VLRepartRow& row)
{
    const std::uint64_t bytes = VLRepartByteSize(row);
    // The division drops the fraction, so every size from 128 MiB up to just under 129 MiB is
    // turned down, not only exactly 128 MiB.
    return VLRepartIsFreeRow(row) && bytes > kGapBytes && bytes / 1048576 != 128;
}

// Media, when present, decides alone, even if the row's type text says otherwise. The text is used
// only for rows without media, such as those built for a new partition.
int VLRepartFSTypeForVolumeInformation(const VLRepartRow& row)
{
    if (row.media) return row.media->fsType();
    const std::string type = typeOf(row);
    if (type == "Apple_HFS") return kKTMediaFSTypeHFSPlusJ;
    if (type == "Apple_HFSX") return kKTMediaFSTypeHFSPlusCSJ;
    if (type == "MSDOS") return kKTMediaFSTypeFAT;
    if (type == "NTFS") return kKTMediaFSTypeNTFS;
    if (type == "ExFAT") return kKTMediaFSTypeExFAT;
    return kKTMediaFSTypeUnknown;
}

VLRepartUnknownFSTypeError::VLRepartUnknownFSTypeError(int fsType)
    : std::invalid_argument("Cannot convert unknown filesystem type to a partition type."), fsType_(fsType)
{
}

// Not a full inverse of the mapping above: NTFS is recognised there but throws here, as does any
// type not listed, so callers must be ready for the exception.
std::string VLRepartPartitionTypeForFSType(int fsType)
{
    switch (fsType) {
    case kKTMediaFSTypeHFSPlusJ: return "Apple_HFS";
    case kKTMediaFSTypeHFSPlusCSJ: return "Apple_HFSX";
    case kKTMediaFSTypeFAT: return "MSDOS";
    case kKTMediaFSTypeExFAT: return "ExFAT";
    default: throw VLRepartUnknownFSTypeError(fsType);
    }
}

// Gives nullopt for a row that is not HFS+, when no helper proxy exists, when the reply carries an
// error, or when it lacks totalBlocks. Callers therefore never get a summary without a totalBlocks
// key.
std::optional<ns::Dict> VLRepartHFSSummaryForVolumeInformation(const VLRepartRow& row)
{
    if (!row.media || !row.media->isHFSPlus()) return std::nullopt;
    auto proxy = VLHelperProxy::shared();
    if (!proxy) return std::nullopt;
    ns::Dict summary = proxy->callDictionary("getHFSInfoSummary:", ns::Dict{{"dev", row.media->bsdName()}});
    if (!summary.get("error").stringValue().empty() || !summary.contains("totalBlocks")) return std::nullopt;
    return summary;
}

std::int64_t VLRepartLastUsedBlocks(const ns::Dict& summary)
{
    const std::int64_t last = summary.get("lastused").int64Value(0);
    if (last <= 0) return last;
    const std::int64_t blockSize = summary.get("block_size").int64Value(0);
    // The index of the last used block is turned into a count by adding one, then scaled to
    // kBlockBytes units. If the file system's blocks are 8 times kBlockBytes, index 99 gives 800.
    // A zero or negative index was returned unchanged above, and VLRepartShrinkTargetHoldsVolume
    // rejects it.
    return (last + 1) * blockSize / kBlockBytes;
}

bool VLRepartCanDeleteVolume(const VLRepartRow& row) { return VLRepartIsPartitionRow(row); }

bool VLRepartCanMoveVolume(const VLRepartMoveSet& set)
{
    return VLRepartIsPartitionRow(set[1]) &&
           (VLRepartIsQualifyingFreeNeighbour(set[0]) || VLRepartIsQualifyingFreeNeighbour(set[2]));
}

// A hidden row needs only its type and the enabled flag to be revealed, with no media required.
// Hiding also demands HFS+ media on an ordinary partition row.
VLRepartHideRevealItem VLRepartHideRevealItemForVolumeInformation(const VLRepartRow& row, bool enabled)
{
    const bool base = enabled && !typeOf(row).empty();
    VLRepartHideRevealItem item;
    if (typeOf(row) == VLRepartHiddenHFSType) {
        item.reveal = true;
        item.title = VLLocalized("Reveal");
        item.toolTip = VLLocalized("Reveal the selected partition.");
        item.enabled = base;
    } else {
        item.title = VLLocalized("Hide");
        item.toolTip = VLLocalized("Hide the selected partition.");
        item.enabled = base && row.media && row.media->isHFSPlus() && VLRepartIsPartitionRow(row);
    }
    return item;
}

QAction* VLRepartConfigureHideRevealItem(QAction* action, const VLRepartRow& row, bool enabled)
{
    if (!action) return action;
    const auto item = VLRepartHideRevealItemForVolumeInformation(row, enabled);
    action->setText(QString::fromStdString(item.title));
    action->setToolTip(QString::fromStdString(item.toolTip));
    action->setEnabled(item.enabled);
    // Keeps the chosen direction on the action itself, so it can be read back without comparing
    // the localized title.
    action->setData(QString::fromLatin1(item.reveal ? "reveal" : "hide"));
    return action;
}

std::int64_t VLRepartShrinkTargetBlocks(std::uint64_t requestedBytes, std::int64_t partitionBlocks,
                                        std::int64_t lastUsedBlocks)
{
    // Rounds up to whole blocks first and whole alignment units next, so the target is not below
    // the request unless the partition's own size caps it.
    const auto requested = static_cast<std::int64_t>((requestedBytes + kBlockBytes - 1) / kBlockBytes);
    std::int64_t target = std::min(ceilAligned(requested), partitionBlocks);
    const std::uint64_t usedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lastUsedBlocks)) * kBlockBytes;
    // A request slightly below the last used block is raised to hold it. One that falls short by
    // kMinimalResizeChangeBytes or more is left as it is, so the result still has to pass
    // VLRepartShrinkTargetHoldsVolume.
    if (usedBytes > requestedBytes && usedBytes - requestedBytes < kMinimalResizeChangeBytes)
        target = std::max(target, std::min(ceilAligned(lastUsedBlocks), partitionBlocks));
    return target;
}

bool VLRepartShrinkTargetHoldsVolume(std::int64_t targetBlocks, std::int64_t lastUsedBlocks)
{
    // A last used position of zero or less means the extent is not known, and then no target is
    // accepted.
    return lastUsedBlocks > 0 && targetBlocks >= lastUsedBlocks;
}

// --- VLRepartitionModel -------------------------------------------------------

VLRepartitionModel::VLRepartitionModel(std::shared_ptr<KTMedia> disk) : disk_(std::move(disk)) {}

int VLRepartitionModel::partitionTableType() const
{
    // A table type set on the model takes precedence over the one the disk reports; with neither,
    // the result is 0.
    if (tableType_) return *tableType_;
    return disk_ ? disk_->possiblePartitionTableType() : 0;
}

VLRepartRow VLRepartitionModel::selectedVolumeInformation() const
{
    if (selected_ < 0 || static_cast<std::size_t>(selected_) >= rows_.size()) return VLRepartEmptyRow();
    return rows_[static_cast<std::size_t>(selected_)];
}

unsigned VLRepartitionModel::freespaceSliceCount() const
{
    return static_cast<unsigned>(std::count_if(rows_.begin(), rows_.end(), VLRepartIsFreeRow));
}

// Returns the row with the rows listed directly before and after it, empty rows standing in at the
// ends of the list. A row that is unlisted, untyped or reserved yields three empty rows, which
// every later check reads as nothing possible. Free rows are accepted too, because placing a new
// partition needs their neighbours.
VLRepartMoveSet VLRepartitionModel::makeMoveSetWithVolumeInformation(const VLRepartRow& row) const
{
    // Matching compares both media and fields, so a row copied before the list changed may no
    // longer be found.
    const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const VLRepartRow& r) { return sameRow(r, row); });
    if (found == rows_.end() || typeOf(row).empty() || VLRepartIsReservedRow(row))
        return {VLRepartEmptyRow(), VLRepartEmptyRow(), VLRepartEmptyRow()};
    VLRepartMoveSet set{found == rows_.begin() ? VLRepartEmptyRow() : *(found - 1), row,
                        found + 1 == rows_.end() ? VLRepartEmptyRow() : *(found + 1)};
    if (isMBR()) {
        auto logical = [](const VLRepartRow& r) { return (r.row.get("flags").int64Value(0) & VLRepartMBRLogicalFlag) != 0; };
        // Logical partitions live inside the extended partition, so space on the other side of
        // that border is not usable by this row and is treated as absent.
        for (const int side : {0, 2})
            if (!typeOf(set[side]).empty() && logical(set[side]) != logical(row)) set[side] = VLRepartEmptyRow();
    }
    return set;
}

bool VLRepartitionModel::lacksMapEntry(const VLRepartRow& row) const
{
    return isMBR() && VLRepartIsFreeRow(row) && (row.row.get("flags").int64Value(0) & VLRepartMBRNoEntryFlag) != 0;
}

bool VLRepartitionModel::isVolumeNameEditable(const VLRepartRow& row) const
{
    return row.media && enabled_ && !row.media->userAccessibleVolumes().empty();
}

VLRepartEditState VLRepartitionModel::editStateForVolumeInformation(const VLRepartRow& row) const
{
    VLRepartEditState state;
    const bool base = enabled_ && !typeOf(row).empty();
    if (!base || VLRepartIsReservedRow(row)) return state;
    const std::uint64_t bytes = VLRepartByteSize(row);
    state.rename = isVolumeNameEditable(row);
    // The comparison with kGapBytes must come before the subtraction, which would otherwise wrap
    // for small free rows and look like ample room.
    state.add = VLRepartIsFreeRow(row) && bytes > kGapBytes && bytes - kGapBytes >= kMinimumVolumeBytes &&
                !lacksMapEntry(row);
    state.remove = VLRepartCanDeleteVolume(row);
    state.move = VLRepartCanMoveVolume(makeMoveSetWithVolumeInformation(row));
    state.resize = row.media && row.media->isHFSPlus() && !row.media->isEmbeddedHFSPlus();
    state.hideReveal = VLRepartHideRevealItemForVolumeInformation(row, enabled_).enabled;
    return state;
}

int VLRepartitionModel::moveLocationForMoveSet(const VLRepartMoveSet& set)
{
    const bool before = VLRepartIsQualifyingFreeNeighbour(set[0]);
    const bool after = VLRepartIsQualifyingFreeNeighbour(set[2]);
    if (before) return after ? VLRepartMoveEither : VLRepartMoveBefore;
    if (after) return VLRepartMoveAfter;
    // Reached only without a qualifying neighbour, so callers check VLRepartCanMoveVolume first.
    throw std::invalid_argument("Repartition move invariant broken!");
}

// Returns a copy of the selected row with only its start changed. The gap goes in front on a GUID
// map and behind on the others, while a partition of kLargeBytes or more gets it on whichever side
// it is moved to.
VLRepartRow VLRepartitionModel::makeMoveInfoWithMoveSet(const VLRepartMoveSet& set, int location) const
{
    const VLRepartRow& selected = set[1];
    const std::int64_t n = sizeOf(selected);
    const bool small = VLRepartByteSize(selected) < kLargeBytes;
    const bool guid = isGUID();
    std::int64_t start = 0;
    if (location == VLRepartMoveBefore) {
        // Only into free space with room for the partition's gap.
        if (!VLRepartIsQualifyingFreeNeighbour(set[0])) throw std::logic_error("Invalid repartition move (pre)");
        start = startOf(set[0]) + (guid || !small ? kGapBlocks : 0);
        if (start > startOf(selected)) throw std::logic_error("Invalid repartition move (pre)");
    } else if (location == VLRepartMoveAfter) {
        if (!VLRepartIsQualifyingFreeNeighbour(set[2])) throw std::logic_error("Invalid repartition move (post)");
        // Places the partition against the far end of the free space. With free space at 5000 of
        // 3000 blocks, a partition of 2000 and a gap of 100, the start is 5900 and the end 7900,
        // leaving the gap before 8000. The new place may overlap the old one when the free space
        // is smaller than the partition.
        start = startOf(set[2]) + sizeOf(set[2]) - n - (!guid || !small ? kGapBlocks : 0);
        // A move to the right never lands further left.
        if (start < startOf(selected)) throw std::logic_error("Invalid repartition move (post)");
    } else {
        throw std::invalid_argument("Repartition move location must be 0 or 2");
    }
    VLRepartRow moved = selected;
    moved.row.set("start", start);
    return moved;
}

// Fits a new volume into a free row, keeping request (what the volume gets) apart from available
// (what it could get) as gaps are deducted. The start moves only when a gap is placed in front.
// Returns nullopt when less than kMinimumVolumeBytes is left.
std::optional<VLRepartRow> VLRepartitionModel::makeAddInfoWithVolumeInformation(const VLRepartRow& freeRow,
                                                                                const std::string& volumeName,
                                                                                const std::string& type,
                                                                                std::uint64_t size) const
{
    std::int64_t start = startOf(freeRow);
    const std::uint64_t free = VLRepartByteSize(freeRow);
    std::uint64_t request = std::min(size, free);
    std::uint64_t available = free;
    const VLRepartMoveSet set = makeMoveSetWithVolumeInformation(freeRow);
    if (isGUID()) {
        // On a GUID map a large partition in front needs a gap after it, so the new one starts
        // later and has that much less room.
        if (VLRepartIsPartitionRow(set[0]) && VLRepartByteSize(set[0]) > kLargeBytes) {
            start += kGapBlocks;
            available = minusGap(free);
        }
        request = std::min(request, available);
        // Tested after the cut above, so a request that has dropped below kLargeBytes no longer
        // reserves a gap behind itself.
        if (request >= kLargeBytes) {
            available = minusGap(available);
            request = std::min(request, available);
        }
    } else {
        if (VLRepartIsPartitionRow(set[2])) {
            if (free < kLargeBytes) {
                available = 0;
            } else {
                available = minusGap(free);
                // The request is never enlarged to keep the gap: only cut to it.
                request = std::min(request, available);
            }
        }
        // On the other maps a large new partition carries its gap in front, on top of any gap
        // already kept before the following partition.
        if (request >= kLargeBytes) {
            available = minusGap(available);
            start += kGapBlocks;
        }
        request = std::min(request, available);
    }
    // A remainder too small for another volume is absorbed.
    const std::uint64_t final =
        request < available && available - request < kMinimumVolumeBytes ? available : request;
    if (final < kMinimumVolumeBytes) return std::nullopt;
    VLRepartRow added = freeRow;
    // A new partition: on an Apple map the free entry the kernel lists as a
    // partition is not its media (nor its file system).
    added.media = nullptr;
    added.row.set("bsdname", std::string());
    added.row.set("type", type);
    added.row.set("display_name", volumeName.empty() ? VLLocalized("Untitled") : volumeName);
    added.row.set("start", start);
    // Rounded down, so the partition cannot run past the room computed above.
    added.row.set("size", floorAligned(static_cast<std::int64_t>(final / kBlockBytes)));
    return added;
}

VLRepartResizeBounds VLRepartitionModel::resizeBoundsForVolumeInformation(const VLRepartRow& row,
                                                                          const ns::Dict& summary) const
{
    VLRepartResizeBounds bounds;
    const std::int64_t total = summary.get("totalBlocks").int64Value(0);
    const std::int64_t free = summary.get("free_blocks").int64Value(0);
    const std::int64_t blockSize = summary.get("block_size").int64Value(0);
    const std::int64_t used = total - free;
    const std::uint64_t current = VLRepartByteSize(row);
    auto refuse = [&](const char* message) {
        bounds.refused = true;
        bounds.title = VLLocalized(VLRepartCannotResizeTitle);
        bounds.message = VLLocalized(message);
        return bounds;
    };
    // Missing summary keys read as zero, so an incomplete summary is refused here as well, as is a
    // volume claiming more used space than its partition holds.
    if (used <= 0 || free < 0 || blockSize <= 0 || static_cast<std::uint64_t>(used) * kBlockBytes > current)
        return refuse(VLRepartCorruptText);
    // Also protects the proposal below, where the gap is subtracted from the free space as
    // unsigned numbers.
    if (free <= kGapBlocks) return refuse(VLRepartNoFreeSpaceText);
    bounds.minimum = static_cast<std::uint64_t>(used) * kBlockBytes + kGapBytes;
    // Only the row behind matters, because a resize keeps the partition's start.
    const VLRepartRow after = makeMoveSetWithVolumeInformation(row)[2];
    const std::uint64_t afterBytes = VLRepartByteSize(after);
    if (VLRepartIsFreeRow(after) && afterBytes > kGapBytes && afterBytes - kGapBytes >= kMinimumVolumeBytes) {
        bounds.mayGrow = true;
        // The second limit keeps the number of file system blocks within 32 bits; with 4096-byte
        // blocks it comes to just under 16 TiB.
        bounds.maximum = std::min(current + afterBytes, static_cast<std::uint64_t>(blockSize) * std::uint64_t{4294967294});
        bounds.proposed = bounds.maximum;
    } else {
        bounds.maximum = current;
        // Proposes the middle between the minimum and used plus free space. With 60 used, 40 free
        // and a gap of 10, the minimum is 70 and the proposal 85.
        bounds.proposed = bounds.minimum + (static_cast<std::uint64_t>(free) * kBlockBytes - kGapBytes) / 2;
    }
    return bounds;
}

VLRepartResizeRequest VLRepartitionModel::resizeRequestForVolumeInformation(const VLRepartRow& row,
                                                                            std::uint64_t requested,
                                                                            std::uint64_t maximum)
{
    VLRepartResizeRequest out;
    const std::uint64_t current = VLRepartByteSize(row);
    const std::uint64_t change = requested > current ? requested - current : current - requested;
    // A change this small is reported as minimal with its message, and size is left unset, so
    // callers must test minimal before using it.
    if (change < kMinimalResizeChangeBytes) {
        out.minimal = true;
        out.message = VLLocalized(VLRepartMinimalChangeText);
        return out;
    }
    // A request ending less than kMinimumVolumeBytes short of the maximum takes the maximum, since
    // the remainder could not hold a volume.
    out.size = requested < maximum && maximum - requested < kMinimumVolumeBytes ? maximum : requested;
    // What is written, which the confirmation names: whole 4 KiB units, a
    // grow rounded down (never past the room there is), a shrink rounded up
    // (never below the size asked for).
    const std::uint64_t unit = static_cast<std::uint64_t>(kAlignmentBlocks) * kBlockBytes;
    // With 4096-byte units, growing to 10000 gives 8192 and shrinking to 10000 gives 12288.
    out.size = out.size > current ? out.size / unit * unit : (out.size + unit - 1) / unit * unit;
    return out;
}

std::optional<std::string> VLRepartitionModel::mediaGenerationID() const
{
    // A digest already cached wins over one computed from the current rows, so it keeps describing
    // the map as it was read. With neither, the result is nullopt, and the operations' guard then
    // passes with a logged warning instead of comparing.
    if (cachedGenerationID_) return cachedGenerationID_;
    if (useSynthesizedGenerationID_) return VLContentIDFromPartitionList(rows_);
    return std::nullopt;
}
