// The hybrid MBR: sector 0 with the protective 0xEE slot and up to three
// slots that mirror GPT partitions for systems that read only the MBR.
#include "daemon/partmap/gpt.h"

#include "daemon/runner/trace_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace partmap;

namespace {

// Both bounds stay below 2^31, so the casts to 32-bit slot fields in mbr_make lose no bits. The
// first one also caps the size of the 0xEE slot.
constexpr std::uint32_t max_mbr_start = 0x7FFFFFFF;
constexpr std::uint32_t max_mbr_size = 0x7FFFFFFE;

// The bytes must be in the order uuid_parse produces, so a GUID taken from a GPT entry goes
// through gpt_guid_to_uuid first. Text that does not parse matches nothing.
bool guid_is(const std::uint8_t uuid[16], const char* text) {
    std::uint8_t want[16];
    return uuid_parse(text, want) && std::memcmp(uuid, want, 16) == 0;
}

constexpr const char* efi_type = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

mbr_sector as_sector(const mbr_copy& copy) {
    mbr_sector s{};
    load_record(s, copy.data(), copy.size());
    return s;
}

// Entry `index` (1-based) of the primary table in standard order, or none.
bool primary_entry(std::uint32_t index, gpt_entry_record& out) {
    const gpt_area* ph = gpt_map_first(gpt_area_primary_header);
    const gpt_area* pt = gpt_map_first(gpt_area_primary_table);
    // An index of 0 has to be turned away here, since index - 1 would wrap around below.
    if (!ph || !pt || !ph->data || !pt->data || index == 0)
        return false;
    gpt_header_record h{};
    load_record(h, ph->data->data(), ph->data->size());
    if (index > h.entry_count.get())
        return false;
    // The stride is the header's own entry size, not the size of the record: index 3 with 128-byte
    // entries begins at byte 256.
    const std::size_t at = std::size_t{index - 1} * h.entry_size.get();
    // The std::min keeps the remaining length from wrapping when the offset lies past the table's
    // end; load_record is then given 0 bytes.
    return load_record(out, pt->data->data() + at, pt->data->size() - std::min(at, pt->data->size()));
}

}  // namespace

// Slot 0 is not looked at, and a single non-zero type byte in the other three is enough, whatever
// size that slot has.
bool mbr_is_hybrid(const mbr_copy& mbr) {
    const mbr_sector s = as_sector(mbr);
    for (int i = 1; i < 4; ++i)
        if (s.slots[i].type != 0)
            return true;
    return false;
}

namespace {

// Slots 1 to 3 play no part here, so a plain protective MBR passes as well as a hybrid one;
// mbr_is_hybrid tells the two apart.
bool valid_protective_or_hybrid(const mbr_copy& mbr) {
    const mbr_sector s = as_sector(mbr);
    return s.signature[0] == 0x55 && s.signature[1] == 0xAA && s.slots[0].type == mbr_type_gpt_protective &&
           s.slots[0].start_lba.get() == 1 && s.slots[0].sector_count.get() != 0;
}

}  // namespace

// Yields the first 512 bytes even on larger sectors. A failed read and a sector without a valid
// 0xEE slot both give an empty result and differ only in the trace.
std::optional<mbr_copy> mbr_mbr(int fd) {
    std::vector<std::uint8_t> sector;
    if (!gpt_read_sectors(fd, 0, 1, sector) || sector.size() < 512) {
        trace_verbose_printf("%s: failed to read mbr", "mbr_mbr");
        return std::nullopt;
    }
    mbr_copy copy{};
    std::memcpy(copy.data(), sector.data(), copy.size());
    if (!valid_protective_or_hybrid(copy)) {
        trace_verbose_printf("%s: invalid mbr!", "mbr_mbr");
        return std::nullopt;
    }
    return copy;
}

int mbr_write(int fd, const mbr_copy& mbr) {
    const std::uint32_t ss = gpt_current().sector_size;
    bool ok;
    if (ss <= 512) {
        ok = gpt_write_bytes(fd, 0, mbr.data(), mbr.size());
    } else {
        // On larger sectors the whole sector is read and only its first 512 bytes are replaced, so
        // the bytes behind the MBR go back as they were.
        std::vector<std::uint8_t> sector;
        ok = gpt_read_sectors(fd, 0, 1, sector);
        if (ok) {
            std::memcpy(sector.data(), mbr.data(), mbr.size());
            ok = gpt_write_bytes(fd, 0, sector.data(), sector.size());
        }
    }
    if (!ok) {
        trace_verbose_printf("%s: failed to write MBR with %d", "mbr_write", errno);
        return -1;
    }
    return 0;
}

