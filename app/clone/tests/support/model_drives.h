// System-test fixture of the clone tests that follow drives through the
// process's disk model: the test runs in a mount namespace of its own,
// shared with its velmorad_testing (real vldupe, vlfsclone and vlscan),
// whose mounts go below a folder under /run that only root can change
// (velmorad copies between such mount points only). Drives are GPT loop
// devices of one ext4 partition; the model's media are waited for until
// probed.
//
//   class MyTest : public clone_test::ModelDrivesTest {};
//   auto volume = ext4Drive("SOURCE", why);      // the partition's media
//   if (!volume || !mount(volume)) ...           // mounted as the application does
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/clone/tests/support/copy_tools_fixture.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "media/media.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

namespace clone_test {

using namespace std::chrono_literals;
using velmorad_test::runUntil;

class ModelDrivesTest : public CopyToolsTest {
protected:
    void SetUp() override
    {
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        CopyToolsTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        char pattern[] = "/run/velmora-drives-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        mediaRoot_ = pattern;
        ASSERT_EQ(::chmod(mediaRoot_.c_str(), 0755), 0);
        extraDaemonArgs_ = {"--media-root", mediaRoot_};
        model_ = std::make_unique<velmorad_test::DaemonDiskModel>(mediaRoot_);
        startDaemon();
        ASSERT_TRUE(connectProxy());
        std::error_code ec;
        controller_ = model_->start(ec);
        ASSERT_TRUE(controller_) << ec.message();
    }
    void TearDown() override
    {
        model_.reset();
        velmorad_test::unmountLoops(loops_);
        controller_.reset();
        loops_.clear();
        CopyToolsTest::TearDown();
        if (!mediaRoot_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(mediaRoot_, ec);
        }
    }

    // A 40 MiB GPT drive of one ext4 partition labelled label (the image
    // written out and kept so, not sparse: a sparse image is a disk image
    // the choosers leave out); the model's media of the partition once probed (sizes
    // and block sizes: the planners weigh them). Without udev the model may
    // not learn of the file system written after the partition appeared;
    // a mount finds it.
    std::shared_ptr<KTMedia> ext4Drive(const std::string& label, std::string& why)
    {
        const std::string image = dir_.file(label + ".img");
        velmora_test::writeFile(image, std::string(40 << 20, '\0'));
        if (std::system(("sgdisk -n1:2048:0 -t1:8300 '" + image + "' >/dev/null").c_str()) != 0) {
            why = "no sgdisk";
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!loop || !loop->show_partitions(why)) return nullptr;
        const std::string part = loop->partition_names().at(0);
        loops_.push_back(std::move(loop));
        // nodiscard: mke2fs would discard the partition, which punches holes
        // into the image, and the drive would then count as a disk image.
        if (std::system(("mkfs.ext4 -q -F -E nodiscard -L " + label + " /dev/" + part + " >/dev/null 2>&1").c_str()) !=
            0) {
            why = "no mkfs.ext4";
            return nullptr;
        }
        std::shared_ptr<KTMedia> found;
        runUntil(
            [&] {
                found = controller_->mediaWithBSDName(part);
                return found && found->parent() && found->parent()->size() > 0 && found->size() > 0 &&
                       found->devBlockSize() > 0;
            },
            20000ms);
        if (!found || !found->parent() || found->size() == 0 || found->devBlockSize() == 0)
            ADD_FAILURE() << "the disk model did not show " << part;
        return found;
    }
    // Mounts volume the way the application does; false (and a failure)
    // when it did not.
    bool mount(const std::shared_ptr<KTMedia>& volume)
    {
        auto task = VLMountTask::taskWithMedia(volume);
        task->run();
        if (!runUntil([&] { return !task->running(); }, 30000ms) || task->hasError()) {
            ADD_FAILURE() << "mount: " << task->lastErrorInfo();
            return false;
        }
        return runUntil([&] { return !volume->mountPoint().empty(); }, 20000ms);
    }

    std::string mediaRoot_;
    std::unique_ptr<velmorad_test::DaemonDiskModel> model_;
    std::shared_ptr<KTMediaController> controller_;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
};

} // namespace clone_test
