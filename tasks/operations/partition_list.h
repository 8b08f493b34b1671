// The partition editor's reading side: velmorad's partition rows
// ("getPartitionTable:") turned into display rows, their display order, and
// the content identifier of a disk made from them (for a disk whose media
// has no UUID).
//
//   auto rows = VLPartitionEntriesForDisplay(reply.int64("table_type"), *reply.array("table"), provider);
//   std::sort(rows.begin(), rows.end(), VLPartitionDisplayOrder);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;

// One display row: velmorad's row with "type" corrected by the media's file
// system, "bootable", "display_name" and, without a known media and a BSD
// name, "bsdname" "Unknown"; media is the partition's media when known.
struct VLPartitionDisplayRow {
    ns::Dict row;
    std::shared_ptr<KTMedia> media;
};

// The display rows of scheme's rows, in their order, without the rows of
// the map's own structures. media may be null (no media is known).
std::vector<VLPartitionDisplayRow> VLPartitionEntriesForDisplay(std::int64_t scheme, const ns::Array& rows,
                                                                const KTMediaProvider* media);

// The order the editor lists rows in: by start block, then size, then
// index. A strict weak ordering over any rows, missing or odd values
// included (they read as 0).
bool VLPartitionDisplayOrder(const VLPartitionDisplayRow& a, const VLPartitionDisplayRow& b);

// The 64-bit FNV-1a hash, as "%llX_FNV", of each row's media UUID, start and
// size (64-bit little endian) and type; nullopt when that gives no bytes.
std::optional<std::string> VLContentIDFromPartitionList(const std::vector<VLPartitionDisplayRow>& rows);

// The media's content identifier (KTMedia::contentID), else that of its
// partition list as velmorad reads it now (asked synchronously, on the
// calling thread: never the main thread); nullopt when neither gives one.
std::optional<std::string> VLContentIDUsingMediaPartitionListFallback(const std::shared_ptr<KTMedia>& media,
                                                                      const KTMediaProvider* provider);
