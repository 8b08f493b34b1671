// A disk model of the test's own whose requests (mount, unmount, rename...)
// velmorad carries, as the application's: the volume tasks ask it. Made
// before the daemon starts (the model knows private mounts by the daemon's
// private root below its media root), started once the daemon runs.
//
//   model_ = std::make_unique<DaemonDiskModel>(mediaRoot);
//   startDaemon();
//   ASSERT_TRUE(model_->start(error)) << error.message();
#pragma once

#include <sys/mount.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/server/tests/support/mount_oracles.h"
#include "media/media_controller.h"
#include "media/private_mounts.h"
#include "tasks/daemon_disk_requests.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/loop_device.h"

namespace velmorad_test {

class DaemonDiskModel {
public:
    explicit DaemonDiskModel(const std::string& mediaRoot) { KTSetPrivateMountRoot(mediaRoot + "/private"); }
    ~DaemonDiskModel()
    {
        VLSetVolumeTaskMediaController(nullptr);
        KTSetPrivateMountRoot("");
    }
    DaemonDiskModel(const DaemonDiskModel&) = delete;
    DaemonDiskModel& operator=(const DaemonDiskModel&) = delete;

    // The model, serving the volume tasks; null with the reason.
    std::shared_ptr<KTMediaController> start(std::error_code& ec)
    {
        KTMediaControllerOptions options;
        options.requests = VLMakeDaemonDiskRequests();
        auto controller = KTMediaController::create(options, ec);
        if (controller) VLSetVolumeTaskMediaController(controller);
        return controller;
    }
};

// Unmounts whatever is mounted from the loop devices or their partitions.
inline void unmountLoops(const std::vector<std::unique_ptr<velmora_test::loop_device>>& loops)
{
    for (const auto& loop : loops) {
        std::vector<std::string> nodes{loop->device()};
        for (const auto& part : loop->partition_names()) nodes.push_back("/dev/" + part);
        for (const auto& node : nodes)
            for (const auto& row : mountsOf(node)) ::umount2(row.at("TARGET").c_str(), MNT_DETACH);
    }
}

} // namespace velmorad_test
