// Turning an HFS+ volume that sits inside an HFS wrapper into a plain HFS+
// partition: the partition is moved forward to where the embedded volume
// starts, so the volume becomes the partition's own file system, and the
// volume header is then rewritten (or the volume grown with vlfs) for its
// new place.
//
// Nothing on the disk changes until every check has passed: the partition
// exists, the volume is wrapped at an offset the table can express, and the
// whole embedded volume lies inside the moved partition. The table engines
// write through the drive tools' exclusive open.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "base/utilities.h"
#include "daemon/app/helper_app.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "daemon/server/command_server.h"
#include "daemon/server/worker_hold.h"
#include "daemon/server/worker_trace.h"
#include "hfsvolume/hfs_edit.h"
#include "hfsvolume/hfs_volume.h"
#include "hfsvolume/volume_info.h"
#include "platform/foundation/run_loop.h"
#include "platform/iokit/device_names.h"

namespace {

void fail(ns::Dict& results, const char* info)
{
    results.set("error", "failed");
    results.set("info", VLLocalizedString(info));
}

// The partition a listing gives for `index`, if any.
std::optional<pt_partition> listedPartition(pt_table* table, std::uint32_t index, bool* listed)
{
    MemBuf list = membuf_make(4096 / static_cast<std::int32_t>(sizeof(pt_partition)) + 1);
    *listed = pt_get_partitions(table, &list, pt_complete_listers()) == 0;
    std::optional<pt_partition> found;
    for (std::int32_t i = 0; *listed && i < list.count; ++i) {
        const pt_partition& p = *membuf_at<pt_partition>(list, static_cast<std::size_t>(i));
        if (p.index == index) {
            found = p;
            break;
        }
    }
    membuf_free(&list);
    return found;
}

// Rewrites the header of the plain volume now at the start of `device`
// (embed offset 0), at byte 1024 and at the end of the partition. The
// partition may end after the volume's last block (it keeps the wrapper's
// tail): the block that held the alternate header at the volume's end is
// then given back, the copy now lying at the partition's end.
bool resetHeader(const std::string& device)
{
    const int fd = pt_waitopen_for_writing(device.c_str());
    if (fd < 0) return false;
    hfs_volume* volume = nullptr;
    bool ok = hfs_volume_open(fd, &volume, nullptr) == 0;
    if (ok) {
        hfs_volume_ptr owned(volume);
        ok = hfs_volume_settle_alternate_header(volume) == 0 && ::fsync(fd) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

ns::Dict VLStripEmbeddedHFSVolume(const std::string& diskName, std::uint32_t number, bool grow)
{
    ns::Dict results;
    const auto disk = number != 0 ? VLKnownDevicePath(ns::Value(diskName)) : std::nullopt;
    if (!disk) {
        vl_worker_trace(0, 1, "stripHFS: missing part no or device path");
        fail(results, "Failed to determine device name.");
        return results;
    }
    const std::string partitionName = iokit::device_names::partition_name(diskName, number);
    const auto info = VLHFSVolumeHeaderInfo("/dev/" + partitionName);

    auto table = pt_open(disk->c_str(), pt_type_unknown, O_RDWR);
    if (!table) {
        fail(results, "Failed to open device.");
        return results;
    }
    bool listed = false;
    const auto found = listedPartition(table.get(), number, &listed);
    if (!listed || !found) {
        pt_close(table);
        fail(results, listed ? "Could not find the specified partition." : "Failed to allocate memory.");
        return results;
    }
    const std::uint64_t offset = info ? info->uint64(kHFSInfoEmbedExtentOffset).value_or(0) : 0;
    if (offset == 0 || offset % table->block_size != 0 || offset % 512 != 0) {
        vl_worker_trace(0, 1, "stripHFS: invalid embeddedStart: %llu", offset);
        pt_close(table);
        fail(results, "The specified partition is not an embedded volume type.");
        return results;
    }
    // The moved partition starts at the embedded volume and keeps a whole
    // number of 4096-byte units. A volume that would not fit in it (its last
    // blocks cut off by the rounding, or a header claiming more than the
    // partition holds) is left wrapped: moving the partition would lose them.
    pt_partition moved = *found;
    const std::int64_t offsetUnits = static_cast<std::int64_t>(offset / 512);
    moved.start += offsetUnits;
    moved.size -= offsetUnits;
    moved.size -= moved.size % 8;
    const std::uint64_t volumeBytes = info->uint64("blockSize").value_or(0) * info->uint64("totalBlocks").value_or(0);
    if (moved.size <= 0 || volumeBytes == 0 || volumeBytes > static_cast<std::uint64_t>(moved.size) * 512) {
        vl_worker_trace(0, 1, "stripHFS: embedded volume of %llu bytes does not fit %lld sectors", volumeBytes,
                        moved.size);
        pt_close(table);
        fail(results, "The embedded volume does not fit in its partition.");
        return results;
    }

    // An Apple map is written only when both edits were made: after a
    // delete whose add failed it would lose the partition. (A GUID table's
    // edits are on the disk as they are made.) A master boot record's entry
    // changes in place in one write, keeping its number and type: its delete
    // would renumber the logical partitions after it.
    bool updated = false;
    if (table->type == pt_type_mbr) {
        pt_entry_change change;
        change.start = moved.start;
        change.size = moved.size;
        updated = pt_change_partition(table.get(), number, change) == 0;
    } else {
        updated = pt_delete_partition(table.get(), number) == 0 && pt_add_partition(table.get(), moved) == 0 &&
                  pt_write_apple_map(table.get());
    }
    if (!updated) {
        pt_close(table);
        fail(results, "Failed to update partition.");
        return results;
    }
    const std::uint32_t newNumber = table->new_partition;
    pt_close(table);
    const std::string newName = iokit::device_names::partition_name(diskName, newNumber);
    results.set("partition", static_cast<std::int64_t>(newNumber));
    results.set("bsdname", newName);
    fail(results, "The volume was converted, but the process could not be finished. The volume may need some minor repair.");

    const std::string newPath = "/dev/" + newName;
    if (const int fd = pt_waitopen_for_writing(newPath.c_str()); fd >= 0) {
        ::close(fd);
    } else {
        vl_worker_trace(0, 1, "stripHFS: failed to re-open partition");
        return results;
    }
    if (grow) {
        auto vlfs = Command::commandWithPath(VLToolsFolder() + "/vlfs");
        vlfs->run_with_args({ns::Value("-B"), ns::Value(VLSuiteToolBundlePath()), ns::Value("-g"), ns::Value(newPath)});
        const int status = vlfs->exitStatus();
        if (status != 0) {
            vl_worker_trace(0, 2, "stripHFS: resize failed with %d", static_cast<std::int64_t>(status));
            return results;
        }
    } else if (!resetHeader(newPath)) {
        vl_worker_trace(0, 1, "stripHFS: failed to reset HFS header");
        return results;
    }
    results.remove("error");
    results.remove("info");
    return results;
}

std::int32_t Controller::startStripEmbeddingHFSVol(const ns::Dict& request)
{
    if (!request.contains("dev") || !request.contains("partition")) return -1;
    const std::string disk = request.get("dev").stringValue();
    const std::int64_t number = request.get("partition").int64Value(0);
    const bool grow = request.contains("size");

    auto command = Command::commandWithPath("stripEmbeddingHFSThread");
    adoptCommand(command, request);
    auto hold = std::make_shared<VLWorkerHold>(VLWorkerHold{shared_from_this(), command});
    auto loop = ns::RunLoop::main();
    std::thread([disk, number, grow, hold, loop] {
        ns::Dict results;
        try {
            const auto n = number > 0 && number <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(number) : 0u;
            results = VLStripEmbeddedHFSVolume(disk, n, grow);
        } catch (const std::exception& e) {
            KTLogError("%s::%u Exception: %s Backtrace: %s", "-[Controller stripEmbeddingHFSThread:]", 1u, e.what(), "");
            results = ns::Dict{{"error", "failed"}, {"info", VLLocalizedString("Process exception.")}};
        }
        VLEndWorkerCommand(loop, hold, results);
    }).detach();
    return command->serial();
}
