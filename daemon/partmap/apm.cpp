/*
 * Reads, edits and writes Apple partition maps. Opening stacks a 512-byte view on the device,
 * reads block 0 and the entries after it, and builds an in-memory map that owns both the entries
 * and the media. Edits change only that map; nothing reaches the disk until apm_write_map, which
 * then has the kernel told of the new table. Entries are kept in two orders: map order, which
 * gives their numbers and disk positions, and by_start, a list of plain pointers that must be
 * rebuilt after every structural change.
 */
#include "daemon/partmap/apm.h"

#include "base/utilities.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/runner/mem_buf.h"
#include "daemon/runner/trace_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

using namespace partmap;

namespace {

constexpr std::uint32_t logical_512 = 512;
// Entries hold 32-bit block numbers: a map reaches no further.
constexpr std::uint64_t max_map_blocks = 0xFFFFFFFFu;

// An engine error: the message, then the system's text when there is an
// error number.
void apm_error(int error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void apm_error(int error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_vprintf(format, args);
    va_end(args);
    if (error != 0) {
        char buf[256];
        kt_strerror_r(error, buf, sizeof buf);
        trace_printf("%s", buf);
    }
}

// Types are compared as the map's readers do: without regard to case, and
// no further than the 32 bytes of the field.
bool type_is(const apm_entry& e, const char* type) {
    // The bound matters for safety as well as meaning: a type that fills all 32 bytes has no
    // terminating zero.
    return strncasecmp(e.record.type, type, sizeof e.record.type) == 0;
}

std::string field_text(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// Clears the whole field first, so no remains of a longer old text are written to disk. A null
// text leaves it empty, and a text of the full size is stored without a terminator.
void set_field(char* field, std::size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text)
        std::memcpy(field, text, strnlen(text, size));
}

// ---- device media -------------------------------------------------------

class device_media final : public apm_media {
public:
    // Takes over the descriptor, which the destructor closes. A size of 0 means unknown and
    // switches off the range check in read.
    device_media(int fd, std::uint32_t block_size, std::uint64_t size) : fd_(fd) {
        block_size_ = block_size;
        size_ = size;
    }
    ~device_media() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool read(std::uint64_t offset, std::uint64_t count, void* buffer) override {
        if (block_size_ == 0 || count % block_size_ != 0) {
            std::fputs("bad size\n", stderr);
            return false;
        }
        if (offset % block_size_ != 0) {
            std::fputs("bad offset\n", stderr);
            return false;
        }
        // Written as a subtraction so that a huge offset plus count cannot wrap round and pass the
        // test.
        if (size_ != 0 && (offset > size_ || count > size_ - offset)) {
            std::fputs("offset+count too large\n", stderr);
            return false;
        }
        return transfer(offset, count, static_cast<char*>(buffer), false);
    }
    bool write(std::uint64_t offset, std::uint64_t count, const void* buffer) override {
        // Unlike read, there is no upper bound here: an image file may grow, and size_ then
        // follows the furthest byte written.
        if (block_size_ == 0 || count % block_size_ != 0 || offset % block_size_ != 0)
            return false;
        if (!transfer(offset, count, static_cast<char*>(const_cast<void*>(buffer)), true))
            return false;
        size_ = std::max(size_, offset + count);
        return true;
    }
    void reload() override {
        // The kernel's view of the map: every entry is a partition numbered
        // by its map position (as its Apple map reader counts them).
        if (!map_)
            return;
        // The kernel's table is in bytes while entries count logical blocks: an entry starting at
        // block 64 with 512-byte blocks is passed as 32768.
        std::vector<pt_kernel_partition> table;
        for (const auto& e : map_->entries)
            table.push_back({e->number, e->start() * map_->logical_block_size, e->count() * map_->logical_block_size});
        ::fsync(fd_);
        pt_tell_kernel(fd_, table);
    }
    // A borrowed pointer. The map owns this media through the 512-byte view, so it outlives any
    // use by reload.
    void attach(const apm_map* map) { map_ = map; }

private:
    bool transfer(std::uint64_t offset, std::uint64_t count, char* buffer, bool writing) {
        return writing ? pt_pwrite_exact(fd_, offset, buffer, count) : pt_pread_exact(fd_, offset, buffer, count);
    }

    int fd_;
    const apm_map* map_ = nullptr;
};

// ---- 512-byte view --------------------------------------------------------

class reblock_media final : public apm_media {
public:
    // A bounce buffer of one device block is needed only when device blocks are larger than 512
    // bytes. Smaller or equal ones are passed straight through.
    explicit reblock_media(std::unique_ptr<apm_media> other) : other_(std::move(other)) {
        block_size_ = logical_512;
        size_ = other_->size();
        if (other_->block_size() > logical_512)
            buffer_.resize(other_->block_size());
    }
    apm_media& inner() { return *other_; }

    bool read(std::uint64_t offset, std::uint64_t count, void* out) override {
        const std::uint32_t bs = other_->block_size();
        if (bs <= logical_512)
            return other_->read(offset, count, out);
        char* dst = static_cast<char*>(out);
        while (count > 0) {
            // Splits the request at device block borders. With 2048-byte blocks, offset 1536 and
            // count 1024 give first block 0, within 1536, take 512, then block 2048, within 0,
            // take 512.
            const std::uint64_t block = offset / bs * bs;
            const std::uint64_t within = offset - block;
            const std::uint64_t take = std::min<std::uint64_t>(count, bs - within);
            // A complete, aligned block goes directly to the caller's memory; anything less passes
            // through the buffer.
            if (within == 0 && take == bs) {
                if (!other_->read(block, bs, dst))
                    return false;
            } else {
                if (!other_->read(block, bs, buffer_.data()))
                    return false;
                std::memcpy(dst, buffer_.data() + within, take);
            }
            dst += take;
            offset += take;
            count -= take;
        }
        return true;
    }
    // Works block by block, so a failure part of the way leaves the earlier blocks already
    // written.
    bool write(std::uint64_t offset, std::uint64_t count, const void* in) override {
        const std::uint32_t bs = other_->block_size();
        if (bs <= logical_512) {
            const bool ok = other_->write(offset, count, in);
            size_ = other_->size();
            return ok;
        }
        const char* src = static_cast<const char*>(in);
        while (count > 0) {
            const std::uint64_t block = offset / bs * bs;
            const std::uint64_t within = offset - block;
            const std::uint64_t take = std::min<std::uint64_t>(count, bs - within);
            // A full block needs no read first, since all of its old content is replaced.
            if (within == 0 && take == bs) {
                if (!other_->write(block, bs, src))
                    return false;
            } else {
                // Partial device block: read, change the wanted part, write.
                if (!other_->read(block, bs, buffer_.data()))
                    return false;
                std::memcpy(buffer_.data() + within, src, take);
                if (!other_->write(block, bs, buffer_.data()))
                    return false;
            }
            src += take;
            offset += take;
            count -= take;
        }
        // The write may have extended the device's size, so the view copies it again.
        size_ = other_->size();
        return true;
    }
    void reload() override { other_->reload(); }

private:
    std::unique_ptr<apm_media> other_;
    std::vector<char> buffer_;
};

// ---- the map in memory ------------------------------------------------------

bool entry_holds_driver(const apm_map& map, const apm_entry& e, std::size_t* which = nullptr) {
    if (!map.block0)
        return false;
    // Block 0 lists drivers in physical blocks, entries use logical ones. With 2048 and 512 the
    // scale is 4, so a driver at 16 of size 8 covers logical blocks 64 to 96.
    const std::uint64_t scale = map.physical_block_size / map.logical_block_size;
    // The count comes from disk and may exceed the array, so it is capped before being used as a
    // loop bound.
    const std::size_t drivers = std::min<std::size_t>(map.block0->driver_count.get(), apm_max_drivers);
    for (std::size_t i = 0; i < drivers; ++i) {
        const auto& d = map.block0->drivers[i];
        const std::uint64_t start = std::uint64_t{d.start.get()} * scale;
        const std::uint64_t end = (std::uint64_t{d.start.get()} + d.size.get()) * scale;
        // The driver must lie wholly inside the entry; a partial overlap does not count.
        if (start >= e.start() && end <= e.end()) {
            if (which)
                *which = i;
            return true;
        }
    }
    return false;
}

// Holds plain pointers into entries, so it must run after any insertion or removal and after any
// start change, before by_start is used again.
void sort_by_start(apm_map& map) {
    map.by_start.clear();
    for (auto& e : map.entries)
        map.by_start.push_back(e.get());
    // Stable, so entries with the same start keep their map order.
    std::stable_sort(map.by_start.begin(), map.by_start.end(),
                     [](const apm_entry* a, const apm_entry* b) { return a->start() < b->start(); });
}

// Numbers 1..n in map order, n in every entry.
void renumber(apm_map& map) {
    const auto n = static_cast<std::uint32_t>(map.entries.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        // The number is also the logical block the entry is written to, so numbers must stay dense
        // and start at 1, as block 0 is not an entry.
        map.entries[i]->number = i + 1;
        map.entries[i]->record.map_entries.set(n);
    }
    sort_by_start(map);
}

// Builds an entry that is not yet in the map: the caller inserts it, and renumber gives it its
// number and entry count. Start and count are narrowed to 32 bits, so they must already fit.
std::unique_ptr<apm_entry> make_entry(apm_map& map, const char* name, const char* type, std::uint64_t start,
                                      std::uint64_t count, std::uint32_t status) {
    auto e = std::make_unique<apm_entry>();
    std::memset(&e->record, 0, sizeof e->record);
    e->record.signature.set(apm_entry_signature);
    set_field(e->record.name, sizeof e->record.name, name);
    set_field(e->record.type, sizeof e->record.type, type);
    e->record.start.set(static_cast<std::uint32_t>(start));
    e->record.block_count.set(static_cast<std::uint32_t>(count));
    e->record.data_start.set(0);
    e->record.data_count.set(static_cast<std::uint32_t>(count));
    e->record.status.set(status);
    e->map = &map;
    return e;
}

// Answers entries.size() for an entry that is not in the map. Callers use the result as an index,
// so they must pass a current entry.
std::size_t position_of(const apm_map& map, const apm_entry* e) {
    for (std::size_t i = 0; i < map.entries.size(); ++i)
        if (map.entries[i].get() == e)
            return i;
    return map.entries.size();
}

// Keeps the data area equal to the whole extent, so any separate data offset the record had is
// lost. apm_move_entry refuses such entries for that reason.
void set_extent(apm_entry& e, std::uint64_t start, std::uint64_t count) {
    e.record.start.set(static_cast<std::uint32_t>(start));
    e.record.block_count.set(static_cast<std::uint32_t>(count));
    e.record.data_start.set(0);
    e.record.data_count.set(static_cast<std::uint32_t>(count));
}

// The map's room for entries: its own entry's block count, or the media
// when it has none.
std::uint64_t room(const apm_map& map) {
    // A negative capacity means that no Apple_partition_map entry has set the limit yet, as while
    // a new map is being built.
    return map.capacity >= 0 ? static_cast<std::uint64_t>(map.capacity) : map.media_blocks;
}

// First unreadable logical block of media of unknown size.
std::uint64_t probe_media_blocks(apm_media& media) {
    char block[512];
    auto readable = [&](std::uint64_t b) { return media.read(b * 512, 512, block); };
    // The search keeps good readable and bad unreadable, block 0 being assumed good. On media of
    // 3000 blocks, 1024 reads and 1048576 does not, and halving ends at good 2999 and bad 3000.
    std::uint64_t good = 0, bad = 1024;
    if (readable(bad)) {
        good = bad;
        bad = 1024 * 1024;
        while (readable(bad)) {
            good = bad;
            if (bad > (std::uint64_t{1} << 40))
                return bad;  // beyond any map's 32-bit reach
            bad *= 2;
        }
    }
    while (bad - good > 1) {
        const std::uint64_t mid = good + (bad - good) / 2;
        (readable(mid) ? good : bad) = mid;
    }
    // Blocks count from 0, so the first unreadable one equals the number of readable blocks.
    return bad;
}

}  // namespace

std::string apm_entry::type() const {
    return field_text(record.type, sizeof record.type);
}

std::string apm_entry::name() const {
    return field_text(record.name, sizeof record.name);
}

std::unique_ptr<apm_media> apm_open_media(const char* path, int flags, mode_t mode) {
    const int fd = pt_retry_open(path, flags, mode);
    if (fd < 0) {
        apm_error(errno, "can't open %s", path);
        return nullptr;
    }
    std::uint32_t block_size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t size = 0;
    if (pt_device_geometry(fd, &block_size, &blocks)) {
        size = blocks * block_size;
    } else {
        // Without a device geometry, the end of the file gives the size. If that yields nothing,
        // size stays 0, which apm_open_map takes as unknown and resolves by probing.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end > 0)
            size = static_cast<std::uint64_t>(end);
        else
            apm_error(errno, "can't stat file '%s'", path);
    }
    return std::make_unique<device_media>(fd, block_size, size);
}

std::unique_ptr<apm_media> apm_reblock_media(std::unique_ptr<apm_media> other) {
    if (!other)
        return nullptr;
    const std::uint32_t bs = other->block_size();
    // The block size must divide 512 or be a multiple of it, or the view could not map its
    // offsets: 2048 passes, 520 does not, and 0 is refused.
    if (bs == 0 || (bs < logical_512 && logical_512 % bs != 0) || (bs > logical_512 && bs % logical_512 != 0))
        return nullptr;
    return std::make_unique<reblock_media>(std::move(other));
}

std::unique_ptr<apm_map> apm_open_map(const char* path, int mode) {
    bool writable = (mode & O_ACCMODE) != O_RDONLY;
    auto device = apm_open_media(path, mode, 0);
    // When a writable open fails, the map is still opened for reading, and its writable flag tells
    // the caller so.
    if (!device && writable) {
        writable = false;
        device = apm_open_media(path, O_RDONLY, 0);
    }
    if (!device) {
        apm_error(0, "can't open file '%s'", path);
        return nullptr;
    }
    // Taken before the device is moved into the 512-byte view, because attach needs the concrete
    // type. The cast holds since apm_open_media creates nothing but device_media.
    auto* raw_device = static_cast<device_media*>(device.get());
    const std::uint32_t device_block_size = device->block_size();
    auto map = std::make_unique<apm_map>();
    map->media = apm_reblock_media(std::move(device));
    if (!map->media) {
        apm_error(0, "can't open file '%s'", path);
        return nullptr;
    }
    raw_device->attach(map.get());
    map->path = path;
    map->writable = writable;

    apm_block0 b0{};
    if (!map->media->read(0, 512, &b0)) {
        apm_error(errno, "Can't read block 0 from '%s'", path);
        return nullptr;
    }
    // A missing block 0 signature does not stop the open, since the entries may still be sound. An
    // empty block 0 is made in memory and reaches the disk only if the map is written.
    if (b0.signature.get() != apm_block0_signature) {
        std::memset(&b0, 0, sizeof b0);
        b0.signature.set(apm_block0_signature);
        b0.block_size.set(static_cast<std::uint16_t>(device_block_size <= 1 ? 512 : device_block_size));
    }
    map->block0 = b0;
    // A recorded size of 0 or below 512 is raised to 512, which keeps the division by logical_512
    // below from giving 0.
    map->physical_block_size = std::max<std::uint32_t>(b0.block_size.get(), logical_512);
    map->logical_block_size = logical_512;

    // Three sources in order of preference: block 0's own count, the media size, then probing. The
    // count is in physical blocks, so 1000 blocks of 2048 bytes become 4000 of 512.
    if (b0.block_count.get() != 0)
        map->media_blocks = std::uint64_t{b0.block_count.get()} * (map->physical_block_size / logical_512);
    else if (map->media->size() != 0)
        map->media_blocks = map->media->size() / logical_512;
    else
        map->media_blocks = probe_media_blocks(*map->media);
    // Must follow all three sources, as each of them can exceed what a 32-bit entry field can
    // express.
    map->media_blocks = std::min<std::uint64_t>(map->media_blocks, max_map_blocks);

    apm_entry_record first{};
    bool found = map->media->read(512, 512, &first) && first.signature.get() == apm_entry_signature;
    if (!found) {
        // The first entry may sit further out when the map uses larger blocks. Spacings are tried
        // by doubling up to the physical block size, and the one that shows a signature becomes
        // the logical block size.
        for (std::uint32_t size = 512; size <= map->physical_block_size; size *= 2) {
            if (map->media->read(size, 512, &first) && first.signature.get() == apm_entry_signature) {
                map->logical_block_size = size;
                // The count was in 512-byte blocks until now: 4000 of them become 1000 when the
                // logical size is 2048.
                map->media_blocks = map->media_blocks * logical_512 / size;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        apm_error(0, "No valid block 1 on '%s'", path);
        return nullptr;
    }
    // Every entry repeats the number of entries, so the first one tells how many to read. A stored
    // 0 is read as 1.
    const std::uint32_t count = std::max<std::uint32_t>(first.map_entries.get(), 1);
    // A map cannot have more entries than the media has blocks; a count
    // beyond that is damage, not a reason to read on.
    if (map->media_blocks != 0 && count >= map->media_blocks) {
        apm_error(0, "Bad data in block %u from '%s'", 1u, path);
        return nullptr;
    }
    std::vector<apm_entry_record> records{first};
    for (std::uint32_t block = 2; block <= count; ++block) {
        apm_entry_record r{};
        if (!map->media->read(std::uint64_t{block} * map->logical_block_size, 512, &r)) {
            apm_error(errno, "Can't read block %u from '%s'", block, path);
            return nullptr;
        }
        // One bad signature or a differing count rejects the whole map, so later code can rely on
        // a complete and consistent list.
        if (r.signature.get() != apm_entry_signature || r.map_entries.get() != first.map_entries.get()) {
            apm_error(0, "Bad data in block %u from '%s'", block, path);
            return nullptr;
        }
        records.push_back(r);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto e = std::make_unique<apm_entry>();
        e->record = records[i];
        // Numbers follow the position on disk, block 1 being entry 1, which is where apm_write_map
        // puts them back.
        e->number = static_cast<std::uint32_t>(i + 1);
        e->map = map.get();
        // Depends on block 0 and both block sizes, so it can run only after the spacing search has
        // settled them.
        e->holds_driver = entry_holds_driver(*map, *e);
        if (map->capacity < 0 && type_is(*e, "Apple_partition_map"))
            map->capacity = e->count();
        map->entries.push_back(std::move(e));
    }
    // Remembered so that a later write of a shorter map knows which old blocks to clear.
    map->blocks_on_disk = static_cast<std::uint32_t>(records.size());
    sort_by_start(*map);
    return map;
}

// Writes block 0, the entries and then the blanks, and carries on after a failure so that as much
// as possible is stored. The result is -1 if any single write failed.
int apm_write_map(apm_map* map) {
    if (!map || !map->media)
        return -1;
    int result = 0;
    apm_block0 zero{};
    std::memset(&zero, 0, sizeof zero);
    if (!map->media->write(0, 512, map->block0 ? &*map->block0 : &zero)) {
        apm_error(errno, "Unable to write block zero");
        result = -1;
    }
    for (const auto& e : map->entries) {
        // The position comes from the entry's number, not from its index, so renumber must have
        // run since the last structural change.
        if (!map->media->write(std::uint64_t{e->number} * map->logical_block_size, 512, &e->record)) {
            apm_error(errno, "Unable to write block %d", static_cast<int>(e->number));
            result = -1;
        }
    }
    // Entries the map no longer has would still read as entries to a tool
    // that walks blocks rather than trusting the count: clear them.
    const char blank[512] = {};
    // With 5 entries on disk and 3 in memory, blocks 4 and 5 are blanked. When the map grew or
    // kept its length, the loop does not run.
    for (std::uint32_t b = static_cast<std::uint32_t>(map->entries.size()) + 1; b <= map->blocks_on_disk; ++b) {
        if (!map->media->write(std::uint64_t{b} * map->logical_block_size, 512, blank)) {
            apm_error(errno, "Unable to write block %d", static_cast<int>(b));
            result = -1;
        }
    }
    // After a failure the old count stays, so the next attempt clears the leftover blocks again.
    if (result == 0)
        map->blocks_on_disk = static_cast<std::uint32_t>(map->entries.size());
    // Comes last because it syncs the descriptor and hands the entries to the kernel, which should
    // match what was just written.
    map->media->reload();
    return result;
}

void apm_free_map(std::unique_ptr<apm_map>& map) {
    map.reset();
}

// The entry still belongs to the map. Adding, moving or deleting can renumber or destroy entries,
// so look it up again after such a call.
apm_entry* apm_find_entry(apm_map* map, std::uint32_t number) {
    if (!map)
        return nullptr;
    for (auto& e : map->entries)
        if (e->number == number)
            return e.get();
    return nullptr;
}

// Carves a partition out of free space. Start and length are logical blocks. It answers 1 for
// success and 0 for refusal, unlike the neighbouring functions with 0 and -1, and
// apm_add_partition_typed converts between the two.
int apm_add_partition(const char* name, const char* type, std::uint32_t start, std::uint32_t length, apm_map* map,
                      std::uint32_t* number) {
    static const char* const not_free = "requested base and length is not within an existing free partition\n";
    if (!map || map->entries.empty() || length == 0) {
        trace_printf("%s", not_free);
        return 0;
    }
    // Widened to 64 bits so that start plus length cannot wrap round.
    const std::uint64_t first = start;
    const std::uint64_t end = first + length;

    apm_entry* holder = nullptr;
    // The request must fit inside one single entry; a range that spans two entries finds no
    // holder.
    for (apm_entry* e : map->by_start) {
        if (e->start() <= first && end <= e->end()) {
            holder = e;
            break;
        }
    }
    if (!holder) {
        apm_entry* last = map->by_start.back();
        // No entry covers the range, so it can only lie in space after the last entry that the map
        // does not describe yet, and it must end within the media.
        if (end > map->media_blocks) {
            trace_printf("%s", not_free);
            return 0;
        }
        if (type_is(*last, "Apple_Free") && first >= last->start()) {
            // A free entry at the end that stops short of the media is stretched to its end, and
            // then it covers the request.
            set_extent(*last, last->start(), map->media_blocks - last->start());
            holder = last;
        } else if (first >= last->end()) {
            // Describing the uncovered tail takes one more entry, so room is checked before it is
            // made.
            if (map->entries.size() >= room(*map)) {
                trace_printf("the map is not big enough\n");
                return 0;
            }
            auto extra = make_entry(*map, "Extra", "Apple_Free", last->end(), map->media_blocks - last->end(),
                                    apm_status_new);
            holder = extra.get();
            map->entries.insert(map->entries.begin() + static_cast<long>(position_of(*map, last)), std::move(extra));
            sort_by_start(*map);
        } else {
            trace_printf("%s", not_free);
            return 0;
        }
    }
    // The holder found above may just as well be a partition, which must not be split.
    if (!type_is(*holder, "Apple_Free")) {
        trace_printf("%s", not_free);
        return 0;
    }
    const bool at_start = first == holder->start();
    const bool at_end = end == holder->end();
    // Entries the map will grow by. In free space 100 to 200, taking all of it adds 0, taking 100
    // to 150 adds 1, and taking 120 to 150 adds 2, as free space remains on both sides.
    const std::size_t new_blocks = at_start && at_end ? 0 : (at_start || at_end ? 1 : 2);
    if (map->entries.size() + new_blocks > room(*map)) {
        trace_printf("the map is not big enough\n");
        return 0;
    }
    const std::uint32_t status =
        (strncasecmp(type, "Apple_HFS", 32) == 0 || strncasecmp(type, "Apple_HFSX", 32) == 0) ? apm_status_hfs
                                                                                            : apm_status_new;
    auto added = make_entry(*map, name, type, first, length, status);
    // The plain pointer stays valid when the owning pointer moves into the list, as the entry
    // itself does not move.
    apm_entry* added_raw = added.get();
    const std::size_t at = position_of(*map, holder);
    // Saved before set_extent or the replacement below changes or destroys the holder.
    const std::uint64_t holder_start = holder->start(), holder_end = holder->end();
    if (at_start && at_end) {
        // This destroys the holder, and by_start still points to it until renumber rebuilds the
        // list.
        map->entries[at] = std::move(added);  // the free entry becomes the partition
    } else if (at_start) {
        set_extent(*holder, end, holder_end - end);
        map->entries.insert(map->entries.begin() + static_cast<long>(at), std::move(added));
    } else if (at_end) {
        set_extent(*holder, holder_start, first - holder_start);
        map->entries.insert(map->entries.begin() + static_cast<long>(at), std::move(added));
    } else {
        set_extent(*holder, end, holder_end - end);
        // The old holder keeps the tail and a new free entry takes the head. Adding 120 to 150
        // within 100 to 200 gives free 100 to 120, the partition, then free 150 to 200.
        auto before = make_entry(*map, "Extra", "Apple_Free", holder_start, first - holder_start, apm_status_new);
        map->entries.insert(map->entries.begin() + static_cast<long>(at), std::move(added));
        // Inserted at the same index as the partition just before, which pushes that one back and
        // yields head, partition, tail.
        map->entries.insert(map->entries.begin() + static_cast<long>(at), std::move(before));
    }
    added_raw->holds_driver = entry_holds_driver(*map, *added_raw);
    renumber(*map);
    // Read only after renumber, since make_entry does not assign a number.
    if (number)
        *number = added_raw->number;
    return 1;
}

// Changes type, name or both; a null argument leaves its field as it is. All checks come before
// the first change, so a refused call has altered nothing.
int apm_retype_entry(apm_entry* entry, const char* type, const char* name) {
    if (!entry || type_is(*entry, "Apple_partition_map") || type_is(*entry, "Apple_Free"))
        return -1;
    // An entry cannot be turned into free space or a map entry here, since those types steer
    // merging and capacity. Freeing goes through apm_delete_partition, which also cleans up block
    // 0.
    if (type && (*type == 0 || strncasecmp(type, "Apple_Free", 32) == 0 ||
                 strncasecmp(type, "Apple_partition_map", 32) == 0))
        return -1;
    if (type)
        set_field(entry->record.type, sizeof entry->record.type, type);
    if (name)
        set_field(entry->record.name, sizeof entry->record.name, name);
    return 0;
}

// Changes only the map's description of the place; no partition data is copied. The new extent may
// reach into free space that directly adjoins the entry.
int apm_move_entry(apm_entry* entry, std::uint64_t start, std::uint64_t count) {
    // An entry holding a driver stays put because block 0 records the driver's absolute position.
    // One with a data offset is refused because set_extent would reset that offset to 0.
    if (!entry || !entry->map || count == 0 || type_is(*entry, "Apple_partition_map") ||
        type_is(*entry, "Apple_Free") || entry->holds_driver || entry->record.data_start.get() != 0)
        return -1;
    apm_map& map = *entry->map;
    if (start == entry->start() && count == entry->count())
        return 0;
    const auto& order = map.by_start;
    const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), entry) - order.begin());
    if (at >= order.size())
        return -1;
    apm_entry* previous = at > 0 ? order[at - 1] : nullptr;
    apm_entry* next = at + 1 < order.size() ? order[at + 1] : nullptr;
    // A free neighbour counts only when it touches the entry. With a gap between them, the blocks
    // in the gap are not known to be free.
    const bool previous_free = previous && type_is(*previous, "Apple_Free") && previous->end() == entry->start();
    const bool next_free = next && type_is(*next, "Apple_Free") && next->start() == entry->end();
    // The entry may take its free neighbours' blocks, and the last entry the
    // media's blocks after it; never anything that another entry holds.
    const std::uint64_t lo = previous_free ? previous->start() : entry->start();
    std::uint64_t hi = next_free ? next->end() : entry->end();
    if (!next)
        hi = std::max<std::uint64_t>(hi, map.media_blocks);
    // The order of the tests matters: start is known not to exceed hi before hi - start is
    // computed, so the unsigned subtraction cannot wrap.
    if (start < lo || start > hi || count > hi - start || start + count > 0xFFFFFFFFull) {
        trace_printf("the new place is not within the entry and its free neighbours\n");
        return -1;
    }
    const std::uint64_t end = start + count;
    // Example: an entry from 100 to 200, then free space to 300, moved to 120 with count 100. Here
    // lo is 100 and hi 300, so a free entry is added for 100 to 120 and the one behind shrinks to
    // 220 to 300.
    const bool add_before = start > lo && !previous_free;
    const bool add_after = end < hi && !next_free;
    const bool drop_before = previous_free && start == lo;
    const bool drop_after = next_free && end == hi;
    // The four flags count as 0 or 1. The total is tested against the room before anything
    // changes, so a refusal leaves the map whole.
    const std::size_t entries = map.entries.size() + add_before + add_after - drop_before - drop_after;
    if (entries > room(map)) {
        trace_printf("the map is not big enough\n");
        return -1;
    }
    // Free entries keep the map covering the disk, in disk order.
    if (previous_free && !drop_before)
        set_extent(*previous, lo, start - lo);
    if (next_free && !drop_after)
        set_extent(*next, end, hi - end);
    // Erasing destroys the entry, so previous or next must not be used after this. The position is
    // looked up for each erasure because the first one shifts the second.
    for (apm_entry* gone : {drop_before ? previous : nullptr, drop_after ? next : nullptr})
        if (gone)
            map.entries.erase(map.entries.begin() + static_cast<long>(position_of(map, gone)));
    set_extent(*entry, start, count);
    if (add_before)
        map.entries.insert(map.entries.begin() + static_cast<long>(position_of(map, entry)),
                           make_entry(map, "Extra", "Apple_Free", lo, start - lo, apm_status_new));
    if (add_after)
        map.entries.insert(map.entries.begin() + static_cast<long>(position_of(map, entry)) + 1,
                           make_entry(map, "Extra", "Apple_Free", end, hi - end, apm_status_new));
    renumber(map);
    // All entries are checked again, since the changed extents may now cover, or no longer cover,
    // a driver listed in block 0.
    for (auto& e : map.entries)
        e->holds_driver = entry_holds_driver(map, *e);
    return 0;
}

