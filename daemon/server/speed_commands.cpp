// The speed-test requests: startSpeedTest: runs the speed test (speed_test.h)
// in process under a command of its own, and startSpeedCleanup: removes the
// temporary folders that interrupted runs left on writable volumes.
//
// A volume is tested and cleaned with the client's file credentials: the
// daemon makes and removes on it only what its client could make and
// remove there itself. A drive is named only by a kernel name the disk
// table knows, and read by the daemon itself.
#include <sys/statvfs.h>

#include <future>
#include <thread>

#include "daemon/app/daemon_trace_log.h"
#include "daemon/server/command_server.h"
#include "daemon/server/speed_test.h"
#include "daemon/server/worker_hold.h"
#include "daemon/server/worker_trace.h"
#include "platform/foundation/run_loop.h"
#include "platform/volumes/mount_table.h"

namespace {

// Runs block on a thread of its own, with the file credentials of uid and
// gid when asked.
void runSpeedWorker(bool asClient, uid_t uid, gid_t gid, std::function<void()> block)
{
    std::thread([asClient, uid, gid, block = std::move(block)] {
        if (asClient)
            VLWithFileCredentials(uid, gid, block);
        else
            block();
    }).detach();
}

} // namespace

std::int32_t Controller::startSpeedTest(const ns::Dict& request)
{
    std::string path;
    const bool volume = request.contains("mountpath");
    if (volume) {
        // Only a mounted volume's root; any other path measures nothing.
        path = VLSpeedTestVolumeRoot(request.get("mountpath").stringValue()).value_or("");
    } else if (request.contains("dev")) {
        path = VLKnownDevicePath(request.get("dev")).value_or("");
    } else {
        return -1;
    }
    auto command = Command::commandWithPath("VLSpeedTest");
    adoptCommand(command, request);
    auto hold = std::make_shared<VLWorkerHold>(VLWorkerHold{shared_from_this(), command});
    auto loop = ns::RunLoop::main();
    // Each report waits until the main queue has handed it to the command
    // and gives the answer back to the worker.
    VLSpeedProgress progress = [hold, loop](const ns::Dict* report) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        std::optional<ns::Dict> copy;
        if (report) copy = *report;
        loop->post([hold, copy, answer] {
            bool stop = true;
            if (hold->controller && hold->command) {
                try {
                    stop = hold->controller->handleCommandProgress(hold->command, copy ? &*copy : nullptr);
                } catch (const std::exception&) {
                }
            }
            if (!copy) *hold = VLWorkerHold{}; // the last call
            answer->set_value(stop);
        });
        return future.get();
    };
    runSpeedWorker(volume, grant().peer.uid, grant().peer.gid, [path, progress] { VLSpeedTest::runSpeedTestNow(path, progress); });
    return command->terminating() ? -1 : command->serial();
}

std::int32_t Controller::startSpeedCleanup(const ns::Dict& request)
{
    auto command = Command::commandWithPath("VLSpeedTestCleanup");
    command->setParams(request);
    auto hold = std::make_shared<VLWorkerHold>(VLWorkerHold{nullptr, command});
    auto loop = ns::RunLoop::main();
    runSpeedWorker(true, grant().peer.uid, grant().peer.gid, [hold, loop] {
        std::error_code ec;
        const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
        for (const auto& record : table.records()) {
            if (!record.whole_volume()) continue;
            struct statvfs fs {};
            if (::statvfs(record.mount_point.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) continue;
            vl_worker_trace(VL::trace_subsystems::speed, 7, "Cleaning '%s'", record.mount_point);
            VLSpeedTestCleanVolume(record.mount_point);
        }
        hold->command->terminate();
        hold->command->endVLCommand();
        loop->post([hold] { *hold = VLWorkerHold{}; });
    });
    return command->serial();
}
