#include "platform/diskarbitration/disk_requests.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using velmora_test::command_output;
using velmora_test::key_value_rows;
using velmora_test::trimmed;

using velmora_test::kNobody;

// findmnt's view of a device: target, type and options, one row per mount.
std::vector<std::map<std::string, std::string>> mounts_of(const std::string& device) {
    return key_value_rows(command_output("findmnt -P -n -o TARGET,FSTYPE,OPTIONS --source " + device + " 2>/dev/null"));
}

bool has_option(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// A fresh image with one file system made by `mkfs` (the image path follows).
bool make_image(const std::string& image, const std::string& mkfs) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool sized = ::ftruncate(fd, 32 << 20) == 0;
    ::close(fd);
    return sized && std::system((mkfs + " '" + image + "' >/dev/null 2>&1").c_str()) == 0;
}

// Every test: its own mount namespace (first, while the process has one
// thread), a scratch folder whose media roots replace /run/media.
class DiskRequests : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why))
            GTEST_SKIP() << why;
        dir_ = std::make_unique<velmora_test::ScratchDir>("disk_requests");
        places_.media_root = *dir_ / "media";
        places_.private_root = *dir_ / "private";
    }

    std::unique_ptr<velmora_test::loop_device> attach(const std::string& mkfs, const velmora_test::loop_options& o = {}) {
        const std::string image = *dir_ / ("disk" + std::to_string(images_++) + ".img");
        if (!make_image(image, mkfs))
            return nullptr;
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why, o);
        if (!loop)
            why_ = why;
        return loop;
    }

    std::unique_ptr<velmora_test::ScratchDir> dir_;
    diskarb::request_places places_;
    int images_ = 0;
    std::string why_;
};

struct fs_case {
    const char* kernel;  // the driver the kernel needs
    const char* mkfs;    // makes the volume, labelled "Vel Disk"
    bool owner_options;  // mounted with uid= and gid= of the user
};

class MountEachFileSystem : public DiskRequests, public ::testing::WithParamInterface<fs_case> {};

// Mount for a user, then unmount: findmnt sees the volume at
// <media root>/<user>/<label>, without set-user-id and device nodes, owned by
// the user where the file system has no owners; afterwards nothing is
// mounted and the folder is gone.
TEST_P(MountEachFileSystem, MountsAtTheLabelForTheUserAndUnmounts) {
    if (IsSkipped())
        return;
    const auto& c = GetParam();
    auto loop = attach(c.mkfs);
    if (!loop)
        GTEST_SKIP() << why_;
    const auto r = diskarb::mount_volume(loop->name(), {.for_user = kNobody}, places_);
    if (r.status == ENODEV)
        GTEST_SKIP() << r.message;
    ASSERT_EQ(r.status, 0) << r.message;
    const std::string expected = places_.media_root + "/nobody/Vel Disk";
    EXPECT_EQ(r.mount_point, expected);
    auto rows = mounts_of(loop->device());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TARGET"], expected);
    EXPECT_EQ(rows[0]["FSTYPE"], c.kernel);
    EXPECT_TRUE(has_option(rows[0]["OPTIONS"], "rw")) << rows[0]["OPTIONS"];
    EXPECT_TRUE(has_option(rows[0]["OPTIONS"], "nosuid")) << rows[0]["OPTIONS"];
    EXPECT_TRUE(has_option(rows[0]["OPTIONS"], "nodev")) << rows[0]["OPTIONS"];
    EXPECT_EQ(has_option(rows[0]["OPTIONS"], "uid=65534"), c.owner_options) << rows[0]["OPTIONS"];

    // A second mount of a mounted volume is refused.
    EXPECT_EQ(diskarb::mount_volume(loop->name(), {.for_user = kNobody}, places_).status, EBUSY);

    const auto u = diskarb::unmount_volume(loop->name(), false, places_);
    ASSERT_EQ(u.status, 0) << u.message;
    EXPECT_TRUE(mounts_of(loop->device()).empty());
    EXPECT_FALSE(std::filesystem::exists(expected));
    // Nothing left to unmount.
    EXPECT_EQ(diskarb::unmount_volume(loop->name(), false, places_).status, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, MountEachFileSystem,
                         ::testing::Values(fs_case{"ext4", "mkfs.ext4 -q -F -L 'Vel Disk'", false},
                                           fs_case{"vfat", "mkfs.vfat -n 'Vel Disk'", true},
                                           fs_case{"exfat", "mkfs.exfat -L 'Vel Disk'", true}),
                         [](const auto& info) { return std::string(info.param.kernel); });

// Read-only and private mounts; two volumes of one label get two folders.
TEST_F(DiskRequests, ReadOnlyPrivateAndSameLabelMounts) {
    if (IsSkipped())
        return;
    auto one = attach("mkfs.ext4 -q -F -L Twin");
    auto two = attach("mkfs.ext4 -q -F -L Twin");
    if (!one || !two)
        GTEST_SKIP() << why_;
    const auto a = diskarb::mount_volume(one->name(), {.read_only = true}, places_);
    ASSERT_EQ(a.status, 0) << a.message;
    const auto b = diskarb::mount_volume(two->name(), {.private_mount = true}, places_);
    ASSERT_EQ(b.status, 0) << b.message;
    const auto c = diskarb::mount_volume(one->name(), {}, places_);
    EXPECT_EQ(c.status, EBUSY);

    auto ra = mounts_of(one->device());
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(ra[0]["TARGET"], places_.media_root + "/root/Twin");
    EXPECT_TRUE(has_option(ra[0]["OPTIONS"], "ro")) << ra[0]["OPTIONS"];
    auto rb = mounts_of(two->device());
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0]["TARGET"], places_.private_root + "/root/Twin");

    // A second public volume labelled alike.
    ASSERT_EQ(diskarb::unmount_volume(two->name(), false, places_).status, 0);
    const auto d = diskarb::mount_volume(two->name(), {}, places_);
    ASSERT_EQ(d.status, 0) << d.message;
    EXPECT_EQ(trimmed(command_output("findmnt -n -o TARGET --source " + two->device())),
              places_.media_root + "/root/Twin 1");
    EXPECT_EQ(diskarb::unmount_volume(one->name(), false, places_).status, 0);
    EXPECT_EQ(diskarb::unmount_volume(two->name(), false, places_).status, 0);
}

