// A disk model of a machine without disks, for tests whose tasks look media
// up again (a remount after a chain, a mount of a volume found anew): the
// volume tasks ask it instead of starting the disk events of the machine the
// test runs on, whose disks the test must never reach.
//
//     vltest::EmptyMachineModel machine;   // installed until it goes
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "media/media_controller.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/fake_sysfs.h"
#include "testing/files.h"
#include "testing/pipe.h"
#include "testing/scratch_dir.h"

namespace vltest {

class EmptyMachineModel {
public:
    EmptyMachineModel()
    {
        velmora_test::fake_sysfs sys(dir_ / "sys");
        velmora_test::writeFile(dir_ / "mountinfo", "");
        velmora_test::writeFile(dir_ / "cmdline", "root=/dev/none ro\n");
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair: " << std::error_code(errno, std::generic_category()).message();
            return;
        }
        kernelEnd_ = pair[0];
        sessionEnd_ = pair[1];
        KTMediaControllerOptions options;
        options.sysfsRoot = sys.root();
        options.mountinfo = dir_ / "mountinfo";
        options.cmdline = dir_ / "cmdline";
        options.probe = sys.probe();
        options.ueventFd = sessionEnd_;
        options.mountChangeFd = mountChanges_.read;
        std::error_code ec;
        controller_ = KTMediaController::create(options, ec);
        if (!controller_) {
            ADD_FAILURE() << "a disk model of no disks: " << ec.message();
            return;
        }
        VLSetVolumeTaskMediaController(controller_);
    }
    ~EmptyMachineModel()
    {
        VLSetVolumeTaskMediaController(nullptr);
        controller_.reset();
        if (kernelEnd_ >= 0) ::close(kernelEnd_);
        if (sessionEnd_ >= 0) ::close(sessionEnd_);
    }
    EmptyMachineModel(const EmptyMachineModel&) = delete;
    EmptyMachineModel& operator=(const EmptyMachineModel&) = delete;

    const std::shared_ptr<KTMediaController>& controller() const { return controller_; }

private:
    velmora_test::ScratchDir dir_{"empty-machine"};
    velmora_test::Pipe mountChanges_;
    int kernelEnd_ = -1;
    int sessionEnd_ = -1;
    std::shared_ptr<KTMediaController> controller_;
};

} // namespace vltest

namespace vltest {

// The same for a whole test program: blocks a test leaves queued that run
// during a later test still ask a machine without disks.
class EmptyMachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { machine_ = std::make_unique<EmptyMachineModel>(); }
    void TearDown() override { machine_.reset(); }

private:
    std::unique_ptr<EmptyMachineModel> machine_;
};

} // namespace vltest
