// The partition editor's rules, without views: the rows of one drive's
// partition map, which actions a selected row allows, and the geometry that
// turns a choice into partition starts and sizes (the gaps kept next to
// large partitions, the smallest volume, 4 KiB alignment, the bounds a
// resize takes from an HFS+ volume's summary). The Repartition page owns one
// model and answers its own questions through it.
//
//   VLRepartitionModel model(disk);
//   model.setVolumeList(VLPartitionEntriesForDisplay(scheme, table, provider));
//   model.setSelectedItemIndex(2);
//   auto add = model.makeAddInfoWithVolumeInformation(model.selectedVolumeInformation(), "DATA", "ExFAT", 10e9);
//
// Rows count 512-byte blocks in "start" and "size"; sizes handed to and from
// the panes are bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "tasks/operations/partition_list.h"

class KTMedia;
class QAction;

namespace vlrepart {
inline constexpr std::int64_t kBlockBytes = 512;
inline constexpr std::int64_t kGapBlocks = 262144;                    // 128 MiB
inline constexpr std::uint64_t kGapBytes = 134217728;
inline constexpr std::uint64_t kMinimumVolumeBytes = 52428800;       // 50 MiB
inline constexpr std::uint64_t kLargeBytes = 1073741824;             // 1 GiB
inline constexpr std::uint64_t kMinimalResizeChangeBytes = 10485760; // 10 MiB
inline constexpr std::int64_t kAlignmentBlocks = 8;                   // 4 KiB
inline constexpr std::uint64_t kFATLimitBytes = 2000000000000;
// The smallest free row a volume can be added to: one gap and the smallest volume.
inline constexpr std::uint64_t kAddThresholdBytes = kGapBytes + kMinimumVolumeBytes;
} // namespace vlrepart

inline constexpr char VLRepartFreeType[] = "Apple_Free";
inline constexpr char VLRepartEFIType[] = "EFI System Partition";
inline constexpr char VLRepartBIOSBootType[] = "BIOS Boot Partition";
inline constexpr char VLRepartBIOSBootGUID[] = "21686148-6449-6E6F-744E-656564454649";
inline constexpr char VLRepartHiddenHFSType[] = "Hidden_HFS";

// The texts a refused row or resize shows.
inline constexpr char VLRepartReservedText[] =
    "Reserved partitions are required to start the computer and cannot be edited.";
inline constexpr char VLRepartCannotResizeTitle[] = "Cannot Resize Volume";
inline constexpr char VLRepartCorruptText[] = "The volume appears to be corrupt, it may need to be repaired.";
inline constexpr char VLRepartNoFreeSpaceText[] =
    "There is not enough free space to resize the volume. You might remove some unecessary files and try again.";
inline constexpr char VLRepartMinimalChangeText[] =
    "The volume was not resized as the requested change was minimal. Please try a larger size.";

// On a master boot record velmorad's row flags say where a row lies: a
// logical partition or a free area inside the extended partition, and a
// free area outside it while all four entries of the record are in use.
inline constexpr std::uint32_t VLRepartMBRLogicalFlag = 1u << 3;
inline constexpr std::uint32_t VLRepartMBRNoEntryFlag = 1u << 2;
inline constexpr char VLRepartNoMBREntryText[] =
    "All four entries of the master boot record are in use: a new volume can only be added inside the extended "
    "partition.";

using VLRepartRow = VLPartitionDisplayRow;
// [before, selected, after]
using VLRepartMoveSet = std::array<VLRepartRow, 3>;

// The row that stands for nothing selected: empty "name", "type" and
// "display_name", "size" 0, no media.
VLRepartRow VLRepartEmptyRow();

bool VLRepartIsFreeRow(const VLRepartRow& row);
// The EFI system partition and the BIOS boot partition (by the map's type
// name, or by the partition's own type when the map names it otherwise):
// the firmware starts the computer from them, and they are never edited.
bool VLRepartIsReservedRow(const VLRepartRow& row);
// A row with a type that is neither free space nor reserved.
bool VLRepartIsPartitionRow(const VLRepartRow& row);
// A free row of at least 129 MiB: more than one gap, and not 128 MiB.
bool VLRepartIsQualifyingFreeNeighbour(const VLRepartRow& row);
std::uint64_t VLRepartByteSize(const VLRepartRow& row);

