// Volume identity of a real mount: an ext4 image with a UUID of our choice,
// attached to a loop device and mounted. Needs root and loop devices; skips
// itself with the reason where the machine refuses.
#include "platform/volumes/filesystem_uuid.h"
#include "platform/volumes/mount_table.h"
#include "platform/volumes/volume_sources.h"
#include "testing/loop_device.h"
#include "platform/volumes/tests/volume_test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kt_volumes_test::run_command;
using kt_volumes_test::shell_quote;
using kt_volumes_test::temp_folder;
using kt_volumes_test::trimmed;
using kt_volumes_test::write_file;

constexpr char chosen_uuid[] = "c0ffee00-1234-4abc-8def-0123456789ab";
constexpr char chosen_text[] = "C0FFEE00-1234-4ABC-8DEF-0123456789AB";

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A bind mount, undone on every path out of the test.
struct bind_mount {
    std::string target;
    ~bind_mount() {
        if (!target.empty() && ::umount2(target.c_str(), 0) != 0)
            ::umount2(target.c_str(), MNT_DETACH);
    }
};

class VolumeIdentitySystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        if (trimmed(run_command("PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkfs.ext4")).empty())
            GTEST_SKIP() << "mkfs.ext4 is not installed";
        image = dir / "volume.img";
        ASSERT_EQ(::truncate(write_file(image, "").c_str(), 16 << 20), 0);
        int status = 0;
        run_command("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext4 -q -F -U " + std::string(chosen_uuid) + " " +
                        shell_quote(image),
                    &status);
        ASSERT_EQ(status, 0);
        mnt = dir / "mnt";
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        std::string why;
        loop = velmora_test::loop_device::attach(image, why);
        if (!loop)
            GTEST_SKIP() << why;
        if (!loop->mount_at(mnt, "ext4", why))
            GTEST_SKIP() << why;
        ASSERT_EQ(::mkdir((mnt + "/Sets").c_str(), 0755), 0);
        write_file(mnt + "/Sets/a.txt", "a");
    }

    temp_folder dir;  // destroyed last: after the mount is gone
    std::string image;
    std::string mnt;
    std::unique_ptr<velmora_test::loop_device> loop;
};

TEST_F(VolumeIdentitySystem, LocatesTheLoopMountAndReadsItsUuid) {
    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto at = table.locate(mnt + "/Sets/a.txt", ec);
    ASSERT_TRUE(at.has_value()) << ec.message();
    EXPECT_EQ(at->path, mnt + "/Sets/a.txt");

    // findmnt names the same mount, device and file-system root.
    const auto f = words(run_command("findmnt -n -r -v -o SOURCE,TARGET,FSROOT,FSTYPE -T " +
                                     shell_quote(mnt + "/Sets/a.txt")));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(at->mount.source, f[0]);
    EXPECT_EQ(at->mount.mount_point, f[1]);
    EXPECT_EQ(at->mount.root, f[2]);
    EXPECT_EQ(at->mount.fs_type, f[3]);
    EXPECT_EQ(at->mount.source, loop->device());

    // blkid reads the same UUID from the device, and it is the one we chose.
    const std::string blkid = trimmed(
        run_command("PATH=\"$PATH:/usr/sbin:/sbin\" blkid -p -o value -s UUID " + shell_quote(loop->device())));
    auto source = volumes::make_blkid_uuid_source();
    const std::string uuid = source->filesystem_uuid(at->mount, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(uuid, volumes::volume_uuid_text(blkid));
    EXPECT_EQ(uuid, chosen_text);

    EXPECT_EQ(volumes::volume_uuid_for_path(mnt + "/Sets", ec), chosen_text);
    EXPECT_FALSE(ec);
    EXPECT_EQ(volumes::volume_uuid_for_path(mnt, ec), chosen_text);
}

TEST_F(VolumeIdentitySystem, BindMountKeepsTheVolumeAndNamesItsFolder) {
    const std::string bound = dir / "bound";
    ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
    bind_mount bind;
    if (::mount((mnt + "/Sets").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
    bind.target = bound;

    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    ASSERT_FALSE(ec);
    const auto at = table.locate(bound + "/a.txt", ec);
    ASSERT_TRUE(at.has_value()) << ec.message();
    const auto f = words(run_command("findmnt -n -r -v -o TARGET,FSROOT -T " + shell_quote(bound + "/a.txt")));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(at->mount.mount_point, f[0]);
    EXPECT_EQ(at->mount.root, f[1]);
    EXPECT_EQ(at->mount.root, "/Sets");
    EXPECT_FALSE(at->mount.whole_volume());
    EXPECT_EQ(volumes::volume_uuid_for_path(bound + "/a.txt", ec), chosen_text);
}

}  // namespace
