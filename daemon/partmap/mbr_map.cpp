/*
 * Reads a master boot record and its chain of extended boot records into an mbr_layout, edits that
 * layout in memory and writes back the sectors that differ. The reader stores any problem it finds
 * as refusal text, and while that is set the add, remove and change functions turn every edit
 * down. Adding and changing work on a copy that replaces the caller's layout only after validate
 * accepts it. The writer needs the layout as it was read next to the edited one, because the raw
 * sectors kept in the former supply the bytes that must survive.
 */
#include "daemon/partmap/mbr_map.h"

#include "daemon/partmap/gpt.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/runner/mem_buf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

using namespace partmap;

namespace {

constexpr unsigned max_chain_links = 1024;  // as the digest follows the chain
constexpr std::uint64_t max_field = 0xFFFFFFFFu;
// Four slots of 16 bytes run from here to byte 510, where the signature begins.
constexpr std::size_t slots_at = 446;

// The three types are treated alike, both for the container in sector 0 and for the links between
// EBRs.
bool extended_type(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Free areas keep 1 MiB before them, as partitioning tools align.
std::uint64_t one_mib(const mbr_layout& l) {
    // That is 2048 sectors of 512 bytes, or 256 sectors of 4096 bytes.
    return std::max<std::uint64_t>(1, (1u << 20) / l.sector_size);
}

// Slots hold 32-bit sector numbers, so no free space is offered beyond this point even on a larger
// disk.
std::uint64_t limit(const mbr_layout& l) {
    return std::min<std::uint64_t>(l.sectors, max_field);
}

std::uint64_t ext_end(const mbr_layout& l) {
    return l.ext_start + l.ext_size;
}

// The areas are half-open, so neighbours that touch do not overlap: 100 with 50 sectors and 150
// with any size are separate.
bool overlaps(std::uint64_t a, std::uint64_t as, std::uint64_t b, std::uint64_t bs) {
    return a < b + bs && b < a + as;
}

mbr_slot slot_at(const std::array<std::uint8_t, 512>& sector, int i) {
    mbr_slot s{};
    load_record(s, sector.data() + slots_at + i * 16, 16);
    return s;
}

// Either value being zero is enough, so a slot with a type but no sectors is treated as unused.
bool slot_empty(const mbr_slot& s) {
    return s.type == 0 || s.sector_count.get() == 0;
}

void set_why(std::string* why, const std::string& text) {
    if (why)
        *why = text;
}

// A logical partition's number is only its position in the chain, counted from 5. Adding or
// removing one therefore shifts the numbers of those behind it.
void renumber_logicals(mbr_layout& l) {
    for (std::size_t i = 0; i < l.logicals.size(); ++i)
        l.logicals[i].number = static_cast<std::uint32_t>(5 + i);
}

// The slot numbers in use: the partitions' and the container's.
std::set<int> used_slots(const mbr_layout& l) {
    // Slots count from 0 and partition numbers from 1, hence the subtraction.
    std::set<int> used;
    for (const auto& p : l.primaries)
        used.insert(static_cast<int>(p.number) - 1);
    if (l.extended_slot >= 0)
        used.insert(l.extended_slot);
    return used;
}

// Checks the checks every read and every edit must pass; the refusal text.
std::string validate(const mbr_layout& l) {
    // Primaries and the container share one space on the disk, so they are checked together;
    // logical partitions are checked against the container further down. An empty result means the
    // layout passed.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> outside;
    for (const auto& p : l.primaries)
        outside.push_back({p.start, p.size});
    if (l.extended_slot >= 0)
        outside.push_back({l.ext_start, l.ext_size});
    // Sector 0 holds the record itself, so no area may start there.
    for (const auto& [start, size] : outside)
        if (start == 0 || start + size > l.sectors)
            return "A partition of the master boot record lies outside the disk.";
    // Once the areas are sorted by start, comparing each with the one before it is enough to find
    // an overlap.
    std::sort(outside.begin(), outside.end());
    for (std::size_t i = 1; i < outside.size(); ++i)
        if (outside[i].first < outside[i - 1].first + outside[i - 1].second)
            return "Partitions of the master boot record overlap.";
    // The lower bound is the first sector not yet taken, and each partition needs one sector from
    // there on for its EBR. If the previous partition ends so that 5096 is free, the EBR may sit
    // at 5096 and the data at 5097 at the earliest. After an edit to the logical partitions,
    // place_ebrs has to run first, since the EBR positions are tested too.
    std::uint64_t lower = l.ext_start;
    for (std::size_t i = 0; i < l.logicals.size(); ++i) {
        const mbr_part& p = l.logicals[i];
        if (p.start <= lower || p.start + p.size > ext_end(l) || p.ebr < lower || p.ebr >= p.start ||
            (i == 0 && p.ebr != l.ext_start))
            return "The logical partitions do not lie in order inside the extended partition.";
        lower = p.start + p.size;
    }
    return {};
}

// Gives every logical partition an EBR sector: the container's first for
// the first, else its own when it still lies between the partition before
// and this one, else 1 MiB before the partition or just after the one
// before, whichever is later. False when a partition has no room for one.
bool place_ebrs(mbr_layout& l, std::string* why) {
    const std::uint64_t reserve = one_mib(l);
    std::uint64_t lower = l.ext_start;
    for (std::size_t i = 0; i < l.logicals.size(); ++i) {
        mbr_part& p = l.logicals[i];
        if (i == 0) {
            p.ebr = l.ext_start;
        } else if (!(p.ebr >= lower && p.ebr < p.start)) {
            // This replaces the 0 that mbr_add puts in a new partition and also a position that
            // now lies under the partition before. With 512-byte sectors and lower at 10000, a
            // start of 12100 puts the EBR at 10052, while a start of 11000 puts it at 10000.
            p.ebr = p.start >= lower + reserve ? p.start - reserve : lower;
        }
        // A partition starting right at the lower bound ends up here, as no sector is left in
        // front of it. Entries already handled keep their new positions.
        if (p.ebr < lower || p.ebr >= p.start) {
            set_why(why, "There is no room for the extended boot record of logical partition " +
                          std::to_string(p.number) + ".");
            return false;
        }
        lower = p.start + p.size;
    }
    return true;
}

// The 16 bytes of a slot: the old ones when they hold these values.
void put_slot(std::uint8_t* at, const std::uint8_t* old, bool used, std::uint64_t rel_start, std::uint64_t size,
              std::uint8_t type, std::uint8_t status, std::uint64_t abs_start) {
    // The start stored in the slot is relative for EBR slots, while abs_start serves only to
    // compute the CHS bytes. In sector 0 both are the same number.
    mbr_slot was{};
    load_record(was, old, 16);
    // A slot that already counts as empty keeps its bytes even if some are not zero, so an
    // unchanged map does not turn into a write.
    if (!used) {
        if (!slot_empty(was))
            std::memset(at, 0, 16);
        else
            std::memcpy(at, old, 16);
        return;
    }
    // A link keeps whichever extended type another program gave it.
    const bool same_type = was.type == type || (extended_type(type) && extended_type(was.type));
    // Copying the old bytes also keeps CHS values that mbr_chs would work out differently. The
    // status byte is ignored for links, so a difference there does not force a rewrite.
    if (!slot_empty(was) && was.start_lba.get() == rel_start && was.sector_count.get() == size && same_type &&
        (was.status == status || extended_type(type))) {
        std::memcpy(at, old, 16);
        return;
    }
    mbr_slot s{};
    s.status = status;
    s.type = type;
    s.start_lba.set(static_cast<std::uint32_t>(rel_start));
    s.sector_count.set(static_cast<std::uint32_t>(size));
    const auto first = mbr_chs(abs_start), last = mbr_chs(abs_start + size - 1);
    std::memcpy(s.start_chs, first.data(), 3);
    std::memcpy(s.end_chs, last.data(), 3);
    store_record(s, at, 16);
}

struct named_type {
    std::uint8_t type;
    const char* name;
};
// Several type bytes share the name MSDOS, so the way back from name to type is not unique;
// mbr_type_for_name settles that case before it searches this table.
constexpr named_type listing_names[] = {
    {0x01, "MSDOS"},      {0x04, "MSDOS"},      {0x06, "MSDOS"},     {0x0B, "MSDOS"},
    {0x0C, "MSDOS"},      {0x0E, "MSDOS"},      {0x07, "NTFS"},      {0xAF, "Apple_HFS"},
    {0x17, "Hidden_HFS"}, {0xA8, "Apple_UFS"},  {0xAB, "Apple_Boot"}, {0xEF, "EFI System Partition"},
    {0x83, "Linux"},      {0x82, "Linux_Swap"}, {0x8E, "Linux_LVM"}, {0xFD, "Linux_RAID"},
};

// The listing name a type name stands for ("ExFAT" is listed as "NTFS").
std::string listed_as(const std::string& name) {
    if (name == "ExFAT" || name == "exfat")
        return "NTFS";
    if (name == "Apple_HFSX" || name == "hfs")
        return "Apple_HFS";
    if (name == "windows")
        return "MSDOS";
    if (name == "linux")
        return "Linux";
    if (name == "efi")
        return "EFI System Partition";
    return name;
}

}  // namespace

std::string mbr_name_for_type(std::uint8_t type) {
    for (const auto& n : listing_names)
        if (n.type == type)
            return n.name;
    // The fallback is always four characters, such as "0x27", which is the form mbr_type_for_name
    // can read back.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

// Tells whether a name already fits the present type byte, which the lookup by name could not
// preserve: "MSDOS" fits 0x06, though mbr_type_for_name would return 0x0C for it.
bool mbr_name_keeps_type(const std::string& name, std::uint8_t type) {
    return listed_as(name) == mbr_name_for_type(type) || name == mbr_name_for_type(type);
}

int mbr_type_for_name(const std::string& name) {
    const std::string listed = listed_as(name);
    // Without this case the table search would return its first MSDOS row, 0x01.
    if (listed == "MSDOS")
        return 0x0C;
    if (listed == "NTFS")
        return 0x07;
    for (const auto& n : listing_names)
        if (listed == n.name)
            return n.type;
    // Exactly two hex digits are required: "0x27" gives 2 * 16 + 7 = 39, while "0x7" is refused.
    if (name.size() == 4 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        unsigned value = 0;
        for (std::size_t i = 2; i < 4; ++i) {
            const char c = name[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                                                                : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        // These values describe the structure of the map and not a partition's content, so they
        // cannot be asked for by number; mbr_add and mbr_change refuse them as well.
        return value == 0 || value == mbr_type_gpt_protective || extended_type(static_cast<std::uint8_t>(value))
                   ? -1
                   : static_cast<int>(value);
    }
    return -1;
}

// An empty result means there is no record to work with: the geometry or sector 0 could not be
// read, the sector size is out of range, or the signature is absent. A record that can be read but
// must not be edited comes back as a layout with refusal set, so it can still be listed.
std::optional<mbr_layout> mbr_read_layout(int fd) {
    mbr_layout l;
    std::uint64_t count = 0;
    if (!pt_device_geometry(fd, &l.sector_size, &count) || l.sector_size < 512 || l.sector_size > 4096)
        return std::nullopt;
    l.sectors = count;
    if (l.sectors < 2 || !pt_pread_exact(fd, 0, l.sector0.data(), 512) || l.sector0[510] != 0x55 || l.sector0[511] != 0xAA)
        return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        const mbr_slot s = slot_at(l.sector0, i);
        if (slot_empty(s))
            continue;
        // The slot is still added to the primaries below, so it shows up in the listing although
        // the layout is closed to edits.
        if (s.type == mbr_type_gpt_protective) {
            l.refusal = "Sector 0 protects a GUID partition map, which is changed as one.";
        } else if (extended_type(s.type)) {
            if (l.extended_slot >= 0)
                l.refusal = "The master boot record holds two extended partitions.";
            else {
                l.extended_slot = i;
                l.ext_start = s.start_lba.get();
                l.ext_size = s.sector_count.get();
            }
            continue;
        }
        l.primaries.push_back({static_cast<std::uint32_t>(i + 1), s.start_lba.get(), s.sector_count.get(), s.type,
                               s.status, 0});
    }
    // A container starting at sector 0 or past the disk's end is not followed here; validate
    // refuses it afterwards.
    if (l.extended_slot >= 0 && l.ext_start > 0 && l.ext_start < l.sectors) {
        const char* damaged = "The chain of logical partitions is damaged.";
        std::uint64_t at = l.ext_start;
        std::set<std::uint64_t> seen;
        for (unsigned link = 0;; ++link) {
            // The set of visited sectors ends a chain that links back to itself, and the link
            // limit bounds one that merely goes on too long.
            if (link >= max_chain_links || !seen.insert(at).second || at >= l.sectors) {
                l.refusal = damaged;
                break;
            }
            std::array<std::uint8_t, 512> ebr{};
            if (!pt_pread_exact(fd, at * l.sector_size, ebr.data(), ebr.size())) {
                l.refusal = damaged;
                break;
            }
            if (ebr[510] != 0x55 || ebr[511] != 0xAA) {
                // An empty container may have no EBR yet; later in the chain
                // a missing one is damage.
                if (link != 0)
                    l.refusal = damaged;
                break;
            }
            // The raw sector is kept so that mbr_write_layout can carry over the bytes outside the
            // slots it rewrites.
            l.chain.push_back({at, ebr});
            const mbr_slot data = slot_at(ebr, 0), next = slot_at(ebr, 1);
            // An EBR uses only its first two slots, one for the data and one for the link. The
            // walk goes on despite the refusal, so the partitions further along are still listed.
            if (!slot_empty(slot_at(ebr, 2)) || !slot_empty(slot_at(ebr, 3)) || (!slot_empty(data) && extended_type(data.type)))
                l.refusal = damaged;
            // The data start counts from this EBR, not from the container: an EBR at 102048 with a
            // start of 2048 means sector 104096. An EBR with an empty data slot adds no partition;
            // if it is the first, validate refuses the layout, because the first logical partition
            // must have its EBR at the container's start.
            if (!slot_empty(data))
                l.logicals.push_back({static_cast<std::uint32_t>(5 + l.logicals.size()), at + data.start_lba.get(),
                                      data.sector_count.get(), data.type, data.status, at});
            if (slot_empty(next))
                break;
            if (!extended_type(next.type) || next.start_lba.get() == 0) {
                l.refusal = damaged;
                break;
            }
            // Links count from the container's start, whichever EBR holds them: a container at
            // 2048 and a link of 100000 lead to sector 102048.
            at = l.ext_start + next.start_lba.get();
        }
    }
    // The general checks run only when nothing was found earlier, so a more specific text is not
    // replaced.
    if (l.refusal.empty())
        l.refusal = validate(l);
    return l;
}

void mbr_list(const mbr_layout& l, MemBuf* list, pt_list_form form) {
    list->element_size = sizeof(pt_partition);
    list->count = 0;
    std::vector<pt_partition> rows;
    auto partition_row = [&](const mbr_part& p, std::uint32_t flags) {
        pt_partition r{};
        r.start = static_cast<std::int64_t>(p.start);
        r.size = static_cast<std::int64_t>(p.size);
        r.index = p.number;
        const std::string name = mbr_name_for_type(p.type);
        // The copy stops one byte short of the field, and the zeroed record supplies the
        // terminator.
        std::strncpy(r.type, name.c_str(), sizeof r.type - 1);
        r.flags = flags | ((p.status & 0x80) ? pt_flag_bootable : 0);
        rows.push_back(r);
    };
    auto free_row = [&](std::uint64_t from, std::uint64_t to, std::uint32_t flags) {
        // Callers may pass empty or reversed ranges, which simply produce no row. The row's index
        // stays 0, and mbr_add recognises free space by that.
        to = std::min(to, limit(l));
        if (from >= to)
            return;
        pt_partition r{};
        r.start = static_cast<std::int64_t>(from);
        r.size = static_cast<std::int64_t>(to - from);
        std::strcpy(r.type, "Apple_Free");
        r.flags = flags;
        rows.push_back(r);
    };
    for (const auto& p : l.primaries)
        partition_row(p, 0);
    for (const auto& p : l.logicals)
        partition_row(p, pt_flag_logical);
    // A layout the engine will not change offers no free space.
    if (form == pt_list_form::display && l.refusal.empty()) {
        // With all four slots taken, space outside the container is still shown but marked, and
        // mbr_add passes over it when it looks for a place.
        const std::uint32_t no_entry = used_slots(l).size() >= 4 ? pt_flag_no_entry : 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> outside;
        for (const auto& p : l.primaries)
            outside.push_back({p.start, p.start + p.size});
        if (l.extended_slot >= 0)
            outside.push_back({l.ext_start, ext_end(l)});
        std::sort(outside.begin(), outside.end());
        std::uint64_t cursor = one_mib(l);
        for (const auto& [from, to] : outside) {
            free_row(cursor, from, no_entry);
            // The maximum matters for a partition near the start of the disk: one ending at sector
            // 1000 must not pull the cursor back from 2048.
            cursor = std::max(cursor, to);
        }
        free_row(cursor, l.sectors, no_entry);
        if (l.extended_slot >= 0) {
            // Each gap in the container begins 1 MiB after the previous end, which leaves room for
            // the EBR. With lower at 10000 the gap starts at 12048, and place_ebrs then puts a new
            // partition's EBR at 10000.
            std::uint64_t lower = l.ext_start;
            for (std::size_t i = 0; i < l.logicals.size(); ++i) {
                const mbr_part& p = l.logicals[i];
                // Before the first logical partition one sector stays for the
                // EBR it takes when another comes in front of it.
                free_row(lower + one_mib(l), i == 0 ? p.start - 1 : p.ebr, pt_flag_logical);
                lower = p.start + p.size;
            }
            free_row(lower + one_mib(l), ext_end(l), pt_flag_logical);
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const pt_partition& a, const pt_partition& b) { return a.start < b.start; });
    for (const auto& r : rows)
        if (auto* row = static_cast<pt_partition*>(dynarray_append(list, &r, 1)); !row)
            break;
}

// A start of 0 asks for a place to be found, and only then may size be 0 as well, meaning the
// whole area found. On failure the layout is unchanged and the number reported is 0.
int mbr_add(mbr_layout& l, std::uint64_t start, std::uint64_t size, std::uint8_t type, bool active,
            std::uint32_t* number, std::string* why) {
    if (number)
        *number = 0;
    if (!l.refusal.empty()) {
        set_why(why, l.refusal);
        return -1;
    }
    if (type == 0 || type == mbr_type_gpt_protective || extended_type(type)) {
        set_why(why, "That partition type cannot be added to a master boot record.");
        return -1;
    }
    if (start == 0) {
        // The first free area that holds the size (all of it for size 0).
        MemBuf list = membuf_make(pt_list_increment);
        // The search uses the same rows that a display listing offers, so the 1 MiB margins and
        // the EBR room are already taken into account.
        mbr_list(l, &list, pt_list_form::display);
        for (std::int32_t i = 0; i < list.count && start == 0; ++i) {
            const pt_partition& r = *membuf_at<pt_partition>(list, static_cast<std::size_t>(i));
            if (r.index == 0 && !(r.flags & pt_flag_no_entry) && (size == 0 || static_cast<std::uint64_t>(r.size) >= size)) {
                start = static_cast<std::uint64_t>(r.start);
                if (size == 0)
                    size = static_cast<std::uint64_t>(r.size);
            }
        }
        membuf_free(&list);
    }
    // A search that found nothing also ends here, with start still 0. Testing both values against
    // 32 bits first keeps their sum from overflowing.
    if (start == 0 || size == 0 || start > max_field || size > max_field || start + size > l.sectors) {
        set_why(why, "The new partition does not fit on the disk or in a master boot record's 32-bit fields.");
        return -1;
    }
    mbr_layout edited = l;
    // The start alone decides between logical and primary. A partition that starts inside but runs
    // past the container's end is caught by validate.
    const bool inside = l.extended_slot >= 0 && start >= l.ext_start && start < ext_end(l);
    if (inside) {
        // Status is 0 whatever the caller passed for active, so a logical partition is not marked
        // bootable here. The EBR of 0 makes place_ebrs choose a position.
        mbr_part p{0, start, size, type, 0, 0};
        auto at = std::find_if(edited.logicals.begin(), edited.logicals.end(),
                               [&](const mbr_part& q) { return q.start > start; });
        // The index is taken before the insertion, which may invalidate the iterator. It is used
        // afterwards to find the number that renumbering gave the new partition.
        const std::size_t position = static_cast<std::size_t>(at - edited.logicals.begin());
        edited.logicals.insert(at, p);
        renumber_logicals(edited);
        std::string placed;
        if (!place_ebrs(edited, &placed) || !validate(edited).empty()) {
            set_why(why, "The new logical partition overlaps another area of the extended partition.");
            return -1;
        }
        if (number)
            *number = edited.logicals[position].number;
    } else {
        // The start lies outside the container at this point, so an overlap means the partition
        // begins before it and runs into it.
        if (l.extended_slot >= 0 && overlaps(start, size, l.ext_start, l.ext_size)) {
            set_why(why, "The new partition reaches across the extended partition's edge.");
            return -1;
        }
        const auto used = used_slots(l);
        int slot = 0;
        // The lowest free slot wins: with slots 0 and 2 in use the new partition gets slot 1 and
        // so number 2.
        while (slot < 4 && used.count(slot))
            ++slot;
        if (slot == 4) {
            set_why(why, "All four entries of the master boot record are in use: a new partition can only be added "
                      "inside the extended partition.");
            return -1;
        }
        // At most one primary stays active, so the flag is taken from the others; the remaining
        // bits of their status are kept.
        if (active)
            for (auto& q : edited.primaries)
                q.status = static_cast<std::uint8_t>(q.status & ~0x80);
        mbr_part p{static_cast<std::uint32_t>(slot + 1), start, size, type, static_cast<std::uint8_t>(active ? 0x80 : 0), 0};
        edited.primaries.push_back(p);
        // The list is ordered by number, as the reader builds it, and not by place on the disk.
        std::sort(edited.primaries.begin(), edited.primaries.end(),
                  [](const mbr_part& a, const mbr_part& b) { return a.number < b.number; });
        if (!validate(edited).empty()) {
            set_why(why, "The new partition overlaps another partition.");
            return -1;
        }
        if (number)
            *number = p.number;
    }
    l = std::move(edited);
    return 0;
}

int mbr_remove(mbr_layout& l, std::uint32_t number, std::string* why) {
    if (!l.refusal.empty()) {
        set_why(why, l.refusal);
        return -1;
    }
    auto match = [&](const mbr_part& p) { return p.number == number; };
    if (auto it = std::find_if(l.primaries.begin(), l.primaries.end(), match); it != l.primaries.end()) {
        l.primaries.erase(it);
        return 0;
    }
    if (auto it = std::find_if(l.logicals.begin(), l.logicals.end(), match); it != l.logicals.end()) {
        l.logicals.erase(it);
        // Removing number 5 out of 5, 6 and 7 leaves 5 and 6, so a caller must not reuse numbers
        // it fetched before. The EBR positions stay as they are until mbr_write_layout places
        // them.
        renumber_logicals(l);
        return 0;
    }
    set_why(why, number == static_cast<std::uint32_t>(l.extended_slot + 1)
                  ? "The extended partition holds the logical partitions and is not removed."
                  : "The master boot record has no partition " + std::to_string(number) + ".");
    return -1;
}

// Start and size are the complete new values, not differences, and both must be given even when
// only the type changes. Without a type the old one stays. On failure the layout is left as it
// was.
int mbr_change(mbr_layout& l, std::uint32_t number, std::uint64_t start, std::uint64_t size,
               std::optional<std::uint8_t> type, std::string* why) {
    if (!l.refusal.empty()) {
        set_why(why, l.refusal);
        return -1;
    }
    if (type && (*type == 0 || *type == mbr_type_gpt_protective || extended_type(*type))) {
        set_why(why, "That partition type cannot be given to a partition of a master boot record.");
        return -1;
    }
    if (start == 0 || size == 0 || start > max_field || size > max_field || start + size > l.sectors) {
        set_why(why, "The partition's new place does not fit on the disk or in a master boot record's 32-bit fields.");
        return -1;
    }
    mbr_layout edited = l;
    auto match = [&](const mbr_part& p) { return p.number == number; };
    auto apply = [&](mbr_part& p) {
        p.start = start;
        p.size = size;
        if (type)
            p.type = *type;
    };
    // A partition keeps its kind: a primary moved into the container is refused as an overlap and
    // does not become logical.
    if (auto it = std::find_if(edited.primaries.begin(), edited.primaries.end(), match); it != edited.primaries.end()) {
        apply(*it);
        if (!validate(edited).empty()) {
            set_why(why, "The partition's new place overlaps another partition or the extended partition.");
            return -1;
        }
    } else if (auto it = std::find_if(edited.logicals.begin(), edited.logicals.end(), match);
               it != edited.logicals.end()) {
        // The list is not sorted again, so a logical partition can move only within the gap
        // between its neighbours; past one of them the order check fails.
        apply(*it);
        std::string placed;
        if (!place_ebrs(edited, &placed) || !validate(edited).empty()) {
            set_why(why, "The logical partition's new place lies outside the extended partition or over another "
                      "logical partition.");
            return -1;
        }
    } else {
        set_why(why, "The master boot record has no partition " + std::to_string(number) + ".");
        return -1;
    }
    l = std::move(edited);
    return 0;
}

// The before layout must be what the disk holds now, since unchanged slots and boot code are taken
// from it. The after layout is not const because its EBR positions are settled here.
bool mbr_write_layout(int fd, const mbr_layout& before, mbr_layout& after, std::string* why) {
    if (!place_ebrs(after, why))
        return false;
    const std::uint64_t ss = after.sector_size;

    // Sector 0: each slot takes the partition of its number, the container
    // stays as it is.
    std::array<std::uint8_t, 512> sector0 = before.sector0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t* at = sector0.data() + slots_at + i * 16;
        const std::uint8_t* old = before.sector0.data() + slots_at + i * 16;
        // The container's slot already came along with the copy of sector 0.
        if (i == after.extended_slot)
            continue;
        const auto p = std::find_if(after.primaries.begin(), after.primaries.end(),
                                    [&](const mbr_part& q) { return q.number == static_cast<std::uint32_t>(i + 1); });
        if (p == after.primaries.end())
            put_slot(at, old, false, 0, 0, 0, 0, 0);
        else
            put_slot(at, old, true, p->start, p->size, p->type, p->status, p->start);
    }

    // The chain: each EBR names its partition and links to the next.
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 512>>> chain;
    // Finds the bytes an EBR had when the map was read. A sector that was not an EBR yet gives
    // nothing, and its new EBR is built from zeros, not from whatever data lies there.
    auto as_read = [&](std::uint64_t sector) -> std::optional<std::array<std::uint8_t, 512>> {
        for (const auto& [at, bytes] : before.chain)
            if (at == sector)
                return bytes;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < after.logicals.size(); ++i) {
        const mbr_part& p = after.logicals[i];
        const auto old = as_read(p.ebr);
        std::array<std::uint8_t, 512> ebr{};
        if (old)
            ebr = *old;
        const std::array<std::uint8_t, 512> base = ebr;
        // The slot stores the distance from the EBR to the data, while the CHS bytes are computed
        // from the absolute start.
        put_slot(ebr.data() + slots_at, base.data() + slots_at, true, p.start - p.ebr, p.size, p.type, p.status, p.start);
        if (i + 1 < after.logicals.size()) {
            const mbr_part& n = after.logicals[i + 1];
            // The link counts from the container and spans the next EBR up to the end of its
            // partition. With the container at 2048, the next EBR at 102048 and 50000 sectors of
            // data from 104096, it stores start 100000 and size 52048.
            put_slot(ebr.data() + slots_at + 16, base.data() + slots_at + 16, true, n.ebr - after.ext_start,
                     n.start + n.size - n.ebr, 0x05, 0, n.ebr);
        } else {
            // The last EBR must not keep an old link, or the chain would still lead to a removed
            // partition.
            put_slot(ebr.data() + slots_at + 16, base.data() + slots_at + 16, false, 0, 0, 0, 0, 0);
        }
        ebr[510] = 0x55;
        ebr[511] = 0xAA;
        chain.push_back({p.ebr, ebr});
    }
    // A container left without logical partitions keeps an empty first EBR.
    if (after.logicals.empty() && after.extended_slot >= 0)
        if (const auto old = as_read(after.ext_start)) {
            std::array<std::uint8_t, 512> ebr = *old;
            // These 32 bytes are the data and link slots; the rest of the sector stays. If the
            // container had no EBR when it was read, none is created.
            std::memset(ebr.data() + slots_at, 0, 32);
            chain.push_back({after.ext_start, ebr});
        }

    // What changes, tail first and sector 0 last: until sector 0 or the EBR
    // before it links to a new EBR, the map on the disk is the old one.
    std::vector<std::pair<std::uint64_t, std::array<std::uint8_t, 512>>> writes;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::array<std::uint8_t, 512> now{};
        // An EBR is compared with the disk as it is now, and one that cannot be read counts as
        // changed. Writing an unedited map therefore normally writes nothing.
        if (!pt_pread_exact(fd, it->first * ss, now.data(), now.size()) || now != it->second)
            writes.push_back(*it);
    }
    if (sector0 != before.sector0)
        writes.push_back({0, sector0});
    for (const auto& [sector, bytes] : writes) {
        std::vector<std::uint8_t> whole(ss);
        // Records are 512 bytes but writes cover whole sectors, so on larger sectors the rest is
        // read first to keep it. With 512-byte sectors the record fills the buffer and no read is
        // needed.
        if (ss > 512 && !pt_pread_exact(fd, sector * ss, whole.data(), whole.size())) {
            set_why(why, "A sector of the partition map could not be read.");
            return false;
        }
        std::memcpy(whole.data(), bytes.data(), bytes.size());
        if (!pt_pwrite_exact(fd, sector * ss, whole.data(), whole.size())) {
            set_why(why, "The partition map could not be written.");
            return false;
        }
    }
    if (!writes.empty() && ::fsync(fd) != 0) {
        set_why(why, "The partition map could not be written.");
        return false;
    }
    return true;
}

// Offsets and lengths are in bytes here, while the layout counts sectors.
std::vector<pt_kernel_partition> mbr_kernel_table(const mbr_layout& l) {
    std::vector<pt_kernel_partition> table;
    const std::uint64_t ss = l.sector_size;
    for (const auto& p : l.primaries)
        table.push_back({p.number, p.start * ss, p.size * ss});
    // The container is listed with only its first bytes, not its full size: 1024 bytes with
    // 512-byte sectors, 4096 with 4096-byte ones, and never more than it really has.
    if (l.extended_slot >= 0)
        table.push_back({static_cast<unsigned>(l.extended_slot + 1), l.ext_start * ss,
                         std::min<std::uint64_t>(l.ext_size * ss, std::max<std::uint64_t>(ss, 1024))});
    for (const auto& p : l.logicals)
        table.push_back({p.number, p.start * ss, p.size * ss});
    return table;
}
