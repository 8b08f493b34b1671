// The HFS+ volume header: opening (plain, wrapped or plain HFS), the
// identifier, header rewrites, fork reads and the allocation file.
#include "hfsvolume/hfs_volume.h"
#include "base/byte_units.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "hfsvolume/hfs_io_internal.h"
#include "hfsvolume/metadata_estimate.h"
#include "platform/crypto/digest.h"

namespace {

using KT::kGiB;
constexpr std::uint64_t kMetadataZoneMinimumVolume = 10 * kGiB;

// The format's allocation blocks: a power of two from 512 bytes to 1 GiB.
// Larger ones wrap the metadata estimate's arithmetic (8 B^2) and cannot
// come from any formatter.
constexpr std::uint32_t kMaxBlockSize = 1u << 30;
bool valid_block_size(std::uint32_t b) noexcept { return b >= 512 && b <= kMaxBlockSize && (b & (b - 1)) == 0; }

// errno of a failed or short transfer: the errno when there is one, else
// `fallback`.
int transfer_error(ssize_t n, int fallback)
{
    if (n < 0 && errno != 0) return errno;
    return fallback;
}

// Reads the extents of a fork in order into `out` (capacity bytes),
// stopping at an empty extent, after the eighth, or when `out` is full.
// Sets *bytes_read. 0 or the errno of a failed read; a short read (the
// end of the device) simply ends the walk.
int read_fork_extents(const hfs_volume* volume, const hfs_fork_data& fork, std::uint8_t* out,
                      std::uint64_t capacity, std::uint64_t* bytes_read)
{
    const std::uint64_t b = volume->block_size;
    std::uint64_t filled = 0;
    for (const auto& extent : fork.extents) {
        std::uint64_t count = extent.blockCount.get();
        if (count == 0 || filled >= capacity) break;
        std::uint64_t length = std::min(count * b, capacity - filled);
        std::uint64_t offset = std::uint64_t{extent.startBlock.get()} * b + volume->embed_offset;
        errno = 0;
        ssize_t n = hfs_pread(volume->descriptor, out + filled, length, offset);
        if (n < 0) return transfer_error(n, EIO);
        filled += static_cast<std::uint64_t>(n);
        if (static_cast<std::uint64_t>(n) < length) break;
    }
    *bytes_read = filled;
    return 0;
}


// The volume identifier's digest inputs: what the machine and the moment
// look like. Fresh random bytes go in too, because everything else can
// repeat between two calls within one second.
void hash_machine_state(crypto::Digest& digest)
{
    std::clock_t cpu = std::clock();
    std::uint64_t cpu64 = static_cast<std::uint64_t>(cpu);
    digest.update(&cpu64, sizeof cpu64);

    struct sysinfo si {};
    std::uint32_t uptime = 0;
    if (::sysinfo(&si) == 0) uptime = static_cast<std::uint32_t>(si.uptime);
    std::uint32_t boot = static_cast<std::uint32_t>(std::time(nullptr)) - uptime;
    digest.update(&boot, sizeof boot);

    std::uint32_t host = static_cast<std::uint32_t>(::gethostid());
    digest.update(&host, sizeof host);

    struct utsname un {};
    if (::uname(&un) == 0) {
        digest.update(un.nodename, ::strnlen(un.nodename, sizeof un.nodename));
        digest.update(un.release, ::strnlen(un.release, sizeof un.release));
        digest.update(un.version, ::strnlen(un.version, sizeof un.version));
    }

    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    digest.update(load, sizeof load);

    std::uint64_t memory[6] = {si.totalram, si.freeram, si.sharedram, si.bufferram, si.totalswap, si.freeswap};
    digest.update(memory, sizeof memory);

    std::time_t now = std::time(nullptr);
    struct tm utc {};
    char when[32] = {};
    if (::gmtime_r(&now, &utc) != nullptr && ::asctime_r(&utc, when) != nullptr) digest.update(when, 26);

    std::uint8_t random[16] = {};
    std::size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    digest.update(random, sizeof random);
}

using hfs_internal::is_wrapped;

} // namespace

// --- open and free -----------------------------------------------------------

