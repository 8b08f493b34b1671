// The synchronous partition and sector requests: list a disk's partition
// table, add or delete a partition, read raw bytes. Each opens its own
// table handle (pt_table.h) or raw disk and closes it again before it
// answers; nothing is kept between requests.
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

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

ns::Dict Controller::getPartitionTable(const ns::Dict& request)
{
    ns::Dict result{{"table", ns::Array{}}, {"error", "failed"}};
    const auto disk = knownDisk(request);
    if (!disk) return result;

    int type = pt_type_unknown;
    if (const int fd = ::open(disk->path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        type = pt_detect_type(fd);
        ::close(fd);
    }
    result.set("table_type", type);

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
    ns::Array rows;
    for (std::int32_t i = 0; i < list.count; ++i) {
        const pt_partition& p = *membuf_at<pt_partition>(list, static_cast<std::size_t>(i));
        const std::string bsdname = p.index == 0 ? std::string() : iokit::device_names::partition_name(disk->name, p.index);
        const std::string typeName(p.type, strnlen(p.type, sizeof p.type));
        const std::string name(p.name, strnlen(p.name, sizeof p.name));
        vl_worker_trace(0, 7, "index=%d, start=%lld, size=%lld, dev=%s, type=%s, pname=%s",
                        static_cast<std::int64_t>(p.index), p.start, p.size, bsdname, typeName, name);
        rows.push_back(ns::Dict{{"index", static_cast<std::int64_t>(p.index)},
                                {"type", typeName},
                                {"name", name},
                                {"start", p.start},
                                {"size", p.size},
                                {"bsdname", bsdname},
                                {"flags", static_cast<std::uint64_t>(p.flags & 0xFFFFFFu)}});
    }
    membuf_free(&list);
    result.set("table", rows);
    result.set("error", "");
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

    vl_worker_trace(0, 7, "Creating partition %s type %s @ %lld size %lld on %s, bootable=%d", *name, *type, *start,
                    *nblocks, disk->path, static_cast<std::int64_t>(bootable));
    auto table = pt_open(disk->path.c_str(), pt_type_unknown, O_RDWR);
    if (!table) return result;

    pt_partition record{};
    record.start = *start;
    record.size = *nblocks;
    copyCut(record.name, *name);
    copyCut(record.type, *type);
    record.flags = bootable ? pt_flag_bootable : 0;
    const bool added = pt_add_partition(table.get(), record) == 0;
    if (pt_write_apple_map(table.get()) && added) {
        result.set("error", "");
        result.set("partition", static_cast<std::int64_t>(table->new_partition));
    }
    pt_close(table);
    return result;
}

ns::Dict Controller::partitionDelete(const ns::Dict& request)
{
    ns::Dict result{{"error", "failed"}};
    const auto index = request.get("partition").int64();
    const auto disk = knownDisk(request);
    if (!disk || !index || *index < 0 || *index > 0xFFFFFFFFLL) return result;

    vl_worker_trace(0, 5, "Deleting partition %d on %s", *index, disk->path);
    auto table = pt_open(disk->path.c_str(), pt_type_unknown, O_RDWR);
    if (!table) return result;
    const bool deleted = pt_delete_partition(table.get(), static_cast<std::uint32_t>(*index)) == 0;
    if (pt_write_apple_map(table.get()) && deleted) result.set("error", "");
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

void Controller::writeSector(const ns::Dict&)
{
    throw std::logic_error("unimplemented");
}
