/*
 * Opens an HFS Plus or HFSX volume, also one embedded in an HFS wrapper, and gives the
 * defragmenter access to its header, special files and catalog. initWithVolume has to succeed
 * before the other instance methods are useful: it sets the start offset and block size, keeps a
 * copy of the header, and opens the B-trees and the allocation file. read and write add the start
 * offset, so their callers work with offsets relative to the volume. Header changes are made on a
 * block freshly read from the device, and the copy in memory follows once the write has succeeded.
 */
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "base/byte_units.h"

#include "vldefrag/HFSPlus/hfsplus_btree_bulk_iterator.h"
#include "vldefrag/HFSPlus/hfsplus_hot_files.h"

#include "drivetools/common/device_access.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vldefrag {
namespace {

using KT::kGiB;
using KT::kMiB;

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

// Rounds up: 2049 gives 4096, 2048 stays, and 0 and 1 give 1. A value above 2^63 would shift p to
// 0 and loop forever; the callers here pass at most 2097152.
std::uint64_t next_power_of_two(std::uint64_t v)
{
    std::uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Both values are in bytes, and start counts from the beginning of the device.
struct wrapper_place {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// The embedded volume of an HFS wrapper, when the block is one.
std::optional<wrapper_place> embedded_volume(const std::uint8_t* block)
{
    hfs_master_directory_block mdb;
    std::memcpy(&mdb, block, sizeof mdb);
    if (mdb.drSigWord.get() != kHFSSigWord) return std::nullopt;
    const std::uint16_t embed = mdb.drEmbedSigWord.get();
    if (embed != kHFSPlusSigWord && embed != kHFSXSigWord) return std::nullopt;
    wrapper_place place;
    // The extent counts allocation blocks, while drAlBlSt counts 512-byte sectors before the first
    // of them. With 4096-byte blocks, startBlock 10 and drAlBlSt 16, the volume starts at 40960 +
    // 8192 = 49152. The widening to 64 bits comes before the multiplication, so large wrappers do
    // not overflow.
    place.start = std::uint64_t{mdb.drAlBlkSiz.get()} * mdb.drEmbedExtent.startBlock.get() +
                  std::uint64_t{mdb.drAlBlSt.get()} * 512;
    place.size = std::uint64_t{mdb.drAlBlkSiz.get()} * mdb.drEmbedExtent.blockCount.get();
    return place;
}

bool signature_valid(const std::uint8_t* primary, const std::uint8_t* alternate)
{
    const std::uint16_t sig = static_cast<std::uint16_t>(primary[0] << 8 | primary[1]);
    const std::uint16_t alt = static_cast<std::uint16_t>(alternate[0] << 8 | alternate[1]);
    const std::uint16_t version = static_cast<std::uint16_t>(primary[2] << 8 | primary[3]);
    // Both headers must carry the same signature, so an HFS Plus header paired with an HFSX one is
    // refused. The version is taken from the primary header alone.
    return (sig == kHFSPlusSigWord && alt == kHFSPlusSigWord && version == 4) ||
           (sig == kHFSXSigWord && alt == kHFSXSigWord && version == 5);
}

} // namespace

// --- the volume -------------------------------------------------------------------

std::uint32_t HFSPlusVolume::metadataBlockCount(std::uint32_t block_size, std::uint32_t total_blocks, bool journaled)
{
    // Adds up the sizes in bytes, rounds the sum and returns it in blocks. For a journaled volume
    // of 100 GiB with 4096-byte blocks (T = 26214400), the parts come to 1603666048 bytes, which
    // round up to 1610612736, or 393216 blocks.
    const std::uint64_t B = block_size;
    const std::uint64_t T = total_blocks;
    const std::uint64_t size = B * T;
    if (B == 0 || size < 10 * kGiB || !journaled) return 0;
    // One bit per block, in whole blocks: 26214400 / 8 = 3276800 bytes, already a multiple of
    // 4096.
    std::uint64_t zone = (T / 8 + B - 1) / B * B;
    const std::uint64_t n = size / (100 * kGiB);
    // These parts grow in steps of 100 GiB: at exactly 100 GiB, n is 1 and they add 8 MiB and 16
    // MiB.
    zone += std::min((n + 1) * 4 * kMiB, 128 * kMiB) + std::min((n + 1) * 8 * kMiB, 512 * kMiB);
    const std::uint64_t k = size / 1024;
    zone += std::min(k * 10, kGiB) + std::min(std::max(k * 5, 10 * kMiB), 512 * kMiB);
    const std::uint64_t g = size / kGiB;
    // For 100 GiB, g * 256 = 25600 gives u = 32768 and g * 32 = 3200 gives v = 4096, so the next
    // line adds (32769 + 4097) * 64 = 2359424 bytes.
    const std::uint64_t u = next_power_of_two(std::min<std::uint64_t>(std::max<std::uint64_t>(g * 256, 2048), 2097152));
    const std::uint64_t v = next_power_of_two(std::min<std::uint64_t>(std::max<std::uint64_t>(g * 32, 2048), 262144));
    zone += (u + 1) * 64 + (v + 1) * 64;
    // One bitmap block has 8 * B bits and so covers 8 * B * B bytes, 128 MiB for 4096-byte blocks.
    // Rounding to this unit ends the zone where a bitmap block's coverage ends.
    const std::uint64_t unit = 8 * B * B;
    zone = (zone + unit - 1) / unit * unit;
    return static_cast<std::uint32_t>(zone / B);
}

bool HFSPlusVolume::probe(const VLDefragVolume& device, bool* valid, VLDefragError* error)
{
    const std::uint64_t device_size = device.deviceSize();
    *valid = false;
    std::uint8_t primary[512];
    std::uint8_t alternate[512];
    // On a device this small, the subtraction for the alternate header's offset would wrap, so the
    // outcome of the first read is the answer and *valid stays false.
    if (device_size < 1024) return device.read(primary, 512, 1024, error);
    if (!device.read(primary, 512, 1024, error)) return false;
    if (!device.read(alternate, 512, device_size - 1024, error)) return false;
    // For a wrapper, both buffers are filled again from the embedded volume, so the final check
    // looks at its headers and not at the wrapper's.
    if (auto place = embedded_volume(primary)) {
        // An impossible place is not a read error: the call succeeds with *valid false. A size
        // below 1024 would put the alternate header before the volume's start.
        if (place->size < 1024 || place->start + place->size < place->start) return true;
        if (!device.read(primary, 512, place->start + 1024, error)) return false;
        if (!device.read(alternate, 512, place->start + place->size - 1024, error)) return false;
    }
    *valid = signature_valid(primary, alternate);
    return true;
}

HFSPlusVolume::~HFSPlusVolume()
{
    // The reverse of the order in which initWithVolume creates them. The extents tree goes last
    // because translateOffset consults it for the other files.
    attributes_.reset();
    catalog_.reset();
    allocation_.reset();
    extents_.reset();
}

bool HFSPlusVolume::isSpecialFile(std::uint32_t file_id)
{
    return file_id == kExtentsFileID || file_id == kCatalogFileID || file_id == kAllocationFileID ||
           file_id == kStartupFileID || file_id == kAttributesFileID;
}

bool HFSPlusVolume::read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const
{
    // A wrapped sum would silently read from a low device offset.
    if (offset + start_offset_ < offset) {
        return fail(error, make_error("Out of range read failed at offset %llu and size %lu.", {num(offset), num(size)}));
    }
    return VLDefragVolume::read(buffer, size, offset + start_offset_, error);
}

bool HFSPlusVolume::write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error)
{
    if (!writable_) return fail(error, make_error("Volume is read-only."));
    const std::uint64_t at = offset + start_offset_;
    // The bounds are tested against the device and also against the volume's own size, which keeps
    // writes to an embedded volume out of the wrapper around it. Each sum is checked for wrapping
    // before it is compared.
    if (at < offset || at + size < at || at + size > deviceSize() || offset + size > volume_size_)
        return fail(error, make_error("Out of range write failed at offset %llu and size %lu.", {num(at), num(size)}));
    // The observer is called before the bytes change, with the offset relative to the volume; it
    // does not learn whether the write succeeded.
    if (observer_) observer_(offset, size);
    return VLDefragVolume::write(buffer, size, at, error);
}

bool HFSPlusVolume::rewrite_primary_header(const std::function<void(hfs_plus_volume_header&)>& change,
                                           VLDefragError* error)
{
    std::uint8_t block[kHFSVolumeHeaderSize];
    if (!read(block, sizeof block, kHFSVolumeHeaderOffset, error)) return false;
    hfs_plus_volume_header h;
    std::memcpy(&h, block, sizeof h);
    // The header on the device must still be the one the volume was opened
    // with: another writer in between would make this write undo its work.
    if (h.signature.get() != header_.signature.get() || h.blockSize.get() != block_size_ ||
        h.totalBlocks.get() != total_blocks_)
        return fail(error, make_error("Volume is inconsistent."));
    // The change is applied to the header just read, not to header_, so fields that differ between
    // the two keep their value on the device.
    change(h);
    std::memcpy(block, &h, sizeof h);
    if (!write(block, sizeof block, kHFSVolumeHeaderOffset, error)) return false;
    // The two callers alter only the attributes and the free block count, so these are the fields
    // brought up to date in memory. A new kind of change needs its field added here.
    header_.attributes = h.attributes;
    header_.freeBlocks = h.freeBlocks;
    return sync(error);
}

bool HFSPlusVolume::setCleanlyUnmounted(bool clean, VLDefragError* error)
{
    return rewrite_primary_header([clean](hfs_plus_volume_header& h) {
        const std::uint32_t attributes = h.attributes.get();
        h.attributes.set(clean ? attributes | kHFSVolumeUnmountedBit : attributes & ~kHFSVolumeUnmountedBit);
    }, error);
}

bool HFSPlusVolume::addFreeBlocks(std::uint32_t count, VLDefragError* error)
{
    // The 64-bit sum keeps a large count from wrapping below the total and passing. The refusal
    // comes before anything is written.
    if (std::uint64_t{header_.freeBlocks.get()} + count > total_blocks_)
        return fail(error, make_error("Volume is inconsistent."));
    return rewrite_primary_header([count](hfs_plus_volume_header& h) {
        h.freeBlocks.set(h.freeBlocks.get() + count);
    }, error);
}

bool HFSPlusVolume::updateForkExtents(const HFSPlusExtentRecord2 extents, std::uint32_t file_id, VLDefragError* error)
{
    // The member pointer selects the same fork field in each header copy handled below: the two on
    // the device and header_.
    hfs_fork_data hfs_plus_volume_header::* field = nullptr;
    switch (file_id) {
    case kExtentsFileID: field = &hfs_plus_volume_header::extentsFile; break;
    case kCatalogFileID: field = &hfs_plus_volume_header::catalogFile; break;
    case kAttributesFileID: field = &hfs_plus_volume_header::attributesFile; break;
    default: return fail(error, internal_error("HFSPlus/HFSPlusVolume", 610));
    }
    // The three IDs accepted above have their fork in special_, so the pointer cannot be null
    // here.
    HFSPlusForkData* fork = const_cast<HFSPlusForkData*>(hostForkData(file_id));
    // Starting from the current fork keeps its logical size, clump size and block total; only the
    // extents are replaced.
    HFSPlusForkData moved = *fork;
    std::copy(extents, extents + kHFSPlusExtentDensity, moved.extents);
    const hfs_fork_data disk = HFSPlusForkDataToDisk(moved);
    // The primary header is the one every reader takes; the alternate one
    // follows it, 1024 bytes before the volume's end.
    for (const std::uint64_t offset : {std::uint64_t{kHFSVolumeHeaderOffset}, volume_size_ - 1024}) {
        std::uint8_t block[kHFSVolumeHeaderSize];
        if (!read(block, sizeof block, offset, error)) return false;
        hfs_plus_volume_header h;
        std::memcpy(&h, block, sizeof h);
        // The header on the device must still be the one the volume was
        // opened with: another writer in between would make this write
        // undo its work.
        if (h.signature.get() != header_.signature.get() || h.blockSize.get() != block_size_ ||
            h.totalBlocks.get() != total_blocks_)
            return fail(error, make_error("Volume is inconsistent."));
        h.*field = disk;
        std::memcpy(block, &h, sizeof h);
        // The sync within the loop puts the primary header on the device before the alternate is
        // touched, so an interruption does not catch both half written.
        if (!write(block, sizeof block, offset, error) || !sync(error)) return false;
    }
    // Memory is changed after both headers are written; an error return leaves header_ and the
    // cached fork with the old extents.
    header_.*field = disk;
    *fork = moved;
    return true;
}

bool HFSPlusVolume::journalEmpty(bool* empty, VLDefragError* error)
{
    *empty = true;
    // Without a journal there is nothing to replay, which counts as empty.
    if (!isJournaled()) return true;
    const std::uint64_t info_at = std::uint64_t{header_.journalInfoBlock.get()} * block_size_;
    std::uint8_t info[180];
    if (!read(info, sizeof info, info_at, error)) return false;
    auto be32 = [](const std::uint8_t* p) { return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
    auto be64 = [&](const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); };
    const std::uint32_t flags = be32(info);
    if ((flags & 1) == 0) {
        *empty = false;  // a journal on another device: its state cannot be seen from here
        return true;
    }
    if (flags & 4) return true;  // not yet initialised: nothing to replay
    // The journal's offset is a big-endian 64-bit value at byte 36 of the info block. It goes
    // through read and is therefore relative to the volume, which matters inside a wrapper.
    std::uint8_t head[32];
    if (!read(head, sizeof head, be64(info + 36), error)) return false;
    // The journal header's start and end (bytes 8 and 16) are equal when it
    // holds nothing; its fields are in the byte order of its magic number.
    const std::uint32_t magic = be32(head);
    // Both are first read as big-endian and swapped below when the magic number shows the other
    // order.
    std::uint64_t start = be64(head + 8), end = be64(head + 16);
    if (magic == 0x4A4E4C78u) {
        // big-endian: as read
    } else if (magic == 0x784C4E4Au) {
        start = __builtin_bswap64(start);
        end = __builtin_bswap64(end);
    } else {
        *empty = false;
        // With an unknown magic number the header cannot be interpreted, so the journal is
        // reported as not empty, and the call itself still succeeds.
        return true;
    }
    *empty = start == end;
    return true;
}

bool HFSPlusVolume::initWithVolume(VLDefragError* error)
{
    // read adds start_offset_, so it has to be 0 for the first header read to reach the beginning
    // of the device.
    volume_size_ = deviceSize();
    start_offset_ = 0;
    std::uint8_t block[512];
    if (!read(block, sizeof block, kHFSVolumeHeaderOffset, error)) return false;
    if (auto place = embedded_volume(block)) {
        // Once the offset is set, the same header offset reaches the embedded volume: with a start
        // of 49152, the second read is at 49152 + 1024 = 50176 on the device.
        start_offset_ = place->start;
        volume_size_ = place->size;
        if (!read(block, sizeof block, kHFSVolumeHeaderOffset, error)) return false;
    }
    std::memcpy(&header_, block, sizeof header_);

    const std::uint16_t signature = header_.signature.get();
    const std::uint16_t version = header_.version.get();
    std::uint16_t required = 0;
    if (signature == kHFSPlusSigWord) {
        name_ = "HFS Plus";
        required = 4;
    } else if (signature == kHFSXSigWord) {
        name_ = "HFSX";
        hfsx_ = true;
        required = 5;
    } else {
        return fail(error, make_error("Unsupported volume format."));
    }
    if (version != required)
        return fail(error, make_error("%1$@ version %2$u is not supported.", {name_, std::to_string(version)}));

    const std::uint32_t attributes = header_.attributes.get();
    // A lock bit in the header can take write access away, but nothing here grants it.
    if (writable_ && (attributes & (kHFSVolumeHardwareLockBit | kHFSVolumeSoftwareLockBit)) != 0) writable_ = false;
    // On an unmounted volume, bit 0x100 must be set and bits 0x08, 0x02 and 0x01 clear: attributes
    // of 0x2100 pass, 0x2000 and 0x2102 do not. A mounted volume is exempt from this test.
    if (!mounted_ && (attributes & 0x10B) != 0x100) return fail(error, make_error("Volume is inconsistent."));

    block_size_ = header_.blockSize.get();
    total_blocks_ = header_.totalBlocks.get();
    // Every computation in blocks divides by the block size: a header whose
    // size is not a power of two of at least 512 bytes describes no volume.
    if (block_size_ < 512 || (block_size_ & (block_size_ - 1)) != 0 || block_size_ > (1u << 30))
        return fail(error, make_error("Volume is inconsistent."));

    NFDebugLog(kInfo, "Volume info         = %s (Version = %u), %s, %s%s\n", name_.c_str(), version,
               mounted_ ? "mounted" : "unmounted", writable_ ? "read/write" : "read-only",
               isJournaled() ? ", journaled" : "");
    NFDebugLog(kInfo, "Volume size         = %s (block size = %s, total blocks = %lu, free blocks = %lu)\n",
               stringWithPrettySize(std::uint64_t{block_size_} * total_blocks_).c_str(),
               stringWithPrettySize(block_size_).c_str(), static_cast<unsigned long>(total_blocks_),
               static_cast<unsigned long>(header_.freeBlocks.get()));

    // The index of each fork has to match the switch in hostForkData, which hands out pointers
    // into this array. It must be filled before the files below are created from those pointers.
    special_[0] = HFSPlusForkDataToHost(header_.allocationFile);
    special_[1] = HFSPlusForkDataToHost(header_.extentsFile);
    special_[2] = HFSPlusForkDataToHost(header_.catalogFile);
    special_[3] = HFSPlusForkDataToHost(header_.attributesFile);
    special_[4] = HFSPlusForkDataToHost(header_.startupFile);

    // The extents tree comes first because translateOffset looks in it for any other file whose
    // blocks are not all covered by the eight extents in the header.
    extents_ = std::make_unique<HFSPlusExtents>(this, hostForkData(kExtentsFileID));
    if (!extents_->open(error)) return false;
    allocation_ = std::make_unique<HFSPlusAllocation>(this, hostForkData(kAllocationFileID));
    if (!allocation_->open(error)) return false;
    catalog_ = std::make_unique<HFSPlusCatalog>(this, hostForkData(kCatalogFileID), hfsx_);
    if (!catalog_->open(error)) return false;
    const HFSPlusForkData* attr = hostForkData(kAttributesFileID);
    // The attributes file is optional; with no first extent, attributes_ stays null.
    if (attr->extents[0].start != 0 && attr->extents[0].count != 0) {
        attributes_ = std::make_unique<HFSPlusAttributes>(this, attr);
        if (!attributes_->open(error)) return false;
    }

    const std::uint32_t n = metadataBlockCount(block_size_, total_blocks_, isJournaled());
    // The zone begins at block 1, so a count below 2 leaves no room for it and metadata_first_
    // stays 0. With n = 393216 it runs from block 1 to 393215.
    if (n >= 2) {
        metadata_first_ = 1;
        metadata_last_ = n - 1;
        NFDebugLog(kInfo, "Metadata zone       = %s (start block = %u, total blocks = %u)\n",
                   stringWithPrettySize(std::uint64_t{n} * block_size_).c_str(), 1u, n);
    }
    return true;
}

bool HFSPlusVolume::isJournaled() const
{
    return (header_.attributes.get() & kHFSVolumeJournaledBit) != 0;
}

std::uint32_t HFSPlusVolume::firstDataBlock() const
{
    // A metadata_first_ of 0 means there is no zone, since a zone starts at block 1.
    if (metadata_first_ != 0) return metadata_last_ + 1;
    // Without a zone, data may start after the blocks that hold the first 1536 bytes, rounded up:
    // block 3 for 512-byte blocks, 2 for 1024 and 1 for 4096.
    return (block_size_ + 1535) / block_size_;
}

const HFSPlusForkData* HFSPlusVolume::hostForkData(std::uint32_t file_id) const
{
    switch (file_id) {
    case kAllocationFileID: return &special_[0];
    case kExtentsFileID: return &special_[1];
    case kCatalogFileID: return &special_[2];
    case kAttributesFileID: return &special_[3];
    case kStartupFileID: return &special_[4];
    default: break;
    }
    // Any other file is found only between cacheHostForkData and uncacheHostForkData; otherwise
    // the result is null.
    auto it = fork_cache_.find(file_id);
    return it == fork_cache_.end() ? nullptr : it->second.get();
}

// Turns a byte offset in a fork into one in the volume and returns how many bytes lie contiguously
// from there, so a caller handles a longer range piece by piece. 0 means failure, and *offset is
// then unchanged.
std::uint64_t HFSPlusVolume::translateOffset(std::uint64_t* offset, std::uint32_t file_id, std::uint8_t fork_type,
                                             const HFSPlusForkData& fork, VLDefragError* error)
{
    const std::uint64_t B = block_size_;
    const std::uint64_t L = fork.logicalSize;
    const std::uint64_t o = *offset;
    VLDefragError overflow_error;
    bool have_overflow_error = false;
    // The argument b is the fork block at which the first descriptor begins. With 4096-byte blocks
    // and extents {100, 2} and {300, 4}, offset 10000 lies in fork block 2: the first extent moves
    // b to 2, and the second gives 300 * 4096 + 1808 = 1230608. The run is 24576 - 10000 = 14576
    // bytes, or less when the logical size ends sooner.
    auto walk = [&](const HFSPlusExtentDescriptor* extents, std::uint64_t b) -> std::uint64_t {
        const std::uint64_t f = o / B;
        for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
            const HFSPlusExtentDescriptor& e = extents[i];
            if (e.start == 0 || e.count == 0) continue;
            // Testing f >= b first keeps the unsigned subtraction from wrapping.
            if (f >= b && f - b < e.count) {
                *offset = std::uint64_t{e.start} * B + (o - b * B);
                return std::min((b + e.count) * B, L) - o;
            }
            b += e.count;
        }
        return 0;
    };
    // Since o is below L, a match always returns a run above 0, which keeps 0 free to mean not
    // found. The block limit also makes the cast to 32 bits below lossless.
    if (o < L && o / B < fork.totalBlocks) {
        if (std::uint64_t run = walk(fork.extents, 0)) return run;
        // The extents file is not looked up in itself; its extents all have to be in the header.
        if (file_id != kExtentsFileID && extents_) {
            HFSPlusExtentRecord2 record{};
            std::uint32_t block = static_cast<std::uint32_t>(o / B);
            // The block goes in as the one wanted, and its value after the call is taken as the
            // fork block at which the record begins, the base for the second walk.
            if (!extents_->copyExtentRecord(record, &block, file_id, fork_type, &overflow_error)) {
                have_overflow_error = true;
            } else if (record[0].start != 0 && record[0].count != 0) {
                if (std::uint64_t run = walk(record, block)) return run;
            }
        }
    }
    // The error of a failed lookup is passed on, because the out-of-range message below would hide
    // the real cause.
    if (have_overflow_error) return fail(error, overflow_error), 0;
    fail(error, make_error("Offset %1$llu is out of range for file ID %2$lu.", {num(o), num(file_id)}));
    return 0;
}