int hfs_volume_open(int fd, hfs_volume** out, hfs_master_directory_block* mdb)
{
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    auto* volume = new (std::nothrow) hfs_volume{};
    if (volume == nullptr) return ENOMEM;
    if (mdb != nullptr) std::memset(mdb, 0, sizeof *mdb);

    std::uint32_t sector = 0;
    std::uint64_t device_size = 0;
    bool have_geometry = hfs_device_geometry(fd, &sector, &device_size) == 0;
    std::size_t length = 2048;
    if (have_geometry && sector > 1024) length = sector;

    hfs_internal::aligned_buffer buffer(length);
    if (!buffer) {
        delete volume;
        return ENOMEM;
    }
    errno = 0;
    ssize_t n = hfs_pread(fd, buffer.get(), length, 0);
    if (n != static_cast<ssize_t>(length)) {
        delete volume;
        return transfer_error(n, EINVAL);
    }

    hfs_master_directory_block wrapper{};
    std::memcpy(&wrapper, buffer.get() + kHFSVolumeHeaderOffset, sizeof wrapper);
    std::uint64_t embed_offset = 0;
    if (wrapper.drSigWord.get() == kHFSSigWord) {
        if (mdb != nullptr) *mdb = wrapper;
        if (wrapper.drEmbedSigWord.get() != 0) {
            embed_offset = std::uint64_t{wrapper.drAlBlkSiz.get()} * wrapper.drEmbedExtent.startBlock.get() +
                           std::uint64_t{wrapper.drAlBlSt.get()} * 512;
            // What this read finds is judged by the signature test below
            // alone; a failed read must not leave the wrapper's bytes to
            // be taken for an embedded header.
            n = hfs_pread(fd, buffer.get(), length, embed_offset);
            if (n != static_cast<ssize_t>(length)) std::memset(buffer.get(), 0, length);
        }
    }

    std::memcpy(&volume->header, buffer.get() + kHFSVolumeHeaderOffset, sizeof volume->header);
    std::uint16_t signature = volume->header.signature.get();
    if (signature != kHFSPlusSigWord && signature != kHFSXSigWord) {
        delete volume;
        return (mdb != nullptr && mdb->drSigWord.get() != 0) ? 0 : EINVAL;
    }
    // Everything after this divides by the block size or walks blocks.
    if (!valid_block_size(volume->header.blockSize.get())) {
        delete volume;
        return EINVAL;
    }

    volume->embed_offset = embed_offset;
    volume->descriptor = fd;
    if (have_geometry) {
        volume->device_block_size = sector;
        volume->device_size = device_size;
    } else {
        volume->device_block_size = 0;
        struct stat st {};
        volume->device_size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    }
    volume->block_size = volume->header.blockSize.get();
    volume->total_blocks = volume->header.totalBlocks.get();
    *out = volume;
    return 0;
}

void hfs_volume_free(hfs_volume* volume) { delete volume; }

int hfs_volume_embed_offset(const hfs_volume* volume, std::uint64_t* start, std::uint64_t* offset)
{
    if (volume == nullptr) return EINVAL;
    if (start != nullptr) *start = 0;
    if (offset != nullptr) *offset = volume->embed_offset;
    return 0;
}

// --- metadata zone and allocation scan ------------------------------------------

int hfs_metadata_zone(const hfs_volume* volume, hfs_metadata_zone_info* zone)
{
    if (volume == nullptr || zone == nullptr) return EINVAL;
    zone->start_block = 1;
    zone->block_count = 0;
    std::uint32_t b = volume->header.blockSize.get();
    std::uint64_t size = std::uint64_t{b} * volume->header.totalBlocks.get();
    if ((volume->header.attributes.get() & kHFSVolumeJournaledBit) != 0 && size >= kMetadataZoneMinimumVolume &&
        b != 0) {
        zone->block_count = static_cast<std::uint32_t>(KTHFSMetadataEstimate(size, b) / b);
    }
    return 0;
}