// The row's file-system type: its media's, else by its type name
// ("Apple_HFS" 4, "Apple_HFSX" 5, "MSDOS" 10, "NTFS" 11, "ExFAT" 13, other 0x7fff).
int VLRepartFSTypeForVolumeInformation(const VLRepartRow& row);

// The partition type a new volume of a format gets.
class VLRepartUnknownFSTypeError : public std::invalid_argument {
public:
    explicit VLRepartUnknownFSTypeError(int fsType);
    int fstype() const { return fsType_; }

private:
    int fsType_;
};
// 4 "Apple_HFS", 5 "Apple_HFSX", 10 "MSDOS", 13 "ExFAT"; any other type
// throws VLRepartUnknownFSTypeError.
std::string VLRepartPartitionTypeForFSType(int fsType);

// velmorad's HFS+ summary of the row's volume ("getHFSInfoSummary:"), asked
// on the calling thread; nullopt when the row's media is not HFS+ or
// velmorad cannot answer.
std::optional<ns::Dict> VLRepartHFSSummaryForVolumeInformation(const VLRepartRow& row);
// The extent of a summary's used blocks in 512-byte blocks:
// ("lastused" + 1) x "block_size" / 512, or "lastused" itself when not above 0.
std::int64_t VLRepartLastUsedBlocks(const ns::Dict& summary);

bool VLRepartCanDeleteVolume(const VLRepartRow& row);
bool VLRepartCanMoveVolume(const VLRepartMoveSet& moveSet);

// The first item of the gear menu: "Reveal" for a hidden HFS+ row, else
// "Hide" (only for an HFS+ partition row).
struct VLRepartHideRevealItem {
    bool reveal = false;
    std::string title;
    std::string toolTip;
    bool enabled = false;
};
VLRepartHideRevealItem VLRepartHideRevealItemForVolumeInformation(const VLRepartRow& row, bool enabled);
// Applies that to a menu action; the action's data says which handler it
// stands for ("reveal" or "hide"). Returns the action.
QAction* VLRepartConfigureHideRevealItem(QAction* item, const VLRepartRow& row, bool enabled);

// Which actions a row allows while the page is enabled or not.
struct VLRepartEditState {
    bool rename = false;
    bool add = false;
    bool remove = false;
    bool move = false;
    bool resize = false;
    bool hideReveal = false;
};

// Where a move may go: 0 into the free space before, 2 into the one after,
// 1 either (the user chooses).
inline constexpr int VLRepartMoveBefore = 0;
inline constexpr int VLRepartMoveEither = 1;
inline constexpr int VLRepartMoveAfter = 2;

// The bounds of a resize, or why the volume cannot be resized.
struct VLRepartResizeBounds {
    bool refused = false;
    std::string title;   // refused: "Cannot Resize Volume"
    std::string message; // refused: the reason
    std::uint64_t minimum = 0, maximum = 0, proposed = 0; // bytes
    bool mayGrow = false;
};

// What a confirmed resize size asks for: nothing (a change under 10 MiB,
// with the message to show), or the size to build the resize for.
struct VLRepartResizeRequest {
    bool minimal = false;
    std::string message;
    std::uint64_t size = 0;
};

// The target of a shrink in blocks for a requested size: the request rounded
// up to a multiple of 8 blocks (never past the partition's own blocks), or,
// when the volume's used blocks reach less than 10 MiB past the request,
// just past them (rounded up likewise). Never below lastUsedBlocks unless
// that lies 10 MiB or more past the request: then free-space compaction must
// move the used blocks first, and VLRepartShrinkTargetHoldsVolume decides.
std::int64_t VLRepartShrinkTargetBlocks(std::uint64_t requestedBytes, std::int64_t partitionBlocks,
                                        std::int64_t lastUsedBlocks);
