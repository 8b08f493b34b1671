// GPT partition entries: adding, removing and listing them.
#include "daemon/partmap/gpt.h"

#include "base/utilities.h"
#include "daemon/runner/mem_buf.h"
#include "daemon/runner/trace_text.h"
#include "platform/iokit/device_names.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

using namespace partmap;

namespace {

// Changes and lists the partition entries of the open disk and keeps a hybrid MBR in step with
// them. A change looks up both headers and tables in the process-wide area map, edits the entry in
// the primary and secondary tables in memory, recomputes the checksums of both GPTs and writes
// them, backup first. The area map decides whether a place is free, and since placing or freeing
// an area can move the others, the lookup is repeated after it. MBR work comes last, once both
// GPTs are on the disk. The device must have been opened first, because that fills the map.
constexpr const char* basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Rows may share a GUID: linux, windows, MSDOS, NTFS and ExFAT are all basic data to the GPT, and
// the MBR type byte is what tells some of them apart. A row with -1 never leads to a change of the
// MBR.
constexpr gpt_type_row add_table[] = {
    {"efi", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", -1, false},
    {"EFI System Partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", -1, false},
    {"hfs", "48465300-0000-11AA-AA11-00306543ECAC", 0xAF, false},
    {"Apple_HFS", "48465300-0000-11AA-AA11-00306543ECAC", 0xAF, false},
    {"Apple_HFSX", "48465300-0000-11AA-AA11-00306543ECAC", 0xAF, false},
    {"Hidden_HFS", "48AB5423-983E-4181-B04E-302B613618B5", 0x17, false},
    {"ufs", "55465300-0000-11AA-AA11-00306543ECAC", 0xA8, false},
    {"Apple_UFS", "55465300-0000-11AA-AA11-00306543ECAC", 0xA8, false},
    {"linux", basic_data, 0x83, true},
    {"windows", basic_data, 0x0B, true},
    {"MSDOS", basic_data, 0x0B, true},
    {"NTFS", basic_data, 0x07, true},
    {"ExFAT", basic_data, 0x07, true},
};

struct list_name {
    const char* guid;
    const char* name;
};
// Names for display, which differ from the names accepted for adding. Basic data reads as MSDOS
// here; gpt_get_partitions refines that to linux or NTFS when a hybrid MBR slot says more.
constexpr list_name listing_table[] = {
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple_APFS"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
    {"53746F72-6167-11AA-AA11-00306543ECAC", "Apple_CoreStorage"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System Partition"},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot"},
    {"48AB5423-983E-4181-B04E-302B613618B5", "Hidden_HFS"},
    {"55465300-0000-11AA-AA11-00306543ECAC", "Apple_UFS"},
    {basic_data, "MSDOS"},
};

// Slots 1-3 that stand for a Windows file system: their presence keeps a
// disk's MBR hybrid when partitions come and go.
bool windows_mbr_type(int type) {
    // NTFS or exFAT (0x07), FAT32 (0x0B, 0x0C) and FAT16 with LBA (0x0E). Linux, 0x83, is not
    // among them, so a linux partition alone does not turn a protective MBR into a hybrid one.
    return type == 0x07 || type == 0x0B || type == 0x0C || type == 0x0E;
}

// Used mostly on a type GUID, where sixteen zero bytes mean that the entry is unused, and on a
// requested unique GUID, where they mean that none was given.
bool is_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The four pointers lead into the area map's vector, so a view is stale as soon as an area is
// inserted or erased; fetch a new one with require_gpt. The two header records are copies, and a
// change to them reaches the map through reseal.
struct gpt_view {
    gpt_area* primary_header;
    gpt_area* secondary_header;
    gpt_area* primary_table;
    gpt_area* secondary_table;
    gpt_header_record primary;
    gpt_header_record secondary;
};

// Both headers and tables, or a message saying which is missing.
std::optional<gpt_view> require_gpt() {
    gpt_view v{gpt_map_first(gpt_area_primary_header), gpt_map_first(gpt_area_secondary_header),
               gpt_map_first(gpt_area_primary_table), gpt_map_first(gpt_area_secondary_table), {}, {}};
    const char* dev = gpt_current().device_name.c_str();
    if (!v.primary_header) {
        trace_verbose_printf("%s: error: no primary GPT header; run create or recover", dev);
        return std::nullopt;
    }
    if (!v.secondary_header) {
        trace_verbose_printf("%s: error: no secondary GPT header; run recover", dev);
        return std::nullopt;
    }
    // Both tables are required even for a change to one entry, because the changing operations
    // edit the two copies together.
    if (!v.primary_table || !v.secondary_table) {
        trace_verbose_printf("%s: error: run recover -- trust me", dev);
        return std::nullopt;
    }
    load_record(v.primary, v.primary_header->data->data(), v.primary_header->data->size());
    load_record(v.secondary, v.secondary_header->data->data(), v.secondary_header->data->size());
    return v;
}

// Finds an entry by its zero-based position, while area indexes are 1-based. The stride is the
// header's entry size, but 128 bytes must fit: with 128-byte entries, position 2 starts at byte
// 256 and needs a table of at least 384 bytes. Returns null beyond that or when the table has no
// buffer.
std::uint8_t* entry_at(gpt_area* table, const gpt_header_record& h, std::uint32_t position) {
    const std::size_t at = std::size_t{position} * h.entry_size.get();
    if (!table->data || at + gpt_entry_size > table->data->size())
        return nullptr;
    return table->data->data() + at;
}

// New table and header CRCs for one GPT; the header sector is replaced by a
// fresh buffer so that a table shared with the other GPT is not resealed twice.
void reseal(gpt_area* header, gpt_area* table, gpt_header_record& h) {
    // The table checksum covers entry count times entry size, for example 128 entries of 128
    // bytes, 16384 bytes, and the buffer must hold that many. It is set first because it is a
    // header field and so counts in the header's own checksum.
    h.table_crc.set(gpt_crc32(table->data->data(), std::size_t{h.entry_count.get()} * h.entry_size.get()));
    auto sector = std::make_shared<std::vector<std::uint8_t>>(*header->data);
    // The header checksum is taken with its own field at zero, so the record is stored twice: once
    // with zero to compute over, once with the result. It covers header_size bytes, not the whole
    // sector, and is capped at the sector's length.
    h.header_crc.set(0);
    store_record(h, sector->data(), sector->size());
    h.header_crc.set(gpt_crc32(sector->data(), std::min<std::size_t>(h.header_size.get(), sector->size())));
    store_record(h, sector->data(), sector->size());
    header->data = sector;
}

// Writes the whole extent of the area, not just the changed entry. An area of 32 sectors of 512
// bytes needs a buffer of at least 16384 bytes; with a shorter one or none it returns false and
// writes nothing.
bool write_view_area(int fd, const gpt_area* a) {
    const std::uint32_t ss = gpt_current().sector_size;
    const std::size_t bytes = static_cast<std::size_t>(a->size) * ss;
    return a->data && a->data->size() >= bytes && gpt_write_bytes(fd, a->start * ss, a->data->data(), bytes);
}

// Both GPTs to the disk, the backup first.
// A copy rebuilt in memory when the device was opened is written with them.
bool write_both(int fd, const gpt_view& v) {
    // The chain stops at the first failure, so a failed backup write leaves the primary on the
    // disk untouched. Within each GPT the table goes before the header that carries its checksum.
    const bool ok = write_view_area(fd, v.secondary_table) && write_view_area(fd, v.secondary_header) &&
                    write_view_area(fd, v.primary_table) && write_view_area(fd, v.primary_header);
    // Cleared after all four writes have succeeded; after a partial write the rebuilt copy still
    // counts as pending.
    if (ok)
        gpt_current().pending_repair = 0;
    return ok;
}

// Whether a used entry other than `except` (1-based; 0 for none) holds
// this unique GUID (stored order): two entries never share one.
bool guid_in_use(const gpt_view& v, const std::uint8_t stored[16], std::uint32_t except) {
    // Scans the primary table. The loop counts from 0 and `except` from 1, so passing 0 excludes
    // nothing. Unused entries are skipped because gpt_remove leaves the unique GUID in them, and a
    // leftover must not block its own reuse.
    for (std::uint32_t i = 0; i < v.primary.entry_count.get(); ++i) {
        const std::uint8_t* e = entry_at(v.primary_table, v.primary, i);
        if (!e)
            break;
        if (i + 1 != except && !is_zero(e, 16) &&
            std::memcmp(e + offsetof(gpt_entry_record, unique_guid), stored, 16) == 0)
            return true;
    }
    return false;
}

// Makes a partition's area free space and merges it with free neighbours,
// so that the map stays as a fresh read would make it. The area's
// reference is not valid afterwards.
void free_area(gpt_area& area) {
    area.kind = gpt_area_free;
    area.index = 0;
    auto& map = gpt_current().map;
    // After a merge the index stays where it is, so a run of three collapses in one pass: free
    // areas of 100, 50 and 30 sectors become 150 and then 180. Erasing shifts the later areas,
    // which makes pointers and iterators to them stale as well.
    for (std::size_t i = 0; i + 1 < map.size();) {
        if (map[i].kind == gpt_area_free && map[i + 1].kind == gpt_area_free) {
            map[i].size += map[i + 1].size;
            map.erase(map.begin() + static_cast<long>(i) + 1);
        } else {
            ++i;
        }
    }
}

// Gives the secondary table its own buffer before it is changed, when a
// freshly created GPT still shares one buffer for both.
void unshare_tables(gpt_view& v) {
    // Must run before entry_at is called for the secondary table, since it replaces that table's
    // buffer; a pointer taken earlier would still lead into the primary's bytes. The primary keeps
    // the original buffer.
    if (v.primary_table->data == v.secondary_table->data)
        v.secondary_table->data = std::make_shared<std::vector<std::uint8_t>>(*v.primary_table->data);
}

// The slot (1-3) of a hybrid MBR that mirrors an area, or 0.
int slot_for_area(const mbr_copy& copy, std::int64_t start, std::int64_t size) {
    mbr_sector s{};
    load_record(s, copy.data(), copy.size());
    // Slot 0 is never considered. Requiring a start above 1 rules out empty slots, which start at
    // 0, and a protective range starting at 1. Start and size must both match, so a partition of
    // more than 0xFFFFFFFF sectors matches no slot.
    for (int i = 1; i < 4; ++i) {
        const std::int64_t slot_start = s.slots[i].start_lba.get();
        if (slot_start > 1 && slot_start == start && s.slots[i].sector_count.get() == size)
            return i;
    }
    return 0;
}

// Brings the MBR in line with a partition that gpt_addpi has already written to both GPTs. That is
// why each failure here is traced and not returned: the partition exists whether or not it gets a
// slot.
void mbr_add(int fd, const gpt_type_row& row, const pt_partition& request, std::int64_t start, std::int64_t size) {
    if (gpt_map_reread(fd) != 0) {
        trace_verbose_printf("%s: failed to recreate map", "gpt_addpi");
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
        return;
    }
    // Start and size may each be at most 0x7FFFFFFF sectors, just under 1 TiB with 512-byte
    // sectors, well within the 32-bit fields of a slot.
    if (start > 0x7FFFFFFF) {
        trace_verbose_printf("%s: offset too large", "mbr_add");
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
        return;
    }
    if (size >= 0x80000000LL) {
        trace_verbose_printf("%s: size too large", "mbr_add");
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
        return;
    }
    auto mbr = mbr_mbr(fd);
    if (!mbr) {
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
        return;
    }
    // A Windows type turns a protective MBR into a hybrid one; any other type gets a slot when the
    // MBR is hybrid already. Adding hfs to a disk with a protective MBR ends here, adding MSDOS
    // goes on.
    if (!mbr_is_hybrid(*mbr) && !windows_mbr_type(row.mbr_type))
        return;  // a plain protective MBR stays as it is
    if (mbr_make(fd, *mbr) != 0) {
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
        return;
    }
    // mbr_make decides which partitions get slots and in what order, so the new one is found again
    // by its place. 0 means that the rebuilt MBR has no slot for it.
    const int slot = slot_for_area(*mbr, start, size);
    if (slot == 0) {
        trace_verbose_printf("%s: new partition was not added when creating bootcmap mbr", "mbr_add");
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
        return;
    }
    mbr_sector s{};
    load_record(s, mbr->data(), mbr->size());
    // The GPT type cannot tell a linux partition from an NTFS one, so the byte comes from the add
    // table's row: 0x83 for linux, 0x07 for NTFS.
    s.slots[slot].type = static_cast<std::uint8_t>(row.mbr_type);
    if (row.uses_bootable && (request.flags & pt_flag_bootable)) {
        // One active partition: the new one takes the flag from the others.
        for (int i = 1; i < 4; ++i)
            s.slots[i].status = 0;
        s.slots[slot].status = 0x80;
    }
    // mbr_make has already written the rebuilt slots; this second write adds the exact type byte
    // and the active flag.
    store_record(s, mbr->data(), mbr->size());
    if (mbr_write(fd, *mbr) != 0)
        trace_verbose_printf("%s: partition not added to mbr", "gpt_addpi");
}

// After the partition mirrored by `slot` was removed from the GPT: a hybrid
// MBR is rebuilt while another Windows slot remains, else sector 0 becomes
// a plain protective MBR again.
void mbr_rem(int fd, mbr_copy& mbr, int slot) {
    if (!mbr_is_hybrid(mbr))
        return;
    mbr_sector s{};
    load_record(s, mbr.data(), mbr.size());
    if (s.slots[slot].type == 0) {
        trace_verbose_printf("%s: part %d is not in use", "mbr_rem", slot);
        return;
    }
    // The copy in `mbr` dates from before the removal and still holds the removed partition's
    // slot, so that slot must be left out of the search.
    bool windows_left = false;
    for (int i = 1; i < 4; ++i)
        if (i != slot && windows_mbr_type(s.slots[i].type))
            windows_left = true;
    if (windows_left) {
        mbr_make(fd, mbr);
        return;
    }
    const std::int64_t n = gpt_current().sectors();
    // The protective slot covers sector 1 to the last sector, one less than the disk has:
    // 1,000,000 sectors give a count of 999,999. A larger disk is capped at 0xFFFFFFFF, the most
    // the 32-bit field can hold.
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n - 1), 0xFFFFFFFFu);
    std::memset(s.slots, 0, sizeof s.slots);
    s.slots[0].status = 0;
    s.slots[0].type = mbr_type_gpt_protective;
    s.slots[0].start_lba.set(1);
    s.slots[0].sector_count.set(static_cast<std::uint32_t>(count));
    const auto first = mbr_chs(1), last = mbr_chs(static_cast<std::uint64_t>(n - 1));
    std::memcpy(s.slots[0].start_chs, first.data(), 3);
    std::memcpy(s.slots[0].end_chs, last.data(), 3);
    store_record(s, mbr.data(), mbr.size());
    mbr_write(fd, mbr);
}