int hfs_scan_allocation(const hfs_volume* volume, hfs_allocation_info* info)
{
    if (volume == nullptr || info == nullptr) return EINVAL;
    const std::uint64_t b = volume->block_size;
    const std::uint64_t length = std::uint64_t{volume->header.allocationFile.totalBlocks.get()} * b;
    if (length == 0 || b == 0 || length % b != 0) return EINVAL;
    // The file lies on the device: a header that claims more is damaged,
    // and its number must not size the buffer.
    if (volume->device_size != 0 && length > volume->device_size) return EINVAL;

    hfs_internal::aligned_buffer bitmap(length + 4);
    if (!bitmap) return EINVAL;
    std::uint64_t bytes_read = 0;
    int result = read_fork_extents(volume, volume->header.allocationFile, bitmap.get(), length, &bytes_read);
    if (result != 0) return result;
    if (bytes_read / b != volume->header.allocationFile.totalBlocks.get()) return EFBIG;

    const std::uint64_t bits = bytes_read * 8;
    // The last block (and with 512-byte blocks the one before it) holds the
    // alternate header and is always marked used.
    std::int64_t from = static_cast<std::int64_t>(volume->total_blocks) - (b == 512 ? 3 : 2);
    from = std::min<std::int64_t>(from, static_cast<std::int64_t>(bits) - 1);
    info->last_used_block =
        from >= 1 ? static_cast<std::uint32_t>(hfs_internal::last_set_block(bitmap.get(), static_cast<std::uint64_t>(from)))
                  : 0;

    hfs_metadata_zone_info zone{};
    (void)hfs_metadata_zone(volume, &zone);
    info->metadata_zone_start = zone.start_block;
    info->metadata_zone_count = zone.block_count;
    info->metadata_zone_used = 0;
    std::uint64_t zone_end = std::min<std::uint64_t>(zone.block_count, bits);
    info->metadata_zone_used = static_cast<std::uint32_t>(hfs_internal::count_set_blocks(bitmap.get(), zone_end));

    hfs_volume_uuid(volume, info->uuid);
    return 0;
}

void hfs_volume_uuid(const hfs_volume* volume, std::uint8_t uuid[16])
{
    // The name space of HFS+ volume UUIDs, B3E20F39-F292-11D6-97A4-00306543ECAC.
    static constexpr std::uint8_t kNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                                    0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    crypto::Digest md5(crypto::Algorithm::md5);
    md5.update(kNamespace, sizeof kNamespace);
    md5.update(&volume->header.finderInfo[kHFSFinderInfoVolumeIDHigh], 8);
    std::uint8_t sum[crypto::kMD5Length];
    md5.final(sum);
    std::memcpy(uuid, sum, 16);
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x30);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
}

std::string hfs_uuid_string(const std::uint8_t uuid[16])
{
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0], uuid[1],
                  uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    return text;
}

std::uint64_t hfs_volume_id(const hfs_volume* volume)
{
    return std::uint64_t{volume->header.finderInfo[kHFSFinderInfoVolumeIDHigh].get()} << 32 |
           volume->header.finderInfo[kHFSFinderInfoVolumeIDLow].get();
}

// --- identifier and header writes ----------------------------------------------

int hfs_volume_generate_id(hfs_volume* volume)
{
    if (volume == nullptr) return EINVAL;
    if (is_wrapped(volume)) return ENOTSUP;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    while (high == 0 || low == 0) {
        crypto::Digest sha1(crypto::Algorithm::sha1);
        hash_machine_state(sha1);
        std::uint8_t sum[crypto::kSHA1Length];
        sha1.final(sum);
        std::memcpy(&high, sum, 4);
        std::memcpy(&low, sum + 4, 4);
    }
    volume->header.finderInfo[kHFSFinderInfoVolumeIDHigh].set(high);
    volume->header.finderInfo[kHFSFinderInfoVolumeIDLow].set(low);
    return hfs_volume_write_header(volume, -1);
}

int hfs_volume_set_id(hfs_volume* volume, std::uint64_t identifier)
{
    if (volume == nullptr) return EINVAL;
    if (is_wrapped(volume)) return ENOTSUP;
    volume->header.finderInfo[kHFSFinderInfoVolumeIDHigh].set(static_cast<std::uint32_t>(identifier >> 32));
    volume->header.finderInfo[kHFSFinderInfoVolumeIDLow].set(static_cast<std::uint32_t>(identifier));
    return hfs_volume_write_header(volume, -1);
}

