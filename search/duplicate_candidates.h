// The match test of the duplicate search. For every distinct content met
// so far it keeps one master file; a later file with the same bytes is a
// result naming its master ("VLDuplicateOf"), unless it was used or
// changed more recently, or the master lies in a Trash folder and it does
// not: then it takes over as master and the former master becomes the
// result (the delegate hears the replacement first).
//
// Files are grouped by size; a file is only opened when another of its
// size was met before it or is met in the same run of a folder's files
// (the walk hands them over 128 at a time). Candidates are filtered by the
// CRC-64/WE of their first 8192 bytes, then compared chunk by chunk (8192
// bytes). A digest of each chunk already read is kept per master (the CRC
// for the first, a quicker one for the rest), so a file that shares a long
// beginning with several masters is read once and those masters are not
// read again. The reads of a run's files go to the disk on several
// threads at once; the decisions are made afterwards, file by file in the
// order of the walk, and files are only called equal after their bytes
// were compared. Files whose bytes are equal but whose user extended
// attributes or access lists differ are not duplicates: a link in place of
// one would lose them. Reads use O_NOATIME on the user's own files, so the
// search leaves access times as they were, and drop the pages they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct VLDuplicateGroups;
struct VLEntry;
struct VLURLState;

inline constexpr std::size_t vl_duplicate_chunk = 8192;

std::shared_ptr<VLDuplicateGroups> VLMakeDuplicateGroups();
// Reads, on several threads at once, what the tests of a run of entries
// (given in the order they are tested) will need: the first chunks of the
// files with another of their size, and further where they begin alike.
// Nothing is decided here: the tests use what was read.
void prepareDuplicateCandidates(const std::vector<VLEntry>& entries, VLURLState& state);
// YES when the entry is a duplicate of a master; the state's
// secondaryMatchInfo then holds its master for the item the walk builds.
bool compareDuplicateCandidates(const VLEntry& entry, VLURLState& state);
// The CRC-64/WE of the bytes.
std::uint64_t VLChunkChecksum(const void* data, std::size_t length);