// Turns the entry into free space, removes its driver from block 0 and merges it with free
// neighbours. The entry may be destroyed on the way, so the caller must not use the pointer
// afterwards.
int apm_delete_partition(apm_entry* entry) {
    if (!entry || !entry->map)
        return -1;
    apm_map& map = *entry->map;
    if (type_is(*entry, "Apple_partition_map"))
        return -1;

    std::size_t driver = 0;
    // Looked up while the entry still has its old extent, which is what the driver's position is
    // compared with.
    const bool had_driver = entry_holds_driver(map, *entry, &driver);
    const bool is_last = !map.by_start.empty() && map.by_start.back() == entry;
    apm_entry* survivor = nullptr;
    // A last entry that starts at or beyond the end of the media has no usable space to give back,
    // so it is dropped instead of being turned into free space.
    if (is_last && entry->start() >= map.media_blocks) {
        map.entries.erase(map.entries.begin() + static_cast<long>(position_of(map, entry)));
    } else {
        const std::uint64_t start = entry->start();
        // Free space in last place runs to the end of the media, taking in blocks the old
        // partition left uncovered.
        const std::uint64_t count = is_last ? map.media_blocks - start : entry->count();
        auto free_record = make_entry(map, "Extra", "Apple_Free", start, count, apm_status_new);
        // Only the record is replaced. The object stays, so its place in the list and the pointers
        // to it remain valid for the merge.
        entry->record = free_record->record;
        survivor = entry;
    }
    if (had_driver && map.block0) {
        auto& b0 = *map.block0;
        const std::size_t drivers = std::min<std::size_t>(b0.driver_count.get(), apm_max_drivers);
        // Closes the gap in the driver list: removing the second of A, B, C gives A, C, and the
        // last used slot is then zeroed and the count set to 2.
        for (std::size_t i = driver; i + 1 < drivers; ++i)
            b0.drivers[i] = b0.drivers[i + 1];
        if (drivers > 0) {
            std::memset(&b0.drivers[drivers - 1], 0, sizeof b0.drivers[0]);
            b0.driver_count.set(static_cast<std::uint16_t>(drivers - 1));
        }
    }
    sort_by_start(map);
    if (survivor) {
        auto index_of = [&](const apm_entry* e) {
            return static_cast<std::size_t>(std::find(map.by_start.begin(), map.by_start.end(), e) -
                                            map.by_start.begin());
        };
        auto absorb = [&](apm_entry* keeper, apm_entry* gone) {
            const std::uint64_t start = std::min(keeper->start(), gone->start());
            const std::uint64_t end = std::max(keeper->end(), gone->end());
            // The result spans both entries and any gap between them: 100 to 200 and 210 to 300
            // become 100 to 300.
            set_extent(*keeper, start, end - start);
            map.entries.erase(map.entries.begin() + static_cast<long>(position_of(map, gone)));
            sort_by_start(map);
        };
        std::size_t i = index_of(survivor);
        // The following neighbour goes first and is absorbed by the survivor, which keeps its
        // object for the second step.
        if (i + 1 < map.by_start.size() && type_is(*map.by_start[i + 1], "Apple_Free")) {
            apm_entry* next = map.by_start[i + 1];
            if (next->start() != survivor->end())
                trace_verbose_printf("next entry is not contiguous\n");
            absorb(survivor, next);
        }
        // Looked up again because the first merge rebuilt by_start.
        i = index_of(survivor);
        if (i > 0 && type_is(*map.by_start[i - 1], "Apple_Free")) {
            apm_entry* previous = map.by_start[i - 1];
            if (previous->end() != survivor->start())
                trace_verbose_printf("previous entry is not contiguous\n");
            // Here the previous entry is kept and the survivor destroyed, so the variable must
            // move on before it is used below.
            absorb(previous, survivor);
            survivor = previous;
        }
        survivor->holds_driver = entry_holds_driver(map, *survivor);
    }
    renumber(map);
    return 0;
}