const HFSPlusForkData* HFSPlusVolume::cacheHostForkData(const HFSPlusForkData& fork, std::uint32_t file_id)
{
    // An existing entry is overwritten in place, so pointers handed out earlier stay valid and see
    // the new values. Each fork is its own heap object, so growth of the map does not move it.
    auto& entry = fork_cache_[file_id];
    if (!entry) entry = std::make_unique<HFSPlusForkData>();
    *entry = fork;
    return entry.get();
}

void HFSPlusVolume::uncacheHostForkData(std::uint32_t file_id)
{
    fork_cache_.erase(file_id);
}

bool HFSPlusVolume::immutableForkIDs(bool hot_files, std::set<std::pair<std::uint32_t, std::uint8_t>>* forks,
                                     VLDefragError* error)
{
    forks->clear();
    for (const char* path : {"/.journal_info_block", "/.journal"}) {
        HFSPlusCatalogRecord record;
        // A volume without these files is normal, so a failed lookup adds nothing and its error is
        // dropped.
        VLDefragError ignored;
        if (catalog_->copyRecord(&record, path, &ignored) && record.type == kFileRecord)
            forks->insert({record.file.fileID, kDataFork});
    }
    if (!hot_files) return true;
    std::unique_ptr<HFSPlusHotFiles> hot;
    if (!HFSPlusHotFiles::initWithVolume(*this, &hot, error)) return false;
    // A volume that has no hot-files tree leaves hot null, and this is a success.
    return !hot || hot->mergeFileIDs(*forks, error);
}

