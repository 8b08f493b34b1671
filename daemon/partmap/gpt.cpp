// GPT device handling and the area map.
#include "daemon/partmap/gpt.h"

#include "base/text_utils.h"
#include "base/utilities.h"
#include "daemon/partmap/pt_open.h"
#include "platform/iokit/uuid_text.h"
#include "daemon/runner/trace_text.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace partmap;

namespace partmap {

std::uint32_t gpt_crc32(const void* data, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void gpt_guid_to_uuid(const std::uint8_t stored[16], std::uint8_t uuid[16]) {
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::uint8_t out[16];
    for (int i = 0; i < 16; ++i)
        out[i] = stored[order[i]];
    std::memcpy(uuid, out, 16);
}

void uuid_to_gpt_guid(const std::uint8_t uuid[16], std::uint8_t stored[16]) {
    gpt_guid_to_uuid(uuid, stored);  // the swap is its own inverse
}

bool uuid_parse(const char* text, std::uint8_t uuid[16]) {
    if (!text || std::strlen(text) != 36)
        return false;
    int byte = 0;
    for (int i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        const int hi = KT::hex_digit_value(text[i]), lo = KT::hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        uuid[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return byte == 16;
}

std::string uuid_text(const std::uint8_t uuid[16]) { return iokit::uuid_text(uuid); }

std::array<std::uint8_t, 3> mbr_chs(std::uint64_t lba) {
    unsigned c, h, s;
    if (lba >= 16450560) {
        c = 1023;
        h = 254;
        s = 63;
    } else {
        c = static_cast<unsigned>(lba / 16065);
        h = static_cast<unsigned>((lba % 16065) / 63);
        s = static_cast<unsigned>((lba % 16065) % 63 + 1);
    }
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(s | ((c >> 2) & 0xC0)),
            static_cast<std::uint8_t>(c & 0xFF)};
}

}  // namespace partmap

namespace {

gpt_state state;

using buffer_ptr = std::shared_ptr<std::vector<std::uint8_t>>;

// Bounds on what a header may ask the engine to read: entries of 128 bytes
// times a power of two, and a table no larger than a disk tool would make.
constexpr std::uint32_t max_entry_size = 4096;
constexpr std::uint64_t max_table_bytes = 4u << 20;

const char* device_name() {
    return state.device_name.c_str();
}

void map_reset() {
    state.map.clear();
    state.map.push_back({0, state.sectors(), gpt_area_free, 0, nullptr});
}

// Sector 0: a protective MBR (only 0xEE and empty slots, at least one
// 0xEE), or any other MBR.
int classify_sector0(int fd) {
    std::vector<std::uint8_t> sector;
    if (!gpt_read_sectors(fd, 0, 1, sector))
        return -1;
    mbr_sector mbr{};
    load_record(mbr, sector.data(), sector.size());
    if (mbr.signature[0] != 0x55 || mbr.signature[1] != 0xAA)
        return 0;
    int protective = 0;
    bool other = false, other_after_protective = false;
    for (const auto& slot : mbr.slots) {
        if (slot.type == mbr_type_gpt_protective) {
            ++protective;
        } else if (slot.type != 0) {
            other = true;
            if (protective)
                other_after_protective = true;
        }
    }
    auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(sector));
    if (protective && !other) {
        if (protective > 1)
            trace_verbose_printf("%s: Suspicious PMBR at sector %llu", device_name(), 0ULL);
        return gpt_map_insert(0, 1, gpt_area_protective_mbr, data) ? 0 : -1;
    }
    if (other_after_protective)
        trace_verbose_printf("%s: Suspicious MBR at sector %llu", device_name(), 0ULL);
    return gpt_map_insert(0, 1, gpt_area_mbr, data) ? 0 : -1;
}

// A GPT read from one place, checked but not yet in the map.
struct loaded_gpt {
    std::int64_t lba = 0;
    gpt_header_record header{};
    buffer_ptr header_sector;
    buffer_ptr table;
    std::int64_t table_sectors = 0;
};

std::int64_t table_sectors_for(std::uint64_t entries, std::uint64_t entry_size) {
    return static_cast<std::int64_t>((entries * entry_size + state.sector_size - 1) / state.sector_size);
}

std::optional<loaded_gpt> load_gpt(int fd, std::int64_t lba) {
    const std::int64_t n = state.sectors();
    if (lba < 1 || lba >= n)
        return std::nullopt;
    std::vector<std::uint8_t> sector;
    if (!gpt_read_sectors(fd, lba, 1, sector))
        return std::nullopt;
    loaded_gpt g;
    g.lba = lba;
    load_record(g.header, sector.data(), sector.size());
    if (std::memcmp(g.header.signature, "EFI PART", 8) != 0)
        return std::nullopt;
    // Every number below comes from the disk: bound it before it sizes a
    // read or an index.
    const std::uint32_t header_size = g.header.header_size.get();
    if (header_size < gpt_header_size || header_size > state.sector_size)
        return std::nullopt;
    std::vector<std::uint8_t> check(sector.begin(), sector.begin() + header_size);
    std::memset(check.data() + offsetof(gpt_header_record, header_crc), 0, 4);
    if (gpt_crc32(check.data(), check.size()) != g.header.header_crc.get())
        return std::nullopt;
    const std::uint32_t entry_size = g.header.entry_size.get();
    const std::uint32_t entries = g.header.entry_count.get();
    if (entry_size < gpt_entry_size || entry_size > max_entry_size || entry_size % 8 != 0)
        return std::nullopt;
    const std::uint64_t table_bytes = std::uint64_t{entries} * entry_size;
    if (table_bytes > max_table_bytes)
        return std::nullopt;
    g.table_sectors = table_sectors_for(entries, entry_size);
    const std::uint64_t table_lba = g.header.table_lba.get();
    if (table_lba < 1 || table_lba >= static_cast<std::uint64_t>(n) ||
        static_cast<std::uint64_t>(g.table_sectors) > static_cast<std::uint64_t>(n) - table_lba)
        return std::nullopt;
    std::vector<std::uint8_t> table;
    if (g.table_sectors > 0 &&
        !gpt_read_sectors(fd, static_cast<std::int64_t>(table_lba), g.table_sectors, table))
        return std::nullopt;
    if (gpt_crc32(table.data(), table_bytes) != g.header.table_crc.get())
        return std::nullopt;
    g.header_sector = std::make_shared<std::vector<std::uint8_t>>(std::move(sector));
    g.table = std::make_shared<std::vector<std::uint8_t>>(std::move(table));
    return g;
}

// Puts a GPT into the map: its header and table, and for the primary its
// partitions. The map is left as it was when any of them does not fit.
bool insert_gpt(const loaded_gpt& g, bool primary) {
    const auto saved = state.map;
    auto fail = [&] {
        state.map = saved;
        return false;
    };
    if (!gpt_map_insert(g.lba, 1, primary ? gpt_area_primary_header : gpt_area_secondary_header, g.header_sector))
        return fail();
    if (g.table_sectors > 0 &&
        !gpt_map_insert(static_cast<std::int64_t>(g.header.table_lba.get()), g.table_sectors,
                        primary ? gpt_area_primary_table : gpt_area_secondary_table, g.table))
        return fail();
    if (!primary)
        return true;
    const std::uint32_t entry_size = g.header.entry_size.get();
    for (std::uint32_t i = 0; i < g.header.entry_count.get(); ++i) {
        gpt_entry_record e{};
        load_record(e, g.table->data() + std::size_t{i} * entry_size, entry_size);
        static const std::uint8_t zero[16] = {};
        if (std::memcmp(e.type_guid, zero, 16) == 0)
            continue;
        const std::uint64_t first = e.first_lba.get(), last = e.last_lba.get();
        if (last < first || last >= static_cast<std::uint64_t>(state.sectors()))
            return fail();
        if (!gpt_map_insert(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last - first + 1),
                            gpt_area_partition, nullptr, static_cast<int>(i + 1)))
            return fail();
    }
    return true;
}

void seal_header(std::vector<std::uint8_t>& sector, gpt_header_record& h) {
    h.header_crc.set(0);
    store_record(h, sector.data(), sector.size());
    const std::uint32_t size = std::min<std::uint32_t>(h.header_size.get(), state.sector_size);
    h.header_crc.set(gpt_crc32(sector.data(), size));
    store_record(h, sector.data(), sector.size());
}

bool write_area(int fd, const gpt_area& a) {
    if (!a.data)
        return false;
    const std::size_t bytes = static_cast<std::size_t>(a.size) * state.sector_size;
    if (a.data->size() < bytes)
        return false;
    return gpt_write_bytes(fd, a.start * state.sector_size, a.data->data(), bytes);
}

// The secondary GPT rebuilt from the primary, at the end of the disk, in
// the map only: opening a disk never writes it.
int repair_secondary(const loaded_gpt& primary) {
    const std::int64_t n = state.sectors();
    gpt_area* ph = gpt_map_first(gpt_area_primary_header);
    gpt_area* pt = gpt_map_first(gpt_area_primary_table);
    if (!ph || !pt)
        return -1;
    const std::int64_t t = table_sectors_for(primary.header.entry_count.get(), primary.header.entry_size.get());
    if (n - 1 - t <= 1)
        return -1;

    gpt_header_record ph_rec{};
    load_record(ph_rec, ph->data->data(), ph->data->size());
    auto new_primary = std::make_shared<std::vector<std::uint8_t>>(*ph->data);
    ph_rec.alternate_lba.set(static_cast<std::uint64_t>(n - 1));
    ph_rec.last_usable_lba.set(static_cast<std::uint64_t>(n - 1 - t - 1));
    seal_header(*new_primary, ph_rec);

    auto table_copy = std::make_shared<std::vector<std::uint8_t>>(*pt->data);
    auto secondary = std::make_shared<std::vector<std::uint8_t>>(state.sector_size, 0);
    gpt_header_record sh = ph_rec;
    sh.my_lba.set(static_cast<std::uint64_t>(n - 1));
    sh.alternate_lba.set(ph_rec.my_lba.get());
    sh.table_lba.set(static_cast<std::uint64_t>(n - 1 - t));
    std::memcpy(secondary->data(), new_primary->data(), std::min<std::size_t>(ph_rec.header_size.get(), 96));
    seal_header(*secondary, sh);

    // Place both areas before anything is written: a partition that reaches
    // into the end of the disk leaves no room for the copy.
    const auto saved = state.map;
    gpt_area* sh_area = gpt_map_insert(n - 1, 1, gpt_area_secondary_header, secondary);
    gpt_area* st_area = sh_area && t > 0 ? gpt_map_insert(n - 1 - t, t, gpt_area_secondary_table, table_copy) : sh_area;
    if (!sh_area || !st_area) {
        state.map = saved;
        trace_printf("%s: error: no room for the secondary GPT", device_name());
        return -1;
    }
    trace_printf("%s: secondary GPT rebuilt from the primary (in memory until written)", device_name());
    gpt_map_first(gpt_area_primary_header)->data = new_primary;
    state.pending_repair |= gpt_repair_secondary;
    return 0;
}

// The primary GPT rebuilt from the secondary: header at LBA 1, table at 2,
// in the map only.
int repair_primary(const loaded_gpt& secondary) {
    const std::int64_t t = secondary.table_sectors;
    if (static_cast<std::uint64_t>(2 + t) > secondary.header.first_usable_lba.get()) {
        trace_printf("%s: error: no room for the primary GPT", device_name());
        return -1;
    }
    gpt_header_record h = secondary.header;
    h.my_lba.set(1);
    h.alternate_lba.set(static_cast<std::uint64_t>(secondary.lba));
    h.table_lba.set(2);
    auto header = std::make_shared<std::vector<std::uint8_t>>(state.sector_size, 0);
    std::memcpy(header->data(), secondary.header_sector->data(), std::min<std::size_t>(h.header_size.get(), 96));
    seal_header(*header, h);
    loaded_gpt primary;
    primary.lba = 1;
    primary.header = h;
    primary.header_sector = header;
    primary.table = std::make_shared<std::vector<std::uint8_t>>(*secondary.table);
    primary.table_sectors = t;
    if (!insert_gpt(primary, true) || !insert_gpt(secondary, false)) {
        trace_printf("%s: error: the secondary GPT does not fit the disk", device_name());
        return -1;
    }
    trace_printf("%s: primary GPT rebuilt from the secondary (in memory until written)", device_name());
    state.pending_repair |= gpt_repair_primary;
    return 0;
}

int open_device(const char* path, bool read_only) {
    map_delete();
    state = gpt_state{};
    state.path = path ? path : "";
    state.device_name = state.path;
    state.read_only = read_only;
    const int flags = read_only ? O_RDONLY : O_RDWR;  // pt_retry_open claims a device it writes
    int fd = pt_retry_open(state.path.c_str(), flags, 0);
    if (fd < 0 && !state.path.empty() && state.path[0] != '/') {
        const std::string under_dev = "/dev/" + state.path;
        fd = pt_retry_open(under_dev.c_str(), flags, 0);
    }
    if (fd < 0)
        return -1;
    auto fail = [&](int error) {
        ::close(fd);
        map_delete();
        errno = error;
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno);
    if (S_ISREG(st.st_mode)) {
        if (st.st_size % 512 != 0)
            return fail(EINVAL);
        state.sector_size = 512;
        state.media_size = st.st_size;
    } else {
        std::uint32_t bs = 0;
        std::uint64_t count = 0;
        if (!pt_device_geometry(fd, &bs, &count))
            return fail(errno);
        state.sector_size = bs;
        state.media_size = static_cast<std::int64_t>(count * bs);
    }
    const std::int64_t n = state.sectors();
    if (n <= 5)
        return fail(ENODEV);
    map_reset();
    if (classify_sector0(fd) != 0)
        return fail(errno ? errno : EIO);
    auto primary = load_gpt(fd, 1);
    auto secondary = load_gpt(fd, n - 1);
    if (primary) {
        if (!insert_gpt(*primary, true))
            return fail(EINVAL);
        if (secondary && insert_gpt(*secondary, false))
            return fd;
        if (repair_secondary(*primary) != 0)
            return fail(errno ? errno : EIO);
        return fd;
    }
    if (secondary && secondary->header.my_lba.get() == static_cast<std::uint64_t>(n - 1)) {
        if (repair_primary(*secondary) != 0)
            return fail(errno ? errno : EINVAL);
        return fd;
    }
    return fail(EINVAL);
}

}  // namespace

