#include "drivetools/vlfs/vlfs_tag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kTagMismatch = 2;

struct free_deleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using block_ptr = std::unique_ptr<std::uint8_t, free_deleter>;

// The device's last allocation block: `block_size` bytes ending at the
// device's end. Null when it cannot be read whole.
block_ptr read_last_block(const hfs_volume* volume, std::uint64_t* offset)
{
    const std::uint64_t b = volume->block_size;
    if (volume->device_size < b) return nullptr;
    block_ptr block(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (b + 4095) & ~std::uint64_t{4095})));
    if (!block) return nullptr;
    *offset = volume->device_size - b;
    if (hfs_pread(volume->descriptor, block.get(), b, *offset) != static_cast<ssize_t>(b)) return nullptr;
    return block;
}

std::uint8_t* tag_bytes(std::uint8_t* block, std::uint64_t block_size)
{
    return block + block_size - kVolumeTagEndOffset;
}

} // namespace

int hfs_volume_check_tag(const hfs_volume* volume, std::uint64_t tag)
{
    if (volume == nullptr) return EINVAL;
    if (volume->block_size < 1024) return ENOTSUP;
    std::uint64_t offset = 0;
    block_ptr block = read_last_block(volume, &offset);
    if (!block) return kTagMismatch;
    hfs_be64 stored;
    std::memcpy(&stored, tag_bytes(block.get(), volume->block_size), sizeof stored);
    return stored.get() == tag ? 0 : kTagMismatch;
}

int hfs_volume_set_tag(const hfs_volume* volume, std::uint64_t tag)
{
    if (volume == nullptr) return EINVAL;
    if (volume->block_size < 1024) return ENOTSUP;
    std::uint64_t offset = 0;
    block_ptr block = read_last_block(volume, &offset);
    if (!block) return kTagMismatch;
    hfs_be64 stored;
    stored.set(tag);
    std::memcpy(tag_bytes(block.get(), volume->block_size), &stored, sizeof stored);
    if (hfs_pwrite(volume->descriptor, block.get(), volume->block_size, offset) !=
        static_cast<ssize_t>(volume->block_size))
        return kTagMismatch;
    if (::fsync(volume->descriptor) != 0 && errno != EINVAL) return kTagMismatch;
    return 0;
}
