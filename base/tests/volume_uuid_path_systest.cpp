// A stored volume-UUID path follows its volume to a new mount point: an
// ext4 image with a UUID of our choice is loop-mounted at one folder, an item
// on it encoded, the image unmounted and mounted at another folder, and the
// stored form resolved there. findmnt and blkid say independently where the
// volume is and which UUID it has. Needs root and loop devices; skips itself
// with the reason where the machine refuses.
#include "base/volume_uuid_path.h"

#include "testing/loop_device.h"
#include "platform/volumes/tests/volume_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace fs = kestrune::filesystem::v1;

namespace {

using velmora_test::loop_device;
using kt_volumes_test::run_command;
using kt_volumes_test::shell_quote;
using kt_volumes_test::temp_folder;
using kt_volumes_test::trimmed;
using kt_volumes_test::write_file;

constexpr char chosen_uuid[] = "5d41402a-bc4b-4a76-b971-9d911017c592";
constexpr char chosen_text[] = "5D41402A-BC4B-4A76-B971-9D911017C592";

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sbin(const std::string& command) { return "PATH=\"$PATH:/usr/sbin:/sbin\" " + command; }

TEST(VolumeUuidPathSystem, StoredPathFollowsTheVolumeToItsNewMountPoint) {
    if (trimmed(run_command(sbin("command -v mkfs.ext4"))).empty())
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    temp_folder dir;  // outlives the loop devices below
    ASSERT_FALSE(dir.path().empty());
    const std::string image = dir / "volume.img";
    ASSERT_EQ(::truncate(write_file(image, "").c_str(), 16 << 20), 0);
    int status = 0;
    run_command(sbin("mkfs.ext4 -q -F -U " + std::string(chosen_uuid) + " " + shell_quote(image)), &status);
    ASSERT_EQ(status, 0);
    const std::string first = dir / "first";
    const std::string second = dir / "second";
    ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);

    fs::path stored;
    {
        std::string why;
        auto loop = loop_device::attach(image, why);
        if (!loop)
            GTEST_SKIP() << why;
        if (!loop->mount_at(first, "ext4", why))
            GTEST_SKIP() << why;
        ASSERT_EQ(::mkdir((first + "/Sets").c_str(), 0755), 0);
        write_file(first + "/Sets/a.txt", "payload");

        // The oracles agree on the volume and its UUID.
        EXPECT_EQ(trimmed(run_command(sbin("blkid -p -o value -s UUID " + shell_quote(loop->device())))),
                  chosen_uuid);
        EXPECT_EQ(trimmed(run_command("findmnt -n -o TARGET -T " + shell_quote(first + "/Sets/a.txt"))), first);

        stored = fs::to_uuid_path(fs::path(first + "/Sets/a.txt"));
        EXPECT_EQ(stored.native().bytes(), "{" + std::string(chosen_text) + "}/Sets/a.txt");
        EXPECT_EQ(fs::to_uuid_path(fs::path(first)).native().bytes(), "{" + std::string(chosen_text) + "}/.");
        // An item not written yet is stored through its folder.
        EXPECT_EQ(fs::to_uuid_path(fs::path(first + "/Sets/later.txt")).native().bytes(),
                  "{" + std::string(chosen_text) + "}/Sets/later.txt");
        ASSERT_TRUE(loop->unmount());
    }  // the loop device is detached here

    // Not mounted anywhere: nothing to resolve to.
    {
        const auto [uuid, rel] = fs::split_uuid_path(stored);
        EXPECT_TRUE(fs::resolve_uuid_path(uuid, rel).empty());
    }

    std::string why;
    auto loop = loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    if (!loop->mount_at(second, "ext4", why))
        GTEST_SKIP() << why;
    // findmnt -S UUID=... would go through the blkid cache, which may still
    // name a loop device that another test has since attached elsewhere:
    // ask for the device and probe its UUID afresh instead.
    EXPECT_EQ(trimmed(run_command(sbin("blkid -p -o value -s UUID " + shell_quote(loop->device())))), chosen_uuid);
    const std::string where = trimmed(run_command("findmnt -n -o TARGET -S " + shell_quote(loop->device())));
    EXPECT_EQ(where, second);

    const auto [uuid, rel] = fs::split_uuid_path(stored);
    EXPECT_EQ(uuid.bytes(), chosen_text);
    const fs::path now = fs::resolve_uuid_path(uuid, rel);
    EXPECT_EQ(now.native().bytes(), second + "/Sets/a.txt");
    EXPECT_EQ(read_file(now.native().bytes()), "payload");
    std::error_code ec;
    EXPECT_EQ(fs::find_uuid_mount(kestrune::u8string("5d41402a-BC4B-4a76-b971-9D911017C592"), ec).native().bytes(),
              second);
    EXPECT_FALSE(ec);
}

}  // namespace