gpt_state& gpt_current() {
    return state;
}

bool gpt_read_sectors(int fd, std::int64_t lba, std::int64_t count, std::vector<std::uint8_t>& out) {
    if (lba < 0 || count < 0 || count > static_cast<std::int64_t>(max_table_bytes))
        return false;
    out.assign(static_cast<std::size_t>(count) * state.sector_size, 0);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t r = ::pread(fd, out.data() + done, out.size() - done,
                                  static_cast<off_t>(lba * state.sector_size + static_cast<std::int64_t>(done)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool gpt_write_bytes(int fd, std::int64_t offset, const void* data, std::size_t size) {
    if (state.read_only) {
        errno = EROFS;
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            const int error = w == 0 ? EIO : errno;
            char text[256];
            kt_strerror_r(error, text, sizeof text);
            trace_printf("%s: error: write of %zu bytes at offset %lld failed: %s", device_name(), size,
                         static_cast<long long>(offset), text);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    state.wrote = true;
    return true;
}

int gpt_open_device(const char* path) {
    return open_device(path, false);
}

int gpt_open_device_readonly(const char* path) {
    const int fd = open_device(path, true);
    state.read_only = false;
    return fd;
}

int gpt_write_repair(int fd) {
    if (state.pending_repair == 0)
        return 0;
    if (state.read_only) {
        errno = EROFS;
        return -1;
    }
    // Backup first, as for every other change; the primary header may
    // have changed too (a secondary moved to a grown disk's end).
    for (int kind : {gpt_area_secondary_table, gpt_area_secondary_header, gpt_area_primary_table,
                     gpt_area_primary_header}) {
        const gpt_area* a = gpt_map_first(kind);
        if (!a) {
            if (kind == gpt_area_secondary_table || kind == gpt_area_primary_table)
                continue;  // a GPT without entries has no table area
            errno = EINVAL;
            return -1;
        }
        if (!write_area(fd, *a))
            return -1;
    }
    trace_printf("%s: repaired GPT written", device_name());
    state.pending_repair = 0;
    return 0;
}

void gpt_close_device(int fd) {
    if (fd < 0)
        return;
    if (state.wrote) {
        std::vector<pt_kernel_partition> table;
        for (const auto& a : state.map)
            if (a.kind == gpt_area_partition)
                table.push_back({static_cast<unsigned>(a.index), static_cast<std::uint64_t>(a.start) * state.sector_size,
                                 static_cast<std::uint64_t>(a.size) * state.sector_size});
        ::fsync(fd);
        pt_tell_kernel(fd, table);
    }
    ::close(fd);
    map_delete();
    state.wrote = false;
}

void map_delete() {
    for (const auto& a : state.map) {
        if (a.data && a.data.use_count() == 1)
            trace_verbose_printf("map_delete: free data %p (%p)", static_cast<const void*>(a.data->data()),
                                 static_cast<const void*>(&a));
        trace_verbose_printf("map_delete: free %p", static_cast<const void*>(&a));
    }
    state.map.clear();
}

gpt_area* gpt_map_insert(std::int64_t start, std::int64_t size, int kind, buffer_ptr data, int index) {
    if (start < 0 || size <= 0) {
        trace_verbose_printf("error: bogus map");
        return nullptr;
    }
    auto it = std::find_if(state.map.begin(), state.map.end(),
                           [&](const gpt_area& a) { return a.start + a.size > start; });
    if (it == state.map.end() || start + size > it->start + it->size) {
        trace_verbose_printf("error: bogus map");
        return nullptr;
    }
    if (it->start == start && it->size == size) {
        if (it->kind != gpt_area_free && !(it->kind == gpt_area_mbr_partition && kind == gpt_area_partition))
            trace_verbose_printf("warning: partition(%llu,%llu) mirrored", static_cast<unsigned long long>(start),
                                 static_cast<unsigned long long>(size));
        it->kind = kind;
        it->data = std::move(data);
        it->index = index;
        return &*it;
    }
    if (it->kind == gpt_area_mbr_partition && kind == gpt_area_partition)
        it->kind = gpt_area_free;
    if (it->kind != gpt_area_free) {
        trace_verbose_printf("error: bogus map");
        return nullptr;
    }
    const gpt_area free_area = *it;
    const std::int64_t free_end = free_area.start + free_area.size;
    std::vector<gpt_area> pieces;
    if (start > free_area.start)
        pieces.push_back({free_area.start, start - free_area.start, gpt_area_free, 0, nullptr});
    pieces.push_back({start, size, kind, index, std::move(data)});
    if (start + size < free_end)
        pieces.push_back({start + size, free_end - (start + size), gpt_area_free, 0, nullptr});
    const std::size_t at = static_cast<std::size_t>(it - state.map.begin()) + (start > free_area.start ? 1 : 0);
    it = state.map.erase(it);
    state.map.insert(it, pieces.begin(), pieces.end());
    return &state.map[at];
}

gpt_area* gpt_map_first(int kind) {
    for (auto& a : state.map)
        if (a.kind == kind)
            return &a;
    return nullptr;
}

gpt_area* gpt_map_find_space(std::int64_t start, std::int64_t size, int index) {
    // Usable sectors as the primary header gives them.
    std::int64_t first_usable = 2, last_usable = state.sectors() - 2;
    if (const gpt_area* ph = gpt_map_first(gpt_area_primary_header); ph && ph->data) {
        gpt_header_record h{};
        load_record(h, ph->data->data(), ph->data->size());
        first_usable = static_cast<std::int64_t>(h.first_usable_lba.get());
        last_usable = static_cast<std::int64_t>(h.last_usable_lba.get());
    }
    if (start < 0 || size < 0)
        return nullptr;
    for (const auto& a : state.map) {
        if (a.kind != gpt_area_free || a.start <= 1)
            continue;
        const std::int64_t lo = std::max(a.start, first_usable);
        const std::int64_t hi = std::min(a.start + a.size - 1, last_usable);
        if (hi < lo)
            continue;
        if (start != 0 && start < lo) {
            if (start < a.start)
                return nullptr;
            continue;  // inside this area but below the usable sectors
        }
        const std::int64_t from = start != 0 ? start : lo;
        const std::int64_t available = hi - from + 1;
        if (available <= 0 || (size != 0 && available < size))
            continue;
        return gpt_map_insert(from, size != 0 ? size : available, gpt_area_partition, nullptr, index);
    }
    return nullptr;
}

int gpt_map_reread(int fd) {
    map_delete();
    map_reset();
    if (classify_sector0(fd) != 0)
        return -1;
    auto primary = load_gpt(fd, 1);
    if (!primary || !insert_gpt(*primary, true))
        return -1;
    auto secondary = load_gpt(fd, state.sectors() - 1);
    if (!secondary || !insert_gpt(*secondary, false))
        return -1;
    return 0;
}

// ---- creating ----------------------------------------------------------------

namespace {

void random_guid(std::uint8_t out[16]) {
    kt_random_bytes(out, 16);
    out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);  // version 4; byte 7 in the stored order
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

// Zeroes both header sectors and the first 4 KiB, then reads the (now
// absent) GPT again.
int gpt_destroy(int fd) {
    const std::vector<std::uint8_t> zero(std::max<std::size_t>(4096, state.sector_size), 0);
    gpt_area* ph = gpt_map_first(gpt_area_primary_header);
    gpt_area* sh = gpt_map_first(gpt_area_secondary_header);
    if (!ph && !sh)
        trace_verbose_printf("%s: error: device doesn't contain a GPT", device_name());
    bool ok = true;
    // Backup first, as for every other change.
    if (sh)
        ok = gpt_write_bytes(fd, sh->start * state.sector_size, zero.data(), state.sector_size) && ok;
    if (ph)
        ok = gpt_write_bytes(fd, ph->start * state.sector_size, zero.data(), state.sector_size) && ok;
    // The MBR and what follows it up to 4 KiB, but never past the sectors
    // the old GPT kept for itself: a partition may begin below 4 KiB.
    std::size_t head = zero.size();
    if (const gpt_area* header = ph ? ph : sh; header && header->data) {
        gpt_header_record h{};
        load_record(h, header->data->data(), header->data->size());
        head = static_cast<std::size_t>(std::clamp<std::uint64_t>(h.first_usable_lba.get() * state.sector_size,
                                                                  state.sector_size, head));
    }
    ok = gpt_write_bytes(fd, 0, zero.data(), head) && ok;
    if (!ok)
        return -1;
    gpt_map_reread(fd);  // fails: there is no GPT left to read
    return 0;
}

}  // namespace

int gpt_create(int fd, unsigned entries) {
    const std::int64_t n = state.sectors();
    if (n <= 5)
        return -1;
    // Plan on an empty disk first, so that a disk too small for a GPT is
    // refused before its old table is destroyed.
    auto plan_table_sectors = [&](std::int64_t free_from_1) -> std::int64_t {
        std::int64_t c = free_from_1;
        if (c == 0)
            return -1;
        const std::uint64_t wanted = std::uint64_t{entries} * gpt_entry_size;
        if (static_cast<std::uint64_t>(c - 1) * state.sector_size > wanted)
            c = static_cast<std::int64_t>((wanted + state.sector_size - 1) / state.sector_size) + 1;
        if (c >= n / 2)
            c = n / 2 - 1;
        return c;
    };
    if (plan_table_sectors(n - 1) <= 1) {
        trace_printf("%s: error: no room for the GPT table", device_name());
        return -1;
    }
    if (gpt_destroy(fd) != 0)
        return -1;
    if (gpt_map_first(gpt_area_primary_header) || gpt_map_first(gpt_area_secondary_header)) {
        trace_printf("%s: error: device already contains a GPT", device_name());
        return -1;
    }
    if (gpt_map_first(gpt_area_mbr)) {
        trace_printf("%s: error: device contains a MBR", device_name());
        return -1;
    }
    gpt_area* pmbr = gpt_map_first(gpt_area_protective_mbr);
    if (!pmbr) {
        if (state.map.empty() || state.map.front().kind != gpt_area_free) {
            trace_printf("%s: error: no room for the PMBR", device_name());
            return -1;
        }
        std::vector<std::uint8_t> sector;
        if (!gpt_read_sectors(fd, 0, 1, sector)) {
            trace_printf("%s: read error", device_name());
            return -1;
        }
        std::fill(sector.begin(), sector.end(), 0);
        mbr_sector mbr{};
        std::memset(&mbr, 0, sizeof mbr);
        mbr.slots[0].status = 0;
        std::memset(mbr.slots[0].start_chs, 0xFF, 3);
        mbr.slots[0].type = mbr_type_gpt_protective;
        std::memset(mbr.slots[0].end_chs, 0xFF, 3);
        mbr.slots[0].start_lba.set(1);
        mbr.slots[0].sector_count.set(
            static_cast<std::uint32_t>(std::min<std::int64_t>(n - 1, 0xFFFFFFFFLL)));
        mbr.signature[0] = 0x55;
        mbr.signature[1] = 0xAA;
        store_record(mbr, sector.data(), sector.size());
        pmbr = gpt_map_insert(0, 1, gpt_area_protective_mbr, std::make_shared<std::vector<std::uint8_t>>(sector));
        if (!pmbr)
            return -1;
    }
    const auto after_pmbr = std::find_if(state.map.begin(), state.map.end(),
                                         [](const gpt_area& a) { return a.start == 1; });
    std::int64_t c = (after_pmbr != state.map.end() && after_pmbr->kind == gpt_area_free) ? after_pmbr->size : 0;
    if (c == 0) {
        trace_printf("%s: error: no room for the GPT header", device_name());
        return -1;
    }
    c = plan_table_sectors(c);
    if (state.map.back().kind != gpt_area_free) {
        trace_printf("%s: error: no room for the backup header", device_name());
        return -1;
    }
    c = std::min(c, state.map.back().size);
    if (c <= 1) {
        trace_printf("%s: error: no room for the GPT table", device_name());
        return -1;
    }
    const std::int64_t t = c - 1;
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(entries, std::uint64_t(t) * state.sector_size / gpt_entry_size));

    auto table = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(t) * state.sector_size, 0);
    for (std::uint32_t i = 0; i < count; ++i)
        random_guid(table->data() + std::size_t{i} * gpt_entry_size + offsetof(gpt_entry_record, unique_guid));

    gpt_header_record h{};
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.signature, "EFI PART", 8);
    h.revision.set(gpt_revision_1_0);
    h.header_size.set(gpt_header_size);
    h.my_lba.set(1);
    h.alternate_lba.set(static_cast<std::uint64_t>(n - 1));
    h.first_usable_lba.set(static_cast<std::uint64_t>(2 + t));
    h.last_usable_lba.set(static_cast<std::uint64_t>(n - 1 - t - 1));
    random_guid(h.disk_guid);
    h.table_lba.set(2);
    h.entry_count.set(count);
    h.entry_size.set(gpt_entry_size);
    h.table_crc.set(gpt_crc32(table->data(), std::size_t{count} * gpt_entry_size));
    auto primary = std::make_shared<std::vector<std::uint8_t>>(state.sector_size, 0);
    seal_header(*primary, h);

    gpt_header_record sh = h;
    sh.my_lba.set(static_cast<std::uint64_t>(n - 1));
    sh.alternate_lba.set(1);
    sh.table_lba.set(static_cast<std::uint64_t>(n - 1 - t));
    auto secondary = std::make_shared<std::vector<std::uint8_t>>(state.sector_size, 0);
    seal_header(*secondary, sh);

    if (!gpt_map_insert(1, 1, gpt_area_primary_header, primary) ||
        !gpt_map_insert(2, t, gpt_area_primary_table, table) ||
        !gpt_map_insert(n - 1, 1, gpt_area_secondary_header, secondary) ||
        !gpt_map_insert(n - 1 - t, t, gpt_area_secondary_table, table))
        return -1;

    const bool ok = write_area(fd, *gpt_map_first(gpt_area_secondary_table)) &&
                    write_area(fd, *gpt_map_first(gpt_area_secondary_header)) &&
                    write_area(fd, *gpt_map_first(gpt_area_primary_table)) &&
                    write_area(fd, *gpt_map_first(gpt_area_primary_header)) &&
                    write_area(fd, *gpt_map_first(gpt_area_protective_mbr));
    if (ok)
        state.pending_repair = 0;  // both copies are whole on the disk
    return ok ? 0 : -1;
}
