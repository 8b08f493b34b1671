// The device module against a fake machine: who uses a device (mounts by
// device number and by node, holders, a disk standing for its partitions),
// the largest transfer, and how the open treats files that are no devices.
#include "drivetools/common/device_access.h"

#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Checks the device_access functions against a fake sysfs tree and a written mount table, so the
// answers do not depend on the machine the test runs on. The fixture builds both before each test
// and points from_ at them; the table-driven tests hand from_, or the root of the tree, to the
// function under test and compare what comes back with expected rows. The claim and open tests at
// the end need no fixture. The open test passes its own callable in place of the system's open,
// which lets it see the flags of each attempt and choose the error.
class DeviceUses : public ::testing::Test {
protected:
    void SetUp() override {
        // The major:minor numbers tie the parts together: the third field of the mount table and
        // the makedev() calls of the transfer test refer to them. sdb1 is 8:17 here and in the
        // table, so changing one means changing the other.
        sys_.disk("sdb", "8:16");
        sys_.partition("sdb", "sdb1", "8:17", 1, 2048, 4096);
        sys_.partition("sdb", "sdb2", "8:18", 2, 6144, 4096);
        sys_.partition("sdb", "sdb3", "8:19", 3, 10240, 4096);
        sys_.holder("sdb3", "dm-0");
        sys_.disk("sdc", "8:32");
        sys_.partition("sdc", "sdc1", "8:33", 1, 2048, 4096);
        sys_.disk("sdd", "8:48");
        sys_.partition("sdd", "sdd1", "8:49", 1, 2048, 4096);
        sys_.disk("sdf", "8:80");
        sys_.disk("loop3", "7:3");
        sys_.disk("md127", "9:127");
        sys_.disk("sdg", "8:96");
        sys_.holder("sdg", "md127");
        from_.sysfs_root = sys_.root();
        // Two lines can be matched in one way only. The source of 8:33 is a by-uuid name that the
        // tree does not hold, so sdc1 is found by number; 0:45 belongs to no disk here, so sdd1 is
        // found by its node. The \040 is the table's octal escape for a space and must come back
        // decoded. The last line is read-only for that mount while its file system is rw, and it
        // is expected to count as not writable.
        from_.mountinfo = dir_.write("mountinfo",
                                     "21 1 0:20 / /proc rw,nosuid - proc proc rw\n"
                                     "30 1 8:17 / /media/usb rw,nosuid - vfat /dev/sdb1 rw\n"
                                     "31 1 8:33 / /media/by\\040uuid rw - ext4 /dev/disk/by-uuid/0b1f rw\n"
                                     "32 1 0:45 / /srv/pool rw - btrfs /dev/sdd1 rw,space_cache=v2\n"
                                     "33 1 7:3 / /mnt/whole rw,relatime - ext2 /dev/loop3 rw\n"
                                     "34 1 8:80 / /media/cdrom ro - iso9660 /dev/sdf ro\n"
                                     "35 33 7:3 /sub /mnt/bind ro - ext2 /dev/loop3 rw\n");
    }

    // Declared before sys_, whose initializer asks dir_ for a path: members are built in order of
    // declaration.
    velmora_test::ScratchDir dir_{"device-uses"};
    velmora_test::fake_sysfs sys_{dir_.file("sys")};
    device_access::sources from_;
};

// A device_use flattened to plain values, with the text of reason() already made, so that expected
// results can be written as literals.
struct use_row {
    std::string name;
    std::string reason;
    bool writable;
};

// Keeps the order of the uses. The vectors are compared element by element, so the tests also fix
// the order: for loop3, /mnt/whole comes before /mnt/bind.
std::vector<use_row> rows_of(const std::vector<device_access::device_use>& uses) {
    std::vector<use_row> out;
    for (const auto& u : uses)
        out.push_back({u.name, u.reason(), u.writable});
    return out;
}

bool operator==(const use_row& a, const use_row& b) {
    return a.name == b.name && a.reason == b.reason && a.writable == b.writable;
}

