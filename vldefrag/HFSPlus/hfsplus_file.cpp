/*
 * Moves byte ranges of one fork by asking the volume to translate each fork offset into a volume
 * offset and a run length, then transferring run by run. Reads accept any range inside the logical
 * size, through a temporary buffer when it is not block aligned. Writes take whole blocks and may
 * reach the end of the fork's allocation. A failure partway leaves the earlier runs transferred.
 */
#include "vldefrag/HFSPlus/hfsplus_file.h"

#include "vldefrag/HFSPlus/hfsplus_volume.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vldefrag {
namespace {

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

} // namespace

bool HFSPlusFile::read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const
{
    const std::uint64_t L = fork_->logicalSize;
    // Subtracting, not adding, keeps a huge size from wrapping past the check. An empty read at
    // the logical end is refused too.
    if (offset >= L || L - offset < size) {
        return fail(error, make_error("Read of file ID %1$lu at offset %2$llu and size %3$llu was out of range.",
                                      {num(file_id_), num(offset), num(size)}));
    }
    const std::uint64_t B = volume_->blockSize();
    std::vector<std::uint8_t> bounce;
    std::uint64_t position = offset;
    std::uint64_t remaining = size;
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    // Widens the range to whole blocks: with B = 4096, offset 5000 and size 100 give A = 4096 and
    // T = 4096, and the wanted bytes begin 904 into the buffer.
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
        std::uint64_t run = volume_->translateOffset(&translated, file_id_, fork_type_, *fork_, error);
        if (run == 0) return false;
        if (!bounce.empty()) {
            if (rounded) return fail(error, internal_error("HFSPlus/HFSPlusFile", 97));
            // A run that ends inside a block is rounded up to read that block whole. Only the last
            // run may do so, hence the check above.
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

bool HFSPlusFile::write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error)
{
    const std::uint64_t B = volume_->blockSize();
    // The third test catches a sum that wraps around 64 bits.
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
        std::uint64_t run = volume_->translateOffset(&translated, file_id_, fork_type_, *fork_, error);
        if (run == 0) return false;
        // With B = 4096 and a logical size of 5000, the run at 4096 is 904 bytes and becomes 4096.
        run = (run + B - 1) / B * B;
        const std::uint64_t n = std::min(run, size);
        if (!volume_->write(in, n, translated, error)) return false;
        offset += n;
        in += n;
        size -= n;
    }
    return true;
}

} // namespace vldefrag