// Whether a hybrid MBR's slot marks its partition active; a slot of type 0
// is not in use and marks nothing.
bool mbr_bootable(const mbr_sector& s, int slot) {
    if (s.slots[slot].type == 0) {
        trace_verbose_printf("%s: part %d is not in use", "mbr_bootable", slot);
        return false;
    }
    return s.slots[slot].status == 0x80;
}

}  // namespace

const gpt_type_row* gpt_type_for_name(const char* name) {
    if (!name)
        return nullptr;
    for (const auto& row : add_table) {
        // So "exfat" finds its row, while "ntfs" finds none. The row returned lives in the static
        // table and stays valid.
        const bool match = std::strcmp(row.name, "ExFAT") == 0 ? strcasecmp(row.name, name) == 0
                                                                : std::strcmp(row.name, name) == 0;
        if (match)
            return &row;
    }
    return nullptr;
}

const char* gpt_name_for_type(const std::uint8_t uuid[16]) {
    if (is_zero(uuid, 16))
        return "Apple_Free";
    for (const auto& row : listing_table) {
        std::uint8_t want[16];
        if (uuid_parse(row.guid, want) && std::memcmp(want, uuid, 16) == 0)
            return row.name;
    }
    return "Unknown";
}

int gpt_addpi(int fd, const pt_partition& request, std::uint32_t* number) {
    if (number)
        *number = 0;
    // One byte longer than the request's field and zeroed, so the name is terminated even when it
    // fills the field completely.
    char type_name[sizeof request.type + 1] = {};
    std::memcpy(type_name, request.type, sizeof request.type);
    const gpt_type_row* row = gpt_type_for_name(type_name);
    if (!row)
        return -1;
    auto v = require_gpt();
    if (!v)
        return -1;
    const char* dev = gpt_current().device_name.c_str();

    std::uint32_t position = 0;
    std::uint8_t* entry = nullptr;
    const std::uint32_t count = v->primary.entry_count.get();
    // Takes the lowest unused position, so the gap left by a removed partition is filled before
    // the table's tail.
    for (; position < count; ++position) {
        entry = entry_at(v->primary_table, v->primary, position);
        if (!entry)
            break;
        if (is_zero(entry, 16))
            break;
        // Cleared so that a full table leaves the loop with null; the pointer stays set when an
        // unused entry ends the search.
        entry = nullptr;
    }
    // The position must exist in both tables, because the entry is mirrored at the same position
    // in the secondary.
    if (!entry || position >= v->secondary.entry_count.get()) {
        trace_verbose_printf("%s: error: no available table entries", dev);
        return -1;
    }
    // Checked before a place is taken in the map, so a refusal leaves the map as it was. The
    // comparison is made in stored byte order, hence the conversion.
    if (!is_zero(request.unique_guid, 16)) {
        std::uint8_t stored[16];
        uuid_to_gpt_guid(request.unique_guid, stored);
        if (guid_in_use(*v, stored, 0)) {
            trace_printf("%s: error: another entry holds the unique GUID %s", dev, uuid_text(request.unique_guid).c_str());
            return -1;
        }
    }
    // Zero is let through, since gpt_map_find_space gives it a meaning of its own for start and
    // for size.
    if (request.start < 0 || request.size < 0) {
        trace_verbose_printf("%s: error: no space available on device", dev);
        return -1;
    }
    const gpt_area* placed = gpt_map_find_space(request.start, request.size, static_cast<int>(position + 1));
    if (!placed) {
        trace_verbose_printf("%s: error: no space available on device", dev);
        return -1;
    }
    // The request may have left start or size at 0, so the entry and the MBR slot use the numbers
    // of the area that was actually placed.
    const std::int64_t start = placed->start, size = placed->size;
    // gpt_map_find_space may have moved areas: look everything up again.
    v = require_gpt();
    if (!v)
        return -1;
    unshare_tables(*v);
    entry = entry_at(v->primary_table, v->primary, position);

    gpt_entry_record e{};
    // Starts from what the unused entry holds, so its leftover unique GUID and any field the
    // request does not set carry over.
    load_record(e, entry, gpt_entry_size);
    std::uint8_t uuid[16];
    uuid_parse(row->guid, uuid);
    uuid_to_gpt_guid(uuid, e.type_guid);
    // The unique GUID comes from the request, else from the entry's leftover, else from random
    // bytes made into a version 4 GUID. The version sits in byte 7, not 6, because the third group
    // is stored little-endian: 0xA7 becomes 0x47. Byte 8 carries the variant: 0xF3 becomes 0xB3.
    if (!is_zero(request.unique_guid, 16)) {
        uuid_to_gpt_guid(request.unique_guid, e.unique_guid);
    } else if (is_zero(e.unique_guid, 16)) {
        kt_random_bytes(e.unique_guid, 16);
        e.unique_guid[7] = static_cast<std::uint8_t>((e.unique_guid[7] & 0x0F) | 0x40);
        e.unique_guid[8] = static_cast<std::uint8_t>((e.unique_guid[8] & 0x3F) | 0x80);
    }
    e.first_lba.set(static_cast<std::uint64_t>(start));
    // The last LBA is inclusive: 100 sectors from 40 end at 139.
    e.last_lba.set(static_cast<std::uint64_t>(start + size - 1));
    if (request.gpt_name[0] != 0 || request.gpt_name[1] != 0)
        std::memcpy(e.name, request.gpt_name, sizeof e.name);
    if (request.attributes != 0)
        e.attributes.set(request.attributes);
    store_record(e, entry, gpt_entry_size);

    // The same entry in the secondary table: type, identity, place and name;
    // its other fields (attributes) stay as that table has them.
    std::uint8_t* mirror = entry_at(v->secondary_table, v->secondary, position);
    if (!mirror)
        return -1;
    gpt_entry_record m{};
    load_record(m, mirror, gpt_entry_size);
    std::memcpy(m.type_guid, e.type_guid, 16);
    std::memcpy(m.unique_guid, e.unique_guid, 16);
    m.first_lba = e.first_lba;
    m.last_lba = e.last_lba;
    std::memcpy(m.name, e.name, sizeof m.name);
    if (request.attributes != 0)
        m.attributes = e.attributes;
    store_record(m, mirror, gpt_entry_size);

    // The two headers differ in their own positions and so need separate checksums, taken after
    // both entries are final.
    reseal(v->primary_header, v->primary_table, v->primary);
    reseal(v->secondary_header, v->secondary_table, v->secondary);
    if (!write_both(fd, *v))
        return -1;
    // Reported once both GPTs are written; the outcome of the MBR step below does not change it.
    if (number)
        *number = position + 1;

    if (row->mbr_type >= 0)
        mbr_add(fd, *row, request, start, size);
    return 0;
}

