// startBlockMove: moves a run of blocks from one place on a disk to another
// in process, under the pseudo command "blockMoveThread", reporting the
// blocks done after every chunk.
//
// What a client can count on at every moment, also when the daemon is
// killed: every block of the run is whole at its old place or at its new
// one. Blocks are copied in the order that keeps overlapping ranges intact
// (from the end when moving toward the end of the disk, from the start
// otherwise), in chunks no longer than the distance of the move, so that no
// write covers a source block whose copy is not yet done; and before a write
// covers source blocks whose copies are done, those copies are flushed to
// the device. After a stop, blocks reported done are at the new place, the
// others (the chunk in flight included) at the old one.
//
// The disk is claimed exclusively for the whole move (device_access); a
// range that does not lie wholly on the disk is refused before anything is
// moved.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/utilities.h"
#include "daemon/app/helper_app.h"
#include "daemon/partmap/pt_digest.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/server/block_move.h"
#include "daemon/server/command_server.h"
#include "daemon/server/worker_hold.h"
#include "daemon/server/worker_trace.h"
#include "platform/foundation/run_loop.h"

namespace {

constexpr std::uint64_t kChunk = 1u << 20;

std::string localized(const char* key, std::uint64_t offset, int error)
{
    std::string text = VLLocalizedString(key);
    if (const auto at = text.find("%llu"); at != std::string::npos) text.replace(at, 4, std::to_string(offset));
    if (const auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(error));
    return text;
}

// Reads or writes all of length at offset, trying an I/O error once more
// after 0.2 s. The bytes done; fewer than length at the device's end or on
// an error (errno set).
std::size_t wholeIO(bool write, int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset)
{
    std::size_t done = 0;
    bool retried = false;
    while (done < length) {
        const ssize_t n = write ? ::pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done))
                                : ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO && !retried) {
            retried = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        if (n == 0) errno = 0;
        break;
    }
    return done;
}

} // namespace

bool VLMoveBlocks(const VLBlockMoveRequest& m, const std::function<bool()>& stopRequested,
                  const std::function<void(std::uint64_t)>& progress, std::string* failure, bool* mapChanged)
{
    if (mapChanged) *mapChanged = false;
    bool ok = true;
    auto fail = [&](const std::string& info) {
        ok = false;
        if (failure) *failure = info;
    };
    const int fd = pt_waitopen_for_writing(m.path.c_str());
    if (fd < 0) {
        fail(VLLocalizedString("Failed to open disk device."));
        return false;
    }
    if (m.mapDigest && pt_map_digest(fd) != m.mapDigest) {
        ::close(fd);
        vl_worker_trace(0, 2, "blockMove: %s: the partition map changed since it was read; nothing moved", m.path);
        if (mapChanged) *mapChanged = true;
        fail(VLLocalizedString("The drive configuration has changed since its partition map was read. "
                               "Nothing was written."));
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::uint32_t deviceBlock = 0;
    std::uint64_t deviceBlocks = 0;
    const bool sized = pt_device_geometry(fd, &deviceBlock, &deviceBlocks);
    const std::uint64_t deviceBytes = std::uint64_t{deviceBlock} * deviceBlocks;
    if (!sized || m.source + m.total > deviceBytes || m.destination + m.total > deviceBytes) {
        // Nothing moves: a run that cannot end would leave it half moved.
        ::close(fd);
        fail(VLLocalizedString("End-Of-File encountered before the move completed."));
        return false;
    }
    const bool backwards = m.source < m.destination;
    const std::uint64_t distance = backwards ? m.destination - m.source : m.source - m.destination;
    // A chunk never reaches past the distance of the move (a whole number
    // of blocks), so that its write never covers its own source.
    std::uint64_t chunkLimit = std::min(kChunk, m.total);
    if (distance < m.total) chunkLimit = std::min(chunkLimit, std::max(distance / m.blockSize, std::uint64_t{1}) * m.blockSize);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max<std::uint64_t>(chunkLimit, 1)));
    vl_worker_trace(0, 7, "blockMove: %s will move %llu bytes from %llu to %llu in %llu byte chunks", m.path, m.total,
                    m.source, m.destination, chunkLimit);
    std::uint64_t remaining = m.total;
    std::uint64_t src = backwards ? m.source + m.total : m.source;
    std::uint64_t dst = backwards ? m.destination + m.total : m.destination;
    bool stopped = false;
    while (remaining > 0) {
        if (stopRequested()) {
            stopped = true;
            break;
        }
        const std::uint64_t chunk = std::min(remaining, chunkLimit);
        if (backwards) {
            src -= chunk;
            dst -= chunk;
        }
        vl_worker_trace(0, 7, "blockMove: %s moving %llu bytes from %llu to %llu", m.path, chunk, src, dst);
        const std::size_t got = wholeIO(false, fd, buffer.data(), chunk, src);
        if (got < chunk) {
            const int e = errno;
            if (e != 0) {
                vl_worker_trace(0, 1, "%s: Error reading from offset %llu (%d)", m.path, src, static_cast<std::int64_t>(e));
                fail(localized("Error reading from offset %llu (%d)", src, e));
            } else {
                vl_worker_trace(0, 1, "%s: Read EOF.", m.path);
                fail(VLLocalizedString("End-Of-File encountered before the move completed."));
            }
            stopped = true;
            break;
        }
        // The write covers source blocks of the run only where their copies
        // are done: those copies reach the device first.
        if (dst < m.source + m.total && dst + chunk > m.source) ::fdatasync(fd);
        const std::size_t put = wholeIO(true, fd, buffer.data(), chunk, dst);
        if (put < chunk) {
            const int e = errno != 0 ? errno : EINVAL;
            vl_worker_trace(0, 1, "blockMove: %s bytes written < bytes read (w=%ld, r=%ld, from=%llu, to=%llu)", m.path,
                            static_cast<std::int64_t>(put), static_cast<std::int64_t>(got), src, dst);
            fail(localized("Error writing to offset %llu (%d)", dst, e));
            vl_worker_trace(0, 1, "%s: Writing to offset %llu (%d)", m.path, dst, static_cast<std::int64_t>(e));
            stopped = true;
            break;
        }
        if (!backwards) {
            src += chunk;
            dst += chunk;
        }
        remaining -= chunk;
        progress((m.total - remaining) / m.blockSize);
    }
    if (!stopped) ::fsync(fd);
    ::close(fd);
    return ok;
}

