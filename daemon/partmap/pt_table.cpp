/*
 * Lists and edits a disk's partition map through one pt_table handle, choosing the Apple, GPT or
 * MBR engine by the handle's type. The schemes differ in when they write: Apple edits change a map
 * held in memory until pt_write_apple_map, while a GPT or MBR edit opens the device, compares,
 * edits and writes within a single call. If the handle carries an expected digest, the map is
 * compared with it before a write, and a mismatch sets table->changed and writes nothing. Callers
 * count in 512-byte units and the engines in blocks, so requests are converted on the way in and
 * listed rows on the way out.
 */
#include "daemon/partmap/pt_table.h"

#include "daemon/partmap/gpt.h"
#include "daemon/partmap/mbr_map.h"
#include "daemon/partmap/pt_digest.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/runner/mem_buf.h"
#include "daemon/runner/trace_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Falls back to 512 when the device cannot be opened or its size cannot be had, so callers always
// get a usable divisor.
std::uint32_t read_block_size(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 512;
    const std::uint32_t bs = pt_device_block_size(fd);
    ::close(fd);
    return bs ? bs : 512;
}

bool is_gpt(int type) {
    return type == pt_type_gpt || type == pt_type_gpt_hybrid;
}

// Whether the map on the disk is still the one the caller read: compared
// on the descriptor (or media) that will be written, before any write.
bool map_unchanged(pt_table* table, const std::optional<std::string>& now) {
    // Cleared on each comparison, so after a failed operation it tells whether a changed map was
    // the cause of that failure and not of an earlier one.
    table->changed = false;
    if (!table->expected_digest)
        return true;
    // A digest that could not be computed counts as a change: with an expected digest set, nothing
    // is written unless the match is proven.
    if (now && *now == *table->expected_digest)
        return true;
    table->changed = true;
    trace_printf("%s: the partition map changed since it was read: nothing written", table->path.c_str());
    return false;
}

bool gpt_unchanged(pt_table* table, int fd) {
    // The digest is read from the disk only if there is something to compare it with.
    return map_unchanged(table, table->expected_digest ? pt_map_digest(fd) : std::nullopt);
}

// A GPT operation inside one exclusive open of the device, after the map
// was compared.
int with_gpt(pt_table* table, const std::function<int(int fd)>& operation) {
    const int fd = gpt_open_device(table->path.c_str());
    if (fd < 0)
        return -1;
    // The open descriptor is visible in the handle only while the operation runs; it goes back to
    // -1 once the device is closed.
    table->gpt_fd = fd;
    // A changed map and a failed operation both give -1; table->changed tells them apart.
    const int result = gpt_unchanged(table, fd) ? operation(fd) : -1;
    gpt_close_device(fd);
    table->gpt_fd = -1;
    return result;
}

// An MBR edit inside one exclusive open of the device, after the map was
// compared: the layout is read under that open, edited, and what changed is
// written; the kernel is told afterwards.
int with_mbr(pt_table* table, const std::function<int(mbr_layout&)>& edit) {
    // A message left by an earlier edit would otherwise be traced, and reported, as the reason for
    // this one.
    table->why.clear();
    const int fd = pt_retry_open(table->path.c_str(), O_RDWR, 0);
    if (fd < 0) {
        table->why = "The drive could not be opened for writing.";
        return -1;
    }
    int result = -1;
    // When the map changed, why stays empty and table->changed carries the reason.
    if (map_unchanged(table, table->expected_digest ? pt_map_digest(fd) : std::nullopt)) {
        const auto layout = mbr_read_layout(fd);
        if (!layout) {
            table->why = "The master boot record could not be read.";
        } else {
            // The edit works on a copy, because the writer needs the old layout beside the new one
            // to know what changed.
            mbr_layout edited = *layout;
            // A refused edit stops before the write, so a failure in the callback leaves the disk
            // as it was.
            if (edit(edited) == 0 && mbr_write_layout(fd, *layout, edited, &table->why)) {
                result = 0;
                // Called only after a successful write and while the descriptor is still open. Its
                // answer is not passed on, since the table is already on the disk; a partition
                // that is in use may keep its old extent in the kernel.
                pt_tell_kernel(fd, mbr_kernel_table(edited));
            }
        }
    }
    if (!table->why.empty())
        trace_printf("%s: %s", table->path.c_str(), table->why.c_str());
    ::close(fd);
    return result;
}

