// The engine on real block devices: loop devices over image files, with
// 4096-byte sectors where the conversions matter, and the kernel's view of
// the partitions after a change. Skipped where the machine gives no loop
// device.
#include "daemon/partmap/gpt.h"
#include "base/byte_units.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "platform/iokit/device_names.h"
#include "support/partmap_support.h"
#include "testing/loop_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/mount.h>
#include <fstream>
#include <unistd.h>

#include <chrono>
#include <thread>

using pmtest::scratch;

namespace {

using KT::kMiB;

// A loop device with partition scanning over an image, detached at the end.
#define REQUIRE_LOOP(loop, image, sector_size)                                                     \
    std::string loop##_why;                                                                        \
    auto loop = velmora_test::loop_device::attach(image, loop##_why,                               \
                                                  {.block_size = sector_size, .partitions = true}); \
    if (!loop) GTEST_SKIP() << loop##_why

std::int64_t sysfs_number(const std::string& partition, const char* attribute) {
    std::ifstream in("/sys/class/block/" + partition + "/" + attribute);
    std::int64_t v = -1;
    in >> v;
    return v;
}

TEST(Loop4096, ConversionsOnA4096ByteSectorDisk) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    REQUIRE_LOOP(loop, img, 4096);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-o", "-n", "1:256:511", "-t", "1:EF00", loop->device()});

    auto table = pt_open(loop->device().c_str(), pt_type_unknown, O_RDWR);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->type, pt_type_gpt);
    EXPECT_EQ(table->block_size, 4096u);

    // Listing rows come in 512-byte units: eight per device block.
    MemBuf buf = membuf_make(pt_list_increment);
    ASSERT_EQ(pt_get_partitions(table.get(), &buf, pt_complete_listers()), 0);
    ASSERT_EQ(buf.count, 1);
    EXPECT_EQ(membuf_at<pt_partition>(buf, 0)->start, 256 * 8);
    EXPECT_EQ(membuf_at<pt_partition>(buf, 0)->size, 256 * 8);
    membuf_free(&buf);

    // Units 8001..16800 hold device blocks 1001..2099 wholly.
    pt_partition r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.type, "hfs");
    r.start = 8001;
    r.size = 8800;
    ASSERT_EQ(pt_add_partition(table.get(), r), 0);
    EXPECT_EQ(table->new_partition, 2u);
    pt_close(table);

    const auto sg = pmtest::sgdisk_read(loop->device());
    EXPECT_EQ(sg.sector_size, 4096u);
    ASSERT_EQ(sg.parts.size(), 2u);
    EXPECT_EQ(sg.parts[1].first, 1001);
    EXPECT_EQ(sg.parts[1].last, 2099);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;

    // The kernel was told: the new partition is there, in 512-byte units.
    const std::string p2 = iokit::device_names::partition_name(loop->name(), 2);
    EXPECT_EQ(sysfs_number(p2, "start"), 1001 * 8);
    EXPECT_EQ(sysfs_number(p2, "size"), (2099 - 1001 + 1) * 8);
}

TEST(Loop4096, NewTableOn4096ByteSectors) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    REQUIRE_LOOP(loop, img, 4096);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-o", loop->device()});
    int fd = gpt_open_device(loop->device().c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gpt_current().sector_size, 4096u);
    pt_partition r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.type, "hfs");
    ASSERT_EQ(gpt_addpi(fd, r, nullptr), 0);
    gpt_close_device(fd);
    const std::string p1 = iokit::device_names::partition_name(loop->name(), 1);
    ASSERT_TRUE(std::filesystem::exists("/sys/class/block/" + p1));

    fd = gpt_open_device(loop->device().c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(gpt_create(fd, 128), 0);
    gpt_close_device(fd);
    const std::int64_t n = 32 * kMiB / 4096;
    const auto sg = pmtest::sgdisk_read(loop->device());
    EXPECT_TRUE(sg.parts.empty());
    EXPECT_EQ(sg.table_first, 2);
    EXPECT_EQ(sg.table_last, 5);  // 128 entries in four 4 KiB sectors
    EXPECT_EQ(sg.first_usable, 6);
    EXPECT_EQ(sg.last_usable, n - 6);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
    // The kernel dropped the old partition.
    EXPECT_FALSE(std::filesystem::exists("/sys/class/block/" + p1));
}

