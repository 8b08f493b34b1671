/*
 * Takes one LUKS2 image on a loop device through a whole cycle: check, unlock, make a file system,
 * mount, unmount, lock. Each step relies on the state the step before left, and cryptsetup and
 * findmnt confirm what the library reports. Where the machine cannot format, attach or map the
 * image, the test skips instead of failing.
 */
#include "platform/diskarbitration/volume_unlock.h"

#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A LUKS2 volume made by cryptsetup in the test, holding ext4: unlocked,
// mounted, unmounted and locked again (cryptsetup and findmnt the oracles).
TEST(VolumeUnlockOnThisMachine, UnlockMountAndLockALUKSVolume)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    velmora_test::ScratchDir dir("luks_loop");
    const std::string image = dir / "luks.img";
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 32 << 20 is 32 MiB. By default LUKS2 keeps the first 16 MiB for its header, and ext4
        // needs the rest.
        ASSERT_EQ(::ftruncate(fd, 32 << 20), 0);
        ::close(fd);
    }
    // printf %s adds no newline, and a key file on stdin is read to its end, so the passphrase is
    // exactly the eight bytes of "vel pass".
    if (std::system(("printf %s 'vel pass' | cryptsetup luksFormat --type luks2 --pbkdf pbkdf2 "
                     "--pbkdf-force-iterations 1000 -q --key-file=- '" + image + "' >/dev/null 2>&1")
                        .c_str()) != 0)
        GTEST_SKIP() << "cryptsetup cannot format an image here";
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    diskarb::request_places places;
    places.media_root = dir / "media";
    places.private_root = dir / "private";

    EXPECT_EQ(diskarb::check_passphrase(loop->device(), diskarb::secret("wrong")), EPERM);
    const auto u = diskarb::unlock_volume(loop->name(), diskarb::secret("vel pass"), places);
    if (u.status != 0)
        GTEST_SKIP() << "dm-crypt refused here: " << u.message;
    ASSERT_FALSE(u.unlocked.empty());
    const std::string mapping = diskarb::luks_mapping_name(loop->device());
    EXPECT_NE(velmora_test::command_output("cryptsetup status " + mapping).find("is active"), std::string::npos);
    // The file system goes inside the mapping, and its label Secret becomes the last part of the
    // mount path expected below.
    ASSERT_EQ(std::system(("mkfs.ext4 -q -L Secret /dev/" + u.unlocked + " >/dev/null 2>&1").c_str()), 0);

    const auto m = diskarb::mount_volume(u.unlocked, {}, places);
    ASSERT_EQ(m.status, 0) << m.message;
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("findmnt -n -o TARGET --source /dev/" + u.unlocked)),
              places.media_root + "/root/Secret");
    // Locked while mounted: refused.
    EXPECT_NE(diskarb::lock_volume(loop->name(), places).status, 0);
    ASSERT_EQ(diskarb::unmount_volume(u.unlocked, false, places).status, 0);
    const auto l = diskarb::lock_volume(loop->name(), places);
    EXPECT_EQ(l.status, 0) << l.message;
    // cryptsetup status exits with 4 for an inactive mapping. Its own output is discarded, so the
    // echoed code is all that is compared.
    EXPECT_EQ(velmora_test::command_output("cryptsetup status " + mapping + " >/dev/null 2>&1; echo $?"), "4\n");
    // A wrong passphrase unlocks nothing.
    EXPECT_EQ(diskarb::unlock_volume(loop->name(), diskarb::secret("wrong"), places).status, EPERM);
    EXPECT_EQ(velmora_test::command_output("cryptsetup status " + mapping + " >/dev/null 2>&1; echo $?"), "4\n");
}

}  // namespace