namespace {

// Builds a fresh map in memory that holds only its own entry and free space. The old map supplies
// sizes and capacity. Every failure hands it back unchanged, so a non-null result alone does not
// prove that a new map was made.
std::unique_ptr<apm_map> create_map(const char* path, std::unique_ptr<apm_map> old_map, bool writable) {
    std::uint64_t capacity = 0;
    if (old_map) {
        for (const apm_entry* e : old_map->by_start)
            if (type_is(*e, "Apple_partition_map")) {
                // Keeps the room the old map had reserved, so the new one occupies the same blocks
                // on disk.
                capacity = e->count();
                break;
            }
    }
    auto device = apm_open_media(path, O_RDWR, 0);
    if (!device) {
        apm_error(errno, "can't open file '%s' for %sing", path, "writ");
        return old_map;
    }
    auto* raw_device = static_cast<device_media*>(device.get());
    const std::uint32_t device_block_size = device->block_size();
    auto map = std::make_unique<apm_map>();
    map->media = apm_reblock_media(std::move(device));
    if (!map->media) {
        apm_error(0, "can't open file '%s' for %sing", path, "writ");
        return old_map;
    }
    raw_device->attach(map.get());
    map->path = path;
    map->writable = writable;
    std::uint32_t physical = old_map ? old_map->physical_block_size : std::max<std::uint32_t>(device_block_size, 512);
    // The physical size is held between 512 and 2048, even when the old map or the device reports
    // more.
    physical = std::min<std::uint32_t>(physical, 2048);
    map->physical_block_size = std::max<std::uint32_t>(physical, 512);
    map->logical_block_size = old_map ? old_map->logical_block_size : logical_512;
    // Same preference as when opening, except that the old map's block 0 is asked first. All three
    // results are turned into logical blocks.
    if (old_map && old_map->block0 && old_map->block0->block_count.get() != 0)
        map->media_blocks = std::uint64_t{old_map->block0->block_count.get()} *
                            old_map->physical_block_size / map->logical_block_size;
    else if (map->media->size() != 0)
        map->media_blocks = map->media->size() / map->logical_block_size;
    else
        map->media_blocks = probe_media_blocks(*map->media) * logical_512 / map->logical_block_size;
    map->media_blocks = std::min<std::uint64_t>(map->media_blocks, max_map_blocks);
    // Last exit that returns the old map. Below this size there would be hardly any space beside
    // block 0 and the map itself.
    if (map->media_blocks < 4) {
        apm_error(0, "can't open file '%s' for %sing", path, "writ");
        return old_map;
    }

    apm_block0 b0{};
    std::memset(&b0, 0, sizeof b0);
    b0.signature.set(apm_block0_signature);
    b0.block_size.set(static_cast<std::uint16_t>(physical == 1 ? 512 : physical));
    // Block 0 counts physical blocks: 4000 logical blocks of 512 are stored as 1000 when the
    // physical size is 2048.
    b0.block_count.set(
        static_cast<std::uint32_t>(std::uint64_t{map->logical_block_size} * map->media_blocks / map->physical_block_size));
    map->block0 = b0;
    // Carried over so that writing the new, shorter map also clears the old map's remaining
    // entries.
    if (old_map)
        map->blocks_on_disk = old_map->blocks_on_disk;
    // Released only now that no failure can follow which would have to return it.
    old_map.reset();

    // Starts at 1 because block 0 is not part of any entry. The map's own entry is then cut from
    // the front of this space like any other partition.
    auto free_entry = make_entry(*map, "Extra", "Apple_Free", 1, map->media_blocks - 1, apm_status_fresh_free);
    map->entries.push_back(std::move(free_entry));
    renumber(*map);
    // With no old size to keep, small media of up to 128 blocks reserve 2 blocks and larger ones
    // 63. In the latter case free space begins at block 64.
    if (capacity == 0)
        capacity = map->media_blocks <= 128 ? 2 : 63;
    std::uint32_t number = 0;
    apm_add_partition("Apple", "Apple_partition_map", 1, static_cast<std::uint32_t>(capacity), map.get(), &number);
    // Set after the map's own entry was added, so that call was limited only by the media. From
    // here on this is the limit on entries.
    map->capacity = static_cast<std::int64_t>(capacity);
    return map;
}

}  // namespace

