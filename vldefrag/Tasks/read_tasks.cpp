// SCAN, MAP, FRAGINFO and BITMAP: the tasks that only read the volume.
#include "vldefrag/Tasks/defrag_task.h"

#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace vldefrag {


namespace {

// The leading integer of a text (blanks and a sign allowed before it).
std::optional<long long> leading_integer(const std::string& text)
{
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // An end pointer that has not moved means there were no digits. Text after the digits is
    // ignored: "12abc" gives 12.
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

// Pads to eight upper-case digits, so 255 becomes 000000FF; the buffer has room for them and the
// terminating zero.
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

// The head of a file line and the start/count pairs of both forks; the
// line is ended with its line feed also when an extent lookup fails.
bool file_line(HFSPlusVolume& volume, const std::string& task, std::uint32_t parent_id, const HFSPlusCatalogFile& file,
               const std::string& name, std::string* line, VLDefragError* error)
{
    *line = task + ",FILE," + std::to_string(parent_id) + "," + std::to_string(file.fileID) + "," +
            outputSafeString(name) + "," + unix_date(file.createDate) + "," + unix_date(file.contentModDate) + "," +
            unix_date(file.accessDate) + "," + hex8(file.fdType) + "," + hex8(file.fdCreator);
    // Both forks append to the same list, data fork first, with no mark between them: an extent of
    // 8 blocks at 100 adds ",100,8".
    auto add = [&](const HFSPlusExtentDescriptor& e) { *line += "," + std::to_string(e.start) + "," + std::to_string(e.count); };
    // The && stops after a failed data fork, so the resource fork is not walked and the first
    // error is the one returned.
    bool ok = walk_fork_extents(volume.extents(), file.fileID, kDataFork, file.dataFork, add, error) &&
              walk_fork_extents(volume.extents(), file.fileID, kResourceFork, file.resourceFork,
                                         add, error);
    *line += "\n";
    return ok;
}

} // namespace

// --- SCAN --------------------------------------------------------------------------------

scan_task::scan_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : defrag_task(volume, "SCAN", std::move(arguments), interval)
{
}

// Options only set flags here; the work happens in the callbacks that scanCatalogFiles makes on
// this object while the gate is closed. The gate is opened again whether or not the scan
// succeeded.
void scan_task::run()
{
    report_start();
    std::optional<VLDefragError> error;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        if (a == "-f" || a == "--full-paths") {
            full_paths_ = true;
        } else if (a == "--frag-only") {
            frag_only_ = true;
        } else {
            // Reading goes on after an unknown option and the scan is still made. Of several
            // errors the last one set is reported, so a scan error takes precedence.
            error = make_error("Unknown option: %1$@", {a});
        }
    }
    volume_->closeGate();
    VLDefragError scan_error;
    if (!volume_->scanCatalogFiles(*this, &aborted_, &scan_error)) error = scan_error;
    volume_->openGate();
    report_error(error ? &*error : nullptr);
    report_done();
}

// Resets what the record callback carries from file to file. The header's file count serves only
// as the divisor for the progress, not as a limit on the files visited.
void scan_task::scanCatalogFilesWillStart()
{
    file_count_ = volume_->volumeHeader().fileCount.get();
    file_index_ = 0;
    progress_value_ = 0;
    last_parent_id_ = 0;
    last_parent_path_.clear();
    update_progress(0);
}