// While a partition of the disk is open the kernel refuses to re-read the
// whole table; the new partition is added on its own and the open one stays.
TEST(LoopInUse, NewPartitionReachesTheKernelWhileAnotherIsOpen) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    REQUIRE_LOOP(loop, img, 512);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-o", loop->device()});
    auto add = [&](std::int64_t start, std::int64_t size) {
        const int fd = gpt_open_device(loop->device().c_str());
        EXPECT_GE(fd, 0);
        pt_partition r;
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.type, "hfs");
        r.start = start;
        r.size = size;
        std::uint32_t number = 0;
        EXPECT_EQ(gpt_addpi(fd, r, &number), 0);
        gpt_close_device(fd);
        return number;
    };
    ASSERT_EQ(add(2048, 8192), 1u);
    const std::string p1 = iokit::device_names::partition_name(loop->name(), 1);
    ASSERT_EQ(sysfs_number(p1, "start"), 2048);
    const int held = ::open(("/dev/" + p1).c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0)
        GTEST_SKIP() << "no device node for " << p1;

    ASSERT_EQ(add(20480, 8192), 2u);  // the kernel refuses a re-read now
    ::close(held);
    const std::string p2 = iokit::device_names::partition_name(loop->name(), 2);
    EXPECT_EQ(sysfs_number(p2, "start"), 20480);
    EXPECT_EQ(sysfs_number(p2, "size"), 8192);
    EXPECT_EQ(sysfs_number(p1, "start"), 2048);
    EXPECT_EQ(sysfs_number(p1, "size"), 8192);
}

// A partition moved while a prober holds it open for a moment (as udev's
// blkid does right after a table changes): the kernel is told again until
// it takes the new start.
TEST(LoopInUse, AMovedPartitionReachesTheKernelOnceABriefHolderLetsGo) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    REQUIRE_LOOP(loop, img, 512);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-o", "-n", "1:2048:+8192", "-t", "1:AF00", loop->device()});
    std::string why;
    if (!loop->show_partitions(why)) GTEST_SKIP() << why;
    const std::string p1 = iokit::device_names::partition_name(loop->name(), 1);
    ASSERT_EQ(sysfs_number(p1, "start"), 2048);
    const int held = ::open(("/dev/" + p1).c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0)
        GTEST_SKIP() << "no device node for " << p1;
    std::thread holder([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(held);
    });

    auto table = pt_open(loop->device().c_str(), pt_type_unknown, O_RDWR);
    ASSERT_TRUE(table);
    pt_partition moved;
    std::memset(&moved, 0, sizeof moved);
    std::strcpy(moved.type, "hfs");
    moved.start = 2048 + 40;
    moved.size = 8192 - 48;
    EXPECT_EQ(pt_delete_partition(table.get(), 1), 0);
    EXPECT_EQ(pt_add_partition(table.get(), moved), 0);
    EXPECT_EQ(table->new_partition, 1u);
    pt_close(table);
    holder.join();
    EXPECT_EQ(sysfs_number(p1, "start"), 2048 + 40);
    EXPECT_EQ(sysfs_number(p1, "size"), 8192 - 48);
}

// An Apple map written to a loop device is what the kernel then knows.
TEST(LoopApm, KernelSeesTheWrittenMap) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    REQUIRE_LOOP(loop, img, 512);
    auto map = apm_create_map(loop->device().c_str(), nullptr);
    ASSERT_TRUE(map);
    std::uint32_t number = 0;
    ASSERT_EQ(apm_add_partition("Data", "Apple_HFS", 2048, 8192, map.get(), &number), 1);
    ASSERT_EQ(apm_write_map(map.get()), 0);
    const std::string part = iokit::device_names::partition_name(loop->name(), number);
    // Every entry of the map is a partition to the kernel, numbered by its
    // place in the map.
    EXPECT_EQ(sysfs_number(iokit::device_names::partition_name(loop->name(), 1), "size"), 63);
    EXPECT_EQ(sysfs_number(part, "start"), 2048);
    EXPECT_EQ(sysfs_number(part, "size"), 8192);
}