// A result of -1 means the partition gets no slot: the entry is unused, or it is the EFI system
// partition, which the 0xEE slot already covers. Types without a counterpart become 0xDA, which
// mbr_make reports with a warning.
int mbr_type_for_gpt_type(const std::uint8_t uuid[16]) {
    static const std::uint8_t zero[16] = {};
    if (std::memcmp(uuid, zero, 16) == 0 || guid_is(uuid, efi_type))
        return -1;
    if (guid_is(uuid, "48465300-0000-11AA-AA11-00306543ECAC") || guid_is(uuid, "7C3457EF-0000-11AA-AA11-00306543ECAC"))
        return 0xAF;
    if (guid_is(uuid, "48AB5423-983E-4181-B04E-302B613618B5"))
        return 0x17;
    if (guid_is(uuid, "55465300-0000-11AA-AA11-00306543ECAC"))
        return 0xA8;
    if (guid_is(uuid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"))
        return 0x0B;
    return 0xDA;
}

// The sector in copy is input as well as output: its old slots supply types and active flags, and
// its signature is carried over, not set here. The refusals below leave copy untouched, but a
// failed write at the end returns with the new slots already in it.
int mbr_make(int fd, mbr_copy& copy) {
    const gpt_area* ph = gpt_map_first(gpt_area_primary_header);
    if (!ph || !ph->data) {
        trace_verbose_printf("%s: missing primary header!", "gpt_efi");
        return -1;
    }
    if (!gpt_map_first(gpt_area_primary_table)) {
        trace_verbose_printf("%s: missing primary table!", "gpt_efi");
        return -1;
    }
    gpt_header_record h{};
    load_record(h, ph->data->data(), ph->data->size());

    // The 0xEE slot covers LBA 1 up to the EFI system partition's end, or
    // up to the first usable LBA when there is none. Both LBAs come from
    // the disk: a header whose first usable LBA is not after its own, or
    // lies past the disk, is damaged, and no slot is made from it.
    const std::uint64_t first_usable = h.first_usable_lba.get();
    const std::uint64_t own_lba = h.my_lba.get();
    if (first_usable <= own_lba || first_usable >= static_cast<std::uint64_t>(gpt_current().sectors())) {
        trace_verbose_printf("%s: invalid first usable LBA %llu", "gpt_efi",
                             static_cast<unsigned long long>(first_usable));
        return -1;
    }
    // With the header at LBA 1 and the first usable LBA at 34 this gives 33 sectors, which are
    // LBAs 1 to 33.
    std::uint64_t protective_size = std::min<std::uint64_t>(first_usable - own_lba, max_mbr_start);
    for (std::uint32_t i = 1; i <= h.entry_count.get(); ++i) {
        gpt_entry_record e{};
        if (!primary_entry(i, e))
            break;
        std::uint8_t type[16];
        gpt_guid_to_uuid(e.type_guid, type);
        if (!guid_is(type, efi_type))
            continue;
        // Only table entry 1 or 2 may be the EFI system partition, because everything up to its
        // end disappears under the 0xEE slot.
        if (i > 2) {
            trace_verbose_printf("%s: invalid EFI partition", "gpt_efi");
            return -1;
        }
        // The slot starts at LBA 1, so the last LBA is also the sector count: a partition ending
        // at LBA 409639 needs 409639 sectors.
        protective_size = e.last_lba.get();
        if (protective_size > max_mbr_start) {
            trace_verbose_printf("%s: EFI part is too big", "gpt_size");
            protective_size = max_mbr_start;
        }
        break;
    }

    mbr_sector s = as_sector(copy);
    // Slots that already mirror a partition keep their type byte and active
    // flag: the GPT type alone cannot tell NTFS (0x07) from FAT (0x0B), and
    // a rebuild must not take a partition's boot flag away.
    mbr_slot previous[4];
    std::memcpy(previous, s.slots, sizeof previous);
    std::memset(s.slots, 0, sizeof s.slots);
    s.slots[0].status = 0;
    s.slots[0].start_chs[0] = 0x00;
    s.slots[0].start_chs[1] = 0x02;
    s.slots[0].start_chs[2] = 0x00;
    s.slots[0].type = mbr_type_gpt_protective;
    const auto end_chs = mbr_chs(protective_size);
    std::memcpy(s.slots[0].end_chs, end_chs.data(), 3);
    s.slots[0].start_lba.set(1);
    s.slots[0].sector_count.set(static_cast<std::uint32_t>(protective_size));

    int next = 1;
    for (const auto& a : gpt_current().map) {
        if (next > 3)
            break;
        // The 0xEE slot's last sector is LBA protective_size, so a partition must start after it
        // to get a slot of its own. With 409639 the first eligible start is 409640.
        if (a.kind != gpt_area_partition || a.start <= static_cast<std::int64_t>(protective_size) || a.index == 0)
            continue;
        gpt_entry_record e{};
        if (!primary_entry(static_cast<std::uint32_t>(a.index), e))
            continue;
        // An oversized partition is passed over without ending the loop, so a later one that fits
        // can still take the slot.
        if (a.start > static_cast<std::int64_t>(max_mbr_start) || a.size > static_cast<std::int64_t>(max_mbr_size)) {
            trace_verbose_printf("%s: offset or size is too large", "mbr_make");
            continue;
        }
        std::uint8_t type[16];
        gpt_guid_to_uuid(e.type_guid, type);
        int mbr_type = mbr_type_for_gpt_type(type);
        if (mbr_type < 0)
            continue;
        std::uint8_t status = 0;
        for (int i = 1; i < 4; ++i) {
            // Both start and size must agree. A partition that was moved or resized gets the type
            // derived from its GUID and loses the active flag.
            if (previous[i].type != 0 && previous[i].start_lba.get() == static_cast<std::uint64_t>(a.start) &&
                previous[i].sector_count.get() == static_cast<std::uint64_t>(a.size)) {
                mbr_type = previous[i].type;
                status = previous[i].status;
            }
        }
        if (mbr_type == 0xDA)
            trace_printf("GPT Warning: (%s) part at index %d with type %s added to MBR as an unknown type",
                         gpt_current().device_name.c_str(), a.index, uuid_text(type).c_str());
        mbr_slot& slot = s.slots[next++];
        slot.status = status;
        const auto first_chs = mbr_chs(static_cast<std::uint64_t>(a.start));
        const auto last_chs = mbr_chs(static_cast<std::uint64_t>(a.start + a.size - 1));
        std::memcpy(slot.start_chs, first_chs.data(), 3);
        slot.type = static_cast<std::uint8_t>(mbr_type);
        std::memcpy(slot.end_chs, last_chs.data(), 3);
        slot.start_lba.set(static_cast<std::uint32_t>(a.start));
        slot.sector_count.set(static_cast<std::uint32_t>(a.size));
    }
    // Finding nothing to mirror is no error: the sector is still written, with the 0xEE slot
    // alone.
    if (next == 1)
        trace_verbose_printf("%s: no paritions added!", "mbr_make");
    store_record(s, copy.data(), copy.size());
    return mbr_write(fd, copy);
}

// A zeroed buffer stands for "no hybrid MBR to keep". Given back to gpt_setmbr it fails the
// signature check there, so nothing is written.
void gpt_save_mbr(int fd, std::uint8_t buffer[512]) {
    auto mbr = mbr_mbr(fd);
    if (mbr && mbr_is_hybrid(*mbr))
        std::memcpy(buffer, mbr->data(), 512);
    else
        std::memset(buffer, 0, 512);
}

int gpt_setmbr(int fd, const std::uint8_t buffer[512]) {
    mbr_copy copy{};
    std::memcpy(copy.data(), buffer, copy.size());
    // A buffer that holds no hybrid MBR counts as success without a write, which makes the result
    // of gpt_save_mbr usable in either case.
    if (!valid_protective_or_hybrid(copy) || !mbr_is_hybrid(copy))
        return 0;
    if (mbr_write(fd, copy) != 0) {
        trace_verbose_printf("%s: failed to write mbr (%d)", "gpt_setmbr", errno);
        return -1;
    }
    return 0;
}
