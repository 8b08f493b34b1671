// Opening devices: retrying while busy, freeing a busy disk (without
// force), waiting for a device after its table changed. The system calls
// are replaced, so that no real disk is touched and no time passes.
#include "daemon/partmap/pt_open.h"
#include "support/partmap_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

using pmtest::scratch;

namespace {

namespace fs = std::filesystem;

// A fake machine: sysfs with two disks and their partitions, and a mount
// table, both in files.
class FakeMachine : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = s_.file("sys");
        disk("sdb", "8:16", {{"sdb1", "8:17", 1}, {"sdb2", "8:18", 2}});
        disk("sdc", "8:32", {{"sdc1", "8:33", 1}});
        disk("nvme0n1", "259:0", {{"nvme0n1p1", "259:1", 1}});
        mountinfo_ = s_.file("mountinfo");
        std::ofstream(mountinfo_) << "21 1 0:20 / /proc rw - proc proc rw\n"
                                     "30 1 8:17 / /media/usb rw,nosuid - vfat /dev/sdb1 rw\n"
                                     "31 30 8:18 / /media/usb/inner\\040dir rw - ext4 /dev/sdb2 rw\n"
                                     "32 1 8:33 / /media/other rw - ext4 /dev/sdc1 rw\n"
                                     "33 1 0:45 / /media/by-number rw - btrfs /dev/mapper/x rw\n"
                                     "34 1 8:16 / /media/whole rw shared:5 - ext4 /dev/sdb rw\n"
                                     "35 1 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n";
        calls_ = std::make_shared<record>();
        pt_device_hooks hooks;
        hooks.sysfs_root = root_;
        hooks.mountinfo = mountinfo_;
        auto calls = calls_;
        hooks.open = [calls](const char* path, int, mode_t) {
            calls->opened.push_back(path);
            if (calls->fail_opens > 0) {
                --calls->fail_opens;
                errno = calls->error;
                return -1;
            }
            return ::dup(0);
        };
        hooks.sleep = [calls](unsigned ms) { calls->slept_ms += ms; };
        hooks.unmount = [calls](const char* point) {
            calls->unmounted.push_back(point);
            if (calls->busy_after_unmount)
                calls->fail_opens = 1 << 20;
            else
                calls->fail_opens = 0;
            return 0;
        };
        previous_ = pt_set_hooks(hooks);
    }
    void TearDown() override { pt_set_hooks(previous_); }

    struct part {
        std::string name, dev;
        unsigned number;
    };
    void disk(const std::string& name, const std::string& dev, const std::vector<part>& parts) {
        const fs::path dir = fs::path(root_) / "devices" / name;
        fs::create_directories(dir);
        std::ofstream(dir / "dev") << dev << "\n";
        fs::create_directories(fs::path(root_) / "class" / "block");
        fs::create_directory_symlink("../../devices/" + name, fs::path(root_) / "class" / "block" / name);
        for (const auto& p : parts) {
            fs::create_directories(dir / p.name);
            std::ofstream(dir / p.name / "dev") << p.dev << "\n";
            std::ofstream(dir / p.name / "partition") << p.number << "\n";
            fs::create_directory_symlink("../../devices/" + name + "/" + p.name,
                                         fs::path(root_) / "class" / "block" / p.name);
        }
    }

    struct record {
        std::vector<std::string> opened, unmounted;
        int fail_opens = 0;
        int error = EBUSY;
        unsigned slept_ms = 0;
        bool busy_after_unmount = false;
    };
    scratch s_;
    std::string root_, mountinfo_;
    std::shared_ptr<record> calls_;
    pt_device_hooks previous_;
};

TEST_F(FakeMachine, MountPointsOfADiskChildrenFirst) {
    const std::vector<std::string> sdb = {"/media/whole", "/media/usb/inner dir", "/media/usb"};
    EXPECT_EQ(pt_disk_mount_points("/dev/sdb"), sdb);
    EXPECT_EQ(pt_disk_mount_points("/dev/rsdb"), sdb);
    EXPECT_EQ(pt_disk_mount_points("/dev/sdb2"), sdb);  // a partition stands for its disk
    EXPECT_EQ(pt_disk_mount_points("/dev/nvme0n1"), std::vector<std::string>{"/boot/efi"});
    EXPECT_TRUE(pt_disk_mount_points("/dev/sdz").empty());
    EXPECT_TRUE(pt_disk_mount_points("/tmp/disk.img").empty());
}