// Differs from apm_reinit_map only in the writable flag the new map gets. Both open the device for
// writing and leave the disk's content alone until apm_write_map.
std::unique_ptr<apm_map> apm_create_map(const char* path, std::unique_ptr<apm_map> old_map) {
    return create_map(path, std::move(old_map), false);
}

std::unique_ptr<apm_map> apm_reinit_map(const char* path, std::unique_ptr<apm_map> old_map) {
    return create_map(path, std::move(old_map), true);
}

int apm_add_partition_typed(apm_map* map, const pt_partition& row) {
    const char* type = row.type;
    // One byte longer than the field and zeroed, so a type that fills the row's field completely
    // still ends in a zero. The name below is copied the same way.
    char own[sizeof row.type + 1] = {};
    std::memcpy(own, row.type, sizeof row.type);
    type = own;
    if (std::strcmp(type, "MSDOS") == 0)
        type = "DOS_FAT_32";
    else if (std::strcmp(type, "ExFAT") == 0 || std::strcmp(type, "NTFS") == 0)
        type = "Windows_NTFS";
    char name[sizeof row.name + 1] = {};
    std::memcpy(name, row.name, sizeof row.name);
    // Checked before the casts, which would otherwise cut a larger 64-bit value down to a wrong
    // but plausible place.
    if (row.start < 0 || row.size <= 0 || row.start > 0xFFFFFFFFLL || row.size > 0xFFFFFFFFLL)
        return -1;
    return apm_add_partition(name, type, static_cast<std::uint32_t>(row.start), static_cast<std::uint32_t>(row.size),
                             map, nullptr)
               ? 0
               : -1;
}