bool scan_task::scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                          std::size_t key_size, VLDefragError* error)
{
    HFSPlusCatalogFile file;
    if (!HFSPlusCatalogFileToHost(record, record_size, &file))
        return fail(error, volume_->catalog().inconsistent());
    // Files left out here return true, so the scan goes on, but they do not advance file_index_.
    // Progress can therefore stay well below 100 until the scan's end.
    if (frag_only_) {
        const bool empty = file.dataFork.totalBlocks == 0 && file.resourceFork.totalBlocks == 0;
        // Each fork must be covered by its first extent. A data fork of 10 blocks that starts with
        // an extent of 6 makes the file fragmented even when its resource fork is empty.
        const bool whole = file.dataFork.extents[0].count == file.dataFork.totalBlocks &&
                           file.resourceFork.extents[0].count == file.resourceFork.totalBlocks;
        if (empty || whole) return true;
    }
    // HFS Plus keys are big-endian: a 2-byte key length, the parent folder's ID in bytes 2 to 5,
    // then the name. Bytes 00 00 00 10 give parent 16.
    const std::uint32_t parent = key_size >= 6 ? (std::uint32_t{key[2]} << 24 | std::uint32_t{key[3]} << 16 |
                                                  std::uint32_t{key[4]} << 8 | key[5])
                                               : 0;
    // The name begins with its own 2-byte length, so a key needs 8 bytes before there is a name to
    // read.
    std::string name = key_size >= 8 ? stringWithHFSUniStr255(key + 6, key_size - 6) : std::string();
    if (full_paths_) {
        // Catalog keys sort by parent ID first, so files of one folder come one after the other
        // and one remembered path serves them all.
        if (parent != last_parent_id_) {
            // Zero marks the cache as empty. The new ID is stored only after its path has been
            // found, which keeps the two fields in step when the lookup fails.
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
    // file_line ends the line even on failure, so writing it before testing ok keeps the output in
    // whole lines.
    write_line(line, false);
    if (!ok) return false;
    file_index_ += 1;
    double quotient = file_index_ / file_count_ * 100;
    // The clamp covers a header count lower than the number of files met: 12 of 10 gives 120 and
    // is cut to 100. With a count of 0 the quotient is not finite and p is 0.
    int p = std::isfinite(quotient) ? static_cast<int>(std::min(100.0, std::max(0.0, quotient))) : 0;
    // Progress is sent only when the whole percentage changes, not for each file: 5 of 8 files is
    // 62.5 and is sent as 62.
    if (p != progress_value_) {
        progress_value_ = p;
        update_progress(p);
    }
    return true;
}

// Sends the closing 100 that skipped files or rounding may have held back, unless it has been sent
// already. Dropping the path frees its memory; the next scan resets the ID with it.
void scan_task::scanCatalogFilesDidFinish()
{
    if (progress_value_ < 100) update_progress(100);
    last_parent_path_.clear();
}

// --- MAP ------------------------------------------------------------------------------------

map_task::map_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : defrag_task(volume, "MAP", std::move(arguments), interval)
{
}

// Works through pairs of option and value in order, so lines of earlier pairs are already written
// when a later one fails. The closed flag keeps closeGate and openGate at one call each, and
// neither is made when no lookup is reached.
void map_task::run()
{
    report_start();
    std::optional<VLDefragError> error;
    bool closed = false;
    if (arguments_.size() <= 1) error = make_error("No options specified.");
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        const bool by_id = a == "-i" || a == "--cnid";
        const bool by_path = a == "-p" || a == "--path";
        if (!by_id && !by_path) {
            error = make_error("Unknown option: %1$@", {a});
            // Only this one argument is passed over; the next is read as an option again, so a
            // value that follows an unknown option is reported as unknown too.
            continue;
        }
        if (i + 1 >= arguments_.size()) {
            error = make_error("Option %1$@ requires an argument.", {a});
            break;
        }
        // The increment consumes the value, so the loop's own step lands on the next option.
        const std::string& value = arguments_[++i];
        HFSPlusCatalogRecord record;
        VLDefragError lookup_error;
        if (by_id) {
            std::optional<long long> id = leading_integer(value);
            // The range is checked on the 64-bit number before the cast; 4294967296 would
            // otherwise turn into 0.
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
            if (record.type == 0) {
                error = make_error("Lookup failed for CNID %1$u.", {std::to_string(cnid)});
                break;
            }
        } else {
            if (!closed) volume_->closeGate();
            closed = true;
            // The string argument selects the lookup by path, where the branch above passes a
            // number.
            if (!volume_->catalog().copyRecord(&record, value, &lookup_error)) {
                error = lookup_error;
                break;
            }
            // The record's type is 0 when the path leads to no entry, which is an error here
            // although the call itself succeeded.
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
    report_error(error ? &*error : nullptr);
    report_done();
}

// Resolves the path from the entry's own ID even when the user gave a path, so both options print
// the path the catalog holds. A missing path is an error of its own, apart from a failed read.
bool map_task::map_record(const HFSPlusCatalogRecord& record, VLDefragError* error)
{
    const std::uint32_t id = record.type == kFileRecord ? record.file.fileID : record.folder.folderID;
    std::optional<std::string> path;
    if (!volume_->catalog().copyPath(&path, id, error)) return false;
    if (!path) return fail(error, make_error("Path lookup failed for CNID %1$lu.", {std::to_string(id)}));
    if (record.type == kFileRecord) {
        std::string line;
        const bool ok = file_line(*volume_, name_, record.parent_id, record.file, *path, &line, error);
        write_line(line, false);
        return ok;
    }
    write_line(name_ + ",DIR," + std::to_string(record.parent_id) + "," + std::to_string(id) + "," +
                   outputSafeString(*path) + "\n",
               false);
    return true;
}

// --- FRAGINFO ---------------------------------------------------------------------------------

fraginfo_task::fraginfo_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : defrag_task(volume, "FRAGINFO", std::move(arguments), interval)
{
}

// Cuts an extent to its part at or above start_block. For a limit of 100, 20 blocks at 70 count 0,
// at 90 they count 10, and at 100 all 20.
std::uint32_t fraginfo_task::counted_blocks(const HFSPlusExtentDescriptor& e, std::uint32_t start_block)
{
    // Widened before adding, so that a large start and count cannot wrap and make the extent seem
    // to end below the limit.
    const std::uint64_t end = std::uint64_t{e.start} + e.count;
    if (end <= start_block) return 0;
    if (e.start >= start_block) return e.count;
    return static_cast<std::uint32_t>(end - start_block);
}

std::uint32_t fraginfo_task::percentage(std::uint32_t fragmented, std::uint32_t total)
{
    // Multiplying in 32 bits would wrap from 42,949,673 blocks on. A total of 0 is replaced by 1,
    // which gives 0 instead of a division by zero.
    return static_cast<std::uint32_t>(std::uint64_t{fragmented} * 100 / (total == 0 ? 1 : total));
}

void fraginfo_task::run()
{
    report_start();
    std::optional<VLDefragError> error;
    // The command takes no options, so an argument ends it before the gate is closed or anything
    // is read.
    if (arguments_.size() > 1) {
        error = make_error("Unknown option: %1$@", {arguments_[1]});
    } else {
        volume_->closeGate();
        // This has to be set before the scan starts, because count_fork measures each extent
        // against it during the callbacks.
        start_block_ = volume_->firstDataBlock();
        NFDebugLog(kDebug, "%s,DEBUG,Starting at block %08X\n", name_.c_str(), start_block_);
        VLDefragError scan_error;
        if (volume_->scanCatalogFiles(*this, &aborted_, &scan_error)) {
            write_line(name_ + "," + std::to_string(fragmented_blocks_) + "," + std::to_string(total_blocks_) + "," +
                           std::to_string(percentage(fragmented_blocks_, total_blocks_)) + "\n",
                       false);
        } else {
            error = scan_error;
        }
        volume_->openGate();
    }
    report_error(error ? &*error : nullptr);
    report_done();
}

// Collects one fork in local counters and adds them to the task's totals only after the walk has
// succeeded, so a fork that fails half-way leaves the totals unchanged.
bool fraginfo_task::count_fork(std::uint32_t file_id, std::uint8_t fork_type, const HFSPlusForkData& fork,
                               VLDefragError* error)
{
    std::uint64_t counted = 0;
    unsigned counted_extents = 0;
    auto add = [&](const HFSPlusExtentDescriptor& e) {
        const std::uint32_t c = counted_blocks(e, start_block_);
        counted += c;
        if (c > 0) ++counted_extents;
    };
    if (!walk_fork_extents(volume_->extents(), file_id, fork_type, fork, add, error)) return false;
    // An extent that lies wholly below the limit is not counted, so a fork with one extent below
    // it and one above is not fragmented. With two counted extents of 6 and 4 blocks, all 10 are
    // added.
    if (counted_extents > 1) fragmented_blocks_ += static_cast<std::uint32_t>(counted);
    total_blocks_ += static_cast<std::uint32_t>(counted);
    return true;
}

bool fraginfo_task::scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t*, std::size_t,
                              VLDefragError* error)
{
    HFSPlusCatalogFile file;
    if (!HFSPlusCatalogFileToHost(record, record_size, &file))
        return fail(error, volume_->catalog().inconsistent());
    return count_fork(file.fileID, kDataFork, file.dataFork, error) &&
           count_fork(file.fileID, kResourceFork, file.resourceFork, error);
}

// --- BITMAP ------------------------------------------------------------------------------------

bitmap_task::bitmap_task(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : defrag_task(volume, "BITMAP", std::move(arguments), interval)
{
}

// Takes one scale number and an optional -m in either order. Unlike an unknown option of SCAN, an
// argument error here keeps the volume from being read at all.
void bitmap_task::run()
{
    report_start();
    std::optional<VLDefragError> error;
    std::optional<std::uint32_t> scale;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        if (a == "-m") {
            mask_metadata_ = true;
            continue;
        }
        // Once a scale is set, another argument that is not -m is reported as an unknown option,
        // even if it is a number.
        if (scale) {
            error = make_error("Unknown option: %1$@", {a});
            break;
        }
        std::optional<long long> value = leading_integer(a);
        if (!value || *value < 1 || *value > 0x7FFFFFFF) {
            error = make_error("%1$@ is not a positive integer.", {a});
            break;
        }
        scale = static_cast<std::uint32_t>(*value);
    }
    if (!error && !scale) error = make_error("Scale argument is required.");
    if (!error) {
        volume_->closeGate();
        VLDefragError run_error;
        if (!write_scaled_bitmap(*scale, &run_error)) error = run_error;
        volume_->openGate();
    }
    report_error(error ? &*error : nullptr);
    report_done();
}

// Reduces the allocation bitmap to one bit for each group of `scale` blocks and writes it as hex
// digits, finding the first free and last used block in the same pass. A failure part-way leaves
// the LENGTH line and the DATA lines already filled in the output, without the two closing lines.
bool bitmap_task::write_scaled_bitmap(std::uint32_t scale, VLDefragError* error)
{
    HFSPlusAllocation& allocation = volume_->allocation();
    const std::uint64_t T = volume_->totalBlocks();
    const std::uint64_t B = volume_->blockSize();
    const std::uint64_t S = scale;
    const std::uint64_t M = mask_metadata_ ? volume_->firstDataBlock() : 0;
    // Bytes of the scaled bitmap, rounded up twice: 1000 blocks at scale 3 make 334 groups, which
    // need 42 bytes.
    const std::uint64_t length = ((T + S - 1) / S + 7) / 8;
    write_line(name_ + ",LENGTH," + std::to_string(length) + "\n", false);

    // HFS Plus keeps its alternate volume header in the next to last 512 bytes of the volume. The
    // last block, or the last two when blocks are 512 bytes, are therefore left out of the last
    // used block; the guards keep small volumes from wrapping below 0.
    const std::uint64_t bound = B <= 512 ? (T >= 2 ? T - 2 : 0) : (T >= 1 ? T - 1 : 0);
    std::optional<std::uint64_t> first_free;
    std::uint64_t last_used = 0;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    unsigned digit = 0;
    unsigned digit_bits = 0;
    std::int64_t sum = 0;
    // The sum and the blocks left in the group carry over from byte to byte and chunk to chunk,
    // since a group may cross either border.
    std::uint64_t left = S;
    // Bits enter a digit from the left, the lowest group first: 1, 0, 1, 1 become B.
    auto emit = [&](bool bit) {
        digit = digit << 1 | (bit ? 1u : 0u);
        if (++digit_bits == 4) {
            digits.push_back(kDigits[digit]);
            digit = 0;
            digit_bits = 0;
            // 4096 digits are 2048 whole bytes, so a full line never splits a byte between two
            // lines.
            if (digits.size() == 4096) {
                write_line(name_ + ",DATA," + digits + "\n", false);
                digits.clear();
            }
        }
    };

    const std::uint64_t chunk_bits = std::uint64_t{allocation.chunkSize()} * 8;
    std::uint64_t walked = 0;
    while (walked < T) {
        const auto index = static_cast<std::uint32_t>(walked / chunk_bits);
        auto chunk = allocation.cachedChunkWithChunkIndex(index, error);
        if (!chunk) return false;
        // The second limit is the bytes still needed, rounded up: 20 blocks take 3 bytes. Chunk
        // data past the volume's last byte is ignored.
        const std::uint64_t bytes = std::min<std::uint64_t>(chunk->size(), (T + 7 - walked) / 8);
        // Chunks follow each other without gaps; a short chunk before the
        // end of the volume means the file does not cover the bitmap.
        if (bytes == 0 || (walked + bytes * 8 < T && bytes != chunk_bits / 8))
            return fail(error, make_error("Allocation chunk %1$lu is out of range.", {std::to_string(index)}));
        for (std::uint64_t k = 0; k < bytes; ++k) {
            const std::uint64_t b = walked + 8 * k;
            unsigned value = (*chunk)[k];
            // With -m, blocks below the first data block count as used. For M 10 the byte of
            // blocks 8 to 15 gets 0xC0 added; only this local value changes, not the cached chunk.
            for (unsigned bit = 0; bit < 8 && b + bit < M; ++bit) value |= 0x80u >> bit;
            // The test for 0xFF also guarantees that the search below ends at a clear bit. The
            // highest bit is the lowest block: 0xE0 in the byte of block 16 gives block 19.
            if (!first_free && value != 0xFF) {
                unsigned position = 0;
                while (value & (0x80u >> position)) ++position;
                // Only a block of the volume can be its first free block:
                // the padding bits after the last block are no blocks.
                if (b + position < T) first_free = b + position;
            }
            if (value != 0) {
                // Walks from the byte's highest block down, so the first set bit below the bound
                // is the one wanted and the rest can be passed over.
                for (int bit = 7; bit >= 0; --bit) {
                    const std::uint64_t block = b + static_cast<unsigned>(bit);
                    if ((value & (0x80u >> bit)) != 0 && block < bound) {
                        last_used = std::max(last_used, block);
                        break;
                    }
                }
            }
            for (unsigned bit = 0; bit < 8; ++bit) {
                // Used blocks add 1 and free ones take 1 away. At scale 4, two of each give 0 and
                // the group counts as used; one used and three free give -2 and it counts as free.
                sum += (value & (0x80u >> bit)) ? 1 : -1;
                if (--left == 0) {
                    emit(sum >= 0);
                    sum = 0;
                    left = S;
                }
            }
        }
        walked += bytes * 8;
    }
    // A last group shorter than the scale still gets its bit, decided by the blocks it has: 8 bits
    // at scale 3 leave a group of 2.
    if (left != S) emit(sum >= 0);
    if (digit_bits > 0) {
        // Moves the bits of an unfinished digit to its left end, where a full digit would have
        // them: 101 becomes 1010, written as A.
        digit <<= 4 - digit_bits;
        digits.push_back(kDigits[digit]);
    }
    if (!digits.empty()) {
        // Completes the last byte with a zero digit, so that the digits match the byte count given
        // in LENGTH.
        if (digits.size() % 2 != 0) digits.push_back('0');
        write_line(name_ + ",DATA," + digits + "\n", false);
    }
    // 4294967295 stands for no free block. The last used block has no such mark: it stays 0 when
    // no used block lies below the bound.
    write_line(name_ + ",FIRSTUNUSEDBLOCK," + std::to_string(first_free ? *first_free : 4294967295ull) + "\n", false);
    write_line(name_ + ",LASTUSEDBLOCK," + std::to_string(last_used) + "\n", false);
    return true;
}

} // namespace vldefrag
