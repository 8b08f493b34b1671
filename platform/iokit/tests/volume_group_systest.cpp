/*
 * Runs volume_group_of against the kernel's real /sys instead of a made-up tree. The test attaches
 * loop devices, lays linear device-mapper volumes with LVM-style uuids over them, and compares the
 * answer with what dmsetup reports. When root, a loop device or the first mapping is not to be
 * had, the test is skipped; a later failure counts as an error. The locals are declared so that
 * destruction removes the mappings first, then the loop devices, then the directory with their
 * images.
 */
#include "platform/iokit/volume_group.h"

#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Device-mapper devices made with dmsetup, removed at the end.
class MappedDevices {
public:
    ~MappedDevices()
    {
        // Newest first, so that a mapping stacked on an earlier one is gone before the one it
        // keeps busy.
        for (auto it = names_.rbegin(); it != names_.rend(); ++it)
            std::system(("dmsetup remove --noudevsync '" + *it + "' >/dev/null 2>&1").c_str());
    }
    // A linear device over the devices, 2048 sectors of each, with that dm
    // uuid; its kernel name, or empty (why set) when dmsetup refuses.
    std::string create(const std::string& name, const std::string& uuid, const std::vector<std::string>& devices,
                       std::string& why)
    {
        std::ostringstream table;
        std::uint64_t at = 0;
        for (const auto& device : devices) {
            // Start, length, target, device and offset, in 512-byte sectors: two devices give
            // lines starting at 0 and 2048, a volume of 4096 sectors.
            table << at << " 2048 linear " << device << " 0\n";
            at += 2048;
        }
        velmora_test::ScratchDir dir("dm");
        const auto r = velmora_test::run_command(dir, "printf '" + table.str() + "' | dmsetup create --noudevsync '" +
                                                          name + "' -u '" + uuid + "'");
        if (r.status != 0) {
            why = "dmsetup create refused: " + r.err;
            return {};
        }
        // Recorded only after success, so the destructor never removes a mapping of that name
        // which this object did not make.
        names_.push_back(name);
        return velmora_test::trimmed(velmora_test::command_output("dmsetup info -c --noheadings -o blkdevname '" + name + "'"));
    }

private:
    std::vector<std::string> names_;
};

// Two logical volumes of one group over two loop devices, on the kernel's
// own sysfs: both answer the group, whose container is the lower-named of
// the devices that dmsetup lists beneath them.
TEST(VolumeGroupOfKernel, MappedLogicalVolumesOverLoopDevices)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "device-mapper devices need root";
    velmora_test::ScratchDir dir("vgk");
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops;
    for (const char* image : {"a.img", "b.img"}) {
        dir.write(image, std::string(2 << 20, '\0'));
        std::string why;
        auto loop = velmora_test::loop_device::attach(dir.file(image), why);
        if (!loop)
            GTEST_SKIP() << why;
        loops.push_back(std::move(loop));
    }
    // The pid keeps parallel runs apart, and the padding guarantees 32 characters after the cut:
    // pid 1234 leaves "Vg1234" and 26 times k.
    const std::string vg = "Vg" + std::to_string(::getpid()) + std::string(30, 'k');
    const std::string vg32 = vg.substr(0, 32);
    const std::string tag = std::to_string(::getpid());
    MappedDevices dm;
    std::string why;
    // Root lies on the second loop device alone. If the first has the lower name, root's container
    // comes out right only by way of home.
    const std::string root = dm.create("vlvg" + tag + "-root", "LVM-" + vg32 + std::string(32, 'r'),
                                       {loops[1]->device()}, why);
    if (root.empty())
        GTEST_SKIP() << why;
    const std::string home = dm.create("vlvg" + tag + "-home", "LVM-" + vg32 + std::string(32, 'h'),
                                       {loops[1]->device(), loops[0]->device()}, why);
    ASSERT_FALSE(home.empty()) << why;
    const std::string other = dm.create("vlvg" + tag + "-crypt", "CRYPT-PLAIN-vlvg" + tag, {loops[0]->device()}, why);
    ASSERT_FALSE(other.empty()) << why;

    // dmsetup's own list of the devices beneath both volumes.
    std::vector<std::string> beneath;
    for (const auto& name : {root, home}) {
        std::istringstream deps(velmora_test::command_output("dmsetup deps -o blkdevname -j $(cat /sys/block/" + name +
                                                             "/dev | cut -d: -f1) -m $(cat /sys/block/" + name +
                                                             "/dev | cut -d: -f2)"));
        std::string word;
        // Only the words in parentheses are device names: "(loop0)" becomes "loop0", and the count
        // before them is passed over.
        while (deps >> word)
            if (word.front() == '(')
                beneath.push_back(word.substr(1, word.find(')') - 1));
    }
    ASSERT_FALSE(beneath.empty());
    // Compared as text, like the std::set in volume_group_of, so loop10 sorts before loop9.
    const std::string container = *std::min_element(beneath.begin(), beneath.end());

    for (const auto& name : {root, home}) {
        SCOPED_TRACE(name);
        const auto group = iokit::volume_group_of("/sys", name);
        ASSERT_TRUE(group.has_value());
        EXPECT_EQ(group->container, container);
        std::string plain = group->uuid;
        plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
        EXPECT_EQ(plain, vg32);
    }
    EXPECT_FALSE(iokit::volume_group_of("/sys", other).has_value());
}

}  // namespace