int apm_list_partitions(apm_map* map, MemBuf* list, pt_list_form form) {
    if (!map || !list)
        return -1;
    // Earlier rows in the buffer are discarded, since every call lists from the start.
    list->element_size = sizeof(pt_partition);
    list->count = 0;
    for (const auto& e : map->entries) {
        const std::string type = e->type();
        bool listed;
        if (form == pt_list_form::complete) {
            // The complete form shows everything but free space, including the map's own entry.
            listed = type != "Apple_Free";
        } else {
            // The other form shows free space and the known file system types, plus anything over
            // 10000 blocks, so a large partition of unknown type is not hidden while small helper
            // entries are.
            listed = type == "Apple_Free" || type == "Apple_HFS" || type == "Apple_HFSX" || type == "Apple_UFS" ||
                     type == "DOS_FAT_32" || type == "Windows_NTFS" || e->count() > 10000;
        }
        if (!listed)
            continue;
        // A failed append ends the listing with -1, and the rows added so far stay in the buffer.
        auto* row = static_cast<pt_partition*>(dynarray_append(list, nullptr, 1));
        if (!row)
            return -1;
        row->start = static_cast<std::int64_t>(e->start());
        row->size = static_cast<std::int64_t>(e->count());
        row->index = e->number;
        const std::string name = e->name();
        std::memcpy(row->name, name.data(), std::min(name.size(), sizeof row->name - 1));
        // Undoes the renaming of apm_add_partition_typed. ExFAT and NTFS share one type in the
        // map, so a partition added as ExFAT is listed as NTFS.
        const std::string shown = type == "DOS_FAT_32" ? "MSDOS" : type == "Windows_NTFS" ? "NTFS" : type;
        std::memcpy(row->type, shown.data(), std::min(shown.size(), sizeof row->type - 1));
    }
    return 0;
}
