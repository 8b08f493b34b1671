#include "media/media.h"
#include "media/fs_types.h"


#include <gtest/gtest.h>

#include "media/tests/media_test_support.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <sys/statvfs.h>

#include <sstream>

namespace {

using velmora_test::command_output;
using velmora_test::trimmed;
using velmora_test::upper;

// The real probe tool on a loop device holding an ext4 volume: the media
// gets the volume's UUID as blkid reads it, the journal bits as dumpe2fs
// reports the journal, and the block size and count of the superblock.
TEST(MediaProbeOnThisMachine, ProbeOfAnExt4LoopDeviceAgreesWithTheOracles)
{
    velmora_test::ScratchDir dir("media_probe_loop");
    const std::string image = dir / "ext4.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -L Probed '" + image + "'").c_str()), 0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string previous = KTMedia::probeToolPath();
    KTMedia::setProbeToolPath(VLPROBE_PROGRAM);
    media_test::PosterHarness h;
    auto media = media_test::makeMedia(loop->name(), h.table,
                                       [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    media->forceProbe();
    KTMedia::setProbeToolPath(previous);

    const KTMediaFields f = media->snapshot();
    auto tags = velmora_test::export_tags(command_output("blkid -p -o export " + loop->device()));
    EXPECT_EQ(f.e_uuid, upper(tags["UUID"]));
    const std::string header = command_output("dumpe2fs -h " + loop->device() + " 2>/dev/null");
    const bool journal = header.find("has_journal") != std::string::npos;
    EXPECT_EQ((f.e_volCaps & 0x18u) == 0x18u, journal);
    // "Block size:               1024"
    auto field = [&](const std::string& name) {
        const auto at = header.find("\n" + name + ":");
        if (at == std::string::npos) return std::string();
        const auto start = header.find_first_not_of(' ', at + name.size() + 2);
        return trimmed(header.substr(start, header.find('\n', start) - start));
    };
    EXPECT_EQ(std::to_string(f.e_probedAttributes.get("fsBlockSize").int64Value(-1)), field("Block size"));
    EXPECT_EQ(std::to_string(f.e_probedAttributes.get("fsBlockCount").int64Value(-1)), field("Block count"));
    EXPECT_FALSE(f.has(KTMediaFlag::probeBlocked));
}

// The name of a volume that is not mounted is the label its disk
// description gives (blkid as the oracle); a volume without label answers
// EINVAL.
TEST(MediaProbeOnThisMachine, FileSystemInformationOfAVolumeNotMounted)
{
    velmora_test::ScratchDir dir("media_fsinfo_loop");
    struct Case {
        const char* mkfs;
        int result;
    };
    for (const Case c : {Case{"mkfs.ext4 -q -F -L 'Not Mounted'", 0}, Case{"mkfs.ext4 -q -F", EINVAL}}) {
        SCOPED_TRACE(c.mkfs);
        const std::string image = dir / "fs.img";
        ASSERT_EQ(std::system(("rm -f '" + image + "' && truncate -s 16M '" + image + "' && " + c.mkfs + " '" +
                               image + "' >/dev/null")
                                  .c_str()),
                  0);
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        media_test::PosterHarness h;
        auto media = media_test::makeMedia(loop->name(), h.table);
        EXPECT_EQ(media->fsInfoUsingCache(false), c.result);
        auto tags = velmora_test::export_tags(command_output("blkid -p -o export " + loop->device()));
        EXPECT_EQ(media->snapshot().e_volName, tags["LABEL"]);
    }
}

// A volume that its users have filled, with the blocks kept for root still
// free: its space is what the mounted file system says (stat -f as the
// oracle), used counting only the blocks in use, never the whole volume.
TEST(MediaProbeOnThisMachine, SpaceOfAVolumeFullForItsUsersComesFromTheFileSystem)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    velmora_test::ScratchDir dir("media_full_volume");
    const std::string image = dir / "ext4.img";
    // Half the blocks are kept for root.
    ASSERT_EQ(std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -m 50 '" + image + "'").c_str()), 0);
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(std::system(("mkdir -p '" + mnt + "'").c_str()), 0);
    if (!loop->mount_at(mnt, "ext4", why)) GTEST_SKIP() << why;
    // The user fills it: the way to the volume is open to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(mnt.c_str(), 0777), 0);
    // ext4 gives back the blocks it held for delayed writes only once they
    // reach the disk: the user writes again after each sync, a few rounds.
    for (int round = 0; round < 4; ++round) {
        const auto fill = velmora_test::runAsUser(
            65534, 65534, velmora_test::Drop::allIds,
            {"/bin/dd", "if=/dev/zero", "of=" + mnt + "/fill" + std::to_string(round), "bs=1k"});
        EXPECT_NE(fill.status, 0) << "the volume took everything: " << fill.err;
        ::sync();
        struct statvfs left {};
        ASSERT_EQ(::statvfs(mnt.c_str(), &left), 0);
        if (left.f_bavail == 0)
            break;
    }
    media_test::PosterHarness h;
    auto media = media_test::makeMedia(loop->name(), h.table,
                                       [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
    media->setIsMounted(KTMediaMountRecord{"ext4", mnt, false, false, static_cast<std::uint32_t>(st.f_frsize),
                                           st.f_blocks, st.f_bavail, st.f_bfree});

    std::istringstream fields(command_output("stat -f -c '%b %S %f %a' '" + mnt + "'"));
    std::uint64_t blocks = 0, unit = 0, freeBlocks = 0, available = 0;
    ASSERT_TRUE(fields >> blocks >> unit >> freeBlocks >> available);
    ASSERT_EQ(available, 0u) << "the volume could not be filled";
    ASSERT_GT(freeBlocks, blocks / 4) << "root's blocks were taken";
    const KTMediaSpaceInfo space = media->space();
    EXPECT_EQ(space.total, blocks * unit);
    EXPECT_EQ(space.used, (blocks - freeBlocks) * unit);
    EXPECT_EQ(space.free, 0u);
    EXPECT_EQ(media->usedSize(), (blocks - freeBlocks) * unit);
    media->setIsMounted(std::nullopt);
}

// A volume's name is the one its file system gives, mounted or not, with
// blkid and findmnt as the oracles: a volume whose type is known but whose
// name was never read reads it when asked for it; a mount and an unmount
// read it anew, and the mount reads the volume's free space and files (stat
// -f as the oracle).
TEST(MediaProbeOnThisMachine, AVolumeIsNamedAsItsFileSystemSaysMountedAndNot)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    velmora_test::ScratchDir dir("media_volume_name");
    const std::string image = dir / "ext4.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -L E2EEXT '" + image + "'").c_str()), 0);
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    media_test::PosterHarness h;
    auto media = media_test::makeMedia(loop->name(), h.table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_fsType = kKTMediaFSTypeExt4;
    });
    auto tags = velmora_test::export_tags(command_output("blkid -p -o export " + loop->device()));
    ASSERT_EQ(tags["LABEL"], "E2EEXT");
    EXPECT_EQ(media->volumeName(), tags["LABEL"]);
    EXPECT_EQ(media->displayName(), tags["LABEL"]);

    const std::string mnt = dir / "mnt";
    ASSERT_EQ(std::system(("mkdir -p '" + mnt + "'").c_str()), 0);
    if (!loop->mount_at(mnt, "ext4", why)) GTEST_SKIP() << why;
    dir.write("mnt/a.txt", "a");
    ::sync();
    media->modify([](KTMediaFields& f) { f.e_volName.clear(); });
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
    media->setIsMounted(KTMediaMountRecord{"ext4", mnt, false, false, static_cast<std::uint32_t>(st.f_frsize),
                                           st.f_blocks, st.f_bavail, st.f_bfree});
    std::istringstream found(command_output("findmnt -n -o LABEL,TARGET --source " + loop->device()));
    std::string label, target;
    ASSERT_TRUE(found >> label >> target);
    EXPECT_EQ(media->snapshot().e_volName, label) << "read by the mount itself";
    EXPECT_EQ(media->mountPoint(), target);
    std::istringstream fields(command_output("stat -f -c '%a %S %c %d' '" + mnt + "'"));
    std::uint64_t available = 0, unit = 0, inodes = 0, freeInodes = 0;
    ASSERT_TRUE(fields >> available >> unit >> inodes >> freeInodes);
    EXPECT_EQ(media->availableSize(), available * unit);
    EXPECT_EQ(media->fileCount(), inodes - freeInodes);
    EXPECT_EQ(media->dirCount(), 0u);

    ASSERT_TRUE(loop->unmount());
    media->modify([](KTMediaFields& f) { f.e_volName.clear(); });
    media->setIsMounted(std::nullopt);
    EXPECT_EQ(media->snapshot().e_volName, tags["LABEL"]) << "read by the unmount itself";
    EXPECT_EQ(media->availableSize(), 0u);
}

} // namespace
