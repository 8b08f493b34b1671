// The synchronous partition and sector requests: list a disk's partition
// table, add, delete or change a partition, read raw bytes. Each opens its
// own table handle (pt_table.h) or raw disk and closes it again before it
// answers; nothing is kept between requests.
//
// A listing carries the map's digest (pt_digest.h). A change names the
// digest of the map it was made for: under the exclusive open that writes,
// the map is read again, and a map another program changed meanwhile is
// left as it is and answered with errCode 6.
//
// A client names a disk only by a kernel name the disk table knows; any
// other text, a path included, is refused before anything is opened, so
// that the daemon reads and changes no file or device a client picked by
// path. Table changes go through the partition engines, which write only
// through the drive tools' exclusive open and tell the kernel afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "daemon/app/helper_app.h"
#include "daemon/devices/raw_disk.h"
#include "daemon/partmap/apm.h"
#include "daemon/partmap/gpt.h"
#include "daemon/partmap/pt_digest.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "daemon/server/command_server.h"
#include "daemon/server/worker_trace.h"
#include "platform/iokit/device_names.h"

namespace {

// The kernel name and block node of a request's "dev", when the disk
// table knows it.
struct KnownDisk {
    std::string name;
    std::string path;
};

std::optional<KnownDisk> knownDisk(const ns::Dict& request)
{
    const ns::Value& dev = request.get("dev");
    auto path = VLKnownDevicePath(dev);
    if (!path) return std::nullopt;
    return KnownDisk{dev.stringValue(), *path};
}

void copyCut(char (&to)[40], const std::string& text)
{
    std::memset(to, 0, sizeof to);
    std::memcpy(to, text.data(), std::min(text.size(), sizeof to - 1));
}

// The engine's reason for a refused change, when it gave one.
void setRefusal(ns::Dict& result, const pt_table& table)
{
    if (!table.why.empty()) result.set("info", VLLocalizedString(table.why));
}

ns::Dict refusedWithoutDigest()
{
    return ns::Dict{{"error", "failed"},
                    {"info", VLLocalizedString("The request does not name the partition map it was made for.")}};
}

// A GUID given as text in standard form, when it is one and not all zeros.
std::optional<std::array<std::uint8_t, 16>> requestGuid(const ns::Value& value)
{
    std::array<std::uint8_t, 16> guid{};
    if (!value.isString() || !partmap::uuid_parse(value.stringValue().c_str(), guid.data())) return std::nullopt;
    if (guid == std::array<std::uint8_t, 16>{}) return std::nullopt;
    return guid;
}

// A GPT entry name as stored: up to 72 bytes of UTF-16LE.
std::optional<std::array<std::uint8_t, 72>> requestGptName(const ns::Value& value)
{
    const ns::Data* data = value.dataPtr();
    if (!data || data->length() > 72) return std::nullopt;
    std::array<std::uint8_t, 72> name{};
    std::memcpy(name.data(), data->bytes(), data->length());
    return name;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

std::optional<std::string> VLRequestDigest(const ns::Dict& request)
{
    const auto digest = request.string("digest");
    if (!digest || digest->size() != 64) return std::nullopt;
    for (const char c : *digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return digest;
}

void VLSetDriveChanged(ns::Dict& result)
{
    result.set("error", "failed");
    result.set("errCode", VLDriveChangedErrorCode);
    result.set("info", VLLocalizedString("The drive configuration has changed since its partition map was read. "
                                         "Nothing was written."));
}

ns::Dict Controller::getPartitionTable(const ns::Dict& request)
{
    ns::Dict result{{"table", ns::Array{}}, {"error", "failed"}};
    const auto disk = knownDisk(request);
    if (!disk) return result;

    // The digest is read before the rows and again after them: rows and
    // digest answered together are of one map. A digest taken only after the
    // rows could name a newer map than the rows show, and a change made from
    // those rows would then be written over it.
    auto mapDigest = [&] {
        std::optional<std::string> digest;
        if (const int fd = ::open(disk->path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            digest = pt_map_digest(fd);
            ::close(fd);
        }
        return digest;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        int type = pt_type_unknown;
        if (const int fd = ::open(disk->path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            type = pt_detect_type(fd);
            ::close(fd);
        }
        result = ns::Dict{{"table", ns::Array{}}, {"error", "failed"}};
        result.set("table_type", type);
        const auto before = mapDigest();
        if (before) result.set("digest", *before);

        auto table = pt_open(disk->path.c_str(), type, O_RDONLY);
        if (!table) {
            result.set("info", VLLocalizedString(type != pt_type_unknown ? "The drive could not be opened."
                                                                          : "The drive partition format is not supported."));
            return result;
        }
        MemBuf list = membuf_make(pt_list_increment);
        const int listed = pt_get_partitions(table.get(), &list, pt_display_listers());
        pt_close(table);
        if (listed != 0) {
            membuf_free(&list);
            result.set("info", VLLocalizedString("The drive partition information could not be read."));
            return result;
        }
        const bool gpt = type == pt_type_gpt || type == pt_type_gpt_hybrid;
        ns::Array rows;
        for (std::int32_t i = 0; i < list.count; ++i) {
            const pt_partition& p = *membuf_at<pt_partition>(list, static_cast<std::size_t>(i));
            const std::string bsdname = p.index == 0 ? std::string() : iokit::device_names::partition_name(disk->name, p.index);
            const std::string typeName(p.type, strnlen(p.type, sizeof p.type));
            const std::string name(p.name, strnlen(p.name, sizeof p.name));
            vl_worker_trace(0, 7, "index=%d, start=%lld, size=%lld, dev=%s, type=%s, pname=%s",
                            static_cast<std::int64_t>(p.index), p.start, p.size, bsdname, typeName, name);
            ns::Dict row{{"index", static_cast<std::int64_t>(p.index)},
                         {"type", typeName},
                         {"name", name},
                         {"start", p.start},
                         {"size", p.size},
                         {"bsdname", bsdname},
                         {"flags", static_cast<std::uint64_t>(p.flags & 0xFFFFFFu)}};
            if (gpt && p.index != 0) {
                row.set("guid", partmap::uuid_text(p.unique_guid));
                row.set("attributes", p.attributes);
                row.set("gpt_name", ns::Data(p.gpt_name, sizeof p.gpt_name));
            }
            rows.push_back(std::move(row));
        }
        membuf_free(&list);
        if (mapDigest() != before) continue; // changed while it was read: read it again
        result.set("table", rows);
        result.set("error", "");
        return result;
    }
    result.set("info", VLLocalizedString("The drive partition information could not be read."));
    return result;
}

ns::Dict Controller::partitionCreate(const ns::Dict& request)
{
    ns::Dict result{{"error", "failed"}};
    const auto name = request.string("name");
    const auto type = request.string("type");
    const auto start = request.get("start").int64();
    const auto nblocks = request.get("nblocks").int64();
    const bool bootable = (request.get("flags").int64Value(0) & 1) != 0;
    const auto disk = knownDisk(request);
    if (!disk || !name || !type || !start || !nblocks) return result;
    const auto digest = VLRequestDigest(request);
    if (!digest) return refusedWithoutDigest();
    // An entry made again after a failed step takes back its identity.
    pt_partition record{};
    if (request.contains("guid")) {
        const auto guid = requestGuid(request.get("guid"));
        if (!guid) return result;
        std::memcpy(record.unique_guid, guid->data(), sizeof record.unique_guid);
    }
    if (request.contains("gpt_name")) {
        const auto gptName = requestGptName(request.get("gpt_name"));
        if (!gptName) return result;
        std::memcpy(record.gpt_name, gptName->data(), sizeof record.gpt_name);
    }
    if (request.contains("attributes")) {
        const auto attributes = request.get("attributes").uint64();
        if (!attributes) return result;
        record.attributes = *attributes;
    }

    vl_worker_trace(0, 7, "Creating partition %s type %s @ %lld size %lld on %s, bootable=%d", *name, *type, *start,
                    *nblocks, disk->path, static_cast<std::int64_t>(bootable));
    auto table = pt_open(disk->path.c_str(), pt_type_unknown, O_RDWR);
    if (!table) return result;
    table->expected_digest = digest;

    record.start = *start;
    record.size = *nblocks;
    copyCut(record.name, *name);
    copyCut(record.type, *type);
    record.flags = bootable ? pt_flag_bootable : 0;
    const bool added = pt_add_partition(table.get(), record) == 0;
    if (added && pt_write_apple_map(table.get())) {
        result.set("error", "");
        result.set("partition", static_cast<std::int64_t>(table->new_partition));
    } else {
        setRefusal(result, *table);
    }
    if (table->changed) VLSetDriveChanged(result);
    pt_close(table);
    return result;
}

ns::Dict Controller::partitionDelete(const ns::Dict& request)
{
    ns::Dict result{{"error", "failed"}};
    const auto index = request.get("partition").int64();
    const auto disk = knownDisk(request);
    if (!disk || !index || *index < 0 || *index > 0xFFFFFFFFLL) return result;
    const auto digest = VLRequestDigest(request);
    if (!digest) return refusedWithoutDigest();

    vl_worker_trace(0, 5, "Deleting partition %d on %s", *index, disk->path);
    auto table = pt_open(disk->path.c_str(), pt_type_unknown, O_RDWR);
    if (!table) return result;
    table->expected_digest = digest;
    const bool deleted = pt_delete_partition(table.get(), static_cast<std::uint32_t>(*index)) == 0;
    if (deleted && pt_write_apple_map(table.get()))
        result.set("error", "");
    else
        setRefusal(result, *table);
    if (table->changed) VLSetDriveChanged(result);
    pt_close(table);
    return result;
}

ns::Dict Controller::partitionChange(const ns::Dict& request)
{
    ns::Dict result{{"error", "failed"}};
    const auto index = request.get("partition").int64();
    const auto start = request.get("start").int64();
    const auto size = request.get("size").int64();
    const auto disk = knownDisk(request);
    if (!disk || !index || *index <= 0 || *index > 0xFFFFFFFFLL || !start || !size || *start <= 0 || *size <= 0)
        return result;
    const auto digest = VLRequestDigest(request);
    if (!digest) return refusedWithoutDigest();
    pt_entry_change change;
    change.start = *start;
    change.size = *size;
    if (request.contains("type")) {
        const auto type = request.string("type");
        if (!type || type->empty() || type->size() >= 32) return result;
        change.type = *type;
    }
    if (request.contains("guid") && !(change.unique_guid = requestGuid(request.get("guid")))) return result;
    if (request.contains("gpt_name") && !(change.gpt_name = requestGptName(request.get("gpt_name")))) return result;
    if (request.contains("attributes") && !(change.attributes = request.get("attributes").uint64())) return result;
    if (request.contains("name")) {
        const auto name = request.string("name");
        if (!name || name->size() >= 32) return result;
        change.name = *name;
    }

    vl_worker_trace(0, 5, "Changing partition %d on %s to %lld @ %lld", *index, disk->path, *size, *start);
    auto table = pt_open(disk->path.c_str(), pt_type_unknown, O_RDWR);
    if (!table) return result;
    table->expected_digest = digest;
    const bool changed = pt_change_partition(table.get(), static_cast<std::uint32_t>(*index), change) == 0;
    if (changed && pt_write_apple_map(table.get())) {
        result.set("error", "");
        result.set("partition", static_cast<std::int64_t>(table->new_partition));
    } else {
        setRefusal(result, *table);
    }
    if (table->changed) VLSetDriveChanged(result);
    pt_close(table);
    return result;
}

ns::Dict Controller::readSector(const ns::Dict& request)
{
    ns::Dict result{{"error", "failed"}};
    const std::uint64_t addr = request.get("addr").uint64().value_or(0);
    const std::uint64_t size = request.get("size").uint64().value_or(0);
    const std::string dev = request.get("dev").stringValue();
    try {
        if (size == 0 || size > 1048576) throw std::invalid_argument("invalid size");
        const auto disk = knownDisk(request);
        int error = EINVAL;
        std::size_t got = 0;
        // The raw disk bypasses the page cache: the buffer is aligned for
        // any block size; offsets and lengths are the client's.
        std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
            static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)));
        if (!buffer) throw std::bad_alloc();
        std::memset(buffer.get(), 0, size);
        if (disk) {
            KT::RawDisk raw(disk->path);
            if (raw.open()) {
                while (got < size) {
                    const ssize_t n = ::pread(raw.descriptor, buffer.get() + got, size - got,
                                              static_cast<off_t>(addr + got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        error = n < 0 ? errno : 0;
                        break;
                    }
                    got += static_cast<std::size_t>(n);
                }
            } else {
                error = raw.last_error;
            }
        }
        if (got == size) {
            result.set("error", "");
            result.set("data", ns::Data(buffer.get(), size));
        } else {
            vl_worker_trace(0, 2, "readSector: failed to read %lu bytes @ %llu offset on disk %s, %d", size, addr,
                            dev, static_cast<std::int64_t>(error));
        }
    } catch (const std::exception& e) {
        vl_worker_trace(0, 2, "readSector: exception '%s' attempting to read %lu bytes @ %llu offset on disk %s",
                        std::string(e.what()), size, addr, dev);
    }
    return result;
}

bool Controller::keepDiskAwake(const ns::Dict& request)
{
    const auto disk = knownDisk(request);
    if (!disk || iokit::device_names().is_partition(disk->name)) {
        vl_worker_trace(0, 2, "keepDiskAwake: %s is no whole disk of this machine", request.get("dev").description());
        return false;
    }
    KT::RawDisk raw(disk->path);
    if (!raw.open() || raw.block_size == 0) return false;
    // O_DIRECT: the read reaches the drive, not the page cache.
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(4096, (raw.block_size + 4095) / 4096 * 4096)));
    if (!buffer) return false;
    ssize_t n;
    do {
        n = ::pread(raw.descriptor, buffer.get(), raw.block_size, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(raw.block_size);
}

void Controller::writeSector(const ns::Dict&)
{
    throw std::logic_error("unimplemented");
}