int hfs_volume_write_header(hfs_volume* volume, std::int64_t extra_end)
{
    if (volume == nullptr) return EINVAL;
    if (volume->device_block_size == 0) return ENODEV;
    // Both copies must fit without overlapping: primary at 1024..1535,
    // alternate at size - 1024 .. size - 513.
    if (volume->device_size < 2 * kHFSVolumeHeaderOffset + kHFSVolumeHeaderSize) return EINVAL;

    std::memcpy(volume->header.lastMountedVersion, "Vlmr", 4);
    volume->header.writeCount.set(volume->header.writeCount.get() + 1);

    // Only the 512 header bytes are written: the boot blocks before the
    // primary and the last 512 bytes of the device (vlfs's tag) stay as
    // they are. The alternate goes first, so a failure never leaves a
    // primary that is newer than its backup.
    hfs_internal::aligned_buffer buffer(kHFSVolumeHeaderSize);
    if (!buffer) return ENOMEM;
    std::memcpy(buffer.get(), &volume->header, kHFSVolumeHeaderSize);
    const int fd = volume->descriptor;

    errno = 0;
    ssize_t n = hfs_pwrite(fd, buffer.get(), kHFSVolumeHeaderSize, volume->device_size - kHFSVolumeHeaderOffset);
    if (n != static_cast<ssize_t>(kHFSVolumeHeaderSize)) return transfer_error(n, EINVAL);
    errno = 0;
    n = hfs_pwrite(fd, buffer.get(), kHFSVolumeHeaderSize, kHFSVolumeHeaderOffset);
    if (n != static_cast<ssize_t>(kHFSVolumeHeaderSize)) return transfer_error(n, EINVAL);

    if (extra_end >= static_cast<std::int64_t>(2 * kHFSVolumeHeaderOffset)) {
        (void)hfs_pwrite(fd, buffer.get(), kHFSVolumeHeaderSize,
                         static_cast<std::uint64_t>(extra_end) - kHFSVolumeHeaderOffset);
    }
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}

int hfs_volume_flush_header(hfs_volume* volume)
{
    if (volume == nullptr) return EINVAL;
    if (is_wrapped(volume)) return ENOTSUP;
    return hfs_volume_write_header(volume, -1);
}

// --- forks ---------------------------------------------------------------------

namespace {

// Reads or writes `count` allocation blocks of the fork from its block
// `first_block` on, extent by extent.
int fork_blocks_io(const hfs_volume* volume, const hfs_fork_data* fork, std::uint8_t* data, std::uint32_t first_block,
                   std::uint32_t count, bool write)
{
    if (count == 0) return 0;
    if (volume == nullptr || fork == nullptr || data == nullptr) return EINVAL;
    const std::uint64_t b = volume->block_size;
    std::uint64_t first = first_block;
    std::uint64_t remaining = count;
    std::uint64_t extent_start = 0;  // fork-relative block where the extent begins
    for (const auto& extent : fork->extents) {
        std::uint64_t blocks = extent.blockCount.get();
        if (blocks == 0) break;
        std::uint64_t extent_end = extent_start + blocks;
        if (first < extent_end) {
            std::uint64_t take = std::min(remaining, extent_end - first);
            std::uint64_t offset = (extent.startBlock.get() + (first - extent_start)) * b + volume->embed_offset;
            errno = 0;
            ssize_t n = write ? hfs_pwrite(volume->descriptor, data, take * b, offset)
                              : hfs_pread(volume->descriptor, data, take * b, offset);
            if (n != static_cast<ssize_t>(take * b)) return transfer_error(n, EIO);
            data += take * b;
            first += take;
            remaining -= take;
            if (remaining == 0) return 0;
        }
        extent_start = extent_end;
    }
    return EFBIG;
}

} // namespace

int hfs_read_fork_blocks(const hfs_volume* volume, const hfs_fork_data* fork, void* buffer,
                         std::uint32_t first_block, std::uint32_t count)
{
    return fork_blocks_io(volume, fork, static_cast<std::uint8_t*>(buffer), first_block, count, false);
}

int hfs_write_fork_blocks(const hfs_volume* volume, const hfs_fork_data* fork, const void* data,
                          std::uint32_t first_block, std::uint32_t count)
{
    return fork_blocks_io(volume, fork, static_cast<std::uint8_t*>(const_cast<void*>(data)), first_block, count,
                          true);
}

// --- the allocation bitmap ---------------------------------------------------------

hfs_bitmap::~hfs_bitmap() { std::free(bytes); }