TEST_F(FakeMachine, BusyForAWhileThenOpens) {
    pmtest::trace_capture trace;
    calls_->fail_opens = 7;
    const int fd = pt_retry_open("/dev/sdb", 2, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(calls_->opened.size(), 8u);
    EXPECT_EQ(calls_->slept_ms, 700u);
    EXPECT_TRUE(calls_->unmounted.empty());
    EXPECT_TRUE(trace.contains("pt_retry_open( \"/dev/sdb\", flags=2): Succeeded after 7 retries"));
}

TEST_F(FakeMachine, StillBusyUnmountsTheDisksVolumesWithoutForce) {
    pmtest::trace_capture trace;
    calls_->fail_opens = 1 << 20;
    const int fd = pt_retry_open("/dev/rsdb", 2, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(calls_->slept_ms, 5000u);  // 50 retries
    EXPECT_EQ(calls_->unmounted, (std::vector<std::string>{"/media/whole", "/media/usb/inner dir", "/media/usb"}));
    const auto texts = trace.texts();
    for (const char* t : {"Unmounting /dev/sdb", "unmount(/media/usb): success", "Unmounting succeeded"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
}

TEST_F(FakeMachine, UnmountingDoesNotHelpAndSaysSo) {
    pmtest::trace_capture trace;
    calls_->fail_opens = 1 << 20;
    calls_->busy_after_unmount = true;
    errno = 0;
    EXPECT_EQ(pt_retry_open("/dev/sdc", 2, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(calls_->unmounted, std::vector<std::string>{"/media/other"});
    EXPECT_TRUE(trace.contains("Unmounting failed: Device or resource busy"));
}

// Only EBUSY is a reason to retry or to unmount.
TEST_F(FakeMachine, OtherFailuresNeverUnmount) {
    for (int error : {ENOENT, EACCES, EROFS, ENXIO, EINVAL}) {
        calls_->opened.clear();
        calls_->unmounted.clear();
        calls_->slept_ms = 0;
        calls_->fail_opens = 1 << 20;
        calls_->error = error;
        errno = 0;
        EXPECT_EQ(pt_retry_open("/dev/sdb", 2, 0), -1) << error;
        EXPECT_EQ(errno, error);
        EXPECT_EQ(calls_->opened.size(), 1u) << error;
        EXPECT_EQ(calls_->slept_ms, 0u) << error;
        EXPECT_TRUE(calls_->unmounted.empty()) << error;
    }
}

TEST_F(FakeMachine, WaitOpenCountsItsPauses) {
    struct row {
        int failures;
        bool opens;
        unsigned slept;
        const char* waited;
    } rows[] = {
        {0, true, 0, nullptr},
        {4, true, 400, "pt_waitopen: Time until openable = 400 msec"},
        {29, true, 2900, "pt_waitopen: Time until openable = 2900 msec"},
        {30, false, 3000, "pt_waitopen: Time until openable = 3000 msec"},
        {1 << 20, false, 3000, "pt_waitopen: Time until openable = 3000 msec"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.failures);
        pmtest::trace_capture trace;
        calls_->opened.clear();
        calls_->slept_ms = 0;
        calls_->fail_opens = r.failures;
        calls_->error = EBUSY;
        const int fd = pt_waitopen("/dev/sdb");
        EXPECT_EQ(fd >= 0, r.opens);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(calls_->slept_ms, r.slept);
        EXPECT_EQ(calls_->opened.size(), std::min<std::size_t>(30, static_cast<std::size_t>(r.failures) + 1));
        const auto texts = trace.texts();
        if (r.waited) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), r.waited), texts.end());
        }
        const bool timed_out =
            std::find(texts.begin(), texts.end(),
                      "Timeout waiting for device /dev/sdb to be openable: Device or resource busy") != texts.end();
        EXPECT_EQ(timed_out, !r.opens);
    }
}

// Image files: geometry in 512-byte blocks, nothing to tell the kernel.
TEST(PtGeometry, ImageFilesHave512ByteBlocks) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 3 * 1024 * 1024 + 100);
    const int fd = ::open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t bs = 0;
    std::uint64_t count = 0;
    ASSERT_TRUE(pt_device_geometry(fd, &bs, &count));
    EXPECT_EQ(bs, 512u);
    EXPECT_EQ(count, 3u * 2048);
    EXPECT_EQ(pt_device_block_size(fd), 512u);
    EXPECT_EQ(pt_tell_kernel(fd, {{1, 1 << 20, 1 << 20}}), 0);
    ::close(fd);
    const int dir = ::open(s.file("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    errno = 0;
    EXPECT_FALSE(pt_device_geometry(dir, &bs, &count));
    EXPECT_EQ(errno, ENOTBLK);
    EXPECT_EQ(pt_device_block_size(dir), 0u);
    ::close(dir);
}

}  // namespace
