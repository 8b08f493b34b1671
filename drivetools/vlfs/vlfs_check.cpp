#include "drivetools/vlfs/vlfs_check.h"

#include "drivetools/common/vltool.h"

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

vlfs_check_callback g_callback = vlfs_print_line;

void report_line(const char* text) { g_callback("%s", text); }

// The allocation file may not exceed this (the check reads it whole).
constexpr std::uint64_t kMaxAllocationFileBytes = std::uint64_t{1} << 29;

// Reading 4096 bytes that end at `end`: does the copy 1024 bytes before
// `end` look like the alternate header of this volume?
bool alternate_header_at(const hfs_volume* volume, std::uint64_t end)
{
    if (end < 4096) return false;
    hfs_plus_volume_header alternate;
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[4096]);
    if (!block) return false;
    errno = 0;
    if (hfs_pread(volume->descriptor, block.get(), 4096, end - 4096) != 4096) return false;
    std::memcpy(&alternate, block.get() + 4096 - 1024, sizeof alternate);
    std::uint16_t signature = alternate.signature.get();
    return (signature == kHFSPlusSigWord || signature == kHFSXSigWord) &&
           alternate.totalBlocks.get() == volume->header.totalBlocks.get();
}

bool all_zero(const hfs_fork_data& fork)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&fork);
    for (std::size_t i = 0; i < sizeof fork; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

int fail(std::string* message, const char* english)
{
    if (message != nullptr) *message = vltool_localized(english);
    return EROFS;
}

} // namespace

