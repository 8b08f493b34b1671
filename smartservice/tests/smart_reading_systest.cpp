#include "smartservice/smart_reading.h"

#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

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
}

}  // namespace
