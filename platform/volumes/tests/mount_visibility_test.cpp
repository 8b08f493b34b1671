// Mounts not shown to the user: x-gvfs-hide in the kernel's options, in
// libmount's utab or in the fstab entry of the mount point, and udev's
// UDISKS_IGNORE=1 for the device, on fixture files.
#include "platform/volumes/mount_visibility.h"
#include "platform/volumes/tests/volume_test_support.h"
#include "platform/volumes/volume_sources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using kt_volumes_test::temp_folder;
using kt_volumes_test::write_file;

TEST(MountVisibility, OptionNamesAreMatchedWholeWithOrWithoutAValue)
{
    struct Case {
        const char* options;
        bool names;
    };
    const Case cases[] = {
        {"x-gvfs-hide", true},
        {"rw,nosuid,x-gvfs-hide", true},
        {"x-gvfs-show,x-gvfs-hide=1,noauto", true},
        {"rw,x-gvfs-hidden", false},
        {"rw,nox-gvfs-hide", false},
        {"rw,x-gvfs-show", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(volumes::options_name(c.options, volumes::hide_mount_option), c.names) << c.options;
}

TEST(MountVisibility, AMountIsHiddenByItsOptionsItsUtabOrFstabEntryOrUdev)
{
    temp_folder dir;
    ASSERT_FALSE(dir.path().empty());
    ::mkdir((dir / "udev").c_str(), 0755);
    const std::string utab = write_file(dir / "utab",
                                        "SRC=/dev/sdc1 TARGET=/media/u/Spare ROOT=/ OPTS=x-gvfs-hide\n"
                                        "SRC=/dev/sde1 TARGET=/media/u/Shown ROOT=/ OPTS=uhelper=udisks2\n"
                                        "SRC=/dev/sdh1 TARGET=/media/u/My\\040Card ROOT=/ OPTS=x-gvfs-hide\n");
    const std::string fstab = write_file(dir / "fstab",
                                         "# the system's own volumes\n"
                                         "UUID=1234 /boot/efi vfat umask=0077,x-gvfs-hide 0 1\n"
                                         "/dev/sdf1 /media/My\\040Disk ext4 defaults,x-gvfs-hide 0 2\n"
                                         "/dev/sdg1 /srv/data ext4 defaults,x-gvfs-show 0 2\n");
    write_file(dir / "udev/b8:49", "S:disk/by-uuid/abcd\nE:ID_FS_TYPE=ext4\nE:UDISKS_IGNORE=1\n");
    write_file(dir / "udev/b8:65", "E:ID_FS_TYPE=ext4\nE:UDISKS_IGNORE=0\n");
    const volumes::mount_visibility_sources sources{utab, fstab, dir / "udev"};

    struct Case {
        const char* name;
        volumes::mount_record mount;
        bool hidden;
    };
    auto record = [](unsigned major, unsigned minor, const char* where, const char* options) {
        volumes::mount_record r;
        r.major = major;
        r.minor = minor;
        r.root = "/";
        r.mount_point = where;
        r.fs_type = "ext4";
        r.mount_options = options;
        r.fs_options = "rw";
        return r;
    };
    const Case cases[] = {
        {"a plain mount", record(8, 17, "/media/u/Photos", "rw,relatime"), false},
        {"x-gvfs-hide among the kernel's options", record(8, 18, "/media/u/Other", "rw,x-gvfs-hide"), true},
        {"x-gvfs-hide in utab", record(8, 33, "/media/u/Spare", "rw,relatime"), true},
        {"a utab mount point with a space", record(8, 113, "/media/u/My Card", "rw"), true},
        {"another utab entry's options", record(8, 34, "/media/u/Shown", "rw,relatime"), false},
        {"x-gvfs-hide in fstab", record(8, 1, "/boot/efi", "rw,relatime"), true},
        {"an fstab mount point with a space", record(8, 81, "/media/My Disk", "rw"), true},
        {"an fstab entry that shows", record(8, 97, "/srv/data", "rw"), false},
        {"udev ignores the device", record(8, 49, "/media/u/Backup", "rw"), true},
        {"udev says 0", record(8, 65, "/media/u/Kept", "rw"), false},
        {"no block device", record(0, 49, "/run/user/1000/doc", "rw"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(volumes::hidden_from_user(c.mount, sources), c.hidden) << c.name;

    // Files that cannot be read say nothing.
    const volumes::mount_visibility_sources missing{dir / "none", dir / "none", dir / "none"};
    EXPECT_FALSE(volumes::hidden_from_user(record(8, 49, "/media/u/Spare", "rw"), missing));
    EXPECT_TRUE(volumes::hidden_from_user(record(8, 49, "/media/u/Spare", "rw,x-gvfs-hide"), missing));
}

TEST(MountVisibility, AMountPointIsLookedUpInTheCurrentTable)
{
    temp_folder dir;
    ASSERT_FALSE(dir.path().empty());
    ::mkdir((dir / "udev").c_str(), 0755);
    const std::string mountinfo =
        write_file(dir / "mountinfo",
                   "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                   "30 21 8:33 / /media/u/Spare rw,relatime shared:9 - ext4 /dev/sdc1 rw\n"
                   "31 21 8:49 / /media/u/Photos rw,relatime shared:10 - ext4 /dev/sdd1 rw\n");
    volumes::scoped_sources fixture({mountinfo, nullptr});
    const volumes::mount_visibility_sources sources{
        write_file(dir / "utab", "SRC=/dev/sdc1 TARGET=/media/u/Spare ROOT=/ OPTS=x-gvfs-hide\n"), dir / "none",
        dir / "udev"};
    EXPECT_TRUE(volumes::mount_point_hidden_from_user("/media/u/Spare", sources));
    EXPECT_FALSE(volumes::mount_point_hidden_from_user("/media/u/Photos", sources));
    EXPECT_FALSE(volumes::mount_point_hidden_from_user("/media/u/Gone", sources)) << "no mount there";
}

} // namespace