int mbr_listing(int fd, MemBuf* list, pt_list_form form) {
    const auto layout = mbr_read_layout(fd);
    if (!layout)
        return -1;
    mbr_list(*layout, list, form);
    return 0;
}

}  // namespace

// Tests the schemes from the most specific to the least: a GPT disk also carries a boot signature
// in its first sector, so the MBR test has to come last.
int pt_detect_type(int fd) {
    std::uint32_t bs = pt_device_block_size(fd);
    if (bs == 0)
        bs = 512;
    // The buffer holds two blocks of at most 4096 bytes, enough for block 0 and the GPT header in
    // block 1. Larger blocks would put the header test past its end.
    if (bs > 4096)
        return pt_type_unknown;
    std::uint8_t head[8192];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        // The full 8192 bytes are required, so a device or image shorter than that is reported as
        // unknown.
        if (r <= 0)
            return pt_type_unknown;
        got += static_cast<std::size_t>(r);
    }
    if (head[0] == 'E' && head[1] == 'R') {
        // The Apple driver descriptor stores its block size big-endian: bytes 02 00 give 512, and
        // the first map entry is then looked for at offset 512. The bound of 4096 keeps both
        // signature bytes inside the buffer.
        const std::uint32_t map_block = std::uint32_t{head[2]} << 8 | head[3];
        if (map_block <= 4096 && head[map_block] == 'P' && head[map_block + 1] == 'M')
            return pt_type_apm;
    }
    if (std::memcmp(head + bs, "EFI PART", 8) == 0) {
        // The type bytes of the four MBR entries: the table begins at 446, each entry is 16 bytes
        // and the type is at its offset 4. A used entry that is not the protective type makes the
        // MBR a hybrid.
        for (const std::size_t at : {450u, 466u, 482u, 498u})
            if (head[at] != 0 && head[at] != partmap::mbr_type_gpt_protective)
                return pt_type_gpt_hybrid;
        return pt_type_gpt;
    }
    if (head[510] == 0x55 && head[511] == 0xAA)
        return pt_type_mbr;
    return pt_type_unknown;
}

// For GPT and MBR the handle keeps no descriptor, and each later call opens the device by path.
// Given one of those types explicitly, a path that cannot be opened therefore still yields a
// handle, and the failure shows only in the first operation.
std::unique_ptr<pt_table> pt_open(const char* path, int type, int mode) {
    auto table = std::make_unique<pt_table>();
    table->path = path ? path : "";
    // If the device cannot be opened here, the type stays unknown and the function ends by
    // returning null.
    if (type == pt_type_unknown) {
        const int fd = ::open(table->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            type = pt_detect_type(fd);
            ::close(fd);
        }
    }
    table->type = type;
    table->mode = mode;
    table->new_partition = 0;
    table->block_size = read_block_size(table->path);
    if (type == pt_type_apm) {
        trace_verbose_printf("Opening Apple partition table %s", table->path.c_str());
        table->apm = apm_open_map(table->path.c_str(), mode);
        if (!table->apm) {
            trace_verbose_printf("Failed");
            return nullptr;
        }
        // Listing rows and requests count in the map's blocks.
        table->block_size = table->apm->logical_block_size;
        return table;
    }
    if (is_gpt(type)) {
        trace_verbose_printf("Opening GUID partition table %s", table->path.c_str());
        map_delete();
        return table;
    }
    if (type == pt_type_mbr) {
        trace_verbose_printf("Opening master boot record %s", table->path.c_str());
        return table;
    }
    trace_printf("Unknown table type %d", type);
    return nullptr;
}