// A private mount is reachable by the user it was made for and by no other
// user: its folder of the private root is that user's, mode 0700.
TEST_F(DiskRequests, APrivateMountIsReachableOnlyByItsUser) {
    if (IsSkipped())
        return;
    auto loop = attach("mkfs.ext4 -q -F -L Mine");
    if (!loop)
        GTEST_SKIP() << why_;
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
    const uid_t nobody = 65534;
    const auto r = diskarb::mount_volume(loop->name(), {.private_mount = true, .for_user = nobody}, places_);
    ASSERT_EQ(r.status, 0) << r.message;
    const std::string folder = places_.private_root + "/nobody";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string target = folder + "/Mine";
    EXPECT_EQ(trimmed(command_output("findmnt -n -o TARGET --source " + loop->device())), target);
    // What each user can see of the mount (setpriv drops to the user).
    const auto reaches = [&](uid_t uid) {
        const std::string id = std::to_string(uid);
        return std::system(("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ls '" + target +
                            "' >/dev/null 2>&1")
                               .c_str()) == 0;
    };
    EXPECT_TRUE(reaches(nobody));
    EXPECT_FALSE(reaches(1));
    EXPECT_EQ(diskarb::unmount_volume(loop->name(), false, places_).status, 0);
}

// A user folder that is a symbolic link is never followed: the mount is
// refused and nothing is mounted where the link points.
TEST_F(DiskRequests, SymbolicLinkInTheMountPathIsRefused) {
    if (IsSkipped())
        return;
    auto loop = attach("mkfs.ext4 -q -F -L Linked");
    if (!loop)
        GTEST_SKIP() << why_;
    const std::string elsewhere = *dir_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(places_.media_root);
    std::filesystem::create_directory_symlink(elsewhere, places_.media_root + "/root");
    const auto r = diskarb::mount_volume(loop->name(), {}, places_);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(mounts_of(loop->device()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// What cannot be mounted says why.
TEST_F(DiskRequests, RefusalsNameTheirReason) {
    if (IsSkipped())
        return;
    auto blank = attach("true");
    auto swap = attach("mkswap");
    if (!blank || !swap)
        GTEST_SKIP() << why_;
    EXPECT_EQ(diskarb::mount_volume(blank->name(), {}, places_).status, EINVAL);
    EXPECT_EQ(diskarb::mount_volume(swap->name(), {}, places_).status, ENOTSUP);
    EXPECT_EQ(diskarb::mount_volume("nosuchdisk9", {}, places_).status, ENOENT);
    EXPECT_EQ(diskarb::mount_volume("../loop0", {}, places_).status, ENOENT);
}

// While a claim is held the kernel refuses the mount; a claim ends with its
// holder, even one killed.
TEST_F(DiskRequests, ClaimRefusesMountsUntilItsHolderEnds) {
    if (IsSkipped())
        return;
    auto loop = attach("mkfs.ext4 -q -F -L Claimed");
    if (!loop)
        GTEST_SKIP() << why_;
    {
        std::error_code ec;
        auto claim = diskarb::exclusive_claim::take(loop->name(), places_, ec);
        ASSERT_TRUE(claim) << ec.message();
        EXPECT_EQ(claim->disk(), loop->name());
        EXPECT_EQ(diskarb::mount_volume(loop->name(), {}, places_).status, EBUSY);
        std::error_code second;
        EXPECT_FALSE(diskarb::exclusive_claim::take(loop->name(), places_, second));
        EXPECT_EQ(second, std::errc::device_or_resource_busy);
    }
    // Released with the object.
    ASSERT_EQ(diskarb::mount_volume(loop->name(), {}, places_).status, 0);
    ASSERT_EQ(diskarb::unmount_volume(loop->name(), false, places_).status, 0);

    // Another process holds the claim and is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::error_code ec;
        auto claim = diskarb::exclusive_claim::take(loop->name(), places_, ec);
        const char answer = claim ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(diskarb::mount_volume(loop->name(), {}, places_).status, EBUSY);
    EXPECT_TRUE(mounts_of(loop->device()).empty());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto r = diskarb::mount_volume(loop->name(), {}, places_);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(mounts_of(loop->device()).size(), 1u);
}

// Eject unmounts the mounted partition of a disk and detaches the loop
// device.
TEST_F(DiskRequests, EjectUnmountsEveryPartitionAndDetachesTheLoop) {
    if (IsSkipped())
        return;
    const std::string image = *dir_ / "gpt.img";
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "Ejected"));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    const auto m = diskarb::mount_volume(part, {}, places_);
    ASSERT_EQ(m.status, 0) << m.message;
    ASSERT_EQ(mounts_of("/dev/" + part).size(), 1u);

    const auto e = diskarb::eject_disk(part, false, places_);
    ASSERT_EQ(e.status, 0) << e.message;
    EXPECT_TRUE(mounts_of("/dev/" + part).empty());
    // Detached: at once, or (while this test still holds the device open)
    // as soon as its last user closes it.
    EXPECT_EQ(trimmed(command_output("(losetup -n -O AUTOCLEAR " + loop->device() + " 2>/dev/null || echo 1) | tr -d ' '")), "1");
    EXPECT_FALSE(std::filesystem::exists(m.mount_point));
}

}  // namespace

