/*
 * Turns the bytes that make up a disk's partition map into one SHA-256 string. Two entry points,
 * one for a descriptor and one for an Apple map's media, work out the device's size and wrap its
 * reads in a callback. Both end in the four-argument function, which walks the map by type and
 * feeds a hasher region by region, using bytes already hashed to locate what follows. The order
 * and length of the regions decide the result, so changing either makes digests that clients
 * already hold stop matching.
 */
#include "daemon/partmap/pt_digest.h"

#include "daemon/partmap/apm.h"
#include "daemon/partmap/endian_fields.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "platform/crypto/digest.h"

#include <cerrno>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

// Bounds on what the map's own numbers may make us read.
constexpr std::uint64_t max_gpt_table_bytes = 4u << 20;
// Applies to each extended slot separately; EBRs past the limit stay out of the digest.
constexpr unsigned max_ebr_links = 1024;
constexpr std::uint32_t max_apm_entries = 4096;

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter: 00 08
// 00 00 gives 2048.
std::uint32_t le32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64_at(const std::uint8_t* p) {
    return std::uint64_t{le32_at(p)} | std::uint64_t{le32_at(p + 4)} << 32;
}
std::uint32_t be32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

class hasher {
public:
    hasher(const pt_byte_reader& read, std::uint64_t device_bytes) : read_(read), device_bytes_(device_bytes) {}

    // Reads and hashes a region; false (nothing hashed) when it lies outside
    // the device or cannot be read.
    bool add(std::uint64_t offset, std::uint64_t count, std::vector<std::uint8_t>* keep = nullptr) {
        // Subtracting rather than adding offset and count keeps huge on-disk values from wrapping
        // past the check.
        if (count == 0 || offset > device_bytes_ || count > device_bytes_ - offset)
            return false;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        if (!read_(offset, bytes.size(), bytes.data()))
            return false;
        digest_.update(bytes.data(), bytes.size());
        if (keep)
            *keep = std::move(bytes);
        return true;
    }
    // Finalizes the running digest, so it comes after the last add.
    std::string hex() {
        const auto sum = digest_.final();
        return crypto::to_hex(sum);
    }

private:
    // Held by reference: the caller's reader must outlive the hasher.
    const pt_byte_reader& read_;
    std::uint64_t device_bytes_;
    crypto::Digest digest_{crypto::Algorithm::sha256};
};

// A GPT header sector and the entry array it names; the header's bytes, or
// none when its sector could not be read.
std::optional<std::vector<std::uint8_t>> add_gpt_copy(hasher& h, std::uint64_t lba, std::uint32_t ss) {
    std::vector<std::uint8_t> header;
    // The division rejects an LBA whose byte offset would overflow 64 bits.
    if (lba > ~std::uint64_t{0} / ss || !h.add(lba * ss, ss, &header))
        return std::nullopt;
    const std::uint64_t table_lba = le64_at(header.data() + 72);
    // Entry count times entry size, widened first so that two 32-bit values cannot overflow.
    const std::uint64_t bytes = std::uint64_t{le32_at(header.data() + 80)} * le32_at(header.data() + 84);
    // An empty, oversized or unreachable array is skipped, while the header stays hashed and is
    // still returned.
    if (bytes != 0 && bytes <= max_gpt_table_bytes && table_lba <= ~std::uint64_t{0} / ss)
        h.add(table_lba * ss, (bytes + ss - 1) / ss * ss);
    // Rounds up to whole sectors: 100 entries of 128 bytes are 12800 bytes, which is 25 sectors of
    // 512 but 16384 bytes with 4096-byte sectors.
    return header;
}

bool is_extended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

}  // namespace