void vlfs_print_line(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void vlfs_check_progress(const char* format, ...)
{
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (vltool_stop_flag != 0) return;
    std::printf("%s,PROGRESS,%s\n", "CK", text);
    std::fflush(stdout);
}

void vlfs_set_check_callback(vlfs_check_callback callback)
{
    g_callback = callback != nullptr ? callback : vlfs_print_line;
    hfs_set_report_callback(report_line);
}

vlfs_check_callback vlfs_get_check_callback() { return g_callback; }

std::uint64_t hfs_count_free_bits(const std::uint8_t* bytes, std::uint64_t bits)
{
    std::uint64_t free_bits = 0;
    std::uint64_t whole = bits / 8;
    for (std::uint64_t i = 0; i < whole; ++i) {
        std::uint8_t b = bytes[i];
        if (b == 0xFF) continue;
        free_bits += b == 0 ? 8 : 8 - static_cast<unsigned>(std::popcount(b));
    }
    if (unsigned rest = static_cast<unsigned>(bits % 8)) {
        std::uint8_t b = bytes[whole];
        for (unsigned i = 0; i < rest; ++i) {
            if ((b & (0x80u >> i)) == 0) ++free_bits;
        }
    }
    return free_bits;
}

int hfs_check_fork(const hfs_volume* volume, const hfs_fork_data* fork)
{
    if (volume == nullptr || fork == nullptr || volume->block_size == 0) return EROFS;
    const std::uint64_t B = volume->block_size;
    const std::uint64_t T = volume->header.totalBlocks.get();
    const std::uint64_t fork_blocks = fork->totalBlocks.get();
    const std::uint64_t logical_blocks = fork->logicalSize.get() / B;
    if (logical_blocks > fork_blocks) return EROFS;

    std::uint64_t sum = 0;
    for (int i = 0; i < kHFSPlusExtentDensity; ++i) {
        const std::uint64_t start = fork->extents[i].startBlock.get();
        const std::uint64_t count = fork->extents[i].blockCount.get();
        if (start == 0 && count == 0) break;
        if (start >= T || start == 0 || count == 0) return EROFS;
        // An extent may not reach the volume's last block (it holds the
        // alternate header).
        if (count >= T - start) return EROFS;
        std::uint64_t next = 0;
        std::uint64_t next_count = 0;
        if (i + 1 < kHFSPlusExtentDensity) {
            next = fork->extents[i + 1].startBlock.get();
            next_count = fork->extents[i + 1].blockCount.get();
        }
        if (start < next && next < start + count) return EROFS;
        if (next != 0 && next < start && next + next_count > start) return EROFS;
        sum += count;
    }
    return logical_blocks == fork_blocks && sum <= fork_blocks ? 0 : EROFS;
}

int hfs_check_volume(hfs_volume* volume, std::string* message)
{
    if (message != nullptr) message->clear();
    if (volume == nullptr) return EINVAL;
    const hfs_plus_volume_header& h = volume->header;
    const std::uint64_t B = h.blockSize.get();
    const std::uint64_t T = h.totalBlocks.get();
    const std::uint64_t F = h.freeBlocks.get();

    g_callback("%s", kCheckHeaderStep);
    if (B == 0 || (B & (B - 1)) != 0 || T == 0 || F > T) return fail(message, kCheckBadHeaderCounts);

    if (const std::uint64_t d = volume->device_block_size; d != 0) {
        if (B < d || (volume->device_size / d) / (B / d) < T) return fail(message, kCheckLargerThanDevice);
    }

    if ((h.attributes.get() & kHFSBootVolumeInconsistentBit) != 0 ||
        std::memcmp(h.lastMountedVersion, "FSK!", 4) == 0)
        return fail(message, kCheckNotShutDown);

    // The alternate header sits 1024 bytes before the end of the device, or
    // of the volume when a wrapper's partition is larger than the volume.
    if (!alternate_header_at(volume, volume->device_size) &&
        !alternate_header_at(volume, volume->embed_offset + B * T))
        return fail(message, kCheckBackupHeader);

    g_callback("%s", kCheckAllocationStep);
    if (hfs_check_fork(volume, &h.allocationFile) != 0) return fail(message, kCheckAllocationExtents);
    const std::uint64_t bitmap_bytes = B * h.allocationFile.totalBlocks.get();
    // A bitmap too small for the volume's blocks cannot be counted.
    if (bitmap_bytes >= kMaxAllocationFileBytes || bitmap_bytes * 8 < T) return fail(message, kCheckAllocationSize);

    g_callback("%s", kCheckExtentsStep);
    if (hfs_check_fork(volume, &h.extentsFile) != 0) return fail(message, kCheckExtentsExtents);

    g_callback("%s", kCheckCatalogStep);
    if (hfs_check_fork(volume, &h.catalogFile) != 0) return fail(message, kCheckCatalogExtents);
    {
        hfs_catalog* reader = nullptr;
        int result = hfs_catalog_open(volume, &reader);
        // EFBIG: the first 32 KiB of the catalog lie beyond its eight
        // extents, in the extents-overflow file, which the check does not read.
        if (result != 0 && result != EFBIG) return fail(message, kCheckCatalogUnreadable);
        if (result == 0) {
            const char* inconsistent = nullptr;
            int header = hfs_catalog_check_header(reader, &inconsistent);
            hfs_catalog_free(reader);
            if (header != 0) return fail(message, inconsistent != nullptr ? inconsistent : kHFSCatalogInconsistent);
        }
    }

    g_callback("%s", kCheckAttributesStep);
    if (!all_zero(h.attributesFile) && hfs_check_fork(volume, &h.attributesFile) != 0)
        return fail(message, kCheckAttributesExtents);

    g_callback("%s", kCheckAllocationContentStep);
    std::unique_ptr<hfs_bitmap> bitmap = hfs_bitmap_new(volume);
    if (!bitmap) {
        fail(message, kCheckInternalError);
        return ENOMEM;
    }
    if (hfs_read_allocation_file(volume, bitmap.get()) != 0) return fail(message, kCheckAllocationUnreadable);
    if (hfs_count_free_bits(bitmap->bytes, T) != F) return fail(message, kCheckFreeCount);
    return 0;
}