bool HFSPlusVolume::scanCatalogFiles(HFSPlusCatalogFileScanner& visitor, const std::atomic<bool>* aborted,
                                     VLDefragError* error)
{
    HFSPlusCatalog& cat = *catalog_;
    const BTHeaderRec& h = cat.headerRecord();
    // Compares all nodes with those in use: 1000 nodes with 800 free give 5.0 and the bulk method,
    // 900 free give 10.0 and the sparse one. Bulk iteration also delivers nodes that are not
    // leaves, while the sparse method fetches just the leaves, one by one along their chain.
    const double ratio = static_cast<double>(h.totalNodes) / static_cast<double>(h.totalNodes - h.freeNodes);
    const bool bulk = ratio <= 5.0;
    // The statistics are logged once per thread, not once per scan.
    thread_local bool statistics_written = false;
    if (!statistics_written) {
        const char* task = thread_task_name().c_str();
        NFDebugLog(kDebug, "%s,DEBUG,Catalog total vs used node ratio is %.1f\n", task, ratio);
        NFDebugLog(kDebug, "%s,DEBUG,Catalog cache size is %s\n", task,
                   stringWithPrettySize(cat.nodeCacheSize()).c_str());
        NFDebugLog(kDebug, "%s,DEBUG,Catalog file size is %s\n", task, stringWithPrettySize(cat.logicalSize()).c_str());
        NFDebugLog(kDebug, "%s,DEBUG,Catalog scan using %s method\n", task, bulk ? "bulk" : "sparse");
        statistics_written = true;
    }

    // From here on, errors and cancellation set ok and break rather than return, so that the
    // visitor's finish call below is reached.
    visitor.scanCatalogFilesWillStart();
    auto is_aborted = [&] { return aborted != nullptr && aborted->load(); };
    auto visit_leaf = [&](const HFSPlusBTreeNode& node) -> bool {
        for (std::uint16_t i = 0; i < node.recordCount(); ++i) {
            const std::uint8_t* record = node.recordDataAtIndex(i);
            const std::size_t size = node.recordSizeAtIndex(i);
            const std::size_t key_size = HFSPlusBTreeFile::keySizeOf(record, size);
            // Without a usable key size there is no telling where the record's data begins.
            if (key_size == 0) return fail(error, cat.inconsistent());
            if (record_type(record + key_size, size - key_size) != kFileRecord) continue;
            // The visitor receives pointers into the node, first to the data and then to the key.
            // Its false return ends the scan and becomes the scan's result.
            if (!visitor.scanCatalogFile(record + key_size, size - key_size, record, key_size, error)) return false;
        }
        return true;
    };
    bool ok = true;
    if (bulk) {
        HFSPlusBTreeBulkIterator it(&cat);
        for (;;) {
            // Cancellation is checked once per node, so the records of a node already begun are
            // all visited.
            if (is_aborted()) {
                ok = fail(error, VLDefragError::errorUserCancelled());
                break;
            }
            node_ref node;
            if (!it.nextCachedNode(&node, error)) {
                ok = false;
                break;
            }
            // A null node after a successful call marks the end of the tree.
            if (!node) break;
            // Nodes of other kinds are expected here and skipped; in the leaf chain of the sparse
            // method they mean damage.
            if (node->kind() == kBTLeafNode && !visit_leaf(*node)) {
                ok = false;
                break;
            }
        }
    } else {
        std::uint32_t n = h.firstLeafNode;
        std::uint32_t visited = 0;
        while (n != 0) {
            if (is_aborted()) {
                ok = fail(error, VLDefragError::errorUserCancelled());
                break;
            }
            // A chain longer than the tree has nodes runs in a circle.
            if (++visited > h.totalNodes) {
                ok = fail(error, cat.inconsistent());
                break;
            }
            node_ref node = cat.cachedNodeWithIndex(n, error);
            if (!node) {
                ok = false;
                break;
            }
            if (node->kind() != kBTLeafNode) {
                ok = fail(error, cat.inconsistent());
                break;
            }
            if (!visit_leaf(*node)) {
                ok = false;
                break;
            }
            n = node->fLink();
        }
    }
    // Catches a cancellation that came after the loop's last check, so that the scan is not
    // reported as complete.
    if (ok && is_aborted()) ok = fail(error, VLDefragError::errorUserCancelled());
    visitor.scanCatalogFilesDidFinish();
    return ok;
}

} // namespace vldefrag