namespace {

struct rename_case {
    const char* mkfs;   // the volume, labelled "Before"
    bool mounted;       // renamed while mounted (through the file system)
};

class RenameEachVolume : public DiskRequests, public ::testing::WithParamInterface<rename_case> {};

// blkid reads the new label from the volume itself.
TEST_P(RenameEachVolume, TheVolumeCarriesTheNewName) {
    if (IsSkipped())
        return;
    auto loop = attach(GetParam().mkfs);
    if (!loop)
        GTEST_SKIP() << why_;
    if (GetParam().mounted) {
        const auto m = diskarb::mount_volume(loop->name(), {}, places_);
        if (m.status == ENODEV)
            GTEST_SKIP() << m.message;
        ASSERT_EQ(m.status, 0) << m.message;
    }
    const auto r = diskarb::rename_volume(loop->name(), "After Name", places_);
    ASSERT_EQ(r.status, 0) << r.message;
    if (GetParam().mounted) {
        ASSERT_EQ(diskarb::unmount_volume(loop->name(), false, places_).status, 0);
    }
    EXPECT_EQ(trimmed(command_output("blkid -p -s LABEL -o value " + loop->device())), "After Name");
}

INSTANTIATE_TEST_SUITE_P(Volumes, RenameEachVolume,
                         ::testing::Values(rename_case{"mkfs.ext4 -q -F -L Before", true},
                                           rename_case{"mkfs.ext4 -q -F -L Before", false},
                                           rename_case{"mkfs.vfat -n BEFORE", false},
                                           rename_case{"mkfs.exfat -L Before", false}),
                         [](const auto& info) {
                             const std::string fs = std::string(info.param.mkfs).substr(5, 4);
                             return (fs == "ext4" ? std::string("ext4") : fs == "vfat" ? "vfat" : "exfat") +
                                    (info.param.mounted ? "_mounted" : "_unmounted");
                         });

TEST_F(DiskRequests, RenameRefusesWhatItCannotName) {
    if (IsSkipped())
        return;
    auto ext = attach("mkfs.ext4 -q -F -L Keep");
    auto swap = attach("mkswap");
    if (!ext || !swap)
        GTEST_SKIP() << why_;
    EXPECT_EQ(diskarb::rename_volume(ext->name(), "", places_).status, EINVAL);
    EXPECT_EQ(diskarb::rename_volume(ext->name(), std::string("a\0b", 3), places_).status, EINVAL);
    EXPECT_EQ(diskarb::rename_volume(swap->name(), "New", places_).status, ENOTSUP);
    EXPECT_EQ(diskarb::rename_volume("nosuchdisk9", "New", places_).status, ENOENT);
    // One byte more than an ext label holds: refused whole, never cut short.
    EXPECT_EQ(diskarb::rename_volume(ext->name(), "Seventeen Letters", places_).status, ENAMETOOLONG);
    EXPECT_EQ(trimmed(command_output("blkid -p -s LABEL -o value " + ext->device())), "Keep");
}

}  // namespace