std::int32_t Controller::startBlockMove(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    const auto from = request.get("from").uint64();
    const auto to = request.get("to").uint64();
    const auto blocks = request.get("nblocks").uint64();
    const auto size = request.get("size").uint64();
    if (!device || !from || !to || !blocks || !size || *size == 0 || *size > 0xFFFFFFFFu) return -1;
    // Byte positions that do not fit 64 bits name no place on any disk.
    const std::uint64_t limit = ~std::uint64_t{0} / 2;
    if (*blocks > limit / *size || *from > limit / *size || *to > limit / *size) return -1;
    VLBlockMoveRequest move{*device, *from * *size, *to * *size, *blocks * *size, *size, *blocks, std::nullopt};
    // A digest is taken when given (the partition editor sends it, a clone's
    // steps do not); one that is given must be one.
    if (request.contains("digest") && !(move.mapDigest = VLRequestDigest(request))) return -1;

    auto command = Command::commandWithPath("blockMoveThread");
    adoptCommand(command, request);
    auto hold = std::make_shared<VLWorkerHold>(VLWorkerHold{shared_from_this(), command});
    auto loop = ns::RunLoop::main();
    std::thread([move, hold, loop] {
        const CommandRef command = hold->command;
        ns::Dict results;
        auto progress = [&](std::uint64_t done) {
            const ns::Dict report{{"current", static_cast<std::int64_t>(done)},
                                  {"max", static_cast<std::int64_t>(move.blocks)}};
            loop->post([hold, report] {
                if (hold->controller && hold->command) hold->controller->reportProgress(report, hold->command);
            });
        };
        try {
            std::string failure;
            bool mapChanged = false;
            const bool moved = VLMoveBlocks(
                move,
                [&] {
                    // An abort asked without "dieNow": stop between chunks.
                    if (!command->do_abort.load()) return false;
                    command->terminate();
                    command->do_abort = false;
                    return true;
                },
                progress, &failure, &mapChanged);
            if (!moved) {
                results.set("error", "failed");
                results.set("info", failure);
                if (mapChanged) VLSetDriveChanged(results);
                command->terminate();
            }
        } catch (const std::exception& e) {
            KTLogError("%s::%u Exception: %s Backtrace: %s", "-[Controller blockMoveThread:]", 1u, e.what(), "");
            results.set("error", "failed");
            results.set("info", VLLocalizedString("Process exception."));
            command->terminate();
        }
        // Results belong to the main thread: set there, then the end.
        VLEndWorkerCommand(loop, hold, results);
    }).detach();
    return command->serial();
}