std::vector<gpt_entry_record> gpt_entries() {
    std::vector<gpt_entry_record> out;
    auto v = require_gpt();
    if (!v)
        return out;
    // Walking the map and not the table gives disk order: entry 2 at sector 40 comes out before
    // entry 1 at sector 500000.
    for (const auto& a : gpt_current().map) {
        if (a.kind != gpt_area_partition || a.index <= 0)
            continue;
        const std::uint8_t* entry = entry_at(v->primary_table, v->primary, static_cast<std::uint32_t>(a.index - 1));
        if (!entry)
            continue;
        gpt_entry_record e{};
        load_record(e, entry, gpt_entry_size);
        out.push_back(e);
    }
    return out;
}

int gpt_put_entries(int fd, const std::vector<gpt_entry_record>& entries) {
    auto v = require_gpt();
    if (!v)
        return -1;
    const char* dev = gpt_current().device_name.c_str();
    // Carries on from one wanted entry to the next, so each search starts just after the position
    // filled last. With an empty list the loop does not run, and both GPTs are still resealed and
    // written.
    std::uint32_t position = 0;
    for (const auto& wanted : entries) {
        const std::uint32_t count = std::min(v->primary.entry_count.get(), v->secondary.entry_count.get());
        for (; position < count; ++position) {
            const std::uint8_t* entry = entry_at(v->primary_table, v->primary, position);
            if (!entry || is_zero(entry, 16))
                break;
        }
        if (position >= count || !entry_at(v->primary_table, v->primary, position)) {
            trace_printf("%s: error: no available table entries", dev);
            return -1;
        }
        const auto first = static_cast<std::int64_t>(wanted.first_lba.get());
        const auto size = static_cast<std::int64_t>(wanted.last_lba.get()) - first + 1;
        // A size of 0 would ask gpt_map_find_space for all the free space, so an entry whose last
        // LBA lies before its first is refused without calling it. A start of 0 would mean first
        // fit, which is why the result is then compared with the exact place wanted.
        const gpt_area* placed = size > 0 ? gpt_map_find_space(first, size, static_cast<int>(position + 1)) : nullptr;
        if (!placed || placed->start != first || placed->size != size) {
            trace_printf("%s: error: partition at %lld (%lld sectors) does not fit", dev, static_cast<long long>(first),
                         static_cast<long long>(size));
            return -1;
        }
        // Fetching the view again loses nothing: entries stored so far are in the map's table
        // buffers, and the header records are not changed until the reseal after the loop.
        v = require_gpt();
        if (!v)
            return -1;
        unshare_tables(*v);
        std::uint8_t* entry = entry_at(v->primary_table, v->primary, position);
        std::uint8_t* mirror = entry_at(v->secondary_table, v->secondary, position);
        if (!entry || !mirror)
            return -1;
        // Both copies take the whole record, attributes included, whereas gpt_addpi leaves the
        // secondary's attributes alone unless the request sets some.
        store_record(wanted, entry, gpt_entry_size);
        store_record(wanted, mirror, gpt_entry_size);
        ++position;
    }
    reseal(v->primary_header, v->primary_table, v->primary);
    reseal(v->secondary_header, v->secondary_table, v->secondary);
    return write_both(fd, *v) ? 0 : -1;
}