// A disk with a mounted, busy partition: writing its table is refused (the
// exclusive open fails, and the volume in use cannot be unmounted without
// force), nothing on the disk changes, and the file system stays whole.
TEST(LoopInUse, TableOfADiskWithABusyMountIsNotWritten) {
    if (std::system("command -v mkfs.ext2 >/dev/null 2>&1 && command -v e2fsck >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.ext2 or e2fsck is not installed";
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    REQUIRE_LOOP(loop, img, 512);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-o", loop->device()});
    {
        const int fd = gpt_open_device(loop->device().c_str());
        ASSERT_GE(fd, 0);
        pt_partition r;
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.type, "hfs");
        r.start = 2048;
        r.size = 16384;
        ASSERT_EQ(gpt_addpi(fd, r, nullptr), 0);
        gpt_close_device(fd);
    }
    const std::string p1 = "/dev/" + iokit::device_names::partition_name(loop->name(), 1);
    struct stat st {};
    if (::stat(p1.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        GTEST_SKIP() << "no device node for " << p1;
    pmtest::run_ok({"/sbin/mkfs.ext2", "-q", "-F", p1});
    const std::string mount_point = s.file("mnt");
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
    if (::mount(p1.c_str(), mount_point.c_str(), "ext2", 0, nullptr) != 0)
        GTEST_SKIP() << "mount " << p1 << ": " << std::strerror(errno);
    // An open file keeps the volume busy: an unmount without force fails.
    const int in_use = ::open((mount_point + "/open").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(::write(in_use, "kept\n", 5), 5);
    ::fsync(in_use);
    ::sync();
    // The table's sectors: the protective MBR, the primary header and
    // entries at the start, the backup entries and header at the end. The
    // mounted file system may still write its own blocks in between.
    const auto table_bytes = [&] {
        const int d = ::open(loop->device().c_str(), O_RDONLY | O_CLOEXEC);
        const off_t end = d >= 0 ? ::lseek(d, 0, SEEK_END) : 0;
        std::string bytes(2 * 34 * 512, '\0');
        const bool read = d >= 0 && ::pread(d, bytes.data(), 34 * 512, 0) == 34 * 512 &&
                          ::pread(d, bytes.data() + 34 * 512, 34 * 512, end - 34 * 512) == 34 * 512;
        if (d >= 0)
            ::close(d);
        return read ? bytes : std::string();
    };
    const std::string before = table_bytes();
    ASSERT_FALSE(before.empty());

    pt_device_hooks no_waiting;
    no_waiting.sleep = [](unsigned) {};
    const pt_device_hooks previous = pt_set_hooks(no_waiting);
    errno = 0;
    const int fd = gpt_open_device(loop->device().c_str());
    const int error = errno;
    pt_set_hooks(previous);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, EBUSY);
    if (fd >= 0)
        gpt_close_device(fd);
    auto table = pt_open(loop->device().c_str(), pt_type_unknown, O_RDWR);
    ASSERT_TRUE(table);
    pt_partition r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.type, "hfs");
    pt_set_hooks(no_waiting);
    EXPECT_EQ(pt_add_partition(table.get(), r), -1);
    pt_set_hooks(previous);
    table.reset();

    EXPECT_TRUE(table_bytes() == before) << "the partition table changed";
    ::close(in_use);
    ASSERT_EQ(::umount2(mount_point.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(std::system(("e2fsck -fn " + p1 + " >/dev/null 2>&1").c_str()), 0) << "the file system is intact";
}

}  // namespace
