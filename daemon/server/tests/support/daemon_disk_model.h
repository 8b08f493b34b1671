// A disk model of the test's own whose requests (mount, unmount, rename...)
// velmorad carries, as the application's: the volume tasks ask it. Made
// before the daemon starts (the model knows private mounts by the daemon's
// private root below its media root), started once the daemon runs.
//
//   model_ = std::make_unique<DaemonDiskModel>(mediaRoot);
//   startDaemon();
//   ASSERT_TRUE(model_->start(error)) << error.message();
//
// DiskModelTest is the fixture of the tests whose tasks ask that model: a
// mount namespace of the test's own, the daemon with its mounts below the
// scratch folder, and the model's media of partitioned loop devices.
#pragma once

#include <sys/mount.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/server/tests/support/mount_oracles.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media_controller.h"
#include "media/private_mounts.h"
#include "tasks/daemon_disk_requests.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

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

// Each test runs in a mount namespace of its own, shared by the daemon it
// starts, with the daemon's mounts below the scratch folder; the tasks ask a
// disk model of the test's own.
class DiskModelTest : public VelmoradTest {
protected:
    void SetUp() override
    {
        // Unsharing needs a process of one thread: before anything starts.
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        ::mkdir(dir_.file("mounts").c_str(), 0755);
        extraDaemonArgs_ = {"--media-root", dir_.file("mounts")};
        model_ = std::make_unique<DaemonDiskModel>(dir_.file("mounts"));
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
        std::error_code ec;
        controller_ = model_->start(ec);
        ASSERT_TRUE(controller_) << ec.message();
    }
    void TearDown() override
    {
        model_.reset();
        unmountLoops(loops_);
        controller_.reset();
        loops_.clear();
        VelmoradTest::TearDown();
    }

    // A partitioned loop device of the image; null (why_ says) when refused.
    velmora_test::loop_device* attach(const std::string& image)
    {
        auto loop = velmora_test::loop_device::attach(image, why_, {.partitions = true});
        if (!loop || !loop->show_partitions(why_)) return nullptr;
        loops_.push_back(std::move(loop));
        return loops_.back().get();
    }

    // The model's media of the name, once it has appeared.
    std::shared_ptr<KTMedia> media(const std::string& name)
    {
        std::shared_ptr<KTMedia> found;
        EXPECT_TRUE(runUntil(
            [&] {
                found = controller_->mediaWithBSDName(name);
                return found != nullptr;
            },
            20000ms))
            << name;
        return found;
    }

    // A GPT disk whose first partition holds an ext4 volume; the disk and
    // that partition, once the model has both and the partition under the
    // disk (none, why_ says, when the machine refuses). device_ is the
    // volume's node.
    std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<KTMedia>> ext4Disk(const std::string& label)
    {
        const std::string image = dir_.file(label + ".img");
        if (!velmora_test::make_gpt_image_with_ext4(image, label)) {
            why_ = "no sgdisk or mkfs.ext4";
            return {};
        }
        auto* loop = attach(image);
        if (!loop) return {};
        device_ = "/dev/" + loop->partition_names().at(0);
        auto volume = media(loop->partition_names().at(0));
        auto disk = media(loop->name());
        EXPECT_TRUE(runUntil([&] { return disk && !disk->children().empty(); }, 20000ms));
        return {disk, volume};
    }

    std::shared_ptr<VLHelperProxy> proxy_;
    std::shared_ptr<KTMediaController> controller_;
    std::unique_ptr<DaemonDiskModel> model_;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
    std::string device_; // the ext4 volume's device node
    std::string why_;
};

} // namespace velmorad_test