int gpt_change(int fd, std::uint32_t index, const gpt_entry_change& change) {
    const char* dev = gpt_current().device_name.c_str();
    auto v = require_gpt();
    // Index 0 is refused here because the entry's position is index - 1, which would wrap around
    // in unsigned arithmetic.
    if (!v || index == 0)
        return -1;
    auto& map = gpt_current().map;
    auto it = std::find_if(map.begin(), map.end(), [&](const gpt_area& a) {
        return a.kind == gpt_area_partition && a.index == static_cast<int>(index);
    });
    if (it == map.end()) {
        trace_printf("%s: error: no partition %u", dev, index);
        return -1;
    }
    // A hybrid MBR slot that mirrors the partition follows it to its new
    // place, keeping its type byte and boot flag; it holds 32-bit numbers.
    auto mbr = mbr_mbr(fd);
    // Looked up now because the slot is matched by the old start and size, which are gone from the
    // map once the area is freed.
    const int slot = mbr && mbr_is_hybrid(*mbr) ? slot_for_area(*mbr, it->start, it->size) : 0;
    if (slot != 0 && (change.start > 0xFFFFFFFFLL || change.size > 0xFFFFFFFFLL)) {
        trace_printf("%s: error: partition %u is mirrored in the hybrid MBR, which cannot hold its new place", dev,
                     index);
        return -1;
    }
    if (change.unique_guid) {
        std::uint8_t stored[16];
        uuid_to_gpt_guid(change.unique_guid->data(), stored);
        if (guid_in_use(*v, stored, index)) {
            trace_printf("%s: error: another entry holds the unique GUID %s", dev,
                         uuid_text(change.unique_guid->data()).c_str());
            return -1;
        }
    }
    const std::int64_t first_usable = static_cast<std::int64_t>(v->primary.first_usable_lba.get());
    // The smaller of the two limits, so that the new place is valid under both headers.
    const std::int64_t last_usable = static_cast<std::int64_t>(std::min(v->primary.last_usable_lba.get(),
                                                                        v->secondary.last_usable_lba.get()));
    // The size is compared with what remains after the start, so start plus size is never added up
    // before it is known to be in range. With a last usable LBA of 1000, a start of 901 allows 100
    // sectors.
    if (change.start < first_usable || change.size <= 0 || change.start > last_usable ||
        change.size > last_usable - change.start + 1) {
        trace_printf("%s: error: partition at %lld (%lld sectors) lies outside the usable sectors", dev,
                     static_cast<long long>(change.start), static_cast<long long>(change.size));
        return -1;
    }
    // The area map decides about neighbours: the old place is freed and the
    // new one must fit inside the free area this leaves.
    const auto saved = map;
    // Merging the old place with its free neighbours lets the partition grow or overlap where it
    // was: sectors 100-199 followed by free 200-299 become one free area, in which 150 sectors
    // from 100 fit. The iterator and the view's pointers must not be used after this.
    free_area(*it);
    if (!gpt_map_insert(change.start, change.size, gpt_area_partition, nullptr, static_cast<int>(index))) {
        map = saved;
        trace_printf("%s: error: partition at %lld (%lld sectors) overlaps another area", dev,
                     static_cast<long long>(change.start), static_cast<long long>(change.size));
        return -1;
    }
    v = require_gpt();
    if (!v) {
        map = saved;
        return -1;
    }
    unshare_tables(*v);
    std::uint8_t* entry = entry_at(v->primary_table, v->primary, index - 1);
    std::uint8_t* mirror = entry_at(v->secondary_table, v->secondary, index - 1);
    if (!entry || !mirror) {
        map = saved;
        return -1;
    }
    // Both copies take the primary's entry with the change: the backup is a
    // copy of the primary, as every writer of the table keeps it.
    gpt_entry_record e{};
    load_record(e, entry, gpt_entry_size);
    e.first_lba.set(static_cast<std::uint64_t>(change.start));
    e.last_lba.set(static_cast<std::uint64_t>(change.start + change.size - 1));
    if (change.type_guid)
        uuid_to_gpt_guid(change.type_guid->data(), e.type_guid);
    if (change.unique_guid)
        uuid_to_gpt_guid(change.unique_guid->data(), e.unique_guid);
    if (change.name)
        std::memcpy(e.name, change.name->data(), sizeof e.name);
    if (change.attributes)
        e.attributes.set(*change.attributes);
    store_record(e, entry, gpt_entry_size);
    store_record(e, mirror, gpt_entry_size);
    reseal(v->primary_header, v->primary_table, v->primary);
    reseal(v->secondary_header, v->secondary_table, v->secondary);
    if (!write_both(fd, *v)) {
        trace_printf("%s: error: the changed entry could not be written", dev);
        return -1;
    }
    if (slot == 0)
        return 0;
    mbr_sector sector{};
    load_record(sector, mbr->data(), mbr->size());
    mbr_slot& m = sector.slots[slot];
    if (change.type_guid) {
        const int type = mbr_type_for_gpt_type(change.type_guid->data());
        if (type >= 0)
            m.type = static_cast<std::uint8_t>(type);
    }
    // The casts lose nothing, since a mirrored partition with a start or size above 0xFFFFFFFF was
    // refused at the beginning.
    m.start_lba.set(static_cast<std::uint32_t>(change.start));
    m.sector_count.set(static_cast<std::uint32_t>(change.size));
    const auto first_chs = mbr_chs(static_cast<std::uint64_t>(change.start));
    const auto last_chs = mbr_chs(static_cast<std::uint64_t>(change.start + change.size - 1));
    std::memcpy(m.start_chs, first_chs.data(), 3);
    std::memcpy(m.end_chs, last_chs.data(), 3);
    store_record(sector, mbr->data(), mbr->size());
    if (mbr_write(fd, *mbr) != 0) {
        trace_printf("%s: error: the hybrid MBR could not follow partition %u", dev, index);
        return -1;
    }
    return 0;
}

