#include "vldefrag/HFSPlus/hfsplus_volume.h"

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

constexpr std::uint64_t kMaxTransfer = 1u << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

std::uint64_t next_power_of_two(std::uint64_t v)
{
    std::uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

bool read_device(int fd, std::uint64_t device_size, void* buffer, std::uint64_t size, std::uint64_t offset,
                 VLDefragError* error)
{
    if (offset + size < offset || offset + size > device_size)
        return fail(error, make_error("Out of range read failed at offset %llu and size %lu.", {num(offset), num(size)}));
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const std::uint64_t n = std::min(size, kMaxTransfer);
        const ssize_t got = hfs_pread(fd, out, n, offset);
        if (got < 0) {
            return fail(error, make_error("Read failed with an error %d at offset %llu and size %lu.",
                                          {std::to_string(errno), num(offset), num(n)}));
        }
        if (static_cast<std::uint64_t>(got) != n)
            return fail(error, make_error("Read failed at offset %llu and size %lu.", {num(offset), num(n)}));
        out += n;
        offset += n;
        size -= n;
    }
    return true;
}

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
    return (sig == kHFSPlusSigWord && alt == kHFSPlusSigWord && version == 4) ||
           (sig == kHFSXSigWord && alt == kHFSXSigWord && version == 5);
}

VLDefragError open_status_error(int status, const std::string& path)
{
    if (status == EBUSY) return make_error("The device is busy.");
    if (status == EACCES) return make_error("Permission was denied.");
    return make_error("Unable to open %1$@. An error %2$d occurred.", {path, std::to_string(status)});
}

} // namespace

// --- forks ---------------------------------------------------------------------

bool fork_file::read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const
{
    const std::uint64_t L = fork_->logicalSize;
    if (offset >= L || L - offset < size) {
        return fail(error, make_error("Read of file ID %1$lu at offset %2$llu and size %3$llu was out of range.",
                                      {num(file_id_), num(offset), num(size)}));
    }
    const std::uint64_t B = volume_->block_size();
    std::vector<std::uint8_t> bounce;
    std::uint64_t position = offset;
    std::uint64_t remaining = size;
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    if (offset % B != 0 || size % B != 0) {
        const std::uint64_t A = offset - offset % B;
        const std::uint64_t T = (offset - A + size + B - 1) / B * B;
        try {
            bounce.resize(T);
        } catch (const std::bad_alloc&) {
            return fail(error, make_error("Out of memory."));
        }
        position = A;
        remaining = T;
        out = bounce.data();
    }
    bool rounded = false;
    while (remaining > 0) {
        std::uint64_t translated = position;
        std::uint64_t run = volume_->translate_offset(&translated, file_id_, fork_type_, *fork_, error);
        if (run == 0) return false;
        if (!bounce.empty()) {
            if (rounded) return fail(error, internal_error("HFSPlus/HFSPlusFile", 97));
            if (run % B != 0) {
                run = (run + B - 1) / B * B;
                rounded = true;
            }
        }
        const std::uint64_t n = std::min(run, remaining);
        if (!volume_->read(out, n, translated, error)) return false;
        position += n;
        out += n;
        remaining -= n;
    }
    if (!bounce.empty()) std::memcpy(buffer, bounce.data() + (offset - offset / B * B), size);
    return true;
}

bool fork_file::write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error)
{
    const std::uint64_t B = volume_->block_size();
    if (offset % B != 0 || size % B != 0 || offset + size < offset ||
        offset + size > std::uint64_t{fork_->totalBlocks} * B) {
        return fail(error, make_error("Write of file ID %1$lu at offset %2$llu and size %3$llu was out of range.",
                                      {num(file_id_), num(offset), num(size)}));
    }
    // The translation stops at the logical size; a write reaches at most
    // the end of the block that holds the last logical byte.
    const std::uint8_t* in = static_cast<const std::uint8_t*>(buffer);
    while (size > 0) {
        std::uint64_t translated = offset;
        std::uint64_t run = volume_->translate_offset(&translated, file_id_, fork_type_, *fork_, error);
        if (run == 0) return false;
        run = (run + B - 1) / B * B;
        const std::uint64_t n = std::min(run, size);
        if (!volume_->write(in, n, translated, error)) return false;
        offset += n;
        in += n;
        size -= n;
    }
    return true;
}

// --- the volume -------------------------------------------------------------------

