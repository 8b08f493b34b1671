// Copies that fail half-way on real volumes: a full file system and a
// source with unreadable blocks. The previous copy of the item survives
// both, and nothing is left beside it.
#include "platform/copyfile/copyfile.h"

#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using velmora_test::ScratchDir;

std::vector<std::string> leftovers(const ScratchDir& dir, const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".vlcopy-") != std::string::npos) found.push_back(name);
    }
    (void)dir;
    return found;
}

TEST(CopyfileFailure, AFullVolumeKeepsThePreviousCopy)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    ScratchDir dir("copyfile-full");
    const std::string volume = dir / "small";
    std::filesystem::create_directory(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const std::string previous = std::string(300 * 1024, 'p');
    velmora_test::writeFile(volume + "/copy", previous);
    // Plain data, then data with holes: neither fits beside the old copy.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"dense", std::string(900 * 1024, 'n')},
                 {"sparse", std::string(8192, 's') + std::string(900 * 1024, '\0') + "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = dir.write(c.name, c.bytes);
        errno = 0;
        EXPECT_EQ(copyfile::copy(from, volume + "/copy", copyfile::data | copyfile::security | copyfile::nofollow), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(velmora_test::readFile(volume + "/copy"), previous);
        EXPECT_EQ(leftovers(dir, volume), std::vector<std::string>{});
    }
    ::umount2(volume.c_str(), MNT_DETACH);
}

TEST(CopyfileFailure, AReadErrorKeepsThePreviousCopy)
{
    ScratchDir dir("copyfile-badblock");
    const std::string image = dir.write("image", std::string(256 * 1024, 'i'));
    std::string why;
    auto device = FaultyDevice::start(image, why);
    if (!device) GTEST_SKIP() << why;
    ASSERT_TRUE(device->command("fail 131072 4096 -1"));
    const std::string target = dir.write("copy", "the previous copy");
    errno = 0;
    EXPECT_EQ(copyfile::copy(device->disk_path(), target, copyfile::data | copyfile::nofollow), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(velmora_test::readFile(target), "the previous copy");
    // A new target that failed half-way is not left behind either.
    EXPECT_EQ(copyfile::copy(device->disk_path(), dir / "new-copy", copyfile::data | copyfile::nofollow), -1);
    EXPECT_EQ(errno, EIO);
    struct stat st {};
    EXPECT_NE(::lstat((dir / "new-copy").c_str(), &st), 0);
    EXPECT_EQ(leftovers(dir, dir.path()), std::vector<std::string>{});
}

}  // namespace
