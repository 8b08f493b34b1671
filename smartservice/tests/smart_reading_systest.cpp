/*
 * Reads a loop device twice with the real smartctl, first by calling the reader in this process
 * and then by asking the installed service program over its socket, and expects "not supported"
 * from both. The test skips when smartctl is missing or no loop device can be attached. The
 * service runs as a forked child that is waited for, asked, sent SIGTERM and reaped, in that
 * order.
 */
#include "smartservice/smart_reading.h"
#include "smartservice/smart_service.h"

#include "testing/loop_device.h"
#include "testing/scratch_dir.h"
#include "testing/socket_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// The real smartctl on a loop device: a disk without S.M.A.R.T., which the
// reading says is not supported.
TEST(SmartReadingOnThisMachine, LoopDeviceIsNotSupported)
{
    const dmservice::reader_options options;
    if (!std::filesystem::exists(options.smartctl))
        GTEST_SKIP() << "smartctl is not installed (smartmontools)";
    velmora_test::ScratchDir dir("smart_loop");
    const std::string image = dir / "disk.img";
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
    ::close(fd);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    const auto r = dmservice::read_smart_status(loop->name(), options);
    EXPECT_EQ(r.status, dmservice::kSMARTNotSupported);
    EXPECT_FALSE(r.succeeded);

    // The installed program says the same, on its socket in the test's folder.
    const std::string folder = dir / "sockets";
    std::filesystem::create_directories(folder);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child gets its socket folder through the environment, so that is set before execl. If
    // execl fails, the child leaves with 127, which the exit check at the end reports.
    if (pid == 0) {
        ::setenv("VELMORA_IPC_SOCKET_DIR", folder.c_str(), 1);
        ::execl(DMSERVICE_PROGRAM, DMSERVICE_PROGRAM, nullptr);
        ::_exit(127);
    }
    const std::string socket = folder + "/" + dmservice::kServiceName + ".sock";
    EXPECT_TRUE(velmora_test::wait_until_listening(socket));
    const auto served = dmservice::query_smart_status(loop->name(), std::chrono::seconds(30), socket);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(served.status, dmservice::kSMARTNotSupported);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