std::uint32_t volume::metadata_block_count(std::uint32_t block_size, std::uint32_t total_blocks, bool journaled)
{
    const std::uint64_t B = block_size;
    const std::uint64_t T = total_blocks;
    const std::uint64_t size = B * T;
    if (B == 0 || size < 10 * kGiB || !journaled) return 0;
    std::uint64_t zone = (T / 8 + B - 1) / B * B;
    const std::uint64_t n = size / (100 * kGiB);
    zone += std::min((n + 1) * 4 * kMiB, 128 * kMiB) + std::min((n + 1) * 8 * kMiB, 512 * kMiB);
    const std::uint64_t k = size / 1024;
    zone += std::min(k * 10, kGiB) + std::min(std::max(k * 5, 10 * kMiB), 512 * kMiB);
    const std::uint64_t g = size / kGiB;
    const std::uint64_t u = next_power_of_two(std::min<std::uint64_t>(std::max<std::uint64_t>(g * 256, 2048), 2097152));
    const std::uint64_t v = next_power_of_two(std::min<std::uint64_t>(std::max<std::uint64_t>(g * 32, 2048), 262144));
    zone += (u + 1) * 64 + (v + 1) * 64;
    const std::uint64_t unit = 8 * B * B;
    zone = (zone + unit - 1) / unit * unit;
    return static_cast<std::uint32_t>(zone / B);
}

bool volume::probe(int fd, std::uint64_t device_size, bool* valid, VLDefragError* error)
{
    *valid = false;
    std::uint8_t primary[512];
    std::uint8_t alternate[512];
    if (device_size < 1024) return read_device(fd, device_size, primary, 512, 1024, error);
    if (!read_device(fd, device_size, primary, 512, 1024, error)) return false;
    if (!read_device(fd, device_size, alternate, 512, device_size - 1024, error)) return false;
    if (auto place = embedded_volume(primary)) {
        if (place->size < 1024 || place->start + place->size < place->start) return true;
        if (!read_device(fd, device_size, primary, 512, place->start + 1024, error)) return false;
        if (!read_device(fd, device_size, alternate, 512, place->start + place->size - 1024, error)) return false;
    }
    *valid = signature_valid(primary, alternate);
    return true;
}

std::unique_ptr<volume> volume::open(const std::string& path, bool safe_boot, VLDefragError* error)
{
    std::unique_ptr<volume> v(new volume());
    v->path_ = path;
    // A mounted file system on the device lets the volume open with whatever
    // attributes it has; the device is only read in either case.
    bool read_only = true;
    for (const auto& use : device_access::path_uses(path)) {
        if (use.what != device_access::device_use::kind::mounted) continue;
        v->mounted_ = true;
        read_only = read_only && !use.writable;
    }
    if (v->mounted_ && read_only && safe_boot) v->mounted_ = false;
    // An unmounted device is claimed exclusively and opened for writing, so
    // that no one mounts or writes it while extents move; where the system
    // refuses (a read-only node, a device someone else holds) the volume is
    // only read.
    if (!v->mounted_) {
        v->fd_ = device_access::open_for_writing(path, O_RDWR | O_DIRECT);
        v->writable_ = v->fd_ >= 0;
        // The kernel opens a read-only block device for writing and fails
        // only the writes; such a device is read here.
        struct stat st {};
        int read_only_device = 0;
        if (v->fd_ >= 0 && ::fstat(v->fd_, &st) == 0 && S_ISBLK(st.st_mode) &&
            ::ioctl(v->fd_, BLKROGET, &read_only_device) == 0 && read_only_device != 0) {
            ::close(v->fd_);
            v->fd_ = -1;
            v->writable_ = false;
        }
    }
    if (v->fd_ < 0) v->fd_ = hfs_open_device(path.c_str(), O_RDONLY);
    if (v->fd_ < 0) {
        fail(error, open_status_error(errno, path));
        return nullptr;
    }
    std::uint32_t block_size = 0;
    std::uint64_t size = 0;
    if (int rc = hfs_device_geometry(v->fd_, &block_size, &size); rc != 0) {
        fail(error, open_status_error(rc, path));
        return nullptr;
    }
    v->device_block_size_ = block_size;
    v->device_size_ = size;
    NFDebugLog(kInfo, "Device info         = %s, %s (block size = %lu, total blocks = %llu)\n", path.c_str(),
                  stringWithPrettySize(size).c_str(), static_cast<unsigned long>(block_size),
                  static_cast<unsigned long long>(block_size ? size / block_size : 0));
    bool valid = false;
    if (!probe(v->fd_, size, &valid, error)) return nullptr;
    if (!valid) {
        fail(error, make_error("Unsupported volume format."));
        return nullptr;
    }
    if (!v->open_volume(error)) return nullptr;
    return v;
}