std::unique_ptr<hfs_bitmap> hfs_bitmap_new(const hfs_volume* volume)
{
    if (volume == nullptr) return nullptr;
    std::uint64_t length = std::uint64_t{volume->block_size} * volume->header.allocationFile.totalBlocks.get();
    if (length > UINT32_MAX) return nullptr;
    if (volume->device_size != 0 && length > volume->device_size) return nullptr;
    auto bitmap = std::unique_ptr<hfs_bitmap>(new (std::nothrow) hfs_bitmap);
    if (!bitmap) return nullptr;
    bitmap->bytes = hfs_internal::allocate_aligned(static_cast<std::size_t>(length));
    if (bitmap->bytes == nullptr) return nullptr;
    bitmap->length = static_cast<std::uint32_t>(length);
    return bitmap;
}

int hfs_read_allocation_file(const hfs_volume* volume, hfs_bitmap* bitmap)
{
    if (volume == nullptr || bitmap == nullptr || bitmap->bytes == nullptr) return EINVAL;
    const std::uint64_t b = volume->block_size;
    if (bitmap->length == 0 || b == 0 || bitmap->length % b != 0) return EINVAL;
    std::uint64_t bytes_read = 0;
    int result = read_fork_extents(volume, volume->header.allocationFile, bitmap->bytes, bitmap->length, &bytes_read);
    if (result != 0) return result;
    if (volume->header.allocationFile.totalBlocks.get() != bytes_read / b) return EFBIG;
    return 0;
}

void hfs_bitmap_set_run(std::uint8_t* bytes, std::uint32_t first_block, std::uint32_t count, bool set)
{
    std::uint64_t block = first_block;
    std::uint64_t end = block + count;
    // Leading bits up to a byte boundary, whole bytes, then trailing bits.
    while (block < end && block % 8 != 0) {
        std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (block % 8));
        bytes[block / 8] = set ? (bytes[block / 8] | mask) : (bytes[block / 8] & ~mask);
        ++block;
    }
    if (end - block >= 8) {
        std::uint64_t whole = (end - block) / 8;
        std::memset(bytes + block / 8, set ? 0xFF : 0x00, whole);
        block += whole * 8;
    }
    while (block < end) {
        std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (block % 8));
        bytes[block / 8] = set ? (bytes[block / 8] | mask) : (bytes[block / 8] & ~mask);
        ++block;
    }
}

int hfs_bitmap_set_run(hfs_bitmap* bitmap, std::uint32_t first_block, std::uint32_t count, bool set)
{
    if (bitmap == nullptr || bitmap->bytes == nullptr) return EINVAL;
    if (std::uint64_t{first_block} + count > std::uint64_t{bitmap->length} * 8) return EINVAL;
    hfs_bitmap_set_run(bitmap->bytes, first_block, count, set);
    return 0;
}

bool hfs_bitmap_test(const hfs_bitmap* bitmap, std::uint32_t block)
{
    if (bitmap == nullptr || bitmap->bytes == nullptr || block / 8 >= bitmap->length) return false;
    return hfs_internal::bit_set(bitmap->bytes, block);
}

namespace hfs_internal {

std::uint64_t last_set_block(const std::uint8_t* bitmap, std::uint64_t from) noexcept
{
    std::uint64_t block = from;
    // The bits of from's own byte, down to the byte's first bit.
    while (block >= 1 && block % 8 != 7) {
        if (bit_set(bitmap, block)) return block;
        --block;
    }
    // Whole clear bytes (block is the last bit of a byte here), eight at a
    // time once aligned; block 0 is never an answer, so the first byte is
    // left to the loop below.
    while (block >= 8 && bitmap[block / 8] == 0 && (block / 8) % 8 != 7) block -= 8;
    while (block >= 64 + 7 && bitmap[block / 8] == 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, bitmap + block / 8 - 7, sizeof word);
        if (word != 0) break;
        block -= 64;
    }
    while (block >= 8 && bitmap[block / 8] == 0) block -= 8;
    for (; block >= 1; --block) {
        if (bit_set(bitmap, block)) return block;
    }
    return 0;
}

std::uint64_t count_set_blocks(const std::uint8_t* bitmap, std::uint64_t end) noexcept
{
    std::uint64_t count = 0;
    std::uint64_t block = 1;
    for (; block < end && block % 8 != 0; ++block) count += bit_set(bitmap, block) ? 1 : 0;
    for (; block + 8 <= end; block += 8) count += static_cast<std::uint64_t>(__builtin_popcount(bitmap[block / 8]));
    for (; block < end; ++block) count += bit_set(bitmap, block) ? 1 : 0;
    return count;
}

} // namespace hfs_internal