// Found by gtest through argument-dependent lookup, so it must stay in the namespace of use_row.
// Without it a failed comparison would print the raw bytes of the rows.
void PrintTo(const use_row& r, std::ostream* os) {
    *os << "{" << r.name << ", " << r.reason << ", " << (r.writable ? "rw" : "ro") << "}";
}

// The rows for sdb, sdb1, sdb2 and sdb3 belong together: the disk answers with the uses of its
// partitions, each under the partition's name, while a partition answers for itself alone. So sdb2
// is free although sdb is busy. Names that cannot be looked up give an empty list, not an error.
TEST_F(DeviceUses, EachWayOfBeingInUse) {
    struct row {
        const char* what;
        const char* name;
        std::vector<use_row> uses;
    } rows[] = {
        {"the disk itself is mounted, and bound read-only elsewhere", "loop3",
         {{"loop3", "mounted at /mnt/whole", true}, {"loop3", "mounted at /mnt/bind", false}}},
        {"a disk stands for its partitions: one mounted, one held", "sdb",
         {{"sdb1", "mounted at /media/usb", true}, {"sdb3", "held by dm-0", false}}},
        {"a partition that is mounted", "sdb1", {{"sdb1", "mounted at /media/usb", true}}},
        {"a partition held by device-mapper", "sdb3", {{"sdb3", "held by dm-0", false}}},
        {"a whole disk held by md", "sdg", {{"sdg", "held by md127", false}}},
        {"mounted through another name of the node: found by its number", "sdc",
         {{"sdc1", "mounted at /media/by uuid", true}}},
        {"a file system with its own device number: found by its node", "sdd1",
         {{"sdd1", "mounted at /srv/pool", true}}},
        {"mounted read-only", "sdf", {{"sdf", "mounted at /media/cdrom", false}}},
        {"a spare partition of a busy disk", "sdb2", {}},
        {"the holder itself is not in use", "md127", {}},
        {"a name sysfs does not know", "sdz", {}},
        {"a name that leads out of sysfs", "../sdb", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(rows_of(device_access::device_uses(r.name, from_)), r.uses);
    }
}

// For sdb the candidates are the mount of sdb1 and the holder of sdb3, and the mount is taken.
// sdb3 has just a holder, sdf just a read-only mount and sdb2 no use, so these three give an empty
// optional.
TEST_F(DeviceUses, FirstWritableMountSkipsReadOnlyMountsAndHolders) {
    struct row {
        const char* name;
        const char* writable_at;  // nullptr: none
    } rows[] = {
        {"sdb", "/media/usb"}, {"sdb3", nullptr}, {"sdf", nullptr}, {"loop3", "/mnt/whole"}, {"sdb2", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto use = device_access::first_writable_mount(device_access::device_uses(r.name, from_));
        // Has to be fatal: past it, a present result means that writable_at is not null, which the
        // comparison below relies on.
        ASSERT_EQ(use.has_value(), r.writable_at != nullptr);
        if (use) {
            EXPECT_EQ(use->mount_point, r.writable_at);
        }
    }
}

// With a readable table sdb has two uses. Here the mount of sdb1 drops out and the holder of sdb3
// remains, because holders come from sysfs; an empty list would make a held disk look free.
TEST_F(DeviceUses, AnUnreadableMountTableStillShowsHolders) {
    from_.mountinfo = dir_.file("no-such-mountinfo");
    EXPECT_EQ(rows_of(device_access::device_uses("sdb", from_)),
              (std::vector<use_row>{{"sdb3", "held by dm-0", false}}));
}

TEST_F(DeviceUses, PathsThatAreNoBlockDevicesAreNeverInUse) {
    const std::string image = dir_.write("disk.img", std::string(4096, '\0'));
    // A regular file, a path that does not exist, a folder and a character device, in that order.
    for (const std::string& path : {image, dir_.file("missing.img"), dir_.path(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(device_access::path_uses(path, from_).empty());
    }
}

// sysfs gives the figure in KiB and the function answers in bytes: 1280 becomes 1310720. The
// number 8:18 is sdb2, which has no queue of its own in the tree, so the figure has to come from
// sdb. The 65536 passed in is the fallback, and it comes back where there is no usable figure.
TEST_F(DeviceUses, LargestTransferIsTheWholeDisks) {
    sys_.attribute("sdb", "queue/max_sectors_kb", "1280");
    // Read through sdc1 (8:33). A 0 must lead to the fallback, since a caller could not move data
    // in transfers of 0 bytes.
    sys_.attribute("sdc", "queue/max_sectors_kb", "0");
    struct row {
        const char* what;
        dev_t device;
        std::uint64_t bytes;
    } rows[] = {
        {"the disk itself", makedev(8, 16), 1280 * 1024},
        {"a partition takes its disk's figure", makedev(8, 18), 1280 * 1024},
        {"a disk that gives 0", makedev(8, 33), 65536},
        {"a disk without a queue", makedev(7, 3), 65536},
        {"a number sysfs does not know", makedev(8, 200), 65536},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(device_access::max_transfer_bytes(r.device, 65536, sys_.root()), r.bytes);
    }
}

// Linux gives O_EXCL without O_CREAT a meaning for block devices, an exclusive claim; for other
// types of file the combination is undefined, so no flag may be added for them.
TEST(DeviceClaim, OnlyBlockDevicesAreClaimed) {
    EXPECT_EQ(device_access::claim_flags(S_IFBLK), O_EXCL);
    for (mode_t type : {S_IFREG, S_IFCHR, S_IFDIR, S_IFIFO, S_IFLNK})
        EXPECT_EQ(device_access::claim_flags(type), 0) << type;
}

// An image file stands in for a disk: it is opened as it is, without a
// claim, close-on-exec; a file system that refuses O_DIRECT gets the open
// again without it, and other failures are answered as they are.
TEST(DeviceOpen, ImageFilesAreOpenedWithoutAClaim) {
    velmora_test::ScratchDir dir("device-open");
    const std::string image = dir.write("disk.img", std::string(8192, 'x'));
    struct row {
        const char* what;
        int flags;
        int refuse_direct;  // errno answered to an O_DIRECT open, 0: none
        // The flags of each attempt in order, so the length of the list is also the number of
        // opens: two when O_DIRECT is refused with EINVAL, one when it is refused with EACCES.
        std::vector<int> expected_flags;
        bool opens;
    } rows[] = {
        {"plain", O_RDWR, 0, {O_RDWR | O_CLOEXEC}, true},
        {"direct accepted", O_WRONLY | O_DIRECT, 0, {O_WRONLY | O_DIRECT | O_CLOEXEC}, true},
        {"direct refused", O_RDWR | O_DIRECT, EINVAL,
         {O_RDWR | O_DIRECT | O_CLOEXEC, O_RDWR | O_CLOEXEC}, true},
        {"another failure is not retried", O_RDWR | O_DIRECT, EACCES, {O_RDWR | O_DIRECT | O_CLOEXEC}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int> seen;
        // Notes the flags before it decides, so refused attempts are recorded too. The real open
        // drops O_DIRECT, which keeps the result independent of whether the file system under the
        // scratch folder supports it.
        auto call = [&](const char* path, int flags, mode_t mode) {
            seen.push_back(flags);
            if ((flags & O_DIRECT) && r.refuse_direct) {
                errno = r.refuse_direct;
                return -1;
            }
            return ::open(path, flags & ~O_DIRECT, mode);
        };
        errno = 0;
        const int fd = device_access::open_for_writing(image, r.flags, 0, call);
        EXPECT_EQ(fd >= 0, r.opens);
        if (fd >= 0) {
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ::close(fd);
        } else {
            // Reached by the EACCES row: the error of the first attempt must still be in errno
            // when open_for_writing returns.
            EXPECT_EQ(errno, r.refuse_direct);
        }
        EXPECT_EQ(seen, r.expected_flags);
    }
}

}  // namespace