volume::~volume()
{
    attributes_.reset();
    catalog_.reset();
    allocation_.reset();
    extents_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool volume::device_read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const
{
    if (size == 0 && offset <= device_size_) return true;
    return read_device(fd_, device_size_, buffer, size, offset, error);
}

bool volume::read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const
{
    if (offset + start_offset_ < offset) {
        return fail(error, make_error("Out of range read failed at offset %llu and size %lu.", {num(offset), num(size)}));
    }
    return device_read(buffer, size, offset + start_offset_, error);
}

bool volume::write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error)
{
    if (!writable_) return fail(error, make_error("Volume is read-only."));
    const std::uint64_t at = offset + start_offset_;
    if (at < offset || at + size < at || at + size > device_size_ || offset + size > volume_size_)
        return fail(error, make_error("Out of range write failed at offset %llu and size %lu.", {num(at), num(size)}));
    if (observer_) observer_(offset, size);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t position = at;
    while (size > 0) {
        const std::uint64_t n = std::min(size, kMaxTransfer);
        const ssize_t put = hfs_pwrite(fd_, in, n, position);
        if (put < 0 || static_cast<std::uint64_t>(put) != n) {
            return fail(error, make_error("Write failed with an error %d at offset %llu and size %lu.",
                                          {std::to_string(put < 0 ? errno : EIO), num(position), num(n)}));
        }
        in += n;
        position += n;
        size -= n;
    }
    return true;
}

bool volume::sync(VLDefragError* error)
{
    if (!writable_) return true;
    if (::fsync(fd_) != 0)
        return fail(error, make_error("Flush failed with an error %d.", {std::to_string(errno)}));
    return true;
}

bool volume::rewrite_primary_header(const std::function<void(hfs_plus_volume_header&)>& change, VLDefragError* error)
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
    change(h);
    std::memcpy(block, &h, sizeof h);
    if (!write(block, sizeof block, kHFSVolumeHeaderOffset, error)) return false;
    header_.attributes = h.attributes;
    header_.freeBlocks = h.freeBlocks;
    return sync(error);
}

bool volume::set_cleanly_unmounted(bool clean, VLDefragError* error)
{
    return rewrite_primary_header([clean](hfs_plus_volume_header& h) {
        const std::uint32_t attributes = h.attributes.get();
        h.attributes.set(clean ? attributes | kHFSVolumeUnmountedBit : attributes & ~kHFSVolumeUnmountedBit);
    }, error);
}

bool volume::add_free_blocks(std::uint32_t count, VLDefragError* error)
{
    if (std::uint64_t{header_.freeBlocks.get()} + count > total_blocks_)
        return fail(error, make_error("Volume is inconsistent."));
    return rewrite_primary_header([count](hfs_plus_volume_header& h) {
        h.freeBlocks.set(h.freeBlocks.get() + count);
    }, error);
}

bool volume::write_special_extents(std::uint32_t file_id, const HFSPlusExtentRecord2 extents, VLDefragError* error)
{
    hfs_fork_data hfs_plus_volume_header::* field = nullptr;
    switch (file_id) {
    case kExtentsFileID: field = &hfs_plus_volume_header::extentsFile; break;
    case kCatalogFileID: field = &hfs_plus_volume_header::catalogFile; break;
    case kAttributesFileID: field = &hfs_plus_volume_header::attributesFile; break;
    default: return fail(error, internal_error("HFSPlus/HFSPlusVolume", 610));
    }
    HFSPlusForkData* fork = const_cast<HFSPlusForkData*>(special_fork(file_id));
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
        if (!write(block, sizeof block, offset, error) || !sync(error)) return false;
    }
    header_.*field = disk;
    *fork = moved;
    return true;
}

bool volume::journal_empty(bool* empty, VLDefragError* error)
{
    *empty = true;
    if (!is_journaled()) return true;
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
    std::uint8_t head[32];
    if (!read(head, sizeof head, be64(info + 36), error)) return false;
    // The journal header's start and end (bytes 8 and 16) are equal when it
    // holds nothing; its fields are in the byte order of its magic number.
    const std::uint32_t magic = be32(head);
    std::uint64_t start = be64(head + 8), end = be64(head + 16);
    if (magic == 0x4A4E4C78u) {
        // big-endian: as read
    } else if (magic == 0x784C4E4Au) {
        start = __builtin_bswap64(start);
        end = __builtin_bswap64(end);
    } else {
        *empty = false;
        return true;
    }
    *empty = start == end;
    return true;
}