std::optional<std::string> pt_map_digest(int type, std::uint32_t sector_size, std::uint64_t device_bytes,
                                         const pt_byte_reader& read) {
    // The lower limit also guarantees that the GPT header fields, read up to byte 87, lie inside
    // the sector buffer.
    if (!read || sector_size < 512 || sector_size > 65536)
        return std::nullopt;
    hasher h(read, device_bytes);
    const std::uint64_t ss = sector_size;
    if (type == pt_type_gpt || type == pt_type_gpt_hybrid) {
        if (!h.add(0, ss))
            return std::nullopt;
        const auto primary = add_gpt_copy(h, 1, sector_size);
        if (!primary)
            return std::nullopt;
        // The primary names the backup; a damaged one points nowhere, and
        // the backup is then looked for where it belongs.
        std::uint64_t backup = le64_at(primary->data() + 32);
        // Cannot wrap below zero, because sector 0 and the header at LBA 1 have been read by now.
        const std::uint64_t last = device_bytes / ss - 1;
        if (backup <= 1 || backup > last)
            backup = last;
        // The result is ignored on purpose: an unreadable backup adds nothing, and the digest
        // still covers the primary.
        add_gpt_copy(h, backup, sector_size);
        return h.hex();
    }
    if (type == pt_type_mbr) {
        std::vector<std::uint8_t> mbr;
        if (!h.add(0, 512, &mbr))
            return std::nullopt;
        // Each extended slot's chain: an EBR's first slot is a logical
        // partition, its second the link to the next EBR, relative to the
        // extended partition's start.
        for (int slot = 0; slot < 4; ++slot) {
            const std::uint8_t* s = mbr.data() + 446 + slot * 16;
            if (!is_extended(s[4]))
                continue;
            const std::uint64_t base = le32_at(s + 8);
            std::uint64_t at = base;
            std::set<std::uint64_t> seen;
            // Stops at a sector already visited, so a chain that links back to itself ends; a
            // container start of 0 never enters the loop.
            for (unsigned link = 0; link < max_ebr_links && at != 0 && seen.insert(at).second; ++link) {
                std::vector<std::uint8_t> ebr;
                if (!h.add(at * ss, 512, &ebr))
                    break;
                // Checked after hashing, so a sector without the signature still counts towards
                // the digest but its link is not followed.
                if (ebr[510] != 0x55 || ebr[511] != 0xAA)
                    break;
                const std::uint8_t* next = ebr.data() + 446 + 16;
                if (!is_extended(next[4]) || le32_at(next + 8) == 0)
                    break;
                // Added to the container's start, not to the current EBR: base 2048 and link 1000
                // give sector 3048 from anywhere in the chain.
                at = base + le32_at(next + 8);
            }
        }
        return h.hex();
    }
    if (type == pt_type_apm) {
        std::vector<std::uint8_t> block0;
        if (!h.add(0, 512, &block0))
            return std::nullopt;
        // Entries sit one map block apart; the first says how many there are.
        std::uint32_t spacing = std::uint32_t{block0[2]} << 8 | block0[3];
        // Bytes 08 00 give 2048, which is kept; 0 or 700 falls back to 512.
        if (spacing < 512 || spacing > 4096 || spacing % 512 != 0)
            spacing = 512;
        std::vector<std::uint8_t> first;
        // Without a readable first entry the digest covers block 0 alone.
        if (!h.add(spacing, 512, &first))
            return h.hex();
        const std::uint32_t count = std::min(be32_at(first.data() + 4), max_apm_entries);
        // Starts at 2 because entry 1 is already hashed; the first failed read ends the walk, and
        // the digest covers what came before.
        for (std::uint32_t i = 2; i <= count; ++i)
            if (!h.add(std::uint64_t{i} * spacing, 512))
                break;
        return h.hex();
    }
    return std::nullopt;
}

std::optional<std::string> pt_map_digest(int fd) {
    std::uint32_t sector_size = 0;
    std::uint64_t sectors = 0;
    if (fd < 0 || !pt_device_geometry(fd, &sector_size, &sectors))
        return std::nullopt;
    const int type = pt_detect_type(fd);
    return pt_map_digest(type, sector_size, std::uint64_t{sector_size} * sectors,
                         [fd](std::uint64_t offset, std::size_t count, void* buffer) {
                             return pt_pread_exact(fd, offset, buffer, count);
                         });
}

std::optional<std::string> pt_map_digest(apm_map& map) {
    apm_media* media = map.media.get();
    if (!media)
        return std::nullopt;
    // A reported size of 0 is replaced by a huge bound, leaving it to the media's own read to
    // refuse offsets.
    const std::uint64_t bytes = media->size() ? media->size() : ~std::uint64_t{0} / 2;
    return pt_map_digest(pt_type_apm, 512, bytes, [media](std::uint64_t offset, std::size_t count, void* buffer) {
        return media->read(offset, count, buffer);
    });
}
