// startRebuildPartitionTable: writes a fresh partition table of the same
// scheme onto a disk and puts every partition of the old one back at its
// place, under a command of its own (its serial answers the request, an
// abort before the work begins cancels it), shortly after the request has
// been answered, on the main thread like every table change.
//
// Nothing is dropped and nothing is half done:
// - GPT: the old entries are taken whole (type GUID whatever it is,
//   unique GUID, attributes, name) and put into the new table in one write
//   of both copies; the new MBR stays protective, and a hybrid MBR comes
//   back whole. When anything fails after the old table was replaced, the
//   old table's sectors are written back.
// - Apple map: the new map is made and filled in memory and written once,
//   only when every old entry found its place again.
// Every failure ends the command with "failed" and the reason.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "daemon/partmap/apm.h"
#include "daemon/partmap/gpt.h"
#include "daemon/partmap/pt_digest.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "daemon/server/command_server.h"
#include "daemon/server/worker_trace.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"

namespace {

struct RebuildOutcome {
    bool ok = false;
    std::string info;
    bool mapChanged = false; // another map than the request's digest: nothing written
};

RebuildOutcome mapChangedOutcome()
{
    return RebuildOutcome{false, {}, true};
}

RebuildOutcome rebuildFailure(std::string info)
{
    return RebuildOutcome{false, std::move(info)};
}

// The sectors of a GPT outside its usable range (MBR, both headers and
// tables), read before the table is replaced.
struct SavedSectors {
    std::vector<std::uint8_t> head, tail;
    std::int64_t tailStart = 0;
};

RebuildOutcome rebuildGpt(const std::string& path, const std::optional<std::string>& digest)
{
    const int fd = gpt_open_device(path.c_str());
    if (fd < 0) return rebuildFailure("The drive could not be opened.");
    if (digest && pt_map_digest(fd) != digest) {
        gpt_close_device(fd);
        return mapChangedOutcome();
    }
    const auto entries = gpt_entries();
    const auto mbr = mbr_mbr(fd);
    const bool hybrid = mbr && mbr_is_hybrid(*mbr);

    SavedSectors saved;
    const gpt_area* header = gpt_map_first(gpt_area_primary_header);
    const std::int64_t sectors = gpt_current().sectors();
    partmap::gpt_header_record h{};
    if (header && header->data) std::memcpy(&h, header->data->data(), sizeof h);
    const auto firstUsable = static_cast<std::int64_t>(h.first_usable_lba.get());
    const auto lastUsable = static_cast<std::int64_t>(h.last_usable_lba.get());
    // A fresh table has 128 entries unless its sectors would reach into a
    // partition (a disk made with a smaller table): it then keeps the old
    // table's size, which the partitions fit by their places.
    const std::uint32_t ss = gpt_current().sector_size;
    auto tableSectors = [&](std::uint64_t entries) {
        return static_cast<std::int64_t>((entries * partmap::gpt_entry_size + ss - 1) / ss);
    };
    std::int64_t lowest = sectors, highest = 0;
    for (const auto& e : entries) {
        lowest = std::min(lowest, static_cast<std::int64_t>(e.first_lba.get()));
        highest = std::max(highest, static_cast<std::int64_t>(e.last_lba.get()));
    }
    unsigned tableEntries = 128;
    if (2 + tableSectors(128) > lowest || sectors - 1 - tableSectors(128) <= highest)
        tableEntries = h.entry_count.get();
    // Every sector outside the partitions that the new table may take.
    const std::int64_t headEnd = std::max(firstUsable, 2 + tableSectors(tableEntries));
    saved.tailStart = std::min(lastUsable + 1, sectors - 1 - tableSectors(tableEntries));
    if (firstUsable <= 0 || lastUsable >= sectors || headEnd > lowest || saved.tailStart <= highest ||
        !gpt_read_sectors(fd, 0, headEnd, saved.head) ||
        !gpt_read_sectors(fd, saved.tailStart, sectors - saved.tailStart, saved.tail)) {
        gpt_close_device(fd);
        return rebuildFailure("The drive partition information could not be read.");
    }
    RebuildOutcome outcome;
    if (gpt_create(fd, tableEntries) != 0) {
        outcome = rebuildFailure("A new partition table could not be written.");
    } else if (gpt_put_entries(fd, entries) != 0) {
        outcome = rebuildFailure("The partitions could not be put back into the new table.");
    } else if (hybrid && gpt_setmbr(fd, mbr->data()) != 0) {
        outcome = rebuildFailure("The hybrid MBR could not be written back.");
    } else {
        outcome.ok = true;
    }
    if (!outcome.ok) {
        const bool restored = gpt_write_bytes(fd, 0, saved.head.data(), saved.head.size()) &&
                              gpt_write_bytes(fd, saved.tailStart * ss, saved.tail.data(), saved.tail.size());
        ::fsync(fd);
        // The kernel learns of the old table again when the device closes.
        gpt_current().wrote = true;
        vl_worker_trace(0, 2, "Rebuilding %s failed (%s); old table %s", path, outcome.info,
                        std::string(restored ? "restored" : "could not be restored"));
        if (!restored) outcome.info += " The old table could not be restored.";
    }
    gpt_close_device(fd);
    return outcome;
}

RebuildOutcome rebuildAppleMap(const std::string& path, const std::optional<std::string>& digest)
{
    // Read only: the new map takes the device's exclusive open for writing.
    auto old = apm_open_map(path.c_str(), O_RDONLY);
    if (!old) return rebuildFailure("The drive could not be opened.");
    MemBuf list = membuf_make(pt_list_increment);
    apm_list_partitions(old.get(), &list, pt_list_form::complete);
    std::vector<pt_partition> rows;
    for (std::int32_t i = 0; i < list.count; ++i) rows.push_back(*membuf_at<pt_partition>(list, static_cast<std::size_t>(i)));
    membuf_free(&list);
    const apm_map* oldMap = old.get();
    auto fresh = apm_reinit_map(path.c_str(), std::move(old));
    if (!fresh || fresh.get() == oldMap) return rebuildFailure("A new partition table could not be made.");
    for (const auto& row : rows) {
        // The new map's own entry already holds the old one's blocks.
        if (std::string(row.type, strnlen(row.type, sizeof row.type)) == "Apple_partition_map") continue;
        vl_worker_trace(0, 7, "Creating %s partition start=%lld, size=%lld, type=%s, name=%s", std::string("Apple"),
                        row.start, row.size, std::string(row.type, strnlen(row.type, sizeof row.type)),
                        std::string(row.name, strnlen(row.name, sizeof row.name)));
        if (apm_add_partition_typed(fresh.get(), row) != 0)
            return rebuildFailure("The partitions could not be put back into the new table."); // nothing written
    }
    // The new map's open is the one that writes: the compare is made on it.
    if (digest && pt_map_digest(*fresh) != digest) return mapChangedOutcome();
    if (apm_write_map(fresh.get()) != 0) return rebuildFailure("A new partition table could not be written.");
    return RebuildOutcome{true, {}};
}

// A protective MBR whose GPT header is gone: the backup GPT at the disk's
// end may still hold the table.
bool protectiveMbr(const std::string& path)
{
    std::uint8_t sector[512] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector);
    ::close(fd);
    if (!read || sector[510] != 0x55 || sector[511] != 0xAA) return false;
    for (const std::size_t slot : {446u, 462u, 478u, 494u})
        if (sector[slot + 4] == partmap::mbr_type_gpt_protective) return true;
    return false;
}

} // namespace