bool volume::open_volume(VLDefragError* error)
{
    volume_size_ = device_size_;
    start_offset_ = 0;
    std::uint8_t block[512];
    if (!read(block, sizeof block, kHFSVolumeHeaderOffset, error)) return false;
    if (auto place = embedded_volume(block)) {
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
    if (writable_ && (attributes & (kHFSVolumeHardwareLockBit | kHFSVolumeSoftwareLockBit)) != 0) writable_ = false;
    if (!mounted_ && (attributes & 0x10B) != 0x100) return fail(error, make_error("Volume is inconsistent."));

    block_size_ = header_.blockSize.get();
    total_blocks_ = header_.totalBlocks.get();
    // Every computation in blocks divides by the block size: a header whose
    // size is not a power of two of at least 512 bytes describes no volume.
    if (block_size_ < 512 || (block_size_ & (block_size_ - 1)) != 0 || block_size_ > (1u << 30))
        return fail(error, make_error("Volume is inconsistent."));

    NFDebugLog(kInfo, "Volume info         = %s (Version = %u), %s, %s%s\n", name_.c_str(), version,
                  mounted_ ? "mounted" : "unmounted", writable_ ? "read/write" : "read-only",
                  is_journaled() ? ", journaled" : "");
    NFDebugLog(kInfo, "Volume size         = %s (block size = %s, total blocks = %lu, free blocks = %lu)\n",
                  stringWithPrettySize(std::uint64_t{block_size_} * total_blocks_).c_str(),
                  stringWithPrettySize(block_size_).c_str(), static_cast<unsigned long>(total_blocks_),
                  static_cast<unsigned long>(header_.freeBlocks.get()));

    special_[0] = HFSPlusForkDataToHost(header_.allocationFile);
    special_[1] = HFSPlusForkDataToHost(header_.extentsFile);
    special_[2] = HFSPlusForkDataToHost(header_.catalogFile);
    special_[3] = HFSPlusForkDataToHost(header_.attributesFile);
    special_[4] = HFSPlusForkDataToHost(header_.startupFile);

    extents_ = std::make_unique<extents_file>(this, special_fork(kExtentsFileID));
    if (!extents_->open(error)) return false;
    allocation_ = std::make_unique<allocation_file>(this, special_fork(kAllocationFileID));
    if (!allocation_->open(error)) return false;
    catalog_ = std::make_unique<catalog>(this, special_fork(kCatalogFileID), hfsx_);
    if (!catalog_->open(error)) return false;
    const HFSPlusForkData* attr = special_fork(kAttributesFileID);
    if (attr->extents[0].start != 0 && attr->extents[0].count != 0) {
        attributes_ = std::make_unique<attributes_file>(this, attr);
        if (!attributes_->open(error)) return false;
    }

    const std::uint32_t n = metadata_block_count(block_size_, total_blocks_, is_journaled());
    if (n >= 2) {
        metadata_first_ = 1;
        metadata_last_ = n - 1;
        NFDebugLog(kInfo, "Metadata zone       = %s (start block = %u, total blocks = %u)\n",
                      stringWithPrettySize(std::uint64_t{n} * block_size_).c_str(), 1u, n);
    }
    return true;
}

bool volume::is_journaled() const
{
    return (header_.attributes.get() & kHFSVolumeJournaledBit) != 0;
}

std::uint32_t volume::first_data_block() const
{
    if (metadata_first_ != 0) return metadata_last_ + 1;
    return (block_size_ + 1535) / block_size_;
}

const HFSPlusForkData* volume::special_fork(std::uint32_t file_id) const
{
    switch (file_id) {
    case kAllocationFileID: return &special_[0];
    case kExtentsFileID: return &special_[1];
    case kCatalogFileID: return &special_[2];
    case kAttributesFileID: return &special_[3];
    case kStartupFileID: return &special_[4];
    default: return nullptr;
    }
}

std::uint64_t volume::translate_offset(std::uint64_t* offset, std::uint32_t file_id, std::uint8_t fork_type,
                                       const HFSPlusForkData& fork, VLDefragError* error)
{
    const std::uint64_t B = block_size_;
    const std::uint64_t L = fork.logicalSize;
    const std::uint64_t o = *offset;
    VLDefragError overflow_error;
    bool have_overflow_error = false;
    auto walk = [&](const HFSPlusExtentDescriptor* extents, std::uint64_t b) -> std::uint64_t {
        const std::uint64_t f = o / B;
        for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
            const HFSPlusExtentDescriptor& e = extents[i];
            if (e.start == 0 || e.count == 0) continue;
            if (f >= b && f - b < e.count) {
                *offset = std::uint64_t{e.start} * B + (o - b * B);
                return std::min((b + e.count) * B, L) - o;
            }
            b += e.count;
        }
        return 0;
    };
    if (o < L && o / B < fork.totalBlocks) {
        if (std::uint64_t run = walk(fork.extents, 0)) return run;
        if (file_id != kExtentsFileID && extents_) {
            HFSPlusExtentRecord2 record{};
            std::uint32_t block = static_cast<std::uint32_t>(o / B);
            if (!extents_->copy_extent_record(record, &block, file_id, fork_type, &overflow_error)) {
                have_overflow_error = true;
            } else if (record[0].start != 0 && record[0].count != 0) {
                if (std::uint64_t run = walk(record, block)) return run;
            }
        }
    }
    if (have_overflow_error) return fail(error, overflow_error), 0;
    fail(error, make_error("Offset %1$llu is out of range for file ID %2$lu.", {num(o), num(file_id)}));
    return 0;
}