int gpt_remove(int fd, std::uint32_t index) {
    int slot = 0;
    // The MBR and the area are read before anything changes, because the slot is matched by the
    // place that the removal erases.
    auto mbr = mbr_mbr(fd);
    gpt_area* area = nullptr;
    for (auto& a : gpt_current().map)
        if (a.kind == gpt_area_partition && index != 0 && a.index == static_cast<int>(index))
            area = &a;
    if (mbr && area)
        slot = slot_for_area(*mbr, area->start, area->size);

    // Comes before the test for a missing area, so an incomplete GPT gives -1 even for an index
    // that no partition has.
    auto v = require_gpt();
    if (!v)
        return -1;
    if (!area)
        return 0;
    unshare_tables(*v);
    std::uint8_t* entry = entry_at(v->primary_table, v->primary, index - 1);
    std::uint8_t* mirror = entry_at(v->secondary_table, v->secondary, index - 1);
    if (!entry || !mirror)
        return 0;
    // A zero type marks the entry unused; its place, attributes and name go
    // too, because some GPT tools judge an entry by its LBAs and would go on
    // showing the removed partition. The unique GUID stays for the next
    // partition that takes this entry.
    for (std::uint8_t* e : {entry, mirror}) {
        gpt_entry_record r{};
        load_record(r, e, gpt_entry_size);
        std::memset(r.type_guid, 0, sizeof r.type_guid);
        r.first_lba.set(0);
        r.last_lba.set(0);
        r.attributes.set(0);
        std::memset(r.name, 0, sizeof r.name);
        store_record(r, e, gpt_entry_size);
    }
    reseal(v->primary_header, v->primary_table, v->primary);
    reseal(v->secondary_header, v->secondary_table, v->secondary);
    if (!write_both(fd, *v))
        return -1;
    // The area is free space again; merge it with free neighbours so that
    // the map stays as a fresh read would make it.
    free_area(*area);
    const std::string name = iokit::device_names::partition_name(gpt_current().device_name, index);
    trace_verbose_printf("%s removed\n", name.c_str());

    if (slot == 0)
        return 0;
    // The map is read afresh so that a rebuilt hybrid MBR is based on the GPT without the
    // partition. The removal is already on the disk, so a failure here still returns 0.
    if (gpt_map_reread(fd) != 0) {
        trace_verbose_printf("%s: failed to recreate map", "gpt_remove");
        return 0;
    }
    mbr_rem(fd, *mbr, slot);
    return 0;
}