// Whether a shrink to targetBlocks keeps every used block of a volume whose
// used extent is lastUsedBlocks (0: no used block, a damaged volume).
bool VLRepartShrinkTargetHoldsVolume(std::int64_t targetBlocks, std::int64_t lastUsedBlocks);

class VLRepartitionModel {
public:
    // disk: the whole drive (its partition-table type decides the gaps).
    explicit VLRepartitionModel(std::shared_ptr<KTMedia> disk = {});

    const std::shared_ptr<KTMedia>& disk() const { return disk_; }
    // The drive's possiblePartitionTableType unless set: 1 Apple partition
    // map, 2 GUID, 3 MBR.
    int partitionTableType() const;
    void setPartitionTableType(std::optional<int> type) { tableType_ = type; }

    // The current rows (the pie chart's volume list), in map order.
    const std::vector<VLRepartRow>& volumeList() const { return rows_; }
    void setVolumeList(std::vector<VLRepartRow> rows) { rows_ = std::move(rows); }
    int selectedItemIndex() const { return selected_; }
    void setSelectedItemIndex(int index) { selected_ = index; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // The row at the selected index, or the empty row.
    VLRepartRow selectedVolumeInformation() const;
    unsigned freespaceSliceCount() const;

    // On a master boot record a neighbour on the other side of the extended
    // partition's edge is no neighbour: a logical partition stays inside it,
    // a primary one outside.
    VLRepartMoveSet makeMoveSetWithVolumeInformation(const VLRepartRow& row) const;
    // A free row of a master boot record where a new partition finds no entry.
    bool lacksMapEntry(const VLRepartRow& row) const;
    bool isVolumeNameEditable(const VLRepartRow& row) const;
    VLRepartEditState editStateForVolumeInformation(const VLRepartRow& row) const;

    // The location a move may take for a move set; std::invalid_argument
    // "Repartition move invariant broken!" when neither side has room.
    static int moveLocationForMoveSet(const VLRepartMoveSet& moveSet);
    // The selected row moved into the free space before (location 0) or
    // after (2); std::logic_error "Invalid repartition move (pre)" or
    // "(post)" when the target would not lie on that side.
    VLRepartRow makeMoveInfoWithMoveSet(const VLRepartMoveSet& moveSet, int location) const;
    // The new volume's row in a free row for a requested size in bytes, or
    // nullopt when no volume of at least 50 MiB fits there.
    std::optional<VLRepartRow> makeAddInfoWithVolumeInformation(const VLRepartRow& freeRow,
                                                                const std::string& volumeName,
                                                                const std::string& type,
                                                                std::uint64_t size) const;

    // The bounds of a resize of an HFS+ row from its volume's summary.
    VLRepartResizeBounds resizeBoundsForVolumeInformation(const VLRepartRow& row, const ns::Dict& summary) const;
    // A confirmed size for a row, the pane's current maximum given.
    static VLRepartResizeRequest resizeRequestForVolumeInformation(const VLRepartRow& row, std::uint64_t requested,
                                                                   std::uint64_t maximum);

    // The identifier of the drive's layout the page last read, else (when
    // allowed) the one made from the current rows.
    std::optional<std::string> mediaGenerationID() const;
    void setPrivateCachedMediaGenerationID(std::optional<std::string> id) { cachedGenerationID_ = std::move(id); }
    const std::optional<std::string>& privateCachedMediaGenerationID() const { return cachedGenerationID_; }
    void setUseSynthesizedGenerationID(bool use) { useSynthesizedGenerationID_ = use; }
    bool useSynthesizedGenerationID() const { return useSynthesizedGenerationID_; }

private:
    bool isGUID() const { return partitionTableType() == 2; }
    bool isMBR() const { return partitionTableType() == 3; }

    std::shared_ptr<KTMedia> disk_;
    std::optional<int> tableType_;
    std::vector<VLRepartRow> rows_;
    int selected_ = -1;
    bool enabled_ = true;
    std::optional<std::string> cachedGenerationID_;
    bool useSynthesizedGenerationID_ = false;
};