const HFSPlusForkData* volume::cached_fork(std::uint32_t file_id) const
{
    auto it = fork_cache_.find(file_id);
    return it == fork_cache_.end() ? nullptr : it->second.get();
}

const HFSPlusForkData* volume::cache_fork(std::uint32_t file_id, const HFSPlusForkData& fork)
{
    auto& entry = fork_cache_[file_id];
    if (!entry) entry = std::make_unique<HFSPlusForkData>();
    *entry = fork;
    return entry.get();
}

void volume::uncache_fork(std::uint32_t file_id)
{
    fork_cache_.erase(file_id);
}

bool volume::immutable_fork_ids(bool hot_files, std::set<std::pair<std::uint32_t, std::uint8_t>>* forks,
                                VLDefragError* error)
{
    forks->clear();
    for (const char* path : {"/.journal_info_block", "/.journal"}) {
        catalog_record record;
        VLDefragError ignored;
        if (catalog_->copy_record(&record, path, &ignored) && record.type == kFileRecord)
            forks->insert({record.file.fileID, kDataFork});
    }
    if (!hot_files) return true;
    std::unique_ptr<hot_files_file> hot;
    if (!hot_files_file::open_file(*this, &hot, error)) return false;
    return !hot || hot->merge_file_ids(*forks, error);
}

bool volume::scan_catalog_files(catalog_file_visitor& visitor, const std::atomic<bool>* aborted, VLDefragError* error)
{
    catalog& cat = *catalog_;
    const BTHeaderRec& h = cat.header();
    const double ratio = static_cast<double>(h.totalNodes) / static_cast<double>(h.totalNodes - h.freeNodes);
    const bool bulk = ratio <= 5.0;
    thread_local bool statistics_written = false;
    if (!statistics_written) {
        const char* task = thread_task_name().c_str();
        NFDebugLog(kDebug, "%s,DEBUG,Catalog total vs used node ratio is %.1f\n", task, ratio);
        NFDebugLog(kDebug, "%s,DEBUG,Catalog cache size is %s\n", task,
                      stringWithPrettySize(cat.node_cache_size()).c_str());
        NFDebugLog(kDebug, "%s,DEBUG,Catalog file size is %s\n", task,
                      stringWithPrettySize(cat.logical_size()).c_str());
        NFDebugLog(kDebug, "%s,DEBUG,Catalog scan using %s method\n", task, bulk ? "bulk" : "sparse");
        statistics_written = true;
    }

    visitor.scan_will_start();
    auto is_aborted = [&] { return aborted != nullptr && aborted->load(); };
    auto visit_leaf = [&](const btree_node& node) -> bool {
        for (std::uint16_t i = 0; i < node.record_count(); ++i) {
            const std::uint8_t* record = node.record(i);
            const std::size_t size = node.record_size(i);
            const std::size_t key_size = btree_file::key_size_of(record, size);
            if (key_size == 0) return fail(error, cat.inconsistent());
            if (record_type(record + key_size, size - key_size) != kFileRecord) continue;
            if (!visitor.scan_file(record + key_size, size - key_size, record, key_size, error)) return false;
        }
        return true;
    };
    bool ok = true;
    if (bulk) {
        bulk_iterator it(&cat);
        for (;;) {
            if (is_aborted()) {
                ok = fail(error, VLDefragError::errorUserCancelled());
                break;
            }
            node_ref node;
            if (!it.next(&node, error)) {
                ok = false;
                break;
            }
            if (!node) break;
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
            node_ref node = cat.node(n, error);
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
            n = node->flink();
        }
    }
    if (ok && is_aborted()) ok = fail(error, VLDefragError::errorUserCancelled());
    visitor.scan_did_finish();
    return ok;
}

} // namespace vldefrag