int gpt_get_partitions(int fd, MemBuf* list, pt_list_form form) {
    auto mbr = mbr_mbr(fd);
    if (!mbr)
        trace_verbose_printf("%s: invalid mbr", "gpt_get_partitions");
    list->element_size = sizeof(pt_partition);
    list->count = 0;
    const bool hybrid = mbr && mbr_is_hybrid(*mbr);
    mbr_sector s{};
    if (mbr)
        load_record(s, mbr->data(), mbr->size());

    // Looked up directly and not through require_gpt, so a disk with just part of its GPT areas in
    // the map can still be listed.
    const gpt_area* ph = gpt_map_first(gpt_area_primary_header);
    const gpt_area* pt = gpt_map_first(gpt_area_primary_table);
    gpt_header_record h{};
    if (ph && ph->data)
        load_record(h, ph->data->data(), ph->data->size());

    // Free space is offered only where a partition may go: between the
    // first and last usable LBA.
    const std::int64_t first_usable = ph ? static_cast<std::int64_t>(h.first_usable_lba.get()) : 0;
    const std::int64_t last_usable = ph ? static_cast<std::int64_t>(h.last_usable_lba.get()) : gpt_current().sectors() - 1;
    for (const auto& a : gpt_current().map) {
        const bool is_partition = a.kind == gpt_area_partition && a.index > 0;
        std::int64_t start = a.start, size = a.size;
        if (!is_partition) {
            if (form != pt_list_form::display || a.kind != gpt_area_free)
                continue;
            // Clips a free area to the usable range: free sectors 34-99 with a first usable LBA of
            // 40 are listed as 60 sectors from 40. An area wholly outside the range comes out at
            // zero or less and is skipped.
            start = std::max(a.start, first_usable);
            size = std::min(a.start + a.size - 1, last_usable) - start + 1;
            if (size <= 0)
                continue;
        }
        auto* row = static_cast<pt_partition*>(dynarray_append(list, nullptr, 1));
        if (!row)
            break;
        row->start = start;
        row->size = size;
        if (!is_partition) {
            std::strcpy(row->type, "Apple_Free");
            continue;
        }
        row->index = static_cast<std::uint32_t>(a.index);
        gpt_entry_record e{};
        // Area index 3 with 128-byte entries reads from byte 256. When the entry lies beyond the
        // table, the record stays zeroed.
        const std::size_t at = std::size_t(a.index - 1) * h.entry_size.get();
        if (pt && pt->data && at + gpt_entry_size <= pt->data->size())
            load_record(e, pt->data->data() + at, gpt_entry_size);
        gpt_guid_to_uuid(e.type_guid, row->type_guid);
        gpt_guid_to_uuid(e.unique_guid, row->unique_guid);
        std::memcpy(row->gpt_name, e.name, sizeof row->gpt_name);
        row->attributes = e.attributes.get();
        if (row->attributes & 1)
            row->flags |= pt_flag_gpt_attr0;
        const char* name = gpt_name_for_type(row->type_guid);
        if (hybrid) {
            // Slots are not numbered like GPT entries, so the one belonging to this partition is
            // found by start and size.
            if (const int slot = slot_for_area(*mbr, a.start, a.size)) {
                if (mbr_bootable(s, slot))
                    row->flags |= pt_flag_bootable;
                std::uint8_t bd[16];
                uuid_parse(basic_data, bd);
                // Refines basic data alone, since the other listed GUIDs already name their type.
                // A slot type such as 0x0B keeps MSDOS, and 0x07 shows as NTFS even for a
                // partition added as ExFAT, which has the same byte.
                if (std::memcmp(row->type_guid, bd, 16) == 0) {
                    if (s.slots[slot].type == 0x83)
                        name = "linux";
                    else if (s.slots[slot].type == 0x07)
                        name = "NTFS";
                }
            }
        }
        std::strncpy(row->type, name, sizeof row->type - 1);
    }
    return 0;
}