std::int32_t Controller::startRebuildPartitionTable(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return -1;
    // A digest is taken when given (the partition editor sends it, a clone's
    // steps do not); one that is given must be one.
    const auto digest = VLRequestDigest(request);
    if (request.contains("digest") && !digest) return -1;
    auto command = Command::commandWithPath("VLRebuildPartitionTable");
    adoptCommand(command, request);
    // Requests are answered first; the work follows on the main loop.
    auto timer = std::make_shared<std::shared_ptr<ns::Timer>>();
    *timer = ns::Timer::scheduled(*ns::RunLoop::main(), std::chrono::milliseconds(100), false,
                                  [command, device, digest, timer](ns::Timer&) {
                                      continueRebuildPartitionTable(command, device, digest);
                                      timer->reset();
                                  });
    return command->serial();
}

void Controller::continueRebuildPartitionTable(const CommandRef& command, const std::optional<std::string>& device,
                                               const std::optional<std::string>& digest)
{
    if (command->do_abort.load()) {
        command->endVLCommand();
        return;
    }
    ns::Dict& results = command->results();
    results = ns::Dict{{"error", "failed"}};
    vl_worker_trace(0, 7, "Rebuilding partition table for %s", device.value_or(std::string("(no device)")));
    int type = pt_type_unknown;
    if (device) {
        if (const int fd = ::open(device->c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            type = pt_detect_type(fd);
            ::close(fd);
        }
    }
    RebuildOutcome outcome;
    if (type == pt_type_gpt || type == pt_type_gpt_hybrid || (type == pt_type_mbr && protectiveMbr(*device))) {
        outcome = rebuildGpt(*device, digest);
    } else if (type == pt_type_apm) {
        outcome = rebuildAppleMap(*device, digest);
    } else if (type == pt_type_mbr) {
        outcome = rebuildFailure("The drive partition format is not supported.");
    } else {
        outcome = rebuildFailure("Unrecognized partition table format");
    }
    if (device) {
        // Let the kernel's re-reading of the table settle.
        if (const int fd = pt_waitopen(device->c_str()); fd >= 0) ::close(fd);
    }
    if (outcome.ok)
        results.set("error", "");
    else if (outcome.mapChanged)
        VLSetDriveChanged(results);
    else
        results.set("info", outcome.info);
    command->endVLCommand();
}
