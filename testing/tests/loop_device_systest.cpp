// The loop-device fixture leaves a device as it found a fresh one: a
// transfer limit that a test set does not outlive the test, and one that an
// earlier user left is not met by the next.
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

std::string transfer_limit(const velmora_test::loop_device& loop) {
    return velmora_test::readFile("/sys/block/" + loop.name() + "/queue/max_sectors_kb");
}

void set_transfer_limit(const std::string& name, const char* kb) {
    std::ofstream("/sys/block/" + name + "/queue/max_sectors_kb") << kb;
}

TEST(LoopDevice, ATransferLimitSetByATestDoesNotOutliveIt) {
    velmora_test::ScratchDir dir("loop-limit");
    const std::string image = dir.write("disk.img", std::string(1 << 20, 'x'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string name = loop->name();
    const std::string fresh = transfer_limit(*loop);
    ASSERT_NE(fresh, "8\n") << "the kernel's default of a loop device is larger";
    set_transfer_limit(name, "8");
    ASSERT_EQ(transfer_limit(*loop), "8\n");
    ASSERT_TRUE(loop->detach());
    // The device stays (the kernel keeps unbound loop devices), so does
    // its queue.
    EXPECT_EQ(velmora_test::readFile("/sys/block/" + name + "/queue/max_sectors_kb"), fresh);
}

}  // namespace
