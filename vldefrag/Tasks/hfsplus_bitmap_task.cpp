/*
 * Prints a reduced picture of the allocation bitmap as text lines: the length in bytes, the bits
 * as hexadecimal digits, the first free block and the last used block. The arguments are checked
 * first, then the bitmap is read chunk by chunk in a single pass with the volume's gate closed.
 * Each group of SCALE blocks becomes one bit, decided by majority, and the same pass finds the two
 * block numbers.
 */
#include "vldefrag/Tasks/hfsplus_bitmap_task.h"

#include "vldefrag/Tasks/reading_task_support.h"

#include <algorithm>
#include <optional>

namespace vldefrag {

HFSPlusBitmapTask::HFSPlusBitmapTask(HFSPlusVolume* volume, std::vector<std::string> arguments, double interval)
    : VLDefragTask(volume, "BITMAP", std::move(arguments), interval)
{
}

void HFSPlusBitmapTask::run()
{
    reportTaskStart();
    std::optional<VLDefragError> error;
    std::optional<std::uint32_t> scale;
    for (std::size_t i = 1; i < arguments_.size(); ++i) {
        const std::string& a = arguments_[i];
        // The option may stand before or after the scale.
        if (a == "-m") {
            mask_metadata_ = true;
            continue;
        }
        // A second argument that is not the option is refused before it is read as a number.
        if (scale) {
            error = make_error("Unknown option: %1$@", {a});
            break;
        }
        std::optional<long long> value = leading_integer(a);
        // The upper limit is 2147483647. Zero has to be refused because the scale is a divisor
        // later on.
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
    reportTaskError(error ? &*error : nullptr);
    reportTaskDone();
}

bool HFSPlusBitmapTask::write_scaled_bitmap(std::uint32_t scale, VLDefragError* error)
{
    HFSPlusAllocation& allocation = volume_->allocation();
    // The sizes are widened to 64 bits because sums such as T + S - 1 can pass the 32-bit range.
    const std::uint64_t T = volume_->totalBlocks();
    const std::uint64_t B = volume_->blockSize();
    const std::uint64_t S = scale;
    // With the mask on, the blocks below the first data block count as used whatever the bitmap
    // says.
    const std::uint64_t M = mask_metadata_ ? volume_->firstDataBlock() : 0;
    // Both divisions round up. 1000 blocks at scale 3 give 334 groups, which take 42 bytes.
    const std::uint64_t length = ((T + S - 1) / S + 7) / 8;
    write_line(name_ + ",LENGTH," + std::to_string(length) + "\n", false);

    // The last 1024 bytes of an HFS Plus volume hold the alternate header and a reserved sector,
    // so those blocks do not count as last used. With 1000 blocks of 4096 bytes the bound is 999
    // and block 998 is the highest that can be reported.
    const std::uint64_t bound = B <= 512 ? (T >= 2 ? T - 2 : 0) : (T >= 1 ? T - 1 : 0);
    std::optional<std::uint64_t> first_free;
    std::uint64_t last_used = 0;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    unsigned digit = 0;
    unsigned digit_bits = 0;
    // Used blocks add one and free ones subtract one. A group with two of each ends at 0 and is
    // shown as used.
    std::int64_t sum = 0;
    std::uint64_t left = S;
    // Bits enter from the right, the earliest block ending as the highest bit: 1, 0, 1, 1 gives B.
    // A full line carries 4096 digits, or 2048 bytes.
    auto emit = [&](bool bit) {
        digit = digit << 1 | (bit ? 1u : 0u);
        if (++digit_bits == 4) {
            digits.push_back(kDigits[digit]);
            digit = 0;
            digit_bits = 0;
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
        // The last byte counts even when partly used: 1001 blocks need 126 bytes.
        const std::uint64_t bytes = std::min<std::uint64_t>(chunk->size(), (T + 7 - walked) / 8);
        // Chunks follow each other without gaps; a short chunk before the
        // end of the volume means the file does not cover the bitmap.
        if (bytes == 0 || (walked + bytes * 8 < T && bytes != chunk_bits / 8))
            return fail(error, make_error("Allocation chunk %1$lu is out of range.", {std::to_string(index)}));
        for (std::uint64_t k = 0; k < bytes; ++k) {
            const std::uint64_t b = walked + 8 * k;
            unsigned value = (*chunk)[k];
            // The highest bit is the lowest block. If the first data block is 10, the byte for
            // blocks 8 to 15 gets its top two bits set.
            for (unsigned bit = 0; bit < 8 && b + bit < M; ++bit) value |= 0x80u >> bit;
            if (!first_free && value != 0xFF) {
                unsigned position = 0;
                while (value & (0x80u >> position)) ++position;
                // Only a block of the volume can be its first free block:
                // the padding bits after the last block are no blocks.
                if (b + position < T) first_free = b + position;
            }
            if (value != 0) {
                for (int bit = 7; bit >= 0; --bit) {
                    const std::uint64_t block = b + static_cast<unsigned>(bit);
                    if ((value & (0x80u >> bit)) != 0 && block < bound) {
                        last_used = std::max(last_used, block);
                        break;
                    }
                }
            }
            for (unsigned bit = 0; bit < 8; ++bit) {
                sum += (value & (0x80u >> bit)) ? 1 : -1;
                // The sum and the countdown live outside the loops, so a group may span bytes and
                // chunks.
                if (--left == 0) {
                    emit(sum >= 0);
                    sum = 0;
                    left = S;
                }
            }
        }
        walked += bytes * 8;
    }
    // An incomplete last group is judged by the bits it has.
    if (left != S) emit(sum >= 0);
    if (digit_bits > 0) {
        // Missing bits are filled with zeros on the right, so a rest of 1, 1 becomes C.
        digit <<= 4 - digit_bits;
        digits.push_back(kDigits[digit]);
    }
    if (!digits.empty()) {
        // Keeps the data in whole bytes; full lines are even already.
        if (digits.size() % 2 != 0) digits.push_back('0');
        write_line(name_ + ",DATA," + digits + "\n", false);
    }
    // 4294967295 reports that no block is free.
    write_line(name_ + ",FIRSTUNUSEDBLOCK," + std::to_string(first_free ? *first_free : 4294967295ull) + "\n", false);
    write_line(name_ + ",LASTUSEDBLOCK," + std::to_string(last_used) + "\n", false);
    return true;
}

} // namespace vldefrag