// Must be called after Apple edits for them to reach the disk. It answers true for the other
// schemes, whose edits are already written, and for a handle without a map.
bool pt_write_apple_map(pt_table* table) {
    if (!table || table->type != pt_type_apm || !table->apm)
        return true;
    // The digest is taken through the open map, so the comparison is made on the media that will
    // be written.
    if (table->expected_digest && !map_unchanged(table, pt_map_digest(*table->apm)))
        return false;
    return apm_write_map(table->apm.get()) == 0;
}

void pt_close(std::unique_ptr<pt_table>& handle) {
    // Ownership moves to a local first, so the caller's pointer is null from here on and closing
    // the same handle twice does nothing.
    std::unique_ptr<pt_table> table = std::move(handle);
    handle.reset();
    if (!table)
        return;
    trace_verbose_printf("Closing partition table %s", table->path.c_str());
    if (table->type == pt_type_apm)
        table->apm.reset();
    else if (is_gpt(table->type))
        map_delete();
    // After a read-write session, waits until the device can be opened again, for up to about 3
    // seconds, so that a caller's next open is less likely to find it busy. A timeout is not
    // reported. The Apple map is released first, as a map still open could hold up the wait.
    if ((table->mode & O_ACCMODE) == O_RDWR) {
        const int fd = pt_waitopen(table->path.c_str());
        if (fd >= 0)
            ::close(fd);
    }
}

// The listers are passed to pt_get_partitions as functions, so the choice of rows stays apart from
// opening the device and converting units.
pt_listers pt_display_listers() {
    return {[](apm_map* map, MemBuf* list) { return apm_list_partitions(map, list, pt_list_form::display); },
            [](int fd, MemBuf* list) { return gpt_get_partitions(fd, list, pt_list_form::display); },
            [](int fd, MemBuf* list) { return mbr_listing(fd, list, pt_list_form::display); }};
}

pt_listers pt_complete_listers() {
    return {[](apm_map* map, MemBuf* list) { return apm_list_partitions(map, list, pt_list_form::complete); },
            [](int fd, MemBuf* list) { return gpt_get_partitions(fd, list, pt_list_form::complete); },
            [](int fd, MemBuf* list) { return mbr_listing(fd, list, pt_list_form::complete); }};
}

// Gives 8 for 4096-byte blocks and 1 for 512. A size that is not a multiple of 512 also gives 1,
// which leaves positions unconverted and never makes the divisor zero.
std::int64_t pt_units_per_block(std::uint32_t block_size) {
    return block_size > 512 && block_size % 512 == 0 ? block_size / 512 : 1;
}

// Rounds inward, so the resulting blocks never reach outside the requested range. With 4096-byte
// blocks, start 10 and size 30 cover units 10 to 39: the start becomes block 2, the end block 5,
// and the size 3. On false the request is unchanged.
bool pt_units_to_blocks(pt_partition& request, std::uint32_t block_size) {
    const std::int64_t r = pt_units_per_block(block_size);
    if (request.start < 0 || request.size < 0)
        return false;
    if (r == 1)
        return true;
    const std::int64_t start = request.start == 0 ? 0 : (request.start + r - 1) / r;
    // A size of zero is passed on as zero and is not taken for a range that is too small.
    std::int64_t size = 0;
    if (request.size != 0) {
        const std::int64_t end = (request.start + request.size) / r;  // first block past the range
        // A range that holds no whole block is refused: units 1 to 7 with 4096-byte blocks have
        // both start and end at block 1.
        size = end - start;
        if (size <= 0)
            return false;
    }
    request.start = start;
    request.size = size;
    return true;
}

// Exact, unlike the way in: block 256 of 4096 bytes becomes unit 2048.
void pt_blocks_to_units(pt_partition& row, std::uint32_t block_size) {
    const std::int64_t r = pt_units_per_block(block_size);
    row.start *= r;
    row.size *= r;
}

