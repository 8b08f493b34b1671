// Copy sets made from media, and small media utilities of the copy tools.
//
// A copy set pairs a source volume with a target volume; its ID is the
// SHA-256 of the two volumes' compact UUIDs (source first), written as 64
// lower-case hexadecimal characters, so the same pair always gives the
// same set file name:
//
//     auto set = VLCreateCopySet(source->volumeProxy(), target->storageProxy());
//     if (!set) notifyTheUser();                      // not mounted, no UUID
//     auto existing = VLEncodeVolumeRelativePaths(
//         manager.setsReferencing(source->uuidString().c_str()), target);
//
// The home and shared folders and the folders to scan on a volume live with
// the scan task (tasks/operations/scan_paths.h).
#pragma once

#include "backupconfig/backup_set.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KTMedia;

// The set of the pair, or null (with a trace record) when either volume is
// not mounted or has no UUID text.
std::shared_ptr<KT::BackupSet> VLCreateCopySet(const std::shared_ptr<KTMedia>& source,
                                               const std::shared_ptr<KTMedia>& target);

// Among sets (in order), the first with a store on the target's volume whose
// first whole-volume source is copied onto a whole-volume store; null when
// none. Paths are compared in the volume-UUID form ("{UUID}/relative"); a
// store whose location is a URL is never chosen.
std::shared_ptr<KT::BackupSet> VLEncodeVolumeRelativePaths(const std::vector<std::shared_ptr<KT::BackupSet>>& sets,
                                                           const std::shared_ptr<KTMedia>& target);

namespace VL {
class BackupSetChangeManager;
}

// The copy set that links the pair: VLEncodeVolumeRelativePaths over the
// manager's sets that read from the source volume (by its UUID text). The
// process's manager when none is given; null when it cannot be made.
std::shared_ptr<KT::BackupSet> VLCopySetForMedia(const std::shared_ptr<KTMedia>& source,
                                                 const std::shared_ptr<KTMedia>& target);
std::shared_ptr<KT::BackupSet> VLCopySetForMedia(const std::shared_ptr<KTMedia>& source,
                                                 const std::shared_ptr<KTMedia>& target,
                                                 const VL::BackupSetChangeManager& manager);

// The media's UUID text without "-" and in lower case; empty without one.
std::string VLCompactVolumeUUID(KTMedia& media);

struct VLVolumeUsageSummary {
    std::uint64_t totalSize = 0;  // bytes
    std::uint64_t usedSize = 0;   // bytes
    std::int64_t volumeCount = 0;
};

// The user volumes of a drive or volume: their count, their used bytes
// added up and their sizes added up; volumes of one shared storage pool
// count the media's own size once instead.
VLVolumeUsageSummary VLVolumeUsageSummaryForMedia(KTMedia& media);

// Whether an item at the top level of a volume is copied by a clone: not a
// hidden name (beginning with "."), nor the boot picker "tmbootpicker.efi".
bool VLTopLevelItemIsCopyable(std::string_view name);