// The list should arrive empty, since every row in it is converted at the end, including rows that
// were there before the call.
int pt_get_partitions(pt_table* table, MemBuf* list, const pt_listers& listers) {
    if (!table || !list)
        return -1;
    int result = -1;
    if (table->type == pt_type_apm) {
        result = listers.apm ? listers.apm(table->apm.get(), list) : -1;
    } else if (is_gpt(table->type)) {
        const int fd = gpt_open_device_readonly(table->path.c_str());
        if (fd < 0)
            return -1;
        table->gpt_fd = fd;
        result = listers.gpt ? listers.gpt(fd, list) : -1;
        // The saved copy is refreshed on each GPT listing and zeroed when the flag is off, so no
        // older MBR lingers in the handle.
        if (table->flags & pt_keep_hybrid_mbr)
            gpt_save_mbr(fd, table->saved_mbr);
        else
            std::memset(table->saved_mbr, 0, sizeof table->saved_mbr);
        gpt_close_device(fd);
        table->gpt_fd = -1;
    } else if (table->type == pt_type_mbr) {
        const int fd = ::open(table->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        result = listers.mbr ? listers.mbr(fd, list) : -1;
        ::close(fd);
    }
    if (result != 0)
        return result;
    // A lister may fill the list with another kind of element; only pt_partition rows have
    // positions to convert.
    if (list->element_size == sizeof(pt_partition))
        for (std::int32_t i = 0; i < list->count; ++i)
            pt_blocks_to_units(*membuf_at<pt_partition>(*list, static_cast<std::size_t>(i)), table->block_size);
    return 0;
}

// On success table->new_partition holds the number of the new entry, and on failure it is 0. An
// Apple entry exists only in memory until the map is written.
int pt_add_partition(pt_table* table, const pt_partition& request) {
    if (!table)
        return -1;
    table->new_partition = 0;
    pt_partition r = request;
    // The request may come with its text fields filled to the last byte; terminating the copy
    // makes them usable as C strings below.
    r.name[sizeof r.name - 1] = 0;
    r.type[sizeof r.type - 1] = 0;
    if (!pt_units_to_blocks(r, table->block_size)) {
        trace_printf("Adding partition name=%s, type=%s, start=%lld, size=%lld: the range holds no whole block",
                     r.name, r.type, static_cast<long long>(request.start), static_cast<long long>(request.size));
        return -1;
    }
    trace_verbose_printf("Adding partition name=%s, type=%s, start=%lld, size=%lld", r.name, r.type,
                         static_cast<long long>(r.start), static_cast<long long>(r.size));
    int result = -1;
    if (table->type == pt_type_apm) {
        // Map entries hold 32-bit block numbers: a request beyond them is
        // refused rather than cut to another place on the disk.
        if (r.start <= 0xFFFFFFFFLL && r.size <= 0xFFFFFFFFLL && table->apm) {
            const char* name = std::strcmp(r.name, "MSDOS") == 0 ? "DOS_FAT_32" : r.name;
            // A Windows type by its listing name becomes the map's own, as a
            // change and a rebuild write it.
            const char* type = std::strcmp(r.type, "MSDOS") == 0 ? "DOS_FAT_32"
                               : std::strcmp(r.type, "ExFAT") == 0 || std::strcmp(r.type, "NTFS") == 0
                                   ? "Windows_NTFS"
                                   : r.type;
            std::uint32_t number = 0;
            if (apm_add_partition(name, type, static_cast<std::uint32_t>(r.start),
                                  static_cast<std::uint32_t>(r.size), table->apm.get(), &number)) {
                table->new_partition = number;
                result = 0;
            }
        }
    } else if (is_gpt(table->type)) {
        std::uint32_t number = 0;
        result = with_gpt(table, [&](int fd) { return gpt_addpi(fd, r, &number); });
        table->new_partition = result == 0 ? number : 0;
    } else if (table->type == pt_type_mbr) {
        // The type name is resolved before the device is opened, so an unknown name costs no
        // exclusive open.
        const int type = mbr_type_for_name(r.type);
        if (type < 0) {
            table->why = std::string("A master boot record has no partition type ") + r.type + ".";
        } else {
            std::uint32_t number = 0;
            result = with_mbr(table, [&](mbr_layout& layout) {
                return mbr_add(layout, static_cast<std::uint64_t>(r.start), static_cast<std::uint64_t>(r.size),
                               static_cast<std::uint8_t>(type), (r.flags & pt_flag_bootable) != 0, &number, &table->why);
            });
            table->new_partition = result == 0 ? number : 0;
        }
    }
    trace_verbose_printf("New partition number = %d", static_cast<int>(table->new_partition));
    if (result != 0)
        trace_verbose_printf("Failed");
    return result;
}

int pt_delete_partition(pt_table* table, std::uint32_t index) {
    if (!table)
        return -1;
    trace_verbose_printf("Deleting partition %d", static_cast<int>(index));
    int result = -1;
    if (table->type == pt_type_apm) {
        // The index is looked up in the map in memory, so it has to be a number from the current
        // state of the map, after any edits not yet written.
        apm_entry* entry = apm_find_entry(table->apm.get(), index);
        result = entry ? apm_delete_partition(entry) : -1;
    } else if (is_gpt(table->type)) {
        result = with_gpt(table, [&](int fd) { return gpt_remove(fd, index); });
    } else if (table->type == pt_type_mbr) {
        result = with_mbr(table, [&](mbr_layout& layout) { return mbr_remove(layout, index, &table->why); });
    }
    if (result != 0)
        trace_verbose_printf("Failed");
    return result;
}

// Start and size are required even when only the type or name changes, and they are in 512-byte
// units as the listing gives them.
int pt_change_partition(pt_table* table, std::uint32_t index, const pt_entry_change& change) {
    if (!table || index == 0)
        return -1;
    // A place that is not whole device blocks would move the data's start.
    const std::int64_t r = pt_units_per_block(table->block_size);
    // Unlike an add, a change is not rounded. With 4096-byte blocks, start 2048 becomes block 256,
    // while 2052 is refused because 2052 leaves a remainder of 4 when divided by 8.
    if (change.start <= 0 || change.size <= 0 || change.start % r != 0 || change.size % r != 0) {
        trace_printf("Changing partition %u: start %lld and size %lld are not whole blocks", index,
                     static_cast<long long>(change.start), static_cast<long long>(change.size));
        return -1;
    }
    const std::int64_t start = change.start / r, size = change.size / r;
    trace_verbose_printf("Changing partition %u: start=%lld, size=%lld", index, static_cast<long long>(start),
                         static_cast<long long>(size));
    if (table->type == pt_type_apm) {
        apm_entry* entry = apm_find_entry(table->apm.get(), index);
        if (!entry)
            return -1;
        // The listing's names of the two Windows types are kept as they are.
        const std::string current = entry->type();
        const std::string shown = current == "DOS_FAT_32" ? "MSDOS" : current == "Windows_NTFS" ? "NTFS" : current;
        // The type counts as kept if it is absent, is the name the listing shows, or is the map's
        // own name, so sending a listed row back does not retype the entry.
        const bool keep_type = !change.type || *change.type == shown || *change.type == current;
        // Tested before the entry is touched, so this refusal leaves the map in memory as it was.
        if (change.unique_guid || change.gpt_name || change.attributes) {
            trace_printf("Changing partition %u: an Apple map entry has no GUID, GPT name or attributes", index);
            return -1;
        }
        // The Windows types by their listing names become the map's own, as
        // a rebuild names them.
        std::string type = change.type.value_or("");
        if (type == "MSDOS")
            type = "DOS_FAT_32";
        else if (type == "ExFAT" || type == "NTFS")
            type = "Windows_NTFS";
        // Null stands for a part to leave alone. The retype comes first, so when the move fails
        // the entry may already have its new type or name in memory; after -1 the map should not
        // go on to pt_write_apple_map.
        if (apm_retype_entry(entry, keep_type ? nullptr : type.c_str(), change.name ? change.name->c_str() : nullptr) != 0 ||
            apm_move_entry(entry, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(size)) != 0)
            return -1;  // in memory only: the map is not written
        table->new_partition = entry->number;
        return 0;
    }
    if (table->type == pt_type_mbr) {
        // An empty name is accepted as no name, so a caller may pass back the blank name of an MBR
        // row.
        if (change.unique_guid || change.gpt_name || change.attributes || (change.name && !change.name->empty())) {
            table->why = "The entries of a master boot record have no unique GUID, name or attributes.";
            trace_printf("Changing partition %u: %s", index, table->why.c_str());
            return -1;
        }
        return with_mbr(table, [&](mbr_layout& layout) {
            // Stays empty if the type is to be kept, and mbr_change is then given no type byte.
            std::optional<std::uint8_t> byte;
            if (change.type) {
                // Both lists are searched because a number may belong to a primary or a logical
                // partition. If none has it, the name is resolved as a new type and mbr_change
                // settles what becomes of the index.
                std::optional<std::uint8_t> current;
                for (const auto* part : {&layout.primaries, &layout.logicals})
                    for (const auto& p : *part)
                        if (p.number == index)
                            current = p.type;
                // The type the listing shows keeps the entry's own byte.
                if (!current || !mbr_name_keeps_type(*change.type, *current)) {
                    const int type = mbr_type_for_name(*change.type);
                    if (type < 0) {
                        table->why = "A master boot record has no partition type " + *change.type + ".";
                        return -1;
                    }
                    byte = static_cast<std::uint8_t>(type);
                }
            }
            const int result = mbr_change(layout, index, static_cast<std::uint64_t>(start),
                                          static_cast<std::uint64_t>(size), byte, &table->why);
            // Set inside the callback, before the layout is written, so it is meaningful only if
            // the whole call answers 0.
            table->new_partition = result == 0 ? index : 0;
            return result;
        });
    }
    if (!is_gpt(table->type))
        return -1;
    if (change.name) {
        trace_printf("Changing partition %u: a GPT entry's name is given as its stored units", index);
        return -1;
    }
    static const std::array<std::uint8_t, 16> zero{};
    // Refused before the device is opened: a zero GUID could not identify the partition.
    if (change.unique_guid && *change.unique_guid == zero)
        return -1;
    // Everything below runs on the one exclusive descriptor, so the type read for comparison and
    // the entry being changed come from the same state of the disk.
    return with_gpt(table, [&](int fd) {
        gpt_entry_change c;
        c.start = start;
        c.size = size;
        c.unique_guid = change.unique_guid;
        c.name = change.gpt_name;
        c.attributes = change.attributes;
        // The current type is fetched only when the caller names one. Without it, type_guid stays
        // unset in the request.
        if (change.type) {
            MemBuf list = membuf_make(pt_list_increment);
            // The complete form is used because the entry may be one that the display form leaves
            // out. If the listing yields no such row, listed stays empty and the type is resolved
            // from its name.
            gpt_get_partitions(fd, &list, pt_list_form::complete);
            std::string listed;
            for (std::int32_t i = 0; i < list.count; ++i) {
                const pt_partition& row = *membuf_at<pt_partition>(list, static_cast<std::size_t>(i));
                // Bounded by the field's size, so the copy stops at its end even without a
                // terminator.
                if (row.index == index)
                    listed.assign(row.type, strnlen(row.type, sizeof row.type));
            }
            membuf_free(&list);
            // If the name matches the listed one, the GUID is left alone, so an entry whose type
            // has no entry in the name table keeps its exact type.
            if (*change.type != listed) {
                std::array<std::uint8_t, 16> guid{};
                const gpt_type_row* row = gpt_type_for_name(change.type->c_str());
                // A known name supplies its own GUID; any other text must itself be a GUID. The
                // all-zero one is refused because GPT uses it as the type of an unused entry, so
                // writing it would drop the partition from the table.
                if (!(row ? partmap::uuid_parse(row->guid, guid.data())
                          : partmap::uuid_parse(change.type->c_str(), guid.data())) ||
                    guid == zero) {
                    trace_printf("Changing partition %u: unknown type %s", index, change.type->c_str());
                    return -1;
                }
                c.type_guid = guid;
            }
        }
        const int result = gpt_change(fd, index, c);
        table->new_partition = result == 0 ? index : 0;
        return result;
    });
}
